/* Definitions shared by every header of the system.
 *
 * The server's documented functions have C linkage and its records are
 * standard-layout structs: plug-in libraries and loadable protocol
 * drivers, which may be written in C, call the server's own functions by
 * name through the exported symbol table. Each header wraps its
 * declarations in ZEK_BEGIN_DECLS / ZEK_END_DECLS.
 *
 * The suffixes of function names, read the same way in every module:
 * - 2: the value comes as bytes and a length (vbuf_append2,
 *   xlp_option_add2, storage_packbuf2); the name without the 2 takes a
 *   NUL-terminated string. Where a function says so, a negative length
 *   means the length of the string. A few older calls use 2 for their
 *   second form instead (mutex_create2, list_create2, qe_free2).
 * - buf, vbuf: the value comes as a vbuf_t (vbuf_appendbuf,
 *   xlp_option_addbuf, storage_packvbuf), read from its contents and its
 *   length, so it may hold zero bytes. vbuf_initbuf and vbuf_createbuf
 *   are the exceptions: they take caller storage and a string.
 * - _init0: sets up a record embedded in another one from memory that
 *   holds nothing yet (vbuf_init0); _init3 the same with sizes. The plain
 *   _init of a record that is already set up is no set-up: vbuf_init only
 *   empties a buffer.
 * - _create, _create0: a new record on the heap (empty for _create0),
 *   released by the module's _free or _destroy; _freeptr releases what an
 *   embedded record holds and leaves the record itself to its owner.
 * - add0, replace0: the caller hands over a record it made; the holder
 *   owns it afterwards. get0: the first present entry.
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
/* A state word that writers change under a lock and readers read without
 * it: a reader that sees a new value also sees what its writer wrote
 * before it, as it would through the lock. */
#define ZEK_ACQUIRE_LOAD(var) __atomic_load_n(&(var), __ATOMIC_ACQUIRE)
#define ZEK_RELEASE_STORE(var, value) __atomic_store_n(&(var), (value), __ATOMIC_RELEASE)

#endif
