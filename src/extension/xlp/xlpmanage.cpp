/*
 * Answers the management requests of an XLP session: listing, querying, moving and rescheduling
 * messages, holding and closing connectors, reporting on connectors, databases and plug-ins,
 * running SQL and reloading. A handler typically checks the permission, then the request's
 * options, calls the server function that does the work and posts a reply numbered 100 above the
 * request. Reports are flat option lists in which order carries the structure, so the xlp_gen
 * functions append a parent's options before those of its instances. Shared state is copied under
 * its own lock.
 */
#include "extension/xlp/xlpmanage.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/pbuf.h"
#include "base/profiling.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorpause.h"
#include "connector/connectorqueue.h"
#include "daemon/refresh.h"
#include "db/db.h"
#include "extension/plugin/plugin.h"
#include "extension/plugintype.h"
#include "extension/xlp/xlpframe.h"
#include "model/xlpoptions.h"
#include "road/roadadmin.h"
#include "road/roadproxytype.h"
#include "routing/routelog.h"

namespace {

using xlp::Options;
using xlp::Text;


constexpr int kRetOk = 0;
constexpr int kRetMissing = 2;
constexpr int kRetNoSuch = 5;
constexpr int kRetNoMessage = 7;
constexpr int kRetDenied = 10;
constexpr int kRetNoData = 14;
constexpr int kDefaultListSize = 100;
// Values of the STATUS option, not RETCODEs: the 10 here has nothing to do with the 10 of
// kRetDenied.
constexpr int kStatusRelayed = 10;
constexpr int kStatusUnknown = 11;

// The 0 only sets xlp_last_retcode; the client gets whatever RETCODE the caller put into reply.
void post(connectorchild_t* cc, int op, const xlp_oh_t* reply) { xlp_post_operation(cc, op + XLP_OP_REPLY, reply, 0); }
void post_retcode(connectorchild_t* cc, int op, int rc) { xlp_post_operation(cc, op + XLP_OP_REPLY, nullptr, rc); }

bool empty_text(const char* s) { return s == nullptr || *s == '\0'; }

// Does nothing without a description or with profiling off, so handlers can call it
// unconditionally.
void profile_note(vbuf_t* description, const char* what, const char* value)
{
    if (description == nullptr || !ZEK_RELAXED_LOAD(profiling_enabled))
        return;
    vbuf_append(description, what);
    vbuf_append(description, value);
}

/* A listing: RETCODE 0, up to the request's QUEUESIZE messages of the
 * connector (NULL: the orphans), QUEUESIZE = the number listed. */
void list_queue(connectorthread_t* ct, int op, const char* connectorname, const xlp_oh_t* request)
{
    int wanted = xlp_oh_getint(request, XLP_KEY_QUEUESIZE, kDefaultListSize);
    Options reply(16);
    xlp_option_addint(&reply.oh, XLP_KEY_RETCODE, kRetOk);
    // A QUEUESIZE of 0 or less skips the search and lists nothing.
    int matched = wanted > 0 ? connectorqueue_collect(ct, connectorname, "", wanted, nullptr, &reply.oh) : 0;
    // The count found may exceed the number wanted: with 10 wanted and 25 matched the reply says
    // 10. With -3 wanted, matched is 0 and the reply says 0.
    xlp_option_addint(&reply.oh, XLP_KEY_QUEUESIZE, std::min(matched, std::max(wanted, 0)));
    post(ct->cc, op, &reply.oh);
}

/* The texts the instance shows of itself, read under its user lock. */
void add_session(connectorchild_t* cc, xlp_oh_t* oh)
{
    // An empty text adds no option, so a reader cannot count on either being there.
    mutex_guard guard(cc->userlock);
    if (!empty_text(cc->remoteip))
        xlp_option_add(oh, XLP_KEY_REMOTEIP, cc->remoteip);
    if (!empty_text(cc->username))
        xlp_option_add(oh, XLP_KEY_USERNAME, cc->username);
}

/* The name of the instance's first proxy partner, "disconnecting" when
 * it has none; empty when the instance does not proxy. */
std::string proxy_partner(connectorchild_t* cc, int proxy_state)
{
    // proxy_state is the caller's copy, taken under the thread lock, and is not read again here.
    if (proxy_state == PROXY_FREE || cc->proxyinfo == nullptr)
        return {};
    proxyinfo_t* info = cc->proxyinfo;
    mutex_guard guard(info->lock);
    if (pbuf_size(info->entries) == 0)
        return "disconnecting";
    auto* partner = static_cast<proxyentryinfo_t*>(pbuf_getat(info->entries, 0));
    if (partner == nullptr || partner->connector == nullptr)
        return "disconnecting";
    // The form is (name,number), for example (abc,3) for instance 3 of connector abc.
    return "(" + std::string(partner->connector->name) + "," + std::to_string(partner->instance) + ")";
}

struct DbInfo {
    xlp_oh_t* oh;
};

// Adds exactly two options per handle; xlp_getdbinstances relies on this to count the handles
// shown.
void add_db_handle(void* resource, void* arg)
{
    auto* dbh = static_cast<DBH*>(resource);
    auto* info = static_cast<DbInfo*>(arg);
    xlog(LOG_DEBUG, "%s: Adding instance %d\n", "xlp_getdbinstances", dbh->instance);
    xlp_option_addint(info->oh, XLP_KEY_INSTANCE, dbh->instance);
    xlp_option_addint(info->oh, XLP_KEY_STATE, dbh->state);
}

/* The profile's handles: idle ones now, busy ones as they come back; a
 * fetch waits until every busy one was shown, bounded by the statements'
 * own database time-outs. */
void xlp_getdbinstances(dbprofile_t* profile, xlp_oh_t* oh)
{
    DbInfo info{oh};
    int before = oh->noptions;
    dbprofile_foreach_instance(profile, add_db_handle, &info);
    // Two options make one handle: growing from 4 options to 10 means 3 were shown. If the pool
    // has 5, two are still busy and the fetch below waits for them; if all were shown, there is no
    // fetch.
    int shown = (oh->noptions - before) / 2;
    if (shown < pool_size(profile->dbhs))
        dbh_release(dbh_fetch(profile));
}

void xlp_gendbinfo_one(dbprofile_t* profile, void* arg)
{
    auto* oh = static_cast<xlp_oh_t*>(arg);
    xlog(LOG_DEBUG2, "%s: profile=`%s'\n", "xlp_gendbinfo", profile->name);
    xlp_option_add(oh, XLP_KEY_NAME, profile->name);
    // A missing type or database name is sent as an empty text, so each profile has the same
    // options in the same order.
    xlp_option_add(oh, XLP_KEY_TYPE, profile->dbtype != nullptr ? profile->dbtype : "");
    xlp_option_add(oh, XLP_KEY_DBNAME, profile->dbname != nullptr ? profile->dbname : "");
    xlp_option_addint(oh, XLP_KEY_INSTANCES, profile->instances);
    xlp_getdbinstances(profile, oh);
}

/* One REFRESH or RELOAD at a time: the log capture has one owner, and a
 * second reload would take the first one's lines. */
std::mutex& reload_lock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace

// Adds the three rates with two decimals. Without statistics each is sent as 0.00 rather than left
// out, which keeps the layout the same.
void xlp_add_qstats(xlp_oh_t* oh, qstats_t* qstats, time_t now)
{
    static constexpr struct {
        int key;
        qstats_duration_t duration;
    } kRates[] = {{XLP_KEY_QSTATS1, DURATION_1MIN}, {XLP_KEY_QSTATS5, DURATION_5MIN}, {XLP_KEY_QSTATS15, DURATION_15MIN}};
    for (const auto& r : kRates) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", qstats != nullptr ? qstats_calc_average(qstats, r.duration, now) : 0.0);
        xlp_option_add(oh, r.key, text);
    }
}

