/*
 * Exercises the dynconf3 store: the key table, global and per-section values, connector
 * inheritance, and swapping the current configuration. The fixture initialises the store before a
 * test and destroys it after, so tests start with no current configuration. A test opens a
 * section, appends values through the typed helpers, which land in the open section or among the
 * global values when none is open, then reads them back with the dynconf3 getters. Passing a null
 * configuration to a getter means the current one. A configuration given to dynconf3_use belongs
 * to the store from then on; the others are freed by the test.
 */
#include "model/dynconf3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/pbuf.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "base/util.h"
#include "model/conffile.h"
#include "support/testsupport.h"

namespace {

// Destructor with the void pointer signature that both refcounter_create and pbuf_create take, so
// one function serves the address values and the lists of addresses.
void release_url(void* p)
{
    url_free(static_cast<url_t*>(p));
}

void release_vbuf(void* p)
{
    vbuf_destroy(static_cast<vbuf_t*>(p));
}

// Builds configurations value by value, as the file reader does.
class StoreTest : public ::testing::Test {
protected:
    // The current configuration is process-wide state, so it is set up and torn down around each
    // test. Without this, a configuration left current by one test would answer null-configuration
    // reads in the next.
    void SetUp() override { dynconf3_init(); }
    void TearDown() override { dynconf3_destroy(); }

    // The typed helpers fill one field of a new value and append it. ASSERT_EQ needs a function
    // returning void, and a failure leaves just the helper, not the test that called it.
    static void add_long(dynconf3_t* conf, conf_name_t key, long v)
    {
        conf_value_t* value = dc3_value_create(0);
        value->long_value = v;
        ASSERT_EQ(dc3_append_value(conf, key, value), 0);
    }
    static void add_float(dynconf3_t* conf, conf_name_t key, double v)
    {
        conf_value_t* value = dc3_value_create(0);
        value->float_value = v;
        ASSERT_EQ(dc3_append_value(conf, key, value), 0);
    }
    static void add_string(dynconf3_t* conf, conf_name_t key, const char* text)
    {
        conf_value_t* value = dc3_value_create(0);
        value->string_value = vbuf_createbuf(text);
        ASSERT_EQ(dc3_append_value(conf, key, value), 0);
    }
    // An address value carries both its text and the parsed URL. The URL sits in a reference
    // counter with release_url as its destructor, because readers take references to it instead of
    // owning it.
    static void add_address(dynconf3_t* conf, conf_name_t key, const char* text)
    {
        conf_value_t* value = dc3_value_create(0);
        value->string_value = vbuf_createbuf(text);
        value->url_value = refcounter_create(url_create(text), release_url);
        ASSERT_EQ(dc3_append_value(conf, key, value), 0);
    }
    // Creates a connector section and closes it again, so values added afterwards would become
    // global. To add more, a test starts the section again by the same name. The returned pointer
    // stays usable while the configuration lives.
    static conf_section_t* connector(dynconf3_t* conf, const char* name, const char* inherit)
    {
        conf_section_t* s = dc3_start_section(conf, CONF_SECTION_CONNECTOR, name);
        // A null parent leaves the INHERIT key out altogether, which makes the section the top of
        // its chain.
        if (inherit != nullptr)
            add_string(conf, CONF_CONNECTOR_INHERIT, inherit);
        dc3_end_section(conf);
        return s;
    }
    // Gives a missing buffer a visible text, so a failed comparison tells null apart from an empty
    // string.
    static std::string text(vbuf_t* b) { return b != nullptr ? std::string(vbuf_tostring(b)) : "(none)"; }
};

TEST_F(StoreTest, KeyTable)
{
    // Each row is checked in two steps: section type and keyword must give the key, and the key
    // must give the entry with its type and importance. The same keyword may stand for different
    // keys, as LOGLEVEL does in the general and connector rows.
    struct Case {
        const char* label;
        conf_section_no_t section_no;
        const char* keyword;
        conf_name_t key;
        conf_type_t type;
        conf_importance_t importance;
    } cases[] = {
        {"global key", CONF_SECTION_GENERAL, "TIME_OFFSET", CONF_TIME_OFFSET, CONF_TYPE_INTEGER, CONF_OPTIONAL},
        {"connector key with the keyword of a global one", CONF_SECTION_CONNECTOR, "LOGLEVEL", CONF_CONNECTOR_LOGLEVEL,
         CONF_TYPE_LOGLEVEL, CONF_OPTIONAL},
        {"global key with a prefix-free keyword", CONF_SECTION_GENERAL, "LOGLEVEL", CONF_LOGLEVEL, CONF_TYPE_LOGLEVEL,
         CONF_OPTIONAL},
        {"enumerator differs from keyword", CONF_SECTION_GENERAL, "CONNECTOR_LOGLEVEL", CONF_GENERAL_CONNECTOR_LOGLEVEL,
         CONF_TYPE_LOGLEVEL, CONF_OPTIONAL},
        {"second keyword", CONF_SECTION_GENERAL, "LOGPDU", CONF_PDULOG, CONF_TYPE_BOOLEAN, CONF_OPTIONAL},
        {"second keyword in a section", CONF_SECTION_CONNECTOR, "LOGPDU", CONF_CONNECTOR_PDULOG, CONF_TYPE_BOOLEAN,
         CONF_OPTIONAL},
        {"mandatory", CONF_SECTION_DB, "TYPE", CONF_DB_TYPE, CONF_TYPE_STRING, CONF_MANDATORY},
        {"INHERIT is an ordinary key", CONF_SECTION_CONNECTOR, "INHERIT", CONF_CONNECTOR_INHERIT, CONF_TYPE_CONNECTOR_NAME,
         CONF_OPTIONAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dc3_find_key(c.section_no, c.keyword), c.key) << c.label;
        const conf_entry_t* entry = dc3_get_entry(c.key);
        ASSERT_NE(entry, nullptr) << c.label;
        EXPECT_EQ(entry->type, c.type) << c.label;
        EXPECT_EQ(entry->importance, c.importance) << c.label;
    }
    EXPECT_NE(CONF_LOGLEVEL, CONF_CONNECTOR_LOGLEVEL);
    // The way back from key to keyword is not symmetric. LOGPDU and PDULOG both belong to
    // CONF_PDULOG, but the name returned is PDULOG, so a key name printed to a user can differ
    // from what was typed.
    EXPECT_STREQ(dynconf3_get_keyname(CONF_PDULOG), "PDULOG") << "the keyword a key is known by";
    EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_PDULOG), "PDULOG");
    EXPECT_STREQ(dynconf3_get_keyname(CONF_GENERAL_CONNECTOR_LOGLEVEL), "CONNECTOR_LOGLEVEL");
    EXPECT_EQ(dynconf3_get_keyname(CONF_DB_REPLICANAME), nullptr) << "a key without keyword";
    // CONF_NO_NAME and CONF_NAME_COUNT are the two values just outside the valid key range; both
    // give null instead of reading beyond the table.
    EXPECT_EQ(dynconf3_get_keyname(CONF_NO_NAME), nullptr);
    EXPECT_EQ(dynconf3_get_keyname(CONF_NAME_COUNT), nullptr);
    EXPECT_EQ(dc3_find_key(CONF_SECTION_GENERAL, "INHERIT"), CONF_NO_NAME) << "a connector keyword is unknown outside";
    EXPECT_EQ(dc3_find_key(CONF_SECTION_GENERAL, "loglevel"), CONF_NO_NAME) << "keywords are exact";
    EXPECT_EQ(dc3_find_key(CONF_SECTION_COUNT, "LOGLEVEL"), CONF_NO_NAME);
    EXPECT_EQ(dc3_find_key(CONF_SECTION_GENERAL, nullptr), CONF_NO_NAME);
}

