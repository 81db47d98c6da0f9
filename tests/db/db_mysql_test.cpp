/*
 * Runs the MySQL driver against a real MariaDB server through the pooled handle API, covering
 * addresses, quoting, result sets, reconnecting, time-outs and what reaches the logs. The tests
 * build a configuration with one DB section, turn it into profile "p", borrow a handle with
 * dbh_fetch, run statements on it and hand it back before pools and profiles are torn down. A
 * forwarder thread between driver and server plays outages and hangs, and a separate command
 * client prepares and checks tables without going through the driver. Registrars, tunables and the
 * pool wait interval are process-wide state, so the fixture sets them up and puts them back around
 * each test.
 */
#include "db/db_mysql.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/pool.h"
#include "base/profiling.h"
#include "db/db.h"
#include "model/conffile.h"
#include "support/confbuilder.h"
#include "support/listener.h"
#include "support/logsink.h"
#include "support/mariadb.h"

namespace {

using zektest::ConfBuilder;
using zektest::hex;
using zektest::LogSink;
using zektest::MariaDb;
using namespace std::chrono_literals;

// Copies by length, so a NUL inside the value survives. A null row and a null cell both give
// "(null)", so a caller that must tell a missing row from a missing value has to check the row
// itself.
std::string cell(vbuf_t** row, int f)
{
    return row && row[f] ? std::string(vbuf_tostring(row[f]), vbuf_length(row[f])) : "(null)";
}

/* A TCP forwarder on loopback between the driver and the server, which a
 * test can make refuse new connections and drop the open ones (a server
 * that goes away and comes back), or fall silent: statements still reach
 * the server but no answer comes back, and new connections are accepted
 * and never greeted (a server that hangs). */
class Forwarder {
public:
    // Binds to port 0, which lets the kernel choose a free port, and reads the choice back with
    // getsockname. The acceptor starts last, in the body, when the flags, the lock and the vectors
    // declared after it are already initialised.
    explicit Forwarder(int target) : target_(target)
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 16);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. stop_ is set first, then the shutdown wakes the accept the acceptor
    // blocks in. Once that thread is joined pumps_ can't grow any more, so drop_all reaches the
    // last connections and the loop joins a complete list. The listening descriptor is closed
    // last, when no thread can use its number.
    ~Forwarder()
    {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        drop_all();
        for (auto& t : pumps_)
            t.join();
        close(listener_);
    }
    int port() const { return port_; }
    // Affects connections accepted from now on; those already forwarded carry on until drop_all.
    // To play a lost server, call this before drop_all, or the driver could reconnect in between.
    void refuse(bool on) { refuse_ = on; }
    // A pump reads the flag at the start of each round, so it takes effect after the next chunk or
    // at the latest after the 200 ms poll. Answers held back stay in the socket buffer and flow
    // again once the flag is cleared.
    void silence(bool on) { silent_ = on; }
    /* Closes every forwarded connection. */
    void drop_all()
    {
        // The sockets are shut down and not closed, because pump threads may still be polling
        // them, and a closed descriptor number could be reused for something else. The shutdown
        // makes their reads end, and with them the pumps.
        mutex_guard guard(&lock_);
        for (int fd : open_)
            shutdown(fd, SHUT_RDWR);
    }

private:
    // Runs on the acceptor thread and sorts new connections by the two flags; refusing is tested
    // first and so wins over silence.
    void accept_loop()
    {
        while (!stop_) {
            int client = accept(listener_, nullptr, nullptr);
            // A failed accept ends the loop; that is how the destructor's shutdown of the listener
            // stops this thread.
            if (client < 0)
                return;
            if (refuse_) {
                close(client);
                continue;
            }
            if (silent_) {
                // No server connection and no pump is made for this client, so clearing the
                // silence later doesn't bring it to life. It stays open and mute until drop_all.
                mutex_guard guard(&lock_);
                open_.push_back(client);
                continue;
            }
            int server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(target_));
            // A server that can't be reached looks to the driver like a connection closed before
            // the greeting.
            if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(client);
                close(server);
                continue;
            }
            // The lock protects open_, which drop_all walks from other threads. pumps_ is touched
            // by this thread alone until the destructor has joined it.
            mutex_guard guard(&lock_);
            open_.push_back(client);
            open_.push_back(server);
            pumps_.emplace_back([this, client, server] { pump(client, server); });
        }
    }
    /* a: the driver's side, b: the server's. */
    void pump(int a, int b)
    {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buf[16384];
        // The poll below wakes at least every 200 ms, so stop_ is noticed even on an idle
        // connection.
        for (bool open = true; open && !stop_;) {
            // With no events asked for, poll leaves the server's answers unread but still reports
            // a hang-up or an error on that side.
            fds[1].events = silent_ ? 0 : POLLIN;
            fds[1].revents = 0;
            if (poll(fds, 2, 200) < 0)
                break;
            for (int i = 0; i < 2 && open; i++) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                // fds[1 - i] is the opposite side: what is read from 0 goes to 1 and the other way
                // round. End of file, a read error or a short write all end the forwarding.
                open = n > 0 && write(fds[1 - i].fd, buf, static_cast<size_t>(n)) == n;
            }
        }
        // Both sides are shut down, whichever ended first, so that the loss of one connection is
        // seen at the other end.
        shutdown(a, SHUT_RDWR);
        shutdown(b, SHUT_RDWR);
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> refuse_{false};
    std::atomic<bool> silent_{false};
    std::thread acceptor_;
    mutex_t lock_ = MUTEX_INITIALIZER;
    std::vector<int> open_;
    std::vector<std::thread> pumps_;
};

