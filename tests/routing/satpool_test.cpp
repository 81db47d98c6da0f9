/*
 * Checks the pools that lend a sender another address towards a destination and use that address
 * to bring replies back to the sender. Pools are configured first and then started on a store,
 * after which the tests lend and reply; the later ones do so through sat_create and sat_restore
 * with a connector, a user and a message. Stopping and starting again shows what the store kept.
 * Expiry is tested without waiting, by shifting the clock with set_time_offset or by passing a
 * time to sat_db_expire.
 */
#include "routing/satpool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/charset.h"
#include "base/ll.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "daemon/spool.h"
#include "daemon/zekd.h"
#include "routing/accesstype.h"
#include "routing/satpooltest.h"
#include "store/kv.h"
#include "store/storage.h"
#include "support/connectors.h"
#include "support/logsink.h"

namespace {

const auto* const pool_environment = zektest::add_environment(new zektest::SatPoolEnvironment);

using zektest::SatPoolTest;

std::vector<std::string> addresses_of(const std::string& range)
{
    pbuf_t* list = pbuf_create(16, 16, nullptr);
    // A refused range shows up as an empty vector, because the return code is dropped.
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
    // Blanks and commas split the text before dashes are looked at: `4711 - 4712' is three items,
    // the lone dash kept as an address, and `08- 09' is two, the open dash dropped. In a range the
    // common start is kept, so +46700 to +46702 does not lose its plus sign.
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

    // The two ends share the leading 3, so the count runs from 1234567 to 9876543, which would be
    // 8641977 addresses. The list stops at 1000000, and the last one is 1234567 + 999999 = 2234566
    // with the 3 in front.
    auto large = addresses_of("31234567-39876543");
    ASSERT_EQ(large.size(), 1000000u) << "seven digits after the common part: capped";
    EXPECT_EQ(large.front(), "31234567");
    EXPECT_EQ(large.back(), "32234566");

    // A leading @ names a file to read the addresses from. Text after # and blank lines are
    // skipped, and ranges work as in a plain value.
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
    // Both addresses are lent towards D, so s3 can be served only by ending a loan. With a
    // lifetime L, s1 runs until 15 + L and s2 until 10 + L, so s2 loses its address and replies to
    // it now reach s3.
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
    // The pool has ten addresses, and 17 modulo 10 makes the search start at index 7.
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
    // A reply is matched by its sender, the partner written to, and then by its destination, the
    // lent address. Without loans towards that sender the result is SAT_NO_SESSION; with loans,
    // but not of that address, SAT_NO_ADDRESS_SESSION. CONF_SAT_SOFTFAIL turns both into 0 and
    // leaves the destination as it was.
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
    // Taken before the loan, so now + 60 is not later than the real expiry time that the first
    // check must stay below.
    time_t now = xgetsecs2(nullptr);
    std::string a = lend("short", "s", "D");
    satpool_t* pool = satpool_find("short");
    ASSERT_EQ(list_size(pool->list_expires), 1);
    time_t expire = now + 60;
    sat_db_expire(expire - 2);
    EXPECT_EQ(reply("short", "D", a).first, 0) << "one second and more before: kept";
    // The reply extended the loan from the time it was served.
    time_t extended = xgetsecs2(nullptr) + 60;
    // sat_db_expire(t) ends loans whose expiry time is t or earlier: the time extended - 1 keeps
    // this one, and extended itself ends it.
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
    // alice and carol both write to bob, so his replies can be told apart only by the lent
    // address, which therefore has to survive with each loan.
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
    // Builds a loan of address 3 that runs for 100 seconds. Once it is handed to sat_add_entry the
    // test neither reads nor frees it, whether it was accepted or refused.
    auto make = [&](const char* source) {
        satentry_t* e = satentry_create();
        vbuf_append(&e->sourceaddr, source);
        vbuf_append(&e->sat_sourceaddr, "3");
        e->expire = now + 100;
        return e;
    };
    EXPECT_EQ(sat_add_entry(pool, "D", make("first"), now), 0);
    // Address 3 is already lent towards D; a second loan of it would leave a reply from D with two
    // possible senders. The first one stays.
    EXPECT_EQ(sat_add_entry(pool, "D", make("second"), now), -1);
    EXPECT_EQ(reply("p", "D", "3"), std::make_pair(0, std::string("first")));
    satentry_t* outside = make("x");
    // Emptied before 9 is appended, as make put in 3; otherwise the address would become 39.
    vbuf_init(&outside->sat_sourceaddr);
    vbuf_append(&outside->sat_sourceaddr, "9");
    EXPECT_EQ(sat_add_entry(pool, "D", outside, now), -1) << "an address outside the pool's span";
    satentry_t* expired = make("y");
    // An expiry equal to now already counts as expired, as in sat_db_expire. Address 3 is still
    // free towards E, so the refusal cannot come from the duplicate check.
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
                // i % 5 and i % 7 meet in 35 combinations, which 50 rounds cover. Four threads
                // thus make 28 senders towards each of five destinations, competing for ten
                // addresses, so threads take loans from one another.
                std::string dest = "D" + std::to_string(i % 5);
                std::string source = "S" + std::to_string(t) + "-" + std::to_string(i % 7);
                std::string a = lend("busy", source, dest);
                // The result of reply is not checked, since another thread may have ended the loan
                // in between.
                if (!a.empty())
                    reply("busy", dest, a);
            }
        });
    threads.emplace_back([] {
        // Odd rounds expire an hour ahead, which ends loans that last a minute; even rounds pass
        // the present time and so leave running loans alone.
        for (int i = 0; i < 50; i++)
            sat_db_expire(xgetsecs2(nullptr) + 3600 * (i % 2));
    });
    for (auto& th : threads)
        th.join();
    satpool_t* pool = satpool_find("busy");
    // Five destinations with ten addresses each can hold at most 50 loans at once.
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
    // A single byte is too short to hold a loan, so loading fails on this record and has to drop
    // it without losing the good one.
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
    // The loan lasts 60 seconds and is made an hour in the past, so at the present time it ended
    // 3540 seconds ago.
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

    // Two hours ahead is past the loan's 60 seconds, even counted from its last reply. Starting
    // and stopping is enough, because loading itself deletes what has expired.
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
    // The file gives the expiry as an absolute time in seconds and names the lent address, so the
    // session comes back at 2 and is not given a new address.
    spool_.write("sat1", "poolname: p\ndestaddr: bob\nsourceaddr: alice\nsat: 2\nusername: u\nexpire: " +
                             std::to_string(expire) + "\n");
    EXPECT_EQ(satentry_load(nullptr, spool("sat1").c_str(), xgetsecs2(nullptr)), 0);
    EXPECT_FALSE(exists(spool("sat1")));
    EXPECT_EQ(reply("p", "bob", "2"), std::make_pair(0, std::string("alice")));
    // A file naming an unknown pool is removed too, although loading it fails, so it is not left
    // to fail again.
    spool_.write("sat2", "poolname: nosuchpool\ndestaddr: bob\n");
    EXPECT_EQ(satentry_load(nullptr, spool("sat2").c_str(), xgetsecs2(nullptr)), -1);
    EXPECT_FALSE(exists(spool("sat2")));
}

