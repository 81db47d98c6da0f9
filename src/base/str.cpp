/*
 * Copies, trims, splits and compares C strings, and saves files by writing a new one and renaming
 * it into place. The string helpers allocate nothing: callers provide buffers that are large
 * enough, and skip_space and xsgetword return pointers into their input. vbuf_save passes its
 * bytes to xsave, which relies on write_all and remove_file.
 */
#include "base/str.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/log.h"
#include "base/mem.h"

namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/* Removes a file; that it is not there is no error. */
int remove_file(const char* path)
{
    if (::unlink(path) == 0 || errno == ENOENT)
        return 0;
    xlog(LOG_DEBUG2, "%s: cannot remove %s: %s\n", __func__, path, std::strerror(errno));
    return -1;
}

bool write_all(int fd, const char* p, size_t len)
{
    // write may take just part of the bytes, so the loop goes on from where the last call stopped.
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

const char* xgetnotnull(const char* s) { return s ? s : ""; }

void xtolower(const char* src, char* dst)
{
    if (!dst)
        return;
    if (!src) {
        *dst = '\0';
        return;
    }
    // The cast is needed because tolower is undefined for most negative values. The terminator is
    // copied too and ends the loop, so dst needs strlen(src) + 1 bytes.
    while ((*dst++ = static_cast<char>(std::tolower(static_cast<unsigned char>(*src++)))))
        ;
}

void xtoupper(const char* src, char* dst)
{
    if (!dst)
        return;
    if (!src) {
        *dst = '\0';
        return;
    }
    while ((*dst++ = static_cast<char>(std::toupper(static_cast<unsigned char>(*src++)))))
        ;
}

void xtrim(const char* src, char* dst)
{
    if (!dst)
        return;
    if (!src) {
        *dst = '\0';
        return;
    }
    while (is_space(static_cast<unsigned char>(*src)))
        src++;
    size_t n = std::strlen(src);
    while (n > 0 && is_space(static_cast<unsigned char>(src[n - 1])))
        n--;
    // memmove allows dst to be src. Text of nothing but white space has n = 0 and becomes empty.
    std::memmove(dst, src, n);
    dst[n] = '\0';
}

void left_justify(char* s)
{
    if (!s)
        return;
    char* p = s;
    while (*p == ' ')
        p++;
    size_t n = std::strlen(p);
    while (n > 0 && p[n - 1] == ' ')
        n--;
    std::memmove(s, p, n);
    s[n] = '\0';
}

char* skip_space(const char* s)
{
    if (!s)
        return nullptr;
    while (is_space(static_cast<unsigned char>(*s)))
        s++;
    return const_cast<char*>(s);
}

// stop is exclusive: " ab " with 0 and 4 gives 1 and 3. An all-blank range ends with start equal
// to stop.
void xstrclean(const char* text, int start, int stop, int* newstart, int* newstop)
{
    while (start < stop && is_space(static_cast<unsigned char>(text[start])))
        start++;
    while (stop > start && is_space(static_cast<unsigned char>(text[stop - 1])))
        stop--;
    if (newstart)
        *newstart = start;
    if (newstop)
        *newstop = stop;
}

// "a,b" split at a comma puts "a" into buf and returns "b"; the last word returns null. With no
// separator the whole of s is copied, so buf must have room for it.
char* xsgetword(const char* s, int c, char* buf)
{
    if (!s || !buf)
        return nullptr;
    const char* hit = std::strchr(s, c);
    size_t n = hit ? static_cast<size_t>(hit - s) : std::strlen(s);
    std::memcpy(buf, s, n);
    buf[n] = '\0';
    return hit ? const_cast<char*>(hit + 1) : nullptr;
}

// "5-10" gives 5 and 10, "7" gives 7 and 7, "-9" gives 0 and 9. Base 0 also reads hexadecimal, so
// "0x10" is 16.
void xparse_range(const char* text, int* low, int* high)
{
    int lo = 0, hi = 0;
    if (text) {
        const char* minus = std::strchr(text, '-');
        lo = static_cast<int>(std::strtol(text, nullptr, 0));
        hi = minus ? static_cast<int>(std::strtol(minus + 1, nullptr, 0)) : lo;
        if (minus == text)
            lo = 0;
    }
    if (low)
        *low = lo;
    if (high)
        *high = hi;
}

int string_equals(const char* text, const char* s, int len)
{
    if (!text || !s || len < 0)
        return 0;
    return std::strlen(s) == static_cast<size_t>(len) && std::strncmp(text, s, static_cast<size_t>(len)) == 0;
}

int string_compare(const char* s, const char* other)
{
    if (!s || !other)
        return 0;
    return std::strcmp(s, other) == 0;
}

int string_ends_with(const char* s, const char* suffix)
{
    if (!s || !suffix)
        return 0;
    size_t n = std::strlen(s), m = std::strlen(suffix);
    return n > m && std::memcmp(s + n - m, suffix, m) == 0;
}

int xsave(const char* name, const void* bytes, size_t len)
{
    // 4091 characters, a four-character suffix and the terminator fill the 4096 bytes exactly.
    if (!name || std::strlen(name) > 4095 - 4)
        return -1;
    char newname[4096], oldname[4096];
    std::snprintf(newname, sizeof newname, "%s.new", name);
    std::snprintf(oldname, sizeof oldname, "%s.old", name);

    int fd = ::open(newname, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    /* The new contents must be on disk before they replace the old file,
     * or a crash right after the rename could leave an empty file. */
    bool ok = write_all(fd, static_cast<const char*>(bytes), len) && ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even when writing failed.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        remove_file(newname);
        return -1;
    }
    if (remove_file(oldname) != 0) {
        remove_file(newname);
        return -1;
    }
    // ENOENT is normal here: on a first save there is no file to set aside.
    if (::rename(name, oldname) != 0 && errno != ENOENT) {
        remove_file(newname);
        return -1;
    }
    // If this fails, the previous file is moved back from its .old name, which is why that copy is
    // deleted last.
    if (::rename(newname, name) != 0) {
        ::rename(oldname, name);
        remove_file(newname);
        return -1;
    }
    remove_file(oldname);
    return 0;
}

int vbuf_save(const vbuf_t* b, const char* name)
{
    if (!b)
        return -1;
    return xsave(name, b->ptr ? b->ptr : "", b->len);
}
