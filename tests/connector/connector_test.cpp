/*
 * Covers a connector's record from creation to release: what a reconfiguration clears and keeps,
 * the registry, the option getters, display names, the plug-in identity and the driver setup.
 * Records hung on a connector are small dummy blocks whose release functions only count and free,
 * so the tests can tell a missed release from a double one. The fixture resets three of these
 * counters and installs an SMPP driver before each test, and clears the registry afterwards. Tests
 * that watch the final release create and free the connector by hand; the others use the Connector
 * wrapper.
 */
#include "connector/connector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>

#include "base/mem.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "support/connectors.h"
#include "support/qeentry.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

using zektest::Connector;
using zektest::Entry;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

/* Counts what the releases hung with the records were given. */
int acl_frees = 0;
int flood_frees = 0;
int smpp_cleanups = 0;

// Gives the size of the blocks that stand in for the hung records. They are cast to the record
// types, so the code under test may only pass them on, never look inside.
struct Opaque {
    int unused;
};

// Frees as well as counts, because the function hung with a record takes over the whole release.
void count_acl_free(acl_t* acl)
{
    acl_frees++;
    zek_free(acl);
}

void count_flood_free(flood_filter_t* filter)
{
    flood_frees++;
    zek_free(filter);
}

class ConnectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        acl_frees = flood_frees = smpp_cleanups = 0;
        // Static, because the hooks refer to it after SetUp returns. Its second slot is the
        // cleanup, which runs both when a connector is cleared and when it is freed.
        static const connector_driver_t smpp = {nullptr, [](connector_t*) { smpp_cleanups++; }, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
        connector_hooks_t hooks = {};
        hooks.driver[PROTOCOL_SMPP] = &smpp;
        connector_install_hooks(&hooks);
    }
    // The registry outlives a test, and connectors given to connector_add are not freed by the
    // tests themselves.
    void TearDown() override { connector_registry_clear(); }
};

TEST_F(ConnectorTest, ClearOfTheConfigurationKeepsNameQueuesAndLocks)
{
    Connector c("smsc1");
    c->protocol = PROTOCOL_SMPP;
    c->note = xstrdup("note");
    c->tz = xstrdup("04+");
    c->route = vbuf_createbuf("target");
    c->dcs_for_latin1 = 7;
    c->aclwhite = static_cast<acl_t*>(zek_calloc(1, sizeof(Opaque)));
    c->aclwhite_free = count_acl_free;
    c->flood_filter = static_cast<flood_filter_t*>(zek_calloc(1, sizeof(Opaque)));
    c->flood_filter_free = count_flood_free;
    c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT].address = xstrdup("4711");
    c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT].ton = XLP_ADDRTON_ALPHANUMERIC;
    c->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_DEST][ADDRESSINFO_OUT].npi = XLP_ADDRNPI_ISDN;
    connector_option_add(c, QE_KEY_USERNAME, "user");
    connector_foption_addint(c, QE_KEY_PRIORITY, 1);
    // These pointers are saved to show that the very same queue, lock and stand-by instance
    // survive, not new ones of equal content.
    list_t* queue = c->queue;
    mutex_t* flaglock = c->flaglock;
    connectorchild_t* dummy = c->dummychild;

    // Called the way a reconfiguration does it: the configured values go, the identity and the
    // running parts stay.
    connector_clear(c, 0);

    EXPECT_STREQ(c->name, "smsc1");
    EXPECT_EQ(c->queue, queue);
    EXPECT_EQ(c->flaglock, flaglock);
    EXPECT_EQ(c->dummychild, dummy);
    EXPECT_EQ(c->note, nullptr);
    EXPECT_EQ(c->tz, nullptr);
    EXPECT_EQ(c->route, nullptr);
    EXPECT_EQ(c->aclwhite, nullptr);
    EXPECT_EQ(c->aclwhite_free, nullptr);
    EXPECT_EQ(c->flood_filter, nullptr);
    EXPECT_EQ(c->flood_filter_free, nullptr);
    EXPECT_EQ(acl_frees, 1);
    EXPECT_EQ(flood_frees, 1);
    EXPECT_EQ(smpp_cleanups, 1);
    // The value goes back to its default of 3, not to 0, so clearing is more than zeroing the
    // record.
    EXPECT_EQ(c->dcs_for_latin1, 3);
    EXPECT_EQ(c->dcs_for_ia5, 0);
    EXPECT_EQ(connector_option_get(c, QE_KEY_USERNAME), nullptr);
    // The fallback of -5 comes back, which shows that the forced option is gone and not merely 0.
    EXPECT_EQ(connector_foption_getint(c, QE_KEY_PRIORITY, -5), -5);
    // Visits each combination of kind, address and direction, although the test filled only two of
    // them.
    for (auto& kind : c->addressinfo)
        for (auto& address : kind)
            for (auto& info : address) {
                EXPECT_EQ(info.ton, XLP_ADDRTON_NOT_SET);
                EXPECT_EQ(info.npi, XLP_ADDRNPI_NOT_SET);
                EXPECT_EQ(info.address, nullptr);
            }
}

