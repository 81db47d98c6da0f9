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

/* Tunables: plain C globals, under their documented names, that one
 * thread writes (a reload, a command-line option, a test) while every
 * thread reads them. The server reads and writes them only through these
 * relaxed atomic accesses: a reader sees a whole value, old or new, with
 * no ordering against other memory and no data race. For int-sized and
 * pointer variables. */
#define ZEK_RELAXED_LOAD(var) __atomic_load_n(&(var), __ATOMIC_RELAXED)
#define ZEK_RELAXED_STORE(var, value) __atomic_store_n(&(var), (value), __ATOMIC_RELAXED)

#endif
