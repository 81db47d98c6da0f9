/*
 * Moves connector, plug-in, pool and general settings between a MariaDB database and text files
 * under "dbconfig", in both directions, and checks what is left behind. A test fills the cfg_
 * tables through sql(), exports them with load() or dynconf_update_connectors(), and then reads
 * the files, the directory entries and the rows. The import tests go the other way: a ConfBuilder
 * configuration is stored by dynconf_init_dbconfig() and the tables are queried. The code under
 * test finds its database and directory through the globals globalprofile, globalprofile_schema
 * and zekdir, so the fixture must set them before a test body runs.
 */
#include "db/dbconfig.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "base/pool.h"
#include "base/util.h"
#include "db/db.h"
#include "db/db_mysql.h"
#include "model/conffile.h"
#include "support/confbuilder.h"
#include "support/mariadb.h"

namespace {

using zektest::ConfBuilder;
using zektest::MariaDb;

// The script runs in an empty database, at the start of a test and again between the cases of
// RefusedExportsLeaveNothing. Two details carry tests: the option value holds only 32 characters,
// which FailedImportKeepsTheStoredOptions exceeds, and the unique key on zeksystem allows one row
// for a key, so storing it again has to replace the value.
constexpr const char* kSchema = R"SQL(
CREATE TABLE cfg_general (keyname VARCHAR(64), value VARCHAR(255), keyorder INT DEFAULT 0, updated DATETIME);
CREATE TABLE cfg_connectors (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), note TEXT,
  connector_order INT DEFAULT 0, disabled INT DEFAULT 0, updated DATETIME);
CREATE TABLE cfg_connectoroptions (connectorid INT, keyorder INT, keyname VARCHAR(64), value VARCHAR(32),
  note TEXT, disabled INT DEFAULT 0, updated DATETIME);
CREATE TABLE cfg_plugins (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), instances INT, `offset` INT,
  library VARCHAR(255), config VARCHAR(255), dbprofile VARCHAR(64), note TEXT, disabled INT DEFAULT 0,
  updated DATETIME);
CREATE TABLE cfg_satpools (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), threaded INT DEFAULT 0,
  quoted_reply INT DEFAULT 0, ignore_destaddr INT DEFAULT 0, random INT DEFAULT 0, expire INT DEFAULT 0,
  addressrange VARCHAR(255), softfail INT DEFAULT 0, note TEXT, disabled INT DEFAULT 0, updated DATETIME);
CREATE TABLE zeksystem (keyname VARCHAR(64) NOT NULL, value VARCHAR(255), UNIQUE KEY idx_zeksystem_keyname (keyname));
)SQL";

// Gives each test a new database and a new temporary directory. The helpers return plain strings,
// so that a test can compare names, files and rows directly.
class DbConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZEK_REQUIRE_MARIADB(own_.db);
        own_.create("zekdbc_");
        sql(kSchema);
        saved_zekdir_ = zekdir;
        // The global only borrows this pointer, so TearDown puts the old one back while dir_ still
        // exists.
        zekdir = const_cast<char*>(dir_.path().c_str());
        dynconf3_init();
        pool_set_wait_interval(50);
        db_add_registrar(0, "MYSQL", db_mysql_register);
        db_install();
        ConfBuilder conf;
        own_.add_profile(conf, "p");
        ASSERT_EQ(db_createall(conf.get()), 0);
        globalprofile = db_findprofile("p");
        // The exporter chooses columns by this number, not by looking at the table.
        // ExportOfTheTables lowers it to 43 and 44 for single cases.
        globalprofile_schema = 46;
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp stopped early. Without a server nothing was
        // set up, and the calls below would work on state that was never made.
        if (!own_.db.available)
            return;
        pools_shutdown();
        db_destroy();
        db_clear_registrars();
        dynconf3_hooks_install(nullptr);
        dynconf3_destroy();
        pool_set_wait_interval(1000);
        globalprofile_schema = -1;
        zekdir = saved_zekdir_;
        own_.drop();
    }

    void server(const std::string& text) const { own_.server(text); }
    std::string sql(const std::string& text) const { return own_.sql(text); }

    /* Exports; the export's name, and its result in *rc. */
    std::string load(int* rc)
    {
        vbuf_t name;
        vbuf_init0(&name);
        *rc = dynconf_load_from_db(&name);
        // Pointer and length are passed together, so a buffer that was never filled becomes "" and
        // the tests can compare the name without a null check.
        std::string text(vbuf_notnull(&name), static_cast<size_t>(vbuf_length(&name)));
        vbuf_freeptr(&name);
        return text;
    }
    std::string exported(const std::string& name, const char* file) const
    {
        return zektest::read_file(dir_.file("dbconfig/" + name + "/" + file));
    }
    /* Everything under "dbconfig" but the links. */
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code the iterator does not throw when "dbconfig" is missing; it is then
        // at its end and the result is empty. The order of a directory is unspecified, which does
        // no harm as the tests expect at most one name.
        for (const auto& e : std::filesystem::directory_iterator(dir_.file("dbconfig"), ec))
            if (!e.is_symlink())
                names.push_back(e.path().filename());
        return names;
    }

    zektest::OwnDatabase own_;
    zektest::TempDir dir_{"zek-dbconfig"};
    char* saved_zekdir_ = nullptr;
};

