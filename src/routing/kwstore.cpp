/*
 * Records accepted messages under a key made from the addresses the client sent, so that they can
 * later be found, cancelled or reported by them. kwstore_add writes an entry at acceptance and
 * again, with the centre's id, at the send response; kwstore_get, kwstore_query and kwstore_remove
 * use the same key. All must therefore agree on whether the source belongs to it, which depends on
 * the client side speaking CIMD2.
 */
#include "routing/kwstore.h"

#include <string>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/str.h"
#include "base/timeutil.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorqueue.h"
#include "routing/accesstype.h"
#include "routing/dlr.h"
#include "store/kwstoredb.h"

namespace {

/* The queue's status for an entry of another user (connectorqueue.h). */
constexpr int kOtherUsersMessage = 10;

bool is_cimd2(const connector_t* connector) { return connector != nullptr && connector->protocol == PROTOCOL_CIMD2; }

/* The session's user and whether it may act on every user's messages. */
struct Asker {
    std::string user;
    bool admin = false;
};

Asker asker_of(connectorchild_t* cc)
{
    Asker a;
    if (cc == nullptr)
        return a;
    {
        // The name is copied under userlock, since the session's user may change once the lock is
        // free.
        mutex_guard guard(cc->userlock);
        if (cc->username != nullptr)
            a.user = cc->username;
    }
    // All bits of the ADMIN mask must be set; a part of them is not enough.
    a.admin = (access_getpermission(cc) & ACCESSUSER_PERMS_ADMIN) == ACCESSUSER_PERMS_ADMIN;
    return a;
}

void set_text(vbuf_t** field, const char* text)
{
    // A null text leaves the field null, and kwstore_query reads a null kw_out as not yet
    // forwarded.
    if (text != nullptr)
        *field = vbuf_createbuf(text);
}

/* Ends the queued message id as DELETED when the asker may take it.
 * false when another user's message is queued under the id: it is left
 * alone and answered as not found. */
bool delete_queued(connectorchild_t* cc, const Asker& asker, const char* id)
{
    int status = 0;
    connector_t* holder = nullptr;
    QE* qe = connector_queue_extractid_anywhere(id, asker.user.empty() ? nullptr : asker.user.c_str(),
                                                asker.admin ? 1 : 0, &status, &holder, nullptr);
    if (qe == nullptr) {
        xlog(LOG_DEBUG2, "%s: %s qe %s not deleted, status %d\n", "kwstore_query", cc->nameno, id, status);
        // Finding nothing to delete still returns true, so the id is reported; only the status for
        // another user's message makes kwstore_query leave the entry out.
        return status != kOtherUsersMessage;
    }
    // The message may have been queued on another connector than the asker's, so it is ended
    // through the one that held it.
    connector_outcome_ended(connector_getdummychild(holder), qe, CONNECTOR_EVENT_DELETE, 0, XLP_STATUS_DELETED, 0,
                            nullptr);
    return true;
}

}  // namespace

int kwstore_init(void) { return kwstore_db_init(); }

void kwstore_shutdown(void) { kwstore_db_shutdown(); }

void kwstore_refresh(dynconf3_t* conf)
{
    kwstore_db_refresh(conf);
    xlog(LOG_DEBUG, "%s: expires %d\n", __func__, kwstore_db_settings()->expires);
}

int kwstore_use_source(connectorchild_t* cc, const QE* qe, int with_centre_id)
{
    // With a centre id, cc does not decide: the client's connector is looked up by the name kept
    // in the message, so that the entry is completed under the key it was stored with. Without
    // such a name the source is used.
    if (!with_centre_id)
        return cc != nullptr && is_cimd2(cc->connector) ? 0 : 1;
    const char* in = qe != nullptr ? qe_option_get(qe, QE_KEY_CONNECTOR) : nullptr;
    return in != nullptr && is_cimd2(connector_getbyname(in)) ? 0 : 1;
}

