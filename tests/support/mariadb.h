// The private MariaDB server that scripts/test starts: its connection,
// read from ZEK_TEST_MYSQL_*, and the `mariadb` command-line client as an
// independent way to look at it. Tests that need it skip when it is not
// there, except under CI=true, where they fail.
#ifndef ZEK_TESTS_SUPPORT_MARIADB_H
#define ZEK_TESTS_SUPPORT_MARIADB_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/confbuilder.h"
#include "support/peer.h"
#include "support/testsupport.h"

namespace zektest {

struct MariaDb {
    std::string host, port, user, password, database, socket;
    bool available = false;

    static MariaDb from_env()
    {
        auto get = [](const char* name) {
            const char* v = std::getenv(name);
            return std::string(v ? v : "");
        };
        MariaDb db;
        db.host = get("ZEK_TEST_MYSQL_HOST");
        db.port = get("ZEK_TEST_MYSQL_PORT");
        db.user = get("ZEK_TEST_MYSQL_USER");
        db.password = get("ZEK_TEST_MYSQL_PASSWORD");
        db.database = get("ZEK_TEST_MYSQL_DATABASE");
        db.socket = get("ZEK_TEST_MYSQL_SOCKET");
        db.available = !db.host.empty() && !db.port.empty() && !db.user.empty();
        return db;
    }

    // Runs statements with the mariadb client over TCP on a database
    // (empty: none); its output in batch form (tab-separated, no column
    // names).
    RunResult on(const std::string& db, const std::string& sql) const
    {
        std::vector<std::string> argv = {find_program("mariadb"), "--no-defaults", "-h" + host, "-P" + port,
                                         "-u" + user, "-p" + password, "-N", "-B", "-e", sql};
        if (!db.empty())
            argv.push_back("-D" + db);
        return run_program(argv);
    }
    // The same on the configured database.
    RunResult client(const std::string& sql) const { return on(database, sql); }

    // A MYSQL profile section for the database named dbname (empty: the
    // configured one); instances 0 leaves the profile's own number.
    void add_profile(ConfBuilder& conf, const char* section, const std::string& dbname = "",
                     long instances = 0) const
    {
        conf.section(CONF_SECTION_DB, section)
            .text(CONF_DB_TYPE, "MYSQL")
            .text(CONF_DB_USERNAME, user.c_str())
            .text(CONF_DB_PASSWORD, password.c_str())
            .text(CONF_DB_DBNAME, (dbname.empty() ? database : dbname).c_str())
            .text(CONF_DB_HOST, host.c_str())
            .number(CONF_DB_PORT, std::stol(port));
        if (instances > 0)
            conf.number(CONF_DB_INSTANCES, instances);
        conf.end();
    }
};

// The running test's own database on the server, "<prefix><test name in
// lower case>", for tests that create whole layouts: made empty by
// create, dropped by drop. server and sql fail the test on an error.
struct OwnDatabase {
    MariaDb db = MariaDb::from_env();
    std::string name;

    void create(const std::string& prefix)
    {
        name = prefix;
        for (char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        server("DROP DATABASE IF EXISTS " + name + "; CREATE DATABASE " + name);
    }
    // Nothing when the test ended before it made its database.
    void drop() const
    {
        if (!name.empty())
            server("DROP DATABASE IF EXISTS " + name);
    }
    // A MYSQL profile section of this database.
    void add_profile(ConfBuilder& conf, const char* section, long instances = 0) const
    {
        db.add_profile(conf, section, name, instances);
    }
    void server(const std::string& text) const
    {
        RunResult r = db.on("", text);
        EXPECT_EQ(r.status, 0) << text << ": " << r.err;
    }
    std::string sql(const std::string& text) const
    {
        RunResult r = db.on(name, text);
        EXPECT_EQ(r.status, 0) << text << ": " << r.err;
        return r.out;
    }
};

// "t_" and the running test's name in lower case: a table name of its own,
// so that tests sharing the server can run at once.
inline std::string table_for_current_test()
{
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string table = "t_";
    for (char c : name)
        table += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return table;
}

inline bool running_in_ci()
{
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

}  // namespace zektest

// Skips the test without a server, fails it under CI=true.
#define ZEK_REQUIRE_MARIADB(db)                                                                     \
    do {                                                                                            \
        if (!(db).available) {                                                                      \
            if (::zektest::running_in_ci())                                                         \
                FAIL() << "ZEK_TEST_MYSQL_* is not set, but CI=true: start the server (scripts/test)"; \
            GTEST_SKIP() << "no MariaDB server: ZEK_TEST_MYSQL_* is not set";                       \
        }                                                                                           \
    } while (0)

#endif
