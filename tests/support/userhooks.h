// The members of the users record through which the session code reaches
// the users, as the routing layer installs them, for tests that log users in.
#ifndef ZEK_TESTS_SUPPORT_USERHOOKS_H
#define ZEK_TESTS_SUPPORT_USERHOOKS_H

#include <gtest/gtest.h>

#include "connector/connector.h"
#include "routing/accesstype.h"

namespace zektest {

class UserHooks : public ::testing::Environment {
public:
    void SetUp() override
    {
        connector_hooks_t hooks = {};
        static const connector_users_t users = [] {
            connector_users_t u = {};
            u.info = accessuser_info;
            u.release = accessuser_release;
            u.permission = access_getpermission;
            return u;
        }();
        connector_access_hooks_t access_hooks = {};
        access_hooks.users = &users;
        connector_install_hooks(&hooks);
        connector_install_access_hooks(&access_hooks);
    }
    void TearDown() override
    {
        connector_install_hooks(nullptr);
        connector_install_access_hooks(nullptr);
    }
};

}  // namespace zektest

#endif
