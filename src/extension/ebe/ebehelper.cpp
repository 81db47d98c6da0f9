#include "extension/ebe/ebehelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/timeutil.h"
#include "daemon/proctitle.h"
#include "daemon/run.h"
#include "daemon/shm.h"
#include "daemon/zekd.h"

ebe_tunables_t ebe_tunables = {
    .accept_wait_ms = 5000,
    .read_tenths = 50,
    .data_tenths = 100,
    .status_tenths = 300,
    .kill_tenths = 150,
    .output_tenths = 200,
    .pipe_poll_ms = 10,
    .shutdown_polls = 15,
    .shutdown_pause_ms = 1000,
    .hold_secs = 5,
    .max_output = 1 << 20,
    .max_job = 16 << 20,
};

namespace {

/* The helper's address, chosen once per server start and inherited by
 * the helper through the fork. */
sockaddr_un helper_addr = {};
/* The server process, the helper's expected parent and the only peer it
 * serves. */
pid_t server_pid = -1;
pid_t helper_pid = -1;

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_in(int tenths) { return Clock::now() + std::chrono::milliseconds(100L * tenths); }

/* Milliseconds left until the deadline, 0 once it passed. */
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

/* Waits until fd is readable before the deadline: 0, or EBE_IO_*. */
int wait_readable(int fd, Clock::time_point deadline)
{
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int n = ::poll(&p, 1, ms_left(deadline));
        if (n > 0)
            return 0;
        if (n == 0)
            return EBE_IO_TIMEOUT;
        if (errno != EINTR)
            return EBE_IO_ERROR;
    }
}

/* Reads len bytes; *got (may be NULL) counts those that came. */
int read_until(int fd, char* buf, int len, Clock::time_point deadline, int* got_out = nullptr)
{
    int ignored = 0;
    int& got = got_out != nullptr ? *got_out : ignored;
    got = 0;
    while (got < len) {
        if (int rc = wait_readable(fd, deadline); rc != 0)
            return rc;
        ssize_t n = ::read(fd, buf + got, static_cast<size_t>(len - got));
        if (n == 0)
            return EBE_IO_CLOSED;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return EBE_IO_ERROR;
        }
        got += static_cast<int>(n);
    }
    return 0;
}

int write_all(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

void init_sockaddr(void)
{
    helper_addr = {};
    helper_addr.sun_family = AF_UNIX;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(helper_addr.sun_path), sizeof helper_addr.sun_path) != 1) {
        /* Without the generator the name still differs per server. */
        std::snprintf(helper_addr.sun_path + 1, sizeof helper_addr.sun_path - 1, "zekd-ebe-%ld-%ld",
                      static_cast<long>(::getpid()), static_cast<long>(::time(nullptr)));
    }
    helper_addr.sun_path[0] = '\0';
}

/* The threads of this process: the helper must be forked while there is
 * one, since a fork copies only the calling thread and any lock another
 * thread held stays locked in the copy. */
int count_threads(void)
{
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.')
            n++;
    ::closedir(dir);
    return n;
}

/* The end of the helper and of its workers: the copy of the server's
 * structures is released, and the process leaves without the exit
 * handlers of the server it was forked from. */
[[noreturn]] void helper_end(int code)
{
    cleanup2();
    ::_exit(code);
}

/* The peer of an accepted connection is the server process of this
 * helper, running as the helper's user. */
