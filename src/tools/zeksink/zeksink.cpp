/* The zeksink process: command line, listener threads, the connections
 * and the SMTP dialogue. */
#include "tools/zeksink/zeksink.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/avl.h"
#include "base/ll.h"
#include "base/mem.h"
#include "base/tcp.h"
#include "base/version.h"
#include "tools/zeksink/sinksmsc.h"


namespace {


/* Every thread of the sink runs on a small stack. */
constexpr size_t kStackSize = 0x80000;
/* Longest SMTP command line kept; the rest of a longer one is read and
 * dropped. */
constexpr int kSmtpLineMax = 1000;

/* Set up by sink_main for the listener threads. */
mutex_t* accept_lock;
int listen_fd = -1;

const char* program = "zeksink";

bool exit_requested() { return ZEK_RELAXED_LOAD(sink_settings.exitall) != 0; }


bool starts_with(const char* line, const char* word) { return strncasecmp(line, word, std::strlen(word)) == 0; }

int start_thread(pthread_t* thread, void* (*func)(void*), void* arg)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    int rc = pthread_create(thread, &attr, func, arg);
    pthread_attr_destroy(&attr);
    return rc;
}


void print_statistics(const sink_t* conn)
{
    long secs = conn->stop.tv_sec - conn->start.tv_sec;
    long per = secs != 0 ? secs : 1;
    std::fprintf(stderr, "%s: Read %d messages in %ld secs, %ld messages/s\n", "accept_connection", conn->nmails,
                 secs, conn->nmails / per);
}

/* Ownership of the connection's parts for accept_connection. */
sink_t* connection_create(sink_t* listener, int fd)
{
    auto* conn = static_cast<sink_t*>(zek_calloc(1, sizeof(sink_t)));
    conn->fb = fb_create(fd);
    conn->replies = list_create2(LISTTYPE_AVL, data_compare, data_free, "accept_connection");
    conn->wake = zekcond_create();
    conn->parent = listener;
    conn->func = listener->func;
    conn->lock = listener->lock;
    /* Until a log-on is seen, the connection counts from its accept. */
    sink_mark(&conn->start);
    conn->stop = conn->start;
    return conn;
}

void connection_free(sink_t* conn)
{
    list_destroy(conn->replies);
    zekcond_free(conn->wake);
    xbclose(conn->fb);
    fb_destroy(conn->fb);
    zek_free(conn);
}

void smtp_write(sink_t* sink, const char* text, msgtype_t msgtype)
{
    writer_push(sink, vbuf_createbuf(text), msgtype);
}

/* One command line within the deadline, cut at kSmtpLineMax bytes; its
 * length, or the negative read result. */
int smtp_read_line(BUFF* fb, char* line, const deadline_t* deadline)
{
    int r = nread_linet(fb, line, kSmtpLineMax, deadline);
    if (r < kSmtpLineMax)
        return r;
    char rest[kSmtpLineMax + 1];
    for (int more = kSmtpLineMax; more == kSmtpLineMax;) {
        more = nread_linet(fb, rest, kSmtpLineMax, deadline);
        if (more < 0)
            return more;
    }
    return r;
}

typedef enum smtpstate_t {
    SMTP_INIT = 0,
    SMTP_SEENHELO = 1,
    SMTP_SEENFROM = 2,
    SMTP_SEENTO = 3,
    SMTP_SEENDATA = 4,
    SMTP_SEENDOT = 5,
} smtpstate_t;

}  // namespace


void sink_settings_default(void)
{
    sink_settings = sink_settings_t{};
    std::snprintf(sink_settings.port, sizeof sink_settings.port, "%s", "10000");
    std::snprintf(sink_settings.listen, sizeof sink_settings.listen, "%s", "127.0.0.1");
    sink_settings.nthreads = 1;
    sink_settings.dlr_multiply = 1;
}


void syntax(void)
{
    std::printf("Options:\n"
                "--port           Server port (default: 10000)\n"
                "--listen         Address to listen on (default: 127.0.0.1; 0.0.0.0 for every address)\n"
                "--threads        Number of threads to create (default: 1)\n"
                "--protocol       Protocol to use (cimd2, smpp, smtp or ucp)\n"
                "--dlr            Generate a delivery report for each message (cimd2, smpp and ucp)\n"
                "--dlrdelay       Delay delivery reports up to specified amount of seconds (default: 0, no delay)\n"
                "--responsedelay  Delay responses up to specified amount of seconds (default: 0, no delay)\n"
                "--satreply       Generate a reply with switched addresses for each message (cimd2, smpp and ucp)\n"
                "--satdelay       Delay the replies of --satreply up to specified amount of seconds (default: 0)\n"
                "--dlrmultiply    Send each delivery report this many times, --dlrdelay apart (default: 1)\n"
                "--dlrbeforereply Hold each response until after its delivery report\n"
                "--dlrskip        Answer only every (n+1)th delivery notification the gateway sends (ucp; default: "
                "0, answer all)\n"
                "--random_drop_response  Drop every nth response (on average)\n");
}