void xlp_handle_get_connector_queue(connectorthread_t* ct, vbuf_t* description, const xlp_oh_t* request)
{
    const char* name = xlp_oh_get(request, XLP_KEY_CONNECTOR);
    if (empty_text(name)) {
        post_retcode(ct->cc, XLP_OP_GETCONNECTORQUEUE, kRetMissing);
        return;
    }
    profile_note(description, " for connector ", name);
    list_queue(ct, XLP_OP_GETCONNECTORQUEUE, name, request);
}

void xlp_handle_get_orphans(connectorthread_t* ct, const xlp_oh_t* request)
{
    list_queue(ct, XLP_OP_GETORPHANS, nullptr, request);
}

// The route log is asked first; only an ID it does not know goes on to connector_query. The entry
// found belongs to this function and is freed on both ways out.
int connector_query_message(connectorchild_t* cc, const char* id, xlp_oh_t* oh, const char* username, int isadmin)
{
    routelogentry_t* logged = routelog_find(id);
    if (logged == nullptr)
        return connector_query(cc, id, oh, username, isadmin);
    // Affects the log only; a relayed message is answered like any other.
    if (xlp_oh_getint(logged->oh, XLP_KEY_STATUS, kStatusUnknown) == kStatusRelayed)
        CCLOG(cc, LOG_DEBUG, "message %s relayed\n", id);
    if (!isadmin) {
        const char* owner = xlp_oh_get(logged->oh, XLP_KEY_USERNAME);
        CCLOG(cc, LOG_DEBUG, "id %s qeusername=`%s'\n", id, owner != nullptr ? owner : "");
        /* Only a holder of the listing bit sees a message that names no
         * user; anyone else sees only their own. */
        if (empty_text(owner) || empty_text(username) || std::strcmp(owner, username) != 0) {
            // owner points into the entry, so it must not be used after this.
            routelogentry_free(logged);
            return kRetDenied;
        }
    }
    xlp_oh_copy(id, logged->oh, oh);
    routelogentry_free(logged);
    return kRetOk;
}

