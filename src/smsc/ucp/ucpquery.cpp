/*
 * Serves a client's requests to find, withdraw or change messages it sent earlier. Inquiry and
 * delete share one path: addresses are checked, the keyword store is searched, local hits are
 * answered at once, and each hit known to a centre becomes an entry whose query_child_t points to
 * a shared query_master_t. A callback takes the child off and reports to the master; whoever drops
 * the master's count to zero sends the ACK and frees it. Modify uses no master: it edits the
 * queued entry and stores it again, or forwards one entry with ucp_pd_t proxy data. Handlers fill
 * out->respop or set out->delayed, and then the reply follows separately.
 */
#include "smsc/ucp/ucpquery.h"

#include <string>
#include <vector>

#include "base/charset.h"
#include "base/encode.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/pbuf.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorentry.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "model/udh.h"
#include "model/xlpkeys.h"
#include "model/xlpoptions.h"
#include "road/road.h"
#include "road/roadaddress.h"
#include "road/roadaddressrules.h"
#include "road/roaddlr.h"
#include "road/roadproxytype.h"
#include "road/roadreceive.h"
#include "routing/accesstype.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"
#include "routing/dlrquery.h"
#include "routing/kwstore.h"
#include "routing/routelog.h"
#include "routing/routeselect.h"
#include "routing/satpool.h"
#include "smsc/ucp/ucpmsg.h"
#include "smsc/ucp/ucppush.h"
#include "smsc/ucp/ucpreceive.h"
#include "store/storerecords.h"

