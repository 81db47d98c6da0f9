// Address rewriting of a connector, and the types of number and numbering
// plans of its addresses.
#include "road/roadaddressrules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/matcher.h"
#include "base/mem.h"
#include "connector/connectorlog.h"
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

// Runs during static initialisation, ahead of the tests, which need the connector environment.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Reads the buffer by its length, with vbuf_notnull covering the case where the address stayed
// empty and there may be no storage behind it.
std::string text(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

/* An incoming and an outgoing connector with nothing configured: every
 * address type unset, normal as the default message type. */
class AddressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both connectors start without address settings, so a test sees only the rules it sets up
        // itself. The hooks are cleared for the same reason.
        for (connector_t* c : {in_.c, out_.c})
            zektest::unconfigured_addresses(c);
        in_->type = CONNECTOR_TYPE_INCOMING;
        out_->type = CONNECTOR_TYPE_OUTGOING;
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
    }
    void TearDown() override
    {
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
    }
    LogSink sink_;
    Connector in_{"smppin"};
    Connector out_{"smppout"};
    Instance ccin_{in_, 0};
    Instance ccout_{out_, 0};
};

// Each case formats one address with its own set of rules. The order matters: the e-mail cut comes
// first, forced and default settle which address is used, and substitutions follow the prefix
// replacements. For instance 0701 becomes 46701 by prefix and then +46701 by substitution, whose
// ^46 would not have matched the original.
TEST_F(AddressTest, FormatAddr)
{
    struct Case {
        const char* label;
        const char* address;
        const char* forced;
        const char* dflt;
        // Pairs of old and new prefix. Each works on the result of the one before: 0701234567
        // becomes 46701234567 and then +46701234567. An empty old prefix matches at the front, so
        // it inserts.
        std::vector<std::pair<const char*, const char*>> rules;
        std::initializer_list<const char*> subs;
        // The prefix to remove goes before the one to require. +4670 loses its + and then gains
        // 00, giving 004670; the other way round 00+4670 would keep its + in the middle.
        const char* remove;
        const char* require;
        int msgtype;
        // An address that is empty, with no default to fill it, stays empty even where an
        // inserting rule and a required prefix are set. A substitution that names a group the
        // pattern lacks leaves the address as it was.
        const char* want;
    } cases[] = {
        {"rules apply in order, each on the last result", "0701234567", nullptr, nullptr,
         {{"0", "46"}, {"46", "+46"}}, {}, nullptr, nullptr, XLP_MSGTYPE_NORMAL, "+46701234567"},
        {"empty old prefix inserts in front", "4670", nullptr, nullptr, {{"", "00"}}, {}, nullptr, nullptr,
         XLP_MSGTYPE_NORMAL, "004670"},
        {"a rule that does not match leaves the address", "4670", nullptr, nullptr, {{"47", "0"}}, {}, nullptr,
         nullptr, XLP_MSGTYPE_NORMAL, "4670"},
        {"remove runs before require", "+4670", nullptr, nullptr, {}, {}, "+", "00", XLP_MSGTYPE_NORMAL, "004670"},
        {"require leaves an address that has it", "004670", nullptr, nullptr, {}, {}, nullptr, "00",
         XLP_MSGTYPE_NORMAL, "004670"},
        {"forced wins over the message's own", "4670", "12345", "999", {}, {}, nullptr, nullptr, XLP_MSGTYPE_NORMAL,
         "12345"},
        {"default fills an empty address", "", nullptr, "999", {}, {}, nullptr, nullptr, XLP_MSGTYPE_NORMAL, "999"},
        {"default leaves a given address", "4670", nullptr, "999", {}, {}, nullptr, nullptr, XLP_MSGTYPE_NORMAL,
         "4670"},
        {"empty stays empty: no rule runs", "", nullptr, nullptr, {{"", "00"}}, {}, nullptr, "00",
         XLP_MSGTYPE_NORMAL, ""},
        {"e-mail cut before every other rule", "4670@example.org", nullptr, nullptr, {{"46", "+46"}}, {}, nullptr,
         nullptr, XLP_MSGTYPE_EMAIL, "+4670"},
        {"substitution s/@.*//", "46701234567@mail.example", nullptr, nullptr, {}, {"s/@.*//"}, nullptr, nullptr,
         XLP_MSGTYPE_NORMAL, "46701234567"},
        {"substitutions after the prefixes", "0701", nullptr, nullptr, {{"0", "46"}}, {"s/^46/+46/"}, nullptr, nullptr,
         XLP_MSGTYPE_NORMAL, "+46701"},
        {"a failing rule never empties the address", "4670", nullptr, nullptr, {}, {"s/(4)/$9/"}, nullptr, nullptr,
         XLP_MSGTYPE_NORMAL, "4670"},
    };
    for (const auto& c : cases) {
        // These two rules live in the connector's options and not in the call's arguments, so they
        // would survive into the next case. Both are deleted before the ones this case wants are
        // added.
        connector_option_delete(out_, ADDR_KEY_REMOVEPREFIX);
        connector_option_delete(out_, ADDR_KEY_REQUIREPREFIX);
        if (c.remove != nullptr)
            connector_option_add(out_, ADDR_KEY_REMOVEPREFIX, c.remove);
        if (c.require != nullptr)
            connector_option_add(out_, ADDR_KEY_REQUIREPREFIX, c.require);
        list_t* rules = replacements(c.rules);
        sublist_t* subs = substitutions(c.subs);
        vbuf_t address;
        vbuf_init0(&address);
        // The buffer carries the address in and the result out, so it has to be filled before the
        // call.
        vbuf_append(&address, c.address);
        connector_formataddr(out_, c.msgtype, c.forced, c.dflt, &address, ADDR_KEY_REMOVEPREFIX, rules,
                             ADDR_KEY_REQUIREPREFIX, subs);
        EXPECT_EQ(text(&address), c.want) << c.label;
        vbuf_freeptr(&address);
        // The list's contents are cleared first and the list itself destroyed after, since its
        // entries can no longer be reached once it is gone.
        connector_clear_replacements(rules);
        list_destroy(rules);
        sublist_free(subs);
    }
}

