/*
 * Carries a configuration from file to running state. A refresh builds a new one, refuses it early
 * when it would drop every connector, then pauses the instances, updates plug-ins, pools and
 * connectors, sets the server-wide values, reloads the databases and resumes. Start-up makes its
 * connectors through update_connectors beforehand, so its server_refresh call only sets values and
 * starts threads. Work of other layers is reached by walking the layers' refresh points with a
 * shared argument record. The new configuration becomes current only when the result is 0.
 */
#include "daemon/refresh.h"

#include <atomic>

#include "base/charset.h"
#include "base/hooks.h"
#include "base/log.h"
#include "base/pbuf.h"
#include "base/profiling.h"
#include "daemon/lifecycle.h"
#include "daemon/zekdrecord.h"
#include "db/db.h"
#include "db/dbconfig.h"
#include "model/conffile.h"
#include "model/logconf.h"

server_settings_t server_settings = {};

namespace {

/* Two refreshes never run at once: the second would try to pause the
 * thread running the first. */
std::atomic<bool> refresh_running{false};

// Zeroed until refresh_hooks_install runs, so a hook must be tested for null before it is called.
refresh_hooks_t hooks = {};

int setting(dynconf3_t* conf, conf_name_t key, long defval)
{
    return static_cast<int>(dynconf3_get_long_value(conf, key, defval));
}

/* A text setting, defval when absent or empty. */
void text_setting(dynconf3_t* conf, conf_name_t key, const char* defval, vbuf_t* out)
{
    vbuf_t* value = nullptr;
    dynconf3_get_string_value(conf, key, &value);
    // The old text is released before the new one is built, so repeated refreshes do not pile up
    // memory. The target must therefore be zeroed or hold a valid buffer, which the
    // zero-initialised server_settings ensures for the first call.
    vbuf_freeptr(out);
    vbuf_init0(out);
    vbuf_append(out, vbuf_length(value) > 0 ? vbuf_tostring(value) : defval);
    vbuf_destroy(value);
}

/* Steps 2.1 to 2.4: levels, close, pause and the connector pass; 0 or
 * the failure. */
int pause_and_update(dynconf3_t* conf, int closeall, connectorchild_t* initiator, pbuf_t** instances)
{
    layer_args_t args = {};
    args.conf = conf;
    args.initiator = initiator;
    args.instances = instances;
    // Levels given on the command line outrank the configured ones, on a refresh as well.
    if (!zekd.loglevelfromcmd)
        log_setlevels(conf, 0, 0);
    // Sessions are closed before the pause. The result of the close walk is not used; only the
    // pause decides whether the update goes on.
    if (closeall) {
        xlog(LOG_DEBUG, "%s: close all\n", "server_refresh");
        layers_refresh(LAYER_REFRESH_CLOSE, &args);
        xlog(LOG_DEBUG, "%s: all closed\n", "server_refresh");
    }
    // Leaving here means no connector has been touched yet; apply still resumes whatever was
    // paused.
    if (int rc = layers_refresh(LAYER_REFRESH_PAUSE, &args); rc != 0)
        return rc;
    xlog(LOG_DEBUG, "%s: re-create all\n", "server_refresh");
    return update_connectors(conf, 1, 0, 1);
}

/* Steps 3 to 10: what every applied configuration sets. */
void apply_settings(dynconf3_t* conf, int first)
{
    layer_args_t args = {};
    args.conf = conf;
    args.first = first;
    log_update_rotate_values(conf);
    text_setting(conf, CONF_SERVERNAME, "ZEK", &server_settings.servername);
    layers_refresh(LAYER_REFRESH_ROUTES, &args);
    layers_refresh(LAYER_REFRESH_REROUTE, &args);
    layers_refresh(LAYER_REFRESH_LISTS, &args);
    server_settings.maxtotalqueuesize = setting(conf, CONF_MAXTOTALQUEUESIZE, -1);
    server_settings.maxtotalqueuesize_soft = setting(conf, CONF_MAXTOTALQUEUESIZE_SOFT, -1);
    layers_refresh(LAYER_REFRESH_FILTERS, &args);
    server_settings.disable_credits = setting(conf, CONF_DISABLE_CREDITS, 0);
    if (server_settings.disable_credits)
        xlog(LOG_DEBUG, "%s: disabling user credits\n", "server_refresh");
    text_setting(conf, CONF_DEFAULT_CHARGE, "0.0001", &server_settings.default_charge);
    server_settings.no_expire = setting(conf, CONF_NOEXPIRE, 0);
    server_settings.refresh_sleep = setting(conf, CONF_REFRESH_SLEEP, 0);
    // The default depends on the log level: without the key, a level below LOG_DEBUG gives -1,
    // which turns profiling off, while LOG_DEBUG or above gives 0, which turns it on. A configured
    // 0.5 turns it on at either level.
    double threshold = dynconf3_get_float_value(conf, CONF_PROFILING_THRESHOLD, xloglevel < LOG_DEBUG ? -1 : 0);
    profiling_threshold = static_cast<float>(threshold);
    xlog(LOG_DEBUG2, "%s: using profiling threshold %.06f\n", "server_refresh", threshold);
    ZEK_RELAXED_STORE(profiling_enabled, threshold >= 0 ? 1 : 0);
    layers_refresh(LAYER_REFRESH_ACCESS, &args);
}

// Shared by start-up and refresh. Start-up skips the pause, the database reload and the resume, so
// its result is 0.
int apply(dynconf3_t* conf, int first, int closeall, connectorchild_t* initiator)
{
    xlog(LOG_INFO, "%s: started\n", "server_refresh");
    logserver_initvalues(conf);
    pbuf_t* instances = nullptr;
    layer_args_t args = {};
    args.conf = conf;
    args.initiator = initiator;
    // The pause and resume walks get the address of the same pointer, so what the first stores
    // there reaches the second. It may be freed only after the resume.
    args.instances = &instances;
    int rc = first ? 0 : pause_and_update(conf, closeall, initiator, &instances);
    if (rc == 0)
        apply_settings(conf, first);
    if (!first) {
        /* A rejected configuration's database settings are not taken. */
        if (rc == 0)
            db_reloadall(conf);
        xlog(LOG_DEBUG, "%s: unlock all\n", "server_refresh");
        // Runs after a failure too; otherwise a rejected configuration would leave its instances
        // paused.
        layers_refresh(LAYER_REFRESH_RESUME, &args);
    }
    pbuf_free(instances);
    xlog(LOG_DEBUG2, "%s: starting any new connector threads\n", "server_refresh");
    layers_refresh(LAYER_REFRESH_THREADS, &args);
    xlog(LOG_INFO, "%s: done, return %d\n", "server_refresh", rc);
    return rc;
}

// Callback for the section walks; arg must point to the int that holds the running count.
void count_section(const char*, conf_section_t*, void* arg) { ++*static_cast<int*>(arg); }

/* The connector sections of conf. */
int connector_sections(dynconf3_t* conf)
{
    int n = 0;
    dynconf3_foreach_section(conf, CONF_SECTION_CONNECTOR, count_section, &n);
    return n;
}

/* The connector sections of the configuration in use. */
int running_connector_sections()
{
    int n = 0;
    dynconf3_foreach_section_type(
        [](const char* name, conf_section_t* section, void* arg) {
            // This walk wraps the caller's pointer in a record that also carries the section type,
            // so the counter has to be taken out of it before count_section can use it.
            auto* typearg = static_cast<dynconf3_foreach_section_type_t*>(arg);
            if (typearg->section_no == CONF_SECTION_CONNECTOR)
                count_section(name, section, typearg->arg);
        },
        &n);
    return n;
}

/* Whether conf has sections of that kind (named by keyword) that no
 * layer of this program reads: it lacks their code, and a critical line
 * says why the configuration is refused. */
bool unread(dynconf3_t* conf, conf_section_no_t section_no, const char* keyword)
{
    int n = 0;
    dynconf3_foreach_section(conf, section_no, count_section, &n);
    // A kind with no sections passes even when no layer reads it; a single section without a
    // reader is enough to refuse.
    if (n == 0 || layers_read_section(section_no))
        return false;
    xlog(LOG_CRITICAL, "zekd: %s sections are refused: this program has no code for them\n", keyword);
    return true;
}

/* One configuration point of the layers, refused first when conf has
 * sections (of section_no) that no layer reads. */
int configure(layer_refresh_t point, const layer_args_t* args, conf_section_no_t section_no, const char* keyword)
{
    // The refusal is -1 because the callers for plug-in creation and pools test for exactly that
    // value.
    if (unread(args->conf, section_no, keyword))
        return -1;
    return layers_refresh(point, args);
}

layer_args_t configuring(dynconf3_t* conf, int init_db)
{
    layer_args_t args = {};
    args.conf = conf;
    args.init_db = init_db;
    return args;
}

}  // namespace