namespace {

/* An answer waits this long, so the ACK of the request can go first. */
constexpr long kAnswerHoldUsec = 10000;

/* NACK codes of a refused address. */
constexpr int kEcBadSource = 4;
constexpr int kEcBadDest = 6;

using xlp::Text;

// Makes optional texts fit for %s and for building a std::string, where a NULL pointer would be
// undefined behaviour.
const char* nn(const char* s) { return s != nullptr ? s : ""; }

// Selects between the two wordings of the inquiry and delete answers; nothing else here depends on
// it.
bool acision(const connectorchild_t* cc)
{
    return (connector_getflags(cc->connector, CONNECTOR_FLAGWORD_ACISIONMODE) & CONNECTOR_FLAGBIT_ACISIONMODE) != 0;
}

// Only fills in the response record. The calling handler then returns with out->delayed untouched,
// so this record is the reply.
void nack(ucp_op_t* resp, int ec)
{
    resp->a_or_n = 'N';
    resp->field_ec = ec;
}

void log_event(connectorchild_t* cc, int event, int flags, int error, const char* text)
{
    connector_log(LOG_INFO, static_cast<connector_event_t>(event), cc, logdata_create2(flags, error, text));
}

/* Rewrites copies of the received addresses as a query's; a refusal is
 * logged as event and answered with its NACK. false when refused. */
bool format_addresses(connectorchild_t* cc, const ucp_op_t* op, int event, Text* source, Text* dest, ucp_op_t* resp)
{
    // The call needs somewhere to report this flag; its value plays no part in the result here.
    int forced = 0;
    // The source is checked first, so when both addresses would be refused the client sees code 4.
    // The log gets the received field, because the copy may already have been rewritten.
    if (int rc = connector_formatsource(cc, &source->v, XLP_MSGTYPE_QUERY, &forced); rc != 0) {
        log_event(cc, event, 0, rc, vbuf_notnull(&op->field_oadc));
        nack(resp, kEcBadSource);
        return false;
    }
    if (int rc = connector_formatdest(cc, &dest->v, XLP_MSGTYPE_QUERY); rc != 0) {
        log_event(cc, event, 0, rc, vbuf_notnull(&op->field_adc));
        nack(resp, kEcBadDest);
        return false;
    }
    return true;
}

// Builds the shared record with hits at 0 from calloc. The caller must either drop the loop's own
// count through master_answer, or free the record directly when nothing was forwarded.
query_master_t* master_create(connectorchild_t* cc, int trn, int operation, const char* source, const char* dest)
{
    auto* m = static_cast<query_master_t*>(zek_calloc(1, sizeof(query_master_t)));
    m->trn = trn;
    m->operation = operation;
    m->lock = mutex_create2();
    /* The forwarding loop's own count. */
    m->count = 1;
    // The copies outlive the request, since answers may come long after op is gone. An absent
    // address stays NULL instead of becoming an empty text.
    m->source = source != nullptr ? xstrdup(source) : nullptr;
    m->dest = dest != nullptr ? xstrdup(dest) : nullptr;
    m->cc = cc;
    return m;
}

/* The end of a master whose last count was dropped: an inquiry without
 * hits gets the answer without id; the client's operation its ACK. */
void master_done(query_master_t* m)
{
    // No lock is needed for hits here: the count is 0, so no other answer can still reach this
    // master.
    if (m->operation == UCP_OP_INQUIRY_MESSAGE && m->hits == 0)
        ucp_post_inquiry_response(m->cc, m->source, m->dest, nullptr);
    // The reply reads cc, trn and operation from the master, so the free has to come last.
    push_reply(m->cc, m->trn, m->operation);
    query_master_free(m);
}

/* One answer of a forwarded request (id: the client's id), or the end of
 * the forwarding loop (id NULL). The answer text is queued while the
 * answer's own count still keeps the master alive, and outside its lock.
 * The caller no longer touches m. */
void master_answer(query_master_t* m, const char* id, bool hit, int status)
{
    // An inquiry answer without a hit posts nothing by itself. If hits is still 0 at the end,
    // master_done sends one text without id, so the client does not get one such text for each
    // centre asked.
    bool inquiry = m->operation == UCP_OP_INQUIRY_MESSAGE;
    if (id != nullptr && inquiry && hit)
        ucp_post_inquiry_response(m->cc, m->source, m->dest, id);
    else if (id != nullptr && !inquiry)
        ucp_post_delete_response(m->cc, m->source, m->dest, id, status);
    bool last = false;
    {
        mutex_guard guard(m->lock);
        CCLOG(m->cc, LOG_DEBUG2, "id %s status %d count %d hits %d\n", nn(id), status, m->count, m->hits);
        if (id != nullptr && inquiry && hit)
            m->hits++;
        // One caller alone sees the count reach 0. With two forwarded requests it goes 1, 2, 3; if
        // one answers during the loop it falls to 2, the loop's own drop makes it 1, and the last
        // answer makes it 0.
        last = --m->count == 0;
    }
    // This has to stay outside the guarded block: master_done destroys the very lock the guard
    // would still have to release. The local flag carries the decision out.
    if (last)
        master_done(m);
}

/* Hands a forwarded request to the road. The master counts it before,
 * so an answer on any thread finds it alive; a refusal counts as its
 * answer at once. */
void forward(connectorchild_t* cc, query_master_t* m, QE* qe, const char* id)
{
    {
        mutex_guard guard(m->lock);
        m->count++;
    }
    // The child keeps its own copy of the client's id, because the caller's text ends with the
    // handler while the answer may arrive later.
    auto* child = static_cast<query_child_t*>(zek_calloc(1, sizeof(query_child_t)));
    vbuf_init0(&child->messageid);
    vbuf_append(&child->messageid, id);
    child->master = m;
    // From here the child belongs to the entry: if the entry ends without a callback taking the
    // child, query_child_free releases it.
    qe_set_proxydata(qe, child);
    qe_set_proxydata_free(qe, query_child_free);
    qe->flags |= QE_FLAG_KEEPINMEMORY;
    // After the hand-over neither qe nor child may be touched, so the refusal path below works
    // from this copy and from m, which the loop's own count keeps alive.
    std::string keep = id;
    int rc = connector_handle_received(cc, qe, nullptr);
    if (rc == 0)
        return;
    CCLOG(cc, LOG_INFO, "forwarded request for id %s refused with %d\n", keep.c_str(), rc);
    // For a delete this posts the failure text with the translated error; for an inquiry it just
    // drops the count, as hit is false. The master cannot end here, because the forwarding loop
    // still holds its count.
    master_answer(m, keep.c_str(), false, connector_proxied_error(cc, rc, UCP_EC_NOT_FOUND, nullptr));
}

/* Takes the child off a forwarded entry once: NULL when it was taken. */
query_child_t* take_child(QE* qe)
{
    // Clearing the proxy data makes a second callback on the same entry find NULL and return.
    // Clearing its free function as well leaves the caller as the sole owner of the child, which
    // it must free.
    auto* child = static_cast<query_child_t*>(qe_proxydata(qe));
    qe_set_proxydata(qe, nullptr);
    qe_set_proxydata_free(qe, nullptr);
    qe_set_dlr_post_response(qe, nullptr);
    qe_set_post_response(qe, nullptr);
    return child;
}

/* An answer entry for the client on cc; NULL when its addresses are
 * refused. */
QE* answer_entry(connectorchild_t* cc, int msgtype, const char* source, const char* dest)
{
    // The caller owns the returned entry until queue_answer passes it on. On a refusal the entry
    // is freed here, and the client's operation still gets its ACK, since that does not depend on
    // the answer texts.
    QE* qe = connector_createqe(cc);
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, msgtype);
    if (int rc = connector_setaddresses(cc, qe, source, dest, nullptr); rc != 0) {
        CCLOG(cc, LOG_INFO, "answer for `%s' not sent: addresses refused with %d\n", nn(dest), rc);
        qe_free2(qe, 0);
        return nullptr;
    }
    /* The answer goes back on the session that asked. */
    qe_option_replaceint(qe, QE_KEY_INSTANCE, cc->instance);
    return qe;
}

