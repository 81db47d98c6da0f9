#include "connector/connectorgate.h"

#include <event2/event.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/periodic.h"
#include "base/tcp.h"
#include "base/threadtype.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "connector/connectorrefusals.h"
#include "connector/connectorregistry.h"
#include "connector/proxystate.h"

connectorgate_tunables_t connectorgate_tunables = {50, 100, 10, 0};

namespace {

/* How many connections one readable listening socket may give per turn
 * of the loop, so that the held ones are read in between. */
constexpr int kAcceptsPerTurn = 32;
/* The login time-out when LOGINTIMEOUT is unset. */
constexpr int kDefaultLoginTimeout = 10;
/* The bytes the loop holds in all for the frames it reads (bodies
 * beyond the budget included); a connection that would go beyond them is
 * answered as busy. */
constexpr size_t kHeldBytes = 256u << 20;
/* How long a refused connection is read and dropped after its answer. */
constexpr int kLingerMs = 2000;

using Clock = std::chrono::steady_clock;

using Gate = connectorgate_t;

/* A connection the loop holds. */
struct Held {
    Gate* gate = nullptr;
    int sock = -1;
    zek_ipaddr_t addr{};
    char ip[64] = "";
    char port[16] = "";
    std::string bytes; /* grows up to the budget */
    event* ev = nullptr;
    Clock::time_point deadline;
    Clock::time_point release_at; /* end of a wrong-password delay */
    Clock::time_point since; /* when the loop took it */
    bool greeted = false;
    bool delay_served = false;
    bool kept_alive = false; /* given back between two requests */
    bool parked = false;     /* whole, waiting for its delay or a place */
    bool answered = false;   /* the loop answered a frame of it before its log-in */
    bool head_whole = false; /* first_frame said 1; the body may follow */
    SSL* ssl = nullptr;      /* a TLS client's session, owned */
    bool handshaken = false; /* its handshake is done */
    size_t scan = 0;         /* the row's frame_rest progress */
    int prompted = 0;        /* the row's prompt progress in the frame */
    std::string said;        /* what the prompts said in the frame */
};

/* A connection ready for an instance, and until when it may wait for
 * one: a stranger waits in the queue no longer than at the gate. */
struct Queued {
    gate_conn_t* conn = nullptr;
    Clock::time_point deadline;
};

/* A connection refused with an answer, closing: its writing side is
 * shut, and what the client still sends is read and dropped until it
 * closes or the time is up. Closed at once with unread input, it would
 * answer the client with a reset that loses the answer unread. */
struct Lingering {
    Gate* gate = nullptr;
    int sock = -1;
    event* ev = nullptr;
    Clock::time_point until;
};

}  // namespace

/* Lives as long as its connector, so that instances may take from it and
 * give back places while the loop stops and starts again with the
 * connector's instances; the loop's own parts exist while it runs. */
struct connectorgate_t {
    connector_t* c = nullptr;
    const gate_row_t* row = nullptr;
    bool tls = false;
    event_base* base = nullptr;
    std::vector<event*> listeners;
    event* tick = nullptr;
    /* Written when a connection is given back, so the loop takes it at
     * once instead of at its next tick: a kept-alive client's next
     * request waits for no timer. The descriptor changes under lock. */
    int wake_fd = -1;
    event* wake = nullptr;
    std::unordered_set<Held*> held;
    std::vector<Held*> parked; /* complete, waiting for their delay or a free place */
    size_t max_held = 0;       /* beyond it the oldest waiting client goes */
    /* Out of descriptors: the listeners rest until the resume timer or
     * until a held connection closes; the fact is logged once a period. */
    bool resting = false;
    event* resume = nullptr;
    periodic_line_t rest_line{};
    /* The connections refused before an instance served them, said once
     * a period. */
    refusal_tally_t refusals;
    size_t held_bytes = 0;     /* the bytes of every Held */
    std::unordered_set<Lingering*> lingering;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    /* Under lock: the connections ready for an instance and the sessions
     * per address (handed over and not yet closed). */
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Queued> queue;
    std::deque<gate_conn_t*> returned; /* given back, for the loop to take */
    std::unordered_map<std::string, int> per_ip;
};

