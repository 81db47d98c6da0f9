/* XLP keywords and option sets: the keyed, typed message attributes of the
 * whole system and the dictionary that names their keys.
 *
 * The same key numbers are the wire keys of XLP frames, the keys of stored
 * records, the element names of the XML export, the columns of the log
 * tables and the keys of routing conditions and plug-in interfaces.
 *
 * Conventions of this module:
 * - An option (xlp_option_t) has a type, a value and always its text form
 *   in `vbuf` (decimal for numbers), so every option reads as text. A new
 *   option carries the deleted mark and is absent until a setter runs;
 *   every setter clears the mark. Readers treat a marked option as absent
 *   and give their default.
 * - Persistence state: NEW until a store wrote it, SAVED after, UPDATED
 *   when changed after that; a NEW option stays NEW when changed.
 * - An option set (xlp_oh_t) keeps insertion order and may hold one key
 *   several times; readers take the first present entry. It owns its
 *   options. Deleting a saved entry only marks it, so that a store can
 *   delete its own copy later.
 * - The dictionary is built once by xlp_init_options before threads run
 *   and read without locks until xlp_options_shutdown. A key without a row
 *   is still a valid key; it has no keyword and prints by number.
 * - Options and sets have no lock: the record that holds them (a queue
 *   entry, a frame, a store record) decides who may touch them.
 * - NULL options and sets are accepted everywhere and do nothing.
 * - Keys are named by their XLP_KEY_ constants (xlpkeys.h).
 */
#ifndef ZEK_MODEL_XLP_H
#define ZEK_MODEL_XLP_H

#include <stdint.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/xlpkeys.h"

ZEK_BEGIN_DECLS

typedef enum xlp_type_t {
    XLP_TYPE_NONE = -1,
    XLP_TYPE_INT = 0,
    XLP_TYPE_STRING = 1,
    XLP_TYPE_TIME = 2,
    XLP_TYPE_INT64 = 3,
} xlp_type_t;

typedef enum xlp_state_t {
    XLP_STATE_NEW = 1,
    XLP_STATE_SAVED = 2,
    XLP_STATE_UPDATED = 3,
} xlp_state_t;

/* xlp_option_t.flags */
#define XLP_OPTION_DELETED 0x01

typedef struct xlp_option_t {
    xlp_type_t valuetype;
    xlp_state_t state;
    unsigned char flags; /* XLP_OPTION_DELETED */
    int key;
    union {
        int value;       /* XLP_TYPE_INT */
        int64_t value64; /* XLP_TYPE_INT64 */
        time_t tm;       /* XLP_TYPE_TIME */
    } u;
    vbuf_t vbuf; /* the value's text; the bytes of a STRING */
} xlp_option_t;

/* xlp_oh_t.flags */
#define XLP_OH_PERSISTED 0x01

typedef struct xlp_oh_t {
    xlp_option_t** options; /* owned */
    int noptions;           /* entries in use */
    int maxoptions;         /* capacity, at least 8 */
    int flags;              /* XLP_OH_PERSISTED */
} xlp_oh_t;

/* xlp_kwh_t.system */
#define XLP_KWH_SYSTEM 0x01
#define XLP_KWH_DBCOLUMN 0x08

/* One dictionary row. */
typedef struct xlp_kwh_t {
    int key;
    char* keyword; /* owned */
    int system;    /* XLP_KWH_SYSTEM, XLP_KWH_DBCOLUMN */
} xlp_kwh_t;

/* Room a caller gives xlp_getkeyword2 for the name of any key. */
#define XLP_KEYWORD_MAX 32

/* The flags of the printing operations. */
typedef enum xlp_option_flag_t {
    XLP_FLAG_PERSISTED = 1,
    XLP_FLAG_SKIP_OPTIONS = 2,
    XLP_FLAG_HEX = 4,
    XLP_FLAG_URLENCODED = 8,
    XLP_FLAG_CDATAENCODED = 16,
    XLP_FLAG_CUSTOM_OPTION = 32,
    XLP_FLAG_CUSTOM_OPTION_FOR_MIME = 64,
} xlp_option_flag_t;