// Gives the entry its text by explicit length and routes it to the connector the client itself is
// on; the instance option set by answer_entry then narrows this to the session.
void queue_answer(connectorchild_t* cc, QE* qe, const std::string& text)
{
    qe_option_replace2(qe, QE_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
    qe_option_replaceint(qe, QE_KEY_CHARCODE, CHARCODE_LATIN1);
    connector_routeto(cc, qe, 0, cc->connector, nullptr);
}

/* The blank-separated ids of a delete's Msg (hex); one empty id when
 * there is no Msg. false when Msg is no even-length hex. */
bool delete_ids(const ucp_op_t* op, std::vector<std::string>* ids)
{
    int hexlen = vbuf_length(&op->field_msg);
    if (hexlen == 0) {
        // The empty id is later turned into a NULL keyword, so the delete covers the address pair
        // without naming a message.
        ids->emplace_back();
        return true;
    }
    if (!valid_hexmessage(vbuf_notnull(&op->field_msg)))
        return false;
    // Two hex digits make one byte, and one spare byte is added. For 3132203334 hexlen is 10, the
    // buffer 6 bytes, and the decoded text "12 34" is cut to its 5 bytes.
    std::string text(static_cast<size_t>(hexlen / 2 + 1), '\0');
    int n = hex_decode2(vbuf_notnull(&op->field_msg), text.data(), hexlen);
    text.resize(static_cast<size_t>(n));
    size_t pos = 0;
    // Runs of blanks, also at either end, yield no empty ids. For "12 34" the first round takes 0
    // to 2 and the second 3 to 5, giving "12" and "34".
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(' ', pos);
        if (start == std::string::npos)
            break;
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        ids->push_back(text.substr(start, end - start));
        pos = end;
    }
    // A Msg made of blanks alone is treated like a missing one.
    if (ids->empty())
        ids->emplace_back();
    return true;
}

/* What an inquiry finds of a pair: the client ids of messages still
 * queued here, and the client and centre ids of those passed on. */
struct Found {
    std::vector<std::string> queued;
    // The first of each pair is the client's id, which goes into the answer text; the second is
    // the centre's, which goes into the forwarded entry.
    std::vector<std::pair<std::string, std::string>> forwarded;
};

/* The keyword store keeps an entry until its report record ends, so a
 * queued message deleted or expired since, or one of another user, is
 * told apart by its route-log row; without a row it counts as queued. */
Found inquiry_lookup(connectorchild_t* cc, const char* source, const char* dest)
{
    Found found;
    pbuf_t* entries = kwstore_get(cc, source, dest, nullptr);
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto* e = static_cast<const kwentry_t*>(pbuf_getat(entries, i));
        std::string id = e->kw != nullptr ? vbuf_tostring(e->kw) : "";
        // A centre id marks the message as passed on, so its state is asked at the centre and the
        // local route log is not consulted.
        if (e->kw_out != nullptr) {
            found.forwarded.emplace_back(id, vbuf_tostring(e->kw_out));
            continue;
        }
        routelogentry_t* row = routelog_find(e->qeid_s);
        // A row without a status is read as INPROCESS, so it is then the owner check that decides.
        // Both reads of the row must be done before it is freed.
        bool gone = row != nullptr &&
                    (dlr_permanentstatus(xlp_oh_getint(row->oh, XLP_KEY_STATUS, XLP_STATUS_INPROCESS)) ||
                     !dlr_owner_may_reach(cc, xlp_oh_get(row->oh, XLP_KEY_USERNAME), nullptr));
        routelogentry_free(row);
        if (!gone)
            found.queued.push_back(id);
    }
    pbuf_free(entries);
    return found;
}

/* One id of a delete: queued messages end here, forwarded ones get a
 * DELETE entry towards their centre. The number of those. */