TEST_F(StoreTest, AKeyGivenThreeTimesKeepsItsValuesInOrder)
{
    dynconf3_t* conf = dc3_create();
    add_string(conf, CONF_SPOOLDIR, "first");
    add_string(conf, CONF_SPOOLDIR, "second");
    add_string(conf, CONF_SPOOLDIR, "third");
    add_address(conf, CONF_VELTRUM_PEER, "http://one.example:8080/a");
    add_address(conf, CONF_VELTRUM_PEER, "two.example:9");

    // With several values for one key, the single-value getter returns the first one appended. The
    // buffer it makes is the caller's to destroy.
    vbuf_t* v = nullptr;
    dynconf3_get_string_value(conf, CONF_SPOOLDIR, &v);
    EXPECT_EQ(text(v), "first");
    vbuf_destroy(v);

    // The list is created with its own destructor, so pbuf_free releases the appended strings.
    // That happens while the configuration is still alive and is read again below.
    pbuf_t* strings = pbuf_create(4, 0, release_vbuf);
    dynconf3_append_pbuf(conf, CONF_SPOOLDIR, CONF_TYPE_STRING, strings);
    ASSERT_EQ(pbuf_size(strings), 3);
    EXPECT_EQ(text(static_cast<vbuf_t*>(pbuf_getat(strings, 0))), "first");
    EXPECT_EQ(text(static_cast<vbuf_t*>(pbuf_getat(strings, 2))), "third");
    // SPOOLDIR holds strings, so asking for it as INTEGER must leave the list at its three
    // elements.
    dynconf3_append_pbuf(conf, CONF_SPOOLDIR, CONF_TYPE_INTEGER, strings);
    EXPECT_EQ(pbuf_size(strings), 3) << "other types append nothing";
    pbuf_free(strings);

    pbuf_t* urls = pbuf_create(4, 0, release_url);
    dynconf3_append_pbuf(conf, CONF_VELTRUM_PEER, CONF_TYPE_ADDRESS, urls);
    ASSERT_EQ(pbuf_size(urls), 2);
    EXPECT_EQ(text(&static_cast<url_t*>(pbuf_getat(urls, 0))->host), "one.example");
    EXPECT_EQ(text(&static_cast<url_t*>(pbuf_getat(urls, 1))->host), "two.example");
    pbuf_free(urls);

    // The getter returns the counter, not the URL. The URL is reached by taking a reference, may
    // be read until refobj_release, and the reference is given back before the configuration is
    // freed. The counter itself is not released here.
    refcounter_t* holder = dynconf3_get_url_value(conf, CONF_VELTRUM_PEER);
    ASSERT_NE(holder, nullptr);
    void* url = nullptr;
    refobj_t* ref = refcounter_get(holder, &url);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(text(&static_cast<url_t*>(url)->host), "one.example") << "the first value's address";
    refobj_release(ref);
    dynconf3_free(conf);
}

