/*
 * Checks how configuration values turn into the process-wide settings of the logging service:
 * levels, flushing, the year flag and file rotation. Apart from the parser test, the tests have
 * the fixture's build() make a configuration from a list of Setting, apply it with log_setlevels,
 * logserver_initvalues or log_update_rotate_values, and then read the globals. Those globals
 * outlive a test, so the fixture resets them at the end. Expected log text is read back from files
 * in the temporary directory.
 */
#include "model/logconf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "model/conffile.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

// One configuration entry. build() stores the number in every case and adds a string only for a
// non-null text, so numeric keys pass nullptr.
struct Setting {
    conf_name_t key;
    long value;
    const char* text; /* for the string keys */
};

/* A configuration built value by value, with the logging service writing
 * under a temporary directory. */
class LogConfTest : public ::testing::Test {
protected:
    // The directory goes into the environment before the service is allocated. Levels and
    // RotationValues later read log files without calling logserver_flush() themselves.
    void SetUp() override
    {
        dynconf3_init();
        setenv("ZEKLOGDIR", dir.path().c_str(), 1);
        ZEK_RELAXED_STORE(flushlogs_forced, 1);
        logserver_alloc();
    }

    // A test that never called build() arrives here with conf still null. The configuration is
    // released before dynconf3_destroy() ends what dynconf3_init() began.
    void TearDown() override
    {
        dynconf3_free(conf);
        logserver_free();
        unsetenv("ZEKLOGDIR");
        dynconf3_destroy();
        zektest::reset_log_settings();
    }

    // The fixture owns the result, and the next call frees it, so an earlier pointer must not be
    // used after a second build() unless conf was cleared in between.
    dynconf3_t* build(std::initializer_list<Setting> settings)
    {
        dynconf3_free(conf);
        conf = dc3_create();
        for (const Setting& s : settings) {
            conf_value_t* value = dc3_value_create(0);
            value->long_value = s.value;
            if (s.text)
                value->string_value = vbuf_createbuf(s.text);
            dc3_append_value(conf, s.key, value);
        }
        return conf;
    }

    std::string general() { return zektest::read_file(dir.file("general")); }

    zektest::TempDir dir{"zek-logconf"};
    dynconf3_t* conf = nullptr;
};

TEST_F(LogConfTest, Levels)
{
    struct Case {
        const char* label;
        std::initializer_list<Setting> settings;
        int general, connector, dlr, sat;
        int debug;
    } cases[] = {
        {"defaults", {}, 4, 4, 4, 4, 0},
        {"LOGLEVEL is the default of the others", {{CONF_LOGLEVEL, 2, nullptr}}, 2, 2, 2, 2, 0},
        {"DEBUG wins over LOGLEVEL", {{CONF_DEBUG, 1, nullptr}, {CONF_LOGLEVEL, 2, nullptr}}, 6, 6, 6, 6, 1},
        {"a report level above INFO turns debug output on",
         {{CONF_DLR_LOGLEVEL, 5, nullptr}},
         4,
         4,
         5,
         4,
         1},
        {"each level of its own",
         {{CONF_LOGLEVEL, 3, nullptr},
          {CONF_GENERAL_CONNECTOR_LOGLEVEL, 6, nullptr},
          {CONF_DLR_LOGLEVEL, 2, nullptr},
          {CONF_SAT_LOGLEVEL, 1, nullptr}},
         3,
         6,
         2,
         1,
         1},
    };
    for (const Case& c : cases) {
        // No row expects 7, so a match proves that log_setlevels wrote the flag, also where it
        // becomes 0.
        ZEK_RELAXED_STORE(debug_enabled, 7);
        log_setlevels(build(c.settings), 0, 1);
        EXPECT_EQ(ZEK_RELAXED_LOAD(xloglevel), c.general) << c.label;
        EXPECT_EQ(ZEK_RELAXED_LOAD(cc_loglevel), c.connector) << c.label;
        EXPECT_EQ(ZEK_RELAXED_LOAD(dlr_loglevel), c.dlr) << c.label;
        EXPECT_EQ(ZEK_RELAXED_LOAD(sat_loglevel), c.sat) << c.label;
        EXPECT_EQ(ZEK_RELAXED_LOAD(debug_enabled), c.debug) << c.label;
    }
    EXPECT_THAT(zektest::read_file(dir.file("debug")), ::testing::HasSubstr("log_setlevels: loglevels 6/6/6/6\n"));
}

