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
 * The cached-read cases ask the server's own credit test instead
 * (CACHE_USER_READS: one re-read of the user a second, whose answer holds
 * for the rest of that second), on a MariaDB table that holds what each
 * node sees: each flush writes the node's view into its user's row; the
 * client's own charges go into the row at once, or with
 * BATCH_USER_UPDATES at the flush. Their bound adds RATE_total x 1 s for
 * the cached test. They run when ZEK_TEST_MYSQL_* name a server
 * (eval "$(scripts/mariadb start)"), on the table overspend_zekuser of its
 * database (a MEMORY table, so that the charges keep up with the rate).
 *
 * Usage: overspend_bench [--rate R] [--seconds S] [--flush-ms F] [--runs N] [--cases all|cached]
 * (S: the budget lasts the two clients about S seconds; N runs a case)
 * e.g.   build/release/bench/overspend_bench --rate 200 --seconds 5
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/mem.h"
#include "base/threadtype.h"
#include "benchworld.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorflags.h"
#include "connector/connectorregistry.h"
#include "daemon/refresh.h"
#include "db/db.h"
#include "db/db_mysql.h"
#include "model/dynconf3.h"
#include "routing/accesstype.h"
#include "routing/credit.h"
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

/* How a client learns what is left. */
enum class Test {
    view,           /* the node's view, less its own spending since */
    cached_batched, /* the credit test, charges written at the flush */
    cached,         /* the credit test, each charge written at once */
};

/* The database of the cached-read cases, and the connector whose
 * sessions ask it. */
struct Credits {
    dbprofile_t* profile = nullptr;
    connector_t* connector = nullptr;
};
Credits credits;

void run_sql(const std::string& text)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, text.c_str());
    db_run_sql(credits.profile, &sql);
    vbuf_freeptr(&sql);
}

/* The user table as the server creates it, from sql/zek.sql. */
std::string user_table()
{
    std::ifstream in(ZEK_SOURCE_DIR "/sql/zek.sql");
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    size_t from = all.find("CREATE TABLE IF NOT EXISTS zekuser (");
    size_t to = from == std::string::npos ? from : all.find(';', from);
    return to == std::string::npos ? "" : all.substr(from, to - from);
}

/* The profile on the server ZEK_TEST_MYSQL_* name and the users of the two
 * nodes, with a credit test cached a second: false without a server. */
bool credits_open()
{
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr ? v : "";
    };
    std::string table = user_table();
    if (env("ZEK_TEST_MYSQL_HOST")[0] == '\0' || env("ZEK_TEST_MYSQL_PORT")[0] == '\0' || table.empty())
        return false;
    db_add_registrar(0, "MYSQL", db_mysql_register);
    dynconf3_t* conf = dc3_create();
    auto text = [conf](conf_name_t key, const char* value) {
        conf_value_t* v = dc3_value_create(0);
        v->string_value = vbuf_createbuf(value);
        dc3_append_value(conf, key, v);
    };
    auto number = [conf](conf_name_t key, long value) {
        conf_value_t* v = dc3_value_create(0);
        v->long_value = value;
        dc3_append_value(conf, key, v);
    };
    text(CONF_TABLE_PREFIX, "overspend_");
    dc3_start_section(conf, CONF_SECTION_DB, "credits");
    text(CONF_DB_TYPE, "MYSQL");
    text(CONF_DB_HOST, env("ZEK_TEST_MYSQL_HOST"));
    number(CONF_DB_PORT, std::atol(env("ZEK_TEST_MYSQL_PORT")));
    text(CONF_DB_USERNAME, env("ZEK_TEST_MYSQL_USER"));
    text(CONF_DB_PASSWORD, env("ZEK_TEST_MYSQL_PASSWORD"));
    text(CONF_DB_DBNAME, env("ZEK_TEST_MYSQL_DATABASE"));
    number(CONF_DB_INSTANCES, 4);
    dc3_end_section(conf);
    int rc = db_createall(conf);
    dynconf3_free(conf);
    credits.profile = db_findprofile("credits");
    if (rc != 0 || credits.profile == nullptr)
        return false;
    table.replace(table.find("zekuser"), 7, "overspend_zekuser");
    run_sql("DROP TABLE IF EXISTS overspend_zekuser");
    run_sql(table + " ENGINE=MEMORY");
    run_sql("INSERT INTO overspend_zekuser (userid, username, charge_balance) VALUES (1, 'node1', 0), (2, 'node2', 0)");
    vbuf_init(&server_settings.default_charge);
    vbuf_append(&server_settings.default_charge, "1");
    credits.connector = connector_create("in");
    credits.connector->auh = accessuserholder_create();
    credits.connector->auh->dbname = xstrdup("credits");
    credits.connector->auh->dbprofile = credits.profile;
    connector_setflags(credits.connector, CONNECTOR_FLAGWORD_CACHE_USER_READS, CONNECTOR_FLAGBIT_CACHE_USER_READS);
    return true;
}

void credits_close()
{
    if (credits.connector != nullptr) {
        run_sql("DROP TABLE IF EXISTS overspend_zekuser");
        accessuserholder_free(credits.connector->auh);
        credits.connector->auh = nullptr;
        connector_free(credits.connector);
    }
    db_destroy();
    db_clear_registrars();
}