TEST_F(StoreTest, GlobalGettersGiveDefaults)
{
    // No configuration is current yet.
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 42), 42);
    EXPECT_EQ(dynconf3_get_float_value(nullptr, CONF_PROFILING_THRESHOLD, 1.5), 1.5);
    // Starting from null shows that the getter creates the buffer itself. The caller has to
    // destroy it even when no value was found.
    vbuf_t* v = nullptr;
    dynconf3_get_string_value(nullptr, CONF_SPOOLDIR, &v);
    ASSERT_NE(v, nullptr) << "the buffer is made even when empty";
    EXPECT_EQ(vbuf_length(v), 0);
    EXPECT_EQ(dynconf3_get_url_value(nullptr, CONF_VELTRUM_PEER), nullptr);
    EXPECT_EQ(dynconf3_activated_at(), 0);
    // A null output pointer has to be tolerated; there is nothing to compare afterwards, as the
    // call merely must return.
    dynconf3_get_string_value(nullptr, CONF_SPOOLDIR, nullptr);

    dynconf3_t* conf = dc3_create();
    add_long(conf, CONF_NODEID, 7);
    add_float(conf, CONF_PROFILING_THRESHOLD, 0.25);
    // From here the store owns conf, which is why the test has no dynconf3_free. The pointer may
    // still be read while conf remains current.
    dynconf3_use(conf);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 42), 7);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_NODEID, 42), 7);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_TIME_OFFSET, -3), -3) << "unset key";
    EXPECT_EQ(dynconf3_get_float_value(nullptr, CONF_PROFILING_THRESHOLD, 1.5), 0.25);

    // Puts text into the buffer first, so the length of 0 below proves that the getter cleared it
    // and did not simply leave an empty buffer alone.
    vbuf_appendint(v, 99);
    dynconf3_get_string_value(nullptr, CONF_NODEID, &v);
    EXPECT_EQ(vbuf_length(v), 0) << "an INTEGER key has no text; the buffer is emptied";
    vbuf_destroy(v);
    EXPECT_EQ(dynconf3_get_url_value(conf, CONF_VELTRUM_PEER), nullptr);
}

TEST_F(StoreTest, MakingCurrentStampsTheOffsetClock)
{
    zektest::TempDir dir;
    dir.write("server.cfg", "");
    // dynconf3_new reads the global zekdir, so it points at the temporary directory with the empty
    // server.cfg just for that call. It is restored before the first assertion, since a failing
    // ASSERT_NE would return with the global still changed.
    char* saved = zekdir;
    zekdir = const_cast<char*>(dir.path().c_str());
    // The offset is set before the two clock readings below and stays until after them. The
    // activation stamp must fall between these readings, so it has to come from the same shifted
    // clock.
    set_time_offset(7200);
    dynconf3_t* conf = dynconf3_new();
    zekdir = saved;
    ASSERT_NE(conf, nullptr);
    // Building a configuration does not stamp it; the time stays 0 until dynconf3_use makes it
    // current.
    EXPECT_EQ(conf->activated_at, 0);
    time_t before = xgetsecs2(nullptr);
    dynconf3_use(conf);
    time_t after = xgetsecs2(nullptr);
    // The offset is global too, so it goes back to 0 for the tests that follow.
    set_time_offset(0);
    EXPECT_GE(dynconf3_activated_at(), before);
    EXPECT_LE(dynconf3_activated_at(), after);

    // Making the same pointer current again must not release it as the outgoing configuration, or
    // the store would be left holding freed memory.
    dynconf3_use(conf);
    EXPECT_EQ(dynconf3_store.current, conf) << "making the current one current again keeps it";
    // Null leaves the store without a current configuration, so the activation time reads 0 again.
    // The test does not touch conf after this.
    dynconf3_use(nullptr);
    EXPECT_EQ(dynconf3_activated_at(), 0);
    dynconf3_discard(dc3_create());
    dynconf3_free(nullptr);
}

