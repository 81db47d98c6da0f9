/*
 * Turns events posted by other code into state changes, flags and wake-ups of one instance's
 * machine, and makes and releases that machine. An event enters through csm_handle_event, which
 * under the machine's lock changes the state or sets a flag, then decides whether the waiting step
 * must be woken. Waking goes through a pipe that the machine's own libevent loop watches and
 * through the condition variable, so it reaches a step blocked in either. The steps that act on
 * the new state run elsewhere. The name tables serve the log lines.
 */
#include "connector/csmevent.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "base/log.h"
#include "base/mem.h"

csm_tunables_t csm_tunables = {5, 1000, 100, 1000};

namespace {

struct Name {
    int value;
    const char* text;
};

constexpr Name kStates[] = {
    {CSM_STATE_IDLE, "IDLE"},
    {CSM_STATE_LISTENING, "LISTENING"},
    {CSM_STATE_FAILED, "FAILED"},
    {CSM_STATE_ERROR, "ERROR"},
    {CSM_STATE_CONNECTING, "CONNECTING"},
    {CSM_STATE_CONNECTED_OUT, "CONNECTED_OUT"},
    {CSM_STATE_BIND_OUT, "BIND_OUT"},
    {CSM_STATE_BIND_SENT, "BIND_SENT"},
    {CSM_STATE_SET_BOUND, "SET_BOUND"},
    {CSM_STATE_CONNECTED_IN, "CONNECTED_IN"},
    {CSM_STATE_BOUND, "BOUND"},
    {CSM_STATE_BOUND_SEND_REPLY, "BOUND_SEND_REPLY"},
    {CSM_STATE_ACTIVE, "ACTIVE"},
    {CSM_STATE_SEND_PDUS, "SEND_PDUS"},
    {CSM_STATE_WINDOW_FULL, "WINDOW_FULL"},
    {CSM_STATE_CLOSING_OUT, "CLOSING_OUT"},
    {CSM_STATE_UNBIND_SENT, "UNBIND_SENT"},
    {CSM_STATE_DISCONNECTED, "DISCONNECTED"},
    {CSM_STATE_GET_PROXY_IN, "GET_PROXY_IN"},
    {CSM_STATE_PROXY_SLAVE_BIND, "PROXY_SLAVE_BIND"},
    {CSM_STATE_PROXY_SLAVE_BINDING, "PROXY_SLAVE_BINDING"},
    {CSM_STATE_PROXY_BEFORE_BIND, "PROXY_BEFORE_BIND"},
    {CSM_STATE_PROXY_BIND_OUT, "PROXY_BIND_OUT"},
    {CSM_STATE_PROXY_BIND_SENT, "PROXY_BIND_SENT"},
    {CSM_STATE_PROXY_SLAVE_BOUND, "PROXY_SLAVE_BOUND"},
    {CSM_STATE_STOP_PROXY, "STOP_PROXY"},
    {CSM_STATE_TERMINATED, "TERMINATED"},
};

constexpr Name kEvents[] = {
    {CSM_EVENT_NONE, "NONE"},
    {CSM_EVENT_ENTRY_IN_QUEUE, "ENTRY_IN_QUEUE"},
    {CSM_EVENT_CONNECTED, "CONNECTED"},
    {CSM_EVENT_GOT_BIND_REQUEST, "GOT_BIND_REQUEST"},
    {CSM_EVENT_GOT_BIND_RESPONSE, "GOT_BIND_RESPONSE"},
    {CSM_EVENT_BIND_RESPONSE_SENT, "BIND_RESPONSE_SENT"},
    {CSM_EVENT_GOT_MSG_RESPONSE, "GOT_MSG_RESPONSE"},
    {CSM_EVENT_TIMEOUT_ETC, "TIMEOUT_ETC"},
    {CSM_EVENT_GOT_UNBIND_REQUEST, "GOT_UNBIND_REQUEST"},
    {CSM_EVENT_GOT_UNBIND_RESPONSE, "GOT_UNBIND_RESPONSE"},
    {CSM_EVENT_READ_FATAL, "READ_FATAL"},
    {CSM_EVENT_GOT_FAILED_RESPONSE, "GOT_FAILED_RESPONSE"},
    {CSM_EVENT_BIND, "BIND"},
    {CSM_EVENT_UNBIND, "UNBIND"},
    {CSM_EVENT_UNBIND_SENT, "UNBIND_SENT"},
    {CSM_EVENT_OK_TO_CONNECT, "OK_TO_CONNECT"},
    {CSM_EVENT_SLAVE_IS_BOUND, "SLAVE_IS_BOUND"},
    {CSM_EVENT_ALL_PROXIES_GONE, "ALL_PROXIES_GONE"},
    {CSM_EVENT_DATA_TO_SEND, "DATA_TO_SEND"},
    {CSM_EVENT_WINDOW_IS_FULL, "WINDOW_IS_FULL"},
    {CSM_EVENT_TERMINATE, "TERMINATE"},
    {CSM_EVENT_CAN_RECEIVE, "CAN_RECEIVE"},
};

constexpr Name kFlags[] = {
    {CSM_FLAG_TERMINATE, "TERMINATE"},
    {CSM_FLAG_PROXY, "PROXY"},
    {CSM_FLAG_PROXY_CAN_BIND, "PROXY_CAN_BIND"},
    {CSM_FLAG_BIND_RESPONSE_SENT, "BIND_RESPONSE_SENT"},
    {CSM_FLAG_ALL_PROXIES_GONE, "ALL_PROXIES_GONE"},
    {CSM_FLAG_RUN_EVENT_LOOP, "RUN_EVENT_LOOP"},
    {CSM_FLAG_UNBIND, "UNBIND"},
    {CSM_FLAG_ADD_SESSION, "ADD_SESSION"},
    {CSM_FLAG_SESSION_OK, "SESSION_OK"},
};

// Linear search. A value without an entry gives "unknown" rather than a null pointer, so the
// result can go straight into a %s.
template <size_t N>
const char* name_in(const Name (&table)[N], int value)
{
    for (const Name& n : table)
        if (n.value == value)
            return n.text;
    return "unknown";
}

void lock(csm_t* csm) { zekcond_lock(csm->cond); }
void unlock(csm_t* csm) { zekcond_unlock(csm->cond); }

/* Wakes the step in progress: the self-pipe breaks a running event loop,
 * the signal ends a wait on the condition (a BOUND step waits there even
 * while the loop is in use). A full pipe already holds a wake-up, so a
 * failed write is ignored; the write end never blocks. Under the lock. */
void wake(csm_t* csm)
{
    if ((csm->flags & CSM_FLAG_RUN_EVENT_LOOP) != 0) {
        char x = 'x';
        ssize_t n = write(csm->selfpipe[1], &x, 1);
        (void)n;
    }
    zekcond_signal_locked(csm->cond);
}

// Timer callback; arg is the event base itself, not the machine, which is why csm_create passes
// the base twice.
void break_loop(evutil_socket_t, short, void* arg) { event_base_loopbreak(static_cast<event_base*>(arg)); }

std::once_flag libevent_once;

}  // namespace