/* Rows of one connector with a note of two lines, two options, a NULL
 * value, and a disabled option and connector. */
constexpr const char* kConnectorRows =
    "INSERT INTO cfg_connectors (id, name, note, connector_order, updated) VALUES "
    "(1, 'smpp-out', 'first line\\nsecond line', 1, '2024-05-03 14:22:07'),"
    "(2, 'off', '', 2, '2024-05-03 10:00:00');"
    "UPDATE cfg_connectors SET disabled=1 WHERE id=2;"
    "INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value, note, updated) VALUES "
    "(1, 1, 'PROTOCOL', 'SMPP', 'the protocol', '2024-05-01 00:00:00'),"
    "(1, 2, 'KEEPALIVE', NULL, NULL, '2024-05-01 00:00:00'),"
    "(1, 3, 'UNUSED', 'x', NULL, '2024-05-01 00:00:00'),"
    "(2, 1, 'PROTOCOL', 'UCP', NULL, '2024-05-01 00:00:00');"
    "UPDATE cfg_connectoroptions SET disabled=1 WHERE keyname='UNUSED';";

TEST_F(DbConfigTest, ExportOfTheTables)
{
    struct Case {
        const char* label;
        const char* rows;
        int schema;
        const char* file;
        std::string expected; /* the file's text; "" when not written */
    };
    // In the connector case the two-line note becomes two "# " lines, the NULL value leaves the
    // bare key KEEPALIVE, and the option UNUSED and the connector "off" are missing because they
    // are disabled. NODEID has keyorder 1 and so comes before LOGLEVEL, although it is inserted
    // second. The plug-in's offset 0 and its NULL config give no line. The two pool cases store
    // the same row and differ only in the schema number: 44 writes SOFTFAIL, 43 does not.
    const Case cases[] = {
        {"connector with notes, NULL value and disabled rows", kConnectorRows, 46, "connectors.cfg",
         "# first line\n# second line\nCONNECTOR smpp-out <\n# the protocol\nPROTOCOL=SMPP\nKEEPALIVE\n>\n\n"},
        {"general keys in order", "INSERT INTO cfg_general VALUES ('LOGLEVEL','DEBUG',2,'2024-01-01 00:00:00'),"
                                  "('NODEID','3',1,'2024-01-01 00:00:00')",
         46, "general.cfg", "NODEID=3\nLOGLEVEL=DEBUG\n"},
        {"plug-in", "INSERT INTO cfg_plugins (name, instances, `offset`, library, note, updated) VALUES "
                    "('rt', 2, 0, 'lib/rt.so', 'routing', '2024-01-01 00:00:00')",
         46, "plugins.cfg", "# routing\nPLUGIN rt <\nINSTANCES=2\nLIBRARY=lib/rt.so\n>\n\n"},
        {"pool with softfail at schema 44",
         "INSERT INTO cfg_satpools (name, threaded, expire, addressrange, softfail, updated) VALUES "
         "('pool', 1, 60, '100-199', 1, '2024-01-01 00:00:00')",
         44, "satpools.cfg", "SATPOOL pool <\nTHREADED\nEXPIRE=60\nADDRESSRANGE=100-199\nSOFTFAIL\n>\n\n"},
        {"pool without softfail at schema 43",
         "INSERT INTO cfg_satpools (name, threaded, expire, addressrange, softfail, updated) VALUES "
         "('pool', 1, 60, '100-199', 1, '2024-01-01 00:00:00')",
         43, "satpools.cfg", "SATPOOL pool <\nTHREADED\nEXPIRE=60\nADDRESSRANGE=100-199\n>\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sql("DELETE FROM cfg_general; DELETE FROM cfg_connectors; DELETE FROM cfg_connectoroptions;"
            "DELETE FROM cfg_plugins; DELETE FROM cfg_satpools;");
        sql(c.rows);
        // Four of the cases share the time 2024-01-01 00:00:00 and so the same directory name. An
        // export left by the case before would be used again as it is, with the wrong contents.
        std::filesystem::remove_all(dir_.file("dbconfig"));
        globalprofile_schema = c.schema;
        // Begins with a value that no case expects, so a result that is never stored fails the
        // check.
        int rc = -2;
        std::string name = load(&rc);
        EXPECT_EQ(rc, 0);
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(exported(name, c.file), c.expected);
        EXPECT_EQ(entries(), std::vector<std::string>{name}) << "one export, no temporary directory";
    }
}

