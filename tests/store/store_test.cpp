#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/pool.h"
#include "base/str.h"
#include "store/dlrdb.h"
#include "store/kv.h"
#include "store/kwsessiondb.h"
#include "store/kwstoredb.h"
#include "store/qedb.h"
#include "store/qeinfodb.h"
#include "store/qeservice.h"
#include "store/satdb.h"
#include "store/sctsdb.h"
#include "store/storage.h"
#include "support/logsink.h"
#include "store/spooltest.h"

namespace {

class StoreTest : public zektest::SpoolTest {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        services_init();
    }
    void TearDown() override
    {
        services_cleanup();
        SpoolTest::TearDown();
    }
    // A SERVICE section, and the service the service client registers for
    // it.
    service_t* add_service(const std::string& name)
    {
        dc3_start_section(conf_, CONF_SECTION_SERVICE, name.c_str());
        dc3_end_section(conf_);
        auto* s = static_cast<service_t*>(zek_calloc(1, sizeof(service_t)));
        vbuf_init0(&s->name);
        vbuf_append(&s->name, name.c_str());
        s->lock = mutex_create2();
        pbuf_append(services, s);
        return s;
    }
};

TEST_F(StoreTest, KeyThenBackendThenDefault)
{
    struct Case {
        const char* label;
        const char* key_value;     // BACKEND_KWSTORE, or nullptr
        const char* backend_value; // BACKEND, or nullptr
        backend_t dflt;
        backend_t expected;
    } cases[] = {
        {"both empty: default", nullptr, nullptr, BACKEND_TC, BACKEND_TC},
        {"BACKEND applies to the store", nullptr, "LEVELDB", BACKEND_TC, BACKEND_LEVELDB},
        {"key wins over BACKEND", "TC", "LEVELDB", BACKEND_LEVELDB, BACKEND_TC},
        {"FILE is Tokyo Cabinet", "FILE", nullptr, BACKEND_LEVELDB, BACKEND_TC},
        {"lower case is a name", "leveldb", nullptr, BACKEND_TC, BACKEND_NONE},
        {"unknown name", "nosuchthing", nullptr, BACKEND_TC, BACKEND_NONE},
    };
    for (const auto& c : cases) {
        dynconf3_free(conf_);
        conf_ = dc3_create();
        if (c.key_value != nullptr)
            set_string(CONF_BACKEND_KWSTORE, c.key_value);
        if (c.backend_value != nullptr)
            set_string(CONF_BACKEND, c.backend_value);
        EXPECT_EQ(backend_from_key(conf_, CONF_BACKEND_KWSTORE, c.dflt, nullptr, nullptr), c.expected) << c.label;
    }
}

TEST_F(StoreTest, DatabaseProfilesAreRefused)
{
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", [](dbprofile_t*) {});
    db_add_registrar(DB_TYPE_MONGODB, "MONGODB", [](dbprofile_t*) {});
    add_section(CONF_SECTION_DB, "maindb", CONF_DB_TYPE, "MYSQL");
    add_section(CONF_SECTION_DB, "docs", CONF_DB_TYPE, "MONGODB");
    ASSERT_EQ(db_createall(conf_), 0);
    for (const char* name : {"maindb", "docs"}) {
        dynconf3_t* conf = dc3_create();
        conf_value_t* v = dc3_value_create(0);
        v->string_value = vbuf_createbuf(name);
        dc3_append_value(conf, CONF_BACKEND_DLR, v);
        dbprofile_t* profile = nullptr;
        EXPECT_EQ(backend_from_key(conf, CONF_BACKEND_DLR, BACKEND_LEVELDB, &profile, nullptr), BACKEND_NONE) << name;
        EXPECT_EQ(zek_backend_set(conf, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr,
                                  [](backend_t) { FAIL() << "a refused choice reaches no store"; }),
                  -1)
            << name;
        dynconf3_free(conf);
    }
    pools_shutdown();
    db_destroy();
    db_clear_registrars();
}