TEST_F(ConnectorTest, ARecordHungWithoutItsReleaseIsForgottenNotReleased)
{
    // This object is not from the heap, so an attempt to free it would be an error in its own
    // right.
    static Opaque owned_elsewhere;
    Connector c("plain");
    // No release function is set beside any of the three pointers. Clearing must then only set
    // them to null, since the connector cannot know how to let them go.
    c->satpool_create = reinterpret_cast<satpool_t*>(&owned_elsewhere);
    c->perlinfo = reinterpret_cast<http_pluginconfig_t*>(&owned_elsewhere);
    c->dllhandle = &owned_elsewhere;
    connector_clear(c, 0);
    EXPECT_EQ(c->satpool_create, nullptr);
    EXPECT_EQ(c->perlinfo, nullptr);
    EXPECT_EQ(c->dllhandle, nullptr);
}

/* Each record a layer above hangs on a connector or its instance, with the
 * function it came with. */
enum Hung { kWhite, kBlack, kUsers, kScript, kLibrary, kFlood, kMergeParts, kHandlerState, kHungCount };
// One counter for each kind; kHungCount comes last in the enum and gives the size.
int hung_releases[kHungCount];

// A release function receives nothing but the record, so the kind is a template argument: each
// kind gets a function of its own that knows which counter to raise. Swapped functions would then
// show as one counter too high and another too low.
template <typename T, int K>
void release_hung(T* record)
{
    hung_releases[K]++;
    zek_free(record);
}

template <typename T>
T* opaque()
{
    return static_cast<T*>(zek_calloc(1, sizeof(Opaque)));
}

/* Hangs every kind on c; the instance's on its stand-by instance. */
void hang_every_kind(connector_t* c)
{
    c->aclwhite = opaque<acl_t>();
    c->aclwhite_free = release_hung<acl_t, kWhite>;
    c->aclblack = opaque<acl_t>();
    c->aclblack_free = release_hung<acl_t, kBlack>;
    c->auh = opaque<accessuserholder_t>();
    c->auh_free = release_hung<accessuserholder_t, kUsers>;
    c->perlinfo = opaque<http_pluginconfig_t>();
    c->perlinfo_free = release_hung<http_pluginconfig_t, kScript>;
    c->dllhandle = opaque<void>();
    c->dllhandle_close = release_hung<void, kLibrary>;
    c->flood_filter = opaque<flood_filter_t>();
    c->flood_filter_free = release_hung<flood_filter_t, kFlood>;
    c->merge_in_entries = opaque<merge_in_table_t>();
    c->merge_in_entries_free = release_hung<merge_in_table_t, kMergeParts>;
    // These two hang on the instance and not on the connector, so they are released only along
    // with the instance.
    c->dummychild->plugininfo = opaque<void>();
    c->dummychild->plugininfo_free = release_hung<void, kHandlerState>;
}

/* A reconfiguration lets go what the configuration made, by each record's
 * own function; the final release the rest: each exactly once, with no
 * release slot installed anywhere. */
