/* The line-file reader and the value parsers.
 *
 * Most files the server reads (routing tables, user lists, access lists,
 * retry schemes, mapping and lookup-map files, and "server.cfg" itself)
 * are line files: one reader resolves the name against the installation
 * directory, cuts comments, trims lines, counts rows and hands each
 * non-empty line to a line function of the caller, stopping at the first
 * line the function refuses and naming its row. A line longer than
 * CONFIG_READER_MAX_LINE bytes is refused the same way, without being
 * kept or handed on: reading stays linear in the size of the file.
 *
 * The value parsers read rotation and rate values: a number, an optional
 * unit letter and optionally ":" and a count, as in 500M:5. Values and
 * units are 64-bit so that sizes such as 4g fit; a value that would not
 * fit is refused, never wrapped.
 */
#ifndef ZEK_BASE_CONFIGREADER_H
#define ZEK_BASE_CONFIGREADER_H

#include <stdint.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Keep "#" in the line: no comment cutting. */
#define CONFIG_READER_KEEP_HASH 0x01
/* A file that cannot be opened is no failure. */
#define CONFIG_READER_MISSING_OK 0x02
/* A refused line is reported and the file read on to its end (the result
 * is still the failure): for a reader that wants every line that parses. */
#define CONFIG_READER_GO_ON 0x04

/* The longest line a line file may hold, in bytes before trimming (64
 * KiB: far beyond any real setting, routing rule or list entry). */
#define CONFIG_READER_MAX_LINE 65536

/* Line functions: 0 to go on, nonzero to stop the file with that result.
 * The line is trimmed; its buffer belongs to the reader. */
typedef int (*config_readline_t)(void* context, vbuf_t* line);
typedef int (*config_readline_with_row_t)(void* context, vbuf_t* line, int row);
/* Writes into shown (empty on entry) the form in which a refused line may
 * be printed and logged: the reader of a file that holds secrets masks
 * them there. */
typedef void (*config_showline_t)(void* context, const vbuf_t* line, vbuf_t* shown);
/* Writes into why (empty on entry) why the line function refused line;
 * nothing when it does not know. */
typedef void (*config_explain_t)(void* context, const vbuf_t* line, vbuf_t* why);

typedef struct config_reader_t {
    int flags; /* CONFIG_READER_KEEP_HASH, CONFIG_READER_MISSING_OK, CONFIG_READER_GO_ON */
    config_readline_t linereader;
    config_readline_with_row_t linereader_with_row;
    config_showline_t showline; /* NULL: a refused line is shown as read */
    config_explain_t explain;   /* NULL: a refusal is shown without reason */
} config_reader_t;

/* Both leave showline and explain NULL. */
void config_reader_init(config_reader_t* reader, config_readline_t linereader, int flags);
void config_reader_init_with_row(config_reader_t* reader, config_readline_with_row_t linereader_with_row, int flags);
/* Reads one file (absolute, or relative to the installation directory).
 * 0 when every line was taken; -1 when the file cannot be opened (unless
 * CONFIG_READER_MISSING_OK), cannot be read to its end, its path is too
 * long, or a line is longer than CONFIG_READER_MAX_LINE; else the result
 * of the line function that stopped it. A refused line (too long, or
 * stopped by the line function) is printed to standard error and logged
 * as "Parse failed on row ..." with its row, and the reason the explain
 * function gives after it. A NULL reader or name gives
 * 0. */
int config_reader_read(config_reader_t* reader, const char* name, void* context);
/* With comments cut and a missing file a failure. */
int config_read(const char* name, void* context, config_readline_t linereader);
int config_read_with_row(const char* name, void* context, config_readline_with_row_t linereader_with_row);

/* Parses "n[unit][:count]" (blanks allowed before each number and after
 * the first number or unit). Sets values[0] (n) and values[1] (the count,
 * 0 when not given), *count (1 without ":", 2 with it) and *unit (the
 * letter, 0 when none). 0, or -1 after logging the syntax error with
 * keyword (unit and count untouched). A first number beyond 64 bits or a
 * count beyond INT_MAX is refused. */
int dynconf_parse_rotate_values(const char* keyword, const char* text, int64_t values[2], int* count, int* unit);
/* Seconds per unit letter (none or s 1, m 60, h 3600, d 86400, w 604800),
 * bytes per unit letter (none 1, k 1024, m 1048576, g 1073741824), case
 * ignored. Another letter logs a warning and gives 1. */
int64_t dynconf_time_unit(int unit);
int64_t dynconf_size_unit(int unit);
/* *result = value * unit; -1 (logged with keyword) when the product does
 * not fit in 64 bits, *result untouched. */
int dynconf_scale_value(const char* keyword, int64_t value, int64_t unit, int64_t* result);

ZEK_END_DECLS

#endif