/* One column of a log table; a list of them ends with key 0. */
typedef struct xlp_colinfo_t {
    int key;
    xlp_type_t valuetype;
} xlp_colinfo_t;

typedef struct tableinfo_t {
    const char* name;
    const char* idname;
    const xlp_colinfo_t* dbcols;
} tableinfo_t;

/* Message status, option STATUS (61). */
typedef enum xlp_status_t {
    XLP_STATUS_NOT_SET = 0,
    XLP_STATUS_DELIVERED = 1,
    XLP_STATUS_FIRST = 1,
    XLP_STATUS_INPROCESS = 2,
    XLP_STATUS_FAILED = 3,
    XLP_STATUS_DELETED = 4,
    XLP_STATUS_EXPIRED = 5,
    XLP_STATUS_REJECTED = 6,
    XLP_STATUS_CANCELED = 7,
    XLP_STATUS_QUEUED = 8,
    XLP_STATUS_ORPHANED = 9,
    XLP_STATUS_RELAYED = 10,
    XLP_STATUS_UNKNOWN = 11,
    XLP_STATUS_LAST = 11,
} xlp_status_t;

/* Message type, option MSGTYPE (25). */
typedef enum xlp_msgtype_t {
    XLP_MSGTYPE_NOT_SET = 0,
    XLP_MSGTYPE_NORMAL = 1,
    XLP_MSGTYPE_NUMERIC = 2,
    XLP_MSGTYPE_BINARY = 3,
    XLP_MSGTYPE_NOKIASMART = 4,
    XLP_MSGTYPE_DLR = 5,
    XLP_MSGTYPE_EMAIL = 6,
    XLP_MSGTYPE_MMS = 7,
    XLP_MSGTYPE_FAX = 8,
    XLP_MSGTYPE_WAPPUSH = 9,
    XLP_MSGTYPE_QUERY = 13,
    XLP_MSGTYPE_DELETE = 14,
    XLP_MSGTYPE_QUERY_RESP = 15,
    XLP_MSGTYPE_DELETE_RESP = 16,
    XLP_MSGTYPE_MODIFY = 17,
    XLP_MSGTYPE_LOGIN = 18,
    XLP_MSGTYPE_RAW = 19,
    XLP_MSGTYPE_TUNNEL_DLR = 20,
    XLP_MSGTYPE_HLR_LOOKUP = 21,
} xlp_msgtype_t;

/* SMSC operation, option SMSCOP (36). */
typedef enum xlp_operation_t {
    XLP_SMSCOP_NONE = 0,
    XLP_SMSCOP_SEND = 1,
    XLP_SMSCOP_SEND2 = 2,
    XLP_SMSCOP_SEND3 = 3,
    XLP_SMSCOP_SEND4 = 4,
    XLP_SMSCOP_SEND5 = 5,
    XLP_SMSCOP_DELETE = 6,
    XLP_SMSCOP_REPLACE = 7,
    XLP_SMSCOP_QUERY = 8,
    XLP_SMSCOP_KEEPALIVE = 9,
    XLP_SMSCOP_CHANGEPASSWORD = 10,
    XLP_SMSCOP_BEFORESEND = 11,
    XLP_SMSCOP_QUERY_RESP = 12,
    XLP_SMSCOP_DELETE_RESP = 13,
    XLP_SMSCOP_FORCE_INT = 65536,
} xlp_operation_t;

/* Type of number, options SOURCEADDRTON (3) and DESTADDRTON (9). */
typedef enum xlp_addrton_t {
    XLP_ADDRTON_NOT_SET = -1,
    XLP_ADDRTON_UNKNOWN = 0,
    XLP_ADDRTON_INTERNATIONAL = 1,
    XLP_ADDRTON_NATIONAL = 2,
    XLP_ADDRTON_NETWORK = 3,
    XLP_ADDRTON_SUBSCRIBER = 4,
    XLP_ADDRTON_ALPHANUMERIC = 5,
    XLP_ADDRTON_SHORTCODE = 6,
} xlp_addrton_t;