TEST_F(StoreTest, SectionsByTypeAndName)
{
    dynconf3_t* conf = dc3_create();
    add_long(conf, CONF_NODEID, 3);
    // Sections are not nested: starting another one while this is open moves the open section
    // along. The LOGLEVEL of 5 goes to b, and the sections that follow need no dc3_end_section in
    // between.
    conf_section_t* b = dc3_start_section(conf, CONF_SECTION_CONNECTOR, "b");
    add_long(conf, CONF_CONNECTOR_LOGLEVEL, 5);
    EXPECT_STREQ(conf->current_section_name, "b");
    conf_section_t* a = dc3_start_section(conf, CONF_SECTION_CONNECTOR, "a");
    dc3_start_section(conf, CONF_SECTION_DB, "b");
    add_string(conf, CONF_DB_TYPE, "mysql");
    EXPECT_EQ(dc3_start_section(conf, CONF_SECTION_CONNECTOR, "b"), b) << "a section named again continues";
    // This is appended to b as a second LOGLEVEL behind the 5, and does not replace it. That is
    // why the read further down expects 5, the first value.
    add_long(conf, CONF_CONNECTOR_LOGLEVEL, 6);
    dc3_end_section(conf);
    EXPECT_EQ(conf->current_section, nullptr);
    EXPECT_EQ(conf->current_section_name, nullptr);
    // The general section holds the global values and cannot be opened by name, so it gives null
    // just as an out-of-range section number does.
    EXPECT_EQ(dc3_start_section(conf, CONF_SECTION_GENERAL, "x"), nullptr);
    EXPECT_EQ(dc3_start_section(conf, CONF_SECTION_COUNT, "x"), nullptr);

    EXPECT_EQ(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "a"), a);
    EXPECT_EQ(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "c"), nullptr);
    EXPECT_NE(dynconf3_find_section(conf, CONF_SECTION_DB, "b"), b) << "names are per section type";
    EXPECT_EQ(dynconf3_find_section(conf, CONF_SECTION_GENERAL, "general"), nullptr);
    EXPECT_EQ(dynconf3_find_section(nullptr, CONF_SECTION_CONNECTOR, "a"), nullptr);
    EXPECT_EQ(b->conf, conf);
    EXPECT_EQ(b->section_no, CONF_SECTION_CONNECTOR);
    EXPECT_EQ(dynconf3_section_get_long_value(b, CONF_CONNECTOR_LOGLEVEL, 0), 5);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_CONNECTOR_LOGLEVEL, -1), -1) << "no fallback between global and section";

    struct Seen {
        std::vector<std::string> calls;
    } seen;
    // Writes each visit as name, section number and NODEID. The last part is read through
    // section->conf, so it also checks that a section leads back to the configuration it belongs
    // to; NODEID is 3 here.
    auto record = [](const char* name, conf_section_t* section, void* arg) {
        auto* s = static_cast<Seen*>(arg);
        s->calls.push_back(std::string(name) + ":" + std::to_string(section->section_no) + ":"
                           + std::to_string(dynconf3_get_long_value(section->conf, CONF_NODEID, 0)));
    };
    dynconf3_foreach_section(conf, CONF_SECTION_CONNECTOR, record, &seen);
    dynconf3_foreach_section(conf, CONF_SECTION_GENERAL, record, &seen);
    // These three calls add nothing to the list: there are no SERVICE sections, a null
    // configuration has none to visit, and a null callback is not called.
    dynconf3_foreach_section(conf, CONF_SECTION_SERVICE, record, &seen);
    dynconf3_foreach_section(nullptr, CONF_SECTION_CONNECTOR, record, &seen);
    dynconf3_foreach_section(conf, CONF_SECTION_CONNECTOR, nullptr, &seen);
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"b:1:3", "a:1:3", "general:0:3"}))
        << "connectors in the order they first appeared, general once";

    auto global_values = [](const char* name, conf_section_t* section, void* arg) {
        EXPECT_STREQ(name, "general");
        *static_cast<long*>(arg) = dynconf3_section_get_long_value(section, CONF_NODEID, 0);
    };
    long nodeid = 0;
    dynconf3_foreach_section(conf, CONF_SECTION_GENERAL, global_values, &nodeid);
    EXPECT_EQ(nodeid, 3) << "the general section holds the global values";

    std::vector<std::string> typed;
    // This walk does not hand over the caller's argument directly. It passes a
    // dynconf3_foreach_section_type_t with the section type and the caller's argument inside, so
    // the callback has to unwrap t->arg.
    auto by_type = [](const char* name, conf_section_t* section, void* arg) {
        auto* t = static_cast<dynconf3_foreach_section_type_t*>(arg);
        EXPECT_EQ(t->section_no, section->section_no);
        static_cast<std::vector<std::string>*>(t->arg)->push_back(std::to_string(t->section_no) + name);
    };
    dynconf3_foreach_section_type(by_type, &typed);
    EXPECT_TRUE(typed.empty()) << "no current configuration";
    dynconf3_use(conf);
    dynconf3_foreach_section_type(by_type, &typed);
    // Types are visited in rising number, and sections within a type in the order they first
    // appeared: general as 0, connectors b and a as 1, the DB section as 3. Starting b a second
    // time did not move it behind a.
    EXPECT_EQ(typed, (std::vector<std::string>{"0general", "1b", "1a", "3b"}));
}