int delete_one(connectorchild_t* cc, query_master_t* m, Text* source, Text* dest, const std::string& id)
{
    CCLOG(cc, LOG_DEBUG2, "check message id `%s'\n", id.c_str());
    pbuf_t* forwarded = nullptr;
    // NULL rather than an empty text tells the store that no particular message was named.
    const char* kw = id.empty() ? nullptr : id.c_str();
    pbuf_t* queued = kwstore_query(cc, source->or_null(), dest->or_null(), kw, &forwarded, 1);
    CCLOG(cc, LOG_DEBUG, "got %d responses and %d forwards\n", pbuf_size(queued), pbuf_size(forwarded));
    // Without this text an id that matches nothing would go unanswered, as both loops below would
    // do nothing.
    if (pbuf_size(queued) == 0 && pbuf_size(forwarded) == 0)
        ucp_post_delete_response(cc, m->source, m->dest, kw, UCP_EC_NOT_FOUND);
    for (int i = 0; i < pbuf_size(queued); i++)
        ucp_post_delete_response(cc, m->source, m->dest, static_cast<const char*>(pbuf_getat(queued, i)), 0);
    for (int i = 0; i < pbuf_size(forwarded); i++) {
        auto* mi = static_cast<dlr_messageinfo_t*>(pbuf_getat(forwarded, i));
        CCLOG(cc, LOG_DEBUG, "forwarding delete request for %s -> %s, keyword `%s' => `%s'\n", source->str(),
               dest->str(), nn(mi->id), nn(mi->keyword));
        QE* qe = connector_createqe(cc);
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_DELETE);
        // Each entry gets copies of its own, so source and dest stay unchanged for the next
        // message and the next id. They were already rewritten by format_addresses, hence the call
        // for formatted addresses.
        Text s(&source->v);
        Text d(&dest->v);
        connector_setformattedaddresses(cc, qe, &s.v, &d.v);
        if (mi->keyword != nullptr)
            qe_option_replace(qe, QE_KEY_MESSAGEID, mi->keyword);
        /* As a report callback it also runs when the framework ends the
         * entry unanswered (expired, failed), so the client still gets
         * its answer and ACK. */
        qe_set_dlr_post_response(qe, [](connectorchild_t* partner, QE* entry, xlp_status_t status) {
            handle_delete_response(partner, entry, static_cast<int>(status));
        });
        forward(cc, m, qe, nn(mi->id));
    }
    // The size is taken before the list is freed; the caller uses the sum to decide between an
    // immediate and a delayed ACK.
    int n = pbuf_size(forwarded);
    pbuf_free(forwarded);
    pbuf_free(queued);
    return n;
}

/* The LRq rule of a modify: without LRq neither LRAd nor LPID, with
 * LRq 1 both; any other LRq takes them as they are. */
bool lrq_consistent(const ucp_op_t* op)
{
    bool lrad = vbuf_length(&op->field_lrad) > 0;
    bool lpid = vbuf_length(&op->field_lpid) > 0;
    // A negative LRq means the field was absent. LRq 0 passes even with an address or PID, and
    // apply_modify_fields then removes both from the message.
    if (op->field_lrq < 0)
        return !lrad && !lpid;
    if (op->field_lrq == 1)
        return lrad && lpid;
    return true;
}

std::string user_of(connectorchild_t* cc)
{
    // The name is copied while the lock is held, so the caller's text stays valid when the
    // session's user changes afterwards.
    mutex_guard guard(cc->userlock);
    return cc->username != nullptr ? cc->username : "";
}

bool is_admin(connectorchild_t* cc)
{
    // Comparing with the whole mask, not with 0, demands every bit of the permission should it
    // consist of more than one.
    return (access_getpermission(cc) & ACCESSUSER_PERMS_ADMIN) == ACCESSUSER_PERMS_ADMIN;
}

/* Options a new text brings: taken only with a text that is not empty,
 * so a request without Msg keeps the message as it was. */
constexpr int kTextKeys[] = {QE_KEY_CHARCODE, QE_KEY_DCS, QE_KEY_ORIGINAL_DCS, QE_KEY_ORIGINAL_CHARCODE,
                             QE_KEY_ORIGINAL_UDH};
/* Options XSer sets. */
constexpr int kXserKeys[] = {QE_KEY_MSGCLASS, QE_KEY_MESSAGEMODE};

void copy_option(QE* to, QE* from, int key)
{
    int type = qe_option_gettype(from, key);
    // A negative type means the option is absent in the source; the target then keeps what it has.
    if (type < 0)
        return;
    if (type == XLP_TYPE_INT) {
        qe_option_replaceint(to, key, qe_option_getint(from, key, 0));
        return;
    }
    int len = 0;
    // Copied by length, so a value with zero bytes inside is not cut short.
    const char* value = qe_option_get2(from, key, &len);
    if (value != nullptr)
        qe_option_replace2(to, key, value, len);
}

