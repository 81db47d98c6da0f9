// Parsers of structured connector values: proxy lists and their flags,
// prefix replacement lists with escapes, local addresses, masquerade
// keys, error limits, charcodes, plug-in lists.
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

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

std::string label_name(const char* label)
{
    std::string name;
    for (const char* p = label; *p != '\0'; p++)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

/* Values of a list key as the store hands them over. */
struct ValueList {
    pbuf_t* list = pbuf_create(4, 4, [](void* v) { vbuf_destroy(static_cast<vbuf_t*>(v)); });
    explicit ValueList(std::initializer_list<const char*> values)
    {
        for (const char* v : values)
            pbuf_append(list, vbuf_createbuf(v));
    }
    ~ValueList() { pbuf_free(list); }
};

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

struct ReplaceCase {
    const char* label;
    std::vector<const char*> values;
    std::vector<std::pair<std::string, std::string>> rules;
};

const ReplaceCase kReplacements[] = {
    {"escaped comma", {"0046/0,\\,x/y"}, {{"0046", "0"}, {",x", "y"}}},
    {"blanks dropped", {" 00 46 / 0 "}, {{"0046", "0"}}},
    {"escaped blank and slash", {"a\\ b/c\\/d"}, {{"a b", "c/d"}}},
    {"trailing backslash dropped", {"12/34\\"}, {{"12", "34"}}},
    {"lone trailing backslash", {"\\"}, {}},
    {"item without slash ignored", {"abc,1/2"}, {{"1", "2"}}},
    {"slash ends the new part", {"1/2/3/4"}, {{"1", "2"}, {"3", "4"}}},
    {"empty old part", {"/46"}, {{"", "46"}}},
    {"parents first", {"1/2", "3/4"}, {{"1", "2"}, {"3", "4"}}},
    {"nothing complete", {"abc"}, {}},
};

class Replacements : public ::testing::TestWithParam<ReplaceCase> {};

void collect_rule(void* item, void* arg)
{
    auto* r = static_cast<replace_t*>(item);
    static_cast<std::vector<std::pair<std::string, std::string>>*>(arg)->emplace_back(
        std::string(vbuf_notnull(&r->oldstr), vbuf_length(&r->oldstr)),
        std::string(vbuf_notnull(&r->newstr), vbuf_length(&r->newstr)));
}

TEST_P(Replacements, Rules)
{
    const ReplaceCase& p = GetParam();
    Connector c("out");
    ValueList values(std::initializer_list<const char*>{});
    for (const char* v : p.values)
        pbuf_append(values.list, vbuf_createbuf(v));
    list_t* list = connector_parse_replacements(c, values.list);
    std::vector<std::pair<std::string, std::string>> rules;
    if (list != nullptr) {
        list_foreach(list, collect_rule, &rules);
        connector_clear_replacements(list);
        list_destroy(list);
    }
    EXPECT_EQ(rules, p.rules);
    EXPECT_EQ(list == nullptr, p.rules.empty());
}

INSTANTIATE_TEST_SUITE_P(Values, Replacements, ::testing::ValuesIn(kReplacements),
                         [](const auto& info) { return label_name(info.param.label); });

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

struct MasqCase {
    const char* text;
    int rc;
    const char* key;
    int prefix;
};

TEST(Masquerade, KeyAndPrefix)
{
    const MasqCase cases[] = {
        {"abcde", 0, "abcde", 0}, {"abcde:4", 0, "abcde", 4}, {"abcd", -1, nullptr, 0},
        {"abcde:x", -1, nullptr, 0}, {"abcde:", -1, nullptr, 0}, {"", 0, nullptr, 0},
    };
    for (const MasqCase& m : cases) {
        Connector c("out");
        EXPECT_EQ(connector_parse_masquerade(c, m.text), m.rc) << m.text;
        if (m.key != nullptr) {
            EXPECT_STREQ(c->masqkey, m.key) << m.text;
        } else {
            EXPECT_EQ(c->masqkey, nullptr) << m.text;
        }
        EXPECT_EQ(c->prefixlength, m.prefix) << m.text;
    }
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

TEST(RegexpList, JoinedAndAnchored)
{
    Connector c("in");
    ValueList values{"46[0-9]+", "47[0-9]+"};
    int failed = 1;
    regexp_matcher_t* m = connector_compile_regexplist(c, values.list, &failed);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(matcher_test(m, "4712345", -1, 0), 1);
    EXPECT_EQ(matcher_test(m, "4812345", -1, 0), 0);
    EXPECT_EQ(matcher_test(m, "994612", -1, 0), 0);
    matcher_destroy(m);
    zek_free(m);

    ValueList bad{"46(["};
    EXPECT_EQ(connector_compile_regexplist(c, bad.list, &failed), nullptr);
    EXPECT_EQ(failed, 1);
}

struct FakePlugin {
    int unused;
};
FakePlugin plugin_a, plugin_b;

TEST(Plugins, KnownNamesWithArguments)
{
    connector_hooks_t hooks = {};
    connector_pluginfind_fn find = [](const char* name, int* before_route) -> http_pluginconfig_t* {
        if (std::string(name) == "a")
            return reinterpret_cast<http_pluginconfig_t*>(&plugin_a);
        if (std::string(name) == "b") {
            *before_route = 1;
            return reinterpret_cast<http_pluginconfig_t*>(&plugin_b);
        }
        return nullptr;
    };
    connector_install_hooks(&hooks);
    zektest::LogSink log;
    Connector c("out");
    ValueList values{"a:x=1,b", "a"};
    int before_route = 0;
    ASSERT_EQ(connector_loadplugins(c, values.list, &before_route, find), 0);
    ASSERT_EQ(pbuf_size(c->plugins), 3);
    EXPECT_STREQ(vbuf_tostring(&static_cast<pluginusage_t*>(pbuf_getat(c->plugins, 0))->arg), "x=1");
    EXPECT_EQ(before_route, 1);

    ValueList unknown{"a,zz"};
    EXPECT_EQ(connector_loadplugins(c, unknown.list, &before_route, find), -1);
    EXPECT_EQ(pbuf_size(c->plugins), 3);
    EXPECT_NE(log.text("connector.out").find("Connector out, can't load plugin zz"), std::string::npos);
    zektest::clear_framework_hooks();

    EXPECT_EQ(connector_loadplugins(c, values.list, &before_route, nullptr), -1);
}

}  // namespace
