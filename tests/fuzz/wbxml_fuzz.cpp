// Fuzz target of the WBXML reader and of the XML reader of push contents.
// The first input byte picks what reads the rest: even, a WBXML document
// (version, public identifier, character set, string table and element
// tree) as it follows the head of a WSP push; odd, the XML of an SI, SL or
// provisioning document as a PAP or XLP client sends it, which is compiled
// to WBXML. Neither reader may read outside its input or leak, and a
// document read from XML compiles to WBXML that reads back.
#include <cstdint>
#include <vector>

#include "base/log.h"
#include "base/vbuf.h"
#include "internet/wap/wbxml.h"

namespace {

[[noreturn]] void unstable() { __builtin_trap(); }

/* Version, public identifier, character set and an empty string table. */
constexpr int kHeadBytes = 4;

/* The document of len bytes at p read into a new push; NULL when the
 * reader refuses it. */
wsp_t* read_wbxml(const unsigned char* p, int len)
{
    wsp_t* wsp = wsp_create();
    wsp_parseinfo_t info = {};
    info.wsp = wsp;
    vbuf_init0(&info.stringtable);
    int result = -1;
    wbxml_parse(&info, p, len, &result);
    vbuf_freeptr(&info.stringtable);
    if (result != 0) {
        wsp_free(wsp);
        return nullptr;
    }
    return wsp;
}

/* The push compiled and read again. Elements the push's table does not
 * know are left out, so a document may compile to its head alone, which
 * holds nothing to read; otherwise a push read from XML must read back.
 * A push read from WBXML may hold OPAQUE values with NUL bytes, which
 * the compiler writes as inline strings: those need not read back. */
void compile_and_read_back(const wsp_t* wsp, bool from_xml)
{
    vbuf_t doc;
    vbuf_init0(&doc);
    wbxml_compile(wsp, &doc);
    if (vbuf_length(&doc) > kHeadBytes) {
        wsp_t* again = read_wbxml(reinterpret_cast<const unsigned char*>(vbuf_notnull(&doc)), vbuf_length(&doc));
        if (again == nullptr && from_xml)
            unstable();
        wsp_free(again);
    }
    vbuf_freeptr(&doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        vbuf_init_cache();
        wsp_init();
        ZEK_RELAXED_STORE(xloglevel, LOG_CRITICAL);
        return true;
    }();
    (void)ready;
    if (size < 1 || size > 65536)
        return 0;
    /* A copy of exactly the document's size, so that the sanitizer sees a
     * read past its end. */
    std::vector<unsigned char> bytes(data + 1, data + size);
    wsp_t* wsp = nullptr;
    bool from_xml = (data[0] & 1) != 0;
    if (!from_xml) {
        wsp = read_wbxml(bytes.data(), static_cast<int>(bytes.size()));
    } else {
        vbuf_t xml;
        vbuf_init0(&xml);
        vbuf_append2(&xml, bytes.data(), static_cast<int>(bytes.size()));
        wsp = wsp_parsexml(&xml);
        vbuf_freeptr(&xml);
    }
    if (wsp == nullptr)
        return 0;
    vbuf_t dump;
    vbuf_init0(&dump);
    wsp_dump(wsp, &dump);
    vbuf_freeptr(&dump);
    compile_and_read_back(wsp, from_xml);
    wsp_free(wsp);
    return 0;
}
