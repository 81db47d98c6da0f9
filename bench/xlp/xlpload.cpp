/* A load driver of XLP submission through zekd. It starts zekd on a
 * temporary installation (LevelDB stores, IDWINDOW 10000, its own SHMKEY,
 * loopback ports) with an incoming XLP connector routed to an outgoing
 * SMPP connector, plays the message centre that connector binds to (every
 * submit_sm answered at once) and logs several XLP clients on. Each client
 * submits either SENDMESSAGE with one request outstanding, or batches
 * (BEGINBATCH, --batch frames, ENDBATCH).
 *
 * It prints the messages zekd accepted per second (from the first request
 * to the last reply), the messages the centre got per second (until the
 * last arrived) and zekd's highest resident memory. With --check it exits
 * 1 unless every message was accepted and arrived and zekd stopped
 * cleanly (the smoke run of the test suite).
 *
 * Plain blocking sockets and one thread per connection, so the driver is
 * never the limit. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xlpframe.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures zekd end to end: main() opens the message centre, writes a configuration pointing zekd
// at it, forks and executes zekd, waits for its start line in the log and then runs the client
// threads. Messages go from run_client() through zekd to Centre::serve(), which counts them in
// received, while accepted grows as each client finishes. A sampler thread watches both counters
// and the sending flag to know when to stop reading zekd's memory. The centre must listen before
// zekd starts and outlive it.
struct Options {
    std::string zekd = ZEK_ZEKD_PATH;
    int clients = 8;
    long messages = 100000; /* in all */
    int batch = 0;          /* frames per batch; 0: SENDMESSAGE one at a time */
    int timeout = 300;      /* seconds for the whole run */
    bool check = false;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: xlpload [--clients N] [--messages N] [--batch N] [--timeout SECONDS] [--check] "
                 "[--zekd PATH]\n");
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--clients")
            o.clients = std::stoi(next());
        else if (a == "--messages")
            o.messages = std::stol(next());
        else if (a == "--batch")
            o.batch = std::stoi(next());
        else if (a == "--timeout")
            o.timeout = std::stoi(next());
        else if (a == "--zekd")
            o.zekd = next();
        else if (a == "--check")
            o.check = true;
        else
            usage();
    }
    if (o.clients < 1 || o.messages < o.clients || o.batch < 0)
        usage();
    return o;
}

// Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads back.
// On failure the result is -1 and *port keeps its value.
int listen_on(int* port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

int free_port()
{
    int port = 0;
    int s = listen_on(&port);
    close(s);
    return port;
}

int connect_to(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    // Sends small frames at once; Nagle's algorithm would otherwise hold one back while an earlier
    // one is unacknowledged.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a SIGPIPE that would end the driver.
bool send_all(int s, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Succeeds only with all n bytes; a peer that closes midway gives false. An n of 0 is true without
// a read, which serve() relies on for a PDU with no body.
bool recv_all(int s, char* out, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = recv(s, out + done, n - done, 0);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

/* The message centre: answers binds, submit_sm and enquire_link at once. */
class Centre {
public:
    // Listening starts here, before start(), so that port() is known when the configuration is
    // written.
    explicit Centre(std::atomic<long>* received) : received_(received) { listener_ = listen_on(&port_); }
    ~Centre()
    {
        // Shutting the listener down makes the blocked accept fail, which ends the acceptor. It is
        // joined before sessions_ is walked because it is the thread that appends to it. Session
        // threads blocked in a read return once zekd's connections close, so main() stops zekd
        // first.
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        if (acceptor_.joinable())
            acceptor_.join();
        for (auto& t : sessions_)
            t.join();
    }
    int port() const { return port_; }
    void start()
    {
        acceptor_ = std::thread([this] {
            for (;;) {
                int s = accept(listener_, nullptr, nullptr);
                if (s < 0)
                    return;
                sessions_.emplace_back([this, s] { serve(s); });
            }
        });
    }

private:
    // Each octet goes through unsigned char first; where char is signed, 0x80 or more would
    // otherwise sign-extend and set all the higher bits.
    static uint32_t be32(const char* p)
    {
        return static_cast<uint32_t>(static_cast<unsigned char>(p[0])) << 24 |
               static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(p[3]));
    }
    static void put32(std::string* out, uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            out->push_back(static_cast<char>(v >> shift & 0xFF));
    }
    // The length counts the 16 header octets too: a body of M1 and its NUL gives 19. The third
    // word is the status, 0 for success.
    static std::string pdu(uint32_t id, uint32_t seq, const std::string& body)
    {
        std::string out;
        put32(&out, static_cast<uint32_t>(16 + body.size()));
        put32(&out, id);
        put32(&out, 0);
        put32(&out, seq);
        return out + body;
    }
    void serve(int s)
    {
        long next_id = 0;
        std::string body;
        for (char header[16]; recv_all(s, header, sizeof header);) {
            uint32_t len = be32(header);
            uint32_t id = be32(header + 4);
            uint32_t seq = be32(header + 12);
            // A length under 16 would wrap len - 16 round to a huge unsigned size; the upper bound
            // keeps the allocation small.
            if (len < 16 || len > 65536)
                break;
            body.resize(len - 16);
            if (!recv_all(s, body.data(), body.size()))
                break;
            std::string answer;
            switch (id) {
            case 0x01:
            case 0x02:
            case 0x09:
                // The response to each of the three binds carries the request's id with the top
                // bit set; the explicit 7 keeps the NUL that ends the system id.
                answer = pdu(0x80000000u | id, seq, std::string("centre\0", 7));
                break;
            case 0x04:
                received_->fetch_add(1);
                answer = pdu(0x80000004u, seq, "M" + std::to_string(++next_id) + '\0');
                break;
            case 0x15:
            case 0x06:
                answer = pdu(0x80000000u | id, seq, "");
                break;
            default:
                continue;
            }
            if (!send_all(s, answer) || id == 0x06)
                break;
        }
        close(s);
    }

    std::atomic<long>* received_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> sessions_;
};

/* The RETCODE of one reply frame; -1 when none came. */
int read_reply(int s, std::string* pending)
{
    // pending carries bytes past the ETX over to the next call, since one recv can bring both
    // replies of a batch. The leading LF in the search ties key 040 to the start of a line, and at
    // + 5 skips that LF, the digits and the colon. A reply without the key counts as 0, success.
    for (;;) {
        size_t etx = pending->find('\003');
        if (etx != std::string::npos) {
            std::string reply = pending->substr(0, etx);
            pending->erase(0, etx + 1);
            size_t at = reply.find("\n040:");
            return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 5);
        }
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            return -1;
        pending->append(buf, static_cast<size_t>(n));
    }
}

/* "hello 123" in the hexadecimal XLP carries MESSAGE in. */
std::string message_frame(long n)
{
    // The remainder keeps the number at eight digits, 10000000 to 18999999, so each recipient has
    // eleven: n = 5 gives 46710000005. Recipients repeat after nine million messages.
    return xlp_frame(2, {{8, "467" + std::to_string(10000000 + n % 9000000)},
                         {2, "4612345"},
                         {16, hex_text("load message " + std::to_string(n))}});
}

/* One client's share; the messages accepted. */
long run_client(int port, long first, long count, int batch)
{
    int s = connect_to(port);
    if (s < 0)
        return 0;
    std::string pending;
    long accepted = 0;
    // The name and password match the users file main() writes; unless the login reply is 0, no
    // message is sent.
    if (send_all(s, xlp_frame(1, {{22, "load"}, {23, "loadpass"}})) && read_reply(s, &pending) == 0) {
        for (long done = 0; done < count;) {
            if (batch == 0) {
                if (!send_all(s, message_frame(first + done)))
                    break;
                accepted += read_reply(s, &pending) == 0;
                // A refused message still counts as done; it is not sent again.
                done++;
                continue;
            }
            // The last batch takes what is left: 25 messages in batches of 10 go as 10, 10 and 5.
            long n = std::min<long>(batch, count - done);
            std::string frames = xlp_frame(4, {});
            for (long i = 0; i < n; i++)
                frames += message_frame(first + done + i);
            frames += xlp_frame(5, {});
            // A batch brings two replies, read only after the whole batch is out, and both must be
            // 0 before its n messages count as accepted; any failure ends the submitting loop.
            if (!send_all(s, frames) || read_reply(s, &pending) != 0 || read_reply(s, &pending) != 0)
                break;
            accepted += n;
            done += n;
        }
        send_all(s, xlp_frame(3, {}));
        read_reply(s, &pending);
    }
    close(s);
    return accepted;
}

long rss_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// A file that does not exist yet reads as empty and gives false, so main() can poll for the log
// before zekd creates it.
bool file_has(const std::string& path, const std::string& text)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str().find(text) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o = parse(argc, argv);
    std::atomic<long> received{0};
    Centre centre(&received);
    centre.start();
    int port = free_port();
    std::string dir = (std::filesystem::temp_directory_path() / ("xlpload-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir + "/log");
    std::mt19937 random(static_cast<unsigned>(getpid()));
    char shmkey[16];
    std::snprintf(shmkey, sizeof shmkey, "0x%08X", static_cast<unsigned>(0x58000000u | (random() & 0xFFFFFF)));
    // Both streams are temporaries, flushed and closed at the end of their statements, so zekd
    // finds complete files.
    std::ofstream(dir + "/users") << "load loadpass\n";
    std::ofstream(dir + "/server.cfg")
        << "LOGLEVEL=INFO\nSPOOLDIR=spool\nIDWINDOW=10000\nSHMKEY=" << shmkey << "\nMAXTOTALQUEUESIZE=-1\n"
        << "CONNECTOR xlp <\nPROTOCOL=XLP\nTYPE=INCOMING\nINSTANCES=" << o.clients + 1
        << "\nADDRESS=127.0.0.1:" << port << "\nUSERS=users\nROUTE=centre\n>\n"
        << "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\nWINDOWSIZE=50\nADDRESS=127.0.0.1:"
        << centre.port() << "\nUSERNAME=zek\nPASSWORD=pw\n>\n";
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ZEKDIR", dir.c_str(), 1);
        setenv("ZEKLOGDIR", (dir + "/log").c_str(), 1);
        std::freopen((dir + "/out").c_str(), "w", stdout);
        std::freopen((dir + "/err").c_str(), "w", stderr);
        // Returns only on failure; _exit then ends the child without running exit handlers or
        // flushing the stdio buffers copied from the parent, and 127 makes the exit count as not
        // clean.
        execl(o.zekd.c_str(), o.zekd.c_str(), "--fg", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(o.timeout);
    while (!file_has(dir + "/log/general", "zekd started") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<long> accepted{0};
    std::atomic<bool> sending{true};
    long peak_rss = 0;
    std::thread sampler([&] {
        // accepted grows only when a client finishes, so received can be ahead of it during the
        // run; sending keeps the loop going until all clients are joined. peak_rss needs no lock
        // because main() reads it after joining this thread.
        while (sending || received < accepted) {
            peak_rss = std::max(peak_rss, rss_kb(pid));
            if (Clock::now() > deadline)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto start = Clock::now();
    std::vector<std::thread> clients;
    long share = o.messages / o.clients;
    for (int i = 0; i < o.clients; i++) {
        // The last client takes the remainder: 10 messages over 3 clients give 3, 3 and 4,
        // starting at 0, 3 and 6.
        long count = i == o.clients - 1 ? o.messages - share * (o.clients - 1) : share;
        clients.emplace_back([&, i, count] { accepted += run_client(port, share * i, count, o.batch); });
    }
    for (auto& t : clients)
        t.join();
    double accept_secs = std::chrono::duration<double>(Clock::now() - start).count();
    sending = false;
    while (received < accepted && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double arrive_secs = std::chrono::duration<double>(Clock::now() - start).count();
    sampler.join();
    // zekd is stopped and reaped after the sampler has ended, so that pid stays valid for its
    // reads of /proc.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("clients %d, %s, messages %ld\n", o.clients,
                o.batch > 0 ? ("batches of " + std::to_string(o.batch)).c_str() : "SENDMESSAGE one outstanding",
                o.messages);
    std::printf("accepted %ld in %.2f s: %.0f messages/s\n", accepted.load(), accept_secs,
                static_cast<double>(accepted) / accept_secs);
    std::printf("at the centre %ld in %.2f s: %.0f messages/s\n", received.load(), arrive_secs,
                static_cast<double>(received) / arrive_secs);
    std::printf("zekd resident memory at most %ld KiB; exit %s\n", peak_rss, clean ? "clean" : "NOT clean");
    bool ok = accepted == o.messages && received == o.messages && clean;
    if (ok)
        std::filesystem::remove_all(dir);
    else
        std::printf("installation kept in %s\n", dir.c_str());
    // Groups as (o.check && !ok) ? 1 : 0, so without --check a shortfall is only printed.
    return o.check && !ok ? 1 : 0;
}
