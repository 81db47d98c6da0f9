// SMPP query_sm, cancel_sm and replace_sm: query, delete and modify
// entries built into PDUs that Debian's libsmpp34 decodes, and the
// requests of a bound client (alice on "in") against messages queued on
// "out1", bob's among them.
#include "smsc/smpp/smppquery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

extern "C" {
#include <smpp34.h>
#include <smpp34_structs.h>
}

#include "connector/connectorsend.h"
#include "road/roadsplit.h"
#include "connector/connectorwindow.h"
#include "connector/receivetest.h"
#include "model/xlpkeys.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "smpptest.h"
#include "smsc/smpp/smppdlr.h"
#include "smsc/smpp/smppmsg.h"
#include "smsc/smpp/smppsession.h"
#include "support/testsupport.h"

namespace {

using smpptest::Op;
using smpptest::set;

// Checks the request builders and handlers by direct calls, with no socket or running connector.
// Builder cases go from a queue entry through a builder and smpp_op_encode to libsmpp34's decoder,
// so a mistake shared by the gateway's own encoder and decoder would still show. Handler cases
// pass a filled op to the cancel or replace handler on behalf of alice's or bob's thread, then
// look at what is left in out1's queue. Both rely on the fixture's connectors and threads, and the
// threads must be refreshed after a connector flag changes.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Word and bit as connector_setflags takes them. Set on out1 they change how ids are written, set
// on "in" how a client's id is read.
constexpr int kHexIdWord = 0;
constexpr int kHexIdBit = 0x400000;

// The decoder fills the struct that matches the PDU's command, so a check may read only the member
// belonging to its case's message type.
union Unpacked {
    query_sm_t query;
    cancel_sm_t cancel;
    replace_sm_t replace;
};

// Reads up to the terminating zero, so it suits the id and address fields but not short_message,
// which has a length instead.
std::string cstr(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

class SmppQuery : public zektest::ReceiveFixture {
public:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        session->cc->au = nullptr;
        for (connector_t* c : {in, out1}) {
            c->protocol = PROTOCOL_SMPP;
            c->interfaceversion = 34;
            c->smscop = static_cast<xlp_operation_t>(1);
            smpp_func_setup(c);
        }
        gateway = std::make_unique<zektest::FakeInstance>(out1, 0);
        bob = std::make_unique<zektest::FakeInstance>(in, 1, "bob", "127.0.0.1");
        bob->cc->au = nullptr;
        for (connectorchild_t* cc : {session->cc, gateway->cc, bob->cc}) {
            cc->interfaceversion = 34;
            cc_setstate(cc, ZEKTHREADSTATE_BOUND);
        }
        // The threads are created only now, when their instances already have a version and are
        // bound.
        in_ct = connectorthread_create(session->cc);
        bob_ct = connectorthread_create(bob->cc);
        out_ct = connectorthread_create(gateway->cc);
        dlr_db_setbackend(BACKEND_NONE);
        dlr_state_create();
        dlr_settings.dlrssize_reject = -1;
    }
    // Takes things down in reverse: threads before the instances they were created on, instances
    // before their connectors' SMPP setup, and the base fixture last because in_ct uses its
    // session.
    void TearDown() override
    {
        dlr_state_destroy();
        for (connectorthread_t* ct : {in_ct, bob_ct, out_ct})
            connectorthread_free(ct);
        bob.reset();
        gateway.reset();
        for (connector_t* c : {in, out1})
            smpp_cleanup_connector(c);
        ReceiveFixture::TearDown();
    }
    // Changing the connector alone is not enough: the threads are updated afterwards so that they
    // work with the new flags. A bit of 0 adds no flag and serves as a plain refresh.
    void flag(connector_t* c, int word, int bit)
    {
        connector_setflags(c, word, bit);
        for (connectorthread_t* ct : {in_ct, bob_ct, out_ct})
            ct_update2(ct, CT_UPDATE_STATE);
    }
    // A message of user with the client's id idin, queued on out1.
    void queue(const char* user, const char* idin, const char* text = "old text", int id = 7001)
    {
        // The entry is created on alice's session whatever user is; the username option set below
        // names the owner.
        QE* qe = connector_createqe(session->cc);
        zektest::set_id(qe, id);
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "4611");
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670");
        qe_option_replace(qe, QE_KEY_MESSAGE, text);
        qe_option_replace(qe, QE_KEY_MESSAGEIDIN, idin);
        qe_option_replace(qe, QE_KEY_USERNAME, user);
        ASSERT_EQ(connector_addqe(out1, qe), 0);
    }
    // The text of the entry queued on out1 under id, or "(none)".
    std::string queued_text(int id = 7001)
    {
        int status = 0;
        // Looking means taking the entry off the queue; it is put back below, so a later call
        // finds it again.
        QE* qe = connector_queue_extractid(out1, std::to_string(id).c_str(), nullptr, 1, &status);
        if (qe == nullptr)
            return "(none)";
        // An entry without text gives "", which still differs from "(none)" for an entry that is
        // gone.
        std::string text = qe_option_get(qe, QE_KEY_MESSAGE) != nullptr ? qe_option_get(qe, QE_KEY_MESSAGE) : "";
        dlr_value = qe_option_getint(qe, QE_KEY_DLR, 0);
        EXPECT_EQ(connector_addqe(out1, qe), 0);
        return text;
    }

