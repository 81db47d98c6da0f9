/*
 * Exercises the logging service through real files: a test logs lines, reads the files back from a
 * temporary directory and checks names, prefixes, admission, rotation and capture. Time is steered
 * by an offset on the system clock, so a period ends or a second passes without waiting. The
 * settings, the clock offset and the environment belong to the whole process, which is why the
 * fixture resets them around its tests. The service must be started after the log directory is
 * placed in the environment, and it must be flushed before reading whenever forced flushing is
 * switched off.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/pbuf.h"
#include "base/profiling.h"
#include "base/timeutil.h"
#include "base/util.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

/* 2026-03-10 12:00:00 UTC. */
constexpr time_t kNoon = 1773144000;

/* Moves the system clock (through its offset) so that it reads `at`. */
void set_clock(time_t at) { set_time_offset(static_cast<int>(at - time(nullptr))); }

// The line ends are dropped, so expected texts carry no "\n". An empty file gives an empty vector,
// and a last line without a newline still counts as a line.
std::vector<std::string> lines_of(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(zektest::read_file(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/* s begins with shape, where '9' stands for a digit and 'H' for an
 * upper-case hexadecimal digit; true and the rest in *rest. */
bool starts_with_shape(const std::string& s, const std::string& shape, std::string* rest = nullptr)
{
    if (s.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); i++) {
        char c = s[i];
        // Characters other than '9' and 'H' have to match exactly. The shape "10:11:19" therefore
        // accepts 10:11:10 to 10:11:19, because its '1' is literal and its '9' is not.
        bool ok = shape[i] == '9'   ? (c >= '0' && c <= '9')
                  : shape[i] == 'H' ? ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))
                                    : c == shape[i];
        if (!ok)
            return false;
    }
    // *rest is written on a full match only; after a mismatch it keeps what the caller had in it.
    if (rest)
        *rest = s.substr(shape.size());
    return true;
}

// Matches the 27 characters log_gettime reports with the year on: 10 for the date, 15 for the time
// with microseconds and two spaces.
const std::string kStamp = "9999-99-99 99:99:99.999999 ";

// Prints the bytes of pthread_t in memory order, not as a number, so on a little-endian machine
// the lowest byte comes first. An 8-byte pthread_t gives the 16 digits seen between the bars of a
// log line.
std::string this_thread_hex()
{
    pthread_t self = pthread_self();
    unsigned char bytes[sizeof(self)];
    std::memcpy(bytes, &self, sizeof(self));
    std::string hex;
    // Room for two digits and the terminating NUL that snprintf adds.
    char two[3];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof(two), "%02X", b);
        hex += two;
    }
    return hex;
}

/* A logging service writing under a fresh temporary log directory, with
 * every setting at its start-up value and the clock unmoved. */
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With local time equal to UTC, the stamps and the suffixes of rotated files do not depend
        // on the machine's zone.
        setenv("TZ", "UTC0", 1);
        tzset();
        set_time_offset(0);
        zektest::reset_log_settings();
        ZEK_RELAXED_STORE(profiling_enabled, 0);
        // The fields are the period in seconds, the size in bytes and the number of copies. Zero
        // for period and size means nothing rotates until a test asks for it.
        rotate_params_t none = {0, 0, 0};
        log_set_rotate_params(&none, &none);
        start(dir.path());
    }

    // Stops the service before the hooks and the environment it was started with are taken away.
    // The directory goes later still, when the fixture and its member are destroyed.
    void TearDown() override
    {
        logserver_free();
        log_hooks_install(nullptr);
        unsetenv("ZEKLOGDIR");
        set_time_offset(0);
        /* The rotation a test set would rotate the logs of the next. */
        zektest::reset_log_settings();
    }

    // Restarts the service on another directory, or on the same one to make it let go of its
    // files. It also runs from SetUp, when no service is up, so logserver_free has to accept that
    // state.
    void start(const std::string& logdir)
    {
        logserver_free();
        // Set before logserver_alloc, so that the new service finds its directory in place from
        // the first line on.
        setenv("ZEKLOGDIR", logdir.c_str(), 1);
        logserver_alloc();
    }

    std::string file(const std::string& name) const { return dir.file(name); }
    bool exists(const std::string& name) const { return fs::exists(file(name)); }
    std::vector<std::string> lines(const std::string& name) const { return lines_of(file(name)); }

    // Constructed with the fixture, thus before SetUp uses its path. GoogleTest builds a new
    // fixture for each test, so no files carry over.
    zektest::TempDir dir{"zek-log"};
};

