/*
 * Makes, finds, updates and removes the delivery report records of messages, and the message info
 * records that carry a claimed one along. dlr_add makes or updates a message's record on request;
 * dlr_setsubmitted_or_fake stamps it when the message is sent, or makes a fake one. A record is
 * used under a claim counted in busy, taken with the look-up and ended by dlr_release, which also
 * writes changes and carries out a removal asked for meanwhile. Locks are taken in the order
 * id_lock, kw_lock, claim lock, and the store is written with none of them held.
 */
#include "routing/dlr.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/mem.h"
#include "base/timeutil.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorentry.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorqueue.h"
#include "routing/accesstype.h"
#include "routing/dlrstate.h"
#include "routing/satpool.h"

namespace {

/* The connector flag word 3 bit of DLR_TO_SAME_IP. */
constexpr int kDlrToSameIp = 0x400;

const char* nn(const char* s) { return s != nullptr ? s : ""; }
bool empty(const char* s) { return s == nullptr || *s == '\0'; }

// The copy is made before the old text is freed, so text may point into the slot being replaced.
void set_text(char** slot, const char* text)
{
    char* copy = text != nullptr ? xstrdup(text) : nullptr;
    zek_free(*slot);
    *slot = copy;
}

int msgtype(const QE* qe) { return qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL); }

const char* connector_name_of(const connectorchild_t* cc)
{
    return cc != nullptr && cc->connector != nullptr ? cc->connector->name : nullptr;
}

// left_to_store means that the record is not held in the index, which is no failure; duplicate
// means that another record already has the id, and the caller must not go on with its own.
enum class cached_t { indexed, left_to_store, duplicate };

cached_t cache_record(dlr_t* dlr)
{
    // Unless records are queued internally, one that already has a keyword is not indexed in
    // memory.
    if (dlr_db_queue_internally() == 0 && !empty(dlr->keyword))
        return cached_t::left_to_store;
    if (dlr_state == nullptr || dlr->id == nullptr)
        return cached_t::left_to_store;
    bool indexed;
    {
        mutex_guard guard(dlr_state->id_lock);
        indexed = dlr_cache_locked(dlr);
    }
    if (indexed)
        return cached_t::indexed;
    xlog(LOG_INFO | LOGFACILITY_DLR, "%s: dlr %s at %p not indexed, another record has its id\n", "dlr_cache",
         dlr->id, static_cast<void*>(dlr));
    return cached_t::duplicate;
}

/* The record's addresses changed: a record listed by keyword is listed
 * again under its new address pair. */
void relist_addresses(dlr_t* dlr)
{
    // Must run after the new addresses are in the record. A record not listed by keyword is left
    // unlisted.
    if (dlr_state == nullptr)
        return;
    mutex_guard guard(dlr_state->kw_lock);
    if (dlr_state->kwmap.contains(dlr))
        dlr_list_keyword_locked(dlr);
}

// Frees only the texts the info owns; its dlr is a claim and is ended separately.
void free_texts(dlr_messageinfo_t* mi)
{
    for (char* s : {mi->id, mi->keyword, mi->destaddr, mi->sourceaddr, mi->qeid_s})
        zek_free(s);
}

/* Copies one PART_ID of a merged message into the record's parts. */
struct part_scan_t {
    dlr_t* dlr;
};

void note_part(xlp_option_t* option, void* arg)
{
    auto* scan = static_cast<part_scan_t*>(arg);
    dlr_t* dlr = scan->dlr;
    const char* part = xlp_option_get(option);
    if (part == nullptr)
        return;
    // The list is made with the first part, so a message without PART_ID gets none. It holds
    // copies, independent of the queue entry.
    dlr_extra_t* extra = dlr_extra_make(dlr);
    if (extra->parts == nullptr)
        extra->parts = pbuf_create(4, 4, nullptr);
    pbuf_append(extra->parts, xstrdup(part));
    xlog(LOG_DEBUG2 | LOGFACILITY_DLR, "%s: dlr for id %s now got %d extra parts: %s\n", "dlr_add0", nn(dlr->id),
         pbuf_size(extra->parts), part);
    // build_record first puts a PART_ID into keywordin. Once that same id is in the list,
    // keywordin is cleared so that it is not held twice: with parts A and B, keywordin A goes and
    // the list holds A and B.
    if (dlr->keywordin != nullptr && strcmp(dlr->keywordin, part) == 0)
        dlr_set_text(dlr, &dlr->keywordin, nullptr);
}

