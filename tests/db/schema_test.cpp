/*
 * Checks the upgrade of the database layout, first as a list of statements and then on a real
 * MariaDB database. The SchemaSteps test needs no server: it asks for the statements from a given
 * version and compares their text. SchemaTest loads sql/zek.sql, whose layout is the reference,
 * takes parts of it away, and lets zek_upgradeschema() list or apply what is missing. The version
 * is kept in the zekschema row of zeksystem, and a test usually compares columns() from before the
 * damage with columns() after the upgrade.
 */
#include "db/schema.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "base/pbuf.h"
#include "base/pool.h"
#include "db/db.h"
#include "db/db_mysql.h"
#include "model/conffile.h"
#include "support/confbuilder.h"
#include "support/mariadb.h"

namespace {

using zektest::ConfBuilder;

const std::string kScript = std::string(ZEK_SOURCE_DIR) + "/sql/zek.sql";

// The statements an upgrade from a version would run, as text.
std::vector<std::string> statements(int version)
{
    // The list owns its commands and frees them through this callback. The texts are copied into
    // strings before pbuf_free(), so the result outlives the list.
    pbuf_t* list = pbuf_create(64, 64, [](void* c) { db_cmd_free(static_cast<db_cmd_t*>(c)); });
    zek_upgrade_statements(list, nullptr, version);
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(list); i++)
        out.emplace_back(vbuf_tostring(&static_cast<db_cmd_t*>(pbuf_getat(list, i))->sql));
    pbuf_free(list);
    return out;
}

TEST(SchemaSteps, EachStepEndsByStoringTheNextVersion)
{
    const std::string set46 = "UPDATE zeksystem SET value=46 WHERE keyname='zekschema'";
    // 46 is the newest version, so neither it nor a higher number has any steps.
    EXPECT_TRUE(statements(46).empty());
    EXPECT_TRUE(statements(47).empty());
    std::vector<std::string> from40 = statements(40);
    ASSERT_FALSE(from40.empty());
    // The DESCRIBE comes first so that a missing table stops the step before it has changed
    // anything.
    EXPECT_EQ("DESCRIBE zekuser", from40.front());
    EXPECT_EQ(set46, from40.back());
    // -1 means that no version is stored. The row has to be inserted before the UPDATE, which
    // would otherwise match nothing.
    std::vector<std::string> none = statements(-1);
    EXPECT_EQ("INSERT INTO zeksystem(keyname,value) VALUES ('zekschema','0')", none[1]);
    EXPECT_EQ("UPDATE zeksystem SET value=0 WHERE keyname='zekschema'", none[2]);
    // From 15 the stored version becomes 16 twice before 17.
    int sixteen = 0;
    // A comparison adds 0 or 1, so the sum is the number of statements that store 16.
    for (const std::string& s : statements(15))
        sixteen += s == "UPDATE zeksystem SET value=16 WHERE keyname='zekschema'";
    EXPECT_EQ(2, sixteen);
    // An argument that begins with a blank keeps it after the table name.
    EXPECT_EQ("ALTER TABLE zekuser  ADD min_vp INTEGER", statements(37)[1]);
    EXPECT_EQ("ALTER TABLE zekuser ADD valid_sources VARCHAR(255)", statements(45)[1]);
}

