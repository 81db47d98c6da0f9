// Parsers of structured connector values: proxy lists and their flags,
// local addresses, error limits, charcodes.
#include "connector/connectorparse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/mem.h"
#include "connector/connectorcreate.h"
#include "connector/proxystate.h"
#include "routing/ipaccess.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

using zektest::Connector;
using zektest::label_name;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

struct ProxyCase {
    const char* label;
    const char* text;
    std::vector<const char*> names;
    int flags;
};

const ProxyCase kProxies[] = {
    {"two names", "smsc1,smsc2", {"smsc1", "smsc2"}, PROXYCONFIG_FLAG_SEVERAL},
    {"two names balanced", "smsc1, smsc2/LB", {"smsc1", "smsc2"}, PROXYCONFIG_FLAG_LB},
    {"one name multi", "smsc1/MULTI", {"smsc1"}, PROXYCONFIG_FLAG_MULTI},
    {"blanks separate", "a b  c", {"a", "b", "c"}, PROXYCONFIG_FLAG_SEVERAL},
    {"unknown flag word ignored", "a/lb", {"a"}, 0},
    {"one name", "a", {"a"}, 0},
};

class ProxyParse : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyParse, EntriesAndFlags)
{
    const ProxyCase& p = GetParam();
    Connector c("in");
    proxyconfig_t* config = proxy_parse(c, p.text);
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(pbuf_size(config->entries), static_cast<int>(p.names.size()));
    for (size_t i = 0; i < p.names.size(); i++)
        EXPECT_STREQ(static_cast<proxyentry_t*>(pbuf_getat(config->entries, static_cast<int>(i)))->name, p.names[i]);
    EXPECT_EQ(config->flags, p.flags);
    proxy_clear(config);
}

INSTANTIATE_TEST_SUITE_P(Values, ProxyParse, ::testing::ValuesIn(kProxies),
                         [](const auto& info) { return label_name(info.param.label); });

TEST(ProxyParseEmpty, GivesNone)
{
    Connector c("in");
    EXPECT_EQ(proxy_parse(c, ""), nullptr);
    EXPECT_EQ(proxy_parse(c, nullptr), nullptr);
    EXPECT_EQ(proxy_parse(c, " , "), nullptr);
}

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
    EXPECT_EQ(connector_parsedomains(c, " , "), nullptr);
}

TEST(ErrorLimit, IntervalAndCount)
{
    const struct {
        const char* text;
        int rc;
        int interval;
        int maxcount;
    } cases[] = {
        {"60:5", 0, 60, 5}, {"2m:10", 0, 120, 10}, {"1h:1", 0, 3600, 1}, {"60", -1, 0, 0}, {"x:5", -1, 0, 0},
    };
    for (const auto& e : cases) {
        Connector c("out");
        int interval = -1, maxcount = -1;
        EXPECT_EQ(connector_parse_error_limit(c, e.text, &interval, &maxcount), e.rc) << e.text;
        EXPECT_EQ(interval, e.interval) << e.text;
        EXPECT_EQ(maxcount, e.maxcount) << e.text;
    }
}

TEST(Charcode, NamesNumbersAndRefusals)
{
    zektest::LogSink log;
    Connector c("ebe");
    EXPECT_EQ(connector_parse_charcode(c, "CHARCODE", "3"), 3);
    EXPECT_EQ(connector_parse_charcode(nullptr, "CHARCODE", "utf-8"), 32);
    EXPECT_LT(connector_parse_charcode(c, "CHARCODE", "klingon"), 0);
    EXPECT_NE(log.text("connector.ebe").find("ebe has unknown value for CHARCODE: `klingon'"), std::string::npos);
    EXPECT_LT(connector_parse_charcode(nullptr, "CHARCODE", "klingon"), 0);
    EXPECT_NE(log.text().find("unknown value for CHARCODE: `klingon'"), std::string::npos);
}

}  // namespace
