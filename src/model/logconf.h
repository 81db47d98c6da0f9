/* The settings of the logging service that come from the configuration
 * store: levels, flushing, the year in time stamps and the rotation
 * parameters. They live beside the store rather than in the logging
 * service itself because base never reads the store.
 *
 * The server calls logserver_initvalues, log_setlevels and
 * log_update_rotate_values in that order at start and at every refresh.
 */
#ifndef ZEK_MODEL_LOGCONF_H
#define ZEK_MODEL_LOGCONF_H

#include "base/log.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

/* Default rotation of the main files: by size, 1 GiB, 10 copies. */
#define LOG_DEFAULT_ROTATE_SIZE 1073741824
#define LOG_DEFAULT_ROTATE_COUNT 10

/* Clears the global rotation parameters and reads NOLOGSERVER (default
 * 0) and LOGYEAR (default 1). */
void logserver_initvalues(dynconf3_t* dc3);
/* Sets the four levels from DEBUG, LOGLEVEL, CONNECTOR_LOGLEVEL,
 * DLR_LOGLEVEL and SAT_LOGLEVEL (the last three default to the general
 * level) and debug output when any is above INFO. Does nothing when both
 * fromcmd and first are set: levels given on the command line win at
 * start. */
void log_setlevels(dynconf3_t* dc3, int fromcmd, int first);
/* ROTATELOGS (default: size 1 GiB, 10 copies) for the main files, and
 * ROTATELOGS_DEBUG applied on top of that for the "debug" file. */
void log_update_rotate_values(const dynconf3_t* conf);
/* Parses a rotation value: "<n>[smhdw]" sets secs (size 0, count kept),
 * "<n>[kmg]:<count>" sets size and count (secs 0). Returns the number
 * of values (1 or 2), 0 for a syntax error (parsed_values untouched).
 * parameter names the setting in the messages. */
int log_parse_rotate_values(const char* parameter, vbuf_t* vbuf, rotate_params_t* parsed_values);

ZEK_END_DECLS

#endif
