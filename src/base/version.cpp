/*
 * Formats the version text into a caller's buffer and prints it, with the platform, as a ruled
 * banner.
 */
#include "base/version.h"

#include <cstdio>
#include <string>

namespace {

constexpr const char* kBuildId = "1b";
constexpr const char* kBuildDate = "2026-12-13";
constexpr const char* kPlatform = "Linux 64-bit, x86";

}  // namespace

const char* version_getos(void) { return kPlatform; }

// The longest text is 40 + 1 + 2 + 1 + 10 = 54 characters, so 55 of the 64 bytes with the NUL.
char* version_get(char* buf, const char* relno)
{
    if (!buf)
        return nullptr;
    /* The release is cut so that the build id and date always fit. */
    std::snprintf(buf, VERSION_BUFSIZE, "%.40s.%s/%s", relno ? relno : "", kBuildId, kBuildDate);
    return buf;
}

void version_info2(const char* productname, const char* relno)
{
    char version[VERSION_BUFSIZE];
    std::string text = productname ? productname : "";
    text += ' ';
    text += version_get(version, relno);
    text += " (";
    text += version_getos();
    text += ')';
    // Built only once the text is complete, since its length sets the rule's.
    std::string rule(text.size(), '-');
    std::printf("%s\n%s\n%s\n", rule.c_str(), text.c_str(), rule.c_str());
    std::fflush(stdout);
}

void version_info(void) { version_info2(ZEK_PRODUCTNAME, ZEK_RELEASE); }
