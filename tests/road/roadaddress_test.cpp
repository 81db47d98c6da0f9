// The addresses of a message. Received: the receiving connector's and the
// session user's rewriting, the valid destinations, the lists and the
// received-direction pools. Sent: the sending connector's rewriting, the
// lists and the sent-direction pools.
#include "road/roadaddress.h"

#include <gtest/gtest.h>

#include <string>

#include "base/matcher.h"
#include "base/mem.h"
#include "road/roadaddressrules.h"
#include "routing/accesstype.h"
#include "routing/acl.h"
#include "routing/satpool.h"
#include "routing/satpooltest.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/qeentry.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

using zektest::Connector;
using zektest::Entry;
using zektest::Instance;
using zektest::LogSink;
using zektest::replacements;
using zektest::substitutions;

// Registered while the program's globals are initialised, so the connector environment is in place
// before the first test runs. The pointer is kept only to give that call somewhere to stand.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// A missing option becomes the text "<absent>", so a table can expect absence as an ordinary
// string, and std::string is never built from a null pointer.
std::string option(QE* qe, int key)
{
    const char* v = qe_option_get(qe, key);
    return v != nullptr ? v : "<absent>";
}

// Copies by the buffer's length and goes through vbuf_notnull, so a buffer that was only
// initialised reads as "". The login case in SentAddresses relies on that.
std::string text(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

/* A black list that refuses every source and destination holding "666". */
acl_t* black_666()
{
    acl_t* acl = acl_create(ACL_TYPE_BLACK);
    // Source and destination need an entry each. The same pattern then leads to different answers:
    // 9 when it hits the source, 8 when it hits the destination.
    acl_add(acl, "*666*", ACL_ACCESS_REJECT, ACL_USER_SOURCEADDR);
    acl_add(acl, "*666*", ACL_ACCESS_REJECT, ACL_USER_DESTADDR);
    return acl;
}

/* An incoming connector with nothing configured but a black list that
 * refuses every source and destination holding "666". */
class RoadAddressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::unconfigured_addresses(in_);
        in_->type = CONNECTOR_TYPE_INCOMING;
        // Each connector gets a list of its own, because TearDown destroys one per connector; a
        // shared list would be freed twice.
        in_->aclblack = black_666();
        zektest::unconfigured_addresses(out_);
        out_->type = CONNECTOR_TYPE_OUTGOING;
        out_->aclblack = black_666();
        // Cleared here and again in TearDown, so a hook left by one test cannot change the result
        // of another.
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
    }
    void TearDown() override
    {
        // This runs before the fixture's members are destroyed. The pointer is reset after the
        // list is gone, so nothing that still looks at the connector can reach freed memory.
        for (connector_t* c : {in_.c, out_.c}) {
            acl_destroy(c->aclblack);
            c->aclblack = nullptr;
        }
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
    }
    // Replaces one configured address. The three indexes pick forced or default, source or
    // destination, and in or out. The old string is freed first and the new one copied to the
    // heap, so a literal can be passed and a later call can free it; null takes the setting away.
    static void set_address(connector_t* c, int kind, int sd, int io, const char* address)
    {
        zek_free(c->addressinfo[kind][sd][io].address);
        c->addressinfo[kind][sd][io].address = address != nullptr ? xstrdup(address) : nullptr;
    }

    // Members are built in this order and destroyed in reverse, so each connector exists before
    // its instance and outlives it.
    LogSink sink_;
    Connector in_{"smppin"};
    Instance ccin_{in_, 0};
    Connector out_{"smppout"};
    Instance ccout_{out_, 0};
};

