// A killed server loses no loan, no status and no report record it
// reported saved, and the status chain stays whole.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "routing/dlrexpire.h"
#include "routing/dlrload.h"
#include "routing/dlrstate.h"
#include "routing/satpooltest.h"
#include "store/kv.h"
#include "store/qeinfodb.h"

namespace {

// Each test starts the child program on the fixture's spool directory, kills it in the middle of
// its work and takes the lines it printed as the list of what must have survived. It then opens
// the same stores in this process and looks up each listed item through the ordinary calls. The
// first test covers loans and statuses and also walks the raw status database; the second covers
// report records. Both run once for each back end.
const auto* const pool_environment = zektest::add_environment(new zektest::SatPoolEnvironment);

using zektest::read_file;

class StoreCrashTest : public zektest::SatPoolTest, public ::testing::WithParamInterface<const char*> {
protected:
    /* Runs the child until it reported 400 saves, kills it and gives the
     * whole lines it printed (a line cut by the kill proves nothing). */
    void run_and_kill(std::string* out)
    {
        zektest::TempDir logs;
        pid_t pid = zektest::spawn_program(
            {zektest::built_program("tests/routing/storechild"), spool_.path(), GetParam()}, {}, logs.file("out"),
            logs.file("err"));
        ASSERT_GT(pid, 0);
        // The result is kept, not asserted here, so that the child is killed and waited for even
        // when the time runs out.
        bool busy = zektest::poll_until(
            [&] {
                std::string printed = read_file(logs.file("out"));
                return std::count(printed.begin(), printed.end(), '\n') >= 400;
            },
            std::chrono::seconds(60));
        kill(pid, SIGKILL);
        // 128 + SIGKILL shows that the child was still running when killed; a store error would
        // have ended it earlier with one of its own codes.
        EXPECT_EQ(zektest::wait_program(pid, std::chrono::seconds(30)), 128 + SIGKILL) << read_file(logs.file("err"));
        ASSERT_TRUE(busy) << read_file(logs.file("err"));
        *out = read_file(logs.file("out"));
        // Without any newline rfind gives npos, and npos + 1 is 0, so the whole text is dropped.
        out->erase(out->rfind('\n') + 1);
    }
};

INSTANTIATE_TEST_SUITE_P(Stores, StoreCrashTest, ::testing::Values("leveldb", "tc"), [](const auto& info) {
    return std::string(info.param) == "tc" ? "TokyoCabinet" : "LevelDb";
});

// The status records reachable from "first" and all status records.
std::pair<int, int> chain_and_records(kv_t* db)
{
    int records = 0;
    kv_foreach(
        db,
        [](const char* key, size_t len, const char*, size_t, void* arg) {
            std::string k(key, len);
            // "first", "last" and the "next-" keys hold the chain itself; what remains is counted
            // as a status record.
            if (k != "first" && k != "last" && k.rfind("next-", 0) != 0)
                ++*static_cast<int*>(arg);
            return 0;
        },
        &records);
    int reachable = 0;
    vbuf_t value;
    vbuf_init0(&value);
    kv_get(db, "first", 5, &value);
    std::string id(vbuf_notnull(&value), value.len);
    // The bound ends the walk if the links form a ring: with 3 records it stops at 4, which then
    // differs from the record count.
    while (!id.empty() && reachable <= records) {
        reachable++;
        const std::string link = "next-" + id;
        // A record without a link ends the chain. The old value has to go, or the walk would go on
        // from the id read before.
        if (kv_get(db, link.data(), link.size(), &value) != 1)
            vbuf_init(&value);
        id.assign(vbuf_notnull(&value), value.len);
    }
    vbuf_freeptr(&value);
    return {reachable, records};
}

TEST_P(StoreCrashTest, KilledWhileLendingAndRecordingStatuses)
{
    std::string out;
    ASSERT_NO_FATAL_FAILURE(run_and_kill(&out));
    std::vector<std::tuple<std::string, std::string, std::string>> loans;
    std::vector<std::string> statuses;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind, a, b, c;
        // A Q line has one field after its kind, so b and c stay empty; R lines are read and
        // passed over.
        fields >> kind >> a >> b >> c;
        if (kind == "L")
            loans.emplace_back(a, b, c);
        else if (kind == "Q")
            statuses.push_back(a);
    }
    // The three kinds take turns, so 400 lines hold at least 133 of each.
    ASSERT_GT(loans.size(), 100u);

    // The name and range have to match those of the child, whose loans are looked up in this pool.
    add_pool("crash", "1000000-1099999");
    start(std::string(GetParam()) == "tc" ? BACKEND_TC : BACKEND_LEVELDB);
    // The reply comes from the loan's destination: for the first loan D1 writes to the lent
    // address and must reach S1.
    for (const auto& [source, dest, address] : loans)
        EXPECT_EQ(reply("crash", dest, address), std::make_pair(0, source)) << "loan to " << dest;

    qeinfo_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qeinfo_db_init(), 0);
    qeinfo_t info;
    qeinfo_init(&info);
    for (const std::string& id : statuses)
        EXPECT_EQ(qeinfo_db_find(id.c_str(), &info), 1) << "status of " << id;
    qeinfo_destroy(&info);
    qeinfo_db_shutdown();

    // The raw open comes after the shutdown because LevelDB lets a database be open only once at a
    // time.
    kv_t* db = kv_open(KV_LEVELDB, QEINFO_DB_NAME, KV_NOCREATE);
    ASSERT_NE(db, nullptr);
    auto [reachable, records] = chain_and_records(db);
    kv_close(db);
    EXPECT_EQ(reachable, records) << "every status record is in the chain";
}

TEST_P(StoreCrashTest, KilledWhileKeepingReportRecords)
{
    std::string out;
    ASSERT_NO_FATAL_FAILURE(run_and_kill(&out));
    std::vector<std::string> saved;
    std::istringstream lines(out);
    // getline takes the rest of each line away, such as the destination and address of a loan, so
    // that the next kind is read from a line start.
    for (std::string kind, id, rest; lines >> kind >> id && std::getline(lines, rest);)
        if (kind == "R")
            saved.push_back(id);
    ASSERT_GT(saved.size(), 100u);

    dlr_module_install();
    /* Every record is kept and loaded, whatever bound an earlier test of
     * the program left. */
    dlr_settings.dlrs_maxsize = -1;
    dlr_settings.persistdlrs = 1;
    dlr_db_setbackend(std::string(GetParam()) == "tc" ? BACKEND_TC : BACKEND_LEVELDB);
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_import(1), 0);
    {
        // idmap is read under its lock, which the guard gives back before the shutdown below.
        mutex_guard guard(dlr_state->id_lock);
        for (const std::string& id : saved)
            EXPECT_EQ(dlr_state->idmap.count(id), 1u) << "record " << id;
    }
    dlr_shutdown();
    dlr_db_setbackend(BACKEND_NONE);
    dlr_db_hooks_install(nullptr);
}

}  // namespace
