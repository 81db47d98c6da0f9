// Routing tables: reading rows, markers, targets and options from a file,
// prefix files, address patterns, the cache shared by file name, and
// reloads while other threads scan a table.
#include "routing/routelisttype.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "routing/connectorgroup.h"
#include "routing/routeselect.h"
#include "support/confbuilder.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/qeentry.h"
#include "support/testsupport.h"

namespace {

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Registers a few connectors and starts the table cache for each test. Tests write a routing file
// into dir, have it read by table() and inspect the rows, while log collects messages from the
// debug level up.
class RoutingTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The connectors must exist before a table is read, because names are looked up then: a
        // row whose incoming connector is unknown is dropped.
        for (const char* name : {"smsc-a", "smsc-b", "smsc-c", "in-smpp"})
            connector_add(connector_create(name));
        ASSERT_EQ(routelist_init(0), 0);
    }
    void TearDown() override
    {
        // Tables go first, since their targets point to connectors that the registry is about to
        // release.
        routelist_shutdown();
        connector_registry_clear();
    }

    // The table of a file written with contents, read.
    routelist_t* table(const std::string& name, const std::string& contents)
    {
        dir.write(name, contents);
        // Loading only finds or creates the table for this path; routelist_loadit() reads the file
        // and returns 1 on success. Tables are shared by file name, so a test that reuses a name
        // has to release the earlier table first.
        routelist_t* list = routelist_load(nullptr, dir.file(name).c_str());
        EXPECT_EQ(routelist_loadit(list), 1);
        return list;
    }
    // Indexes count the rows that were kept. Comments, blank lines and refused lines take up no
    // index.
    static routelistentry_t* row(routelist_t* list, int i)
    {
        return static_cast<routelistentry_t*>(pbuf_getat(list->entries, i));
    }
    // Joins the names of the target's connectors in file order. The result is empty when the
    // target is a connector group, because outs then holds nothing.
    static std::string outs(const routelistentry_t* e)
    {
        std::string names;
        for (int i = 0; i < pbuf_size(e->target->outs); i++)
            names += std::string(i > 0 ? "," : "") + static_cast<connector_t*>(pbuf_getat(e->target->outs, i))->name;
        return names;
    }

    zektest::TempDir dir;
    zektest::LogSink log{LOG_DEBUG};
};

TEST_F(RoutingTable, RowsByMarker)
{
    routelist_t* list = table("routes",
                              "# a comment line\n"
                              "%4670 smsc-a\n"
                              ">46 smsc-b,smsc-c LB\n"
                              "<12345 smsc-c   # trailing comment\n"
                              "?DESTADDR=4711 smsc-a\n"
                              "in-smpp smsc-b\n"
                              "in.* smsc-c\n"
                              "\n");
    // Eight lines give six rows: the comment line and the blank line add none.
    ASSERT_EQ(pbuf_size(list->entries), 6);
    struct Expect {
        const char* label;
        int option;     // of the first pattern; 0: none
        const char* in;
        bool in_re;
        bool conditions;
        const char* outs;
        int lb;
    };
    const Expect expect[] = {
        {"destination by %", ROUTEPREFIX_DESTADDR, "", false, false, "smsc-a", 0},
        {"destination by >, balanced", ROUTEPREFIX_DESTADDR, "", false, false, "smsc-b,smsc-c", 1},
        {"source by <", ROUTEPREFIX_SOURCEADDR, "", false, false, "smsc-c", 0},
        {"condition line", 0, "", false, true, "smsc-a", 0},
        {"incoming connector", 0, "in-smpp", false, false, "smsc-b", 0},
        {"incoming connector expression", 0, "in.*", true, false, "smsc-c", 0},
    };
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(expect[i].label);
        routelistentry_t* e = row(list, i);
        if (expect[i].option != 0) {
            ASSERT_NE(e->prefixes, nullptr);
            EXPECT_EQ(static_cast<routeprefix_t*>(pbuf_getat(e->prefixes, 0))->option, expect[i].option);
        } else {
            EXPECT_EQ(e->prefixes, nullptr);
        }
        // A row without an incoming connector has an empty string here, not null. A row with an
        // expression keeps its text in this field next to the compiled form in in_re.
        EXPECT_STREQ(e->in, expect[i].in);
        EXPECT_EQ(e->in_re != nullptr, expect[i].in_re);
        EXPECT_EQ(e->filter.conditions != nullptr, expect[i].conditions);
        EXPECT_EQ(outs(e), expect[i].outs);
        EXPECT_EQ(e->target->lb, expect[i].lb);
    }
    // Row 1 is the balanced one. It has not been used yet, so its last index lies before the first
    // target, which has index 0.
    EXPECT_EQ(row(list, 1)->target->indexlastout, -1);
}