// Every case sends a fresh entry through connector_setaddresses. The wanted result is 0 for an
// accepted message, 8 where the destination is the reason for refusal and 9 where the source is. A
// missing destination is refused for a normal message but accepted for a delete request or a
// query.
TEST_F(RoadAddressTest, ReceivedAddresses)
{
    struct Case {
        const char* label;
        const char* source;
        const char* dest;
        int msgtype;
        const char* valid; /* VALID_DESTADDR_IN, NULL none */
        int want;
        const char* want_source;
        const char* want_dest;
    } cases[] = {
        {"plain message", "4670111", "4670222", XLP_MSGTYPE_NORMAL, nullptr, 0, "4670111", "4670222"},
        {"valid destination 46", "1", "4670", XLP_MSGTYPE_NORMAL, "46|47", 0, "1", "4670"},
        {"destination 4870 not valid", "1", "4870", XLP_MSGTYPE_NORMAL, "46|47", 8, nullptr, nullptr},
        {"valid destinations are anchored", "1", "0046", XLP_MSGTYPE_NORMAL, "46|47", 8, nullptr, nullptr},
        {"normal message without destination", "1", "", XLP_MSGTYPE_NORMAL, nullptr, 8, nullptr, nullptr},
        {"delete request without destination", "1", "", XLP_MSGTYPE_DELETE, nullptr, 0, "1", "<absent>"},
        {"query without destination", "1", nullptr, XLP_MSGTYPE_QUERY, nullptr, 0, "1", "<absent>"},
        {"refused source", "6661", "4670", XLP_MSGTYPE_NORMAL, nullptr, 9, nullptr, nullptr},
        {"refused destination", "1", "666", XLP_MSGTYPE_NORMAL, nullptr, 8, nullptr, nullptr},
        {"empty source leaves the option absent", "", "4670", XLP_MSGTYPE_NORMAL, nullptr, 0, "<absent>", "4670"},
    };
    for (const auto& c : cases) {
        regexp_matcher_t* valid = nullptr;
        if (c.valid != nullptr) {
            valid = static_cast<regexp_matcher_t*>(zek_calloc(1, sizeof *valid));
            // A pattern that does not compile must stop the test here: an uncompiled matcher
            // refuses every destination, so the accepting case would fail for a misleading reason.
            ASSERT_EQ(matcher_init_regexp(valid, c.valid), 0);
        }
        // Assigned in every case, null included, so no pattern carries over. With "46|47" the
        // destination 4670 passes although the pattern covers only its first two digits, while
        // 0046 fails because the match must begin at the start.
        in_->valid_destaddr_in = valid;
        Entry qe;
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, c.msgtype);
        EXPECT_EQ(connector_setaddresses(ccin_, qe, c.source, c.dest, nullptr), c.want) << c.label;
        // A refused case has null for its wanted addresses, and comparing a std::string with a
        // null pointer is undefined, so they are looked at only on success.
        if (c.want == 0) {
            EXPECT_EQ(option(qe, QE_KEY_SOURCEADDR), c.want_source) << c.label;
            EXPECT_EQ(option(qe, QE_KEY_DESTADDR), c.want_dest) << c.label;
        }
        // Checked for refused messages too: the source as received is stored even when the call
        // fails. Source 6661 gives 9, yet the original source option still reads 6661. An empty
        // source is left out, since there is nothing to compare.
        if (c.source != nullptr && *c.source != '\0') {
            EXPECT_EQ(option(qe, QE_KEY_ORIGSOURCEADDR), c.source) << c.label;
        }
        // The connector lets go of the matcher before it is destroyed. matcher_destroy releases
        // the contents and zek_free the block from zek_calloc, so both are needed, in that order.
        in_->valid_destaddr_in = nullptr;
        if (valid != nullptr) {
            matcher_destroy(valid);
            zek_free(valid);
        }
    }
}

/* A refused address is logged with the client's address. */
TEST_F(RoadAddressTest, RefusalIsLoggedWithTheClientAddress)
{
    // Set before the call, because the expected log text ends with this address.
    ccin_->remoteip = xstrdup("192.0.2.7");
    Entry qe;
    EXPECT_EQ(connector_setaddresses(ccin_, qe, "4610", "6660", nullptr), 8);
    std::string lines = sink_.text("connector.smppin");
    // Looked for as part of the log text, so whatever else the connector logs does not matter; the
    // whole text is printed if the search fails.
    EXPECT_NE(lines.find("REJECT ERR (info=\"3 6660 192.0.2.7\")"), std::string::npos) << lines;
}

// A zero-initialised matcher stands for a configured pattern that never compiled. It refuses even
// 4670, which shows that a broken restriction closes the connector instead of being ignored.
TEST_F(RoadAddressTest, ValidDestinationThatDidNotCompileRefusesAll)
{
    regexp_matcher_t inert{};
    in_->valid_destaddr_in = &inert;
    Entry qe;
    EXPECT_EQ(connector_setaddresses(ccin_, qe, "1", "4670", nullptr), 8);
    // The matcher lives on this function's stack, so the connector must drop it before the test
    // returns and the fixture is torn down.
    in_->valid_destaddr_in = nullptr;
}

