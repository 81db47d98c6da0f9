/* Filling a configuration: the ZEK_ environment variables, then
 * "server.cfg" in the installation directory and its host-specific
 * overlay "server.cfg.<host>" (the host name up to its first dot), each
 * line parsed by one grammar, each value converted and checked by the
 * type of its key (model/confkeys.h).
 *
 * Conventions of this module:
 * - File lines: "#..." comment, "TYPE NAME <" starts a section, ">" ends
 *   it, "KEY", "KEY=VALUE", either followed by white space and "#...".
 *   A KEY ending in "_" and a number (or just "_") sets the key without
 *   that suffix, adding one more value.
 * - A line that fails stops its file, which fails the build; environment
 *   variables never fail a build: their refused values are logged and
 *   dropped. Once a key has a value from the environment, file values for
 *   it are ignored.
 * - The values of keys marked secret in the key table are never written
 *   to a log.
 * - File reading holds the store lock for the whole file; capturing and
 *   applying the environment holds the environment lock.
 */
#ifndef ZEK_MODEL_CONFFILE_H
#define ZEK_MODEL_CONFFILE_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

/* The line function given to the reader: applies one file line to the
 * configuration (conf); 0, or -1 to stop the file. */
int dc3_read_line(void* conf, vbuf_t* line, int row);
/* Converts value by the type of keyword's key at the reading position and
 * appends it. value NULL: the key was given without value. from_env marks
 * the value as coming from the environment. 0 (also for an unused or an
 * overridden key), or -1 for an unknown keyword or a refused value. */
int dc3_add_value(dynconf3_t* conf, const char* keyword, const char* value, int from_env);
/* Applies one NAME=VALUE environment line; refusals are only logged. */
void dc3_load_env_entry(dynconf3_t* conf, const char* entry);
/* 1 when the key table marks the value of key as a secret. */
int dc3_key_is_secret(conf_name_t key);
/* Forgets the captured environment lines (the next build captures them
 * anew) and the compiled grammars; dynconf3_destroy calls it. */
void dc3_files_destroy(void);

/* Building a whole configuration, and the store's release, which ends
 * the readers' state too. */
/* Builds a new configuration from the environment and the configuration
 * files and checks its mandatory keys; NULL (nothing left over) when any
 * step failed. */
dynconf3_t* dynconf3_new(void);
/* Reads one global key from the rows of the environment and the
 * configuration files that parse, every refused row reported as a build
 * reports it: for a command that must reach the running server whatever
 * faults the file has. 0 with *value (defval when no row sets it) and
 * *refused 1 when some row was refused; -1 when "server.cfg" cannot be
 * read or a refused row may have been meant for the key (its value is
 * then unknown). */
int dynconf3_key_from_good_rows(conf_name_t key, long defval, long* value, int* refused);
/* Releases the store at shutdown, the current configuration included. */
void dynconf3_destroy(void);
/* Reads one more file into conf under the store lock; with missing_ok a
 * missing file is no failure. 0 or the failure. */
int dynconf3_parsefile(dynconf3_t* conf, const char* file, int missing_ok);
/* Reads the ZEK_ environment variables into conf; refused variables are
 * logged and dropped, never failing the build. */
void dc3_load_environment(dynconf3_t* conf);
/* Reads "server.cfg" and its host-specific overlay into conf. 0 or the
 * reader's failure. */
int dc3_read_default_files(dynconf3_t* conf);

ZEK_END_DECLS

#endif
