#include "road/roaddlr.h"

#include <gtest/gtest.h>

#include <climits>

#include <string>

#include "base/mem.h"
#include "connector/connectorflags.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "store/dlrdb.h"
#include "support/connectors.h"
#include "support/qeentry.h"
#include "support/testsupport.h"

namespace {

using zektest::Connector;
using zektest::Entry;
using zektest::Instance;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

constexpr int kKeyXPriority = 147;
constexpr int kKeyOriginalDlr = 228;

/* Report records kept in memory only, for the length of a test. */
class DlrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dlr_db_setbackend(BACKEND_NONE);
        dlr_settings.persistdlrs = 0;
        dlr_state_create();
    }
    void TearDown() override
    {
        dlr_state_destroy();
        dlr_settings.persistdlrs = 1;
    }
};

/* An entry with an id and a destination, as the road sends it. */
void identify(QE* qe, const std::string& id)
{
    qe_option_replace(qe, QE_KEY_ID, id.c_str());
    qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
}

/* 1 when the entry has a report record stamped as submitted, else 0. */
int submitted_record(const QE* qe)
{
    dlr_t* dlr = dlr_extractbyqe(qe);
    if (dlr == nullptr)
        return 0;
    int stamped = dlr->submitted != 0 ? 1 : 0;
    dlr_release(dlr);
    return stamped;
}

/* A connector as a configuration pass leaves it: nothing forced. */
struct Configured : Connector {
    explicit Configured(const char* name) : Connector(name)
    {
        c->force_dlr_in = -1;
        c->force_dlr_out = -1;
    }
};

void incoming_forced_fake(connector_t* c)
{
    c->protocol = PROTOCOL_SMPP;
    c->type = CONNECTOR_TYPE_INCOMING;
    c->force_dlr_in = DLR_FAKE;
    connector_setflags(c, 1, CONNECTOR_FLAGBIT_DLR_SUPPORT);
}

void outgoing_smpp(connector_t* c)
{
    c->protocol = PROTOCOL_SMPP;
    c->type = CONNECTOR_TYPE_OUTGOING;
    connector_setflags(c, 1, CONNECTOR_FLAGBIT_DLR_SUPPORT);
}

void outgoing_http(connector_t* c)
{
    c->protocol = PROTOCOL_HTTP;
    c->type = CONNECTOR_TYPE_OUTGOING;
}

void outgoing_http_nodlr(connector_t* c)
{
    outgoing_http(c);
    connector_setflags(c, 0, CONNECTOR_FLAGBIT_NODLR);
}

void outgoing_http_forced(connector_t* c)
{
    outgoing_http(c);
    c->force_dlr_out = 1;
}

void smpp_suppressing_fakes(connector_t* c)
{
    outgoing_smpp(c);
    connector_setflags(c, 1, CONNECTOR_FLAGBIT_SUPPRESS_FAKE_DLR);
}

struct DecisionCase {
    const char* label;
    void (*kind)(connector_t*);
    int dlr;     /* the entry's DLR, -1 for none */
    int status;  /* final status of the send */
    int wish;    /* received on this connector */
    int pdu;     /* the request put into the PDU */
    int forced;
    int registered;
    int local;   /* the gateway makes the report */
};