TEST_F(StoreTest, ServicesOnlyForStoresThatTakeThem)
{
    service_t* svc = add_service("queue-service");
    set_string(CONF_BACKEND_QE, "queue-service");
    set_string(CONF_BACKEND_DLR, "queue-service");

    service_t* found = nullptr;
    EXPECT_EQ(backend_from_key(conf_, CONF_BACKEND_QE, BACKEND_LEVELDB, nullptr, &found), BACKEND_SERVICE);
    EXPECT_EQ(found, svc);
    EXPECT_EQ(backend_from_key(conf_, CONF_BACKEND_QE, BACKEND_LEVELDB, nullptr, nullptr), BACKEND_NONE)
        << "a caller that takes no services";

    static service_t* used = nullptr;
    EXPECT_EQ(zek_backend_set(
                  conf_, CONF_BACKEND_QE, BACKEND_LEVELDB, [](service_t* s) { used = s; },
                  [](backend_t) { FAIL(); }),
              0);
    EXPECT_EQ(used, svc);
    EXPECT_EQ(zek_backend_set(conf_, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr, [](backend_t) { FAIL(); }), -1);

    /* A section whose service is not made yet is still a service. */
    dc3_start_section(conf_, CONF_SECTION_SERVICE, "later");
    dc3_end_section(conf_);
    set_string(CONF_BACKEND_SAT, "later");
    found = svc;
    EXPECT_EQ(backend_from_key(conf_, CONF_BACKEND_SAT, BACKEND_LEVELDB, nullptr, &found), BACKEND_SERVICE);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(zek_backend_set(conf_, CONF_BACKEND_SAT, BACKEND_LEVELDB, [](service_t*) { FAIL(); },
                              [](backend_t) { FAIL(); }),
              -1);
}

TEST_F(StoreTest, SelectionHandsTheBackendToTheStore)
{
    static backend_t chosen = BACKEND_NONE;
    auto set = [](backend_t b) { chosen = b; };
    EXPECT_EQ(zek_backend_set(conf_, CONF_BACKEND_QE, BACKEND_LEVELDB, nullptr, set), 0);
    EXPECT_EQ(chosen, BACKEND_LEVELDB) << "a new installation gets LevelDB";
    set_string(CONF_BACKEND, "TC");
    EXPECT_EQ(zek_backend_set(conf_, CONF_BACKEND_QE, BACKEND_LEVELDB, nullptr, set), 0);
    EXPECT_EQ(chosen, BACKEND_TC);
}

}  // namespace

