// The extension layer installed into the connectors: a connector of XLP,
// EBE or DLL starts with what its driver gives it at its creation.
#include "extension/extension.h"

#include <gtest/gtest.h>

#include <string>

#include "base/util.h"
#include "connector/connector.h"
#include "connector/connectorkeys.h"
#include "connector/sessiontest.h"
#include "routing/routingkeys.h"
#include "support/createpass.h"
#include "support/hookclear.h"
#include "support/logsink.h"

namespace {

using zektest::CreatePass;

// Runs configuration sections through a create pass with the extension layer installed, then
// compares the fields of the connectors that come out. The fixture rebuilds the hooks and key
// readers for each test, and the tests look connectors up by name or read what was logged under
// them. Registry, hooks and zekdir outlive a single test, so TearDown has to reset them.
const auto* environment = zektest::add_environment(new zektest::SessionEnvironment);

class ExtensionCreation : public ::testing::Test {
protected:
    zektest::LogSink log{LOG_DEBUG};
    CreatePass pass;
    char* saved_zekdir = nullptr;

    void SetUp() override
    {
        // Clearing comes before the two registrations; the other way round it would wipe out what
        // they had just installed.
        zektest::clear_framework_hooks();
        connector_key_readers_clear();
        /* An incoming connector's access list is the access layer's. */
        routing_keys_register();
        extension_install();
        saved_zekdir = zekdir;
        // A fixed directory makes the expected path of a relative ADDRESS known. The literal must
        // not be written to or freed, so TearDown puts the saved pointer back.
        zekdir = const_cast<char*>("/opt/zek");
    }

    void TearDown() override
    {
        zekdir = saved_zekdir;
        connector_registry_clear();
        connector_key_readers_clear();
        zektest::clear_framework_hooks();
    }

    std::string clog(const std::string& name) const { return log.text("connector." + name); }
};

TEST_F(ExtensionCreation, EachProtocolStartsWithItsDriversDefaults)
{
    ASSERT_EQ(pass.run(CreatePass::section("xlp", "PROTOCOL=XLP\nTYPE=INCOMING\nADDRESS=127.0.0.1:9000\n") +
                       CreatePass::section("ebe", "PROTOCOL=EBE\nTYPE=OUTGOING\nADDRESS=bin/deliver\n") +
                       CreatePass::section("ebeabs", "PROTOCOL=EBE\nTYPE=OUTGOING\nADDRESS=/usr/bin/deliver\n") +
                       CreatePass::section("dll", "PROTOCOL=DLL\nTYPE=OUTGOING\n")),
              0)
        << log.text();
    // No section sets these values itself. The two EBE rows differ only in their address, which
    // shows that its form has no effect on the defaults.
    struct Case {
        const char* name;
        unsigned encodings;
        int idletimeout;
        bool allowroute;
        bool custom_options_out;
    } cases[] = {
        {"xlp", 0x138, 60, true, false},
        {"ebe", 0x138, 30, false, true},
        {"ebeabs", 0x138, 30, false, true},
        {"dll", 0x28, 10, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        connector_t* c = connector_getbyname(k.name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->supported_output_encodings, k.encodings);
        EXPECT_EQ(c->idletimeout, k.idletimeout);
        EXPECT_EQ((c->flags & CONNECTOR_FLAGBIT_ALLOWROUTE) != 0, k.allowroute);
        EXPECT_EQ((c->flags2 & CONNECTOR_FLAGBIT_ALLOW_CUSTOM_OPTIONS_OUT) != 0, k.custom_options_out);
    }
    connector_t* ebe = connector_getbyname("ebe");
    // The relative bin/deliver is joined to zekdir, while the address that starts with a slash
    // stays as written.
    EXPECT_STREQ(ebe->address, "/opt/zek/bin/deliver") << "a program under the installation directory";
    EXPECT_EQ(ebe->full_url, nullptr) << "a program's address is no URL";
    EXPECT_STREQ(connector_getbyname("ebeabs")->address, "/usr/bin/deliver");
}

/* ADDRESS=#MX is for the protocols that can send to a domain's mail
 * hosts; an EBE program is no such address. */
TEST_F(ExtensionCreation, AnEbeConnectorCannotSendToTheMxHosts)
{
    // A refusal shows in three places: a result of 1 instead of 0, no connector under the name,
    // and a log line quoting the setting.
    EXPECT_EQ(pass.run(CreatePass::section("ebe", "PROTOCOL=EBE\nTYPE=OUTGOING\nADDRESS=#MX\n")), 1);
    EXPECT_EQ(connector_getbyname2("ebe", 1), nullptr);
    EXPECT_NE(clog("ebe").find("ADDRESS=#MX"), std::string::npos) << clog("ebe");
}

}  // namespace
