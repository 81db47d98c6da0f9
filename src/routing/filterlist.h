/* Condition lists and filter lists.
 *
 * A condition list is a short text such as DESTADDR^46,MSGTYPE=1 that
 * tests options of a queue entry: items separated by ",", each a key (an
 * XLP keyword name of letters and digits, or a keyword number), an
 * operator (= < > ^ $ ~) and a value running to the next ",". Keys from
 * 5120 to 65535 test the custom protocol options an entry carries in its
 * SMPPOPTION values ("tag:value"). Routing rows carry such lists.
 *
 * A filter list is a file of lines "result<TAB>conditions"; the first line
 * whose conditions hold gives its result text. Price lists are filter
 * lists.
 *
 * Conventions of this module:
 * - A parsed condition list is read-only and may be matched by any number
 *   of threads; "~" expressions run with the base matcher's limits, since
 *   they see text from outside.
 * - Filter lists are found by file name and live until shutdown; each is
 *   matched under its read lock and (re)loaded under its write lock, on
 *   first use after creation or after a configuration refresh. A load that
 *   fails leaves the list empty and not loaded, so the next use tries
 *   again.
 */
#ifndef ZEK_ROUTING_FILTERLIST_H
#define ZEK_ROUTING_FILTERLIST_H

#include "base/matcher.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* condition_t.op */
typedef enum condition_op_t {
    CONDITION_OP_EQ = 0,     /* = */
    CONDITION_OP_LT = 1,     /* < */
    CONDITION_OP_GT = 2,     /* > */
    CONDITION_OP_BEGINS = 3, /* ^ */
    CONDITION_OP_ENDS = 4,   /* $ */
    CONDITION_OP_TRUE = 5,   /* the value of a condition not yet parsed */
    CONDITION_OP_REGEXP = 6, /* ~ */
} condition_op_t;

/* Keys in this range are tags of custom protocol options. */
#define CONDITION_CUSTOM_KEY_MIN 5120
#define CONDITION_CUSTOM_KEY_MAX 65535

/* One test of a condition list. */
typedef struct condition_t {
    int op;                /* condition_op_t */
    int key;               /* XLP keyword number; -1 before parsing */
    xlp_option_t* value;   /* the value as an option of key; NULL for "~" */
    regexp_matcher_t* re;  /* the compiled expression of "~" */
} condition_t;

/* One line of a filter list. */
typedef struct conditional_result_t {
    pbuf_t* conditions; /* condition list */
    char* result;
} conditional_result_t;

/* filterlist_t.flags */
#define FILTERLIST_FLAG_LOADED 0x1

typedef struct filterlist_t {
    int flags;       /* FILTERLIST_FLAG_*, under lock */
    pbuf_t* condlist; /* conditional_result_t in file order, under lock */
    char* filename;
    rwlock_t* lock;
} filterlist_t;

/* Scratch of one custom-option test. */
typedef struct condition_match_t {
    int result;               /* 1 once an option satisfied the condition */
    const condition_t* cond;
    int condlen;              /* length of condstr */
    const char* condstr;      /* the condition's value text */
} condition_match_t;

/* A new condition list (pbuf_t of condition_t, released with pbuf_free),
 * or NULL when the text has an error (logged). A text ending right after
 * an operator or a "," adds nothing for that item. */
pbuf_t* conditions_parse(const char* line);
/* 1 when every condition holds for qe (also for a NULL or empty list),
 * else 0 (also for a NULL entry with a non-empty list). */
int conditions_match(const pbuf_t* conditions, QE* qe);
void condition_free(condition_t* condition);

/* The list of that file name, created empty and not loaded when new;
 * NULL for a NULL name. */
filterlist_t* filterlist_findbyname(const char* name);
/* Loads the list when needed and puts the result of the first line whose
 * conditions hold into result (emptied first); 1 when found, else 0
 * (also for a NULL list or entry). */
int filterlist_match(filterlist_t* list, QE* qe, vbuf_t* result);
/* Marks every list not loaded, so each is read again at its next use. */
void filterlists_refresh(void);
/* Frees every list; at shutdown, when no thread matches any more. */
void filterlists_cleanup(void);

ZEK_END_DECLS

#endif