TEST_F(SatPoolTest, AnOldSpoolFileKeepsItsQuotedText)
{
    add_pool("p", "1-5", {CONF_SAT_THREADED, CONF_SAT_QUOTEDREPLY});
    start(BACKEND_TC);
    time_t expire = xgetsecs2(nullptr) + 100;
    // origmessage is hex text, two digits a byte: 48 69 20 21 is `Hi !'.
    spool_.write("sat1", "poolname: p\ndestaddr: bob\nsourceaddr: alice\nsat: 2\norigmessage: 48692021\n"
                         "origmessage_charset: 4\nexpire: " + std::to_string(expire) + "\n");
    ASSERT_EQ(satentry_load(nullptr, spool("sat1").c_str(), xgetsecs2(nullptr)), 0);
    QE* qe = qe_create();
    vbuf_t* src = vbuf_createbuf("bob");
    vbuf_t* dest = vbuf_createbuf("2");
    satinfo_t info = {nullptr, qe, src, dest, 0, 0};
    sat_db_restore(nullptr, satpool_find("p"), &info, "bob");
    EXPECT_EQ(info.found, 1);
    EXPECT_STREQ(qe_option_get(qe, QE_KEY_QUOTEDREPLY), "Hi !");
    vbuf_destroy(src);
    vbuf_destroy(dest);
    qe_free(qe);
}

