#include "daemon/run.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <event2/event.h>
#include <libxml/parser.h>

#include "base/dns.h"
#include "base/listtype.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/periodic.h"
#include "base/pipelog.h"
#include "base/pool.h"
#include "base/threadtype.h"
#include "base/timeutil.h"
#include "base/util.h"
#include "base/version.h"
#include "daemon/dnsconf.h"
#include "daemon/proctitle.h"
#include "daemon/refresh.h"
#include "daemon/shm.h"
#include "daemon/spool.h"
#include "daemon/upgrade.h"
#include "daemon/xmlspool.h"
#include "daemon/zekdrecord.h"
#include "db/db.h"
#include "db/dbconfig.h"
#include "db/schema.h"
#include "db/service.h"
#include "model/conffile.h"
#include "model/logconf.h"
#include "model/spooldir.h"
#include "model/xlp.h"
#include "store/qedb.h"
#include "store/qeinfodb.h"
#include "store/qeservice.h"
#include "store/satdb.h"
#include "store/sctsdb.h"
#include "store/seqno.h"
#include "store/store.h"

run_tunables_t run_tunables = {
    .main_loop_pause_ms = 1000,
};
mutex_t* startlock = nullptr;
int use_zekuser_credits = 0;

namespace {

int expire_passes = 0;

/* Set by SIGTERM, also before the control segment exists. */
volatile sig_atomic_t stop_signalled = 0;

bool in_mode(int a) { return zekd.zekdrunmode == a; }
bool verifying() { return in_mode(ZEKD_RUNMODE_VERIFY); }

/* A failed start: reported once, the configuration discarded and the start
 * lock given back when it was taken. */
int fail(dynconf3_t* conf, const char* message)
{
    if (message)
        pipelog(1, LOG_CRITICAL, "%s", message);
    if (conf)
        dynconf3_free(conf);
    if (startlock)
        mutex_unlock(startlock);
    return 1;
}

/* The routes and failovers of the configuration being started that
 * name no connector or group. */
int unknown_targets = 0;

/* The configuration --verify checked, named in its last line after the
 * shutdown has freed the installation directory's name. */
std::string verified_file;

/* What start-up returns when a stop ended it; run turns it into the
 * status of a normal stop. */
constexpr int kStartStopped = 2;

/* A stop asked during start-up, noticed at a step's boundary: start-up
 * ends there and the shutdown takes down what was started, as after a
 * normal stop. conf is the configuration not yet made current (NULL once
 * it is). */
int stopped(dynconf3_t* conf)
{
    pipelog(0, LOG_CRITICAL, "zekd: stop asked during start-up, not started\n");
    if (conf)
        dynconf3_free(conf);
    if (startlock)
        mutex_unlock(startlock);
    xlog(LOG_CRITICAL, "zekd will shut down\n");
    return kStartStopped;
}

/* A message-id sequence that could not start, with what the operator
 * must do about it. */
int fail_seqno(dynconf3_t* conf, int result)
{
    switch (result) {
    case SEQNO_INIT_DAMAGED:
        return fail(conf, "zekd: the message-id counter file is damaged; start with --seqno above the last id\n");
    case SEQNO_INIT_BAD_WINDOW: {
        char message[160];
        std::snprintf(message, sizeof message, "zekd: IDWINDOW %ld is too large: the end of a window would pass the "
                      "largest message id\n", dynconf3_get_long_value(conf, CONF_IDWINDOW, 1));
        return fail(conf, message);
    }
    default:
        return fail(conf, "Can't open the seqno database.\n");
    }
}

const char* plural(int n) { return n == 1 ? "" : "s"; }

/* What is built of applying a configuration: the log settings. Levels
 * given on the command line (--debug) hold for the whole run: neither the
 * start nor a refresh replaces them with the configured ones. */
void apply_log_settings(dynconf3_t* conf)
{
    logserver_initvalues(conf);
    if (!zekd.loglevelfromcmd)
        log_setlevels(conf, 0, 0);
    log_update_rotate_values(conf);
}

/* A walk of the start-up points over the layers with conf. */
int layers_start_with(layer_start_t point, dynconf3_t* conf)
{
    layer_args_t args = {};
    args.conf = conf;
    args.testonly = verifying() ? 1 : 0;
    return layers_start(point, &args);
}

/* The sections that only the connector layer can check, by type. */
constexpr struct {
    conf_section_no_t section_no;
    const char* type;
} layer_sections[] = {
    {CONF_SECTION_CONNECTOR, "connector"},
    {CONF_SECTION_CONNECTORGROUP, "connector group"},
    {CONF_SECTION_PLUGIN, "plug-in"},
    {CONF_SECTION_SATPOOL, "source-address pool"},
};

void report_unchecked(const char* name, conf_section_t* section, void* type)
{
    vbuf_t* protocol = nullptr;
    if (section->section_no == CONF_SECTION_CONNECTOR)
        dynconf3_section_get_string_value(section, CONF_CONNECTOR_PROTOCOL, &protocol);
    if (vbuf_length(protocol) > 0)
        std::fprintf(stderr, "zekd: --verify cannot check %s `%s' (PROTOCOL %s)\n", static_cast<const char*>(type),
                     name, vbuf_tostring(protocol));
    else
        std::fprintf(stderr, "zekd: --verify cannot check %s `%s'\n", static_cast<const char*>(type), name);
    vbuf_destroy(protocol);
}

/* The maintenance run modes end after the stores are open. */
int finish_maintenance(dynconf3_t* conf)
{
    int rc = 0;
    if (in_mode(ZEKD_RUNMODE_IMPORTXML))
        rc = persist_importxml();
    else if (in_mode(ZEKD_RUNMODE_EXPORTXML))
        rc = load_sat_and_kwsession() == 0 ? export_spool() : 1;
    else if (verifying())
        rc = layers_start_with(LAYER_START_VERIFY, conf) != 0 || unknown_targets > 0 ? 1 : 0;
    mutex_unlock(startlock);
    dynconf3_free(conf);
    return rc == 0 ? 0 : 1;
}

/* The maintenance modes that end before the stores are opened. Their
 * exit status is 1 whatever the work's result, as callers of the upgrade
 * modes have always been told; the work reports its own outcome. */
int finish_early(dynconf3_t* conf, int rc)
{
    (void)rc;
    dynconf3_free(conf);
    return 1;
}

/* Opens every store and creates what works on them: steps that the
 * maintenance modes share with the server. */
int open_stores(dynconf3_t* conf)
{
    if (!verifying()) {
        if (store_choose_backend(conf, STORE_KWSESSION, nullptr) != 0)
            return fail(conf, nullptr);
    }
    if (layers_start_with(LAYER_START_ROUTES, conf) != 0)
        return fail(conf, "Can't open the kwsession database.\n");
    if (!verifying()) {
        if (store_choose_backend(conf, STORE_SAT, nullptr) != 0)
            return fail(conf, nullptr);
        if (refresh_satpools_create(conf, 1) == -1)
            return fail(conf, "zekd: Not able to create satpools, exiting.\n");
    }
    if (store_choose_backend(conf, STORE_DLR, nullptr) != 0)
        return fail(conf, nullptr);
    if (!verifying() && layers_start_with(LAYER_START_REPORTS, conf) != 0)
        return fail(conf, "Can't open the DLR database.\n");
    if (store_choose_backend(conf, STORE_SCTS, nullptr) != 0)
        return fail(conf, nullptr);
    if (!verifying())
        scts_db_init();

    startlock = mutex_create2();
    mutex_lock(startlock);
    layers_start_with(LAYER_START_ORPHANS, conf);

    if ((in_mode(ZEKD_RUNMODE_SERVER) || in_mode(ZEKD_RUNMODE_EXPORTXML)) && layers_start_with(LAYER_START_IMPORT, conf) != 0)
        return fail(conf, "Could not load DLR records\n");
    if (zekd_stop_requested())
        return stopped(conf);
    if (!verifying()) {
        backend_t cs = BACKEND_NONE;
        if (store_choose_backend(conf, STORE_CONNECTORSTATE, &cs) != 0)
            return fail(conf, nullptr);
        layer_args_t args = {};
        args.conf = conf;
        args.backend = cs;
        if (layers_start(LAYER_START_STATE, &args) != 0)
            return fail(conf, "Selected backend not supported for ConnectorState\n");
    }
    if (update_connectors(conf, 0, verifying() ? 1 : 0, verifying() ? 0 : 1) != 0) {
        return fail(conf, in_mode(ZEKD_RUNMODE_SERVER)
                              ? "Could not create one or more connectors.\nServer not started.\nCheck your "
                                "configuration for errors, \"zekd -verify\".\nCould it be that zekd is already "
                                "running?\n"
                              : nullptr);
    }
    /* A route to nowhere is kept at run time (its messages become
     * orphans), but the operator learns of it at once; --verify fails on
     * it. */
    unknown_targets = dynconf3_warn_unknown_targets(conf);
    if (zekd_stop_requested())
        return stopped(conf);
    if (verifying() || in_mode(ZEKD_RUNMODE_IMPORTXML))
        layers_start_with(LAYER_START_ROUTING, conf);
    /* The import writes its entries into the store the server reads, so
     * it opens the configured back end as the server does. */
    if (in_mode(ZEKD_RUNMODE_SERVER) || in_mode(ZEKD_RUNMODE_EXPORTXML) || in_mode(ZEKD_RUNMODE_IMPORTXML)) {
        if (!in_mode(ZEKD_RUNMODE_IMPORTXML))
            services_create_all(conf);
        if (store_choose_backend(conf, STORE_QE, nullptr) != 0)
            return fail(conf, nullptr);
        int r = qe_db_init();
        if (r != 0) {
            char msg[128];
            std::snprintf(msg, sizeof msg, "Could not initialize message store, qe_db_init returned %d\n", r);
            return fail(conf, msg);
        }
    }
    if (zekd_stop_requested())
        return stopped(conf);
    if (store_choose_backend(conf, STORE_QEINFO, nullptr) != 0)
        return fail(conf, nullptr);
    if (!verifying() && layers_start_with(LAYER_START_ROUTELOG, conf) != 0)
        return fail(conf, "Can't open the qeinfo database.\n");
    if (store_choose_backend(conf, STORE_KWSTORE, nullptr) != 0)
        return fail(conf, nullptr);
    if (!verifying())
        layers_start_with(LAYER_START_KWSTORE, conf);
    return 0;
}

/* Brings the server proper up once every store is open. */
/* Every client a listener holds and every session is a descriptor: the
 * server takes as many as the system lets it (the soft limit raised to
 * the hard one). */
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    auto was = static_cast<unsigned long>(limit.rlim_cur);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        xlog(LOG_WARNING, "%s: open files limit stays %lu: errno=%d\n", "run", was, errno);
        return;
    }
    xlog(LOG_INFO, "%s: open files limit raised from %lu to %lu\n", "run", was,
         static_cast<unsigned long>(limit.rlim_cur));
}