/* What the session's user gives the record: its report route and its
 * report delay. Under the instance's user lock, then the user's. */
void take_user_settings(connectorchild_t* cc, dlr_t* dlr)
{
    if (cc->userlock == nullptr)
        return;
    mutex_guard session(cc->userlock);
    accessuser_t* au = cc->au;
    if (au == nullptr)
        return;
    mutex_guard user(au->lock);
    if (!empty(au->routedlr))
        dlr_set_text(dlr, &dlr->route, au->routedlr);
    // A negative delay means that the user has none of its own, and the record keeps the general
    // delay from dlr_create; 0 is a real setting.
    if (au->dlr_delay.tv_sec >= 0) {
        dlr_set_delay(dlr, au->dlr_delay.tv_sec, au->dlr_delay.tv_usec);
        CCLOG_DLR(cc, LOG_DEBUG2, "dlr %s gets delay %ld.%06ld from %s\n", dlr->id,
                  static_cast<long>(au->dlr_delay.tv_sec), static_cast<long>(au->dlr_delay.tv_usec), nn(au->user));
    }
}

void take_remote_ip(connectorchild_t* cc, dlr_t* dlr)
{
    // Word index 2 is the third flag word. The session's lock covers the read of the remote
    // address.
    if (cc->connector == nullptr || (connector_getflags(cc->connector, 2) & kDlrToSameIp) == 0 ||
        cc->userlock == nullptr)
        return;
    mutex_guard session(cc->userlock);
    dlr_set_text(dlr, &dlr->remoteip, cc->remoteip);
}

void set_expires_status(dlr_t* dlr, int status)
{
    // The status shares the flags word with other bits, so the old status is masked out and the
    // new one is cut to its field before being merged in.
    dlr->flags = (dlr->flags & ~DLR_FLAG_EXPIRES_STATUS_MASK) |
                 ((status << DLR_FLAG_EXPIRES_STATUS_SHIFT) & DLR_FLAG_EXPIRES_STATUS_MASK);
}

/* With DLRMINMATCHLENGTH the record matches reports by the addresses as
 * sent; the addresses as received stay in the typed addresses. */
void take_sent_addresses(connectorchild_t* cc, dlr_t* dlr, const vbuf_t* sourceaddr, const vbuf_t* destaddr)
{
    bool changed = false;
    const char* source = sourceaddr != nullptr ? vbuf_tostring(sourceaddr) : nullptr;
    if (!empty(source) && strcmp(source, nn(dlr->sourceaddr)) != 0) {
        CCLOG_DLR(cc, LOG_DEBUG2, "update dlr %s sourceaddr `%s' -> `%s', sourceaddrin `%s'\n", dlr->id,
                  nn(dlr->sourceaddr), source, nn(dlr->sourceaddrin));
        dlr_set_text(dlr, &dlr->sourceaddr, source);
        changed = true;
    }
    const char* dest = destaddr != nullptr ? vbuf_tostring(destaddr) : nullptr;
    if (!empty(dest) && strcmp(dest, nn(dlr->destaddr)) != 0) {
        CCLOG_DLR(cc, LOG_DEBUG2, "update dlr %s destaddr `%s' -> `%s', destaddrin `%s'\n", dlr->id, nn(dlr->destaddr),
                  dest, nn(dlr->destaddrin));
        dlr_set_text(dlr, &dlr->destaddr, dest);
        changed = true;
    }
    // One relisting covers both addresses, and none is made when the sent ones equal those
    // recorded.
    if (changed)
        relist_addresses(dlr);
}

}  // namespace

/* New records and what is known of a sent message. */

dlr_t* dlr_create(void)
{
    // The zeroed block makes every text null and every counter 0, so callers may set only what
    // they know. The delay starts at the general setting and may be replaced by the user's.
    auto* dlr = static_cast<dlr_t*>(zek_calloc(1, sizeof(dlr_t)));
    dlr_set_delay_us(dlr, dlr_settings.delay_usecs.load(std::memory_order_relaxed));
    return dlr;
}

dlr_messageinfo_t* dlr_messageinfo_create(const char* id, const char* keyword)
{
    auto* mi = static_cast<dlr_messageinfo_t*>(zek_calloc(1, sizeof(dlr_messageinfo_t)));
    // -1 marks type and plan as unknown, since 0 is a valid value for both.
    mi->sourceaddrton = -1;
    mi->sourceaddrnpi = -1;
    set_text(&mi->id, id);
    set_text(&mi->keyword, keyword);
    return mi;
}