// Loads the full script into a new database for each test, so a test begins at version 46 and has
// to take back whatever the upgrade is to add.
class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZEK_REQUIRE_MARIADB(own_.db);
        own_.create("zekschema_");
        // This is a command of the mysql client rather than SQL, and it takes the rest of the line
        // as the file name, so no other statement may follow it.
        sql("source " + kScript);
        dynconf3_init();
        pool_set_wait_interval(50);
        db_add_registrar(0, "MYSQL", db_mysql_register);
        ConfBuilder conf;
        own_.add_profile(conf, "p");
        ASSERT_EQ(db_createall(conf.get()), 0);
        globalprofile = db_findprofile("p");
        ASSERT_NE(nullptr, globalprofile);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp gave up for want of a server, and then there is nothing to
        // take down.
        if (!own_.db.available)
            return;
        pools_shutdown();
        db_destroy();
        db_clear_registrars();
        dynconf3_destroy();
        pool_set_wait_interval(1000);
        // The profiles are gone after db_destroy(), so the pointer must not stay for the next
        // test.
        globalprofile = nullptr;
        globalprofile_schema = -1;
        own_.drop();
    }

    std::string sql(const std::string& text) const { return own_.sql(text); }
    // Changes a row that exists but cannot create one. After the row was deleted this has no
    // effect, which is why the case without a row comes last in TheStartAcceptsOnlyKnownLayouts.
    void store_version(int v) { sql("UPDATE zeksystem SET value='" + std::to_string(v) + "'"); }
    // Throws when the row is missing, since std::stoi() finds no digits in an empty answer.
    int stored() { return std::stoi(sql("SELECT value FROM zeksystem WHERE keyname='zekschema'")); }

    // Takes back what the steps from 40 on did to the script's layout.
    void make_version_40()
    {
        sql("ALTER TABLE zekuser DROP expires_at, DROP crypt_password, DROP creditslookup, DROP valid_sources");
        // Goes the other way from the lines around it: the newer layout has no rowid, so the
        // column is put in for a step to remove.
        sql("ALTER TABLE messageoption ADD rowid BIGINT AUTO_INCREMENT PRIMARY KEY");
        sql("ALTER TABLE cfg_satpools DROP softfail");
        store_version(40);
    }
    std::string columns(const std::string& table)
    {
        // Sorted by name because ALTER TABLE ... ADD puts a column at the end, where the script
        // may have it elsewhere. Only names and types are compared, not keys or defaults.
        return sql("SELECT column_name, column_type FROM information_schema.columns WHERE table_schema='" + own_.name +
                   "' AND table_name='" + table + "' ORDER BY column_name");
    }

    // Runs the upgrade with an answer on standard input; what it wrote.
    struct Run {
        int rc;
        int any;
        std::string out;
    };
    // A null answer leaves the input empty, so a question would meet the end of the file at once.
    // With yes set to 1 the upgrade goes ahead without an answer.
    Run upgrade(int forreal, const char* answer, int yes = 0)
    {
        FILE* in = tmpfile();
        FILE* out = tmpfile();
        if (answer != nullptr)
            std::fputs(answer, in);
        // The answer was just written, so the position is at the end; without going back the
        // upgrade would read nothing. The output needs the same below.
        std::rewind(in);
        Run r{0, 0, ""};
        r.rc = zek_upgradeschema(forreal, &r.any, &yes, in, out);
        std::rewind(out);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out)) > 0)
            r.out.append(buf, n);
        std::fclose(in);
        std::fclose(out);
        return r;
    }

    zektest::OwnDatabase own_;
};

TEST_F(SchemaTest, TheStartAcceptsOnlyKnownLayouts)
{
    struct Case {
        int stored;  // -1: no row
        int result;
    };
    // The accepted range is 39 to 46, tested at both ends and one step outside each.
    for (const Case& c : {Case{46, 0}, Case{40, 0}, Case{39, 0}, Case{38, -1}, Case{47, -1}, Case{-1, -1}}) {
        SCOPED_TRACE(c.stored);
        if (c.stored < 0)
            sql("DELETE FROM zeksystem");
        else
            store_version(c.stored);
        EXPECT_EQ(c.result, zek_versioncheck());
        if (c.stored >= 0) {
            // The number is stored for the refused versions 38 and 47 too, so a set value does not
            // mean that the check passed.
            EXPECT_EQ(c.stored, globalprofile_schema);
        }
    }
}

TEST_F(SchemaTest, ListingPrintsTheStepsAndChangesNothing)
{
    make_version_40();
    std::string before = columns("zekuser");
    Run r = upgrade(0, nullptr);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(1, r.any);
    std::string expected;
    for (const std::string& s : statements(40))
        expected += s + ";\n";
    // The whole output has to match, so a listing asks no question and prints no "Applying:"
    // lines.
    EXPECT_EQ(expected, r.out);
    EXPECT_EQ(40, stored());
    EXPECT_EQ(before, columns("zekuser"));
}