TEST_F(LogTest, EachFacilityWritesItsFileWithItsPrefix)
{
    // Without this the profiling line would be dropped and its file never made.
    ZEK_RELAXED_STORE(profiling_enabled, 1);
    vbuf_t* group = vbuf_createbuf("g1");
    xlog(LOG_ERROR, "%s: general %d\n", "t", 1);
    xlog(LOGFACILITY_ORPHANS | LOG_INFO, "orphans\n");
    xlog(LOGFACILITY_PROFILING | LOG_DEBUG, "profiling\n");
    xlog(LOGFACILITY_VELTRUM | LOG_WARNING, "veltrum\n");
    xlog_cb3(nullptr, nullptr, "c1", nullptr, LOGFACILITY_CONNECTOR | LOG_INFO, "connector\n");
    xlog_cb3(nullptr, nullptr, "p1", nullptr, LOGFACILITY_PLUGIN | LOG_INFO, "plugin\n");
    xlog_cb3(nullptr, nullptr, "c1", nullptr, LOGFACILITY_PDU | LOG_INFO, "pdu\n");
    xlog_cb3(nullptr, nullptr, "d1", nullptr, LOGFACILITY_DB | LOG_INFO, "db\n");
    xlog_cb3(nullptr, nullptr, "s1", nullptr, LOGFACILITY_SERVICE | LOG_INFO, "service\n");
    xlog_group(group, "group\n");
    vbuf_destroy(group);

    // The prefix depends on the facility: general and veltrum carry thread and level, orphans,
    // connector, plugin and pdu the level alone, and profiling, db, service and group the thread
    // alone. A level name is padded to nine columns, so "ERROR" is followed by four spaces and
    // "WARNING" by two.
    const std::string tid = "|" + this_thread_hex() + "| ";
    struct Case {
        const char* file;
        std::string rest;
    } cases[] = {
        {"general", tid + "ERROR    t: general 1"},
        {"orphans", "INFO     orphans"},
        {"profiling", tid + "profiling"},
        {"veltrum", tid + "WARNING  veltrum"},
        {"connector.c1", "INFO     connector"},
        {"plugin.p1", "INFO     plugin"},
        {"pdu.c1", "INFO     pdu"},
        {"db.d1", tid + "db"},
        {"service.s1", tid + "service"},
        {"group.g1", tid + "group"},
    };
    for (const Case& c : cases) {
        auto got = lines(c.file);
        // Exactly one line also proves that no other facility's line strayed into this file.
        ASSERT_EQ(got.size(), 1u) << c.file;
        std::string rest;
        EXPECT_TRUE(starts_with_shape(got[0], kStamp, &rest)) << c.file << ": " << got[0];
        EXPECT_EQ(rest, c.rest) << c.file;
    }
    EXPECT_FALSE(exists("debug"));
}

TEST_F(LogTest, DelegatedFacilitiesAndLevelsPickTheGeneralFiles)
{
    ZEK_RELAXED_STORE(dlr_loglevel, LOG_DEBUG);
    // Each delegated facility is judged by its own level. At WARNING the INFO line is too detailed
    // and is dropped, while the WARNING line passes into "general".
    ZEK_RELAXED_STORE(sat_loglevel, LOG_WARNING);
    xlog(LOGFACILITY_DLR | LOG_INFO, "dlr info\n");
    xlog(LOGFACILITY_SAT | LOG_INFO, "sat info dropped\n");
    xlog(LOGFACILITY_SAT | LOG_WARNING, "sat warning\n");
    auto general = lines("general");
    ASSERT_EQ(general.size(), 2u);
    EXPECT_THAT(general[0], ::testing::EndsWith("| INFO     dlr info"));
    EXPECT_THAT(general[1], ::testing::EndsWith("| WARNING  sat warning"));
    EXPECT_FALSE(exists("debug"));

    /* A delivery-report line at DEBUG goes to "debug" only, as a general
     * line would, and switches debug output on. */
    xlog(LOGFACILITY_DLR | LOG_DEBUG, "dlr debug\n");
    // Nothing in this test sets debug_enabled, so the value 1 comes from logging the DEBUG line
    // itself.
    EXPECT_EQ(ZEK_RELAXED_LOAD(debug_enabled), 1);
    EXPECT_EQ(lines("general").size(), 2u);
    auto debug = lines("debug");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_THAT(debug[0], ::testing::EndsWith("|" + this_thread_hex() + "| DEBUG    dlr debug"));
}

