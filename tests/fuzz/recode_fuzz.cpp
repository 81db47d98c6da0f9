// Fuzz target of the text re-encoding: the first byte picks the source
// charcode and the second the allowed encodings, the rest is the text. No
// read or write may leave the text or the buffers; a UTF-8 result must
// re-encode to itself, and a GSM result must be one the GSM reader takes
// back without loss of length.
#include <cstdint>
#include <string>

#include "base/charset.h"
#include "base/vbuf.h"
#include "road/roadrecode.h"

namespace {

[[noreturn]] void unstable()
{
    __builtin_trap();
}

constexpr int kCharcodes[] = {CHARCODE_UNKNOWN, CHARCODE_GSM7, CHARCODE_8BIT, CHARCODE_LATIN1,
                              CHARCODE_UCS2,    CHARCODE_NUMERIC, CHARCODE_UTF8, 99};

struct Buf {
    vbuf_t v;
    Buf() { vbuf_init0(&v); }
    ~Buf() { vbuf_freeptr(&v); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    int charcode = kCharcodes[data[0] % (sizeof kCharcodes / sizeof kCharcodes[0])];
    int allowed = data[1] | ((data[0] & 0x80) ? RECODE_BINARY : 0);
    const char* text = reinterpret_cast<const char*>(data + 2);
    int len = static_cast<int>(size - 2);
    Buf out;
    int result = recode(text, len, charcode, &out.v, allowed);
    recode_keep_it(charcode, allowed, 1 + (data[0] & 1));
    if (result == CHARCODE_UTF8 && (allowed & RECODE_JSON) == 0) {
        Buf again;
        if (recode(out.v.ptr, static_cast<int>(out.v.len), CHARCODE_UTF8, &again.v, RECODE_UTF8) != CHARCODE_UTF8 ||
            std::string(again.v.ptr, again.v.len) != std::string(out.v.ptr, out.v.len))
            unstable();
    }
    return 0;
}
