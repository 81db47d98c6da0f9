// What the tests of EBE connectors share: finding the fork helper's
// socket as any local user can, and looking at processes.
#ifndef ZEK_TESTS_EXTENSION_EBE_EBETEST_H
#define ZEK_TESTS_EXTENSION_EBE_EBETEST_H

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extension/ebe/ebehelper.h"
#include "support/testsupport.h"

namespace zektest {

/* A live process that is not a zombie. */
inline bool process_runs(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

/* The running children of a process. */
inline std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
            continue;
        if (std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1) == parent)
            out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

/* The addresses the fork helper of process helper listens on, read back
 * from /proc/net/unix as any local user can: the kernel prints a NUL
 * byte of an abstract name as '@', so each '@' stands for either. */
inline std::vector<std::string> helper_names(pid_t helper)
{
    std::vector<std::string> inodes;
    std::string fds = "/proc/" + std::to_string(helper) + "/fd";
    if (DIR* d = ::opendir(fds.c_str())) {
        while (dirent* e = ::readdir(d)) {
            char link[128] = {};
            if (::readlink((fds + "/" + e->d_name).c_str(), link, sizeof link - 1) > 0 &&
                std::string(link).rfind("socket:[", 0) == 0)
                inodes.push_back(std::string(link + 8, std::string(link).size() - 9));
        }
        ::closedir(d);
    }
    std::string table = read_file("/proc/net/unix");
    std::vector<std::string> names;
    for (const std::string& inode : inodes) {
        size_t at = table.find(" " + inode + " @");
        if (at == std::string::npos)
            continue;
        std::string printed = table.substr(at + inode.size() + 2, sizeof(sockaddr_un::sun_path));
        if (printed.size() != sizeof(sockaddr_un::sun_path))
            continue;
        std::vector<size_t> ats;
        for (size_t i = 1; i < printed.size(); i++)
            if (printed[i] == '@')
                ats.push_back(i);
        if (ats.size() > 10)
            continue;
        for (unsigned mask = 0; mask < (1u << ats.size()); mask++) {
            std::string name = printed;
            name[0] = '\0';
            for (size_t b = 0; b < ats.size(); b++)
                if (mask & (1u << b))
                    name[ats[b]] = '\0';
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

/* Connects to the abstract address name (108 bytes); -1 when refused. */
inline int connect_abstract(const std::string& name)
{
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    name.copy(sa.sun_path, sizeof sa.sun_path);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

/* What a stranger does on the helper's socket: at every candidate
 * address it connects, asks for a worker, sets program as the path and
 * runs it, as the server would. *connected counts the addresses that
 * took the connection, *answered the workers that came. */
inline void stranger_runs(const std::vector<std::string>& names, const std::string& program, int* connected,
                          int* answered)
{
    *connected = 0;
    *answered = 0;
    for (const std::string& name : names) {
        int s = connect_abstract(name);
        if (s < 0)
            continue;
        (*connected)++;
        int pid = -1;
        if (ebehelper_writebyte(s, EBE_CMD_FORK) == 0 && ebehelper_readint(s, &pid, 30) == 0)
            (*answered)++;
        ebehelper_writebyte(s, EBE_CMD_PATH);
        ebehelper_writebuf(s, program.data(), static_cast<int>(program.size()));
        ebehelper_writebyte(s, EBE_CMD_RUN);
        ebehelper_writebuf(s, "x", 1);
        ::close(s);
    }
}

/* An executable /bin/sh script in dir; its path. */
inline std::string write_script(const TempDir& dir, const std::string& name, const std::string& body)
{
    dir.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(dir.file(name).c_str(), 0755);
    return dir.file(name);
}

}  // namespace zektest

#endif
