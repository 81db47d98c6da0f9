// Fuzz target of the mail readers: the first byte picks the parser's flags
// and the rest is a mail, parsed as a MIME document and read as a header
// block from a connection, each field's value also read as an RFC 822
// date. No read may leave the text, every part of the tree must hold what
// its kind promises, and the searches must walk any tree the parser
// builds.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "internet/mime/mimemail.h"
#include "internet/mime/rfc822.h"

namespace {

[[noreturn]] void unstable()
{
    __builtin_trap();
}

constexpr int kFlags[] = {MIMEFLAG_8BIT, MIMEFLAG_GSM, MIMEFLAG_LATIN1, MIMEFLAG_UCS2, 0, MIMEFLAG_HEADERONLY};

void walk(const pbuf_t* parts, int depth)
{
    if (depth > MIME_MAXDEPTH + 1)
        unstable();
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto* p = static_cast<const mimepart_t*>(pbuf_getat(parts, i));
        if (!p || !p->content_type || (p->parts == nullptr) == (p->body == nullptr))
            unstable();
        if (p->parts)
            walk(p->parts, depth + 1);
    }
}

void read_headers(const uint8_t* data, size_t size)
{
    int fds[2];
    if (size > 60000 || pipe(fds) != 0)
        return;
    if (write(fds[1], data, size) != static_cast<ssize_t>(size))
        unstable();
    close(fds[1]);
    BUFF fb = {};
    fb.fd = fds[0];
    deadline_t deadline;
    deadline_init(10, &deadline);
    pbuf_t* list = rfc822_readheaders(&fb, &deadline);
    for (int i = 0; i < pbuf_size(list); i++) {
        auto* field = static_cast<rfc822_headerfield_t*>(pbuf_getat(list, i));
        if (!field->key)
            unstable();
        mm7_parsedate(field->value);
    }
    pbuf_free(list);
    close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    int flags = kFlags[data[0] % (sizeof kFlags / sizeof kFlags[0])];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    mimemail_t* mail = mime_parse(text.c_str(), static_cast<int>(text.size()), data[0] & 0x80 ? 16 : 0, flags,
                                  nullptr);
    if (mail) {
        walk(mail->parts, 0);
        mime_findsmil(mail->parts);
        mime_findpart(mail->parts, "smil");
        mime_countnamedleafs(mail->parts);
        if ((data[0] & 0x80) && vbuf_length(mail->body) > 16)
            unstable();
    }
    mimemail_free(mail);
    read_headers(data + 1, size - 1);
    return 0;
}
