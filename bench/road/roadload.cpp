/* A load driver over the whole road through zekd to SMPP centres. It starts zekd on a
 * temporary installation (LevelDB stores, IDWINDOW 10000, DLR_DELAY 0 so
 * receipts are not held back, its own SHMKEY, loopback ports; --set puts
 * other general keys first, and the first of a key counts), plays the
 * message centres its outgoing SMPP connector binds to, and binds several transceiver clients to its incoming SMPP
 * connector. The clients submit with a window of outstanding submit_sm;
 * each centre answers every submit_sm at once and sends the receipt
 * "id:<id> ... stat:DELIVRD err:000" back as a deliver_sm, sending it
 * again 50 ms after zekd refuses it (its client's queue full), as a real
 * centre does; the clients answer the receipts zekd hands them.
 *
 * It prints messages per second (client submit_sm to the centre's
 * receipt of it) and receipts per second (centre deliver_sm to the
 * client's receipt of it), with latency percentiles, the latency from a
 * client's submit_sm to its submit_sm_resp, and zekd's resident
 * memory once a second, its CPU time per 1,000 messages, the times its
 * threads waited per message, and the writes
 * its stores made per message (a message with its receipt), from the
 * figures zekd logs when it closes each store (its general log is kept at
 * INFO for them). With --stall-after the centres stop reading after
 * that many messages, to show what bounds zekd's memory while the clients
 * keep sending. With --rate the clients together submit no faster than
 * that many messages a second (the latency at a given load, such as half
 * the highest rate). With --warmup the clients first send for that many
 * seconds at the same rate, and the figures but the peak memory and the
 * totals leave those messages out (a process just started answers its
 * first fraction of a second more slowly). With --raw the incoming
 * connector passes raw PDUs (PROXYRAW) instead of routing: each client bind is linked to a centre
 * instance of its own (there are at least as many), which binds with the
 * connector's credentials, and every PDU crosses unchanged but for its
 * sequence number; nothing is routed or stored. With --http the clients
 * are kept-alive connections to an incoming HTTP connector instead, each
 * with one /bin/send request of that many recipients outstanding (a GET
 * form, or a JSON object with --json); they get no receipts, unless
 * with --report-url they ask for reports, which an outgoing HTTP
 * connector of zekd posts to a report URL the driver serves itself (with
 * --report-host each request names that URL). With
 * --protocol the clients speak another protocol to an incoming connector
 * of it, each with its own window of submissions: UCP/EMI (operation 51,
 * notifications back as 53), CIMD2 (SUBMIT_MESSAGE, status reports back
 * as DELIVER_STATUS_REPORT), OIS (SUBMITSM), XLP (SENDMESSAGE, answers in
 * order), SMTP (MAIL, RCPT, DATA and the text for each message, one
 * command at a time on a kept connection; the incoming connector takes
 * mail without a login) or HTTP (as --http 1); OIS, XLP and SMTP clients
 * get no receipts. A last line "road: summary" gathers the figures
 * (bench/road/protocols puts the protocols side by side). With --check
 * it exits 1 unless every message and receipt arrived and zekd stopped
 * cleanly (the smoke run of the test suite).
 *
 * Plain non-blocking sockets and one thread per bind, so the driver is
 * never the limit of the road. A receipt may come back on another bind of
 * the same user: the clients share what the ids name. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../xlp/xlpframe.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

/* What the command line sets. */
struct Options {
    std::string zekd = ZEK_ZEKD_PATH;
    int clients = 8;          // client binds to the incoming connector
    int centres = 4;          // outgoing connector instances (centre binds)
    long messages = 100000;   // messages in all (count mode)
    int duration = 0;         // seconds to keep sending (duration mode), 0 none
    int warmup = 0;           // seconds sent before the duration, left out of the figures
    int window = 100;         // outstanding submit_sm per client bind
    double rate = 0;          // messages a second of all clients together, 0 unlimited
    bool receipts = true;     // ask for and send receipts
    bool raw = false;         // pass raw PDUs (PROXYRAW) instead of routing
    long stall_after = -1;    // centres stop reading after this many messages
    int timeout = 120;        // seconds before the run gives up
    bool check = false;       // exit 1 unless all arrived and zekd ended cleanly
    bool keep = false;        // keep the installation directory
    bool restart = false;     // kill -9 zekd at the end and time its start on the same stores
    bool stop_command = false;  // ask for the clean stop with `zekd --stop` instead of SIGTERM
    std::string extra_in;     // extra keys of the incoming connector
    std::string extra_out;    // extra keys of the outgoing connector
    std::string general;      // general keys; the first of a key counts
    std::string userdb;       // keys of a MYSQL profile: users from its zekuser
    int http = 0;             // HTTP clients: recipients per request (0: SMPP clients)
    bool json = false;        // HTTP clients post JSON instead of a GET form
    int wrk = 0;              // seconds of Debian wrk as the HTTP clients, 0 none
    bool report_url = false;  // HTTP clients ask for reports at the driver's own report URL
    int report_instances = 8;  // instances of the outgoing HTTP connector that posts the reports
    std::string report_host;  // --report-host: each request names the report URL on this address
    std::string protocol = "smpp";  // the clients' protocol: smpp, ucp, cimd2, ois, xlp, smtp or http
};

enum : uint32_t {
    GENERIC_NACK = 0x80000000,
    BIND_TRANSCEIVER = 0x00000009,
    SUBMIT_SM = 0x00000004,
    DELIVER_SM = 0x00000005,
    UNBIND = 0x00000006,
    ENQUIRE_LINK = 0x00000015,
    RESP = 0x80000000,
};

