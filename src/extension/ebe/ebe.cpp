/*
 * Delivers queue entries by having a helper's worker process run the connector's program for each
 * of them. ebe_serve keeps one worker and its buffers for the life of the serving loop; for an
 * entry, send_entry prints the job, ebe_run talks to the worker, and the result decides between
 * completion, retry and requeueing. The talk is a fixed sequence on one descriptor: FORK and PATH
 * when needed, then RUN, the job, the child id, the status and the output. When that sequence
 * breaks, the worker is given up, because leftover bytes would be taken for the next job's
 * answers.
 */
#include "extension/ebe/ebe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/profiling.h"
#include "base/throttle.h"
#include "base/timeutil.h"
#include "base/util.h"
#include "connector/cclog.h"
#include "connector/connectorconnect.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/connectorserve.h"
#include "extension/plugin/pluginhook.h"
#include "model/qeutil.h"
#include "model/xlp.h"
#include "road/roadaddress.h"
#include "road/roadaddressrules.h"
#include "road/roadaftersend.h"
#include "road/roadretry.h"
#include "road/roadretryscheme.h"

namespace {

/* The retry-or-fail codes of a job whose child id or status never came. */
constexpr int kErrorNoChild = 1;
constexpr int kErrorNoStatus = 2;
/* The exit code of a program that could not run, and the status of one
 * killed by a signal. */
constexpr int kStatusNotRun = 127;
/* The operation and event of an EBE send. */
constexpr int kOperationSend = 1;

/* A worker for the instance: connects and sends FORK. */
int get_worker(ebe_instance_t* ei, connectorchild_t* cc, int* err)
{
    // The new descriptor goes into ei only after the worker's pid has arrived, so the failures
    // before that leave ei without a worker.
    int fd = ebehelper_connect();
    if (fd < 0) {
        *err = errno;
        CCLOG(cc, LOG_ERROR, "can't connect to the EBE helper: %s\n", std::strerror(errno));
        return EBE_RUN_CONNECT;
    }
    int pid = -1;
    if (ebehelper_writebyte(fd, EBE_CMD_FORK) != 0 || ebehelper_readint(fd, &pid, ebe_tunables.read_tenths) != 0) {
        *err = errno;
        ::close(fd);
        return EBE_RUN_CONNECT;
    }
    CCLOG(cc, LOG_DEBUG2, "wrote cmd FORK, got pid %d\n", pid);
    // A negative pid is the helper's refusal and no system error, so err becomes 0.
    if (pid < 0) {
        *err = 0;
        ::close(fd);
        return EBE_RUN_CONNECT;
    }
    ei->fd = fd;
    ei->pid = pid;
    // An empty path makes set_path send the program's path to the new worker.
    ei->path[0] = '\0';
    return EBE_RUN_DONE;
}

/* Sends the program path when it differs from the one the worker has. */
int set_path(ebe_instance_t* ei, connectorchild_t* cc, const char* program, int* err)
{
    // A longer path is cut to EBE_PATH_MAX bytes, and the cut form is what is compared, kept and
    // sent. ei->path must hold as many bytes as this array, since the whole array is copied.
    char path[EBE_PATH_MAX + 1];
    std::snprintf(path, sizeof path, "%s", program != nullptr ? program : "");
    // The worker remembers its path, so consecutive jobs for one program skip this exchange.
    if (std::strcmp(path, ei->path) == 0)
        return EBE_RUN_DONE;
    CCLOG(cc, LOG_DEBUG, "switch cmd to %s\n", path);
    // Noted before the worker has agreed. If it does not, the worker is killed, and get_worker
    // clears the path for the next one.
    std::memcpy(ei->path, path, sizeof path);
    int answer = -1;
    int len = static_cast<int>(std::strlen(path));
    if (ebehelper_writebyte(ei->fd, EBE_CMD_PATH) != 0 || ebehelper_writebuf(ei->fd, path, len) != 0 ||
        ebehelper_readint(ei->fd, &answer, ebe_tunables.read_tenths) != 0 || answer < 0) {
        *err = errno;
        ebe_killhelper(&ei->fd, &ei->pid);
        return EBE_RUN_CONNECT;
    }
    CCLOG(cc, LOG_DEBUG2, "path %s handled by pid %d\n", path, answer);
    return EBE_RUN_DONE;
}

/* The program's output after its status: a length and the bytes. */
void read_output(ebe_instance_t* ei, connectorchild_t* cc)
{
    int len = 0;
    int rc = ebehelper_readint(ei->fd, &len, ebe_tunables.output_tenths);
    CCLOG(cc, LOG_DEBUG2, "response buf has %d bytes\n", rc == 0 ? len : rc);
    vbuf_init(&ei->output);
    if (rc != 0 || len > ebe_tunables.max_output) {
        /* An answer still to come, or one no worker sends, would be read
         * as the next job's: the worker goes and the next job gets a new
         * one. */
        ebe_killhelper(&ei->fd, &ei->pid);
        return;
    }
    // A program without output is no failure: the buffer stays empty and the worker is kept.
    if (len <= 0)
        return;
    // The bytes are collected here first, so a read that breaks off leaves ei->output empty and
    // not half filled.
    std::string bytes(static_cast<size_t>(len), '\0');
    if (ebehelper_readbytes(ei->fd, bytes.data(), len, ebe_tunables.output_tenths) != 0) {
        ebe_killhelper(&ei->fd, &ei->pid);
        return;
    }
    vbuf_append2(&ei->output, bytes.data(), len);
    CCLOG(cc, LOG_DEBUG2, "returned buf `%.*s'\n", len, bytes.data());
}

/* Completes the entry as the program's wait status says. */
void complete(connectorthread_t* ct, QE* qe, int status, const vbuf_t* output)
{
    connectorchild_t* cc = ct->cc;
    // Exit code 0 acknowledges the entry. Any other code, such as 3, or 127 after a signal, marks
    // it as refused and is passed on as the error.
    int code = ebe_exit_code(status);
    if (code == 0) {
        qe->npdusacked = 1;
        connector_after_send(ct, qe, kOperationSend, 0, nullptr, AFTERSEND_FLAG_OK);
        return;
    }
    qe->npdusnaked = 1;
    // The output counts as a response when the program exited by itself and the connector asks for
    // it; after a signal it is not used.
    bool use_response = WIFEXITED(status) && (connector_getflags(cc->connector, 1) & CONNECTOR_FLAGBIT_USE_RESPONSE);
    connector_after_send(ct, qe, kOperationSend, code, use_response ? vbuf_nonempty_string(output) : nullptr, 0);
}

/* Sends one entry through the worker and completes it. */
void send_entry(connectorthread_t* ct, ebe_instance_t* ei, QE* qe, vbuf_t* source, vbuf_t* dest, vbuf_t* job)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
    if (connector_plugin_before_send2(cc, qe) != 0)
        return;
    // These buffers are kept from entry to entry, so the addresses of the previous one must go
    // first.
    vbuf_init(source);
    vbuf_init(dest);
    if (int rc = connector_getaddresses(cc, qe, source, dest); rc != 0) {
        connector_retry_or_terminate(cc, qe, kOperationSend, CONNECTOR_EVENT_SEND, 0, rc, nullptr);
        return;
    }
    qe_option_replaceint(qe, QE_KEY_PDUSEQMAX, 1);
    // Both counters are cleared for this attempt, so a retried entry does not carry an earlier
    // outcome; complete() then sets one of them.
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    qe_print(ct, qe, job, source, dest);
    ebe_pdudump(cc, job);
    int status = 0;
    switch (ebe_run(ei, cc, c->address, job, &status)) {
    case EBE_RUN_DONE:
        CCLOG(cc, LOG_DEBUG, "child status=%d, ifexited=%d, exitstatus=%d\n", status, WIFEXITED(status) ? 1 : 0,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        // Reached for failing programs too: EBE_RUN_DONE says that a wait status arrived, not that
        // the program succeeded.
        complete(ct, qe, status, &ei->output);
        break;
    case EBE_RUN_CONNECT:
    case EBE_RUN_LOSTJOB:
        // For these two results status holds an errno value, or 0 when the helper refused, and not
        // a wait status.
        connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, status);
        break;
    case EBE_RUN_REQUEUE:
        // The RUN command could not be written, so the program was not started for this entry and
        // it can simply go back into the queue.
        connector_addqe(c, qe);
        break;
    case EBE_RUN_NOCHILD:
        // The job was written in full, but no usable child id came back.
        connector_retry_or_terminate(cc, qe, kOperationSend, CONNECTOR_EVENT_SEND, 0, kErrorNoChild, nullptr);
        break;
    default:
        connector_retry_or_terminate(cc, qe, kOperationSend, CONNECTOR_EVENT_SEND, 0, kErrorNoStatus, nullptr);
        break;
    }
}

