/*
 * Creates, tracks and retires the instances of a connector, and keeps their state, flags, counts
 * and proxy partners. connector_children_create must run first, because it makes the lists and the
 * childlock that the others need. An instance sits in a numbered slot of the children;
 * connector_removechild moves it to the deathrow, which connector_children_free destroys, so a
 * pointer to it outlives its removal. State and flags are kept under threadlock, and cc_wakeup
 * hands events to the instance's state machine or, without one, signals its condition variable.
 * Worker threads read a copy in a connectorthread_t, which ct_update2 refreshes.
 */
#include "connector/connectorchild.h"

#include <cstring>

#include "base/hooks.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/ccops.h"
#include "connector/ccsession.h"
#include "connector/connectorregistry.h"
#include "connector/csmevent.h"

mutex_t* refno_lock = nullptr;
connectorthreads_tunables_t connectorthreads_tunables = {1000, 10, 1000, 1000, 1000, 100, 100, 5000, 256};

namespace {

/* The connector's log name for lines on behalf of a connector. */
const char* name_of(const connector_t* connector) { return connector->name != nullptr ? connector->name : ""; }

// Creation and destruction both walk this table, so a lock added to the record must be listed
// here; otherwise its pointer stays NULL from the zeroed allocation.
mutex_t* connectorchild_t::*const kLocks[] = {
    &connectorchild_t::opssent_lock, &connectorchild_t::pending_messages_lock,
    &connectorchild_t::pending_replies_lock, &connectorchild_t::queuelock,
    &connectorchild_t::readerlock, &connectorchild_t::refreshlock,
    &connectorchild_t::threadlock, &connectorchild_t::trnlock,
    &connectorchild_t::userlock,
};

/* 1 when the instance has a state machine. A login answer's status is
 * the instance's reason, which a driver sets before it posts the event on
 * the same thread; other events are posted from any thread, and the
 * reason is not read for them. */
int post_event(connectorchild_t* cc, csm_event_t event)
{
    if (event >= 0 && event < CC_EVENT_KINDS)
        __atomic_add_fetch(&cc->events_posted[event], 1, __ATOMIC_RELAXED);
    if (event != CSM_EVENT_GOT_BIND_RESPONSE)
        return csm_handle_event(cc->csm, event, nullptr);
    int status = cc->reason;
    return csm_handle_event(cc->csm, event, &status);
}

void build_nameno(connectorchild_t* cc)
{
    connector_t* c = cc->connector;
    vbuf_init0(&cc->namenobuf);
    vbuf_append(&cc->namenobuf, "(");
    vbuf_append(&cc->namenobuf, c != nullptr && c->name != nullptr ? c->name : "<unknown>");
    vbuf_append(&cc->namenobuf, ",");
    vbuf_appendint(&cc->namenobuf, cc->instance);
    vbuf_append(&cc->namenobuf, ")");
    // nameno points into namenobuf: it is not freed by itself, and it must be set again if the
    // buffer changes.
    cc->nameno = const_cast<char*>(vbuf_tostring(&cc->namenobuf));
}

/* What an instance takes from its connector at creation. */
void take_connector_settings(connectorchild_t* cc)
{
    connector_t* c = cc->connector;
    if (c->proxies != nullptr)
        cc->proxyinfo->flags = c->proxies->flags & (PROXY_FLAG_RAW | PROXY_FLAG_MULTI);
    {
        mutex_guard guard(cc->trnlock);
        cc->trn = c->first_trn;
    }
    if (c->error_limit_interval > 0 && c->error_limit_maxcount > 0) {
        CCLOG(cc, LOG_DEBUG2, "error limit interval %d maxcount %d\n", c->error_limit_interval,
              c->error_limit_maxcount);
        cc->error_limit = error_filter_create(c->error_limit_interval, c->error_limit_maxcount);
    }
}

/* The instance's state and reader state, or bind type, read together. */
template <typename T>
T read_locked(connectorchild_t* cc, T connectorchild_t::*member, T none)
{
    if (cc == nullptr)
        return none;
    mutex_guard guard(cc->threadlock);
    return cc->*member;
}

/* Copies the registry so that a walk may look connectors up. */
pbuf_t* registry_copy()
{
    pbuf_t* all = pbuf_create(16, 0, PBUF_NOTOWNED);
    connector_foreach([](connector_t* c, void* arg) { pbuf_append(static_cast<pbuf_t*>(arg), c); }, all);
    return all;
}

bool is_removed(connector_t* c) { return (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_REMOVED) != 0; }

}  // namespace

