/*
 * Lets an operator or a message's owner look at queued messages and change them. Listing gathers
 * matches while the lists are locked and hands them over before unlocking, so the messages never
 * leave their queues. Query, delete and reschedule instead go through connector_extract, which
 * takes the message out and makes the caller its owner; the caller must then put it back or end it
 * on every path. Moving takes out a whole batch under the source connector's locks, then routes
 * the messages one by one with those locks released. A counter of moving messages covers the gap
 * between the two halves.
 */
#include "road/roadadmin.h"

#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/str.h"
#include "base/tree.h"
#include "base/vbuf.h"
#include "connector/ccsession.h"
#include "connector/connectorentry.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorqueue.h"
#include "connector/connectorwindow.h"
#include "connector/orphans.h"
#include "daemon/zekd.h"
#include "routing/routeselect.h"
#include "store/qedb.h"

namespace {

// A null text equals nothing, not even another null, so a message without a user name never
// matches a session without one.
bool text_equal(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

bool empty_text(const char* s) { return s == nullptr || s[0] == '\0'; }

bool in_memory() { return qe_db_queue_internally() != 0; }

/* The instance's user name, copied under its lock. */
std::string session_user(connectorchild_t* cc)
{
    mutex_guard guard(cc->userlock);
    return cc->username != nullptr ? cc->username : "";
}

/* The user a message belongs to: a delivery report's XUSERNAME, else its
 * USERNAME. */
const char* owner_of(const QE* qe)
{
    if (qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL) == XLP_MSGTYPE_DLR)
        return xgetnotnull(qe_option_get(qe, QE_KEY_XUSERNAME));
    return qe_option_get(qe, QE_KEY_USERNAME);
}

/* Whether a listing for requser (administrator or not) shows the
 * message. */
bool listing_matches(const QE* qe, const qe_match_t* m)
{
    // An empty requser shows an administrator everything but shows any other session nothing.
    if (m->isadmin)
        return empty_text(m->requser) || text_equal(m->requser, qe_option_get(qe, QE_KEY_USERNAME));
    return !empty_text(m->requser) && text_equal(m->requser, owner_of(qe));
}

/* Whether the session may act on the message when moving. */
bool may_move(const QE* qe, const connector_move_arg_t* arg)
{
    if (arg->isadmin)
        return true;
    return !empty_text(arg->username) && (text_equal(qe_option_get(qe, QE_KEY_USERNAME), arg->username) ||
                                          text_equal(xgetnotnull(qe_option_get(qe, QE_KEY_XUSERNAME)), arg->username));
}

/* The last maxsize matches of a walk, in order, and the count of all. */
struct Collected {
    // Carries the filter and the limit into the walk and the running total out of it.
    qe_match_t* match;
    std::deque<QE*> kept;
};

void collect_one(void* item, void* arg)
{
    auto* qe = static_cast<QE*>(item);
    auto* c = static_cast<Collected*>(arg);
    if (!listing_matches(qe, c->match))
        return;
    // Counted before the trimming below, so the total includes matches that are dropped again.
    // With maxsize 2 and matches a, b and c, size ends at 3 and kept holds b and c.
    c->match->size++;
    c->kept.push_back(qe);
    if (static_cast<int>(c->kept.size()) > c->match->maxsize)
        c->kept.pop_front();
}

/* Gives each kept message to the listing's function (or copies its
 * options into the reply); the walked lists are still locked. */
void deliver(Collected& c)
{
    xlog(LOG_DEBUG, "%s: encoding %d qe's\n", __func__, static_cast<int>(c.kept.size()));
    qe_match_t* m = c.match;
    // The kept pointers are borrowed from the walked lists and stay valid only because the caller
    // still holds the locks.
    for (QE* qe : c.kept) {
        if (m->foreach_func != nullptr)
            m->foreach_func(qe, m->foreach_arg);
        else if (m->oh != nullptr)
            qe_copy_to_oh(qe, m->oh);
    }
}

/* Holds a list still for the walk and the calls of the listing's
 * function: every operation on a list runs under its operation lock. */
void hold_list(list_t* list) { mutex_lock(list->singleoperationlock); }
void release_list(list_t* list) { mutex_unlock(list->singleoperationlock); }

void collect_lists(const std::vector<list_t*>& lists, Collected& c)
{
    // No lock is released until everything is delivered, because messages kept from the first list
    // must stay put while the later ones are walked and handed out.
    for (list_t* list : lists) {
        hold_list(list);
        // Calls the inner list's walk directly, as this thread already holds the operation lock.
        list->func_foreach(list->list, collect_one, &c);
    }
    deliver(c);
    for (auto it = lists.rbegin(); it != lists.rend(); ++it)
        release_list(*it);
}

/* The list of a user on a connector, or its shared list when the user
 * has none; the caller holds the connector's queuelock. */
list_t* queue_of(connector_t* connector, const char* key)
{
    vbuf_t k;
    vbuf_init0(&k);
    vbuf_append(&k, key);
    auto* list = static_cast<list_t*>(tree_getvalue(connector->queues, &k));
    // Only the temporary key is freed; the list found still belongs to the connector.
    vbuf_freeptr(&k);
    return list;
}

list_t* user_list(connector_t* connector, const char* username)
{
    list_t* list = queue_of(connector, username);
    return list != nullptr ? list : queue_of(connector, QUEUE_SHARED_KEY);
}

void collect_connector(connector_t* connector, const char* username, Collected& c)
{
    // Held until the delivery is over, so the connector's set of lists cannot change between
    // finding them and unlocking them.
    mutex_guard guard(connector->queuelock);
    std::vector<list_t*> lists;
    if (!empty_text(username)) {
        if (list_t* list = user_list(connector, username))
            lists.push_back(list);
    } else {
        // The lambda captures nothing so that it can serve as a plain function pointer; the vector
        // reaches it through arg.
        tree_foreach(
            connector->queues,
            [](void* l, void* arg) { static_cast<std::vector<list_t*>*>(arg)->push_back(static_cast<list_t*>(l)); },
            &lists);
    }
    collect_lists(lists, c);
}

void collect_orphans(Collected& c)
{
    orphans_foreach([](QE* qe, void* arg) { collect_one(qe, arg); }, &c, 0);
    // Delivered before the unlock below, since the orphans must not go away while their pointers
    // are in use.
    deliver(c);
    orphans_unlock();
}

/* Puts a message taken out back where it was; save: its connector's
 * save flag. */
void put_back(connector_t* connector, QE* qe, int save)
{
    // A null connector means an orphan, which is how connector_extract reports one.
    if (connector != nullptr)
        connector_add_to_user(connector, qe, save, 0);
    else
        orphan_add(qe, save);
}

}  // namespace