namespace {

// Which table of operations answers a store after the selection.
TEST_F(StoreTest, SelectionChoosesTheTableThatAnswers)
{
    struct Case {
        const char* label;
        conf_name_t key;
        const char* key_value;     // nullptr: unset
        const char* backend_value; // BACKEND, nullptr: unset
        backend_t dflt;
        backend_set_func_t set;
        const void* const* chosen;
        const void* expected;
    };
    auto qe = reinterpret_cast<const void* const*>(&qe_db_backend);
    auto sat = reinterpret_cast<const void* const*>(&sat_backend);
    auto qeinfo = reinterpret_cast<const void* const*>(&qeinfo_backend);
    auto scts = reinterpret_cast<const void* const*>(&scts_backend);
    const Case cases[] = {
        {"qe default", CONF_BACKEND_QE, nullptr, nullptr, BACKEND_LEVELDB, qe_db_setbackend, qe, &qe_db_leveldb_ops},
        {"qe TC", CONF_BACKEND_QE, "TC", "LEVELDB", BACKEND_LEVELDB, qe_db_setbackend, qe, &qe_db_tc_ops},
        {"sat default", CONF_BACKEND_SAT, nullptr, nullptr, BACKEND_LEVELDB, sat_db_setbackend, sat, &sat_leveldb_ops},
        {"sat from BACKEND", CONF_BACKEND_SAT, nullptr, "FILE", BACKEND_LEVELDB, sat_db_setbackend, sat, &sat_tc_ops},
        {"qeinfo default", CONF_BACKEND_QEINFO, nullptr, nullptr, BACKEND_LEVELDB, qeinfo_db_setbackend, qeinfo,
         &qeinfo_leveldb_ops},
        {"qeinfo TC", CONF_BACKEND_QEINFO, "TC", nullptr, BACKEND_LEVELDB, qeinfo_db_setbackend, qeinfo, &qeinfo_tc_ops},
        {"scts default", CONF_BACKEND_SCTS, nullptr, nullptr, BACKEND_TC, scts_db_setbackend, scts, &scts_tc_ops},
        {"scts LEVELDB is the same store", CONF_BACKEND_SCTS, "LEVELDB", nullptr, BACKEND_TC, scts_db_setbackend, scts,
         &scts_tc_ops},
    };
    for (const Case& c : cases) {
        qe_db_setbackend(BACKEND_TC);
        sat_db_setbackend(BACKEND_TC);
        qeinfo_db_setbackend(BACKEND_TC);
        dynconf3_free(conf_);
        conf_ = dc3_create();
        if (c.key_value != nullptr)
            set_string(c.key, c.key_value);
        if (c.backend_value != nullptr)
            set_string(CONF_BACKEND, c.backend_value);
        ASSERT_EQ(zek_backend_set(conf_, c.key, c.dflt, nullptr, c.set), 0) << c.label;
        EXPECT_EQ(*c.chosen, c.expected) << c.label;
    }
    qe_db_setbackend(BACKEND_TC);
    sat_db_setbackend(BACKEND_TC);
    qeinfo_db_setbackend(BACKEND_TC);
}

// Every store's choice comes from one table: its key, then BACKEND, then
// its own default; a name that is neither a back end nor a SERVICE section
// is refused for every store.
TEST_F(StoreTest, EveryStoreChoosesFromTheOneTable)
{
    struct Case {
        const char* label;
        store_id_t store;
        conf_name_t key;
        backend_t dflt;
    };
    const Case cases[] = {
        {"keyword sessions", STORE_KWSESSION, CONF_BACKEND_KWSESSION, BACKEND_LEVELDB},
        {"pools", STORE_SAT, CONF_BACKEND_SAT, BACKEND_LEVELDB},
        {"reports", STORE_DLR, CONF_BACKEND_DLR, BACKEND_LEVELDB},
        {"time stamps", STORE_SCTS, CONF_BACKEND_SCTS, BACKEND_TC},
        {"connector state", STORE_CONNECTORSTATE, CONF_BACKEND_CONNECTORSTATE, BACKEND_LEVELDB},
        {"queue entries", STORE_QE, CONF_BACKEND_QE, BACKEND_LEVELDB},
        {"message status", STORE_QEINFO, CONF_BACKEND_QEINFO, BACKEND_LEVELDB},
        {"keyword store", STORE_KWSTORE, CONF_BACKEND_KWSTORE, BACKEND_TC},
        {"id sequence", STORE_SEQNO, CONF_BACKEND_SEQNO, BACKEND_LEVELDB},
    };
    auto fresh = [this] {
        dynconf3_free(conf_);
        conf_ = dc3_create();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fresh();
        EXPECT_EQ(store_choose_backend(conf_, c.store, nullptr), 0);
        set_string(c.key, "nosuchthing");
        EXPECT_EQ(store_choose_backend(conf_, c.store, nullptr), -1);
        if (c.store != STORE_CONNECTORSTATE && c.store != STORE_SEQNO)
            continue;
        fresh();
        backend_t chosen = BACKEND_NONE;
        ASSERT_EQ(store_choose_backend(conf_, c.store, &chosen), 0);
        EXPECT_EQ(chosen, c.dflt);
        set_string(CONF_BACKEND, "TC");
        ASSERT_EQ(store_choose_backend(conf_, c.store, &chosen), 0);
        EXPECT_EQ(chosen, BACKEND_TC);
        set_string(c.key, "LEVELDB");
        ASSERT_EQ(store_choose_backend(conf_, c.store, &chosen), 0);
        EXPECT_EQ(chosen, BACKEND_LEVELDB);
    }
    // The stores that answer through a table of operations get theirs.
    fresh();
    set_string(CONF_BACKEND, "TC");
    set_string(CONF_BACKEND_SAT, "LEVELDB");
    for (store_id_t id : {STORE_QE, STORE_SAT, STORE_QEINFO})
        ASSERT_EQ(store_choose_backend(conf_, id, nullptr), 0);
    EXPECT_EQ(qe_db_backend, &qe_db_tc_ops);
    EXPECT_EQ(sat_backend, &sat_leveldb_ops);
    EXPECT_EQ(qeinfo_backend, &qeinfo_tc_ops);
    qe_db_setbackend(BACKEND_TC);
    sat_db_setbackend(BACKEND_TC);
    qeinfo_db_setbackend(BACKEND_TC);
    kwsession_db_setbackend(BACKEND_NONE);
    kwstore_db_setbackend(BACKEND_NONE);
    dlr_db_setbackend(BACKEND_NONE);
}

// A store's empty slots answer 0, NULL or nothing.
TEST_F(StoreTest, EmptySlotsAnswerNothing)
{
    EXPECT_EQ(qe_db_next(nullptr), nullptr);
    EXPECT_EQ(qe_db_queuesize(nullptr), 0);
    EXPECT_EQ(qe_db_queuesize_cc(nullptr), 0);
    qe_db_release(nullptr);
    sat_db_clear();
    scts_db_clear();
    qeinfo_db_clear();
}

}  // namespace

