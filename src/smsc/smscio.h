/* Connection reads that the message-centre protocol drivers share.
 *
 * A frame of a binary protocol arrives in pieces over TCP; a peer that is
 * slow but still sending must not be taken for one that went silent.
 */
#ifndef ZEK_SMSC_SMSCIO_H
#define ZEK_SMSC_SMSCIO_H

#include "base/io.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Reads exactly len octets into ptr. The deadline runs from the call; each
 * time octets arrive it starts again with the span it had at the call, so
 * only a silence as long as that span ends the read. A NULL deadline takes
 * only what is buffered or readable now. Results: 0 all octets read; -1
 * none arrived before the deadline; -2 some but not all arrived, or the
 * connection closed or broke. */
int smsc_read_exact(BUFF* fb, char* ptr, int len, const deadline_t* deadline);

ZEK_END_DECLS

#endif