// The newest time in the rows is 14:22:07 on 3 May 2024, in connector 1; the options are two days
// older. The name is therefore 2024-05-03_14:22:07.
TEST_F(DbConfigTest, DirectoryIsNamedAfterTheNewestUpdate)
{
    sql(kConnectorRows);
    int rc = -2;
    std::string name = load(&rc);
    EXPECT_EQ(rc, 0);
    char expected[32];
    struct tm tm = {};
    tm.tm_year = 124, tm.tm_mon = 4, tm.tm_mday = 3, tm.tm_hour = 14, tm.tm_min = 22, tm.tm_sec = 7;
    // Lets mktime() work out whether summer time applies. With 0 the hour would move from 14 to 15
    // in a zone that has summer time in May.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    strftime(expected, sizeof expected, "%Y-%m-%d_%H:%M:%S", localtime(&t));
    EXPECT_EQ(name, expected);
    struct stat st = {};
    ASSERT_EQ(stat(dir_.file("dbconfig").c_str(), &st), 0);
    // Both the parent and the export itself must be open to their owner alone; the mask removes
    // the file type bits before the comparison.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(dir_.file("dbconfig/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    /* Unchanged `updated`: the export is used again as it is. */
    sql("UPDATE cfg_connectoroptions SET value='UCP' WHERE keyname='PROTOCOL' AND connectorid=1");
    EXPECT_EQ(load(&rc), name);
    // The row now says UCP but the file still says SMPP, so a change that leaves `updated` alone
    // does not reach the export.
    EXPECT_NE(exported(name, "connectors.cfg").find("PROTOCOL=SMPP"), std::string::npos);
    /* A newer row makes a new export. */
    sql("UPDATE cfg_connectoroptions SET updated='2025-01-01 00:00:00' WHERE keyname='PROTOCOL' AND connectorid=1");
    // Only an option row got the new time, while its connector still has the one from 2024. The
    // times of both tables therefore count for the name.
    std::string newer = load(&rc);
    EXPECT_NE(newer, name);
    EXPECT_NE(exported(newer, "connectors.cfg").find("PROTOCOL=UCP"), std::string::npos);
}

