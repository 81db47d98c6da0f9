/*
 * Turns single record values into XML field lines in a buffer and flushes that buffer to a file.
 * Times go through the integer writer, and strings and vbufs through persist_appendxml_bytes,
 * which chooses between character data and hexadecimal.
 */
#include "store/xmlfields.h"

#include <cstdio>
#include <cstring>

#include "model/queuetype.h"

namespace {

void open_field(vbuf_t* buf, const char* name, bool hex)
{
    vbuf_append(buf, " <");
    vbuf_append(buf, name);
    vbuf_append(buf, hex ? " encoding='hex'>" : ">");
}

void close_field(vbuf_t* buf, const char* name)
{
    vbuf_append(buf, "</");
    vbuf_append(buf, name);
    vbuf_append(buf, ">\n");
}

void append_hex_field(vbuf_t* buf, const char* name, const void* bytes, int len)
{
    open_field(buf, name, true);
    vbuf_appendhex2(buf, bytes, len);
    close_field(buf, name);
}

} // namespace

void persist_appendxml_int(vbuf_t* buf, const char* name, int64_t value)
{
    if (value == 0)
        return;
    open_field(buf, name, false);
    vbuf_appendint64(buf, value);
    close_field(buf, name);
}

void persist_appendxml_time(vbuf_t* buf, const char* name, time_t value)
{
    persist_appendxml_int(buf, name, static_cast<int64_t>(value));
}

void persist_appendxml_bytes(vbuf_t* buf, const char* name, const void* text, int len)
{
    if (text == nullptr || len <= 0)
        return;
    // One byte decides for the whole value: "a", 0x01, "b" is written entirely in hexadecimal as
    // 610162, never as a mix of both forms.
    if (xml_text_needs_hex(static_cast<const char*>(text), len) != 0) {
        append_hex_field(buf, name, text, len);
        return;
    }
    open_field(buf, name, false);
    vbuf_appendcdata2(buf, text, len);
    close_field(buf, name);
}

void persist_appendxml_string(vbuf_t* buf, const char* name, const char* text)
{
    if (text != nullptr)
        persist_appendxml_bytes(buf, name, text, static_cast<int>(std::strlen(text)));
}

void persist_appendxml_vbuf(vbuf_t* buf, const char* name, const vbuf_t* vbuf)
{
    if (vbuf != nullptr)
        persist_appendxml_bytes(buf, name, vbuf_tostring(vbuf), vbuf_length(vbuf));
}

void persist_appendxml_vbuf_hex(vbuf_t* buf, const char* name, const vbuf_t* vbuf)
{
    // There is no NULL test here, unlike in persist_appendxml_vbuf, so callers pass an existing
    // vbuf.
    if (vbuf_length(vbuf) > 0)
        append_hex_field(buf, name, vbuf_tostring(vbuf), vbuf_length(vbuf));
}

int persist_writexml(FILE* fp, vbuf_t* buf)
{
    size_t n = static_cast<size_t>(vbuf_length(buf));
    // An empty buffer counts as written. A short write gives -1, but the buffer is emptied all the
    // same, so the next record does not carry this one along.
    int r = n == 0 || std::fwrite(vbuf_tostring(buf), 1, n, fp) == n ? 0 : -1;
    vbuf_init(buf);
    return r;
}
