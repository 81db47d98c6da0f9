// A fixture for the source-address pool tests: a spool and installation
// directory of their own, pools from SATPOOL sections, and the pool store
// opened on a chosen back end.
#ifndef ZEK_TESTS_ROUTING_SATPOOLTEST_H
#define ZEK_TESTS_ROUTING_SATPOOLTEST_H

#include <gtest/gtest.h>

#include <string>

#include "base/avl.h"
#include "base/listtype.h"
#include "base/timeutil.h"
#include "routing/satpool.h"
#include "store/spooltest.h"

namespace zektest {

// What the pools need of the process (buffers, XLP options, the list
// implementation of the pools), made once for the run and released at
// its end: released after a suite, it would be gone for the tests of the
// other files of the program. Each file of pool tests registers it
// (add_environment).
class SatPoolEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        vbuf_init_cache();
        xlp_init_options();
        list_add_registrar(LISTTYPE_AVL, avl_register);
    }
    void TearDown() override
    {
        list_clear_registrars();
        xlp_options_shutdown();
        vbuf_cleanup();
    }
};

class SatPoolTest : public SpoolTest {
protected:
    static void SetUpTestSuite() { satpool_setup(); }
    void TearDown() override
    {
        stop();
        set_time_offset(0);
        SpoolTest::TearDown();
    }

    // A SATPOOL section with its address range and flag keys set to 1.
    void add_pool(const std::string& name, const std::string& range, std::initializer_list<conf_name_t> flags = {},
                  long expire_minutes = 0)
    {
        ASSERT_NE(dc3_start_section(conf_, CONF_SECTION_SATPOOL, name.c_str()), nullptr);
        set_string(CONF_SAT_ADDRESSRANGE, range);
        for (conf_name_t key : flags)
            set_long(key, 1);
        if (expire_minutes > 0)
            set_long(CONF_SAT_EXPIRE, expire_minutes);
        dc3_end_section(conf_);
    }
    // Pools created, store opened and loaded.
    void start(backend_t backend)
    {
        sat_db_setbackend(backend);
        ASSERT_EQ(satpool_createall(conf_, 1), 0);
        ASSERT_EQ(sat_db_loadall(), 0);
        started_ = true;
    }
    void stop()
    {
        if (!started_)
            return;
        satpools_shutdown();
        satpools_free();
        started_ = false;
    }
    void restart(backend_t backend)
    {
        stop();
        start(backend);
    }

    // Lends an address of the pool for a message from source to dest;
    // the address, or "" with the result in *rc.
    std::string lend(const char* pool, const std::string& source, const std::string& dest, int* rc = nullptr)
    {
        QE* qe = qe_create();
        vbuf_t* src = vbuf_createbuf(source.c_str());
        int r = sat_db_create(nullptr, qe, satpool_find(pool), src, dest.c_str());
        std::string address = r == 0 ? vbuf_notnull(src) : "";
        if (r == 0) {
            EXPECT_STREQ(qe_option_get(qe, QE_KEY_ORIGSOURCEADDR), source.c_str());
        }
        if (rc != nullptr)
            *rc = r;
        vbuf_destroy(src);
        qe_free(qe);
        return address;
    }
    // A reply from source to a pool address: the result code and where
    // the reply now goes.
    std::pair<int, std::string> reply(const char* pool, const std::string& source, const std::string& address)
    {
        QE* qe = qe_create();
        vbuf_t* src = vbuf_createbuf(source.c_str());
        vbuf_t* dest = vbuf_createbuf(address.c_str());
        satinfo_t info = {nullptr, qe, src, dest, 0, 0};
        sat_db_restore(nullptr, satpool_find(pool), &info, source.c_str());
        std::pair<int, std::string> r(info.rc, vbuf_notnull(dest));
        vbuf_destroy(src);
        vbuf_destroy(dest);
        qe_free(qe);
        return r;
    }

    bool started_ = false;
};

}  // namespace zektest

#endif
