/*
 * Frees a look-up's report entry after logging its MESSAGEIDIN, or an empty text without one; null
 * is ignored.
 */
#include "extension/hlrlookup.h"

#include "base/log.h"

void hlrlookup_reply(connectorchild_t*, QE* qe)
{
    if (qe == nullptr)
        return;
    xlog(LOG_DEBUG, "%s: no request waits for the look-up `%s'\n", "hlrlookup_reply",
         qe_option_get(qe, QE_KEY_MESSAGEIDIN) != nullptr ? qe_option_get(qe, QE_KEY_MESSAGEIDIN) : "");
    qe_free(qe);
}