TEST_F(ConnectorTest, EachHungRecordIsReleasedOnceByItsOwnFunction)
{
    struct Row {
        const char* label;
        Hung kind;
        bool configured; /* let go by a reconfiguration */
    };
    const Row rows[] = {
        {"WHITELIST", kWhite, true},       {"BLACKLIST", kBlack, true},
        {"users", kUsers, false},          {"script record", kScript, true},
        {"library", kLibrary, true},       {"FLOOD", kFlood, true},
        {"merge parts", kMergeParts, false}, {"handler state", kHandlerState, false},
    };
    // With the hooks cleared, nothing but the function stored beside a record can release it.
    zektest::clear_framework_hooks();
    std::fill(std::begin(hung_releases), std::end(hung_releases), 0);
    // Made by hand and not with the wrapper, because the counters have to be read after the
    // connector is gone.
    connector_t* c = connector_create("hung");
    hang_every_kind(c);
    // Releases the five configured kinds and leaves the users, the merge parts and the handler
    // state alone.
    connector_clear(c, 0);
    for (const Row& row : rows)
        EXPECT_EQ(hung_releases[row.kind], row.configured ? 1 : 0) << row.label << " after a reconfiguration";
    EXPECT_EQ(c->aclwhite_free, nullptr);
    EXPECT_EQ(c->dllhandle_close, nullptr);
    EXPECT_NE(c->auh, nullptr) << "the users outlive a reconfiguration";
    // The five kinds let go above have null pointers by now, so their counters stay at 1 while the
    // other three rise from 0 to 1.
    connector_free(c);
    for (const Row& row : rows)
        EXPECT_EQ(hung_releases[row.kind], 1) << row.label << " after the final release";

    // The second round skips the reconfiguration: the final release alone has to let go all eight.
    std::fill(std::begin(hung_releases), std::end(hung_releases), 0);
    c = connector_create("hung");
    hang_every_kind(c);
    connector_free(c);
    for (const Row& row : rows)
        EXPECT_EQ(hung_releases[row.kind], 1) << row.label << " released with its connector only";
}

TEST_F(ConnectorTest, ResetFlagsKeepsHoldForcedCloseAndCsm)
{
    // Each word becomes its old value masked with the kept bit, plus a fixed set of start bits.
    // With all bits set in flags only HOLD survives and 0xC00 is added; with only PDULOG set the
    // result is 0xC00 alone.
    struct Case {
        const char* label;
        int flags, flags2, flags3;
        int want, want2, want3;
    } cases[] = {
        {"every bit set", -1, -1, -1, 0xC00 | CONNECTOR_FLAGBIT_HOLD, 0x400000 | CONNECTOR_FLAGBIT_FORCED_CLOSE,
         0x20 | CONNECTOR_FLAGBIT_CSM},
        {"only the kept bits", CONNECTOR_FLAGBIT_HOLD, CONNECTOR_FLAGBIT_FORCED_CLOSE, CONNECTOR_FLAGBIT_CSM,
         0xC00 | CONNECTOR_FLAGBIT_HOLD, 0x400000 | CONNECTOR_FLAGBIT_FORCED_CLOSE, 0x20 | CONNECTOR_FLAGBIT_CSM},
        {"none kept", CONNECTOR_FLAGBIT_PDULOG, CONNECTOR_FLAGBIT_REMOVED, CONNECTOR_FLAGBIT_LOG_NAMES, 0xC00, 0x400000,
         0x20},
    };
    Connector c("flags");
    for (const auto& k : cases) {
        c->flags = k.flags;
        c->flags2 = k.flags2;
        c->flags3 = k.flags3;
        connector_reset_flags(c);
        EXPECT_EQ(c->flags, k.want) << k.label;
        EXPECT_EQ(c->flags2, k.want2) << k.label;
        EXPECT_EQ(c->flags3, k.want3) << k.label;
    }
}

TEST_F(ConnectorTest, RegistryLooksUpByExactNameIgnoringTrailingBlanks)
{
    connector_t* smsc = connector_create("smsc1");
    // The second name begins with the first, so a comparison of prefixes would confuse the two.
    connector_t* other = connector_create("smsc10");
    ASSERT_EQ(connector_add(smsc), 0);
    ASSERT_EQ(connector_add(other), 0);
    // Blanks are dropped at the end of the name only; a leading blank or another case makes it a
    // different name. Empty and null names find nothing.
    struct Case {
        const char* label;
        const char* name;
        connector_t* want;
    } cases[] = {
        {"exact", "smsc1", smsc},
        {"trailing blanks", "smsc1   ", smsc},
        {"longer name", "smsc10", other},
        {"other case", "SMSC1", nullptr},
        {"leading blank", " smsc1", nullptr},
        {"prefix", "smsc", nullptr},
        {"unknown", "nowhere", nullptr},
        {"empty", "", nullptr},
        {"null", nullptr, nullptr},
    };
    for (const auto& k : cases)
        EXPECT_EQ(connector_getbyname(k.name), k.want) << k.label;
}

