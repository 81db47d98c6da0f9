#include "daemon/zekd.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <mysql.h>
#include <nng/nng.h>

#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/threadtype.h"
#include "base/timeutil.h"
#include "base/util.h"
#include "base/vbuf.h"
#include "base/version.h"
#include "daemon/proctitle.h"
#include "daemon/run.h"
#include "daemon/shm.h"
#include "db/db.h"
#include "db/db_mysql.h"
#include "db/service.h"
#include "model/conffile.h"
#include "model/dynconf3.h"
#include "model/logconf.h"
#include "model/spooldir.h"
#include "model/xlp.h"
#include "store/seqno.h"

namespace {

const char kProgram[] = "zekd";

/* Options that take no value: the words that select them and what they
 * set. A run-mode option replaces an earlier one. */
struct Flag {
    const char* words[4];
    void (*apply)();
};

void set_debug()
{
    ZEK_RELAXED_STORE(xloglevel, LOG_DEBUG2);
    ZEK_RELAXED_STORE(cc_loglevel, LOG_DEBUG2);
    ZEK_RELAXED_STORE(dlr_loglevel, LOG_DEBUG2);
    zekd.loglevelfromcmd = 1;
    ZEK_RELAXED_STORE(logstdout, 1);
}

constexpr Flag kFlags[] = {
    {{"--debug", "-debug", "--debug2", "-debug2"}, set_debug},
    {{"--nostdout", "-nostdout"}, [] { ZEK_RELAXED_STORE(logstdout, 0); }},
    {{"--fg", "-fg"}, [] { zekd.keeptty = 1; }},
    {{"--version", "-v"}, [] { zekd.zekdrunmode = ZEKD_RUNMODE_VERSION; }},
    {{"--refresh", "-refresh"}, [] { zekd.zekdrunmode = ZEKD_RUNMODE_REFRESH; }},
    {{"--reload", "-reload"}, [] { zekd.zekdrunmode = ZEKD_RUNMODE_RELOAD; }},
    {{"--stop", "-stop"}, [] { zekd.zekdrunmode = ZEKD_RUNMODE_STOP; }},
    {{"--upgradedb", "-upgradedb"},
     [] {
         zekd.zekdrunmode = ZEKD_RUNMODE_UPGRADE;
         zekd.keeptty = 1;
     }},
    {{"--upgradesql", "-upgradesql"},
     [] {
         zekd.zekdrunmode = ZEKD_RUNMODE_UPGRADESQL;
         zekd.keeptty = 1;
     }},
    {{"--verify", "-verify"},
     [] {
         zekd.zekdrunmode = ZEKD_RUNMODE_VERIFY;
         ZEK_RELAXED_STORE(logstdout, 1);
     }},
    {{"--importxml", "-importxml"},
     [] {
         zekd.zekdrunmode = ZEKD_RUNMODE_IMPORTXML;
         ZEK_RELAXED_STORE(logstdout, 1);
     }},
    {{"--exportxml", "-exportxml"},
     [] {
         zekd.zekdrunmode = ZEKD_RUNMODE_EXPORTXML;
         ZEK_RELAXED_STORE(logstdout, 1);
     }},
    {{"--initdbconfig", "-initdbconfig"}, [] { zekd.zekdrunmode = ZEKD_RUNMODE_INITDBCONFIG; }},
    {{"--testing", "-testing"}, [] { zekd.for_testing = 1; }},
    {{"--yes"}, [] { zekd.yes_entered = 1; }},
};

bool matches(const Flag& flag, const char* arg)
{
    for (const char* w : flag.words)
        if (w && std::strcmp(w, arg) == 0)
            return true;
    return false;
}

bool is_one_of(const char* arg, const char* a, const char* b, const char* c = nullptr)
{
    return std::strcmp(arg, a) == 0 || std::strcmp(arg, b) == 0 || (c && std::strcmp(arg, c) == 0);
}

/* A message-id restart value: a decimal number from 1 to the largest
 * 64-bit value; anything else is refused rather than taken as 0. */
bool parse_seqno(const char* text, int64_t* out)
{
    if (!text || !*text)
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 1)
        return false;
    *out = v;
    return true;
}

/* The body of one --threadcount probe: it blocks on the mutex its
 * creator holds, then ends. */
struct CountThread {
    pthread_t thread;
    pthread_mutex_t* mutex;
};