// Climbs through the sources of a sender address: the connector's default, its forced value, the
// user's forced value, then the user's valid sources. Each step builds on the settings left by the
// one before, so the blocks cannot be reordered freely.
TEST_F(RoadAddressTest, ReceivedRewritingAndForcedSource)
{
    in_->replacements_in = replacements({{"0", "46"}});
    in_->regexp_destaddr_in = substitutions({"s/@.*//"});
    in_->regexp_sourceaddr_in = substitutions({"s/@.*//"});
    set_address(in_, ADDRESSINFO_DEFAULT, ADDRESSINFO_SOURCE, ADDRESSINFO_IN, "INFO");
    Entry qe;
    // Starts at -1, so the 0 expected below proves that the call wrote the flag.
    int forced = -1;
    EXPECT_EQ(connector_setaddresses(ccin_, qe, "", "0701234567@mail.example", &forced), 0);
    // The empty source was filled with INFO from the default, and a filled default does not count
    // as forced.
    EXPECT_EQ(forced, 0);
    EXPECT_EQ(option(qe, QE_KEY_SOURCEADDR), "INFO");
    EXPECT_EQ(option(qe, QE_KEY_DESTADDR), "46701234567");
    EXPECT_EQ(option(qe, QE_KEY_ORIGDESTADDR), "0701234567@mail.example");

    set_address(in_, ADDRESSINFO_FORCED, ADDRESSINFO_SOURCE, ADDRESSINFO_IN, "CONNFORCED");
    Entry qe2;
    EXPECT_EQ(connector_setaddresses(ccin_, qe2, "4670", "4671", &forced), 0);
    EXPECT_EQ(forced, 1);
    EXPECT_EQ(option(qe2, QE_KEY_SOURCEADDR), "CONNFORCED");

    // The session user's forced source wins over the connector's; its
    // valid sources correct what comes out.
    accessuser_t* user = accessuser_create("alice", "secret", 0);
    // Allocated with xstrdup and released below with zek_free. The pointer is then set to null, so
    // accessuser_free does not meet a string that is already gone.
    user->forcesourceaddr = xstrdup("USERFORCED");
    ccin_->au = user;
    Entry qe3;
    EXPECT_EQ(connector_setaddresses(ccin_, qe3, "4670", "4671", &forced), 0);
    EXPECT_EQ(option(qe3, QE_KEY_SOURCEADDR), "USERFORCED");
    zek_free(user->forcesourceaddr);
    user->forcesourceaddr = nullptr;
    // With the user's forced source removed, the connector's CONNFORCED applies again. It is not
    // among the user's valid sources, so the only listed one, 4699, takes its place; the 4670
    // given in the call plays no part.
    pbuf_append(user->valid_source_addresses, xstrdup("4699"));
    Entry qe4;
    EXPECT_EQ(connector_setaddresses(ccin_, qe4, "4670", "4671", &forced), 0);
    EXPECT_EQ(option(qe4, QE_KEY_SOURCEADDR), "4699") << "connector forced, then corrected by the user";
    // The instance must let go of the user before the user is freed, or it would hold a dangling
    // pointer during teardown.
    ccin_->au = nullptr;
    accessuser_free(user);
}

/* A source masked on its way out is unmasked when a reply names it. */
TEST_F(RoadAddressTest, SentSourceMaskedAndReplyUnmasked)
{
    // A local outgoing connector does the masking here, while the fixture's incoming one does the
    // unmasking.
    Connector out("smppout");
    out->type = CONNECTOR_TYPE_OUTGOING;
    Instance ccout(out, 0);
    out->masqkey = xstrdup("k3y!x");
    out->prefixlength = 2;
    // Key and prefix length must equal those of the sending connector, or the reply's destination
    // would not turn back into the original number.
    in_->masqkey = xstrdup("k3y!x");
    in_->prefixlength = 2;
    Entry qe;
    qe_option_replace(qe, QE_KEY_SOURCEADDR, "46701234567");
    qe_option_replace(qe, QE_KEY_DESTADDR, "46709999999");
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    ASSERT_EQ(connector_getaddresses(ccout, qe, &source, &dest), 0);
    std::string masked(vbuf_notnull(&source), static_cast<size_t>(vbuf_length(&source)));
    // With a prefix length of 2 the leading 46 stays readable. The masked text is two characters
    // longer than the 11-digit source, 13 in all.
    EXPECT_EQ(masked.size(), 2u + 11u);
    EXPECT_EQ(masked.substr(0, 2), "46");
    EXPECT_NE(masked, "46701234567");

    Entry reply;
    // In a reply the roles are swapped: the masked source comes back as the destination. It is
    // stored unmasked, while the original destination option keeps the masked form.
    EXPECT_EQ(connector_setaddresses(ccin_, reply, "46709999999", masked.c_str(), nullptr), 0);
    EXPECT_EQ(option(reply, QE_KEY_DESTADDR), "46701234567");
    EXPECT_EQ(option(reply, QE_KEY_ORIGDESTADDR), masked);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
}

