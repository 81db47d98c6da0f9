// Keyword sessions: the session flow of a keyword row on a clock seam,
// holds against expiry and renewal, restart survival under both stores,
// migration from the hash file, the legacy files, and the export.
#include "routing/kwsession.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon/spool.h"
#include "routing/routeselect.h"
#include "routing/routetarget.h"
#include "store/spooltest.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

// Runs keyword sessions, which send later messages between two addresses to the target of an
// earlier keyword match, on a clock that the tests move by hand. The fixture registers connectors,
// installs the hooks for stored records and opens a store. Tests then open sessions by routing
// messages through a written table or by adding them directly, and check them after time passes or
// a restart. A session that was found is held until it is released. A second suite moves records
// from older files into LevelDB.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Kept outside the fixture because the clock is installed as a plain function. SetUp puts it back
// to 100000, since tests move it forward.
time_t now_secs = 100000;
time_t fake_clock() { return now_secs; }

class KeywordSessions : public zektest::SpoolTest, public ::testing::WithParamInterface<backend_t> {
protected:
    void SetUp() override
    {
        zektest::SpoolTest::SetUp();
        for (const char* name : {"svc", "other", "out1"}) {
            connector_t* c = connector_create(name);
            // No queue limits, and an idle instance below, so that routing never passes a
            // connector over for being full or dead.
            c->maxqueuesize = -1;
            c->maxqueuesize_soft = -1;
            connector_children_create(c);
            connector_createchild(c);
            connector_add(c);
        }
        // What the connector and routing layers install for stored records.
        storerecord_hooks_t records = {};
        records.connector_name = connector_name;
        records.target_addout = [](routetarget_t* target, const char* name, const char* origin) {
            rle_addout(target, name, origin);
        };
        // Hooks and clock have to be in place before the store is opened and loaded: the hooks
        // turn connectors into names and names back into connectors, and expiry is judged by the
        // clock.
        storerecord_hooks_install(&records);
        kwsession_set_clock(fake_clock);
        now_secs = 100000;
        start(GetParam());
    }
    void TearDown() override
    {
        // Sessions go first, while the route list, the store and the connectors that their targets
        // point to still exist.
        kwsessions_shutdown();
        routelist_shutdown();
        kwsession_db_setbackend(BACKEND_NONE);
        kwsession_set_clock(nullptr);
        storerecord_hooks_install(nullptr);
        connector_registry_clear();
        zektest::SpoolTest::TearDown();
    }
    void start(backend_t backend)
    {
        // The backend is chosen first, so that what follows works with the right store.
        kwsession_db_setbackend(backend);
        ASSERT_EQ(routelist_init(1), 0);
    }
    // A restart: sessions saved (or not) and freed, then loaded again.
    void restart()
    {
        // Takes down in the same order as TearDown but keeps connectors, hooks and clock, so what
        // is loaded afterwards can only come from the store.
        kwsessions_shutdown();
        routelist_shutdown();
        start(GetParam());
        ASSERT_EQ(kwsessions_load(), 0);
    }
    routelist_t* table(const std::string& contents)
    {
        install_.write("routes", contents);
        routelist_t* list = routelist_load(nullptr, install_.file("routes").c_str());
        EXPECT_EQ(routelist_loadit(list), 1);
        return list;
    }
    std::string route(routelist_t* list, const char* keyword)
    {
        // Source and destination are fixed, so every message belongs to the same session pair. A
        // null keyword leaves the option out, as in a reply without one.
        QE* qe = qe_create();
        qe_option_add(qe, QE_KEY_SOURCEADDR, "4670111");
        qe_option_add(qe, QE_KEY_DESTADDR, "1234");
        if (keyword != nullptr)
            qe_option_add(qe, QE_KEY_KEYWORD, keyword);
        connector_t* c = routelist_route(nullptr, list, qe, nullptr);
        qe_free(qe);
        return c != nullptr ? c->name : "";
    }
    // The caller owns the target and frees it after kwsession_add; the session remains usable
    // after that.
    static routetarget_t* target_of(const char* name)
    {
        routetarget_t* t = routetarget_create();
        rle_addout(t, name, "test");
        return t;
    }
    static std::string first_out(const kwsession_t* s)
    {
        return static_cast<connector_t*>(pbuf_getat(s->target->outs, 0))->name;
    }
};