QE* connector_extract(const char* id, const char* username, int isadmin, int* error, int* status,
                      connector_t** connector, const char* connectorname)
{
    int err = 0;
    connector_t* found_on = nullptr;
    QE* qe = connector_queue_extractid_anywhere(id, username, isadmin, &err, &found_on, connectorname);
    int st = XLP_STATUS_UNKNOWN;
    if (qe != nullptr) {
        st = qe_option_getint(qe, QE_KEY_STATUS, XLP_STATUS_UNKNOWN);
    } else if (err == 0) {
        // A null connector selects the orphan queue. It is tried only when the first search ended
        // without an error, so a refusal or an unknown connector name keeps its own code.
        qe = connector_queue_extractid(nullptr, id, username, isadmin, &err);
        if (qe != nullptr) {
            st = XLP_STATUS_ORPHANED;
            xlog(LOG_DEBUG, "%s: id %s found as orphan with status %d\n", __func__, id, st);
        }
    }
    if (error != nullptr)
        *error = err;
    // Written only when a message was found, so the caller's initial value survives a miss. The
    // error and the connector are written either way.
    if (status != nullptr && qe != nullptr)
        *status = st;
    if (connector != nullptr)
        *connector = found_on;
    return qe;
}

int connectorqueue_collect(connectorthread_t* ct, const char* connectorname, const char* username, int maxsize,
                           void (*func)(QE* qe, void* arg), void* arg)
{
    connectorchild_t* cc = ct->cc;
    qe_match_t match;
    qe_match_init(&match, cc, 0, &ct->now);
    match.maxsize = maxsize;
    match.isadmin = connector_havepermission(cc, ADMIN_PERMISSION_LIST);
    // Must outlive the walk, because the match and the connector look-up use its characters
    // without a copy.
    std::string own = session_user(cc);
    // For anyone but an administrator the username argument is ignored, so a session cannot list
    // another user's messages by naming that user.
    match.requser = match.isadmin ? username : own.c_str();
    match.foreach_func = func;
    match.foreach_arg = arg;
    if (func == nullptr)
        match.oh = static_cast<xlp_oh_t*>(arg);

    Collected c{&match, {}};
    if (in_memory()) {
        if (empty_text(connectorname)) {
            collect_orphans(c);
        } else if (connector_t* connector = connector_getbyname(connectorname)) {
            collect_connector(connector, match.isadmin ? username : own.c_str(), c);
        }
    }
    int size = match.size;
    // requser points into own or into the caller's text, so it is cleared before the match is
    // freed.
    match.requser = nullptr;
    qe_match_free(&match);
    return size;
}

