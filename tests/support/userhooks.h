// The members of the users record through which the session code reaches
// the users, as the routing layer installs them, for tests that log users in.
#ifndef ZEK_TESTS_SUPPORT_USERHOOKS_H
#define ZEK_TESTS_SUPPORT_USERHOOKS_H

#include <gtest/gtest.h>

#include "connector/connector.h"
#include "support/hookclear.h"
#include "routing/accesstype.h"

namespace zektest {

// A users record whose only member gives a session's user back, as
// routing's does: for sessions whose users the test logs in itself.
inline void install_user_release()
{
    static const connector_users_t users = [] {
        connector_users_t u = {};
        u.release = accessuser_release;
        return u;
    }();
    connector_hooks_t hooks = {};
    hooks.users = &users;
    connector_install_hooks(&hooks);
}

class UserHooks : public ::testing::Environment {
public:
    void SetUp() override
    {
        static const connector_users_t users = [] {
            connector_users_t u = {};
            u.info = accessuser_info;
            u.release = accessuser_release;
            u.permission = access_getpermission;
            return u;
        }();
        connector_hooks_t hooks = {};
        hooks.users = &users;
        connector_install_hooks(&hooks);
    }
    void TearDown() override
    {
        zektest::clear_framework_hooks();
        zektest::clear_access_hooks();
    }
};

}  // namespace zektest

#endif
