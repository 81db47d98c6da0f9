/* UUCP-style lock files of serial lines: a modem line is used by one
 * process at a time, and other programs (cu, getty, other servers) honour
 * the same files. A lock file "LCK.." + the device name without "/dev/"
 * lives in the lock folder and holds the owner's process id as "%10ld\n".
 * A lock whose process is gone is stale and taken over; a live one, our
 * own included, is respected.
 *
 * Conventions of this module:
 * - A device path must start with "/dev/" and hold only letters, digits
 *   and ". _ - /" without a ".." part; any other path is refused, so a
 *   configured name never leads the lock outside its folder. A "/" after
 *   "/dev/" becomes "_" in the lock name.
 * - Lock files are created atomically and never followed through a
 *   symbolic link: a link planted in the (world-writable) lock folder is
 *   refused and its target left alone.
 * - Results: 0 or -1 unless stated.
 */
#ifndef ZEK_SMSC_MODEM_MODEMLOCK_H
#define ZEK_SMSC_MODEM_MODEMLOCK_H

#include <stddef.h>
#include <stdio.h>

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* The settings of this module that tests move. */
typedef struct modemlock_tunables_t {
    const char* lock_dir; /* the lock folder ("/var/lock") */
} modemlock_tunables_t;
extern modemlock_tunables_t modemlock_tunables;

/* Writes the lock file name of device into name (size bytes): 0, or -1
 * when the device does not exist, its path is refused or the name does
 * not fit. */
int get_lock_name(const char* device, char* name, size_t size);
/* The process id in the device's lock file; -1 when there is no lock
 * file or its content is not a number followed by a line end. */
long get_lock_pid(const char* device);
/* 1 locked by a live process (or an unreadable lock), 0 free (a stale
 * lock is removed), -1 when the device does not exist or its path is
 * refused. */
int is_locked(const char* device);
/* Writes the lock file with our process id; -1 when the device is
 * locked, the name cannot be built or the file exists already. */
int create_lock(const char* device);
/* Removes the device's lock file. */
void remove_lock(const char* device);

/* Skips blanks, CR, LF and comments from "#" to the next "#"; returns
 * the next character (left unread) or -1 at the end of the stream. */
int fskip_space(FILE* f);
/* Reads a decimal number after fskip_space. The number is stored only
 * when a character follows it; that character is returned (consumed).
 * -1 at the end of the stream, with nothing stored. A character that
 * starts no number is returned, nothing stored. */
int fget_int(FILE* f, long* value);

ZEK_END_DECLS

#endif