TEST_F(ConnectorTest, RemovedConnectorIsFoundOnlyWhenGoneOnesAreAsked)
{
    connector_t* c = connector_create("dropped");
    ASSERT_EQ(connector_add(c), 0);
    // Removal is only a mark: the connector stays in the registry, and the second argument of
    // connector_getbyname2 decides whether marked ones are returned.
    c->flags2 |= CONNECTOR_FLAGBIT_REMOVED;
    EXPECT_EQ(connector_getbyname("dropped"), nullptr);
    EXPECT_EQ(connector_getbyname2("dropped", 0), nullptr);
    EXPECT_EQ(connector_getbyname2("dropped", 1), c);
    // Taking the mark away is enough to make it found again, without another connector_add.
    c->flags2 &= ~CONNECTOR_FLAGBIT_REMOVED;
    EXPECT_EQ(connector_getbyname("dropped"), c);
}

TEST_F(ConnectorTest, OptionGettersTakeForcedThenEntryThenDefault)
{
    Connector c("opts");
    // INT_MIN marks the validity period as unset, which leaves 0 and negative numbers free as real
    // values.
    c->default_vp = INT_MIN;
    c->force_vp = INT_MIN;
    Entry qe;
    // The rows build on each other, since they share one connector and one entry. DLR is first 2
    // by default, then 1 from the entry and at last 0 by force, with the earlier values still in
    // place. Changing the order of the rows changes the results.
    struct Case {
        const char* label;
        void (*setup)(connector_t* c, QE* qe);
        int key;
        int want;
    } cases[] = {
        {"default only", [](connector_t* c, QE*) { connector_option_addint(c, QE_KEY_DLR, 2); }, QE_KEY_DLR,
         2},
        {"entry wins over default", [](connector_t*, QE* qe) { qe_option_replaceint(qe, QE_KEY_DLR, 1); },
         QE_KEY_DLR, 1},
        {"forced wins over entry", [](connector_t* c, QE*) { connector_foption_addint(c, QE_KEY_DLR, 0); },
         QE_KEY_DLR, 0},
        {"VP unset everywhere", [](connector_t*, QE*) {}, QE_KEY_VP, -7},
        {"VP default", [](connector_t* c, QE*) { c->default_vp = 3600; }, QE_KEY_VP, 3600},
        {"VP of the entry", [](connector_t*, QE* qe) { qe_option_replaceint(qe, QE_KEY_VP, 60); }, QE_KEY_VP, 60},
        {"VP forced", [](connector_t* c, QE*) { c->force_vp = 120; }, QE_KEY_VP, 120},
        {"PROTOCOLID default", [](connector_t* c, QE*) { vbuf_setvbuf(&c->default_protocolid, "64", -1); },
         QE_KEY_PROTOCOLID, 64},
        {"PROTOCOLID forced", [](connector_t* c, QE*) { vbuf_setvbuf(&c->force_protocolid, "65", -1); },
         QE_KEY_PROTOCOLID, 65},
    };
    // A result of -7 can only be the fallback, since no row stores that number.
    for (const auto& k : cases) {
        k.setup(c, qe);
        EXPECT_EQ(connector_fqeoption_getint(c, qe, k.key, -7), k.want) << k.label;
    }
    // The values left by the loop are read back one level at a time: the default 3600 and the
    // forced 120 exist side by side, and the entry's 60 is in neither.
    EXPECT_EQ(connector_option_getint(c, QE_KEY_VP, -1), 3600);
    EXPECT_EQ(connector_foption_getint(c, QE_KEY_VP, -1), 120);
    EXPECT_STREQ(connector_option_get(c, QE_KEY_PROTOCOLID), "64");
    EXPECT_STREQ(connector_foption_get(c, QE_KEY_PROTOCOLID), "65");
    EXPECT_STREQ(connector_fqeoption_get(c, qe, QE_KEY_PROTOCOLID), "65");
}

