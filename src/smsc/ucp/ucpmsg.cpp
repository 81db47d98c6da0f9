/*
 * Fills text buffers from times or string views, time stamps through one strftime helper.
 */
#include "smsc/ucp/ucpmsg.h"

#include <ctime>

void ucp_time_text(time_t t, const char* format, vbuf_t* out)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    vbuf_init(out);
    vbuf_append(out, text);
}

void ucp_set_text(vbuf_t* member, std::string_view text)
{
    vbuf_init(member);
    // A string_view need not end in a zero byte, hence the length.
    vbuf_append2(member, text.data(), static_cast<int>(text.size()));
}

void ucp_scts_text(time_t t, vbuf_t* out) { ucp_time_text(t, "%d%m%y%H%M%S", out); }