connectorchild_t* connectorchild_create(connector_t* connector, int instance)
{
    auto* cc = static_cast<connectorchild_t*>(zek_calloc(1, sizeof(connectorchild_t)));
    cc->FD = fd_create();
    cc->opssent = pbuf_create(10, 0, PBUF_NOTOWNED);
    cc->pending_messages = pbuf_create(10, 0, PBUF_NOTOWNED);
    cc->pending_replies = pbuf_create(10, 0, PBUF_NOTOWNED);
    // The locks have to exist before take_connector_settings and cc_setreaderstate, which take
    // trnlock and threadlock.
    for (auto member : kLocks)
        cc->*member = mutex_create2();
    cc->proxyinfo = proxyinfo_create();
    cc->qstats = qstats_create();
    cc->cond = zekcond_create();
    cc->bindtype = -1;
    cc->instance = instance;
    cc->connector = connector;
    build_nameno(cc);
    if (connector != nullptr)
        take_connector_settings(cc);
    cc_setreaderstate(cc, ZEKTHREADSTATE_DEAD);
    return cc;
}

void connectorchild_release_plugininfo(connectorchild_t* cc)
{
    // Plugin data without a release function is just dropped. Clearing both pointers makes a
    // second call do nothing, for instance the one in connectorchild_destroy.
    if (cc->plugininfo != nullptr && cc->plugininfo_free != nullptr)
        cc->plugininfo_free(cc->plugininfo);
    cc->plugininfo = nullptr;
    cc->plugininfo_free = nullptr;
}

void connectorchild_destroy(connectorchild_t* cc)
{
    if (cc == nullptr)
        return;
    fd_free(cc->FD);
    // The partner is found through this instance's proxyinfo, so its side of the pairing is
    // cleared before that record and the locks go.
    connector_clearmyproxy(connector_getmyproxycc(cc));
    connectorchild_release_plugininfo(cc);
    cc_window_clear(cc);
    for (auto member : kLocks)
        mutex_destroy(cc->*member);
    pbuf_free(cc->pending_messages);
    pbuf_free(cc->pending_replies);
    pbuf_free(cc->opssent);
    connectorinfo_free(cc->info);
    proxyinfo_free(cc->proxyinfo);
    error_filter_free(cc->error_limit);
    qstats_free(cc->qstats);
    // This calls into the connector's driver, which therefore has to stay loaded until its last
    // instance is destroyed.
    if (cc->connector != nullptr && cc->connector->protodriver->func_trninfo_free != nullptr)
        cc->connector->protodriver->func_trninfo_free(cc);
    zek_free(cc->wsinfo);
    zekcond_free(cc->cond);
    csm_free(cc->csm);
    zek_free(cc->remoteip);
    zek_free(cc->remoteport);
    zek_free(cc->gateip);
    zek_free(cc->systemid);
    zek_free(cc->username);
    vbuf_freeptr(&cc->namenobuf);
    zek_free(cc);
}

connectorchild_t* connector_createchild(connector_t* connector)
{
    if (connector == nullptr || connector->childlock == nullptr)
        return nullptr;
    // childlock is held from the search to pbuf_putat, so two callers cannot choose the same slot.
    // The lowest gap is used: with instances in slots 0 and 2 the new one gets 1, with 0 and 1
    // taken it gets 2 and the list grows.
    mutex_lock(connector->childlock);
    int slot = 0;
    while (slot < pbuf_size(connector->children) && pbuf_getat(connector->children, slot) != nullptr)
        slot++;
    xlog_cb(connector_logcheck, connector, connector->rotate_params, LOG_DEBUG2, "%s: %s Creating child %d\n",
            __func__, name_of(connector), slot);
    connectorchild_t* cc = connectorchild_create(connector, slot);
    cc_setstate2(cc, ZEKTHREADSTATE_IDLE, nullptr);
    pbuf_putat(connector->children, slot, cc);
    mutex_unlock(connector->childlock);
    {
        // registerlock is taken only after childlock is released: connector_removechild nests them
        // the other way round, and holding both here could deadlock.
        mutex_guard guard(connector->registerlock);
        connector->current_instances++;
    }
    cc->info = connectorinfo_create(cc);
    cc_clear_error(cc);
    return cc;
}

