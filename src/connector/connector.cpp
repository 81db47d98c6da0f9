/*
 * Builds, empties and frees connector records. connector_create returns a record with its locks,
 * queues and session table in place and no driver loaded. connector_clear either drops just what
 * configuration set, leaving a record that can be configured again, or also takes down the queues,
 * descriptors and locks. connector_free runs the whole teardown, in which order matters: the
 * driver shuts down while its library is loaded, and instances go while their connector is still
 * whole. The member tables near the top drive the clearing, so a new member of those kinds has to
 * be entered there to be released.
 */
#include "connector/connector.h"

#include <cstring>
#include <unistd.h>

#include "base/mem.h"
#include "connector/ccsession.h"
#include "connector/connectorchild.h"
#include "connector/connectorgate.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/proxystate.h"

namespace {

// The member is taken by reference and set to NULL, so clearing the same connector again finds
// nothing left to free.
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
    // The function is forgotten together with its record, so it cannot be applied later to a
    // record that came from elsewhere.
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
    // The contents are cleared first, while the list through which they are reached still exists.
    connector_clear_replacements(list);
    release_list(list);
}

void release_matcher(regexp_matcher_t*& matcher)
{
    if (matcher != nullptr) {
        // Two steps, since the struct is freed separately after matcher_destroy; the
        // single-function release above does not fit.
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

// Arrays freed with pbuf_free by clear_configuration. An array that needs another release
// function, or that must survive a configuration clear, does not belong here.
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

// connector_create makes these locks and clear_runtime destroys them from the same table, so the
// two stay matched. sessions_lock is left out because connector_sessions_free still needs it after
// connector_clear and destroys it itself.
mutex_t* connector_t::*const kLocks[] = {
    &connector_t::lock,         &connector_t::flaglock,
    &connector_t::registerlock, &connector_t::mergelock,   &connector_t::queuelock,
    &connector_t::queuesizelock, &connector_t::reroutelock, &connector_t::retry_offset_lock,
    &connector_t::expire_at_lock, &connector_t::merge_in_lock,
};

// Also used by connector_create on the zero-filled record, to give ton and npi their NOT_SET
// values; the texts are still NULL then.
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
    // Set before the library is closed, so that the connector does not keep pointing at a driver
    // table from a closed library. protodriver_none stands in rather than NULL because callers
    // read members through this pointer unchecked.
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
        // dllconfig is only a second pointer to the script record here. It is forgotten, and the
        // record is freed once, through perlinfo below.
        c->dllconfig = nullptr;
        // With a library loaded as well, the table is left for drop_library, which has to hand it
        // to the unload hook first.
        if (c->dllhandle == nullptr)
            c->protodriver = &protodriver_none;
    }
    release_owned(c->perlinfo, c->perlinfo_free);
    drop_library(c);
}

void clear_driver(connector_t* c)
{
    // The driver is looked up by protocol, not through c->protodriver, which
    // connector_unload_plugins may already have reset to protodriver_none.
    if (auto cleanup = connector_driver_of(c->protocol)->cleanup)
        cleanup(c);
}

// Returns the configured members to an unset state but leaves name, queues, locks and instances
// alone, so the record can stay in use. Most members are set to NULL as they are released, which
// makes a repeated call harmless for them.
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
    // These two pointers are only forgotten; nothing is freed through them here.
    c->satpool_create = nullptr;
    c->satpool_create_in = nullptr;
    clear_addressinfo(c);
    release(c->mapping, mapping_free);
    // Cleared but not destroyed, since the record may be configured again; connector_free destroys
    // both for good.
    xlp_oh_clear(&c->oh_default);
    xlp_oh_clear(&c->oh_forced);
    release(c->throttle, throttle_destroy);
    for (auto member : kSublists)
        release(c->*member, sublist_free);
    for (auto member : {&connector_t::wap_regexp_in, &connector_t::wap_regexp_in_utf8,
                        &connector_t::valid_destaddr_in})
        release_matcher(c->*member);
    release(c->proxies, proxy_clear);
    // The driver's cleanup runs before clear_library, while the script record and the library are
    // still there for it to use.
    clear_driver(c);
    clear_library(c);
    release(c->errorcode_map, map_free);
    release(c->sslinfo, sslinfo_free);
    for (auto member : kBuffers)
        release(c->*member, vbuf_destroy);
    release_owned(c->flood_filter, c->flood_filter_free);
    // Goes back to 3 rather than 0, because the record can live on after a clear that keeps the
    // runtime part.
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
    // c->instances only decides whether to look at all. The loop goes by the real size of the
    // array and skips empty slots.
    for (int i = 0; i < pbuf_size(c->children); i++) {
        auto* cc = static_cast<connectorchild_t*>(pbuf_getat(c->children, i));
        if (cc != nullptr)
            connectorchild_release_plugininfo(cc);
    }
}

