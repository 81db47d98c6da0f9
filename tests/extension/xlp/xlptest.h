// What the XLP handler tests share: an incoming XLP connector "xlp" with
// a session of user alice on instance 0 whose connection is one end of a
// socket pair, the test holding the other as the client; two outgoing
// connectors; the queue fakes of the connector tests.
#ifndef ZEK_TESTS_EXTENSION_XLP_XLPTEST_H
#define ZEK_TESTS_EXTENSION_XLP_XLPTEST_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/orphans.h"
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "base/pool.h"
#include "db/db.h"
#include "db/db_mysql.h"
#include "extension/xlp/xlpserver.h"
#include "model/conffile.h"
#include "model/xlpcodec.h"
#include "model/xlpkeys.h"
#include "support/confbuilder.h"
#include "support/mariadb.h"

namespace zektest {

// One reply as the client reads it: operation (-1: none) and options in
// order.
struct XlpReply {
    int op = -1;
    std::vector<std::pair<int, std::string>> options;
    std::string operator[](int key) const
    {
        for (const auto& [k, v] : options)
            if (k == key)
                return v;
        return "<none>";
    }
    bool has(int key) const { return (*this)[key] != "<none>"; }
    std::vector<std::string> all(int key) const
    {
        std::vector<std::string> out;
        for (const auto& [k, v] : options)
            if (k == key)
                out.push_back(v);
        return out;
    }
};

class XlpHandlerFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        start_queue_test();
        out1 = registered("out1", CONNECTOR_TYPE_OUTGOING);
        out2 = registered("out2", CONNECTOR_TYPE_OUTGOING);
        xlp = registered("xlp", CONNECTOR_TYPE_INCOMING);
        xlp->protocol = PROTOCOL_XLP;
        xlp_func_setup(xlp);
        session = std::make_unique<FakeInstance>(xlp, 0, "alice", "127.0.0.1");
        cc_setstate2(session->cc, ZEKTHREADSTATE_BOUND, nullptr);
        ct = connectorthread_create(session->cc);
        vbuf_append(&ct->username, "alice");
        gettimeofday(&ct->now, nullptr);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client = fb_create(fds[1]);
        fd_fb_create(session->cc->FD, fds[0]);
    }
    void TearDown() override
    {
        BUFF* fb = fd_fb_get_for_close(session->cc->FD);
        fd_fb_release(session->cc->FD, fb);
        fd_fb_release(session->cc->FD, fb);
        xbclose(client);
        fb_destroy(client);
        {
            mutex_guard guard(session->cc->queuelock);
            if (session->cc->qe != nullptr)
                qe_free2(session->cc->qe, 0);
            session->cc->qe = nullptr;
        }
        connectorthread_free(ct);
        session.reset();
        for (connector_t* c : {out1, out2, xlp})
            drop_queues(c);
        orphans_cleanup();
        connector_registry_clear();
        zekd.persistfiles = 1;
    }
    // A message for alice's session queued on the XLP connector.
    static QE* for_alice(long long id, const char* text = "hello")
    {
        QE* qe = make_entry(id, 3, "alice");
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "12345");
        qe_option_replace(qe, QE_KEY_MESSAGE, text);
        return qe;
    }
    void queue_for_alice(long long id) { ASSERT_EQ(connector_addqe(xlp, for_alice(id)), 0); }
    // An entry of a user queued on a connector.
    static void queue(connector_t* c, long long id, const char* user)
    {
        QE* qe = make_entry(id);
        qe_option_replace(qe, QE_KEY_USERNAME, user);
        ASSERT_EQ(connector_addqe(c, qe), 0);
    }
    // A request as it arrives: options in order.
    static xlp_oh_t* request(const std::vector<std::pair<int, std::string>>& options)
    {
        xlp_oh_t* oh = xlp_options_alloc(8);
        for (const auto& [key, value] : options)
            xlp_option_add2(oh, key, value.data(), static_cast<int>(value.size()));
        return oh;
    }
    // Writes a frame as the client.
    void send(int op, const std::vector<std::pair<int, std::string>>& options)
    {
        xlp_oh_t* oh = request(options);
        ASSERT_EQ(xlp_send_operation(client, op, oh), 0);
        xlp_options_free(oh);
    }
    // The next frame within tenths of a second.
    XlpReply reply(int tenths = 50)
    {
        XlpReply r;
        xlp_oh_t oh;
        xlp_oh_init(&oh, 8);
        deadline_t deadline;
        deadline_init(tenths, &deadline);
        r.op = xlp_read_operation_with_deadline(client, &oh, &deadline);
        for (int i = 0; i < oh.noptions; i++)
            if (oh.options[i] != nullptr && !xlp_option_isdeleted(oh.options[i]))
                r.options.emplace_back(oh.options[i]->key, xlp_option_get(oh.options[i]));
        xlp_oh_destroy(&oh);
        return r;
    }
    // Runs a handler on a request and reads its reply.
    template <typename Handler>
    XlpReply call(Handler handler, const std::vector<std::pair<int, std::string>>& options)
    {
        xlp_oh_t* oh = request(options);
        handler(ct, oh);
        xlp_options_free(oh);
        return reply();
    }
    bool holds() const
    {
        mutex_guard guard(session->cc->queuelock);
        return session->cc->qe != nullptr;
    }

    connector_t* out1 = nullptr;
    connector_t* out2 = nullptr;
    connector_t* xlp = nullptr;
    std::unique_ptr<FakeInstance> session;
    connectorthread_t* ct = nullptr;
    BUFF* client = nullptr;
};

// The same against the private MariaDB: the global profile "p" on tables
// under a prefix of the test's own, with the phonebook tables of the
// server's schema.
class XlpDbFixture : public XlpHandlerFixture {
public:
    void SetUp() override
    {
        XlpHandlerFixture::SetUp();
        db = MariaDb::from_env();
        ZEK_REQUIRE_MARIADB(db);
        dynconf3_init();
        db_add_registrar(0, "MYSQL", db_mysql_register);
        prefix = table_for_current_test() + "_";
        drop();
        client("CREATE TABLE " + prefix +
               "pb (pbid INTEGER AUTO_INCREMENT PRIMARY KEY, pbtype INTEGER, pbname VARCHAR(80), username "
               "VARCHAR(64))");
        client("CREATE TABLE " + prefix +
               "pbentry (id INTEGER AUTO_INCREMENT PRIMARY KEY, userid INTEGER, pbid INTEGER, company VARCHAR(80), "
               "name VARCHAR(80), destaddr CHAR(64))");
        conf.text(CONF_TABLE_PREFIX, prefix.c_str());
        db.add_profile(conf, "p", "", 2);
        ASSERT_EQ(db_createall(conf.get()), 0);
        globalprofile = db_findprofile("p");
        ASSERT_NE(globalprofile, nullptr);
    }
    void TearDown() override
    {
        if (db.available) {
            globalprofile = nullptr;
            pools_shutdown();
            db_destroy();
            db_clear_registrars();
            dynconf3_destroy();
            drop();
        }
        XlpHandlerFixture::TearDown();
    }
    void drop() const { client("DROP TABLE IF EXISTS " + prefix + "pb, " + prefix + "pbentry, " + prefix + "t"); }
    // What the mariadb client prints for a statement (tab-separated rows).
    std::string client(const std::string& sql) const
    {
        RunResult r = db.client(sql);
        EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
        return r.out;
    }

    MariaDb db;
    ConfBuilder conf;
    std::string prefix;
};

}  // namespace zektest

#endif