const char* csm_state_name(csm_state_t state) { return name_in(kStates, state); }

const char* csm_event_name(csm_event_t event) { return name_in(kEvents, event); }

// Joins the names of the set flags, so TERMINATE and UNBIND together give "TERMINATE | UNBIND",
// and no known flag gives "-". The text is built in the machine's own flagbuf and the next call
// rebuilds it, so call this under the lock and use the result before letting go.
const char* csm_flag_name(csm_t* csm)
{
    vbuf_t* text = csm->flagbuf;
    vbuf_init(text);
    for (const Name& n : kFlags) {
        if ((csm->flags & n.value) == 0)
            continue;
        if (vbuf_length(text) > 0)
            vbuf_append(text, " | ");
        vbuf_append(text, n.text);
    }
    if (vbuf_length(text) == 0)
        vbuf_append(text, "-");
    return vbuf_tostring(text);
}

// Every libevent message goes to the debug log, whatever its severity. libevent passes the text
// without a line end, so the format adds one.
void csm_event_log_cb(int severity, const char* msg)
{
    (void)severity;
    xlog(LOG_DEBUG2, "%s: libevent error: %s\n", __func__, msg);
}

void csm_init_libevent(void)
{
    // Runs once per process however many machines are made. Thread support must be on before a
    // base is created, or that base has no locks and another thread can't safely break its loop.
    std::call_once(libevent_once, [] {
        event_set_log_callback(csm_event_log_cb);
        evthread_use_pthreads();
    });
}

void csm_read_selfpipe(int fd, short mask, void* arg)
{
    (void)mask;
    auto* csm = static_cast<csm_t*>(arg);
    xlog(LOG_DEBUG2, "%s: breaking the loop with csm at %p\n", __func__, arg);
    char buf[1024];
    // The read end doesn't block, so this ends once the pipe is empty. Bytes left behind would
    // make the persistent event fire again and break the next loop at once.
    while (read(fd, buf, sizeof buf) > 0) {
    }
    event_base_loopbreak(csm->event_base);
}