/* The pools of connections: a connector with its pool keys and a session
 * user, and messages handed to sat_create and sat_restore as the
 * connector framework hands them. */
class SatConnectionTest : public SatBackendTest {
protected:
    static void SetUpTestSuite()
    {
        SatPoolTest::SetUpTestSuite();
        list_add_registrar(LISTTYPE_LL, ll_register);
    }
    // The connection is a member and outlives this function, so it must let go of the user before
    // the user is freed. The base fixture comes last, as the user may point at a pool.
    void TearDown() override
    {
        if (user_ != nullptr) {
            cc_->au = nullptr;
            accessuser_free(user_);
        }
        SatBackendTest::TearDown();
    }
    // The session's user, with its pool and reply route.
    void set_user(const char* pool, const char* routesat)
    {
        // user_ is overwritten without being freed, so a caller that sets a second user must
        // detach and free the old one first. The pools must already be started, as they are found
        // by name.
        user_ = accessuser_create("client", "pw", ACCESSUSER_PERMS_USER);
        user_->satpool_create = pool != nullptr ? satpool_find(pool) : nullptr;
        if (routesat != nullptr)
            user_->routesat = xstrdup(routesat);
        cc_->au = user_;
    }
    // A look-up list of the connector; an unknown name keeps an empty
    // place, as the configuration reader leaves it.
    static pbuf_t* pools(std::initializer_list<const char*> names)
    {
        pbuf_t* list = pbuf_create(4, 4, PBUF_NOTOWNED);
        for (const char* name : names)
            pbuf_append(list, satpool_find(name));
        return list;
    }

    struct Result {
        int rc;
        std::string source;
        std::string dest;
        bool operator==(const Result&) const = default;
    };
    friend std::ostream& operator<<(std::ostream& os, const Result& r)
    {
        return os << r.rc << " " << r.source << " -> " << r.dest;
    }
    // Runs the message through one pool operation; the result and the
    // addresses after it. The message stays for its options.
    Result run(int (*op)(connectorchild_t*, QE*, int, vbuf_t*, vbuf_t*), int incoming, const std::string& source,
               const std::string& dest)
    {
        vbuf_t* s = vbuf_createbuf(source.c_str());
        vbuf_t* d = vbuf_createbuf(dest.c_str());
        if (qe_option_get(qe_, QE_KEY_DESTADDR) == nullptr && !dest.empty())
            qe_option_replace(qe_, QE_KEY_DESTADDR, dest.c_str());
        // The order matters: a braced list is evaluated from left to right, so op has rewritten s
        // and d before they are read into the result. As arguments of a plain function call they
        // could be read too early.
        Result r{op(cc_, qe_, incoming, s, d), vbuf_notnull(s), vbuf_notnull(d)};
        vbuf_destroy(s);
        vbuf_destroy(d);
        return r;
    }
    Result create(int incoming, const std::string& source, const std::string& dest)
    {
        fresh();
        return run(sat_create, incoming, source, dest);
    }
    Result restore(int incoming, const std::string& source, const std::string& dest, int msgtype = XLP_MSGTYPE_NORMAL)
    {
        fresh();
        qe_option_replaceint(qe_, QE_KEY_MSGTYPE, msgtype);
        return run(sat_restore, incoming, source, dest);
    }
    // The old message goes with its options, so text got from option() must be copied before this
    // is called.
    void fresh()
    {
        qe_free(qe_);
        qe_ = qe_create();
    }
    const char* option(int key) const { return qe_option_get(qe_, key); }

