/* The SMSC time-stamp store: hands out the time stamps (whole seconds)
 * with which the UCP driver answers accepted messages, so that two
 * messages to the same destination never get the same stamp: the current
 * time, or one second after the destination's last stamp when that would
 * otherwise repeat or go back.
 *
 * It lives in memory only, in parts chosen by a hash of the destination:
 * each part a map from destination to its last stamp and a trim list
 * ordered by stamp (then destination), both under the part's lock, so the
 * check of the last stamp and the entry of the new one are one step for a
 * destination, and sessions stamping other destinations rarely wait. A destination is remembered until its stamp is two
 * seconds old; the main loop trims every pass. BACKEND_SCTS "TC" (the
 * default) and "LEVELDB" select this same store.
 *
 * Conventions of this module:
 * - The store is one constant table of operations chosen by
 *   scts_db_setbackend at start-up; the wrappers answer 0 or nothing for
 *   an empty slot.
 */
#ifndef ZEK_STORE_SCTSDB_H
#define ZEK_STORE_SCTSDB_H

#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "store/backend.h"

ZEK_BEGIN_DECLS

/* Seconds a stamp is remembered. */
#define SCTS_KEEP_SECS 2

/* One remembered stamp; the destination's text follows the record. */
typedef struct sctsentry_t {
    time_t scts;
    int len; /* bytes of the destination, without the terminating zero */
} sctsentry_t;

typedef struct scts_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    time_t (*stamp_for)(const vbuf_t* destaddr, time_t now);
    void (*trim)(void);
    void (*clear)(void);
} scts_db_ops_t;

extern const scts_db_ops_t scts_tc_ops;
extern const scts_db_ops_t* scts_backend;

/* TC and LEVELDB keep the in-memory store; any other value is logged and
 * changes nothing. */
void scts_db_setbackend(backend_t backend);

/* Creates the map, list and lock once; 0. */
int scts_db_init(void);
void scts_db_shutdown(void);
/* The stamp to use for a message to destaddr received at now. */
time_t scts_db_for(const vbuf_t* destaddr, time_t now);
/* Forgets the stamps two or more seconds before the current time. */
void scts_db_trim(void);
void scts_db_clear(void);

/* The order of the trim list: stamp, then destination bytes. */
int sctsentry_compare(const void* a, const void* b);

int scts_tc_init(void);
void scts_tc_shutdown(void);
time_t scts_tc_for(const vbuf_t* destaddr, time_t now);
void scts_tc_trim(void);
/* The trim as of now (the clock reading of scts_tc_trim). */
void scts_tc_trim_at(time_t now);

ZEK_END_DECLS

#endif