// The info takes over the caller's claim on dlr: dlr_messageinfo_free ends it, so the caller must
// not release it as well.
dlr_messageinfo_t* dlr_messageinfo_create2(dlr_t* dlr, const char* id, const char* keyword)
{
    dlr_messageinfo_t* mi = dlr_messageinfo_create(id, keyword);
    mi->dlr = dlr;
    return mi;
}

dlr_messageinfo_t* dlr_messageinfo_create_full(dlr_t* dlr, const char* source, const char* dest,
                                               const char* keyword)
{
    // A fake record is not attached, so its claim stays with the caller, who must end it. The
    // texts are copied in either case.
    bool fake = (dlr->flags & DLR_FLAG_FAKE) != 0;
    dlr_messageinfo_t* mi = dlr_messageinfo_create2(fake ? nullptr : dlr, dlr->id, keyword);
    const char* in_source = dlr->sourceaddrin;
    const char* in_dest = dlr->destaddrin;
    // The address as last recorded comes first, then the one received, and the caller's argument
    // only if the record has neither. Type and plan are taken just when the source came from the
    // record, as they say nothing about the argument.
    set_text(&mi->sourceaddr, !empty(dlr->sourceaddr) ? dlr->sourceaddr : !empty(in_source) ? in_source : source);
    if (!empty(dlr->sourceaddr) || !empty(in_source)) {
        mi->flags |= DLR_MESSAGEINFO_SOURCE_TYPED;
        mi->sourceaddrton = dlr->sourceaddrton;
        mi->sourceaddrnpi = dlr->sourceaddrnpi;
    }
    set_text(&mi->destaddr, !empty(dlr->destaddr) ? dlr->destaddr : !empty(in_dest) ? in_dest : dest);
    return mi;
}

// The entry's kw becomes the info's id and its kw_out the keyword. No record is attached, so
// freeing the info ends no claim.
dlr_messageinfo_t* dlr_messageinfo_create_from_kwentry(const kwentry_t* entry)
{
    if (entry == nullptr)
        return nullptr;
    dlr_messageinfo_t* mi = dlr_messageinfo_create(entry->kw != nullptr ? vbuf_tostring(entry->kw) : nullptr,
                                                   entry->kw_out != nullptr ? vbuf_tostring(entry->kw_out) : nullptr);
    mi->sent_at = entry->sent_at;
    mi->qeid_s = xstrdup(entry->qeid_s);
    return mi;
}

void dlr_messageinfo_take_source(dlr_messageinfo_t* mi, const QE* qe)
{
    const char* source = qe_option_get(qe, QE_KEY_SOURCEADDR);
    // An entry without a source leaves the address, type and plan the info had.
    if (empty(source))
        return;
    set_text(&mi->sourceaddr, source);
    mi->flags |= DLR_MESSAGEINFO_SOURCE_TYPED;
    mi->sourceaddrton = qe_option_getint(qe, QE_KEY_SOURCEADDRTON, -1);
    mi->sourceaddrnpi = qe_option_getint(qe, QE_KEY_SOURCEADDRNPI, -1);
}

// The pointers are lent: they stay the info's and end with dlr_messageinfo_free.
void dlr_messageinfo_fields(dlr_messageinfo_t* mi, const char** keyword, const char** sourceaddr,
                            const char** destaddr)
{
    *keyword = mi->keyword;
    *sourceaddr = mi->sourceaddr;
    *destaddr = mi->destaddr;
}

void dlr_messageinfo_free(dlr_messageinfo_t* mi)
{
    if (mi == nullptr)
        return;
    // The claim ends first, which may write or remove the record. The queue entry is deleted
    // before the texts are freed because its id is one of them.
    dlr_release(mi->dlr);
    if ((mi->flags & DLR_MESSAGEINFO_DELETE_QE) && mi->id != nullptr) {
        CCLOG_DLR(mi->cc, LOG_DEBUG2, "looking for qe %s\n", mi->id);
        connector_delete_qe(mi->cc, mi->id);
    }
    free_texts(mi);
    zek_free(mi);
}

/* Claims and the index. */

void dlr_cache(dlr_t* dlr) { cache_record(dlr); }

