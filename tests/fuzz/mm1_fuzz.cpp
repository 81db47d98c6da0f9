// Fuzz target of the MM1 decoder: any bytes are a PDU from a phone or an
// MMS centre. No read may leave the PDU; a decode either succeeds with
// status 128 or fails with 129 or 131 (the latter with a status text);
// a decoded message's body is read into parts and the entry the decoder
// filled is written back as a PDU.
#include <cstdint>
#include <vector>

#include "internet/mms/mms.h"
#include "internet/mms/mmsbody.h"
#include "internet/mms/mmsqe.h"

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
    /* A copy of exactly the PDU's size, so that the sanitizer sees a read
     * past its end. */
    std::vector<unsigned char> pdu(data, data + size);
    QE* qe = qe_create();
    vbuf_t text;
    vbuf_init0(&text);
    int status = 0;
    mms_t* mms = mms_decode(qe, pdu.data(), static_cast<int>(pdu.size()), &status, &text);
    if (mms != nullptr) {
        if (status != MMS_STATUS_OK)
            unstable();
        mms_parse_binarybody(mms);
        vbuf_t out;
        vbuf_init0(&out);
        mms_encode(&out, nullptr, qe, nullptr, nullptr, nullptr);
        if (vbuf_length(&out) < 2)
            unstable();
        vbuf_freeptr(&out);
        mms_destroy(mms);
    } else if (status == MMS_STATUS_FORMAT_CORRUPT ? vbuf_length(&text) == 0 : status != MMS_STATUS_UNSPECIFIED) {
        unstable();
    }
    vbuf_freeptr(&text);
    qe_free0(qe);
    return 0;
}