connectorinfo_t* connectorchild_getinfo(connectorchild_t* cc) { return cc != nullptr ? cc->info : nullptr; }

connectorchild_t* connector_getdummychild(connector_t* connector)
{
    return connector != nullptr ? connector->dummychild : nullptr;
}

connectorchild_t* connector_getchild(connector_t* connector, int n)
{
    if (connector == nullptr || connector->childlock == nullptr)
        return nullptr;
    mutex_guard guard(connector->childlock);
    // The pointer is used after the lock is gone; it stays valid because a removed instance waits
    // on the deathrow until the connector's children are freed.
    return n >= 0 ? static_cast<connectorchild_t*>(pbuf_getat(connector->children, n)) : nullptr;
}

pbuf_t* connector_get_children(connector_t* connector)
{
    pbuf_t* copy = pbuf_create(8, 0, PBUF_NOTOWNED);
    if (connector == nullptr || connector->childlock == nullptr)
        return copy;
    {
        mutex_guard guard(connector->childlock);
        pbuf_appendall(copy, connector->children);
    }
    // Closing the gaps is done on the copy alone: slots 0 and 2 become positions 0 and 1. In the
    // connector's own list it would break the rule that an instance's number is its slot. The
    // caller frees the list, which may be empty.
    pbuf_compress(copy);
    return copy;
}

void connector_children_create(connector_t* connector)
{
    if (connector == nullptr || connector->children != nullptr)
        return;
    int room = connector->instances > 0 ? connector->instances : 1;
    connector->children = pbuf_create(room, 0, PBUF_NOTOWNED);
    // The deathrow owns its instances and destroys them when it is freed, while the children list
    // only refers to them. An instance must therefore end up on the deathrow exactly once.
    connector->deathrow =
        pbuf_create(room, 0, [](void* cc) { connectorchild_destroy(static_cast<connectorchild_t*>(cc)); });
    connector->childlock = mutex_create2();
}

void connector_removechild(connectorchild_t* cc)
{
    if (cc == nullptr || cc->connector == nullptr || cc->connector->childlock == nullptr)
        return;
    connector_t* c = cc->connector;
    /* registerlock spans the whole change: whoever finds the instance gone
     * from the children and then takes registerlock knows that its thread
     * is done with the connector, which may then be freed. */
    mutex_guard guard(c->registerlock);
    mutex_lock(c->childlock);
    // The comparison makes a second call for the same instance leave the lists alone, even if its
    // slot has a new owner; appending it twice would destroy it twice.
    if (pbuf_getat(c->children, cc->instance) == cc) {
        pbuf_putat(c->children, cc->instance, nullptr);
        pbuf_append(c->deathrow, cc);
    }
    int length = pbuf_size(c->children);
    mutex_unlock(c->childlock);
    c->current_instances = length;
}

void connector_children_free(connector_t* connector)
{
    if (connector == nullptr || connector->children == nullptr)
        return;
    // No lock is taken, so every thread that uses the instances must have ended. Closing the gaps
    // first keeps empty slots off the deathrow, which then takes the live instances and destroys
    // them with the removed ones.
    pbuf_compress(connector->children);
    pbuf_appendall(connector->deathrow, connector->children);
    pbuf_free(connector->children);
    connector->children = nullptr;
    pbuf_free(connector->deathrow);
    connector->deathrow = nullptr;
    // childlock goes last because destroying an instance looks up its proxy partner, and
    // connector_getchild takes this lock.
    mutex_destroy(connector->childlock);
    connector->childlock = nullptr;
}

void cc_wakeup(connectorchild_t* cc, csm_event_t event)
{
    if (cc == nullptr)
        return;
    CCLOG(cc, LOG_DEBUG2, "enter\n");
    // A non-zero result means that a state machine took the event, and the condition variable is
    // then not signalled.
    if (post_event(cc, event) != 0)
        return;
    // A message response brings no new entry, so an instance that waits for entries is left
    // asleep.
    if (event == CSM_EVENT_GOT_MSG_RESPONSE && ZEK_ACQUIRE_LOAD(cc->waits_for_entries) != 0)
        return;
    /* The instance lives as long as its connector, past every thread
     * that wakes it. */
    zekcond_signal_released(cc->cond);
}