dlr_t* dlr_extractbyid(const char* id)
{
    if (id == nullptr || dlr_state == nullptr)
        return nullptr;
    xlog(LOG_DEBUG | LOGFACILITY_DLR, "%s: looking up dlr for id `%s' (length %d)\n", "dlr_extractbyid", id,
         static_cast<int>(strlen(id)));
    dlr_t* dlr = nullptr;
    {
        // Look-up and claim happen in one hold of id_lock. dlr_remove needs the same lock, so the
        // record cannot be removed between being found and being claimed.
        mutex_guard guard(dlr_state->id_lock);
        if (dlr_t* held = dlr_state->idmap.find(id); held != nullptr) {
            mutex_guard claim(dlr_claim_lock(held));
            // A record that dlr_idle_locked refuses is reported as not found, so NULL does not
            // prove that the id is free. The claim given out must be ended with dlr_release.
            if (dlr_idle_locked(held)) {
                dlr = held;
                dlr->busy++;
            }
        }
    }
    if (dlr != nullptr)
        xlog(LOG_DEBUG | LOGFACILITY_DLR, "%s: found dlr with id `%s' at %p\n", "dlr_extractbyid", id,
             static_cast<void*>(dlr));
    else
        xlog(LOG_DEBUG | LOGFACILITY_DLR, "%s: did not find dlr with id `%s'\n", "dlr_extractbyid", id);
    return dlr;
}

namespace {

/* Whether the record of qe's id may be taken up for it: a report, a
 * query's answer and a modification never take up another's record. */
bool claimable(const QE* qe)
{
    int type = msgtype(qe);
    return type != XLP_MSGTYPE_DLR && type != XLP_MSGTYPE_QUERY_RESP && type != XLP_MSGTYPE_MODIFY;
}

}  // namespace

dlr_t* dlr_extractbyqe(const QE* qe)
{
    // For a type that must not take up a record the answer is NULL, even when one with that id
    // exists.
    if (qe == nullptr || !claimable(qe))
        return nullptr;
    const char* id = qe_id_s(qe);
    if (empty(id))
        return nullptr;
    return dlr_extractbyid(id);
}

namespace {

/* Ends the claim dlr_add0 hands out with the record it made and indexed:
 * its change is written first. Nobody else ends that claim, and only
 * the removal at the last claim clears the change, so the write is due
 * without looking under the lock. */
void release_new(dlr_t* dlr)
{
    if (dlr == nullptr)
        return;
    dlr_db_save(dlr);
    dlr_end_claim(dlr);
}

}  // namespace

void dlr_release(dlr_t* dlr)
{
    if (dlr == nullptr || dlr_state == nullptr)
        return;
    bool save;
    {
        mutex_guard claim(dlr_claim_lock(dlr));
        // A release without a claim does nothing, and any claim but the last is only counted down.
        if (dlr->busy == 0)
            return;
        if (dlr->busy > 1) {
            dlr->busy--;
            return;
        }
        // The last claim ends right here when there is neither a change to write nor a removal to
        // carry out; both need work outside the claim lock.
        save = (dlr->flags & DLR_FLAG_CHANGED) != 0;
        if (!save && (dlr->flags & DLR_FLAG_REMOVE) == 0) {
            dlr->busy = 0;
            return;
        }
    }
    /* The last claim is kept while the store writes, so nobody else takes
     * the record meanwhile. */
    if (save)
        dlr_db_save(dlr);
    // Called even after a write, since a removal may have been asked for while the store was busy
    // and no lock was held.
    dlr_end_claim(dlr);
}

void dlr_remove(dlr_t* dlr)
{
    if (dlr == nullptr)
        return;
    // Without an id or the shared state the record cannot be in the index, so it is simply freed.
    if (dlr->id == nullptr || dlr_state == nullptr) {
        dlr_free(dlr);
        return;
    }
    {
        mutex_guard ids(dlr_state->id_lock);
        mutex_guard keywords(dlr_state->kw_lock);
        mutex_guard claim(dlr_claim_lock(dlr));
        // Somebody still works with the record: it is only marked, and the release of the last
        // claim removes it. A caller that holds a claim itself therefore still has to release it.
        if (dlr->busy > 0) {
            dlr->flags |= DLR_FLAG_REMOVE;
            return;
        }
        /* A copy that was never indexed, because another record holds its
         * id, leaves the stored record of that id alone. */
        dlr_t* held = dlr->id != nullptr ? dlr_state->idmap.find(dlr->id) : nullptr;
        if (held != nullptr && held != dlr)
            dlr->flags &= ~DLR_FLAG_STORED;
        // The claim keeps others from taking the record while it leaves the index; the destruction
        // itself then runs without the locks.
        dlr->busy = 1;
        dlr_unindex_locked(dlr);
    }
    dlr_destroy_unindexed(dlr);
}

