/*
 * Turns queue entries into query, cancel and replace requests for a message centre, and answers
 * the same three requests when a bound client sends them. Outbound, a sender wraps its part in a
 * build argument and passes a builder to the push layer, which runs it before it numbers and sends
 * the record. Inbound, a handler brings the client's id into its decimal form before any lookup,
 * works on the route log or the queued entries, and returns a command status. A new text is
 * decoded into a scratch entry first, so a refused one leaves the queued entry's text alone.
 */
#include "smsc/smpp/smppquery.h"

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "base/mem.h"
#include "connector/cclog.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "model/xlpkeys.h"
#include "model/xlpoptions.h"
#include "road/roadaccept.h"
#include "road/roadaddress.h"
#include "road/roadaddressrules.h"
#include "routing/dlr.h"
#include "routing/dlrquery.h"
#include "routing/routelog.h"
#include "smsc/smpp/smppdlr.h"
#include "smsc/smpp/smppmsg.h"
#include "smsc/smpp/smpppush.h"

namespace {

/* Outbound hexadecimal ids have at least this many digits. */
constexpr int kHexIdDigits = 8;

using xlp::Text;

// CONNECTOR_FLAG stands for two arguments here, the index of the flag word and the bit in it.
bool has_flag(const connectorthread_t* ct, int word, int bit) { return (ct->connector_flags[word] & bit) != 0; }

bool hexid(const connectorthread_t* ct) { return has_flag(ct, CONNECTOR_FLAG(HEXID)); }

/* A client's message id as the gateway keeps it: decimal. */
void read_client_id(connectorthread_t* ct, const smpp_op_t* op, Text* id)
{
    // The id is converted in the caller's own buffer; op keeps the form received, which the query
    // response echoes.
    vbuf_appendbuf(&id->v, &op->messageid);
    if (hexid(ct))
        smpp_hex_to_decimal(ct->cc->nameno, &id->v);
}

/* An id for the message centre: as kept, or hexadecimal with HEXID. */
void write_centre_id(connectorthread_t* ct, const char* id, smpp_op_t* op)
{
    // A missing id still leaves an initialised, empty field.
    vbuf_init(&op->messageid);
    if (id == nullptr || *id == '\0')
        return;
    if (!hexid(ct)) {
        vbuf_append(&op->messageid, id);
        return;
    }
    Text hex;
    smpp_id_to_hex(id, &hex.v);
    // Pads on the left only: 255 is FF in hexadecimal, two digits, so six zeros go first and the
    // wire shows 000000FF. An id of eight digits or more gets none.
    for (int n = vbuf_length(&hex.v); n < kHexIdDigits; n++)
        vbuf_append(&op->messageid, "0");
    vbuf_appendbuf(&op->messageid, &hex.v);
}

/* The part's source address with its TON and NPI, no destination. */
void source_only(connectorthread_t* ct, qepdu_t* pdu, smpp_op_t* op)
{
    // This call fills both ends, so the destination has to be emptied after it, not before.
    smpp_add_addresses(ct, pdu, op);
    vbuf_init(&op->destaddr);
    op->destaddrton = -1;
    op->destaddrnpi = -1;
}

void log_delete(connectorchild_t* cc, int flags, int error, const char* text)
{
    connector_log(LOG_INFO, CONNECTOR_EVENT_DELETE, cc, logdata_create2(flags | LOGDATA_FLAG_DELETE, error, text));
}

/* The option keys a new text sets. */
constexpr int kTextKeys[] = {QE_KEY_MESSAGE,      QE_KEY_CHARCODE,          QE_KEY_MSGCLASS,
                             QE_KEY_ORIGINAL_DCS, QE_KEY_ORIGINAL_CHARCODE, QE_KEY_ORIGINAL_UDH};

/* The decoded text of scratch replaces the entry's. */
void take_text_of(QE* scratch, QE* qe)
{
    qe_option_delete(qe, QE_KEY_MESSAGE_NOT_PERSISTED);
    for (int key : kTextKeys) {
        int type = qe_option_gettype(scratch, key);
        // Deleted even when scratch lacks the key: a message class or character code of the old
        // text must not stay on to describe the new one.
        qe_option_delete(qe, key);
        if (type == XLP_TYPE_INT) {
            qe_option_replaceint(qe, key, qe_option_getint(scratch, key, 0));
        } else if (type >= 0) {
            int len = 0;
            const char* value = qe_option_get2(scratch, key, &len);
            if (value != nullptr)
                qe_option_replace2(qe, key, value, len);
        }
    }
    // Ownership of the header moves: the entry's old one is freed, and scratch lets go of its
    // pointer so that freeing scratch does not take the header with it.
    udh_free(qe->udh);
    qe->udh = scratch->udh;
    scratch->udh = nullptr;
}

/* What a refused new text answers. */
constexpr accept_refusals_t kTextRefusals = {0, 0, 0, 0, 0, SMPP_STATUS_BADUDH, SMPP_STATUS_INVMSGLEN, 0};

/* The replace_sm's text decoded as the entry's first text was (its data
 * coding); the entry changes only when it decodes. 0 or the refusal. */
int replace_text(connectorthread_t* ct, const smpp_op_t* op, QE* qe)
{
    accept_fields_t f;
    accept_fields_init(&f);
    f.ct = ct;
    // A replace_sm carries no data coding of its own, so the coding stored with the first text is
    // used; -1 stands for none stored.
    f.dcs = qe_option_getint(qe, QE_KEY_ORIGINAL_DCS, -1);
    f.charcode = qe_option_getint(qe, QE_KEY_CHARCODE, 0);
    f.message = smpp_op_message(op, &f.message_len);
    f.udh_form = has_flag(ct, CONNECTOR_FLAG(CDMA)) ? ACCEPT_UDH_CDMA : ACCEPT_UDH_GSM;
    f.refusals = &kTextRefusals;
    // Scratch takes the decoder's output. Only a result of 0 moves it into the entry, and scratch
    // is freed either way.
    QE* scratch = qe_create();
    int rc = road_accept_text(ct->cc, &f, scratch);
    if (rc == 0)
        take_text_of(scratch, qe);
    qe_free2(scratch, 0);
    return rc;
}

int push(connectorthread_t* ct, unsigned int command, smpp_build_t build, qepdu_t* qepdu)
{
    // The argument may live on the stack because the builder runs inside the call below, before
    // push returns.
    smpp_build_arg_t arg = {qepdu, command};
    return smpp_push_op_qepdu(ct, command, build, &arg, qepdu);
}

}  // namespace

