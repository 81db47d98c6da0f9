/*
 * Offers small helpers that work on memory handed in by the caller: byte sums, in-place decoding
 * and byte swapping, a hex dump and terminal messages. No state of their own is kept between
 * calls, so their order does not matter. The checksum of a frame is computed by calc_checksum and
 * added by append_checksum, which therefore has to run after the bytes it covers are in the
 * buffer.
 */
#include "base/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/encode.h"
#include "base/log.h"
#include "base/mem.h"

int calc_checksum(const char* buf, int len)
{
    if (buf == nullptr)
        return 0;
    size_t n = len < 0 ? std::strlen(buf) : static_cast<size_t>(len);
    // Bytes count as 0 to 255 whatever the sign of char: the bytes FF and 02 sum to 257, which
    // gives 1.
    unsigned int sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += static_cast<unsigned char>(buf[i]);
    return static_cast<int>(sum % 256);
}

void append_checksum(vbuf_t* vbuf, int offset)
{
    if (vbuf == nullptr)
        return;
    int len = vbuf_length(vbuf);
    /* An offset outside the buffer sums nothing rather than reading past it. */
    int from = offset < 0 ? 0 : (offset > len ? len : offset);
    char digits[3];
    // The sum is taken before the append, which may move ptr. "AB" gives 65 + 66 = 131, written as
    // "83".
    std::snprintf(digits, sizeof(digits), "%02X", calc_checksum(vbuf->ptr + from, len - from));
    vbuf_append2(vbuf, digits, 2);
}

int zek_unlink(const char* name)
{
    if (name == nullptr)
        return -1;
    int rc = unlink(name);
    // Linux reports EISDIR when unlink meets a directory; rmdir then succeeds only if it is empty.
    if (rc != 0 && errno == EISDIR)
        rc = rmdir(name);
    // A missing file is not logged, but the caller still gets -1.
    if (rc != 0 && errno != ENOENT)
        xlog(LOG_DEBUG2, "%s: failed with errno %d trying to unlink `%s'\n", __func__, errno, name);
    return rc;
}

int unescape_url(char* url, int len)
{
    if (url == nullptr)
        return 0;
    int n = len < 0 ? static_cast<int>(std::strlen(url)) : len;
    // The write index never passes the read index, since each step writes at most one byte for the
    // one or three it reads.
    int out = 0;
    for (int in = 0; in < n; in++) {
        char c = url[in];
        if (c == '+') {
            url[out++] = ' ';
            continue;
        }
        if (c != '%') {
            url[out++] = c;
            continue;
        }
        if (in + 2 >= n)
            break;
        int hi = hex_digit(url[in + 1]);
        int lo = hex_digit(url[in + 2]);
        // A "%" without two hex digits stays as it is: "%zz" remains "%zz".
        if (hi < 0 || lo < 0) {
            url[out++] = c;
            continue;
        }
        url[out++] = static_cast<char>(hi * 16 + lo);
        in += 2;
    }
    // When nothing was decoded out equals the input length, so the block must have one byte beyond
    // len.
    url[out] = '\0';
    return out;
}

void* xrealloc(void* oldp, int, int newsize)
{
    return zek_realloc(oldp, newsize > 0 ? static_cast<size_t>(newsize) : 0);
}

void swap_2bytes(unsigned short* data)
{
    if (data != nullptr)
        *data = __builtin_bswap16(*data);
}

void swap_4bytes(unsigned long* data)
{
    if (data != nullptr)
        *data = __builtin_bswap32(static_cast<uint32_t>(*data));
}

void xpdudump(const char* text, const char* data, int len)
{
    if (ZEK_RELAXED_LOAD(xloglevel) <= LOG_INFO || data == nullptr || len <= 0)
        return;
    vbuf_t dump;
    // Each byte takes three characters, two digits and a space.
    vbuf_init3(&dump, len * 3 + 1, 0);
    for (int i = 0; i < len; i++) {
        char pair[4];
        std::snprintf(pair, sizeof(pair), "%02X ", static_cast<unsigned char>(data[i]));
        vbuf_append2(&dump, pair, 3);
    }
    if (text != nullptr)
        xlog(LOG_DEBUG, "%s: %s %s\n", "xpdudump", text, vbuf_tostring(&dump));
    else
        xlog(LOG_DEBUG, "%s: %s\n", "xpdudump", vbuf_tostring(&dump));
    vbuf_freeptr(&dump);
}

// Only prints; unlike checkarg it returns to the caller.
void fail_invalidoption(const char* command, const char* ptr)
{
    std::printf("Invalid option %s\n", ptr != nullptr ? ptr : "");
    std::printf("Run \"%s --help\" for more information on options.\n", command != nullptr ? command : "");
}

void checkarg(const char* option, int curarg, int maxarg)
{
    // With curarg 2 and maxarg 3 the option is the last word, so 3 < 3 fails and the program ends.
    if (curarg + 1 < maxarg)
        return;
    std::printf("Option %s requires an argument.\n", option != nullptr ? option : "");
    std::fflush(stdout);
    std::exit(1);
}

int stty_getwinsize(int* rows, int* cols)
{
    struct winsize ws {};
    int rc = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
    if (rc == 0) {
        if (rows != nullptr)
            *rows = ws.ws_row;
        if (cols != nullptr)
            *cols = ws.ws_col;
    }
    return rc;
}
