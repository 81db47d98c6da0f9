/*
 * Runs a helper program as a child process and exchanges serialized messages with it over an nng
 * pair socket listening on a random abstract address. eei_cmd carries the main path: it reaps a
 * process that ended, starts one when there is none, waits for its EEI_CMD_ALIVE greeting, sends
 * the command and, for calls, waits for the reply. The socket lives as long as the client, while
 * processes come and go behind it; pid above 0 means one is there. Only admitted_pid is guarded by
 * a lock, because nng's pipe callback reads it; calls on one client must not overlap.
 */
#include "extension/eei/eeiclient.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <nng/protocol/pair0/pair.h>

#include "base/log.h"
#include "base/mem.h"
#include "base/ssl.h"

// eei_client_init copies the receive limit and the send time-out into the socket, while the waits
// for an answer and for an exit read wait_ms afresh. A later change therefore reaches an existing
// client only in part.
eei_tunables_t eei_tunables = {20000, 8 * 1024 * 1024};

namespace {

const char* name_of(const eei_client_t* client) { return vbuf_notnull(&client->name); }

/* Admits only the pipe of the process this client started. */
void admit_pipe(nng_pipe pipe, nng_pipe_ev, void* arg)
{
    auto* client = static_cast<eei_client_t*>(arg);
    uint64_t pid = 0;
    // An unknown peer becomes -1, which can never match because an admitted pid must be positive.
    int peer = nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_PID, &pid) == 0 ? static_cast<int>(pid) : -1;
    pid_t admitted = 0;
    {
        // The pid is copied out so that the lock is not held while logging or closing the pipe.
        mutex_guard guard(client->pidlock);
        admitted = client->admitted_pid;
    }
    // With no process admitted the value is 0, and every connection is refused.
    if (admitted > 0 && peer == admitted)
        return;
    xlog(LOG_WARNING, "%s: %s refused a connection from pid %d on `%s'\n", "eei_client", name_of(client), peer,
         vbuf_notnull(&client->url));
    nng_pipe_close(pipe);
}

void set_admitted(eei_client_t* client, pid_t pid)
{
    mutex_guard guard(client->pidlock);
    client->admitted_pid = pid;
}

/* Drops what an earlier process left in the socket. */
void drain(eei_client_t* client)
{
    // The socket outlives its processes, so a late reply of the last one could otherwise be read
    // as the greeting of the next.
    nng_msg* msg = nullptr;
    while (nng_recvmsg(client->socket, &msg, NNG_FLAG_NONBLOCK) == 0) {
        xlog(LOG_DEBUG, "%s: %s dropped a message of an earlier process\n", "eei_start", name_of(client));
        nng_msg_free(msg);
    }
}

// The commands for which eei_cmd waits for a reply.
bool is_call(eei_cmd_t cmd)
{
    switch (cmd) {
    case EEI_CMD_CALL:
    case EEI_CMD_CALL_URL_HANDLER:
    case EEI_CMD_CALL_CREATE_CONFIG:
    case EEI_CMD_CALL_DRIVER_INIT:
    case EEI_CMD_CALL_DLL_FUNC:
        return true;
    default:
        return false;
    }
}

// For a command outside this set eei_cmd still starts the process, but transmits nothing and
// returns 0.
bool is_sent(eei_cmd_t cmd)
{
    return is_call(cmd) || cmd == EEI_CMD_EXIT || cmd == EEI_CMD_HELLO_WORLD || cmd == EEI_CMD_CALL_RESP;
}

/* Starts the program; its pid, or -1. Arguments and environment are
 * ready before the spawn: the child only executes the program. */
