/* Routing tables: the text files that decide which outgoing connector
 * takes a message that nothing else has placed yet.
 *
 * A table is one file of rows in file order. Each row matches a message
 * by the connector it came in on, by address patterns (inline or from a
 * prefix file), or by a condition line, may require a keyword or a
 * destination network, and names a target: outgoing connectors (or one
 * connector group), optionally balanced, with a user name, URL, plug-in
 * argument and options to set.
 *
 * Conventions of this module:
 * - Tables are cached by file name: every connector and user naming one
 *   file shares one table, which lives until routelist_shutdown. The
 *   cache is guarded by the routing-table lock.
 * - A table's rows are read aside and swapped in under the table's own
 *   write lock; a scan holds the read lock (routelist_rdlock) for its
 *   whole length, so a reload never changes or frees rows under it.
 * - Every faulty line or option is logged and drops that line only; the
 *   rest of the file loads.
 */
#ifndef ZEK_ROUTING_ROUTELISTTYPE_H
#define ZEK_ROUTING_ROUTELISTTYPE_H

#include "base/matcher.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"
#include "store/storerecords.h"

ZEK_BEGIN_DECLS

/* routeprefix_t.option: which address a pattern tests (the XLP keys of
 * SOURCEADDR and DESTADDR). */
#define ROUTEPREFIX_SOURCEADDR 2
#define ROUTEPREFIX_DESTADDR 8

/* routefilter_t.flags */
#define ROUTEFILTER_WEAKKEYWORD 0x1

/* One address pattern of a row. */
typedef struct routeprefix_t {
    int option;               /* ROUTEPREFIX_SOURCEADDR or _DESTADDR */
    char* prefix;             /* the pattern (a regular expression as compiled) */
    regexp_matcher_t* re;     /* compiled expression; NULL when none */
    int usewildcardmatch;     /* 1: the pattern holds * ? [ or ] */
} routeprefix_t;

/* The further conditions of a row. */
typedef struct routefilter_t {
    int kwsessionlifetime; /* seconds of the keyword session a keyword
                              match opens; 0 or less: none */
    int flags;             /* ROUTEFILTER_WEAKKEYWORD */
    vbuf_t kw;             /* the keyword; empty: none */
    vbuf_t kwdestaddr;     /* the destination pattern of the keyword */
    vbuf_t destnetwork;    /* required DESTNETWORK; empty: any */
    pbuf_t* conditions;    /* condition list of a "?" row; NULL when none */
} routefilter_t;

/* One row. */
typedef struct routelistentry_t {
    char* in;               /* incoming-connector field; "" for a marker row */
    regexp_matcher_t* in_re; /* in as an expression anchored at the start,
                                when it holds * . ? or [; else NULL */
    pbuf_t* prefixes;       /* routeprefix_t*, owned; NULL when none */
    routefilter_t filter;
    routetarget_t* target;  /* owned, never NULL */
} routelistentry_t;

/* The index of a table's rows (below, C++ only). */
typedef struct routeindex_t routeindex_t;

/* One table. */
typedef struct routelist_t {
    pbuf_t* entries;     /* routelistentry_t*, file order, owned */
    char* filename;      /* as configured: the cache key; owned */
    int loaded;          /* 1 once the file was read since creation or clearing */
    rwlock_t* lock;      /* read: a scan of entries; write: clear and swap */
    routeindex_t* index; /* built with the rows; owned */
} routelist_t;

/* Creates the cache and its lock; with open_sessions also starts keyword
 * sessions and gives their result. */
int routelist_init(int open_sessions);
/* Frees every cached table and the lock. */
void routelist_shutdown(void);
/* Clears old (when given); for a NULL or empty filename gives NULL, else
 * the cached table of that name, created empty and not loaded when new.
 * Reads nothing. */
routelist_t* routelist_load(routelist_t* old, const char* filename);
/* Reads the table's file unless it is loaded: 1 when the file could be
 * read (or was loaded), else 0 with the table empty. */
int routelist_loadit(routelist_t* list);
/* Reads every cached table not loaded, under the routing-table lock; 1
 * when every file could be read. */
int routelist_loadall(void);
/* Clears every cached table, makes the table named by ROUTING of conf the
 * global one, then routelist_loadall. 0 always. */
int routelist_refresh(dynconf3_t* conf);
/* The global table (ROUTING); NULL when unset. */
routelist_t* routelist_global(void);
/* The table's file name; NULL for NULL. */
const char* routelist_filename(const routelist_t* list);
/* The read lock of a scan over list->entries and its release. */
void routelist_rdlock(routelist_t* list);
void routelist_unlock(routelist_t* list);

/* Whether an address matches a pattern: an expression anchored at the
 * start, a wildcard over the whole address, "=" and the exact address,
 * else a case-insensitive prefix. 1 for a match. */
int routeprefix_match(const routeprefix_t* prefix, const char* address);

ZEK_END_DECLS

#ifdef __cplusplus

#include <string>
#include <unordered_map>
#include <vector>

/* The index of a routing table, so that routing a message evaluates only
 * the rows that can take it instead of every row.
 *
 * Built with the rows and swapped in with them. Plain prefixes are kept
 * lower-cased in hash maps per prefix length (a message's address is
 * looked up once per length present), "=" patterns and incoming-connector
 * names in hash maps; every row that needs evaluation (an expression, a
 * wildcard, a condition line, an incoming-connector expression) is in a
 * list of its own. A row reached by none of them cannot take the message,
 * so merging the candidates in file order and evaluating only those takes
 * the row that a scan of every row takes.
 *
 * Internal to the routing layer: C callers see nothing of it.
 */
struct routeindex_t {
    /* By address (ROUTEPREFIX_SOURCEADDR 0, ROUTEPREFIX_DESTADDR 1): the
     * rows of each lower-cased plain prefix, and the lengths present. */
    std::unordered_map<std::string, std::vector<int>> prefixes[2];
    std::vector<size_t> lengths[2];
    std::unordered_map<std::string, std::vector<int>> exact[2];
    std::unordered_map<std::string, std::vector<int>> incoming;
    std::vector<int> evaluate;
};

/* The index of rows (routelistentry_t*, file order). */
routeindex_t* routeindex_build(const pbuf_t* entries);
void routeindex_free(routeindex_t* index);
/* The rows that may take a message with these values (any may be NULL),
 * ascending and without repeats, into rows (emptied first). */
void routeindex_candidates(const routeindex_t* index, const char* source, const char* dest, const char* incoming,
                           std::vector<int>& rows);

#endif

#endif
