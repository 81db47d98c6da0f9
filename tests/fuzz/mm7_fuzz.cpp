// Fuzz target of the MM7 request decoder, entered as the MM7 server enters
// it with a POST: the input's first line is the request's Content-Type
// (for example "multipart/related; boundary=m"), the rest its body, the
// SOAP envelope alone or with its attachments in a MIME multipart (see
// posted.h). The SOAP document and the MIME body are read, and the
// content the envelope names becomes the entry's MMS body.
#include <cstdint>

#include "base/mem.h"
#include "fuzz/posted.h"
#include "internet/mms/mmsin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char* version = nullptr;
    zekfuzz::decode_posted(data, size, [&version](http_request_t* req, QE* qe, int* status) {
        return mm7_decode(nullptr, req, qe, status, &version);
    });
    zek_free(version);
    return 0;
}