int connector_query(connectorchild_t*, const char* id, xlp_oh_t* oh, const char* username, int isadmin)
{
    int status = XLP_STATUS_QUEUED;
    connector_t* connector = nullptr;
    QE* qe = connector_extract(id, username, isadmin, nullptr, &status, &connector, nullptr);
    if (qe == nullptr) {
        xlog(LOG_DEBUG, "%s: %s qe not found\n", __func__, id);
        return ADMIN_NOTFOUND;
    }
    // Added apart from the options because an orphan is answered as XLP_STATUS_ORPHANED, which
    // connector_extract reports without changing the message.
    xlp_option_addint(oh, XLP_KEY_STATUS, status);
    // Copied before put_back: once the message is queued again, another thread may take it.
    qe_copy_to_oh(qe, oh);
    put_back(connector, qe, 0);
    return ADMIN_OK;
}

int connector_delete_message(connectorchild_t* cc, const char* id, const char* username, int isadmin)
{
    int error = 0;
    int status = 0;
    QE* qe = connector_extract(id, username, isadmin, &error, &status, nullptr, nullptr);
    if (qe == nullptr)
        return ADMIN_NOTFOUND;
    connector_outcome_ended(cc, qe, CONNECTOR_EVENT_DELETE, 0, XLP_STATUS_DELETED, 0, nullptr);
    // A message that was found leaves error at 0, which is ADMIN_OK.
    return error;
}

int ct_reschedule_message(connectorthread_t* ct, int isadmin, const char* id, int delay, const char* connectorname)
{
    std::string user = session_user(ct->cc);
    connector_t* connector = nullptr;
    QE* qe = connector_extract(id, user.c_str(), isadmin, nullptr, nullptr, &connector, connectorname);
    if (qe == nullptr)
        return ADMIN_NOTFOUND;
    // With now at 1000 seconds and a delay of 60, the message is held until second 1060, with the
    // microseconds of now kept.
    qe_set_holduntil(qe, ct->now.tv_sec + delay, static_cast<int>(ct->now.tv_usec));
    // Only a message that already has a DELTIME is touched. In the same example DELTIME becomes
    // 1060, while a delay of 0 removes it.
    if (qe_option_gettime(qe, QE_KEY_DELTIME, 0) > 0) {
        if (delay <= 0)
            qe_option_delete(qe, QE_KEY_DELTIME);
        else
            qe_option_replacetime(qe, QE_KEY_DELTIME, qe_holduntil_secs(qe));
    }
    // Unlike a query, this changed the message, so it is saved again: an orphan in every case, a
    // connector's message as persistfiles says.
    put_back(connector, qe, connector != nullptr ? zekd.persistfiles : 1);
    return ADMIN_OK;
}