    std::unique_ptr<zektest::FakeInstance> gateway;
    std::unique_ptr<zektest::FakeInstance> bob;
    connectorthread_t* in_ct = nullptr;
    connectorthread_t* bob_ct = nullptr;
    connectorthread_t* out_ct = nullptr;
    // Second result of queued_text(), so read it after that call. It keeps its former value when
    // no entry was found.
    int dlr_value = 0;
};

// An entry of msgtype to send with one part from 4612345 to 4670000001.
struct Outgoing {
    QE* qe;
    qepdu_t* pdu;
    // The addresses go on both the entry and its part, and the text only on the part.
    Outgoing(int msgtype, const std::string& text = "")
    {
        qe = qe_create();
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, msgtype);
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "4612345");
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
        pdu = qepdu_create(qe);
        vbuf_append(&pdu->sourceaddr, "4612345");
        vbuf_append(&pdu->destaddr, "4670000001");
        vbuf_append2(&pdu->msg, text.data(), static_cast<int>(text.size()));
    }
    ~Outgoing()
    {
        qepdu_free(pdu);
        qe_free(qe);
    }
    // The destructor frees both pointers, so a copy would free them twice.
    Outgoing(const Outgoing&) = delete;
    Outgoing& operator=(const Outgoing&) = delete;
};

// arrange runs on the finished entry just before the build. check is called only when result is 0
// and may otherwise be null.
struct BuildCase {
    const char* label;
    int msgtype;
    std::string text;
    bool hexid;
    std::function<void(Outgoing&)> arrange;
    int result;  // of the builder
    std::function<void(const Unpacked&)> check;
};