int get_options(int argc, char** argv)
{
    struct Flag {
        const char* name;
        int* value;
    };
    const Flag flags[] = {
        {"--dlr", &sink_settings.dlr},
        {"--dlrbeforereply", &sink_settings.dlr_before_reply},
        {"--satreply", &sink_settings.satreply},
    };
    const Flag numbers[] = {
        {"--threads", &sink_settings.nthreads},
        {"--responsedelay", &sink_settings.response_delay},
        {"--dlrdelay", &sink_settings.dlr_delay},
        {"--dlrmultiply", &sink_settings.dlr_multiply},
        {"--dlrskip", &sink_settings.dlr_skip},
        {"--satdelay", &sink_settings.sat_delay},
        {"--random_drop_response", &sink_settings.random_drop_response},
    };
    const struct {
        const char* name;
        dialog_func_t func;
    } protocols[] = {{"smtp", smtp_dialog}, {"smpp", smpp_dialog}, {"ucp", ucp_dialog}, {"cimd2", cimd2_dialog}};

    for (int i = 1; i < argc && argv[i][0] == '-'; i++) {
        const char* opt = argv[i];
        if (std::strcmp(opt, "--help") == 0) {
            version_info2("ZEKSINK", ZEKSINK_RELEASE);
            syntax();
            return 0;
        }
        const Flag* flag = std::find_if(std::begin(flags), std::end(flags),
                                        [&](const Flag& f) { return std::strcmp(opt, f.name) == 0; });
        if (flag != std::end(flags)) {
            *flag->value = 1;
            continue;
        }
        const Flag* number = std::find_if(std::begin(numbers), std::end(numbers),
                                          [&](const Flag& f) { return std::strcmp(opt, f.name) == 0; });
        bool takes_value = number != std::end(numbers) || std::strcmp(opt, "--port") == 0 ||
                           std::strcmp(opt, "--listen") == 0 || std::strcmp(opt, "--protocol") == 0;
        if (!takes_value) {
            std::fprintf(stderr, "%s: Invalid option %s\n", argv[0], opt);
            return 1;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "Option %s requires an argument.\n", opt);
            return 1;
        }
        const char* value = argv[++i];
        if (number != std::end(numbers)) {
            *number->value = static_cast<int>(std::strtol(value, nullptr, 10));
            if (number->value == &sink_settings.random_drop_response)
                std::fprintf(stderr, "%s: Will throw away every %dth response\n", "get_options",
                             sink_settings.random_drop_response);
        } else if (std::strcmp(opt, "--port") == 0) {
            if (tcp_port_number(value) < 1) {
                std::fprintf(stderr, "%s: Invalid port `%s' for --port: a port is a number from 1 to 65535\n",
                             argv[0], value);
                return 1;
            }
            std::snprintf(sink_settings.port, sizeof sink_settings.port, "%s", value);
        } else if (std::strcmp(opt, "--listen") == 0) {
            std::snprintf(sink_settings.listen, sizeof sink_settings.listen, "%s", value);
        } else {
            sink_settings.func = nullptr;
            for (const auto& p : protocols)
                if (strcasecmp(value, p.name) == 0)
                    sink_settings.func = p.func;
        }
    }
    return -1;
}


void thread_join(pthread_t thread) { pthread_join(thread, nullptr); }

int accept_connection(sink_t* listener)
{
    if (io_poll(listen_fd, 0, 1, 0) != 1)
        return 0;
    char remoteip[64];
    int fd = fd_accept(listen_fd, remoteip, sizeof remoteip, nullptr, nullptr, 0);
    if (fd < 0)
        return 0;
    mutex_unlock(accept_lock);
    sink_t* conn = connection_create(listener, fd);
    pthread_t writer;
    if (start_thread(&writer, writer_worker, conn) != 0) {
        std::fprintf(stderr, "%s: Could not create the writer thread\n", "accept_connection");
        connection_free(conn);
        return 1;
    }
    conn->func(conn);
    if (conn->nmails > 0)
        print_statistics(conn);
    zekcond_lock(conn->wake);
    conn->done = 1;
    zekcond_signal_locked(conn->wake);
    zekcond_unlock(conn->wake);
    thread_join(writer);
    connection_free(conn);
    return 1;
}

void* listen_for_mail(void* arg)
{
    auto* listener = static_cast<sink_t*>(arg);
    while (!exit_requested()) {
        mutex_lock(accept_lock);
        if (!accept_connection(listener))
            mutex_unlock(accept_lock);
    }
    return nullptr;
}

