/*
 * Chooses the connector a message goes to. routelist_route2 reads the message's values once, walks
 * a table's rows under its read lock until rle_match gives a slot, lets a keyword session replace
 * a weaker hit, and passes the resulting target to rle_getnext, which picks a connector by state
 * and queue room. connector_routeto starts from a connector already chosen, lets
 * connector_follow_redirect replace it, possibly through another table scan, and then queues the
 * message. The rotation position lives in the target under its lock, while the preferred list
 * travels with the message.
 */
#include "routing/routeselect.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/str.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorchild.h"
#include "connector/connectorqueue.h"
#include "routing/cmr.h"
#include "routing/filterlist.h"
#include "routing/groupselect.h"
#include "routing/kwsession.h"
#include "routing/queuelimit.h"
#include "routing/routetarget.h"

namespace {

const char* nameno(connectorchild_t* cc) { return cc != nullptr && cc->nameno != nullptr ? cc->nameno : ""; }

// An empty value becomes null, so the scan needs only one test for a missing value.
const char* nonempty(const char* s) { return s != nullptr && *s != '\0' ? s : nullptr; }

/* The values of a message a scan reads. */
struct Message {
    const char* source;
    const char* dest;
    const char* incoming;
    const char* keyword;
    const char* destnetwork;
};

Message values_of(QE* qe)
{
    return {nonempty(qe_option_get(qe, QE_KEY_SOURCEADDR)), nonempty(qe_option_get(qe, QE_KEY_DESTADDR)),
            nonempty(qe_option_get(qe, QE_KEY_CONNECTOR)), nonempty(qe_option_get(qe, QE_KEY_KEYWORD)),
            nonempty(qe_option_get(qe, QE_KEY_DESTNETWORK))};
}

bool has_keyword(const routelistentry_t* row) { return vbuf_length(&row->filter.kw) > 0; }

/* One scan of a table for one message: the pair's keyword session is
 * looked up once, the first time a keyword row's address or connector
 * part matches, and held until routing ends. */
struct Scan {
    Message m;
    // Kept apart from session because a pair without a session also yields null; without this flag
    // each further keyword row would search again.
    bool looked_up = false;
    kwsession_t* session = nullptr;

