/* Waiting for a text from a peer right after connecting: some message
 * centres and modems greet with a banner or prompt (a connector's WAITFOR)
 * before they accept the first operation.
 *
 * Conventions of this module:
 * - Bytes before and including the awaited text are consumed; later bytes
 *   stay buffered in the descriptor for the protocol.
 * - Only as many bytes as the text is long are kept while scanning, so a
 *   peer that talks much without ever sending the text costs no memory.
 */
#ifndef ZEK_SMSC_MWAIT_H
#define ZEK_SMSC_MWAIT_H

#include "base/io.h"
#include "base/mutex.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* 0 once text arrived on FD, -1 when the deadline passed (errno
 * ETIMEDOUT) or the line closed (errno ECONNRESET). An empty or NULL text
 * is there at once. */
int mwait_for_message(IoData* FD, const char* text, deadline_t* deadline);

ZEK_END_DECLS

#endif