void xlp_handle_query_message(connectorthread_t* ct, vbuf_t* description, const xlp_oh_t* request)
{
    connectorchild_t* cc = ct->cc;
    const char* id = xlp_oh_get(request, XLP_KEY_ID);
    if (empty_text(id)) {
        post_retcode(cc, XLP_OP_QUERYMESSAGE, kRetNoMessage);
        return;
    }
    profile_note(description, " for message ", id);
    Options reply(16);
    // The listing permission is passed on as isadmin, which lifts the owner check on a logged
    // message.
    int rc = connector_query_message(cc, id, &reply.oh, vbuf_tostring(&ct->username),
                                     connector_havepermission(cc, XLP_PERM_LIST_ANY));
    // Comes after the message's options, because the result is known only once the query has
    // filled the reply.
    xlp_option_addint(&reply.oh, XLP_KEY_RETCODE, rc);
    post(cc, XLP_OP_QUERYMESSAGE, &reply.oh);
}

void xlp_handle_connector_hold(connectorthread_t* ct, const xlp_oh_t* request)
{
    connectorchild_t* cc = ct->cc;
    // Checked before the name, so a client without the permission gets 10 whether or not the
    // connector exists.
    if (!connector_havepermission(cc, XLP_PERM_HOLD)) {
        post_retcode(cc, XLP_OP_CONNECTORHOLD, kRetDenied);
        return;
    }
    const char* name = xlp_oh_get(request, XLP_KEY_CONNECTOR);
    if (empty_text(name)) {
        post_retcode(cc, XLP_OP_CONNECTORHOLD, kRetMissing);
        return;
    }
    connector_t* connector = connector_getbyname(name);
    if (connector == nullptr) {
        post_retcode(cc, XLP_OP_CONNECTORHOLD, kRetNoSuch);
        return;
    }
    // No STATUS means 0 and releases the connector; any other number holds it. The reply echoes
    // the number as sent, so 5 holds and comes back as 5.
    int hold = xlp_oh_getint(request, XLP_KEY_STATUS, 0);
    connector_hold(cc, connector, hold != 0);
    Options reply(2);
    xlp_option_addint(&reply.oh, XLP_KEY_RETCODE, kRetOk);
    xlp_option_addint(&reply.oh, XLP_KEY_STATUS, hold);
    post(cc, XLP_OP_CONNECTORHOLD, &reply.oh);
}

// Gives the number moved, or -1 when either connector is unnamed or unknown; the handler turns -1
// into 5.
int xlpserver_movemessage(connectorthread_t* ct, const xlp_oh_t* request)
{
    connectorchild_t* cc = ct->cc;
    const char* from = xlp_oh_get(request, XLP_KEY_CONNECTOR);
    const char* to = xlp_oh_get(request, XLP_KEY_OUTCONNECTOR);
    connector_t* fromconn = empty_text(from) ? nullptr : connector_getbyname(from);
    connector_t* toconn = empty_text(to) ? nullptr : connector_getbyname(to);
    if (fromconn == nullptr || toconn == nullptr)
        return -1;
    // The list does not own the ID texts, so freeing it leaves them alone.
    pbuf_t* ids = pbuf_create(8, 8, PBUF_NOTOWNED);
    xlp_option_getpbuf(request, XLP_KEY_ID, ids);
    CCLOG(cc, LOG_DEBUG, "messages to move (0=all): %d\n", pbuf_size(ids));
    // A request without an ID leaves the list empty, which stands for all messages of the source
    // connector, as the log line notes.
    int moved = connector_movemessages(cc, fromconn, toconn, ids);
    pbuf_free(ids);
    return moved;
}