TEST_F(RoutingTable, FaultyLinesAreDroppedAlone)
{
    // A case with a logged text expects its line to be refused with that message. Without one the
    // line must be kept, as with an unknown target name: that row stays even though the name leads
    // to no connector.
    struct Case {
        const char* label;
        const char* line;
        const char* logged; // nullptr: the line is kept
    };
    const Case cases[] = {
        {"one field only", "%4670", "Invalid format in file"},
        {"unknown option", "%4670 smsc-a FOO=1", "Unknown option FOO"},
        {"option without =", "%4670 smsc-a LBX", "'=' missing"},
        {"undefined incoming connector", "nosuch smsc-a", "which is not defined"},
        {"bad incoming expression", "in[ smsc-a", "Parse error of routing regexp in["},
        {"unknown SET option", "%4670 smsc-a SET:NOSUCHKEY=1", "Can't set unknown option NOSUCHKEY"},
        {"SET of the id", "%4670 smsc-a SET:ID=5", "Not allowed to set option ID"},
        {"keyword without colon", "%4670 smsc-a KEYWORD=abc", "Syntax error abc"},
        {"keyword with stray backslash", "%4670 smsc-a KEYWORD=46:ab\\", "stray \\ in"},
        {"bad URL", "%4670 smsc-a URL=http://[::1", "invalid url"},
        {"unknown target kept, row kept", "%4670 nosuch", nullptr},
        {"empty keyword pattern accepted", "%4670 smsc-a KEYWORD=:HELP", nullptr},
        {"session lifetime 0 accepted", "%4670 smsc-a KEYWORDSESSION=0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A valid second line follows each tested line, so there are two rows if the tested one is
        // kept and one if it is dropped. The last row must lead to smsc-b either way.
        routelist_t* list = table("t", std::string(c.line) + "\n%99 smsc-b\n");
        EXPECT_EQ(pbuf_size(list->entries), c.logged == nullptr ? 2 : 1);
        EXPECT_EQ(outs(row(list, pbuf_size(list->entries) - 1)), "smsc-b") << "the next line still loads";
        if (c.logged != nullptr) {
            // One sink serves the whole loop, so each case searches for wording that no other case
            // shares.
            EXPECT_NE(log.text("debug").find(c.logged), std::string::npos) << log.text("debug");
        }
        // Releases the table. Otherwise the next pass, which writes the same file name, would be
        // handed the table already read with the old contents.
        routelist_load(list, nullptr);
    }
}

TEST_F(RoutingTable, OptionsOfARow)
{
    // Options may be separated by commas or blanks, and the line mixes both. The text in front of
    // the colon of a keyword is a destination address, the text behind it the keyword, so "4:STOP"
    // gives "4" and "STOP".
    routelist_t* list = table("t",
                              "%4670 smsc-a KEYWORD=46:HE\\4cP\\\\,DESTNETWORK=net1 USERNAME=bob,KEYWORDSESSION=600 "
                              "URL=http://127.0.0.1:8080/x PLUGINARG=arg SET:PRIORITY=2 WEAKKEYWORD=4:STOP\n");
    ASSERT_EQ(pbuf_size(list->entries), 1);
    routelistentry_t* e = row(list, 0);
    EXPECT_STREQ(vbuf_notnull(&e->filter.kw), "STOP") << "a later keyword replaces an earlier one";
    EXPECT_STREQ(vbuf_notnull(&e->filter.kwdestaddr), "4");
    EXPECT_EQ(e->filter.flags & ROUTEFILTER_WEAKKEYWORD, ROUTEFILTER_WEAKKEYWORD);
    EXPECT_STREQ(vbuf_notnull(&e->filter.destnetwork), "net1");
    EXPECT_STREQ(vbuf_notnull(&e->target->username), "bob");
    EXPECT_EQ(e->filter.kwsessionlifetime, 600);
    EXPECT_NE(e->target->url, nullptr);
    EXPECT_STREQ(e->target->pluginarg, "arg");
    // SET puts a message option in a list of its own, apart from the options that configure the
    // row.
    ASSERT_EQ(pbuf_size(e->target->options), 1);

    routelist_t* escapes = table("u", "%4670 smsc-a KEYWORD=46:HE\\4cP\\\\\n");
    EXPECT_STREQ(vbuf_notnull(&row(escapes, 0)->filter.kw), "HELP\\");
}

TEST_F(RoutingTable, PrefixFileAndPatterns)
{
    // Four lines give three patterns: the comment is skipped, a line may start with a marker or go
    // without, and whatever follows the first blank is ignored.
    dir.write("prefixes", "4670\n>4671\n<555 ignored rest\n# comment\n");
    routelist_t* list = table("t", "@" + dir.file("prefixes") + " smsc-a\n@" + dir.file("missing") + " smsc-b\n");
    ASSERT_EQ(pbuf_size(list->entries), 2);
    ASSERT_EQ(pbuf_size(row(list, 0)->prefixes), 3);
    EXPECT_EQ(row(list, 1)->prefixes, nullptr) << "a missing prefix file leaves the row without patterns";

    struct Case {
        const char* pattern;
        const char* address;
        int match;
    };
    // A plain pattern matches the start of an address without regard to case, and "=" demands the
    // whole address, so =4712 does not match 47120. After "/" comes a regular expression tied to
    // the start: 46(70|71) matches 46711 but not 1467011, where the digits come later. An
    // expression that does not compile is taken as plain text with its slash, so "/46(" matches
    // itself and not "46(".
    const Case cases[] = {
        {"4670", "46701234", 1},     {"abc", "ABCdef", 1},           {"4670", "4671", 0},
        {"=4712", "4712", 1},        {"=4712", "47120", 0},          {"46?0*", "46701", 1},
        {"46[78]*", "4690", 0},      {"/46(70|71)", "46711", 1},     {"/46(70|71)", "1467011", 0},
        {"/^12", "123", 1},          {"/46(", "/46(", 1},            {"/46(", "46(", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.address);
        // The ">" marks a destination, so the rest of the word reaches the matcher as the pattern
        // under test.
        routelist_t* t = table("p", std::string(">") + c.pattern + " smsc-a\n");
        ASSERT_EQ(pbuf_size(t->entries), 1);
        EXPECT_EQ(routeprefix_match(static_cast<routeprefix_t*>(pbuf_getat(row(t, 0)->prefixes, 0)), c.address),
                  c.match);
        // Frees the name "p" for the next pattern.
        routelist_load(t, nullptr);
    }
}

TEST_F(RoutingTable, SharedByFileNameAndReadAgainAfterARefresh)
{
    dir.write("shared", "%46 smsc-a\n");
    routelist_t* first = routelist_load(nullptr, dir.file("shared").c_str());
    routelist_t* second = routelist_load(nullptr, dir.file("shared").c_str());
    EXPECT_EQ(first, second) << "two users naming one file share one table";
    // Neither load has read the file yet; this call reads the tables that are still waiting.
    EXPECT_EQ(routelist_loadall(), 1);
    EXPECT_EQ(pbuf_size(first->entries), 1);

    dir.write("shared", "%46 smsc-a\n%47 smsc-b\n");
    zektest::ConfBuilder conf;
    conf.text(CONF_ROUTING, dir.file("shared").c_str());
    // The table is refilled in place: first is still the same pointer and is now also the global
    // table, so holders need not look it up again. Two rows, not three, show that the old row was
    // removed before reading.
    EXPECT_EQ(routelist_refresh(conf.get()), 0);
    EXPECT_EQ(routelist_global(), first);
    EXPECT_EQ(pbuf_size(first->entries), 2) << "a refresh clears and reads the table again";

    routelist_t* missing = routelist_load(nullptr, dir.file("none").c_str());
    // A file that cannot be read gives 0, but the table object exists and simply has no rows.
    EXPECT_EQ(routelist_loadit(missing), 0);
    EXPECT_EQ(routelist_loadall(), 1) << "a table read once is not read again until cleared";
    EXPECT_EQ(pbuf_size(missing->entries), 0);
    // An empty file name yields no table at all.
    EXPECT_EQ(routelist_load(nullptr, ""), nullptr);
}

TEST_F(RoutingTable, TargetCopyKeepsConnectorsUserAndOptions)
{
    routelist_t* list = table("t", "%46 smsc-a,smsc-b LB,USERNAME=u,SET:PRIORITY=1,PLUGINARG=p\n");
    // The copy leaves out some fields on purpose of the test: the row has LB and a plugin
    // argument, yet the copy has lb 0 and no pluginarg.
    routetarget_t* copy = routetarget_dup(row(list, 0)->target);
    EXPECT_EQ(pbuf_size(copy->outs), 2);
    EXPECT_STREQ(vbuf_notnull(&copy->username), "u");
    EXPECT_EQ(pbuf_size(copy->options), 1);
    EXPECT_EQ(copy->lb, 0);
    EXPECT_EQ(copy->pluginarg, nullptr);
    // Only the copy is freed here; the row keeps its own target, which goes with the table.
    routetarget_free(copy);
    // Copying null and freeing the result must both be harmless, so a row without a target needs
    // no special handling.
    routetarget_free(routetarget_dup(nullptr));
}

// A connector group named as a target is the row's target: messages the
// row matches go to a member of the group. A target holds connectors or
// one group, never both: the first name decides.
TEST_F(RoutingTable, AConnectorGroupIsATarget)
{
    zektest::ConfBuilder conf;
    conf.section(CONF_SECTION_CONNECTORGROUP, "grp").text(CONF_CONNECTORGROUP_CONNECTOR, "smsc-b").end();
    conf.section(CONF_SECTION_CONNECTORGROUP, "other").text(CONF_CONNECTORGROUP_CONNECTOR, "smsc-c").end();
    // The connectors are made outgoing before the groups are built from them, so that they can
    // serve as members.
    for (const char* name : {"smsc-a", "smsc-b", "smsc-c"})
        connector_getbyname(name)->type = CONNECTOR_TYPE_OUTGOING;
    ASSERT_EQ(connectorgroup_create_all(conf.get(), 0), 0);
    // One row for each order of names: group alone, group first, connector first, and two groups.
    routelist_t* list = table("t", "%46 grp\n%47 grp,smsc-a\n%48 smsc-a,grp\n%49 grp,other\n");
    ASSERT_EQ(pbuf_size(list->entries), 4);
    struct Case {
        const char* label;
        bool group;
        const char* outs;
        const char* chosen;
    } cases[] = {
        {"the group alone", true, "", "smsc-b"},
        {"the group, then a connector", true, "", "smsc-b"},
        {"a connector, then the group", false, "smsc-a", "smsc-a"},
        {"the group, then another group", true, "", "smsc-b"},
    };
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(cases[i].label);
        routetarget_t* target = row(list, i)->target;
        EXPECT_EQ(target->group, cases[i].group ? connectorgroup_get("grp") : nullptr);
        EXPECT_EQ(outs(row(list, i)), cases[i].outs);
        zektest::Entry qe;
        int error = -1;
        // Each group has a single member, so the choice is certain: smsc-b stands for "grp", and
        // only the row that names the connector first yields smsc-a.
        connector_t* chosen = rle_getnext(target, qe, &error);
        ASSERT_NE(chosen, nullptr);
        EXPECT_STREQ(chosen->name, cases[i].chosen);
    }
    // Each of the three mixed rows logs its conflict exactly once. The row is kept with the name
    // that came first.
    EXPECT_EQ(log.count("already contains a group, can't add individual connector `smsc-a'"), 1) << log.text();
    EXPECT_EQ(log.count("already contains individual connectors, can't add connector group `grp'"), 1) << log.text();
    EXPECT_EQ(log.count("already contains a group, can't add additional group `other'"), 1) << log.text();
    // The groups refer to connectors, so they are removed before TearDown clears the registry.
    connectorgroups_cleanup();
}

