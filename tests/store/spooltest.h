// A fixture for the store tests: a spool directory and an installation
// directory of their own, and a configuration to fill key by key.
#ifndef ZEK_TESTS_STORE_SPOOLTEST_H
#define ZEK_TESTS_STORE_SPOOLTEST_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include "base/util.h"
#include "model/conffile.h"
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

    // Puts a store's compatibility fixture (tests/fixtures/store, written by
    // an earlier build) into the spool directory: the hash file "name.hdb"
    // for BACKEND_TC, else the LevelDB database "leveldb/name".
    void install_fixture(bool hash_file, const std::string& name) { install_fixture_file(hash_file, name, name + ".hdb"); }
    // The same for a store whose Tokyo Cabinet file is named otherwise.
    void install_fixture_file(bool hash_file, const std::string& name, const std::string& tc_file)
    {
        namespace fs = std::filesystem;
        const std::string dir = std::string(ZEK_FIXTURES) + "/store/";
        if (!hash_file) {
            fs::create_directories(spool("leveldb"));
            fs::remove_all(spool("leveldb/" + name));
            fs::copy(dir + "leveldb/" + name, spool("leveldb/" + name), fs::copy_options::recursive);
            return;
        }
        gzFile in = gzopen((dir + "tc/" + tc_file + ".gz").c_str(), "rb");
        ASSERT_NE(in, nullptr);
        std::string bytes;
        char chunk[65536];
        int n;
        while ((n = gzread(in, chunk, sizeof chunk)) > 0)
            bytes.append(chunk, static_cast<size_t>(n));
        gzclose(in);
        spool_.write(tc_file, bytes);
    }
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
