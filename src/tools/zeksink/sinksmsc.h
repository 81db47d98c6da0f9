/* The message-centre dialogues of zeksink: UCP, CIMD2 and SMPP, each
 * serving one accepted connection until it ends; 0. */
#ifndef ZEK_TOOLS_ZEKSINK_SINKSMSC_H
#define ZEK_TOOLS_ZEKSINK_SINKSMSC_H

#include "base/zekdefs.h"
#include "tools/zeksink/sinkwriter.h"

ZEK_BEGIN_DECLS

int ucp_dialog(sink_t* sink);
int cimd2_dialog(sink_t* sink);
int smpp_dialog(sink_t* sink);

ZEK_END_DECLS

#endif
