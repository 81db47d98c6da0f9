/* MMS messages: the record of one MMS with its body parts, ids, sender
 * and recipients, shared by the MM1, MM7 and EAIF interfaces.
 *
 * Until the MMS code exists only the release of a queue entry's MMS data
 * is here; nothing creates an MMS record yet.
 */
#ifndef ZEK_INTERNET_MMSTYPE_H
#define ZEK_INTERNET_MMSTYPE_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct mms_t mms_t;

/* Releases the record and everything it holds; NULL is ignored. A queue
 * entry releases its MMS data with it (installed by internet_install). */
void mms_destroy(mms_t* mms);

ZEK_END_DECLS

#endif