int sink_main(int argc, char** argv)
{
    sink_settings_default();
    program = argc > 0 ? argv[0] : "zeksink";
    signal(SIGPIPE, SIG_IGN);
    int status = get_options(argc, argv);
    if (status >= 0)
        return status;
    version_info2("ZEKSINK", ZEKSINK_RELEASE);
    std::fflush(stdout);
    if (!sink_settings.func) {
        std::fprintf(stderr, "%s: Missing protocol. Please use: \"--protocol [smtp|smpp|ucp|cimd2]\"\n", program);
        std::printf("\nUse --help to see options.\n");
        return 1;
    }
    vbuf_t port;
    vbuf_init0(&port);
    vbuf_append(&port, sink_settings.port);
    fdinfo_t fdinfo = {0, nullptr};
    int made = tcp_make_listener(sink_settings.listen, &port, &fdinfo);
    vbuf_freeptr(&port);
    if (made != 0 || fdinfo.nfd < 1) {
        fdinfo_clear(&fdinfo);
        std::fprintf(stderr, "%s: Could not open listener on port %s\n", program, sink_settings.port);
        return 1;
    }
    listen_fd = fdinfo.fds[0];
    for (int i = 1; i < fdinfo.nfd; i++)
        close(fdinfo.fds[i]);
    fdinfo_clear(&fdinfo);

    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL, avl_register);
    mutex_t* shared = mutex_create2();
    accept_lock = mutex_create2();
    mutex_lock(accept_lock);

    int nthreads = std::max(sink_settings.nthreads, 0);
    std::printf("%s: Starting %d threads on port %s\n", program, nthreads, sink_settings.port);
    std::fflush(stdout);
    auto* listeners = static_cast<sink_t*>(zek_calloc(static_cast<size_t>(nthreads) + 1, sizeof(sink_t)));
    auto* threads = static_cast<pthread_t*>(zek_calloc(static_cast<size_t>(nthreads) + 1, sizeof(pthread_t)));
    int started = 0;
    for (; started < nthreads; started++) {
        sink_t* l = &listeners[started];
        l->threadno = started;
        l->func = sink_settings.func;
        l->lock = shared;
        if (start_thread(&threads[started], listen_for_mail, l) != 0) {
            std::fprintf(stderr, "%s: Could not create thread no %d\n", program, started);
            break;
        }
    }
    mutex_unlock(accept_lock);

    while (!exit_requested())
        usleep(1000 * 1000);
    std::fprintf(stderr, "Got a signal to exit everything.\n");
    usleep(1000 * 1000);
    for (int i = 0; i < started; i++)
        thread_join(threads[i]);
    zek_free(threads);
    zek_free(listeners);
    close(listen_fd);
    listen_fd = -1;
    mutex_destroy(accept_lock);
    accept_lock = nullptr;
    mutex_destroy(shared);
    list_clear_registrars();
    return 0;
}

int smtp_dialog(sink_t* sink)
{
    smtp_write(sink, "220 Hi\r\n", MSG_NODELAY);
    smtpstate_t state = SMTP_INIT;
    char line[kSmtpLineMax + 1];
    bool done = false;
    while (!done && !exit_requested()) {
        deadline_t deadline;
        deadline_init(sink_tunables.smtp_line_timeout, &deadline);
        int len = smtp_read_line(sink->fb, line, &deadline);
        if (len < 0)
            break;
        if (len > 3 && line[3] == '-')
            continue;
        if (starts_with(line, "exit"))
            ZEK_RELAXED_STORE(sink_settings.exitall, 1);
        if (starts_with(line, "rset")) {
            state = SMTP_INIT;
            smtp_write(sink, "250 Ok\r\n", MSG_NODELAY);
            continue;
        }
        const char* reply = "250 Ok\r\n";
        switch (state) {
        case SMTP_INIT:
            if (starts_with(line, "helo") || starts_with(line, "ehlo")) {
                sink_mark(&sink->start);
                state = SMTP_SEENHELO;
            }
            break;
        case SMTP_SEENHELO:
            if (starts_with(line, "mail from"))
                state = SMTP_SEENFROM;
            break;
        case SMTP_SEENFROM:
            if (starts_with(line, "rcpt to"))
                state = SMTP_SEENTO;
            break;
        case SMTP_SEENTO:
            if (starts_with(line, "data")) {
                sink->nmails++;
                state = SMTP_SEENDATA;
            }
            reply = "354 Ok\r\n";
            break;
        case SMTP_SEENDATA:
            reply = nullptr;
            if (std::strcmp(line, ".") == 0) {
                sink_mark(&sink->stop);
                smtp_write(sink, "250 Ok\r\n", MSG_NORMAL);
                state = SMTP_SEENDOT;
            }
            break;
        case SMTP_SEENDOT:
            if (starts_with(line, "quit"))
                done = true;
            else if (starts_with(line, "mail from"))
                state = SMTP_SEENFROM;
            break;
        }
        if (reply)
            smtp_write(sink, reply, MSG_NODELAY);
    }
    return 0;
}
