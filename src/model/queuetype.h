/* QE, the queue entry: the one record in which the system carries a
 * message of any kind (an SMS, a delivery report, an MMS, a mail, a login,
 * a query, a delete or modify request) from the driver that received it
 * through routing, the connector queues and the stores to the driver that
 * sends it.
 *
 * Conventions of this module:
 * - An entry is an option set (model/xlp.h). The options that the whole
 *   system consults all the time (the cached options) are held at most
 *   once each and read without a search of the rest; every other option
 *   is a holder entry, kept in insertion order and possibly repeated. A
 *   key is never in both places, except DELTIME (20) and INSTANCE (91),
 *   which live in their plain member (read by the integer and time
 *   readers) and also as holder entries (read by the text reader, the
 *   option walk and so by the stores and XLP). Setting or deleting either
 *   writes both.
 * - Both kinds are packed into one block (key, state, length and value of
 *   each, the value as its text, or as a number for the integer keys
 *   that are not readable as text and for small ints, whose texts are
 *   constants) sized to what the entry carries: a
 *   waiting entry costs what its message holds, not a fixed set of slots.
 *   The option objects that readers and the walk hand out are built from
 *   the block; a walk's callback may change an option's state, which is
 *   written back.
 * - A text read from an entry stays valid while the entry lives, until
 *   that key is written again or the entry settles (qe_settle, done when
 *   it is queued or loaded): a write that reshapes the block makes a new
 *   one and keeps the old until then.
 * - Cached integer members are not readable as text: qe_option_get of
 *   MSGTYPE is NULL, qe_option_getint gives its value.
 * - An option member that was never set, or was deleted, carries the
 *   deleted mark and is absent. The header keys (SOURCEPORT, DESTPORT and
 *   the three concatenation keys) live in `udh`, where -1 means "none".
 * - No operation reports failure: the option writers refuse MESSAGELEN
 *   (17) with a warning and ignore a NULL entry, a negative length and
 *   text that is no number for an integer key.
 * - The option operations take no lock: an entry is used by one thread at
 *   a time, except that an instance's worker and reader threads may both
 *   reach it; they serialise through qe_lock and the connector framework's
 *   qe_unlock, which also performs the action recorded in
 *   `op_after_unlock`.
 * - Ownership: the entry owns its option block, its side record `extra`,
 *   `udh`, `parts`, `preferredroute` (the list, not the connectors),
 *   `merged_parts` (the list and the parts), `url`, `mms`,
 *   `dlr_proxydata`, `entryinfo`, `proxydata`, `op`, `fetched_for`,
 *   `id_text` and the lock, and holds one use of
 *   `domaininfo`. A copy made by
 *   qe_duplicate shares the part lists, delivery-report data, proxy entry
 *   and proxy data with its source; each shared object is released by
 *   whichever of the entries sharing it is released last.
 * - Releases that belong to later layers (the message store, the MMS
 *   code, the proxy code of the connector framework) are installed at
 *   set-up with qe_hooks_install; the model never includes the headers of
 *   later layers.
 */
#ifndef ZEK_MODEL_QUEUETYPE_H
#define ZEK_MODEL_QUEUETYPE_H

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/profiling.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuerecord.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* The entry's side record, made (zeroed) when it has none; safe when two
 * threads race to make it: both get the same record. */
qe_extra_t* qe_make_extra(QE* qe);

/* The side record as it is now; NULL when none was made. */
static inline qe_extra_t* qe_extra_of(const QE* qe)
{
    return __atomic_load_n(&qe->extra, __ATOMIC_ACQUIRE);
}

/* qe_<member>(qe) reads a member of the side record, NULL when there is
 * none; qe_set_<member>(qe, value) writes it, making the record unless
 * the value is NULL and there is none (which reads as NULL already). */
#define QE_EXTRA_MEMBER(type, member)                                        \
    static inline type qe_##member(const QE* qe)                              \
    {                                                                        \
        const qe_extra_t* extra = qe_extra_of(qe);                           \
        return extra ? extra->member : NULL;                                 \
    }                                                                        \
    static inline void qe_set_##member(QE* qe, type value)                   \
    {                                                                        \
        qe_extra_t* extra = qe_extra_of(qe);                                 \
        if (!extra && !value)                                                \
            return;                                                          \
        (extra ? extra : qe_make_extra(qe))->member = value;                 \
    }
