// Fuzz target of the modem result reader: the input is what a modem
// writes on its line. The reader must stay inside the input, keep the
// result text and the remote identifier terminated within their fields,
// and classify the result as one of the known codes (or none).
#include <cstdint>
#include <cstring>
#include <string>

#include "base/io.h"
#include "smsc/modem/modem.h"

namespace {

bool known(int code)
{
    return code == -1 || (code >= 0 && code <= 9) || code == 17 || code == 18 || code == 19;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static IoData* FD = fd_create();
    std::string input(reinterpret_cast<const char*>(data), size);
    deadline_t deadline;
    deadline_init(0, &deadline);
    mread_message_buf(FD, input.data(), static_cast<int>(input.size()), &deadline);
    if (std::memchr(FD->msgtxt, '\0', sizeof FD->msgtxt) == nullptr || !known(FD->message))
        __builtin_trap();
    msg_parse(FD, input.c_str());
    if (std::memchr(FD->remote_id, '\0', sizeof FD->remote_id) == nullptr || !known(FD->message))
        __builtin_trap();
    return 0;
}
