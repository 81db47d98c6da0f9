/* Lookup maps: small in-memory tables keyed by an integer code (an SMPP
 * error to a UCP error, a network error to a pair of UCP codes, ...),
 * filled from line files named in the configuration or built in code.
 *
 * Conventions of this module:
 * - Each map has one value shape, fixed at creation: one int, two ints, a
 *   string, or an int with an optional string. Storing under an existing
 *   key replaces the value.
 * - The records live in a Tokyo Cabinet in-memory map: the key is the
 *   4-byte code in the machine's byte order; the value is the int(s)
 *   followed by the string's bytes without a terminating NUL.
 * - A map is filled before the threads that read it run; reading takes no
 *   lock. NULL maps answer as empty maps.
 * - Map files: one record a line, numbers in decimal with an optional
 *   sign, fields separated by white space, comments after "#". The first
 *   line that does not fit stops the load; the records read before it
 *   stay.
 */
#ifndef ZEK_MODEL_MAP_H
#define ZEK_MODEL_MAP_H

#include <tcutil.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef enum maptype_t {
    MAP_INT = 0,        /* key value */
    MAP_INT_INT = 1,    /* key value1 [value2] */
    MAP_STRING = 2,     /* key text */
    MAP_INT_STRING = 3, /* key value [text] */
} maptype_t;

typedef struct map_t {
    maptype_t maptype;
    TCMAP* map;
} map_t;

map_t* map_create(maptype_t type);
/* NULL is allowed. */
void map_free(map_t* map);
void map_add(map_t* map, int key, int value);
void map_add2(map_t* map, int key, int value1, int value2);
void map_add_string(map_t* map, int key, const char* string);
/* With a NULL or empty string only the int, as map_add. */
void map_add_int_string(map_t* map, int key, int value, const char* string);
/* The first stored int, or defval. */
int map_get(const map_t* map, int key, int defval);
/* Both ints through the pointers (either may be NULL; a record with one
 * int gives 0 as the second); 1 when found, 0 when absent. */
int map_get_values(const map_t* map, int key, int* first, int* second);
/* Appends the stored string (of a MAP_INT_STRING record, the part after
 * the int); 1 when found. */
int map_get_string(const map_t* map, int key, vbuf_t* buffer);
/* For a record of at least 4 bytes: empties buffer, puts the string part
 * into it and returns the int; otherwise defval and buffer unchanged. */
int map_get_int_string(const map_t* map, int key, int defval, vbuf_t* buffer);
/* Adds one record a line of the file (absolute, or relative to the
 * installation directory); 0, or nonzero when the file cannot be read or
 * a line does not fit (the reader's "Parse failed" message names it). */
int map_read(map_t* map, const char* filename);

/* For maps keyed by strings whose values begin with an object pointer:
 * calls func(object, arg) for every key in the map's order. */
void tcmap_foreach(TCMAP* map, pbuf_func_foreach_t func, void* arg);
void tcmap_foreach_ro(const TCMAP* map, pbuf_func_foreach_ro_t func, const void* arg);

ZEK_END_DECLS

#endif