TEST_F(LogTest, DebugOutputSplitsByLevel)
{
    struct Case {
        const char* label;
        int xloglevel;
        int level;
        bool in_general, in_debug;
    } cases[] = {
        {"INFO drops a DEBUG line", LOG_INFO, LOG_DEBUG, false, false},
        {"DEBUG2 writes a DEBUG line to debug only", LOG_DEBUG2, LOG_DEBUG, false, true},
        {"DEBUG2 writes an ERROR line to both", LOG_DEBUG2, LOG_ERROR, true, true},
        {"DEBUG2 writes a DEBUG2 line to debug only", LOG_DEBUG2, LOG_DEBUG2, false, true},
    };
    for (const Case& c : cases) {
        // The restart closes the files of the previous case. Without it the service would go on
        // writing into the deleted files and the next case would find nothing.
        start(dir.path());
        fs::remove(file("general"));
        fs::remove(file("debug"));
        ZEK_RELAXED_STORE(xloglevel, c.xloglevel);
        // Debug output has its own switch beside the level. It is derived here from the level: on
        // for DEBUG2, off for INFO.
        ZEK_RELAXED_STORE(debug_enabled, c.xloglevel > LOG_INFO);
        xlog(c.level, "%s\n", c.label);
        // An existing but empty file counts as not written, since creating a file is not what the
        // case is about.
        EXPECT_EQ(exists("general") && !lines("general").empty(), c.in_general) << c.label;
        EXPECT_EQ(exists("debug") && !lines("debug").empty(), c.in_debug) << c.label;
    }
}

TEST_F(LogTest, ProfilingLinesFollowProfilingNotTheLevel)
{
    // The strictest level shows that the general level plays no part: the first line is dropped
    // because profiling is off, and the second passes although it is marked DEBUG.
    ZEK_RELAXED_STORE(xloglevel, LOG_FATAL);
    xlog(LOGFACILITY_PROFILING | LOG_DEBUG, "off\n");
    EXPECT_FALSE(exists("profiling"));
    ZEK_RELAXED_STORE(profiling_enabled, 1);
    xlog(LOGFACILITY_PROFILING | LOG_DEBUG, "on\n");
    auto got = lines("profiling");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], ::testing::EndsWith("| on"));
}

TEST_F(LogTest, CallbacksDecideAdmission)
{
    // Lambdas without captures convert to plain function pointers, which is what the logging calls
    // take. They ignore their arguments and give a fixed answer.
    auto yes = [](const void*, int) { return 1; };
    auto no = [](const void*, int) { return 0; };
    ZEK_RELAXED_STORE(dlr_loglevel, LOG_INFO);
    // With a callback present its answer replaces the level check: an ERROR line is refused and a
    // DEBUG2 line admitted. Delivery-report lines differ, as their own level can admit what the
    // callback refused.
    xlog_cb(no, nullptr, nullptr, LOG_ERROR, "refused\n");
    xlog_cb(yes, nullptr, nullptr, LOG_DEBUG2, "admitted by the callback\n");
    xlog_cb(no, nullptr, nullptr, LOGFACILITY_DLR | LOG_INFO, "admitted by the report level\n");
    xlog_cb2(no, nullptr, "d1", LOGFACILITY_DB | LOG_ERROR, "refused db\n");
    xlog_cb2(yes, nullptr, "d1", LOGFACILITY_DB | LOG_DEBUG2, "admitted db\n");
    auto general = zektest::read_file(file("general"));
    auto debug = zektest::read_file(file("debug"));
    EXPECT_THAT(general, ::testing::Not(::testing::HasSubstr("refused")));
    EXPECT_THAT(debug, ::testing::HasSubstr("admitted by the callback"));
    EXPECT_THAT(general, ::testing::HasSubstr("admitted by the report level"));
    auto db = lines("db.d1");
    // The DEBUG2 line lands in the db file itself; the split into "general" and "debug" does not
    // apply to this facility.
    ASSERT_EQ(db.size(), 1u);
    EXPECT_THAT(db[0], ::testing::EndsWith("admitted db"));
}

