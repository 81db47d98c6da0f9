// The CONNECTOR keys read in table order: how keys interact (defaults of
// _IN and _OUT keys, forced forms, later keys winning), validity by
// direction and protocol, the verify mode, keys whose module is missing,
// and the IP access list of incoming connectors.
#include "connector/connectorkeys.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/mem.h"
#include "base/mutex.h"
#include "connector/connectorcreate.h"
#include "connector/connectorflags.h"
#include "connector/connectorentry.h"
#include "connector/proxystate.h"
#include "extension/plugin/pluginhook.h"
#include "model/xlpkeys.h"
#include "internet/internetkeys.h"
#include "road/roadkeys.h"
#include "extension/extensionkeys.h"
#include "routing/accesstype.h"
#include "routing/acl.h"
#include "routing/flood.h"
#include "routing/ipaccess.h"
#include "routing/routingkeys.h"
#include "smsc/smsckeys.h"
#include "support/confbuilder.h"
#include "support/connectors.h"
#include "support/keyreading.h"
#include "support/logsink.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

using zektest::KeyCase;
using zektest::label_name;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

/* The access layer's readers of keys named, and the road's readers of the
 * keys of a message's settings (reports, validity, texts, splitting),
 * which every connector of the program has; no other reader. */
void register_routing_readers(std::initializer_list<conf_name_t> keys)
{
    connector_key_readers_clear();
    routing_keys_register();
    std::vector<std::pair<conf_name_t, connector_key_reader_fn>> kept;
    for (conf_name_t key : keys)
        kept.emplace_back(key, connector_key_reader_find(key));
    connector_key_readers_clear();
    for (const auto& [key, read] : kept)
        connector_key_reader_register(key, read);
    road_keys_register();
}

class KeysTest : public zektest::KeyReadingTest {
protected:
    void SetUp() override
    {
        connector_hooks_t extension_hooks = {};
        /* USERS and ACCESS are read by the access layer, which hangs its
         * user holders on the connector with their release; AUTOWAPPUSH_IN
         * by the internet layer. */
        register_routing_readers({CONF_CONNECTOR_USERS, CONF_CONNECTOR_ACCESS});
        internet_keys_register();
        /* HEXID, a key bound to SMPP, is read by the drivers' layer. */
        smsc_keys_register();
        /* The WAP layer is in: AUTOWAPPUSH_IN is taken. */
        static const connector_internet_t internet = {
            [](QE*, int, const char*, const char*, vbuf_t*) { return -1; }, nullptr, nullptr, nullptr, nullptr};
        extension_hooks.internet = &internet;
        connector_install_hooks(&extension_hooks);
    }
    void TearDown() override
    {
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
        connector_key_readers_clear();
        zektest::clear_extension_hooks();
    }
};

constexpr int IN = CONNECTOR_TYPE_INCOMING, OUT = CONNECTOR_TYPE_OUTGOING;