// The second argument says that the level came from the command line, the third that this is the
// start. With 1 and 1 the preset level survives LOGLEVEL 2; with 1 and 0 the same configuration
// replaces it.
TEST_F(LogConfTest, LevelsFromTheCommandLineWinOnlyAtStart)
{
    ZEK_RELAXED_STORE(xloglevel, LOG_DEBUG2);
    log_setlevels(build({{CONF_LOGLEVEL, 2, nullptr}}), 1, 1);
    EXPECT_EQ(ZEK_RELAXED_LOAD(xloglevel), LOG_DEBUG2);
    log_setlevels(conf, 1, 0);
    EXPECT_EQ(ZEK_RELAXED_LOAD(xloglevel), LOG_ERROR);
}

// Writer threads log while a reload applies the log settings of two
// configurations in turn: no line that every level admits is lost, each
// thread sees only levels that one of them set, and the last apply holds.
TEST_F(LogConfTest, ReloadUnderWritingThreads)
{
    dynconf3_t* quiet = build({{CONF_LOGLEVEL, LOG_ERROR, nullptr}, {CONF_LOGYEAR, 0, nullptr}});
    conf = nullptr; /* kept: the fixture frees only the one built last */
    dynconf3_t* verbose = build({{CONF_DEBUG, 1, nullptr}, {CONF_NOLOGSERVER, 1, nullptr}});
    constexpr int kThreads = 4, kLines = 300, kApplies = 200;
    std::atomic<int> strange{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; i++) {
                // Neither configuration sets LOG_INFO; it is accepted because the writers start
                // before the first apply.
                int level = ZEK_RELAXED_LOAD(xloglevel);
                if (level != LOG_INFO && level != LOG_ERROR && level != LOG_DEBUG2)
                    strange++;
                // Only this message contains " line ", the text counted below. The other two
                // depend on the level in force and may or may not be written, so they carry
                // different words.
                xlog(LOG_ERROR, "writer %d line %d\n", t, i);
                xlog(LOG_DEBUG, "writer %d detail %d\n", t, i);
                xlog(LOGFACILITY_DLR | LOG_DEBUG, "writer %d report %d\n", t, i);
            }
        });
    for (int i = 0; i < kApplies; i++) {
        // The last round is i = 199, which is odd, so verbose is applied last and decides the
        // values expected below.
        dynconf3_t* c = i % 2 ? verbose : quiet;
        logserver_initvalues(c);
        log_setlevels(c, 0, 0);
        log_update_rotate_values(c);
    }
    for (auto& w : writers)
        w.join();
    logserver_flush();

    EXPECT_EQ(strange.load(), 0);
    EXPECT_EQ(ZEK_RELAXED_LOAD(xloglevel), LOG_DEBUG2);
    EXPECT_EQ(ZEK_RELAXED_LOAD(debug_enabled), 1);
    EXPECT_EQ(ZEK_RELAXED_LOAD(flushlogs), 1);
    EXPECT_EQ(ZEK_RELAXED_LOAD(logyear), 1);
    std::string text = general();
    int lines = 0;
    for (size_t at = text.find(" line "); at != std::string::npos; at = text.find(" line ", at + 1))
        lines++;
    EXPECT_EQ(lines, kThreads * kLines);
    // quiet was detached from the fixture, so it is freed here; TearDown() frees verbose.
    dynconf3_free(quiet);
}

TEST_F(LogConfTest, InitValuesReadFlushingAndYear)
{
    // Starting from non-zero rotation values makes the zeros below prove that logserver_initvalues
    // clears them.
    rotate_params_t set = {60, 100, 3};
    log_set_rotate_params(&set, &set);
    logserver_initvalues(build({{CONF_NOLOGSERVER, 1, nullptr}, {CONF_LOGYEAR, 0, nullptr}}));
    EXPECT_EQ(ZEK_RELAXED_LOAD(flushlogs), 1);
    EXPECT_EQ(ZEK_RELAXED_LOAD(logyear), 0);
    EXPECT_EQ(global_rotate_params.secs, 0);
    EXPECT_EQ(global_rotate_params.size, 0);
    EXPECT_EQ(global_rotate_params.count, 0);
    logserver_initvalues(build({}));
    EXPECT_EQ(ZEK_RELAXED_LOAD(flushlogs), 0);
    EXPECT_EQ(ZEK_RELAXED_LOAD(logyear), 1);
}