TEST_F(LogTest, TimeStampWithoutYear)
{
    /* 2026-01-05 10:11:12 UTC. */
    set_clock(1767607872);
    ZEK_RELAXED_STORE(logyear, 0);
    xlog(LOG_INFO, "x\n");
    auto got = lines("general");
    ASSERT_EQ(got.size(), 1u);
    std::string rest;
    // The clock starts at 10:11:12 and goes on running, and the shape accepts seconds 10 to 19,
    // which leaves about seven seconds for a slow machine. The day is padded with a space, not a
    // zero.
    EXPECT_TRUE(starts_with_shape(got[0], "Jan  5 10:11:19.999999 |HHHHHHHHHHHHHHHH| ", &rest)) << got[0];
    EXPECT_EQ(rest, "INFO     x");
    char stamp[LOG_TIMESTAMP_SIZE];
    // 23 characters: "Jan  5 " is 7, the time with microseconds 15, and a closing space 1. The
    // second argument may be null when the caller does not want the time.
    EXPECT_EQ(log_gettime(stamp, nullptr), 23);
    ZEK_RELAXED_STORE(logyear, 1);
    time_t now = 0;
    EXPECT_EQ(log_gettime(stamp, &now), 27);
    // A tolerance, not equality, because the real clock keeps running beneath the offset.
    EXPECT_NEAR(static_cast<double>(now), 1767607872.0, 5.0);
    EXPECT_EQ(std::string(stamp, 11), "2026-01-05 ");
}

TEST_F(LogTest, LongLinesAndPercentSignsArriveWhole)
{
    // Long enough to overrun a small fixed buffer. The "%%" must come out as a single '%', and the
    // text formatted from the arguments must not be formatted a second time.
    std::string big(5000, 'x');
    xlog(LOG_INFO, "%s|%d%%|%s\n", big.c_str(), 42, "end");
    auto got = lines("general");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], ::testing::EndsWith(big + "|42%|end"));
}

