// Users with credit in a database of their own on the private MariaDB
// (support/mariadb.h), for the length of a test: the tables of
// sql/zek.sql, one profile that is the global one, and connectors whose
// users are read from it, so that the credit check and the charge run for
// real and a test reads the columns they change. SessionCredit puts the
// user a session already has into such a database.
#ifndef ZEK_TESTS_SUPPORT_CREDITDB_H
#define ZEK_TESTS_SUPPORT_CREDITDB_H

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "base/mem.h"
#include "base/mutex.h"
#include "base/pool.h"
#include "connector/connector.h"
#include "daemon/refresh.h"
#include "db/db.h"
#include "db/db_mysql.h"
#include "model/conffile.h"
#include "model/dynconf3.h"
#include "routing/accesstype.h"
#include "routing/userops.h"
#include "support/confbuilder.h"
#include "support/mariadb.h"

namespace zektest {

class CreditDb {
public:
    CreditDb() = default;
    ~CreditDb() { close(); }
    CreditDb(const CreditDb&) = delete;
    CreditDb& operator=(const CreditDb&) = delete;

    // Whether a server is there; a test that needs one says so with
    // ZEK_REQUIRE_MARIADB(credit.server()) before open.
    const MariaDb& server() const { return own_.db; }

    // Makes the database and its profile; false (the test failed) when
    // it cannot.
    bool open()
    {
        /* A name of the test's own within the server's 64 characters. */
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        own_.name = "zekcredit_";
        for (char c : test.substr(0, 32))
            own_.name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
        own_.name += "_" + std::to_string(std::hash<std::string>{}(test) % 1000000007);
        own_.server("DROP DATABASE IF EXISTS " + own_.name + "; CREATE DATABASE " + own_.name);
        own_.sql("source " + std::string(ZEK_SOURCE_DIR) + "/sql/zek.sql");
        dynconf3_init();
        pool_set_wait_interval(50);
        db_add_registrar(0, "MYSQL", db_mysql_register);
        ConfBuilder conf;
        own_.add_profile(conf, "credit", 1);
        if (db_createall(conf.get()) != 0)
            return false;
        globalprofile = db_findprofile("credit");
        globalprofile_schema = 46;
        vbuf_init(&server_settings.default_charge);
        opened_ = globalprofile != nullptr;
        return opened_;
    }

    // The users of c are read from the database from now on.
    void bind(connector_t* c)
    {
        if (c->auh == nullptr)
            c->auh = accessuserholder_create();
        zek_free(c->auh->dbname);
        c->auh->dbname = xstrdup("credit");
        c->auh->dbprofile = globalprofile;
        bound_.push_back(c);
    }

    // A user of password "secret" with this many message credits, who
    // may log in from any address.
    void add_user(int id, const std::string& name, int credits)
    {
        sql("INSERT INTO zekuser (userid, username, password, creditssend, allowpostpaid) VALUES (" +
            std::to_string(id) + ", '" + name + "', 'secret', " + std::to_string(credits) + ", 0)");
        sql("INSERT INTO zekuseraccess (userid, connector, ipaddress, ipwidth, ipstr) VALUES (" + std::to_string(id) +
            ", '*', NULL, NULL, '127.0.0.1')");
    }

    // Logs the session in as name from 127.0.0.1: 0, or the refusal.
    static int login(connectorchild_t* cc, const char* name)
    {
        cc->remoteaddr = {};
        cc->remoteaddr.addr.sin.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &cc->remoteaddr.addr.sin.sin_addr);
        cc->remoteaddr.addrlen = sizeof(struct sockaddr_in);
        zek_free(cc->remoteip);
        cc->remoteip = xstrdup("127.0.0.1");
        return accessuser_login2(cc, name, "secret", nullptr, 0, nullptr);
    }
    // Gives back the session's user.
    static void logout(connectorchild_t* cc)
    {
        accessuser_release(cc, cc->au);
        cc->au = nullptr;
    }