int dlr_save(dlr_t* dlr)
{
    xlog(LOG_DEBUG | LOGFACILITY_DLR, "%s: saving dlr %s at %p with keyword `%s'\n", "dlr_save", nn(dlr->id),
         static_cast<void*>(dlr), nn(dlr->keyword));
    // A duplicate must not be written either, as it would overwrite the stored record of the same
    // id.
    if (cache_record(dlr) == cached_t::duplicate)
        return -1;
    if (dlr_settings.persistdlrs.load(std::memory_order_relaxed) == 0)
        return 0;
    return dlr_db_save(dlr);
}

/* Creation and update. */

int dlr_get_expires_status(const connector_t* connector)
{
    // 0 on the connector means not set there, and the general setting decides.
    if (connector != nullptr && connector->dlr_expires_status != 0) {
        xlog(LOG_DEBUG2 | LOGFACILITY_DLR, "%s: %s connector specific dlr_expires_status %d\n",
             "dlr_get_expires_status", connector->name, static_cast<int>(connector->dlr_expires_status));
        return connector->dlr_expires_status;
    }
    int status = dlr_settings.expires_status.load(std::memory_order_relaxed);
    xlog(LOG_DEBUG2 | LOGFACILITY_DLR, "%s: default dlr_expires_status %d\n", "dlr_get_expires_status", status);
    return status;
}

int dlr_allow_new(void)
{
    int limit = dlr_settings.dlrssize_reject.load(std::memory_order_relaxed);
    // A negative limit means no limit. With a limit of 1000, a count of 999 still allows a new
    // record and 1000 refuses it.
    if (limit < 0)
        return 1;
    if (dlr_state == nullptr)
        return 1;
    /* The count may be a moment old; the limit has a margin above
     * DLRSSIZE, so the check takes no process-wide lock. */
    return dlr_state->count.load(std::memory_order_relaxed) < static_cast<size_t>(limit) ? 1 : 0;
}