const KeyCase kEdges[] = {
    {"charcode 3 on UCP sets both directions", PROTOCOL_UCP, OUT, 0,
     [](auto& b) { b.number(CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, 3); }, 0, 0,
     [](connector_t* c) {
         EXPECT_EQ(c->default_charcode_text_in, 3);
         EXPECT_EQ(c->default_charcode_text_in_soft, 3);
         EXPECT_EQ(c->default_charcode_text_out, 3);
         EXPECT_TRUE(c->supported_output_encodings & 0x20);
         EXPECT_FALSE(c->supported_output_encodings & 0x1);
         EXPECT_TRUE(c->flags2 & CONNECTOR_FLAGBIT_CHARCODE_CONVERT);
     },
     nullptr},
    {"UCS-2 out on SMPP refused", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) { b.number(CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT, 4); }, 0, 0,
     [](connector_t* c) {
         EXPECT_EQ(c->default_charcode_text_out, INT_MIN);
         EXPECT_EQ(c->supported_output_encodings, 0x31u);
     },
     "has invalid value 4 for DEFAULT_CHARCODE_TEXT/_OUT. The only valid values for protocol SMPP are GSM7 and LATIN1."},
    {"UCS-2 out on SMPP fails verify", PROTOCOL_SMPP, OUT, 1,
     [](auto& b) { b.number(CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT, 4); }, -1, -1, [](connector_t*) {}, nullptr},
    {"FORCE_DLR is the default of its _OUT", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) { b.number(CONF_CONNECTOR_FORCE_DLR, 1).number(CONF_CONNECTOR_FORCE_DLR_OUT, 0); }, 0, 0,
     [](connector_t* c) {
         EXPECT_EQ(c->force_dlr_in, 1);
         EXPECT_EQ(c->force_dlr_out, 0);
     },
     nullptr},
    {"no FORCE_DLR forces nothing", PROTOCOL_SMPP, OUT, 0, [](auto&) {}, 0, 0,
     [](connector_t* c) {
         EXPECT_EQ(c->force_dlr_in, -1);
         EXPECT_EQ(c->force_dlr_out, -1);
         EXPECT_EQ(c->default_dlr_in, 0);
     },
     nullptr},
    {"NOBINARYMAPPING no clears the bit", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) { b.number(CONF_CONNECTOR_NOBINARYMAPPING, 0); }, 0, 0,
     [](connector_t* c) { EXPECT_FALSE(c->flags & CONNECTOR_FLAGBIT_NOBINARYMAPPING); }, nullptr},
    {"BINARYMAPPING yes clears the bit", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) { b.number(CONF_CONNECTOR_BINARYMAPPING, 1); }, 0, 0,
     [](connector_t* c) { EXPECT_FALSE(c->flags & CONNECTOR_FLAGBIT_NOBINARYMAPPING); }, nullptr},
    {"neither mapping key keeps the bit", PROTOCOL_SMPP, OUT, 0, [](auto&) {}, 0, 0,
     [](connector_t* c) { EXPECT_TRUE(c->flags & CONNECTOR_FLAGBIT_NOBINARYMAPPING); }, nullptr},
    {"SAVE_SMSCIDS no wins over SAVE_SMSCIDS_OUT yes", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) { b.number(CONF_CONNECTOR_SAVE_SMSCIDS_OUT, 1).number(CONF_CONNECTOR_SAVE_SMSCIDS, 0); }, 0, 0,
     [](connector_t* c) { EXPECT_FALSE(c->flags2 & 0x100000); }, nullptr},
    {"SAVE_SMSCIDS yes keeps the sent ids", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) { b.number(CONF_CONNECTOR_SAVE_SMSCIDS, 1); }, 0, 0,
     [](connector_t* c) { EXPECT_TRUE(c->flags2 & 0x100000); }, nullptr},
    {"WINDOWSIZE 150 on UCP lowered", PROTOCOL_UCP, OUT, 0, [](auto& b) { b.text(CONF_CONNECTOR_WINDOWSIZE, "150"); },
     0, 0,
     [](connector_t* c) {
         EXPECT_EQ(c->opsmaxpending, 99);
         EXPECT_EQ(c->opsmaxoutstanding, 99);
     },
     "WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to 99."},
    {"WINDOWSIZE 150 on UCP fails verify", PROTOCOL_UCP, OUT, 1,
     [](auto& b) { b.text(CONF_CONNECTOR_WINDOWSIZE, "150"); }, -1, -1, [](connector_t*) {}, nullptr},
    {"WINDOWSIZE 200 on CIMD2 lowered", PROTOCOL_CIMD2, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_WINDOWSIZE, "200"); }, 0, 0,
     [](connector_t* c) {
         EXPECT_EQ(c->opsmaxpending, 128);
         EXPECT_EQ(c->opsmaxoutstanding, 128);
     },
     "WINDOWSIZE can be at most 128 for a CIMD2 connector. Lowering it to 128."},
    {"WINDOWSIZE 200 on CIMD2 fails verify", PROTOCOL_CIMD2, OUT, 1,
     [](auto& b) { b.text(CONF_CONNECTOR_WINDOWSIZE, "200"); }, -1, -1, [](connector_t*) {}, nullptr},
    {"WINDOWSIZE 128 on CIMD2 kept", PROTOCOL_CIMD2, OUT, 0, [](auto& b) { b.text(CONF_CONNECTOR_WINDOWSIZE, "128"); },
     0, 0, [](connector_t* c) { EXPECT_EQ(c->opsmaxoutstanding, 128); }, nullptr},
    {"WINDOWSIZE auto", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.text(CONF_CONNECTOR_WINDOWSIZE, "auto"); }, 0, 0,
     [](connector_t* c) { EXPECT_TRUE(c->flags2 & 0x8000000); }, nullptr},
    {"FORCE_VP empty removes the validity period", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_FORCE_VP, ""); }, 0, 0, [](connector_t* c) { EXPECT_EQ(c->force_vp, -2); },
     nullptr},
    {"FORCE_VP abc leaves it unforced", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.text(CONF_CONNECTOR_FORCE_VP, "abc"); },
     0, 0, [](connector_t* c) { EXPECT_EQ(c->force_vp, INT_MIN); }, nullptr},
    {"FORCE_VP number", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.text(CONF_CONNECTOR_FORCE_VP, "30m"); }, 0, 0,
     [](connector_t* c) { EXPECT_EQ(c->force_vp, 30); }, nullptr},
    {"outgoing-only key on incoming refused", PROTOCOL_SMPP, IN, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_ADDRESSRANGE, "46").text(CONF_CONNECTOR_ACCESS, "127.0.0.1"); }, 0, 0,
     [](connector_t* c) { EXPECT_EQ(c->addressrange, nullptr); },
     "connector `keys' has option `ADDRESSRANGE', which can only be used with outgoing connectors"},
    {"protocol-bound key refused elsewhere", PROTOCOL_UCP, OUT, 0, [](auto& b) { b.number(CONF_CONNECTOR_HEXID, 1); },
     0, 0, [](connector_t* c) { EXPECT_FALSE(c->flags & 0x400000); },
     "connector `keys' has option `HEXID', which can only be used with the protocols SMPP"},
    {"refused key counts in verify but reading goes on", PROTOCOL_UCP, OUT, 1,
     [](auto& b) { b.number(CONF_CONNECTOR_HEXID, 1).number(CONF_CONNECTOR_RETRYTIME, 7); }, 0, -1,
     [](connector_t* c) { EXPECT_EQ(c->retrytime, 7); }, nullptr},
    {"WHITELIST without its module fails", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_WHITELIST, "white.txt"); }, -1, -1, [](connector_t*) {},
     "connector `keys' uses WHITELIST, which this build does not support"},
    {"FLOOD without its module fails", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.text(CONF_CONNECTOR_FLOOD, "60:10"); },
     -1, -1, [](connector_t*) {}, "uses FLOOD, which this build does not support"},
    {"LONGMODE unknown fails", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.text(CONF_CONNECTOR_LONGMODE, "CUT"); }, -1,
     -1, [](connector_t*) {}, "Unrecognized LONGMODE setting `CUT' on connector keys"},
    {"LONGMESSAGE capped", PROTOCOL_SMPP, OUT, 0, [](auto& b) { b.number(CONF_CONNECTOR_LONGMESSAGE, 300); }, 0, 0,
     [](connector_t* c) { EXPECT_EQ(c->longmessage, 255); }, nullptr},
    {"IDLETIMEOUT raised above KEEPALIVE", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) { b.number(CONF_CONNECTOR_KEEPALIVE, 30).number(CONF_CONNECTOR_IDLETIMEOUT, 20); }, 0, 0,
     [](connector_t* c) { EXPECT_EQ(c->idletimeout, 40); }, "idletimeout will be changed to 40"},
    {"PROXY on incoming SMPP", PROTOCOL_SMPP, IN, 0,
     [](auto& b) {
         b.text(CONF_CONNECTOR_PROXYRAW, "a,b/LB").text(CONF_CONNECTOR_ACCESS, "127.0.0.1");
     },
     0, 0,
     [](connector_t* c) {
         ASSERT_NE(c->proxies, nullptr);
         EXPECT_EQ(c->proxies->flags, PROXYCONFIG_FLAG_LB | PROXYCONFIG_FLAG_RAW);
         EXPECT_TRUE(c->flags & 0x20000);
     },
     nullptr},
    {"USERS and USERDB together fail", PROTOCOL_SMPP, IN, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_USERS, "a.users").text(CONF_CONNECTOR_USERDB, "db"); }, -1, -1,
     [](connector_t*) {}, "Can't use both USERS and USERDB in connector <keys>"},
    {"users file with errors", PROTOCOL_SMPP, IN, 0, [](auto& b) { b.text(CONF_CONNECTOR_USERS, "broken.users"); }, 0,
     0, [](connector_t* c) { EXPECT_EQ(c->aah, nullptr); },
     "Errors when loading the users file broken.users for connector keys"},
    {"FAILOVER_ALL dropped for _TO_SELF", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_FAILOVER_ALL, "x").number(CONF_CONNECTOR_FAILOVER_ALL_TO_SELF, 1); }, 0, 0,
     [](connector_t* c) {
         EXPECT_EQ(c->failover_all, nullptr);
         EXPECT_TRUE(c->flags2 & 0x10000);
     },
     "FAILOVER_ALL ignored."},
    {"INTERFACEVERSION 0x33 on SMPP", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_INTERFACEVERSION, "0x33"); }, 0, 0,
     [](connector_t* c) {
         EXPECT_EQ(c->interfaceversion, 0x33);
         EXPECT_FALSE(c->flags & 0x400000);
         EXPECT_TRUE(c->flags2 & 0x40000);
     },
     nullptr},
    {"INTERFACEVERSION text fails", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) { b.text(CONF_CONNECTOR_INTERFACEVERSION, "v34"); }, -1, -1, [](connector_t*) {},
     "INTERFACEVERSION value should be `33', `34' or `50'"},
    {"options and forced options", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) {
         b.text(CONF_CONNECTOR_SYSTEMTYPE, "VMA").text(CONF_CONNECTOR_FORCE_MESSAGE, "hi").number(
             CONF_CONNECTOR_FORCE_PRIORITY, 2);
     },
     0, 0,
     [](connector_t* c) {
         EXPECT_STREQ(connector_option_get(c, XLP_KEY_SYSTEMTYPE), "VMA");
         EXPECT_STREQ(connector_foption_get(c, XLP_KEY_MESSAGE), "hi");
         EXPECT_EQ(connector_foption_getint(c, XLP_KEY_PRIORITY, -1), 2);
     },
     nullptr},
    {"AUTOWAPPUSH_IN compiles the URL finder", PROTOCOL_HTTP, IN, 0,
     [](auto& b) { b.number(CONF_CONNECTOR_AUTOWAPPUSH_IN, 1).text(CONF_CONNECTOR_ACCESS, "127.0.0.1"); }, 0, 0,
     [](connector_t* c) {
         ASSERT_NE(c->wap_regexp_in, nullptr);
         ASSERT_NE(c->wap_regexp_in_utf8, nullptr);
         EXPECT_EQ(matcher_test(c->wap_regexp_in, "see http://x.example/a now", -1, 0), 1);
         EXPECT_EQ(matcher_test(c->wap_regexp_in_utf8, "se\xc3\xa5 https://x.example/", -1, 0), 1);
     },
     nullptr},
    {"address keys", PROTOCOL_SMPP, OUT, 0,
     [](auto& b) {
         b.text(CONF_CONNECTOR_DEFAULT_SOURCEADDR, "4600").number(CONF_CONNECTOR_FORCE_DESTADDRTON_IN, 1);
     },
     0, 0,
     [](connector_t* c) {
         EXPECT_STREQ(c->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT].address, "4600");
         EXPECT_EQ(c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_DEST][ADDRESSINFO_IN].ton, 1);
         EXPECT_EQ(c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_DEST][ADDRESSINFO_OUT].ton, -1);
     },
     nullptr},
};

