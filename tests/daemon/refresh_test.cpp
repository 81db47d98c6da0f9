// Applying a configuration: the server-wide settings, and a refresh that
// is applied whole or leaves the old configuration current, with the
// layers above replaced by a recording layer.
#include "daemon/refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/profiling.h"
#include "base/util.h"
#include "db/db.h"
#include "daemon/run.h"
#include "model/conffile.h"
#include "model/logconf.h"
#include "support/testsupport.h"

namespace {

/* What the recording layer saw, in order. */
std::vector<std::string> seen;
// With 0 here the pause point answers REFRESH_NOT_PAUSED. createall_answer below is handed back as
// it is, so any value but 0 makes the connector pass fail.
int lockall_answer = 1;
int createall_answer = 0;

/* Records the points of a refresh as the connector and routing layers
 * act on them; keeps no section. */
int record(layer_refresh_t point, const layer_args_t* args)
{
    switch (point) {
    case LAYER_REFRESH_CLOSE:
        seen.push_back("close 0");
        return 0;
    // The caller's list is filled in before the answer is chosen, so it is there even when the
    // pause is refused. args->instances must point to a variable at this point.
    case LAYER_REFRESH_PAUSE:
        *args->instances = pbuf_create(1, 0, PBUF_NOTOWNED);
        seen.push_back("pause");
        return lockall_answer ? 0 : REFRESH_NOT_PAUSED;
    case LAYER_REFRESH_CONNECTORS:
        // Two flags are written as digits: "create 10" means update is 1 and testonly is 0.
        seen.push_back("create " + std::to_string(args->update) + std::to_string(args->testonly));
        return createall_answer;
    case LAYER_REFRESH_REROUTE:
        seen.push_back("orphans");
        return 0;
    case LAYER_REFRESH_ACCESS:
        // The first application leaves no "credits" entry; a later refresh does.
        if (!args->first)
            seen.push_back("credits");
        return 0;
    case LAYER_REFRESH_RESUME:
        seen.push_back("resume");
        return 0;
    case LAYER_REFRESH_THREADS:
        seen.push_back("start");
        return 0;
    default:
        return 0;
    }
}

const layer_t recording_layer = {
    .name = "recording",
    .init = nullptr,
    .start = nullptr,
    .refresh = record,
    .loop = nullptr,
    .expire = nullptr,
    .stop = nullptr,
    .release = nullptr,
    .keys = nullptr,
};
const layer_t* const recording_layers[] = {&recording_layer};

class RefreshTest : public ::testing::Test {
protected:
    zektest::TempDir dir{"zek-refresh"};

    void SetUp() override
    {
        seen.clear();
        lockall_answer = 1;
        createall_answer = 0;
        // zekdir only borrows the characters, so TearDown sets it back to null before the
        // directory object goes away. The log directory is the same one, which lets the tests read
        // `general' and `debug' back.
        zekdir = const_cast<char*>(dir.path().c_str());
        setenv("ZEKLOGDIR", dir.path().c_str(), 1);
        logserver_alloc();
        dynconf3_init();
        layers_use(recording_layers, std::size(recording_layers));
    }

    void TearDown() override
    {
        layers_use(nullptr, 0);
        db_destroy();
        dynconf3_destroy();
        server_settings_free();
        logserver_free();
        unsetenv("ZEKLOGDIR");
        zekdir = nullptr;
    }

