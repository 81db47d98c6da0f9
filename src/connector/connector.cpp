#include "connector/connector.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unistd.h>

#include "base/hooks.h"
#include "base/mem.h"
#include "connector/ccsession.h"
#include "connector/connectorchild.h"
#include "connector/connectorgate.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/proxystate.h"

namespace {

connector_hooks_t hooks = {};

constexpr const char* kProtocolNames[PROTOCOL_COUNT] = {
    "NONE", "XLP", "HTTP", "SMTP", "UCP", "CIMD", "CIMD2", "TAP",  "SMPP", "OIS", "GSM",
    "EBE",  "cdr", "FAX",  "MM1",  "EAIF", "MM7", "PAP",   "CMG", "DLL",  "ROUTE",
};

/* The registry: records in creation order (owning them) and the name
 * index. Written only by the configuration pass. */
/* Every step of a message looks connectors up by name, on every thread;
 * the registry changes only in a configuration pass. Look-ups share the
 * lock and never wait for each other. */
struct Registry {
    std::shared_mutex lock;
    pbuf_t* connectors = nullptr;
    tree_t* tree = nullptr;
};

Registry& registry()
{
    static Registry r;
    return r;
}

template <typename T>
void release(T*& member, void (*func)(T*))
{
    if (member != nullptr)
        func(member);
    member = nullptr;
}

/* A record hung on the connector by a layer above, released by the
 * function it came with; without one it is only forgotten. */
template <typename T>
void release_owned(T*& member, void (*&func)(T*))
{
    if (member != nullptr && func != nullptr)
        func(member);
    member = nullptr;
    func = nullptr;
}

void release_text(char*& member)
{
    zek_free(member);
    member = nullptr;
}

void release_list(list_t*& list)
{
    release(list, list_destroy);
}

void release_replacements(list_t*& list)
{
    connector_clear_replacements(list);
    release_list(list);
}

void release_matcher(regexp_matcher_t*& matcher)
{
    if (matcher != nullptr) {
        matcher_destroy(matcher);
        zek_free(matcher);
    }
    matcher = nullptr;
}

void destroy_lock(mutex_t*& lock)
{
    release(lock, mutex_destroy);
}

/* The configuration-derived texts, in the order they are released. */
char* connector_t::*const kTexts[] = {
    &connector_t::address,      &connector_t::addressrange,    &connector_t::authpassword,
    &connector_t::authusername, &connector_t::copy_to,         &connector_t::gsmstore,
    &connector_t::urlhost,      &connector_t::url,             &connector_t::vasid,
    &connector_t::vaspid,       &connector_t::initstring,      &connector_t::masqkey,
    &connector_t::mimeboundary, &connector_t::modem,           &connector_t::note,
    &connector_t::parsemessage, &connector_t::quotedsubject,   &connector_t::redirect,
    &connector_t::separator,    &connector_t::failover,        &connector_t::failover_all,
    &connector_t::subaddress,   &connector_t::xauth,           &connector_t::waitfor,
    &connector_t::tz,           &connector_t::dynamic_dlr_route, &connector_t::interfaceversion_str,
    &connector_t::messageid_prefix, &connector_t::dlr_failover, &connector_t::dbprofile_name,
};

pbuf_t* connector_t::*const kArrays[] = {
    &connector_t::aah,          &connector_t::localdomains,   &connector_t::localips,
    &connector_t::plugins,      &connector_t::satpool_lookup, &connector_t::satpool_lookup_in,
    &connector_t::notifiers,    &connector_t::trusted_proxies,
};

sublist_t* connector_t::*const kSublists[] = {
    &connector_t::regexp_destaddr,   &connector_t::regexp_destaddr_in, &connector_t::regexp_keyword,
    &connector_t::regexp_message,    &connector_t::regexp_sourceaddr,  &connector_t::regexp_sourceaddr_in,
};

vbuf_t* connector_t::*const kBuffers[] = {
    &connector_t::prompt,
    &connector_t::default_protocolid,
    &connector_t::force_protocolid,
    &connector_t::route,
};

mutex_t* connector_t::*const kLocks[] = {
    &connector_t::lock,         &connector_t::flaglock,
    &connector_t::registerlock, &connector_t::mergelock,   &connector_t::queuelock,
    &connector_t::queuesizelock, &connector_t::reroutelock, &connector_t::retry_offset_lock,
    &connector_t::expire_at_lock, &connector_t::merge_in_lock,
};

void clear_addressinfo(connector_t* c)
{
    for (auto& kind : c->addressinfo)
        for (auto& address : kind)
            for (auto& info : address) {
                release_text(info.address);
                info.ton = XLP_ADDRTON_NOT_SET;
                info.npi = XLP_ADDRNPI_NOT_SET;
            }
}

/* Gives back the loaded driver's table, then closes its library. */
void drop_library(connector_t* c)
{
    if (c->dllhandle == nullptr)
        return;
    if (auto unload = connector_libraries()->unload)
        unload(c->protodriver);
    c->protodriver = &protodriver_none;
    release_owned(c->dllhandle, c->dllhandle_close);
}

void clear_library(connector_t* c)
{
    if (c->perlinfo != nullptr)
        xlog_cb(connector_logcheck, c, c->rotate_params, LOG_DEBUG2, "%s: %s clear connector->perlinfo at %p\n",
                __func__, c->name, static_cast<void*>(c->perlinfo));
    /* A script driver's table lives in its script record. */
    if (c->perlinfo != nullptr && c->dllconfig == c->perlinfo) {
        c->dllconfig = nullptr;
        if (c->dllhandle == nullptr)
            c->protodriver = &protodriver_none;
    }
    release_owned(c->perlinfo, c->perlinfo_free);
    drop_library(c);
}

void clear_driver(connector_t* c)
{
    if (auto cleanup = connector_driver_of(c->protocol)->cleanup)
        cleanup(c);
}

void clear_configuration(connector_t* c)
{
    for (auto member : kArrays)
        release(c->*member, pbuf_free);
    release_owned(c->aclblack, c->aclblack_free);
    release_owned(c->aclwhite, c->aclwhite_free);
    for (auto member : {&connector_t::replacements, &connector_t::replacements_in, &connector_t::replacements_source,
                        &connector_t::replacements_source_in})
        release_replacements(c->*member);
    release_list(c->retryscheme);
    for (auto member : kTexts)
        release_text(c->*member);
    c->satpool_create = nullptr;
    c->satpool_create_in = nullptr;
    clear_addressinfo(c);
    release(c->mapping, mapping_free);
    xlp_oh_clear(&c->oh_default);
    xlp_oh_clear(&c->oh_forced);
    release(c->throttle, throttle_destroy);
    for (auto member : kSublists)
        release(c->*member, sublist_free);
    for (auto member : {&connector_t::wap_regexp_in, &connector_t::wap_regexp_in_utf8,
                        &connector_t::valid_destaddr_in})
        release_matcher(c->*member);
    release(c->proxies, proxy_clear);
    clear_driver(c);
    clear_library(c);
    release(c->errorcode_map, map_free);
    release(c->sslinfo, sslinfo_free);
    for (auto member : kBuffers)
        release(c->*member, vbuf_destroy);
    release_owned(c->flood_filter, c->flood_filter_free);
    c->dcs_for_latin1 = 3;
    /* GSM text is in the centre's default alphabet, which SMPP names 0
     * (1 is IA5, which has no £, ¥ or €). */
    c->dcs_for_ia5 = 0;
}

void clear_instances_plugininfo(connector_t* c)
{
    if (c->instances <= 0 || c->children == nullptr)
        return;
    xlog_cb(connector_logcheck, c, c->rotate_params, LOG_DEBUG2, "%s: %s clear plugin_info for %d children\n",
            __func__, c->name, c->instances);
    for (int i = 0; i < pbuf_size(c->children); i++) {
        auto* cc = static_cast<connectorchild_t*>(pbuf_getat(c->children, i));
        if (cc != nullptr)
            connectorchild_release_plugininfo(cc);
    }
}

void clear_runtime(connector_t* c)
{
    clear_instances_plugininfo(c);
    release_owned(c->auh, c->auh_free);
    release_text(c->name);
    release(c->qstats, qstats_free);
    release_list(c->queue);
    /* The routing queue of a connector whose plug-ins hook routing; its
     * entries went with the flush of the queues. */
    release_list(c->unrouted);
    release(c->queues, tree_free);
    release(c->urlhandlers, pbuf_free);
    release(c->full_url, url_free);
    release_owned(c->merge_in_entries, c->merge_in_entries_free);
    // A listener still open when the record goes (its instances were
    // stopped without unregistering) is closed here, not leaked.
    connectorgate_free(c);
    for (int i = 0; i < c->fd.nfd; i++)
        if (c->fd.fds[i] >= 0)
            close(c->fd.fds[i]);
    fdinfo_clear(&c->fd);
    for (auto member : kLocks)
        destroy_lock(c->*member);
}

/* The name without trailing blanks. */
std::string_view lookup_name(const char* name)
{
    std::string_view v(name);
    while (!v.empty() && v.back() == ' ')
        v.remove_suffix(1);
    return v;
}

bool is_removed(connector_t* c) { return (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_REMOVED) != 0; }

/* A text set on the record for a special key, else NULL. */
const char* special_text(const vbuf_t* value, int* len)
{
    if (value == nullptr || vbuf_length(value) == 0)
        return nullptr;
    if (len != nullptr)
        *len = vbuf_length(value);
    return vbuf_tostring(value);
}

const char* default_get2(const connector_t* c, int key, int* len)
{
    if (len != nullptr)
        *len = 0;
    if (c == nullptr)
        return nullptr;
    if (key == QE_KEY_ROUTE)
        return special_text(c->route, len);
    if (key == QE_KEY_PROTOCOLID)
        return special_text(c->default_protocolid, len);
    return xlp_oh_get2(&c->oh_default, key, len);
}

const char* forced_get2(const connector_t* c, int key, int* len)
{
    if (len != nullptr)
        *len = 0;
    if (c == nullptr)
        return nullptr;
    if (key == QE_KEY_PROTOCOLID)
        return special_text(c->force_protocolid, len);
    return xlp_oh_get2(&c->oh_forced, key, len);
}

/* The protocol id text of buffer as a number, else defval. */
int protocolid_int(const vbuf_t* value, int defval)
{
    return vbuf_length(value) > 0 ? vbuf_atoi(value, defval) : defval;
}

/* The entry's integer option; INT_MIN when absent. */
int qe_int(const QE* qe, int key)
{
    return qe != nullptr ? qe_option_getint(qe, key, INT_MIN) : INT_MIN;
}

}  // namespace