int refresh_plugins_create(dynconf3_t* conf)
{
    layer_args_t args = configuring(conf, 0);
    return configure(LAYER_REFRESH_PLUGINS, &args, CONF_SECTION_PLUGIN, "PLUGIN");
}

// Kept apart from creation because start-up opens the databases and the message-id sequence
// between the two steps.
int refresh_plugins_start(dynconf3_t* conf)
{
    layer_args_t args = configuring(conf, 0);
    return configure(LAYER_REFRESH_PLUGINS_START, &args, CONF_SECTION_PLUGIN, "PLUGIN");
}

int refresh_satpools_create(dynconf3_t* conf, int init_db)
{
    layer_args_t args = configuring(conf, init_db);
    return configure(LAYER_REFRESH_POOLS, &args, CONF_SECTION_SATPOOL, "SATPOOL");
}

int server_refresh(dynconf3_t* conf, int first, int closeall, connectorchild_t* initiator)
{
    // Start-up needs no guard and passes on neither closeall nor the initiator, as nothing is
    // paused or closed then.
    if (first)
        return apply(conf, 1, 0, nullptr);
    // exchange returns the previous value: the first caller sees false and goes on, a second sees
    // true and leaves without clearing the flag, which belongs to the first.
    if (refresh_running.exchange(true)) {
        xlog(LOG_WARNING, "%s: a refresh is already running, not starting another\n", __func__);
        return REFRESH_BUSY;
    }
    int rc = apply(conf, 0, closeall, initiator);
    // Cleared whatever apply returned; if a path skipped this, every later refresh would get
    // REFRESH_BUSY.
    refresh_running.store(false);
    return rc;
}