int cc_events_posted(connectorchild_t* cc, csm_event_t event)
{
    if (cc == nullptr || event < 0 || event >= CC_EVENT_KINDS)
        return 0;
    return ZEK_RELAXED_LOAD(cc->events_posted[event]);
}

void connector_wakeup(connector_t* connector, csm_event_t event)
{
    if (connector == nullptr)
        return;
    xlog_cb(connector_logcheck, connector, connector->rotate_params, LOG_DEBUG2, "%s: %s enter\n", __func__,
            name_of(connector));
    // The walk uses a copy so that childlock is not held while the events are handled.
    pbuf_t* children = connector_get_children(connector);
    for (int i = 0; i < pbuf_size(children); i++)
        cc_wakeup(static_cast<connectorchild_t*>(pbuf_getat(children, i)), event);
    pbuf_free(children);
}

const protodriver_t* cc_driver(const connectorchild_t* cc)
{
    return cc->driver != nullptr ? cc->driver : cc->connector->protodriver;
}

thread_state_t cc_getstate(connectorchild_t* cc)
{
    return read_locked(cc, &connectorchild_t::threadstate, ZEKTHREADSTATE_NULL);
}

thread_state_t cc_getreaderstate(connectorchild_t* cc)
{
    return read_locked(cc, &connectorchild_t::readerthreadstate, ZEKTHREADSTATE_NULL);
}

int cc_getbindtype(connectorchild_t* cc) { return read_locked(cc, &connectorchild_t::bindtype, -1); }

int cc_getflags(connectorchild_t* cc) { return read_locked(cc, &connectorchild_t::flags, 0); }

void cc_setbindtype(connectorchild_t* cc, int type)
{
    if (cc == nullptr)
        return;
    mutex_guard guard(cc->threadlock);
    cc->bindtype = type;
}

namespace {

/* Sets the state and, with a bind type, that type under one hold of the
 * thread lock. */
void set_state_and_type(connectorchild_t* cc, thread_state_t state, int type, int* notify)
{
    if (cc == nullptr)
        return;
    mutex_lock(cc->threadlock);
    // BINDTYPE_INVALID falls outside this range, which is how cc_setstate2 and cc_setstate leave
    // the bind type alone.
    if (type >= BINDTYPE_TX && type <= BINDTYPE_TRX)
        cc->bindtype = type;
    thread_state_t old = cc->threadstate;
    // Moving from ZEKTHREADSTATE_NULL to idle is the start of a new instance and is not reported.
    // notify is only ever set to 1, so the caller must clear it beforehand.
    if (!(old == ZEKTHREADSTATE_NULL && state == ZEKTHREADSTATE_IDLE) && old != state && notify != nullptr)
        *notify = 1;
    cc->threadstate = state;
    // In these states the bounce has done its work; a bit left set would still be seen by the next
    // connection.
    if (state == ZEKTHREADSTATE_IDLE || state == ZEKTHREADSTATE_ERROR || state == ZEKTHREADSTATE_DEAD)
        cc->flags &= ~CC_FLAG_BOUNCE;
    mutex_unlock(cc->threadlock);
    if (old != state)
        CCLOG(cc, LOG_DEBUG, "state 0x%02x -> 0x%02x\n", old, state);
}

void set_state_notifying(connectorchild_t* cc, thread_state_t state, int type)
{
    int notify = 0;
    set_state_and_type(cc, state, type, &notify);
    // The hook runs after threadlock is released, so it can call cc_getstate, which takes that
    // lock, and read the new state.
    if (notify && cc != nullptr && cc->connector != nullptr)
        hook_call_void(connector_notifier()->state_change, cc, state);
}

}  // namespace

void cc_setstate2(connectorchild_t* cc, thread_state_t state, int* notify)
{
    set_state_and_type(cc, state, BINDTYPE_INVALID, notify);
}

void cc_setstate(connectorchild_t* cc, thread_state_t state) { set_state_notifying(cc, state, BINDTYPE_INVALID); }

// Given a valid type, state and type change under one hold of threadlock, so ct_update2 cannot see
// a bound instance with the type of an earlier bind.
void cc_setbound(connectorchild_t* cc, int type) { set_state_notifying(cc, ZEKTHREADSTATE_BOUND, type); }