/* Runs call on a thread of its own and waits for it at most limit; a call
 * still running then has failed the test, and release must make it
 * return. How long the call took. */
std::chrono::milliseconds bounded(const std::function<void()>& call, std::chrono::seconds limit,
                                  const std::function<void()>& release)
{
    // The limit decides when release is called, not when this function returns: done.get() below
    // waits without a limit, so a release that doesn't unblock the call hangs the test. get() also
    // passes on an exception thrown by the call, and makes whatever the call wrote visible to the
    // caller.
    auto start = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting after " << limit.count() << " s";
        release();
    }
    done.get();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

/* Closes the connections a listener holds without ever having accepted
 * them, so that a client waiting for their greeting gives up. */
void reset_pending(int listener)
{
    // Without O_NONBLOCK the loop would block in accept once the queue is empty; with it the last
    // accept fails and ends the loop. The flag stays set on the listener.
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0;)
        close(fd);
}

// Gives each test a fresh registrar, pool and table environment plus helpers to open profile "p"
// and run statements. Tests that go through several configurations tear down pools and profiles
// themselves, and TearDown does so again, so both calls have to tolerate having nothing left to
// do.
class MysqlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_ = MariaDb::from_env();
        ZEK_REQUIRE_MARIADB(db_);
        dynconf3_init();
        pool_set_wait_interval(50);
        db_add_registrar(0, "MYSQL", db_mysql_register);
        table_ = zektest::table_for_current_test();
        // A run that was cut short may have left the table behind.
        client("DROP TABLE IF EXISTS " + table_);
    }
    void TearDown() override
    {
        // Google Test calls TearDown even when SetUp ended early, so without a server there is
        // nothing to undo here.
        if (!db_.available)
            return;
        pools_shutdown();
        db_destroy();
        db_clear_registrars();
        dynconf3_destroy();
        pool_set_wait_interval(1000);
        // Tests shorten these process-wide settings. They are restored here and not in the tests,
        // so that a failed ASSERT, which leaves the test body at once, can't carry them into the
        // next test.
        db_mysql_tunables.reopen_limit = 15;
        db_mysql_tunables.retry_pause = 1000;
        client("DROP TABLE IF EXISTS " + table_);
    }

    /* A DB section "p" that reaches the server with HOST and PORT. */
    void section(ConfBuilder& conf, int instances = 1) const
    {
        // The section is left open: the caller adds the address options it wants and must call
        // end() before open().
        conf.section(CONF_SECTION_DB, "p")
            .text(CONF_DB_TYPE, "MYSQL")
            .text(CONF_DB_USERNAME, db_.user.c_str())
            .text(CONF_DB_PASSWORD, db_.password.c_str())
            .text(CONF_DB_DBNAME, db_.database.c_str())
            .number(CONF_DB_INSTANCES, instances);
    }
    dbprofile_t* open(ConfBuilder& conf)
    {
        // An ASSERT can't be used in a function that returns a value, so a failure is recorded and
        // the run goes on; callers still have to check what they get.
        EXPECT_EQ(db_createall(conf.get()), 0);
        return db_findprofile("p");
    }
    /* Profile "p" reaching the server straight by HOST and PORT. */
    dbprofile_t* open_direct(ConfBuilder& conf, int instances = 1)
    {
        section(conf, instances);
        conf.text(CONF_DB_HOST, "127.0.0.1").number(CONF_DB_PORT, std::stol(db_.port)).end();
        return open(conf);
    }
    // Runs a statement outside the driver, so that a driver error can't hide itself. Output comes
    // as tab-separated cells with a newline after each row, hence comparisons such as "1\n".
    std::string client(const std::string& sql) const
    {
        zektest::RunResult r = db_.client(sql);
        EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
        return r.out;
    }
    // Appends by length, so NUL bytes in the statement are kept. The caller frees the buffer with
    // vbuf_freeptr.
    static vbuf_t text(const std::string& s)
    {
        vbuf_t b;
        vbuf_init0(&b);
        vbuf_append2(&b, s.data(), static_cast<int>(s.size()));
        return b;
    }
    /* The first cell of the first row of a statement on the handle. */
    static std::string first(DBH* dbh, const std::string& sql, int charset = CHARCODE_LATIN1)
    {
        // The cell is copied into out before the set that holds it is freed. A failed statement
        // gives "(no result)", while an empty set, NULL or an empty text gives "(null)", so the
        // two outcomes can be told apart.
        vbuf_t s = text(sql);
        dbresult_t* set = dbh_fetch_sql(dbh, &s, charset);
        vbuf_freeptr(&s);
        std::string out = set ? cell(dbresult_fetchrow(set), 0) : "(no result)";
        dbresult_free(set);
        return out;
    }
    static int run(DBH* dbh, const std::string& sql)
    {
        vbuf_t s = text(sql);
        dbresult_t* set = dbh_fetch_sql(dbh, &s, CHARCODE_LATIN1);
        vbuf_freeptr(&s);
        // A missing set and a set with an error count alike as -1; tests that need the cause look
        // in the log.
        int rc = set && set->err == 0 ? 0 : -1;
        dbresult_free(set);
        return rc;
    }
    std::string dead_port() const { return std::to_string(zektest::free_port()); }

    MariaDb db_;
    std::string table_;
};