TEST_F(LogTest, EchoOnStandardOutput)
{
    ZEK_RELAXED_STORE(logstdout, 1);
    ::testing::internal::CaptureStdout();
    xlog(LOG_INFO, "echoed\n");
    // xlogconnector takes a finished text and the time from its caller, so neither the echo nor
    // the file gets a stamp or level in front, unlike the xlog line before it.
    xlogconnector(LOGFACILITY_CONNECTOR, "c1", nullptr, "preformatted\n", time(nullptr));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::HasSubstr("INFO     echoed\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("preformatted\n"));
    EXPECT_EQ(zektest::read_file(file("connector.c1")), "preformatted\n");
}

TEST_F(LogTest, NothingHappensOutsideTheService)
{
    // From here on there is no service: lines are dropped without creating a file, a capture does
    // not start, and a flush does nothing. TearDown then frees the service a second time.
    logserver_free();
    xlog(LOG_FATAL, "lost\n");
    log_capture();
    EXPECT_EQ(log_get_captured(), nullptr);
    logserver_flush();
    EXPECT_FALSE(exists("general"));
}

TEST_F(LogTest, UnusableLogDirectoryDropsLinesWithOneMessage)
{
    zektest::TempDir other{"zek-log-bad"};
    other.write("plainfile", "x");
    // A directory cannot be created below a regular file, whatever the rights of the user running
    // the test, so the failure is certain.
    std::string bad = other.file("plainfile") + "/log";
    ::testing::internal::CaptureStderr();
    start(bad);
    xlog(LOG_ERROR, "first\n");
    xlog(LOG_ERROR, "second\n");
    std::string err = ::testing::internal::GetCapturedStderr();
    // The whole of standard error is compared, so the second dropped line must not repeat the
    // message.
    EXPECT_EQ(err, "log_getfilename: Can't create log directory `" + bad + "'\n");
    EXPECT_FALSE(fs::exists(bad));
}

TEST_F(LogTest, RelativeLogDirectoryIsUnderTheInstallation)
{
    // zekdir is a global of the program. It is put back inside the loop before the checks, so a
    // failed check cannot leave it pointing into the local string home.
    char* saved = zekdir;
    std::string home = dir.path();
    struct Case {
        const char* label;
        char* zekdir; /* NULL: not set yet, ZEKDIR is read */
        const char* logdir;
    } cases[] = {{"installation directory set", home.data(), "logs"}, {"only ZEKDIR", nullptr, "early"}};
    for (const Case& c : cases) {
        zekdir = c.zekdir;
        // Set in both cases, though it is needed in the second, where zekdir is still null and the
        // directory has to come from the environment.
        setenv("ZEKDIR", home.c_str(), 1);
        start(c.logdir);
        xlog(LOG_INFO, "here\n");
        zekdir = saved;
        unsetenv("ZEKDIR");
        EXPECT_EQ(lines(std::string(c.logdir) + "/general").size(), 1u) << c.label;
        // The service creates the directory itself, with access for the owner alone (0700). The
        // mask removes the special bits, such as set-group-ID, which a parent directory may pass
        // on.
        EXPECT_EQ(fs::status(file(c.logdir)).permissions() & fs::perms::all, fs::perms::owner_all) << c.label;
    }
}

TEST_F(LogTest, LevelNames)
{
    struct Case {
        const char* text;
        int level;
    } cases[] = {{"DEBUG2", 6}, {"DEBUG", 5},    {"INFO", 4},  {"WARNING", 3}, {"ERROR", 2},
                 {"CRITICAL", 1}, {"FATAL", 3}, {"3", 3},     {"debug", 3},   {"", 3}};
    // Names are matched with regard to case. Text that is not recognised, such as "debug" or an
    // empty string, falls back to 3, the number of WARNING, whereas null gives -1, so a caller can
    // tell an absent setting from an odd one.
    for (const Case& c : cases)
        EXPECT_EQ(getloglevelfromstr(c.text), c.level) << c.text;
    EXPECT_EQ(getloglevelfromstr(nullptr), -1);
}

/* Size rotation happens at most once per clock second per file, so the
 * clock is moved a second ahead after every line. */
TEST_F(LogTest, SizeRotationKeepsNumberedCopies)
{
    // No period, a limit of 1024 bytes and three numbered copies.
    rotate_params_t params = {0, 1024, 3};
    log_set_rotate_params(&params, &params);
    set_clock(kNoon);
    const int kLines = 200;
    for (int i = 0; i < kLines; i++) {
        // One line takes 126 bytes, so 200 lines make about 25 kB, far more than the current file
        // and three copies can hold. The oldest lines are therefore gone, and the check below
        // starts from whichever line was kept first.
        xlog(LOG_INFO, "line %04d %s\n", i, std::string(60, 'y').c_str());
        set_clock(kNoon + i + 1);
    }
    EXPECT_TRUE(exists("general.3"));
    EXPECT_FALSE(exists("general.4"));
    EXPECT_FALSE(exists("general.0"));

    /* Oldest to newest, the kept lines run on without a gap, and every
     * file after a rotation starts with the version line. */
    int expected = -1;
    for (const char* name : {"general.3", "general.2", "general.1", "general"}) {
        auto got = lines(name);
        ASSERT_FALSE(got.empty()) << name;
        EXPECT_THAT(got[0], ::testing::HasSubstr("INFO     zekd running (version 1.0.0.1b/2026-12-13, Linux 64-bit, x86)"))
            << name;
        // The limit is tested after a line is written, so the line that crosses it stays whole in
        // the file. The 120 extra bytes allow for that overshoot.
        EXPECT_LE(fs::file_size(file(name)), 1024u + 120u) << name;
        for (size_t i = 1; i < got.size(); i++) {
            int n = std::atoi(got[i].substr(got[i].find("line ") + 5, 4).c_str());
            // The first number found sets the start; from then on each must be one higher, also
            // across the step from one file to the next.
            if (expected >= 0) {
                EXPECT_EQ(n, expected + 1) << name;
            }
            expected = n;
        }
    }
    EXPECT_EQ(expected, kLines - 1);
}

TEST_F(LogTest, SizeRotationCountOfZeroOrOneKeepsOneCopy)
{
    struct Case {
        int count;
        const char* copy;
        const char* absent;
    } cases[] = {{0, "orphans.0", "orphans.1"}, {1, "orphans.1", "orphans.0"}};
    for (const Case& c : cases) {
        start(dir.path());
        for (const auto& entry : fs::directory_iterator(dir.path()))
            fs::remove(entry.path());
        // A single line is longer than 100 bytes, so each write triggers a rotation and replaces
        // the one copy. That is why the copy ends up holding "rotation 2", the last line. A count
        // of 0 names it ".0", a count of 1 ".1".
        rotate_params_t params = {0, 100, c.count};
        log_set_rotate_params(&params, &params);
        for (int i = 0; i < 3; i++) {
            // A file rotates at most once per clock second, so the three lines need three
            // different seconds.
            set_clock(kNoon + i);
            xlog(LOGFACILITY_ORPHANS | LOG_INFO, "rotation %d %s\n", i, std::string(100, 'z').c_str());
        }
        EXPECT_TRUE(exists(c.copy)) << c.count;
        EXPECT_FALSE(exists(c.absent)) << c.count;
        EXPECT_FALSE(exists("orphans.2")) << c.count;
        EXPECT_THAT(zektest::read_file(file(c.copy)), ::testing::HasSubstr("rotation 2")) << c.count;
    }
}

TEST_F(LogTest, ConnectorParametersRotateConnectorFiles)
{
    // The general parameters are still all zero, so rotation can come from these alone. A pdu line
    // takes 193 bytes, and a file is over 200 by its second line at the latest. Six lines thus
    // force at least three rotations, of which two copies may remain.
    rotate_params_t own = {0, 200, 2};
    for (int i = 0; i < 6; i++) {
        set_clock(kNoon + i);
        xlog_cb3(nullptr, nullptr, "c1", &own, LOGFACILITY_PDU | LOG_INFO, "pdu %d %s\n", i,
                 std::string(150, 'p').c_str());
    }
    EXPECT_TRUE(exists("pdu.c1.1"));
    EXPECT_TRUE(exists("pdu.c1.2"));
    EXPECT_FALSE(exists("pdu.c1.3"));
}

/* Installed by the time-rotation test in place of a subsystem that owns
 * per-object files. */
void walk_plugins(log_rotate_name_t rotate)
{
    rotate(LOGFACILITY_PLUGIN, "p1");
    // Handed over as well, yet the test expects service.s1 to keep its name: naming a file here
    // does not by itself make it rotate.
    rotate(LOGFACILITY_SERVICE, "s1");
}

// One period with a line on either side of its boundary, and the name the old file must then get.
struct TimeCase {
    const char* label;
    const char* tz;
    int secs;
    time_t before, after; /* the clock of the first and of the second line */
    // The start of the period that ended, not the moment of rotation: a date for the daily and
    // weekly cases, date and time for the hourly one.
    const char* suffix;
};

class LogTimeRotation : public LogTest, public ::testing::WithParamInterface<TimeCase> {};

// Shows that a single line written after the boundary moves the files of the other families too,
// although nothing new was written to them.
TEST_P(LogTimeRotation, RenamesEveryFamilyByThePeriodThatEnded)
{
    const TimeCase& c = GetParam();
    // Replaces the UTC zone from SetUp; the next test's SetUp puts it back. tzset makes the C
    // library take up the change.
    setenv("TZ", c.tz, 1);
    tzset();
    set_clock(c.before);
    /* Installed as the program does, before the service starts. */
    log_hooks_t hooks = {};
    hooks.rotate_plugins = walk_plugins;
    log_hooks_install(&hooks);
    // SetUp started the service under the real clock and in UTC. The restart makes it begin under
    // the clock and zone of the case.
    start(dir.path());
    rotate_params_t params = {c.secs, 0, 0};
    log_set_rotate_params(&params, &params);

    xlog(LOG_INFO, "before\n");
    xlog(LOGFACILITY_ORPHANS | LOG_INFO, "orphan before\n");
    xlog_cb3(nullptr, nullptr, "p1", nullptr, LOGFACILITY_PLUGIN | LOG_INFO, "plugin before\n");
    xlog_cb3(nullptr, nullptr, "s1", nullptr, LOGFACILITY_SERVICE | LOG_INFO, "service before\n");
    logserver_flush();
    // A flush inside the period must not rotate.
    EXPECT_FALSE(exists(std::string("general.") + c.suffix));

    set_clock(c.after);
    xlog(LOG_INFO, "after\n");

    std::string suffix = std::string(".") + c.suffix;
    EXPECT_THAT(zektest::read_file(file("general" + suffix)), ::testing::HasSubstr("before"));
    EXPECT_THAT(zektest::read_file(file("general" + suffix)), ::testing::Not(::testing::HasSubstr("after")));
    auto now = lines("general");
    // The new file holds just the new line; a rotation by time does not put the version line
    // first, as one by size does.
    ASSERT_EQ(now.size(), 1u);
    EXPECT_THAT(now[0], ::testing::EndsWith("after"));
    EXPECT_TRUE(exists("orphans" + suffix));
    EXPECT_TRUE(exists("plugin.p1" + suffix));
    EXPECT_FALSE(exists("service.s1" + suffix));
    EXPECT_FALSE(exists("profiling" + suffix)) << "a family without a file has nothing to move";

    /* The next period boundary is counted from the rotation just made. */
    set_clock(c.after + 1);
    // If the boundary had not moved on, this flush would rotate again and take the "after" line
    // out of "general".
    logserver_flush();
    EXPECT_EQ(lines("general").size(), 1u);
}

// In a POSIX zone string the sign is reversed, so "ABC-1" lies one hour east of UTC. The weekly
// boundary is a whole multiple of the period, 1773273600 = 2932 * 604800, and the week that ended
// there began on 2026-03-05, hence its suffix.
INSTANTIATE_TEST_SUITE_P(
    Periods, LogTimeRotation,
    /* The clock seam is an offset from the real clock, which keeps running
     * while a case runs: the first line stands half a minute before the
     * boundary so a slow machine cannot carry it across. */
    ::testing::Values(
        /* 2026-03-10 23:59:30 UTC, then 2026-03-11 00:00:01 UTC. */
        TimeCase{"daily", "UTC0", 86400, 1773187170, 1773187201, "20260310"},
        /* Local midnight one hour ahead of UTC: 22:59:30 and 23:00:01 UTC. */
        TimeCase{"daily east", "ABC-1", 86400, 1773183570, 1773183601, "20260310"},
        /* 12:59:30 and 13:00:00 UTC. */
        TimeCase{"hourly", "UTC0", 3600, kNoon + 3570, kNoon + 3600, "20260310120000"},
        /* A week runs from Thursday 00:00, as the epoch did: 2026-03-11
         * 23:59:30 and 2026-03-12 00:00:00 (a Thursday). */
        TimeCase{"weekly", "UTC0", 604800, 1773273570, 1773273600, "20260305"}),
    [](const ::testing::TestParamInfo<TimeCase>& info) {
        // GoogleTest allows letters, digits and underscores in these names, so "daily east"
        // becomes "daily_east".
        std::string name = info.param.label;
        for (char& ch : name)
            if (ch == ' ')
                ch = '_';
        return name;
    });

TEST_F(LogTest, ConnectorWithItsOwnPeriodRotatesAlone)
{
    rotate_params_t own = {3600, 0, 0};
    // The time argument decides, not the clock, which this test leaves alone. kNoon - 3601 is
    // 10:59:59 and kNoon - 3599 is 11:00:01, so c1 crosses an hour and its old file is named after
    // 10:00:00. With null, c2 falls back to the general parameters, which rotate nothing.
    xlogconnector(LOGFACILITY_CONNECTOR, "c1", &own, "at 10:59\n", kNoon - 3601);
    xlogconnector(LOGFACILITY_CONNECTOR, "c2", nullptr, "c2 at 10:59\n", kNoon - 3601);
    xlogconnector(LOGFACILITY_CONNECTOR, "c1", &own, "at 11:00\n", kNoon - 3599);
    xlogconnector(LOGFACILITY_CONNECTOR, "c2", nullptr, "c2 at 11:00\n", kNoon - 3599);
    EXPECT_EQ(zektest::read_file(file("connector.c1.20260310100000")), "at 10:59\n");
    EXPECT_EQ(zektest::read_file(file("connector.c1")), "at 11:00\n");
    EXPECT_EQ(zektest::read_file(file("connector.c2")), "c2 at 10:59\nc2 at 11:00\n");
}

TEST_F(LogTest, FileRemovedFromOutsideComesBackAfterFiveIdleSeconds)
{
    set_clock(kNoon);
    xlog(LOG_INFO, "one\n");
    fs::remove(file("general"));
    set_clock(kNoon + 1);
    // The service still holds the deleted file open, so the write succeeds but the text is out of
    // reach by name.
    xlog(LOG_INFO, "lost into the removed file\n");
    EXPECT_FALSE(exists("general"));
    // Eight seconds after the previous line, beyond the five idle seconds after which the service
    // looks for its file again and creates it.
    set_clock(kNoon + 9);
    xlog(LOG_INFO, "two\n");
    auto got = lines("general");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], ::testing::EndsWith("two"));
}

