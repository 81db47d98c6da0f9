/* Cancelling and modifying messages through their report records: the
 * searches clients of the SMSC protocols start by addresses and ids, and
 * what follows from them (queued messages ended as deleted, cancels
 * forwarded to message centres, request values changed).
 *
 * A query naming an id looks in the id, keyword and keywordin indexes
 * only, under both index locks. A query by addresses alone walks every
 * record in slices under the id index only, so one client's cancels by
 * destination hold up neither report matching nor new records for longer
 * than a slice. A record is matched under its claim lock. The framework
 * is called after unlocking. */
#include "routing/dlrquery.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/mem.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorentry.h"
#include "connector/connectoroutcome.h"
#include "connector/roadhooks.h"
#include "routing/accesstype.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "routing/satpool.h"

namespace {

const char* nn(const char* s) { return s != nullptr ? s : ""; }
bool empty(const char* s) { return s == nullptr || *s == '\0'; }
bool same(const char* a, const char* b) { return std::strcmp(nn(a), nn(b)) == 0; }

/* Whose records a session may reach: its user's, every user's for an
 * administrator, and for a session without user those without user that
 * came in on its own connector. */
struct owner_t {
    std::string user;
    std::string connector;
    bool admin = false;
};

owner_t owner_of(connectorchild_t* cc)
{
    owner_t o;
    if (cc == nullptr)
        return o;
    {
        mutex_guard guard(cc->userlock);
        if (cc->username != nullptr)
            o.user = cc->username;
    }
    if (cc->connector != nullptr && cc->connector->name != nullptr)
        o.connector = cc->connector->name;
    o.admin = (access_getpermission(cc) & ACCESSUSER_PERMS_ADMIN) == ACCESSUSER_PERMS_ADMIN;
    return o;
}

bool may_reach(const owner_t& o, const char* user, const char* connector)
{
    if (o.admin)
        return true;
    if (!o.user.empty())
        return o.user == nn(user);
    return empty(user) && (connector == nullptr || o.connector == connector);
}

/* The records a query naming an id can match, under id_lock and kw_lock. */
std::vector<dlr_t*> candidates_by_id_locked(const dlr_query_t* query)
{
    std::vector<dlr_t*> found;
    auto note = [&found](dlr_t* dlr) {
        for (const dlr_t* seen : found)
            if (seen == dlr)
                return;
        found.push_back(dlr);
    };
    if (const std::vector<dlr_t*>* listed = dlr_state->kwinmap.find(query->keyword))
        for (dlr_t* dlr : *listed)
            note(dlr);
    if (dlr_t* dlr = dlr_state->idmap.find(query->keyword); dlr != nullptr)
        note(dlr);
    const char* stripped = query->keyword;
    while (*stripped == '0')
        stripped++;
    if (*stripped != '\0')
        if (const std::vector<dlr_t*>* listed = dlr_state->kwmap.find(stripped))
            for (dlr_t* dlr : *listed)
                note(dlr);
    return found;
}

/* Records walked per hold of the id index by a query by addresses. */
constexpr size_t kWalkSlice = 1000;

/* Calls visit for every indexed record, oldest first, holding the id
 * index for one slice of records at a time: between slices reports are
 * matched and records made and removed. A record made during the walk
 * may be left out, as if the query had come before it. */
template <typename Visit>
void each_record_sliced(Visit visit)
{
    dlr_t probe{};
    std::string probe_id;
    const dlr_t* last = nullptr;
    for (;;) {
        mutex_guard ids(dlr_state->id_lock);
        const auto& records = dlr_state->trimlist;
        auto it = last == nullptr ? records.begin() : records.upper_bound(&probe);
        if (it != records.end() && *it == last)
            ++it;
        for (size_t n = 0; it != records.end() && n < kWalkSlice; ++it, ++n) {
            last = *it;
            visit(*it);
        }
        if (it == records.end())
            return;
        /* The walk goes on after the last record visited, which may be
         * gone when the index is held again. */
        probe_id = nn(last->id);
        probe.created = last->created;
        probe.id = probe_id.data();
    }
}

/* Calls visit(record, key) under the record's claim lock for every record
 * that matches and the asker may reach; with idle_only only for records
 * nobody holds (the others are not even read). */
template <typename Visit>
void each_match(const dlr_query_t* query, const owner_t& owner, int outgoing, bool idle_only, Visit visit)
{
    auto consider = [&](dlr_t* dlr) {
        mutex_guard claim(dlr_claim_lock(dlr));
        if (idle_only && !dlr_idle_locked(dlr))
            return;
        const char* key = dlr_matching_keyword(query, dlr, outgoing);
        if (key != nullptr && may_reach(owner, dlr->xusername, nn(dlr->connectorname)))
            visit(dlr, key);
    };
    if (!empty(query->keyword)) {
        mutex_guard ids(dlr_state->id_lock);
        mutex_guard keywords(dlr_state->kw_lock);
        for (dlr_t* dlr : candidates_by_id_locked(query))
            consider(dlr);
        return;
    }
    each_record_sliced(consider);
}

void release_record(void* element) { dlr_release(static_cast<dlr_t*>(element)); }
void free_messageinfo(void* element) { dlr_messageinfo_free(static_cast<dlr_messageinfo_t*>(element)); }

/* The message's record, claimed, for the changes of a queued message. */
dlr_t* record_of(connectorchild_t* cc, QE* qe)
{
    dlr_t* dlr = dlr_extractbyqe(qe);
    if (dlr == nullptr)
        CCLOG_DLR(cc, LOG_DEBUG2, "done for qe %s, dlr not found\n", qe_id_s(qe));
    return dlr;
}

/* One cancel of dlr_delete_for_user, built after unlocking. */
struct user_cancel_t {
    std::string source;
    std::string dest;
    std::string keyword;
    int ton; /* the source's type of number and numbering plan as the message had them */
    int npi;
};

}  // namespace