// Members not set here stay zero. The address of this one object also tells ebe_func_setup whether
// a connector already has the driver.
constexpr protodriver_t ebe_driver = [] {
    protodriver_t d = {};
    d.func_update_retries = ebe_update_retries;
    d.func_serve = ebe_serve;
    return d;
}();

}  // namespace

void ebe_instance_init(ebe_instance_t* ei)
{
    // A descriptor below 0 means that there is no worker; ebe_run then asks for one.
    ei->fd = -1;
    ei->pid = -1;
    ei->path[0] = '\0';
    vbuf_init3(&ei->output, 1024, 256);
}

void ebe_instance_release(ebe_instance_t* ei)
{
    if (ei->fd >= 0) {
        // The worker is told to stop while the descriptor is still open.
        ebehelper_stop_one(ei->fd);
        ::close(ei->fd);
    }
    ei->fd = -1;
    ei->pid = -1;
    vbuf_freeptr(&ei->output);
}

int ebe_exit_code(int wait_status)
{
    // An exit with 3 gives 3; a program killed by SIGKILL gives 127, the same as one that could
    // not be run.
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    return kStatusNotRun;
}

// What status holds depends on the result: the program's wait status for EBE_RUN_DONE, the error
// for EBE_RUN_CONNECT and EBE_RUN_LOSTJOB. The worker survives a completed run, unless its output
// could not be read, and serves the next job.
int ebe_run(ebe_instance_t* ei, connectorchild_t* cc, const char* program, const vbuf_t* job, int* status)
{
    *status = 0;
    vbuf_init(&ei->output);
    if (ei->fd < 0) {
        if (int rc = get_worker(ei, cc, status); rc != EBE_RUN_DONE)
            return rc;
    }
    if (int rc = set_path(ei, cc, program, status); rc != EBE_RUN_DONE)
        return rc;
    int rc = ebehelper_writebyte(ei->fd, EBE_CMD_RUN);
    if (rc != 0) {
        CCLOG(cc, LOG_INFO, "wrote RUN to fd=%d, got rc=%d errno=%d\n", ei->fd, rc, errno);
        ebe_killhelper(&ei->fd, &ei->pid);
        return EBE_RUN_REQUEUE;
    }
    rc = ebehelper_write(ei->fd, job);
    CCLOG(cc, LOG_DEBUG2, "wrote cmd RUN, rc=%d\n", rc);
    if (rc != 0) {
        // From here on the worker may have part of the job, so the result is EBE_RUN_LOSTJOB and
        // not a plain requeue. The line is logged before the kill, while ei->fd still names the
        // descriptor used.
        CCLOG(cc, LOG_INFO, "wrote RUN data to fd=%d, got rc=%d errno=%d\n", ei->fd, rc, errno);
        *status = errno;
        ebe_killhelper(&ei->fd, &ei->pid);
        return EBE_RUN_LOSTJOB;
    }
    CCLOG(cc, LOG_DEBUG2, "waiting for childpid on fd=%d\n", ei->fd);
    int child = -1;
    rc = ebehelper_readint(ei->fd, &child, ebe_tunables.read_tenths);
    CCLOG(cc, LOG_DEBUG, "wait for process %d\n", rc == 0 ? child : rc);
    // The id must be above 0 for the kill() further down as well: 0 and negative ids address whole
    // groups of processes.
    if (rc != 0 || child <= 0) {
        CCLOG(cc, LOG_DEBUG, "kill helper process %d, got rc=%d errno=%d\n", static_cast<int>(ei->pid), rc, errno);
        ebe_killhelper(&ei->fd, &ei->pid);
        return EBE_RUN_NOCHILD;
    }
    // A program that overruns its time is killed, but the worker still owes its status. If that
    // arrives within kill_tenths, the run counts as done, and a status of death by signal becomes
    // code 127 in complete(). Without it the worker goes too.
    if (ebehelper_readint(ei->fd, status, ebe_tunables.status_tenths) != 0) {
        CCLOG(cc, LOG_WARNING, "process %d gave no status in time, killing it\n", child);
        ::kill(child, SIGKILL);
        if (ebehelper_readint(ei->fd, status, ebe_tunables.kill_tenths) != 0) {
            ebe_killhelper(&ei->fd, &ei->pid);
            return EBE_RUN_NOSTATUS;
        }
    }
    // Trouble with the output does not change the result: the status is known, so the entry is
    // completed with whatever ei->output holds.
    read_output(ei, cc);
    return EBE_RUN_DONE;
}