namespace {

/* The record of qe received on cc, made but not indexed; NULL without
 * DESTADDR or id. */
dlr_t* build_record(connectorchild_t* cc, QE* qe, int value)
{
    const char* dest = qe_option_get(qe, QE_KEY_DESTADDR);
    // These checks come before anything is allocated, so NULL leaves nothing to free. They also
    // guarantee the later indexing steps a shared state and an id.
    if (dest == nullptr || dlr_state == nullptr || empty(qe_id_s(qe)))
        return nullptr;
    const char* source = qe_option_get(qe, QE_KEY_SOURCEADDR);
    // The keyword of the receiving side is the message's part id, else its MESSAGEIDIN, else the
    // id made by dlr_get_zek_id.
    const char* keywordin = qe_option_get(qe, QE_KEY_PART_ID);
    if (keywordin == nullptr)
        keywordin = qe_option_get(qe, QE_KEY_MESSAGEIDIN);
    if (keywordin == nullptr)
        keywordin = dlr_get_zek_id(qe);
    const char* origdest = qe_option_get(qe, QE_KEY_ORIGDESTADDR);
    CCLOG_DLR(cc, LOG_DEBUG, "sourceaddr=%s destaddr=%s/%s keywordin=%s id=%s\n", nn(source), dest, nn(origdest),
              keywordin, qe_id_s(qe));

    dlr_t* dlr = dlr_create();
    dlr->id = xstrdup(qe_id_s(qe));
    // DLRVALUE_FAKE is not part of the status; it is taken out here and kept as a flag further
    // down.
    dlr->status = value & ~DLRVALUE_FAKE;
    dlr->created = dlr_now();
    dlr->destaddr = xstrdup(dest);
    // The "in" address keeps the destination as the sender gave it when routing has changed it;
    // without ORIGDESTADDR both are the same.
    dlr_set_destaddrin(dlr, origdest != nullptr ? origdest : dest,
                      qe_option_getint(qe, QE_KEY_DESTADDRTON, 0), qe_option_getint(qe, QE_KEY_DESTADDRNPI, 0));
    dlr_set_text(dlr, &dlr->sourceaddr, source);
    dlr_set_sourceaddrin(dlr, source, qe_option_getint(qe, QE_KEY_SOURCEADDRTON, 0),
                      qe_option_getint(qe, QE_KEY_SOURCEADDRNPI, 0));
    dlr_set_text(dlr, &dlr->xusername, qe_option_get(qe, QE_KEY_USERNAME));
    dlr_set_pluginarg(dlr, qe_option_get(qe, QE_KEY_PLUGINARG));
    dlr->keywordin = xstrdup(keywordin);

    for (int key : {QE_KEY_IMSI, QE_KEY_MCC, QE_KEY_MNC, QE_KEY_MSC}) {
        const char* text = qe_option_get(qe, key);
        if (text == nullptr)
            continue;
        // The extra block is made only when one of these options is present.
        dlr_extra_t* extra = dlr_extra_make(dlr);
        if (extra->options == nullptr)
            extra->options = xlp_options_alloc(8);
        xlp_option_replace(extra->options, key, text);
    }
    part_scan_t scan = {dlr};
    // Runs after keywordin is set, because note_part clears it again if it is one of the parts.
    qe_foreach_keyed_option(qe, QE_KEY_PART_ID, note_part, &scan);

    connector_t* connector = cc != nullptr ? cc->connector : nullptr;
    if (cc != nullptr) {
        take_user_settings(cc, dlr);
        take_remote_ip(cc, dlr);
    }
    // The user's route was set above and wins; the message's ROUTEDLR fills the gap.
    if (empty(dlr->route))
        dlr_set_text(dlr, &dlr->route, qe_option_get(qe, QE_KEY_ROUTEDLR));
    dlr_set_text(dlr, &dlr->connectorname, connector_name_of(cc));
    int lifetime = connector != nullptr ? connector_option_getint(connector, QE_KEY_DLREXPIRES, DLR_DEFAULT_EXPIRES)
                                        : DLR_DEFAULT_EXPIRES;
    // A time of expiry, not a duration: a record created at 1000 with a lifetime of 60 expires at
    // 1060.
    dlr->expires = dlr->created + lifetime;
    const char* dlraddress = qe_option_get(qe, QE_KEY_DLRADDRESS);
    if (dlraddress == nullptr && connector != nullptr)
        dlraddress = connector_option_get(connector, QE_KEY_DLRADDRESS);
    dlr_set_dlraddress(dlr, dlraddress);
    dlr_set_dlrpid(dlr, qe_option_get(qe, QE_KEY_DLRPID));

    set_expires_status(dlr, dlr_get_expires_status(connector));
    if (value & DLRVALUE_FAKE)
        dlr->flags |= DLR_FLAG_FAKE;
    CCLOG_DLR(cc, LOG_DEBUG2, "dlr %s busy %d freeit %d status %d\n", dlr->id, dlr->busy,
              (dlr->flags & DLR_FLAG_REMOVE) != 0, dlr->status);
    // The record is handed out already claimed, so it cannot be removed under the caller once it
    // is indexed. The change flag makes it due for its first write.
    dlr->busy = 1;
    dlr->flags |= DLR_FLAG_CHANGED;
    if (msgtype(qe) == XLP_MSGTYPE_HLR_LOOKUP)
        dlr->flags |= DLR_FLAG_HLRLOOKUP;
    dlr_pack_texts(dlr);
    return dlr;
}

/* Updates the message's existing record, claimed, with the request
 * value and the entry's addresses. */
void update_existing(connectorchild_t* cc, dlr_t* dlr, QE* qe, int value)
{
    CCLOG_DLR(cc, LOG_DEBUG2, "qe `%s' found dlr %p source `%s' dest `%s' keywordin `%s'\n", qe_id_s(qe),
              static_cast<void*>(dlr), nn(dlr->sourceaddr), nn(dlr->destaddr), nn(dlr->keywordin));
    dlr->status = value & ~DLRVALUE_FAKE;
    {
        // The flags are changed under the claim lock because dlr_remove may set its mark at any
        // time. Clearing that mark keeps the record, which the message needs again. The hold ends
        // before the relisting, since kw_lock comes before the claim lock in the order.
        mutex_guard claim(dlr_claim_lock(dlr));
        dlr->flags = (dlr->flags | DLR_FLAG_CHANGED) & ~DLR_FLAG_REMOVE;
    }
    const char* dest = qe_option_get(qe, QE_KEY_DESTADDR);
    const char* source = qe_option_get(qe, QE_KEY_SOURCEADDR);
    if (dest != nullptr)
        dlr_set_text(dlr, &dlr->destaddr, dest);
    if (source != nullptr)
        dlr_set_text(dlr, &dlr->sourceaddr, source);
    if (dest != nullptr || source != nullptr)
        relist_addresses(dlr);
    // Ends the claim the caller passed in; with the change flag set, the last claim also writes
    // the record.
    dlr_release(dlr);
}

/* Indexes the new record made, claimed, unless another record holds its
 * id; that one is claimed into existing when it is idle and claimable. */
cached_t index_or_claim(dlr_t* made, bool claimable, dlr_t** existing)
{
    *existing = nullptr;
    // Both outcomes are decided under one hold of id_lock, so two sessions adding the same id
    // cannot both index a record. On a duplicate, made stays the caller's to free, and existing is
    // null if the holder may not be claimed.
    mutex_guard guard(dlr_state->id_lock);
    dlr_t* held = dlr_state->idmap.find(made->id);
    if (held == nullptr)
        return dlr_cache_locked(made) ? cached_t::indexed : cached_t::duplicate;
    mutex_guard claim(dlr_claim_lock(held));
    if (claimable && dlr_idle_locked(held)) {
        held->busy++;
        *existing = held;
    }
    return cached_t::duplicate;
}

}  // namespace

