#include "daemon/run.h"

#include <csignal>

#include "base/listtype.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/periodic.h"
#include "base/threadtype.h"
#include "base/timeutil.h"
#include "base/util.h"
#include "base/version.h"
#include "daemon/proctitle.h"
#include "daemon/shm.h"
#include "daemon/zekd.h"
#include "model/logconf.h"
#include "model/spooldir.h"
#include "model/xlp.h"

mutex_t* startlock = nullptr;

namespace {

int expire_passes = 0;

/* Builds a new configuration and makes it current; on failure the old one
 * stays. */
void refresh_configuration()
{
    dynconf3_t* conf = dynconf3_new();
    if (!conf) {
        xlog(LOG_ERROR, "%s: the new configuration could not be built, keeping the old one\n", __func__);
        return;
    }
    log_setlevels(conf, loglevelfromcmd, 0);
    dynconf3_use(conf);
}

}  // namespace

void caught_signal(int signal)
{
    if (signal == SIGTERM)
        zekd_status_set(shmptr, ZEKD_STATUS_STOP);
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
    struct sigaction sa = {};
    sa.sa_handler = caught_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
}

int do_things(void)
{
    xlog(LOG_DEBUG, "do_things: Enter\n");
    xpause(1000);
    switch (zekd_status_get(shmptr)) {
    case ZEKD_STATUS_REFRESH:
    case ZEKD_STATUS_RELOAD:
        refresh_configuration();
        zekd_status_set(shmptr, ZEKD_STATUS_RUNNING);
        break;
    case ZEKD_STATUS_STOP:
        return -1;
    default:
        break;
    }
    long interval = dynconf3_get_long_value(nullptr, CONF_EXPIRE_INTERVAL, 1);
    if (++expire_passes >= interval)
        expire_passes = 0;
    logserver_flush();
    return 0;
}

int run(dynconf3_t* conf)
{
    periodic_init();
    periodic_log(nullptr, nullptr);
    startlock = mutex_create2();
    mutex_lock(startlock);
    if (zekdrunmode != ZEKD_RUNMODE_SERVER) {
        mutex_unlock(startlock);
        dynconf3_free(conf);
        return zekdrunmode == ZEKD_RUNMODE_UPGRADE || zekdrunmode == ZEKD_RUNMODE_UPGRADESQL ||
                       zekdrunmode == ZEKD_RUNMODE_INITDBCONFIG
                   ? 1
                   : 0;
    }
    zekd_status_set(shmptr, ZEKD_STATUS_RUNNING);
    char version[VERSION_BUFSIZE];
    xlog(LOG_CRITICAL, "zekd will start (version %s, %s)\n", version_get(version, ZEK_RELEASE), version_getos());
    setup_signals();
    dynconf3_use(conf);
    pipe_report_started();
    log_enable_flushlogs();
    mutex_unlock(startlock);
    xlog(LOG_CRITICAL, "zekd started\n");
    while (do_things() == 0)
        periodic_flush();
    xlog(LOG_CRITICAL, "zekd will shut down\n");
    return 0;
}

void cleanup2(void)
{
    dynconf3_destroy();
    xlp_options_shutdown();
    list_clear_registrars();
    periodic_clear();
    zek_free(zekdir);
    zekdir = nullptr;
    logserver_free();
    zek_free(spooldir);
    spooldir = nullptr;
    set_proc_cleanup();
}

void cleanup(void)
{
    zekthread_shutdown();
    shm_destroy();
    cleanup2();
    mutex_destroy(startlock);
    startlock = nullptr;
}