// A time alone sets the size limit to 0 and keeps the default count of 10, while 500M:5 gives 500
// * 1048576 = 524288000 bytes and 5 files. The debug file follows ROTATELOGS unless it has a value
// of its own.
TEST_F(LogConfTest, RotationValues)
{
    struct Case {
        const char* label;
        const char* rotatelogs;
        const char* rotatelogs_debug;
        rotate_params_t global, debug;
    } cases[] = {
        {"defaults", nullptr, nullptr, {0, 1073741824, 10}, {0, 1073741824, 10}},
        {"daily keeps the count", "1d", nullptr, {86400, 0, 10}, {86400, 0, 10}},
        {"size and count", "500M:5", nullptr, {0, 524288000, 5}, {0, 524288000, 5}},
        {"debug file on its own", "1h", "1k:2", {3600, 0, 10}, {0, 1024, 2}},
        {"a broken value keeps the defaults", "5MB", nullptr, {0, 1073741824, 10}, {0, 1073741824, 10}},
    };
    for (const Case& c : cases) {
        Setting rotate = {CONF_ROTATELOGS, 0, c.rotatelogs};
        Setting debug = {CONF_ROTATELOGS_DEBUG, 0, c.rotatelogs_debug};
        if (c.rotatelogs && c.rotatelogs_debug)
            log_update_rotate_values(build({rotate, debug}));
        else if (c.rotatelogs)
            log_update_rotate_values(build({rotate}));
        else
            log_update_rotate_values(build({}));
        EXPECT_EQ(global_rotate_params.secs, c.global.secs) << c.label;
        EXPECT_EQ(global_rotate_params.size, c.global.size) << c.label;
        EXPECT_EQ(global_rotate_params.count, c.global.count) << c.label;
        EXPECT_EQ(rotate_params_debug.secs, c.debug.secs) << c.label;
        EXPECT_EQ(rotate_params_debug.size, c.debug.size) << c.label;
        EXPECT_EQ(rotate_params_debug.count, c.debug.count) << c.label;
    }
    EXPECT_THAT(general(), ::testing::HasSubstr("Syntax error in ROTATELOGS: 5M***B\n"));
}

// The return value tells the form: 1 for a time, 2 for size:count, 0 for refused. So 2W is 2 * 7 *
// 86400 = 1209600 seconds with the count left alone, and 10K:0 is 10240 bytes. 9000000000000000000
// still fits in a signed 64-bit number, but no longer once multiplied for the g.
TEST_F(LogConfTest, ParseRotationValue)
{
    struct Case {
        const char* text;
        int rc;
        rotate_params_t result;
    } cases[] = {
        {"30", 1, {30, 0, 9}},
        {"2W", 1, {1209600, 0, 9}},
        {"15m", 1, {900, 0, 9}},
        {"1g:3", 2, {0, 1073741824, 3}},
        {"10K:0", 2, {0, 10240, 0}},
        {"100:1", 2, {0, 100, 1}},
        // Values that do not fit are refused and change nothing.
        {"99999999999999999999999w", 0, {7, 7, 9}},
        {"99999999999999999999999g:3", 0, {7, 7, 9}},
        {"9000000000000000000g:3", 0, {7, 7, 9}},
        {"1k:2147483649", 0, {7, 7, 9}},
        {"1d:", 2, {0, 1, 0}},
        {"1x", 1, {1, 0, 9}},
        {"d", 0, {7, 7, 9}},
    };
    for (const Case& c : cases) {
        // No accepted row yields a 7, so finding both again shows that a refused value wrote
        // nothing.
        rotate_params_t p = {7, 7, 9};
        vbuf_t* text = vbuf_createbuf(c.text);
        EXPECT_EQ(log_parse_rotate_values("ROTATELOGS", text, &p), c.rc) << c.text;
        vbuf_destroy(text);
        EXPECT_EQ(p.secs, c.result.secs) << c.text;
        EXPECT_EQ(p.size, c.result.size) << c.text;
        EXPECT_EQ(p.count, c.result.count) << c.text;
    }
}

}  // namespace