namespace {

timeval to_timeval(Clock::duration d)
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    if (us < 0)
        us = 0;
    return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

/* Whole seconds of the loop's monotonic clock, from 1: the counted lines
 * take 0 for never written. */
time_t whole_seconds(Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count() + 1;
}

/* Best effort: a connection that is being refused gets its answer only
 * when its socket takes it at once. Whether something went out. */
bool say(int sock, const char* text)
{
    if (text == nullptr || *text == '\0')
        return false;
    return send(sock, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
}

void listen_again(Gate* g);

void say_refusals(Gate* g)
{
    std::string line = refusal_line(&g->refusals);
    CCLOG_CONNECTOR(g->c, LOG_WARNING, "%s\n", line.c_str());
}

/* A connection refused before an instance served it: counted for the
 * listener's line, which a flood of them writes once a period. */
void refused(Gate* g, gate_refusal_t why, const char* ip, const char* port)
{
    CCLOG_CONNECTOR(g->c, LOG_DEBUG, "%s:%s %s\n", ip, port, gate_refusal_text(why));
    if (refusal_count(&g->refusals, why, ip, whole_seconds(Clock::now()), connectorgate_tunables.log_seconds))
        say_refusals(g);
}

/* A descriptor came free: listeners resting for want of one listen
 * again. */
void descriptor_freed(Gate* g)
{
    if (g->resting)
        listen_again(g);
}

void end_linger(Lingering* l)
{
    event_free(l->ev);
    close(l->sock);
    Gate* g = l->gate;
    g->lingering.erase(l);
    delete l;
    descriptor_freed(g);
}

void on_linger(evutil_socket_t, short what, void* arg)
{
    auto* l = static_cast<Lingering*>(arg);
    if ((what & EV_TIMEOUT) != 0 || Clock::now() >= l->until) {
        end_linger(l);
        return;
    }
    char dropped[FB_BUFSIZE];
    ssize_t n = recv(l->sock, dropped, sizeof dropped, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        end_linger(l);
        return;
    }
    timeval left = to_timeval(l->until - Clock::now());
    event_add(l->ev, &left);
}

/* Closes sock after its answer as servers do (see Lingering), without
 * an instance and without holding up the loop. */
void linger(Gate* g, int sock)
{
    if (g->base == nullptr || g->stop.load() || shutdown(sock, SHUT_WR) != 0) {
        close(sock);
        return;
    }
    auto* l = new Lingering;
    l->gate = g;
    l->sock = sock;
    l->until = Clock::now() + std::chrono::milliseconds(kLingerMs);
    l->ev = event_new(g->base, sock, EV_READ, on_linger, l);
    g->lingering.insert(l);
    timeval left = to_timeval(std::chrono::milliseconds(kLingerMs));
    event_add(l->ev, &left);
}

/* The loop lets go of h (its socket stays open). */
void forget(Gate* g, Held* h)
{
    if (h->ev != nullptr)
        event_free(h->ev);
    ssl_destroy(h->ssl);
    g->held_bytes -= h->bytes.size();
    g->held.erase(h);
    delete h;
}

/* The loop lets go of h and closes its socket, lingering when an answer
 * went out to it. */
void let_go(Gate* g, Held* h, bool said)
{
    int sock = h->sock;
    forget(g, h);
    if (said) {
        linger(g, sock);
    } else {
        close(sock);
        descriptor_freed(g);
    }
}

/* The answer goes over the session on TLS; nothing is said to a TLS
 * client before its handshake is done. */
void drop(Gate* g, Held* h, const char* answer)
{
    bool said = false;
    if (!g->tls)
        said = say(h->sock, answer);
    else if (h->handshaken && answer != nullptr && *answer != '\0')
        said = ssl_write(h->ssl, answer, static_cast<int>(std::strlen(answer))) > 0;
    let_go(g, h, said);
}

void arm(Held* h)
{
    timeval left = to_timeval(h->deadline - Clock::now());
    event_add(h->ev, &left);
}

/* Hands the connection to the instances when its address has room. */
bool hand_over(Gate* g, Held* h)
{
    auto* conn = static_cast<gate_conn_t*>(zek_calloc(1, sizeof(gate_conn_t)));
    {
        std::lock_guard<std::mutex> guard(g->lock);
        int& sessions = g->per_ip[h->ip];
        if (sessions >= connector_max_sessions_per_ip(g->c)) {
            zek_free(conn);
            return false;
        }
        sessions++;
        conn->sock = h->sock;
        conn->addr = h->addr;
        std::memcpy(conn->ip, h->ip, sizeof conn->ip);
        std::memcpy(conn->port, h->port, sizeof conn->port);
        conn->len = static_cast<int>(std::min(h->bytes.size(), sizeof conn->bytes));
        std::memcpy(conn->bytes, h->bytes.data(), static_cast<size_t>(conn->len));
        if (h->bytes.size() > sizeof conn->bytes) {
            conn->more_len = static_cast<int>(h->bytes.size() - sizeof conn->bytes);
            conn->more = static_cast<char*>(zek_malloc(static_cast<size_t>(conn->more_len)));
            std::memcpy(conn->more, h->bytes.data() + sizeof conn->bytes, static_cast<size_t>(conn->more_len));
        }
        conn->greeted = h->greeted ? 1 : 0;
        std::snprintf(conn->said, sizeof conn->said, "%s", h->said.c_str());
        conn->ssl = h->ssl;
        h->ssl = nullptr;
        g->queue.push_back(Queued{conn, h->deadline});
    }
    g->ready.notify_one();
    forget(g, h);
    return true;
}

/* A complete first frame: after any wrong-password delay of its address
 * the connection goes to an instance, or waits for its address's turn. */
void frame_done(Gate* g, Held* h)
{
    if (!h->delay_served) {
        h->delay_served = true;
        auto delay = connector_get_hooks()->login_delay_ms;
        int ms = delay != nullptr ? delay(h->ip) : 0;
        h->release_at = Clock::now() + std::chrono::milliseconds(ms);
        /* Waiting for a place starts its own time-out. */
        h->deadline = h->release_at + std::chrono::seconds(connector_login_timeout(g->c));
        if (ms > 0)
            CCLOG_CONNECTOR(g->c, LOG_INFO, "%s waits %d ms after wrong passwords\n", h->ip, ms);
    }
    if (Clock::now() >= h->release_at && hand_over(g, h))
        return;
    event_del(h->ev);
    h->parked = true;
    g->parked.push_back(h);
}

/* How the first frame stands: 1 complete, 0 more to come, -1 refused.
 * Its head is judged once; a body after it by the row's frame_rest. */
int judge(const Gate* g, Held* h)
{
    if (g->row == nullptr)
        return h->bytes.empty() ? 0 : 1;
    if (!h->head_whole) {
        int len = static_cast<int>(h->bytes.size());
        int rc = g->row->first_frame(h->bytes.data(), len);
        /* Beyond the budget a first frame is refused; a later one is the
         * session's to read and answer, as it would have been (within the
         * session's own limits and its log-in time). */
        if (rc == 0 && len >= g->row->budget)
            return h->answered ? 1 : -1;
        if (rc <= 0)
            return rc;
        h->head_whole = true;
    }
    if (g->row->frame_rest == nullptr)
        return 1;
    return g->row->frame_rest(h->bytes.data(), h->bytes.size(), &h->scan) != 0 ? 1 : 0;
}

/* Writes what the gate answers (over the session on TLS): whether the
 * socket took all of it at once. */
bool tell(Held* h, const vbuf_t* answer)
{
    ssize_t length = vbuf_length(answer);
    if (length == 0)
        return true;
    const char* text = vbuf_notnull(answer);
    if (h->ssl != nullptr)
        return ssl_write(h->ssl, text, static_cast<int>(length)) == length;
    return send(h->sock, text, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT) == length;
}

/* The frame at the start of the bytes is done with: the next one starts
 * without prompts. */
void frame_answered(Gate* g, Held* h, int used)
{
    size_t answered = std::min(static_cast<size_t>(used), h->bytes.size());
    h->bytes.erase(0, answered);
    g->held_bytes -= answered;
    h->answered = true;
    h->prompted = 0;
    h->said.clear();
}

/* The whole frames at the start of the bytes that the protocol's check
 * answers itself are answered here (over the session on TLS) and
 * dropped, and a frame it refuses closes the connection; false when the
 * connection was closed. An answer the socket
 * does not take at once closes it: a client that does not read before it
 * logged in is not waited for. */
bool check_frames(Gate* g, Held* h)
{
    if (g->row == nullptr || g->row->check == nullptr)
        return true;
    while (!h->bytes.empty()) {
        int len = static_cast<int>(h->bytes.size());
        if (g->row->first_frame(h->bytes.data(), len) != 1)
            return true;
        vbuf_t answer;
        vbuf_init0(&answer);
        int used = g->row->check(g->c, h->bytes.data(), len, &answer);
        ssize_t length = vbuf_length(&answer);
        bool whole = tell(h, &answer);
        vbuf_freeptr(&answer);
        if (used == 0)
            return true;
        if (used < 0 || !whole) {
            if (used < 0)
                refused(g, GATE_REFUSED_BY_FRAME, h->ip, h->port);
            let_go(g, h, whole && length > 0);
            return false;
        }
        frame_answered(g, h, used);
    }
    return true;
}

/* A frame not yet whole that the server answers line by line (the row's
 * prompt): what it owes is said now, and a frame the prompt refuses is
 * dropped, the bytes after it checked as a first frame, or closes the
 * connection as check_frames does; false when the connection was
 * closed. */
bool prompt_frame(Gate* g, Held* h)
{
    if (g->row == nullptr || g->row->prompt == nullptr)
        return true;
    while (!h->bytes.empty()) {
        int len = static_cast<int>(h->bytes.size());
        if (g->row->first_frame(h->bytes.data(), len) != 0)
            return true;
        vbuf_t answer;
        vbuf_init0(&answer);
        int used = g->row->prompt(g->c, h->bytes.data(), len, &h->prompted, &answer);
        ssize_t length = vbuf_length(&answer);
        bool whole = tell(h, &answer);
        if (used == 0 && whole && h->said.size() + static_cast<size_t>(length) < sizeof(gate_conn_t::said))
            h->said.append(vbuf_notnull(&answer), static_cast<size_t>(length));
        vbuf_freeptr(&answer);
        if (used == 0 && whole)
            return true;
        if (used <= 0 || !whole) {
            let_go(g, h, whole && length > 0);
            return false;
        }
        frame_answered(g, h, used);
        if (!check_frames(g, h))
            return false;
    }
    return true;
}

int budget(const Gate* g)
{
    if (g->row == nullptr)
        return 1;
    return std::clamp(g->row->budget, 1, FB_BUFSIZE);
}

/* How many bytes the next read may take: up to the budget for a head, a
 * buffer's worth for the body after it. */
int room(const Gate* g, const Held* h)
{
    if (h->head_whole)
        return FB_BUFSIZE;
    return std::max(budget(g) - static_cast<int>(h->bytes.size()), 1);
}

void on_read(evutil_socket_t, short what, void* arg);

/* Waits for h's socket to be ready for what (EV_READ or EV_WRITE). */
void wait_for(Held* h, short what)
{
    event_free(h->ev);
    h->ev = event_new(h->gate->base, h->sock, what, on_read, h);
    arm(h);
}

/* Reads what came (over the session on TLS) and judges the frame; on
 * TLS it reads on while the session holds decrypted bytes, for which the
 * socket would not say it is readable. */
void take_input(Gate* g, Held* h)
{
    for (;;) {
        char piece[FB_BUFSIZE];
        int want = room(g, h);
        ssize_t n = h->ssl != nullptr ? ssl_read(h->ssl, piece, want)
                                      : recv(h->sock, piece, static_cast<size_t>(want), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            /* A frame begun and not finished is never acted on; a client
             * that ended its side may still read why. */
            bool cut = n == 0 && !h->bytes.empty() && g->row != nullptr;
            if (cut)
                refused(g, GATE_REFUSED_CUT, h->ip, h->port);
            drop(g, h, cut ? g->row->on_cut : nullptr);
            return;
        }
        if (n > 0 && g->held_bytes + static_cast<size_t>(n) > kHeldBytes) {
            refused(g, GATE_REFUSED_FULL, h->ip, h->port);
            drop(g, h, g->row != nullptr ? g->row->on_busy : nullptr);
            return;
        }
        if (n > 0) {
            h->bytes.append(piece, static_cast<size_t>(n));
            g->held_bytes += static_cast<size_t>(n);
            if (!check_frames(g, h) || !prompt_frame(g, h))
                return;
        }
        int rc = n > 0 ? judge(g, h) : 0;
        if (rc < 0) {
            refused(g, GATE_REFUSED_NO_FRAME, h->ip, h->port);
            drop(g, h, g->row != nullptr ? g->row->on_oversize : nullptr);
            return;
        }
        if (rc > 0) {
            frame_done(g, h);
            return;
        }
        if (n <= 0 || h->ssl == nullptr || ssl_pending(h->ssl) <= 0) {
            arm(h);
            return;
        }
    }
}

/* Whether the server speaks first on the connector (its protocol's
 * greeting or its PROMPT): its client then waits for that. */
bool server_speaks_first(const Gate* g)
{
    return (g->row != nullptr && g->row->greeting != nullptr) ||
           (g->c->prompt != nullptr && vbuf_length(g->c->prompt) > 0);
}

/* A TLS client: its handshake runs here, a step whenever its socket is
 * ready, so that one that stalls in it holds no instance. Its first frame
 * is then read over the session as a plain client's is, but where the
 * server speaks first: that client goes to an instance at once. */
void tls_step(Gate* g, Held* h)
{
    int rc = ssl_accept_step(h->ssl);
    if (rc < 0) {
        if (g->c->dummychild != nullptr)
            cc_log_no_access(g->c->dummychild, h->ip, h->port);
        drop(g, h, nullptr);
        return;
    }
    if (rc != 1) {
        wait_for(h, rc == 2 ? EV_WRITE : EV_READ);
        return;
    }
    h->handshaken = true;
    if (server_speaks_first(g)) {
        frame_done(g, h);
        return;
    }
    wait_for(h, EV_READ);
    take_input(g, h);
}

void on_read(evutil_socket_t, short what, void* arg)
{
    auto* h = static_cast<Held*>(arg);
    Gate* g = h->gate;
    if ((what & EV_TIMEOUT) != 0) {
        CCLOG_CONNECTOR(g->c, LOG_DEBUG, "%s:%s sent no complete first frame in time\n", h->ip, h->port);
        /* A TLS client that did not end its handshake in time is a
         * refused connection, as when the handshake failed. */
        if (g->tls && !h->handshaken && g->c->dummychild != nullptr)
            cc_log_no_access(g->c->dummychild, h->ip, h->port);
        /* Nothing is said to a TLS client before its handshake is done
         * (drop sees to it) nor to a kept-alive client that simply sent
         * nothing more. */
        bool idle = h->kept_alive && h->bytes.empty();
        drop(g, h, g->row != nullptr && !idle ? g->row->on_timeout : nullptr);
        return;
    }
    if (g->tls && !h->handshaken) {
        tls_step(g, h);
        return;
    }
    take_input(g, h);
}

/* What the server says first: its protocol's greeting, else the
 * connector's PROMPT (a client of such a connector waits for it before
 * it sends anything). Nothing on TLS, before the handshake. */
void greeting(Gate* g, vbuf_t* out)
{
    if (g->tls)
        return;
    if (g->row != nullptr && g->row->greeting != nullptr)
        g->row->greeting(g->c, out);
    else if (g->c->prompt != nullptr)
        vbuf_appendbuf(out, g->c->prompt);
}

Held* hold(Gate* g, int sock, const zek_ipaddr_t& addr, const char* ip, const char* port, int seconds)
{
    auto* h = new Held;
    h->gate = g;
    h->sock = sock;
    h->addr = addr;
    std::snprintf(h->ip, sizeof h->ip, "%s", ip);
    std::snprintf(h->port, sizeof h->port, "%s", port);
    h->since = Clock::now();
    h->deadline = h->since + std::chrono::seconds(seconds);
    evutil_make_socket_nonblocking(sock);
    CCLOG_CONNECTOR(g->c, LOG_DEBUG2, "holds %s:%s on fd %d\n", ip, port, sock);
    g->held.insert(h);
    h->ev = event_new(g->base, sock, EV_READ, on_read, h);
    return h;
}

/* A connection given back between two requests: held again, its next
 * request maybe already begun or whole. */
void take_back(Gate* g, const gate_conn_t* conn)
{
    int idle = g->c->idletimeout > 0 ? g->c->idletimeout : 60;
    int seconds = conn->stranger ? connector_login_timeout(g->c) : idle;
    Held* h = hold(g, conn->sock, conn->addr, conn->ip, conn->port, seconds);
    h->kept_alive = conn->stranger == 0;
    h->greeted = true;
    h->bytes.assign(conn->bytes, static_cast<size_t>(conn->len));
    if (conn->more_len > 0)
        h->bytes.append(conn->more, static_cast<size_t>(conn->more_len));
    g->held_bytes += h->bytes.size();
    /* The next request is checked as a first one is. */
    if (!h->bytes.empty() && (!check_frames(g, h) || !prompt_frame(g, h)))
        return;
    int rc = h->bytes.empty() ? 0 : judge(g, h);
    if (rc < 0)
        drop(g, h, g->row != nullptr ? g->row->on_oversize : nullptr);
    else if (rc > 0)
        frame_done(g, h);
    else
        arm(h);
}

void admit(Gate* g, int sock, const zek_ipaddr_t& addr, const char* ip, const char* port)
{
    Held* h = hold(g, sock, addr, ip, port, connector_login_timeout(g->c));
    vbuf_t text;
    vbuf_init0(&text);
    greeting(g, &text);
    ssize_t length = vbuf_length(&text);
    bool whole = length == 0 || send(sock, vbuf_tostring(&text), static_cast<size_t>(length), MSG_NOSIGNAL) == length;
    vbuf_freeptr(&text);
    if (!whole) {
        drop(g, h, nullptr);
        return;
    }
    h->greeted = length > 0;
    if (g->tls) {
        h->ssl = ssl_new_accepting(g->c->sslinfo, sock);
        if (h->ssl == nullptr) {
            drop(g, h, nullptr);
            return;
        }
    }
    arm(h);
}

/* The oldest connection that has not sent a whole log-in: one that never
 * had a session before one given back between requests. NULL when every
 * held connection waits with a whole frame. */
Held* oldest_waiting(const Gate* g)
{
    Held* best = nullptr;
    for (Held* h : g->held) {
        if (h->parked)
            continue;
        if (best == nullptr || (best->kept_alive && !h->kept_alive) ||
            (best->kept_alive == h->kept_alive && h->since < best->since))
            best = h;
    }
    return best;
}

/* Makes room for one more connection by closing the oldest waiting one;
 * false when there is none. */
bool evict_oldest(Gate* g, const char* why)
{
    Held* h = oldest_waiting(g);
    if (h == nullptr)
        return false;
    CCLOG_CONNECTOR(g->c, LOG_DEBUG, "%s:%s closed to make room (%s)\n", h->ip, h->port, why);
    drop(g, h, nullptr);
    return true;
}

void listen_again(Gate* g)
{
    g->resting = false;
    if (g->resume != nullptr)
        event_del(g->resume);
    for (event* ev : g->listeners)
        event_add(ev, nullptr);
}

void on_resume(evutil_socket_t, short, void* arg) { listen_again(static_cast<Gate*>(arg)); }

/* The process is out of descriptors: a waiting client gives way to the
 * new one, or, with none to give way, the listeners rest a moment
 * instead of spinning on a connection they cannot take. Logged once a
 * period. */
void out_of_descriptors(Gate* g, int error)
{
    long times = 0;
    if (periodic_line_due(&g->rest_line, whole_seconds(Clock::now()), connectorgate_tunables.log_seconds, &times))
        CCLOG_CONNECTOR(g->c, LOG_WARNING,
                        "out of descriptors (errno=%d) %ld times since the last such line, %zu connections held\n",
                        error, times, g->held.size());
    if (evict_oldest(g, "out of descriptors"))
        return;
    g->resting = true;
    for (event* ev : g->listeners)
        event_del(ev);
    timeval rest = to_timeval(std::chrono::milliseconds(connectorgate_tunables.rest_ms));
    if (g->resume != nullptr)
        event_add(g->resume, &rest);
}

void on_accept(evutil_socket_t listener, short, void* arg)
{
    auto* g = static_cast<Gate*>(arg);
    connector_t* c = g->c;
    for (int i = 0; i < kAcceptsPerTurn && !g->resting; i++) {
        char ip[64] = "";
        char port[16] = "";
        zek_ipaddr_t addr = {};
        int sock = fd_accept(listener, ip, sizeof ip, &addr, port, sizeof port);
        if (sock < 0) {
            if (errno == EMFILE || errno == ENFILE)
                out_of_descriptors(g, errno);
            return;
        }
        if (!connector_address_ok(c, &addr)) {
            close(sock);
            if (c->dummychild != nullptr)
                cc_log_no_access(c->dummychild, ip, port);
            continue;
        }
        if (g->held.size() >= g->max_held)
            evict_oldest(g, "gate full");
        admit(g, sock, addr, ip, port);
    }
}

/* The connections the instances gave back are held again. */
void take_returned(Gate* g)
{
    std::deque<gate_conn_t*> returned;
    {
        std::lock_guard<std::mutex> guard(g->lock);
        returned.swap(g->returned);
    }
    for (gate_conn_t* conn : returned) {
        take_back(g, conn);
        zek_free(conn->more);
        zek_free(conn);
    }
}

void on_wake(evutil_socket_t fd, short, void* arg)
{
    auto* g = static_cast<Gate*>(arg);
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
    if (g->stop.load()) {
        event_base_loopbreak(g->base);
        return;
    }
    take_returned(g);
}

/* Wakes the loop; under the gate's lock. */
void wake_loop(Gate* g)
{
    uint64_t one = 1;
    if (g->wake_fd >= 0)
        (void)!write(g->wake_fd, &one, sizeof one);
}

/* A connection no instance took, closed. */
void free_conn(gate_conn_t* conn)
{
    close(conn->sock);
    ssl_destroy(conn->ssl);
    zek_free(conn->more);
    zek_free(conn);
}

/* Gives back a place of ip; under the gate's lock. */
void release_place(Gate* g, const char* ip)
{
    auto it = g->per_ip.find(ip);
    if (it == g->per_ip.end())
        return;
    if (--it->second <= 0)
        g->per_ip.erase(it);
}

/* The connections that waited in the queue past their deadline, every
 * instance busy, are refused as when their address found no place: a
 * stranger's wait for an instance is bounded as its wait at the gate is,
 * and the client learns why instead of waiting on. */
void expire_queue(Gate* g)
{
    std::vector<gate_conn_t*> late;
    auto now = Clock::now();
    {
        std::lock_guard<std::mutex> guard(g->lock);
        for (auto it = g->queue.begin(); it != g->queue.end();) {
            if (now < it->deadline) {
                ++it;
                continue;
            }
            late.push_back(it->conn);
            release_place(g, it->conn->ip);
            it = g->queue.erase(it);
        }
    }
    const char* answer = g->row != nullptr ? g->row->on_busy : nullptr;
    for (gate_conn_t* conn : late) {
        refused(g, GATE_REFUSED_NO_INSTANCE, conn->ip, conn->port);
        bool said = false;
        if (conn->ssl == nullptr)
            said = say(conn->sock, answer);
        else if (answer != nullptr && *answer != '\0')
            said = ssl_write(conn->ssl, answer, static_cast<int>(std::strlen(answer))) > 0;
        int sock = conn->sock;
        conn->sock = -1;
        ssl_destroy(conn->ssl);
        zek_free(conn->more);
        zek_free(conn);
        if (said) {
            linger(g, sock);
        } else {
            close(sock);
            descriptor_freed(g);
        }
    }
}

/* The parked connections whose delay has passed and whose address has
 * room go to the instances; those out of time are refused. */
void on_tick(evutil_socket_t, short, void* arg)
{
    auto* g = static_cast<Gate*>(arg);
    zekthread_t* self = zekthread_self();
    if (g->stop.load() || (self != nullptr && zekthread_stop_requested(self) != 0)) {
        event_base_loopbreak(g->base);
        return;
    }
    take_returned(g);
    expire_queue(g);
    auto now = Clock::now();
    std::vector<Held*> waiting;
    waiting.swap(g->parked);
    for (Held* h : waiting) {
        if (now >= h->release_at && hand_over(g, h))
            continue;
        if (now >= h->deadline) {
            refused(g, GATE_REFUSED_NO_SESSION, h->ip, h->port);
            drop(g, h, g->row != nullptr ? g->row->on_busy : nullptr);
            continue;
        }
        g->parked.push_back(h);
    }
    if (refusal_due(&g->refusals, whole_seconds(now), connectorgate_tunables.log_seconds))
        say_refusals(g);
}

int run_gate(void* arg, zekthread_t*)
{
    auto* g = static_cast<Gate*>(arg);
    CCLOG_CONNECTOR(g->c, LOG_DEBUG, "gate of %zu listening sockets runs\n", g->listeners.size());
    event_base_dispatch(g->base);
    for (Held* h : std::vector<Held*>(g->held.begin(), g->held.end()))
        drop(g, h, nullptr);
    for (Lingering* l : std::vector<Lingering*>(g->lingering.begin(), g->lingering.end()))
        end_linger(l);
    g->parked.clear();
    if (refusal_due(&g->refusals, whole_seconds(Clock::now()), 0))
        say_refusals(g);
    g->done.store(true);
    return 1;
}

/* The loop's own parts; the record stays. */
void free_loop(Gate* g)
{
    for (event* ev : g->listeners)
        event_free(ev);
    g->listeners.clear();
    if (g->tick != nullptr)
        event_free(g->tick);
    g->tick = nullptr;
    if (g->resume != nullptr)
        event_free(g->resume);
    g->resume = nullptr;
    g->resting = false;
    if (g->wake != nullptr)
        event_free(g->wake);
    g->wake = nullptr;
    {
        std::lock_guard<std::mutex> guard(g->lock);
        if (g->wake_fd >= 0)
            close(g->wake_fd);
        g->wake_fd = -1;
    }
    if (g->base != nullptr)
        event_base_free(g->base);
    g->base = nullptr;
}

/* How many connections one gate holds: the tunable, else half the
 * descriptors the process may open, so that the instances, the stores
 * and the other listeners keep theirs. */
size_t max_held()
{
    if (connectorgate_tunables.max_held > 0)
        return static_cast<size_t>(connectorgate_tunables.max_held);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 16;
    return std::max<size_t>(static_cast<size_t>(limit.rlim_cur) / 2, 16);
}

/* Closes the connections no instance took. */
void close_queue(Gate* g)
{
    std::lock_guard<std::mutex> guard(g->lock);
    for (const Queued& q : g->queue)
        free_conn(q.conn);
    g->queue.clear();
    for (gate_conn_t* conn : g->returned)
        free_conn(conn);
    g->returned.clear();
}

}  // namespace

int connector_must_log_in(const connector_t* c)
{
    /* A raw-passing client is bound only by its message centre's answer,
     * even where the connector has no users to log in. */
    bool raw = c->proxies != nullptr && (c->proxies->flags & PROXYCONFIG_FLAG_RAW) != 0;
    return c->auh != nullptr || raw ? 1 : 0;
}

int gate_stx_etx_frame(const char* bytes, int len)
{
    const void* stx = std::memchr(bytes, 0x02, static_cast<size_t>(len));
    if (stx == nullptr)
        return 0;
    const char* from = static_cast<const char*>(stx);
    return std::memchr(from, 0x03, static_cast<size_t>(bytes + len - from)) != nullptr ? 1 : 0;
}

int connector_login_timeout(const connector_t* c)
{
    int limit = c->logintimeout > 0 ? c->logintimeout : kDefaultLoginTimeout;
    return c->idletimeout > 0 && c->idletimeout < limit ? c->idletimeout : limit;
}

int connector_login_left(connectorchild_t* cc)
{
    connector_t* c = cc->connector;
    if (c->type != CONNECTOR_TYPE_INCOMING || cc_getproxystate(cc) != PROXY_FREE ||
        cc_getstate(cc) != ZEKTHREADSTATE_CONNECTED)
        return -1;
    long held = static_cast<long>(xgetsecs2(nullptr) - ZEK_RELAXED_LOAD(cc->accepted_at));
    long left = connector_login_timeout(c) - held;
    return left > 0 ? static_cast<int>(left) : 0;
}

int connector_max_sessions_per_ip(const connector_t* c)
{
    if (c->maxsessionsperip > 0)
        return c->maxsessionsperip;
    int instances = connector_getinstances(const_cast<connector_t*>(c));
    return instances > 2 ? instances - 1 : std::max(instances, 1);
}

int connectorgate_start(connector_t* c)
{
    if (c->fd.nfd <= 0)
        return 0;
    if (c->gate == nullptr) {
        c->gate = new Gate;
        c->gate->c = c;
        c->gate->done.store(true);
    }
    Gate* g = c->gate;
    if (g->base != nullptr)
        return 0;
    int p = c->protocol;
    g->row = p > 0 ? connector_driver_of(p)->gate : nullptr;
    g->tls = c->sslinfo != nullptr && c->tls == 0;
    g->base = event_base_new();
    if (g->base == nullptr)
        return -1;
    for (int i = 0; i < c->fd.nfd; i++) {
        if (c->fd.fds[i] < 0)
            continue;
        /* The loop takes every waiting client in one turn, and must not
         * block on the one that is not there. */
        evutil_make_socket_nonblocking(c->fd.fds[i]);
        event* ev = event_new(g->base, c->fd.fds[i], EV_READ | EV_PERSIST, on_accept, g);
        event_add(ev, nullptr);
        g->listeners.push_back(ev);
    }
    g->resume = event_new(g->base, -1, 0, on_resume, g);
    g->max_held = max_held();
    g->tick = event_new(g->base, -1, EV_PERSIST, on_tick, g);
    timeval every = to_timeval(std::chrono::milliseconds(connectorgate_tunables.tick_ms));
    event_add(g->tick, &every);
    /* Without it the given-back connections still come in at each tick. */
    int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd >= 0) {
        std::lock_guard<std::mutex> guard(g->lock);
        g->wake_fd = wake_fd;
        g->wake = event_new(g->base, wake_fd, EV_READ | EV_PERSIST, on_wake, g);
        event_add(g->wake, nullptr);
    }
    g->stop.store(false);
    g->done.store(false);
    if (zekthread_create(run_gate, g) != 0) {
        CCLOG_CONNECTOR(c, LOG_ERROR, "could not create the thread of the gate\n");
        g->done.store(true);
        free_loop(g);
        return -1;
    }
    return 0;
}