void connector_install_hooks(const connector_hooks_t* h) { hooks_install(hooks, h); }

const connector_hooks_t* connector_get_hooks(void) { return &hooks; }

const connector_users_t* connector_users(void) { return hooks_record_or_empty(hooks.users); }
const connector_groups_t* connector_groups(void) { return hooks_record_or_empty(hooks.groups); }
const connector_plugins_t* connector_plugins(void) { return hooks_record_or_empty(hooks.plugins); }
const connector_modem_t* connector_modem(void) { return hooks_record_or_empty(hooks.modem); }
const connector_libraries_t* connector_libraries(void) { return hooks_record_or_empty(hooks.libraries); }
const connector_internet_t* connector_internet(void) { return hooks_record_or_empty(hooks.internet); }
const connector_proxy_t* connector_proxy(void) { return hooks_record_or_empty(hooks.proxy); }
const connector_notifier_t* connector_notifier(void) { return hooks_record_or_empty(hooks.notifier); }

const connector_driver_t* connector_driver_of(int protocol)
{
    bool known = protocol >= 0 && protocol < PROTOCOL_COUNT;
    return hooks_record_or_empty(known ? hooks.driver[protocol] : nullptr);
}


const protodriver_t protodriver_none = {};

const char* connector_getprotocolstr(int protocol)
{
    return protocol >= 0 && protocol < PROTOCOL_COUNT ? kProtocolNames[protocol] : nullptr;
}

