/*
 * Wraps the C library's heap and builds both string copiers on the same wrapper, so their results
 * are released with zek_free.
 */
#include "base/mem.h"

#include <cstdlib>
#include <cstring>

void* zek_malloc(size_t size) { return std::malloc(size); }

void* zek_calloc(size_t count, size_t size) { return std::calloc(count, size); }

void* zek_realloc(void* block, size_t size) { return std::realloc(block, size); }

void zek_free(void* block) { std::free(block); }

char* xstrdup(const char* s)
{
    if (!s)
        return nullptr;
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(zek_malloc(n));
    std::memcpy(p, s, n);
    return p;
}

char* xstrndup(const char* bytes, size_t len)
{
    char* p = static_cast<char*>(zek_malloc(len + 1));
    // With NULL bytes the first len bytes stay uninitialised.
    if (bytes)
        std::memcpy(p, bytes, len);
    p[len] = '\0';
    return p;
}
