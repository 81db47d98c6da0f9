#include "daemon/shm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "base/log.h"
#include "daemon/zekdrecord.h"

int shmid = -1;
shm_tunables_t shm_tunables = {
    .signal_polls = 60,
};

namespace {

void say(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

/* The number of processes attached to the segment of key, -1 when there
 * is no such segment (or it cannot be examined). A steering run asks
 * before it attaches itself, so 0 means no server holds the segment: one
 * ended without removing it. */
int attached_processes(int key)
{
    int id = shmget(static_cast<key_t>(key == 0 ? SHM_DEFAULT_KEY : key), 0, 0600);
    struct shmid_ds ds = {};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0)
        return -1;
    return static_cast<int>(ds.shm_nattch);
}

/* The reason of a steering run that finds no server: no segment at all,
 * or one that a server left when it ended. */
void say_no_server(int key)
{
    unsigned shown = static_cast<unsigned>(key == 0 ? SHM_DEFAULT_KEY : key);
    if (attached_processes(key) == 0)
        std::printf(" failed!\nNo server is running: the control segment with key 0x%08x is left from one that "
                    "ended (the next start takes it over).\n",
                    shown);
    else
        std::printf(" failed!\nIs server really running? There is no control segment with key 0x%08x (SHMKEY).\n",
                    shown);
    std::fflush(stdout);
}

}  // namespace

void zekd_say_how_to_stop(int pid)
{
    if (pid > 0)
        std::printf("The server may still be running (pid %d): stop it with \"kill -TERM %d\".\n", pid, pid);
    else
        std::printf("A server may still be running: \"ps -C zekd -o pid,args\" shows its pid; stop it with "
                    "\"kill -TERM <pid>\".\n");
    std::fflush(stdout);
}

namespace {

/* The told text of the segment, bounded by its end. */
std::string told_text(const char* ptr)
{
    const auto* text = reinterpret_cast<const volatile char*>(ptr + SHM_TOLD_OFFSET);
    std::string out;
    for (int i = 0; i < SHM_SIZE - SHM_TOLD_OFFSET && text[i] != '\0'; i++)
        out += text[i];
    return out;
}

}  // namespace

void zekd_pid_set(char* ptr, int pid)
{
    if (ptr)
        std::memcpy(ptr + SHM_PID_OFFSET, &pid, sizeof pid);
}

int zekd_pid_get(const char* ptr)
{
    int pid = 0;
    if (ptr)
        std::memcpy(&pid, ptr + SHM_PID_OFFSET, sizeof pid);
    return pid;
}

void zekd_told_set(char* ptr, const char* text)
{
    if (!ptr)
        return;
    const size_t room = SHM_SIZE - SHM_TOLD_OFFSET - 1;
    std::string shown = text != nullptr ? text : "";
    if (shown.size() > room) {
        static const char more[] = "... (more in the general log)\n";
        shown.resize(room - (sizeof more - 1));
        shown += more;
    }
    /* The steering command reads the text once it sees the control byte
     * change, which is written after this with release order. */
    std::memcpy(ptr + SHM_TOLD_OFFSET, shown.c_str(), shown.size() + 1);
}

char* shm_create(int key, int size, int createflag)
{
    if (key == 0)
        key = SHM_DEFAULT_KEY;
    int id = shmget(static_cast<key_t>(key), static_cast<size_t>(size), 0600 | (createflag ? IPC_CREAT : 0));
    if (id < 0) {
        if (errno != ENOENT)
            xlog(LOG_ERROR, "shm_create: shmget failed, errno=%d\n", errno);
        else if (createflag)
            xlog(LOG_ERROR, "shm_create: no segment\n");
        return nullptr;
    }
    shmid = id;
    struct shmid_ds ds = {};
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        xlog(LOG_ERROR, "shm_create: shmctl (IPC_STAT) failed, errno=%d\n", errno);
        ds = {};
    }
    if (createflag && ds.shm_nattch > 0) {
        xlog(LOG_ERROR, "%s: shm already in use\n", "shm_create");
        return nullptr;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        xlog(LOG_ERROR, "shm_create: shmat failed, key=%x errno=%d\n", static_cast<unsigned>(key), errno);
        return nullptr;
    }
    /* A segment no process is attached to was left by a server that died,
     * perhaps while a stop it was asked for was still pending: that
     * request was meant for the dead server, so the new one starts from a
     * new segment's byte and a stop counts only when asked after now. */
    if (createflag)
        zekd_status_set(static_cast<char*>(p), ZEKD_STATUS_NEW);
    if (shmctl(id, IPC_STAT, &ds) == 0) {
        ds.shm_perm.uid = getuid();
        ds.shm_perm.gid = getgid();
        if (shmctl(id, IPC_SET, &ds) != 0)
            xlog(LOG_ERROR, "shm_create: shmctl (IPC_SET) failed, errno=%d\n", errno);
    }
    return static_cast<char*>(p);
}