/* The changes of a modify to the queued message, besides its text. */
void apply_modify_fields(connectorchild_t* cc, const ucp_op_t* op, QE* qe, time_t now)
{
    // An absent LRq is negative and matches neither branch, which leaves the stored address and
    // PID alone.
    if (op->field_lrq == 0) {
        qe_option_delete(qe, QE_KEY_LRADDR);
        qe_option_delete(qe, QE_KEY_LRPID);
    } else if (op->field_lrq == 1) {
        qe_option_replace(qe, QE_KEY_LRADDR, vbuf_notnull(&op->field_lrad));
        qe_option_replace(qe, QE_KEY_LRPID, vbuf_notnull(&op->field_lpid));
    }
    // DDT can only move a delivery time the message already has; it does not turn an immediate
    // message into a deferred one. The parsed value counts seconds from now: with now 1000 and r
    // 600 the new time is 1600.
    if (qe_option_gettime(qe, QE_KEY_DELTIME, 0) > 0 && vbuf_length(&op->field_ddt) > 0) {
        int r = ucp_parsevp(cc, vbuf_notnull(&op->field_ddt), now);
        if (r > 0 && r != UCP_VP_UNSET)
            qe_option_replacetime(qe, QE_KEY_DELTIME, now + r);
    }
    // Unlike the delivery time, the validity is stored as the parsed value itself, without adding
    // now.
    if (vbuf_length(&op->field_vp) > 0) {
        int vp = ucp_parsevp(cc, vbuf_notnull(&op->field_vp), now);
        if (vp != UCP_VP_UNSET)
            qe_option_replaceint(qe, QE_KEY_VP, vp);
    }
}

/* A modify of a message already at its centre: a MODIFY entry towards
 * it, answered through the entry's reply callback. */
void forward_modify(connectorchild_t* cc, const ucp_op_t* op, int dlr, connectorresp_t* out, int trn)
{
    auto* resp = static_cast<ucp_op_t*>(out->respop);
    Text source(&op->field_oadc);
    Text dest(&op->field_adc);
    Text scts(&op->field_scts);
    pbuf_t* entries = kwstore_get(cc, source.or_null(), dest.or_null(), scts.or_null());
    /* An entry without a centre's id is a message still queued here that
     * the search did not give this session: not found. */
    const kwentry_t* e = nullptr;
    // The first entry with a centre id wins; later ones for the same addresses and scts are not
    // looked at.
    for (int i = 0; i < pbuf_size(entries) && e == nullptr; i++) {
        auto* candidate = static_cast<const kwentry_t*>(pbuf_getat(entries, i));
        if (candidate->kw_out != nullptr)
            e = candidate;
    }
    if (e == nullptr) {
        CCLOG(cc, LOG_DEBUG, "no message for `%s' with scts `%s'\n", dest.str(), scts.str());
        pbuf_free(entries);
        nack(resp, UCP_EC_NOT_FOUND);
        return;
    }
    // Copied because e points into the list, which is freed before the MODIFY entry is built.
    std::string centre_id = vbuf_tostring(e->kw_out);
    // The wanted reports differ from the stored ones. A temporary entry stands in for the original
    // message, with its id, addresses and the client's scts, so the report functions can update
    // the records under the centre's id; it is never sent.
    if (dlr != e->dlr) {
        CCLOG(cc, LOG_DEBUG2, "temp qe with previous id `%s' scts `%s'\n", e->qeid_s, scts.str());
        QE* temp = qe_create();
        qe_option_replace(temp, QE_KEY_ID, e->qeid_s);
        connector_setaddresses(cc, temp, source.or_null(), dest.or_null(), nullptr);
        qe_option_replace(temp, QE_KEY_MESSAGEIDIN, scts.str());
        dlr_modify_status(cc, temp, dlr);
        dlr_update(cc, temp, centre_id.c_str());
        qe_free2(temp, 0);
    }
    pbuf_free(entries);
    QE* qe = connector_createqe(cc);
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_MODIFY);
    connector_setaddresses(cc, qe, source.or_null(), dest.or_null(), nullptr);
    // The new entry names the message by the centre's id, while the client's scts goes into the
    // proxy data for the reply.
    qe_option_replace(qe, QE_KEY_MESSAGEIDIN, centre_id.c_str());
    if (dlr != 0)
        qe_option_replaceint(qe, QE_KEY_DLR, dlr);
    // The handler parsed the same fields into its own temporary entry; this fills the entry that
    // is really sent. It comes before the proxy data is created, so a failure has only the entry
    // to free.
    if (ucp_parse_xser_and_msg(cc, qe, op) != 0) {
        qe_free2(qe, 0);
        nack(resp, UCP_EC_NOT_ALLOWED);
        return;
    }
    ucp_pd_t* pd = ucp_pd_create(trn, UCP_OP_MODIFY_SHORT_MESSAGE, dest.str(), &scts.v);
    pd->cc = cc;
    qe_set_proxydata(qe, pd);
    qe_set_proxydata_free(qe, ucp_pd_free);
    qe_set_post_response(qe, ucp_post_response);
    qe->flags |= QE_FLAG_KEEPINMEMORY;
    int rc = connector_handle_received(cc, qe, nullptr);
    if (rc != 0) {
        CCLOG(cc, LOG_INFO, "forwarded modify for `%s' refused with %d\n", dest.str(), rc);
        nack(resp, connector_proxied_error(cc, rc, UCP_EC_NOT_FOUND, nullptr));
        return;
    }
    // Set only once the road has accepted the entry. On a refusal the NACK in resp is the reply,
    // and a delayed one would be a second.
    out->delayed = 1;
}

}  // namespace