pid_t spawn(eei_client_t* client)
{
    // Local copies give argv the writable strings it needs; they must live until posix_spawn
    // returns.
    std::string program = vbuf_notnull(&client->server);
    std::string url = vbuf_notnull(&client->url);
    std::string script = vbuf_notnull(&client->filename);
    std::string name = vbuf_notnull(&client->name);
    char arg0[] = "zekperl";
    char* argv[] = {arg0, url.data(), script.data(), name.data(), nullptr};
    // The program inherits no environment variables of the server.
    char* envp[] = {nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child keeps descriptors 0 to 2 and none of the server's other files or sockets.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = 0;
    {
        /* The pid is admitted before the program can dial. */
        mutex_guard guard(client->pidlock);
        // A child that dials at once leaves admit_pipe waiting for the lock until its pid is
        // stored. posix_spawn returns the error number itself, hence strerror(rc) below.
        rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
        client->admitted_pid = rc == 0 ? pid : 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        xlog(LOG_WARNING, "%s: %s cannot start `%s': %s\n", "eei_start", name_of(client), program.c_str(),
             std::strerror(rc));
        return -1;
    }
    return pid;
}

/* Waits up to ms for the process to end by itself; true when it did. */
bool ended_within(eei_client_t* client, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Reaping sets pid to 0, which is the sign tested next. It comes before the deadline
        // check, so even a wait of 0 ms looks once.
        eei_reap_if_dead(client, 0);
        if (client->pid <= 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// On failure what was already made stays in the client, and the caller releases it with
// eei_client_destroy. After success the struct must not move, since both nng callbacks hold its
// address.
int eei_client_init(eei_client_t* client, const char* server, const char* name, const char* filename)
{
    std::memset(client, 0, sizeof *client);
    for (vbuf_t* b : {&client->server, &client->name, &client->url, &client->filename})
        vbuf_init0(b);
    vbuf_append(&client->server, server != nullptr ? server : "");
    vbuf_append(&client->name, name != nullptr ? name : "");
    vbuf_append(&client->filename, filename != nullptr ? filename : "");
    client->pidlock = mutex_create2();
    int rv = nng_pair0_open(&client->socket);
    if (rv != 0) {
        xlog(LOG_WARNING, "%s: nng_pair0_open returned %d\n", __func__, rv);
        return -1;
    }
    nng_socket_set_size(client->socket, NNG_OPT_RECVMAXSZ, eei_tunables.recv_max);
    nng_socket_set_ms(client->socket, NNG_OPT_SENDTIMEO, eei_tunables.wait_ms);
    // Registered before nng_listen, so that no connection gets in unchecked.
    nng_pipe_notify(client->socket, NNG_PIPE_EV_ADD_PRE, admit_pipe, client);
    uint64_t random = 0;
    ssl_random_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
    // Clearing the top bit keeps the signed number in the URL from being negative:
    // 0x8000000000000005 becomes 5.
    random &= ~(uint64_t{1} << 63);
    vbuf_append(&client->url, "abstract://");
    vbuf_appendint64(&client->url, static_cast<int64_t>(random));
    rv = nng_listen(client->socket, vbuf_tostring(&client->url), nullptr, 0);
    if (rv != 0) {
        xlog(LOG_WARNING, "%s: nng_listen `%s' returned %d\n", __func__, vbuf_tostring(&client->url), rv);
        return -1;
    }
    rv = nng_aio_alloc(&client->read_aio, eei_client_recv_msg, client);
    if (rv != 0) {
        xlog(LOG_WARNING, "%s: nng_aio_alloc returned %d\n", __func__, rv);
        return -1;
    }
    return 0;
}

eei_client_t* eei_client_create(const char* server, const char* name, const char* filename)
{
    auto* client = static_cast<eei_client_t*>(zek_calloc(1, sizeof(eei_client_t)));
    if (eei_client_init(client, server, name, filename) != 0) {
        eei_client_free(client);
        return nullptr;
    }
    return client;
}

// Releases the client's resources but neither signals nor reaps its process; an owner that wants
// it ended sends EEI_CMD_EXIT through eei_cmd first.
void eei_client_destroy(eei_client_t* client)
{
    if (client == nullptr)
        return;
    if (client->read_aio != nullptr) {
        // Stopping waits for a running callback, so read_msg can no longer change when it is freed
        // below.
        nng_aio_stop(client->read_aio);
        nng_aio_free(client->read_aio);
        client->read_aio = nullptr;
    }
    if (client->read_msg != nullptr) {
        nng_msg_free(client->read_msg);
        client->read_msg = nullptr;
    }
    // A client whose socket never opened still has the zeroed id and is skipped. The close
    // precedes freeing the buffers and the lock, which admit_pipe uses.
    if (nng_socket_id(client->socket) > 0)
        nng_close(client->socket);
    client->socket = NNG_SOCKET_INITIALIZER;
    for (vbuf_t* b : {&client->server, &client->name, &client->url, &client->filename})
        vbuf_freeptr(b);
    mutex_destroy(client->pidlock);
    client->pidlock = nullptr;
}

void eei_client_free(eei_client_t* client)
{
    eei_client_destroy(client);
    zek_free(client);
}

// Runs on an nng thread when the receive ends. On a time-out or error read_msg stays null, which
// eei_client_recv takes as no answer.
void eei_client_recv_msg(void* arg)
{
    auto* client = static_cast<eei_client_t*>(arg);
    if (nng_aio_result(client->read_aio) == 0)
        client->read_msg = nng_aio_get_msg(client->read_aio);
}

// Returns a message the caller must free with eei_data_free, or null. Without an answer the
// process is killed, so its late reply cannot be taken for that of the next command; after an
// unreadable message it keeps running.
eei_data_t* eei_client_recv(eei_client_t* client)
{
    client->read_msg = nullptr;
    nng_aio_set_timeout(client->read_aio, eei_tunables.wait_ms);
    nng_recv_aio(client->socket, client->read_aio);
    // Returns after the callback has finished, so read_msg can be read without a lock.
    nng_aio_wait(client->read_aio);
    nng_msg* msg = client->read_msg;
    client->read_msg = nullptr;
    if (msg == nullptr) {
        xlog(LOG_WARNING, "%s: %s no answer from server %d within %d ms, killing it\n", __func__, name_of(client),
             static_cast<int>(client->pid), eei_tunables.wait_ms);
        // The check matters: kill with pid 0 would signal the server's own process group.
        if (client->pid > 0) {
            kill(client->pid, SIGKILL);
            eei_reap_if_dead(client, 1);
        }
        return nullptr;
    }
    eei_data_t* data = eei_deserialize(nng_msg_body(msg), nng_msg_len(msg));
    nng_msg_free(msg);
    if (data == nullptr)
        xlog(LOG_WARNING, "%s: %s unreadable message from server %d\n", __func__, name_of(client),
             static_cast<int>(client->pid));
    return data;
}

void eei_reap_if_dead(eei_client_t* client, int wait)
{
    if (client == nullptr || client->pid <= 0)
        return;
    if (wait != 0)
        xlog(LOG_DEBUG2, "%s: check if server %d has exited, wait forever? %s\n", __func__,
             static_cast<int>(client->pid), "yes");
    int status = 0;
    pid_t r;
    do {
        r = waitpid(client->pid, &status, wait != 0 ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Without waiting, 0 means the process is still running.
    if (r == 0)
        return;
    if (r > 0) {
        if (WIFSIGNALED(status))
            xlog(LOG_DEBUG2, "%s: client with pid %d was killed with signal %d\n", __func__,
                 static_cast<int>(client->pid), WTERMSIG(status));
        else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            xlog(LOG_DEBUG2, "%s: client with pid %d exited with status %d\n", __func__,
                 static_cast<int>(client->pid), WEXITSTATUS(status));
    }
    // Also reached when waitpid fails, for instance because the child was reaped elsewhere: the
    // number may by then belong to another process and must not be signalled or admitted.
    client->pid = 0;
    set_admitted(client, 0);
}

int eei_start_server_if_not_running(eei_client_t* client)
{
    // pid is taken as it stands; eei_cmd reaps first so that a process that has ended is replaced
    // here.
    if (client->pid > 0)
        return 0;
    drain(client);
    pid_t pid = spawn(client);
    if (pid <= 0)
        return 1;
    // Stored before the greeting is awaited, because eei_client_recv kills client->pid when none
    // comes.
    client->pid = pid;
    xlog(LOG_DEBUG2, "%s: waiting for response from child %d\n", __func__, static_cast<int>(pid));
    eei_data_t* hello = eei_client_recv(client);
    int rc = 1;
    if (hello != nullptr && hello->cmd == EEI_CMD_ALIVE) {
        client->function_mask = hello->function_mask;
        rc = 0;
    } else if (hello != nullptr) {
        xlog(LOG_WARNING, "%s: %s server %d introduced itself with command %d\n", __func__, name_of(client),
             static_cast<int>(pid), static_cast<int>(hello->cmd));
    }
    eei_data_free(hello);
    return rc;
}

int eei_start(eei_client_t* client)
{
    if (client == nullptr)
        return 1;
    return eei_start_server_if_not_running(client);
}

int eei_send(nng_socket socket, const eei_data_t* data)
{
    size_t len = 0;
    uint8_t* bytes = eei_serialize(data, &len);
    if (bytes == nullptr) {
        xlog(LOG_WARNING, "%s: message of command %d cannot be encoded\n", __func__, static_cast<int>(data->cmd));
        return 1;
    }
    nng_msg* msg = nullptr;
    int rv = nng_msg_alloc(&msg, 0);
    if (rv == 0)
        rv = nng_msg_append(msg, bytes, len);
    // nng_msg_append copied the bytes, so they are released whether or not it succeeded.
    zek_free(bytes);
    if (rv == 0)
        rv = nng_sendmsg(socket, msg, 0);
    // A successful send hands the message to nng; after a failure it still belongs to this
    // function.
    if (rv != 0) {
        xlog(LOG_WARNING, "%s: pid %ld nng_sendmsg returned %d\n", __func__, static_cast<long>(getpid()), rv);
        if (msg != nullptr)
            nng_msg_free(msg);
        return 1;
    }
    return 0;
}

// Returns the reply's status, or 1 when no reply was obtained. A process may itself answer with
// status 1; *answer tells the cases apart, being null on failure. A reply passed out belongs to
// the caller.
int eei_cmd(eei_client_t* client, eei_data_t* data, eei_data_t** answer)
{
    if (answer != nullptr)
        *answer = nullptr;
    if (client == nullptr || data == nullptr)
        return 1;
    eei_reap_if_dead(client, 0);
    /* Nothing to end: a process is not started only to be told to exit. */
    if (data->cmd == EEI_CMD_EXIT && client->pid <= 0)
        return 0;
    if (eei_start_server_if_not_running(client) != 0)
        return 1;
    if (!is_sent(data->cmd))
        return 0;
    if (eei_send(client->socket, data) != 0)
        return 1;
    if (data->cmd == EEI_CMD_EXIT) {
        /* A process that ignores EXIT does not hold its owner for ever. */
        if (!ended_within(client, eei_tunables.wait_ms)) {
            xlog(LOG_WARNING, "%s: %s server %d did not exit, killing it\n", __func__, name_of(client),
                 static_cast<int>(client->pid));
            // The process is still unreaped here, so its pid cannot have passed to another one.
            kill(client->pid, SIGKILL);
            eei_reap_if_dead(client, 1);
        }
        return 0;
    }
    // EEI_CMD_HELLO_WORLD and EEI_CMD_CALL_RESP end here, without waiting for a reply.
    if (!is_call(data->cmd))
        return 0;
    eei_data_t* reply = eei_client_recv(client);
    if (reply == nullptr)
        return 1;
    int status = reply->status;
    if (answer != nullptr) {
        // The mask from the greeting replaces whatever the reply carried.
        reply->function_mask = client->function_mask;
        *answer = reply;
    } else {
        eei_data_free(reply);
    }
    return status;
}
