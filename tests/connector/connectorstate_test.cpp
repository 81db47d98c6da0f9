// The connector state store on both back ends: the force-close mark
// survives closing and reopening the store, clearing it removes the key,
// and an old hash file is read under LevelDB and deleted once empty. The
// files are checked with independent readers (tchmgr, python3-plyvel).
#include "connector/connectorstate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/vbuf.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "store/spooltest.h"
#include "store/storage.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

::testing::Environment* const connector_env = zektest::add_environment(new zektest::ConnectorEnvironment);

bool forced(connector_t* c) { return (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_FORCED_CLOSE) != 0; }

// The packed record of a state, as hexadecimal text for tchmgr.
std::string record_hex(int flags)
{
    connectorstate_t state = {flags};
    vbuf_t record;
    vbuf_init0(&record);
    storage_pack_connectorstate(&record, &state);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < record.len; i++) {
        auto byte = static_cast<unsigned char>(record.ptr[i]);
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    vbuf_freeptr(&record);
    return hex;
}

class ConnectorStateTest : public zektest::SpoolTest {
protected:
    void TearDown() override
    {
        connectorstate_shutdown();
        SpoolTest::TearDown();
    }

    // Force-closes (or reopens) a connector of that name and saves it.
    static void save(const char* name, bool force)
    {
        zektest::Connector c(name);
        if (force)
            connector_setflags(c, 1, CONNECTOR_FLAGBIT_FORCED_CLOSE);
        EXPECT_EQ(connectorstate_save(c), 0) << name;
    }
    // Whether a fresh connector of that name loads as force-closed.
    static bool loads_forced(const char* name)
    {
        zektest::Connector c(name);
        connectorstate_load(c);
        return forced(c);
    }
    // The keys of the LevelDB database, read by python3-plyvel.
    std::string leveldb_keys()
    {
        const char* script =
            "import plyvel, sys\n"
            "db = plyvel.DB(sys.argv[1])\n"
            "print(' '.join(k.decode() + '=' + v.hex() for k, v in db))\n";
        auto r = zektest::run_program({"/usr/bin/python3", "-c", script, spool("leveldb/connectorstate")});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // The keys of the hash file, listed by tchmgr.
    std::string hash_keys()
    {
        auto r = zektest::run_program({"/usr/bin/tchmgr", "list", spool("connectorstate.hdb")});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(ConnectorStateTest, ForcedCloseSurvivesReopeningAndClearingRemovesTheKey)
{
    struct Case {
        const char* label;
        backend_t backend;
    };
    const Case cases[] = {{"Tokyo Cabinet", BACKEND_TC}, {"LevelDB", BACKEND_LEVELDB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(connectorstate_init(c.backend), 0);
        save("smsc-a", true);
        save("smsc-b", false);
        connectorstate_shutdown();

        ASSERT_EQ(connectorstate_init(c.backend), 0);
        EXPECT_TRUE(loads_forced("smsc-a"));
        EXPECT_FALSE(loads_forced("smsc-b"));
        EXPECT_FALSE(loads_forced("smsc-a2")) << "the name is the whole key";
        connectorstate_shutdown();

        std::string keys = c.backend == BACKEND_TC ? hash_keys() : leveldb_keys();
        EXPECT_NE(keys.find("smsc-a"), std::string::npos) << keys;
        EXPECT_EQ(keys.find("smsc-b"), std::string::npos) << "nothing stored without the mark: " << keys;
        if (c.backend == BACKEND_LEVELDB) {
            EXPECT_NE(keys.find("smsc-a=" + record_hex(1)), std::string::npos) << keys;
            EXPECT_FALSE(exists(spool("connectorstate.hdb"))) << "LevelDB makes no hash file";
        }

        ASSERT_EQ(connectorstate_init(c.backend), 0);
        save("smsc-a", false);
        EXPECT_FALSE(loads_forced("smsc-a"));
        connectorstate_shutdown();
        keys = c.backend == BACKEND_TC ? hash_keys() : leveldb_keys();
        EXPECT_EQ(keys.find("smsc-a"), std::string::npos) << "reopening removes the key: " << keys;
    }
}

// An installation that used the hash file keeps its marks after moving to
// LevelDB; the old file goes once its last record is cleared.
TEST_F(ConnectorStateTest, OldHashFileIsReadUnderLevelDbAndDeletedOnceEmpty)
{
    std::string path = spool("connectorstate.hdb");
    ASSERT_EQ(zektest::run_program({"/usr/bin/tchmgr", "create", path}).status, 0);
    ASSERT_EQ(zektest::run_program({"/usr/bin/tchmgr", "put", "-sx", path,
                                    "736d73632d6f6c64", record_hex(1)}).status, 0)
        << "key smsc-old";

    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    EXPECT_TRUE(exists(path)) << "a file with a record stays";
    EXPECT_TRUE(loads_forced("smsc-old"));
    save("smsc-old", false);
    EXPECT_FALSE(exists(path)) << "deleted once its last record was cleared";
    EXPECT_FALSE(loads_forced("smsc-old"));
    save("smsc-other", true);
    EXPECT_TRUE(loads_forced("smsc-other"));
    EXPECT_FALSE(exists(path)) << "never made again under LevelDB";
    connectorstate_shutdown();
    EXPECT_NE(leveldb_keys().find("smsc-other"), std::string::npos);
}

// Files an earlier build wrote (tests/fixtures/store) load on either back
// end, and under LevelDB the old hash file of that build too.
TEST_F(ConnectorStateTest, EarlierFilesLoad)
{
    struct Case {
        const char* label;
        bool hash_file;
        backend_t backend;
    };
    const Case cases[] = {{"hash file", true, BACKEND_TC},
                          {"LevelDB", false, BACKEND_LEVELDB},
                          {"old hash file under LevelDB", true, BACKEND_LEVELDB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(spool("leveldb"));
        std::filesystem::remove(spool("connectorstate.hdb"));
        install_fixture(c.hash_file, "connectorstate");
        ASSERT_EQ(connectorstate_init(c.backend), 0);
        EXPECT_TRUE(loads_forced("smsc-a"));
        EXPECT_FALSE(loads_forced("smsc-b"));
        connectorstate_shutdown();
    }
}

TEST_F(ConnectorStateTest, EmptyOldHashFileIsDeletedAtOpening)
{
    std::string path = spool("connectorstate.hdb");
    ASSERT_EQ(zektest::run_program({"/usr/bin/tchmgr", "create", path}).status, 0);
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    EXPECT_FALSE(exists(path));
}

TEST_F(ConnectorStateTest, MalformedRecordsAndOtherBackEndsAreRefused)
{
    EXPECT_EQ(connectorstate_init(BACKEND_NONE), -1);
    EXPECT_EQ(connectorstate_init(BACKEND_MYSQL), -1);

    std::string path = spool("connectorstate.hdb");
    ASSERT_EQ(zektest::run_program({"/usr/bin/tchmgr", "create", path}).status, 0);
    ASSERT_EQ(zektest::run_program({"/usr/bin/tchmgr", "put", "-sx", path, "736d73632d78", "ffffffff"}).status, 0);
    ASSERT_EQ(connectorstate_init(BACKEND_TC), 0);
    zektest::LogSink log(LOG_INFO);
    EXPECT_FALSE(loads_forced("smsc-x")) << "a record that does not decode starts the connector normally";
    EXPECT_NE(log.text().find("the stored state of connector `smsc-x' (4 bytes) does not decode"), std::string::npos)
        << log.text();
    EXPECT_EQ(connectorstate_save(nullptr), 0);
    connectorstate_load(nullptr);
}

}  // namespace