TEST_F(SchemaTest, AnUpgradeFrom40GivesTheScriptsLayout)
{
    std::vector<std::string> tables = {"zekuser", "messageoption", "cfg_satpools"};
    std::vector<std::string> wanted;
    // Taken before make_version_40(), while the tables are still as the script made them.
    for (const std::string& t : tables)
        wanted.push_back(columns(t));
    make_version_40();
    Run r = upgrade(1, nullptr, 1);
    EXPECT_EQ(0, r.rc) << r.out;
    EXPECT_EQ(46, stored());
    for (size_t i = 0; i < tables.size(); i++)
        EXPECT_EQ(wanted[i], columns(tables[i])) << tables[i];
    EXPECT_NE(std::string::npos, r.out.find("Applying: ALTER TABLE zekuser ADD expires_at DATETIME\n"));
    // Already current: nothing to do.
    Run again = upgrade(1, nullptr, 1);
    EXPECT_EQ(0, again.rc);
    EXPECT_EQ(0, again.any);
}

TEST_F(SchemaTest, TheUpgradeRunsOnlyAfterExactlyYes)
{
    struct Case {
        const char* answer;
        int rc;
        int version;
    };
    // An empty input, "no" and a word that merely begins with "yes" all refuse and leave 44 in
    // place; blanks around the word are ignored. Only the number is lowered here, so the step that
    // adds valid_sources meets a column that is already there, and the run must still end with 0.
    for (const Case& c : {Case{"no\n", -1, 44}, Case{"", -1, 44}, Case{"yess\n", -1, 44}, Case{"  yes \n", 0, 46}}) {
        SCOPED_TRACE(c.answer);
        store_version(44);
        Run r = upgrade(1, c.answer);
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(c.version, stored());
        EXPECT_NE(std::string::npos, r.out.find("(yes/no)? "));
    }
}

// Each step stores its version when it ends. The step from 43 finishes and leaves 44, the next one
// fails at zekuser, and the second run goes on from 44 once the script has brought the table back.
TEST_F(SchemaTest, AMissingTableStopsAtItsDescribeAndASecondRunContinues)
{
    sql("ALTER TABLE cfg_satpools DROP softfail; DROP TABLE zekuser");
    store_version(43);
    Run r = upgrade(1, nullptr, 1);
    EXPECT_EQ(14, r.rc);
    EXPECT_EQ(44, stored());
    sql("source " + kScript);
    Run again = upgrade(1, nullptr, 1);
    EXPECT_EQ(0, again.rc);
    EXPECT_EQ(46, stored());
}

TEST_F(SchemaTest, ANewerLayoutIsNeverCalledUpToDate)
{
    store_version(47);
    Run r = upgrade(1, nullptr, 1);
    // An up-to-date layout gives 0 with `any` at 0. A newer one must differ in both, so that a
    // caller cannot mistake one for the other.
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ(1, r.any);
    EXPECT_EQ(47, stored());
}

// The stored version is 46 all the time, so the numbered steps have nothing to do. What is missing
// must be found by looking at the tables themselves.
TEST_F(SchemaTest, An46LayoutGainsWhatDatabaseUsersNeed)
{
    std::string user = columns("zekuser"), access = columns("zekuseraccess");
    sql("ALTER TABLE zekuser CHANGE creditssend credits INTEGER DEFAULT 0, DROP usergroup, DROP allowpostpaid, "
        "DROP throughput, DROP maxsessions, DROP idletimeout, DROP lockeduntil, DROP failedlogins, DROP lastlogin, "
        "DROP lastfailedlogin");
    sql("ALTER TABLE zekuseraccess DROP ipaddress, DROP ipwidth");
    sql("DROP TABLE zekuser_credits");
    std::string before = columns("zekuser");
    Run listed = upgrade(0, nullptr);
    EXPECT_EQ(0, listed.rc);
    EXPECT_EQ(1, listed.any);
    EXPECT_NE(std::string::npos, listed.out.find("ALTER TABLE zekuser CHANGE credits creditssend INTEGER DEFAULT 0;\n"))
        << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("ALTER TABLE zekuseraccess ADD ipwidth INTEGER;\n")) << listed.out;
    EXPECT_EQ(before, columns("zekuser")) << "listing changes nothing";
    Run applied = upgrade(1, nullptr, 1);
    EXPECT_EQ(0, applied.rc) << applied.out;
    EXPECT_EQ(user, columns("zekuser"));
    EXPECT_EQ(access, columns("zekuseraccess"));
    // The answer ends with a line break, so only its first character is compared.
    EXPECT_EQ("1", sql("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='" + own_.name +
                       "' AND table_name='zekuser_credits'").substr(0, 1));
    EXPECT_EQ(46, stored());
    Run again = upgrade(1, nullptr, 1);
    EXPECT_EQ(0, again.rc);
    // The second run must recognise what the first one made; otherwise each upgrade would offer
    // the same statements again.
    EXPECT_EQ(0, again.any) << again.out;
}