    kwsession_t* session_of_pair()
    {
        if (!looked_up) {
            looked_up = true;
            session = kwsession_find(m.source, m.dest);
        }
        return session;
    }
};

bool star_keyword(const routelistentry_t* row) { return std::strcmp(vbuf_notnull(&row->filter.kw), "*") == 0; }

/* The slot of a keyword row whose address or connector part matched: a
 * "*" row is not taken while the pair has a session. */
routeslot_t keyword_slot(const routelistentry_t* row, Scan* scan)
{
    // The look-up comes before the keyword test, so scan->session can be set even though this row
    // is then refused. routelist_route2 relies on that to route by session when no row was taken.
    kwsession_t* session = scan->session_of_pair();
    if (star_keyword(row) && session != nullptr)
        return ROUTESLOT_NONE;
    if (routelist_keywordok(row, scan->m.keyword, scan->m.dest) == 0)
        return ROUTESLOT_NONE;
    if (star_keyword(row))
        return ROUTESLOT_STAR;
    return (row->filter.flags & ROUTEFILTER_WEAKKEYWORD) != 0 ? ROUTESLOT_WEAK : ROUTESLOT_KEYWORD;
}

bool patterns_match(const routelistentry_t* row, const Message& m)
{
    // Even a row made only of source prefixes needs a destination address here. After that one
    // matching prefix is enough, and a source prefix is passed over when the message has no
    // source.
    if (m.dest == nullptr || row->prefixes == nullptr)
        return false;
    for (int i = 0; i < pbuf_size(row->prefixes); i++) {
        auto* prefix = static_cast<const routeprefix_t*>(pbuf_getat(row->prefixes, i));
        const char* address = prefix->option == ROUTEPREFIX_SOURCEADDR ? m.source : m.dest;
        if (address != nullptr && routeprefix_match(prefix, address))
            return true;
    }
    return false;
}

routeslot_t rle_match(const routelistentry_t* row, QE* qe, Scan* scan)
{
    const Message& m = scan->m;
    bool has_in = row->in != nullptr && row->in[0] != '\0';
    // A row naming a connector is not ruled out when the message has no incoming one: it can still
    // match by conditions or prefixes, but not by its connector part at the end.
    if (has_in && m.incoming != nullptr) {
        bool same = row->in_re != nullptr ? matcher_test(row->in_re, m.incoming, -1, 1) == 1
                                           : std::strcmp(row->in, m.incoming) == 0;
        if (!same)
            return ROUTESLOT_NONE;
    }
    if (vbuf_length(&row->filter.destnetwork) > 0 &&
        (m.destnetwork == nullptr || std::strcmp(m.destnetwork, vbuf_notnull(&row->filter.destnetwork)) != 0))
        return ROUTESLOT_NONE;
    // Matching conditions take the row at once, whatever its prefixes and keyword say. Failing
    // conditions do not refuse it; the prefixes still get their turn.
    if (row->filter.conditions != nullptr && conditions_match(row->filter.conditions, qe))
        return ROUTESLOT_PREFIX;
    if (patterns_match(row, m)) {
        if (!has_keyword(row))
            return ROUTESLOT_PREFIX;
        routeslot_t slot = keyword_slot(row, scan);
        if (slot != ROUTESLOT_NONE)
            return slot;
    }
    // Past this test the incoming connector is known to have matched, since a mismatch returned
    // earlier.
    if (!has_in || m.incoming == nullptr)
        return ROUTESLOT_NONE;
    return has_keyword(row) ? keyword_slot(row, scan) : ROUTESLOT_CONNECTOR;
}

const char* slot_text(routeslot_t slot)
{
    switch (slot) {
    case ROUTESLOT_PREFIX: return "matching prefix";
    case ROUTESLOT_KEYWORD: return "matching keyword";
    case ROUTESLOT_WEAK: return "matching weak keyword";
    case ROUTESLOT_STAR: return "match '*'";
    case ROUTESLOT_CONNECTOR: return "matching connector";
    case ROUTESLOT_SESSION: return "matching session";
    default: return "no match";
    }
}

/* Whether a candidate connector may take messages now. */
bool usable(connector_t* connector)
{
    if ((connector_getflags(connector, 1) & (CONNECTOR_FLAGBIT_FORCED_CLOSE | CONNECTOR_FLAGBIT_REMOVED)) != 0)
        return false;
    int state = connector_getstate(connector);
    return state != 3 && state != 4;
}

bool removed(connector_t* connector) { return (connector_getflags(connector, 1) & CONNECTOR_FLAGBIT_REMOVED) != 0; }

// Records the connectors passed over before the choice. With outs A, B, C and C chosen, upto is 2
// and the list holds A and B. The list is created as not owning its entries.
void add_preferred(QE* qe, routetarget_t* target, int upto)
{
    if (qe_preferredroute(qe) == nullptr)
        qe_set_preferredroute(qe, pbuf_create(4, 4, PBUF_NOTOWNED));
    for (int i = 0; i < upto; i++) {
        auto* connector = static_cast<connector_t*>(pbuf_getat(target->outs, i));
        xlog(LOG_DEBUG2, "Sending qe to connector %d, adding %s to the preferred list.\n", upto, connector->name);
        pbuf_append(qe_preferredroute(qe), connector);
    }
}

}  // namespace