// Scans hold the table's read lock; refreshes swap the rows in between,
// so a scan never sees a row freed or half read.
TEST_F(RoutingTable, ScansRunWhileTheTableIsReadAgain)
{
    std::string rows;
    // Every row has two targets, which gives the scanners a fixed property to check; a row with
    // any other number would be half read or already freed.
    for (int i = 0; i < 200; i++)
        rows += ">46" + std::to_string(i) + " smsc-a,smsc-b\n";
    dir.write("big", rows);
    routelist_t* list = routelist_load(nullptr, dir.file("big").c_str());
    ASSERT_EQ(routelist_loadall(), 1);
    zektest::ConfBuilder conf;
    conf.text(CONF_ROUTING, dir.file("big").c_str());

    std::atomic<bool> stop{false};
    // The threads only count violations; the total is checked once they have been joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> scanners;
    for (int t = 0; t < 3; t++)
        scanners.emplace_back([&] {
            while (!stop.load()) {
                routelist_rdlock(list);
                // Read under the lock, so that the count and the rows visited below belong to the
                // same state of the table.
                int n = pbuf_size(list->entries);
                for (int i = 0; i < n; i++)
                    if (pbuf_size(row(list, i)->target->outs) != 2)
                        bad++;
                // An empty table is allowed, because a refresh clears the rows before reading them
                // again and a scan may fall in between. Any other count short of 200 means a
                // partly read table was visible.
                if (n != 0 && n != 200)
                    bad++;
                // Released on every pass, as a refresh can replace the rows only while no scan
                // holds the lock.
                routelist_unlock(list);
            }
        });
    for (int i = 0; i < 30; i++)
        routelist_refresh(conf.get());
    // Must be set before joining, since the scanners loop until they see it. Joining also has to
    // come before the locals captured by reference go out of scope.
    stop = true;
    for (std::thread& t : scanners)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(pbuf_size(list->entries), 200);
}

}  // namespace