bool peer_is_server(int fd)
{
    ucred cred = {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::getuid() && cred.pid == server_pid;
}

[[noreturn]] void helper_main(int listenfd)
{
    set_proc_title("zekd - fork helper");
    ZEK_RELAXED_STORE(xloglevel, 0);
    /* Nothing of the server's stays open here but the listening socket:
     * neither the start-up pipe its waiting parent reads to the end nor
     * its log files. */
    if (listenfd > 3)
        ::close_range(3, static_cast<unsigned>(listenfd) - 1, 0);
    ::closefrom(listenfd + 1);
    /* Nor the control segment: a server started again at once after this
     * one was killed must not find it still in use. */
    shm_detach(zekd.shmptr);
    zekd.shmptr = nullptr;
    ::signal(SIGPIPE, SIG_IGN);
    /* The server's SIGTERM handler asks the whole server to stop through
     * the control segment: a SIGTERM sent to the helper ends the helper. */
    ::signal(SIGTERM, SIG_DFL);
    ebehelper_work(listenfd);
    helper_end(0);
}

/* The helper's listening socket, made before the fork so that the
 * instances never find the helper not yet listening; -1 on failure. */
int listen_socket(void)
{
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        xlog(LOG_ERROR, "%s: can't create socket: %s\n", "ebehelper_init", std::strerror(errno));
        return -1;
    }
    if (::bind(s, reinterpret_cast<const sockaddr*>(&helper_addr), sizeof helper_addr) != 0 || ::listen(s, 5) != 0) {
        xlog(LOG_ERROR, "%s: can't listen for EBE instances: %s\n", "ebehelper_init", std::strerror(errno));
        ::close(s);
        return -1;
    }
    return s;
}

/* One run of the program in path with job on its standard input: the
 * child's pid is sent as soon as it exists, then its status and output;
 * false when the connection failed. */
bool run_program(int fd, const std::string& path, const std::string& job, std::string& output)
{
    output.clear();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return ebehelper_writeint(fd, -1) == 0;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return ebehelper_writeint(fd, -1) == 0;
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::closefrom(3);
        ::signal(SIGPIPE, SIG_DFL);
        ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (child < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return ebehelper_writeint(fd, -1) == 0;
    }
    if (ebehelper_writeint(fd, child) != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    /* The job is written while the output is read, so that a program that
     * writes much before it reads cannot stall the exchange. */
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    int towrite = in[1];
    size_t written = 0;
    if (job.empty()) {
        ::close(towrite);
        towrite = -1;
    }
    int fromchild = out[0];
    int status = 0;
    bool reaped = false;
    char block[8192];
    auto read_block = [&] {
        ssize_t n = ::read(fromchild, block, sizeof block);
        if (n > 0) {
            /* Output beyond the bound is read and dropped, so the child
             * never blocks on a full pipe. */
            size_t max = static_cast<size_t>(ebe_tunables.max_output);
            size_t room = output.size() < max ? max - output.size() : 0;
            output.append(block, std::min(static_cast<size_t>(n), room));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            ::close(fromchild);
            fromchild = -1;
        }
    };
    while (!reaped) {
        pollfd p[2] = {{fromchild, POLLIN, 0}, {towrite, POLLOUT, 0}};
        if (::poll(p, 2, ebe_tunables.pipe_poll_ms) > 0) {
            if (fromchild >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)))
                read_block();
            if (towrite >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t n = ::write(towrite, job.data() + written, job.size() - written);
                if (n > 0)
                    written += static_cast<size_t>(n);
                if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == job.size()) {
                    ::close(towrite);
                    towrite = -1;
                }
            }
        }
        pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child) {
            reaped = true;
        } else if (r < 0 && errno == ECHILD) {
            /* Reaped by another: reported as the exit code 126. */
            status = 126 << 8;
            reaped = true;
        }
    }
    if (towrite >= 0)
        ::close(towrite);
    if (ebehelper_writeint(fd, status) != 0) {
        if (fromchild >= 0)
            ::close(fromchild);
        return false;
    }
    /* What is still in the pipe; a descendant of the program that keeps
     * it open does not hold the answer back past the data deadline. */
    Clock::time_point deadline = deadline_in(ebe_tunables.data_tenths);
    while (fromchild >= 0 && ms_left(deadline) > 0) {
        pollfd p = {fromchild, POLLIN, 0};
        if (::poll(&p, 1, ebe_tunables.pipe_poll_ms) > 0)
            read_block();
    }
    if (fromchild >= 0)
        ::close(fromchild);
    return ebehelper_writebuf(fd, output.data(), static_cast<int>(output.size())) == 0;
}