/* Sending. */

int smpp_op_query_sm(connectorthread_t* ct, qepdu_t* qepdu)
{
    return push(ct, SMPP_QUERY_SM, smpp_build_query, qepdu);
}

int smpp_op_cancel_sm(connectorthread_t* ct, qepdu_t* qepdu)
{
    return push(ct, SMPP_CANCEL_SM, smpp_build_cancel, qepdu);
}

int smpp_op_replace_sm(connectorthread_t* ct, qepdu_t* qepdu)
{
    return push(ct, SMPP_REPLACE_SM, smpp_build_replace, qepdu);
}

int smpp_build_query(connectorthread_t* ct, smpp_op_t* op, void* arg)
{
    qepdu_t* pdu = static_cast<smpp_build_arg_t*>(arg)->qepdu;
    CCLOG(ct->cc, LOG_DEBUG, "enter for qe %s\n", qe_id_s(pdu->qe));
    op->header.command_id = SMPP_QUERY_SM;
    write_centre_id(ct, qe_option_get(pdu->qe, QE_KEY_MESSAGEIDIN), op);
    source_only(ct, pdu, op);
    return 0;
}

int smpp_build_cancel(connectorthread_t* ct, smpp_op_t* op, void* arg)
{
    qepdu_t* pdu = static_cast<smpp_build_arg_t*>(arg)->qepdu;
    QE* qe = pdu->qe;
    connectorchild_t* cc = ct->cc;
    CCLOG(cc, LOG_DEBUG, "enter, qe %s\n", qe_id_s(qe));
    op->header.command_id = SMPP_CANCEL_SM;
    int len = 0;
    const char* service_type = connector_fqeoption_get2(cc->connector, qe, QE_KEY_SERVICETYPE, &len);
    vbuf_init(&op->service_type);
    if (service_type != nullptr)
        vbuf_append2(&op->service_type, service_type, len);
    // Without an id, the source and destination pair is what names the messages to cancel, so both
    // addresses are sent then.
    const char* id = qe_option_get(qe, QE_KEY_MESSAGEID);
    write_centre_id(ct, id, op);
    /* A cancel by id names no destination: the centre would otherwise
     * look for the id among that destination's messages only. */
    if (id != nullptr && *id != '\0')
        source_only(ct, pdu, op);
    else
        smpp_add_addresses(ct, pdu, op);
    CCLOG(cc, LOG_DEBUG, "source `%s' dest `%s' id `%s'\n", vbuf_notnull(&op->sourceaddr),
           vbuf_notnull(&op->destaddr), vbuf_notnull(&op->messageid));
    return 0;
}