void cc_setreaderstate(connectorchild_t* cc, thread_state_t state)
{
    if (cc == nullptr)
        return;
    mutex_lock(cc->threadlock);
    thread_state_t old = cc->readerthreadstate;
    cc->readerthreadstate = state;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, LOG_DEBUG, "reader state 0x%02x -> 0x%02x\n", old, state);
}

int connector_state_bound_or_connected(thread_state_t state)
{
    return state == ZEKTHREADSTATE_BOUND || state == ZEKTHREADSTATE_CONNECTED ? 1 : 0;
}

int connector_isconnected(connectorchild_t* cc) { return connector_state_bound_or_connected(cc_getstate(cc)); }

int cc_isidle(connectorchild_t* cc) { return connector_isconnected(cc) ? 0 : 1; }

int cc_setidle(connectorchild_t* cc)
{
    // An instance in error or dead keeps that state and returns 1; only a connected or bound one
    // is moved to idle, with 0.
    if (!connector_isconnected(cc))
        return 1;
    cc_setstate(cc, ZEKTHREADSTATE_IDLE);
    return 0;
}

int ct_should_connect(const connectorthread_t* ct)
{
    return ct != nullptr && (ct->state == ZEKTHREADSTATE_IDLE || ct->state == ZEKTHREADSTATE_ERROR) ? 1 : 0;
}

void cc_clear_error(connectorchild_t* cc)
{
    if (cc == nullptr)
        return;
    cc->lastlevel = -1;
    cc->lastcommand = XLP_SMSCOP_NONE;
    cc->lasterror = 0;
}

void cc_setflags(connectorchild_t* cc, int bits)
{
    if (cc == nullptr)
        return;
    mutex_lock(cc->threadlock);
    int old = cc->flags;
    cc->flags |= bits;
    int now = cc->flags;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, LOG_DEBUG2, "0x%02x | 0x%02x => 0x%02x\n", old, bits, now);
    if (bits & CC_FLAG_ABORT)
        fd_abort(cc->FD);
    // Posted without threadlock, as the handlers may take it. One event goes out at most:
    // terminate together with bounce posts just the terminate event, and CC_FLAG_FAILED alone
    // posts none.
    if (bits & CC_FLAG_TERMINATE)
        post_event(cc, CSM_EVENT_TERMINATE);
    else if (bits & (CC_FLAG_BOUNCE | CC_FLAG_KICK))
        post_event(cc, CSM_EVENT_UNBIND);
}

int cc_clearflags(connectorchild_t* cc, int bits)
{
    if (cc == nullptr)
        return 0;
    mutex_lock(cc->threadlock);
    int old = cc->flags;
    cc->flags &= ~bits;
    int now = cc->flags;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, LOG_DEBUG2, "0x%02x & ~0x%02x => 0x%02x\n", old, bits, now);
    // The old flags come from the same hold of the lock as the change, so of two threads clearing
    // one bit only one finds it set here.
    return old;
}

int cc_bounce(connectorchild_t* cc)
{
    if (cc == nullptr)
        return 0;
    CCLOG(cc, LOG_DEBUG2, "signalling a bounce\n");
    cc_setflags(cc, CC_FLAG_BOUNCE);
    return 1;
}

int connector_shouldterminate(connectorchild_t* cc)
{
    if (cc == nullptr)
        return 0;
    // This reads the live flags and also heeds the abort and locked bits, while ct_is_terminating
    // looks at the thread's copy for terminate and removal only.
    if (cc_getflags(cc) & (CC_FLAG_ABORT | CC_FLAG_LOCKED | CC_FLAG_TERMINATE))
        return 1;
    return is_removed(cc->connector) ? 1 : 0;
}

int ct_is_terminating(const connectorthread_t* ct)
{
    if (ct == nullptr)
        return 0;
    return (ct->cc_flags & CC_FLAG_TERMINATE) || (ct->connector_flags[1] & CONNECTOR_FLAGBIT_REMOVED) ? 1 : 0;
}