// The message has the e-mail type, as in the table's cut case, but the connector's default type is
// now e-mail as well, and the part from the @ stays.
TEST_F(AddressTest, EmailCutOnlyOnConnectorsOfNormalType)
{
    out_->default_msgtype = XLP_MSGTYPE_EMAIL;
    vbuf_t address;
    vbuf_init0(&address);
    vbuf_append(&address, "someone@example.org");
    // Null lists and keys of -1 switch off the other rules, so the cut is the only step that could
    // change this address.
    connector_formataddr(out_, XLP_MSGTYPE_EMAIL, nullptr, nullptr, &address, -1, nullptr, -1, nullptr);
    EXPECT_EQ(text(&address), "someone@example.org");
    vbuf_freeptr(&address);
}

// Checks which setting decides the type of a sent address: forced first, then the entry's own
// value, then automatic classification or the default. Number type and numbering plan are settled
// separately: when the entry or the forced setting gives type 2 or 4 for INFO, the plan is still 0
// from the alphanumeric class.
TEST_F(AddressTest, TypesOfNumber)
{
    connector_t* c = out_;
    // The three classes are given different number types, 3, 5 and 1, so the result tells which
    // class was chosen.
    c->tonnpi_values[TONNPI_SHORTCODE_TON] = 3;
    c->tonnpi_values[TONNPI_SHORTCODE_NPI] = 0;
    c->tonnpi_values[TONNPI_ALPHA_TON] = 5;
    c->tonnpi_values[TONNPI_ALPHA_NPI] = 0;
    c->tonnpi_values[TONNPI_DEFAULT_TON] = 1;
    c->tonnpi_values[TONNPI_DEFAULT_NPI] = 1;
    struct Case {
        const char* label;
        bool automatic;
        int forced_ton;  /* sent source */
        int entry_ton;   /* SOURCEADDRTON of the entry, -1 none */
        int default_ton; /* sent source */
        int sourcedest;
        const char* address;
        int want_ton;
        int want_npi;
    } cases[] = {
        {"automatic alphanumeric", true, -1, -1, -1, ADDR_SOURCE, "INFO", 5, 0},
        {"automatic short code", true, -1, -1, -1, ADDR_SOURCE, "12345", 3, 0},
        {"automatic other", true, -1, -1, -1, ADDR_SOURCE, "+46701234567", 1, 1},
        {"a destination is never classified", true, -1, -1, -1, ADDR_DEST, "INFO", -1, -1},
        {"the entry's value before automatic", true, -1, 2, -1, ADDR_SOURCE, "INFO", 2, 0},
        {"forced before the entry's", true, 4, 2, -1, ADDR_SOURCE, "INFO", 4, 0},
        {"default without automatic", false, -1, -1, 6, ADDR_SOURCE, "INFO", 6, -1},
        {"nothing set", false, -1, -1, -1, ADDR_SOURCE, "INFO", -1, -1},
    };
    for (const auto& k : cases) {
        {
            // The flags are written under their lock. The inner block releases it before the
            // lookups below are called.
            mutex_guard guard(c->flaglock);
            c->flags = k.automatic ? CONNECTOR_FLAGBIT_AUTOMATICTONNPI : 0;
        }
        // Forced and default are both written in every case, so a value from an earlier row cannot
        // decide a later one; -1 means unset.
        c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT].ton = static_cast<xlp_addrton_t>(k.forced_ton);
        c->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT].ton =
            static_cast<xlp_addrton_t>(k.default_ton);
        Entry qe;
        // Only a case with a value of its own stores the option, as an entry without it must fall
        // through to the next rule.
        if (k.entry_ton >= 0)
            qe_option_replaceint(qe, QE_KEY_SOURCEADDRTON, k.entry_ton);
        EXPECT_EQ(connector_getaddrton(c, qe, k.sourcedest, ADDR_SENT, k.address), k.want_ton) << k.label;
        EXPECT_EQ(connector_getaddrnpi(c, qe, k.sourcedest, ADDR_SENT, k.address), k.want_npi) << k.label;
    }
    // An index that is neither source nor destination gives -1, and the call copes with a null
    // entry on that path.
    EXPECT_EQ(connector_getaddrton(c, nullptr, 2, ADDR_SENT, "x"), -1) << "bad index";
}