TEST_F(DlrTest, DecisionsByConnectorEntryAndStatus)
{
    const int ok = XLP_STATUS_DELIVERED;
    const int failed = XLP_STATUS_FAILED;
    const DecisionCase cases[] = {
        {"forced fake in, message asks for 1", incoming_forced_fake, 1, ok, 1, 1, 0, 1, 0},
        {"forced fake in, message asks for nothing", incoming_forced_fake, -1, ok, 4, 0, 0, 0, 0},
        {"forced fake in, message asks for fake", incoming_forced_fake, 4, ok, 4, 4, 0, 1, 0},
        {"SMPP out, delivered", outgoing_smpp, 1, ok, 1, 1, 0, 1, 0},
        {"SMPP out, relayed", outgoing_smpp, 1, XLP_STATUS_RELAYED, 1, 1, 0, 1, 0},
        {"SMPP out, failed", outgoing_smpp, 1, failed, 1, 1, 0, 1, 1},
        {"SMPP out, no report asked", outgoing_smpp, -1, ok, 0, 0, 0, 0, 0},
        {"SMPP out, report 0", outgoing_smpp, 0, ok, 0, 0, 0, 0, 0},
        {"HTTP out", outgoing_http, 1, ok, 1, 0, 0, 1, 1},
        {"HTTP out, failed", outgoing_http, 1, failed, 1, 0, 0, 1, 1},
        {"HTTP out with NODLR", outgoing_http_nodlr, 1, ok, 1, 1, 0, 1, 0},
        {"HTTP out with NODLR, failed", outgoing_http_nodlr, 1, failed, 1, 1, 0, 1, 0},
        {"HTTP out, forced", outgoing_http_forced, -1, ok, 0, 1, 1, 1, 1},
        {"fake dropped by SUPPRESS_FAKE_DLR", smpp_suppressing_fakes, 4, ok, 4, 0, 0, 0, 0},
        {"real kept by SUPPRESS_FAKE_DLR", smpp_suppressing_fakes, 1, ok, 1, 1, 0, 1, 0},
    };
    vbuf_t source;
    vbuf_t dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    int id = 100;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        Configured c("kind");
        tc.kind(c);
        Instance cc(c, 0);
        Entry received;
        if (tc.dlr != -1)
            qe_option_addint(received, QE_KEY_DLR, tc.dlr);
        EXPECT_EQ(connector_should_create_dlr(cc, received), tc.wish);
        EXPECT_EQ(qe_option_getint(received, QE_KEY_DLR, -1), tc.wish > 0 ? tc.wish : -1);

        Entry sent;
        identify(sent, std::to_string(id++));
        if (tc.dlr != -1)
            qe_option_addint(sent, QE_KEY_DLR, tc.dlr);
        int forced = -1;
        connector_getdlrvalue(cc, sent, &forced);
        EXPECT_EQ(forced, tc.forced);
        EXPECT_EQ(connector_dlrvalue(cc, sent, &source, &dest), tc.pdu);
        EXPECT_EQ(submitted_record(sent), tc.registered);
        EXPECT_EQ(connector_generate_dlr(c, sent, tc.status), tc.local);
    }
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
}