int shm_detach(char* ptr)
{
    if (ptr && shmdt(ptr) != 0)
        xlog(LOG_DEBUG, "%s: failed\n", __func__);
    return 0;
}

void shm_destroy(void)
{
    if (shmid == -1)
        return;
    if (zekd.shmptr) {
        shm_detach(zekd.shmptr);
        zekd.shmptr = nullptr;
    }
    shmctl(shmid, IPC_RMID, nullptr);
}

int zekd_status_get(const char* ptr)
{
    if (!ptr)
        return 0;
    /* Acquire: what the server wrote before the byte (the told text) is
     * read after it. */
    return __atomic_load_n(ptr, __ATOMIC_ACQUIRE);
}

void zekd_status_set(char* ptr, int status)
{
    if (ptr)
        __atomic_store_n(ptr, static_cast<char>(status), __ATOMIC_RELEASE);
}

int zekd_signal_stop(void)
{
    say("About to stop zekd server...");
    int attached = attached_processes(zekd.shmkey);
    char* p = attached > 0 ? shm_create(zekd.shmkey, SHM_SIZE, 0) : nullptr;
    if (!p) {
        say_no_server(zekd.shmkey);
        /* No segment under this key: a server may still run under
         * another one. */
        if (attached != 0)
            zekd_say_how_to_stop(0);
        return -1;
    }
    int pid = zekd_pid_get(p);
    int status = zekd_status_get(p);
    if (status == ZEKD_STATUS_STOP || status == ZEKD_STATUS_REFRESH || status == ZEKD_STATUS_RELOAD) {
        say(status == ZEKD_STATUS_STOP ? " failed!\nServer is already being stopped!\n"
                                       : " failed!\nServer is being refreshed!\n");
        shm_detach(p);
        return -1;
    }
    zekd_status_set(p, ZEKD_STATUS_STOP);
    shm_detach(p);
    bool gone = false;
    for (int i = 0; i < shm_tunables.signal_polls; i++) {
        char* q = shm_create(zekd.shmkey, SHM_SIZE, 0);
        if (!q) {
            gone = true;
            break;
        }
        shm_detach(q);
        sleep(1);
        say(".");
    }
    say(gone ? " ok!\nServer stopped.\n" : " failed!\nServer could not be stopped.\n");
    if (!gone)
        zekd_say_how_to_stop(pid);
    return gone ? 0 : -1;
}

int zekd_signal_refresh(int closeall)
{
    say("Sending refresh signal to server...");
    if (attached_processes(zekd.shmkey) <= 0) {
        say_no_server(zekd.shmkey);
        return -1;
    }
    char* p = shm_create(zekd.shmkey, SHM_SIZE, 0);
    if (!p) {
        say_no_server(zekd.shmkey);
        return -1;
    }
    if (zekd_status_get(p) == ZEKD_STATUS_STOP) {
        say(" failed!\nServer is being stopped!\n");
        shm_detach(p);
        return -1;
    }
    int request = closeall ? ZEKD_STATUS_REFRESH : ZEKD_STATUS_RELOAD;
    zekd_status_set(p, request);
    say(" ok!\nWaiting for refresh to complete...");
    bool acted = false;
    for (int i = 0; i < shm_tunables.signal_polls; i++) {
        if (zekd_status_get(p) != request) {
            acted = true;
            break;
        }
        say(".");
        sleep(1);
    }
    if (!acted)
        acted = zekd_status_get(p) != request;
    std::string told;
    if (acted)
        told = told_text(p);
    shm_detach(p);
    say(acted ? " ok!\nServer refreshed.\n" : " failed!\nServer could not be refreshed.\n");
    /* What the server said while it read the configuration again (a
     * connector left out, a route to nowhere) is this command's to show. */
    if (!told.empty())
        say(told.c_str());
    return acted ? 0 : -1;
}
