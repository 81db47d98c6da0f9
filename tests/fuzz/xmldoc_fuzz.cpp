// Fuzz target of the XML document reader: any bytes are an MM7, PAP, SI or
// SL document from a client or a peer. No read may leave the text, loop
// without bound or leak what it built; the caller's release rules free
// everything.
#include <cstdint>
#include <vector>

#include "base/mem.h"
#include "internet/mms/mm7.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    std::vector<char> text(data, data + size);
    QE* qe = qe_create();
    parseinfo_t info{};
    info.qe = qe;
    info.papstatus = 1000;
    mms_parse_xml(text.data(), static_cast<int>(text.size()), &info);
    for (char* owned : {info.dlrurl, info.href, info.transactionid, info.messageid, info.contentid,
                        info.contentname, info.statustext, info.pushid, info.supportedversions, info.mm7version})
        zek_free(owned);
    mms_destroy(info.mms);
    qe_free0(qe);
    return 0;
}
