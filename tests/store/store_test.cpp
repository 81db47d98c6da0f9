#include "store/store.h"

#include <gtest/gtest.h>

#include <string>

#include "base/mem.h"
#include "base/pool.h"
#include "store/qedb.h"
#include "store/qeinfodb.h"
#include "store/satdb.h"
#include "store/sctsdb.h"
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
    // A service as the service client registers one for a SERVICE section.
    service_t* add_service(const std::string& name)
    {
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