void xlp_handle_move_message(connectorthread_t* ct, const xlp_oh_t* request)
{
    connectorchild_t* cc = ct->cc;
    if (!connector_havepermission(cc, XLP_PERM_MOVE)) {
        post_retcode(cc, XLP_OP_MOVEMESSAGE, kRetDenied);
        return;
    }
    int moved = xlpserver_movemessage(ct, request);
    // 0 is a success: the reply then says that no message was moved.
    if (moved < 0) {
        post_retcode(cc, XLP_OP_MOVEMESSAGE, kRetNoSuch);
        return;
    }
    Options reply(2);
    xlp_option_addint(&reply.oh, XLP_KEY_RETCODE, kRetOk);
    xlp_option_addint(&reply.oh, XLP_KEY_QUEUESIZE, moved);
    post(cc, XLP_OP_MOVEMESSAGE, &reply.oh);
}

void xlp_handle_force_close(connectorthread_t* ct, const xlp_oh_t* request)
{
    connectorchild_t* cc = ct->cc;
    if (!connector_havepermission(cc, XLP_PERM_FORCECLOSE)) {
        post_retcode(cc, XLP_OP_FORCECLOSE, kRetDenied);
        return;
    }
    const char* name = xlp_oh_get(request, XLP_KEY_CONNECTOR);
    connector_t* connector = empty_text(name) ? nullptr : connector_getbyname(name);
    // An unnamed or unknown connector is passed on as NULL instead of being answered here, and the
    // reply's RETCODE is whatever this call returns. -1 stands for a MODE or INSTANCE the request
    // did not give.
    int rc = connector_force_close(connector, xlp_oh_getint(request, XLP_KEY_MODE, -1),
                                   xlp_oh_getint(request, XLP_KEY_INSTANCE, -1), xlp_oh_get(request, XLP_KEY_XUSERNAME));
    post_retcode(cc, XLP_OP_FORCECLOSE, rc);
}

void xlp_handle_reschedule_message(connectorthread_t* ct, const xlp_oh_t* request)
{
    connectorchild_t* cc = ct->cc;
    const char* id = xlp_oh_get(request, XLP_KEY_ID);
    if (empty_text(id)) {
        post_retcode(cc, XLP_OP_RESCHEDULEMESSAGE, kRetNoMessage);
        return;
    }
    // A missing permission does not end the request here; it is handed down as a flag next to the
    // ID.
    int rc = ct_reschedule_message(ct, connector_havepermission(cc, XLP_PERM_RESCHEDULE_ANY), id,
                                   xlp_oh_getint(request, XLP_KEY_DELTIME, 0), xlp_oh_get(request, XLP_KEY_CONNECTOR));
    post_retcode(cc, XLP_OP_RESCHEDULEMESSAGE, rc);
}

// Appends one group of options per instance that is not idle. Several of them are optional, so a
// reader has to start a new group at each INSTANCE and not count options.
void xlp_getinstances(connector_t* connector, time_t now, xlp_oh_t* oh)
{
    pbuf_t* children = connector_get_children(connector);
    for (int i = 0; i < pbuf_size(children); i++) {
        auto* cc = static_cast<connectorchild_t*>(pbuf_getat(children, i));
        int state, bindtype, proxy_state;
        {
            // The three values are copied together so that they fit each other. The lock is
            // released before the user lock and the proxy lock are taken below, so none of them is
            // held inside another.
            mutex_guard guard(cc->threadlock);
            state = cc->threadstate;
            bindtype = cc->bindtype;
            proxy_state = cc->proxy_state;
        }
        if (state == ZEKTHREADSTATE_IDLE)
            continue;
        xlp_option_addint(oh, XLP_KEY_INSTANCE, cc->instance);
        xlp_option_addint(oh, XLP_KEY_STATE, state);
        // MODE is sent only for a bound instance with a positive bind type; in other states it is
        // left out.
        if (state == ZEKTHREADSTATE_BOUND && bindtype > 0)
            xlp_option_addint(oh, XLP_KEY_MODE, bindtype);
        add_session(cc, oh);
        std::string partner = proxy_partner(cc, proxy_state);
        if (!partner.empty())
            xlp_option_add(oh, XLP_KEY_PROXY, partner.c_str());
        xlp_add_qstats(oh, cc->qstats, now);
    }
    pbuf_free(children);
}