void* zek_counter_worker(void* mutex)
{
    auto* m = static_cast<pthread_mutex_t*>(mutex);
    pthread_mutex_lock(m);
    pthread_mutex_unlock(m);
    return nullptr;
}

void countthread_free(CountThread* probe)
{
    pthread_mutex_unlock(probe->mutex);
    pthread_join(probe->thread, nullptr);
    pthread_mutex_destroy(probe->mutex);
    zek_free(probe->mutex);
    zek_free(probe);
}

/* Waits for the server child to end. */
void wait_for_child(pid_t child)
{
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

/* The parent of a detached server: waits for the first report on the
 * start pipe and exits with it. A failed start ends only once the child
 * has left, so that its control segment is gone and a retry at once is
 * not taken for a second server. */
[[noreturn]] void wait_for_report(int fd, pid_t child)
{
    char first = 0;
    ssize_t n;
    do {
        n = ::read(fd, &first, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && first == '0') {
        /* What the server wants heard although it started, up to its
         * NUL. */
        std::string told;
        char c = 0;
        while ((n = ::read(fd, &c, 1)) == 1 || (n < 0 && errno == EINTR))
            if (n == 1) {
                if (c == '\0')
                    break;
                told += c;
            }
        std::fputs(told.c_str(), stderr);
        std::fflush(stderr);
        std::exit(0);
    }
    if (n != 1) {
        wait_for_child(child);
        /* The pipe closed without a word: the server died before it
         * could report. That is a failed start, not a success. */
        std::printf("Server died during start-up.\n");
        std::fflush(stdout);
        std::exit(1);
    }
    char text[257];
    do {
        n = ::read(fd, text, 256);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        text[n] = '\0';
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
    wait_for_child(child);
    int code = first >= '0' && first <= '9' ? first - '0' : 1;
    std::exit(code);
}

/* --stop. The server is reached through SHMKEY as the rows of the
 * configuration that parse give it: a fault elsewhere in the file must
 * not keep a running server from being stopped (a reload or refresh, which
 * would apply the file, still refuses it). */
[[noreturn]] void stop_server()
{
    long key = 0;
    int refused = 0;
    if (dynconf3_key_from_good_rows(CONF_SHMKEY, 0, &key, &refused) != 0) {
        std::printf("zekd: SHMKEY cannot be read from the configuration, so the running server cannot be reached "
                    "to stop it.\n");
        zekd_say_how_to_stop(0);
        dynconf3_destroy();
        std::exit(3);
    }
    zekd.shmkey = static_cast<int>(key);
    if (refused) {
        std::printf("zekd: the configuration has rows that do not parse (above); stopping the server with SHMKEY "
                    "0x%08x from the rows that do.\n",
                    static_cast<unsigned>(key == 0 ? SHM_DEFAULT_KEY : key));
        std::fflush(stdout);
    }
    int rc = zekd_signal_stop();
    dynconf3_destroy();
    std::exit(rc == 0 ? 0 : 1);
}

/* Ends a run that built a configuration but never handed it to run. */
[[noreturn]] void leave(int status, dynconf3_t* conf)
{
    dynconf3_free(conf);
    dynconf3_destroy();
    /* --verify ends with its verdict whatever stopped it. */
    if (zekd.zekdrunmode == ZEKD_RUNMODE_VERIFY)
        run_verify_verdict(status);
    std::exit(status);
}

}  // namespace

void print_program_help(void)
{
    version_info();
    std::puts("Syntax:");
    std::puts("zekd [options]");
    std::puts("");
    std::puts("Options:");
    std::puts("--help         Display this help information");
    std::puts("--refresh      Refresh running server");
    std::puts("--reload       Refresh running server, keeping all connectors open");
    std::puts("--stop         Stop running server");
    std::puts("--version      Display the version information");
    std::puts("--debug        Set debug level to DEBUG");
    std::puts("--fg           Run in foreground");
    std::puts("--upgradedb    Upgrade the database schema");
    std::puts("--upgradesql   Print the SQL commands to upgrade the database schema");
    std::puts("--nostdout     Don't send log output to stdout");
    std::puts("--threadcount  Count the number of threads that can be created");
    std::puts("--exportxml    Export the databases to the file 'zek.xml'");
    std::puts("--importxml    Import the messages from the file 'zek.xml'.");
    std::puts("--initdbconfig Copy settings from server.cfg to the database.");
    std::puts("--verify       Check every connector section and exit: 0 when all are good, 1 when one fails");
    std::puts("--yes          With --upgradedb: upgrade without asking for confirmation");
    std::puts("--seqno <n>    Restart the message-id counter at n");
    std::puts("");
    std::puts("The installation directory is ZEKDIR (default /etc/zek); its server.cfg is the configuration.");
}

int get_options(int argc, char** argv)
{
    int i = 1;
    for (; i < argc; i++) {
        const char* arg = argv[i];
        if (arg[0] != '-')
            return i;
        bool known = false;
        for (const Flag& flag : kFlags) {
            if (matches(flag, arg)) {
                flag.apply();
                known = true;
                break;
            }
        }
        if (known)
            continue;
        if (is_one_of(arg, "--help", "-help", "-h")) {
            print_program_help();
            std::exit(0);
        }
        if (is_one_of(arg, "--threadcount", "-threadcount")) {
            zek_countthreads();
            std::exit(0);
        }
        if (is_one_of(arg, "--seqno", "-seqno")) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "Missing value for --seqno\n");
                std::exit(1);
            }
            int64_t v;
            if (!parse_seqno(argv[++i], &v)) {
                std::fprintf(stderr, "Invalid value for --seqno: %s (a number from 1 to %" PRId64 ")\n", argv[i],
                             INT64_MAX);
                std::exit(1);
            }
            seqno_start = v;
            std::printf("Seqno will restart at %ld\n", static_cast<long>(seqno_start));
            std::fflush(stdout);
            continue;
        }
        fail_invalidoption(kProgram, arg);
        std::exit(1);
    }
    return i;
}