TEST_F(MysqlTest, ConnectsThroughEachKindOfAddress)
{
    std::string good = "127.0.0.1:" + db_.port;
    std::string dead = "127.0.0.1:" + dead_port();
    std::string full = "mysql://" + db_.user + ":" + db_.password + "@" + good + "/" + db_.database;
    // An empty field means the option is left out of the section. The last case sets host and port
    // as well as a socket and expects localhost, so the socket has to win.
    struct Case {
        const char* label;
        std::string host, port, address, socket;
        std::string want_user;
    } cases[] = {
        {"host and port", "127.0.0.1", db_.port, "", "", db_.user + "@127.0.0.1"},
        {"one address with user, password and database", "", "", full, "", db_.user + "@127.0.0.1"},
        {"a dead host first, then an address of its own port", "127.0.0.1", dead_port(), good, "",
         db_.user + "@127.0.0.1"},
        {"alternatives, the first one dead", "", "", "mysql://|" + dead + "|" + good, "", db_.user + "@127.0.0.1"},
        {"socket", "127.0.0.1", db_.port, "", db_.socket, db_.user + "@localhost"},
    };
    for (const auto& c : cases) {
        LogSink log;
        ConfBuilder conf;
        section(conf);
        if (!c.host.empty())
            conf.text(CONF_DB_HOST, c.host.c_str());
        if (!c.port.empty())
            conf.number(CONF_DB_PORT, std::stol(c.port));
        if (!c.address.empty())
            conf.address(CONF_DB_ADDRESS, c.address.c_str());
        if (!c.socket.empty())
            conf.text(CONF_DB_SOCKET, c.socket.c_str());
        conf.end();
        dbprofile_t* p = open(conf);
        ASSERT_NE(p, nullptr) << c.label;
        DBH* dbh = dbh_fetch(p);
        ASSERT_NE(dbh, nullptr) << c.label;
        EXPECT_EQ(dbh->state, DB_STATE_BOUND) << c.label << "\n" << log.text();
        EXPECT_EQ(first(dbh, "SELECT CURRENT_USER()"), c.want_user) << c.label;
        EXPECT_EQ(first(dbh, "SELECT DATABASE()"), db_.database) << c.label;
        dbh_release(dbh);
        // The next case creates a profile with the same name "p", so this one must be gone first.
        pools_shutdown();
        db_destroy();
    }
}

TEST_F(MysqlTest, ConnectionSpeaksUtf8FromTheStart)
{
    ConfBuilder conf;
    dbprofile_t* p = open_direct(conf);
    DBH* dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(p->charset, CHARCODE_UTF8);
    // The three variables cover how the server reads statements, what it converts literals to and
    // how it sends results. One of them left at another charset would be enough to garble text in
    // one direction.
    EXPECT_EQ(first(dbh, "SELECT CONCAT_WS(',', @@character_set_client, @@character_set_connection, "
                         "@@character_set_results)"),
              "utf8mb4,utf8mb4,utf8mb4");
    /* A Latin-1 literal arrives as UTF-8 and comes back in the charset the
     * caller asks for. */
    vbuf_t s = text("SELECT HEX(");
    // The Latin-1 byte E9 has to be sent as C3 A9, so HEX on the server shows 636166C3A9 for the
    // four letters. Read back as Latin-1 the last letter is E9 again, as UTF-8 it is C3 A9.
    db_appendstring(dbh, &s, "caf\xe9");
    vbuf_append(&s, "), ");
    db_appendstring(dbh, &s, "caf\xe9");
    // Copied before the first run, so that both runs start from the same bytes whatever the first
    // does with its buffer.
    vbuf_t copy = text(std::string(vbuf_tostring(&s), vbuf_length(&s)));
    dbresult_t* latin1 = dbh_fetch_sql(dbh, &s, CHARCODE_LATIN1);
    dbresult_t* utf8 = dbh_fetch_sql(dbh, &copy, CHARCODE_UTF8);
    ASSERT_NE(latin1, nullptr);
    ASSERT_NE(utf8, nullptr);
    vbuf_t** row = dbresult_fetchrow(latin1);
    EXPECT_EQ(cell(row, 0), "636166C3A9");
    EXPECT_EQ(cell(row, 1), "caf\xe9");
    EXPECT_EQ(cell(dbresult_fetchrow(utf8), 1), "caf\xc3\xa9");
    dbresult_free(latin1);
    dbresult_free(utf8);
    vbuf_freeptr(&s);
    vbuf_freeptr(&copy);
    dbh_release(dbh);
}