TEST_F(StoreTest, ValuesOfASectionByKeyThenOrder)
{
    dynconf3_t* conf = dc3_create();
    conf_section_t* s = dc3_start_section(conf, CONF_SECTION_CONNECTOR, "x");
    // The two keys are appended alternately on purpose. The walk must group them by key, while the
    // two values of one key keep their order.
    add_long(conf, CONF_CONNECTOR_PDULOG, 1);
    add_string(conf, CONF_CONNECTOR_ADDRESS, "h1");
    add_long(conf, CONF_CONNECTOR_PDULOG, 0);
    add_string(conf, CONF_CONNECTOR_ADDRESS, "h2");
    std::vector<std::string> seen;
    // The lambda captures nothing, so it converts to the plain function pointer the store takes.
    // The output vector travels in info->arg instead.
    dynconf3_section_foreach_value(s, [](conf_value_t* value, conf_value_info_t* info) {
        auto* out = static_cast<std::vector<std::string>*>(info->arg);
        ASSERT_NE(info->entry, nullptr);
        std::string v = value->string_value != nullptr ? vbuf_tostring(value->string_value) : std::to_string(value->long_value);
        out->push_back(std::string(vbuf_tostring(&info->entry->name)) + "=" + v);
    }, &seen);
    // The expected list puts ADDRESS before PDULOG, which holds as long as the enumerators have
    // that order. If they are rearranged, this stops the test here instead of letting the list
    // comparison fail confusingly.
    ASSERT_LT(CONF_CONNECTOR_ADDRESS, CONF_CONNECTOR_PDULOG);
    EXPECT_EQ(seen, (std::vector<std::string>{"ADDRESS=h1", "ADDRESS=h2", "PDULOG=1", "PDULOG=0"}));
    dynconf3_section_foreach_value(nullptr, nullptr, nullptr);
    dynconf3_free(conf);
}

TEST_F(StoreTest, InheritChainEndsAtALoopReportedOnce)
{
    // X inherits Y, Y inherits Z, Z inherits Y.
    dynconf3_t* conf = dc3_create();
    conf_section_t* x = connector(conf, "X", "Y");
    conf_section_t* y = connector(conf, "Y", "Z");
    conf_section_t* z = connector(conf, "Z", "Y");
    // The sections are started again to add values: LOGLEVEL and SMPPTZ exist only in Z,
    // ROTATELOGS only in Y. Each read below therefore walks a known number of steps.
    dc3_start_section(conf, CONF_SECTION_CONNECTOR, "Z");
    add_long(conf, CONF_CONNECTOR_LOGLEVEL, 6);
    add_string(conf, CONF_CONNECTOR_SMPPTZ, "04+");
    dc3_start_section(conf, CONF_SECTION_CONNECTOR, "Y");
    add_string(conf, CONF_CONNECTOR_ROTATELOGS, "1d");
    dc3_end_section(conf);

    EXPECT_EQ(dynconf3_section_get_long_value(x, CONF_CONNECTOR_LOGLEVEL, 3), 6) << "found two steps up";
    EXPECT_EQ(dynconf3_section_get_long_value_without_inheritance(x, CONF_CONNECTOR_LOGLEVEL, 3), 3);
    // The read of LOGLEVEL stopped at Z, where it found 6, before following Z's INHERIT back to Y.
    // The loop is noticed only by a walk that gets that far.
    EXPECT_EQ(x->flags | y->flags | z->flags, 0u) << "no loop walked yet";

    int found = -1;
    // PDULOG is set nowhere, so the walk goes X, Y, Z and then meets Y again. It ends there, flags
    // Y, returns the default 9 and sets found to 0, which separates a default from a value that
    // happens to equal it.
    EXPECT_EQ(dynconf3_section_get_long_value_or_empty(x, CONF_CONNECTOR_PDULOG, 9, &found), 9);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(y->flags, static_cast<uint32_t>(CONF_SECTION_FLAG_LOOP_REPORTED)) << "the section the loop comes back to";
    EXPECT_EQ(x->flags | z->flags, 0u);
    EXPECT_EQ(dynconf3_section_get_long_value(x, CONF_CONNECTOR_PDULOG, 8), 8) << "reading again ends the same way";

    vbuf_t* v = nullptr;
    dynconf3_section_get_string_value_or_empty(x, CONF_CONNECTOR_SMPPTZ, &v, &found);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(text(v), "04+");
    // Here the walk starts inside the loop, and Z's parent Y supplies the value before the loop
    // closes. The buffer from the previous read is reused and now holds only the new text.
    dynconf3_section_get_string_value(z, CONF_CONNECTOR_ROTATELOGS, &v);
    EXPECT_EQ(text(v), "1d") << "Z reaches Y, its parent";
    vbuf_destroy(v);

    pbuf_t* all = pbuf_create(4, 0, release_vbuf);
    // Collecting visits each section of the loop once, so three sections with one INHERIT value
    // each give three elements. The furthest come first, so the nearest value is the last in the
    // list.
    dynconf3_section_append_pbuf(x, CONF_CONNECTOR_INHERIT, CONF_TYPE_STRING, all);
    ASSERT_EQ(pbuf_size(all), 3);
    EXPECT_EQ(text(static_cast<vbuf_t*>(pbuf_getat(all, 0))), "Y") << "Z's own, the furthest first";
    EXPECT_EQ(text(static_cast<vbuf_t*>(pbuf_getat(all, 1))), "Z") << "Y's";
    EXPECT_EQ(text(static_cast<vbuf_t*>(pbuf_getat(all, 2))), "Y") << "X's own last";
    pbuf_free(all);
    dynconf3_free(conf);
}