    // The message credits user id has left.
    std::string credits(int id) const
    {
        return sql("SELECT creditssend FROM zekuser WHERE userid=" + std::to_string(id));
    }

    std::string sql(const std::string& text) const
    {
        std::string out = own_.sql(text);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // Lets the bound connectors go: their users are no longer read from
    // the database. Before the connectors go.
    void unbind()
    {
        for (connector_t* c : bound_) {
            accessuserholder_free(c->auh);
            c->auh = nullptr;
        }
        bound_.clear();
    }

    // Lets the bound connectors go and drops the database; at the end of
    // the test, before its connectors go.
    void close()
    {
        unbind();
        if (!opened_) {
            own_.drop();
            return;
        }
        opened_ = false;
        user_ops_shutdown();
        pools_shutdown();
        db_destroy();
        db_clear_registrars();
        dynconf3_destroy();
        pool_set_wait_interval(1000);
        vbuf_freeptr(&server_settings.default_charge);
        globalprofile = nullptr;
        globalprofile_schema = -1;
        own_.drop();
    }

private:
    OwnDatabase own_;
    std::vector<connector_t*> bound_;
    bool opened_ = false;
};

// The user a session already has (cc->au), read as database user 1 from
// a database of its own while the test wants the real credit check of
// routing to refuse or pass it: the user's record stays the session's,
// so its speed and its limits stay what the test gave them.
class SessionCredit {
public:
    // The credit check's answers this class can make the database give.
    static constexpr int kHasCredit = 0;
    static constexpr int kLocked = 10;
    static constexpr int kNoCredit = 16;

    SessionCredit() = default;
    ~SessionCredit() { close(); }
    SessionCredit(const SessionCredit&) = delete;
    SessionCredit& operator=(const SessionCredit&) = delete;

    // Say ZEK_REQUIRE_MARIADB(credit.server()) before open.
    const MariaDb& server() const { return db_.server(); }

    // From now on the user of cc (which has one, on a connector without
    // users of its own) is a database user with credit left for
    // everything: false (the test failed) when the database cannot be
    // made.
    bool open(connectorchild_t* cc)
    {
        if (!db_.open())
            return false;
        db_.bind(cc->connector);
        {
            mutex_guard session(cc->userlock);
            au_ = cc->au;
        }
        db_.sql("INSERT INTO zekuser (userid, username, password, allowpostpaid) VALUES (1, '" +
                std::string(au_->user) + "', 'secret', 0)");
        answer(kHasCredit);
        mutex_guard record(au_->lock);
        saved_userid_ = au_->userid;
        saved_flags_ = au_->flags;
        au_->userid = 1;
        au_->flags |= ACCESSUSER_FLAG_CREDITSSEND;
        return true;
    }

    // What the credit check answers from now on: kHasCredit (message
    // and look-up credits left), kNoCredit (none left) or kLocked (the
    // user is locked for a day, which also marks the session to be
    // kicked).
    void answer(int code)
    {
        const char* credits = code == kNoCredit ? "0" : "1000";
        const char* locked = code == kLocked ? "NOW() + INTERVAL 1 DAY" : "NULL";
        db_.sql(std::string("UPDATE zekuser SET creditssend=") + credits + ", creditslookup=" + credits +
                ", lockeduntil=" + locked + " WHERE userid=1");
    }

    // The user is no database user again and the connector lets the
    // database go; before the connector goes. The database stays until
    // close.
    void release()
    {
        if (au_ != nullptr) {
            mutex_guard record(au_->lock);
            au_->userid = saved_userid_;
            au_->flags = saved_flags_;
            au_ = nullptr;
        }
        db_.unbind();
    }

    // release, and drops the database.
    void close()
    {
        release();
        db_.close();
    }

private:
    CreditDb db_;
    accessuser_t* au_ = nullptr;
    int saved_userid_ = 0;
    int saved_flags_ = 0;
};

}  // namespace zektest

#endif
