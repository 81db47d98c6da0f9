// Fuzz target of the MMS multipart body reader: any bytes are the body of
// a received MMS. No read may leave the body, every part read holds its
// data, and the parts written back read as the same number of parts.
#include <cstdint>
#include <vector>

#include "internet/mms/mms.h"
#include "internet/mms/mmsbody.h"
#include "internet/wap/wap.h"

namespace {

[[noreturn]] void unstable()
{
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    mms_t* mms = mms_create();
    vbuf_append2(mms->body->body, data, static_cast<int>(size));
    mms_parse_binarybody(mms);
    int n = pbuf_size(mms->body->parts);
    vbuf_t again;
    vbuf_init0(&again);
    wap_encode_uintvar_integer(&again, static_cast<unsigned>(n));
    for (int i = 0; i < n; i++) {
        auto* part = static_cast<mimepart_t*>(pbuf_getat(mms->body->parts, i));
        if (part->body == nullptr)
            unstable();
        mms_append_part(&again, vbuf_notnull(part->body), vbuf_length(part->body), part->name, part->content_type);
    }
    mms_t* copy = mms_create();
    vbuf_appendbuf(copy->body->body, &again);
    mms_parse_binarybody(copy);
    if (pbuf_size(copy->body->parts) != n)
        unstable();
    vbuf_freeptr(&again);
    mms_destroy(copy);
    mms_destroy(mms);
    return 0;
}