// Works in three steps: collect the connectors wanted, sort them by name, then append each one
// followed directly by its instances. A NULL name selects all that are not marked as removed.
void xlp_genconnectorinfo(connectorthread_t* ct, const char* name, xlp_oh_t* oh)
{
    xlog(LOG_DEBUG, "%s: %s\n", __func__, name != nullptr ? name : "all connectors");
    struct Wanted {
        const char* name;
        std::vector<connector_t*> connectors;
    } wanted{name, {}};
    connector_foreach(
        [](connector_t* c, void* arg) {
            auto* w = static_cast<Wanted*>(arg);
            if (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_REMOVED)
                return;
            if (w->name == nullptr || std::strcmp(w->name, c->name) == 0)
                w->connectors.push_back(c);
        },
        &wanted);
    // strcmp orders by bytes, so upper-case ASCII names come before lower-case ones.
    std::sort(wanted.connectors.begin(), wanted.connectors.end(),
              [](const connector_t* a, const connector_t* b) { return std::strcmp(a->name, b->name) < 0; });
    // One time serves the whole report, so the rates and queue sizes of different connectors refer
    // to the same moment.
    time_t now = ct->now.tv_sec;
    for (connector_t* c : wanted.connectors) {
        int inuse, maxinuse;
        {
            // Both counters are read in one locked section, so the pair belongs together.
            mutex_guard guard(c->registerlock);
            inuse = c->inuse;
            maxinuse = c->maxinuse;
        }
        xlp_option_add(oh, XLP_KEY_CONNECTOR, c->name);
        xlp_option_addint(oh, XLP_KEY_TYPE, c->type);
        xlp_option_addint(oh, XLP_KEY_PROTOCOL, c->protocol);
        xlp_option_addint(oh, XLP_KEY_INSTANCES, c->instances);
        xlp_option_addint(oh, XLP_KEY_INSTANCES_INUSE, inuse);
        xlp_option_addint(oh, XLP_KEY_MAXINSTANCES, maxinuse);
        xlp_option_addint(oh, XLP_KEY_STATE, connector_getstate(c));
        xlp_option_addint(oh, XLP_KEY_QUEUESIZE, connector_queuesize(c, now, 1));
        xlp_add_qstats(oh, c->qstats, now);
        // A negative limit is left out of the reply, while a limit of 0 is sent.
        if (c->maxqueuesize >= 0)
            xlp_option_addint(oh, XLP_KEY_MAXQUEUESIZE, c->maxqueuesize);
        if (c->maxqueuesize_soft >= 0)
            xlp_option_addint(oh, XLP_KEY_MAXQUEUESIZE_SOFT, c->maxqueuesize_soft);
        xlog(LOG_DEBUG2, "%s: fetch data for instances\n", __func__);
        xlp_getinstances(c, now, oh);
    }
}

void xlp_handle_get_connector_info(connectorthread_t* ct, vbuf_t* description, const xlp_oh_t* request)
{
    const char* name = xlp_oh_get(request, XLP_KEY_CONNECTOR);
    if (empty_text(name))
        name = nullptr;
    else if (connector_getbyname(name) == nullptr) {
        // Answered here because xlp_genconnectorinfo would just add nothing for an unknown name,
        // and the client could not tell that from an empty report.
        post_retcode(ct->cc, XLP_OP_GETCONNECTORINFO, kRetNoSuch);
        return;
    }
    if (name != nullptr)
        profile_note(description, " for connector ", name);
    Options reply(32);
    xlp_genconnectorinfo(ct, name, &reply.oh);
    post(ct->cc, XLP_OP_GETCONNECTORINFO, &reply.oh);
}

