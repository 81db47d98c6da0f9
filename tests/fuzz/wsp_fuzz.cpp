// Fuzz target of the WSP push reader: any bytes are a push PDU from the
// network or a plug-in. No read may leave the PDU; a push that is read is
// dumped as XML and compiled back to WBXML.
#include <cstdint>
#include <vector>

#include "internet/wap/wbxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    /* The tables are built once, as at start-up, and read without a
     * lock by every read after. */
    static const bool tables = (wsp_init(), true);
    (void)tables;
    if (size > 65536)
        return 0;
    /* A buffer of exactly the PDU's size, so that the sanitizer sees a
     * read past its end. */
    std::vector<unsigned char> bytes(data, data + size);
    vbuf_t pdu;
    vbuf_init0(&pdu);
    vbuf_append2(&pdu, bytes.data(), static_cast<int>(bytes.size()));
    wsp_t* wsp = wsp_parse(&pdu);
    vbuf_freeptr(&pdu);
    if (wsp == nullptr)
        return 0;
    vbuf_t out;
    vbuf_init0(&out);
    wsp_dump(wsp, &out);
    vbuf_init(&out);
    wbxml_compile(wsp, &out);
    vbuf_freeptr(&out);
    wsp_free(wsp);
    return 0;
}