const char* connector_getstatestr(int state)
{
    switch (state) {
    case 1:
        return "CONN";
    case 2:
        return "IDLE";
    case 3:
        return "ERROR";
    case 4:
        return "DEAD";
    case 8:
        return "BOUND";
    default:
        return "";
    }
}

const char* connector_gettypestr(int type)
{
    switch (type) {
    case CONNECTOR_TYPE_INCOMING:
        return "IN";
    case CONNECTOR_TYPE_OUTGOING:
        return "OUT";
    default:
        return "UNK";
    }
}

connector_t* connector_create(const char* name)
{
    if (name == nullptr)
        return nullptr;
    auto* c = static_cast<connector_t*>(zek_calloc(1, sizeof(connector_t)));
    c->name = xstrdup(name);
    c->conntype = CONNECTOR_CONNTYPE_TCP;
    ZEK_RELAXED_STORE(c->loglevel, ZEK_RELAXED_LOAD(cc_loglevel));
    /* No queue limit until a configuration sets one: a connector made
     * outside a configuration pass must not count as full. */
    c->maxqueuesize = -1;
    c->maxqueuesize_soft = -1;
    c->queue = list_create2(LISTTYPE_AVL, queuecompare, PBUF_NOTOWNED, __func__);
    for (auto member : kLocks)
        c->*member = mutex_create2();
    /* Every entry queued or taken looks its list up under it, briefly. */
    mutex_destroy(c->queuelock);
    c->queuelock = mutex_create_spinlock2("connector queues");
    c->sessions_lock = mutex_create2();
    c->sessions = tcmapnew();
    c->protodriver = &protodriver_none;
    c->qstats = qstats_create();
    c->parts = tree_create(PBUF_NOTOWNED);
    c->queues = tree_create(PBUF_NOTOWNED);
    c->rotate_params = static_cast<rotate_params_t*>(zek_calloc(1, sizeof(rotate_params_t)));
    xlp_oh_init(&c->oh_default, 8);
    xlp_oh_init(&c->oh_forced, 8);
    clear_addressinfo(c);
    c->dummychild = connectorchild_create(c, -1);
    xlog_cb(connector_logcheck, c, c->rotate_params, LOG_DEBUG2, "%s: %s queue at %p\n", __func__, c->name,
            static_cast<void*>(c->queue));
    c->fd.nfd = 0;
    c->fd.fds = nullptr;
    return c;
}