void xlp_gendbinfo(const char* name, xlp_oh_t* oh)
{
    xlog(LOG_DEBUG, "%s: enter\n", __func__);
    // An unknown name adds nothing; the handler has looked it up beforehand to answer 5.
    if (name != nullptr) {
        if (dbprofile_t* profile = db_findprofile(name))
            xlp_gendbinfo_one(profile, oh);
        return;
    }
    /* The walk holds the profile list's lock: the handles are shown
     * after it, so no wait on a busy handle happens under that lock. */
    std::vector<dbprofile_t*> profiles;
    db_foreachprofile([](dbprofile_t* p, void* arg) { static_cast<std::vector<dbprofile_t*>*>(arg)->push_back(p); },
                      &profiles);
    for (dbprofile_t* profile : profiles)
        xlp_gendbinfo_one(profile, oh);
}

void xlp_handle_get_db_info(connectorthread_t* ct, const xlp_oh_t* request)
{
    const char* name = xlp_oh_get(request, XLP_KEY_DBNAME);
    if (empty_text(name))
        name = nullptr;
    else if (db_findprofile(name) == nullptr) {
        post_retcode(ct->cc, XLP_OP_GETDBINFO, kRetNoSuch);
        return;
    }
    Options reply(32);
    xlp_gendbinfo(name, &reply.oh);
    post(ct->cc, XLP_OP_GETDBINFO, &reply.oh);
}

namespace {

void xlp_genplugininfo_thread(const pluginthread_t* t, xlp_oh_t* oh)
{
    int state;
    std::string served;
    {
        // Taken while the caller holds the queue's lock, which is the lock order plugintype.h
        // sets. The connector name is copied inside because t->cc goes back to NULL between calls.
        mutex_guard guard(t->lock);
        state = t->state;
        if (const auto* cc = static_cast<const connectorchild_t*>(t->cc); cc != nullptr && cc->nameno != nullptr)
            served = cc->nameno;
    }
    xlp_option_addint(oh, XLP_KEY_INSTANCE, t->instance);
    xlp_option_addint(oh, XLP_KEY_STATE, state);
    if (!served.empty())
        xlp_option_add(oh, XLP_KEY_CONNECTORNAME, served.c_str());
}

void xlp_genplugininfo_one(const http_pluginconfig_t* plugin, void* arg)
{
    auto* walk = static_cast<xlp_genplugininfo_t*>(arg);
    pluginq_t* q = plugin->queue;
    // URL handlers have no queue; they are neither listed nor counted.
    if (q == nullptr || q->name == nullptr)
        return;
    // Held to the end of the function, so the INSTANCES number matches the threads listed after
    // it.
    mutex_guard guard(q->lock);
    int workers = 0;
    // The list may have empty places, so its size is not the number of workers. INSTANCES has to
    // precede the thread entries, hence one pass to count and a second to list.
    for (int i = 0; i < pbuf_size(q->threads); i++)
        if (pbuf_getat(q->threads, i) != nullptr)
            workers++;
    xlp_option_add(walk->reply, XLP_KEY_NAME, q->name);
    xlp_option_addint(walk->reply, XLP_KEY_INSTANCES, workers);
    xlp_option_addint(walk->reply, XLP_KEY_QUEUESIZE, q->queue != nullptr ? list_size(q->queue) : 0);
    xlp_add_qstats(walk->reply, plugin->qstats, walk->now);
    for (int i = 0; i < pbuf_size(q->threads); i++)
        if (const auto* t = static_cast<const pluginthread_t*>(pbuf_getat(q->threads, i)))
            xlp_genplugininfo_thread(t, walk->reply);
    walk->result++;
}

}  // namespace

void xlp_genplugininfo(time_t now, xlp_oh_t* oh)
{
    xlp_genplugininfo_t walk{0, now, oh};
    plugin_foreach_ro(xlp_genplugininfo_one, &walk);
    xlog(LOG_DEBUG, "%s: %d plugins\n", __func__, walk.result);
}

void xlp_handle_get_plugin_info(connectorthread_t* ct, xlp_oh_t* request)
{
    // The request's own option set is reused for the reply, so nothing of the request can be read
    // after this.
    xlp_oh_clear(request);
    xlp_genplugininfo(ct->now.tv_sec, request);
    post(ct->cc, XLP_OP_GETPLUGININFO, request);
}

