// Address rewriting and checks of a connector, the sent direction's
// addresses, and the types of number and numbering plans of its addresses.
#include "connector/connectoraddress.h"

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

namespace {

using zektest::Connector;
using zektest::Entry;
using zektest::Instance;
using zektest::LogSink;
using zektest::replacements;
using zektest::substitutions;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Uses the stored length and not the terminator, so a zero byte inside the text would take part in
// the comparison.
std::string text(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

// Keeps a missing option apart from an empty one, which would otherwise look the same in a
// comparison.
std::string option(QE* qe, int key)
{
    const char* v = qe_option_get(qe, key);
    return v != nullptr ? v : "<absent>";
}

/* A screening stand-in refusing every address that holds "666". */
int screening(connectorchild_t*, const char* address, int)
{
    // Returns 3 to refuse and 1 to accept. The code matters, because it is repeated in the log
    // line of a refusal. A null address is accepted.
    return address != nullptr && std::string(address).find("666") != std::string::npos ? 3 : 1;
}

/* A pool stand-in: the sent direction puts a pool address in as the
 * source. */
int pool_create(connectorchild_t*, QE*, int incoming, vbuf_t* source, vbuf_t*)
{
    // Leaves the received direction alone.
    if (incoming)
        return 0;
    if (vbuf_strcmp(source, "pooled") == 0) {
        // The buffer is emptied first, since appending alone would give "pooled46700000099".
        vbuf_init(source);
        vbuf_append(source, "46700000099");
    }
    return 0;
}

/* An incoming and an outgoing connector with nothing configured: every
 * address type unset, normal as the default message type. */
class AddressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (connector_t* c : {in_.c, out_.c})
            zektest::unconfigured_addresses(c);
        in_->type = CONNECTOR_TYPE_INCOMING;
        out_->type = CONNECTOR_TYPE_OUTGOING;
        // Installed as null here and again in TearDown, so that the screening and pool functions
        // of one test do not reach the next.
        connector_install_hooks(nullptr);
        connector_install_access_hooks(nullptr);
    }
    void TearDown() override
    {
        connector_install_hooks(nullptr);
        connector_install_access_hooks(nullptr);
    }
    static void set_address(connector_t* c, int kind, int sd, int io, const char* address)
    {
        // The slot owns a heap text, so the old one is freed before it is replaced; null leaves
        // the slot unset.
        zek_free(c->addressinfo[kind][sd][io].address);
        c->addressinfo[kind][sd][io].address = address != nullptr ? xstrdup(address) : nullptr;
    }
    static void install(const connector_access_hooks_t& hooks)
    {
        connector_access_hooks_t all = hooks;
        connector_install_access_hooks(&all);
    }

    // The order of these members matters: the instances are built from the connectors and have to
    // be declared after them, which also destroys them first.
    LogSink sink_;
    Connector in_{"smppin"};
    Connector out_{"smppout"};
    Instance ccin_{in_, 0};
    Instance ccout_{out_, 0};
};

TEST_F(AddressTest, FormatAddr)
{
    struct Case {
        const char* label;
        const char* address;
        const char* forced;
        const char* dflt;
        std::vector<std::pair<const char*, const char*>> rules;
        std::initializer_list<const char*> subs;
        const char* remove;
        const char* require;
        int msgtype;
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
        // The two options stay on the shared connector from one row to the next, so they are
        // deleted before a row sets its own.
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
        vbuf_append(&address, c.address);
        // Rewrites the buffer in place. The prefixes to remove and to require are passed as option
        // keys, under which the connector's settings are looked up, while the rules and
        // substitutions are passed directly.
        connector_formataddr(out_, c.msgtype, c.forced, c.dflt, &address, ADDR_KEY_REMOVEPREFIX, rules,
                             ADDR_KEY_REQUIREPREFIX, subs);
        EXPECT_EQ(text(&address), c.want) << c.label;
        vbuf_freeptr(&address);
        // The rules are released before the list that holds them.
        connector_clear_replacements(rules);
        list_destroy(rules);
        sublist_free(subs);
    }
}

TEST_F(AddressTest, EmailCutOnlyOnConnectorsOfNormalType)
{
    // On a connector that carries e-mail by default the full address is the real one, so nothing
    // may be cut from it.
    out_->default_msgtype = XLP_MSGTYPE_EMAIL;
    vbuf_t address;
    vbuf_init0(&address);
    vbuf_append(&address, "someone@example.org");
    // A key of -1 means that there is no such option, and a null list that there are no rules.
    connector_formataddr(out_, XLP_MSGTYPE_EMAIL, nullptr, nullptr, &address, -1, nullptr, -1, nullptr);
    EXPECT_EQ(text(&address), "someone@example.org");
    vbuf_freeptr(&address);
}

