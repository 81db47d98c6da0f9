#include "routing/satpool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "routing/satpooltest.h"
#include "store/kv.h"
#include "store/storage.h"

namespace {

using zektest::SatPoolTest;

std::vector<std::string> addresses_of(const std::string& range)
{
    pbuf_t* list = pbuf_create(16, 16, nullptr);
    satpool_setaddresses("p", range.c_str(), list);
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(list); i++)
        out.emplace_back(static_cast<const char*>(pbuf_getat(list, i)));
    pbuf_free(list);
    return out;
}

TEST_F(SatPoolTest, AddressRanges)
{
    struct Case {
        const char* label;
        const char* range;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a range", "4600-4603", {"4600", "4601", "4602", "4603"}},
        {"lists and commas", "10, 12 14", {"10", "12", "14"}},
        {"blanks around the dash", "4711 - 4712", {"4711", "-", "4712"}},
        {"blank after the dash", "08- 09", {"08", "09"}},
        {"different lengths", "1234-123", {}},
        {"a singleton range", "77-77", {"77"}},
        {"prefix kept, zero padded", "+46700-+46702", {"+46700", "+46701", "+46702"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(addresses_of(c.range), c.expected) << c.label;

    auto large = addresses_of("31234567-39876543");
    ASSERT_EQ(large.size(), 1000000u) << "seven digits after the common part: capped";
    EXPECT_EQ(large.front(), "31234567");
    EXPECT_EQ(large.back(), "32234566");

    install_.write("addresses", "# pool addresses\n500-501  # two\n\n600\n");
    EXPECT_EQ(addresses_of("@addresses"), (std::vector<std::string>{"500", "501", "600"}));
    EXPECT_TRUE(addresses_of("@missing").empty());
}

TEST_F(SatPoolTest, APoolWithoutAddressesFailsTheCreation)
{
    add_pool("good", "1-2");
    add_pool("bad", "1234-123");
    sat_db_setbackend(BACKEND_TC);
    EXPECT_EQ(satpool_createall(conf_, 1), -1);
    EXPECT_NE(satpool_find("good"), nullptr) << "other sections are still processed";
    EXPECT_EQ(satpool_find("bad"), nullptr);
    started_ = true;
}

class SatBackendTest : public SatPoolTest, public ::testing::WithParamInterface<backend_t> {};

INSTANTIATE_TEST_SUITE_P(Stores, SatBackendTest, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto& info) { return info.param == BACKEND_TC ? "TokyoCabinet" : "LevelDb"; });

TEST_P(SatBackendTest, TheFirstToExpireGivesItsAddressUp)
{
    add_pool("two", "100-101");
    start(GetParam());
    std::string a1 = lend("two", "s1", "D");
    set_time_offset(10);
    std::string a2 = lend("two", "s2", "D");
    EXPECT_NE(a1, a2);
    set_time_offset(15);
    EXPECT_EQ(lend("two", "s1", "D"), a1) << "a conversation keeps its address";
    set_time_offset(20);
    std::string a3 = lend("two", "s3", "D");
    EXPECT_EQ(a3, a2) << "s1 was extended at offset 15, so s2 expires first";
    EXPECT_EQ(reply("two", "D", a3), std::make_pair(0, std::string("s3")));
    EXPECT_EQ(lend("two", "s1", "E"), "100") << "another destination has every address free";
}

TEST_P(SatBackendTest, ThreadedPoolsLendANewAddressPerMessage)
{
    add_pool("threaded", "1-3", {CONF_SAT_THREADED});
    add_pool("plain", "1-3");
    start(GetParam());
    std::set<std::string> threaded = {lend("threaded", "s", "D"), lend("threaded", "s", "D"),
                                      lend("threaded", "s", "D")};
    EXPECT_EQ(threaded.size(), 3u);
    std::set<std::string> plain = {lend("plain", "s", "D"), lend("plain", "s", "D")};
    EXPECT_EQ(plain.size(), 1u);
}

TEST_P(SatBackendTest, RandomPoolsStartWhereTheSeamSays)
{
    add_pool("random", "10-19", {CONF_SAT_RANDOM});
    auto saved = sat_db_tunables;
    sat_db_tunables.random = [] { return 17L; };
    start(GetParam());
    satpool_t* pool = satpool_find("random");
    auto at = [&](int i) { return std::string(static_cast<const char*>(pbuf_getat(pool->addresses, i))); };
    EXPECT_EQ(lend("random", "a", "D"), at(7));
    EXPECT_EQ(lend("random", "b", "D"), at(8)) << "the next search continues after the last address found";
    sat_db_tunables = saved;
}

TEST_P(SatBackendTest, RepliesFindTheirSession)
{
    add_pool("hard", "200-201");
    add_pool("soft", "300-301", {CONF_SAT_SOFTFAIL});
    start(GetParam());
    std::string hard = lend("hard", "alice", "bob");
    std::string soft = lend("soft", "alice", "bob");
    struct Case {
        const char* label;
        const char* pool;
        std::string from;
        std::string to;
        int rc;
        std::string dest;
    };
    const Case cases[] = {
        {"the partner replies", "hard", "bob", hard, 0, "alice"},
        {"a stranger", "hard", "carol", hard, SAT_NO_SESSION, hard},
        {"the partner, another address", "hard", "bob", "201", SAT_NO_ADDRESS_SESSION, "201"},
        {"soft: a stranger", "soft", "carol", soft, 0, soft},
        {"soft: another address", "soft", "bob", "301", 0, "301"},
        {"soft: the partner", "soft", "bob", soft, 0, "alice"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reply(c.pool, c.from, c.to), std::make_pair(c.rc, c.dest)) << c.label;
}

TEST_P(SatBackendTest, ExpiryAtExactlyTheExpiryTime)
{
    add_pool("short", "1-2", {}, 1);
    start(GetParam());
    time_t now = xgetsecs2(nullptr);
    std::string a = lend("short", "s", "D");
    satpool_t* pool = satpool_find("short");
    ASSERT_EQ(list_size(pool->list_expires), 1);
    time_t expire = now + 60;
    sat_db_expire(expire - 2);
    EXPECT_EQ(reply("short", "D", a).first, 0) << "one second and more before: kept";
    // The reply extended the loan from the time it was served.
    time_t extended = xgetsecs2(nullptr) + 60;
    sat_db_expire(extended - 1);
    EXPECT_EQ(list_size(pool->list_expires), 1);
    sat_db_expire(extended);
    EXPECT_EQ(list_size(pool->list_expires), 0);
    EXPECT_EQ(reply("short", "D", a).first, SAT_NO_SESSION) << "the list went with its last session";
    restart(GetParam());
    EXPECT_EQ(reply("short", "D", a).first, SAT_NO_SESSION) << "the stored record went too";
}

TEST_P(SatBackendTest, LoansSurviveARestart)
{
    add_pool("p", "1-5", {CONF_SAT_IGNORE_DESTADDR});
    add_pool("q", "7-8");
    start(GetParam());
    std::string a = lend("q", "alice", "bob");
    std::string b = lend("q", "carol", "bob");
    restart(GetParam());
    EXPECT_EQ(reply("q", "bob", a), std::make_pair(0, std::string("alice")));
    EXPECT_EQ(reply("q", "bob", b), std::make_pair(0, std::string("carol")));
    EXPECT_EQ(lend("q", "alice", "bob"), a) << "the conversation's session was loaded";
}

TEST_P(SatBackendTest, ADuplicateLoanIsRefused)
{
    add_pool("p", "1-5");
    start(GetParam());
    satpool_t* pool = satpool_find("p");
    time_t now = xgetsecs2(nullptr);
    auto make = [&](const char* source) {
        satentry_t* e = satentry_create();
        vbuf_append(&e->sourceaddr, source);
        vbuf_append(&e->sat_sourceaddr, "3");
        e->expire = now + 100;
        return e;
    };
    EXPECT_EQ(sat_add_entry(pool, "D", make("first"), now), 0);
    EXPECT_EQ(sat_add_entry(pool, "D", make("second"), now), -1);
    EXPECT_EQ(reply("p", "D", "3"), std::make_pair(0, std::string("first")));
    satentry_t* outside = make("x");
    vbuf_init(&outside->sat_sourceaddr);
    vbuf_append(&outside->sat_sourceaddr, "9");
    EXPECT_EQ(sat_add_entry(pool, "D", outside, now), -1) << "an address outside the pool's span";
    satentry_t* expired = make("y");
    expired->expire = now;
    EXPECT_EQ(sat_add_entry(pool, "E", expired, now), -1);
}

TEST_P(SatBackendTest, ThreadsLendReplyAndExpireTogether)
{
    add_pool("busy", "1000-1009", {}, 1);
    start(GetParam());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; i++) {
                std::string dest = "D" + std::to_string(i % 5);
                std::string source = "S" + std::to_string(t) + "-" + std::to_string(i % 7);
                std::string a = lend("busy", source, dest);
                if (!a.empty())
                    reply("busy", dest, a);
            }
        });
    threads.emplace_back([] {
        for (int i = 0; i < 50; i++)
            sat_db_expire(xgetsecs2(nullptr) + 3600 * (i % 2));
    });
    for (auto& th : threads)
        th.join();
    satpool_t* pool = satpool_find("busy");
    EXPECT_LE(list_size(pool->list_expires), 50);
}