void connector_clear(connector_t* connector, int everything)
{
    if (connector == nullptr)
        return;
    xlog_cb(connector_logcheck, connector, connector->rotate_params, LOG_DEBUG, "%s: %s enter\n", __func__,
            connector->name);
    clear_configuration(connector);
    if (everything)
        clear_runtime(connector);
}

void connector_unload_plugins(connector_t* connector)
{
    if (connector == nullptr)
        return;
    bool done = false;
    if (connector->protodriver->shutdown != nullptr) {
        connector->protodriver->shutdown(connector);
        done = true;
    }
    if (connector->dllhandle != nullptr) {
        connector->dllconfig = nullptr;
        drop_library(connector);
        done = true;
    }
    if (done)
        xlog_cb(connector_logcheck, connector, connector->rotate_params, LOG_DEBUG2, "%s: %s done\n", __func__,
                connector->name);
}

void connector_free(connector_t* connector)
{
    if (connector == nullptr)
        return;
    /* A thread in a pass of requests may still hold it for a wake-up. */
    connector_forget_wakes(connector);
    connector_unload_plugins(connector);
    /* Instances read their connector while they are released. */
    connector_children_free(connector);
    release(connector->dummychild, connectorchild_destroy);
    connector_clear(connector, 1);
    release(connector->parts, tree_free);
    connector_sessions_free(connector);
    xlp_oh_destroy(&connector->oh_default);
    xlp_oh_destroy(&connector->oh_forced);
    zek_free(connector->rotate_params);
    zek_free(connector);
}

int connector_driver_setup(connector_t* connector)
{
    if (connector == nullptr)
        return -1;
    auto setup = connector_driver_of(connector->protocol)->setup;
    return setup != nullptr ? setup(connector) : 0;
}

protodriver_t* protodriver_create(void)
{
    return static_cast<protodriver_t*>(zek_calloc(1, sizeof(protodriver_t)));
}

void protodriver_free(protodriver_t* driver) { zek_free(driver); }

void replace_destroy(replace_t* replace)
{
    if (replace == nullptr)
        return;
    vbuf_freeptr(&replace->oldstr);
    vbuf_freeptr(&replace->newstr);
    zek_free(replace);
}

