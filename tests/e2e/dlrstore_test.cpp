// Delivery-report records kept by the server across restarts, under each
// store: records read from the old record file of the installation go
// into the store, survive stops and starts, and a record that expired a
// day and a second before a start is not loaded again; a damaged LevelDB
// record (written by an independent writer) is skipped, logged and
// deleted. The stores are read back with tchmgr and plyvel.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"

namespace {

using zektest::RunResult;

struct StoreCase {
    const char* name; // BACKEND_DLR
    const char* label;
};

/* A temporary installation with its own log and spool directories and
 * control segment key; the expiry pass never runs, so the records stay
 * as loaded. */
class ReportStoreInstall : public ::testing::Test {
protected:
    std::string backend = "LEVELDB";
    zektest::TempDir dir{"zek-e2e-dlr"};
    zektest::ShmKey shm{dir.path()};

    void SetUp() override
    {
        char key[16];
        std::snprintf(key, sizeof key, "0x%08X", shm.key());
        dir.write("server.cfg", "LOGLEVEL=DEBUG2\nSPOOLDIR=spool\nSHMKEY=" + std::string(key) +
                                    "\nBACKEND_DLR=" + backend + "\nEXPIRE_INTERVAL=1000000\n");
        dir.write("spool/.keep", "");
        dir.write("log/.keep", "");
    }
    void TearDown() override
    {
        run({"--stop"});
        int id = shmget(shm.key(), 0, 0600);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }

    RunResult run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {zektest::built_program("src/program/zekd")};
        argv.insert(argv.end(), args.begin(), args.end());
        return zektest::run_program(argv, {{"ZEKDIR", dir.path()}, {"ZEKLOGDIR", dir.file("log")}},
                                    std::chrono::seconds(60));
    }
    std::string log() const { return zektest::read_file(dir.file("log/debug")); }

    /* Starts the server, waits until it runs, stops it. */
    void start_and_stop()
    {
        RunResult start = run({});
        ASSERT_EQ(start.status, 0) << start.out << start.err;
        ASSERT_TRUE(zektest::poll_until([&] { return log().find("zekd started") != std::string::npos; },
                                        std::chrono::seconds(30)))
            << log();
        RunResult stop = run({"--stop"});
        ASSERT_EQ(stop.status, 0) << stop.out;
        ASSERT_TRUE(zektest::poll_until(
            [&] { return log().find("dlr_shutdown: done") != std::string::npos && shmget(shm.key(), 0, 0600) < 0; },
            std::chrono::seconds(30)));
    }

    /* The ids the store holds, read without the server. */
    std::set<std::string> stored()
    {
        std::vector<std::string> argv;
        if (backend == "TC") {
            argv = {zektest::find_program("tchmgr"), "list", dir.file("spool/dlr.hdb")};
        } else {
            argv = {"/usr/bin/python3", "-c",
                    "import plyvel, sys\n"
                    "db = plyvel.DB(sys.argv[1])\n"
                    "for k, v in db:\n"
                    "    print(k.decode())\n",
                    dir.file("spool/leveldb/dlr")};
        }
        RunResult r = zektest::run_program(argv);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::set<std::string> ids;
        std::istringstream lines(r.out);
        for (std::string id; std::getline(lines, id);)
            ids.insert(id);
        return ids;
    }

    /* One record of the old record file. */
    static std::string legacy(const std::string& id, time_t expires)
    {
        return "!" + id + "\n!" + std::to_string(expires - 3600) + "\n!" + std::to_string(expires) +
               "\n!4670111\n!kw-" + id + "\n!in-" + id + "\n!in\n!\n!bob\n!0\n\n";
    }
};

/* The same under each store. */
class ReportStoreServer : public ReportStoreInstall, public ::testing::WithParamInterface<StoreCase> {
protected:
    ReportStoreServer() { backend = GetParam().name; }
};

TEST_P(ReportStoreServer, RecordsSurviveRestartsAndStaleOnesAreNotLoaded)
{
    time_t now = std::time(nullptr);
    dir.write("dlrs.dat", legacy("r1", now + 3600) + legacy("r2", now + 7200) +
                              legacy("day-old", now - 86400 + 60) + legacy("stale", now - 86401));
    start_and_stop();
    EXPECT_FALSE(std::filesystem::exists(dir.file("dlrs.dat"))) << "the old record file is read once";
    EXPECT_EQ(stored(), (std::set<std::string>{"r1", "r2", "day-old"}));

    dir.write("log/debug", "");
    start_and_stop();
    std::string second = log();
    for (const char* id : {"r1", "r2", "day-old"})
        EXPECT_NE(second.find("saving loaded dlr `" + std::string(id) + "'"), std::string::npos) << id;
    EXPECT_EQ(stored(), (std::set<std::string>{"r1", "r2", "day-old"}));
}

TEST_F(ReportStoreInstall, DamagedLevelDbRecordIsSkippedLoggedAndDeleted)
{
    dir.write("dlrs.dat", legacy("good", std::time(nullptr) + 3600));
    start_and_stop();
    RunResult put = zektest::run_program({"/usr/bin/python3", "-c",
                                          "import plyvel, sys\n"
                                          "db = plyvel.DB(sys.argv[1])\n"
                                          "db.put(b'bad', b'not a record')\n"
                                          "db.close()\n",
                                          dir.file("spool/leveldb/dlr")});
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(stored(), (std::set<std::string>{"bad", "good"}));
    start_and_stop();
    EXPECT_NE(log().find("record bad does not unpack, skipped"), std::string::npos);
    EXPECT_EQ(stored(), (std::set<std::string>{"good"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, ReportStoreServer,
                         ::testing::Values(StoreCase{"LEVELDB", "LevelDb"}, StoreCase{"TC", "TokyoCabinet"}),
                         [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.label); });

}  // namespace