// Writes each value through db_appendstring2 and reads it back byte for byte. The second round
// matters because under NO_BACKSLASH_ESCAPES a backslash is an ordinary character: quoting that
// relies on \' would then end the literal early.
TEST_F(MysqlTest, HostileLiteralsStayLiterals)
{
    // The order counts: the check through the client below looks for "Latin-1 letters" at id 11,
    // so a case inserted before it shifts that number. The NUL case passes its length, 15, since a
    // plain C string would stop after the first letter.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"quote", "O'Brien"},
        {"closing attempt", "x'; DROP TABLE zek; -- "},
        {"backslash", "\\"},
        {"backslash before quote", "a\\' OR 1=1 -- "},
        {"doubled quotes", "'' OR ''='"},
        {"double quote and backtick", "\"`"},
        {"NUL byte", std::string("a\0b' OR 1=1 -- ", 15)},
        {"only NUL", std::string(1, '\0')},
        {"lead byte of a multi-byte set before a quote", "\xbf' OR 1=1 -- "},
        {"overlong UTF-8 quote", "\xc0\xa7 OR 1=1 -- "},
        {"Latin-1 letters", "\xe9t\xe9"},
        {"control-Z, CR and LF", "\x1a\r\n"},
        {"wildcards", "%_"},
    };
    for (const char* mode : {"", "NO_BACKSLASH_ESCAPES"}) {
        ConfBuilder conf;
        dbprofile_t* p = open_direct(conf);
        DBH* dbh = dbh_fetch(p);
        ASSERT_NE(dbh, nullptr);
        // A new table for each mode restarts AUTO_INCREMENT at 1, so ids match positions in the
        // list.
        ASSERT_EQ(run(dbh, "DROP TABLE IF EXISTS " + table_), 0);
        ASSERT_EQ(run(dbh, "CREATE TABLE " + table_ +
                               " (id INT AUTO_INCREMENT PRIMARY KEY, v TEXT) CHARACTER SET utf8mb4"),
                  0);
        // The mode belongs to the session. All statements of the round use this one handle, and
        // the check after the inserts shows that the mode still held, which it would not on a
        // newly opened connection.
        ASSERT_EQ(run(dbh, std::string("SET SESSION sql_mode='") + mode + "'"), 0);
        for (const auto& c : cases) {
            vbuf_t s = text("INSERT INTO " + table_ + " (v) VALUES (");
            db_appendstring2(dbh, &s, c.second.data(), static_cast<int>(c.second.size()));
            vbuf_append(&s, ")");
            vbuf_t shown = text(std::string(vbuf_tostring(&s), vbuf_length(&s)));
            dbresult_t* set = dbh_fetch_sql(dbh, &s, CHARCODE_LATIN1);
            EXPECT_NE(set, nullptr) << c.first << " in mode `" << mode << "': " << vbuf_tostring(&shown);
            dbresult_free(set);
            vbuf_freeptr(&s);
            vbuf_freeptr(&shown);
        }
        // An empty text yields no cell, so the empty mode reads back as "(null)".
        EXPECT_EQ(first(dbh, "SELECT @@SESSION.sql_mode"), std::string(mode).empty() ? "(null)" : mode);
        vbuf_t select = text("SELECT v FROM " + table_ + " ORDER BY id");
        dbresult_t* set = dbh_fetch_sql(dbh, &select, CHARCODE_LATIN1);
        vbuf_freeptr(&select);
        ASSERT_NE(set, nullptr);
        // Fatal, since the loop below pairs rows with cases one by one; a missing or an additional
        // row would shift every later comparison.
        ASSERT_EQ(set->nrows, static_cast<int>(cases.size())) << mode;
        for (const auto& c : cases)
            EXPECT_EQ(hex(cell(dbresult_fetchrow(set), 0)), hex(c.second)) << c.first << " in mode `" << mode << "'";
        dbresult_free(set);
        dbh_release(dbh);
        /* What the server holds, seen by the independent client. */
        EXPECT_EQ(client("SELECT COUNT(*), SUM(v LIKE 'O\\'Brien') FROM " + table_), std::to_string(cases.size()) + "\t1\n");
        // Latin-1 E9 74 E9 is stored as UTF-8, where each E9 becomes C3 A9: C3A974C3A9.
        EXPECT_EQ(client("SELECT HEX(v) FROM " + table_ + " WHERE id=11"), "C3A974C3A9\n") << mode;
        pools_shutdown();
        db_destroy();
    }
}