void connector_clear_replacements(list_t* list)
{
    if (list == nullptr)
        return;
    while (void* item = list_extractfirst(list))
        replace_destroy(static_cast<replace_t*>(item));
}

void connector_reset_flags(connector_t* connector)
{
    if (connector == nullptr)
        return;
    mutex_guard guard(connector->flaglock);
    ZEK_RELEASE_STORE(connector->flags, CONNECTOR_FLAGS_START | (connector->flags & CONNECTOR_FLAGBIT_HOLD));
    ZEK_RELEASE_STORE(connector->flags2, CONNECTOR_FLAGS2_START | (connector->flags2 & CONNECTOR_FLAGBIT_FORCED_CLOSE));
    ZEK_RELEASE_STORE(connector->flags3, CONNECTOR_FLAGS3_START | (connector->flags3 & CONNECTOR_FLAGBIT_CSM));
}

int connector_add(connector_t* connector)
{
    if (connector == nullptr || connector->name == nullptr)
        return -1;
    Registry& r = registry();
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, connector->name);
    {
        std::unique_lock<std::shared_mutex> hold(r.lock);
        if (r.connectors == nullptr) {
            r.connectors = pbuf_create(16, 0, [](void* c) { connector_free(static_cast<connector_t*>(c)); });
            r.tree = tree_create(PBUF_NOTOWNED);
        }
        pbuf_append(r.connectors, connector);
        tree_setvalue(r.tree, &key, connector);
    }
    vbuf_freeptr(&key);
    return 0;
}

connector_t* connector_getbyname2(const char* name, int find_gone)
{
    if (name == nullptr)
        return nullptr;
    std::string_view wanted = lookup_name(name);
    /* A name of usual length is looked up from this frame. */
    char storage[128];
    vbuf_t key;
    vbuf_initbuf(&key, storage, sizeof storage);
    vbuf_append2(&key, wanted.data(), static_cast<int>(wanted.size()));
    Registry& r = registry();
    connector_t* c = nullptr;
    {
        std::shared_lock<std::shared_mutex> hold(r.lock);
        c = static_cast<connector_t*>(tree_getvalue(r.tree, &key));
    }
    vbuf_freeptr(&key);
    if (c != nullptr && !find_gone && is_removed(c))
        return nullptr;
    return c;
}

connector_t* connector_getbyname(const char* name) { return connector_getbyname2(name, 0); }

void connector_foreach(void (*func)(connector_t* connector, void* arg), void* arg)
{
    if (func == nullptr)
        return;
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> hold(r.lock);
    for (int i = 0; i < pbuf_size(r.connectors); i++) {
        auto* c = static_cast<connector_t*>(pbuf_getat(r.connectors, i));
        if (c != nullptr)
            func(c, arg);
    }
}

void connector_registry_clear(void)
{
    Registry& r = registry();
    pbuf_t* connectors = nullptr;
    tree_t* tree = nullptr;
    {
        std::unique_lock<std::shared_mutex> hold(r.lock);
        connectors = r.connectors;
        tree = r.tree;
        r.connectors = nullptr;
        r.tree = nullptr;
    }
    tree_free(tree);
    pbuf_free(connectors);
}

const char* connector_option_get2(const connector_t* c, int key, int* len) { return default_get2(c, key, len); }

const char* connector_option_get(const connector_t* c, int key) { return default_get2(c, key, nullptr); }

const char* connector_option_getnonnull(const connector_t* c, int key)
{
    const char* v = default_get2(c, key, nullptr);
    return v != nullptr ? v : "";
}

int connector_option_getint(const connector_t* c, int key, int defval)
{
    if (c == nullptr)
        return defval;
    if (key == QE_KEY_VP)
        return c->default_vp != INT_MIN ? c->default_vp : defval;
    if (key == QE_KEY_PROTOCOLID)
        return protocolid_int(c->default_protocolid, defval);
    return xlp_oh_getint(&c->oh_default, key, defval);
}

const char* connector_foption_get2(const connector_t* c, int key, int* len) { return forced_get2(c, key, len); }

const char* connector_foption_get(const connector_t* c, int key) { return forced_get2(c, key, nullptr); }

