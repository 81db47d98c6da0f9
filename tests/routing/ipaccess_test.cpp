// IP access lists: the list text (separators, prefix widths, refused
// items), matching by prefix and family, the loopback-only list, and the
// global lists with PERMIT_LOCALHOST.
#include "routing/ipaccess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/vbuf.h"
#include "support/confbuilder.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

// Checks which addresses the access lists let in, first with lists parsed from text and then with
// the global lists taken from a configuration. Addresses are built from text by a small helper and
// looked up in the list or in the global state. This environment sets up the buffer cache before
// the tests run. The global lists outlive a test, so tests that load them finish with a refresh on
// null and a clean-up, or later tests would see their entries.
class Buffers : public ::testing::Environment {
public:
    void SetUp() override { vbuf_init_cache(); }
};
const auto* const buffers = zektest::add_environment(new Buffers);

zek_ipaddr_t ip(const char* text)
{
    zek_ipaddr_t a = {};
    if (inet_pton(AF_INET, text, &a.addr.sin.sin_addr) == 1) {
        a.addr.sin.sin_family = AF_INET;
        a.addrlen = sizeof a.addr.sin;
    } else if (inet_pton(AF_INET6, text, &a.addr.sin6.sin6_addr) == 1) {
        a.addr.sin6.sin6_family = AF_INET6;
        a.addrlen = sizeof a.addr.sin6;
    }
    return a;
}

struct ListCase {
    const char* label;
    const char* text;
    int rc;      // of accessaddr_parse_to_pbuf
    int entries; // in the list afterwards
    std::vector<const char*> admitted;
    std::vector<const char*> refused;
};

const ListCase kLists[] = {
    {"commas without blanks", "10.1.0.0/16,10.2.0.0/16", 0, 2, {"10.2.3.4", "10.1.255.1"}, {"10.3.0.1"}},
    {"blanks", "10.1.0.0/16 192.168.1.1", 0, 2, {"192.168.1.1"}, {"192.168.1.2"}},
    {"odd width", "10.1.0.0/20", 0, 1, {"10.1.15.255", "10.1.0.0"}, {"10.1.16.0"}},
    {"no width is the whole address", "10.0.0.1", 0, 1, {"10.0.0.1"}, {"10.0.0.2"}},
    {"width 0 admits the family only", "0.0.0.0/0", 0, 1, {"8.8.8.8"}, {"::1"}},
    {"IPv6 prefix", "2001:db8::/32", 0, 1, {"2001:db8:1::5"}, {"2001:db9::1", "10.0.0.1"}},
    {"IPv4 entry never matches IPv6", "127.0.0.1", 0, 1, {}, {"::ffff:127.0.0.1"}},
    {"width not a number refused", "10.0.0.0/x", -1, 0, {}, {"10.0.0.1", "8.8.8.8"}},
    {"width past IPv4 refused", "10.0.0.0/33", -1, 0, {}, {"10.0.0.0"}},
    {"width past IPv6 refused", "::/129", -1, 0, {}, {"::1"}},
    {"empty width refused", "10.0.0.0/", -1, 0, {}, {"10.0.0.0"}},
    {"negative width refused", "10.0.0.0/-1", -1, 0, {}, {"10.0.0.0"}},
    {"bad item leaves the others", "10.0.0.0/x 10.9.9.9", -1, 1, {"10.9.9.9"}, {"10.0.0.1"}},
    {"unresolvable host refused", "no-such-host.invalid", -1, 0, {}, {"10.0.0.1"}},
};

class IpListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(IpListTest, ParsesAndMatches)
{
    const ListCase& c = GetParam();
    zektest::LogSink log;
    pbuf_t* list = nullptr;
    EXPECT_EQ(accessaddr_parse_to_pbuf(c.text, &list), c.rc);
    // A list comes back even when every item was refused. It is then empty and admits nobody.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(pbuf_size(list), c.entries);
    for (const char* a : c.admitted) {
        zek_ipaddr_t addr = ip(a);
        EXPECT_EQ(ipaccess_isok(list, &addr), 1) << a;
    }
    for (const char* a : c.refused) {
        zek_ipaddr_t addr = ip(a);
        EXPECT_EQ(ipaccess_isok(list, &addr), 0) << a;
    }
    if (c.rc != 0) {
        EXPECT_NE(log.text().find("ERROR"), std::string::npos);
    }
    pbuf_free(list);
}

