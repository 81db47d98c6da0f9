// What the WAP push tests share: the bytes an encoder appends, and a push
// record freed with the test.
#pragma once

#include <functional>
#include <string>

#include "base/vbuf.h"
#include "internet/wap/wap.h"
#include "internet/wap/wbxml.h"

namespace waptest {

// What fill appends to an empty buffer.
inline std::string written(const std::function<void(vbuf_t*)>& fill)
{
    vbuf_t out;
    vbuf_init3(&out, 64, 0);
    fill(&out);
    std::string s(out.ptr != nullptr ? out.ptr : "", static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    return s;
}

// The push wsp_parsexml reads from xml; NULL when refused.
inline wsp_t* parse_push(const std::string& xml)
{
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append2(&b, xml.data(), static_cast<int>(xml.size()));
    wsp_t* w = wsp_parsexml(&b);
    vbuf_freeptr(&b);
    return w;
}

struct Push {
    wapdata_t* data;
    explicit Push(int pushtype, const char* href, int charcode = 0) : data(wapdata_create2(charcode))
    {
        data->pushtype = pushtype;
        vbuf_append(&data->href, href);
    }
    ~Push() { wapdata_free(data); }
    Push(const Push&) = delete;
    Push& operator=(const Push&) = delete;
    std::string pdu() const
    {
        return written([&](vbuf_t* b) { wap_composepush(b, data); });
    }
};

}  // namespace waptest