void connectorgate_stop(connector_t* c)
{
    Gate* g = c->gate;
    if (g == nullptr || g->base == nullptr)
        return;
    g->stop.store(true);
    {
        std::lock_guard<std::mutex> guard(g->lock);
        wake_loop(g);
    }
    while (!g->done.load())
        xpause(static_cast<unsigned>(connectorgate_tunables.tick_ms));
    free_loop(g);
    close_queue(g);
}

void connectorgate_free(connector_t* c)
{
    if (c->gate == nullptr)
        return;
    connectorgate_stop(c);
    delete c->gate;
    c->gate = nullptr;
}

int connectorgate_take(connector_t* c, int timeout_ms, gate_conn_t* conn)
{
    Gate* g = c->gate;
    if (g == nullptr)
        return 0;
    std::unique_lock<std::mutex> guard(g->lock);
    if (!g->ready.wait_for(guard, std::chrono::milliseconds(timeout_ms), [g] { return !g->queue.empty(); }))
        return 0;
    gate_conn_t* next = g->queue.front().conn;
    g->queue.pop_front();
    std::memcpy(conn, next, sizeof *conn);
    zek_free(next);
    return 1;
}

int connectorgate_giveback(connector_t* c, const gate_conn_t* conn)
{
    Gate* g = c->gate;
    if (g == nullptr)
        return -1;
    /* Under the lock a stop either sees this connection in its queue or
     * has already begun, and then the caller keeps it. */
    std::lock_guard<std::mutex> guard(g->lock);
    if (g->stop.load() || g->done.load())
        return -1;
    auto* copy = static_cast<gate_conn_t*>(zek_malloc(sizeof(gate_conn_t)));
    std::memcpy(copy, conn, sizeof *copy);
    g->returned.push_back(copy);
    if (g->returned.size() == 1)
        wake_loop(g);
    return 0;
}

void connectorgate_release(connector_t* c, const char* ip)
{
    Gate* g = c->gate;
    if (g == nullptr || ip == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g->lock);
    release_place(g, ip);
}

void cc_release_gate(connectorchild_t* cc)
{
    char* ip = nullptr;
    {
        mutex_guard guard(cc->userlock);
        ip = cc->gateip;
        cc->gateip = nullptr;
    }
    if (ip != nullptr)
        connectorgate_release(cc->connector, ip);
    zek_free(ip);
}

int connector_address_ok(connector_t* c, const zek_ipaddr_t* addr)
{
    auto allowed = connector_get_hooks()->peer_allowed;
    return allowed == nullptr || allowed(c->aah, addr) ? 1 : 0;
}

int cc_is_remote_address_ok(connectorchild_t* cc) { return connector_address_ok(cc->connector, &cc->remoteaddr); }

void cc_log_no_access(connectorchild_t* cc, const char* remoteip, const char* remoteport)
{
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 10, remoteip, remoteport, nullptr);
    connector_log(LOG_WARNING, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(0, 10, remoteip));
    CCLOG(cc, LOG_WARNING, "Connection from %s rejected.\n", remoteip);
}
