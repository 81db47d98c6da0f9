/*
 * Exercises what a session knows about its user: the name it stamps on received messages, the
 * permission check, the release at logout and the session counts kept per user and address. The
 * user layer is replaced by hooks that read and write two globals, which SetUp resets before each
 * test. Tests attach a user with login, change the counts with cc_add_session and
 * cc_remove_session, and read them back through count_of and other_ips, which take the locks the
 * lookups run under.
 */
#include "connector/ccsession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/mem.h"
#include "support/connectors.h"
#include "support/qeentry.h"
#include "support/testsupport.h"

/* The access layer's user record, as small as these tests need. */
struct accessuser_t {
    const char* user;
    int sessions;
};

namespace {

using zektest::Connector;
using zektest::Entry;
using zektest::Instance;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// What the permission hook returns; a test sets it just before the call it checks.
int permission_mask = 0;
// Holds one element for each call of the release hook, so a double release shows up as a second
// element.
std::vector<accessuser_t*> released;

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        permission_mask = 0;
        released.clear();
        connector_hooks_t hooks = {};
        // The record is static because the hooks keep its address after SetUp returns. Its lambdas
        // capture nothing, as they must to become plain function pointers, and so reach the tests
        // through the globals.
        static const connector_users_t users = [] {
            connector_users_t u = {};
            u.info = [](accessuser_t* au, vbuf_t* name, int* sessions) {
                vbuf_append(name, au->user);
                *sessions = au->sessions;
            };
            u.release = [](connectorchild_t*, accessuser_t* au) { released.push_back(au); };
            u.permission = [](connectorchild_t*) { return permission_mask; };
            return u;
        }();
        connector_hooks_t access_hooks = {};
        access_hooks.users = &users;
        connector_install_hooks(&hooks);
        connector_install_hooks(&access_hooks);
        incoming_->type = CONNECTOR_TYPE_INCOMING;
        outgoing_->type = CONNECTOR_TYPE_OUTGOING;
    }

    /* A session of user from address on the incoming connector. */
    static void login(connectorchild_t* cc, accessuser_t* au, const char* ip)
    {
        // Attaching the record also sets cc->username, which LogoutReleasesTheUserOnce checks.
        connector_set_au(cc, au);
        cc->remoteip = xstrdup(ip);
    }

    // Gives the count for a user and address, or -1 when there is no record. The lookup needs a
    // session to take both from, so a probe is made for it; the probe is never passed to
    // cc_add_session and does not raise the number it reads.
    int count_of(const char* user, const char* ip)
    {
        Instance probe(incoming_, 9);
        accessuser_t au = {user, 0};
        login(probe, &au, ip);
        mutex_lock(incoming_->sessions_lock);
        // The 0 asks for a lookup that creates nothing. The count is copied out before the lock is
        // released.
        zekuser_ips_t* ips = zekuser_ips_lookup_or_create(probe, 0);
        int count = ips != nullptr ? ips->count : -1;
        mutex_unlock(incoming_->sessions_lock);
        return count;
    }

    // Gives the addresses other than cc's own from which its user has counted sessions. The texts
    // are copied into strings before the list is freed.
    static std::vector<std::string> other_ips(connectorchild_t* cc)
    {
        pbuf_t* out = pbuf_create(4, 0, nullptr);
        mutex_lock(cc->userlock);
        cc_get_other_ips(cc, out);
        mutex_unlock(cc->userlock);
        std::vector<std::string> ips;
        for (int i = 0; i < pbuf_size(out); i++)
            ips.emplace_back(static_cast<const char*>(pbuf_getat(out, i)));
        pbuf_free(out);
        return ips;
    }

    Connector incoming_{"smpp-in"};
    Connector outgoing_{"smpp-out"};
};

