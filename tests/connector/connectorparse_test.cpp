// Parsers of structured connector values: proxy lists and their flags,
// error limits, charcodes.
#include "connector/connectorparse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/mem.h"
#include "connector/connectorcreate.h"
#include "connector/proxystate.h"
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
    // Expected entry names, in the order of the text.
    std::vector<const char*> names;
    int flags;
};

// Flags are compared for equality, so a list with /LB reports PROXYCONFIG_FLAG_LB alone although
// it has two names. Flag words are case-sensitive: "a/lb" keeps the name a and ends with flags 0.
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
    // The parsed config belongs to the caller, who gives it back here.
    proxy_clear(config);
}

// The labels contain blanks, which gtest does not accept in test names, hence the conversion.
INSTANTIATE_TEST_SUITE_P(Values, ProxyParse, ::testing::ValuesIn(kProxies),
                         [](const auto& info) { return label_name(info.param.label); });

TEST(ProxyParseEmpty, GivesNone)
{
    Connector c("in");
    EXPECT_EQ(proxy_parse(c, ""), nullptr);
    EXPECT_EQ(proxy_parse(c, nullptr), nullptr);
    // Separators alone also give null, so a caller has to test for null and not for an empty list.
    EXPECT_EQ(proxy_parse(c, " , "), nullptr);
}

TEST(ErrorLimit, IntervalAndCount)
{
    // A bare interval counts seconds, m and h multiply it: "2m:10" gives 2 * 60 = 120 seconds and
    // a count of 10. A missing count or an interval that is no number gives -1.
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
        // Starting from -1 shows that a refused text still writes both outputs: after "60" they
        // read 0.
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
    // The connector may be null. An error message then carries no connector name, whereas with one
    // it appears in the log connector.ebe and begins with "ebe has".
    EXPECT_EQ(connector_parse_charcode(nullptr, "CHARCODE", "utf-8"), 32);
    EXPECT_LT(connector_parse_charcode(c, "CHARCODE", "klingon"), 0);
    EXPECT_NE(log.text("connector.ebe").find("ebe has unknown value for CHARCODE: `klingon'"), std::string::npos);
    EXPECT_LT(connector_parse_charcode(nullptr, "CHARCODE", "klingon"), 0);
    EXPECT_NE(log.text().find("unknown value for CHARCODE: `klingon'"), std::string::npos);
}

}  // namespace