int kwstore_add(connectorchild_t* cc, QE* qe, const char* source_out, const char* dest_out, const char* kw_out)
{
    if (qe == nullptr || (qe->flags & QE_FLAG_KWSTORED) != 0)
        return -1;
    const char* source = qe_option_get(qe, QE_KEY_ORIGSOURCEADDR);
    const char* dest = qe_option_get(qe, QE_KEY_ORIGDESTADDR);
    const char* kw = qe_option_get(qe, QE_KEY_MESSAGEIDIN);
    int use_source = kwstore_use_source(cc, qe, kw_out != nullptr);
    xlog(LOG_DEBUG2, "%s: enter qe `%s' source `%s' => `%s', dest `%s' => `%s', kw `%s' => `%s'\n", __func__,
         qe_id_s(qe), xgetnotnull(source), xgetnotnull(source_out), xgetnotnull(dest), xgetnotnull(dest_out),
         xgetnotnull(kw), xgetnotnull(kw_out));
    // Missing addresses give -1 without setting the flag, which marks only failures of the back
    // end. A CIMD2 message may lack its source.
    if ((use_source && source == nullptr) || dest == nullptr)
        return -1;
    vbuf_t key;
    vbuf_init0(&key);
    kwstore_build_key(&key, source, dest, use_source);
    kwentry_t* entry = kwentry_create_with_key(vbuf_tostring(&key));
    vbuf_freeptr(&key);
    std::snprintf(entry->qeid_s, sizeof entry->qeid_s, "%s", qe_id_s(qe));
    set_text(&entry->source_out, source_out);
    set_text(&entry->dest_out, dest_out);
    set_text(&entry->kw, kw);
    set_text(&entry->kw_out, kw_out);
    entry->sent_at = xgetsecs2(__func__);
    // The -1 stands for an absent option, so a 0 is still copied, and without the option the entry
    // keeps its initial dlr.
    int dlr = qe_option_getint(qe, QE_KEY_DLR, -1);
    if (dlr >= 0)
        entry->dlr = dlr;
    int r = kwstore_db_add(entry, kw);
    kwentry_free(entry);
    if (r != 0)
        qe->flags |= QE_FLAG_KWSTORED;
    xlog(LOG_DEBUG2, "%s: exit with ret %d for qe %s source %s => %s, dest %s => %s, kw %s => %s\n", __func__, r,
         qe_id_s(qe), xgetnotnull(source), xgetnotnull(source_out), xgetnotnull(dest), xgetnotnull(dest_out),
         xgetnotnull(kw), xgetnotnull(kw_out));
    return r;
}

pbuf_t* kwstore_get(connectorchild_t* cc, const char* source, const char* dest, const char* kw)
{
    int use_source = kwstore_use_source(cc, nullptr, 0);
    if ((use_source && source == nullptr) || dest == nullptr)
        return nullptr;
    pbuf_t* found = kwstore_db_get(source, dest, kw, use_source);
    xlog(LOG_DEBUG, "%s: source `%s' dest `%s' kw `%s' found %d records\n", __func__, xgetnotnull(source),
         dest, xgetnotnull(kw), pbuf_size(found));
    return found;
}

pbuf_t* kwstore_query(connectorchild_t* cc, const char* source, const char* dest, const char* kw,
                      pbuf_t** forwarded, int del)
{
    pbuf_t* entries = kwstore_get(cc, source, dest, kw);
    if (entries == nullptr)
        return nullptr;
    Asker asker = del ? asker_of(cc) : Asker{};
    pbuf_t* queued = nullptr;
    int nforwarded = 0;
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto* e = static_cast<const kwentry_t*>(pbuf_getat(entries, i));
        // An entry with a centre id is not deleted from a queue, and is skipped when no forwarded
        // list is wanted. Of three entries, one forwarded and one queued by another user, a
        // deleting query returns a single id.
        if (e->kw_out != nullptr) {
            if (forwarded != nullptr) {
                if (*forwarded == nullptr)
                    *forwarded = pbuf_create(4, 4, [](void* mi) {
                        dlr_messageinfo_free(static_cast<dlr_messageinfo_t*>(mi));
                    });
                pbuf_append(*forwarded, dlr_messageinfo_create_from_kwentry(e));
                nforwarded++;
            }
            continue;
        }
        if (del && !delete_queued(cc, asker, e->qeid_s))
            continue;
        if (queued == nullptr)
            queued = pbuf_create(4, 4, zek_free);
        // An entry without a client id adds an empty string, so the list keeps one element per
        // message. The text is copied because entries is freed below.
        pbuf_append(queued, xstrdup(e->kw != nullptr ? vbuf_tostring(e->kw) : ""));
    }
    pbuf_free(entries);
    xlog(LOG_DEBUG2, "%s: found %d in queue, %d forwarded\n", __func__, pbuf_size(queued), nforwarded);
    return queued;
}

void kwstore_remove(connector_t* connector, const char* sourceaddr, const char* destaddr, const char* keyword)
{
    int use_source = is_cimd2(connector) ? 0 : 1;
    // kwstore_get takes a missing id as every entry of the pair, but removal insists on one.
    if ((use_source && sourceaddr == nullptr) || destaddr == nullptr || keyword == nullptr)
        return;
    kwstore_db_remove(sourceaddr, destaddr, keyword, use_source);
}