/* Every level of a chain thousands of connectors long reads what its
 * nearest ancestor set, whatever order the levels are read in, and a
 * value added later is seen by every level below it. */
TEST_F(StoreTest, EveryLevelOfALongInheritChainReadsItsNearestAncestor)
{
    constexpr int kLevels = 3000;
    constexpr int kMiddle = 1500;
    dynconf3_t* conf = dc3_create();
    std::vector<conf_section_t*> levels;
    for (int i = 0; i < kLevels; i++) {
        // Level i inherits from level i - 1, so c2999 is the deepest and c0 the top. The name c-1
        // built for level 0 is never used, because null is passed there.
        std::string name = "c" + std::to_string(i);
        std::string parent = "c" + std::to_string(i - 1);
        levels.push_back(connector(conf, name.c_str(), i > 0 ? parent.c_str() : nullptr));
    }
    dc3_start_section(conf, CONF_SECTION_CONNECTOR, "c0");
    add_long(conf, CONF_CONNECTOR_LOGLEVEL, 1);
    add_long(conf, CONF_CONNECTOR_PDULOG, 7);
    add_string(conf, CONF_CONNECTOR_SMPPTZ, "a");
    add_string(conf, CONF_CONNECTOR_SMPPTZ, "b");
    // The middle level sets LOGLEVEL again and adds one more SMPPTZ. A single value is hidden by a
    // nearer one, while collected values add up, so both behaviours show at this point.
    dc3_start_section(conf, CONF_SECTION_CONNECTOR, ("c" + std::to_string(kMiddle)).c_str());
    add_long(conf, CONF_CONNECTOR_LOGLEVEL, 2);
    add_string(conf, CONF_CONNECTOR_SMPPTZ, "m");
    dc3_end_section(conf);
    /* Every value of a key along the chain, the furthest first. */
    auto all_of = [](conf_section_t* section) {
        pbuf_t* all = pbuf_create(4, 0, release_vbuf);
        dynconf3_section_append_pbuf(section, CONF_CONNECTOR_SMPPTZ, CONF_TYPE_STRING, all);
        std::string joined;
        for (int i = 0; i < pbuf_size(all); i++)
            joined += text(static_cast<vbuf_t*>(pbuf_getat(all, i)));
        pbuf_free(all);
        return joined;
    };

    // Reads the levels 2999, 0, 1499, 1500 and 2200, the deepest first. Levels below 1500 see
    // LOGLEVEL 1 and the strings ab from c0; from 1500 on they see 2 and abm. PDULOG is set only
    // in c0 and reads 7 at each.
    for (int i : {kLevels - 1, 0, kMiddle - 1, kMiddle, kLevels / 2 + 700}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(dynconf3_section_get_long_value(levels[static_cast<size_t>(i)], CONF_CONNECTOR_LOGLEVEL, 0),
                  i < kMiddle ? 1 : 2);
        EXPECT_EQ(dynconf3_section_get_long_value(levels[static_cast<size_t>(i)], CONF_CONNECTOR_PDULOG, 0), 7);
        EXPECT_EQ(all_of(levels[static_cast<size_t>(i)]), i < kMiddle ? "ab" : "abm");
    }
    for (conf_section_t* level : levels)
        EXPECT_EQ(level->flags, 0u) << "no loop";

    // These values arrive after the deep levels were already read, so a result remembered from the
    // earlier reads must not be returned. The deepest level now collects ab from c0, x from c10
    // and m from c1500, while c9 lies above c10 and keeps 7.
    dc3_start_section(conf, CONF_SECTION_CONNECTOR, "c10");
    add_long(conf, CONF_CONNECTOR_PDULOG, 3);
    add_string(conf, CONF_CONNECTOR_SMPPTZ, "x");
    dc3_end_section(conf);
    EXPECT_EQ(all_of(levels[kLevels - 1]), "abxm");
    EXPECT_EQ(dynconf3_section_get_long_value(levels[9], CONF_CONNECTOR_PDULOG, 0), 7);
    EXPECT_EQ(dynconf3_section_get_long_value(levels[kLevels - 1], CONF_CONNECTOR_PDULOG, 0), 3)
        << "a value added after a read";
    dynconf3_free(conf);
}