TEST_F(DlrTest, ForwardedReportsAndReportEntriesNeverRequestOne)
{
    Configured c("smsc");
    outgoing_smpp(c);
    c->force_dlr_out = 1;
    Instance cc(c, 0);
    {
        Entry forwarded;
        identify(forwarded, "1");
        qe_option_addint(forwarded, QE_KEY_DLR, 1);
        qe_option_add(forwarded, kKeyOriginalDlr, "1");
        int forced = -1;
        EXPECT_EQ(connector_getdlrvalue(cc, forwarded, &forced), 0);
        EXPECT_EQ(forced, 0);
        EXPECT_EQ(connector_dlrvalue(cc, forwarded, nullptr, nullptr), 0);
        EXPECT_EQ(submitted_record(forwarded), 0);
    }
    for (int type : {XLP_MSGTYPE_DLR, XLP_MSGTYPE_DELETE, XLP_MSGTYPE_DELETE_RESP}) {
        Entry report;
        identify(report, std::to_string(10 + type));
        qe_option_replaceint(report, QE_KEY_MSGTYPE, type);
        qe_option_addint(report, QE_KEY_DLR, 1);
        EXPECT_EQ(connector_dlrvalue(cc, report, nullptr, nullptr), 0) << type;
        qe_option_replaceint(report, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
        EXPECT_EQ(submitted_record(report), 0) << type;
    }
}

TEST_F(DlrTest, RawProxySessionsNeitherAskNorRegister)
{
    Configured c("proxy");
    outgoing_smpp(c);
    c->default_dlr_in = 1;
    c->proxies = static_cast<proxyconfig_t*>(zek_calloc(1, sizeof(proxyconfig_t)));
    c->proxies->flags = PROXYCONFIG_FLAG_RAW;
    Instance cc(c, 0);
    Entry qe;
    identify(qe, "1");
    qe_option_addint(qe, QE_KEY_DLR, 1);
    EXPECT_EQ(connector_should_create_dlr2(cc, 1), 0);
    EXPECT_EQ(connector_dlrvalue(cc, qe, nullptr, nullptr), 0);
    EXPECT_EQ(submitted_record(qe), 0);
}

TEST_F(DlrTest, DefaultsApplyOnlyWhenTheEntryHasNone)
{
    Configured c("smsc");
    outgoing_smpp(c);
    c->default_dlr_in = 2;
    c->default_dlr_out = 3;
    Instance cc(c, 0);
    EXPECT_EQ(connector_should_create_dlr2(cc, -1), 2);
    EXPECT_EQ(connector_should_create_dlr2(cc, 0), 0);
    EXPECT_EQ(connector_should_create_dlr2(cc, -5), 0);
    Entry none;
    EXPECT_EQ(connector_getdlrvalue(cc, none, nullptr), 3);
    Entry own;
    qe_option_addint(own, QE_KEY_DLR, 1);
    EXPECT_EQ(connector_getdlrvalue(cc, own, nullptr), 1);
    EXPECT_EQ(connector_generate_dlr(nullptr, own, XLP_STATUS_DELIVERED), 1);
    own->flags |= QE_FLAG_INSTANCE;
    connector_clearflags(c, 1, CONNECTOR_FLAGBIT_DLR_SUPPORT);
    EXPECT_EQ(connector_generate_dlr(c, own, XLP_STATUS_FAILED), 0) << "routed to a proxy partner";
}

TEST_F(DlrTest, PriorityToSend)
{
    const struct {
        const char* label;
        int forced;     /* -1 none */
        int xpriority;  /* -1 none */
        int priority;
        int sent;
    } cases[] = {
        {"forced wins", 2, 5, 1, 2},
        {"XPRIORITY next", -1, 5, 1, 5},
        {"PRIORITY 1 is high", -1, -1, 1, 9},
        {"anything else is low", -1, -1, 2, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        Configured c("smsc");
        if (tc.forced != -1)
            connector_foption_addint(c, QE_KEY_PRIORITY, tc.forced);
        Instance cc(c, 0);
        Entry qe;
        if (tc.xpriority != -1)
            qe_option_addint(qe, kKeyXPriority, tc.xpriority);
        qe_option_replaceint(qe, QE_KEY_PRIORITY, tc.priority);
        EXPECT_EQ(connector_getpriovalue(cc, qe, 0, 9), tc.sent);
    }
}

TEST_F(DlrTest, ProtocolIdPrecedence)
{
    Configured c("smsc");
    Entry qe;
    EXPECT_EQ(connector_getprotocolid(c, qe, 7), 7);
    c->default_protocolid = vbuf_createbuf("63");
    EXPECT_EQ(connector_getprotocolid(c, qe, 7), 63);
    qe_option_add(qe, QE_KEY_PROTOCOLID, "64");
    EXPECT_EQ(connector_getprotocolid(c, qe, 7), 64);
    c->force_protocolid = vbuf_createbuf("65");
    EXPECT_EQ(connector_getprotocolid(c, qe, 7), 65);
    int len = 0;
    EXPECT_STREQ(connector_getprotocolid_string(c, qe, &len), "65");
    EXPECT_EQ(len, 2);
}

TEST(DlrSupport, ProtocolsThatDeliverReports)
{
    const struct {
        protocol_t protocol;
        int type;
        int flags;
        int support;
    } cases[] = {
        {PROTOCOL_NONE, 2, 0, 1},        {PROTOCOL_XLP, 1, 0, 0},   {PROTOCOL_HTTP, 2, 0, 0},
        {PROTOCOL_OIS, 2, 0, 0},         {PROTOCOL_GSM, 2, 0, 0},   {PROTOCOL_EBE, 2, 0, 0},
        {PROTOCOL_FAX, 2, 0, 0},         {PROTOCOL_SMTP, 2, 0, 0},  {PROTOCOL_SMTP, 2, CONNECTOR_FLAGBIT_DSN, 1},
        {PROTOCOL_UCP, 1, 0, 0},         {PROTOCOL_UCP, 2, 0, 1},   {PROTOCOL_CIMD2, 1, 0, 0},
        {PROTOCOL_CIMD2, 2, 0, 1},       {PROTOCOL_SMPP, 1, 0, 1},  {PROTOCOL_MM7, 2, 0, 1},
        {PROTOCOL_DLL, 2, 0, 1},         {PROTOCOL_ROUTE, 2, 0, 1},
    };
    for (const auto& tc : cases) {
        zektest::Connector c("p");
        c->protocol = tc.protocol;
        c->type = tc.type;
        connector_setflags(c, 0, tc.flags);
        EXPECT_EQ(connector_dlrsupport(c), tc.support)
            << connector_getprotocolstr(tc.protocol) << " type " << tc.type << " flags " << tc.flags;
    }
    EXPECT_EQ(connector_dlrsupport(nullptr), 0);
}

}  // namespace
