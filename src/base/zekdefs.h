/* Definitions shared by every header of the system.
 *
 * The server's documented functions have C linkage and its records are
 * standard-layout structs: plug-in libraries and loadable protocol
 * drivers, which may be written in C, call the server's own functions by
 * name through the exported symbol table. Each header wraps its
 * declarations in ZEK_BEGIN_DECLS / ZEK_END_DECLS.
 */
#ifndef ZEK_BASE_ZEKDEFS_H
#define ZEK_BASE_ZEKDEFS_H

#ifdef __cplusplus
#define ZEK_BEGIN_DECLS extern "C" {
#define ZEK_END_DECLS }
#else
#define ZEK_BEGIN_DECLS
#define ZEK_END_DECLS
#endif

#endif
