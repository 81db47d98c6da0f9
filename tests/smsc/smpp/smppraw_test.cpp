// Raw passing between a client session of an incoming connector and the
// message-centre session the bind proxy linked it to, each over a socket
// pair whose other end the test plays: requests reach the other side
// unchanged but for the sequence number, responses come back under the
// number they left with, and what cannot be passed on is answered at once.
#include "smsc/smpp/smppraw.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "connector/connectorsend.h"
#include "road/roadsplit.h"
#include "connector/csm.h"
#include "connector/orphans.h"
#include "road/roadproxytype.h"
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "model/xlpkeys.h"
#include "routing/accesstype.h"
#include "smsc/smpp/smppsession.h"
#include "support/connectors.h"
#include "support/testsupport.h"
#include "smpptest.h"

namespace {

using smpptest::Octets;
using smpptest::pdu;

const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// One side's session: an instance of c over one end of a socket pair.
class Side {
public:
    Side(connector_t* c) : cc(c, 0)
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(cc->FD, sv[0]);
        cc->csm = csm_create(cc->cond);
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
        cc->interfaceversion = 34;
        ct = connectorthread_create(cc);
        ct_update2(ct, CT_UPDATE_STATE);
        // Partners are looked up among the connector's instances.
        connector_children_create(c);
        mutex_guard guard(c->childlock);
        pbuf_putat(c->children, 0, cc.cc);
    }
    ~Side()
    {
        connectorthread_free(ct);
        {
            mutex_guard guard(cc->connector->childlock);
            pbuf_putat(cc->connector->children, 0, nullptr);
        }
        close(sv[1]);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    // The peer sends octets; the session reads and processes them.
    int exchange(const std::string& octets)
    {
        EXPECT_EQ(write(sv[1], octets.data(), octets.size()), static_cast<ssize_t>(octets.size()));
        deadline_t deadline;
        deadline_init(10, &deadline);
        return smpp_readop(ct, &deadline);
    }
    // The next PDU the session wrote, "" when none comes within wait_ms.
    std::string written(int wait_ms = 1000) const
    {
        connector_send_replies(ct);
        return smpptest::next_pdu(sv[1], wait_ms);
    }

    zektest::Instance cc;
    connectorthread_t* ct = nullptr;
    int sv[2] = {-1, -1};
};

smpp_header_t header_of(const std::string& octets)
{
    smpp_header_t h{-1, 0, -1, -1};
    if (octets.size() >= SMPP_HEADER_SIZE)
        smpp_parse_header(octets.data(), &h);
    return h;
}

std::string body_of(const std::string& octets) { return octets.substr(SMPP_HEADER_SIZE); }

// A submit_sm body with a TLV the gateway keeps no member for, so that a
// body rebuilt from fields would differ from the one received.
std::string submit_body()
{
    return Octets().cstr("").u8(1).u8(1).cstr("123").u8(1).u8(1).cstr("456").u8(0).u8(0).u8(0).cstr("").cstr("")
        .u8(1).u8(0).u8(0).u8(0).u8(2).raw("hi").tlv(0x1401, "vendor");
}

class SmppRaw : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::start_queue_test();
        in = zektest::registered("rawin", CONNECTOR_TYPE_INCOMING);
        out = zektest::registered("rawout", CONNECTOR_TYPE_OUTGOING);
        for (connector_t* c : {in, out}) {
            c->protocol = PROTOCOL_SMPP;
            c->interfaceversion = 34;
            smpp_func_setup(c);
        }
        client = std::make_unique<Side>(in);
        centre = std::make_unique<Side>(out);
        link();
    }
    void TearDown() override
    {
        client.reset();
        centre.reset();
        for (connector_t* c : {in, out}) {
            zektest::drop_queues(c);
            smpp_cleanup_connector(c);
        }
        orphans_cleanup();
        connector_registry_clear();
    }

    // The bind proxy's link between the two sessions, raw passing.
    void link()
    {
        mutex_lock(client->cc->threadlock);
        client->cc->proxy_state = PROXY_CONNECTED;
        mutex_unlock(client->cc->threadlock);
        mutex_lock(centre->cc->threadlock);
        centre->cc->proxy_state = PROXY_SLAVE;
        mutex_unlock(centre->cc->threadlock);
        pbuf_append(client->cc->proxyinfo->entries, proxyentryinfo_create(centre->cc));
        pbuf_append(centre->cc->proxyinfo->entries, proxyentryinfo_create(client->cc));
        client->cc->proxyinfo->flags = PROXY_FLAG_RAW;
        centre->cc->proxyinfo->flags = PROXY_FLAG_RAW;
    }

    // The one entry queued on target (of msgtype) is sent by `to`.
    void pass_queued(connector_t* target, Side& to, int msgtype = XLP_MSGTYPE_RAW)
    {
        std::vector<QE*> queued = zektest::take_queued(target);
        ASSERT_EQ(queued.size(), 1u);
        QE* qe = queued[0];
        EXPECT_EQ(qe_option_getint(qe, QE_KEY_MSGTYPE, 0), msgtype);
        EXPECT_NE(qe->flags & QE_FLAG_NOSAVE, 0) << "raw entries are never stored";
        EXPECT_EQ(smpp_send(to.ct, qepdu_create(qe)), 0);
        qe_free2(qe, 0);
    }

    connector_t* in = nullptr;
    connector_t* out = nullptr;
    std::unique_ptr<Side> client;
    std::unique_ptr<Side> centre;
};