/* Numbering plan, options SOURCEADDRNPI (4) and DESTADDRNPI (10). */
typedef enum xlp_addrnpi_t {
    XLP_ADDRNPI_NOT_SET = -1,
    XLP_ADDRNPI_UNKNOWN = 0,
    XLP_ADDRNPI_ISDN = 1,
    XLP_ADDRNPI_DATA = 3,
    XLP_ADDRNPI_TELEX = 4,
    XLP_ADDRNPI_LANDMOBILE = 6,
    XLP_ADDRNPI_NATIONAL = 8,
    XLP_ADDRNPI_PRIVATE = 9,
    XLP_ADDRNPI_ERMES = 10,
    XLP_ADDRNPI_IP = 14,
    XLP_ADDRNPI_WAP = 18,
} xlp_addrnpi_t;

/* Option PRIORITY (32). */
typedef enum xlp_priority_t {
    XLP_PRIORITY_NOT_SET = -1,
    XLP_PRIORITY_NORMAL = 0,
    XLP_PRIORITY_HIGH = 1,
    XLP_PRIORITY_LOW = 2,
} xlp_priority_t;

/* What a connector does with an over-long message. */
typedef enum xlp_longmode_t {
    XLP_LONGMODE_TRUNCATE = 0,
    XLP_LONGMODE_REJECT = 1,
} xlp_longmode_t;

/* The kind of an address. */
typedef enum xlp_addrtype_t {
    XLP_ADDRTYPE_NONE = -1,
    XLP_ADDRTYPE_PN = 1,
    XLP_ADDRTYPE_IPV4 = 2,
    XLP_ADDRTYPE_IPV6 = 3,
    XLP_ADDRTYPE_EMAIL = 4,
} xlp_addrtype_t;

/* Maps a key to its printed name; NULL when the key has none. */
typedef const char* (*xlp_keyname_func_t)(int key);

/* Keyword dictionary. */
int xlp_init_options(void);
void xlp_options_shutdown(void);
/* Prints to standard output how many options and option sets the run
 * made and freed: the server's last line on its terminal at shutdown,
 * when everything it held is released, so a difference is a leak. */
void dumpstats(void);
/* The row of a key number; NULL when there is none. */
xlp_kwh_t* xlp_getkwhfromkey(int key);
const char* xlp_getkeyword(int key);
/* The keyword, also copied into kwname (XLP_KEYWORD_MAX bytes) when
 * given; for a key without row "0x%x" of the key is written into kwname
 * and kwname returned (NULL without kwname). */
const char* xlp_getkeyword2(int key, char* kwname);
/* The row whose keyword equals text (case matters); else, when text is a
 * number (decimal, 0x hexadecimal, leading-0 octal), the row of that key;
 * else NULL. */
xlp_kwh_t* xlp_getkwh(const char* text);
/* The key of xlp_getkwh, else text read as a number with base prefix;
 * 0 for text that is no number, -1 for a number beyond the int range. */
int xlp_getkey(const char* text);
int xlp_option_key_get(const char* text);
int xlp_issystemkwh(const xlp_kwh_t* kwh);
int xlp_isdbcolumnkwh(const xlp_kwh_t* kwh);
/* The filter for options that the answer of a plug-in may set on a
 * message: 1 for NULL, for every non-system keyword and for the system
 * keywords ROUTE, XUSERNAME, CHARGE, CHARGE_COST and CHARGE_RESELLER; 0
 * for every other system keyword. It is not the rule for clients: the
 * submission paths apply their own permissions and never take the charge
 * options from a client. */
int xlp_is_user_settable(const xlp_kwh_t* kwh);
/* The status name for 1 to 11, "UNKNOWN" otherwise. */
const char* xlp_getstatusstr(int status);
/* NULL gives 11; text of decimal digits gives that number; otherwise the
 * status 1 to 11 whose name equals text ignoring case; else 0. */
int xlp_getstatus(const char* text);
/* The name of an XLP operation (a response: the request's name and
 * "_RESP"); "UNKNOWN" for any other number. */
const char* xlp_opname(int op);

/* One option. */
xlp_option_t* xlp_option_create(int key);
void xlp_option_init(xlp_option_t* option);
void xlp_option_init_with_key(xlp_option_t* option, int key);
/* Releases the value buffer only (the text becomes empty); the option can
 * be set again or freed. */