// Returns null when no pipe can be had. The condition is borrowed: it must outlive the machine,
// and csm_free leaves it alone. The zeroed memory leaves read_event null, which csm_free relies
// on.
csm_t* csm_create(zekcond_t* cond)
{
    auto* csm = static_cast<csm_t*>(zek_calloc(1, sizeof(csm_t)));
    csm->threadstate = ZEKTHREADSTATE_IDLE;
    csm->cond = cond;
    if (pipe2(csm->selfpipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        xlog(LOG_ERROR, "%s: Too many connectors or instances defined, please increase 'ulimit -n'\n", __func__);
        zek_free(csm);
        return nullptr;
    }
    csm_init_libevent();
    csm->event_base = event_base_new();
    vbuf_init0(csm->flagbuf);
    csm->selfpipe_event = event_new(csm->event_base, csm->selfpipe[0], EV_READ | EV_PERSIST, csm_read_selfpipe, csm);
    event_add(csm->selfpipe_event, nullptr);
    // Only created here, not armed; it has no effect until someone adds it with a timeout.
    csm->timer_event = evtimer_new(csm->event_base, break_loop, csm->event_base);
    return csm;
}

void csm_free(csm_t* csm)
{
    if (csm == nullptr)
        return;
    // Events go before the base they belong to. read_event isn't made by csm_create, so it may
    // still be null here.
    if (csm->read_event != nullptr)
        event_free(csm->read_event);
    event_free(csm->timer_event);
    event_free(csm->selfpipe_event);
    event_base_free(csm->event_base);
    close(csm->selfpipe[0]);
    close(csm->selfpipe[1]);
    vbuf_freeptr(csm->flagbuf);
    zek_free(csm);
}

// Returns 0 only without a machine; 1 means the event was taken, even if the current state ignores
// it. It takes the lock itself.
int csm_handle_event(csm_t* csm, csm_event_t event, void* arg)
{
    if (csm == nullptr)
        return 0;
    lock(csm);
    if (arg != nullptr)
        xlog(LOG_DEBUG, "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) and arg at %p\n",
             __func__, static_cast<void*>(csm), csm->state, csm_state_name(csm->state), csm->flags,
             csm_flag_name(csm), event, csm_event_name(event), arg);
    else
        xlog(LOG_DEBUG, "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) \n", __func__,
             static_cast<void*>(csm), csm->state, csm_state_name(csm->state), csm->flags, csm_flag_name(csm), event,
             csm_event_name(event));
    // The state at entry. Later tests use this copy, so DATA_TO_SEND in ACTIVE still wakes the
    // step after the state has become SEND_PDUS.
    csm_state_t s = csm->state;
    bool wakeup = false;
    switch (event) {
    case CSM_EVENT_BIND_RESPONSE_SENT:
        // A flag, unlike a state change, is kept whatever the current state is; nothing in this
        // function clears one.
        csm->flags |= CSM_FLAG_BIND_RESPONSE_SENT;
        wakeup = true;
        break;
    case CSM_EVENT_READ_FATAL:
        wakeup = true;
        // Failure before a connection exists gives FAILED. During the outgoing login it is always
        // DISCONNECTED; after that, a proxy goes through STOP_PROXY instead. A machine already
        // DISCONNECTED stays so.
        if (s == CSM_STATE_CONNECTING)
            csm->state = CSM_STATE_FAILED;
        else if (s == CSM_STATE_BIND_OUT || s == CSM_STATE_BIND_SENT || s == CSM_STATE_SET_BOUND)
            csm->state = CSM_STATE_DISCONNECTED;
        else if (s != CSM_STATE_DISCONNECTED)
            csm->state = (csm->flags & CSM_FLAG_PROXY) != 0 ? CSM_STATE_STOP_PROXY : CSM_STATE_DISCONNECTED;
        break;
    case CSM_EVENT_BIND:
        csm->flags |= CSM_FLAG_PROXY_CAN_BIND;
        wakeup = true;
        break;
    case CSM_EVENT_UNBIND:
        csm->flags |= CSM_FLAG_UNBIND;
        wakeup = true;
        break;
    case CSM_EVENT_ALL_PROXIES_GONE:
        // Relies on the numeric order of the states: those up to LISTENING ignore the event.
        if (s > CSM_STATE_LISTENING)
            csm->flags |= CSM_FLAG_ALL_PROXIES_GONE;
        break;
    case CSM_EVENT_DATA_TO_SEND:
        if (s == CSM_STATE_ACTIVE)
            csm->state = CSM_STATE_SEND_PDUS;
        wakeup = s == CSM_STATE_IDLE || s == CSM_STATE_ACTIVE;
        break;
    case CSM_EVENT_WINDOW_IS_FULL:
        if (s == CSM_STATE_ACTIVE || s == CSM_STATE_SEND_PDUS)
            csm->state = CSM_STATE_WINDOW_FULL;
        break;
    case CSM_EVENT_TERMINATE:
        csm->flags |= CSM_FLAG_TERMINATE;
        wakeup = true;
        break;
    case CSM_EVENT_ENTRY_IN_QUEUE: wakeup = s == CSM_STATE_IDLE || s == CSM_STATE_BOUND || s == CSM_STATE_ACTIVE; break;
    case CSM_EVENT_OK_TO_CONNECT:
        if (s == CSM_STATE_IDLE) {
            csm->state = CSM_STATE_CONNECTING;
            wakeup = true;
        }
        break;
    case CSM_EVENT_CONNECTED:
        if (s == CSM_STATE_CONNECTING) {
            csm->state = CSM_STATE_CONNECTED_OUT;
            csm->threadstate = ZEKTHREADSTATE_CONNECTED;
        } else if (s == CSM_STATE_GET_PROXY_IN) {
            csm->state = CSM_STATE_CONNECTED_IN;
        }
        break;
    case CSM_EVENT_GOT_BIND_RESPONSE:
        if (s == CSM_STATE_BIND_SENT) {
            // arg is an optional pointer to an int status, read only in BIND_SENT. Null or 0 means
            // the login was accepted; any other value, say 13, disconnects.
            bool refused = arg != nullptr && *static_cast<int*>(arg) != 0;
            csm->state = refused ? CSM_STATE_DISCONNECTED : CSM_STATE_SET_BOUND;
            wakeup = true;
        } else if (s == CSM_STATE_CONNECTED_IN) {
            csm->state = CSM_STATE_DISCONNECTED;
            wakeup = true;
        } else if (s == CSM_STATE_PROXY_BIND_SENT) {
            csm->state = CSM_STATE_PROXY_SLAVE_BOUND;
            wakeup = true;
        }
        break;
    case CSM_EVENT_CAN_RECEIVE:
        if (s == CSM_STATE_CONNECTED_IN)
            csm->flags |= CSM_FLAG_ADD_SESSION;
        break;
    case CSM_EVENT_GOT_BIND_REQUEST:
        if (s == CSM_STATE_CONNECTED_IN) {
            // A proxy must first get its other side bound: it waits in the slave states until
            // SLAVE_IS_BOUND moves it to BOUND. Without the flag it is BOUND at once.
            csm->state = (csm->flags & CSM_FLAG_PROXY) != 0 ? CSM_STATE_PROXY_SLAVE_BIND : CSM_STATE_BOUND;
            wakeup = true;
        }
        break;
    case CSM_EVENT_GOT_MSG_RESPONSE:
        // A response frees room in the window, so sending resumes.
        if (s == CSM_STATE_WINDOW_FULL)
            csm->state = CSM_STATE_SEND_PDUS;
        wakeup = s == CSM_STATE_ACTIVE || s == CSM_STATE_SEND_PDUS || s == CSM_STATE_WINDOW_FULL;
        break;
    case CSM_EVENT_GOT_UNBIND_REQUEST:
        if (s == CSM_STATE_ACTIVE) {
            csm->state = CSM_STATE_STOP_PROXY;
            wakeup = true;
        }
        break;
    case CSM_EVENT_GOT_UNBIND_RESPONSE:
        if (s == CSM_STATE_CLOSING_OUT) {
            // The response may overtake the UNBIND_SENT event. The state is then already
            // DISCONNECTED, and the late event, which acts only in CLOSING_OUT, can't bring it
            // back.
            csm->state = CSM_STATE_DISCONNECTED;
        } else if (s == CSM_STATE_UNBIND_SENT) {
            csm->state = CSM_STATE_DISCONNECTED;
            wakeup = true;
        }
        break;
    case CSM_EVENT_UNBIND_SENT:
        if (s == CSM_STATE_CLOSING_OUT)
            csm->state = CSM_STATE_UNBIND_SENT;
        break;
    case CSM_EVENT_SLAVE_IS_BOUND:
        if (s == CSM_STATE_PROXY_SLAVE_BIND || s == CSM_STATE_PROXY_SLAVE_BINDING) {
            csm->state = CSM_STATE_BOUND;
            wakeup = true;
        }
        break;
    // NONE, TIMEOUT_ETC and GOT_FAILED_RESPONSE end here: logged, but without effect.
    default: break;
    }
    // Still under the lock, so a step can't slip from checking the state into its wait between the
    // change and the signal.
    if (wakeup)
        wake(csm);
    unlock(csm);
    return 1;
}

// 1 means take it now (also when there is no machine), 2 that the machine is IDLE, 0 that it can't
// take one. The answer is a snapshot: the state may change as soon as the lock is released.
int csm_takes_entry(csm_t* csm)
{
    if (csm == nullptr)
        return 1;
    lock(csm);
    csm_state_t s = csm->state;
    unlock(csm);
    if (s == CSM_STATE_BOUND || s == CSM_STATE_ACTIVE)
        return 1;
    return s == CSM_STATE_IDLE ? 2 : 0;
}