TEST_F(MysqlTest, ResultSetsAreCopied)
{
    LogSink log;
    ConfBuilder conf;
    dbprofile_t* p = open_direct(conf);
    DBH* dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    ASSERT_EQ(run(dbh, "CREATE TABLE " + table_ +
                           " (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), note TEXT NULL) CHARACTER SET utf8mb4"),
              0);
    std::vector<int64_t> ids;
    // The three rows cover NULL, an empty text and non-ASCII letters. They are sent as UTF-8 and
    // read below as Latin-1, so C3 A9 has to come back as E9.
    for (const char* row : {"('a', NULL)", "('', 'x')", "('\xc3\xa9t\xc3\xa9', '')"}) {
        vbuf_t s = text("INSERT INTO " + table_ + " (name, note) VALUES " + row);
        dbresult_t* set = dbh_fetch_sql(dbh, &s, CHARCODE_UTF8);
        vbuf_freeptr(&s);
        ASSERT_NE(set, nullptr);
        // A statement without columns still returns a set; it carries no fields but the generated
        // key in lastid.
        EXPECT_EQ(set->nfields, 0);
        ids.push_back(set->lastid);
        dbresult_free(set);
    }
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));

    vbuf_t s = text("SELECT id, name, note FROM " + table_ + " ORDER BY id");
    dbresult_t* set = dbh_fetch_sql(dbh, &s, CHARCODE_LATIN1);
    vbuf_freeptr(&s);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->err, 0);
    EXPECT_EQ(set->nrows, 3);
    EXPECT_EQ(set->nfields, 3);
    // Fatal because the next line reads index 2.
    ASSERT_EQ(pbuf_size(set->colnames), 3);
    EXPECT_STREQ(static_cast<const char*>(pbuf_getat(set->colnames, 2)), "note");
    struct Row {
        std::string id, name, note;
    } want[] = {{"1", "a", "(null)"}, {"2", "(null)", "x"}, {"3", "\xe9t\xe9", "(null)"}};
    for (const auto& w : want) {
        vbuf_t** row = dbresult_fetchrow(set);
        EXPECT_EQ(cell(row, 0), w.id);
        EXPECT_EQ(cell(row, 1), w.name) << "an empty text is no cell";
        EXPECT_EQ(cell(row, 2), w.note) << "nor is NULL";
    }
    EXPECT_EQ(dbresult_fetchrow(set), nullptr);
    dbresult_free(set);

    vbuf_t none = text("SELECT id FROM " + table_ + " WHERE id > 100");
    set = dbh_fetch_sql(dbh, &none, CHARCODE_LATIN1);
    vbuf_freeptr(&none);
    ASSERT_NE(set, nullptr) << "a query without rows still has a result";
    EXPECT_EQ(set->nrows, 0);
    dbresult_free(set);
    // The pool has a single handle, so it goes back before the calls below, which are given the
    // profile and not a handle.
    dbh_release(dbh);

    vbuf_t broken = text("SELEC nothing");
    EXPECT_EQ(db_run_sql(p, &broken), -1);
    EXPECT_EQ(db_fetch_sql(p, &broken), nullptr);
    vbuf_freeptr(&broken);
    // 1064 is the server's syntax error. Two lines for two calls: each failure is logged once.
    EXPECT_EQ(log.count("errno=1064"), 2);
}

// Eight threads compete for three handles, so most of them have to wait in dbh_fetch. A null
// handle or a wrong answer is counted in an atomic and judged after the joins.
TEST_F(MysqlTest, PoolUnderSeveralThreads)
{
    ConfBuilder conf;
    dbprofile_t* p = open_direct(conf, 3);
    constexpr int kThreads = 8, kRounds = 15;
    std::atomic<int> failures{0};
    mutex_t lock = MUTEX_INITIALIZER;
    std::set<std::string> connections;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; r++) {
                DBH* dbh = dbh_fetch(p);
                if (!dbh) {
                    failures++;
                    continue;
                }
                std::string id = first(dbh, "SELECT CONNECTION_ID()");
                // The short sleep keeps the handle in use, so that the threads really overlap and
                // all three handles are needed.
                if (first(dbh, "SELECT SLEEP(0.005)") != "0")
                    failures++;
                {
                    // std::set is not thread-safe, and all threads insert into this one.
                    mutex_guard guard(&lock);
                    connections.insert(id);
                }
                dbh_release(dbh);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(connections.size(), 3u) << "three handles, each with its own connection, shared by eight threads";
    // A failed query would add the text "(no result)" to the set and could pass for the third
    // connection in the count above.
    EXPECT_EQ(connections.count("(no result)"), 0u);
    EXPECT_EQ(pool_size(p->dbhs), 3);
}