class EdgeCases : public KeysTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(EdgeCases, ReadInOrder)
{
    read_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Keys, EdgeCases, ::testing::ValuesIn(kEdges), [](const auto& info) { return label_name(info.param.label); });

/* Source-address pools: a pool key is taken only when the code that
 * finds, lends and restores its pools is in the build. */
TEST_F(KeysTest, PoolKeysNeedTheCodeThatUsesThem)
{
    struct Row {
        const char* label;
        conf_name_t key;
        bool pools; /* the pool layer's finder filled */
        int rc;
    };
    const Row rows[] = {
        {"create, no pools in the build", CONF_CONNECTOR_SATPOOL_CREATE, false, -1},
        {"create, pools in", CONF_CONNECTOR_SATPOOL_CREATE, true, 0},
        {"lookup, no pools in the build", CONF_CONNECTOR_SATPOOL_LOOKUP, false, -1},
        {"lookup, pools in", CONF_CONNECTOR_SATPOOL_LOOKUP, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        connector_key_readers_clear();
        if (row.pools)
            connector_key_reader_register(row.key, zektest::take_key);
        zektest::LogSink log(LOG_DEBUG);
        zektest::ConfBuilder section;
        section.section(CONF_SECTION_CONNECTOR, "pools").text(row.key, "replies").end();
        zektest::Connector c("pools");
        zektest::start_key_values(c, PROTOCOL_SMPP, OUT);
        EXPECT_EQ(read_from(section, c, "pools"), row.rc);
        const bool refused = log.text("connector.pools").find("which this build does not support") != std::string::npos;
        EXPECT_EQ(refused, row.rc != 0) << log.text("connector.pools");
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
        connector_key_readers_clear();
        zektest::clear_extension_hooks();
    }
}

/* A key whose code lives in a layer this build lacks refuses its section
 * with one line naming it; once that layer fills its slots the key is
 * taken (PLUGIN: then the plug-in is looked up, and an unknown one fails
 * the section for that reason). */
TEST_F(KeysTest, KeysOfCodeNotInTheBuildRefuseTheirSection)
{
    struct Tables {
        connector_hooks_t connector;
        connector_hooks_t access;
        connector_hooks_t extension;
    };
    struct Row {
        const char* label;
        conf_name_t key;
        const char* value; /* NULL: the switch is on */
        int type;
        void (*fill)(Tables* t);
        int filled_rc;
    };
    /* The address lists: loaded (each hung with its release). */
    auto fill_lists = [](Tables*) {
        connector_key_reader_register(CONF_CONNECTOR_WHITELIST, zektest::take_key);
        connector_key_reader_register(CONF_CONNECTOR_BLACKLIST, zektest::take_key);
    };
    const Row rows[] = {
        {"WHITELIST", CONF_CONNECTOR_WHITELIST, "white.txt", OUT, fill_lists, 0},
        {"BLACKLIST", CONF_CONNECTOR_BLACKLIST, "black.txt", OUT, fill_lists, 0},
        {"FLOOD", CONF_CONNECTOR_FLOOD, "60:10", IN,
         [](Tables*) { connector_key_reader_register(CONF_CONNECTOR_FLOOD, zektest::take_key); },
         0},
        {"PLUGIN", CONF_CONNECTOR_PLUGIN, "counter", IN,
         [](Tables* t) {
             connector_key_reader_register(CONF_CONNECTOR_PLUGIN, [](connector_keyreader_t&, conf_name_t, int, int) {
                 return CONNECTOR_KEY_FAIL; /* an unknown plug-in */
             });
             static const connector_plugins_t none = pluginhook_registry(
                 [](const pluginusage_t*, int) { return 0; },
                 [](pluginusage_t*, pluginrequest_t*, pluginresponse_t**) { return 0; }, nullptr);
             t->extension.plugins = &none;
         },
         -1},
        {"AUTOWAPPUSH_IN", CONF_CONNECTOR_AUTOWAPPUSH_IN, nullptr, IN,
         [](Tables* t) {
             static const connector_internet_t internet = {
                 [](QE*, int, const char*, const char*, vbuf_t*) { return -1; }, nullptr, nullptr, nullptr, nullptr};
             t->extension.internet = &internet;
             internet_keys_register();
         },
         0},
        {"MODEM", CONF_CONNECTOR_MODEM, "ttyS0", IN,
         [](Tables* t) {
             static const connector_modem_t modem = {nullptr, nullptr, nullptr, [](connectorchild_t*, int) {}};
             t->extension.modem = &modem;
         },
         0},
    };
    for (const Row& row : rows) {
        for (bool filled : {false, true}) {
            SCOPED_TRACE(std::string(row.label) + (filled ? " with its layer" : " without its layer"));
            Tables tables = {};
            /* An incoming connector without users is limited to loopback
             * peers. */
            register_routing_readers({CONF_CONNECTOR_ACCESS});
            if (filled)
                row.fill(&tables);
            zektest::clear_framework_hooks();
            zektest::clear_access_hooks();
            zektest::clear_extension_hooks();
            connector_install_hooks(&tables.connector);
            connector_install_hooks(&tables.access);
            connector_install_hooks(&tables.extension);
            zektest::LogSink log(LOG_DEBUG);
            zektest::ConfBuilder section;
            section.section(CONF_SECTION_CONNECTOR, "missing");
            if (row.value != nullptr)
                section.text(row.key, row.value);
            else
                section.number(row.key, 1);
            section.end();
            zektest::Connector c("missing");
            zektest::start_key_values(c, PROTOCOL_SMPP, row.type);
            EXPECT_EQ(read_from(section, c, "missing"), filled ? row.filled_rc : -1);
            const std::string refusal =
                std::string("connector `missing' uses ") + row.label + ", which this build does not support\n";
            EXPECT_EQ(log.count(refusal, "connector.missing"), filled ? 0 : 1) << log.text("connector.missing");
            c->aclwhite = c->aclblack = nullptr;
            c->flood_filter = nullptr;
        }
    }
}

/* A PLUGIN key is taken only when the plug-in code is in the build; with
 * it, an unknown name fails the section and a plug-in that hooks routing
 * marks the connector for its routing worker. */
TEST_F(KeysTest, PluginKeyNeedsThePluginCode)
{
    struct Row {
        const char* label;
        bool code;        /* plugin_find filled */
        bool known;       /* the name is a plug-in */
        int hooks_route;  /* the plug-in has a before_route call */
        int rc;
        const char* logged; /* the refusal */
        int route_flag;
    };
    const Row rows[] = {
        {"no plug-in code", false, true, 1, -1, "connector `plugged' uses PLUGIN, which this build does not support",
         0},
        {"unknown plug-in", true, false, 0, -1, "Connector plugged, can't load plugin screen", 0},
        {"known plug-in", true, true, 0, 0, nullptr, 0},
        {"plug-in hooking routing", true, true, 1, 0, nullptr, CONNECTOR_FLAGBIT_BEFORE_ROUTE},
    };
    static int config_stand_in;
    static const Row* current;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        current = &row;
        connector_key_readers_clear();
        zektest::clear_extension_hooks();
        if (row.code) {
            /* The plug-in layer's reader, with a look-up of its own. */
            connector_key_reader_fn read = [](connector_keyreader_t& r, conf_name_t key, int, int) {
                return extension_read_plugins(r, key, [](const char* name, int* before_route) -> http_pluginconfig_t* {
                    if (!current->known || std::strcmp(name, "screen") != 0)
                        return nullptr;
                    *before_route = current->hooks_route;
                    return reinterpret_cast<http_pluginconfig_t*>(&config_stand_in);
                });
            };
            connector_key_reader_register(CONF_CONNECTOR_PLUGIN, read);
            static const connector_plugins_t quiet = pluginhook_registry(
                [](const pluginusage_t*, int) { return 0; },
                [](pluginusage_t*, pluginrequest_t* request,
                   pluginresponse_t** response) {
                    pluginrequest_free(request);
                    *response = nullptr;
                    return 0;
                },
                nullptr);
            connector_hooks_t plugins = {};
            plugins.plugins = &quiet;
            connector_install_hooks(&plugins);
        }
        zektest::LogSink log(LOG_DEBUG);
        zektest::ConfBuilder section;
        section.section(CONF_SECTION_CONNECTOR, "plugged").text(CONF_CONNECTOR_PLUGIN, "screen:strict").end();
        zektest::Connector c("plugged");
        zektest::start_key_values(c, PROTOCOL_SMPP, OUT);
        EXPECT_EQ(read_from(section, c, "plugged"), row.rc);
        if (row.logged != nullptr) {
            EXPECT_NE(log.text("connector.plugged").find(row.logged), std::string::npos)
                << log.text("connector.plugged");
        }
        EXPECT_EQ(c->flags2 & CONNECTOR_FLAGBIT_BEFORE_ROUTE, row.route_flag);
        EXPECT_EQ(c->plugins != nullptr, row.rc == 0);
        zektest::clear_framework_hooks();
    }
}