void connector_mark_fail(connectorchild_t* cc, QE* qe, int level, connector_event_t event, int status)
{
    if (cc == nullptr || status == 0)
        return;
    CCLOG(cc, LOG_DEBUG, "delaying handling event %d status %d for qe `%s'\n", event, status, qe_id_s(qe));
    {
        mutex_guard guard(cc->threadlock);
        cc->failedlevel = level;
        cc->failedevent = event;
        cc->failedflags = 0;
        cc->failedstatus = status;
        cc->failedqe = qe;
    }
    // Raised after the fields are filled, so a thread that sees the flag finds them complete.
    // There is room for one failure: a later one overwrites it.
    cc_setflags(cc, CC_FLAG_FAILED);
}

int ct_isfailed(connectorthread_t* ct)
{
    // The test uses the flags from the thread's last update. Clearing the bit in the instance and
    // copying its flags back means that one failure is reported once.
    if (ct == nullptr || !(ct->cc_flags & CC_FLAG_FAILED))
        return 0;
    connectorchild_t* cc = ct->cc;
    {
        mutex_guard guard(cc->threadlock);
        cc->flags &= ~CC_FLAG_FAILED;
        ct->cc_flags = cc->flags;
    }
    return 1;
}

void cc_register_instance(connectorchild_t* cc)
{
    // sessionid marks whether the instance is counted, so repeated calls raise the connector's
    // inuse once; cc_unregister_instance relies on the same mark and returns 1 only when it took
    // one off.
    if (cc == nullptr || cc->sessionid > 0)
        return;
    cc->sessionid = 1;
    connector_registerinstance(cc->connector);
}

int cc_unregister_instance(connectorchild_t* cc)
{
    if (cc == nullptr || cc->sessionid <= 0)
        return 0;
    cc->sessionid = 0;
    connector_unregisterinstance(cc->connector);
    return 1;
}

void connector_registerinstance(connector_t* connector)
{
    if (connector == nullptr)
        return;
    mutex_lock(connector->registerlock);
    connector->inuse++;
    if (connector->maxinuse < connector->inuse)
        connector->maxinuse = connector->inuse;
    int inuse = connector->inuse;
    int maxinuse = connector->maxinuse;
    mutex_unlock(connector->registerlock);
    xlog_cb(connector_logcheck, connector, connector->rotate_params, LOG_DEBUG,
            "%s: %s now %d instances in use, maxinuse %d\n", __func__, name_of(connector), inuse, maxinuse);
}

void connector_unregisterinstance(connector_t* connector)
{
    if (connector == nullptr)
        return;
    mutex_lock(connector->registerlock);
    int inuse = --connector->inuse;
    mutex_unlock(connector->registerlock);
    xlog_cb(connector_logcheck, connector, connector->rotate_params, LOG_DEBUG, "%s: %s now %d instances in use\n",
            __func__, name_of(connector), inuse);
}

void connector_instances_inuse(connector_t* connector, int* inuse, int* maxinuse)
{
    if (connector == nullptr)
        return;
    mutex_guard guard(connector->registerlock);
    if (inuse != nullptr)
        *inuse = connector->inuse;
    if (maxinuse != nullptr)
        *maxinuse = connector->maxinuse;
}

connectorthread_t* connectorthread_create(connectorchild_t* cc)
{
    auto* ct = static_cast<connectorthread_t*>(zek_calloc(1, sizeof(connectorthread_t)));
    ct->flags = CT_FLAG_READER | CT_FLAG_WRITER;
    ct->cc = cc;
    vbuf_init0(&ct->username);
    // With no bits only the times are set; the state and counts stay zero until the first
    // ct_update. The username buffer is initialised above since an update of the state writes into
    // it.
    ct_update2(ct, 0);
    return ct;
}