void xlp_option_clear(xlp_option_t* option);
void xlp_option_free(xlp_option_t* option);

/* Setters: clear the deleted mark; a value equal to the current one (same
 * type) changes nothing else; otherwise type, value and text are set and
 * the state moves to UPDATED unless it is NEW. */
void xlp_option_setint(xlp_option_t* option, int value);
void xlp_option_setint64(xlp_option_t* option, int64_t value);
void xlp_option_settime(xlp_option_t* option, time_t value);
/* len below 0: the length of the string. NULL bytes with the current
 * length empty the value without changing the state. */
void xlp_option_setstring(xlp_option_t* option, const void* bytes, int len);

xlp_option_t* xlp_option_create_int(int key, int value);
xlp_option_t* xlp_option_create_int64(int key, int64_t value);
xlp_option_t* xlp_option_create_time(int key, time_t value);
xlp_option_t* xlp_option_create_string(int key, const void* bytes, int len);
void xlp_option_init_int(xlp_option_t* option, int key, int value);
void xlp_option_init_time(xlp_option_t* option, int key, time_t value);
void xlp_option_init_string(xlp_option_t* option, int key, const void* bytes, int len);
/* dest (not set up yet) gets key, type and value of source, state NEW. */
void xlp_option_init_from(xlp_option_t* dest, const xlp_option_t* source);
xlp_option_t* xlp_option_dup(const xlp_option_t* option);
/* A NEW option asked to become UPDATED stays NEW. */
void xlp_option_setstate(xlp_option_t* option, xlp_state_t state);
void xlp_option_setdeleted(xlp_option_t* option, int on);
int xlp_option_isdeleted(const xlp_option_t* option);

/* Readers; NULL and deleted options give the default. */
const char* xlp_option_get2(const xlp_option_t* option, int* len);
const char* xlp_option_get(const xlp_option_t* option);
/* INT64 values are clamped to the int range, TIME gives its low 32 bits,
 * STRING its leading decimal number. */
int xlp_option_getint(const xlp_option_t* option, int defval);
int64_t xlp_option_getint64(const xlp_option_t* option, int64_t defval);
time_t xlp_option_gettime(const xlp_option_t* option, time_t defval);

/* Option sets. */
void xlp_oh_init(xlp_oh_t* oh, int size);
/* NULL for a negative size. */
xlp_oh_t* xlp_options_alloc(int size);
/* Releases all entries and keeps the array. */
void xlp_oh_clear(xlp_oh_t* oh);
void xlp_oh_destroy(xlp_oh_t* oh);
void xlp_options_free(xlp_oh_t* oh);
/* Grows the array so that wanted more entries fit. */
void xlp_options_ensure(xlp_oh_t* oh, int wanted);
/* The set takes ownership of option. */
void xlp_oh_add0(xlp_oh_t* oh, xlp_option_t* option);

/* Appenders: always a new entry; NULL set and keys of 0 or below are
 * ignored (NULL result). Return the new entry. */
xlp_option_t* xlp_option_add2(xlp_oh_t* oh, int key, const void* bytes, int len);
xlp_option_t* xlp_option_add(xlp_oh_t* oh, int key, const char* text);
xlp_option_t* xlp_option_addbuf(xlp_oh_t* oh, int key, const vbuf_t* value);
xlp_option_t* xlp_option_addint(xlp_oh_t* oh, int key, int value);
xlp_option_t* xlp_option_addint64(xlp_oh_t* oh, int key, int64_t value);
xlp_option_t* xlp_option_addtime(xlp_oh_t* oh, int key, time_t value);
/* tm is read as local time. */
xlp_option_t* xlp_option_addtm(xlp_oh_t* oh, int key, const struct tm* tm);

/* Replacers: set the first entry with the key, a deleted one included, or
 * append one. Return the entry. */