/* Keys whose only use is charging fail their section while nothing
 * charges (the routing layer, whose readers take them, is not in);
 * turned off, or a price list where it has no use, they are harmless.
 * The keyword store's keys are always taken. */
TEST_F(KeysTest, KeysOfChargesAndKeptIdsNeedTheCodeThatKeepsThem)
{
    struct Row {
        const char* label;
        conf_name_t key;
        const char* value; /* text keys; NULL: the number */
        long number;
        bool charging; /* routing's readers of the charging keys in */
        int rc;
        int type = OUT;
    };
    const Row rows[] = {
        {"price list, nothing charges", CONF_CONNECTOR_CHARGES, "prices", 0, false, -1},
        {"price list, charging in", CONF_CONNECTOR_CHARGES, "prices", 0, true, 0},
        {"price list of an incoming connector, nothing charges", CONF_CONNECTOR_CHARGES, "prices", 0, false, 0, IN},
        {"price list of an incoming connector, charging in", CONF_CONNECTOR_CHARGES, "prices", 0, true, 0, IN},
        {"only acked pdus, nothing charges", CONF_CONNECTOR_NOCHARGEFAILED, nullptr, 1, false, -1},
        {"only acked pdus, charging in", CONF_CONNECTOR_NOCHARGEFAILED, nullptr, 1, true, 0},
        {"only acked pdus off", CONF_CONNECTOR_NOCHARGEFAILED, nullptr, 0, false, 0},
        {"sent pdu counts, nothing charges", CONF_CONNECTOR_CHARGE_SENT_PDUS, nullptr, 1, false, -1},
        {"sent pdu counts, charging in", CONF_CONNECTOR_CHARGE_SENT_PDUS, nullptr, 1, true, 0},
        {"kept ids", CONF_CONNECTOR_SAVE_SMSCIDS, nullptr, 1, false, 0},
        {"kept ids in", CONF_CONNECTOR_SAVE_SMSCIDS_IN, nullptr, 1, true, 0},
        {"kept ids out", CONF_CONNECTOR_SAVE_SMSCIDS_OUT, nullptr, 1, false, 0},
        {"kept ids off", CONF_CONNECTOR_SAVE_SMSCIDS, nullptr, 0, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        /* An incoming connector's ACCESS row reads its default list. */
        if (row.charging)
            register_routing_readers({CONF_CONNECTOR_ACCESS, CONF_CONNECTOR_CHARGES, CONF_CONNECTOR_NOCHARGEFAILED,
                                      CONF_CONNECTOR_CHARGE_SENT_PDUS});
        else
            register_routing_readers({CONF_CONNECTOR_ACCESS});
        zektest::LogSink log(LOG_DEBUG);
        zektest::ConfBuilder section;
        section.section(CONF_SECTION_CONNECTOR, "billed");
        if (row.value != nullptr)
            section.text(row.key, row.value);
        else
            section.number(row.key, row.number);
        section.end();
        zektest::Connector c("billed");
        zektest::start_key_values(c, PROTOCOL_SMPP, row.type);
        EXPECT_EQ(read_from(section, c, "billed"), row.rc);
        const bool refused = log.text("connector.billed").find("which this build does not support") != std::string::npos;
        EXPECT_EQ(refused, row.rc != 0) << log.text("connector.billed");
        connector_key_readers_clear();
        zektest::clear_framework_hooks();
    }
}

TEST_F(KeysTest, UsersForceCancelsInheritedUserdb)
{
    conf.section(CONF_SECTION_CONNECTOR, "parent").text(CONF_CONNECTOR_USERDB, "userprofile").end();
    conf.section(CONF_SECTION_CONNECTOR, "child")
        .text(CONF_CONNECTOR_INHERIT, "parent")
        .text(CONF_CONNECTOR_USERS_FORCE, "child.users")
        .end();
    zektest::LogSink log(LOG_DEBUG);
    zektest::Connector c("child");
    zektest::start_key_values(c, PROTOCOL_SMPP, IN);
    ASSERT_EQ(read(c, "child"), 0);
    /* The child's users file is what is read; no profile is looked up. */
    EXPECT_EQ(log.count("accessuser_load: loading users of child from child.users\n", "debug"), 1) << log.text("debug");
    EXPECT_EQ(log.count("USERDB profile", "debug"), 0) << log.text("debug");
    ASSERT_NE(c->auh, nullptr);
    EXPECT_EQ(c->auh_free, accessuserholder_free) << "the holder goes with its connector by its own release";
    EXPECT_EQ(c->auh->dbprofile, nullptr);
    EXPECT_EQ(c->aah, nullptr);
}

/* The access layer hangs the lists and the flood filter it reads on the
 * connector with the functions that release them; nothing is installed
 * in the framework for them. */
TEST_F(KeysTest, TheAccessLayerHangsWhatItReadsWithItsRelease)
{
    register_routing_readers(
        {CONF_CONNECTOR_ACCESS, CONF_CONNECTOR_WHITELIST, CONF_CONNECTOR_BLACKLIST, CONF_CONNECTOR_FLOOD});
    zektest::TempDir dir("zek-keyshang");
    dir.write("white.txt", "111\n");
    dir.write("black.txt", "222\n");
    conf.section(CONF_SECTION_CONNECTOR, "lists")
        .text(CONF_CONNECTOR_WHITELIST, dir.file("white.txt").c_str())
        .text(CONF_CONNECTOR_BLACKLIST, dir.file("black.txt").c_str())
        .text(CONF_CONNECTOR_FLOOD, "60:10")
        .end();
    zektest::Connector c("lists");
    zektest::start_key_values(c, PROTOCOL_SMPP, IN);
    ASSERT_EQ(read(c, "lists"), 0);
    ASSERT_NE(c->aclwhite, nullptr);
    ASSERT_NE(c->aclblack, nullptr);
    ASSERT_NE(c->flood_filter, nullptr);
    EXPECT_EQ(c->aclwhite_free, acl_destroy);
    EXPECT_EQ(c->aclblack_free, acl_destroy);
    EXPECT_EQ(c->flood_filter_free, flood_free);
}

TEST_F(KeysTest, VirtualParentGivesItsKeys)
{
    /* REPLACEPREFIX is read by the road's reader. */
    road_keys_register();
    conf.section(CONF_SECTION_CONNECTOR, "template")
        .number(CONF_CONNECTOR_VIRTUAL, 1)
        .number(CONF_CONNECTOR_RETRYTIME, 11)
        .text(CONF_CONNECTOR_REPLACEPREFIX, "00/+")
        .end();
    conf.section(CONF_SECTION_CONNECTOR, "real")
        .text(CONF_CONNECTOR_INHERIT, "template")
        .text(CONF_CONNECTOR_REPLACEPREFIX, "0/46")
        .end();
    zektest::Connector c("real");
    zektest::start_key_values(c, PROTOCOL_SMPP, OUT);
    ASSERT_EQ(read(c, "real"), 0);
    EXPECT_EQ(c->retrytime, 11);
    ASSERT_NE(c->replacements, nullptr);
    EXPECT_EQ(list_size(c->replacements), 2);
}

struct AccessCase {
    const char* label;
    const char* access; /* nullptr: no ACCESS key */
    int test;
    int rc;
    std::vector<const char*> admitted;
    std::vector<const char*> refused;
    const char* logged;
};

const AccessCase kAccess[] = {
    {"no users and no ACCESS admits loopback only", nullptr, 0, 0, {"127.0.0.1", "::1"}, {"10.1.2.3"},
     "Until then only loopback peers (127.0.0.0/8, ::1) are admitted."},
    {"ACCESS replaces the loopback default", "10.0.0.0/8", 0, 0, {"10.1.2.3"}, {"127.0.0.1"},
     "access does not require authentication.\n"},
    {"bad width refused for its item", "10.0.0.0/x 192.168.0.1", 0, 0, {"192.168.0.1"}, {"10.0.0.1"}, nullptr},
    {"prefix past the address refused", "10.0.0.0/33", 0, 0, {}, {"10.0.0.0", "127.0.0.1"}, nullptr},
    {"bad width fails verify", "10.0.0.0/x", 1, -1, {}, {}, nullptr},
};

class AccessTest : public KeysTest, public ::testing::WithParamInterface<AccessCase> {};

zek_ipaddr_t ip(const char* text)
{
    pbuf_t* list = nullptr;
    accessaddr_parse_to_pbuf(text, &list);
    zek_ipaddr_t addr = static_cast<ipaccess_t*>(pbuf_getat(list, 0))->addr;
    pbuf_free(list);
    return addr;
}

TEST_P(AccessTest, IncomingWithoutUsers)
{
    const AccessCase& a = GetParam();
    zektest::LogSink log;
    conf.section(CONF_SECTION_CONNECTOR, "in");
    if (a.access != nullptr)
        conf.text(CONF_CONNECTOR_ACCESS, a.access);
    conf.end();
    zektest::Connector c("in");
    zektest::start_key_values(c, PROTOCOL_SMPP, IN);
    EXPECT_EQ(read(c, "in", a.test), a.rc);
    for (const char* addr : a.admitted) {
        zek_ipaddr_t x = ip(addr);
        EXPECT_EQ(ipaccess_isok(c->aah, &x), 1) << addr;
    }
    for (const char* addr : a.refused) {
        zek_ipaddr_t x = ip(addr);
        EXPECT_EQ(ipaccess_isok(c->aah, &x), 0) << addr;
    }
    if (a.logged != nullptr) {
        EXPECT_NE(log.text("connector.in").find(a.logged), std::string::npos) << log.text("connector.in");
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, AccessTest, ::testing::ValuesIn(kAccess), [](const auto& info) { return label_name(info.param.label); });

TEST_F(KeysTest, OutgoingAndUserConnectorsKeepNoDefaultList)
{
    conf.section(CONF_SECTION_CONNECTOR, "out").end();
    conf.section(CONF_SECTION_CONNECTOR, "users").text(CONF_CONNECTOR_USERS, "a.users").end();
    zektest::Connector out("out"), users("users");
    zektest::start_key_values(out, PROTOCOL_SMPP, OUT);
    zektest::start_key_values(users, PROTOCOL_SMPP, IN);
    EXPECT_EQ(read(out, "out"), 0);
    EXPECT_EQ(read(users, "users"), 0);
    EXPECT_EQ(out->aah, nullptr);
    EXPECT_EQ(users->aah, nullptr);
}

TEST(ProtocolNames, InTheirOrder)
{
    vbuf_t names;
    vbuf_init0(&names);
    connector_protonames(CONNECTOR_PROTOBIT(PROTOCOL_UCP) | CONNECTOR_PROTOBIT(PROTOCOL_SMPP) |
                             CONNECTOR_PROTOBIT(PROTOCOL_CIMD2) | CONNECTOR_PROTOBIT(PROTOCOL_OIS),
                         &names);
    EXPECT_STREQ(vbuf_tostring(&names), "CIMD2 and SMPP and UCP");
    vbuf_freeptr(&names);
}

}  // namespace

/* Received parts are merged where the SMPP driver reads them: MERGE_IN is
 * taken there and fails the section of any other protocol with one line
 * naming it. */
TEST_F(KeysTest, MergeInIsTakenOnlyWhereTheSmppDriverReads)
{
    const struct {
        protocol_t protocol;
        int rc;
    } rows[] = {{PROTOCOL_SMPP, 0}, {PROTOCOL_UCP, -1}, {PROTOCOL_HTTP, -1}, {PROTOCOL_CIMD2, -1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(connector_getprotocolstr(row.protocol));
        register_routing_readers({CONF_CONNECTOR_ACCESS});
        zektest::LogSink log(LOG_DEBUG);
        zektest::ConfBuilder section;
        section.section(CONF_SECTION_CONNECTOR, "joiner").number(CONF_CONNECTOR_MERGE_IN, 1).end();
        zektest::Connector c("joiner");
        zektest::start_key_values(c, row.protocol, IN);
        EXPECT_EQ(read_from(section, c, "joiner"), row.rc);
        EXPECT_EQ(log.count("connector `joiner' uses MERGE_IN, which this build does not support\n", "connector.joiner"),
                  row.rc == 0 ? 0 : 1)
            << log.text("connector.joiner");
        EXPECT_EQ((c->flags3 & CONNECTOR_FLAGBIT_MERGE_IN) != 0, row.rc == 0);
        connector_key_readers_clear();
    }
}

/* Every flag of the table that a key of its own sets: on a protocol and
 * direction where the key is taken, the key given 1 instead of 0 changes
 * exactly the flag's bit in the flag's word, and nothing in the others
 * (CDMA also switches UDHVIAOPTIONAL on). */
TEST_F(KeysTest, EveryFlagKeySetsExactlyItsBit)
{
    const protocol_t protocols[] = {PROTOCOL_XLP, PROTOCOL_HTTP, PROTOCOL_SMTP, PROTOCOL_UCP, PROTOCOL_CIMD2,
                                    PROTOCOL_SMPP, PROTOCOL_GSM,  PROTOCOL_EBE,  PROTOCOL_MM1, PROTOCOL_DLL};
    /* Charging flags are taken where something charges; an incoming
     * connector's ACCESS row reads its default list. */
    register_routing_readers({CONF_CONNECTOR_ACCESS, CONF_CONNECTOR_NOCHARGEFAILED, CONF_CONNECTOR_CHARGE_SENT_PDUS,
                              CONF_CONNECTOR_DLR_TO_SAME_IP});
    /* HEXID and CDMA are read by the drivers' layer. */
    smsc_keys_register();
    for (const connector_flag_row_t& row : connector_flag_rows) {
        if (row.key == CONF_NO_NAME)
            continue;
        SCOPED_TRACE(row.name);
        int taken = 0;
        for (protocol_t protocol : protocols) {
            for (int type : {IN, OUT}) {
                int words[2][3] = {};
                bool refused = false;
                for (int value : {0, 1}) {
                    zektest::ConfBuilder values;
                    /* With CSM on, which DLR_TO_SAME_IP needs. */
                    values.section(CONF_SECTION_CONNECTOR, "flagged")
                        .number(CONF_CONNECTOR_CSM, 1)
                        .number(row.key, value)
                        .end();
                    zektest::Connector c("flagged");
                    zektest::start_key_values(c, protocol, type);
                    refused = read_from(values, c, "flagged") != 0;
                    for (int word = 0; word < 3; word++)
                        words[value][word] = connector_getflags(c, word);
                }
                /* A key refused on this protocol (MERGE_IN off SMPP) is not
                 * taken there. */
                int changed = words[0][row.word] ^ words[1][row.word];
                if (changed == 0 || refused)
                    continue;
                taken++;
                int also = row.bit == CONNECTOR_FLAGBIT_CDMA && row.word == CONNECTOR_FLAGWORD_CDMA
                               ? CONNECTOR_FLAGBIT_UDHVIAOPTIONAL
                               : 0;
                EXPECT_EQ(row.bit | also, changed) << "protocol " << protocol << " type " << type;
                EXPECT_EQ(row.bit, words[1][row.word] & row.bit);
                for (int word = 0; word < 3; word++) {
                    if (word != row.word) {
                        EXPECT_EQ(words[0][word], words[1][word]) << "word " << word;
                    }
                }
            }
        }
        EXPECT_GT(taken, 0) << "no protocol and direction takes the key";
    }
    connector_key_readers_clear();
}

/* CSM is taken by plain outgoing HTTP as by SMPP; an HTTP variant the
 * state machine cannot drive, or a batching connector, runs without it,
 * with a warning, and fails in verify mode. */
TEST_F(KeysTest, CsmOnlyWhereTheMachineCanDriveTheConnector)
{
    struct Row {
        const char* label;
        protocol_t protocol;
        subprotocol_t subprotocol;
        const char* name;
        int per_request;
        bool taken;
        const char* warning;
    };
    const Row rows[] = {
        {"plain HTTP", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, "HTTP", 1, true, nullptr},
        {"HTTP-DYNAMIC", PROTOCOL_HTTP, SUBPROTOCOL_DYNAMIC, "HTTP-DYNAMIC", 1, true, nullptr},
        {"SMPP", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, "SMPP", 1, true, nullptr},
        {"HTTP-JSON", PROTOCOL_HTTP, SUBPROTOCOL_JSON, "HTTP-JSON", 1, false,
         "connector_readkeys: web can not use CSM, which is not supported for HTTP-JSON\n"},
        {"HTTP-SWAPCOM", PROTOCOL_HTTP, SUBPROTOCOL_SWAPCOM, "HTTP-SWAPCOM", 1, false,
         "connector_readkeys: web can not use CSM, which is not supported for HTTP-SWAPCOM\n"},
        {"batching HTTP", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, "HTTP", 3, false,
         "connector_readkeys: web can not use CSM, which requires MESSAGES_PER_REQUEST 1, not 3\n"},
    };
    for (const Row& row : rows) {
        for (int test : {0, 1}) {
            SCOPED_TRACE(std::string(row.label) + (test ? " verifying" : ""));
            zektest::LogSink log(LOG_DEBUG);
            zektest::ConfBuilder section;
            section.section(CONF_SECTION_CONNECTOR, "web").text(CONF_CONNECTOR_PROTOCOL, row.name);
            /* A key for outgoing HTTP only. */
            if (row.per_request != 1)
                section.number(CONF_CONNECTOR_MESSAGES_PER_REQUEST, row.per_request);
            section.number(CONF_CONNECTOR_CSM, 1).end();
            zektest::Connector c("web");
            zektest::start_key_values(c, row.protocol, OUT);
            c->subprotocol = row.subprotocol;
            int rc = read_from(section, c, "web", test);
            EXPECT_EQ((connector_getflags(c, 2) & CONNECTOR_FLAGBIT_CSM) != 0, row.taken);
            bool fails = test && !row.taken;
            EXPECT_EQ(rc != 0, fails);
            EXPECT_EQ(creation_.rc != 0, fails);
            if (row.warning != nullptr)
                EXPECT_EQ(log.count(row.warning, "connector.web"), 1) << log.text("connector.web");
            else
                EXPECT_EQ(log.text("connector.web").find("can not use CSM"), std::string::npos);
        }
    }
}

/* Two flags never share a bit of one word. */
TEST(FlagTable, EveryBitNamesOneFlag)
{
    for (const connector_flag_row_t& a : connector_flag_rows) {
        EXPECT_EQ(1, __builtin_popcount(static_cast<unsigned>(a.bit))) << a.name;
        EXPECT_TRUE(a.word >= 0 && a.word <= 2) << a.name;
        for (const connector_flag_row_t& b : connector_flag_rows) {
            if (&a != &b) {
                EXPECT_FALSE(a.word == b.word && a.bit == b.bit) << a.name << " and " << b.name;
            }
        }
    }
}

/* Every key that a layer above the framework reads: with no reader
 * registered for it, a section that uses it fails with one line naming
 * the key; once a reader is registered the reader decides. */
TEST_F(KeysTest, KeyWhoseReaderNoLayerRegisteredFailsItsSection)
{
    struct Row {
        const char* label; /* the key named in the refusal */
        conf_name_t key;   /* the key given */
        conf_name_t row;   /* the key of its row in the table */
        protocol_t protocol;
        int type;
    };
    const Row rows[] = {
        {"USERS", CONF_CONNECTOR_USERS, CONF_CONNECTOR_USERS, PROTOCOL_SMPP, IN},
        {"USERS", CONF_CONNECTOR_USERS_FORCE, CONF_CONNECTOR_USERS, PROTOCOL_SMPP, IN},
        {"USERDB", CONF_CONNECTOR_USERDB, CONF_CONNECTOR_USERS, PROTOCOL_SMPP, IN},
        {"USERDB", CONF_CONNECTOR_USERDB_FORCE, CONF_CONNECTOR_USERS, PROTOCOL_SMPP, IN},
        {"ACCESS", CONF_CONNECTOR_ACCESS, CONF_CONNECTOR_ACCESS, PROTOCOL_SMPP, IN},
        {"WHITELIST", CONF_CONNECTOR_WHITELIST, CONF_CONNECTOR_WHITELIST, PROTOCOL_SMPP, OUT},
        {"BLACKLIST", CONF_CONNECTOR_BLACKLIST, CONF_CONNECTOR_BLACKLIST, PROTOCOL_SMPP, OUT},
        {"LOCALDOMAINS", CONF_CONNECTOR_LOCALDOMAINS, CONF_CONNECTOR_LOCALDOMAINS, PROTOCOL_SMTP, OUT},
        {"LOCALIPS", CONF_CONNECTOR_LOCALIPS, CONF_CONNECTOR_LOCALDOMAINS, PROTOCOL_SMTP, OUT},
        {"TRUSTED_PROXIES", CONF_CONNECTOR_TRUSTED_PROXIES, CONF_CONNECTOR_TRUSTED_PROXIES, PROTOCOL_HTTP, OUT},
        {"PLUGIN", CONF_CONNECTOR_PLUGIN, CONF_CONNECTOR_PLUGIN, PROTOCOL_SMPP, OUT},
        {"SATPOOL_CREATE", CONF_CONNECTOR_SATPOOL_CREATE, CONF_CONNECTOR_SATPOOL_CREATE, PROTOCOL_SMPP, OUT},
        {"SATPOOL_CREATE_IN", CONF_CONNECTOR_SATPOOL_CREATE_IN, CONF_CONNECTOR_SATPOOL_CREATE_IN, PROTOCOL_SMPP, OUT},
        {"SATPOOL_LOOKUP", CONF_CONNECTOR_SATPOOL_LOOKUP, CONF_CONNECTOR_SATPOOL_LOOKUP, PROTOCOL_SMPP, OUT},
        {"SATPOOL_LOOKUP_IN", CONF_CONNECTOR_SATPOOL_LOOKUP_IN, CONF_CONNECTOR_SATPOOL_LOOKUP_IN, PROTOCOL_SMPP, OUT},
        {"ROUTING", CONF_CONNECTOR_ROUTING, CONF_CONNECTOR_ROUTING, PROTOCOL_SMPP, OUT},
        {"REDIRECT_ROUTING", CONF_CONNECTOR_REDIRECT_ROUTING, CONF_CONNECTOR_REDIRECT_ROUTING, PROTOCOL_SMPP, OUT},
        {"CHARGES", CONF_CONNECTOR_CHARGES, CONF_CONNECTOR_CHARGES, PROTOCOL_SMPP, OUT},
        {"URLHANDLER", CONF_CONNECTOR_URLHANDLER, CONF_CONNECTOR_URLHANDLER, PROTOCOL_HTTP, OUT},
        {"SMPP_ESME_TO_UCP_EC_MAP", CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP, CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP,
         PROTOCOL_UCP, OUT},
        {"SMPP_NEC_TO_UCP_MAP", CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP, CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP, PROTOCOL_UCP,
         OUT},
        {"UCP_TO_SMPP_MAP", CONF_CONNECTOR_UCP_TO_SMPP_MAP, CONF_CONNECTOR_UCP_TO_SMPP_MAP, PROTOCOL_SMPP, OUT},
        {"UCP_MERR_TO_MERS_MAP", CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP, CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP, PROTOCOL_UCP,
         OUT},
        {"FLOOD", CONF_CONNECTOR_FLOOD, CONF_CONNECTOR_FLOOD, PROTOCOL_SMPP, OUT},
        {"RETRYSCHEME", CONF_CONNECTOR_RETRYSCHEME, CONF_CONNECTOR_RETRYSCHEME, PROTOCOL_SMPP, OUT},
        /* A row whose reader also reads the keys it is the default of. */
        {"FORCE_DLR_OUT", CONF_CONNECTOR_FORCE_DLR_OUT, CONF_CONNECTOR_FORCE_DLR, PROTOCOL_SMPP, OUT},
        {"DEFAULT_DLR_IN", CONF_CONNECTOR_DEFAULT_DLR_IN, CONF_CONNECTOR_DEFAULT_DLR, PROTOCOL_SMPP, OUT},
        {"DEFAULT_CHARCODE_TEXT_OUT", CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT,
         PROTOCOL_SMPP, OUT},
        {"AUTOMATICTONNPI_DEFAULT_NPI", CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_NPI, CONF_CONNECTOR_AUTOMATICTONNPI,
         PROTOCOL_SMPP, OUT},
        {"FORCE_VP", CONF_CONNECTOR_FORCE_VP, CONF_CONNECTOR_FORCE_VP, PROTOCOL_SMPP, OUT},
        {"LONGMODE", CONF_CONNECTOR_LONGMODE, CONF_CONNECTOR_LONGMODE, PROTOCOL_SMPP, OUT},
        {"DEFAULT_MSGTYPE", CONF_CONNECTOR_DEFAULT_MSGTYPE, CONF_CONNECTOR_DEFAULT_MSGTYPE, PROTOCOL_SMPP, OUT},
        {"ERRORCODE_MAP", CONF_CONNECTOR_ERRORCODE_MAP, CONF_CONNECTOR_ERRORCODE_MAP, PROTOCOL_SMPP, OUT},
        {"DLR_EXPIRES_STATUS", CONF_CONNECTOR_DLR_EXPIRES_STATUS, CONF_CONNECTOR_DLR_EXPIRES_STATUS, PROTOCOL_SMPP,
         OUT},
    };
    /* What the other layers' code needs beside the reader is in. */
    static const connector_plugins_t none = pluginhook_registry(
        [](const pluginusage_t*, int) { return 0; },
        [](pluginusage_t*, pluginrequest_t*, pluginresponse_t**) { return 0; },
        nullptr);
    connector_hooks_t plugins = {};
    plugins.plugins = &none;
    connector_install_hooks(&plugins);
    for (const Row& row : rows) {
        for (bool registered : {false, true}) {
            SCOPED_TRACE(std::string(dynconf3_get_keyname(row.key)) + (registered ? " with" : " without") +
                         " a reader");
            connector_key_readers_clear();
            /* An incoming connector's ACCESS row reads its default list. */
            if (row.row != CONF_CONNECTOR_ACCESS)
                register_routing_readers({CONF_CONNECTOR_ACCESS});
            /* Only the row's own reader comes and goes. */
            ASSERT_EQ(connector_key_reader_register(row.row, registered ? zektest::take_key : nullptr), 0);
            zektest::LogSink log(LOG_DEBUG);
            zektest::ConfBuilder section;
            section.section(CONF_SECTION_CONNECTOR, "layered").text(row.key, "x.txt").end();
            zektest::Connector c("layered");
            zektest::start_key_values(c, row.protocol, row.type);
            EXPECT_EQ(read_from(section, c, "layered"), registered ? 0 : -1);
            EXPECT_EQ(creation_.rc, registered ? 0 : -1);
            const std::string refusal = std::string("connector_readkeys: connector `layered' uses ") + row.label +
                                        ", which this build does not support\n";
            EXPECT_EQ(log.count(refusal, "connector.layered"), registered ? 0 : 1) << log.text("connector.layered");
        }
    }
}

/* A section that does not use a layer's key reads without that layer's
 * readers (an outgoing connector needs no access list). */
TEST_F(KeysTest, SectionWithoutTheKeysOfALayerNeedsNoneOfItsReaders)
{
    connector_key_readers_clear();
    zektest::LogSink log(LOG_DEBUG);
    conf.section(CONF_SECTION_CONNECTOR, "plain").number(CONF_CONNECTOR_RETRYTIME, 5).end();
    zektest::Connector c("plain");
    zektest::start_key_values(c, PROTOCOL_SMPP, OUT);
    EXPECT_EQ(read(c, "plain"), 0);
    EXPECT_EQ(c->retrytime, 5);
    EXPECT_EQ(log.text("connector.plain").find("which this build does not support"), std::string::npos)
        << log.text("connector.plain");
}

/* Only a row of the table that takes its reader by key takes one: a key
 * the table reads itself is refused, so that no layer believes a reader
 * of its own runs. */
TEST_F(KeysTest, ReaderOfAKeyTheTableReadsItselfIsRefused)
{
    zektest::LogSink log;
    EXPECT_EQ(connector_key_reader_register(CONF_CONNECTOR_RETRYTIME, zektest::take_key), -1);
    EXPECT_EQ(connector_key_reader_find(CONF_CONNECTOR_RETRYTIME), nullptr);
    EXPECT_EQ(log.count("no row of the key table takes a reader for RETRYTIME"), 1) << log.text();
    EXPECT_EQ(connector_key_reader_register(CONF_CONNECTOR_ROUTING, zektest::take_key), 0);
    EXPECT_EQ(connector_key_reader_find(CONF_CONNECTOR_ROUTING), zektest::take_key);
    EXPECT_EQ(connector_key_reader_register(CONF_CONNECTOR_ROUTING, nullptr), 0);
    EXPECT_EQ(connector_key_reader_find(CONF_CONNECTOR_ROUTING), nullptr);
}

/* The registered readers run where their rows stand in the table: each
 * sees what the keys before it set, and the keys after it see what it
 * set. */
TEST_F(KeysTest, RegisteredReadersRunInTheOrderOfTheKeyTable)
{
    static std::vector<std::string> seen;
    seen.clear();
    connector_key_readers_clear();
    /* USERS, ACCESS and ROUTING are registered against their order. */
    connector_key_reader_register(CONF_CONNECTOR_ROUTING, [](connector_keyreader_t& r, conf_name_t, int, int) {
        /* FAILOVER stands before ROUTING; CSM, which reads the messages
         * per request, after it. */
        seen.push_back(std::string("ROUTING sees failover ") + (r.c->failover != nullptr ? r.c->failover : "-"));
        r.c->messages_per_request = 2;
        return CONNECTOR_KEY_OK;
    });
    connector_key_reader_register(CONF_CONNECTOR_ACCESS, [](connector_keyreader_t& r, conf_name_t, int, int) {
        seen.push_back(std::string("ACCESS sees users ") + (r.users ? "yes" : "no"));
        return CONNECTOR_KEY_OK;
    });
    connector_key_reader_register(CONF_CONNECTOR_USERS, [](connector_keyreader_t& r, conf_name_t, int, int) {
        seen.push_back("USERS");
        r.users = r.text(CONF_CONNECTOR_USERS).has_value();
        return CONNECTOR_KEY_OK;
    });
    zektest::LogSink log(LOG_DEBUG);
    conf.section(CONF_SECTION_CONNECTOR, "ordered")
        .text(CONF_CONNECTOR_USERS, "a.users")
        .text(CONF_CONNECTOR_FAILOVER, "backup")
        .text(CONF_CONNECTOR_ROUTING, "routes.txt")
        .number(CONF_CONNECTOR_CSM, 1)
        .end();
    zektest::Connector c("ordered");
    zektest::start_key_values(c, PROTOCOL_SMPP, IN);
    EXPECT_EQ(read(c, "ordered"), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"USERS", "ACCESS sees users yes", "ROUTING sees failover backup"}));
    const char* csm_refused = "ordered can not use CSM, which requires MESSAGES_PER_REQUEST 1, not 2\n";
    EXPECT_EQ(log.count(csm_refused, "connector.ordered"), 1) << log.text("connector.ordered");
    EXPECT_EQ(connector_getflags(c, 2) & CONNECTOR_FLAGBIT_CSM, 0);
}

/* The steps registered for after a pass run once each, in the order
 * given, however often a step was given. */
TEST_F(KeysTest, AfterPassStepsRunOnceEachInOrder)
{
    static std::vector<int> ran;
    ran.clear();
    connector_key_readers_clear();
    connector_pass_step_fn first = [](creation_t* cr) { ran.push_back(cr->update * 10 + 1); };
    connector_pass_step_fn second = [](creation_t* cr) { ran.push_back(cr->update * 10 + 2); };
    connector_pass_step_register(first);
    connector_pass_step_register(second);
    connector_pass_step_register(first);
    creation_t cr = {};
    cr.update = 1;
    connector_pass_steps_run(&cr);
    EXPECT_EQ(ran, (std::vector<int>{11, 12}));
    connector_key_readers_clear();
    connector_pass_steps_run(&cr);
    EXPECT_EQ(ran.size(), 2u);
}