TEST_F(SessionTest, ReceivedMessagesCarryTheSessionsUserName)
{
    // A null carried value means that the option must be absent. An empty session name counts as
    // none, so "mallory" is removed and not replaced by an empty text.
    const struct {
        const char* label;
        bool incoming;
        const char* session;
        const char* client;
        const char* carried;
    } cases[] = {
        {"client value replaced", true, "alice", "mallory", "alice"},
        {"removed when the session has none", true, nullptr, "mallory", nullptr},
        {"empty session name", true, "", "mallory", nullptr},
        {"set when the client gave none", true, "alice", nullptr, "alice"},
        {"outgoing sessions carry none", false, "alice", "mallory", nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        Instance cc(tc.incoming ? incoming_.c : outgoing_.c, 0);
        connector_set_username(cc, tc.session);
        Entry qe;
        if (tc.client != nullptr)
            qe_option_add(qe, QE_KEY_USERNAME, tc.client);
        connector_get_qe_username(cc, qe);
        const char* carried = qe_option_get(qe, QE_KEY_USERNAME);
        if (tc.carried == nullptr)
            EXPECT_EQ(carried, nullptr);
        else
            EXPECT_STREQ(carried, tc.carried);
    }
}

TEST_F(SessionTest, OnlyIncomingSessionsHaveAUserName)
{
    Instance in(incoming_, 0);
    Instance out(outgoing_, 0);
    connector_set_username(in, "alice");
    connector_set_username(out, "alice");
    vbuf_t name;
    vbuf_init0(&name);
    // The old text shows that the getter empties the buffer even when it has no name to give.
    vbuf_append(&name, "stale");
    connector_get_username(out, &name);
    EXPECT_EQ(vbuf_length(&name), 0);
    connector_get_username(in, &name);
    EXPECT_STREQ(vbuf_tostring(&name), "alice");
    vbuf_freeptr(&name);
}

TEST_F(SessionTest, LogoutReleasesTheUserOnce)
{
    Instance cc(incoming_, 0);
    accessuser_t alice = {"alice", 2};
    connector_set_au(cc, &alice);
    EXPECT_EQ(cc->au, &alice);
    EXPECT_STREQ(cc->username, "alice");
    connector_logout(cc);
    // The first logout has already set the user to null, so this one must find nothing to release.
    connector_logout(cc);
    EXPECT_EQ(cc->au, nullptr);
    EXPECT_EQ(cc->username, nullptr);
    EXPECT_EQ(released, std::vector<accessuser_t*>{&alice});
}

TEST_F(SessionTest, PermissionNeedsEveryBitAskedFor)
{
    // Access needs (mask & bits) == bits: 0x1 & 0x3 gives 0x1, which is not 0x3, so it is refused.
    // Asking for no bits is allowed.
    const struct {
        int mask;
        int bits;
        int allowed;
    } cases[] = {{0x1, 0x3, 0}, {0x1, 0x0, 1}, {0x3, 0x2, 1}, {0x0, 0x1, 0}};
    Instance cc(incoming_, 0);
    for (const auto& tc : cases) {
        permission_mask = tc.mask;
        EXPECT_EQ(connector_havepermission(cc, tc.bits), tc.allowed) << tc.mask << " " << tc.bits;
    }
    // Without a session even an empty request is refused.
    EXPECT_EQ(connector_havepermission(nullptr, 0), 0);
}

TEST_F(SessionTest, BasicAuthenticationByXauth)
{
    // The name is compared without regard to case. An empty setting counts as basic, an unset one
    // does not.
    const struct {
        const char* xauth;
        int basic;
    } cases[] = {{"BASIC", 1}, {"basic", 1}, {"", 1}, {"CRAM-MD5", 0}, {nullptr, 0}};
    for (const auto& tc : cases) {
        Connector c("http");
        c->xauth = tc.xauth != nullptr ? xstrdup(tc.xauth) : nullptr;
        EXPECT_EQ(connector_uses_xauth(c), tc.basic) << (tc.xauth != nullptr ? tc.xauth : "(unset)");
    }
    EXPECT_EQ(connector_uses_xauth(nullptr), 0);
}

TEST_F(SessionTest, CountsPerUserAndAddress)
{
    accessuser_t alice = {"alice", 0};
    accessuser_t bob = {"bob", 0};
    Instance first(incoming_, 0);
    Instance second(incoming_, 1);
    Instance elsewhere(incoming_, 2);
    Instance other_user(incoming_, 3);
    login(first, &alice, "10.0.0.1");
    login(second, &alice, "10.0.0.1");
    login(elsewhere, &alice, "10.0.0.2");
    login(other_user, &bob, "10.0.0.3");
    for (connectorchild_t* cc : {first.cc, second.cc, elsewhere.cc, other_user.cc})
        cc_add_session(cc);
    EXPECT_EQ(count_of("alice", "10.0.0.1"), 2);
    EXPECT_EQ(other_ips(first), std::vector<std::string>{"10.0.0.2"});

    cc_remove_session(elsewhere);
    EXPECT_EQ(count_of("alice", "10.0.0.2"), 0) << "the record stays at 0";
    // An address whose count is down to 0 is no longer reported, although its record is still
    // there.
    EXPECT_TRUE(other_ips(first).empty());

    /* A session that was never counted (a transmitter bind) closes, and
     * a counted one closes twice: only the counted close subtracts. */
    Instance transmitter(incoming_, 4);
    login(transmitter, &alice, "10.0.0.1");
    cc_remove_session(transmitter);
    EXPECT_EQ(count_of("alice", "10.0.0.1"), 2);
    cc_remove_session(second);
    cc_remove_session(second);
    // Of the two closes one subtracts, taking the count from 2 to 1 and not to 0.
    EXPECT_EQ(count_of("alice", "10.0.0.1"), 1);

    /* Counting the same session again does not count it twice. */
    cc_add_session(first);
    EXPECT_EQ(count_of("alice", "10.0.0.1"), 1);
}

TEST_F(SessionTest, SessionsWithoutUserAreNotCounted)
{
    Instance named_only(incoming_, 0);
    connector_set_username(named_only, "alice");
    named_only->remoteip = xstrdup("10.0.0.1");
    cc_add_session(named_only);
    // A name alone is not enough to be counted; the session needs a user record.
    EXPECT_EQ(named_only->sessioncount, nullptr);
    EXPECT_EQ(count_of("alice", "10.0.0.1"), -1);

    Instance no_address(incoming_, 1);
    accessuser_t alice = {"alice", 0};
    connector_set_au(no_address, &alice);
    // A user without a client address gives an empty list.
    EXPECT_TRUE(other_ips(no_address).empty());
}

}  // namespace