const char* connector_foption_getnonnull(const connector_t* c, int key)
{
    const char* v = forced_get2(c, key, nullptr);
    return v != nullptr ? v : "";
}

int connector_foption_getint(const connector_t* c, int key, int defval)
{
    if (c == nullptr)
        return defval;
    if (key == QE_KEY_VP)
        return c->force_vp != INT_MIN ? c->force_vp : defval;
    if (key == QE_KEY_PROTOCOLID)
        return protocolid_int(c->force_protocolid, defval);
    return xlp_oh_getint(&c->oh_forced, key, defval);
}

const char* connector_qeoption_get2(const connector_t* c, const QE* qe, int key, int* len)
{
    if (len != nullptr)
        *len = 0;
    if (c == nullptr)
        return nullptr;
    const char* v = qe != nullptr ? qe_option_get2(qe, key, len) : nullptr;
    return v != nullptr ? v : xlp_oh_get2(&c->oh_default, key, len);
}

const char* connector_qeoption_get(const connector_t* c, const QE* qe, int key)
{
    return connector_qeoption_get2(c, qe, key, nullptr);
}

const char* connector_fqeoption_get2(const connector_t* c, const QE* qe, int key, int* len)
{
    if (len != nullptr)
        *len = 0;
    if (c == nullptr)
        return nullptr;
    const char* v = forced_get2(c, key, len);
    if (v == nullptr && qe != nullptr)
        v = qe_option_get2(qe, key, len);
    return v != nullptr ? v : default_get2(c, key, len);
}

const char* connector_fqeoption_get(const connector_t* c, const QE* qe, int key)
{
    return connector_fqeoption_get2(c, qe, key, nullptr);
}

int connector_fqeoption_getint(const connector_t* c, const QE* qe, int key, int defval)
{
    if (c == nullptr)
        return defval;
    int v = connector_foption_getint(c, key, INT_MIN);
    if (v == INT_MIN)
        v = qe_int(qe, key);
    if (v == INT_MIN)
        v = connector_option_getint(c, key, INT_MIN);
    return v != INT_MIN ? v : defval;
}

void connector_option_add(connector_t* c, int key, const char* text)
{
    if (c != nullptr)
        xlp_option_add(&c->oh_default, key, text);
}

void connector_option_addint(connector_t* c, int key, int value)
{
    if (c != nullptr)
        xlp_option_addint(&c->oh_default, key, value);
}

void connector_option_delete(connector_t* c, int key)
{
    if (c != nullptr)
        xlp_option_delete(&c->oh_default, key);
}

void connector_foption_add(connector_t* c, int key, const char* text)
{
    if (c != nullptr)
        xlp_option_add(&c->oh_forced, key, text);
}

void connector_foption_addint(connector_t* c, int key, int value)
{
    if (c != nullptr)
        xlp_option_addint(&c->oh_forced, key, value);
}

void connector_foption_delete(connector_t* c, int key)
{
    if (c != nullptr)
        xlp_option_delete(&c->oh_forced, key);
}

connectorinfo_t* connectorinfo_create(connectorchild_t* cc)
{
    if (cc == nullptr || cc->connector == nullptr)
        return nullptr;
    connector_t* c = cc->connector;
    auto* ci = static_cast<connectorinfo_t*>(zek_calloc(1, sizeof(connectorinfo_t)));
    ci->instance = cc->instance;
    ci->loglevel = connector_get_loglevels(c, nullptr);
    ci->name = xstrdup(c->name);
    vbuf_init0(&ci->username);
    vbuf_init0(&ci->password);
    vbuf_append(&ci->username, xlp_oh_get(&c->oh_default, QE_KEY_USERNAME));
    vbuf_append(&ci->password, xlp_oh_get(&c->oh_default, QE_KEY_PASSWORD));
    return ci;
}

void connectorinfo_free(connectorinfo_t* ci)
{
    if (ci == nullptr)
        return;
    zek_free(ci->name);
    vbuf_freeptr(&ci->username);
    vbuf_freeptr(&ci->password);
    zek_free(ci);
}

int connectorinfo_logcheck(const connectorinfo_t* ci, int flags)
{
    return ci != nullptr && ci->loglevel < (flags & LOGLEVEL_MASK) ? 0 : 1;
}
