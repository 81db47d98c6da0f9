/*
 * Takes orphans out of their queue and either finishes them, when expired or cleared by a user, or
 * routes them again. Expiry and clearing share finish_all, which extracts the entries a test
 * accepts and then terminates them one by one. Rerouting extracts everything and puts back what is
 * still on hold.
 */
#include "road/roadorphans.h"

#include <atomic>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "base/str.h"
#include "connector/ccsession.h"
#include "connector/connectorqueue.h"
#include "connector/orphans.h"
#include "model/xlp.h"
#include "road/roadroute.h"
#include "road/roadterminate.h"

namespace {

constexpr int kAllPermissions = 0xbffff;

// Atomic, so that concurrent calls each count once.
std::atomic<unsigned> expire_calls{0};
time_t (*clock_seam)(void) = nullptr;

time_t now_seconds() { return clock_seam != nullptr ? clock_seam() : time(nullptr); }

void finish(connectorchild_t* cc, QE* qe, int status)
{
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_EXPIRE, 0, status, 0, nullptr);
}

/* Finishes every orphan the test accepts on behalf of cc (NULL: the
 * placeholder). */
void finish_all(list_func_match_rw_t test, void* arg, connectorchild_t* cc, int status)
{
    // The test runs during the extraction, the finishing after it, so termination does not work on
    // the queue while it is being walked.
    pbuf_t* taken = orphans_extractall(test, arg);
    for (int i = 0; i < pbuf_size(taken); i++)
        finish(cc != nullptr ? cc : orphans_placeholder(), static_cast<QE*>(pbuf_getat(taken, i)), status);
    pbuf_free(taken);
}

// NULL equals nothing, not even another NULL; orphans_clear depends on this.
bool same_text(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

}  // namespace

connectorchild_t* orphans_owner(const QE* qe)
{
    const char* name = qe_option_get(qe, QE_KEY_CONNECTOR);
    connector_t* c = name != nullptr ? connector_getbyname(name) : nullptr;
    return c != nullptr ? c->dummychild : orphans_placeholder();
}

void orphans_expire(void)
{
    // The old value is tested, so calls 1, 12 and 23 do the work.
    if (expire_calls++ % ORPHANS_EXPIRE_EVERY != 0)
        return;
    time_t now = now_seconds();
    auto expired = [](void* item, void* arg) -> int {
        time_t at = qe_expire_at(static_cast<QE*>(item));
        // An expiry time of 0 means none, and an orphan expiring in the current second is kept
        // until the next.
        return at != 0 && at < *static_cast<time_t*>(arg) ? 1 : 0;
    };
    finish_all(expired, &now, nullptr, XLP_STATUS_EXPIRED);
}

void orphans_reroute(void)
{
    pbuf_t* old = orphans_extractall([](void*, void*) -> int { return 1; }, nullptr);
    time_t now = now_seconds();
    for (int i = 0; i < pbuf_size(old); i++) {
        auto* qe = static_cast<QE*>(pbuf_getat(old, i));
        // A hold ending exactly now no longer holds the entry back.
        if (qe_holduntil_secs(qe) > now) {
            orphans_putback(qe);
            continue;
        }
        connector_doroute2(orphans_owner(qe), qe, ADDQE_NOLOG, nullptr);
    }
    pbuf_free(old);
}

int orphans_clear(connectorchild_t* cc)
{
    struct Request {
        bool all;
        vbuf_t user;
    } request = {connector_havepermission(cc, kAllPermissions) != 0, {}};
    vbuf_init0(&request.user);
    if (cc != nullptr) {
        // The name is copied under userlock, so the test can run later without that lock.
        mutex_guard guard(cc->userlock);
        if (cc->username != nullptr)
            vbuf_append(&request.user, cc->username);
    }
    auto mine = [](void* item, void* arg) -> int {
        auto* r = static_cast<Request*>(arg);
        if (r->all)
            return 1;
        auto* qe = static_cast<QE*>(item);
        // An instance without a user name compares as NULL, so it does not match orphans that lack
        // a USERNAME.
        const char* user = vbuf_length(&r->user) > 0 ? vbuf_tostring(&r->user) : nullptr;
        return same_text(qe_option_get(qe, QE_KEY_USERNAME), user) || same_text(xgetnotnull(qe_option_get(qe, QE_KEY_XUSERNAME)), user);
    };
    finish_all(mine, &request, cc, XLP_STATUS_ORPHANED);
    vbuf_freeptr(&request.user);
    return 0;
}

void orphans_set_clock(time_t (*clock)(void)) { clock_seam = clock; }