TEST_F(SatPoolTest, TokyoCabinetLoadDeletesOnlyTheRecordsThatFailed)
{
    add_pool("p", "1-5");
    start(BACKEND_TC);
    std::string a = lend("p", "alice", "bob");
    stop();
    kv_t* db = kv_open(KV_TC_HASH, SAT_DB_NAME, KV_NOCREATE);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(kv_put(db, "0123456789abcdef", 16, "\x01", 1), 0);
    kv_close(db);

    start(BACKEND_TC);
    EXPECT_EQ(reply("p", "bob", a), std::make_pair(0, std::string("alice")));
    stop();
    db = kv_open(KV_TC_HASH, SAT_DB_NAME, KV_NOCREATE);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(kv_foreach(db, nullptr, nullptr), 1) << "the damaged record went, the loan stayed";
    kv_close(db);
}

TEST_F(SatPoolTest, LevelDbTakesOverTheOldFileAndDropsExpiredLoans)
{
    add_pool("p", "1-5", {}, 1);
    start(BACKEND_TC);
    std::string a = lend("p", "alice", "bob");
    set_time_offset(-3600);
    std::string old = lend("p", "carol", "dave");
    set_time_offset(0);
    stop();
    ASSERT_TRUE(exists(spool("sat.hdb")));

    start(BACKEND_LEVELDB);
    EXPECT_FALSE(exists(spool("sat.hdb"))) << "every record was moved or refused";
    EXPECT_EQ(reply("p", "bob", a), std::make_pair(0, std::string("alice")));
    EXPECT_EQ(reply("p", "dave", old).first, SAT_NO_SESSION) << "an expired loan is not loaded";
    restart(BACKEND_LEVELDB);
    EXPECT_EQ(reply("p", "bob", a), std::make_pair(0, std::string("alice"))) << "now from LevelDB";
    stop();

    set_time_offset(7200);
    start(BACKEND_LEVELDB);
    stop();
    set_time_offset(0);
    kv_t* db = kv_open(KV_LEVELDB, "sat", KV_NOCREATE);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(kv_foreach(db, nullptr, nullptr), 0) << "the expired loan was deleted at loading";
    kv_close(db);
}

TEST_F(SatPoolTest, ASessionFromAnOldSpoolFile)
{
    add_pool("p", "1-5");
    start(BACKEND_LEVELDB);
    time_t expire = xgetsecs2(nullptr) + 100;
    spool_.write("sat1", "poolname: p\ndestaddr: bob\nsourceaddr: alice\nsat: 2\nusername: u\nexpire: " +
                             std::to_string(expire) + "\n");
    EXPECT_EQ(satentry_load(nullptr, spool("sat1").c_str(), xgetsecs2(nullptr)), 0);
    EXPECT_FALSE(exists(spool("sat1")));
    EXPECT_EQ(reply("p", "bob", "2"), std::make_pair(0, std::string("alice")));
    spool_.write("sat2", "poolname: nosuchpool\ndestaddr: bob\n");
    EXPECT_EQ(satentry_load(nullptr, spool("sat2").c_str(), xgetsecs2(nullptr)), -1);
    EXPECT_FALSE(exists(spool("sat2")));
}

}  // namespace