// Test names may hold only letters, digits and underscores, so every other character of a label
// becomes an underscore. Labels have to remain different after that, because names must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Texts, IpListTest, ::testing::ValuesIn(kLists),
                         [](const auto& info) {
                             std::string name;
                             // isalnum is undefined for negative values, hence the cast to
                             // unsigned char.
                             for (const char* p = info.param.label; *p != '\0'; p++)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(IpAccess, NullListAndTextAdmitNothing)
{
    zek_ipaddr_t addr = ip("127.0.0.1");
    EXPECT_EQ(ipaccess_isok(nullptr, &addr), 0);
    pbuf_t* list = nullptr;
    // Null text is not an error: the result is 0 and no list is created.
    EXPECT_EQ(accessaddr_parse_to_pbuf(nullptr, &list), 0);
    EXPECT_EQ(list, nullptr);
}

TEST(IpAccess, LoopbackListAdmitsOnlyLoopback)
{
    pbuf_t* list = ipaccess_loopback_list();
    for (const char* a : {"127.0.0.1", "127.8.9.10", "::1"}) {
        zek_ipaddr_t addr = ip(a);
        EXPECT_EQ(ipaccess_isok(list, &addr), 1) << a;
    }
    for (const char* a : {"10.0.0.1", "128.0.0.1", "::2"}) {
        zek_ipaddr_t addr = ip(a);
        EXPECT_EQ(ipaccess_isok(list, &addr), 0) << a;
    }
    pbuf_free(list);
}

TEST(IpAccess, GlobalListsFollowTheConfiguration)
{
    zektest::ConfBuilder conf;
    conf.text(CONF_IP_DENY, "10.0.0.0/8").text(CONF_IP_DENY, "192.168.0.1").text(CONF_IP_ALLOW, "172.16.0.0/12");
    ipaccess_refresh(conf.get());
    zek_ipaddr_t denied = ip("192.168.0.1"), allowed = ip("172.20.1.1"), local = ip("127.0.0.1");
    EXPECT_EQ(ipaccess_globally_denied(&denied), 1);
    EXPECT_EQ(ipaccess_globally_allowed(&denied), 0);
    EXPECT_EQ(ipaccess_globally_allowed(&allowed), 1);
    pbuf_t* list = nullptr;
    accessaddr_parse_to_pbuf("10.0.0.1", &list);
    EXPECT_EQ(ipaccess_isok(list, &local), 0);

    zektest::ConfBuilder next;
    next.number(CONF_PERMIT_LOCALHOST, 1);
    ipaccess_refresh(next.get());
    EXPECT_EQ(ipaccess_globally_denied(&denied), 0);
    // The list is the same one that refused this address above. PERMIT_LOCALHOST takes effect
    // inside ipaccess_isok, for lists parsed before it was set too.
    EXPECT_EQ(ipaccess_isok(list, &local), 1);
    ipaccess_refresh(nullptr);
    pbuf_free(list);
    ipaccess_cleanup();
}

/* PERMIT_LOCALHOST admits the local host whatever IP_DENY says, also when
 * the deny list names loopback itself; other addresses keep their lists. */
TEST(IpAccess, PermitLocalhostOutweighsIpDeny)
{
    struct {
        const char* label;
        int permit;
        const char* deny;
        const char* addr;
        // Both answers are checked because they are not opposites: 0 and 0 means that the global
        // lists leave the address undecided.
        int denied;
        int allowed;
    } cases[] = {
        {"permitted loopback, unrelated deny", 1, "10.0.0.0/8", "127.0.0.1", 0, 1},
        {"permitted IPv6 loopback, unrelated deny", 1, "10.0.0.0/8", "::1", 0, 1},
        {"permitted loopback, deny names it", 1, "127.0.0.0/8 ::1", "127.0.0.1", 0, 1},
        {"permitted loopback, deny everything", 1, "0.0.0.0/0 ::/0", "::1", 0, 1},
        {"denied address under permit", 1, "10.0.0.0/8", "10.1.2.3", 1, 0},
        {"other address under permit", 1, "10.0.0.0/8", "192.168.1.1", 0, 0},
        {"loopback without permit, not denied", 0, "10.0.0.0/8", "127.0.0.1", 0, 0},
        {"loopback without permit, denied", 0, "127.0.0.0/8", "127.0.0.1", 1, 0},
        {"permitted loopback, no deny list", 1, nullptr, "127.0.0.1", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zektest::ConfBuilder conf;
        conf.number(CONF_PERMIT_LOCALHOST, c.permit);
        if (c.deny != nullptr)
            conf.text(CONF_IP_DENY, c.deny);
        ipaccess_refresh(conf.get());
        zek_ipaddr_t addr = ip(c.addr);
        EXPECT_EQ(ipaccess_globally_denied(&addr), c.denied);
        EXPECT_EQ(ipaccess_globally_allowed(&addr), c.allowed);
    }
    ipaccess_refresh(nullptr);
    ipaccess_cleanup();
}

/* Whether a peer may connect: the global deny list before the global
 * allow list, both before the connector's own list; a connector without a
 * list admits whom the global lists do not deny. */
TEST(IpAccess, APeerIsAdmittedByTheGlobalListsThenTheConnectors)
{
    zektest::ConfBuilder conf;
    conf.text(CONF_IP_DENY, "10.0.0.0/8").text(CONF_IP_ALLOW, "10.1.0.0/16 172.16.0.0/12");
    ipaccess_refresh(conf.get());
    pbuf_t* list = nullptr;
    accessaddr_parse_to_pbuf("192.168.1.0/24", &list);
    struct {
        const char* label;
        const char* addr;
        bool with_list;
        int allowed;
    } cases[] = {
        {"denied though also allowed", "10.1.2.3", true, 0},
        {"denied, no list", "10.9.9.9", false, 0},
        {"allowed though not on the list", "172.20.1.1", true, 1},
        {"on the list", "192.168.1.7", true, 1},
        {"not on the list", "192.168.2.7", true, 0},
        {"no list", "192.168.2.7", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zek_ipaddr_t addr = ip(c.addr);
        EXPECT_EQ(ipaccess_peer_allowed(c.with_list ? list : nullptr, &addr), c.allowed);
    }
    pbuf_free(list);
    ipaccess_refresh(nullptr);
    ipaccess_cleanup();
}

}  // namespace