/* A length and that many bytes of a path or job; false ends the worker. */
bool read_text(int fd, int max, std::string& text)
{
    int len = 0;
    if (ebehelper_readint(fd, &len, ebe_tunables.read_tenths) != 0 || len < 1 || len > max)
        return false;
    text.assign(static_cast<size_t>(len), '\0');
    return ebehelper_readbytes(fd, text.data(), len, ebe_tunables.data_tenths) == 0;
}

}  // namespace

int ebehelper_connect(void)
{
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&helper_addr), sizeof helper_addr) != 0) {
        int saved = errno;
        ::close(s);
        errno = saved;
        return -1;
    }
    return s;
}

void ebe_killhelper(int* fd, pid_t* pid)
{
    if (*pid > 0)
        ::kill(*pid, SIGKILL);
    if (*fd >= 0)
        ::close(*fd);
    *fd = -1;
    *pid = -1;
}

int ebehelper_readbyte(int fd, int tenths)
{
    unsigned char byte = 0;
    int rc = read_until(fd, reinterpret_cast<char*>(&byte), 1, deadline_in(tenths));
    return rc != 0 ? rc : byte;
}

int ebehelper_readint(int fd, int* value, int tenths)
{
    char bytes[sizeof(int)];
    int got = 0;
    int rc = read_until(fd, bytes, sizeof bytes, deadline_in(tenths), &got);
    if (rc == EBE_IO_CLOSED && got > 0)
        return EBE_IO_ERROR;
    if (rc != 0)
        return rc;
    std::memcpy(value, bytes, sizeof bytes);
    return 0;
}

int ebehelper_readbytes(int fd, char* buf, int len, int tenths)
{
    return read_until(fd, buf, len, deadline_in(tenths));
}

int ebehelper_writebyte(int fd, int byte)
{
    unsigned char b = static_cast<unsigned char>(byte);
    return write_all(fd, &b, 1);
}

int ebehelper_writeint(int fd, int value) { return write_all(fd, &value, sizeof value); }

int ebehelper_writebuf(int fd, const char* buf, int len)
{
    if (ebehelper_writeint(fd, len) != 0)
        return -1;
    return len > 0 ? write_all(fd, buf, static_cast<size_t>(len)) : 0;
}

int ebehelper_write(int fd, const vbuf_t* buf) { return ebehelper_writebuf(fd, vbuf_notnull(buf), vbuf_length(buf)); }

void ebehelper_work_one(int fd)
{
    pid_t helper = ::getppid();
    if (ebehelper_writeint(fd, ::getpid()) != 0) {
        ::close(fd);
        return;
    }
    ::signal(SIGCHLD, SIG_DFL);
    std::string path;
    std::string job;
    std::string output;
    while (::getppid() == helper) {
        int cmd = ebehelper_readbyte(fd, ebe_tunables.read_tenths);
        if (cmd == EBE_IO_TIMEOUT)
            continue;
        if (cmd < 0 || cmd == EBE_CMD_EXIT)
            break;
        if (cmd == EBE_CMD_PATH) {
            if (!read_text(fd, EBE_PATH_MAX, path) || ebehelper_writeint(fd, ::getpid()) != 0)
                break;
        } else if (cmd == EBE_CMD_RUN) {
            if (!read_text(fd, ebe_tunables.max_job, job) || !run_program(fd, path, job, output))
                break;
        }
    }
    ::close(fd);
}

