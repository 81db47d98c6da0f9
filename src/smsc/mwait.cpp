/*
 * Reads a connection byte by byte until the last bytes received equal the awaited text, the
 * deadline passes or the line closes.
 */
#include "smsc/mwait.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"

int mwait_for_message(IoData* FD, const char* text, deadline_t* deadline)
{
    if (text == nullptr || *text == '\0')
        return 0;
    std::string_view wanted(text);
    BUFF* fb = fd_fb_get(FD);
    if (fb == nullptr) {
        errno = ECONNRESET;
        return -1;
    }
    std::string tail;
    int rc = -1;
    for (;;) {
        char byte;
        int n = xbreadt(fb, &byte, 1, deadline);
        if (n != 1) {
            errno = n == -2 ? ECONNRESET : ETIMEDOUT;
            break;
        }
        tail.push_back(byte);
        // The tail slides instead of starting over, so overlapping beginnings are found: waiting
        // for "OK", the input "OOK" leaves "OK" after the third byte.
        if (tail.size() > wanted.size())
            tail.erase(0, tail.size() - wanted.size());
        if (tail == wanted) {
            xlog(LOG_DEBUG, "%s: Got `%s'\n", __func__, text);
            rc = 0;
            break;
        }
    }
    fd_fb_release(FD, fb);
    return rc;
}
