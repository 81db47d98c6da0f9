// A fixture for the store tests: a spool directory and an installation
// directory of their own, and a configuration to fill key by key.
#ifndef ZEK_TESTS_STORE_SPOOLTEST_H
#define ZEK_TESTS_STORE_SPOOLTEST_H

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "base/util.h"
#include "model/spooldir.h"
#include "model/dynconf3.h"
#include "support/testsupport.h"

namespace zektest {

class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dynconf3_init();
        saved_spool_ = spooldir;
        saved_zekdir_ = zekdir;
        spooldir = const_cast<char*>(spool_.path().c_str());
        zekdir = const_cast<char*>(install_.path().c_str());
        conf_ = dc3_create();
    }
    void TearDown() override
    {
        dynconf3_free(conf_);
        spooldir = saved_spool_;
        zekdir = saved_zekdir_;
        dynconf3_destroy();
    }

    void set_string(conf_name_t key, const std::string& text)
    {
        conf_value_t* v = dc3_value_create(0);
        v->string_value = vbuf_createbuf(text.c_str());
        ASSERT_EQ(dc3_append_value(conf_, key, v), 0);
    }
    void set_long(conf_name_t key, long value)
    {
        conf_value_t* v = dc3_value_create(0);
        v->long_value = value;
        ASSERT_EQ(dc3_append_value(conf_, key, v), 0);
    }
    // A section of the given type holding one text value.
    void add_section(conf_section_no_t type, const std::string& name, conf_name_t key, const std::string& text)
    {
        ASSERT_NE(dc3_start_section(conf_, type, name.c_str()), nullptr);
        set_string(key, text);
        dc3_end_section(conf_);
    }

    std::string spool(const std::string& name) const { return spool_.file(name); }
    static bool exists(const std::string& path)
    {
        struct stat st {};
        return stat(path.c_str(), &st) == 0;
    }

    TempDir spool_{"zek-spool"};
    TempDir install_{"zek-install"};
    dynconf3_t* conf_ = nullptr;

private:
    char* saved_spool_ = nullptr;
    char* saved_zekdir_ = nullptr;
};

}  // namespace zektest

#endif