void ct_update2(connectorthread_t* ct, int bits)
{
    if (ct == nullptr)
        return;
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    tv_assign2(&ct->now, secs, usecs);
    tv_assign2(&ct->next, secs + 1, usecs);
    connectorchild_t* cc = ct->cc;
    if (cc == nullptr)
        return;
    if (bits & CT_UPDATE_STATE) {
        connector_t* c = cc->connector;
        mutex_lock(cc->threadlock);
        ct->state = cc->threadstate;
        ct->reader_state = cc->readerthreadstate;
        ct->cc_flags = cc->flags;
        /* The instance marks "not bound" with -1, which the enumeration
         * cannot hold: the view shows BINDTYPE_INVALID for it. */
        ct->bindtype = cc->bindtype >= BINDTYPE_TX && cc->bindtype <= BINDTYPE_TRX
                           ? static_cast<bindtype_t>(cc->bindtype)
                           : BINDTYPE_INVALID;
        ct->proxy_state = cc->proxy_state;
        // -1 means that the instance has no window of its own. With ws 10, both limits are 10,
        // whatever the connector says; without it they are the connector's opsmaxoutstanding and
        // opsmaxpending. A window of 0 is still a window.
        int window = cc->wsinfo != nullptr ? cc->wsinfo->ws : -1;
        mutex_unlock(cc->threadlock);
        ct->opsmaxoutstanding = window >= 0 ? window : (c != nullptr ? c->opsmaxoutstanding : 0);
        ct->opsmaxpending = window >= 0 ? window : (c != nullptr ? c->opsmaxpending : 0);
        connector_get_all_flags(c, ct->connector_flags);
        connector_get_username(cc, &ct->username);
    }
    if (bits & CT_UPDATE_COUNTS) {
        CCLOG(cc, LOG_DEBUG2, "waiting for the opssent_lock at %p\n", static_cast<void*>(cc->opssent_lock));
        ct->opssent = cc_count_locked(cc->opssent, cc->opssent_lock);
        ct->pending_messages = cc_count_locked(cc->pending_messages, cc->pending_messages_lock);
        ct->pending_replies = cc_count_locked(cc->pending_replies, cc->pending_replies_lock);
    }
}

void ct_update(connectorthread_t* ct) { ct_update2(ct, CT_UPDATE_STATE | CT_UPDATE_COUNTS); }

int cc_window_has_room(connectorchild_t* cc)
{
    connector_t* c = cc->connector;
    int window = -1;
    {
        mutex_guard guard(cc->threadlock);
        if (cc->wsinfo != nullptr)
            window = cc->wsinfo->ws;
    }
    if (window < 0)
        window = c != nullptr ? c->opsmaxpending : 0;
    // Sent operations and pending messages share the window; pending replies do not count. With a
    // window of 10, 7 sent and 2 pending leave room, 7 and 3 do not.
    int used = cc_count_locked(cc->opssent, cc->opssent_lock) + cc_count_locked(cc->pending_messages, cc->pending_messages_lock);
    return used < window ? 1 : 0;
}

int connector_getinstances(connector_t* connector)
{
    if (connector == nullptr)
        return 0;
    mutex_guard guard(connector->flaglock);
    return connector->instances;
}

int connector_getstate(connector_t* connector)
{
    if (connector == nullptr)
        return ZEKTHREADSTATE_DEAD;
    int total = 0;
    int counts[ZEKTHREADSTATE_LAST] = {};
    if (connector->childlock != nullptr) {
        mutex_lock(connector->childlock);
        for (int i = 0; i < pbuf_size(connector->children); i++) {
            auto* cc = static_cast<connectorchild_t*>(pbuf_getat(connector->children, i));
            if (cc == nullptr)
                continue;
            // cc_getstate takes threadlock inside childlock, so code that holds threadlock must
            // not ask for childlock.
            thread_state_t s = cc_getstate(cc);
            total++;
            if (s >= 0 && s < ZEKTHREADSTATE_LAST)
                counts[s]++;
        }
        mutex_unlock(connector->childlock);
    }
    int state = ZEKTHREADSTATE_DEAD;
    // One bound or connected instance decides for the whole connector, but idle and error need all
    // of them: two idle and one in error match no branch and leave ZEKTHREADSTATE_DEAD.
    if (total == 0)
        state = ZEKTHREADSTATE_DEAD;
    else if (counts[ZEKTHREADSTATE_BOUND] > 0)
        state = ZEKTHREADSTATE_BOUND;
    else if (counts[ZEKTHREADSTATE_CONNECTED] > 0)
        state = ZEKTHREADSTATE_CONNECTED;
    else if (counts[ZEKTHREADSTATE_IDLE] == total)
        state = ZEKTHREADSTATE_IDLE;
    else if (counts[ZEKTHREADSTATE_ERROR] == total)
        state = ZEKTHREADSTATE_ERROR;
    /* An incoming connector that cannot listen on its address serves
     * nobody until a retry succeeds. */
    if (connector->type == CONNECTOR_TYPE_INCOMING && ZEK_RELAXED_LOAD(connector->listen_errno) != 0)
        state = ZEKTHREADSTATE_ERROR;
    int flags[3] = {};
    connector_get_all_flags(connector, flags);
    bool forced = (flags[1] & CONNECTOR_FLAGBIT_FORCED_CLOSE) != 0;
    // A forced close shows an idle connector as dead; one still bound keeps that state until its
    // instances have gone.
    if (forced && state == ZEKTHREADSTATE_IDLE)
        state = ZEKTHREADSTATE_DEAD;
    // These bits are added on top of the state, so a caller must mask them off before comparing it
    // with a plain state.
    if (flags[0] & CONNECTOR_FLAGBIT_HOLD)
        state |= CONNECTOR_STATE_HOLD;
    if (forced)
        state |= CONNECTOR_STATE_FORCED_CLOSE;
    return state;
}