int ebe_connector_settings(connector_t* connector)
{
    connector->idletimeout = 30;
    connector->flags2 |= CONNECTOR_FLAGBIT_ALLOW_CUSTOM_OPTIONS_OUT;
    return 0;
}

int ebe_connector_address(connector_t* connector, const char* address, const char* subaddress)
{
    (void)subaddress;
    // A relative address is taken from zekdir: with zekdir /opt/zek, bin/send becomes
    // /opt/zek/bin/send. The address must not be NULL, as its first byte is read here.
    std::string program = address[0] == '/' ? address : std::string(zekdir != nullptr ? zekdir : "") + "/" + address;
    // The new path is complete before the old string is freed, so address may point to
    // connector->address itself.
    zek_free(connector->address);
    connector->address = xstrdup(program.c_str());
    return 1;
}

int ebe_func_setup(connector_t* connector)
{
    if (connector == nullptr)
        return -1;
    /* A kept connector's instances read the pointer while a reload sets
     * its driver up again: it is written only the first time. */
    if (connector->protodriver != &ebe_driver)
        connector->protodriver = &ebe_driver;
    return 0;
}

void ebe_update_retries(connectorchild_t* cc, int level, int command, int status)
{
    CCLOG(cc, LOG_DEBUG, "level %d command %d status %d\n", level, command, status);
    // Held while the retry flags and the hold delay of the instance change.
    mutex_guard guard(cc->threadlock);
    /* A reload applies the last failure again; before any there is
     * none (level -1). */
    if (level > RETRYINFO_LEVEL_CONNECTION) {
        // Retrying is the rule, and the codes 1, 8 and 9 take it back. So 3 leaves the retry flag
        // set, 8 clears it, and 127 leaves it set and adds the connection flag.
        cc->retryflags |= RETRY_FLAG_RETRY;
        if (status == 1 || status == 8 || status == 9)
            cc->retryflags &= ~RETRY_FLAG_RETRY;
        if (status == kStatusNotRun)
            cc->retryflags |= RETRY_FLAG_CONNECTION;
        return;
    }
    // A failed connect sets how long the instance holds off and leaves the retry flags alone.
    if (level == RETRYINFO_LEVEL_CONNECTION && command == CONNECTOR_EVENT_CONNECT)
        tv_assign2(&cc->holddelay, ebe_tunables.hold_secs, 0);
}