int start_server(dynconf3_t* conf)
{
    raise_descriptor_limit();
    layers_start_with(LAYER_START_CREDITS, conf);
    if (zekd_stop_requested())
        return stopped(conf);
    zekd_status_set(zekd.shmptr, ZEKD_STATUS_RUNNING);
    char version[VERSION_BUFSIZE];
    xlog(LOG_CRITICAL, "zekd will start (version %s, %s)\n", version_get(version, ZEK_RELEASE), version_getos());
    setup_signals();
    xmlInitParser();
    layers_start_with(LAYER_START_TOKENS, conf);
    apply_log_settings(conf);
    server_refresh(conf, 1, 0, nullptr);
    dynconf3_use(conf);

    layers_start_with(LAYER_START_ROUTELOG_LOAD, conf);
    dirinfo_init();
    layers_start_with(LAYER_START_QUEUES, conf);
    int r = qe_db_loadall();
    if (r != 0) {
        /* A store that cannot be read must not look like a good start:
         * the parent learns it, with the reason. */
        xlog(LOG_WARNING, "%s: qe_db_loadall returned %d\n", "run", r);
        pipelog(1, LOG_CRITICAL, "Could not load the stored messages, qe_db_loadall returned %d\n", r);
        mutex_unlock(startlock);
        return 1;
    }
    if (load_sat_and_kwsession() != 0) {
        mutex_unlock(startlock);
        return 1;
    }
    persist_load();
    if (zekd_stop_requested())
        return stopped(nullptr);
    dns_init(conf);
    layers_start_with(LAYER_START_QUEUE_SIZES, conf);
    count_threads(conf);

    pipe_report_started();
    log_enable_flushlogs();
    layers_start_with(LAYER_START_MERGE, conf);
    mutex_unlock(startlock);
    xlog(LOG_CRITICAL, "zekd started\n");
    layers_start_with(LAYER_START_STARTED, conf);

    while (do_things() == 0) {
        periodic_flush();
        layers_loop();
    }
    xlog(LOG_CRITICAL, "zekd will shut down\n");
    return 0;
}

}  // namespace