// Takes down what a configuration clear leaves alone. Afterwards the connector has no name, queues
// or locks, so it is fit only for the remaining steps of connector_free.
void clear_runtime(connector_t* c)
{
    // Comes before the name is released, because its log line prints c->name.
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
    // Negative entries hold no open descriptor and are skipped. The loop has to finish before
    // fdinfo_clear, as it reads the array that belongs to c->fd.
    for (int i = 0; i < c->fd.nfd; i++)
        if (c->fd.fds[i] >= 0)
            close(c->fd.fds[i]);
    fdinfo_clear(&c->fd);
    // The locks go last, after the members they guard.
    for (auto member : kLocks)
        destroy_lock(c->*member);
}

}  // namespace

connector_t* connector_create(const char* name)
{
    if (name == nullptr)
        return nullptr;
    // Zero-filled, so members not set below start as NULL or 0, which the release helpers take as
    // nothing to free.
    auto* c = static_cast<connector_t*>(zek_calloc(1, sizeof(connector_t)));
    c->name = xstrdup(name);
    c->conntype = CONNECTOR_CONNTYPE_TCP;
    ZEK_RELAXED_STORE(c->loglevel, ZEK_RELAXED_LOAD(cc_loglevel));
    /* No queue limit until a configuration sets one: a connector made
     * outside a configuration pass must not count as full. */
    c->maxqueuesize = -1;
    c->maxqueuesize_soft = -1;
    // The list does not own its entries, so releasing it later does not free them; they have to be
    // flushed separately.
    c->queue = list_create2(LISTTYPE_AVL, queuecompare, PBUF_NOTOWNED, __func__);
    for (auto member : kLocks)
        c->*member = mutex_create2();
    /* Every entry queued or taken looks its list up under it, briefly. */
    mutex_destroy(c->queuelock);
    // The loop above already made an ordinary mutex for this member, which is why it is destroyed
    // first. clear_runtime later destroys the spinlock through the same kLocks entry.
    c->queuelock = mutex_create_spinlock2("connector queues");
    c->sessions_lock = mutex_create2();
    c->sessions = tcmapnew();
    // Must not be NULL: connector_unload_plugins reads its shutdown member without checking the
    // pointer.
    c->protodriver = &protodriver_none;
    c->qstats = qstats_create();
    c->parts = tree_create(PBUF_NOTOWNED);
    c->queues = tree_create(PBUF_NOTOWNED);
    c->rotate_params = static_cast<rotate_params_t*>(zek_calloc(1, sizeof(rotate_params_t)));
    xlp_oh_init(&c->oh_default, 8);
    xlp_oh_init(&c->oh_forced, 8);
    clear_addressinfo(c);
    // Created late, so that the connector passed in already has its locks, queues and tables.
    // Index -1 keeps it apart from the numbered instances, which start at 0.
    c->dummychild = connectorchild_create(c, -1);
    xlog_cb(connector_logcheck, c, c->rotate_params, LOG_DEBUG2, "%s: %s queue at %p\n", __func__, c->name,
            static_cast<void*>(c->queue));
    c->fd.nfd = 0;
    c->fd.fds = nullptr;
    return c;
}

// With everything 0 only the configuration is dropped and the connector remains usable. A non-zero
// value also removes its runtime part, as connector_free does. The order is fixed, because the
// configuration step still logs the name that the runtime step frees.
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
    // The driver's shutdown runs while its library is still loaded, since its code may live there.
    // A script driver has no dllhandle, so its table and record stay until clear_library.
    if (connector->protodriver->shutdown != nullptr) {
        connector->protodriver->shutdown(connector);
        done = true;
    }
    if (connector->dllhandle != nullptr) {
        connector->dllconfig = nullptr;
        drop_library(connector);
        done = true;
    }
    // Logged only if a driver was shut down or a library was dropped, so a connector with neither
    // stays quiet.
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
    // The stand-by instance goes after the numbered ones but before connector_clear, while the
    // connector's name and locks still exist.
    release(connector->dummychild, connectorchild_destroy);
    connector_clear(connector, 1);
    release(connector->parts, tree_free);
    // Safe to place only after all instances are gone, because their sessioncount points into this
    // table.
    connector_sessions_free(connector);
    xlp_oh_destroy(&connector->oh_default);
    xlp_oh_destroy(&connector->oh_forced);
    // Kept until now because the log calls above, including the one in connector_sessions_free,
    // are still given rotate_params.
    zek_free(connector->rotate_params);
    zek_free(connector);
}

void connector_registry_clear(void)
{
    // The array is handed over to this function, which frees the connectors one by one and then
    // the array itself. Empty slots are skipped.
    pbuf_t* connectors = connector_registry_take();
    for (int i = 0; i < pbuf_size(connectors); i++)
        if (auto* c = static_cast<connector_t*>(pbuf_getat(connectors, i)))
            connector_free(c);
    pbuf_free(connectors);
}