    zektest::Connector connector_{"pooled"};
    zektest::Instance cc_{connector_, 0};
    accessuser_t* user_ = nullptr;
    QE* qe_ = qe_create();

public:
    ~SatConnectionTest() override { qe_free(qe_); }
};

INSTANTIATE_TEST_SUITE_P(Stores, SatConnectionTest, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto& info) { return info.param == BACKEND_TC ? "TokyoCabinet" : "LevelDb"; });

TEST_P(SatConnectionTest, EachDirectionLendsFromItsPool)
{
    add_pool("user", "100-101");
    add_pool("in", "200-201");
    add_pool("out", "300-301");
    start(GetParam());
    struct Row {
        const char* label;
        const char* user_pool; /* NULL: the user names none */
        const char* create_in;
        const char* create_out;
        int incoming;
        Result expected;
    };
    // A received message takes the user's pool if there is one and the connector's
    // satpool_create_in otherwise; a sent one looks at satpool_create alone. With no pool for its
    // direction a message passes with code 0 and its source unchanged.
    const Row rows[] = {
        {"received: the user's pool over the connector's", "user", "in", "out", 1, {0, "100", "D"}},
        {"received: the connector's", nullptr, "in", "out", 1, {0, "200", "D"}},
        {"received: none configured", nullptr, nullptr, "out", 1, {0, "S", "D"}},
        {"sent: the connector's, never the user's", "user", "in", "out", 0, {0, "300", "D"}},
        {"sent: none configured", "user", "in", nullptr, 0, {0, "S", "D"}},
    };
    for (const Row& row : rows) {
        if (user_ != nullptr) {
            cc_->au = nullptr;
            accessuser_free(user_);
        }
        set_user(row.user_pool, nullptr);
        connector_->satpool_create_in = row.create_in != nullptr ? satpool_find(row.create_in) : nullptr;
        connector_->satpool_create = row.create_out != nullptr ? satpool_find(row.create_out) : nullptr;
        EXPECT_EQ(create(row.incoming, "S", "D"), row.expected) << row.label;
        if (row.expected.source != "S") {
            EXPECT_STREQ(option(QE_KEY_ORIGSOURCEADDR), "S") << row.label;
        }
    }
    EXPECT_EQ(create(0, "", "D"), (Result{0, "", "D"})) << "no source: nothing lent";
}

TEST_P(SatConnectionTest, APoolWithoutAddressesLendsNothingAndSaysSo)
{
    start(GetParam());
    // This pool is local to the test while the connector is a member that outlives it, so the
    // pointer is taken back at the end.
    satpool_t empty = {};
    empty.name = const_cast<char*>("empty");
    empty.addresses = pbuf_create(1, 1, PBUF_NOTOWNED);
    connector_->satpool_create = &empty;
    zektest::LogSink log;
    EXPECT_EQ(create(0, "S", "D"), (Result{0, "S", "D"}));
    EXPECT_EQ(log.count("pool empty has no usable address range"), 1) << log.text();
    connector_->satpool_create = nullptr;
    pbuf_free(empty.addresses);
}

TEST_P(SatConnectionTest, APoolWithNoFreeAddressFailsTheMessage)
{
    /* The one address listed twice: a second session towards D finds both
     * places taken while the list holds fewer sessions than places. */
    add_pool("twice", "500, 500");
    start(GetParam());
    connector_->satpool_create = satpool_find("twice");
    EXPECT_EQ(create(0, "S1", "D"), (Result{0, "500", "D"}));
    zektest::LogSink log;
    // The pool has two places and one session towards D, so it does not count as full and no loan
    // is ended to make room. Both places read 500, which S1 holds, so the search finds nothing and
    // S2 stays the source.
    EXPECT_EQ(create(0, "S2", "D"), (Result{SAT_NO_ADDRESS, "S2", "D"}));
    EXPECT_EQ(option(QE_KEY_ORIGSOURCEADDR), nullptr);
    EXPECT_EQ(log.count("has no usable address for source `S2' and destination `D'"), 1) << log.text();
    EXPECT_EQ(create(0, "S2", "E"), (Result{0, "500", "E"})) << "another destination still has it";
}

