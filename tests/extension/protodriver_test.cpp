/*
 * Checks how a driver table is filled from a shared library and how its users share it. The
 * fixture opens the test driver and installs a hook that supplies a default transport, which has
 * to be in place before protodriver_load builds a table. The tests then load tables with different
 * flags, compare the function pointers with the local stubs, and give each loaded table back with
 * protodriver_unload.
 */
#include "extension/protodriver.h"
#include "support/hookclear.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

// These stubs do nothing; the tests only compare their addresses to see which transport a table
// received.
void http_init(connectorchild_t*) {}
void http_free(connectorchild_t*) {}
int http_write2(connectorchild_t*, dll_encoder_arg_t*) { return 0; }
int http_read2(connectorchild_t*, dll_encoder_arg_t*) { return 0; }

class ProtodriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle_ = dlopen(ZEK_TEST_DRIVER, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        connector_hooks_t hooks = {};
        // Sets four transport functions and leaves write alone, which is why the test below
        // expects funcexists to be 0 for TRANSPORT_WRITE even with the default transport.
        hooks.protodriver_http_transport = [](protodriver_t* d) {
            d->transport_init = http_init;
            d->transport_free = http_free;
            d->write2 = http_write2;
            d->read2 = http_read2;
        };
        connector_install_hooks(&hooks);
    }
    void TearDown() override
    {
        // The hooks are shared by the whole process, so they are cleared before the next test.
        zektest::clear_framework_hooks();
        if (handle_ != nullptr)
            dlclose(handle_);
    }
    void* handle_ = nullptr;
};

/* Which transport a table gets: the library's own only with flag bit 0
 * and without asking for the default one. */
TEST_F(ProtodriverTest, TransportComesFromTheLibraryOrTheDefault)
{
    const struct {
        const char* label;
        int flags;
        int default_transport;
        bool own;
    } cases[] = {
        {"own transport", PROTODRIVER_FLAG_TRANSPORT, 0, true},
        {"no transport flag", 0, 0, false},
        {"default asked for", PROTODRIVER_FLAG_TRANSPORT, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const protodriver_t* d = protodriver_load(handle_, c.flags, c.default_transport);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->flags, c.flags);
        EXPECT_NE(d->encodelogin, nullptr);
        EXPECT_EQ(d->funcexists[PROTODRIVER_FUNC_ENCODE_LOGIN], 1);
        EXPECT_EQ(d->funcexists[PROTODRIVER_FUNC_ENCODE_POLL], 0);
        EXPECT_EQ(d->transport_init == http_init, !c.own);
        EXPECT_EQ(d->read2 == http_read2, !c.own);
        EXPECT_EQ(d->funcexists[PROTODRIVER_FUNC_TRANSPORT_INIT], 1);
        // The library's own transport has no read2, so this entry tells the two transports apart,
        // while TRANSPORT_INIT exists in both.
        EXPECT_EQ(d->funcexists[PROTODRIVER_FUNC_TRANSPORT_READ2], c.own ? 0 : 1);
        EXPECT_EQ(d->funcexists[PROTODRIVER_FUNC_TRANSPORT_WRITE], 0);
        protodriver_unload(d);
    }
}

/* One table per library and flags, kept while any user holds it. */
TEST_F(ProtodriverTest, UsersOfOneLibraryShareOneTable)
{
    const protodriver_t* a = protodriver_load(handle_, 1, 0);
    const protodriver_t* b = protodriver_load(handle_, 1, 0);
    const protodriver_t* other = protodriver_load(handle_, 0, 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    protodriver_unload(a);
    EXPECT_NE(b->encodemessage, nullptr) << "the second user's table is still whole";
    // This load takes a use of its own although its result is only compared. With a already given
    // back, b and this one remain, hence the two unloads of b below.
    EXPECT_EQ(protodriver_load(handle_, 1, 0), b) << "a new user joins the live table";
    protodriver_unload(b);
    protodriver_unload(b);
    protodriver_unload(other);
    // A null library gives no table, and unloading null or the shared empty table must do no harm.
    EXPECT_EQ(protodriver_load(nullptr, 1, 0), nullptr);
    protodriver_unload(nullptr);
    protodriver_unload(&protodriver_none);
}

}  // namespace
