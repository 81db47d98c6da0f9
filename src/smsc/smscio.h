/* Connection reads and writes, and the PDU log's hiding of secrets, that
 * the message-centre protocol drivers share.
 *
 * A frame of a binary protocol arrives in pieces over TCP; a peer that is
 * slow but still sending must not be taken for one that went silent. A
 * frame a driver built goes to the instance's sender, which writes it
 * from the writer thread within the send window; a view without state
 * (no running instance) writes it at once.
 */
#ifndef ZEK_SMSC_SMSCIO_H
#define ZEK_SMSC_SMSCIO_H

#include "base/io.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"

ZEK_BEGIN_DECLS

/* Reads exactly len octets into ptr. The deadline runs from the call; each
 * time octets arrive it starts again with the span it had at the call, so
 * only a silence as long as that span ends the read. A NULL deadline takes
 * only what is buffered or readable now. Results: 0 all octets read; -1
 * none arrived before the deadline; -2 some but not all arrived, or the
 * connection closed or broke. */
int smsc_read_exact(BUFF* fb, char* ptr, int len, const deadline_t* deadline);

/* Writes len octets to the instance's connection now: 0, or -2 when the
 * connection is gone. */
int smsc_write_now(connectorchild_t* cc, const char* octets, int len);
/* Hands one encoded frame over: with the view in a state, to the
 * instance's sender (ct_add_pending) with the pending flags (OP_FLAG_*),
 * transaction number, operation and part (may be NULL); without, written
 * at once. The sender's result, or smsc_write_now's. */
int smsc_hand_over(connectorthread_t* ct, int flags, int trn, unsigned long operation, qepdu_t* qepdu,
                   const char* octets, int len);

/* Appends a PDU log field whose value is a secret (a password): a blank,
 * the name and ":****", whatever the value. */
void smsc_pdulog_secret(vbuf_t* out, const char* name);

ZEK_END_DECLS

#endif