// Returns the result's own error code, or 5 for an unknown profile and 14 when the database call
// gives no result. oh may already hold names and rows when the code is not 0.
int do_dbrequest(const char* profilename, const vbuf_t* sql, xlp_oh_t* oh)
{
    dbprofile_t* profile = db_findprofile(profilename);
    if (profile == nullptr)
        return kRetNoSuch;
    dbresult_t* result = db_fetch_sql2(profile, sql, CHARCODE_UTF8);
    if (result == nullptr)
        return kRetNoData;
    // Without result columns the reply is just the last ID. Otherwise ID is 0, followed by the
    // column names and then the values row by row: 2 columns and 3 rows give 2 DBNAME and 6 DBDATA
    // options, and the number of names tells where a row ends.
    if (result->nfields == 0) {
        xlp_option_addint64(oh, XLP_KEY_ID, result->lastid);
    } else {
        xlp_option_addint(oh, XLP_KEY_ID, 0);
        for (int i = 0; i < pbuf_size(result->colnames); i++)
            xlp_option_add(oh, XLP_KEY_DBNAME, static_cast<const char*>(pbuf_getat(result->colnames, i)));
        Text hex;
        while (vbuf_t** row = dbresult_fetchrow(result)) {
            for (int i = 0; i < result->nfields; i++) {
                // Emptied for each field, so a NULL still adds an empty DBDATA and later values
                // keep their column. In the reply a NULL and an empty value look the same.
                vbuf_init(&hex.v);
                if (row[i] != nullptr)
                    vbuf_appendhex2(&hex.v, vbuf_tostring(row[i]), vbuf_length(row[i]));
                xlp_option_addbuf(oh, XLP_KEY_DBDATA, &hex.v);
            }
        }
    }
    // Read before the result is freed.
    int rc = result->err;
    dbresult_free(result);
    xlog(LOG_DEBUG, "%s: done, ret = %d\n", __func__, rc);
    return rc;
}

void xlp_handle_db_request(connectorthread_t* ct, const xlp_oh_t* request)
{
    connectorchild_t* cc = ct->cc;
    if (!connector_havepermission(cc, XLP_PERM_DBREQUEST)) {
        post_retcode(cc, XLP_OP_DBREQUEST, kRetDenied);
        return;
    }
    const char* profile = xlp_oh_get(request, XLP_KEY_DBNAME);
    int len = 0;
    const char* statement = xlp_oh_get2(request, XLP_KEY_DBSQL, &len);
    // A missing profile name or an empty statement gets the same code, 5, as a profile that does
    // not exist.
    if (empty_text(profile) || statement == nullptr || len == 0) {
        post_retcode(cc, XLP_OP_DBREQUEST, kRetNoSuch);
        return;
    }
    Text sql;
    vbuf_append2(&sql.v, statement, len);
    Options reply(16);
    int rc = do_dbrequest(profile, &sql.v, &reply.oh);
    xlp_option_addint(&reply.oh, XLP_KEY_RETCODE, rc);
    post(cc, XLP_OP_DBREQUEST, &reply.oh);
}

// replyop is the complete operation number of the reply, so nothing is added to it, unlike in post
// and post_retcode.
void xlp_do_reload(connectorchild_t* cc, int closeall, int replyop)
{
    if (!connector_havepermission(cc, XLP_PERM_RELOAD)) {
        xlp_post_operation(cc, replyop, nullptr, kRetDenied);
        return;
    }
    int rc;
    pbuf_t* lines;
    {
        // Covers everything from starting the capture to fetching its lines, so another reload
        // cannot mix in. It ends before the reply is built and written, so a slow client does not
        // hold up the next reload.
        std::lock_guard<std::mutex> guard(reload_lock());
        log_capture();
        rc = zekd_refresh(closeall, cc);
        lines = log_get_captured();
    }
    CCLOG(cc, LOG_DEBUG2, "captured %d log messages\n", pbuf_size(lines));
    Options reply(8);
    xlp_option_addint(&reply.oh, XLP_KEY_RETCODE, rc);
    for (int i = 0; i < pbuf_size(lines); i++) {
        std::string line = static_cast<const char*>(pbuf_getat(lines, i));
        // The cast matters: isspace is undefined for a negative char, which bytes above 127 can
        // be. A line of nothing but white space becomes empty and is still sent.
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        xlp_option_add2(&reply.oh, XLP_KEY_MESSAGE, line.data(), static_cast<int>(line.size()));
    }
    pbuf_free(lines);
    // The refresh result is passed here as well as in the options, so it also becomes the
    // session's last result, which post would set to 0.
    xlp_post_operation(cc, replyop, &reply.oh, rc);
}