/* What a node sees of the balance, written into its user's row. */
void set_row(nodeid_t id, double left)
{
    run_sql("UPDATE overspend_zekuser SET charge_balance = " + std::to_string(left) +
            " WHERE userid=" + std::to_string(id));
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
    Test test = Test::view;
    connectorchild_t* cc = nullptr; /* the client's session (cached cases) */
    accessuser_t* au = nullptr;     /* its user, with the cached answers */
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
    if (s.test != Test::view)
        set_row(s.id, left);
}

/* One message of the client: true when the node took it. */
bool spend(Side& s)
{
    if (s.test == Test::view) {
        /* The view: as of the last flush, less what this client spent
         * since (a session's own charges wait for the flush too, so this
         * is the more careful client). */
        if (s.seen_left < 1)
            return false;
        s.seen_left -= 1;
        return true;
    }
    if (access_checkcredit_for_au(s.cc, s.au, 1, nullptr) != ACCESS_OK)
        return false;
    if (s.test == Test::cached)
        run_sql("UPDATE overspend_zekuser SET charge_balance = charge_balance - 1 WHERE userid=" +
                std::to_string(s.id));
    return true;
}

struct Result {
    long spent;
    double seconds;
    bool cut; /* still spending when the case was ended */
};

Result run(int rate, double budget, int flush_ms, bool send_now, Test test, double limit_s)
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
        s->test = test;
        if (test != Test::view) {
            set_row(s->id, budget);
            s->cc = connectorchild_create(credits.connector, s->id);
            s->au = accessuser_create(s->id == 1 ? "node1" : "node2", "", ACCESSUSER_PERMS_USER);
            s->au->userid = s->id;
            s->au->flags = ACCESSUSER_FLAG_CHARGE_BALANCE;
        }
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
            if (!spend(s))
                continue;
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
    bool cut = false;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        long now_spent = a.spent + b.spent;
        if (now_spent != last) {
            last = now_spent;
            quiet_from = Clock::now();
        } else if (Clock::now() - quiet_from > std::chrono::milliseconds(2 * flush_ms + 2000)) {
            break;
        }
        if (std::chrono::duration<double>(Clock::now() - start).count() > limit_s) {
            cut = true;
            quiet_from = Clock::now();
            break;
        }
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(quiet_from - start).count();
    vl_shutdown(&a.node);
    vl_shutdown(&b.node);
    for (Side* s : {&a, &b}) {
        connectorchild_destroy(s->cc);
        accessuser_free(s->au);
    }
    return Result{a.spent + b.spent, seconds, cut};
}

struct Case {
    const char* name;
    bool send_now;
    Test test;
};

}  // namespace

int main(int argc, char** argv)
{
    int rate = 200;
    double seconds = 5;
    int flush_ms = 1000;
    int runs = 3;
    bool cached_only = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rate") == 0)
            rate = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--flush-ms") == 0)
            flush_ms = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--cases") == 0)
            cached_only = std::strcmp(argv[i + 1], "cached") == 0;
    }
    if (rate <= 0 || seconds <= 0 || flush_ms <= 0 || runs <= 0) {
        std::fprintf(stderr,
                     "usage: overspend_bench [--rate R] [--seconds S] [--flush-ms F] [--runs N] [--cases all|cached]\n");
        return 2;
    }
    zekthread_init();
    zekbench::init_runtime();
    bool have_db = credits_open();
    double budget = 2.0 * rate * seconds;
    double round_s = ZEK_RELAXED_LOAD(vl_tunables.tick_ms) / 1000.0;
    double flush_s = flush_ms / 1000.0;
    /* A case whose clients still spend after three times the budget's
     * time and ten seconds more is ended there. */
    double limit_s = 3 * seconds + 10;
    std::printf("two nodes, %d credits a second each, budget %.0f, flush %.1f s, node round %.1f s\n", rate, budget,
                flush_s, round_s);
    if (!have_db)
        std::printf("no database (ZEK_TEST_MYSQL_*): the cached-read cases are left out\n");
    std::printf("%-22s %4s %10s %10s %10s %12s\n", "case", "run", "spent", "overspent", "percent", "bound");
    std::srand(static_cast<unsigned>(time(nullptr)));
    const Case cases[] = {
        {"rounds only", false, Test::view},
        {"short balance at once", true, Test::view},
        {"cached reads, batched", true, Test::cached_batched},
        {"cached reads", true, Test::cached},
    };
    bool any_cut = false;
    for (const Case& c : cases) {
        if ((c.test == Test::view && cached_only) || (c.test != Test::view && !have_db))
            continue;
        for (int i = 1; i <= runs; i++) {
            Result r = run(rate, budget, flush_ms, c.send_now, c.test, limit_s);
            double over = static_cast<double>(r.spent) - budget;
            double bound = 2.0 * rate * (2 * flush_s + (c.send_now ? 0 : round_s) + (c.test != Test::view ? 1 : 0));
            std::printf("%-22s %4d %10ld %10.0f %9.1f%% %12.0f%s\n", c.name, i, r.spent, over, 100.0 * over / budget,
                        bound, r.cut ? " *" : "");
            std::fflush(stdout);
            any_cut = any_cut || r.cut;
        }
    }
    if (any_cut)
        std::printf("* the clients were still spending when the case was ended at %.0f s\n", limit_s);
    credits_close();
    zekthread_shutdown();
    return 0;
}