// Returns the new record claimed, whether it was indexed or left to the store. NULL means that the
// entry lacks an address or id, or that its id is taken.
dlr_t* dlr_add0(connectorchild_t* cc, QE* qe, int value)
{
    dlr_t* dlr = build_record(cc, qe, value);
    if (dlr == nullptr)
        return nullptr;
    if (cache_record(dlr) == cached_t::duplicate) {
        /* The message's record is in use elsewhere: it stays the only
         * one. */
        dlr_free(dlr);
        return nullptr;
    }
    return dlr;
}

void dlr_add(connectorchild_t* cc, QE* qe, int value)
{
    /* Most messages have no record yet: the new one is made first and
     * indexed in the same hold that looks for an existing one. */
    dlr_t* made = build_record(cc, qe, value);
    if (made == nullptr) {
        // An entry without a destination cannot make a record but may still update the one it has.
        if (dlr_t* dlr = dlr_extractbyqe(qe); dlr != nullptr)
            update_existing(cc, dlr, qe, value);
        return;
    }
    dlr_t* existing = nullptr;
    // build_record sets no keyword, so a new record is always one for the index and the
    // left_to_store case of cache_record does not come up.
    cached_t cached = index_or_claim(made, claimable(qe), &existing);
    if (cached == cached_t::indexed) {
        release_new(made);
        return;
    }
    // The new record was never indexed, so it is freed directly and not through dlr_remove.
    dlr_free(made);
    if (existing != nullptr) {
        update_existing(cc, existing, qe, value);
        return;
    }
    /* The message's record is in use elsewhere: it stays the only one. */
    xlog(LOG_INFO | LOGFACILITY_DLR, "%s: dlr %s not indexed, another record has its id\n", "dlr_cache", qe_id_s(qe));
}

// Called for a message being sent. The existing record gets the time of submission, the addresses
// as sent where the connector matches by length, and the expiry status; a message without one gets
// a final, fake record so that a later report still finds something.
void dlr_setsubmitted_or_fake(connectorchild_t* cc, QE* qe, const vbuf_t* sourceaddr, const vbuf_t* destaddr)
{
    int type = msgtype(qe);
    if (type == XLP_MSGTYPE_MODIFY)
        return;
    connector_t* connector = cc != nullptr ? cc->connector : nullptr;
    dlr_t* dlr = dlr_extractbyqe(qe);
    CCLOG_DLR(cc, LOG_DEBUG, "storing dlr at %p for qe %s at %p\n", static_cast<void*>(dlr), qe_id_s(qe),
              static_cast<void*>(qe));
    bool created = dlr == nullptr;
    if (created) {
        dlr = dlr_add0(cc, qe, DLRVALUE_FINAL);
        // Also reached when the record exists but is in use elsewhere: the id is then taken,
        // dlr_add0 gives nothing, and this submission goes unrecorded.
        if (dlr == nullptr)
            return;
    }
    if (connector != nullptr && connector->dlrminmatchlength > 0 && type != XLP_MSGTYPE_DLR)
        take_sent_addresses(cc, dlr, sourceaddr, destaddr);
    dlr->submitted = dlr_now();
    // A record made just now has its expiry status from build_record. For an existing one it is
    // looked up before the claim lock is taken, to keep that hold short.
    int expires_status = created ? 0 : dlr_get_expires_status(connector);
    int flags = 0;
    /* An existing record ends its claim in the same hold when that is
     * not its last one or it is not to be removed. */
    bool released = false;
    {
        mutex_guard claim(dlr_claim_lock(dlr));
        if (created)
            dlr->flags |= DLR_FLAG_FAKE;
        else
            set_expires_status(dlr, expires_status);
        dlr->flags |= DLR_FLAG_CHANGED;
        // Copied for the log, because the record may be gone as soon as the claim has ended.
        flags = dlr->flags;
        // The change flag stays set when the claim ends here, so the next release that finds it
        // does the write. Only a last claim with a removal pending goes to dlr_release below.
        if (!created && (dlr->busy > 1 || (dlr->busy == 1 && (dlr->flags & DLR_FLAG_REMOVE) == 0))) {
            dlr->busy--;
            released = true;
        }
    }
    CCLOG_DLR(cc, LOG_DEBUG2, "updated dlr for qe `%s' has flags 0x%02x\n", qe_id_s(qe), flags);
    /* A new record is written now. An existing one was written when the
     * message was accepted; what the send changed rides on the write of
     * the centre's answer, whatever the answer is: a restart before the
     * answer sends the message again, which sets these fields again. */
    if (created)
        release_new(dlr);
    else if (!released)
        dlr_release(dlr);
}

