/* How far two nodes overspend one shared balance, in one run. Two nodes
 * on loopback share a balance of BUDGET credits (the totals of a node 9
 * that both hold, as a top-up written on both). On each node a client
 * spends one credit at a time, RATE a second, while what the node sees
 * left is at least one credit. A node sees what it holds as of its last
 * flush: every FLUSH seconds it publishes its own totals (as the credit
 * code's re-sum does) and takes in what the other node sent, so another
 * node's spending reaches it a flush, the node round (or nothing, when
 * the change is sent at once) and its own flush late. Each case runs
 * until both clients stop; it prints the credits spent beyond the budget
 * against the bound RATE_total x (2 FLUSH + ROUND), or 2 FLUSH when the
 * short balance is sent at once (docs/performance.md).
 *
 * Usage: overspend_bench [--rate R] [--seconds S] [--flush-ms F] [--runs N]
 * (S: the budget lasts the two clients about S seconds; N runs a case)
 * e.g.   build/release/bench/overspend_bench --rate 200 --seconds 5
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/threadtype.h"
#include "routing/userops.h"
#include "routing/veltrum.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr nodeid_t kTopUp = 9;
constexpr const char* kName = "anna/charge_balance";

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

/* One node and its client. */
struct Side {
    veltrum_t* node = nullptr;
    nodeid_t id = 0;
    nodeid_t other = 0;
    std::mutex lock;
    double own_n = 0;     /* what the client spent */
    double seen_left = 0; /* the balance as of the last flush */
    double last_all_n = 0;
    Clock::time_point last_flush{};
    std::atomic<long> spent{0};
};

double total(veltrum_t* node, nodeid_t id)
{
    double p = 0, n = 0;
    return vl_get_counter(node, kName, id, &p, &n) == 1 ? p - n : 0;
}

double spent_of(veltrum_t* node, nodeid_t id)
{
    double p = 0, n = 0;
    return vl_get_counter(node, kName, id, &p, &n) == 1 ? n : 0;
}

/* Publishes the node's own totals and takes the view that its client
 * works with until the next flush. */
void flush(Side& s, bool send_now)
{
    std::lock_guard<std::mutex> guard(s.lock);
    auto now = Clock::now();
    double all_n = s.own_n + spent_of(s.node, s.other);
    double left = total(s.node, kTopUp) - all_n;
    double seconds = std::chrono::duration<double>(now - s.last_flush).count();
    uint32_t flags = send_now && user_send_now(left, all_n - s.last_all_n, seconds) ? VL_COUNTER_SEND_NOW : 0;
    vl_counter_value_t v{kName, s.id, flags, 0, s.own_n};
    vl_set_counter(s.node, &v);
    s.seen_left = left;
    s.last_all_n = all_n;
    s.last_flush = now;
}

struct Result {
    long spent;
    double seconds;
};

Result run(int rate, double budget, int flush_ms, bool send_now)
{
    int pa = free_port(), pb = free_port();
    Side a, b;
    a.id = 1, a.other = 2, b.id = 2, b.other = 1;
    std::string ma = "127.0.0.1:" + std::to_string(pa), mb = "127.0.0.1:" + std::to_string(pb);
    a.node = vl_init(ma.c_str(), 1, nullptr);
    b.node = vl_init(mb.c_str(), 2, nullptr);
    if (a.node == nullptr || b.node == nullptr) {
        std::fprintf(stderr, "the nodes did not start\n");
        std::exit(1);
    }
    vl_contact(a.node, mb.c_str());
    vl_contact(b.node, ma.c_str());
    while (vl_cluster_size(a.node) < 2 || vl_cluster_size(b.node) < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (Side* s : {&a, &b}) {
        vl_counter_value_t top{kName, kTopUp, 0, budget, 0};
        vl_set_counter(s->node, &top);
        s->last_flush = Clock::now();
        s->seen_left = budget;
    }
    std::atomic<bool> stop{false};
    auto start = Clock::now();
    auto client = [&](Side& s) {
        auto next = Clock::now();
        const auto step = std::chrono::nanoseconds(1000000000L / rate);
        while (!stop) {
            next += step;
            std::this_thread::sleep_until(next);
            std::lock_guard<std::mutex> guard(s.lock);
            /* The view: as of the last flush, less what this client spent
             * since (a session's own charges wait for the flush too, so
             * this is the more careful client). */
            if (s.seen_left < 1)
                continue;
            s.seen_left -= 1;
            s.own_n += 1;
            s.spent++;
        }
    };
    /* The two flushes keep a phase drawn per run, as two servers' main
     * loops do. */
    auto flusher = [&](Side& s, int phase_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms));
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(flush_ms));
            flush(s, send_now);
        }
    };
    std::thread threads[] = {std::thread(client, std::ref(a)), std::thread(client, std::ref(b)),
                             std::thread(flusher, std::ref(a), std::rand() % flush_ms),
                             std::thread(flusher, std::ref(b), std::rand() % flush_ms)};
    /* Both clients stop once the balance is seen used up everywhere: no
     * credit spent for two flushes and two rounds. */
    long last = -1;
    auto quiet_from = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        long now_spent = a.spent + b.spent;
        if (now_spent != last) {
            last = now_spent;
            quiet_from = Clock::now();
        } else if (Clock::now() - quiet_from > std::chrono::milliseconds(2 * flush_ms + 2000)) {
            break;
        }
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(quiet_from - start).count();
    vl_shutdown(&a.node);
    vl_shutdown(&b.node);
    return Result{a.spent + b.spent, seconds};
}

}  // namespace

int main(int argc, char** argv)
{
    int rate = 200;
    double seconds = 5;
    int flush_ms = 1000;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rate") == 0)
            rate = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--flush-ms") == 0)
            flush_ms = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
    }
    if (rate <= 0 || seconds <= 0 || flush_ms <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: overspend_bench [--rate R] [--seconds S] [--flush-ms F] [--runs N]\n");
        return 2;
    }
    zekthread_init();
    double budget = 2.0 * rate * seconds;
    double round_s = ZEK_RELAXED_LOAD(vl_tunables.tick_ms) / 1000.0;
    double flush_s = flush_ms / 1000.0;
    std::printf("two nodes, %d credits a second each, budget %.0f, flush %.1f s, node round %.1f s\n", rate, budget,
                flush_s, round_s);
    std::printf("%-22s %4s %10s %10s %10s %12s\n", "case", "run", "spent", "overspent", "percent", "bound");
    std::srand(static_cast<unsigned>(time(nullptr)));
    for (bool send_now : {false, true}) {
        for (int i = 1; i <= runs; i++) {
            Result r = run(rate, budget, flush_ms, send_now);
            double over = static_cast<double>(r.spent) - budget;
            double bound = 2.0 * rate * (2 * flush_s + (send_now ? 0 : round_s));
            std::printf("%-22s %4d %10ld %10.0f %9.1f%% %12.0f\n", send_now ? "short balance at once" : "rounds only",
                        i, r.spent, over, 100.0 * over / budget, bound);
            std::fflush(stdout);
        }
    }
    zekthread_shutdown();
    return 0;
}