void ebe_pdudump(connectorchild_t* cc, const vbuf_t* job)
{
    // Asked first, so the job is not parsed when nothing is to be logged.
    int mode = connector_logpdu(cc);
    if (mode == 0)
        return;
    connector_t* c = cc->connector;
    std::string op = std::string("path:") + (c->address != nullptr ? c->address : "");
    std::string options;
    std::string_view text(vbuf_notnull(job), static_cast<size_t>(vbuf_length(job)));
    // Reads the job as lines of a numeric key, a tab and a value. Text after the last newline is
    // not shown, and lines without a tab are skipped.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string_view::npos; at = nl + 1) {
        std::string_view line = text.substr(at, nl - at);
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            continue;
        char name[XLP_KEYWORD_MAX];
        int key = std::atoi(std::string(line.substr(0, tab)).c_str());
        const char* keyword = xlp_getkeyword2(key, name);
        // Each option brings its own leading blank, which is why the log format puts none between
        // the path and the options.
        options += ' ';
        options += keyword != nullptr ? keyword : name;
        options += ':';
        options += line.substr(tab + 1);
    }
    // The two bits are tested separately, so one job can go to both the file and the database.
    if (mode & LOGPDU_FILE)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, LOG_INFO | LOGFACILITY_PDU, "%s Write op:%s%s\n",
                 cc->nameno, op.c_str(), options.c_str());
    if (mode & LOGPDU_DB)
        connector_logpdu_db(cc, 0, -1, -1, op.c_str(), options.c_str());
}