TEST_F(AddressTest, RefusalIsLoggedWithTheClientAddress)
{
    connector_access_hooks_t hooks{};
    hooks.security_docheck = screening;
    install(hooks);
    ccin_->remoteip = xstrdup("192.0.2.7");
    // The result is -1 for a refusal and 0 for an accepted address; the code 3 of the screening
    // function appears only in the log.
    EXPECT_EQ(connector_check_address(ccin_, "6660", ADDR_DEST), -1);
    EXPECT_EQ(connector_check_address(ccin_, "4660", ADDR_DEST), 0);
    std::string lines = sink_.text("connector.smppin");
    EXPECT_NE(lines.find("REJECT ERR (info=\"3 6660 192.0.2.7\")"), std::string::npos) << lines;
    // An accepted address leaves no trace in the log.
    EXPECT_EQ(lines.find("4660"), std::string::npos);
}

TEST_F(AddressTest, SentAddresses)
{
    // The wanted result is 0 for success, 8 for a destination that is missing or refused and 9 for
    // a refused source. A null want_source means that the source is not compared. Login, modify
    // and message subtype 131 succeed without a destination and give an empty text.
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
        {"source through the pool", "pooled", "0702", XLP_MSGTYPE_NORMAL, -1, true, 0, "46700000099", "0046702"},
        {"without source buffer", "0701", "0702", XLP_MSGTYPE_NORMAL, -1, false, 0, nullptr, "0046702"},
    };
    connector_access_hooks_t hooks{};
    hooks.security_docheck = screening;
    hooks.sat_create = pool_create;
    install(hooks);
    // These two options act on the destination: "0702" loses its "0" and gains "0046", which gives
    // "0046702". The source has only the rule below, by which "0701" becomes "+46701".
    connector_option_add(out_, ADDR_KEY_REMOVEPREFIX, "0");
    connector_option_add(out_, ADDR_KEY_REQUIREPREFIX, "0046");
    out_->replacements_source = replacements({{"0", "+46"}});
    // The default has no leading "0", so it comes through the rule unchanged.
    set_address(out_, ADDRESSINFO_DEFAULT, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT, "SENDER");
    for (const auto& c : cases) {
        // A new entry for each row, so that no option is carried over from the one before.
        Entry qe;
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
        // Without a source buffer the call still has to deliver the destination.
        EXPECT_EQ(connector_getaddresses(ccout_, qe, c.with_source ? &source : nullptr, &dest), c.want) << c.label;
        // After a failure the buffers are not looked at; their content is not part of what is
        // checked.
        if (c.want == 0) {
            if (c.want_source != nullptr) {
                EXPECT_EQ(text(&source), c.want_source) << c.label;
            }
            EXPECT_EQ(text(&dest), c.want_dest) << c.label;
        }
        // The rewriting happens in the buffers alone, so the entry must still hold the address it
        // was given.
        EXPECT_EQ(option(qe, QE_KEY_DESTADDR), c.dest != nullptr ? c.dest : "<absent>") << "entry unchanged";
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
    }
}

TEST_F(AddressTest, PapDestinationFromMmsAddress)
{
    out_->protocol = PROTOCOL_PAP;
    Entry qe;
    qe_option_replace(qe, QE_KEY_DESTADDR, "4670");
    // With both options present the MMS form wins on a PAP connector, and its "/TYPE=PLMN" ending
    // is kept.
    qe_option_replace(qe, ADDR_KEY_MMSDESTADDR, "4670/TYPE=PLMN");
    vbuf_t dest;
    vbuf_init0(&dest);
    EXPECT_EQ(connector_getaddresses(ccout_, qe, nullptr, &dest), 0);
    EXPECT_EQ(text(&dest), "4670/TYPE=PLMN");
    vbuf_freeptr(&dest);
}