namespace {

using IdSet = std::unordered_set<std::string>;

int move_pred(void* item, void* a)
{
    auto* qe = static_cast<QE*>(item);
    auto* arg = static_cast<connector_move_arg_t*>(a);
    auto* ids = static_cast<IdSet*>(arg->idmap);
    // The right to move is tested before the id is used up, so another user's message with a
    // wanted id does not take that id out of the set.
    if (!may_move(qe, arg))
        return 0;
    // erase both tests and consumes the id. With one id and two messages carrying it, the first is
    // taken and the second stays.
    if (ids != nullptr && ids->erase(qe_id_s(qe)) == 0)
        return 0;
    return 1;
}

/* Takes out of every list of the source connector the messages the move
 * may take, into arg->extracted. */
void take_out(connector_move_arg_t* arg)
{
    auto* ids = static_cast<IdSet*>(arg->idmap);
    connector_t* from = arg->fromconn;
    mutex_guard guard(from->queuelock);
    std::vector<list_t*> lists;
    tree_foreach(
        from->queues,
        [](void* l, void* a) { static_cast<std::vector<list_t*>*>(a)->push_back(static_cast<list_t*>(l)); }, &lists);
    for (list_t* list : lists) {
        // Once each wanted id has been used, the remaining lists need not be locked.
        if (ids != nullptr && ids->empty())
            break;
        list_lock(list);
        /* Counted as moving before they leave the list, so that a recount
         * in between finds them in one place or the other. */
        int before = list_size(list);
        // The whole list is counted first and the surplus taken off afterwards. For 10 messages of
        // which 3 are taken, this adds 10 and then 3 - 10 = -7, leaving 3 for
        // connector_movemessages to count down.
        connector_queue_moving(before);
        pbuf_t* taken = list_extractall(list, move_pred, arg);
        connector_queue_moving(pbuf_size(taken) - before);
        list_unlock(list);
        if (taken == nullptr)
            continue;
        pbuf_appendall(arg->extracted, taken);
        pbuf_free(taken);
    }
}

}  // namespace

int connector_movemessages(connectorchild_t* cc, connector_t* fromconn, connector_t* toconn, const pbuf_t* ids)
{
    std::string user = session_user(cc);
    if (fromconn == nullptr || toconn == nullptr) {
        xlog(LOG_INFO, "%s: %s no target connector, nothing moved by user %s\n", __func__, cc->nameno, user.c_str());
        return 0;
    }
    IdSet idset;
    connector_move_arg_t arg = {};
    arg.cc = cc;
    arg.fromconn = fromconn;
    arg.toconn = toconn;
    // Without ids idmap stays null from the initialisation above, which move_pred reads as no
    // restriction.
    if (ids != nullptr && pbuf_size(ids) > 0) {
        for (int i = 0; i < pbuf_size(ids); i++) {
            auto* id = static_cast<const char*>(pbuf_getat(ids, i));
            xlog(LOG_DEBUG, "%s: %s move id %s\n", __func__, cc->nameno, id);
            idset.insert(id);
        }
        arg.idmap = &idset;
    }
    arg.isadmin = connector_havepermission(cc, ADMIN_PERMISSION_ALL);
    arg.username = user.c_str();
    // Not owned, because the messages go on to the target connector and must survive the freeing
    // of this buffer.
    arg.extracted = pbuf_create(16, 16, PBUF_NOTOWNED);
    if (in_memory())
        take_out(&arg);
    arg.n = pbuf_size(arg.extracted);
    for (int i = 0; i < arg.n; i++) {
        auto* qe = static_cast<QE*>(pbuf_getat(arg.extracted, i));
        cc_remove_qe_from_pending(cc, qe);
        connector_routeto(cc, qe, ADDQE_NOLOG, toconn, nullptr);
        // Lowered after the routing, so the message counts as moving until it has been handed
        // over.
        connector_queue_moving(-1);
    }
    pbuf_free(arg.extracted);
    xlog(LOG_INFO, "%s: %s messages moved %d by user %s\n", __func__, cc->nameno, arg.n, user.c_str());
    return arg.n;
}