TEST_F(MysqlTest, StatementRunsAgainAfterKillConnection)
{
    LogSink log(LOG_DEBUG);
    ConfBuilder conf;
    // Two handles: one runs the statement that gets killed, the other holds the lock it waits for.
    dbprofile_t* p = open_direct(conf, 2);
    DBH* dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    ASSERT_EQ(run(dbh, "CREATE TABLE " + table_ + " (id INT AUTO_INCREMENT PRIMARY KEY, v INT)"), 0);

    /* Killed between statements: the next one finds the connection gone
     * before it is sent. */
    std::string before = first(dbh, "SELECT CONNECTION_ID()");
    client("KILL CONNECTION " + before);
    EXPECT_EQ(run(dbh, "INSERT INTO " + table_ + " (v) VALUES (1)"), 0) << log.text("debug");
    std::string after = first(dbh, "SELECT CONNECTION_ID()");
    EXPECT_NE(after, before) << "a new connection";

    /* Killed while the statement runs: the connection is lost during the
     * query (2013), opened again and the statement run once more. The
     * statement waits for a lock that a second handle holds until the
     * kill is done. */
    const std::string lock_name = "'" + table_ + "'";
    DBH* holder = dbh_fetch(p);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(first(holder, "SELECT GET_LOCK(" + lock_name + ", 0)"), "1");
    // Waits until the server's process list shows the statement running on that connection, so the
    // kill hits it in progress and not before it is sent. The lock is released after the kill;
    // released earlier, the first run could succeed and nothing would be repeated.
    std::thread killer([&] {
        zektest::poll_until([&] {
            return client("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + after +
                          " AND INFO LIKE 'SELECT GET_LOCK%'") == "1\n";
        });
        client("KILL CONNECTION " + after);
        first(holder, "SELECT RELEASE_LOCK(" + lock_name + ")");
    });
    // The connection id in the same row proves that the answer came from the new connection. The
    // 20 second wait gives the kill time to happen before GET_LOCK gives up by itself.
    const std::string statement = "SELECT GET_LOCK(" + lock_name + ", 20), CONNECTION_ID()";
    vbuf_t s = text(statement);
    dbresult_t* set = dbh_fetch_sql(dbh, &s, CHARCODE_LATIN1);
    vbuf_freeptr(&s);
    // The killer thread uses holder, so it has to be finished before that handle goes back to the
    // pool.
    killer.join();
    dbh_release(holder);
    ASSERT_NE(set, nullptr) << log.text("debug");
    vbuf_t** row = dbresult_fetchrow(set);
    EXPECT_EQ(cell(row, 0), "1") << "the repeated statement ran to its end";
    EXPECT_NE(cell(row, 1), after);
    dbresult_free(set);
    EXPECT_EQ(log.count("got error 2013 for query `" + statement + "'"), 1);
    EXPECT_EQ(log.count("db_mysql_exec: Database reopened."), 1);

    EXPECT_EQ(client("SELECT COUNT(*) FROM " + table_), "1\n") << "the insert ran once";
    dbh_release(dbh);
}

TEST_F(MysqlTest, RefreshGivesHandlesNewConnections)
{
    LogSink log(LOG_DEBUG);
    ConfBuilder conf;
    dbprofile_t* p = open_direct(conf);
    DBH* dbh = dbh_fetch(p);
    std::string before = first(dbh, "SELECT CONNECTION_ID()");
    dbh_release(dbh);
    // The profile has one handle, so the fetch after the reload gets the same one; a different
    // connection id then means that it was reopened and not that another handle was handed out.
    db_reloadall(conf.get());
    dbh = dbh_fetch(p);
    EXPECT_NE(first(dbh, "SELECT CONNECTION_ID()"), before);
    dbh_release(dbh);
    EXPECT_EQ(log.count("WARNING"), 0) << "a reopen asked for by a refresh is no warning";
    EXPECT_EQ(log.count("trying to reopen", "debug"), 1);
}

// Turns logging up to the most verbose level used here and profiling on with a threshold of 0, so
// that statements pass through as many log paths as possible, then searches the files for both the
// login password and a password column's value.
TEST_F(MysqlTest, PasswordsNeverReachTheLogs)
{
    LogSink log(LOG_DEBUG2);
    ZEK_RELAXED_STORE(profiling_enabled, 1);
    profiling_threshold = 0;
    ConfBuilder conf;
    dbprofile_t* p = open_direct(conf);
    DBH* dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    ASSERT_EQ(run(dbh, "CREATE TABLE " + table_ + " (username VARCHAR(20), password VARCHAR(40))"), 0);
    vbuf_t s = text("INSERT INTO " + table_ + " (username, password) VALUES (");
    db_appendstring(dbh, &s, "bob");
    vbuf_append(&s, ", ");
    db_appendstring(dbh, &s, "hunter2secret");
    vbuf_append(&s, ")");
    dbh_run_sql(dbh, &s);
    vbuf_freeptr(&s);
    // The value is stored and returned unmasked; the masking concerns the logs alone.
    EXPECT_EQ(first(dbh, "SELECT password FROM " + table_), "hunter2secret");
    // The misspelt LIMT makes the server return a syntax error that quotes a piece of the
    // statement. The general log has to show that piece as ****, which the last check looks for.
    EXPECT_EQ(run(dbh, "UPDATE " + table_ + " SET password='hunter2secret' WHERE username='bob' LIMT 1"), -1);
    dbh_release(dbh);
    ZEK_RELAXED_STORE(profiling_enabled, 0);
    profiling_threshold = -1;
    // Pending log lines have to be in the files before these are read.
    logserver_flush();

    for (const char* file : {"general", "debug", "db.p", "profiling"}) {
        std::string t = log.text(file);
        EXPECT_EQ(t.find(db_.password), std::string::npos) << file;
        EXPECT_EQ(t.find("hunter2"), std::string::npos) << file;
    }
    // The searches above would also pass on empty logs. These checks show that the connect line,
    // the statement, its result and the error were logged, with the masks in place.
    EXPECT_NE(log.text("debug").find(", " + db_.user + "/****, socket"), std::string::npos) << "the connect line";
    EXPECT_NE(log.text("db.p").find("VALUES ('bob', '****')"), std::string::npos) << log.text("db.p");
    EXPECT_NE(log.text("db.p").find("result: { \"returncode\": \"0\", \"nrows\": \"1\" }"), std::string::npos);
    EXPECT_NE(log.text("general").find("near '****' at line 1"), std::string::npos) << log.text("general");
}