TEST_F(SchemaTest, An46LayoutGainsWhatTheRouteLogWrites)
{
    std::string routelog = columns("routelog"), body = columns("messagebody"), option = columns("messageoption");
    sql("ALTER TABLE routelog CHANGE inconnector connector VARCHAR(64), DROP outconnector, DROP smscid, DROP reason, "
        "DROP note");
    sql("ALTER TABLE messagebody CHANGE data body MEDIUMBLOB");
    sql("ALTER TABLE messageoption CHANGE data value BLOB");
    // This row shows how the column gets its new name. CHANGE keeps "in", while dropping connector
    // and adding inconnector would leave NULL.
    sql("INSERT INTO routelog (msgid, connector) VALUES (7, 'in')");
    Run listed = upgrade(0, nullptr);
    EXPECT_EQ(0, listed.rc);
    EXPECT_NE(std::string::npos,
              listed.out.find("ALTER TABLE routelog CHANGE connector inconnector VARCHAR(64);\n"))
        << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("ALTER TABLE messagebody CHANGE body data MEDIUMBLOB;\n"))
        << listed.out;
    Run applied = upgrade(1, nullptr, 1);
    EXPECT_EQ(0, applied.rc) << applied.out;
    EXPECT_EQ(routelog, columns("routelog"));
    EXPECT_EQ(body, columns("messagebody"));
    EXPECT_EQ(option, columns("messageoption"));
    EXPECT_EQ("in", sql("SELECT inconnector FROM routelog WHERE msgid=7").substr(0, 2)) << "a renamed column keeps its rows";
    Run again = upgrade(1, nullptr, 1);
    EXPECT_EQ(0, again.any) << again.out;
}

TEST_F(SchemaTest, An46LayoutGainsThePhonebooks)
{
    std::string entry = columns("pbentry"), books = columns("pb");
    // The index goes in the same statement as its column, so the table is back to a form that
    // knows nothing of phonebooks.
    sql("ALTER TABLE pbentry DROP INDEX idx_pbentry_pbid, DROP pbid, DROP company");
    sql("DROP TABLE pb");
    // Stored without a pbid, as an entry from before the phonebooks would be, to show that adding
    // the columns leaves it alone.
    sql("INSERT INTO pbentry (id, name, destaddr) VALUES (3, 'kept', '4670000001')");
    Run listed = upgrade(0, nullptr);
    EXPECT_EQ(0, listed.rc);
    EXPECT_NE(std::string::npos, listed.out.find("ALTER TABLE pbentry ADD company VARCHAR(80);\n")) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("CREATE TABLE pb (pbid")) << listed.out;
    Run applied = upgrade(1, nullptr, 1);
    EXPECT_EQ(0, applied.rc) << applied.out;
    EXPECT_EQ(entry, columns("pbentry"));
    EXPECT_EQ(books, columns("pb"));
    EXPECT_EQ("kept", sql("SELECT name FROM pbentry WHERE id=3").substr(0, 4)) << "an entry keeps its row";
    Run again = upgrade(1, nullptr, 1);
    EXPECT_EQ(0, again.any) << again.out;
}

}  // namespace