TEST_F(SmppRaw, ARequestAndItsResponseCrossWithOnlyTheirNumbersChanged)
{
    const std::string body = submit_body();
    EXPECT_EQ(client->exchange(pdu(SMPP_SUBMIT_SM, 0, 5, body)), 0);
    EXPECT_EQ(client->written(100), "") << "the client waits for the centre's answer";
    pass_queued(out, *centre);
    std::string sent = centre->written();
    smpp_header_t h = header_of(sent);
    EXPECT_EQ(h.command_id, SMPP_SUBMIT_SM);
    EXPECT_NE(h.trn, 5);
    EXPECT_EQ(body_of(sent), body);

    const std::string resp = Octets().cstr("C77");
    EXPECT_EQ(centre->exchange(pdu(SMPP_SUBMIT_SM_RESP, 0, static_cast<uint32_t>(h.trn), resp)), 0);
    std::string answer = client->written();
    EXPECT_EQ(answer, pdu(SMPP_SUBMIT_SM_RESP, 0, 5, resp));

    // The same response again is no longer in the map: it goes on as it
    // came, under the centre's number.
    EXPECT_EQ(centre->exchange(pdu(SMPP_SUBMIT_SM_RESP, 0, static_cast<uint32_t>(h.trn), resp)), 0);
    EXPECT_EQ(client->written(), pdu(SMPP_SUBMIT_SM_RESP, 0, static_cast<uint32_t>(h.trn), resp));
}

TEST_F(SmppRaw, TheCentresDeliverSmReachesTheClientAndItsAnswerReturns)
{
    const std::string body = submit_body();
    EXPECT_EQ(centre->exchange(pdu(SMPP_DELIVER_SM, 0, 900, body)), 0);
    pass_queued(in, *client);
    std::string sent = client->written();
    smpp_header_t h = header_of(sent);
    EXPECT_EQ(h.command_id, SMPP_DELIVER_SM);
    EXPECT_NE(h.trn, 900);
    EXPECT_EQ(body_of(sent), body);
    EXPECT_EQ(client->exchange(pdu(SMPP_DELIVER_SM_RESP, 0, static_cast<uint32_t>(h.trn), Octets().cstr(""))), 0);
    EXPECT_EQ(centre->written(), pdu(SMPP_DELIVER_SM_RESP, 0, 900, Octets().cstr("")));
}

TEST_F(SmppRaw, WhatCannotBePassedOnIsAnsweredAtOnce)
{
    struct Case {
        const char* label;
        uint32_t command;
        bool unlink;      // the client has no partner
        bool unbound;     // the client's bind was not accepted yet
        uint32_t answer;  // command of the answer
        int status;
    } cases[] = {
        {"enquire_link stays with the session", SMPP_ENQUIRE_LINK, false, false, SMPP_ENQUIRE_LINK_RESP, 0},
        {"no partner", SMPP_SUBMIT_SM, true, false, SMPP_SUBMIT_SM_RESP, SMPP_STATUS_SYSERR},
        {"before the bind was accepted", SMPP_SUBMIT_SM, false, true, SMPP_SUBMIT_SM_RESP, SMPP_STATUS_INVBNDSTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.unlink)
            while (void* e = pbuf_extractlast(client->cc->proxyinfo->entries))
                proxyentryinfo_free(static_cast<proxyentryinfo_t*>(e));
        if (c.unbound)
            cc_setstate(client->cc, ZEKTHREADSTATE_CONNECTED);
        client->exchange(pdu(c.command, 0, 31, c.command == SMPP_SUBMIT_SM ? submit_body() : ""));
        smpp_header_t h = header_of(client->written());
        EXPECT_EQ(h.command_id, c.answer);
        EXPECT_EQ(h.trn, 31);
        EXPECT_EQ(h.command_status, c.status);
        EXPECT_TRUE(zektest::take_queued(out).empty()) << "nothing reaches the centre";
        EXPECT_EQ(centre->written(50), "");
        TearDown();
        SetUp();
    }
}