int dlr_owner_may_reach(connectorchild_t* cc, const char* user, const char* connector)
{
    return may_reach(owner_of(cc), user, connector) ? 1 : 0;
}

const char* dlr_matching_keyword(const dlr_query_t* query, const dlr_t* dlr, int outgoing)
{
    const char* in_dest = dlr->destaddrin;
    if (!empty(query->destaddr) && !same(query->destaddr, in_dest) && !empty(dlr->destaddr) &&
        !same(dlr->destaddr, query->destaddr))
        return nullptr;
    if (!empty(query->sourceaddr) && !empty(dlr->sourceaddr) && !same(dlr->sourceaddr, query->sourceaddr))
        return nullptr;
    const char* key = !empty(dlr->keywordin) ? dlr->keywordin : !empty(dlr->keyword) ? dlr->keyword : dlr->id;
    if (!empty(query->keyword) && !same(query->keyword, key))
        return nullptr;
    if (outgoing && !empty(dlr->keyword))
        return dlr->keyword;
    return nn(key);
}

void dlr_modify(connectorchild_t* cc, const char* source, const char* dest, const char* keyword, int value)
{
    if (dlr_state == nullptr)
        return;
    CCLOG_DLR(cc, LOG_DEBUG2, "enter value %d\n", value);
    dlr_query_t query = {source, dest, keyword, nullptr, nullptr, nullptr, cc};
    owner_t owner = owner_of(cc);
    std::vector<dlr_t*> claimed;
    /* A record another thread holds is changed too: its flags change
     * under its claim lock, and a removal waits for its last release. */
    each_match(&query, owner, 0, false, [&](dlr_t* dlr, const char*) {
        dlr->busy++;
        claimed.push_back(dlr);
        if (value == 0)
            dlr->flags |= DLR_FLAG_REMOVE;
        else if (value & DLRVALUE_FAKE)
            dlr->flags |= DLR_FLAG_FAKE;
        else
            dlr->flags &= ~DLR_FLAG_FAKE;
    });
    for (dlr_t* dlr : claimed)
        CCLOG_DLR(cc, LOG_DEBUG2, "found dlr for qe %s\n", nn(dlr->id));
    CCLOG_DLR(cc, LOG_DEBUG2, "found %d matching dlr's\n", static_cast<int>(claimed.size()));
    for (dlr_t* dlr : claimed)
        dlr_release(dlr);
    CCLOG_DLR(cc, LOG_DEBUG2, "done\n");
}

int dlr_modify_status(connectorchild_t* cc, QE* qe, int want)
{
    int current = qe_option_getint(qe, QE_KEY_DLR, 0);
    CCLOG_DLR(cc, LOG_DEBUG2, "qe-dlr %d nrq+force/default %d\n", current, want);
    if (current == want)
        return 0;
    if ((current & DLRVALUE_FAKE) != (want & DLRVALUE_FAKE)) {
        dlr_setfakeforqe(cc, qe, want & DLRVALUE_FAKE);
        qe_option_replaceint(qe, QE_KEY_DLR, want);
    } else if (current <= 0) {
        qe_option_replaceint(qe, QE_KEY_DLR, want);
        dlr_add(cc, qe, want);
    } else if (want <= 0) {
        dlr_removeforqe(cc, qe);
        qe_option_replaceint(qe, QE_KEY_DLR, 0);
    }
    return 0;
}

void dlr_setfakeforqe(connectorchild_t* cc, QE* qe, int fake)
{
    CCLOG_DLR(cc, LOG_DEBUG, "enter for qe %s, new fake status %d\n", qe_id_s(qe), fake);
    dlr_t* dlr = record_of(cc, qe);
    if (dlr == nullptr)
        return;
    {
        mutex_guard guard(dlr_claim_lock(dlr));
        if (fake)
            dlr->flags |= DLR_FLAG_FAKE;
        else
            dlr->flags &= ~DLR_FLAG_FAKE;
    }
    dlr_save(dlr);
    dlr_release(dlr);
    CCLOG_DLR(cc, LOG_DEBUG2, "done for qe %s\n", qe_id_s(qe));
}

void dlr_removeforqe(connectorchild_t* cc, QE* qe)
{
    CCLOG_DLR(cc, LOG_DEBUG, "enter for qe %s\n", qe_id_s(qe));
    dlr_t* dlr = record_of(cc, qe);
    if (dlr == nullptr)
        return;
    dlr_remove(dlr);
    dlr_release(dlr);
    CCLOG_DLR(cc, LOG_DEBUG2, "done for qe %s\n", qe_id_s(qe));
}

