/* Scoped holders of an option set and of a text buffer, each released on
 * every path: what handlers build requests, replies and entries in. C++
 * only. */
#ifndef ZEK_MODEL_XLPOPTIONS_H
#define ZEK_MODEL_XLPOPTIONS_H

#ifdef __cplusplus

#include "base/vbuf.h"
#include "model/xlp.h"

namespace xlp {

struct Options {
    xlp_oh_t oh;
    explicit Options(int size = 8) { xlp_oh_init(&oh, size); }
    ~Options() { xlp_oh_destroy(&oh); }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
};

struct Text {
    vbuf_t v;
    Text() { vbuf_init0(&v); }
    /* A copy of from. */
    explicit Text(const vbuf_t* from)
    {
        vbuf_init0(&v);
        vbuf_appendbuf(&v, from);
    }
    ~Text() { vbuf_freeptr(&v); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    /* The text, "" when empty. */
    const char* str() const { return vbuf_notnull(&v); }
    bool empty() const { return vbuf_length(&v) == 0; }
    /* The text, NULL when empty. */
    const char* or_null() { return empty() ? nullptr : vbuf_tostring(&v); }
};

}  // namespace xlp

#endif

#endif
