// Fuzz target of the EEI reader: the input is one message as a server
// process sends it. The reader may refuse it but must not read outside it,
// allocate by what it declares, or fail to release what it built; a
// message it reads must encode again and read back to the same bytes.
#include <cstdint>
#include <cstring>

#include "base/mem.h"
#include "extension/eei/eeidata.h"

namespace {

[[noreturn]] void unstable() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    eei_data_t* d = eei_deserialize(data, size);
    if (d == nullptr)
        return 0;
    size_t len = 0;
    uint8_t* bytes = eei_serialize(d, &len);
    if (bytes != nullptr) {
        eei_data_t* again = eei_deserialize(bytes, len);
        if (again == nullptr)
            unstable();
        size_t len2 = 0;
        uint8_t* bytes2 = eei_serialize(again, &len2);
        if (bytes2 == nullptr || len2 != len || std::memcmp(bytes, bytes2, len) != 0)
            unstable();
        zek_free(bytes2);
        eei_data_free(again);
        zek_free(bytes);
    }
    eei_data_free(d);
    return 0;
}