// Storing on the receiving side follows forced, given, default. A given -1 means that the message
// brought no value: with no default nothing is stored, and with one the default is.
TEST_F(AddressTest, StoringTypesOfNumber)
{
    connector_t* c = in_;
    Entry qe;
    connector_setaddrton(c, qe, ADDR_SOURCE, ADDR_RECEIVED, -1);
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_SOURCEADDRTON, -1), -1) << "nothing stored";
    connector_setaddrton(c, qe, ADDR_SOURCE, ADDR_RECEIVED, 1);
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_SOURCEADDRTON, -1), 1);
    c->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_DEST][ADDRESSINFO_IN].npi = XLP_ADDRNPI_ISDN;
    connector_setaddrnpi(c, qe, ADDR_DEST, ADDR_RECEIVED, -1);
    // The given -1 is replaced by the default, which reads back as 1.
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_DESTADDRNPI, -1), 1) << "the default";
    c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_DEST][ADDRESSINFO_IN].npi = XLP_ADDRNPI_PRIVATE;
    // The entry already holds 1 from the call above. The forced value overwrites it and also beats
    // the 3 given here.
    connector_setaddrnpi(c, qe, ADDR_DEST, ADDR_RECEIVED, 3);
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_DESTADDRNPI, -1), 9) << "the forced value wins";
}

// The rows stand close to the boundaries: five digits are a short code and six are not, a leading
// + is allowed in a number, and a space inside makes the address alphanumeric. An empty address
// counts as a short code.
TEST(AutomaticType, Classes)
{
    struct Case {
        const char* address;
        int want;
    } cases[] = {
        {"INFO", ADDR_TYPE_ALPHANUMERIC}, {"12345", ADDR_TYPE_SHORTCODE}, {"", ADDR_TYPE_SHORTCODE},
        {"123456", ADDR_TYPE_OTHER},      {"+4670123", ADDR_TYPE_OTHER},  {"46 70", ADDR_TYPE_ALPHANUMERIC},
        {"+1234", ADDR_TYPE_SHORTCODE},
    };
    // The length is passed beside the text, so it has to be computed from the same address.
    for (const auto& c : cases)
        EXPECT_EQ(connector_automatictype(c.address, static_cast<int>(std::string(c.address).size())), c.want)
            << c.address;
    // A null address gets the same class as an empty one, even when a length of 4 is claimed.
    EXPECT_EQ(connector_automatictype(nullptr, 4), ADDR_TYPE_SHORTCODE);
}

}  // namespace
