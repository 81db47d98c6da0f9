#include "smsc/smscio.h"

#include <sys/time.h>

int smsc_read_exact(BUFF* fb, char* ptr, int len, const deadline_t* deadline)
{
    struct timeval span {};
    if (deadline)
        deadline_remains(deadline, &span);
    deadline_t current {};
    if (deadline)
        current = *deadline;
    int got = 0;
    while (got < len) {
        int r = xbreadt(fb, ptr + got, len - got, deadline ? &current : nullptr);
        if (r == -2)
            return -2;
        if (r <= 0)
            return got == 0 ? -1 : -2;
        got += r;
        if (deadline)
            deadline_init_usecs(span.tv_sec, span.tv_usec, &current);
    }
    return 0;
}