pbuf_t* dlr_delete_qe(connectorchild_t* cc, const char* source, const char* dest, const char* keyword,
                      pbuf_t** forwarded)
{
    CCLOG_DLR(cc, LOG_DEBUG2, "enter, sourceaddr `%s', destaddr `%s', keyword `%s'\n", nn(source), nn(dest),
              nn(keyword));
    dlr_query_t query = {source,
                         dest,
                         keyword,
                         pbuf_create(4, 0, free_messageinfo),
                         pbuf_create(4, 0, free_messageinfo),
                         pbuf_create(4, 0, release_record),
                         cc};
    owner_t owner = owner_of(cc);
    if (dlr_state != nullptr) {
        each_match(&query, owner, 1, true, [&](dlr_t* dlr, const char* key) {
            dlr->busy++;
            if (!empty(dlr->keyword)) {
                dlr_messageinfo_t* mi = dlr_messageinfo_create_full(dlr, source, dest, key);
                pbuf_append(query.forwarded, mi);
                if (dlr->flags & DLR_FLAG_FAKE) {
                    dlr->flags |= DLR_FLAG_REMOVE;
                    pbuf_append(query.fakes, dlr);
                }
                return;
            }
            /* Still in the gateway's hands: if it is being submitted
       * right now, the centre's answer forwards a cancel. */
            dlr->flags |= DLR_FLAG_DEAD;
            dlr_messageinfo_t* mi = dlr_messageinfo_create2(dlr, dlr->id, key);
            mi->flags |= DLR_MESSAGEINFO_DELETE_QE;
            mi->cc = cc;
            pbuf_append(query.result, mi);
        });
    }
    CCLOG_DLR(cc, LOG_DEBUG2, "done, found %d records, %d forwarded, %d fake dlrs\n", pbuf_size(query.result),
              pbuf_size(query.forwarded), pbuf_size(query.fakes));
    pbuf_free(query.fakes);
    *forwarded = query.forwarded;
    return query.result;
}

void dlr_forward_cancel(connectorchild_t* cc, pbuf_t* forwarded, int ton, int npi)
{
    auto receive = connector_get_road_hooks()->entry_received;
    for (int i = 0; i < pbuf_size(forwarded); i++) {
        auto* mi = static_cast<dlr_messageinfo_t*>(pbuf_getat(forwarded, i));
        QE* cancel = connector_build_forward_delete_qe(cc, mi, ton, npi);
        if (receive == nullptr) {
            CCLOG_DLR(cc, LOG_ERROR, "cancel of `%s' dropped: the receive path is not installed\n", nn(mi->keyword));
            qe_free(cancel);
            continue;
        }
        receive(cc, cancel, nullptr);
    }
}

void dlr_delete_for_user(connectorthread_t* ct)
{
    connectorchild_t* cc = ct != nullptr ? ct->cc : nullptr;
    if (cc == nullptr || dlr_state == nullptr)
        return;
    std::string user;
    {
        mutex_guard guard(cc->userlock);
        if (cc->username != nullptr)
            user = cc->username;
    }
    if (user.empty())
        return;
    CCLOG_DLR(cc, LOG_DEBUG, "deleting messages for user `%s'\n", user.c_str());
    std::vector<user_cancel_t> cancels;
    {
        mutex_guard guard(dlr_state->kw_lock);
        for (const auto& [key, list] : dlr_state->kwmap.lists())
            for (const dlr_t* dlr : list)
                if (user == nn(dlr->xusername))
                    cancels.push_back({nn(dlr->sourceaddr), nn(dlr->destaddr), nn(dlr->keyword), dlr->sourceaddrton,
                                       dlr->sourceaddrnpi});
    }
    auto receive = connector_get_road_hooks()->entry_received;
    for (const user_cancel_t& c : cancels) {
        CCLOG_DLR(cc, LOG_DEBUG2, "matched username for dlr `%s' / `%s'\n", user.c_str(), c.keyword.c_str());
        QE* qe = connector_createqe(cc);
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_DELETE);
        vbuf_t source;
        vbuf_t dest;
        vbuf_init0(&source);
        vbuf_init0(&dest);
        vbuf_append(&source, c.source.c_str());
        vbuf_append(&dest, c.dest.c_str());
        connector_setformattedaddresses(cc, qe, &source, &dest);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        if (!c.source.empty()) {
            qe_option_replaceint(qe, QE_KEY_SOURCEADDRTON, c.ton);
            qe_option_replaceint(qe, QE_KEY_SOURCEADDRNPI, c.npi);
        }
        qe_option_replace(qe, QE_KEY_MESSAGEID, c.keyword.c_str());
        CCLOG_DLR(cc, LOG_DEBUG, "cancel source `%s' dest `%s' smscid `%s'\n", c.source.c_str(), c.dest.c_str(),
                  c.keyword.c_str());
        if (receive != nullptr)
            receive(cc, qe, nullptr);
        else
            qe_free(qe);
    }
}
