/*
 * Reads fixed-length pieces from a connection and sends finished frames, either straight to the
 * descriptor or as pending operations of the instance. smsc_hand_over chooses between the two by
 * the thread's state and uses smsc_write_now for the direct way.
 */
#include "smsc/smscio.h"

#include <sys/time.h>

#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"

int smsc_read_exact(BUFF* fb, char* ptr, int len, const deadline_t* deadline)
{
    // The span is taken once, before the first read, so a later restart gets the full time rather
    // than what is left.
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
        // With a span of 5 seconds and 16 octets wanted, 10 arriving after 4 seconds start a new 5
        // seconds for the last 6.
        if (deadline)
            deadline_init_usecs(span.tv_sec, span.tv_usec, &current);
    }
    return 0;
}

int smsc_write_now(connectorchild_t* cc, const char* octets, int len)
{
    /* An answer may quote ids this thread drew without waiting for the
     * counter to cover them; none leaves before it does. */
    connector_await_deferred();
    return fd_write(cc->FD, octets, len) == 0 ? 0 : -2;
}

int smsc_hand_over(connectorthread_t* ct, int flags, int trn, unsigned long operation, qepdu_t* qepdu,
                   const char* octets, int len)
{
    if (ct->state == ZEKTHREADSTATE_NULL)
        return smsc_write_now(ct->cc, octets, len);
    oppending_t* pending = oppending_create(flags, trn, operation, qepdu);
    vbuf_append2(&pending->vbuf, octets, len);
    return ct_add_pending(ct, pending);
}

void smsc_pdulog_secret(vbuf_t* out, const char* name)
{
    vbuf_append(out, " ");
    vbuf_append(out, name);
    vbuf_append(out, ":****");
}