namespace {

/* What an EBE instance keeps from entry to entry. */
struct EbeServe {
    // Holds the worker, so one process and its path serve many entries.
    ebe_instance_t ei;
    vbuf_t source, dest, job;
    profiling_t watch;
};

/* An instance waiting for an entry is idle and counts as no busy one. */
int ebe_before_take(connectorthread_t* ct, void* /*arg*/)
{
    connectorchild_t* cc = ct->cc;
    cc_unregister_instance(cc);
    // Just the state set by send_entry is taken back; any other state stays as it is.
    if (cc_getstate(cc) == ZEKTHREADSTATE_BOUND)
        cc_setstate(cc, ZEKTHREADSTATE_IDLE);
    return SERVE_STEP_TAKE;
}

int ebe_entry(connectorthread_t* ct, QE* qe, domaininfo_t* /*domain*/, int /*held*/, void* arg)
{
    // The pointer that ebe_serve put into its steps.
    auto* s = static_cast<EbeServe*>(arg);
    connectorchild_t* cc = ct->cc;
    // Undone by ebe_before_take ahead of the next entry, or by ebe_serve after the loop.
    cc_register_instance(cc);
    profiling_start(&s->watch);
    // Built before the send, because afterwards the entry may be back in the queue and must not be
    // read here.
    std::string what = std::string("sending message ") + qe_id_s(qe) + " on " + cc->nameno;
    send_entry(ct, &s->ei, qe, &s->source, &s->dest, &s->job);
    if (profiling_enabled) {
        vbuf_t* op = vbuf_createbuf(what.c_str());
        profiling_complete(&s->watch, op);
        vbuf_destroy(op);
    }
    return SERVE_STEP_DELAY;
}

}  // namespace

void ebe_serve(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    EbeServe s;
    ebe_instance_init(&s.ei);
    vbuf_init0(&s.source);
    vbuf_init0(&s.dest);
    vbuf_init0(&s.job);
    profiling_init(&s.watch);
    // The steps point to s on this stack, which is valid because the loop runs inside this
    // function.
    serve_steps_t steps = {ebe_before_take, ebe_entry, 0, &s};
    connector_serve_outgoing(ct, &steps);
    // The loop may end right after an entry, with no further ebe_before_take, so the instance is
    // unregistered and set idle here as well.
    cc_unregister_instance(cc);
    if (cc_getstate(cc) == ZEKTHREADSTATE_BOUND)
        cc_setstate(cc, ZEKTHREADSTATE_IDLE);
    profiling_release(&s.watch);
    vbuf_freeptr(&s.source);
    vbuf_freeptr(&s.dest);
    vbuf_freeptr(&s.job);
    // Stops the worker, which has been kept between entries until now.
    ebe_instance_release(&s.ei);
}
