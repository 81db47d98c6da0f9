/* The values of rotation and rate settings: a number with an optional
 * unit letter and an optional count, as in "500M:5" (log rotation, a
 * connector's own ROTATELOGS, flood limits, keyword-store rotation).
 *
 * Grammar: blanks, a first number, an optional unit letter, blanks, and
 * optionally ":" with blanks and a count. A first value of 0 is refused
 * when a unit or a blank follows it; the count stays below 2147483650.
 * The first value saturates at LLONG_MAX rather than overflow.
 */
#ifndef ZEK_MODEL_ROTATEVALUES_H
#define ZEK_MODEL_ROTATEVALUES_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Parses text. values[0] is the first number, values[1] the count (0
 * without one); *count is 1 or 2, *unit the letter (0 without one).
 * 0, or -1 after the warning "Syntax error in <keyword>" that marks the
 * offending character (unit and count untouched; values zeroed). */
int dynconf_parse_rotate_values(const char* keyword, const char* text, long long values[2], int* count, int* unit);
/* Seconds per unit: none or s 1, m 60, h 3600, d 86400, w 604800; any
 * case. Another letter is warned about and gives 1. */
long long dynconf_time_unit(int letter);
/* Bytes per unit: none 1, k 1024, m 1048576, g 1073741824; any case.
 * Another letter is warned about and gives 1. */
long long dynconf_size_unit(int letter);

ZEK_END_DECLS

#endif