QE_EXTRA_MEMBER(domaininfo_t*, domaininfo)
QE_EXTRA_MEMBER(dlr_post_response_t*, dlr_post_response)
QE_EXTRA_MEMBER(post_response_t*, post_response)
QE_EXTRA_MEMBER(void*, dlr_proxydata)
QE_EXTRA_MEMBER(void*, entryinfo)
QE_EXTRA_MEMBER(void*, mms)
QE_EXTRA_MEMBER(void*, proxydata)
QE_EXTRA_MEMBER(pbuf_func_free_t, proxydata_free)
QE_EXTRA_MEMBER(void*, op)
QE_EXTRA_MEMBER(pbuf_func_free_t, op_free)
QE_EXTRA_MEMBER(zek_func_dup_t, op_dup)
QE_EXTRA_MEMBER(pbuf_t*, merged_parts)
QE_EXTRA_MEMBER(char*, fetched_for)
QE_EXTRA_MEMBER(pbuf_t*, parts)
QE_EXTRA_MEMBER(pbuf_t*, preferredroute)
QE_EXTRA_MEMBER(url_t*, url)
#undef QE_EXTRA_MEMBER

/* The queue time's start: NULL when the entry has no side record, which
 * an entry queued while profiling is off need not have. */
static inline profiling_t* qe_profdata(const QE* qe)
{
    qe_extra_t* extra = qe_extra_of(qe);
    return extra ? &extra->profdata : NULL;
}

/* The deferral and end time are set only on deferred and ending entries:
 * they live in the side record (made with them unset), and an entry
 * without one reads them as unset. */
#define QE_EXTRA_TIME(type, member, unset)                                    \
    static inline type qe_##member(const QE* qe)                              \
    {                                                                         \
        const qe_extra_t* extra = qe_extra_of(qe);                            \
        return extra ? extra->member : (unset);                               \
    }                                                                         \
    static inline void qe_set_##member(QE* qe, type value)                    \
    {                                                                         \
        qe_extra_t* extra = qe_extra_of(qe);                                  \
        if (!extra && value == (unset))                                       \
            return;                                                           \
        (extra ? extra : qe_make_extra(qe))->member = value;                  \
    }
QE_EXTRA_TIME(time_t, deltime, -1)
QE_EXTRA_TIME(time_t, endsecs, -1)
QE_EXTRA_TIME(int, endmsecs, INT_MIN)
#undef QE_EXTRA_TIME

/* The time before which the entry is not taken for sending. */
static inline void qe_holduntil(const QE* qe, struct timeval* tv) { *tv = tv_from_usecs(qe->holduntil_us); }

/* Its whole seconds, as the stores and the XML form keep it. */
static inline time_t qe_holduntil_secs(const QE* qe)
{
    struct timeval tv;
    qe_holduntil(qe, &tv);
    return tv.tv_sec;
}

/* As tv_to_usecs: a damaged spool file's time is cut, never overflows. */
static inline void qe_set_holduntil(QE* qe, time_t secs, int usecs) { qe->holduntil_us = tv_to_usecs(secs, usecs); }

/* The option walk's callback; it may change the option's state. */
typedef void (*qe_option_func_t)(xlp_option_t* option, void* arg);

/* Releases owned by later layers (base/hooks.h). */
typedef struct qe_hooks_t {
    /* Removes the entry's record from the message store; called only for
     * entries carrying one of the QE_FLAG_STORED bits. */
    void (*store_remove)(QE* qe);
    /* Release `mms` and `entryinfo`; without a hook they are released
     * with zek_free. */
    pbuf_func_free_t mms_destroy;
    pbuf_func_free_t entryinfo_free;
} qe_hooks_t;

/* Copies the non-empty slots, so that each layer installs its own; NULL
 * empties them. */
void qe_hooks_install(const qe_hooks_t* hooks);
/* The table as installed; at set-up, for the check of the wiring. */
const qe_hooks_t* qe_get_hooks(void);

/* Creation and release. */
/* A new entry held until (secs, usecs): MSGTYPE 1 (NORMAL), STATUS 8
 * (QUEUED), MESSAGEMODE -1, PRIORITY 0, QPRIORITY 3, no id, INSTANCE,
 * DELTIME and ENDSECS -1. */