// The row's keyword is compared as a prefix without regard to case: "win" accepts "WINNER" but not
// "wi". A "*" keyword accepts a missing one too. A row with an empty kwdestaddr never passes, and
// a kwdestaddr of "*" passes even without a destination address.
int routelist_keywordok(const routelistentry_t* row, const char* keyword, const char* destaddr)
{
    const char* pattern = vbuf_notnull(&row->filter.kwdestaddr);
    if (*pattern == '\0')
        return 0;
    const char* kw = vbuf_notnull(&row->filter.kw);
    if (std::strcmp(kw, "*") != 0) {
        size_t len = std::strlen(kw);
        if (keyword == nullptr || std::strlen(keyword) < len || strncasecmp(keyword, kw, len) != 0)
            return 0;
    }
    if (std::strcmp(pattern, "*") == 0)
        return 1;
    return destaddr != nullptr && xstr_wildcardmatch(pattern, destaddr) ? 1 : 0;
}

connector_t* rle_getnext(routetarget_t* target, QE* qe, int* error)
{
    if (target == nullptr)
        return nullptr;
    if (target->group != nullptr)
        return connectorgroup_get_next_target(target->group, qe, error);
    connector_t* chosen = nullptr;
    connector_t* first = nullptr;
    connector_t* soft = nullptr;
    bool full = false;
    {
        mutex_guard guard(target->lock);
        int n = pbuf_size(target->outs);
        // Load balancing starts one past the last position: with three connectors and indexlastout
        // 2, index 3 wraps to 0 in the loop. Otherwise each call starts at 0, so the order of outs
        // is the order of preference.
        int index = target->lb ? target->indexlastout + 1 : 0;
        if (qe_preferredroute(qe) != nullptr)
            pbuf_clear(qe_preferredroute(qe));
        time_t now = 0;
        for (int tried = 0; tried < n; tried++, index++) {
            if (index >= n || index < 0)
                index = 0;
            auto* candidate = static_cast<connector_t*>(pbuf_getat(target->outs, index));
            if (!usable(candidate))
                continue;
            int limit = connector_queuesize_limit(candidate, &now);
            if (limit == CONNECTOR_QUEUE_FULL) {
                // Remembered so that a target whose candidates were refused partly for room
                // reports an error instead of falling back to its first connector.
                full = true;
                continue;
            }
            if (limit == CONNECTOR_QUEUE_SOFT)
                soft = candidate;
            chosen = candidate;
            if (!target->lb && index > 0)
                add_preferred(qe, target, index);
            break;
        }
        // After a break this is the chosen position. When nothing was chosen it is one past the
        // last one tried and may equal n, which the wrap test of the next call corrects.
        target->indexlastout = index;
        if (n > 0)
            first = static_cast<connector_t*>(pbuf_getat(target->outs, 0));
    }
    // The pause comes after the guard's scope, so target->lock is not held while this thread
    // sleeps.
    if (soft != nullptr)
        std::this_thread::sleep_for(std::chrono::milliseconds(CONNECTOR_SOFT_PAUSE_MS));
    if (chosen != nullptr)
        return chosen;
    if (full) {
        if (error != nullptr)
            *error = 17;
        return nullptr;
    }
    // With no usable candidate and none full, the first connector is returned although usable()
    // refused it, unless it is removed. error stays untouched on this path, even for a null
    // result.
    return first != nullptr && !removed(first) ? first : nullptr;
}

connector_t* routelist_route(connectorchild_t* cc, routelist_t* list, QE* qe, int* error)
{
    return routelist_route2(cc, list, qe, error, 1);
}