TEST_F(MysqlTest, ConnectionThatCannotComeBackEndsTheServer)
{
    LogSink log;
    ConfBuilder conf;
    section(conf);
    conf.text(CONF_DB_HOST, "127.0.0.1").number(CONF_DB_PORT, std::stol(dead_port())).end();
    dbprofile_t* p = open(conf);
    db_mysql_tunables.reopen_limit = 1;
    db_mysql_tunables.retry_pause = 100;
    DBH* dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    // A failed connect still hands out a handle, in the error state; reopening is left to the next
    // statement.
    EXPECT_EQ(dbh->state, DB_STATE_ERROR);
    vbuf_t s = text("SELECT 1");
    int err = 0;
    // EXPECT_EXIT runs the statement in a child process, so the exit with code 1 doesn't end the
    // test program. The parent then finds the child's last message in the log they share.
    EXPECT_EXIT(db_mysql_exec(dbh, &s, CHARCODE_LATIN1, &err), ::testing::ExitedWithCode(1), "");
    vbuf_freeptr(&s);
    EXPECT_EQ(log.count("DB profile p can't be reopened. Panic exit."), 1);
    dbh_release(dbh);
}

TEST_F(MysqlTest, LostServerIsWaitedForWhileItsAddressIsPaused)
{
    LogSink log;
    Forwarder forwarder(std::stoi(db_.port));
    ConfBuilder conf;
    section(conf);
    conf.text(CONF_DB_HOST, "127.0.0.1").number(CONF_DB_PORT, forwarder.port()).end();
    dbprofile_t* p = open(conf);
    db_mysql_tunables.reopen_limit = 10; /* shorter than the pause of a failing address */
    db_mysql_tunables.retry_pause = 100;
    DBH* dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    ASSERT_EQ(first(dbh, "SELECT 1"), "1");

    // Refusing comes before dropping, otherwise the driver could reconnect before the server
    // counts as gone.
    forwarder.refuse(true);
    forwarder.drop_all();
    // The server comes back after the log reports its address as paused, so the waiting statement
    // has to get through that pause and still succeed instead of ending the process.
    std::thread back([&] {
        zektest::poll_until([&] { return log.count("is not working correctly, paused") > 0; },
                            std::chrono::seconds(15));
        forwarder.refuse(false);
    });
    EXPECT_EQ(first(dbh, "SELECT 2"), "2");
    back.join();
    // At least one, since the number of attempts made before the server returns depends on timing.
    EXPECT_GE(log.count("could not be opened"), 1);
    dbh_release(dbh);
}

/* The time-outs of the tests: the client library counts whole seconds. */
constexpr long kShortTimeout = 1;
/* How much longer than its time-out a failing call may take on a loaded
 * machine under the sanitizers. */
constexpr auto kMargin = 5s;

// The listener never calls accept, yet the kernel completes TCP connections from its backlog. The
// connect itself succeeds and the client waits for a greeting, so the time-out has to cover that
// wait too.
TEST_F(MysqlTest, ConnectToAListenerThatNeverGreetsEndsWithinTheConnectTimeOut)
{
    fdinfo_t silent{};
    int silent_port = zektest::listen_loopback(&silent);
    ASSERT_GT(silent_port, 0);
    const std::string silent_endpoint = "127.0.0.1:" + std::to_string(silent_port);
    struct Case {
        const char* label;
        bool next_address; /* a working ADDRESS after the silent HOST */
        db_state_t want_state;
        std::string want_port; /* the port the profile ends with */
    } cases[] = {
        {"the silent listener alone", false, DB_STATE_ERROR, std::to_string(silent_port)},
        {"a working address after it", true, DB_STATE_BOUND, db_.port},
    };
    for (const auto& c : cases) {
        LogSink log;
        ConfBuilder conf;
        section(conf);
        conf.text(CONF_DB_HOST, "127.0.0.1").number(CONF_DB_PORT, silent_port);
        conf.number(CONF_DB_CONNECT_TIMEOUT, kShortTimeout);
        if (c.next_address)
            conf.address(CONF_DB_ADDRESS, ("127.0.0.1:" + db_.port).c_str());
        conf.end();
        dbprofile_t* p = open(conf);
        DBH* dbh = nullptr;
        // The limit is 1 + 5 = 6 seconds. If the call is still waiting then, closing the queued
        // connections makes the client give up, so the test fails instead of hanging.
        auto took = bounded([&] { dbh = dbh_fetch(p); }, std::chrono::seconds(kShortTimeout) + kMargin,
                            [&] { reset_pending(silent.fds[0]); });
        ASSERT_NE(dbh, nullptr) << c.label;
        EXPECT_EQ(dbh->state, c.want_state) << c.label;
        EXPECT_LT(took, std::chrono::seconds(kShortTimeout) + kMargin) << c.label;
        EXPECT_EQ(vbuf_tostring(&p->port), c.want_port) << c.label;
        // The newline in the pattern keeps the longer message for read and write time-outs from
        // matching, and the count of 1 shows that the silent address was tried once.
        EXPECT_EQ(log.count("profile p: " + silent_endpoint + " did not answer within 1 seconds\n"), 1)
            << c.label << "\n" << log.text();
        dbh_release(dbh);
        pools_shutdown();
        db_destroy();
    }
    // Closed after the loop, since both cases use the same listener.
    close(silent.fds[0]);
    fdinfo_clear(&silent);
}