TEST_P(SatConnectionTest, RepliesAreLookedUpInThePoolWhoseSpanHoldsThem)
{
    add_pool("low", "100-109");
    add_pool("high", "200-209");
    add_pool("soft", "300-309", {CONF_SAT_SOFTFAIL});
    start(GetParam());
    connector_->satpool_create = satpool_find("high");
    std::string a = create(0, "alice", "bob").source;
    connector_->satpool_create = satpool_find("soft");
    std::string soft = create(0, "alice", "bob").source;
    // `gone' names no pool and leaves a null first place, which the look-up has to step over to
    // reach the others.
    connector_->satpool_lookup_in = pools({"gone", "low", "high", "soft"});
    connector_->satpool_lookup = pools({"high"});
    struct Row {
        const char* label;
        int incoming;
        std::string from, to;
        int msgtype;
        Result expected;
    };
    // The lent address picks the pool by its span, and that pool decides: 105 falls in low, which
    // has lent nothing, so the answer is SAT_NO_SESSION, while 999 falls in no span and passes as
    // an ordinary address. A delivery report comes from the lent address and names bob as
    // destination, so the two change roles in the look-up; a hit gives bob to alice, a miss leaves
    // the addresses as they came.
    const Row rows[] = {
        {"the partner to its address", 1, "bob", a, XLP_MSGTYPE_NORMAL, {0, "bob", "alice"}},
        {"sent direction: its own list", 0, "bob", a, XLP_MSGTYPE_NORMAL, {0, "bob", "alice"}},
        {"a partner never written to", 1, "carol", a, XLP_MSGTYPE_NORMAL, {SAT_NO_SESSION, "carol", a}},
        {"the partner to another address", 1, "bob", "205", XLP_MSGTYPE_NORMAL, {SAT_NO_ADDRESS_SESSION, "bob", "205"}},
        {"in the span of a pool without sessions", 1, "bob", "105", XLP_MSGTYPE_NORMAL, {SAT_NO_SESSION, "bob", "105"}},
        {"outside every span", 1, "bob", "999", XLP_MSGTYPE_NORMAL, {0, "bob", "999"}},
        {"soft: a stranger", 1, "carol", soft, XLP_MSGTYPE_NORMAL, {0, "carol", soft}},
        {"soft: another address", 1, "bob", "309", XLP_MSGTYPE_NORMAL, {0, "bob", "309"}},
        {"a report of the lent message, reversed", 1, a, "bob", XLP_MSGTYPE_DLR, {0, "bob", "alice"}},
        {"a report not found keeps its addresses", 1, "205", "bob", XLP_MSGTYPE_DLR,
         {SAT_NO_ADDRESS_SESSION, "205", "bob"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(restore(row.incoming, row.from, row.to, row.msgtype), row.expected) << row.label;
}

TEST_P(SatConnectionTest, ThreadsKeepWhatTheirRepliesNeed)
{
    // CONF_SAT_THREADED gives each row its own address, so a reply cannot find the session of an
    // earlier row. CONF_SAT_IGNORE_DESTADDR lets a reply that does not come from bob find it.
    add_pool("thread", "700-709", {CONF_SAT_THREADED, CONF_SAT_QUOTEDREPLY, CONF_SAT_IGNORE_DESTADDR}, 1);
    start(GetParam());
    set_user(nullptr, "userroute");
    connector_->satpool_create_in = satpool_find("thread");
    connector_->satpool_lookup_in = pools({"thread"});
    struct Row {
        const char* label;
        int charcode;
        std::string text;
        const char* routesat; /* the message's own */
        const char* reply_route;
        int reply_type;
        const char* quoted;
        const char* route;
        bool origid;
    };
    // The quoted text comes back as UTF-8: UCS-2 20 AC is the euro sign E2 82 AC, GSM code 01 the
    // pound sign C2 A3, and Latin-1 E9 becomes C3 A9. The route is chosen in this order: the
    // reply's own, the lent message's ROUTESAT, the user's routesat.
    const Row rows[] = {
        {"UCS-2 text, the user's route", CHARCODE_UCS2, std::string("\0H\0i\x20\xac", 6), nullptr, nullptr,
         XLP_MSGTYPE_NORMAL, "Hi\xe2\x82\xac", "userroute", true},
        {"GSM text, the message's route wins", CHARCODE_GSM7, "Pris \x01", "ownroute", nullptr, XLP_MSGTYPE_NORMAL,
         "Pris \xc2\xa3", "ownroute", true},
        {"the reply's own route stays", CHARCODE_LATIN1, "caf\xe9", nullptr, "replyroute", XLP_MSGTYPE_NORMAL,
         "caf\xc3\xa9", "replyroute", true},
        {"a report: no ORIGID", CHARCODE_UTF8, "plain", nullptr, nullptr, XLP_MSGTYPE_DLR, "plain", "userroute",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fresh();
        qe_option_replace2(qe_, QE_KEY_MESSAGE, row.text.data(), static_cast<int>(row.text.size()));
        qe_option_replaceint(qe_, QE_KEY_CHARCODE, row.charcode);
        qe_option_replace(qe_, QE_KEY_MESSAGEID, "<m1@example>");
        qe_option_replace(qe_, QE_KEY_REFERENCES, "<m0@example>");
        qe_option_replace(qe_, QE_KEY_SUBJECT, "Lunch");
        qe_option_replace(qe_, QE_KEY_SOURCEFULLNAME, "Alice A");
        qe_option_replace(qe_, QE_KEY_DESTFULLNAME, "Bob B");
        qe_option_replace(qe_, QE_KEY_USERNAME, "client");
        if (row.routesat != nullptr)
            qe_option_replace(qe_, QE_KEY_ROUTESAT, row.routesat);
        qe_option_replace(qe_, QE_KEY_DESTADDR, "bob");
        vbuf_t* s = vbuf_createbuf("alice");
        vbuf_t* d = vbuf_createbuf("bob");
        ASSERT_EQ(sat_create(cc_, qe_, 1, s, d), 0);
        std::string lent = vbuf_notnull(s);
        std::string id = qe_id_s(qe_);
        EXPECT_FALSE(id.empty()) << "the message got its id when lent";
        vbuf_destroy(s);
        vbuf_destroy(d);

        fresh();
        qe_option_replaceint(qe_, QE_KEY_MSGTYPE, row.reply_type);
        if (row.reply_route != nullptr)
            qe_option_replace(qe_, QE_KEY_ROUTE, row.reply_route);
        bool report = row.reply_type == XLP_MSGTYPE_DLR;
        // run is called directly, as restore would begin with a fresh message and lose the type
        // and route set above.
        Result r = run(sat_restore, 1, report ? lent : "someone", report ? "anyone" : lent);
        EXPECT_EQ(r, (Result{0, "bob", "alice"})) << "the real partner becomes the source";
        auto expect = [&](int key, const char* value) {
            const char* got = option(key);
            EXPECT_STREQ(got != nullptr ? got : "(none)", value) << "option " << key;
        };
        expect(QE_KEY_XUSERNAME, "client");
        expect(QE_KEY_ORIGID, row.origid ? id.c_str() : "(none)");
        expect(QE_KEY_INREPLYTO, "<m1@example>");
        expect(QE_KEY_REFERENCES, "<m0@example>");
        expect(QE_KEY_ROUTE, row.route);
        expect(QE_KEY_QUOTEDREPLY, row.quoted);
        expect(QE_KEY_DESTFULLNAME, "Alice A");
        expect(QE_KEY_SOURCEFULLNAME, "Bob B");
        expect(QE_KEY_SUBJECT, "Re: Lunch");
    }
}

TEST_P(SatConnectionTest, EachReplyRenewsTheSession)
{
    add_pool("p", "1-5", {}, 1);
    start(GetParam());
    connector_->satpool_create = satpool_find("p");
    connector_->satpool_lookup_in = pools({"p"});
    time_t start = xgetsecs2(nullptr);
    std::string a = create(0, "alice", "bob").source;
    // The loan made at 0 runs until 60; this reply moves the end to 110, so expiring at 60 leaves
    // it alive.
    set_time_offset(50);
    EXPECT_EQ(restore(1, "bob", a).rc, 0);
    set_time_offset(0);
    sat_db_expire(start + 60);
    EXPECT_EQ(restore(1, "bob", a).rc, 0) << "renewed at +50, so alive at +60";
    // The last reply was served at offset 0, and renewal counts from the time of serving even when
    // that shortens the loan: the end went back from 110 to 60, so expiring at 60 now ends it.
    sat_db_expire(xgetsecs2(nullptr) + 60);
    EXPECT_EQ(restore(1, "bob", a).rc, SAT_NO_SESSION);
}

/* The spool cleaner keeps old pool files as long as the longest lifetime
 * of the pools configured now, plus three days. */
TEST_F(SatPoolTest, TheCleanerKeepsPoolFilesForTheLongestLifetime)
{
    add_pool("short", "1-2", {}, 10);
    add_pool("long", "3-4", {}, 100);
    start(BACKEND_TC);
    // Lifetimes are configured in minutes and reported in seconds: 100 * 60 = 6000.
    EXPECT_EQ(satpool_longest_lifetime(), 6000);
    spool_hooks_t hooks = {};
    hooks.satpool_longest_lifetime = satpool_longest_lifetime;
    spool_hooks_install(&hooks);
    int saved_persist = zekd.persistfiles;
    zekd.persistfiles = 1;
    time_t now = time(nullptr);
    // The file is backdated with touch, as the cleaner goes by its age. A failed ASSERT leaves
    // this lambda and not the test.
    auto file_aged = [&](const std::string& name, long age) {
        spool_.write("sat/long/000/" + name, "poolname: long\n");
        std::string cmd = "touch -d @" + std::to_string(now - age) + " " + spool("sat/long/000/" + name);
        ASSERT_EQ(system(cmd.c_str()), 0);
    };
    // The limit is 6000 + 259200 = 265200 seconds. The files lie 100 seconds on either side, which
    // leaves room for the test's own running time.
    file_aged("young", 6000 + 259200 - 100);
    file_aged("old", 6000 + 259200 + 100);
    persist_cleanup_reset();
    persist_cleanup();
    EXPECT_TRUE(exists(spool("sat/long/000/young")));
    EXPECT_FALSE(exists(spool("sat/long/000/old")));

    /* A reload with a longer EXPIRE keeps files longer. */
    dynconf3_free(conf_);
    conf_ = dc3_create();
    add_pool("short", "1-2", {}, 10);
    add_pool("long", "3-4", {}, 200);
    ASSERT_EQ(satpool_createall(conf_, 0), 0);
    EXPECT_EQ(satpool_longest_lifetime(), 12000);
    // A file of this age, 265300, was deleted above; the limit is now 12000 + 259200 = 271200, so
    // it stays.
    file_aged("kept", 6000 + 259200 + 100);
    file_aged("older", 12000 + 259200 + 100);
    persist_cleanup_reset();
    persist_cleanup();
    EXPECT_TRUE(exists(spool("sat/long/000/kept")));
    EXPECT_FALSE(exists(spool("sat/long/000/older")));

    /* A pool left out of the configuration no longer counts. */
    dynconf3_free(conf_);
    conf_ = dc3_create();
    add_pool("short", "1-2", {}, 10);
    ASSERT_EQ(satpool_createall(conf_, 0), 0);
    EXPECT_EQ(satpool_longest_lifetime(), 600);
    // The setting and the hooks are global, so they are put back for the tests that follow.
    zekd.persistfiles = saved_persist;
    spool_hooks_install(nullptr);
}

}  // namespace