xlp_option_t* xlp_option_replace2(xlp_oh_t* oh, int key, const void* bytes, int len);
/* A NULL text deletes the key (NULL result). */
xlp_option_t* xlp_option_replace(xlp_oh_t* oh, int key, const char* text);
xlp_option_t* xlp_option_replaceint(xlp_oh_t* oh, int key, int value);
xlp_option_t* xlp_option_replaceint64(xlp_oh_t* oh, int key, int64_t value);
xlp_option_t* xlp_option_replacetime(xlp_oh_t* oh, int key, time_t value);
/* Puts option in place of the first entry with its key (deleted ones
 * included) or appends it; the set owns it afterwards. */
void xlp_oh_replace0(xlp_oh_t* oh, xlp_option_t* option);
/* Deletes every entry with the key: NEW entries are released (the last
 * entry takes the slot, so order changes), others only marked. */
void xlp_option_delete(xlp_oh_t* oh, int key);

/* Finders. */
xlp_option_t* xlp_option_getraw(const xlp_oh_t* oh, int key, int deletedok);
xlp_option_t* xlp_option_get0(const xlp_oh_t* oh, int key);
xlp_option_t* xlp_oh_get_deleted(const xlp_oh_t* oh, int key);

/* Readers of the first present entry with the key. */
const char* xlp_oh_get2(const xlp_oh_t* oh, int key, int* len);
const char* xlp_oh_get(const xlp_oh_t* oh, int key);
int xlp_oh_getint(const xlp_oh_t* oh, int key, int defval);
int64_t xlp_oh_getint64(const xlp_oh_t* oh, int key, int64_t defval);
time_t xlp_oh_gettime(const xlp_oh_t* oh, int key, time_t defval);

/* Appends to pbuf the text (pointing into the option, not a copy) of every
 * present entry with the key; returns the number appended. */
int xlp_option_getpbuf(const xlp_oh_t* oh, int key, pbuf_t* pbuf);
/* Appends a new string option to an array of options, creating the array
 * (its elements released as options) when *pbuf is NULL. */
void xlp_option_add2pbuf2(pbuf_t** pbuf, int key, const void* bytes, int len);
/* The same; a NULL text appends nothing. */
void xlp_option_add2pbuf(pbuf_t** pbuf, int key, const char* text);

/* A new set with a copy of every entry, deleted ones included; NULL for a
 * NULL set or one without array. */
xlp_oh_t* xlp_oh_duplicate(const xlp_oh_t* oh);
/* Appends to oh an ID (1) option with the text id, then a copy of every
 * present entry of qeoh with a key above 0. */
void xlp_oh_copy(const char* id, const xlp_oh_t* qeoh, xlp_oh_t* oh);
/* Sorts by ascending key; equal keys in no particular order. */
void xlp_oh_sort(xlp_oh_t* oh);
/* Marks every present entry with a key above 0 SAVED, after a store wrote
 * them. */
void xlp_oh_saved(xlp_oh_t* oh);
int xlp_oh_persisted(const xlp_oh_t* oh);

/* Printing. */
/* Appends the option's text, transformed by the first of XLP_FLAG_HEX,
 * _URLENCODED, _CDATAENCODED, _CUSTOM_OPTION that flags hold. A custom
 * option's value is one length byte n, an n-byte name and the value; it
 * prints as name=URL-encoded value, or with _CUSTOM_OPTION_FOR_MIME as
 * "name: value". A malformed custom option prints nothing. */
void xlp_option_print(const xlp_option_t* option, vbuf_t* vbuf, int flags);
/* Appends every present entry with a key above 0 as name:value, blank-
 * separated; a key without name prints as "?" and the key, its value in
 * hexadecimal, as are the keys listed in binaryfields (ended by -1; NULL:
 * none). */
void xlp_print(const xlp_oh_t* oh, vbuf_t* vbuf, xlp_keyname_func_t get_string, const int* binaryfields);
/* Appends a blank, the name, a colon and the decimal value. */
void xlp_print_int(vbuf_t* vbuf, int value, int key, xlp_keyname_func_t get_string);
/* Appends a blank, the name, a colon and the buffer, in hexadecimal when
 * the key has no name or flag has XLP_FLAG_HEX; nothing for an empty
 * buffer. */
void xlp_print_vbuf(vbuf_t* vbuf, const vbuf_t* value, int key, xlp_keyname_func_t get_string, int flag);

ZEK_END_DECLS

#endif