TEST_F(StoreTest, InheritOnlyFollowsConnectorSectionsThatExist)
{
    dynconf3_t* conf = dc3_create();
    conf_section_t* orphan = connector(conf, "orphan", "nobody");
    conf_section_t* self = connector(conf, "self", "self");
    dc3_start_section(conf, CONF_SECTION_CONNECTOR, "orphan");
    add_long(conf, CONF_CONNECTOR_LOGLEVEL, 2);
    // A DB section named like a connector is no parent, and DB sections
    // have no parent whatever they hold.
    dc3_start_section(conf, CONF_SECTION_DB, "nobody");
    // Appending does not check that a key suits the type of the open section, so connector keys
    // can be put into a DB section here. PDULOG 1 would show up in orphan if the parent were
    // looked up by name alone.
    add_long(conf, CONF_CONNECTOR_PDULOG, 1);
    add_string(conf, CONF_CONNECTOR_INHERIT, "orphan");
    // The pointer has to be taken before dc3_end_section, which resets current_section to null.
    conf_section_t* db = conf->current_section;
    dc3_end_section(conf);

    EXPECT_EQ(dynconf3_section_get_long_value(orphan, CONF_CONNECTOR_LOGLEVEL, 0), 2);
    EXPECT_EQ(dynconf3_section_get_long_value(orphan, CONF_CONNECTOR_PDULOG, 0), 0);
    // The DB section names orphan as its parent, and orphan has LOGLEVEL 2. The default 0 shows
    // that the INHERIT value was not followed.
    EXPECT_EQ(dynconf3_section_get_long_value(db, CONF_CONNECTOR_LOGLEVEL, 0), 0);
    // The walk comes back to its starting section on the first step, so it ends with the default 4
    // and flags that same section.
    EXPECT_EQ(dynconf3_section_get_long_value(self, CONF_CONNECTOR_LOGLEVEL, 4), 4);
    EXPECT_EQ(self->flags, static_cast<uint32_t>(CONF_SECTION_FLAG_LOOP_REPORTED)) << "a section inheriting itself";
    EXPECT_EQ(dynconf3_section_get_long_value(nullptr, CONF_CONNECTOR_LOGLEVEL, 4), 4);
    EXPECT_EQ(dynconf3_section_get_url_value(nullptr, CONF_CONNECTOR_ADDRESS), nullptr);
    dynconf3_free(conf);
}