void query_master_free(query_master_t* master)
{
    if (master == nullptr)
        return;
    zek_free(master->source);
    zek_free(master->dest);
    mutex_destroy(master->lock);
    zek_free(master);
}

void query_child_free(void* p)
{
    // Frees the id and the record but not the master, which other children may share and whose end
    // its count decides.
    auto* child = static_cast<query_child_t*>(p);
    if (child == nullptr)
        return;
    vbuf_freeptr(&child->messageid);
    zek_free(child);
}

void ucp_handle_inquiry(connectorchild_t* cc, const ucp_op_t* op, connectorresp_t* out, int trn)
{
    auto* resp = static_cast<ucp_op_t*>(out->respop);
    CCLOG(cc, LOG_DEBUG, "\n");
    // Two pairs are kept because format_addresses rewrites its arguments. The received pair is
    // used for the store search, the answers and the forwarded entries; the formatted pair serves
    // the check and the log.
    Text received_source(&op->field_oadc);
    Text received_dest(&op->field_adc);
    Text source(&op->field_oadc);
    Text dest(&op->field_adc);
    if (!format_addresses(cc, op, CONNECTOR_EVENT_QUERY, &source, &dest, resp))
        return;
    std::string what = std::string("sourceaddr=") + source.str() + ", destaddr=" + dest.str();
    log_event(cc, CONNECTOR_EVENT_QUERY, LOGDATA_FLAG_OK, 0, what.c_str());
    Found found = inquiry_lookup(cc, received_source.or_null(), received_dest.or_null());
    CCLOG(cc, LOG_DEBUG, "got %zu responses, %zu forwarded\n", found.queued.size(), found.forwarded.size());
    query_master_t* m =
        master_create(cc, trn, UCP_OP_INQUIRY_MESSAGE, received_source.or_null(), received_dest.or_null());
    /* Messages still queued here count as found whatever the forwarded
     * ones answer. */
    m->hits = static_cast<int>(found.queued.size());
    for (const std::string& id : found.queued)
        ucp_post_inquiry_response(cc, m->source, m->dest, id.c_str());
    for (const auto& [id, centre_id] : found.forwarded) {
        CCLOG(cc, LOG_DEBUG, "query remote message id %s\n", centre_id.c_str());
        QE* qe = connector_createqe(cc);
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_QUERY);
        // Reading the master's addresses is fine even if earlier requests have already been
        // answered, because the loop's own count is still held.
        connector_setaddresses(cc, qe, m->source, m->dest, nullptr);
        qe_option_replace(qe, QE_KEY_MESSAGEIDIN, centre_id.c_str());
        qe_set_dlr_post_response(qe, handle_query_response);
        forward(cc, m, qe, id.c_str());
    }
    if (!found.forwarded.empty()) {
        out->delayed = 1;
        // Drops the loop's own count. If all answers came in during the loop, the ACK is sent from
        // inside this call, so m must not be used after it.
        master_answer(m, nullptr, false, 0);
    } else {
        resp->a_or_n = 'A';
        // Nothing was forwarded, so no child refers to the master: hits can be read without the
        // lock and the record freed directly, whatever its count says.
        if (m->hits == 0)
            ucp_post_inquiry_response(cc, m->source, m->dest, nullptr);
        query_master_free(m);
    }
    CCLOG(cc, LOG_DEBUG2, "done\n");
}

void ucp_handle_delete(connectorchild_t* cc, const ucp_op_t* op, connectorresp_t* out, int trn)
{
    auto* resp = static_cast<ucp_op_t*>(out->respop);
    CCLOG(cc, LOG_DEBUG, "\n");
    Text source(&op->field_oadc);
    Text dest(&op->field_adc);
    if (!format_addresses(cc, op, CONNECTOR_EVENT_DELETE, &source, &dest, resp))
        return;
    std::vector<std::string> ids;
    if (!delete_ids(op, &ids)) {
        log_event(cc, CONNECTOR_EVENT_DELETE, 0, UCP_EC_NOT_ALLOWED, "message ids are no hexadecimal text");
        nack(resp, UCP_EC_NOT_ALLOWED);
        return;
    }
    std::string what = std::string("sourceaddr=") + source.str() + ", destaddr=" + dest.str();
    if (vbuf_length(&op->field_msg) > 0) {
        what += ", messageid=";
        for (size_t i = 0; i < ids.size(); i++)
            what += (i > 0 ? " " : "") + ids[i];
    }
    log_event(cc, CONNECTOR_EVENT_DELETE, LOGDATA_FLAG_OK | LOGDATA_FLAG_DELETE, 0, what.c_str());
    // Unlike an inquiry, a delete keeps the formatted addresses, so its answers and store searches
    // use the rewritten pair.
    query_master_t* m = master_create(cc, trn, UCP_OP_DELETE_MESSAGE, source.or_null(), dest.or_null());
    int forwards = 0;
    for (size_t i = 0; i < ids.size(); i++) {
        if (i + 1 < ids.size())
            CCLOG(cc, LOG_DEBUG2, "next id is `%s'\n", ids[i + 1].c_str());
        // One master serves all ids, so the client gets a text for each result but a single ACK
        // for the whole operation.
        forwards += delete_one(cc, m, &source, &dest, ids[i]);
    }
    if (forwards > 0) {
        out->delayed = 1;
        master_answer(m, nullptr, false, 0);
    } else {
        resp->a_or_n = 'A';
        query_master_free(m);
    }
    CCLOG(cc, LOG_DEBUG2, "done\n");
}