int smpp_build_replace(connectorthread_t* ct, smpp_op_t* op, void* arg)
{
    qepdu_t* pdu = static_cast<smpp_build_arg_t*>(arg)->qepdu;
    QE* qe = pdu->qe;
    connectorchild_t* cc = ct->cc;
    CCLOG(cc, LOG_DEBUG, "enter for qe %s\n", qe_id_s(qe));
    op->header.command_id = SMPP_REPLACE_SM;
    write_centre_id(ct, qe_option_get(qe, QE_KEY_MESSAGEIDIN), op);
    source_only(ct, pdu, op);
    // One reading of the clock serves both times, so that delivery time and validity period are
    // counted from the same moment.
    time_t now = xgetsecs2(__func__);
    smpp_print_delivery_time(ct, qe, now, &op->schedule_delivery_time);
    smpp_print_validity_period(ct, qe, now, &op->validity_period);
    // Any positive report mask of the part becomes a plain 1.
    op->registered_delivery = pdu->dlr > 0 ? 1 : 0;
    // Has to run before the payload test, since it decides which field the text lands in. The -1
    // below ends the push before a sequence number is drawn, so nothing is sent.
    int octets = smpp_build_message(ct, pdu, 0, op);
    /* replace_sm has no message_payload: a longer text would replace the
     * message at the centre with nothing. */
    if (vbuf_length(&op->message_payload) > 0) {
        CCLOG(cc, LOG_WARNING, "qe %s: %d octets do not fit a replace_sm\n", qe_id_s(qe), octets);
        return -1;
    }
    op->sm_default_msg_id = 0;
    return 0;
}

int smpp_query_response_status(const smpp_op_t* op) { return smpp_statustoxlp(op->message_state); }

/* Receiving. */

int smpp_handle_query(connectorthread_t* ct, const smpp_op_t* op, smpp_op_t* resp)
{
    connectorchild_t* cc = ct->cc;
    Text id;
    read_client_id(ct, op, &id);
    const char* text = id.str();
    char* end = nullptr;
    long long n = std::strtoll(text, &end, 10);
    // The first character must be a digit because strtoll would accept blanks and a sign: "+5" and
    // an empty id fail here, "12x" fails on the rest, "0" on the value. A number too large for
    // long long is capped, stays positive and passes; the lookup uses the text, not n.
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || n <= 0)
        return SMPP_STATUS_INVMSGID;
    CCLOG(cc, LOG_DEBUG, "smscid=%lld\n", n);
    routelogentry_t* entry = routelog_find(text);
    int state = SMPP_STATE_UNKNOWN;
    // A message that is not found and one of another user both keep the unknown state and get the
    // same successful answer, so the client cannot tell them apart.
    if (entry != nullptr && dlr_owner_may_reach(cc, xlp_oh_get(entry->oh, XLP_KEY_USERNAME), nullptr))
        state = smpp_statusfromxlp(xlp_oh_getint(entry->oh, XLP_KEY_STATUS, XLP_STATUS_UNKNOWN));
    else
        CCLOG(cc, LOG_DEBUG2, "can't find message %s\n", text);
    routelogentry_free(entry);
    vbuf_init(&resp->messageid);
    // The id goes back as the client wrote it, not in the decimal form used for the lookup.
    vbuf_appendbuf(&resp->messageid, &op->messageid);
    resp->message_state = state;
    resp->error_code = 0;
    return SMPP_STATUS_OK;
}

