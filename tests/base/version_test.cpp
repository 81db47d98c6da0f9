/*
 * Checks the version text built into a caller's buffer and the three-line banner printed to
 * standard output, where a rule of dashes as long as the text stands above and below it.
 */
#include "base/version.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(Version, TextOfARelease)
{
    char buf[VERSION_BUFSIZE];
    EXPECT_STREQ(version_get(buf, "1.0.0"), "1.0.0.1b/2026-12-13");
    EXPECT_STREQ(version_getos(), "Linux 64-bit, x86");
    std::string long_release(200, '9');
    // A release of 200 characters is expected to be cut to its first 40 before the suffix follows.
    EXPECT_EQ(std::string(version_get(buf, long_release.c_str())), std::string(40, '9') + ".1b/2026-12-13");
}

TEST(Version, BannerIsFramedByRulesOfItsLength)
{
    ::testing::internal::CaptureStdout();
    version_info();
    std::istringstream out(::testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "ZEKTRONA 1.0.0.1b/2026-12-13 (Linux 64-bit, x86)");
    EXPECT_EQ(lines[0], std::string(lines[1].size(), '-'));
    EXPECT_EQ(lines[2], lines[0]);
}

}  // namespace