/* Counters shared by every thread of the run. */
struct Stats {
    std::atomic<long> next{0};            // next message index to submit
    std::atomic<long> submitted{0};
    std::atomic<long> accepted{0};
    std::atomic<long> refused{0};
    std::atomic<long> centre_got{0};      // submit_sm the centres read
    std::atomic<long> centre_dlr{0};      // receipts the centres sent
    std::atomic<long> dlr_refused{0};     // of those, refused by zekd and sent again
    std::atomic<long> client_dlr{0};      // receipts the clients got
    std::atomic<int> centre_binds{0};
    std::atomic<int> done_sending{0};     // clients with nothing left to submit
    std::atomic<int64_t> first_submit{INT64_MAX};
    std::atomic<int64_t> rate_start{0};   // --rate: when message 0 was due
    std::atomic<int> ready{0};            // clients bound (or given up)
    std::atomic<bool> started{false};     // rate_start and measure_from are set
    std::atomic<int64_t> measure_from{INT64_MIN};  // submits before it are the warm-up
    std::atomic<long> centre_measured{0};  // of centre_got, those after the warm-up
    std::atomic<long> dlr_measured{0};     // of client_dlr, those after the warm-up
    std::atomic<int64_t> last_centre{0};
    std::atomic<int64_t> first_dlr{INT64_MAX};
    std::atomic<int64_t> last_client_dlr{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> stalled{false};
    std::unique_ptr<std::atomic<int64_t>[]> t_submit;  // by message index
    std::unique_ptr<std::atomic<int64_t>[]> t_dlr;     // by message index
    long slots = 0;
    std::mutex mu;                        // guards the fields below
    std::map<uint32_t, long> refusals;    // client submit_sm_resp status -> count
    std::map<uint32_t, long> dlr_refusals;  // centre deliver_sm_resp status -> count
    std::vector<int64_t> lat_msg;         // submit to centre, ns
    std::vector<int64_t> lat_resp;        // submit to its response, ns
    std::vector<int64_t> lat_dlr;         // centre receipt to client, ns
    /* zekd's message id -> index, for every client: a receipt may come
     * back on another bind of the same user. */
    std::mutex ids_mu;
    std::unordered_map<std::string, long> ids;
    std::string report_address;           // --report-url: where the report server answers
};

Stats g;
Options opt;

void atomic_min(std::atomic<int64_t>& a, int64_t v)
{
    int64_t cur = a.load(std::memory_order_relaxed);
    while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

void atomic_max(std::atomic<int64_t>& a, int64_t v)
{
    int64_t cur = a.load(std::memory_order_relaxed);
    while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

/* --- PDU writing and reading ---------------------------------------- */

void put32(std::string& s, uint32_t v)
{
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    s.append(b, 4);
}

uint32_t get32(const char* p)
{
    auto u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
}

void put_cstr(std::string& s, std::string_view v)
{
    s.append(v);
    s.push_back('\0');
}

void put_tlv(std::string& s, uint16_t tag, std::string_view v)
{
    char b[4] = {char(tag >> 8), char(tag), char(v.size() >> 8), char(v.size())};
    s.append(b, 4);
    s.append(v);
}

/* Appends one PDU with the given body to out. */
void put_pdu(std::string& out, uint32_t cmd, uint32_t status, uint32_t seq, std::string_view body)
{
    put32(out, uint32_t(16 + body.size()));
    put32(out, cmd);
    put32(out, status);
    put32(out, seq);
    out.append(body);
}

struct Pdu {
    uint32_t cmd = 0, status = 0, seq = 0;
    std::string_view body;
};

/* A reader over a PDU body; a short body reads as empty fields. */
struct Body {
    std::string_view b;
    size_t at = 0;
    std::string_view cstr()
    {
        size_t end = b.find('\0', at);
        if (end == std::string_view::npos)
            end = b.size();
        std::string_view v = b.substr(std::min(at, b.size()), end - std::min(at, b.size()));
        at = end + 1;
        return v;
    }
    unsigned octet() { return at < b.size() ? static_cast<unsigned char>(b[at++]) : (at++, 0u); }
    std::string_view octets(size_t n)
    {
        std::string_view v = at < b.size() ? b.substr(at, n) : std::string_view();
        at += n;
        return v;
    }
};

/* The fields of a submit_sm or deliver_sm the driver looks at. */
struct Message {
    std::string_view source, dest, text, receipted_id;
    unsigned esm_class = 0;
};

Message read_message(std::string_view body)
{
    Body r{body};
    Message m;
    r.cstr();  // service_type
    r.octet();
    r.octet();
    m.source = r.cstr();
    r.octet();
    r.octet();
    m.dest = r.cstr();
    m.esm_class = r.octet();
    r.octet();
    r.octet();
    r.cstr();  // schedule_delivery_time
    r.cstr();  // validity_period
    r.octet();
    r.octet();
    r.octet();
    r.octet();
    m.text = r.octets(r.octet());
    while (r.at + 4 <= body.size()) {
        unsigned tag = r.octet() << 8;
        tag |= r.octet();
        unsigned len = r.octet() << 8;
        len |= r.octet();
        std::string_view v = r.octets(len);
        if (tag == 0x001E)
            m.receipted_id = v.substr(0, v.find('\0'));
    }
    return m;
}

std::string message_body(std::string_view source, std::string_view dest, unsigned esm_class, unsigned registered,
                         std::string_view text)
{
    std::string b;
    put_cstr(b, "");
    b += '\1';
    b += '\1';
    put_cstr(b, source);
    b += '\1';
    b += '\1';
    put_cstr(b, dest);
    b += char(esm_class);
    b += '\0';
    b += '\0';
    put_cstr(b, "");
    put_cstr(b, "");
    b += char(registered);
    b += '\0';
    b += '\0';
    b += '\0';
    b += char(text.size());
    b += text;
    return b;
}

/* One non-blocking connection with its input and output buffers. */
struct Conn {
    int fd = -1;
    std::string in, out;
    size_t in_at = 0;
    bool closed = false;

    ~Conn()
    {
        if (fd >= 0)
            close(fd);
    }

    /* Reads what is there; false when the peer closed. */
    bool fill()
    {
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                in.append(buf, size_t(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return true;
            closed = true;
            return false;
        }
    }

    void flush()
    {
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(fd, out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        out.erase(0, done);
    }

    /* The next whole PDU of the input, false when none is complete. */
    bool next(Pdu& p)
    {
        if (in.size() - in_at < 16) {
            compact();
            return false;
        }
        uint32_t len = get32(in.data() + in_at);
        if (len < 16 || len > 65536) {
            closed = true;
            return false;
        }
        if (in.size() - in_at < len) {
            compact();
            return false;
        }
        const char* h = in.data() + in_at;
        p.cmd = get32(h + 4);
        p.status = get32(h + 8);
        p.seq = get32(h + 12);
        p.body = std::string_view(h + 16, len - 16);
        in_at += len;
        return true;
    }

    void compact()
    {
        in.erase(0, in_at);
        in_at = 0;
    }

    /* Waits up to ms for input (and output room when there is output). */
    void wait(int ms, bool reading = true)
    {
        struct pollfd p = {fd, short((reading ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT)), 0};
        poll(&p, 1, ms);
    }
};

void nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

/* A listening socket on the IPv4 address (a loopback one unless told)
 * and a free port, -1 when it cannot be had. */
int listen_loopback(int& port, const char* address = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* zekd posts each report to a report URL on a connection of its own,
     * thousands a second: a short backlog would drop their handshakes. */
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

int free_port()
{
    int port = 0;
    int fd = listen_loopback(port);
    if (fd >= 0)
        close(fd);
    return port;
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The message index a client put in its text "b<index>", -1 when none. */
long index_of(std::string_view text)
{
    /* A mail's text keeps the line end of its last line. */
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (text.size() < 2 || text[0] != 'b')
        return -1;
    long v = 0;
    for (char c : text.substr(1)) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v < g.slots ? v : -1;
}

/* True when message idx counts in the figures: every message, or with
 * --warmup those submitted after it (an unknown index then never). */
bool measured(long idx)
{
    if (opt.warmup == 0)
        return true;
    return idx >= 0 &&
           g.t_submit[idx].load(std::memory_order_relaxed) >= g.measure_from.load(std::memory_order_relaxed);
}

/* The message index a receipt's text names ("... text:b<index>"), -1 when none. */
long receipt_index(std::string_view text)
{
    size_t at = text.rfind("text:");
    return at == std::string_view::npos ? -1 : index_of(text.substr(at + 5));
}

/* --- The message centre ---------------------------------------------- */

/* The receipts a centre bind sent and zekd has not answered yet, by
 * sequence number, and those it refused, to send again when due. */
struct Receipts {
    std::unordered_map<uint32_t, std::string> unanswered;
    std::deque<std::pair<int64_t, std::string>> again;
};

void centre_answer(Conn& c, const Pdu& p, uint64_t& ids, std::vector<int64_t>& lat, Receipts& receipts)
{
    if (p.cmd == (DELIVER_SM | RESP)) {
        auto it = receipts.unanswered.find(p.seq);
        if (it == receipts.unanswered.end())
            return;
        if (p.status != 0) {
            g.dlr_refused++;
            {
                std::lock_guard<std::mutex> hold(g.mu);
                g.dlr_refusals[p.status]++;
            }
            receipts.again.emplace_back(now_ns() + 50000000, std::move(it->second));
        }
        receipts.unanswered.erase(it);
        return;
    }
    switch (p.cmd) {
    case BIND_TRANSCEIVER:
    case 0x00000001:
    case 0x00000002: {
        std::string b;
        put_cstr(b, "roadc");
        put_pdu(c.out, p.cmd | RESP, 0, p.seq, b);
        g.centre_binds++;
        return;
    }
    case SUBMIT_SM: {
        int64_t t = now_ns();
        Message m = read_message(p.body);
        long idx = index_of(m.text);
        bool counts = measured(idx);
        if (idx >= 0 && counts)
            lat.push_back(t - g.t_submit[idx].load(std::memory_order_relaxed));
        if (counts) {
            atomic_max(g.last_centre, t);
            g.centre_measured++;
        }
        g.centre_got++;
        char id[32];
        std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(++ids));
        std::string b;
        put_cstr(b, id);
        put_pdu(c.out, SUBMIT_SM | RESP, 0, p.seq, b);
        if (!opt.receipts)
            return;
        char text[200];
        std::snprintf(text, sizeof text,
                      "id:%s sub:001 dlvrd:001 submit date:2612132000 done date:2612132000 stat:DELIVRD err:000 "
                      "text:%.*s",
                      id, int(m.text.size()), m.text.data());
        std::string d = message_body(m.dest, m.source, 0x04, 0, text);
        put_tlv(d, 0x001E, std::string(id) + '\0');
        put_tlv(d, 0x0427, std::string_view("\2", 1));
        if (idx >= 0) {
            g.t_dlr[idx].store(now_ns(), std::memory_order_relaxed);
            if (counts)
                atomic_min(g.first_dlr, now_ns());
        }
        std::string receipt;
        put_pdu(receipt, DELIVER_SM, 0, uint32_t(ids), d);
        receipts.unanswered.emplace(uint32_t(ids), receipt);
        c.out += receipt;
        g.centre_dlr++;
        return;
    }
    case ENQUIRE_LINK:
    case UNBIND:
        put_pdu(c.out, p.cmd | RESP, 0, p.seq, "");
        return;
    default:
        if (!(p.cmd & RESP))
            put_pdu(c.out, GENERIC_NACK, 3, p.seq, "");
    }
}

/* Serves one bind of zekd's outgoing connector until the run stops. Each
 * centre numbers its ids with its own prefix so ids are unique. */
void centre_serve(int fd, int number)
{
    Conn c;
    c.fd = fd;
    nonblocking(fd);
    uint64_t ids = uint64_t(number + 1) << 40;
    std::vector<int64_t> lat;
    Receipts receipts;
    while (!g.stop && !c.closed) {
        bool reading = !g.stalled;
        c.wait(receipts.again.empty() ? 100 : 10, reading);
        if (reading)
            c.fill();
        while (!receipts.again.empty() && receipts.again.front().first <= now_ns()) {
            std::string& receipt = receipts.again.front().second;
            receipts.unanswered.emplace(get32(receipt.data() + 12), receipt);
            c.out += receipt;
            receipts.again.pop_front();
        }
        Pdu p;
        while (reading && c.next(p)) {
            centre_answer(c, p, ids, lat, receipts);
            if (opt.stall_after >= 0 && g.centre_got >= opt.stall_after) {
                g.stalled = true;
                break;
            }
        }
        c.flush();
    }
    std::lock_guard<std::mutex> hold(g.mu);
    g.lat_msg.insert(g.lat_msg.end(), lat.begin(), lat.end());
}

void centre_accept(int lfd, std::vector<std::thread>& served)
{
    int number = 0;
    while (!g.stop) {
        struct pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            served.emplace_back(centre_serve, fd, number++);
    }
}

/* --- The clients -------------------------------------------------------- */

/* What a client read from zekd: the answer to one of its requests (the
 * login's or a submission's), a receipt, or anything else. */
struct Event {
    enum Kind { OTHER, ANSWER, RECEIPT } kind = OTHER;
    uint32_t seq = 0;     // ANSWER: the request's number (protocols that number them)
    uint32_t status = 0;  // ANSWER: 0 accepted, else the protocol's error
    std::string id;       // ANSWER: the id receipts name; RECEIPT: the id it names
    long index = -1;      // RECEIPT: the message index its text names, -1 when none
};

/* The client side of one incoming protocol: its frames, its numbering and
 * its window. A speaker writes the answers zekd's requests need (receipts,
 * keep-alives) itself, and a protocol whose submission takes several
 * commands (SMTP) writes the next one as each reply comes. */
class Speaker {
public:
    virtual ~Speaker() = default;
    /* Writes the login of client number into out. */
    virtual void login(std::string& out, int number) = 0;
    /* Writes the submission of message idx with request number seq. */
    virtual void submit(std::string& out, uint32_t seq, long idx) = 0;
    /* Reads the next whole frame of c.in into e; false when none is. */
    virtual bool next(Conn& c, Event& e) = 0;
    virtual void logout(std::string& out, uint32_t seq) = 0;
    /* The request number of the n-th request (the login is the 0th). */
    virtual uint32_t number(uint32_t n) const { return n; }
    /* Requests outstanding at most, whatever --window says. */
    virtual int window() const { return opt.window; }
    /* True when answers come in the order of the requests and carry no
     * number of theirs. */
    virtual bool in_order() const { return false; }
    /* False while a submission is still under way (SMTP's commands). */
    virtual bool idle() const { return true; }
};

std::string user_of(int number)
{
    return "load" + std::to_string(number % 4);
}

/* The recipient of message idx: each its own where a protocol's ids are
 * told apart by their recipient. */
std::string recipient_of(long idx)
{
    return "467" + std::to_string(10000000 + idx % 9000000);
}

/* The byte sum of text modulo 256 in two upper-case hexadecimal digits,
 * the check of UCP/EMI and CIMD2 frames. */
std::string checksum(std::string_view text)
{
    unsigned sum = 0;
    for (unsigned char ch : text)
        sum += ch;
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", sum & 0xFF);
    return digits;
}

/* The text of the next frame from STX to ETX in c.in, both left out;
 * false while none is whole. */
bool next_framed(Conn& c, std::string_view& text)
{
    size_t stx = c.in.find('\x02', c.in_at);
    size_t etx = stx == std::string::npos ? std::string::npos : c.in.find('\x03', stx);
    if (etx == std::string::npos) {
        c.compact();
        return false;
    }
    text = std::string_view(c.in).substr(stx + 1, etx - stx - 1);
    c.in_at = etx + 1;
    return true;
}

class SmppSpeaker : public Speaker {
public:
    void login(std::string& out, int number) override
    {
        std::string b;
        put_cstr(b, user_of(number));
        put_cstr(b, "loadpw");
        put_cstr(b, "");
        b += '\x34';
        b += '\0';
        b += '\0';
        put_cstr(b, "");
        put_pdu(out, BIND_TRANSCEIVER, 0, 1, b);
    }
    void submit(std::string& out, uint32_t seq, long idx) override
    {
        put_pdu(out, SUBMIT_SM, 0, seq,
                message_body("4612345", "4670000001", 0, opt.receipts ? 1 : 0, "b" + std::to_string(idx)));
    }
    bool next(Conn& c, Event& e) override
    {
        Pdu p;
        if (!c.next(p))
            return false;
        e = Event();
        if (p.cmd == (BIND_TRANSCEIVER | RESP) || p.cmd == (SUBMIT_SM | RESP)) {
            e.kind = Event::ANSWER;
            e.seq = p.seq;
            e.status = p.status;
            e.id = Body{p.body}.cstr();
        } else if (p.cmd == DELIVER_SM) {
            put_pdu(c.out, DELIVER_SM | RESP, 0, p.seq, std::string_view("\0", 1));
            Message m = read_message(p.body);
            e.kind = Event::RECEIPT;
            e.id = m.receipted_id;
            e.index = receipt_index(m.text);
        } else if (p.cmd == ENQUIRE_LINK) {
            put_pdu(c.out, ENQUIRE_LINK | RESP, 0, p.seq, "");
        } else if (!(p.cmd & RESP)) {
            put_pdu(c.out, GENERIC_NACK, 3, p.seq, "");
        }
        return true;
    }
    void logout(std::string& out, uint32_t seq) override { put_pdu(out, UNBIND, 0, seq, ""); }
    uint32_t number(uint32_t n) const override { return n + 1; }
};

/* UCP/EMI: operation 60 logs in, 51 submits with a notification asked
 * for, 53 brings it back. Transaction numbers have two digits. */
class UcpSpeaker : public Speaker {
public:
    void login(std::string& out, int number) override
    {
        out += frame(0, 'O', 60, fields(12, {{1, user_of(number)}, {4, "1"}, {5, hex_text("loadpw")}}));
    }
    void submit(std::string& out, uint32_t seq, long idx) override
    {
        std::string text = hex_text("b" + std::to_string(idx));
        out += frame(seq, 'O', 51,
                     opt.receipts ? fields(33, {{1, recipient_of(idx)}, {2, "4612345"}, {4, "1"}, {6, "1"},
                                                {19, "3"}, {21, text}})
                                  : fields(33, {{1, recipient_of(idx)}, {2, "4612345"}, {19, "3"}, {21, text}}));
    }
    bool next(Conn& c, Event& e) override
    {
        std::string_view text;
        if (!next_framed(c, text))
            return false;
        e = Event();
        std::vector<std::string_view> f;
        for (size_t from = 0;;) {
            size_t slash = text.find('/', from);
            f.push_back(text.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
            if (slash == std::string_view::npos)
                break;
            from = slash + 1;
        }
        if (f.size() < 5)
            return true;
        unsigned trn = unsigned(std::atoi(std::string(f[0]).c_str()));
        if (f[2] == "R") {
            e.kind = Event::ANSWER;
            e.seq = trn;
            e.status = f[4] == "A" ? 0 : unsigned(std::atoi(std::string(f[5]).c_str())) + 1;
            /* The acknowledgement of a 51 names the message "AdC:SCTS". */
            if (f[3] == "51" && f.size() > 6)
                e.id = f[6];
            return true;
        }
        c.out += frame(trn, 'R', std::atoi(std::string(f[3]).c_str()), "A///");
        /* A notification names the message by its recipient (OAdC) and
         * SCTS. */
        if (f[3] == "53" && f.size() > 18) {
            e.kind = Event::RECEIPT;
            e.id = std::string(f[5]) + ":" + std::string(f[18]);
        }
        return true;
    }
    void logout(std::string&, uint32_t) override {}
    uint32_t number(uint32_t n) const override { return n % 100; }
    int window() const override { return 100; }

private:
    static std::string frame(unsigned trn, char o_r, int operation, const std::string& data)
    {
        char head[48];
        std::snprintf(head, sizeof head, "%02u/%05d/%c/%02d/", trn % 100, int(data.size()) + 16, o_r, operation);
        std::string text = std::string(head) + data;
        return "\x02" + text + checksum(text) + "\x03";
    }
    static std::string fields(int count, std::initializer_list<std::pair<int, std::string>> values)
    {
        std::string out;
        for (int i = 1; i <= count; i++) {
            for (const auto& [at, v] : values)
                if (at == i)
                    out += v;
            out += '/';
        }
        return out;
    }
};

/* CIMD2: LOGIN (1), SUBMIT_MESSAGE (3) with every final status report
 * asked for (056 62), DELIVER_STATUS_REPORT (23) answered with 73.
 * Transaction numbers are the odd ones from 1 to 255. */
class Cimd2Speaker : public Speaker {
public:
    void login(std::string& out, int number) override
    {
        out += frame(1, 1, "010:" + user_of(number) + "\t011:loadpw\t");
    }
    void submit(std::string& out, uint32_t seq, long idx) override
    {
        out += frame(3, seq,
                     "021:" + recipient_of(idx) + "\t023:4612345\t033:b" + std::to_string(idx) + "\t" +
                         (opt.receipts ? "056:62\t" : ""));
    }
    bool next(Conn& c, Event& e) override
    {
        std::string_view text;
        if (!next_framed(c, text))
            return false;
        e = Event();
        if (text.size() < 7)
            return true;
        int operation = std::atoi(std::string(text.substr(0, 2)).c_str());
        unsigned trn = unsigned(std::atoi(std::string(text.substr(3, 3)).c_str()));
        std::string_view error, dest, id;
        for (size_t at = 7, tab; (tab = text.find('\t', at)) != std::string_view::npos; at = tab + 1) {
            std::string_view p = text.substr(at, tab - at);
            if (p.size() < 4 || p[3] != ':')
                continue;
            std::string_view key = p.substr(0, 3), value = p.substr(4);
            if (key == "900")
                error = value;
            else if (key == "021")
                dest = value;
            else if (key == "060")
                id = value;
        }
        if (operation > 50) {
            e.kind = Event::ANSWER;
            e.seq = trn;
            e.status = error.empty() ? 0 : unsigned(std::atoi(std::string(error).c_str()));
            e.id = std::string(dest) + ":" + std::string(id);
            return true;
        }
        c.out += frame(operation + 50, trn, "");
        /* The id is a time stamp of seconds: with the recipient it names
         * one message. */
        if (operation == 23) {
            e.kind = Event::RECEIPT;
            e.id = std::string(dest) + ":" + std::string(id);
        }
        return true;
    }
    void logout(std::string& out, uint32_t seq) override { out += frame(2, seq, ""); }
    uint32_t number(uint32_t n) const override { return (2 * n + 1) % 256; }
    int window() const override { return 128; }

private:
    static std::string frame(int operation, unsigned trn, const std::string& params)
    {
        char head[32];
        std::snprintf(head, sizeof head, "%02d:%03u\t", operation, trn);
        std::string text = "\x02" + std::string(head) + params;
        return text + checksum(text) + "\x03";
    }
};

/* OIS: a 10-byte little-endian header (transaction number, response
 * flag, operation, two zero bytes, body length), LOGIN (13) and SUBMITSM
 * (0); the first byte of an answer's body is its result. */
class OisSpeaker : public Speaker {
public:
    void login(std::string& out, int number) override
    {
        std::string user = user_of(number);
        out += frame(0, 0, 13, char(user.size()) + user + "loadpw");
    }
    void submit(std::string& out, uint32_t seq, long idx) override
    {
        std::string text = "b" + std::to_string(idx);
        std::string body = address(recipient_of(idx)) + '\2' + le(7, 4) + '\1' + address("4612345") +
                           std::string(3 + 1, '\0') + '\x08' + char(text.size()) + char(text.size()) + text +
                           le(0, 2);
        out += frame(seq, 0, 0, body);
    }
    bool next(Conn& c, Event& e) override
    {
        if (c.in.size() - c.in_at < 10) {
            c.compact();
            return false;
        }
        auto u = reinterpret_cast<const unsigned char*>(c.in.data() + c.in_at);
        uint32_t trn = uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
        size_t len = size_t(u[8]) | size_t(u[9]) << 8;
        if (c.in.size() - c.in_at < 10 + len) {
            c.compact();
            return false;
        }
        int flag = u[4], operation = u[5];
        unsigned result = len > 0 ? u[10] : 0;
        c.in_at += 10 + len;
        e = Event();
        if (flag == 1) {
            e.kind = Event::ANSWER;
            e.seq = trn;
            e.status = result;
        } else {
            c.out += frame(trn, 1, operation, std::string(1, '\0'));
        }
        return true;
    }
    void logout(std::string&, uint32_t) override {}

private:
    static std::string le(uint32_t value, int size)
    {
        std::string out;
        for (int i = 0; i < size; i++)
            out += char(value >> (8 * i));
        return out;
    }
    static std::string address(const std::string& digits)
    {
        return std::string{char(digits.size() + 2), char(0x80 | 1 << 4), '\1'} + digits;
    }
    static std::string frame(uint32_t trn, int flag, int operation, const std::string& body)
    {
        return le(trn, 4) + char(flag) + char(operation) + le(0, 2) + le(uint32_t(body.size()), 2) + body;
    }
};

/* XLP: STX, the operation in three digits and LF, "key:value" lines,
 * ETX; LOGIN (1) and SENDMESSAGE (2) with the text in hexadecimal; an
 * answer's RETCODE is key 40, and answers come in order. */
class XlpSpeaker : public Speaker {
public:
    void login(std::string& out, int number) override
    {
        out += xlp_frame(1, {{22, user_of(number)}, {23, "loadpw"}});
    }
    void submit(std::string& out, uint32_t, long idx) override
    {
        out += xlp_frame(2, {{8, recipient_of(idx)}, {2, "4612345"}, {16, hex_text("b" + std::to_string(idx))}});
    }
    bool next(Conn& c, Event& e) override
    {
        std::string_view text;
        if (!next_framed(c, text))
            return false;
        e = Event();
        e.kind = Event::ANSWER;
        size_t at = text.find("\n040:");
        e.status = at == std::string_view::npos ? 0 : unsigned(std::atoi(std::string(text.substr(at + 5, 8)).c_str()));
        return true;
    }
    void logout(std::string& out, uint32_t) override { out += xlp_frame(3, {}); }
    bool in_order() const override { return true; }

};

/* SMTP: the greeting and EHLO log in; each message is MAIL, RCPT, DATA
 * and its text on the kept connection, one command at a time. The reply
 * that ends the message answers its submission. */
class SmtpSpeaker : public Speaker {
public:
    void login(std::string&, int) override { step_ = GREETING; }
    void submit(std::string& out, uint32_t, long idx) override
    {
        idx_ = idx;
        step_ = MAIL;
        out += "MAIL FROM:<road@road.example>\r\n";
    }
    bool next(Conn& c, Event& e) override
    {
        /* A reply's last line has a blank after its code. */
        size_t end;
        for (;;) {
            end = c.in.find("\r\n", c.in_at);
            if (end == std::string::npos) {
                c.compact();
                return false;
            }
            bool last = end - c.in_at < 4 || c.in[c.in_at + 3] != '-';
            if (last)
                break;
            c.in_at = end + 2;
        }
        unsigned code = unsigned(std::atoi(c.in.substr(c.in_at, 3).c_str()));
        c.in_at = end + 2;
        e = Event();
        bool ok = code / 100 == 2 || (step_ == DATA && code == 354);
        switch (step_) {
        case GREETING:
            step_ = code == 220 ? EHLO : IDLE;
            c.out += "EHLO road.example\r\n";
            if (code != 220) {
                e.kind = Event::ANSWER;
                e.status = code;
            }
            return true;
        case MAIL:
            if (ok) {
                c.out += "RCPT TO:<" + recipient_of(idx_) + ">\r\n";
                step_ = RCPT;
                return true;
            }
            break;
        case RCPT:
            if (ok) {
                c.out += "DATA\r\n";
                step_ = DATA;
                return true;
            }
            break;
        case DATA:
            if (ok) {
                c.out += "From: road@road.example\r\n\r\nb" + std::to_string(idx_) + "\r\n.\r\n";
                step_ = TEXT;
                return true;
            }
            break;
        case RESET:
            step_ = IDLE;
            return true;
        default:
            break;
        }
        e.kind = Event::ANSWER;
        e.status = ok ? 0 : code;
        step_ = IDLE;
        if (!ok && code / 100 != 2) {
            c.out += "RSET\r\n";
            step_ = RESET;
        }
        return true;
    }
    void logout(std::string& out, uint32_t) override { out += "QUIT\r\n"; }
    bool in_order() const override { return true; }
    int window() const override { return 1; }
    bool idle() const override { return step_ == IDLE; }

private:
    enum Step { GREETING, EHLO, IDLE, MAIL, RCPT, DATA, TEXT, RESET } step_ = IDLE;
    long idx_ = -1;
};

std::unique_ptr<Speaker> speaker_for(const std::string& protocol)
{
    if (protocol == "ucp")
        return std::make_unique<UcpSpeaker>();
    if (protocol == "cimd2")
        return std::make_unique<Cimd2Speaker>();
    if (protocol == "ois")
        return std::make_unique<OisSpeaker>();
    if (protocol == "xlp")
        return std::make_unique<XlpSpeaker>();
    if (protocol == "smtp")
        return std::make_unique<SmtpSpeaker>();
    return std::make_unique<SmppSpeaker>();
}

/* Logs the client in: true when zekd accepted. */
bool client_login(Conn& c, Speaker& sp, int number)
{
    sp.login(c.out, number);
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && !c.closed) {
        c.flush();
        c.wait(100);
        c.fill();
        Event e;
        while (sp.next(c, e))
            if (e.kind == Event::ANSWER)
                return e.status == 0 && sp.idle();
    }
    return false;
}

/* With --rate, nanoseconds until the next message index is due (0: it
 * is due now). */
int64_t until_due()
{
    if (opt.rate <= 0)
        return 0;
    int64_t due = g.rate_start.load(std::memory_order_relaxed) +
                  int64_t(double(g.next.load(std::memory_order_relaxed)) * 1e9 / opt.rate);
    return std::max<int64_t>(0, due - now_ns());
}

/* Called by each client once it is bound or has given up: the rate's
 * clock starts when the last of them is ready, so the time the binds
 * took is not owed to the rate as a burst at the start, and the figures
 * start after the warm-up from there. */
void client_ready()
{
    if (g.ready.fetch_add(1) + 1 == opt.clients) {
        int64_t now = now_ns();
        g.rate_start = now;
        if (opt.warmup > 0)
            g.measure_from = now + int64_t(opt.warmup) * 1000000000;
        g.started = true;
    }
    while (!g.started && !g.stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

/* How many indexes the run hands out: one per message, or one per
 * request of an HTTP client (all its recipients share it). */
long indexes()
{
    return opt.http > 0 ? std::max(1L, opt.messages / opt.http) : opt.messages;
}

/* True while a client should take another message index. */
bool take_index(long& idx)
{
    if (g.stop)
        return false;
    if (opt.duration == 0 && g.next.load(std::memory_order_relaxed) >= indexes())
        return false;
    idx = g.next.fetch_add(1);
    if (opt.duration == 0 && idx >= indexes())
        return false;
    return true;
}

/* A connection to zekd's incoming connector, tried for up to 10 s while
 * zekd opens it; -1 when it never answered. */
int connect_waiting(int port)
{
    int fd = -1;
    for (auto until = Clock::now() + std::chrono::seconds(10); fd < 0 && Clock::now() < until;) {
        fd = connect_loopback(port);
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fd;
}

/* Counts a receipt (or a report request) that names the message id,
 * and its latency from the centre's receipt into lat; index is the
 * message index its text names, -1 when none. */
void receipt_arrived(const std::string& id, long index, std::vector<int64_t>& lat)
{
    int64_t t = now_ns();
    long at = -1;
    {
        std::lock_guard<std::mutex> hold(g.ids_mu);
        auto it = g.ids.find(id);
        if (it != g.ids.end()) {
            at = it->second;
            g.ids.erase(it);
        }
    }
    if (at >= 0 && at < g.slots && measured(at))
        lat.push_back(t - g.t_dlr[at].load(std::memory_order_relaxed));
    g.client_dlr++;
    if (measured(index >= 0 ? index : at)) {
        g.dlr_measured++;
        atomic_max(g.last_client_dlr, t);
    }
}

void client_run(int port, int number)
{
    Conn c;
    std::unique_ptr<Speaker> sp = speaker_for(opt.protocol);
    c.fd = connect_waiting(port);
    bool bound = c.fd >= 0 && (nonblocking(c.fd), client_login(c, *sp, number));
    client_ready();
    if (!bound) {
        std::fprintf(stderr, "roadload: client %d could not log in\n", number);
        return;
    }
    std::unordered_map<uint32_t, long> by_seq;    // outstanding submissions
    std::deque<uint32_t> in_order;                // their numbers as sent, where answers carry none
    std::vector<int64_t> lat;
    std::vector<int64_t> lat_resp;
    std::map<uint32_t, long> refusals;
    int window = std::min(opt.window, sp->window());
    uint32_t requests = 0;
    bool sending = true;
    bool counted = false;
    while (!g.stop && !c.closed) {
        long idx;
        while (sending && int(by_seq.size()) < window && sp->idle() &&
               by_seq.count(sp->number(requests + 1)) == 0 && until_due() == 0) {
            if (!take_index(idx)) {
                sending = false;
                break;
            }
            int64_t t = now_ns();
            if (idx < g.slots)
                g.t_submit[idx].store(t, std::memory_order_relaxed);
            if (t >= g.measure_from.load(std::memory_order_relaxed))
                atomic_min(g.first_submit, t);
            uint32_t seq = sp->number(++requests);
            sp->submit(c.out, seq, idx);
            by_seq[seq] = idx;
            if (sp->in_order())
                in_order.push_back(seq);
            g.submitted++;
        }
        c.flush();
        if (!sending && by_seq.empty() && !counted) {
            counted = true;
            g.done_sending++;
        }
        /* A receipt may come back on another bind of the same user, so
         * every bind stays until all of them arrived; behind stalled
         * centres most never come, and the run ends with the last answer. */
        if (counted && g.done_sending == opt.clients &&
            (!opt.receipts || g.stalled || g.client_dlr >= g.accepted))
            break;
        int64_t due = sending ? until_due() : 0;
        c.wait(due > 0 ? int(std::min<int64_t>(100, due / 1000000 + 1)) : 100);
        c.fill();
        Event e;
        while (sp->next(c, e)) {
            if (e.kind == Event::ANSWER) {
                if (sp->in_order() && !in_order.empty()) {
                    e.seq = in_order.front();
                    in_order.pop_front();
                }
                auto it = by_seq.find(e.seq);
                if (it == by_seq.end())
                    continue;
                if (it->second < g.slots && measured(it->second))
                    lat_resp.push_back(now_ns() - g.t_submit[it->second].load(std::memory_order_relaxed));
                if (e.status == 0) {
                    g.accepted++;
                    if (opt.receipts) {
                        std::lock_guard<std::mutex> hold(g.ids_mu);
                        g.ids[e.id] = it->second;
                    }
                } else {
                    refusals[e.status]++;
                    g.refused++;
                }
                by_seq.erase(it);
            } else if (e.kind == Event::RECEIPT) {
                receipt_arrived(e.id, e.index, lat);
            }
        }
    }
    sp->logout(c.out, sp->number(++requests));
    c.flush();
    std::lock_guard<std::mutex> hold(g.mu);
    g.lat_dlr.insert(g.lat_dlr.end(), lat.begin(), lat.end());
    g.lat_resp.insert(g.lat_resp.end(), lat_resp.begin(), lat_resp.end());
    for (auto& [status, n] : refusals)
        g.refusals[status] += n;
}

std::string url_encoded(std::string_view text)
{
    std::string out;
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_') {
            out += char(ch);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", ch);
            out += hex;
        }
    }
    return out;
}

/* One request of an HTTP client: a GET form, or a JSON object posted,
 * with opt.http recipients of the text "b<idx>". */
std::string http_request(int number, long idx)
{
    std::string user = "load" + std::to_string(number % 4);
    std::string text = "b" + std::to_string(idx);
    if (!opt.json) {
        std::string q = "/bin/send?USERNAME=" + user + "&PASSWORD=loadpw&SOURCEADDR=4612345&MESSAGE=" + text;
        for (int i = 0; i < opt.http; i++)
            q += "&DESTADDR=467" + std::to_string(10000000 + i);
        if (!opt.report_host.empty())
            q += "&DLRADDRESS=" + url_encoded(g.report_address);
        else if (opt.report_url)
            q += "&DLR=1";
        return "GET " + q + " HTTP/1.1\r\nHost: zekd\r\n\r\n";
    }
    std::string doc = "{\"USERNAME\":\"" + user + "\",\"PASSWORD\":\"loadpw\",\"SOURCEADDR\":\"4612345\",\"MESSAGE\":\"" +
                      text + "\"";
    /* The API takes a member once per recipient, as a form repeats it. */
    for (int i = 0; i < opt.http; i++)
        doc += ",\"DESTADDR\":\"467" + std::to_string(10000000 + i) + "\"";
    if (!opt.report_host.empty())
        doc += ",\"DLRADDRESS\":\"" + g.report_address + "\"";
    else if (opt.report_url)
        doc += ",\"DLR\":\"1\"";
    doc += "}";
    return "POST /bin/send.json HTTP/1.1\r\nHost: zekd\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(doc.size()) + "\r\n\r\n" + doc;
}

/* The length of the first whole reply in text (headers and body, the
 * body sent whole or in chunks), 0 while it is incomplete; its body in
 * *body. */
size_t http_reply(std::string_view text, std::string* body)
{
    size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return 0;
    std::string_view head = text.substr(0, end);
    size_t at = end + 4;
    body->clear();
    if (head.find("Transfer-Encoding: chunked") == std::string_view::npos) {
        size_t length = 0;
        if (size_t field = head.find("Content-Length:"); field != std::string_view::npos)
            length = size_t(std::atol(std::string(head.substr(field + 15, 12)).c_str()));
        if (text.size() < at + length)
            return 0;
        body->assign(text.substr(at, length));
        return at + length;
    }
    for (;;) {
        size_t line = text.find("\r\n", at);
        if (line == std::string_view::npos)
            return 0;
        size_t size = std::strtoul(std::string(text.substr(at, line - at)).c_str(), nullptr, 16);
        at = line + 2;
        if (text.size() < at + size + 2)
            return 0;
        if (size == 0)
            return at + 2;
        body->append(text.substr(at, size));
        at += size + 2;
    }
}

/* Accepted results of a reply: result lines "id\n0\nOK", or JSON results
 * with status "0". */
long http_accepted(std::string_view body)
{
    std::string_view mark = opt.json ? std::string_view("\"status\": \"0\"") : std::string_view("\n0\nOK\r\n");
    long n = 0;
    for (size_t at = body.find(mark); at != std::string_view::npos; at = body.find(mark, at + mark.size()))
        n++;
    return n;
}

/* Remembers the ids of the accepted results of a reply to a GET form
 * ("id\n0\nOK" lines), so that a report naming one finds its message. */
void http_remember_ids(std::string_view body, long idx)
{
    constexpr std::string_view mark = "\n0\nOK\r\n";
    std::lock_guard<std::mutex> hold(g.ids_mu);
    for (size_t at = body.find(mark), from = 0; at != std::string_view::npos;
         from = at + mark.size(), at = body.find(mark, from))
        g.ids[std::string(body.substr(from, at - from))] = idx;
}

/* An HTTP client: one kept-alive connection, one request outstanding. */
void http_client_run(int port, int number)
{
    Conn c;
    c.fd = connect_waiting(port);
    client_ready();
    if (c.fd < 0) {
        std::fprintf(stderr, "roadload: HTTP client %d could not connect\n", number);
        return;
    }
    nonblocking(c.fd);
    std::vector<int64_t> lat_resp;
    long idx = -1;
    while (!g.stop && !c.closed) {
        if (idx < 0) {
            if (until_due() > 0) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(until_due(), 1000000)));
                continue;
            }
            if (!take_index(idx))
                break;
            int64_t t = now_ns();
            g.t_submit[idx].store(t, std::memory_order_relaxed);
            if (t >= g.measure_from.load(std::memory_order_relaxed))
                atomic_min(g.first_submit, t);
            c.out += http_request(number, idx);
            g.submitted += opt.http;
        }
        c.flush();
        c.wait(100);
        c.fill();
        std::string body;
        size_t used = http_reply(c.in, &body);
        if (used == 0)
            continue;
        if (measured(idx))
            lat_resp.push_back(now_ns() - g.t_submit[idx].load(std::memory_order_relaxed));
        long ok = http_accepted(body);
        if (opt.report_url && !opt.json)
            http_remember_ids(body, idx);
        g.accepted += ok;
        if (ok < opt.http) {
            g.refused += opt.http - ok;
            std::lock_guard<std::mutex> hold(g.mu);
            g.refusals[std::atoi(std::string(c.in.substr(9, 3)).c_str())] += opt.http - ok;
        }
        c.in.erase(0, used);
        idx = -1;
    }
    g.done_sending++;
    std::lock_guard<std::mutex> hold(g.mu);
    g.lat_resp.insert(g.lat_resp.end(), lat_resp.begin(), lat_resp.end());
}

/* wrk as the HTTP clients for opt.wrk seconds, opt.clients connections,
 * with the road's request script; its report goes to standard output. */
void wrk_run(int port, int)
{
    std::string connections = std::to_string(opt.clients);
    std::string seconds = std::to_string(opt.wrk) + "s";
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::string recipients = std::to_string(opt.http);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        execlp("wrk", "wrk", "-t", "4", "-c", connections.c_str(), "-d", seconds.c_str(), "--latency", "-s",
               ZEK_WRK_SCRIPT, url.c_str(), "--", recipients.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    g.done_sending++;
}

/* --- The report URL ---------------------------------------------------- */

/* The length of the first whole request in text (headers and a body of
 * Content-Length), 0 while it is incomplete; the DLRID it names (query or
 * form body) in *id. */
size_t report_request(std::string_view text, std::string* id)
{
    size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return 0;
    std::string_view head = text.substr(0, end);
    size_t length = 0;
    if (size_t field = head.find("Content-Length:"); field != std::string_view::npos)
        length = size_t(std::atol(std::string(head.substr(field + 15, 12)).c_str()));
    size_t used = end + 4 + length;
    if (text.size() < used)
        return 0;
    std::string_view request = text.substr(0, used);
    id->clear();
    if (size_t at = request.find("DLRID="); at != std::string_view::npos) {
        size_t stop = request.find_first_of("& \r\n", at + 6);
        *id = request.substr(at + 6, stop == std::string_view::npos ? std::string_view::npos : stop - at - 6);
    }
    return used;
}

/* The report URL zekd posts reports to: one thread polls every
 * connection, counts each request as one report that arrived and answers
 * 200 at once, keeping the connection for as long as zekd does. */
void report_serve(int lfd)
{
    nonblocking(lfd);
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<struct pollfd> fds;
    std::vector<int64_t> lat;
    std::string id;
    while (!g.stop) {
        fds.assign(1, {lfd, POLLIN, 0});
        for (auto& c : conns)
            fds.push_back({c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
        if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (size_t i = 1; i < fds.size(); i++) {
            Conn& c = *conns[i - 1];
            if (fds[i].revents == 0)
                continue;
            c.fill();
            while (size_t used = report_request(c.in, &id)) {
                receipt_arrived(id, -1, lat);
                c.in.erase(0, used);
                c.out += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            }
            c.flush();
        }
        std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->closed; });
        if (fds[0].revents & POLLIN)
            for (int fd; (fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                nonblocking(fd);
                conns.push_back(std::make_unique<Conn>());
                conns.back()->fd = fd;
            }
    }
    std::lock_guard<std::mutex> hold(g.mu);
    g.lat_dlr.insert(g.lat_dlr.end(), lat.begin(), lat.end());
}

/* --- zekd ------------------------------------------------------------ */

struct Server {
    std::string dir;
    pid_t pid = -1;
    int shmkey = 0;
    int64_t ended_at = 0;  // when stop_zekd saw zekd end
};

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

/* The times the general log says zekd started. */
size_t count_started(const Server& s)
{
    std::string log = read_file(s.dir + "/log/general");
    size_t n = 0;
    for (size_t at = log.find("zekd started"); at != std::string::npos; at = log.find("zekd started", at + 1))
        n++;
    return n;
}

bool launch_zekd(Server& s, int limit);

std::string upper(std::string text)
{
    for (char& ch : text)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

/* With --report-url, the reports the centres send go to an outgoing HTTP
 * connector, which posts each to its own address, the driver's report URL,
 * or with --report-host to the report URL its message named (zekd never
 * connects to a URL a client gave that names a loopback address). */
std::string report_connector()
{
    if (!opt.report_url)
        return "";
    return "CONNECTOR report <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nINSTANCES=" + std::to_string(opt.report_instances) +
           "\nADDRESS=" + g.report_address + "\n>\n";
}

/* With --restart, an incoming HTTP connector whose /admin/connectors
 * tells how many entries the outgoing connector's queue holds after the
 * start (0: none). */
int admin_port = 0;

std::string admin_connector()
{
    if (!opt.restart)
        return "";
    admin_port = free_port();
    return "CONNECTOR admin <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
           std::to_string(admin_port) + "\nUSERS=users\nXAUTH=BASIC\n>\n";
}

/* The queue size /admin/connectors gives for the connector centre, -1
 * when it could not be read. */
long centre_queue_size()
{
    int fd = admin_port > 0 ? connect_loopback(admin_port) : -1;
    if (fd < 0)
        return -1;
    std::string request = "GET /admin/connectors HTTP/1.1\r\nHost: zekd\r\n"
                          "Authorization: Basic bG9hZDA6bG9hZHB3\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (write(fd, request.data(), request.size()) == ssize_t(request.size())) {
        pollfd p{fd, POLLIN, 0};
        char buf[65536];
        for (ssize_t n = 1; n > 0 && poll(&p, 1, 30000) > 0;) {
            n = read(fd, buf, sizeof buf);
            if (n > 0)
                reply.append(buf, size_t(n));
        }
    }
    close(fd);
    size_t at = reply.find("\"name\": \"centre\"");
    at = at == std::string::npos ? at : reply.find("\"queuesize\"", at);
    at = at == std::string::npos ? at : reply.find_first_of("0123456789", at + 11);
    return at == std::string::npos ? -1 : std::atol(reply.c_str() + at);
}

bool start_zekd(Server& s, int in_port, int centre_port)
{
    char tmpl[] = "/tmp/zek-roadload-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    s.dir = tmpl;
    mkdir((s.dir + "/log").c_str(), 0700);
    s.shmkey = 0x5A4C0000 | (getpid() & 0xFFFF);
    write_file(s.dir + "/users", "load0 loadpw\nload1 loadpw\nload2 loadpw\nload3 loadpw\n");
    /* A mail client is let in by its address, without a login. */
    std::string users = opt.protocol == "smtp" ? "" : "USERS=users\n";
    std::string profile;
    if (!opt.userdb.empty()) {
        users = "USERDB=users\n";
        profile = "DBPROFILE=users\nDB users <\nTYPE=MYSQL\n" + opt.userdb + ">\n";
    }
    char key[32];
    std::snprintf(key, sizeof key, "0x%08X", unsigned(s.shmkey));
    write_file(s.dir + "/server.cfg",
               opt.general + "LOGLEVEL=INFO\nCONNECTOR_LOGLEVEL=WARNING\nSPOOLDIR=spool\nBACKEND=LEVELDB\n" +
                   "IDWINDOW=10000\nDLR_DELAY=0\nSHMKEY=" + key + "\n" + profile +
                   "CONNECTOR in <\nPROTOCOL=" + upper(opt.protocol) +
                   "\nTYPE=INCOMING\nINSTANCES=" + std::to_string(opt.clients + 2) +
                   "\nADDRESS=127.0.0.1:" + std::to_string(in_port) + "\n" + users + (opt.raw ? "PROXYRAW=centre\n" : "ROUTE=centre\n") +
                   opt.extra_in + ">\n" + "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=" +
                   std::to_string(opt.centres) + "\nADDRESS=127.0.0.1:" + std::to_string(centre_port) +
                   "\nUSERNAME=zek\nPASSWORD=pw\n" + (opt.report_url ? "ROUTEDLR=report\n" : "") + opt.extra_out +
                   ">\n" + report_connector() + admin_connector());
    return launch_zekd(s, 30);
}

/* Runs zekd with the one run-mode switch on the installation s.dir, its
 * output into the file output there; the child's pid. */
pid_t run_zekd(const Server& s, const char* mode, const char* output)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ZEKDIR", s.dir.c_str(), 1);
        setenv("ZEKLOGDIR", (s.dir + "/log").c_str(), 1);
        int out = open((s.dir + "/" + output).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        execl(opt.zekd.c_str(), opt.zekd.c_str(), mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

/* Starts zekd on the installation s.dir and waits up to limit seconds
 * for the line of its general log that says it started (one more than
 * the log held before). */
bool launch_zekd(Server& s, int limit)
{
    size_t started_before = count_started(s);
    s.pid = run_zekd(s, "--fg", "out");
    for (auto until = Clock::now() + std::chrono::seconds(limit); Clock::now() < until;) {
        if (count_started(s) > started_before)
            return true;
        if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
            s.pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

/* Stops zekd (SIGTERM, or `zekd --stop` with --stop-command): its exit
 * status, -1 when it had to be killed. */
int stop_zekd(Server& s)
{
    int status = -1;
    pid_t asker = -1;
    if (s.pid > 0) {
        /* `zekd --stop` asks the server through its control segment. */
        if (opt.stop_command)
            asker = run_zekd(s, "--stop", "stop.out");
        else
            kill(s.pid, SIGTERM);
        for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
            int st = 0;
            if (waitpid(s.pid, &st, WNOHANG) == s.pid) {
                s.ended_at = now_ns();
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                s.pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (s.pid > 0) {
            kill(s.pid, SIGKILL);
            waitpid(s.pid, nullptr, 0);
        }
    }
    /* The command ends by itself once the segment is gone. */
    if (asker > 0)
        waitpid(asker, nullptr, 0);
    int id = shmget(s.shmkey, 0, 0600);
    if (id >= 0)
        shmctl(id, IPC_RMID, nullptr);
    return status;
}

/* zekd's resident memory in KiB, and its CPU seconds so far. */
long rss_kib(pid_t pid)
{
    std::string st = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = st.find("VmRSS:");
    return at == std::string::npos ? 0 : std::atol(st.c_str() + at + 6);
}

double cpu_seconds(pid_t pid)
{
    std::string st = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = st.rfind(')');
    if (at == std::string::npos)
        return 0;
    std::istringstream f(st.substr(at + 2));
    std::string skip;
    for (int i = 0; i < 11; i++)
        f >> skip;
    unsigned long utime = 0, stime = 0;
    f >> utime >> stime;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

/* The voluntary context switches of zekd's threads so far (each time a
 * thread waited, for another thread, a lock or its peer): the wake-ups a
 * message costs, which the machine's load changes less than the time
 * (the switches forced on busy threads by other work are left out).
 * Threads that ended are not counted. */
unsigned long long context_switches(pid_t pid)
{
    unsigned long long n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream st(read_file(task.path().string() + "/status"));
        std::string line;
        while (std::getline(st, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                n += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    return n;
}

/* The q-quantile of the sorted v in milliseconds, 0 when v is empty. */
double quantile_ms(const std::vector<int64_t>& v, double q)
{
    return v.empty() ? 0 : double(v[std::min(v.size() - 1, size_t(q * double(v.size())))]) / 1e6;
}

std::string percentiles(std::vector<int64_t>& v)
{
    if (v.empty())
        return "-";
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return quantile_ms(v, q); };
    char b[128];
    std::snprintf(b, sizeof b, "p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms", at(0.5), at(0.9), at(0.99),
                  double(v.back()) / 1e6);
    return b;
}

/* The writes each store reached its library with, as zekd logs them when
 * it closes the store, in all and per message. */
void print_store_writes(const std::string& log, long messages)
{
    std::istringstream lines(read_file(log));
    std::string line, each;
    unsigned long long total = 0;
    while (std::getline(lines, line)) {
        size_t at = line.find("kv_close: store `");
        size_t after = line.find("' closed after ");
        if (at == std::string::npos || after == std::string::npos)
            continue;
        unsigned long long n = std::strtoull(line.c_str() + after + 15, nullptr, 10);
        total += n;
        each += " " + line.substr(at + 17, after - at - 17) + " " + std::to_string(n);
    }
    if (each.empty())
        return;
    std::printf("road: store writes %llu, %.2f per message:%s\n", total,
                messages > 0 ? double(total) / double(messages) : 0, each.c_str());
}

double rate(long n, int64_t from, int64_t to)
{
    return to > from ? double(n) * 1e9 / double(to - from) : 0;
}

bool parse_args(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--zekd")
            opt.zekd = value();
        else if (a == "--clients")
            opt.clients = std::max(1, std::atoi(value()));
        else if (a == "--centres")
            opt.centres = std::max(1, std::atoi(value()));
        else if (a == "--messages")
            opt.messages = std::max(1L, std::atol(value()));
        else if (a == "--duration")
            opt.duration = std::max(0, std::atoi(value()));
        else if (a == "--warmup")
            opt.warmup = std::max(0, std::atoi(value()));
        else if (a == "--window")
            opt.window = std::max(1, std::atoi(value()));
        else if (a == "--rate")
            opt.rate = std::max(0.0, std::atof(value()));
        else if (a == "--no-receipts")
            opt.receipts = false;
        else if (a == "--raw")
            opt.raw = true;
        else if (a == "--stall-after")
            opt.stall_after = std::atol(value());
        else if (a == "--timeout")
            opt.timeout = std::max(1, std::atoi(value()));
        else if (a == "--set")
            opt.general += std::string(value()) + "\n";
        else if (a == "--in")
            opt.extra_in += std::string(value()) + "\n";
        else if (a == "--out")
            opt.extra_out += std::string(value()) + "\n";
        else if (a == "--userdb")
            opt.userdb += std::string(value()) + "\n";
        else if (a == "--http")
            opt.http = std::max(1, std::atoi(value()));
        else if (a == "--json")
            opt.json = true;
        else if (a == "--wrk")
            opt.wrk = std::max(1, std::atoi(value()));
        else if (a == "--report-url")
            opt.report_url = true;
        else if (a == "--report-host")
            opt.report_host = value();
        else if (a == "--report-instances")
            opt.report_instances = std::max(1, std::atoi(value()));
        else if (a == "--protocol")
            opt.protocol = value();
        else if (a == "--check")
            opt.check = true;
        else if (a == "--keep")
            opt.keep = true;
        else if (a == "--restart")
            opt.restart = true;
        else if (a == "--stop-command")
            opt.stop_command = true;
        else
            return false;
    }
    static const char* const protocols[] = {"smpp", "ucp", "cimd2", "ois", "xlp", "smtp", "http"};
    if (std::find(std::begin(protocols), std::end(protocols), opt.protocol) == std::end(protocols))
        return false;
    if (opt.protocol == "http")
        opt.http = std::max(opt.http, 1);
    else if (opt.http > 0)
        opt.protocol = "http";
    /* OIS, XLP and SMTP clients are handed no receipts. */
    if (opt.protocol == "ois" || opt.protocol == "xlp" || opt.protocol == "smtp")
        opt.receipts = false;
    /* A raw-passing client keeps one centre instance for its session. */
    if (opt.raw)
        opt.centres = std::max(opt.centres, opt.clients);
    /* A client of the HTTP API has no session to take receipts on: its
     * reports come, if at all, to the report URL it names. */
    if (!opt.report_host.empty())
        opt.report_url = true;
    if (opt.wrk > 0 || opt.report_url)
        opt.http = std::max(opt.http, 1);
    if (opt.report_url)
        opt.protocol = "http";
    if (opt.http > 0 && !opt.report_url)
        opt.receipts = false;
    if (opt.report_url && (opt.wrk > 0 || !opt.receipts))
        return false;
    /* The warm-up is time: it needs --duration and clients of the driver's own. */
    if (opt.warmup > 0 && (opt.duration == 0 || opt.wrk > 0))
        return false;
    return !(opt.raw && opt.protocol != "smpp");
}

/* Kills zekd with SIGKILL, starts it again on the same installation and
 * prints how long it took to answer a bind and to log that it started. */
void restart_after_kill(Server& s, int in_port)
{
    long waiting = g.accepted.load() - g.centre_got.load();
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    s.pid = -1;
    int64_t t0 = now_ns();
    std::atomic<int64_t> bound_at{0};
    std::thread binder([&] {
        auto until = Clock::now() + std::chrono::seconds(opt.timeout);
        while (Clock::now() < until) {
            Conn c;
            std::unique_ptr<Speaker> sp = speaker_for(opt.protocol);
            c.fd = connect_loopback(in_port);
            if (c.fd >= 0 && (nonblocking(c.fd), client_login(c, *sp, 0))) {
                bound_at = now_ns();
                return;
            }
            if (c.fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    bool started = launch_zekd(s, opt.timeout);
    int64_t started_at = now_ns();
    binder.join();
    long rss = s.pid > 0 ? rss_kib(s.pid) : 0;
    long queued = bound_at > 0 ? centre_queue_size() : -1;
    std::printf("road: after kill -9 with %ld messages waiting: ", waiting);
    if (bound_at > 0)
        std::printf("a client's bind answered %.1f s after the start, ", double(bound_at - t0) / 1e9);
    else
        std::printf("no bind answered in %d s, ", opt.timeout);
    if (started)
        std::printf("\"zekd started\" logged after %.1f s, rss then %.1f MiB\n", double(started_at - t0) / 1e9,
                    double(rss) / 1024);
    else
        std::printf("\"zekd started\" not logged in %d s\n", opt.timeout);
    std::printf("road: after the restart the centre connector's queue holds %ld entries\n", queued);
}

const char kUsage[] =
    "usage: roadload [--zekd PATH] [--clients N] [--centres N] [--messages N | --duration S [--warmup S]]\n"
    "                [--window N] [--rate MESSAGES_PER_S] [--no-receipts] [--raw] [--stall-after N] [--timeout S]\n"
    "                [--set KEY=VALUE]... [--in KEY=VALUE]... [--out KEY=VALUE]... [--check] [--keep] [--restart]\n"
    "                [--stop-command]\n"
    "                [--userdb KEY=VALUE]... [--http RECIPIENTS [--json]]\n"
    "                [--report-url | --report-host ADDRESS] [--report-instances N]\n"
    "--restart: at the end kill zekd with SIGKILL instead of stopping it, start it again on the same\n"
    "  stores and print the seconds until it answers a client's bind and until it logs that it started,\n"
    "  its resident memory then and the entries in the outgoing connector's queue once a bind was\n"
    "  answered, from /admin/connectors of an incoming HTTP connector added for it (with --stall-after:\n"
    "  the start after a crash with a backlog).\n"
    "--stop-command: ask for the clean stop at the end by running `zekd --stop` on the installation\n"
    "  instead of sending SIGTERM; the time printed is from the request to zekd's exit.\n"
    "                [--protocol smpp|ucp|cimd2|ois|xlp|smtp|http]\n"
    "--protocol: the clients' protocol and so the incoming connector's (default smpp); ois, xlp\n"
    "  and smtp carry no receipts back, http is --http 1.\n"
    "--warmup: send for that many seconds more before the duration (at the --rate) and leave those\n"
    "  messages out of the rates, latencies, CPU time and waits: a steady state, not a cold start.\n"
    "--http: the clients are kept-alive HTTP connections to an incoming HTTP connector, one request\n"
    "  outstanding each, RECIPIENTS messages per request (a GET form, or a JSON document with --json);\n"
    "  no receipts. --messages counts messages. --wrk S: Debian wrk sends the GET forms for S seconds\n"
    "  instead, over --clients connections, and prints its own figures.\n"
    "--report-url: the HTTP clients ask for a report of each message (DLR=1); an outgoing HTTP\n"
    "  connector of --report-instances N (default 8) posts them to a report URL on loopback that\n"
    "  the driver serves itself, and the receipts figures count the requests that arrive there.\n"
    "  --report-host ADDRESS: each request names the report URL itself (DLRADDRESS), served on that\n"
    "  address of this machine, which must not be a loopback one (zekd refuses those for a URL a\n"
    "  client gave); zekd posts each such report on a connection of its own.\n"
    "--userdb: keys of a MYSQL database profile (HOST, PORT, USERNAME, PASSWORD, DBNAME) whose tables\n"
    "  come from sql/zek.sql and hold the users load0 to load3 (password loadpw, charge_balance set,\n"
    "  a zekuseraccess row for '*'); the clients then log in from there and are charged. Add\n"
    "  --in CACHE_USER_READS=1 --in BATCH_USER_UPDATES=1 for the cached and batched mode.\n";

}  // namespace

int main(int argc, char** argv)
{
    if (!parse_args(argc, argv)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    g.slots = opt.duration ? 4000000 : indexes();
    g.t_submit.reset(new std::atomic<int64_t>[size_t(g.slots)]());
    g.t_dlr.reset(new std::atomic<int64_t>[size_t(g.slots)]());

    int centre_port = 0;
    int lfd = listen_loopback(centre_port);
    int in_port = free_port();
    int report_port = 0;
    std::string report_host = opt.report_host.empty() ? "127.0.0.1" : opt.report_host;
    int report_fd = opt.report_url ? listen_loopback(report_port, report_host.c_str()) : -1;
    g.report_address = "http://" + report_host + ":" + std::to_string(report_port) + "/report";
    std::thread reporter;
    if (report_fd >= 0)
        reporter = std::thread(report_serve, report_fd);
    Server zekd;
    if (lfd < 0 || (opt.report_url && report_fd < 0) || !start_zekd(zekd, in_port, centre_port)) {
        std::fprintf(stderr, "roadload: zekd did not start (%s)\n%s", zekd.dir.c_str(),
                     read_file(zekd.dir + "/out").c_str());
        stop_zekd(zekd);
        g.stop = true;
        if (reporter.joinable())
            reporter.join();
        return 1;
    }
    std::vector<std::thread> served;
    std::thread acceptor(centre_accept, lfd, std::ref(served));

    std::string loadavg = read_file("/proc/loadavg");
    std::printf("road: zekd %s\nroad: %s clients, %s%d client binds, %d centre instances, window %d, rate %s, %s, load average %s",
                opt.zekd.c_str(), upper(opt.protocol).c_str(),
                opt.raw ? "raw passing (PROXYRAW), "
                        : (opt.http > 0 ? ("HTTP " + std::string(opt.json ? "JSON posts" : "GET forms") + " of " +
                                           std::to_string(opt.http) + " recipients, ")
                                              .c_str()
                                        : ""),
                opt.clients, opt.centres, opt.window,
                opt.rate > 0 ? (std::to_string(long(opt.rate)) + "/s").c_str() : "unlimited",
                opt.duration ? (std::to_string(opt.duration) + " s").c_str()
                             : (std::to_string(opt.messages) + " messages").c_str(),
                loadavg.c_str());
    double cpu0 = cpu_seconds(zekd.pid);
    unsigned long long switches0 = context_switches(zekd.pid);
    int64_t t0 = now_ns();
    g.rate_start = t0;
    if (opt.wrk > 0)
        g.first_submit = t0;
    std::vector<std::thread> clients;
    if (opt.wrk > 0)
        clients.emplace_back(wrk_run, in_port, 0);
    else
        for (int i = 0; i < opt.clients; i++)
            clients.emplace_back(opt.http > 0 ? http_client_run : client_run, in_port, i);

    long peak = 0;
    auto deadline = Clock::now() + std::chrono::seconds(opt.timeout);
    auto send_until = Clock::now() + std::chrono::seconds(opt.warmup + opt.duration);
    int second = 0;
    std::atomic<int> running{1};
    std::thread watcher([&] {
        for (auto& t : clients)
            t.join();
        running = 0;
    });
    /* A client that waits for no receipts is done at its last answer,
     * before zekd has passed on what it accepted: the run goes on while
     * the centres still get messages (a timed run stops them with the
     * clients). */
    long centre_seen = -1;
    int64_t next_look = 0;
    auto draining = [&] {
        if (opt.report_url && opt.duration == 0)
            return g.client_dlr < g.accepted;
        if (opt.receipts || g.stalled || opt.duration > 0)
            return false;
        if (opt.wrk == 0)
            return g.centre_got < g.accepted;
        if (now_ns() < next_look)
            return true;
        next_look = now_ns() + 1000000000;
        bool moving = g.centre_got != centre_seen;
        centre_seen = g.centre_got;
        return moving;
    };
    /* With a warm-up, zekd's CPU time and waits count from its end. */
    bool measuring = opt.warmup == 0;
    while ((running || draining()) && Clock::now() < deadline) {
        int64_t nap = 100000000;
        if (!measuring && g.started)
            nap = std::clamp<int64_t>(g.measure_from - now_ns(), 0, nap);
        std::this_thread::sleep_for(std::chrono::nanoseconds(nap));
        if (!measuring && g.started && now_ns() >= g.measure_from) {
            measuring = true;
            cpu0 = cpu_seconds(zekd.pid);
            switches0 = context_switches(zekd.pid);
            t0 = now_ns();
        }
        if (opt.duration && Clock::now() >= send_until)
            g.stop = true;
        if (nap < 100000000 || ++second % 10)
            continue;
        long rss = rss_kib(zekd.pid);
        peak = std::max(peak, rss);
        std::printf("road: t=%2ds rss %6.1f MiB submitted %ld accepted %ld refused %ld centre %ld receipts %ld%s\n",
                    second / 10, double(rss) / 1024, g.submitted.load(), g.accepted.load(), g.refused.load(),
                    g.centre_got.load(), g.client_dlr.load(), g.stalled ? " (centres stalled)" : "");
        std::fflush(stdout);
    }
    double cpu = cpu_seconds(zekd.pid) - cpu0;
    unsigned long long switches = context_switches(zekd.pid) - switches0;
    double wall = double(now_ns() - t0) / 1e9;
    peak = std::max(peak, rss_kib(zekd.pid));
    g.stop = true;
    watcher.join();
    acceptor.join();
    for (auto& t : served)
        t.join();
    close(lfd);
    if (reporter.joinable())
        reporter.join();
    if (report_fd >= 0)
        close(report_fd);

    if (opt.wrk == 0 && opt.warmup == 0)
        std::printf("road: clients bound %.0f ms after the start\n", double(g.rate_start - t0) / 1e6);
    if (opt.warmup > 0)
        std::printf("road: a warm-up of %d s before the figures: they leave out the messages submitted in it "
                    "(the peak rss, the totals and the store writes count them)\n",
                    opt.warmup);
    std::printf("road: submitted %ld, accepted %ld, refused %ld", g.submitted.load(), g.accepted.load(),
                g.refused.load());
    for (auto& [status, n] : g.refusals)
        std::printf(" [status 0x%x: %ld]", status, n);
    std::printf("\nroad: messages/s %.0f (%ld submit_sm at the centres), latency %s\n",
                rate(g.centre_measured, g.first_submit, g.last_centre), g.centre_got.load(),
                percentiles(g.lat_msg).c_str());
    std::printf("road: %s latency %s\n",
                opt.http > 0 ? "request to reply"
                             : (opt.protocol == "smpp" ? "submit_sm to submit_sm_resp" : "submission to its answer"),
                percentiles(g.lat_resp).c_str());
    if (opt.receipts) {
        std::string statuses;
        for (auto& [status, n] : g.dlr_refusals)
            statuses += " [status 0x" + (std::ostringstream() << std::hex << status).str() + ": " + std::to_string(n) + "]";
        std::printf("road: %s %.0f (%ld of %ld sent reached %s; %ld refused%s and sent again), "
                    "latency %s\n",
                    opt.report_url ? "report requests/s" : "receipts/s",
                    rate(g.dlr_measured, g.first_dlr, g.last_client_dlr), g.client_dlr.load(), g.centre_dlr.load(),
                    opt.report_url ? "the report URL" : "the clients", g.dlr_refused.load(), statuses.c_str(), percentiles(g.lat_dlr).c_str());
    }
    std::printf("road: %d centre binds, load average %s", int(g.centre_binds), read_file("/proc/loadavg").c_str());
    std::printf("road: zekd peak rss %.1f MiB, cpu %.1f s in %.1f s wall (%.1f cores), %.1f ms per 1,000 messages\n",
                double(peak) / 1024, cpu, wall, wall > 0 ? cpu / wall : 0,
                g.centre_measured > 0 ? cpu * 1e6 / double(g.centre_measured) : 0);
    std::printf("road: zekd waits (voluntary context switches) %llu, %.1f per message\n", switches,
                g.centre_measured > 0 ? double(switches) / double(g.centre_measured) : 0);
    if (opt.restart)
        restart_after_kill(zekd, in_port);
    /* One line for bench/road/protocols to gather. */
    double receipt_rate = opt.receipts ? rate(g.dlr_measured, g.first_dlr, g.last_client_dlr) : 0.0;
    std::printf("road: summary %s messages/s %.0f receipts/s %.0f answer p50 %.2f ms p99 %.2f ms peak rss %.1f MiB "
                "refused %ld",
                opt.protocol.c_str(), rate(g.centre_measured, g.first_submit, g.last_centre), receipt_rate,
                quantile_ms(g.lat_resp, 0.5), quantile_ms(g.lat_resp, 0.99), double(peak) / 1024, g.refused.load());
    /* Each report arrives as one request at the report URL: the receipts above. */
    if (opt.report_url)
        std::printf(" report requests/s %.0f", receipt_rate);
    std::printf("\n");
    int64_t stop_from = now_ns();
    int status = stop_zekd(zekd);
    std::string out = read_file(zekd.dir + "/out");
    std::printf("road: zekd exit status %d, clean stop took %.1f s\n", status,
                double((zekd.ended_at > 0 ? zekd.ended_at : now_ns()) - stop_from) / 1e9);
    print_store_writes(zekd.dir + "/log/general", g.centre_got);
    long messages = opt.http > 0 ? indexes() * opt.http : opt.messages;
    bool ok = g.centre_got == messages && g.accepted == messages &&
              (!opt.receipts || g.client_dlr == messages) && status == 0 &&
              out.find("runtime error") == std::string::npos && out.find("Sanitizer") == std::string::npos;
    if (opt.check && !ok)
        std::printf("road: check failed; zekd output:\n%s\nroad: installation kept in %s\n", out.c_str(),
                    zekd.dir.c_str());
    else if (!opt.keep)
        std::filesystem::remove_all(zekd.dir);
    return opt.check && !ok ? 1 : 0;
}
