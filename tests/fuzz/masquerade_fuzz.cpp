// Fuzz target of address unmasking: the first five bytes are the key, the
// rest is a masked text from outside. Unmasking must never read or write
// outside its buffers, and what it accepts must mask back to the same
// text.
#include <cstdint>
#include <cstring>
#include <string>

#include "road/roadmasquerade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < MASQ_KEY_LENGTH)
        return 0;
    char key[MASQ_KEY_LENGTH + 1];
    std::memcpy(key, data, MASQ_KEY_LENGTH);
    key[MASQ_KEY_LENGTH] = '\0';
    std::string masked(reinterpret_cast<const char*>(data + MASQ_KEY_LENGTH), size - MASQ_KEY_LENGTH);
    char out[256];
    int outsize = static_cast<int>(1 + data[0] % sizeof out);
    if (demasquerade(key, masked.data(), static_cast<int>(masked.size()), out, &outsize) != 0)
        return 0;
    char again[512];
    int againsize = sizeof again;
    if (masquerade(key, out, outsize, again, &againsize) != 0 ||
        std::string(again, static_cast<size_t>(againsize)) != masked)
        __builtin_trap();
    return 0;
}