// The client's bind stays with the gateway: a version above the
// connector's is refused, users of the connector are checked, and the
// centre hears of neither.
TEST_F(SmppRaw, TheClientsBindIsCheckedLocallyFirst)
{
    zektest::TempDir dir;
    dir.write("users", "alice secret\n");
    struct Case {
        const char* label;
        int version;
        const char* password;
        int status;
    } cases[] = {
        {"a version above the maximum", 0x50, "secret", SMPP_STATUS_BINDFAIL},
        {"a wrong password", 0x34, "wrong", SMPP_STATUS_INVPASWD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cc_setstate(client->cc, ZEKTHREADSTATE_CONNECTED);
        connector_setflags(in, CONNECTOR_FLAGWORD_INTERFACEVERSION_SET, CONNECTOR_FLAGBIT_INTERFACEVERSION_SET);
        ASSERT_EQ(accessuser_load(in, dir.file("users").c_str()), 0);
        client->exchange(pdu(SMPP_BIND_TRANSCEIVER, 0, 3,
                             Octets().cstr("alice").cstr(c.password).cstr("").u8(c.version).u8(0).u8(0).cstr("")));
        smpp_header_t h = header_of(client->written());
        EXPECT_EQ(h.command_id, SMPP_BIND_TRANSCEIVER_RESP);
        EXPECT_EQ(h.command_status, c.status);
        EXPECT_EQ(client->cc->proxyinfo->login_qe, nullptr) << "no bind for the centre";
        EXPECT_NE(cc_getstate(client->cc), ZEKTHREADSTATE_BOUND);
        connector_logout(client->cc);
        accessuserholder_free(in->auh);
        in->auh = nullptr;
    }
}

// A client bind that passed goes to the centre's session, which binds
// with its own connector's credentials; the client is bound only by the
// centre's acceptance.
TEST_F(SmppRaw, TheCentreSessionBindsWithItsOwnCredentialsAndItsAnswerReachesTheClient)
{
    struct Case {
        const char* label;
        int centre_status;
        bool bound;
    } cases[] = {
        {"accepted", 0, true},
        {"refused", SMPP_STATUS_INVPASWD, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        connector_option_add(out, XLP_KEY_USERNAME, "gateway");
        connector_option_add(out, XLP_KEY_PASSWORD, "gwpass");
        cc_setstate(client->cc, ZEKTHREADSTATE_CONNECTED);
        cc_setstate(centre->cc, ZEKTHREADSTATE_CONNECTED);
        client->exchange(pdu(SMPP_BIND_RECEIVER, 0, 4,
                             Octets().cstr("alice").cstr("clientpw").cstr("").u8(0x34).u8(0).u8(0).cstr("")));
        EXPECT_EQ(client->written(100), "") << "answered only by the centre";
        EXPECT_NE(cc_getstate(client->cc), ZEKTHREADSTATE_BOUND);
        pass_queued(out, *centre, XLP_MSGTYPE_LOGIN);
        std::string sent = centre->written();
        smpp_header_t h = header_of(sent);
        EXPECT_EQ(h.command_id, SMPP_BIND_RECEIVER);
        EXPECT_NE(sent.find("gateway"), std::string::npos);
        EXPECT_NE(sent.find("gwpass"), std::string::npos);
        EXPECT_EQ(sent.find("clientpw"), std::string::npos) << "the client's password stays here";
        std::string body = c.centre_status == 0 ? std::string(Octets().cstr("SMSC")) : std::string();
        centre->exchange(pdu(SMPP_BIND_RECEIVER_RESP, static_cast<uint32_t>(c.centre_status),
                             static_cast<uint32_t>(h.trn), body));
        smpp_header_t answer = header_of(client->written());
        EXPECT_EQ(answer.command_id, SMPP_BIND_RECEIVER_RESP);
        EXPECT_EQ(answer.trn, 4);
        EXPECT_EQ(answer.command_status, c.centre_status);
        EXPECT_EQ(cc_getstate(client->cc) == ZEKTHREADSTATE_BOUND, c.bound);
        EXPECT_EQ(cc_getstate(centre->cc) == ZEKTHREADSTATE_BOUND, c.bound);
        TearDown();
        SetUp();
    }
}

}  // namespace

// The client's unbind reaches the centre in place of an unbind of the
// centre session's own, and the client is answered by the centre's
// answer; a client under a state machine is answered at once and its
// centre session is released to unbind on its own.
TEST_F(SmppRaw, TheClientsUnbindIsAnsweredOnceTheCentreHasUnbound)
{
    struct Case {
        const char* label;
        bool state_machine;
    } cases[] = {
        {"plain session", false},
        {"state machine", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.state_machine) {
            csm_free(client->cc->csm);
            client->cc->csm = nullptr;
        }
        EXPECT_EQ(client->exchange(pdu(SMPP_UNBIND, 0, 8, "")), 0);
        const std::string answer = pdu(SMPP_UNBIND_RESP, 0, 8, "");
        if (c.state_machine) {
            EXPECT_EQ(client->written(), answer);
            EXPECT_TRUE(zektest::take_queued(out).empty());
            EXPECT_NE(cc_getproxyflags(centre->cc) & PROXY_FLAG_DISCONNECTING, 0) << "the centre session is released";
            EXPECT_EQ(cc_getproxyflags(centre->cc) & PROXY_FLAG_NO_LOGOUT, 0) << "and sends its own unbind";
        } else {
            EXPECT_EQ(client->written(100), "") << "answered only once the centre has unbound";
            pass_queued(out, *centre);
            std::string sent = centre->written();
            smpp_header_t h = header_of(sent);
            EXPECT_EQ(h.command_id, SMPP_UNBIND);
            EXPECT_NE(h.trn, 8);
            EXPECT_EQ(body_of(sent), "");
            EXPECT_NE(cc_getproxyflags(centre->cc) & PROXY_FLAG_NO_LOGOUT, 0) << "no second unbind of its own";
            EXPECT_EQ(centre->exchange(pdu(SMPP_UNBIND_RESP, 0, static_cast<uint32_t>(h.trn), "")), 0);
            EXPECT_EQ(client->written(), answer);
        }
        EXPECT_EQ(ZEK_RELAXED_LOAD(client->cc->unbindreceived), 8) << "the client's session ends after the answer";
        TearDown();
        SetUp();
    }
}

// A raw entry carries the PDU's text (and its header) for the route log,
// plug-ins and keywords, while the body goes on exactly as received.
TEST_F(SmppRaw, ARawEntryCarriesTheText)
{
    const std::string udh("\x05\x00\x03\x2A\x02\x01", 6);
    struct Case {
        const char* label;
        int esm_class;
        std::string short_message;
        const char* text;
        int parts;  // of the concatenation the header names, -1 none
    } cases[] = {
        {"plain text", 0, "hello", "hello", -1},
        {"with a user data header", 0x40, udh + "part", "part", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string body = Octets().cstr("").u8(1).u8(1).cstr("123").u8(1).u8(1).cstr("456").u8(c.esm_class)
            .u8(0).u8(0).cstr("").cstr("").u8(0).u8(0).u8(0).u8(0)
            .u8(static_cast<int>(c.short_message.size())).raw(c.short_message);
        EXPECT_EQ(client->exchange(pdu(SMPP_SUBMIT_SM, 0, 6, body)), 0);
        std::vector<QE*> queued = zektest::take_queued(out);
        ASSERT_EQ(queued.size(), 1u);
        QE* qe = queued[0];
        const char* text = qe_option_get(qe, QE_KEY_MESSAGE);
        EXPECT_STREQ(text != nullptr ? text : "", c.text);
        EXPECT_EQ(qe->udh != nullptr ? qe->udh->concatmax : -1, c.parts);
        EXPECT_EQ(smpp_send(centre->ct, qepdu_create(qe)), 0);
        qe_free2(qe, 0);
        EXPECT_EQ(body_of(centre->written()), body);
    }
}
