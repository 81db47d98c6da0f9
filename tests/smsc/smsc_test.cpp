// The smsc layer installed into the connectors: a connector of each
// message-centre protocol starts with what its driver gives it at its
// creation (output encodings, address defaults, protocol settings).
#include "smsc/smsc.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "connector/connector.h"
#include "connector/connectorkeys.h"
#include "connector/sessiontest.h"
#include "routing/routingkeys.h"
#include "support/createpass.h"
#include "support/hookclear.h"
#include "support/logsink.h"

namespace {

using zektest::CreatePass;

// The initialiser runs before any test does, which is why the registration sits at namespace
// scope; nothing here reads the pointer afterwards.
const auto* environment = zektest::add_environment(new zektest::SessionEnvironment);

class SmscCreation : public ::testing::Test {
protected:
    zektest::LogSink log{LOG_DEBUG};
    CreatePass pass;

    // Hooks and key readers are global to the process, so both are emptied before anything
    // registers. The smsc layer goes in before a test creates its connectors, because the defaults
    // under test are applied at creation.
    void SetUp() override
    {
        zektest::clear_framework_hooks();
        connector_key_readers_clear();
        /* An incoming connector's access list is the access layer's. */
        routing_keys_register();
        smsc_install();
    }

    /* The connector logs of the sections of the test. */
    std::string logs() const
    {
        std::string all;
        // These names have to match the section names passed to the creation pass; a section left
        // out here would have its log missing from the failure message.
        for (const char* name : {"smpp", "ucp", "ois", "cimd2", "smsciout", "smsciin", "gsm"})
            all += log.text(std::string("connector.") + name);
        return all;
    }

    void TearDown() override
    {
        // The registry outlives the fixture, so connectors are dropped here too, or the next test
        // would find them by name.
        connector_registry_clear();
        connector_key_readers_clear();
        zektest::clear_framework_hooks();
    }
};

// Returns a reference into the connector itself, so it holds only while the connector exists;
// address selects the source or the destination entry.
const addressinfo_t& out(const connector_t* c, int address)
{
    return c->addressinfo[ADDRESSINFO_DEFAULT][address][ADDRESSINFO_OUT];
}

TEST_F(SmscCreation, EachProtocolStartsWithItsDriversDefaults)
{
    // The sections set little beyond protocol, direction and address, so the values checked below
    // come from creation and not from configuration.
    ASSERT_EQ(pass.run(CreatePass::section("smpp", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2775\n") +
                       CreatePass::section("ucp", "PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:5000\n") +
                       CreatePass::section("ois", "PROTOCOL=OIS\nTYPE=OUTGOING\nADDRESS=127.0.0.1:5001\n") +
                       CreatePass::section("cimd2", "PROTOCOL=CIMD2\nTYPE=OUTGOING\nADDRESS=127.0.0.1:5002\n") +
                       CreatePass::section("smsciout", "PROTOCOL=SMSCI\nTYPE=OUTGOING\nADDRESS=127.0.0.1:5003\n") +
                       CreatePass::section("smsciin", "PROTOCOL=SMSCI\nTYPE=INCOMING\nADDRESS=127.0.0.1:5004\n") +
                       CreatePass::section("gsm", "PROTOCOL=GSM\nTYPE=OUTGOING\n")),
              0)
        << logs();
    struct Case {
        const char* name;
        unsigned encodings;
        int charcode_out;    /* the default charcode of texts out */
        // A negative value skips the source check, as in the gsm row; INT_MIN in charcode_out is
        // no such marker and is compared like any other value.
        int source_ton;      /* type of number of source addresses out */
        int dest_ton;        /* and of destinations (numbering plan alike) */
        bool custom_options; /* custom options both ways */
        bool relative_vp;
    } cases[] = {
        {"smpp", 0x31, 1, 0, 1, true, false},      {"ucp", 0x11, 1, 0, 0, false, false},
        {"ois", 0x11, 1, 0, 0, false, false},      {"cimd2", 0x31, 1, 0, 0, false, true},
        {"smsciout", 0x31, 1, 0, 0, false, true},  {"smsciin", 0x31, 1, 0, 0, false, true},
        {"gsm", 0x12, INT_MIN, -1, 0, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        connector_t* c = connector_getbyname(k.name);
        // A fatal check, since the lines below dereference the pointer; it ends the whole test,
        // not just this row.
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->supported_output_encodings, k.encodings);
        EXPECT_EQ(c->default_charcode_text_out, k.charcode_out);
        if (k.source_ton >= 0) {
            EXPECT_EQ(out(c, ADDRESSINFO_SOURCE).ton, k.source_ton);
            EXPECT_EQ(out(c, ADDRESSINFO_SOURCE).npi, k.source_ton);
        }
        EXPECT_EQ(out(c, ADDRESSINFO_DEST).ton, k.dest_ton);
        EXPECT_EQ(out(c, ADDRESSINFO_DEST).npi, k.dest_ton);
        const int both = CONNECTOR_FLAGBIT_ALLOW_CUSTOM_OPTIONS_IN | CONNECTOR_FLAGBIT_ALLOW_CUSTOM_OPTIONS_OUT;
        // Comparing with the whole mask demands both bits: with only the IN bit set the result is
        // false, where a test against zero would give true.
        EXPECT_EQ((c->flags2 & both) == both, k.custom_options);
        EXPECT_EQ((c->flags2 & CONNECTOR_FLAGBIT_RELATIVE_VP) != 0, k.relative_vp);
    }
    // Settings particular to one protocol follow. These lookups need no null check, as the loop
    // has already found every name.
    connector_t* smpp = connector_getbyname("smpp");
    EXPECT_EQ(smpp->interfaceversion, 34);
    EXPECT_EQ(smpp->default_charcode_text_in_soft, 1);
    EXPECT_EQ(connector_getbyname("smsciout")->idletimeout, 10);
    connector_t* smsciin = connector_getbyname("smsciin");
    EXPECT_EQ(smsciin->idletimeout, 60);
    EXPECT_STREQ(vbuf_tostring(smsciin->prompt), ">\n");
    EXPECT_EQ(connector_getbyname("gsm")->flags3 & CONNECTOR_FLAGBIT_GSMNOSCA_IN, 0);
}

}  // namespace