// Having nothing to export is a success with an empty name, so a caller has to look at the name as
// well as at the result.
TEST_F(DbConfigTest, EmptyTablesGiveNoName)
{
    int rc = -2;
    EXPECT_EQ(load(&rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(entries().empty());
}

TEST_F(DbConfigTest, RefusedExportsLeaveNothing)
{
    struct Case {
        const char* label;
        const char* rows;
        int rc;
    };
    // The files are read line by line, so the value "x\nDBCONFIG=0" would turn into a second
    // setting, and the plug-in name would close its own header and start another section. The
    // failing query needs the extra general row, because without any row there would be nothing to
    // export. A missing table gives a different code from a refused value, and the test keeps the
    // two apart.
    const Case cases[] = {
        {"line break in a value", "INSERT INTO cfg_general VALUES ('SERVERNAME','x\\nDBCONFIG=0',1,NOW())", -1},
        {"carriage return in a key", "INSERT INTO cfg_general VALUES ('A\\rB','x',1,NOW())", -1},
        {"bracket in a section name",
         "INSERT INTO cfg_plugins (name, library, updated) VALUES ('a >\\nPLUGIN b', 'x', NOW())", -1},
        {"query that fails", "ALTER TABLE cfg_plugins DROP COLUMN config; INSERT INTO cfg_general VALUES "
                             "('A','x',1,NOW())",
         -1},
        {"table that cannot be read", "DROP TABLE cfg_satpools", DBCONFIG_NO_DATABASE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sql(c.rows);
        int rc = 0;
        EXPECT_EQ(load(&rc), "");
        EXPECT_EQ(rc, c.rc);
        EXPECT_TRUE(entries().empty()) << "a refused export leaves no directory";
        // Two cases change the table layout, so deleting rows would not be enough for the next
        // one. Dropping the database also leaves the session with none selected, hence the USE
        // before the schema.
        sql("DROP DATABASE " + own_.name + "; CREATE DATABASE " + own_.name + "; USE " + own_.name + ";" + kSchema);
    }
}

// Without a profile the export reports its own code for a missing database, while the import
// answers with a plain -1.
TEST_F(DbConfigTest, NoGlobalProfile)
{
    globalprofile = nullptr;
    int rc = 0;
    EXPECT_EQ(load(&rc), "");
    EXPECT_EQ(rc, DBCONFIG_NO_DATABASE);
    ConfBuilder conf;
    EXPECT_EQ(dynconf_init_dbconfig(conf.get()), -1);
}

/* Creation that works once the export has the connector "good". */
int create_calls = 0;
// Returns 0 for success and 1 for failure, depending only on the configuration it is handed. The
// counter tells a first success from one that needed the fallback.
int create_needs_good(dynconf3_t* conf, int, int, int)
{
    create_calls++;
    return dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "good") != nullptr ? 0 : 1;
}

TEST_F(DbConfigTest, LastokIsTheFallback)
{
    ConfBuilder conf;
    // The node id becomes the end of the key in zeksystem, here dbconfig_lastok_3.
    conf.number(CONF_DBCONFIG, 1).number(CONF_NODEID, 3);
    sql("INSERT INTO cfg_connectors (id, name, updated) VALUES (1, 'good', '2024-01-01 00:00:00');"
        "INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value, updated) VALUES "
        "(1, 1, 'PROTOCOL', 'SMPP', '2024-01-01 00:00:00')");
    create_calls = 0;
    EXPECT_EQ(dynconf_update_connectors(conf.get(), 0, 0, 1, create_needs_good), 0);
    EXPECT_EQ(create_calls, 1);
    char target[64] = {};
    // readlink() adds no terminating zero. The array starts zeroed and one byte is held back, so
    // the target is always a proper string.
    ASSERT_GT(readlink(dir_.file("dbconfig/lastok").c_str(), target, sizeof target - 1), 0);
    std::string good = target;
    // The link holds the bare export name, the same text as the row, so either can be used to find
    // the export under "dbconfig".
    EXPECT_EQ(sql("SELECT keyname, value FROM zeksystem"), "dbconfig_lastok_3\t" + good + "\n");

    /* A newer export whose connectors cannot be created: "lastok" is read
     * and the connectors are created again. */
    sql("UPDATE cfg_connectors SET name='bad', updated='2024-06-01 00:00:00'");
    // A new configuration is needed here: the first one already contains the section "good", and
    // the creation could succeed without the fallback.
    ConfBuilder fresh;
    fresh.number(CONF_DBCONFIG, 1);
    create_calls = 0;
    EXPECT_EQ(dynconf_update_connectors(fresh.get(), 0, 0, 1, create_needs_good), 0);
    // The first call sees only "bad" and returns 1; the second comes after "lastok" was read,
    // finds "good" and returns 0.
    EXPECT_EQ(create_calls, 2);
    ASSERT_GT(readlink(dir_.file("dbconfig/lastok").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), good) << "lastok still names the working export";
}

// With the export switched off, the callback's 1 is passed on as it is, and there is no second
// attempt.
TEST_F(DbConfigTest, WithoutDbconfigOnlyCreates)
{
    ConfBuilder conf;
    create_calls = 0;
    EXPECT_EQ(dynconf_update_connectors(conf.get(), 0, 0, 1, create_needs_good), 1);
    EXPECT_EQ(create_calls, 1);
    EXPECT_TRUE(entries().empty());
}

// Node id 0 counts as no id and adds nothing to the key. Each case stores two names, and the query
// must return just the second, which shows that the row is replaced.
TEST_F(DbConfigTest, SystemRowWithAndWithoutNodeid)
{
    struct Case {
        const char* label;
        long nodeid;
        const char* key;
    };
    for (const Case& c : {Case{"no node id", 0, "dbconfig_lastok"}, Case{"node 7", 7, "dbconfig_lastok_7"}}) {
        SCOPED_TRACE(c.label);
        ConfBuilder conf;
        conf.number(CONF_NODEID, c.nodeid);
        dynconf3_update_dbconfig(conf.get(), "2024-01-01_00:00:00");
        dynconf3_update_dbconfig(conf.get(), "2024-02-02_00:00:00");
        EXPECT_EQ(sql(std::string("SELECT value FROM zeksystem WHERE keyname='") + c.key + "'"),
                  "2024-02-02_00:00:00\n");
    }
}

TEST_F(DbConfigTest, InitDbconfigTwiceKeepsOneCopy)
{
    // The paths below begin with zekdir. The import cuts that prefix off, so lib/rt.so is stored
    // and the rows do not depend on where the directory is.
    std::string prefix = dir_.path() + "/";
    ConfBuilder conf;
    conf.section(CONF_SECTION_CONNECTOR, "smpp-out")
        .text(CONF_CONNECTOR_PROTOCOL, "SMPP")
        .number(CONF_CONNECTOR_DEFAULT_DLR, 2)
        .text(CONF_CONNECTOR_RETRYSCHEME, (prefix + "retry.txt").c_str())
        .end()
        .section(CONF_SECTION_PLUGIN, "rt")
        .text(CONF_PLUGIN_LIBRARY, (prefix + "lib/rt.so").c_str())
        .end()
        .section(CONF_SECTION_SATPOOL, "pool")
        .number(CONF_SAT_THREADED, 1)
        .text(CONF_SAT_ADDRESSRANGE, "100-199")
        .end();
    EXPECT_EQ(dynconf_init_dbconfig(conf.get()), 0);
    EXPECT_EQ(dynconf_init_dbconfig(conf.get()), 0);
    // The id is still 1 after the second import. A connector that was deleted and inserted again
    // would have taken the next number.
    EXPECT_EQ(sql("SELECT id, name FROM cfg_connectors"), "1\tsmpp-out\n");
    // Options are numbered from 1 in the importer's own order, not in the order of the calls
    // above, where PROTOCOL comes first.
    EXPECT_EQ(sql("SELECT keyorder, keyname, value FROM cfg_connectoroptions ORDER BY keyorder"),
              "1\tDEFAULT_DLR\t2\n2\tPROTOCOL\tSMPP\n3\tRETRYSCHEME\tretry.txt\n");
    // Neither the instances nor the offset was set, so 1 and 0 are the defaults that the import
    // writes.
    EXPECT_EQ(sql("SELECT name, instances, `offset`, library FROM cfg_plugins"), "rt\t1\t0\tlib/rt.so\n");
    EXPECT_EQ(sql("SELECT name, threaded, addressrange FROM cfg_satpools"), "pool\t1\t100-199\n");
}

TEST_F(DbConfigTest, FailedImportKeepsTheStoredOptions)
{
    ConfBuilder first;
    first.section(CONF_SECTION_CONNECTOR, "smpp-out").text(CONF_CONNECTOR_PROTOCOL, "SMPP").end();
    EXPECT_EQ(dynconf_init_dbconfig(first.get()), 0);
    ConfBuilder second;
    // This text has 36 characters and the column takes 32, so the insert fails after the old
    // options were deleted in the same transaction.
    second.section(CONF_SECTION_CONNECTOR, "smpp-out")
        .text(CONF_CONNECTOR_PROTOCOL, "a value longer than the column holds")
        .end();
    // The result is 0 even though this connector was not stored, so it does not tell whether every
    // section went in.
    EXPECT_EQ(dynconf_init_dbconfig(second.get()), 0);
    EXPECT_EQ(sql("SELECT keyname, value FROM cfg_connectoroptions"), "PROTOCOL\tSMPP\n")
        << "a failed insert rolls its deletion back";
}

} // namespace
