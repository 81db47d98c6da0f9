/*
 * Checks how the spool directory is chosen and created from the configuration. The fixture points
 * the global zekdir at a temporary installation and each test asks spooldir() for the result,
 * adding a SPOOLDIR value first where it needs one.
 */
#include "model/spooldir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "base/mem.h"
#include "base/util.h"
#include "model/conffile.h"
#include "support/testsupport.h"

namespace {

// An installation directory of its own and a configuration with or
// without SPOOLDIR.
class SpoolDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dynconf3_init();
        saved_ = zekdir;
        zekdir = const_cast<char*>(install_.path().c_str());
        conf_ = dc3_create();
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the configuration goes before dynconf3_destroy, and zekdir gets
        // its old pointer back before install_ is destroyed with the fixture.
        dynconf3_free(conf_);
        zekdir = saved_;
        dynconf3_destroy();
    }
    void set_spooldir(const std::string& value)
    {
        conf_value_t* v = dc3_value_create(0);
        v->string_value = vbuf_createbuf(value.c_str());
        ASSERT_EQ(dc3_append_value(conf_, CONF_SPOOLDIR, v), 0);
    }
    std::string spooldir()
    {
        // The caller owns the returned string, so it is copied before being freed. A null result
        // becomes "(null)" because std::string cannot be built from a null pointer.
        char* dir = spooldir_init(conf_);
        std::string s = dir != nullptr ? dir : "(null)";
        zek_free(dir);
        return s;
    }

    zektest::TempDir install_;
    dynconf3_t* conf_ = nullptr;
    char* saved_ = nullptr;
};

bool is_private_directory(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
}

TEST_F(SpoolDirTest, DefaultIsBelowTheInstallation)
{
    EXPECT_EQ(spooldir(), install_.file("spool"));
    EXPECT_TRUE(is_private_directory(install_.file("spool")));
    EXPECT_EQ(spooldir(), install_.file("spool")) << "an existing directory is used again";
}

TEST_F(SpoolDirTest, RelativeAndAbsoluteSettings)
{
    set_spooldir("queues");
    EXPECT_EQ(spooldir(), install_.file("queues"));
    EXPECT_TRUE(is_private_directory(install_.file("queues")));

    zektest::TempDir elsewhere;
    // A fresh configuration leaves the absolute path as the sole SPOOLDIR value. Storing it in
    // conf_ lets TearDown release it.
    dynconf3_free(conf_);
    conf_ = dc3_create();
    set_spooldir(elsewhere.file("abs"));
    EXPECT_EQ(spooldir(), elsewhere.file("abs"));
}

TEST_F(SpoolDirTest, ADirectoryThatCannotBeMadeGivesNull)
{
    // With a regular file as its parent, plainfile/spool cannot be created.
    install_.write("plainfile", "x");
    set_spooldir("plainfile/spool");
    EXPECT_EQ(spooldir(), "(null)");
    dynconf3_free(conf_);
    conf_ = dc3_create();
    set_spooldir("plainfile");
    EXPECT_EQ(spooldir(), "(null)") << "a file where the directory should be cannot take files";
}

} // namespace
