// Fuzz target of the PAP request decoder, entered as the PAP server enters
// it with a POST: the input's first line is the request's Content-Type
// ("application/xml" for a control document alone, or a multipart such as
// "multipart/related; boundary=b" for a push-message followed by its
// content), the rest its body (see posted.h). The PAP document is read,
// and a push's content part is classified and taken into the entry: an
// MMS to send, an MM1 indication, or SI, SL and provisioning XML compiled
// into a WAP push.
#include <cstdint>

#include "fuzz/posted.h"
#include "internet/mms/mmsin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zekfuzz::decode_posted(data, size, [](http_request_t* req, QE* qe, int* status) {
        return pap_decode(nullptr, req, qe, status);
    });
    return 0;
}