TEST_F(SmppQuery, EntriesBecomePdusThatAnotherCodecReads)
{
    // In the HEXID cases 255 is FF, padded to 000000FF, and the long number is 2^128 - 1, thus 32
    // F's, too large for a 64-bit integer. Cancel takes its id from QE_KEY_MESSAGEID, query and
    // replace from QE_KEY_MESSAGEIDIN.
    const BuildCase cases[] = {
        {"cancel by id names no destination", XLP_MSGTYPE_DELETE, "", false,
         [](Outgoing& o) { qe_option_replace(o.qe, QE_KEY_MESSAGEID, "123456"); }, 0,
         [](const Unpacked& u) {
             EXPECT_EQ(cstr(u.cancel.message_id), "123456");
             EXPECT_EQ(cstr(u.cancel.source_addr), "4612345");
             EXPECT_EQ(cstr(u.cancel.destination_addr), "");
             EXPECT_EQ(u.cancel.dest_addr_ton, 0);
             EXPECT_EQ(u.cancel.dest_addr_npi, 0);
         }},
        {"cancel without id names the destination", XLP_MSGTYPE_DELETE, "", false, [](Outgoing&) {}, 0,
         [](const Unpacked& u) {
             EXPECT_EQ(cstr(u.cancel.message_id), "");
             EXPECT_EQ(cstr(u.cancel.destination_addr), "4670000001");
         }},
        {"HEXID: a short id has 8 digits", XLP_MSGTYPE_DELETE, "", true,
         [](Outgoing& o) { qe_option_replace(o.qe, QE_KEY_MESSAGEID, "255"); }, 0,
         [](const Unpacked& u) { EXPECT_EQ(cstr(u.cancel.message_id), "000000FF"); }},
        {"HEXID: a 128-bit id", XLP_MSGTYPE_DELETE, "", true,
         [](Outgoing& o) { qe_option_replace(o.qe, QE_KEY_MESSAGEID, "340282366920938463463374607431768211455"); },
         0, [](const Unpacked& u) { EXPECT_EQ(cstr(u.cancel.message_id), std::string(32, 'F')); }},
        {"query by the centre's id", XLP_MSGTYPE_QUERY, "", false,
         [](Outgoing& o) { qe_option_replace(o.qe, QE_KEY_MESSAGEIDIN, "987"); }, 0,
         [](const Unpacked& u) {
             EXPECT_EQ(cstr(u.query.message_id), "987");
             EXPECT_EQ(cstr(u.query.source_addr), "4612345");
         }},
        {"replace with a report request and 254 octets", XLP_MSGTYPE_MODIFY, std::string(254, 'r'), false,
         [](Outgoing& o) {
             qe_option_replace(o.qe, QE_KEY_MESSAGEIDIN, "55");
             // The report request is read from the part, not from an option of the entry.
             o.pdu->dlr = 1;
         },
         0,
         [](const Unpacked& u) {
             EXPECT_EQ(cstr(u.replace.message_id), "55");
             EXPECT_EQ(u.replace.registered_delivery, 1);
             // 254 octets is the most the builder accepts; the next case has one more and gets -1.
             EXPECT_EQ(u.replace.sm_length, 254);
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.replace.short_message), 254),
                       std::string(254, 'r'));
         }},
        {"replace of 255 octets fails the part", XLP_MSGTYPE_MODIFY, std::string(255, 'r'), false,
         [](Outgoing& o) { qe_option_replace(o.qe, QE_KEY_MESSAGEIDIN, "56"); }, -1, nullptr},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The mask -1 clears the whole word, so HEXID from an earlier case does not linger. The
        // plain branch below still calls flag() to let the threads see that.
        connector_clearflags(out1, kHexIdWord, -1);
        if (c.hexid)
            flag(out1, kHexIdWord, kHexIdBit);
        else
            flag(out1, 0, 0);
        Outgoing o(c.msgtype, c.text);
        c.arrange(o);
        Op built;
        smpp_build_arg_t arg = {o.pdu, 0};
        auto build = c.msgtype == XLP_MSGTYPE_DELETE  ? smpp_build_cancel
                     : c.msgtype == XLP_MSGTYPE_QUERY ? smpp_build_query
                                                      : smpp_build_replace;
        ASSERT_EQ(build(out_ct, &built.op, &arg), c.result);
        if (c.result != 0)
            continue;
        // Set by hand, since no send path runs here to number the request.
        built.op.header.trn = 9;
        smpptest::Buf wire;
        ASSERT_EQ(smpp_op_encode(&built.op, &wire.v, 34), 0);
        Unpacked u;
        // Fields the decoder leaves alone then read as zero or empty.
        std::memset(&u, 0, sizeof u);
        ASSERT_EQ(smpp34_unpack2(&u, reinterpret_cast<const uint8_t*>(wire.v.ptr), static_cast<int>(wire.v.len)), 0)
            << smpp34_strerror;
        c.check(u);
    }
}

