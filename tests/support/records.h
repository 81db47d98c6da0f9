/* Holders the tests build and read the drivers' records with: a text
 * buffer, and an operation record with the receive storage it reads
 * into, each released when it goes out of scope; and the conversions
 * between a buffer and a std::string. */
#ifndef ZEK_TESTS_SUPPORT_RECORDS_H
#define ZEK_TESTS_SUPPORT_RECORDS_H

#include <cstddef>
#include <string>

#include "base/vbuf.h"

namespace zektest {

/* The bytes of a buffer ("" when it holds none). */
inline std::string str(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

/* Makes b hold exactly text. */
inline void set(vbuf_t* b, const std::string& text)
{
    vbuf_init(b);
    vbuf_append2(b, text.data(), static_cast<int>(text.size()));
}

struct Buf {
    vbuf_t v;
    Buf() { vbuf_init0(&v); }
    ~Buf() { vbuf_freeptr(&v); }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    std::string str() const { return zektest::str(&v); }
};

/* A driver's operation record over Size bytes of its own storage, set up
 * by Init (record, storage, size) and released by Clear. */
template <typename Record, size_t Size, auto Init, auto Clear>
struct OpRecord {
    char buf[Size];
    Record op;
    OpRecord() { Init(&op, buf, sizeof buf); }
    ~OpRecord() { Clear(&op); }
    OpRecord(const OpRecord&) = delete;
    OpRecord& operator=(const OpRecord&) = delete;
};

}  // namespace zektest

#endif