TEST_F(LogTest, FlushWritesBufferedLines)
{
    // Lets the line stay in a buffer, so that its arrival in the file is owed to the flush.
    ZEK_RELAXED_STORE(flushlogs_forced, 0);
    xlog(LOG_INFO, "buffered\n");
    logserver_flush();
    EXPECT_EQ(lines("general").size(), 1u);
    EXPECT_EQ(ZEK_RELAXED_LOAD(log_failed), 0);
}

// Copies the texts, so the result stays valid after the list is freed.
std::vector<std::string> strings_of(pbuf_t* list)
{
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(list); i++)
        out.emplace_back(static_cast<const char*>(pbuf_getat(list, i)));
    return out;
}

TEST_F(LogTest, CaptureKeepsTheSevereLinesOfItsOwnThread)
{
    std::atomic<bool> stop{false};
    // Logs lines severe enough to be captured all the while, so a capture shared between threads
    // would show them.
    std::thread other([&] {
        while (!stop)
            xlog(LOG_ERROR, "other thread\n");
    });
    log_capture();
    xlog(LOG_WARNING, "%s: warned %d\n", "reload", 1);
    xlog(LOG_INFO, "not severe\n");
    xlog_cb3(nullptr, nullptr, "d1", nullptr, LOGFACILITY_DB | LOG_ERROR, "db failed\n");
    xlog_group(nullptr, "group lines are never captured\n");
    pbuf_t* from_other = nullptr;
    // Asking from a thread without a capture gives null and leaves this thread's capture running.
    // The join comes before from_other is read.
    std::thread([&] { from_other = log_get_captured(); }).join();
    EXPECT_EQ(from_other, nullptr);
    pbuf_t* captured = log_get_captured();
    // The thread is stopped and joined before the first ASSERT: an early return with a joinable
    // std::thread would terminate the whole program.
    stop = true;
    other.join();
    ASSERT_NE(captured, nullptr);
    // Captured texts are the formatted messages without stamp or level, in the order logged.
    // Fetching them ends the capture and hands the list to the caller, who frees it.
    EXPECT_THAT(strings_of(captured), ::testing::ElementsAre("reload: warned 1\n", "db failed\n"));
    pbuf_free(captured);
    EXPECT_EQ(log_get_captured(), nullptr);
}