TEST_F(SmppQuery, CancelNeedsACriterionAndEndsTheClientsQueuedMessage)
{
    // Neither an id nor an address is set, so there is nothing to select a message by.
    Op nothing;
    EXPECT_EQ(smpp_handle_cancel(in_ct, &nothing.op), SMPP_STATUS_CANCELFAIL);

    // Built here and not by queue(), because dlr_add needs the entry before it goes to out1. It
    // has no text, so queued_text(7100) gives "" while it is queued.
    QE* qe = connector_createqe(session->cc);
    zektest::set_id(qe, 7100);
    qe_option_replace(qe, QE_KEY_SOURCEADDR, "4611");
    qe_option_replace(qe, QE_KEY_DESTADDR, "4670");
    qe_option_replace(qe, QE_KEY_USERNAME, "alice");
    dlr_add(session->cc, qe, 1);
    ASSERT_EQ(connector_addqe(out1, qe), 0);

    Op by_bob;
    set(&by_bob.op.messageid, "7100");
    EXPECT_EQ(smpp_handle_cancel(bob_ct, &by_bob.op), SMPP_STATUS_OK) << "answered as for nothing found";
    EXPECT_EQ(queued_text(7100), "") << "bob's cancel leaves alice's message";

    /* On a HEXID connector the client was given the id in hexadecimal. */
    flag(in, kHexIdWord, kHexIdBit);
    // 0x1BBC is 4096 + 2816 + 176 + 12 = 7100, the id bob gave in decimal before the flag was set.
    Op by_alice;
    set(&by_alice.op.messageid, "1BBC");
    EXPECT_EQ(smpp_handle_cancel(in_ct, &by_alice.op), SMPP_STATUS_OK);
    EXPECT_EQ(queued_text(7100), "(none)");
}

struct ReplaceCase {
    const char* label;
    // A pointer to a fixture member, resolved with this->* in the loop, so a row can name its
    // thread.
    connectorthread_t* SmppQuery::*asker;
    const char* id;
    std::string text;
    int registered_delivery;
    int status;
    std::string after;  // the queued text afterwards
    int dlr;            // the queued entry's DLR afterwards
};

TEST_F(SmppQuery, ReplaceChangesOnlyTheSessionUsersQueuedMessage)
{
    // Bob's row repeats alice's id and source address, leaving the user as the only ground for
    // refusal. It also asks for a report, and the expected 0 shows that a refused replace leaves
    // the DLR alone too.
    const ReplaceCase cases[] = {
        {"new text and a report request", &SmppQuery::in_ct, "m1", "new text", 1, SMPP_STATUS_OK, "new text",
         DLRVALUE_FINAL},
        {"another user's message is unknown", &SmppQuery::bob_ct, "m1", "bob's", 1, SMPP_STATUS_INVMSGID,
         "old text", 0},
        {"an unknown id", &SmppQuery::in_ct, "m2", "x", 0, SMPP_STATUS_INVMSGID, "old text", 0},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.label);
        // "m1" is the client's id, which the request must match; 7001 is the entry's own id, used
        // only to look it up.
        queue("alice", "m1");
        Op op;
        set(&op.op.messageid, c.id);
        set(&op.op.sourceaddr, "4611");
        set(&op.op.shortmessage, c.text);
        op.op.registered_delivery = c.registered_delivery;
        int status = smpp_handle_replace(this->*c.asker, &op.op);
        // Must precede the dlr_value check, as this call fills it.
        EXPECT_EQ(queued_text(), c.after);
        EXPECT_EQ(dlr_value, c.dlr);
        EXPECT_EQ(status, c.status);
        int st = 0;
        // Removes the entry so that the next row starts with a single fresh 7001.
        qe_free2(connector_queue_extractid(out1, "7001", nullptr, 1, &st), 0);
    }
}

}  // namespace
