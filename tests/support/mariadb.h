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

    // Runs statements with the mariadb client over TCP; its output in
    // batch form (tab-separated, no column names).
    RunResult client(const std::string& sql) const
    {
        return run_program({find_program("mariadb"), "--no-defaults", "-h" + host, "-P" + port, "-u" + user,
                            "-p" + password, "-D" + database, "-N", "-B", "-e", sql});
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