QE* qe_create_at2(time_t secs, int usecs);
QE* qe_create_at(time_t secs);
QE* qe_create_at_timeval(const struct timeval* tv);
/* Stamped with the system clock's time of day. */
QE* qe_create(void);
/* Releases the entry and everything it owns; NULL is ignored. */
void qe_free0(QE* qe);
/* With dounlink 1 the entry first leaves the message store; then its use
 * of the mail domain is released; then qe_free0. */
void qe_free2(QE* qe, int dounlink);
void qe_free(QE* qe);
/* Makes copy share source's part lists, response callbacks,
 * delivery-report data, proxy entry and proxy data (with proxydata_free),
 * counting one more holder of each shared object. */
void qe_share(QE* copy, const QE* source);
/* Gives copy (a new entry) a copy of every option of source: the cached
 * ones as they are (deleted ones stay deleted), the present holder entries
 * with a key above 0; every copy is NEW. */
void qe_copy_options(QE* copy, const QE* source);
/* Takes the entry's lock, making it (and the side record that keeps it)
 * at the first call (safe when two threads race to make either); the
 * connector framework's qe_unlock releases
 * it and performs op_after_unlock. */
int qe_lock(QE* qe);
/* Lets go of the lock qe_lock took. The lock's pointer is read as the
 * atomic it is: a thread that lost the race to make it may still be
 * finishing its attempt while the winner holds the lock. */
void qe_lock_release(QE* qe);

/* The id text: "" until an id is given. The pointer stays valid while
 * the entry lives and its id is not written again. */
const char* qe_id_s(const QE* qe);
int64_t qe_id_i(const QE* qe);
/* Gives the entry the id number with the text (copied); a NULL or empty
 * text means the decimal form of the number. */
void qe_set_id_text(QE* qe, int64_t number, const char* text);
/* No id: the text "" and the number 0, so that the next id drawn for the
 * entry (qe_db_getid) is a new one. */
void qe_clear_id(QE* qe);
int qe_gettries(const QE* qe);

/* Reading options. */
/* The option's text inside the entry and its length; NULL and 0 when
 * absent. Integer members are not readable as text. */
const char* qe_option_get2(const QE* qe, int key, int* len);
const char* qe_option_get(const QE* qe, int key);
/* Copies the text into vbuf (emptied first). */
void qe_option_to_vbuf(const QE* qe, int key, vbuf_t* vbuf);
/* MESSAGE_NOT_PERSISTED (212) when present (bit 0 of *flags is then set),
 * else MESSAGE. len and flags may be NULL. */
const char* qe_get_message(const QE* qe, int* len, int* flags);
int qe_option_getint(const QE* qe, int key, int defval);
int64_t qe_option_getint64(const QE* qe, int key, int64_t defval);
time_t qe_option_gettime(const QE* qe, int key, time_t defval);
/* The value type used by condition matching: XLP_TYPE_STRING or
 * XLP_TYPE_INT for the cached keys, else the type of the first present
 * holder entry; -1 when there is none. */
int qe_option_gettype(const QE* qe, int key);
/* 1 when the entry holds the key as a present option (for a cached key:
 * set and not deleted; for a holder key: a present holder entry); the
 * id, the header keys and MESSAGELEN as their readers see them. */
int qe_option_isset(const QE* qe, int key);

/* Writing options; all ignore a NULL entry. */
void qe_option_add2(QE* qe, int key, const void* value, int len);
void qe_option_add(QE* qe, int key, const char* text);
/* Takes over the option object. */
void qe_option_add0(QE* qe, xlp_option_t* option);
void qe_option_addint(QE* qe, int key, int value);
/* Values outside the int range keep their 64 bits. */
void qe_option_addint64(QE* qe, int key, int64_t value);
void qe_option_addtime(QE* qe, int key, time_t t);
void qe_option_replaceint(QE* qe, int key, int value);
void qe_option_replaceint64(QE* qe, int key, int64_t value);
/* Delete the key, then add (nothing more for a NULL value). */
void qe_option_replace2(QE* qe, int key, const void* value, int len);
void qe_option_replace(QE* qe, int key, const char* text);
void qe_option_replacetime(QE* qe, int key, time_t t);
void qe_option_replace0(QE* qe, xlp_option_t* option);
/* Replaces the key with the buffer's contents; an empty buffer changes
 * nothing. */