void ucp_post_inquiry_response(connectorchild_t* cc, const char* source, const char* dest, const char* id)
{
    QE* qe = answer_entry(cc, XLP_MSGTYPE_QUERY_RESP, source, dest);
    if (qe == nullptr)
        return;
    qe->flags |= QE_FLAG_KEEPINMEMORY;
    CCLOG(cc, LOG_DEBUG, "sending inquiry response for destination %s id %s\n", nn(dest), nn(id));
    std::string text;
    if (acision(cc))
        text = id != nullptr ? std::string("Message for ") + nn(dest) + ", is buffered " + id
                             : std::string("There are no messages for ") + nn(dest) + " waiting to be sent";
    else
        text = std::string("BUFFERED MESSAGES FOR ") + nn(dest) + (id != nullptr ? std::string(":") + id : "");
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    // Microseconds may pass a full second, so the carry moves into the seconds. At 100 s and
    // 995000 us the sum is 1005000, which gives 101 s and 5000 us.
    long until = usecs + kAnswerHoldUsec;
    qe_set_holduntil(qe, secs + until / 1000000, static_cast<int>(until % 1000000));
    queue_answer(cc, qe, text);
}

void ucp_post_delete_response(connectorchild_t* cc, const char* source, const char* dest, const char* id,
                              int status)
{
    QE* qe = answer_entry(cc, XLP_MSGTYPE_DELETE_RESP, source, dest);
    if (qe == nullptr)
        return;
    CCLOG(cc, LOG_DEBUG, "sending delete response for destination %s id %s\n", nn(dest), nn(id));
    std::string text;
    if (acision(cc)) {
        text = std::string("Message for ") + nn(dest);
        if (id != nullptr)
            text += std::string(" with timestamp ") + id + (status == 0 ? " has been deleted" : " deletion failed");
        else
            text += " deletion failed";
    } else {
        text = std::string("MESSAGE DELETED ") + nn(dest) + (id != nullptr ? std::string(":") + id : "");
    }
    queue_answer(cc, qe, text);
}

void handle_query_response(connectorchild_t* cc, QE* qe, xlp_status_t status)
{
    // The cc given here is the partner that answered; the client is reached through the master's
    // own cc.
    query_child_t* child = take_child(qe);
    if (child == nullptr)
        return;
    CCLOG(cc, LOG_DEBUG2, "qe %s status %d\n", qe_id_s(qe), static_cast<int>(status));
    bool hit = status == XLP_STATUS_INPROCESS || status == XLP_STATUS_QUEUED || status == XLP_STATUS_RELAYED;
    // The child is freed only afterwards, as its id is read during the call. The master may be
    // gone by then, which does no harm because freeing the child does not touch it.
    master_answer(child->master, vbuf_notnull(&child->messageid), hit, 0);
    query_child_free(child);
}

void handle_delete_response(connectorchild_t* cc, QE* qe, int status)
{
    query_child_t* child = take_child(qe);
    if (child == nullptr)
        return;
    CCLOG(cc, LOG_DEBUG2, "qe %s status %d\n", qe_id_s(qe), status);
    query_master_t* m = child->master;
    // The partner's error is translated with the client's instance, not the partner's, since the
    // client is the one to read it. This needs m, so it must precede master_answer.
    int told = status == 0 ? 0 : connector_proxied_error(m->cc, status, UCP_EC_NOT_FOUND, nullptr);
    master_answer(m, vbuf_notnull(&child->messageid), false, told);
    query_child_free(child);
}

