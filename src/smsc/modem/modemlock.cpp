/*
 * Keeps processes apart on a serial line by means of one lock file per device. get_lock_name
 * checks the device path and turns it into a file name, and the other device functions build on it
 * before they read, create or unlink that file. create_lock asks is_locked first, so a stale file
 * is already gone when the exclusive open is tried. The two stream readers at the end parse the
 * process id and take no part in naming or locking.
 */
#include "smsc/modem/modemlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"

modemlock_tunables_t modemlock_tunables = {"/var/lock"};

namespace {

constexpr std::string_view kDevPrefix = "/dev/";

/* The device name under /dev/ as it goes into a lock name; empty when the
 * path is refused. */
std::string lock_suffix(const char* device)
{
    if (device == nullptr)
        return {};
    std::string_view path(device);
    if (path.substr(0, kDevPrefix.size()) != kDevPrefix || path.size() == kDevPrefix.size())
        return {};
    std::string suffix;
    std::string_view rest = path.substr(kDevPrefix.size());
    size_t part_start = 0;
    // The loop runs one step past the end so that the last part is checked like the others:
    // "usb/ttyUSB0" gives "usb_ttyUSB0", while "usb/" is refused for its empty last part.
    for (size_t i = 0; i <= rest.size(); i++) {
        if (i == rest.size() || rest[i] == '/') {
            std::string_view part = rest.substr(part_start, i - part_start);
            if (part.empty() || part == "." || part == "..")
                return {};
            part_start = i + 1;
            if (i < rest.size())
                suffix.push_back('_');
            continue;
        }
        unsigned char c = static_cast<unsigned char>(rest[i]);
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
            return {};
        suffix.push_back(static_cast<char>(c));
    }
    return suffix;
}

/* Opens the lock file for reading, never through a link. */
FILE* open_lock(const char* name)
{
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "r");
    if (f == nullptr)
        close(fd);
    return f;
}

/* The process id in the lock file name; -1 when unreadable, -2 when the
 * file cannot be opened. */
long read_pid(const char* name)
{
    FILE* f = open_lock(name);
    if (f == nullptr)
        return -2;
    long pid = -1;
    long value = 0;
    // fskip_space has already passed blank lines, so a line end returned here means that digits
    // came before it.
    if (fget_int(f, &value) == '\n')
        pid = value;
    std::fclose(f);
    return pid;
}

}  // namespace

int get_lock_name(const char* device, char* name, size_t size)
{
    std::string suffix = lock_suffix(device);
    if (suffix.empty() || name == nullptr) {
        xlog(LOG_ERROR, "%s: refused device path `%s'\n", __func__, device != nullptr ? device : "");
        return -1;
    }
    struct stat st;
    if (stat(device, &st) != 0)
        return -1;
    int n = std::snprintf(name, size, "%s/LCK..%s", modemlock_tunables.lock_dir, suffix.c_str());
    // snprintf returns the length it wanted to write, so a result of size or more means the name
    // was cut. A name of 1023 characters still fits 1024 bytes.
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

long get_lock_pid(const char* device)
{
    char name[1024];
    if (get_lock_name(device, name, sizeof name) != 0)
        return -1;
    long pid = read_pid(name);
    return pid < 0 ? -1 : pid;
}

int is_locked(const char* device)
{
    char name[1024];
    if (get_lock_name(device, name, sizeof name) != 0)
        return -1;
    long pid = read_pid(name);
    if (pid == -2)
        return 0;
    // An empty or half-written file counts as locked, because its owner may be between creating it
    // and writing its process id.
    if (pid < 0) {
        xlog(LOG_DEBUG, "%s: lock file %s unreadable\n", __func__, name);
        return 1;
    }
    // Signal 0 only tests whether the process exists, and EPERM means that it does, under another
    // user. A process id of 0 is kept away from kill, where it would address our own process
    // group.
    if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
        xlog(LOG_DEBUG, "%s: %s locked by process %ld\n", __func__, device, pid);
        return 1;
    }
    xlog(LOG_INFO, "%s: removing stale lock %s of process %ld\n", __func__, name, pid);
    unlink(name);
    return 0;
}

int create_lock(const char* device)
{
    if (is_locked(device) != 0)
        return -1;
    char name[1024];
    if (get_lock_name(device, name, sizeof name) != 0)
        return -1;
    /* Created only if absent and never through a link: the folder is
     * writable by every user. */
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        xlog(LOG_DEBUG, "%s: cannot create %s errno=%d\n", __func__, name, errno);
        return -1;
    }
    /* Other programs read the process id, whatever our umask. */
    fchmod(fd, 0644);
    char text[32];
    int len = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    ssize_t written = write(fd, text, static_cast<size_t>(len));
    close(fd);
    // A file without a complete process id would read as locked from then on, so it is taken away
    // again.
    if (written != len) {
        xlog(LOG_ERROR, "%s: cannot write %s errno=%d\n", __func__, name, errno);
        unlink(name);
        return -1;
    }
    return 0;
}

void remove_lock(const char* device)
{
    char name[1024];
    if (get_lock_name(device, name, sizeof name) == 0)
        unlink(name);
}

int fskip_space(FILE* f)
{
    bool in_comment = false;
    for (;;) {
        int c = std::fgetc(f);
        if (c == EOF)
            return -1;
        if (c == '#') {
            // The same character opens and closes a comment, so an unclosed one swallows the rest
            // of the stream.
            in_comment = !in_comment;
            continue;
        }
        if (in_comment || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        std::ungetc(c, f);
        return c;
    }
}

int fget_int(FILE* f, long* value)
{
    if (fskip_space(f) < 0)
        return -1;
    long number = 0;
    bool digits = false;
    for (;;) {
        int c = std::fgetc(f);
        if (c == EOF)
            return -1;
        if (c >= '0' && c <= '9') {
            // Stops before number * 10 + 9 could pass the largest long; the caller sees -1, the
            // same as at the end of the stream.
            if (number > (__LONG_MAX__ - 9) / 10)
                return -1;
            number = number * 10 + (c - '0');
            digits = true;
            continue;
        }
        if (digits && value != nullptr)
            *value = number;
        return c;
    }
}