proxyentryinfo_t* proxyentryinfo_create(connectorchild_t* cc)
{
    auto* e = static_cast<proxyentryinfo_t*>(zek_calloc(1, sizeof(proxyentryinfo_t)));
    // The partner is noted as connector and number, not as a pointer to the instance, so
    // connector_getmyproxycc finds whoever holds that slot at the time, or NULL.
    e->connector = cc->connector;
    e->instance = cc->instance;
    return e;
}

int cc_getproxyflags(connectorchild_t* cc)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return 0;
    mutex_guard guard(cc->proxyinfo->flaglock);
    return cc->proxyinfo->flags;
}

int cc_getproxystate(connectorchild_t* cc)
{
    return read_locked(cc, &connectorchild_t::proxy_state, PROXY_FREE);
}

void connector_clearmyproxy(connectorchild_t* cc)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return;
    proxyinfo_t* info = cc->proxyinfo;
    {
        mutex_guard guard(info->flaglock);
        info->flags &= ~0x100;
    }
    {
        mutex_guard guard(info->lock);
        while (void* entry = pbuf_extractlast(info->entries))
            proxyentryinfo_free(static_cast<proxyentryinfo_t*>(entry));
        info->current = -1;
    }
    mutex_guard guard(cc->threadlock);
    cc->proxy_state = PROXY_FREE;
}

connectorchild_t* connector_getmyproxycc(connectorchild_t* cc)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return nullptr;
    proxyinfo_t* info = cc->proxyinfo;
    mutex_lock(info->lock);
    int entries = pbuf_size(info->entries);
    auto* first = static_cast<proxyentryinfo_t*>(pbuf_getat(info->entries, 0));
    // The fields are copied while the lock is held, as connector_clearmyproxy may free the entry
    // afterwards. connector_getchild takes childlock, so it is called after this lock is released;
    // an empty list passes it a NULL connector and gives NULL.
    connector_t* partner_connector = first != nullptr ? first->connector : nullptr;
    int partner_instance = first != nullptr ? first->instance : -1;
    mutex_unlock(info->lock);
    connectorchild_t* partner = connector_getchild(partner_connector, partner_instance);
    CCLOG(cc, LOG_DEBUG2, "first proxy partner of %d is %p %s\n", entries, static_cast<void*>(partner),
          partner != nullptr ? partner->nameno : "none");
    return partner;
}

void connector_init(void)
{
    // A repeated call keeps the existing lock. The test itself is unguarded, so the first call
    // belongs before other threads start.
    if (refno_lock == nullptr)
        refno_lock = mutex_create2();
}

const char* connector_name(const connector_t* connector) { return connector != nullptr ? connector->name : nullptr; }

int connector_order_by_name(const void* a, const void* b)
{
    const char* x = connector_name(static_cast<const connector_t*>(a));
    const char* y = connector_name(static_cast<const connector_t*>(b));
    // a and b are the records themselves, not pointers to list slots as with qsort. A missing name
    // sorts as an empty string, ahead of every non-empty name.
    return strcmp(x != nullptr ? x : "", y != nullptr ? y : "");
}

int connector_verifyall(void)
{
    auto verify = connector_users()->verify;
    pbuf_t* all = registry_copy();
    for (int i = 0; i < pbuf_size(all); i++) {
        auto* c = static_cast<connector_t*>(pbuf_getat(all, i));
        // Removed connectors are passed over. The result is 0 whatever the hook does, and without
        // a hook the walk has no effect.
        if (!is_removed(c) && verify != nullptr)
            verify(c->auh);
    }
    pbuf_free(all);
    return 0;
}