// Each case puts the raw addresses in an entry and reads the rewritten ones from the buffers. A
// subtype of -1 leaves that option out, and with_source false passes a null source buffer. Where
// no destination is needed the result is 0 with an empty destination.
TEST_F(RoadAddressTest, SentAddresses)
{
    struct Case {
        const char* label;
        const char* source;
        const char* dest;
        int msgtype;
        int subtype;
        bool with_source;
        int want;
        const char* want_source;
        const char* want_dest;
    } cases[] = {
        {"prefixes on both", "0701", "0702", XLP_MSGTYPE_NORMAL, -1, true, 0, "+46701", "0046702"},
        {"default fills a missing source", nullptr, "0702", XLP_MSGTYPE_NORMAL, -1, true, 0, "SENDER", "0046702"},
        {"no destination", "0701", nullptr, XLP_MSGTYPE_NORMAL, -1, true, 8, nullptr, nullptr},
        {"MMS notify-response needs none", "0701", nullptr, XLP_MSGTYPE_NORMAL, 131, true, 0, "+46701", ""},
        {"login needs none", nullptr, nullptr, XLP_MSGTYPE_LOGIN, -1, false, 0, nullptr, ""},
        {"modify needs none", nullptr, nullptr, XLP_MSGTYPE_MODIFY, -1, false, 0, nullptr, ""},
        {"refused destination", "0701", "666", XLP_MSGTYPE_NORMAL, -1, true, 8, nullptr, nullptr},
        {"refused source", "6660", "0702", XLP_MSGTYPE_NORMAL, -1, true, 9, nullptr, nullptr},
        {"without source buffer", "0701", "0702", XLP_MSGTYPE_NORMAL, -1, false, 0, nullptr, "0046702"},
    };
    // Two separate mechanisms are set up. The options act on the destination: 0702 loses its 0 and
    // gains 0046, giving 0046702. The replacement list acts on the source: 0701 becomes +46701.
    connector_option_add(out_, ADDR_KEY_REMOVEPREFIX, "0");
    connector_option_add(out_, ADDR_KEY_REQUIREPREFIX, "0046");
    out_->replacements_source = replacements({{"0", "+46"}});
    set_address(out_, ADDRESSINFO_DEFAULT, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT, "SENDER");
    for (const auto& c : cases) {
        Entry qe;
        // A null address leaves the option out of the entry altogether, which is what lets the
        // default SENDER step in.
        if (c.source != nullptr)
            qe_option_replace(qe, QE_KEY_SOURCEADDR, c.source);
        if (c.dest != nullptr)
            qe_option_replace(qe, QE_KEY_DESTADDR, c.dest);
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, c.msgtype);
        if (c.subtype >= 0)
            qe_option_replaceint(qe, ADDR_KEY_MSGSUBTYPE, c.subtype);
        vbuf_t source, dest;
        vbuf_init0(&source);
        vbuf_init0(&dest);
        EXPECT_EQ(connector_getaddresses(ccout_, qe, c.with_source ? &source : nullptr, &dest), c.want) << c.label;
        if (c.want == 0) {
            // A null wanted source means that no source buffer was passed, so there is nothing to
            // compare.
            if (c.want_source != nullptr) {
                EXPECT_EQ(text(&source), c.want_source) << c.label;
            }
            EXPECT_EQ(text(&dest), c.want_dest) << c.label;
        }
        // Holds after a refusal as well: rewriting goes to the buffers, so the entry still says
        // 0702 when 0046702 is sent.
        EXPECT_EQ(option(qe, QE_KEY_DESTADDR), c.dest != nullptr ? c.dest : "<absent>") << "entry unchanged";
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
    }
}

/* A refused sent address is logged with the client's address, as a
 * received one is. */
