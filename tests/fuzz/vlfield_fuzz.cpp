// Fuzz target of the node protocol's field reader: the input is one
// message after its op byte. Every field is read as the node reads it:
// "me" and "peer" values split into URL and info, "credit" values merged
// into a counter store, "encrypted_data" opened with a fixed key and its
// fields read once more. Nothing may read outside the input.
#include <cstdint>
#include <cstring>

#include "routing/vlcounter.h"
#include "routing/vlfield.h"

namespace {

const unsigned char kKey[VL_AES_KEY_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void read_fields(const unsigned char* body, size_t len, vl_pns_t* pns, bool inner)
{
    size_t pos = 0;
    uint32_t no = 0;
    unsigned char iv[VL_AES_IV_BYTES] = {};
    vbuf_t value, url, fields;
    vbuf_init0(&value);
    vbuf_init0(&url);
    vbuf_init0(&fields);
    while (vl_parse_field(body, &pos, len, &no, &value) == 0) {
        size_t rest = 0;
        const auto* v = reinterpret_cast<const unsigned char*>(value.ptr);
        size_t vlen = static_cast<size_t>(vbuf_length(&value));
        if ((no == VL_FIELD_ME || no == VL_FIELD_PEER) && vl_split_peer_field(&value, &url, &rest) == 0) {
            vl_peer_info_t info;
            vl_peer_info_init(&info, vbuf_tostring(&url));
            vl_peer_update_from_field(&info, v + rest, vlen - rest, no == VL_FIELD_PEER);
            vl_peer_info_clear(&info);
        } else if (no == VL_FIELD_CREDIT) {
            vl_pns_merge(pns, 2, 1, v, vlen, nullptr, nullptr);
        } else if (no == VL_FIELD_AES_INIT_VECTOR && vlen == VL_AES_IV_BYTES) {
            std::memcpy(iv, v, VL_AES_IV_BYTES);
        } else if (no == VL_FIELD_ENCRYPTED_DATA && !inner && vl_open_inner(kKey, iv, &value, &fields) == 0) {
            read_fields(reinterpret_cast<const unsigned char*>(fields.ptr),
                        static_cast<size_t>(vbuf_length(&fields)), pns, true);
        }
    }
    vbuf_freeptr(&value);
    vbuf_freeptr(&url);
    vbuf_freeptr(&fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vl_pns_t* pns = vl_pns_create();
    read_fields(data, size, pns, false);
    vl_pns_free(pns);
    return 0;
}