void dlr_update_charge(connectorchild_t* cc, dlr_t* dlr, QE* qe)
{
    const char* charge = qe_option_get(qe, QE_KEY_CHARGE);
    CCLOG_DLR(cc, LOG_DEBUG2, "dlr `%s' will be updated with charge `%s'\n", nn(dlr->id), nn(charge));
    int npdus = qe_option_getint(qe, QE_KEY_PDUSEQMAX, 0);
    // Without a price or PDUs an earlier ORIGINAL_CHARGE no longer applies and is deleted.
    if (empty(charge) || npdus == 0) {
        if (xlp_oh_t* options = dlr_options(dlr); options != nullptr)
            xlp_option_delete(options, QE_KEY_ORIGINAL_CHARGE);
        return;
    }
    // Three PDUs at a CHARGE of 0.05 are kept as the text "3*0.05", not multiplied out.
    std::string text = std::to_string(npdus) + "*" + charge;
    dlr_extra_t* extra = dlr_extra_make(dlr);
    if (extra->options == nullptr)
        extra->options = xlp_options_alloc(8);
    xlp_option_replace(extra->options, QE_KEY_ORIGINAL_CHARGE, text.c_str());
}

// Builds the DELETE entry from what the info knows; the caller owns the result. With info null it
// carries no message id, and both addresses are passed on empty.
QE* connector_build_forward_delete_qe(connectorchild_t* cc, dlr_messageinfo_t* info, int ton, int npi)
{
    const char* keyword = nullptr;
    const char* source = nullptr;
    const char* dest = nullptr;
    if (info != nullptr)
        dlr_messageinfo_fields(info, &keyword, &source, &dest);
    QE* qe = qe_create();
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_DELETE);
    if (keyword != nullptr)
        qe_option_replace(qe, QE_KEY_MESSAGEID, keyword);
    vbuf_t sourcebuf;
    vbuf_t destbuf;
    vbuf_init0(&sourcebuf);
    vbuf_init0(&destbuf);
    if (dest != nullptr)
        vbuf_append(&destbuf, dest);
    bool typed = info != nullptr && (info->flags & DLR_MESSAGEINFO_SOURCE_TYPED) != 0;
    // A source with a recorded type overrides the caller's ton and npi, even with -1.
    if (typed) {
        ton = info->sourceaddrton;
        npi = info->sourceaddrnpi;
    }
    // A source without any type information is left out. With ton 1 and npi -1 from the caller, it
    // is sent with only the TON option set.
    if ((typed || ton != -1 || npi != -1) && source != nullptr) {
        vbuf_append(&sourcebuf, source);
        if (ton != -1)
            qe_option_replaceint(qe, QE_KEY_SOURCEADDRTON, ton);
        if (npi != -1)
            qe_option_replaceint(qe, QE_KEY_SOURCEADDRNPI, npi);
    }
    if (cc != nullptr)
        CCLOG(cc, LOG_DEBUG, "forwarding delete from `%s' to `%s' for key `%s'\n", vbuf_notnull(&sourcebuf),
              vbuf_notnull(&destbuf), keyword != nullptr ? keyword : "");
    // The buffers are still needed by this call and are freed only after it.
    connector_setformattedaddresses(cc, qe, &sourcebuf, &destbuf);
    vbuf_freeptr(&sourcebuf);
    vbuf_freeptr(&destbuf);
    return qe;
}