void ucp_modify_qe(QE* qe, QE* temp)
{
    int len = 0;
    const char* text = qe_option_get2(temp, QE_KEY_MESSAGE, &len);
    // An empty text counts as no text: the message then keeps its old text, coding and UDH
    // together.
    if (text != nullptr && len > 0) {
        qe_option_delete(qe, QE_KEY_MESSAGE_NOT_PERSISTED);
        qe_option_replace2(qe, QE_KEY_MESSAGE, text, len);
        // Each key is deleted before copying, so an option the new text lacks does not survive
        // from the old one and describe the wrong coding.
        for (int key : kTextKeys) {
            qe_option_delete(qe, key);
            copy_option(qe, temp, key);
        }
        // The UDH moves instead of being copied. Clearing temp's pointer keeps the later free of
        // temp from releasing what qe now owns. If temp has none, the old header goes as well,
        // because it belonged to the old text.
        udh_free(qe->udh);
        qe->udh = temp->udh;
        temp->udh = nullptr;
    }
    // These are not deleted first, so a request that does not set them leaves the message's values
    // as they are.
    for (int key : kXserKeys)
        copy_option(qe, temp, key);
    // This key can occur several times, so the whole old set is removed and each new value is
    // added. Replacing one by one would keep just the last.
    if (qe_option_gettype(temp, QE_KEY_XSER_EXTRA) >= 0) {
        qe_option_delete(qe, QE_KEY_XSER_EXTRA);
        qe_foreach_keyed_option(
            temp, QE_KEY_XSER_EXTRA,
            [](xlp_option_t* o, void* arg) {
                int n = 0;
                const char* value = xlp_option_get2(o, &n);
                qe_option_add2(static_cast<QE*>(arg), QE_KEY_XSER_EXTRA, value, n);
            },
            qe);
    }
    int billinglen = 0;
    const char* billing = qe_option_get2(temp, QE_KEY_BILLINGID, &billinglen);
    // Three cases: an absent option keeps the old id, an empty one removes it, and a filled one
    // replaces it.
    if (billing != nullptr && billinglen == 0)
        qe_option_delete(qe, QE_KEY_BILLINGID);
    else if (billing != nullptr)
        qe_option_replace2(qe, QE_KEY_BILLINGID, billing, billinglen);
}

void ucp_handle_modify(connectorthread_t* ct, const ucp_op_t* op, connectorresp_t* out, int trn)
{
    connectorchild_t* cc = ct->cc;
    auto* resp = static_cast<ucp_op_t*>(out->respop);
    Text ac(&op->field_ac);
    Text dest(&op->field_adc);
    Text scts(&op->field_scts);
    Text source(&op->field_oadc);
    CCLOG(cc, LOG_DEBUG, "source `%s' dest `%s' ac `%s' scts `%s'\n", source.str(), dest.str(), ac.str(),
           scts.str());
    // Without scts and recipient no single message is named, so the request ends before anything
    // is searched or changed.
    if (scts.or_null() == nullptr || dest.or_null() == nullptr || !lrq_consistent(op)) {
        nack(resp, UCP_EC_NOT_FOUND);
        return;
    }
    QE* temp = qe_create_at_timeval(&ct->now);
    // Parsing into a temporary entry comes before the search, so a bad text or XSer is refused
    // while the queued message is still untouched.
    if (ucp_parse_xser_and_msg(cc, temp, op) != 0) {
        qe_free2(temp, 0);
        nack(resp, UCP_EC_NOT_ALLOWED);
        return;
    }
    // This copy must live until the search is over, because match only borrows its characters.
    std::string user = user_of(cc);
    qe_match_t match = {};
    match.flags = QE_MATCH_NEEDIDIN;
    match.ac = ac.str();
    match.dest = dest.or_null();
    match.id = scts.or_null();
    match.source = source.or_null();
    match.requser = is_admin(cc) ? nullptr : user.c_str();
    connector_find_qe(&match);
    int dlr = connector_should_create_dlr2(cc, ucp_notification_request(cc, op));
    // Runs for both outcomes of the search, and its dlr value is passed on to whichever path
    // follows.
    dlr_modify(cc, source.or_null(), dest.or_null(), scts.or_null(), dlr);
    QE* qe = match.qe;
    if (qe == nullptr) {
        qe_free2(temp, 0);
        forward_modify(cc, op, dlr, out, trn);
        return;
    }
    CCLOG(cc, LOG_DEBUG, "found qe %s\n", qe_id_s(qe));
    // A found entry is in this function's hands now. All changes are made before connector_addqe
    // puts it back, and no path in between may return without doing so.
    dlr_modify_status(cc, qe, dlr);
    apply_modify_fields(cc, op, qe, ct->now.tv_sec);
    ucp_modify_qe(qe, temp);
    qe_free2(temp, 0);
    connector_t* target = match.target != nullptr ? match.target : cc->connector;
    // The id is copied for the log line, as qe may not be used once it has been handed to the
    // store.
    std::string qeid = qe_id_s(qe);
    if (connector_addqe(target, qe) != 0)
        CCLOG(cc, LOG_ERROR, "qe %s lost: the store refused it on `%s'\n", qeid.c_str(), target->name);
    resp->a_or_n = 'A';
}