TEST_F(RoadAddressTest, SentRefusalIsLoggedWithTheClientAddress)
{
    ccout_->remoteip = xstrdup("192.0.2.7");
    Entry qe;
    qe_option_replace(qe, QE_KEY_DESTADDR, "6660");
    vbuf_t dest;
    vbuf_init0(&dest);
    EXPECT_EQ(connector_getaddresses(ccout_, qe, nullptr, &dest), 8);
    // The same entry is tried again with 4660, which holds 66 but not 666. It is accepted, and its
    // absence from the log shows that an accepted address leaves no such record.
    qe_option_replace(qe, QE_KEY_DESTADDR, "4660");
    EXPECT_EQ(connector_getaddresses(ccout_, qe, nullptr, &dest), 0);
    vbuf_freeptr(&dest);
    std::string lines = sink_.text("connector.smppout");
    EXPECT_NE(lines.find("REJECT ERR (info=\"3 6660 192.0.2.7\")"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("4660"), std::string::npos);
}

TEST_F(RoadAddressTest, PapDestinationFromMmsAddress)
{
    out_->protocol = PROTOCOL_PAP;
    Entry qe;
    qe_option_replace(qe, QE_KEY_DESTADDR, "4670");
    // On a PAP connector this option takes precedence over the plain destination, so the result
    // keeps its /TYPE=PLMN ending although both are present.
    qe_option_replace(qe, ADDR_KEY_MMSDESTADDR, "4670/TYPE=PLMN");
    vbuf_t dest;
    vbuf_init0(&dest);
    EXPECT_EQ(connector_getaddresses(ccout_, qe, nullptr, &dest), 0);
    EXPECT_EQ(text(&dest), "4670/TYPE=PLMN");
    vbuf_freeptr(&dest);
}

/* The pools on the way, a real pool store under them: one pool address
 * listed twice, so a second conversation towards the same destination
 * finds no address free. */
class RoadPoolTest : public zektest::SatPoolTest {
protected:
    void SetUp() override
    {
        SatPoolTest::SetUp();
        // The pool is added after the base set-up and before start, so the store comes up with the
        // pool already defined.
        add_pool("twice", "500, 500");
        start(BACKEND_LEVELDB);
        zektest::unconfigured_addresses(in_);
        zektest::unconfigured_addresses(out_);
        in_->type = CONNECTOR_TYPE_INCOMING;
        out_->type = CONNECTOR_TYPE_OUTGOING;
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
    }
    void TearDown() override
    {
        // The tests put pointers from satpool_find into the connectors. They are dropped before
        // the base class takes the pools down.
        in_->satpool_create_in = nullptr;
        out_->satpool_create = nullptr;
        SatPoolTest::TearDown();
    }
    /* The sent addresses of an entry from source to dest: the result and
     * the source to send with. */
    std::pair<int, std::string> sent(const char* source, const char* dest, bool with_source = true)
    {
        Entry qe;
        qe_option_replace(qe, QE_KEY_SOURCEADDR, source);
        qe_option_replace(qe, QE_KEY_DESTADDR, dest);
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        int rc = connector_getaddresses(ccout_, qe, with_source ? &s : nullptr, &d);
        // Copied into a std::string because both buffers are freed before the return. Without a
        // source buffer the second value is the destination instead.
        std::pair<int, std::string> r(rc, with_source ? text(&s) : text(&d));
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        return r;
    }

    Connector in_{"smppin"};
    Instance ccin_{in_, 0};
    Connector out_{"smppout"};
    Instance ccout_{out_, 0};
};

// S1 takes 500 towards 4670. S2 writes to the same destination, and the pool's other place is 500
// again, so no address is left. The pool's own code is returned and neither address is stored, not
// even the destination, which was acceptable by itself.
TEST_F(RoadPoolTest, AReceivedSourceFromAFullPoolRefusesTheMessageAndStoresNothing)
{
    in_->satpool_create_in = satpool_find("twice");
    Entry first;
    EXPECT_EQ(connector_setaddresses(ccin_, first, "S1", "4670", nullptr), 0);
    EXPECT_EQ(option(first, QE_KEY_SOURCEADDR), "500");
    EXPECT_EQ(option(first, QE_KEY_DESTADDR), "4670");
    Entry second;
    EXPECT_EQ(connector_setaddresses(ccin_, second, "S2", "4670", nullptr), SAT_NO_ADDRESS) << "the pool's code";
    EXPECT_EQ(option(second, QE_KEY_SOURCEADDR), "<absent>");
    EXPECT_EQ(option(second, QE_KEY_DESTADDR), "<absent>");
}

TEST_F(RoadPoolTest, ASentSourceIsLentFromThePool)
{
    out_->satpool_create = satpool_find("twice");
    EXPECT_EQ(sent("S1", "4670"), (std::pair<int, std::string>(0, "500")));
    // S2 would find no free address, yet this call succeeds, because without a source buffer the
    // pool is not asked. The next call does ask for the source, fails, and leaves S2 unchanged in
    // the buffer.
    EXPECT_EQ(sent("S2", "4670", false), (std::pair<int, std::string>(0, "4670"))) << "no source: no pool";
    EXPECT_EQ(sent("S2", "4670"), (std::pair<int, std::string>(SAT_NO_ADDRESS, "S2"))) << "the pool's code";
}

}  // namespace