const char* run_mode_unavailable(int runmode)
{
    /* --verify creates the connectors in test mode and then checks them. */
    if (runmode == ZEKD_RUNMODE_VERIFY && !layers_read_section(CONF_SECTION_CONNECTOR))
        return "--verify";
    return nullptr;
}

int run_mode_refuse_unavailable(int runmode, dynconf3_t* conf)
{
    const char* option = run_mode_unavailable(runmode);
    if (option == nullptr)
        return 0;
    if (runmode == ZEKD_RUNMODE_VERIFY) {
        for (const auto& kind : layer_sections)
            dynconf3_foreach_section(conf, kind.section_no, report_unchecked, const_cast<char*>(kind.type));
    }
    std::fprintf(stderr, "zekd: %s is not available in this build\n", option);
    return 1;
}

void caught_signal(int signal)
{
    if (signal != SIGTERM)
        return;
    stop_signalled = 1;
    zekd_status_set(zekd.shmptr, ZEKD_STATUS_STOP);
}

void setup_stop_signal(void)
{
    struct sigaction sa = {};
    sa.sa_handler = caught_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
}

int zekd_stop_requested(void)
{
    return stop_signalled || zekd_status_get(zekd.shmptr) == ZEKD_STATUS_STOP;
}

void setup_signals(void)
{
    sigset_t set;
    sigfillset(&set);
    sigdelset(&set, SIGKILL);
    sigdelset(&set, SIGSTOP);
    sigdelset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    setup_stop_signal();
}