connector_t* routelist_route2(connectorchild_t* cc, routelist_t* list, QE* qe, int* error, int use_index)
{
    if (list == nullptr || qe == nullptr)
        return nullptr;
    Scan scan;
    scan.m = values_of(qe);
    const Message& m = scan.m;
    connector_t* chosen = nullptr;
    routelist_rdlock(list);
    int n = pbuf_size(list->entries);
    xlog(LOG_DEBUG, "%s: %s in=%s n=%d\n", __func__, nameno(cc), m.incoming != nullptr ? m.incoming : "", n);
    routelistentry_t* taken = nullptr;
    routeslot_t slot = ROUTESLOT_NONE;
    std::vector<int> rows;
    bool indexed = list->index != nullptr && use_index;
    // rows holds positions in list->entries. The first row that matches ends the scan, so the
    // order of these positions decides between several matching rows.
    if (indexed)
        routeindex_candidates(list->index, m.source, m.dest, m.incoming, rows);
    int count = indexed ? static_cast<int>(rows.size()) : n;
    for (int i = 0; i < count && slot == ROUTESLOT_NONE; i++) {
        auto* row = static_cast<routelistentry_t*>(pbuf_getat(list->entries, indexed ? rows[static_cast<size_t>(i)] : i));
        slot = rle_match(row, qe, &scan);
        if (slot != ROUTESLOT_NONE)
            taken = row;
    }
    /* A live session of the pair wins over a weak keyword, star and
     * connector row, and over no match. */
    routetarget_t* target = taken != nullptr ? taken->target : nullptr;
    // taken may be null here, when the scan ended without a match; from now on it may be read only
    // after checking slot.
    if (scan.session != nullptr && slot != ROUTESLOT_PREFIX && slot != ROUTESLOT_KEYWORD) {
        slot = ROUTESLOT_SESSION;
        target = scan.session->target;
    }
    xlog(LOG_DEBUG, "%s: %s %s\n", __func__, nameno(cc), slot_text(slot));
    // Runs after the session override, so a weak row displaced by a live session starts no new
    // one. The session is added before a connector is chosen, and so even if rle_getnext then
    // returns null.
    if ((slot == ROUTESLOT_KEYWORD || slot == ROUTESLOT_WEAK) && taken->filter.kwsessionlifetime > 0)
        kwsession_add(m.source, m.dest, taken->target, taken->filter.kwsessionlifetime);
    if (target != nullptr)
        chosen = rle_getnext(target, qe, error);
    if (chosen != nullptr) {
        xlog(LOG_DEBUG, "%s: %s routing to %s\n", __func__, nameno(cc), chosen->name);
        routelist_apply_target(cc, qe, target);
        cmr_add_target(qe, cc != nullptr ? cc->connector : nullptr, chosen, target);
    }
    // Held until here because taken and its target were reached through the list's rows.
    routelist_unlock(list);
    // The session was held since its look-up, as its target may be in use above. One that decided
    // the route is updated, one that was merely found is released.
    if (slot == ROUTESLOT_SESSION)
        kwsession_update(scan.session);
    else
        kwsession_release(scan.session);
    return chosen;
}

// A named redirect comes first, then the redirect table, then the target itself. A name that finds
// no connector falls through to the table. Only one step is taken: the result's own redirect is
// not followed.
connector_t* connector_follow_redirect(connectorchild_t* cc, connector_t* target, QE* qe)
{
    if (target == nullptr)
        return nullptr;
    connector_t* redirected = target->redirect != nullptr ? connector_getbyname(target->redirect) : nullptr;
    if (redirected != nullptr) {
        if (cc != nullptr) {
            const char* from = target->name != nullptr ? target->name : "";
            const char* to = redirected->name != nullptr ? redirected->name : "";
            CCLOG(cc, LOG_DEBUG, "redirected qe `%s' from %s to %s\n", qe_id_s(qe), from, to);
        }
        return redirected;
    }
    if (target->redirect_routelist != nullptr) {
        // The table's error goes no further, because a failed scan falls back to the original
        // target.
        int error = 0;
        connector_t* chosen = routelist_route(cc, target->redirect_routelist, qe, &error);
        if (chosen != nullptr)
            return chosen;
    }
    return target;
}

int connector_routeto(connectorchild_t* cc, QE* qe, int flags, connector_t* target, qeid_t* id)
{
    if (qe == nullptr)
        return 0;
    return connector_addqe_chosen(cc, connector_follow_redirect(cc, target, qe), qe, flags, id);
}