void zek_countthreads(void)
{
    CountThread** probes = nullptr;
    int count = 0, room = 0;
    for (;;) {
        auto* probe = static_cast<CountThread*>(zek_calloc(1, sizeof(CountThread)));
        probe->mutex = static_cast<pthread_mutex_t*>(zek_calloc(1, sizeof(pthread_mutex_t)));
        pthread_mutex_init(probe->mutex, nullptr);
        pthread_mutex_lock(probe->mutex);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        size_t stack;
        if (pthread_attr_getstacksize(&attr, &stack) == 0)
            pthread_attr_setstacksize(&attr, 524288);
        int rc = pthread_create(&probe->thread, &attr, zek_counter_worker, probe->mutex);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            pthread_mutex_unlock(probe->mutex);
            pthread_mutex_destroy(probe->mutex);
            zek_free(probe->mutex);
            zek_free(probe);
            break;
        }
        if (count == room) {
            room = room ? room * 2 : 256;
            probes = static_cast<CountThread**>(zek_realloc(probes, sizeof(CountThread*) * static_cast<size_t>(room)));
        }
        probes[count++] = probe;
    }
    zekd.threadmax = count;
    std::fprintf(stderr, "%s: Successfully created %d threads.\n", __func__, count);
    for (int i = 0; i < count; i++)
        countthread_free(probes[i]);
    zek_free(probes);
}

void disconnect_tty(void)
{
    std::fflush(stdout);
    if (::pipe(pipefd) != 0) {
        pipefd[0] = pipefd[1] = -1;
        return;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        std::printf("Could not disconnect from tty, terminating.\n");
        std::fflush(stdout);
        std::exit(1);
    }
    if (pid > 0) {
        /* The waiting parent shares the segment: a SIGTERM sent to it
         * ends the parent only and never stops the server. */
        ::signal(SIGTERM, SIG_DFL);
        ::close(pipefd[1]);
        wait_for_report(pipefd[0], pid);
    }
    ::close(pipefd[0]);
    pipefd[0] = -1;
    ::fcntl(pipefd[1], F_SETFD, FD_CLOEXEC);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0)
        std::exit(1);
    if (in != 0) {
        ::dup2(in, 0);
        ::close(in);
    }
    if (zekd.loglevelfromcmd)
        return;
    int out = ::open("/dev/null", O_WRONLY, 0666);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (out > 2)
            ::close(out);
    }
    ::setsid();
}