int load_sat_and_kwsession(void)
{
    if (sat_db_loadall() != 0) {
        pipelog(1, LOG_CRITICAL, "Can't open the sat database.\n");
        return 1;
    }
    return layers_start_with(LAYER_START_SESSIONS, nullptr);
}

void count_threads(dynconf3_t* conf)
{
    thread_estimate_t est = {};
    layer_args_t args = {};
    args.conf = conf;
    args.estimate = &est;
    layers_start(LAYER_START_THREADS, &args);
    int dns = static_cast<int>(dynconf3_get_long_value(conf, CONF_DNSTHREADS, 1));
    if (dns <= 0)
        dns = 1;
    xlog(LOG_DEBUG, "%s: found 1 main ZEK thread\n", __func__);
    xlog(LOG_DEBUG, "%s: found %d plugin thread%s\n", __func__, est.plugin_threads, plural(est.plugin_threads));
    xlog(LOG_DEBUG, "%s: found %d connector thread%s\n", __func__, est.connector_threads,
         plural(est.connector_threads));
    xlog(LOG_DEBUG, "%s: found %d DNS thread%s\n", __func__, dns, plural(dns));
    xlog(LOG_DEBUG, "%s: found 1 EBE watcher thread\n", __func__);
    int total = 1 + est.plugin_threads + est.connector_threads + dns + 1;
    if (est.reader_threads == 0)
        xlog(LOG_INFO, "%s: zekd will need %d thread%s\n", __func__, total, plural(total));
    else
        xlog(LOG_INFO, "%s: zekd will need between %d and %d thread%s\n", __func__, total,
             total + est.reader_threads, plural(total + est.reader_threads));
}