// Passed as a callback by update_connectors. Plug-ins come first, then pools, then connectors, and
// the first failure ends the sequence with a non-zero result, which on a refresh makes apply skip
// the settings.
int update_connectors_and_deps(dynconf3_t* conf, int update, int testonly, int init_db)
{
    if (refresh_plugins_create(conf) == -1) {
        xlog(LOG_CRITICAL, "zekd: Not able to load plugin libraries.\n");
        return 14;
    }
    if (refresh_plugins_start(conf) != 0) {
        xlog(LOG_CRITICAL, "zekd: Not able to start plugin libraries, exiting.\n");
        return 1;
    }
    if (refresh_satpools_create(conf, init_db) == -1) {
        xlog(LOG_CRITICAL, "zekd: Not able to create satpools..\n");
        return 14;
    }
    // Both kinds are checked before deciding, so that a configuration with both gets both critical
    // lines; joining the calls with || would stop after the first.
    bool connectors = unread(conf, CONF_SECTION_CONNECTOR, "CONNECTOR");
    bool groups = unread(conf, CONF_SECTION_CONNECTORGROUP, "CONNECTORGROUP");
    if (connectors || groups)
        return -1;
    layer_args_t args = configuring(conf, init_db);
    args.update = update;
    args.testonly = testonly;
    return layers_refresh(LAYER_REFRESH_CONNECTORS, &args);
}

int update_connectors(dynconf3_t* conf, int update, int testonly, int init_db)
{
    // These two settings are taken here and not in apply_settings, because start-up creates its
    // connectors before it calls server_refresh.
    server_settings.default_charcode_text = setting(conf, CONF_DEFAULT_CHARCODE_TEXT, 0);
    xlog(LOG_DEBUG, "%s: using internal charcode %d (%s)\n", __func__, server_settings.default_charcode_text,
         charset_name(server_settings.default_charcode_text));
    // Reduced to 0 or 1: a configured 5 gives 1, and -2 gives 0.
    server_settings.connector_log_names = setting(conf, CONF_CONNECTORLOG_NAMES, 0) > 0 ? 1 : 0;
    return dynconf_update_connectors(conf, update, testonly, init_db, update_connectors_and_deps);
}

int zekd_refresh(int closeall, connectorchild_t* initiator)
{
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    dynconf3_t* conf = dynconf3_new();
    // Stays 1 when no configuration could be built or the connector check refuses it. Going from
    // three connectors to none is refused; from three to one, or from none to none, is not.
    int rc = 1;
    if (conf == nullptr) {
        xlog(LOG_ERROR, "%s: the new configuration could not be built, keeping the old one\n", __func__);
    } else if (connector_sections(conf) == 0 && running_connector_sections() > 0) {
        /* An empty or truncated file would otherwise close every
         * connector and drop their sessions. */
        xlog(LOG_ERROR, "%s: the new configuration has no connector while connectors run, keeping the old one\n",
             __func__);
        dynconf3_free(conf);
    } else {
        /* Sections kept in the database join only later, when the
         * connectors are made. */
        if (dynconf3_get_long_value(conf, CONF_DBCONFIG, 0) == 0)
            dynconf3_warn_unknown_targets(conf);
        rc = server_refresh(conf, 0, closeall, initiator);
        // Any non-zero result, REFRESH_BUSY included, leaves conf owned here, so it is freed; on
        // success dynconf3_use takes it instead.
        if (rc != 0)
            dynconf3_free(conf);
        else
            dynconf3_use(conf);
    }
    // Read after the refresh, so a threshold just applied already decides whether this refresh is
    // reported.
    if (ZEK_RELAXED_LOAD(profiling_enabled)) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, closeall ? "refreshing" : "reloading");
        vbuf_append(&text, " the configuration");
        // The name is added only with both an initiator and an installed hook. A reload then reads
        // "reloading the configuration on behalf of" and the name.
        if (initiator != nullptr && hooks.instance_name != nullptr) {
            vbuf_append(&text, " on behalf of ");
            vbuf_append(&text, hooks.instance_name(initiator));
        }
        profiling_complete(&prof, &text);
        vbuf_freeptr(&text);
    }
    profiling_release(&prof);
    return rc;
}

void refresh_hooks_install(const refresh_hooks_t* table) { hooks_install(hooks, table); }

const refresh_hooks_t* refresh_get_hooks(void) { return &hooks; }

// Only these two settings hold allocated text. cleanup gets here after the layers' stop points,
// when the texts are no longer needed.
void server_settings_free(void)
{
    vbuf_freeptr(&server_settings.servername);
    vbuf_freeptr(&server_settings.default_charge);
}
