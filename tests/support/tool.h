/* Runs an independent command-line tool over test bytes, so the tests can
 * compare the system's encoders and digests with another implementation. */
#ifndef ZEK_TESTS_SUPPORT_TOOL_H
#define ZEK_TESTS_SUPPORT_TOOL_H

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include <unistd.h>

namespace zektest {

/* The standard output of `command < file holding input`; the command is
 * run by the shell. Empty with *ok false when the tool fails. */
inline std::string run_tool(const std::string& command, std::string_view input, bool* ok = nullptr)
{
    char path[] = "/tmp/zek-tool-XXXXXX";
    int fd = mkstemp(path);
    std::string out;
    bool good = fd >= 0 && write(fd, input.data(), input.size()) == ssize_t(input.size());
    if (fd >= 0)
        close(fd);
    if (good) {
        std::string line = command + " < " + path;
        FILE* f = popen(line.c_str(), "r");
        good = f != nullptr;
        if (f) {
            char piece[4096];
            size_t n;
            while ((n = fread(piece, 1, sizeof piece, f)) > 0)
                out.append(piece, n);
            good = pclose(f) == 0;
        }
    }
    unlink(path);
    if (ok)
        *ok = good;
    return good ? out : std::string();
}

/* Reproducible bytes of every value. */
inline std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(gen() & 0xFF);
    return s;
}

} // namespace zektest

#endif