void qe_option_set_vbuf(QE* qe, int key, const vbuf_t* vbuf);
/* Decodes hexlen hexadecimal digits into MESSAGE; an odd count or a
 * character that is no hexadecimal digit changes nothing. */
void qe_set_message_from_hex(QE* qe, const char* hexmsg, int hexlen);
/* CUSTOM_OPTION (199): one byte keylen (at most 255), the key, the value. */
void qe_option_add_custom(QE* qe, const char* key, int keylen, const void* value, int len);
/* The same with the key "0x%x" of numkey; only when len > 0. */
void qe_option_add_int_custom(QE* qe, int numkey, const void* value, int len);
void qe_option_delete(QE* qe, int key);
/* Deletes what a plug-in's answer may replace: DESTADDR, DLR, MESSAGE,
 * SOURCEADDR, VP, the three charge keys and every holder entry whose key
 * is not a system keyword. */
void qe_delete_nonsystem(QE* qe);
/* Parses a header (with cdma, the CDMA port prefix) into `udh`; *len
 * receives the bytes it took. 0, or -1 when it did not parse (bit 0 of
 * udh_flags is then set when there was a header). */
int qe_update_udh(QE* qe, const void* bytes, int* len, int maxlen, int cdma);
void qe_setmerging(QE* qe, int on);
int qe_ismerging(const QE* qe);
/* 1 for DELIVERED and RELAYED. */
int qe_statusok(int status);
/* STARTSECS + VP; 0 when VP is unset or not positive or STARTSECS unset. */
time_t qe_expire_at(const QE* qe);

/* Walking options, in a fixed order: ID, SOURCEADDR, SOURCEADDRTON,
 * SOURCEADDRNPI, SOURCESUBADDRESS, DESTADDR, DESTADDRTON, DESTADDRNPI, UDH
 * (generated), MESSAGE, VP, DLR, USERNAME, MSGTYPE, MSGCLASS, CHARCODE,
 * PRIORITY (1 or 2 only), REMOTEIP, SMSCOP, ROUTE, MESSAGEMODE (above 0
 * only), CONNECTOR, STATUS, SMSCID, STARTSECS, STARTMSECS, ENDSECS,
 * ENDMSECS, DCS, QPRIORITY, XUSERNAME, PDUSEQMAX (above 0 only),
 * ORIGSOURCEADDR, ORIGDESTADDR, CHARGE, CHARGE_COST, CHARGE_RESELLER,
 * then the holder. With deleted 1 the deleted options instead; generated
 * options (ID, UDH, REMOTEIP, XUSERNAME, ENDSECS, ENDMSECS) then appear
 * with the deleted mark when they are absent. */
void qe_foreach_option2(QE* qe, qe_option_func_t func, void* arg, int deleted);
void qe_foreach_option(QE* qe, qe_option_func_t func, void* arg);
void qe_foreach_oh_option(QE* qe, qe_option_func_t func, void* arg);
void qe_foreach_keyed_option(QE* qe, int key, qe_option_func_t func, void* arg);
/* Appends a copy of every present option, in walk order. */
void qe_copy_to_oh(QE* qe, xlp_oh_t* oh);
/* Appends a copy of every present holder entry, in holder order: for code
 * that keeps options of the entry while it works on them. */
void qe_copy_holder(QE* qe, xlp_oh_t* oh);

/* Queue order: QPRIORITY (absent 3), then holduntil, then retry_offset,
 * then id, each lower first; equal ids are the same entry. Takes two
 * QE*; -1, 0 or 1. */
int queuecompare(const void* a, const void* b);

/* The XML form, read back by the XML import: "<qe>", one line per present
 * option of the walk, holduntil and tries when not 0, "</qe>". */
void queue_printxml(FILE* fp, QE* qe);
/* One option line; arg is the FILE*. Binary keys, and texts holding bytes
 * that XML text cannot carry as they are, are written in hexadecimal with
 * the attribute encoding='hex'. */
void qe_printxml(xlp_option_t* option, void* arg);
/* 1 when len bytes of text (len < 0: up to its NUL) would not read back
 * as the same bytes from XML text: controls other than tab, line feed and
 * carriage return, DEL, and bytes from 0x80. Such texts go in hexadecimal. */
int xml_text_needs_hex(const char* text, int len);

ZEK_END_DECLS

#endif