int smpp_handle_cancel(connectorthread_t* ct, const smpp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    CCLOG(cc, LOG_DEBUG, "source `%s' dest `%s' id `%s'\n", vbuf_notnull(&op->sourceaddr),
           vbuf_notnull(&op->destaddr), vbuf_notnull(&op->messageid));
    Text source(&op->sourceaddr);
    Text dest(&op->destaddr);
    int forced = 0;
    /* Only given addresses are formatted: a default source put in place
     * of an empty one would widen the cancel to every message from it. */
    if (!source.empty() && connector_formatsource(cc, &source.v, XLP_MSGTYPE_DELETE, &forced) != 0) {
        // Logs the address as received, since formatting works on the handler's own Text.
        log_delete(cc, 0, SMPP_STATUS_INVSRCADR, vbuf_notnull(&op->sourceaddr));
        return SMPP_STATUS_INVSRCADR;
    }
    if (!dest.empty() && connector_formatdest(cc, &dest.v, XLP_MSGTYPE_DELETE) != 0) {
        log_delete(cc, 0, SMPP_STATUS_INVDSTADR, vbuf_notnull(&op->destaddr));
        return SMPP_STATUS_INVDSTADR;
    }
    Text id;
    read_client_id(ct, op, &id);
    std::string description;
    // Builds the log text from the criteria present, for example "sourceaddr=123, messageid=45".
    // It doubles as the test for a cancel that names nothing.
    for (auto [name, value] : {std::pair{"sourceaddr=", &source}, {"destaddr=", &dest}, {"messageid=", &id}}) {
        if (value->empty())
            continue;
        if (!description.empty())
            description += ", ";
        description += name;
        description += value->str();
    }
    // Must come before dlr_delete_qe, which would otherwise be called with no criterion to narrow
    // the deletion.
    if (description.empty())
        return SMPP_STATUS_CANCELFAIL;
    log_delete(cc, LOGDATA_FLAG_OK, 0, description.c_str());
    pbuf_t* forwarded = nullptr;
    pbuf_t* held = dlr_delete_qe(cc, vbuf_nonempty_string(&source.v), vbuf_nonempty_string(&dest.v),
                                 vbuf_nonempty_string(&id.v), &forwarded);
    CCLOG(cc, LOG_DEBUG, "got %d responses, %d to forward\n", pbuf_size(held), pbuf_size(forwarded));
    // The cancels passed on carry the TON and NPI of the client's request. The other list is only
    // counted and freed.
    dlr_forward_cancel(cc, forwarded, op->sourceaddrton, op->sourceaddrnpi);
    pbuf_free(forwarded);
    pbuf_free(held);
    return SMPP_STATUS_OK;
}

int smpp_handle_replace(connectorthread_t* ct, const smpp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    CCLOG(cc, LOG_DEBUG, "id `%s' source `%s'\n", vbuf_notnull(&op->messageid), vbuf_notnull(&op->sourceaddr));
    if (vbuf_length(&op->messageid) == 0)
        return SMPP_STATUS_INVMSGID;
    Text id;
    read_client_id(ct, op, &id);
    std::string user;
    {
        // The name is copied under the lock, so the search below can run without holding it. A
        // session without a name searches with an empty one.
        mutex_guard guard(cc->userlock);
        if (cc->username != nullptr)
            user = cc->username;
    }
    qe_match_t match = {};
    match.flags = QE_MATCH_NEEDIDIN | QE_MATCH_NEEDSOURCE;
    match.id = id.str();
    // The source is passed as received, without the formatting a cancel applies.
    match.source = vbuf_notnull(&op->sourceaddr);
    match.requser = user.c_str();
    connector_find_qe(&match);
    QE* qe = match.qe;
    if (qe == nullptr)
        return SMPP_STATUS_INVMSGID;
    CCLOG(cc, LOG_DEBUG, "found qe %s\n", qe_id_s(qe));
    int status = SMPP_STATUS_OK;
    // A request without text skips the decoding and changes only the report request.
    if (vbuf_length(&op->message_payload) > 0 || vbuf_length(&op->shortmessage) > 0)
        status = replace_text(ct, op, qe);
    // Comes after the text, so that a refused text leaves the report request unchanged as well. A
    // registered_delivery of 0 sets the request to 0.
    if (status == SMPP_STATUS_OK)
        dlr_modify_status(cc, qe, op->registered_delivery > 0 ? DLRVALUE_FINAL : 0);
    else
        CCLOG(cc, LOG_INFO, "new text of qe %s refused with 0x%02x\n", qe_id_s(qe), status);
    // From here the entry must go back to a queue whether or not the text was accepted; without a
    // target from the search it goes to the client's own connector.
    connector_t* target = match.target != nullptr ? match.target : cc->connector;
    // The id is copied first because the entry is handed over by connector_addqe and is not
    // touched afterwards, not even for the error line.
    std::string qeid = qe_id_s(qe);
    if (connector_addqe(target, qe) != 0)
        CCLOG(cc, LOG_ERROR, "qe %s lost: the store refused it on `%s'\n", qeid.c_str(), target->name);
    return status;
}