TEST_F(LogTest, NewCaptureReplacesTheRunningOne)
{
    log_capture();
    xlog(LOG_ERROR, "first\n");
    // Starting again discards "first"; captures do not nest.
    log_capture();
    xlog(LOG_ERROR, "second\n");
    pbuf_t* captured = log_get_captured();
    EXPECT_THAT(strings_of(captured), ::testing::ElementsAre("second\n"));
    pbuf_free(captured);
}

/* Several threads write several facilities while the clock moves, so
 * that every family rotates by size many times under concurrency. */
TEST_F(LogTest, ThreadsWritingManyFacilitiesLoseNoLine)
{
    // Each family gets 800 of the 3200 lines, so even a rotation after every line would stay below
    // 1000 copies and none would be dropped.
    rotate_params_t params = {0, 4096, 1000};
    log_set_rotate_params(&params, &params);
    ZEK_RELAXED_STORE(flushlogs_forced, 0);
    set_clock(kNoon);
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    struct Family {
        int flags;
        const char* name;
        const char* file;
    };
    const Family families[] = {{LOG_INFO, nullptr, "general"},
                               {LOGFACILITY_CONNECTOR | LOG_INFO, "c1", "connector.c1"},
                               {LOGFACILITY_DB | LOG_INFO, "d1", "db.d1"},
                               {LOGFACILITY_SERVICE | LOG_INFO, "s1", "service.s1"}};
    std::atomic<int> done{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; i++) {
                // Each thread goes round all four families, and at the same step neighbouring
                // threads write different files. For example, thread 1 at step 2 writes index 3.
                const Family& f = families[(t + i) % 4];
                // The filler repeats one letter per thread, 'a' to 'h', so a mix of two writers
                // can be recognised within a line.
                xlog_cb3(nullptr, nullptr, f.name, nullptr, f.flags, "w%d n%d %s\n", t, i,
                         std::string(40, 'a' + t).c_str());
            }
            done++;
        });
    // Moves the clock on by a second about every millisecond until the last writer is done, since
    // a file rotates at most once per second.
    for (int s = 1; done < kThreads; s++) {
        set_clock(kNoon + s);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& w : writers)
        w.join();
    logserver_flush();

    std::set<std::string> seen;
    for (const Family& f : families) {
        int files = 0;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            std::string name = entry.path().filename().string();
            // Accepts the file itself and its numbered copies, such as "db.d1.7"; rfind from
            // position 0 is a test for the beginning of the name.
            if (name != f.file && name.rfind(std::string(f.file) + ".", 0) != 0)
                continue;
            files++;
            for (const std::string& line : lines_of(entry.path().string())) {
                if (line.find("zekd running") != std::string::npos)
                    continue;
                std::string rest;
                ASSERT_TRUE(starts_with_shape(line, kStamp, &rest)) << name << ": " << line;
                // The prefixes differ in length between the families, so the message is found by
                // the space and 'w' it starts with.
                size_t w = rest.find(" w");
                if (rest[0] == 'w')
                    w = 0;
                else
                    ASSERT_NE(w, std::string::npos) << line;
                std::istringstream fields(rest.substr(w));
                std::string who, n, filler;
                fields >> who >> n >> filler;
                ASSERT_EQ(filler.size(), 40u) << "torn: " << line;
                ASSERT_EQ(filler.find_first_not_of(filler[0]), std::string::npos) << "torn: " << line;
                // The key names writer and step, such as "w3 n17"; insert reports false if that
                // line was already found in some file.
                EXPECT_TRUE(seen.insert(who + " " + n).second) << "twice: " << line;
            }
        }
        // Without a rotation the run would prove nothing about losing lines while files are being
        // moved.
        EXPECT_GT(files, 1) << f.file << " never rotated";
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
