/* The version text and banner of the server: the release, the build id
 * and the build date, and the platform it runs on. The build id and date
 * are fixed when the server is built.
 */
#ifndef ZEK_BASE_VERSION_H
#define ZEK_BASE_VERSION_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* The release of this server, as given to version_get. */
#define ZEK_RELEASE "1.0.0"
/* The product name of the banner. */
#define ZEK_PRODUCTNAME "ZEKTRONA"
/* Room a version_get buffer must have; a longer release is cut so the
 * text always fits. */
#define VERSION_BUFSIZE 64

/* "Linux 64-bit, x86". */
const char* version_getos(void);
/* Writes "<relno>.<build id>/<build date>" into buf (at least
 * VERSION_BUFSIZE bytes) and returns buf. */
char* version_get(char* buf, const char* relno);
/* Prints the banner on standard output: the text "<product> <version>
 * (<platform>)" between two lines of "-" exactly as long as it. */
void version_info2(const char* productname, const char* relno);
/* The banner of this server, at the head of its help text. */
void version_info(void);

ZEK_END_DECLS

#endif