TEST_P(KeywordSessions, KeywordRowOpensASessionThatRepliesFollowAndRenew)
{
    routelist_t* list = table("%* svc KEYWORD=*:HELP,KEYWORDSESSION=600\n%* other KEYWORD=*:*\n");
    EXPECT_EQ(route(list, "help me"), "svc");
    ASSERT_EQ(kwsessions_count(), 1);
    now_secs += 300;
    EXPECT_EQ(route(list, nullptr), "svc") << "the session wins over the star row";
    now_secs += 599;
    EXPECT_EQ(route(list, "other text"), "svc") << "the last use moved the expiry to t + 900";
    // In seconds from the start: the use at 300 moves the expiry to 900, so 899 is in time and
    // moves it to 1499. This one comes at 1500.
    now_secs += 601;
    EXPECT_EQ(route(list, nullptr), "other") << "the session has expired";
}

TEST_P(KeywordSessions, HeldSessionOutlivesExpiryAndRenewal)
{
    routetarget_t* first = target_of("svc");
    kwsession_add("a", "b", first, 60);
    routetarget_free(first);
    kwsession_t* held = kwsession_find("a", "b");
    ASSERT_NE(held, nullptr);
    // Points at the target from before the renewal. While the session is held, that target must
    // not be freed, even though the session already has a new one.
    routetarget_t* in_use = held->target;

    routetarget_t* second = target_of("other");
    kwsession_add("a", "b", second, 60);
    routetarget_free(second);
    EXPECT_EQ(pbuf_size(in_use->outs), 1) << "the holder's target is still alive (AddressSanitizer)";

    now_secs += 61;
    // An expired session is no longer found, though it still counts until the holder releases it
    // and the next expiry run frees it.
    EXPECT_EQ(kwsession_find("a", "b"), nullptr) << "expired";
    kwsessions_expire();
    EXPECT_EQ(kwsessions_count(), 1) << "a held session is not freed";
    EXPECT_EQ(first_out(held), "other") << "the renewal replaced the target";
    kwsession_release(held);
    kwsessions_expire();
    EXPECT_EQ(kwsessions_count(), 0);
}

TEST_P(KeywordSessions, SessionsSurviveARestart)
{
    routetarget_t* t = target_of("svc");
    vbuf_append(&t->username, "bob");
    kwsession_add("a", "b", t, 600);
    kwsession_add("c", "d", t, 600);
    routetarget_free(t);
    restart();
    ASSERT_EQ(kwsessions_count(), 2);
    kwsession_t* s = kwsession_find("a", "b");
    ASSERT_NE(s, nullptr);
    // The expiry is stored as a point in time, and the clock has not moved, so a restart must not
    // extend or shorten it.
    EXPECT_EQ(s->expires, now_secs + 600);
    EXPECT_EQ(first_out(s), "svc");
    EXPECT_STREQ(vbuf_notnull(&s->target->username), "bob");
    // Released before the next restart, because a held session would not be freed.
    kwsession_release(s);

    zektest::LogSink log;
    // The records are still in the store, but their only connector can no longer be found by name,
    // so both are dropped on loading, with one log line for each.
    connector_setflags(connector_getbyname("svc"), 1, CONNECTOR_FLAGBIT_REMOVED);
    restart();
    EXPECT_EQ(kwsessions_count(), 0) << "sessions whose connectors are gone are discarded";
    EXPECT_EQ(log.count("No connectors found, session"), 2) << log.text();
}

TEST_P(KeywordSessions, ExportIsWellFormedXml)
{
    routetarget_t* t = target_of("svc");
    vbuf_append(&t->username, "a<b&c");
    // XML 1.0 does not allow the character 0x01, not even escaped, so this value has to be
    // exported as hex: x, 0x01 and y become 780179.
    pbuf_append(t->options, xlp_option_create_string(QE_KEY_SUBJECT, "x\x01y", 3));
    kwsession_add("<src>", "d'&", t, 600);
    routetarget_free(t);
    std::string path = install_.file("export.xml");
    FILE* fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // The export writes no root element of its own, and xmllint accepts only a document with a
    // single root.
    fprintf(fp, "<zek>\n");
    kwsession_export(fp);
    fprintf(fp, "</zek>\n");
    fclose(fp);
    std::string xml = zektest::read_file(path);
    EXPECT_NE(xml.find("<value encoding='hex'>780179</value>"), std::string::npos) << xml;
    EXPECT_EQ(system(("xmllint --noout " + path).c_str()), 0) << xml;
}