TEST_F(StoreTest, StringOrDefault)
{
    dynconf3_t* conf = dc3_create();
    conf_section_t* s = connector(conf, "c", nullptr);
    dc3_start_section(conf, CONF_SECTION_CONNECTOR, "c");
    add_string(conf, CONF_CONNECTOR_SMPPTZ, "08+");
    add_string(conf, CONF_CONNECTOR_ROTATELOGS, "");
    dc3_end_section(conf);
    vbuf_t* fallback = vbuf_createbuf("fallback");
    vbuf_t* empty = vbuf_createbuf("");

    // The last two rows give null, not an empty string: an empty text counts as no value, whether
    // it comes from the section or from the default.
    struct Case {
        const char* label;
        conf_name_t key;
        vbuf_t* dflt;
        const char* expected; // nullptr: no result
    } cases[] = {
        {"value", CONF_CONNECTOR_SMPPTZ, fallback, "08+"},
        {"empty value takes the default", CONF_CONNECTOR_ROTATELOGS, fallback, "fallback"},
        {"unset takes the default", CONF_CONNECTOR_LOGLEVEL, fallback, "fallback"},
        {"empty default", CONF_CONNECTOR_LOGLEVEL, empty, nullptr},
        {"no default", CONF_CONNECTOR_LOGLEVEL, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // The caller may pass a buffer of its own or null, and the returned text must be the same
        // both ways.
        for (bool with_buffer : {true, false}) {
            vbuf_t* v = nullptr;
            char* got = dynconf3_section_get_string_value_or(s, c.key, c.dflt, with_buffer ? &v : nullptr);
            if (c.expected == nullptr)
                EXPECT_EQ(got, nullptr) << c.label;
            else
                EXPECT_STREQ(got, c.expected) << c.label;
            // Without a buffer v is still null here, so this also relies on a null buffer having
            // length 0.
            EXPECT_EQ(vbuf_length(v), 0) << c.label << ": the text is taken out of the buffer";
            // The returned text belongs to the caller and is freed apart from the buffer. In the
            // rows without a result got is null, and the call is made all the same.
            zek_free(got);
            vbuf_destroy(v);
        }
    }
    vbuf_destroy(fallback);
    vbuf_destroy(empty);
    dynconf3_free(conf);
}

TEST_F(StoreTest, MandatoryKeysOfEverySection)
{
    dynconf3_t* conf = dc3_create();
    // A DB section with a TYPE passes. The check covers what has been added so far, so it succeeds
    // at this point and fails once a DB section without TYPE follows.
    dc3_start_section(conf, CONF_SECTION_DB, "ok");
    add_string(conf, CONF_DB_TYPE, "mysql");
    EXPECT_EQ(dynconf3_verify_mandatory_options(conf), 0);
    dc3_start_section(conf, CONF_SECTION_DB, "first");
    dc3_start_section(conf, CONF_SECTION_SATPOOL, "second");
    dc3_end_section(conf);
    EXPECT_EQ(dynconf3_verify_mandatory_options(conf), -1);
    EXPECT_EQ(dynconf3_verify_mandatory_options(nullptr), -1);
    dynconf3_free(conf);
}

TEST_F(StoreTest, AppendRefusesKeysOutOfRange)
{
    dynconf3_t* conf = dc3_create();
    // The new values are passed on without keeping a pointer, so after a refusal the caller has
    // nothing left to free them with.
    EXPECT_EQ(dc3_append_value(conf, CONF_NO_NAME, dc3_value_create(0)), -1);
    EXPECT_EQ(dc3_append_value(conf, CONF_NAME_COUNT, dc3_value_create(0)), -1);
    EXPECT_EQ(dc3_append_value(nullptr, CONF_NODEID, dc3_value_create(0)), -1);
    // A key without values has no list at all, so this returns null, not an empty list. It is
    // created by the first successful append below.
    EXPECT_EQ(dc3_get_values(conf, CONF_NODEID), nullptr);
    add_long(conf, CONF_NODEID, 1);
    EXPECT_EQ(pbuf_size(dc3_get_values(conf, CONF_NODEID)), 1);
    dynconf3_free(conf);
}

// Readers on several threads see one whole configuration at a time while
// the current one is swapped under them again and again.
TEST_F(StoreTest, SwapUnderReaders)
{
    // Puts one generation number into two global values and the parent connector, and lets the
    // child inherit it. A reader that saw parts of two configurations would find numbers that
    // differ.
    auto build = [](long generation) {
        dynconf3_t* conf = dc3_create();
        add_long(conf, CONF_NODEID, generation);
        add_long(conf, CONF_TIME_OFFSET, generation);
        add_string(conf, CONF_SPOOLDIR, ("spool-" + std::to_string(generation)).c_str());
        conf_section_t* parent = dc3_start_section(conf, CONF_SECTION_CONNECTOR, "parent");
        add_long(conf, CONF_CONNECTOR_LOGLEVEL, generation);
        dc3_start_section(conf, CONF_SECTION_CONNECTOR, "child");
        add_string(conf, CONF_CONNECTOR_INHERIT, "parent");
        dc3_end_section(conf);
        EXPECT_NE(parent, nullptr);
        return conf;
    };
    // Generation 0 is made current before a reader starts, so NODEID and SPOOLDIR are present from
    // the first read on.
    dynconf3_use(build(0));

    constexpr int swaps = 300;
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::atomic<long> reads{0};

    struct Check {
        std::atomic<int>* mismatches;
        // The value -1 means that no section has been visited yet in this walk. Real generations
        // start at 0, so the two cannot be confused.
        long generation = -1;
    };
    // Called for the general section, parent and child of one walk. The first call records the
    // generation and later ones must match it, which fails if the walk moves to another
    // configuration midway.
    auto check_section = [](const char* name, conf_section_t* section, void* arg) {
        auto* t = static_cast<dynconf3_foreach_section_type_t*>(arg);
        auto* check = static_cast<Check*>(t->arg);
        long generation = dynconf3_get_long_value(section->conf, CONF_NODEID, -1);
        // The two reads use different defaults, -1 and -2, so values missing from both keys count
        // as a mismatch too.
        if (generation != dynconf3_get_long_value(section->conf, CONF_TIME_OFFSET, -2))
            (*check->mismatches)++;
        if (check->generation == -1)
            check->generation = generation;
        if (check->generation != generation)
            (*check->mismatches)++;
        // The child has no LOGLEVEL of its own, so this read follows INHERIT to parent and checks
        // that the lookup stays within the same configuration.
        if (std::string(name) == "child"
            && dynconf3_section_get_long_value(section, CONF_CONNECTOR_LOGLEVEL, -1) != generation)
            (*check->mismatches)++;
    };

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; r++) {
        readers.emplace_back([&] {
            long last = -1;
            while (!done.load()) {
                Check check{&mismatches};
                dynconf3_foreach_section_type(check_section, &check);
                // Configurations are made current in rising generation, so a reader may see the
                // same number again or a higher one. A lower one would mean that an old
                // configuration came back.
                if (check.generation < last)
                    mismatches++;
                last = check.generation;

                // Each getter with a null configuration looks up the current one by itself, so a
                // swap may happen between these calls. The number may be newer than the walk's but
                // not older, and for the string only its prefix is checked.
                long generation = dynconf3_get_long_value(nullptr, CONF_NODEID, -1);
                vbuf_t* v = nullptr;
                dynconf3_get_string_value(nullptr, CONF_SPOOLDIR, &v);
                // Copies the text before the buffer is destroyed, since the check follows after
                // that.
                std::string spool = vbuf_tostring(v);
                vbuf_destroy(v);
                if (generation < last || spool.rfind("spool-", 0) != 0)
                    mismatches++;
                reads++;
            }
        });
    }
    // Waits for one complete reader round, so that the swaps run against active readers and not
    // before the threads have started.
    while (reads.load() == 0)
        std::this_thread::yield();
    // Each new configuration is handed to the store, which also has to release the one it replaces
    // while readers may still be using it. The test frees none of them.
    for (long generation = 1; generation <= swaps; generation++)
        dynconf3_use(build(generation));
    // The readers loop until this flag is set, so it must come before the joins. With the threads
    // joined, the counters are final and the last generation, 300, must be current.
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, -1), swaps);
}

} // namespace