void ebehelper_work(int listenfd)
{
    int live = 0;
    for (;;) {
        while (live > 0 && ::waitpid(-1, nullptr, WNOHANG) > 0)
            live--;
        if (::getppid() != server_pid)
            return;
        pollfd p = {listenfd, POLLIN, 0};
        int n = ::poll(&p, 1, ebe_tunables.accept_wait_ms);
        if (n <= 0) {
            if (n < 0 && errno != EINTR)
                return;
            continue;
        }
        int conn = ::accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        if (!peer_is_server(conn)) {
            ::close(conn);
            continue;
        }
        int cmd = ebehelper_readbyte(conn, ebe_tunables.read_tenths);
        if (cmd == EBE_CMD_EXIT) {
            ::close(conn);
            while (live > 0) {
                if (::waitpid(-1, nullptr, 0) > 0)
                    live--;
                else if (errno != EINTR)
                    break;
            }
            return;
        }
        if (cmd == EBE_CMD_FORK) {
            pid_t worker = ::fork();
            if (worker == 0) {
                ::close(listenfd);
                set_proc_title("zekd - fork worker");
                ebehelper_work_one(conn);
                helper_end(0);
            }
            if (worker > 0)
                live++;
        }
        ::close(conn);
    }
}

pid_t ebehelper_pid(void) { return helper_pid; }

int ebehelper_init(void)
{
    init_sockaddr();
    server_pid = ::getpid();
    int threads = count_threads();
    xlog(threads == 1 ? LOG_DEBUG2 : LOG_WARNING, "%s: %d thread%s at the fork of the helper\n", __func__, threads,
         threads == 1 ? "" : "s");
    int listenfd = listen_socket();
    if (listenfd < 0)
        return 0;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0)
        helper_main(listenfd);
    ::close(listenfd);
    if (pid < 0) {
        xlog(LOG_ERROR, "%s: can't fork the helper: %s\n", __func__, std::strerror(errno));
        return 0;
    }
    helper_pid = pid;
    xlog(LOG_DEBUG2, "%s: forked helper %d\n", __func__, static_cast<int>(pid));
    return 0;
}

void ebehelper_stop_one(int fd)
{
    int rc = ebehelper_writebyte(fd, EBE_CMD_EXIT);
    xlog(LOG_DEBUG2, "%s: wrote exit command to fd %d, rc %d\n", __func__, fd, rc);
}

void ebehelper_stop(void)
{
    int s = ebehelper_connect();
    xlog(LOG_DEBUG, "%s: shutting down the fork manager, s=%d\n", __func__, s);
    if (s < 0) {
        xlog(LOG_WARNING, "%s: can't connect to EBE helper: %s\n", __func__, std::strerror(errno));
        return;
    }
    xlog(LOG_DEBUG, "%s: connected to the helper with fd %d\n", __func__, s);
    ebehelper_stop_one(s);
    ::close(s);
}

void ebehelper_shutdown(void)
{
    if (helper_pid <= 0)
        return;
    ebehelper_stop();
    xlog(LOG_DEBUG2, "%s: pid %d wait for the ebehelper (pid %d) to exit\n", __func__, static_cast<int>(::getpid()),
         static_cast<int>(helper_pid));
    xpause(100);
    int status = 0;
    pid_t rc = 0;
    int err = 0;
    for (int i = 0; i < ebe_tunables.shutdown_polls; i++) {
        rc = ::waitpid(helper_pid, &status, WNOHANG);
        err = rc < 0 ? errno : 0;
        xlog(LOG_DEBUG2, "%s: wait for %d returned %d errno %d\n", __func__, static_cast<int>(helper_pid),
             static_cast<int>(rc), err);
        if (rc == helper_pid || (rc < 0 && err == ECHILD))
            break;
        xpause(static_cast<unsigned>(ebe_tunables.shutdown_pause_ms));
    }
    if (rc == 0) {
        ::kill(helper_pid, SIGKILL);
        rc = ::waitpid(helper_pid, &status, 0);
        err = rc < 0 ? errno : 0;
    }
    xlog(LOG_DEBUG2, "%s: ebehelper %d should now be dead, rc %d errno %d status %d\n", __func__,
         static_cast<int>(helper_pid), static_cast<int>(rc), err, status);
    helper_pid = -1;
}