TEST_F(AddressTest, TypesOfNumber)
{
    connector_t* c = out_;
    // Each class has a pair of its own, so the result tells which class was chosen: 3 and 0 for
    // short codes, 5 and 0 for alphanumeric, 1 and 1 for the rest.
    c->tonnpi_values[TONNPI_SHORTCODE_TON] = 3;
    c->tonnpi_values[TONNPI_SHORTCODE_NPI] = 0;
    c->tonnpi_values[TONNPI_ALPHA_TON] = 5;
    c->tonnpi_values[TONNPI_ALPHA_NPI] = 0;
    c->tonnpi_values[TONNPI_DEFAULT_TON] = 1;
    c->tonnpi_values[TONNPI_DEFAULT_NPI] = 1;
    // A forced value comes first, then the entry's, then the automatic one. The type and the plan
    // are decided apart from each other: with type 2 in the entry "INFO" keeps that 2, but its
    // plan is still the automatic 0. A value of -1 means unset, both in the settings and in the
    // results.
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
            // The flags are changed under the connector's flag lock; the inner block ends the
            // guard before the getters are called.
            mutex_guard guard(c->flaglock);
            c->flags = k.automatic ? CONNECTOR_FLAGBIT_AUTOMATICTONNPI : 0;
        }
        // Written for each row, also with -1, because the connector is shared and an earlier
        // forced value would hide the rest.
        c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT].ton = static_cast<xlp_addrton_t>(k.forced_ton);
        c->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT].ton =
            static_cast<xlp_addrton_t>(k.default_ton);
        Entry qe;
        if (k.entry_ton >= 0)
            qe_option_replaceint(qe, QE_KEY_SOURCEADDRTON, k.entry_ton);
        EXPECT_EQ(connector_getaddrton(c, qe, k.sourcedest, ADDR_SENT, k.address), k.want_ton) << k.label;
        EXPECT_EQ(connector_getaddrnpi(c, qe, k.sourcedest, ADDR_SENT, k.address), k.want_npi) << k.label;
    }
    // The third argument only has the values for source and destination, so 2 must give -1 and not
    // read past the table.
    EXPECT_EQ(connector_getaddrton(c, nullptr, 2, ADDR_SENT, "x"), -1) << "bad index";
}

TEST_F(AddressTest, StoringTypesOfNumber)
{
    connector_t* c = in_;
    Entry qe;
    // With neither a value nor a default there is nothing to store, and the -1 read back below is
    // the fallback of the getter.
    connector_setaddrton(c, qe, ADDR_SOURCE, ADDR_RECEIVED, -1);
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_SOURCEADDRTON, -1), -1) << "nothing stored";
    connector_setaddrton(c, qe, ADDR_SOURCE, ADDR_RECEIVED, 1);
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_SOURCEADDRTON, -1), 1);
    c->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_DEST][ADDRESSINFO_IN].npi = XLP_ADDRNPI_ISDN;
    // A missing value is replaced by the configured default at the time of storing, so later
    // readers of the entry see 1.
    connector_setaddrnpi(c, qe, ADDR_DEST, ADDR_RECEIVED, -1);
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_DESTADDRNPI, -1), 1) << "the default";
    // The entry already holds 1 from the step before. The forced 9 must replace it and also win
    // over the 3 that is passed in.
    c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_DEST][ADDRESSINFO_IN].npi = XLP_ADDRNPI_PRIVATE;
    connector_setaddrnpi(c, qe, ADDR_DEST, ADDR_RECEIVED, 3);
    EXPECT_EQ(qe_option_getint(qe, QE_KEY_DESTADDRNPI, -1), 9) << "the forced value wins";
}

TEST(AutomaticType, Classes)
{
    // The characters are judged before the length: "46 70" has five characters, but its blank
    // makes it alphanumeric. What is left is a short code up to five characters, with a leading
    // "+" counted, so "+1234" is one and "123456" is not.
    struct Case {
        const char* address;
        int want;
    } cases[] = {
        {"INFO", ADDR_TYPE_ALPHANUMERIC}, {"12345", ADDR_TYPE_SHORTCODE}, {"", ADDR_TYPE_SHORTCODE},
        {"123456", ADDR_TYPE_OTHER},      {"+4670123", ADDR_TYPE_OTHER},  {"46 70", ADDR_TYPE_ALPHANUMERIC},
        {"+1234", ADDR_TYPE_SHORTCODE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connector_automatictype(c.address, static_cast<int>(std::string(c.address).size())), c.want)
            << c.address;
    // A null address is treated like an empty one, whatever length comes with it.
    EXPECT_EQ(connector_automatictype(nullptr, 4), ADDR_TYPE_SHORTCODE);
}

}  // namespace