    // Returns whatever dynconf3_new() builds from the text, without making it current. The caller
    // has to pass it to dynconf3_use() or free it.
    dynconf3_t* config(const std::string& text)
    {
        dir.write("server.cfg", text);
        return dynconf3_new();
    }
    // Applies a configuration the way the start does. A failed ASSERT here leaves only this
    // helper, not the test that called it.
    void use(const std::string& text)
    {
        dynconf3_t* conf = config(text);
        ASSERT_NE(conf, nullptr);
        log_setlevels(conf, 0, 0);
        ASSERT_EQ(server_refresh(conf, 1, 0, nullptr), 0);
        // Comes last, so that only a configuration whose refresh returned 0 becomes the current
        // one.
        dynconf3_use(conf);
    }
};

// Each case is applied over the one before, so a setting that is not given must fall back to its
// default instead of keeping the old value. An empty text counts as not given. In the table a
// threshold of -1 goes with profiling off, and 0 or 0.25 with profiling on.
TEST_F(RefreshTest, SettingsAndTheirDefaults)
{
    struct Case {
        const char* label;
        const char* config;
        const char* servername;
        const char* charge;
        float threshold;
        int profiling;
        int maxtotal, disable_credits;
    } cases[] = {
        {"defaults at INFO", "LOGLEVEL=INFO\n", "ZEK", "0.0001", -1, 0, -1, 0},
        {"empty texts", "LOGLEVEL=INFO\nSERVERNAME=\nDEFAULT_CHARGE=\n", "ZEK", "0.0001", -1, 0, -1, 0},
        {"defaults at DEBUG", "LOGLEVEL=DEBUG\n", "ZEK", "0.0001", 0, 1, -1, 0},
        {"given values", "LOGLEVEL=INFO\nSERVERNAME=gw1\nDEFAULT_CHARGE=0.5\nPROFILING_THRESHOLD=0.25\n"
                         "MAXTOTALQUEUESIZE=100\nDISABLE_CREDITS=1\n",
         "gw1", "0.5", 0.25f, 1, 100, 1},
    };
    for (const auto& c : cases) {
        use(c.config);
        EXPECT_STREQ(vbuf_tostring(&server_settings.servername), c.servername) << c.label;
        EXPECT_STREQ(vbuf_tostring(&server_settings.default_charge), c.charge) << c.label;
        EXPECT_FLOAT_EQ(profiling_threshold, c.threshold) << c.label;
        EXPECT_EQ(profiling_enabled, c.profiling) << c.label;
        EXPECT_EQ(server_settings.maxtotalqueuesize, c.maxtotal) << c.label;
        EXPECT_EQ(server_settings.disable_credits, c.disable_credits) << c.label;
    }
    // The trace is not cleared between the cases, so these counts cover all four applications.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "pause"), 0) << "the start pauses nothing";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "credits"), 0) << "the start reloads no credits";
}

// Each case names the answers of the pause and connector points, the result and the exact steps.
// After a failure "orphans" and "credits" are skipped, but "resume" and "start" still come, so
// instances that were paused do not stay so.
TEST_F(RefreshTest, AppliedWholeOrTheOldConfigurationStays)
{
    struct Case {
        const char* label;
        int closeall, lockall, createall;
        int rc;
        bool applied;
        std::vector<std::string> steps;
    } cases[] = {
        {"reload", 0, 1, 0, 0, true, {"pause", "create 10", "orphans", "credits", "resume", "start"}},
        {"refresh closes first", 1, 1, 0, 0, true,
         {"close 0", "pause", "create 10", "orphans", "credits", "resume", "start"}},
        {"an instance never pauses", 0, 0, 0, REFRESH_NOT_PAUSED, false, {"pause", "resume", "start"}},
        {"the connector pass fails", 0, 1, 1, 1, false, {"pause", "create 10", "resume", "start"}},
    };
    for (const auto& c : cases) {
        // Runs with the answers of the case before. After the third case lockall_answer is still
        // 0, which does no harm because a first application pauses nothing. createall_answer is 1
        // only in the last case; a case added behind it would meet that value here.
        use("SERVERNAME=old\n");
        // use() leaves entries of its own, which must not be counted among the steps of the
        // refresh.
        seen.clear();
        lockall_answer = c.lockall;
        createall_answer = c.createall;
        // A profile only the new configuration has shows whether its
        // database settings were taken.
        std::string profile = "fresh" + std::to_string(&c - cases);
        // The index gives the names fresh0 to fresh3. The log files are read whole for each case,
        // so a shared name could match a line that an earlier case left.
        std::string profile_line = "profile `" + profile + "'";
        dir.write("server.cfg", "LOGLEVEL=DEBUG2\nSERVERNAME=new\nDB " + profile + " <\nTYPE=MYSQL\nINSTANCES=0\n>\n");
        EXPECT_EQ(zekd_refresh(c.closeall, nullptr), c.rc) << c.label;
        EXPECT_EQ(seen, c.steps) << c.label;
        vbuf_t* name = nullptr;
        // A null configuration means the current one. The text is handed over in a buffer that the
        // test destroys.
        dynconf3_get_string_value(nullptr, CONF_SERVERNAME, &name);
        EXPECT_STREQ(vbuf_tostring(name), c.applied ? "new" : "old") << c.label;
        vbuf_destroy(name);
        EXPECT_STREQ(vbuf_tostring(&server_settings.servername), c.applied ? "new" : "old") << c.label;
        // Log lines have to reach the files before they are read.
        logserver_flush();
        std::string log = zektest::read_file(dir.file("general")) + zektest::read_file(dir.file("debug"));
        EXPECT_EQ(log.find(profile_line) != std::string::npos, c.applied)
            << c.label << ": a rejected configuration's database settings are not taken";
    }
}

TEST_F(RefreshTest, ABrokenFileKeepsTheOldConfiguration)
{
    use("SERVERNAME=old\n");
    seen.clear();
    // SERVERNAME=new stands before the broken section, so a value already read from the file must
    // not reach the settings either.
    dir.write("server.cfg", "SERVERNAME=new\nDB broken <\nHOST=nowhere\n>\n");
    EXPECT_EQ(zekd_refresh(0, nullptr), 1);
    EXPECT_TRUE(seen.empty()) << "nothing is paused for a configuration that cannot be built";
    EXPECT_STREQ(vbuf_tostring(&server_settings.servername), "old");
}

// The recording layer lists no sections, so in this program nothing reads any of those below. Each
// must end in an error and a log line instead of being passed over.
TEST_F(RefreshTest, SectionsWhoseCodeIsMissingAreRefused)
{
    struct Case {
        const char* label;
        const char* sections;
        const char* refused; // the sections named in the critical line; NULL: accepted
    } cases[] = {
        {"nothing that needs missing code", "SERVERNAME=plain\n", nullptr},
        {"plug-ins", "PLUGIN p <\nINSTANCES=1\n>\n", "PLUGIN"},
        {"source-address pools", "SATPOOL pool <\nADDRESSRANGE=4670000000-4670000009\n>\n", "SATPOOL"},
        {"connectors", "CONNECTOR c <\nPROTOCOL=SMPP\n>\n", "CONNECTOR"},
        {"connector groups", "CONNECTORGROUP g <\nCONNECTOR=a\n>\n", "CONNECTORGROUP"},
    };
    for (const auto& c : cases) {
        dynconf3_t* conf = config(std::string("LOGLEVEL=INFO\n") + c.sections);
        ASSERT_NE(conf, nullptr) << c.label;
        // Called directly, without zekd_refresh() around it. The configuration never becomes
        // current, so the test frees it.
        int rc = update_connectors_and_deps(conf, 0, 0, 0);
        dynconf3_free(conf);
        logserver_flush();
        std::string log = zektest::read_file(dir.file("general"));
        if (c.refused == nullptr) {
            EXPECT_EQ(rc, 0) << c.label;
            continue;
        }
        EXPECT_NE(rc, 0) << c.label << ": an empty step must not pass for configured work done";
        // The space behind the section name matters: "CONNECTOR sections" cannot match a line
        // about CONNECTORGROUP.
        std::string line = std::string("zekd: ") + c.refused + " sections are refused: this program has no code";
        EXPECT_NE(log.find(line), std::string::npos) << c.label << "\n" << log;
    }
}

}  // namespace