namespace {

/* The pause of one main-loop pass, in slices: a stop asked meanwhile
 * ends it, so that the shutdown starts at once. */
void main_loop_pause(void)
{
    constexpr unsigned kSliceMs = 100;
    unsigned left = static_cast<unsigned>(run_tunables.main_loop_pause_ms);
    while (left > 0 && zekd_status_get(zekd.shmptr) != ZEKD_STATUS_STOP) {
        unsigned slice = std::min(left, kSliceMs);
        xpause(slice);
        left -= slice;
    }
}

}  // namespace

int do_things(void)
{
    xlog(LOG_DEBUG, "do_things: Enter\n");
    main_loop_pause();
    switch (zekd_status_get(zekd.shmptr)) {
    case ZEKD_STATUS_REFRESH:
    case ZEKD_STATUS_RELOAD: {
        int closeall = zekd_status_get(zekd.shmptr) == ZEKD_STATUS_REFRESH;
        std::string told;
        xlog_tell_collect(&told);
        zekd_refresh(closeall, nullptr);
        xlog_tell_collect(nullptr);
        zekd_told_set(zekd.shmptr, told.c_str());
        zekd_status_set(zekd.shmptr, ZEKD_STATUS_RUNNING);
        break;
    }
    case ZEKD_STATUS_STOP:
        return -1;
    default:
        break;
    }
    long interval = dynconf3_get_long_value(nullptr, CONF_EXPIRE_INTERVAL, 1);
    if (++expire_passes >= interval) {
        expire_passes = 0;
        layers_expire(dynconf3_get_long_value(nullptr, CONF_NOEXPIRE, 0) <= 0 ? 1 : 0);
        persist_cleanup();
    }
    scts_db_trim();
    logserver_flush();
    return 0;
}

namespace {

int start(dynconf3_t* conf)
{
    periodic_init();
    periodic_log(nullptr, nullptr);
    if (zekd_stop_requested())
        return stopped(conf);
    if (in_mode(ZEKD_RUNMODE_SERVER) && layers_start_with(LAYER_START_HELPER, conf) != 0)
        return fail(conf, "Can't start the EBE helper\n");
    if (refresh_plugins_create(conf) == -1)
        return fail(conf, "zekd: Not able to load plugin libraries, exiting.\n");
    backend_t seqno = BACKEND_NONE;
    if (store_choose_backend(conf, STORE_SEQNO, &seqno) != 0)
        return fail(conf, nullptr);
    if (db_createall(conf) == -1)
        return fail(conf, "zekd: Not able to create database threads, exiting.\n");
    if (!in_mode(ZEKD_RUNMODE_UPGRADESQL) && !verifying()) {
        if (int r = qe_seqno_init(conf, seqno); r != 0)
            return fail_seqno(conf, r);
        if (refresh_plugins_start(conf) != 0)
            return fail(conf, "zekd: Not able to start plugin libraries, exiting.\n");
    }
    if (zekd_stop_requested())
        return stopped(conf);
    vbuf_t* profile = nullptr;
    dynconf3_get_string_value(conf, CONF_DBPROFILE, &profile);
    globalprofile = vbuf_length(profile) > 0 ? db_findprofile(vbuf_tostring(profile)) : nullptr;
    vbuf_destroy(profile);

    if (in_mode(ZEKD_RUNMODE_UPGRADE) || in_mode(ZEKD_RUNMODE_UPGRADESQL))
        return finish_early(conf, zekd_schema_upgrade(conf));
    if (zek_versioncheck() != 0)
        return fail(conf, nullptr);
    if (zekd_stop_requested())
        return stopped(conf);
    if (in_mode(ZEKD_RUNMODE_INITDBCONFIG))
        return finish_early(conf, dynconf_init_dbconfig(conf));
    use_zekuser_credits = static_cast<int>(dynconf3_get_long_value(conf, CONF_USE_ZEKUSER_CREDIT, 0));
    if (use_zekuser_credits && get_nodeid(conf) == 0) {
        use_zekuser_credits = 0;
        return fail(conf, "zekd: USE_ZEKUSER_CREDIT requires NODEID to be non-zero.\n");
    }
    if (int r = open_stores(conf); r != 0)
        return r;
    if (!in_mode(ZEKD_RUNMODE_SERVER))
        return finish_maintenance(conf);
    return start_server(conf);
}

}  // namespace