TEST_F(MysqlTest, ServerThatStopsAnsweringFailsTheStatementWithinTheReadTimeOut)
{
    LogSink log;
    Forwarder forwarder(std::stoi(db_.port));
    ConfBuilder conf;
    section(conf);
    conf.text(CONF_DB_HOST, "127.0.0.1").number(CONF_DB_PORT, forwarder.port());
    // The second address reaches the server without the forwarder, so it keeps working while the
    // forwarder is silent.
    conf.address(CONF_DB_ADDRESS, ("127.0.0.1:" + db_.port).c_str());
    conf.number(CONF_DB_CONNECT_TIMEOUT, kShortTimeout)
        .number(CONF_DB_READ_TIMEOUT, kShortTimeout)
        .number(CONF_DB_WRITE_TIMEOUT, kShortTimeout)
        .end();
    dbprofile_t* p = open(conf);
    DBH* dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    ASSERT_EQ(run(dbh, "CREATE TABLE " + table_ + " (v INT)"), 0);
    ASSERT_EQ(vbuf_tostring(&p->port), std::to_string(forwarder.port())) << "connected through the forwarder";

    /* The insert reaches the server, its answer never comes back. */
    forwarder.silence(true);
    int rc = 0;
    auto took = bounded(
        [&] {
            vbuf_t s = text("INSERT INTO " + table_ + " (v) VALUES (1)");
            int err = 0;
            rc = db_exec(dbh, &s, CHARCODE_LATIN1, &err);
            vbuf_freeptr(&s);
        },
        std::chrono::seconds(kShortTimeout) + kMargin, [&] {
            // Clearing the silence lets the held answer through, and dropping the connections ends
            // the call even if no answer is left.
            forwarder.silence(false);
            forwarder.drop_all();
        });
    EXPECT_EQ(rc, -1) << "a time-out is a failed statement";
    EXPECT_LT(took, std::chrono::seconds(kShortTimeout) + kMargin);
    const std::string silent = "127.0.0.1:" + std::to_string(forwarder.port());
    EXPECT_EQ(log.count("profile p: " + silent + " did not answer within 1 seconds (read) or 1 seconds (write)"), 1)
        << log.text();

    /* The next statement connects again through the address walk: the
     * silent endpoint accepts but never greets, is paused, and the next
     * address serves. The insert was not run a second time there. */
    EXPECT_EQ(first(dbh, "SELECT COUNT(*) FROM " + table_), "1");
    // The port moved from the forwarder's to the server's own, so the profile now uses the second
    // address.
    EXPECT_EQ(vbuf_tostring(&p->port), db_.port);
    EXPECT_EQ(log.count("profile p: " + silent + " did not answer within 1 seconds\n"), 1) << log.text();
    EXPECT_EQ(log.count("is not working correctly, paused"), 1);
    dbh_release(dbh);
}

// With LOAD DATA LOCAL the server asks the client to send a file by name, so the refusal has to
// come from the driver's side.
TEST_F(MysqlTest, ServerCannotAskForLocalFiles)
{
    LogSink log;
    zektest::TempDir dir;
    dir.write("data.txt", "1\n2\n");
    ConfBuilder conf;
    dbprofile_t* p = open_direct(conf);
    DBH* dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    ASSERT_EQ(run(dbh, "CREATE TABLE " + table_ + " (v INT)"), 0);
    // With the option off on the server the statement would fail anyway, and the test would prove
    // nothing about the client.
    ASSERT_EQ(client("SELECT @@GLOBAL.local_infile"), "1\n") << "the server side would take the file";
    EXPECT_EQ(run(dbh, "LOAD DATA LOCAL INFILE '" + dir.file("data.txt") + "' INTO TABLE " + table_), -1);
    EXPECT_EQ(client("SELECT COUNT(*) FROM " + table_), "0\n") << "the file was not sent";
    EXPECT_EQ(first(dbh, "SELECT 1"), "1") << "the connection serves on";
    dbh_release(dbh);
}

}  // namespace