TEST_F(ConnectorTest, TextGettersGiveLengthsRouteAndNonNullForms)
{
    Connector c("texts");
    Entry qe;
    // Starts at -1 to show that the length is written, as 0, even when the text is null.
    int len = -1;
    EXPECT_EQ(connector_option_get2(c, QE_KEY_ROUTE, &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_STREQ(connector_option_getnonnull(c, QE_KEY_ROUTE), "");
    // The route is a field of its own and not part of the option set, yet the getters reach it by
    // its key.
    vbuf_setvbuf(&c->route, "carrier", -1);
    EXPECT_STREQ(connector_option_get2(c, QE_KEY_ROUTE, &len), "carrier");
    EXPECT_EQ(len, 7);
    connector_option_add(c, QE_KEY_SOURCEADDR, "default");
    EXPECT_STREQ(connector_qeoption_get2(c, qe, QE_KEY_SOURCEADDR, &len), "default");
    EXPECT_EQ(len, 7);
    // The entry's own text now hides the default; the forced text added next hides both.
    qe_option_replace(qe, QE_KEY_SOURCEADDR, "mine");
    EXPECT_STREQ(connector_qeoption_get(c, qe, QE_KEY_SOURCEADDR), "mine");
    connector_foption_add(c, QE_KEY_SOURCEADDR, "forced");
    EXPECT_STREQ(connector_fqeoption_get2(c, qe, QE_KEY_SOURCEADDR, &len), "forced");
    EXPECT_EQ(len, 6);
    // With the forced and the default text deleted the entry's own value appears again, so the
    // earlier lookups did not change the entry.
    connector_foption_delete(c, QE_KEY_SOURCEADDR);
    connector_option_delete(c, QE_KEY_SOURCEADDR);
    EXPECT_STREQ(connector_fqeoption_get(c, qe, QE_KEY_SOURCEADDR), "mine");
    EXPECT_STREQ(connector_foption_getnonnull(c, QE_KEY_SOURCEADDR), "");
    // Getters accept a null connector: the text form gives null, and the number form falls through
    // to the entry and then to the fallback of 9.
    EXPECT_EQ(connector_option_get(nullptr, QE_KEY_SOURCEADDR), nullptr);
    EXPECT_EQ(connector_fqeoption_getint(nullptr, qe, QE_KEY_VP, 9), 9);
}

TEST_F(ConnectorTest, DisplayNames)
{
    // One number is looked up in two unrelated tables, as a protocol and as a state. An unknown
    // protocol gives null but an unknown state gives an empty text, so only the protocol result
    // needs a null check.
    struct Case {
        int number;
        const char* protocol;
        const char* state;
    } cases[] = {
        {0, "NONE", ""},  {1, "XLP", "CONN"},  {2, "HTTP", "IDLE"}, {3, "SMTP", "ERROR"}, {4, "UCP", "DEAD"},
        {5, "CIMD", ""}, {8, "SMPP", "BOUND"}, {12, "cdr", ""},     {18, "CMG", ""},      {20, "ROUTE", ""},
        {21, nullptr, ""}, {-1, nullptr, ""},
    };
    for (const auto& k : cases) {
        EXPECT_STREQ(connector_getprotocolstr(k.number), k.protocol) << k.number;
        EXPECT_STREQ(connector_getstatestr(k.number), k.state) << k.number;
    }
}

TEST_F(ConnectorTest, NewRecordAndInstanceNames)
{
    Connector c("smsc1");
    EXPECT_EQ(c->conntype, CONNECTOR_CONNTYPE_TCP);
    // A new connector takes over the level that is set globally at the time it is created.
    EXPECT_EQ(c->loglevel, ZEK_RELAXED_LOAD(cc_loglevel));
    ASSERT_NE(c->dummychild, nullptr);
    EXPECT_EQ(connector_getdummychild(c), c->dummychild);
    // The stand-by instance has number -1, which keeps it apart from instances numbered from 0.
    EXPECT_EQ(c->dummychild->instance, -1);
    EXPECT_STREQ(c->dummychild->nameno, "(smsc1,-1)");
    EXPECT_EQ(connector_getdummychild(nullptr), nullptr);
    // An instance without a connector still gets a printable name.
    zektest::Instance orphan(nullptr, 3);
    EXPECT_STREQ(orphan->nameno, "(<unknown>,3)");
    EXPECT_EQ(connector_create(nullptr), nullptr);
}

TEST_F(ConnectorTest, PluginIdentityCopiesNameCredentialsAndLevel)
{
    Connector c("plug");
    c->loglevel = LOG_WARNING;
    connector_option_add(c, QE_KEY_USERNAME, "alice");
    connector_option_add(c, QE_KEY_PASSWORD, "secret");
    zektest::Instance cc(c, 2);
    // The credentials come from the connector's default options, while the number comes from the
    // instance.
    connectorinfo_t* ci = connectorinfo_create(cc);
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(ci->instance, 2);
    EXPECT_EQ(ci->loglevel, LOG_WARNING);
    EXPECT_STREQ(ci->name, "plug");
    EXPECT_STREQ(vbuf_tostring(&ci->username), "alice");
    EXPECT_STREQ(vbuf_tostring(&ci->password), "secret");
    // At level WARNING a warning passes and an informational line does not.
    EXPECT_EQ(connectorinfo_logcheck(ci, LOG_WARNING), 1);
    EXPECT_EQ(connectorinfo_logcheck(ci, LOG_INFO), 0);
    // Without an identity there is no level to compare with, so even the most detailed line
    // passes.
    EXPECT_EQ(connectorinfo_logcheck(nullptr, LOG_DEBUG2), 1);
    connectorinfo_free(ci);
    connectorinfo_free(nullptr);
}

TEST_F(ConnectorTest, DriverSetupRunsTheProtocolsSlot)
{
    connector_hooks_t hooks = {};
    // Static, as the connector keeps a pointer to it; that also lets the setup function below use
    // it without a capture.
    static const protodriver_t ucp_driver = [] {
        protodriver_t d = {};
        d.func_keepalive = [](connectorthread_t*) { return 0; };
        return d;
    }();
    // The setup function is the record's first slot. It chooses the protocol functions for the
    // connector and returns 0 for success.
    static const connector_driver_t ucp_record = {[](connector_t* c) {
                                                      c->protodriver = &ucp_driver;
                                                      return 0;
                                                  },
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                                  nullptr};
    hooks.driver[PROTOCOL_UCP] = &ucp_record;
    connector_install_hooks(&hooks);
    Connector ucp("ucp");
    ucp->protocol = PROTOCOL_UCP;
    EXPECT_EQ(connector_driver_setup(ucp), 0);
    EXPECT_EQ(ucp->protodriver, &ucp_driver);
    Connector xlp("xlp");
    xlp->protocol = PROTOCOL_XLP;
    EXPECT_EQ(connector_driver_setup(xlp), 0);
    // A protocol without a driver record is no failure: the connector gets protodriver_none, so
    // its pointer is set all the same.
    EXPECT_EQ(xlp->protodriver, &protodriver_none);
    EXPECT_EQ(connector_driver_setup(nullptr), -1);
}

TEST_F(ConnectorTest, FreeReleasesEveryOwnedPart)
{
    connector_t* c = connector_create("full");
    c->protocol = PROTOCOL_SMPP;
    c->aclwhite = static_cast<acl_t*>(zek_calloc(1, sizeof(Opaque)));
    c->aclwhite_free = count_acl_free;
    c->replacements = list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, __func__);
    // The block is zeroed, but both texts still have to be initialised before anything is appended
    // to them.
    auto* rule = static_cast<replace_t*>(zek_calloc(1, sizeof(replace_t)));
    vbuf_init0(&rule->oldstr);
    vbuf_init0(&rule->newstr);
    vbuf_append(&rule->oldstr, "00");
    vbuf_append(&rule->newstr, "+");
    list_insert(c->replacements, rule);
    sublist_append(&c->regexp_message, "s/a/b/", -1);
    c->full_url = url_create("smpp://127.0.0.1:2775");
    connector_free(c);
    connector_free(nullptr);
    // Only the access list and the driver cleanup are counted; the rules, the substitution and the
    // URL are there so that the release has to pass through them.
    EXPECT_EQ(acl_frees, 1);
    EXPECT_EQ(smpp_cleanups, 1);
}

}  // namespace
