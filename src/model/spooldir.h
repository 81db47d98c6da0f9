/* The spool directory: where the stores keep their files. Its place comes
 * from the configuration (SPOOLDIR), relative to the installation
 * directory unless absolute; it is made and proved writable at start.
 */
#ifndef ZEK_MODEL_SPOOLDIR_H
#define ZEK_MODEL_SPOOLDIR_H

#include "base/zekdefs.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

/* The server's spool directory, set at start from spooldir_init and read
 * by every store. */
extern char* spooldir;

/* The spool directory of dc3 (created with mode 0700 when missing), as a
 * new string to free with zek_free; NULL, after an error line, when it
 * cannot be created or written. */
char* spooldir_init(dynconf3_t* dc3);

ZEK_END_DECLS

#endif