namespace {

// What a store read back from its compatibility fixture.
std::vector<std::string> loaded;

int keep_session(kwsession_t* s)
{
    loaded.push_back(std::string(vbuf_notnull(&s->sourceaddr)) + ">" + vbuf_notnull(&s->destaddr) + " " +
                     std::to_string(s->lifetime) + " " + std::to_string(static_cast<int>(s->uuid[15])));
    kwsession_free2(s, 0);
    return 0;
}

satpool_t fixture_pool = {};

int keep_pool_session(satpool_t* pool, const char* dest, satentry_t* e, time_t)
{
    loaded.push_back(std::string(pool->name) + " " + vbuf_notnull(&e->sat_sourceaddr) + ">" + dest + " " +
                     vbuf_notnull(&e->sourceaddr) + " " + std::to_string(static_cast<int>(e->uuid[15])));
    satentry_free(e);
    return 0;
}

void load_keyword_sessions()
{
    kwsession_db_hooks_t hooks = {};
    hooks.add_entry = keep_session;
    kwsession_db_hooks_install(&hooks);
    kwsession_db_init();
    kwsession_db_loadall();
    kwsession_db_shutdown();
}

void load_pool_sessions()
{
    fixture_pool.name = const_cast<char*>("pool-a");
    sat_db_hooks_t hooks = {};
    hooks.find_pool = [](const char* name) { return std::string(name) == "pool-a" ? &fixture_pool : nullptr; };
    hooks.add_entry = keep_pool_session;
    sat_db_install_hooks(&hooks);
    sat_db_init();
    sat_db_loadall();
    sat_db_shutdown();
}

void load_statuses()
{
    qeinfo_db_init();
    for (const char* id : {"4001", "4002", "4003", "4004"}) {
        qeinfo_t info;
        qeinfo_init(&info);
        if (qeinfo_db_find(id, &info) == 1)
            loaded.push_back(std::string(id) + " " + std::to_string(info.status) + " " +
                             std::to_string(static_cast<long>(info.startsecs)) + " " + vbuf_notnull(&info.username));
        qeinfo_destroy(&info);
    }
    qeinfo_db_shutdown();
}

void load_keyword_entries()
{
    kwstore_db_init();
    pbuf_t* found = kwstore_db_get("+4670555", "+4670666", nullptr, 1);
    for (int i = 0; found != nullptr && i < pbuf_size(found); i++) {
        auto* e = static_cast<kwentry_t*>(pbuf_getat(found, i));
        loaded.push_back(std::string(e->qeid_s) + " " + vbuf_notnull(e->kw) + " " + vbuf_notnull(e->dest_out) + " " +
                         std::to_string(e->dlr) + " " + std::to_string(static_cast<long>(e->sent_at)));
    }
    pbuf_free(found);
    kwstore_db_shutdown();
}

// The connector state store belongs to the connector layer: its record is
// read here with the store codec under the connector's name.
void load_connector_state(kv_kind_t kind)
{
    kv_t* kv = kv_open(kind, "connectorstate", KV_NOCREATE);
    vbuf_t record;
    vbuf_init0(&record);
    connectorstate_t state = {};
    if (kv_get(kv, "smsc-a", 6, &record) == 1 &&
        storage_unpack_connectorstate(record.ptr, static_cast<int>(record.len), &state) == 0)
        loaded.push_back("smsc-a " + std::to_string(state.flags));
    vbuf_freeptr(&record);
    kv_close(kv);
}

class StoreFixtureTest : public StoreTest, public ::testing::WithParamInterface<backend_t> {};

// Files written by an earlier build of every store load unchanged, with
// either back end.
TEST_P(StoreFixtureTest, EarlierFilesLoad)
{
    const bool tc = GetParam() == BACKEND_TC;
    const kv_kind_t kind = tc ? KV_TC_HASH : KV_LEVELDB;
    struct Case {
        const char* label;
        const char* name;
        const char* tc_file;
        std::function<void()> load;
        std::vector<std::string> expected;
    } cases[] = {
        {"keyword sessions", KWSESSION_DB_NAME, "kwsession.hdb",
         [&] {
             kwsession_db_setbackend(GetParam());
             load_keyword_sessions();
         },
         {"+4670111>+4670222 3600 16"}},
        {"pool sessions", SAT_DB_NAME, "sat.hdb",
         [&] {
             sat_db_setbackend(GetParam());
             load_pool_sessions();
         },
         {"pool-a +4670900>+4670444 +4670333 1"}},
        {"message status", QEINFO_DB_NAME, "qeinfo.bdb",
         [&] {
             qeinfo_db_setbackend(GetParam());
             load_statuses();
         },
         {"4001 2 1000 alice", "4002 5 1000 bob", "4003 1 1000 carol"}},
        {"keyword store", KWSTORE_DB_NAME, "kwstore-1.hdb",
         [&] {
             kwstore_db_setbackend(GetParam());
             load_keyword_entries();
         },
         {"5001 in-1 +4670666 1 1000"}},
        {"connector state", "connectorstate", "connectorstate.hdb", [&] { load_connector_state(kind); },
         {"smsc-a 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        install_fixture_file(tc, c.name, c.tc_file);
        loaded.clear();
        c.load();
        EXPECT_EQ(loaded, c.expected);
    }
}

// A record that does not decode, among good ones, is skipped with a
// warning; the good records load all the same.
TEST_P(StoreFixtureTest, DamagedRecordIsSkippedWithAWarning)
{
    const bool tc = GetParam() == BACKEND_TC;
    struct Case {
        const char* label;
        const char* name;
        std::function<void()> load;
        std::string expected;
    } cases[] = {
        {"keyword sessions", KWSESSION_DB_NAME,
         [&] {
             kwsession_db_setbackend(GetParam());
             load_keyword_sessions();
         },
         "+4670111>+4670222 3600 16"},
        {"pool sessions", SAT_DB_NAME,
         [&] {
             sat_db_setbackend(GetParam());
             load_pool_sessions();
         },
         "pool-a +4670900>+4670444 +4670333 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        install_fixture(tc, c.name);
        kv_t* kv = kv_open(tc ? KV_TC_HASH : KV_LEVELDB, c.name, KV_NOCREATE);
        ASSERT_NE(kv, nullptr);
        const std::string key(16, '\x7f');
        const std::string junk = "bad";
        ASSERT_EQ(kv_put(kv, key.data(), key.size(), junk.data(), junk.size()), 0);
        kv_close(kv);
        zektest::LogSink log;
        loaded.clear();
        c.load();
        EXPECT_EQ(loaded, std::vector<std::string>{c.expected});
        EXPECT_EQ(log.count("WARNING"), 1) << log.text();
        EXPECT_NE(log.text().find("damaged"), std::string::npos) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreFixtureTest, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto& info) { return info.param == BACKEND_TC ? "TokyoCabinet" : "LevelDB"; });

}  // namespace

namespace {

// What the table test below loads back from a store, by record name.
std::vector<std::string> found;

connector_t* const kNoConnector = nullptr;

// One store through its own interface: records named 0 to 3 are saved,
// the store drops some its own way, then records 4 to 7 are saved by four
// threads at once; load gives the names a fresh opening finds.
struct StoreRow {
    const char* label;
    const char* name;      // the store's database name
    kv_kind_t tc_kind;     // its Tokyo Cabinet file
    const char* tc_name;   // and that file's name
    int tc_flags;
    std::function<void(backend_t)> choose;
    std::function<int()> open;
    std::function<void()> close;
    std::function<void(int)> save;
    std::function<void()> drop;
    std::function<void()> load;
    std::vector<std::string> kept;
    std::string damaged_key;
    std::string damaged_value = "bad";
};

static_assert(QE_KEY_STATUS < 255, "a one-byte field key");
// A status field cut short: its key and one of its four bytes.
const std::string kCutStatus = std::string(1, static_cast<char>(QE_KEY_STATUS)) + "x";

std::string qe_id(int i) { return "100" + std::to_string(i); }

std::map<int, QE*> saved_qes;
std::map<int, dlr_t*> saved_reports;
std::map<int, kwsession_t*> saved_sessions;
std::map<int, satentry_t*> saved_loans;
satpool_t table_pool = {};
std::mutex saved_lock;

template <typename T> void keep_saved(std::map<int, T*>& saved, int i, T* record)
{
    std::lock_guard<std::mutex> guard(saved_lock);
    saved[i] = record;
}

void forget_saved()
{
    for (auto& [i, qe] : saved_qes)
        qe_free2(qe, 0);
    for (auto& [i, d] : saved_reports)
        dlr_free(d);
    for (auto& [i, s] : saved_sessions)
        kwsession_free2(s, 0);
    for (auto& [i, e] : saved_loans)
        satentry_free(e);
    saved_qes.clear();
    saved_reports.clear();
    saved_sessions.clear();
    saved_loans.clear();
}

int load_qe(QE* qe, const char*, void*)
{
    found.push_back(qe_id_s(qe));
    qe_free2(qe, 0);
    return 0;
}

std::vector<StoreRow> store_rows()
{
    return {
        {"queue entries", QE_DB_NAME, KV_TC_HASH, QE_DB_NAME, 0, qe_db_setbackend, qe_db_init, qe_db_shutdown,
         [](int i) {
             QE* qe = qe_create();
             qe_option_add(qe, QE_KEY_ID, qe_id(i).c_str());
             qe_set_id_text(qe, qe_id_i(qe), qe_id(i).c_str());
             qe_option_add(qe, QE_KEY_MESSAGE, "text");
             EXPECT_EQ(qe_db_save(kNoConnector, qe, nullptr), 0);
             keep_saved(saved_qes, i, qe);
         },
         [] { EXPECT_EQ(qe_db_remove(saved_qes[1]), 0); },
         [] { qe_db_loadall_with(load_qe, nullptr); }, {"1000", "1002", "1003", "1004", "1005", "1006", "1007"}, "1009"},
        {"delivery reports", DLR_DB_NAME, KV_TC_HASH, DLR_DB_NAME, 0, dlr_db_setbackend, dlr_db_init, dlr_db_shutdown,
         [](int i) {
             auto* d = static_cast<dlr_t*>(zek_calloc(1, sizeof(dlr_t)));
             d->id = xstrdup(("200" + std::to_string(i)).c_str());
             d->expires = 4102444800;
             d->connectorname = xstrdup("smsc-a");
             EXPECT_EQ(dlr_db_save(d), 0);
             keep_saved(saved_reports, i, d);
         },
         [] { EXPECT_EQ(dlr_db_remove(saved_reports[1]), 0); },
         [] {
             dlr_db_hooks_t hooks = {};
             hooks.cache_from_load = [](dlr_t* d) {
                 found.push_back(d->id);
                 dlr_free(d);
             };
             dlr_db_hooks_install(&hooks);
             dlr_db_loadall(0);
         },
         {"2000", "2002", "2003", "2004", "2005", "2006", "2007"}, "2009"},
        {"keyword sessions", KWSESSION_DB_NAME, KV_TC_HASH, KWSESSION_DB_NAME, 0, kwsession_db_setbackend,
         kwsession_db_init, kwsession_db_shutdown,
         [](int i) {
             kwsession_t* s = kwsession_create(("+4670" + std::to_string(i)).c_str(), "+4670222");
             s->expires = 4102444800;
             EXPECT_EQ(kwsession_db_save(s), 0);
             keep_saved(saved_sessions, i, s);
         },
         [] { EXPECT_EQ(kwsession_db_remove(saved_sessions[1]), 0); },
         [] {
             kwsession_db_hooks_t hooks = {};
             hooks.add_entry = [](kwsession_t* s) {
                 found.push_back(vbuf_notnull(&s->sourceaddr));
                 kwsession_free2(s, 0);
                 return 0;
             };
             kwsession_db_hooks_install(&hooks);
             kwsession_db_loadall();
         },
         {"+46700", "+46702", "+46703", "+46704", "+46705", "+46706", "+46707"}, std::string(16, '\x7f')},
        {"pool sessions", SAT_DB_NAME, KV_TC_HASH, SAT_DB_NAME, 0, sat_db_setbackend, sat_db_init, sat_db_shutdown,
         [](int i) {
             satentry_t* e = satentry_create();
             e->expire = 4102444800;
             vbuf_append(&e->sourceaddr, ("+4670" + std::to_string(i)).c_str());
             vbuf_append(&e->sat_sourceaddr, ("+4690" + std::to_string(i)).c_str());
             vbuf_append(&e->destaddr, "+4670444");
             e->uuid[0] = static_cast<unsigned char>(i + 1);
             vbuf_t data;
             vbuf_init0(&data);
             storage_pack_sat(&data, e, "+4670444", "pool-a");
             EXPECT_EQ(sat_db_save_data(e, &data), 0);
             vbuf_freeptr(&data);
             keep_saved(saved_loans, i, e);
         },
         [] { sat_db_remove_entry(saved_loans[1]); },
         [] {
             table_pool.name = const_cast<char*>("pool-a");
             sat_db_hooks_t hooks = {};
             hooks.find_pool = [](const char* name) { return std::string(name) == "pool-a" ? &table_pool : nullptr; };
             hooks.add_entry = [](satpool_t*, const char*, satentry_t* e, time_t) {
                 found.push_back(vbuf_notnull(&e->sourceaddr));
                 satentry_free(e);
                 return 0;
             };
             sat_db_install_hooks(&hooks);
             sat_db_loadall();
         },
         {"+46700", "+46702", "+46703", "+46704", "+46705", "+46706", "+46707"}, std::string(16, '\x7f')},
        {"message status", QEINFO_DB_NAME, KV_TC_BTREE, QEINFO_DB_NAME, KV_ORDER_BY_LENGTH, qeinfo_db_setbackend,
         qeinfo_db_init, qeinfo_db_shutdown,
         [](int i) {
             QE* qe = qe_create();
             qe_set_id_text(qe, 0, ("300" + std::to_string(i)).c_str());
             qe_option_add(qe, QE_KEY_ID, qe_id_s(qe));
             EXPECT_EQ(qeinfo_db_update(qe, i + 1), 0);
             qe_free2(qe, 0);
         },
         [] { qeinfo_db_trim(3, 100); },
         [] {
             for (const char* id : {"3000", "3001", "3002", "3003", "3004", "3005", "3006", "3007", "3009"}) {
                 qeinfo_t info;
                 qeinfo_init(&info);
                 if (qeinfo_db_find(id, &info) == 1)
                     found.push_back(id);
                 qeinfo_destroy(&info);
             }
         },
         {"3001", "3002", "3003", "3004", "3005", "3006", "3007"}, "3009", kCutStatus},
        {"keyword store", KWSTORE_DB_NAME, KV_TC_HASH, "kwstore-1", 0, kwstore_db_setbackend, kwstore_db_init,
         kwstore_db_shutdown,
         [](int i) {
             vbuf_t key;
             vbuf_init0(&key);
             kwstore_build_key(&key, ("+4670" + std::to_string(i)).c_str(), "+4670666", 1);
             kwentry_t* e = kwentry_create_with_key(vbuf_notnull(&key));
             e->kw = vbuf_createbuf("in");
             EXPECT_EQ(kwstore_db_add(e, nullptr), 0);
             kwentry_free(e);
             vbuf_freeptr(&key);
         },
         [] { kwstore_db_remove("+46701", "+4670666", nullptr, 1); },
         [] {
             for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
                 const std::string source = "+4670" + std::to_string(i);
                 pbuf_t* list = kwstore_db_get(source.c_str(), "+4670666", nullptr, 1);
                 if (list != nullptr)
                     found.push_back(source);
                 pbuf_free(list);
             }
         },
         {"+46700", "+46702", "+46703", "+46704", "+46705", "+46706", "+46707"}, "+46709-+4670666"},
    };
}

class EveryStoreTest : public StoreTest, public ::testing::WithParamInterface<backend_t> {
protected:
    static void SetUpTestSuite()
    {
        vbuf_init_cache();
        xlp_init_options();
    }
    static void TearDownTestSuite() { xlp_options_shutdown(); }
    void TearDown() override
    {
        forget_saved();
        StoreTest::TearDown();
    }
    std::vector<std::string> load(const StoreRow& row)
    {
        found.clear();
        EXPECT_EQ(row.open(), 0);
        row.load();
        row.close();
        std::sort(found.begin(), found.end());
        return found;
    }
    static int warnings(const zektest::LogSink& log)
    {
        return log.count("WARNING") + log.count("WARNING", "dlr") + log.count("WARNING", "sat");
    }
};

// Every store through its own interface on either back end: saved
// records, those saved at once by several threads too, survive a close
// and reopen, a record the store dropped stays gone, and a damaged record among them is skipped with a warning while
// the rest load.
TEST_P(EveryStoreTest, SavesDropsReopensAndSkipsADamagedRecord)
{
    const bool tc = GetParam() == BACKEND_TC;
    for (const StoreRow& row : store_rows()) {
        SCOPED_TRACE(std::string(row.label) + (tc ? " on Tokyo Cabinet" : " on LevelDB"));
        row.choose(GetParam());
        ASSERT_EQ(row.open(), 0);
        for (int i = 0; i < 4; i++)
            row.save(i);
        row.drop();
        std::vector<std::thread> savers;
        for (int i = 4; i < 8; i++)
            savers.emplace_back([&row, i] { row.save(i); });
        for (auto& t : savers)
            t.join();
        row.close();
        EXPECT_EQ(load(row), row.kept);

        kv_t* kv = tc ? kv_open(row.tc_kind, row.tc_name, KV_NOCREATE | row.tc_flags)
                      : kv_open(KV_LEVELDB, row.name, KV_NOCREATE);
        ASSERT_NE(kv, nullptr);
        ASSERT_EQ(kv_put(kv, row.damaged_key.data(), row.damaged_key.size(), row.damaged_value.data(),
                         row.damaged_value.size()),
                  0);
        kv_close(kv);
        zektest::LogSink log;
        EXPECT_EQ(load(row), row.kept);
        EXPECT_GE(warnings(log), 1) << log.text();
        forget_saved();
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, EveryStoreTest, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto& info) { return info.param == BACKEND_TC ? "TokyoCabinet" : "LevelDB"; });

}  // namespace
