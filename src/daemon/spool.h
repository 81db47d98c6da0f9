/* The file spool: records kept as small files in a tree of numbered
 * directories under the spool directory, one kind per directory ("qe",
 * "dlr", "sat/<pool>", "kwsession", "trans"), three levels "000" to
 * "255" deep, at most 256 files a directory. The running server writes
 * no spool files: at start-up it walks the tree once (persist_load) and
 * hands each file to the module that reads it, which deletes it; once a
 * day it deletes files left behind too long and empty directories
 * (persist_cleanup).
 *
 * Conventions of this module:
 * - While walking, an index of the tree (dirinfo_t nodes with file
 *   counts) is kept; files are deleted through it (dirinfo_unlink) so the
 *   counts stay right. A node's count changes under its lock: readers
 *   on other threads delete files too.
 * - Both walks run on the main thread, use lstat and follow no symbolic
 *   link, so a link loop cannot recurse and the cleaner never deletes
 *   outside the spool. A directory named "leveldb" is never entered.
 * - The readers of the kinds are installed by their layers
 *   (spool_hooks_install); a kind without reader keeps its files.
 * - Spool file lines are "key: value"; integers and times are read with
 *   automatic base (0x hexadecimal, 0 octal).
 */
#ifndef ZEK_DAEMON_SPOOL_H
#define ZEK_DAEMON_SPOOL_H

#include <sys/stat.h>
#include <time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef enum dirinfobase_t {
    DIRINFO_BASE_QE = 0,
    DIRINFO_BASE_DLR = 1,
    DIRINFO_BASE_SAT = 2,
    DIRINFO_BASE_KWSESSION = 3,
    DIRINFO_BASE_TRANSACTION = 4,
} dirinfobase_t;

typedef enum persist_file_t {
    PI_NONE = -1,
    PI_QE = 0,
    PI_DLR = 1,
    PI_SAT = 2,
    PI_KWSESSION = 3,
    PI_LEVELDB = 4,
} persist_file_t;

/* Files of a directory and files per leaf. */
#define DIRINFO_SLOTS 256
/* Seconds between two cleanings. */
#define PERSIST_CLEANUP_INTERVAL 86400

/* One directory of the index. */
typedef struct dirinfo_t {
    int count;        /* files known in the directory; under lock */
    int index;        /* its number in the parent, -1 for a named one */
    char* name;       /* the directory name when it is not a number; owned */
    mutex_t* lock;
    struct dirinfo_t* parent;
    pbuf_t* children; /* DIRINFO_SLOTS numbered slots, then named children; owned */
} dirinfo_t;

typedef struct persistinfo_t persistinfo_t;

/* The walk state. */
struct persistinfo_t {
    persist_file_t filetype;
    int level;           /* depth inside the current kind */
    int nentries;        /* queue entries loaded */
    time_t now;
    time_t stalefileage; /* cleaning: the age limit of the walk */
    void* satpool;       /* the pool of a pool directory below "sat" */
    dirinfo_t* dirinfo;  /* the current node */
    struct stat st;      /* of the last entry */
    int (*prefunc)(persistinfo_t* info, const char* path);
    void (*entryfunc)(persistinfo_t* info, int result);
    void (*filefunc)(const char* path, const char* name, persistinfo_t* info);
    void (*postfunc)(const char* path, persistinfo_t* info, int result);
    const char* startpath;
};

/* The readers of the kinds; an empty slot keeps the kind's files (one
 * INFO line a walk). */
typedef struct spool_hooks_t {
    /* Reads a queue-entry file: the number of entries queued. */
    int (*queues_loadfile)(const char* dir, const char* name, dirinfo_t* dirinfo);
    /* Takes a report file into the report module's import list. */
    void (*dlr_load)(const char* path, void* dirinfo);
    /* Reads a keyword-session file and deletes it. */
    int (*kwsession_load)(const char* path, void* dirinfo);
    /* Reads a pool session file for pool (may be NULL) and deletes it. */
    int (*satentry_load)(void* pool, const char* path, time_t now);
    /* The pool of that name, or NULL. */
    void* (*satpool_find)(const char* name);
    /* The longest lifetime of any pool, in seconds. */
    long (*satpool_longest_lifetime)(void);
} spool_hooks_t;

/* Copies the non-empty slots; NULL empties them. At set-up. */
void spool_hooks_install(const spool_hooks_t* hooks);
/* The table as installed; at set-up, for the check of the wiring. */
const spool_hooks_t* spool_get_hooks(void);

/* The walks. */
int persist_load(void);
/* At most once every PERSIST_CLEANUP_INTERVAL seconds (and never with
 * PERSISTFILES off): deletes spool files older than their kind's limit
 * and empty directories older than an hour. */
void persist_cleanup(void);
void persist_info_init(persistinfo_t* info);
void persist_recurse(const char* path, persistinfo_t* info);
void persist_recurse2(const char* path, persistinfo_t* info, int level);
/* The clock of the walks; NULL restores time(). For tests. */
void persist_set_clock(time_t (*clock)(void));
/* Forgets when the last cleaning ended. For tests. */
void persist_cleanup_reset(void);

/* Line helpers. */
void persist_appendstring(vbuf_t* buf, const char* key, const char* value, int len);
void persist_appendvbuf(vbuf_t* buf, const char* key, const vbuf_t* value);
void persist_appendint(vbuf_t* buf, const char* key, int value);
void persist_appendtime(vbuf_t* buf, const char* key, time_t value);
int persist_parsestring(const char* line, const char* key, vbuf_t* buf);
int persist_parseint(const char* line, const char* key, int* value);
int persist_parseint64(const char* line, const char* key, int64_t* value);
int persist_parsetime(const char* line, const char* key, time_t* value);

/* The index. */
int dirinfo_init(void);
void dirinfo_clear(void);
dirinfo_t* dirinfo_find(dirinfobase_t kind);
dirinfo_t* dirinfo_get_parent(dirinfo_t* node);
dirinfo_t* dirinfo_getchild(dirinfo_t* node, const char* name);
void dirinfo_addchild(dirinfo_t* node);
/* Deletes the file (a directory as a directory) and lowers the node's
 * count; a missing file changes nothing. */
void dirinfo_unlink(dirinfo_t* node, const char* path);
dirinfo_t* dirinfo_create(dirinfo_t* parent, int index, const char* name);
void dirinfo_free(dirinfo_t* node);
/* Names a new spool file of a kind in filename (emptied first):
 * basedir/kind/d1/d2/d3/basepart-<idbuf or id as 8 digits>.dat in the
 * first leaf with room, directories made (0700) when makedir is set.
 * The leaf's node, or NULL. */
dirinfo_t* dirinfo_getfilename2(const char* basedir, int basetype, const char* basepart, int id, const char* idbuf,
                                vbuf_t* filename, int makedir);

ZEK_END_DECLS

#endif
