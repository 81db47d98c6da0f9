/*
 * Works out the spool directory's path from the configuration, creates the directory if nothing
 * exists there, and proves it usable by making and removing a probe file. The result is only
 * returned; storing it in the global is left to the caller.
 */
#include "model/spooldir.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/mem.h"
#include "base/util.h"

char* spooldir = nullptr;

namespace {

/* A file can be made and removed in dir. */
bool writable(const std::string& dir)
{
    // mkstemp replaces the six X in place, so probe then holds the real name that unlink needs.
    std::string probe = dir + "/testXXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0)
        return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

} // namespace

char* spooldir_init(dynconf3_t* dc3)
{
    const std::string base = zekdir != nullptr ? zekdir : "/etc/zek";
    std::string path;
    vbuf_t* value = nullptr;
    dynconf3_get_string_value(dc3, CONF_SPOOLDIR, &value);
    if (vbuf_length(value) > 0) {
        const char* text = vbuf_tostring(value);
        xlog(LOG_DEBUG, "%s: Got SPOOLDIR=`%s'\n", __func__, text);
        // With base "/etc/zek", "var/spool" becomes "/etc/zek/var/spool".
        path = text[0] == '/' ? std::string(text) : base + "/" + text;
    } else {
        path = base + "/spool";
    }
    vbuf_destroy(value);
    xlog(LOG_DEBUG, "%s: Using spooldir `%s'\n", __func__, path.c_str());
    struct stat st {};
    // mkdir makes the last component only, so the parent must exist. An existing plain file passes
    // here but fails the probe below.
    if (stat(path.c_str(), &st) != 0 && mkdir(path.c_str(), 0700) != 0) {
        xlog(LOG_ERROR, "%s: Can't create spool directory `%s'\n", __func__, path.c_str());
        return nullptr;
    }
    if (!writable(path)) {
        xlog(LOG_ERROR, "%s: Can't create files in the spool directory `%s'\n", __func__, path.c_str());
        return nullptr;
    }
    return xstrdup(path.c_str());
}