void zekd_main(int argc, char** argv, char** envp)
{
    /* Logs, stores, spool files and exports are never world-readable or
     * group-writable, whatever umask the caller left. */
    ::umask(ZEKD_UMASK);
    vbuf_init_cache();
    zek_argc = argc;
    zek_argv = argv;
    zek_envp = envp;
    init_set_proc_title(argv, envp);

    int savedlevel = ZEK_RELAXED_LOAD(xloglevel);
    ZEK_RELAXED_STORE(xloglevel, -999);
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL, avl_register);
    srandom(static_cast<unsigned>(xgetsecs2(__func__)));
    logserver_alloc();
    zekdir = zekdir_init();
    ZEK_RELAXED_STORE(xloglevel, savedlevel);

    int first = get_options(argc, argv);
    if (first < argc) {
        fail_invalidoption(kProgram, argv[first]);
        std::printf("Server not started.\n");
        std::exit(1);
    }
    xlp_init_options();
    if (zekd.zekdrunmode == ZEKD_RUNMODE_VERSION) {
        version_info();
        std::exit(0);
    }
    db_add_registrar(0, "MYSQL", db_mysql_register);

    dynconf3_init();
    if (zekd.zekdrunmode == ZEKD_RUNMODE_STOP)
        stop_server();
    dynconf3_t* conf = dynconf3_new();
    if (!conf)
        leave(3, nullptr);
    if (run_mode_refuse_unavailable(zekd.zekdrunmode, conf) != 0)
        leave(1, conf);
    zekd.persistfiles = static_cast<int>(dynconf3_get_long_value(conf, CONF_PERSISTFILES, 1));
    zekd.persistdlrs = static_cast<int>(dynconf3_get_long_value(conf, CONF_PERSISTDLRS, zekd.persistfiles));
    if (!zekd.loglevelfromcmd)
        log_setlevels(conf, 0, 1);
    set_time_offset(static_cast<int>(dynconf3_get_long_value(conf, CONF_TIME_OFFSET, 0)) * 60);
    mysql_server_init(0, nullptr, nullptr);
    spooldir = spooldir_init(conf);
    if (!spooldir) {
        std::printf("Invalid spool directory: (missing, bad permissions, etc)\n");
        leave(1, conf);
    }
    zekd.shmkey = static_cast<int>(dynconf3_get_long_value(conf, CONF_SHMKEY, 0));

    switch (zekd.zekdrunmode) {
    case ZEKD_RUNMODE_REFRESH:
        leave(zekd_signal_refresh(1) == 0 ? 0 : 1, conf);
    case ZEKD_RUNMODE_RELOAD:
        leave(zekd_signal_refresh(0) == 0 ? 0 : 1, conf);
    case ZEKD_RUNMODE_SERVER:
        /* From here a SIGTERM asks for a stop: start-up notices it at its
         * next step and the server goes down in order, removing the
         * segment, instead of dying with the segment left behind. */
        setup_stop_signal();
        zekd.shmptr = shm_create(zekd.shmkey, SHM_SIZE, 1);
        if (!zekd.shmptr) {
            std::printf("Server could not be started. Is it already running?\n");
            std::printf("Permission denied to shared memory segment with key=0x%08x.\n",
                        static_cast<unsigned>(zekd.shmkey));
            std::printf("Display existing segments with \"ipcs -m\".\n");
            leave(1, conf);
        }
        break;
    default:
        zekd.keeptty = 1;
        break;
    }

    zekthread_init();
    if (!zekd.keeptty)
        disconnect_tty();
    /* A stop that cannot get through names the process to signal. */
    if (zekd.zekdrunmode == ZEKD_RUNMODE_SERVER)
        zekd_pid_set(zekd.shmptr, static_cast<int>(::getpid()));
    curl_global_init(CURL_GLOBAL_ALL);
    services_init();

    int status = run(conf);

    cleanup();
    if (zekd.zekdrunmode == ZEKD_RUNMODE_SERVER)
        dumpstats();
    services_cleanup();
    curl_global_cleanup();
    for (;;) {
        pid_t child = ::waitpid(-1, nullptr, 0);
        if (child > 0 || (child < 0 && errno == EINTR))
            continue;
        break;
    }
    vbuf_cleanup();
    mysql_server_end();
    nng_fini();
    /* The checks print what they find as log lines; the last line says
     * what they came to, so that a quiet check reads as a good one. */
    if (zekd.zekdrunmode == ZEKD_RUNMODE_VERIFY)
        run_verify_verdict(status);
    std::exit(status);
}
