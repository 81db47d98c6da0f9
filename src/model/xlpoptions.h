/* Scoped holders the XLP handlers build their replies in: an option set
 * and a text buffer, each released on every path. C++ only. */
#ifndef ZEK_EXTENSION_XLP_XLPOPTIONS_H
#define ZEK_EXTENSION_XLP_XLPOPTIONS_H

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
    ~Text() { vbuf_freeptr(&v); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
};

}  // namespace xlp

#endif

#endif
