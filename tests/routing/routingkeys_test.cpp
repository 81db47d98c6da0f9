// The parsers of the address lists routing reads: local and trusted
// addresses with their widths, local mail domains.
#include "routing/routingkeys.h"

#include <gtest/gtest.h>

#include <string>

#include "connector/connector.h"
#include "routing/ipaccess.h"
#include "support/connectors.h"
#include "support/hookclear.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

using zektest::Connector;
using zektest::label_name;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

struct LocalIpCase {
    const char* label;
    const char* text;
    int rc;
    int entries;
    const char* message; // in the connector's log, or nullptr
};

const LocalIpCase kLocalIps[] = {
    {"two addresses", "10.0.0.1, 10.0.0.0/8", 0, 2, nullptr},
    {"IPv6", "::1 fe80::/10", 0, 2, nullptr},
    {"bad character", "10.0.0.1 10.0.x.1", -1, 0, "Parse error at pos 14 in `10.0.0.1 10.0.x.1'"},
    {"bad width", "10.0.0.0/ab", -1, 0, "Parse error"},
    {"width past the address", "10.0.0.0/40", -1, 0, "Can't parse address 10.0.0.0"},
};

class LocalIps : public ::testing::TestWithParam<LocalIpCase> {
protected:
    void SetUp() override
    {
        connector_hooks_t hooks = {};
        connector_install_hooks(&hooks);
    }
    void TearDown() override { zektest::clear_framework_hooks(); }
};

TEST_P(LocalIps, Parse)
{
    const LocalIpCase& p = GetParam();
    zektest::LogSink log(LOG_DEBUG);
    Connector c("smtpin");
    pbuf_t* list = nullptr;
    EXPECT_EQ(connector_parseips(c, p.text, &list, ipaccess_add), p.rc);
    EXPECT_EQ(pbuf_size(list), p.entries);
    if (p.message != nullptr) {
        EXPECT_NE(log.text("connector.smtpin").find(p.message), std::string::npos) << log.text("connector.smtpin");
    }
    pbuf_free(list);
}

INSTANTIATE_TEST_SUITE_P(Values, LocalIps, ::testing::ValuesIn(kLocalIps),
                         [](const auto& info) { return label_name(info.param.label); });

TEST(LocalIpsWithoutAccessLists, RefuseEveryAddress)
{
    zektest::clear_framework_hooks();
    Connector c("smtpin");
    pbuf_t* list = nullptr;
    // With no function to add an address, even a well-formed one is refused, and the caller's list
    // pointer stays null.
    EXPECT_EQ(connector_parseips(c, "10.0.0.1", &list, nullptr), -1);
    EXPECT_EQ(list, nullptr);
}

TEST(LocalDomains, BlanksAndCommas)
{
    Connector c("smtpin");
    pbuf_t* list = connector_parsedomains(c, "example.com, example.org  mail.example.net");
    ASSERT_EQ(pbuf_size(list), 3);
    EXPECT_STREQ(static_cast<char*>(pbuf_getat(list, 2)), "mail.example.net");
    pbuf_free(list);
    // Text made of separators alone gives a null list and not an empty one, so a caller must be
    // ready for null.
    EXPECT_EQ(connector_parsedomains(c, " , "), nullptr);
}

}  // namespace