INSTANTIATE_TEST_SUITE_P(Stores, KeywordSessions, ::testing::Values(BACKEND_LEVELDB, BACKEND_TC),
                         [](const ::testing::TestParamInfo<backend_t>& info) {
                             return info.param == BACKEND_TC ? std::string("TokyoCabinet") : std::string("LevelDB");
                         });

// A class of its own lets the migration test run with one backend only. The tests of the base
// class are not repeated for it.
class KeywordSessionFiles : public KeywordSessions {};

TEST_P(KeywordSessionFiles, HashFileMovesIntoLevelDbAndLegacyFilesLoadOnce)
{
    // A record in the old hash file, written as the Tokyo Cabinet store
    // writes it.
    kwsessions_shutdown();
    // Closes the store that SetUp opened, so that the record can be written through the other
    // backend.
    routelist_shutdown();
    start(BACKEND_TC);
    routetarget_t* t = target_of("svc");
    kwsession_add("old", "pair", t, 600);
    routetarget_free(t);
    kwsessions_shutdown();
    routelist_shutdown();
    ASSERT_TRUE(exists(spool("kwsession.hdb")));

    // Three records: one still valid for 100 seconds with two connectors, one that expired a
    // second ago, and one that ends too early. Only the first may become a session. Connector
    // names run up to an empty line, so the empty lines are part of the format.
    install_.write(KWSESSION_LEGACY_FILE,
                   "l1\nl2\n" + std::to_string(now_secs + 100) +
                       "\n\n0\n0\n\n\n\nuser\n600\nsvc\nout1\n\n"
                       "gone1\ngone2\n" + std::to_string(now_secs - 1) + "\n\n0\n0\n\n\n\n\n600\nsvc\n\n"
                       "cut\nshort\n5\n");
    start(BACKEND_LEVELDB);
    ASSERT_EQ(kwsessions_load(), 0);
    EXPECT_EQ(kwsessions_count(), 2) << "the hash record and the live legacy session";
    EXPECT_FALSE(exists(install_.file(KWSESSION_LEGACY_FILE)));
    kwsession_t* legacy = kwsession_find("l1", "l2");
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(pbuf_size(legacy->target->outs), 2);
    EXPECT_STREQ(vbuf_notnull(&legacy->target->username), "user");
    kwsession_update(legacy);

    kwsession_t* old = kwsession_find("old", "pair");
    ASSERT_NE(old, nullptr);
    // Loading alone leaves the record in the hash file. Saving the session moves it to LevelDB,
    // and the hash file is removed once its last record is gone.
    kwsession_update(old);
    EXPECT_FALSE(exists(spool("kwsession.hdb"))) << "saved again into LevelDB, the emptied hash file goes";

    install_.write("kwsess-1", "sourceaddr: e1\ndestaddr: e2\nlifetime: 60\nout: out1\nset: 111=414243\n");
    dirinfo_t* node = dirinfo_create(nullptr, 0, nullptr);
    // Counts the file in its directory beforehand, so that the deletion during loading brings the
    // count back to 0.
    dirinfo_addchild(node);
    EXPECT_EQ(kwsession_load(install_.file("kwsess-1").c_str(), node), 0);
    EXPECT_FALSE(exists(install_.file("kwsess-1")));
    EXPECT_EQ(node->count, 0) << "the deletion lowers the count of the file's directory";
    dirinfo_free(node);
    kwsession_t* entry = kwsession_find("e1", "e2");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->lifetime, 60);
    ASSERT_EQ(pbuf_size(entry->target->options), 1);
    kwsession_release(entry);
}

// LevelDB is the store being moved into; the test opens Tokyo Cabinet itself to write the old
// record.
INSTANTIATE_TEST_SUITE_P(Migration, KeywordSessionFiles, ::testing::Values(BACKEND_LEVELDB));

}  // namespace