int run(dynconf3_t* conf)
{
    verified_file = std::string(zekdir != nullptr ? zekdir : ".") + "/server.cfg";
    int r = start(conf);
    return r == kStartStopped ? 0 : r;
}

void run_verify_verdict(int status)
{
    /* A check that ended before it ran names the file by the installation
     * directory, which is still known then. */
    if (verified_file.empty())
        verified_file = std::string(zekdir != nullptr ? zekdir : ".") + "/server.cfg";
    const char* dir = verified_file.c_str();
    if (status == 0)
        std::printf("zekd: the configuration %s is good\n", dir);
    else
        std::printf("zekd: the configuration %s is not good: the lines above say why\n", dir);
    std::fflush(stdout);
}

void cleanup2(void)
{
    server_settings_free();
    dynconf3_destroy();
    xlp_options_shutdown();
    db_clear_registrars();
    list_clear_registrars();
    periodic_clear();
    zek_free(zekdir);
    zekdir = nullptr;
    logserver_free();
    zek_free(spooldir);
    spooldir = nullptr;
    xmlCleanupParser();
    layers_release();
    set_proc_cleanup();
}

void cleanup(void)
{
    int flush = in_mode(ZEKD_RUNMODE_IMPORTXML) ||
                        (zekd.persistfiles == 0 && dynconf3_get_long_value(nullptr, CONF_NOFLUSH, 0) == 0)
                    ? 1
                    : 0;
    layers_stop(LAYER_STOP_CONNECTORS, flush);
    layers_stop(LAYER_STOP_SERVICES, flush);
    layers_stop(LAYER_STOP_STATE, flush);
    dns_shutdown();
    layers_stop(LAYER_STOP_PLUGINS, flush);
    layers_stop(LAYER_STOP_QUEUES, flush);
    /* The last credit changes go out while the credit services and the
     * database profiles are still there. */
    layers_stop(LAYER_STOP_SESSIONS, flush);
    services_stop_all();
    qe_db_shutdown();
    layers_stop(LAYER_STOP_ORPHANS, flush);
    layers_stop(LAYER_STOP_ROUTELOG, flush);
    layers_stop(LAYER_STOP_PLUGINS_RELEASE, flush);
    dns_destroy();
    pools_shutdown();
    db_destroy();
    zekthread_shutdown();
    layers_stop(LAYER_STOP_CONNECTORS_CLEAR, flush);
    layers_stop(LAYER_STOP_HELPER, flush);
    qe_seqno_shutdown();
    layers_stop(LAYER_STOP_TABLES, flush);
    shm_destroy();
    cleanup2();
    libevent_global_shutdown();
    mutex_destroy(startlock);
    startlock = nullptr;
}
