/*
 * Carries out the CIMD2 and SMSCI operations a peer sends and prepares the answer to each request.
 * received() checks whether the session state allows the operation, the matching row of kRows
 * names the handler, and finish() does what is left. Handlers send no answer themselves: they
 * leave an error, a new entry, an event or the settled mark in the exchange, and finish() routes
 * the entry, pushes the answer or reports the response, then posts the event. LOGIN is spread over
 * both steps, because the session may become bound only once its answer is with the writer.
 */
#include "smsc/cimd2/cimd2handle.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/encode.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "connector/ccconn.h"
#include "connector/cclog.h"
#include "connector/connectorconnect.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "connector/csm.h"
#include "model/qeutil.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "road/roadaftersend.h"
#include "routing/accesstype.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"
#include "routing/dlrquery.h"
#include "routing/kwstore.h"
#include "routing/routelog.h"
#include "store/sctsdb.h"
#include "store/storerecords.h"

namespace {

void set_error(cimd2_op_t* resp, int code, const char* text)
{
    // The code is overwritten but the text is appended, so a second call on the same answer would
    // leave the last code beside both texts run together. Each handler therefore stops at its
    // first error.
    resp->field_errorcode = code;
    vbuf_append(&resp->field_errortext, text);
}

bool bound(connectorchild_t* cc) { return cc_getstate(cc) == ZEKTHREADSTATE_BOUND; }

std::string user_of(connectorchild_t* cc)
{
    // The name is copied while the lock is held, so the caller can go on using it if the session's
    // user changes meanwhile. No user gives an empty string, which delete_users_messages() tests
    // for.
    mutex_guard guard(cc->userlock);
    return cc->username != nullptr ? cc->username : "";
}

bool is_admin(connectorchild_t* cc)
{
    // The masked value is compared with the whole constant, so a user holding only some of its
    // bits would not count as an administrator.
    return (access_getpermission(cc) & ACCESSUSER_PERMS_ADMIN) == ACCESSUSER_PERMS_ADMIN;
}

/* Causes of a refused message, told apart by road_accept's answer
 * (negative: a plug-in's own answer is positive). */
constexpr int kRefCredit = -101;
constexpr int kRefQueues = -102;
constexpr int kRefSource = -103;
constexpr int kRefDest = -104;
constexpr int kRefAddress = -105;
constexpr int kRefUdh = -106;
constexpr int kRefEmpty = -107;
constexpr int kRefPlugin = -108;

// Filled by position: the order has to follow the members of accept_refusals_t. Two values swapped
// would still compile and would give clients the wrong error.
constexpr accept_refusals_t kRefusals = {kRefCredit, kRefQueues, kRefSource, kRefDest,
                                         kRefAddress, kRefUdh, kRefEmpty, kRefPlugin};

void refusal_to_error(int status, cimd2_op_t* resp)
{
    switch (status) {
    case kRefCredit: set_error(resp, CIMD2_ERR_REFUSED, "Not enough credits"); break;
    case kRefQueues: set_error(resp, CIMD2_ERR_REFUSED, "Too many queued messages."); break;
    case kRefSource: set_error(resp, CIMD2_ERR_ORIGINATOR, "Incorrect originator address"); break;
    case kRefDest: set_error(resp, CIMD2_ERR_DESTINATION, "Incorrect destination address"); break;
    case kRefAddress: set_error(resp, CIMD2_ERR_REFUSED, "Address error"); break;
    case kRefUdh: set_error(resp, CIMD2_ERR_MESSAGE, "Inconsistent UDH values"); break;
    case kRefEmpty: set_error(resp, CIMD2_ERR_MESSAGE, "Empty message not allowed"); break;
    case kRefPlugin: set_error(resp, CIMD2_ERR_REFUSED, "Message rejected by a plugin"); break;
    // Any other status goes out as the error code itself, so a plug-in that answers 42 gives the
    // client error 42.
    default: set_error(resp, status, "Message rejected by a plugin"); break;
    }
}

/* Hex text into bytes: false for an odd length or a non-hex digit. */
bool unhex(const vbuf_t* hex, std::string* out)
{
    int len = vbuf_length(hex);
    const char* p = vbuf_notnull(hex);
    // Two digits make one byte: "0A1F" has length 4 and gives 2 bytes. Empty text passes and gives
    // an empty string, so a message without UDH is no error.
    if (len % 2 != 0)
        return false;
    out->resize(static_cast<size_t>(len / 2));
    for (int i = 0; i < len; i += 2) {
        // Both digits are tested before the pair is decoded. On failure out already has its full
        // size and perhaps some bytes, so a caller must not use it after false.
        if (hex_digit(p[i]) < 0 || hex_digit(p[i + 1]) < 0)
            return false;
        (*out)[static_cast<size_t>(i / 2)] = static_cast<char>(hex_decode_one(p + i));
    }
    return true;
}

/* SUBMIT_MESSAGE and DELIVER_MESSAGE: a new entry in x->qe, or the
 * error set in the answer. */
int handle_submit(connectorthread_t* ct, cimd2_exchange_t* x)
{
    const cimd2_op_t* op = x->op;
    cimd2_op_t* resp = x->resp;
    QE** qe = &x->qe;
    connectorchild_t* cc = ct->cc;
    bool deliver = op->header.operation == CIMD2_OP_DELIVER_MESSAGE;
    time_t now = xgetsecs2(__func__);
    std::string udh;
    std::string binary;
    // Both hex members are decoded before anything else is set up, so a malformed one ends here
    // with no entry made.
    if (!unhex(&op->field_udh, &udh)) {
        set_error(resp, CIMD2_ERR_MESSAGE, "Inconsistent UDH values");
        return 0;
    }
    if (!unhex(&op->field_userdata_binary, &binary)) {
        set_error(resp, CIMD2_ERR_MESSAGE, "Inconsistent user data");
        return 0;
    }
    xlp_oh_t options;
    xlp_oh_init(&options, 8);
    // Releases the options on every return below, the refused message included.
    struct Destroy {
        xlp_oh_t* oh;
        ~Destroy() { xlp_oh_destroy(oh); }
    } destroy{&options};
    accept_fields_t f;
    accept_fields_init(&f);
    f.ct = ct;
    // The numeric originator wins when both are present; only the alphanumeric one sets a type of
    // number.
    if (vbuf_length(&op->field_origaddr) > 0) {
        f.sourceaddr = vbuf_tostring(&op->field_origaddr);
    } else if (vbuf_length(&op->field_origaddr_alphanum) > 0) {
        f.sourceaddr = vbuf_tostring(&op->field_origaddr_alphanum);
        f.sourceaddr_ton = XLP_ADDRTON_ALPHANUMERIC;
    }
    f.destaddr = vbuf_nonempty_string(&op->field_destaddr);
    // Only 1 to 255 is passed on. Zero, a negative value and anything above 255 all become -1.
    f.dcs = op->field_dcs > 0 && op->field_dcs <= 255 ? op->field_dcs : -1;
    // Declared outside the branch because f.message points into it. Like udh and binary, it has to
    // live until road_accept() has returned.
    smsc_local_buf text;
    // Binary user data wins over text when a request carries both, and it goes on unconverted,
    // with f.charcode left as accept_fields_init() set it.
    if (vbuf_length(&op->field_userdata_binary) > 0) {
        f.message = binary.data();
        f.message_len = static_cast<int>(binary.size());
    } else {
        int bad = conv_cimd2_to_text(vbuf_notnull(&op->field_userdata), vbuf_length(&op->field_userdata), &text.v,
                                     &f.charcode);
        // Octets that could not be taken are only logged; the message itself goes on.
        if (bad > 0)
            CCLOG(cc, LOG_INFO, "%d control octets in the user data taken as \"?\"\n", bad);
        f.message = vbuf_notnull(&text.v);
        f.message_len = vbuf_length(&text.v);
    }
    f.udh = udh.data();
    f.udh_len = static_cast<int>(udh.size());
    // A relative period wins over an absolute time. Both end up as seconds from now: an absolute
    // time one hour ahead gives 3600.
    if (op->field_vprel > -1)
        f.vp = gsm340_parsevp(op->field_vprel);
    else if (vbuf_length(&op->field_vpabs) > 0)
        f.vp = static_cast<int>(calc_parsetime(vbuf_tostring(&op->field_vpabs), PROTOCOL_CIMD2) - now);
    // The value 63 asks for final and intermediate reports, any other positive value, such as 62,
    // for final ones alone. Zero or less leaves f.dlr as it was initialised.
    if (op->field_status_report_req > 0)
        f.dlr = op->field_status_report_req == CIMD2_REPORT_ALL ? DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE : DLRVALUE_FINAL;
    time_t deltime = 0;
    if (op->field_deltimerel > -1)
        deltime = now + gsm340_parsevp(op->field_deltimerel);
    else if (vbuf_length(&op->field_deltimeabs) > 0)
        deltime = calc_parsetime(vbuf_tostring(&op->field_deltimeabs), PROTOCOL_CIMD2);
    // A delivery time that is not ahead of now, or none at all (0), adds no option, so the message
    // is not held back.
    if (deltime > now)
        xlp_option_replacetime(&options, XLP_KEY_DELTIME, deltime);
    if (op->field_protocolid > -1)
        xlp_option_replaceint(&options, XLP_KEY_PROTOCOLID, op->field_protocolid);
    if (op->field_replypath > 0)
        xlp_option_replaceint(&options, XLP_KEY_REPLYPATH, 1);
    if (op->field_tariff_class > -1)
        xlp_option_replaceint(&options, XLP_KEY_TARIFFCLASS, op->field_tariff_class);
    // The four values 1 to 4 all become the same option value 1; with 5 and above the option is
    // left out.
    if (op->field_priority >= 1 && op->field_priority <= 4)
        xlp_option_replaceint(&options, XLP_KEY_PRIORITY, 1);
    if (op->field_service_description > -1)
        xlp_option_replaceint(&options, XLP_KEY_SERVICEDESCRIPTION, op->field_service_description);
    // A delivered message keeps the stamp its sender gave it as its incoming id. A submitted one
    // gets a stamp of its own after it is accepted.
    if (deliver && vbuf_length(&op->field_scts) > 0)
        xlp_option_replace(&options, XLP_KEY_MESSAGEIDIN, vbuf_tostring(&op->field_scts));
    f.options = &options;
    f.before_receive = 1;
    f.refusals = &kRefusals;
    // f holds pointers to the local strings, the text buffer and the options, so all of them must
    // still be alive during this call.
    int status = road_accept(cc, &f, qe);
    if (status != 0) {
        CCLOG(cc, LOG_INFO, "message refused with %d\n", status);
        refusal_to_error(status, resp);
        return 0;
    }
    // The destination is read back from the accepted entry and not from the request, so the stamp
    // and the answer use the number as the entry holds it.
    const char* dest = qe_option_get(*qe, XLP_KEY_DESTADDR);
    if (!deliver && dest != nullptr && *dest != '\0') {
        /* The stamp is the client's id of the message: two messages to
         * one number never share it. */
        vbuf_t destbuf;
        vbuf_init0(&destbuf);
        vbuf_append(&destbuf, dest);
        time_t stamp = scts_db_for(&destbuf, qe_option_gettime(*qe, XLP_KEY_STARTSECS, now));
        vbuf_freeptr(&destbuf);
        cimd2_set_text(&resp->field_destaddr, dest);
        cimd2_set_time(&resp->field_scts, stamp);
        // The entry keeps exactly the text the client is given, since that text is what comes back
        // as the key of a later enquiry or cancel.
        qe_option_replace(*qe, XLP_KEY_MESSAGEIDIN, vbuf_tostring(&resp->field_scts));
    }
    return 0;
}

/* A user's message as the session may see it (its own, or every one for
 * ADMIN); the route log tells whose a forwarded message is. */
routelogentry_t* reachable_entry(connectorchild_t* cc, const char* qeid)
{
    routelogentry_t* entry = qeid != nullptr ? routelog_find(qeid) : nullptr;
    if (entry != nullptr && dlr_owner_may_reach(cc, xlp_oh_get(entry->oh, XLP_KEY_USERNAME), nullptr))
        return entry;
    // A returned entry belongs to the caller, who frees it. One that the user may not see is freed
    // here, and the caller cannot tell it from one that was not found.
    routelogentry_free(entry);
    return nullptr;
}

int handle_enquire(connectorthread_t* ct, cimd2_exchange_t* x)
{
    const cimd2_op_t* op = x->op;
    cimd2_op_t* resp = x->resp;
    connectorchild_t* cc = ct->cc;
    if (vbuf_length(&op->field_destaddr) == 0) {
        set_error(resp, CIMD2_ERR_ENQUIRE_DEST, "Destination address missing");
        return 0;
    }
    if (vbuf_length(&op->field_scts) == 0) {
        set_error(resp, CIMD2_ERR_ENQUIRE_ID, "Message ID missing");
        return 0;
    }
    const char* dest = vbuf_tostring(&op->field_destaddr);
    const char* key = vbuf_tostring(&op->field_scts);
    /* A queued entry comes first; the route log tells whose each one is
     * and, for a forwarded one, how far it got. */
    pbuf_t* entries = kwstore_get(cc, nullptr, dest, key);
    routelogentry_t* found = nullptr;
    const kwentry_t* found_entry = nullptr;
    // At most one log entry is held at a time. The first reachable one is kept until a queued one
    // replaces a forwarded one: with forwarded, queued, queued in the list, the second is the one
    // reported.
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto* e = static_cast<const kwentry_t*>(pbuf_getat(entries, i));
        routelogentry_t* entry = reachable_entry(cc, e->qeid_s);
        if (entry == nullptr)
            continue;
        bool queued = e->kw_out == nullptr;
        if (found == nullptr || (queued && found_entry->kw_out != nullptr)) {
            routelogentry_free(found);
            found = entry;
            // This points into the entries list, so the list may be freed only after the answer
            // has been filled.
            found_entry = e;
        } else {
            routelogentry_free(entry);
        }
    }
    if (found == nullptr) {
        // A message that belongs to somebody else gets the same answer as one that does not exist,
        // so the client learns nothing about it.
        set_error(resp, CIMD2_ERR_NOT_FOUND, "Can't find message");
    } else {
        cimd2_set_text(&resp->field_destaddr, dest);
        cimd2_set_text(&resp->field_scts, key);
        // A log entry without a status counts as in process.
        int status = xlp_oh_getint(found->oh, XLP_KEY_STATUS, XLP_STATUS_INPROCESS);
        if (found_entry->kw_out == nullptr) {
            /* Still queued, unless it ended there (deleted, expired). */
            resp->field_statuscode = dlr_permanentstatus(status) ? cimd2_statusfromxlp(status) : 1;
        } else {
            CCLOG(cc, LOG_DEBUG, "routelog changed status from %d to %d\n", XLP_STATUS_INPROCESS, status);
            resp->field_statuscode = cimd2_statusfromxlp(status);
            // The discharge time is given only for a forwarded message whose sending time is
            // known.
            if (found_entry->sent_at > 0)
                cimd2_set_time(&resp->field_dischargetime, found_entry->sent_at);
        }
    }
    routelogentry_free(found);
    pbuf_free(entries);
    return 0;
}

int handle_enquire_resp(connectorthread_t* ct, cimd2_exchange_t* x)
{
    connectorchild_t* cc = ct->cc;
    const cimd2_op_t* op = x->op;
    // The answer to an enquiry changes no message here; its outcome is only written to the event
    // log, either as an error or as the members it carried.
    if (op->field_errorcode > 0) {
        connector_log(LOG_INFO, CONNECTOR_EVENT_QUERY, cc,
                      logdata_create2(0, op->field_errorcode, vbuf_tostring(&op->field_errortext)));
        return 0;
    }
    std::string text;
    for (auto [name, value] : {std::pair{"destaddr:", &op->field_destaddr}, {"scts:", &op->field_scts},
                               {"dischargetime:", &op->field_dischargetime}}) {
        // Members the peer left out are skipped together with their names, so an answer with only
        // an address is logged as "destaddr:123".
        if (vbuf_length(value) == 0)
            continue;
        if (!text.empty())
            text += ' ';
        text += name;
        text += vbuf_tostring(value);
    }
    connector_log(LOG_INFO, CONNECTOR_EVENT_QUERY, cc, logdata_create2(LOGDATA_FLAG_OK, 0, text.c_str()));
    return 0;
}

int handle_delivery_request(connectorthread_t* ct, cimd2_exchange_t* x)
{
    connectorchild_t* cc = ct->cc;
    const cimd2_op_t* op = x->op;
    cimd2_op_t* resp = x->resp;
    // A request without a mode is treated as mode 1.
    int mode = op->field_dlrmode > -1 ? op->field_dlrmode : 1;
    // Mode 0 only reports the size of the queue in the answer. Modes 1 and 2 set a flag on the
    // instance and send nothing from here.
    switch (mode) {
    case 0: resp->field_messagecount = connectorchild_queuesize(cc); break;
    case 1: cc_setflags(cc, CC_FLAG_ONE); break;
    case 2: cc_setflags(cc, CC_FLAG_ALL); break;
    default: set_error(resp, CIMD2_ERR_DELIVERY_MODE, "Invalid mode"); break;
    }
    return 0;
}

void delete_users_messages(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    std::string user = user_of(cc);
    int admin = is_admin(cc) ? 1 : 0;
    /* Without a user name the queues would be searched for every one's
     * messages. */
    if (user.empty() && admin == 0)
        return;
    // The connectors are collected first and worked on afterwards, so no deletion runs inside the
    // walk over the connector list.
    std::vector<connector_t*> all;
    connector_foreach([](connector_t* c, void* arg) { static_cast<std::vector<connector_t*>*>(arg)->push_back(c); },
                      &all);
    // A null user can reach this call only for an administrator, because the test above has
    // already returned for everybody else.
    for (connector_t* c : all)
        connector_deletemessages(c, user.empty() ? nullptr : user.c_str(), admin);
    dlr_delete_for_user(ct);
}

void do_cancel(connectorchild_t* cc, const char* dest, const char* key)
{
    // Cancels in two places, first among the messages held for reports and then in the keyword
    // store. Each search also yields a list of messages already passed on, to which the cancel is
    // forwarded. A null key means that the destination alone selects the messages.
    pbuf_t* forwarded = nullptr;
    pbuf_t* held = dlr_delete_qe(cc, nullptr, dest, key, &forwarded);
    CCLOG(cc, LOG_DEBUG, "got %d responses, %d to forward\n", pbuf_size(held), pbuf_size(forwarded));
    dlr_forward_cancel(cc, forwarded, -1, -1);
    pbuf_free(forwarded);
    pbuf_free(held);
    // The first list has just been freed, so the pointer is cleared before the second search
    // receives it.
    forwarded = nullptr;
    pbuf_t* queued = kwstore_query(cc, nullptr, dest, key, &forwarded, 1);
    CCLOG(cc, LOG_DEBUG, "got %d responses from kwstore, %d to forward\n", pbuf_size(queued), pbuf_size(forwarded));
    dlr_forward_cancel(cc, forwarded, -1, -1);
    pbuf_free(forwarded);
    pbuf_free(queued);
}

int handle_cancel(connectorthread_t* ct, cimd2_exchange_t* x)
{
    const cimd2_op_t* op = x->op;
    cimd2_op_t* resp = x->resp;
    connectorchild_t* cc = ct->cc;
    bool dest = vbuf_length(&op->field_destaddr) > 0;
    bool key = vbuf_length(&op->field_scts) > 0;
    // Mode 1 deletes the user's messages and needs no members, mode 0 selects by destination, and
    // mode 2 by destination and stamp.
    switch (op->field_cancelmode) {
    case 1:
        delete_users_messages(ct);
        return 0;
    case 2:
        if (!key) {
            set_error(resp, CIMD2_ERR_CANCEL_ID, "Service center time stamp missing");
            return 0;
        }
        // Mode 2 has its stamp by now but needs the destination as well, so it goes through the
        // same test as mode 0.
        [[fallthrough]];
    case 0:
        if (!dest) {
            set_error(resp, CIMD2_ERR_CANCEL_DEST, "Destination address missing");
            return 0;
        }
        // A stamp sent along with mode 0 is ignored. No count comes back from the cancel, so a
        // request that matched nothing is answered without an error.
        do_cancel(cc, vbuf_tostring(&op->field_destaddr),
                  op->field_cancelmode == 2 ? vbuf_tostring(&op->field_scts) : nullptr);
        return 0;
    default:
        set_error(resp, CIMD2_ERR_CANCEL_MODE, "Invalid mode");
        return 0;
    }
}

int handle_deliver_status_report(connectorthread_t* ct, cimd2_exchange_t* x)
{
    const cimd2_op_t* op = x->op;
    cimd2_op_t* resp = x->resp;
    connectorchild_t* cc = ct->cc;
    /* A report answers a message taken long ago: the total of the queues
     * never refuses it, only a full queue of its originator does. */
    dlrinfo_t* info = dlrinfo_create();
    info->cc = cc;
    // Without a status code in the report, info keeps the status it was created with.
    if (op->field_statuscode > -1)
        info->status = cimd2_statustoxlp(op->field_statuscode);
    if (vbuf_length(&op->field_dischargetime) > 0) {
        CCLOG(cc, LOG_DEBUG, "discharge time %s\n", vbuf_tostring(&op->field_dischargetime));
        info->ddate = calc_parsetime(vbuf_tostring(&op->field_dischargetime), PROTOCOL_CIMD2);
    }
    if (op->field_statuserrorcode > -1)
        vbuf_appendint(&info->err, op->field_statuserrorcode);
    // The stamp serves as the keyword by which the report is matched to its message, together with
    // the two addresses.
    vbuf_appendbuf(&info->keyword, &op->field_scts);
    const vbuf_t* source =
        vbuf_length(&op->field_origaddr) > 0 ? &op->field_origaddr : &op->field_origaddr_alphanum;
    int matched = dlr_extract_and_send(cc, vbuf_nonempty_string(source), vbuf_nonempty_string(&op->field_destaddr),
                                       info, nullptr);
    // This is the only result that becomes an error; a report that matched no message is answered
    // as a normal success.
    if (matched == DLR_REPORT_REFUSED_FULL)
        set_error(resp, CIMD2_ERR_REFUSED, "Too many queued messages.");
    return 0;
}

int handle_login(connectorthread_t* ct, cimd2_exchange_t* x)
{
    connectorchild_t* cc = ct->cc;
    const cimd2_op_t* op = x->op;
    // A failed login leaves x->event untouched. finish() recognises success by the event and a
    // refusal by the error code, so both have to be set exactly as here.
    if (accessuser_login2(cc, vbuf_nonempty_string(&op->field_useridentity),
                          vbuf_nonempty_string(&op->field_password), nullptr, ACCESS_LOGIN_FLAG_UNBOUND,
                          nullptr) != ACCESS_OK) {
        set_error(x->resp, CIMD2_ERR_LOGIN, "Invalid login");
        return 0;
    }
    /* The session becomes bound once this answer is with the writer
     * (finish). */
    x->event = CSM_EVENT_BIND_RESPONSE_SENT;
    return 0;
}

/* An accepted LOGIN's answer is with the writer, which writes answers
 * before requests: the session is bound, and typed in the same step, so
 * that no report goes before that answer, nor with the type an earlier
 * session left (RX after an unbind). */
void bind_after_answer(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    connector_flush_replies(ct);
    cc_setbound(cc, BINDTYPE_TRX);
    // Posted only after cc_setbound(), so the machine finds the session already bound when it
    // hears of the login.
    smsc_post(cc, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
    smsc_post(cc, CSM_EVENT_CAN_RECEIVE, nullptr);
}

/* A LOGIN refused to a client that is not logged in. */
bool refused_stranger(connectorchild_t* cc, const cimd2_op_t* resp)
{
    // The state test spares a session that is already bound: a second LOGIN with a wrong password
    // gets its error, but the session goes on.
    return cc->connector->type == CONNECTOR_TYPE_INCOMING && resp->field_errorcode == CIMD2_ERR_LOGIN &&
           cc_getstate(cc) == ZEKTHREADSTATE_CONNECTED;
}

/* Its refusal is with the writer, which writes it before the session
 * ends; the instance is free at once, and the connection waits at the
 * gate for the client's next LOGIN. */
void refuse_stranger(connectorthread_t* ct)
{
    connector_flush_replies(ct);
    cc_refuse_login(ct->cc);
}

/* The gateway's own LOGIN answered; on an incoming connector, where no
 * LOGIN was sent, the session is failed and the answer goes no
 * further. */
int handle_login_resp(connectorthread_t* ct, cimd2_exchange_t* x)
{
    connectorchild_t* cc = ct->cc;
    const cimd2_op_t* op = x->op;
    if (cc->connector->type == CONNECTOR_TYPE_INCOMING) {
        smsc_refuse_login_answer(cc, 1);
        x->settled = 1;
        return 0;
    }
    if (op->field_errorcode > 0) {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, op->field_errorcode);
    } else {
        // The state changes here, before finish() posts the event, so the machine never hears of a
        // successful login on a session that is not yet bound.
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
        ZEK_RELAXED_STORE(cc->failedconnects, 0);
        connector_log(LOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_FLAG_OK, 0));
    }
    // Zero on success also clears the reason left by an earlier failed attempt.
    cc->reason = op->field_errorcode > 0 ? op->field_errorcode : 0;
    x->event = CSM_EVENT_GOT_BIND_RESPONSE;
    return 0;
}

int handle_logout(connectorthread_t* ct, cimd2_exchange_t* x)
{
    connectorchild_t* cc = ct->cc;
    connector_log(LOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_FLAG_OK, 0));
    /* Marked before the answer goes out, so no new request follows it. */
    ZEK_RELAXED_STORE(cc->unbindreceived, x->op->header.trn);
    x->event = CSM_EVENT_GOT_UNBIND_REQUEST;
    return 0;
}

int handle_logout_resp(connectorthread_t* ct, cimd2_exchange_t* x)
{
    connectorchild_t* cc = ct->cc;
    cc_setreaderstate(cc, ZEKTHREADSTATE_IDLE);
    // The session leaves the bound state before the event is posted, so from here on bound() and
    // may_receive() turn requests down.
    cc_setstate(cc, ZEKTHREADSTATE_CONNECTED);
    cc_setflags(cc, CC_FLAG_ABORT);
    x->event = CSM_EVENT_GOT_UNBIND_RESPONSE;
    return 0;
}

/* ALIVE, and every answer without a step of its own, only goes on. */
int handle_other(connectorthread_t*, cimd2_exchange_t*) { return 0; }

/* Whether the connector takes messages from this session. */
bool may_receive(connectorchild_t* cc) { return bound(cc) && cc->connector->mode != 1; }

int read_frame(connectorthread_t* ct, void* exchange, deadline_t* deadline)
{
    return cimd2_read_operation(ct->cc, static_cast<cimd2_exchange_t*>(exchange)->op, deadline);
}

long operation_of(const void* exchange)
{
    return static_cast<const cimd2_exchange_t*>(exchange)->op->header.operation;
}

/* Every request but LOGIN, LOGOUT and ALIVE needs a bound session, and a
 * message one that may receive: else it is answered with error 1. */
int received(connectorthread_t* ct, void* exchange)
{
    auto* x = static_cast<cimd2_exchange_t*>(exchange);
    connectorchild_t* cc = ct->cc;
    ct_update2(ct, CT_UPDATE_STATE);
    cimd2_pdudump(cc, x->op, 1);
    int operation = x->op->header.operation;
    CCLOG(cc, LOG_DEBUG, "%s trn %d\n", cimd2_opname(operation), x->op->header.trn);
    // Responses pass in any state, since the answer to the gateway's own LOGIN arrives before the
    // session is bound.
    bool open = operation == CIMD2_OP_LOGIN || operation == CIMD2_OP_LOGOUT || operation == CIMD2_OP_ALIVE ||
                operation >= CIMD2_RESPONSE_OFFSET;
    bool message = operation == CIMD2_OP_SUBMIT_MESSAGE || operation == CIMD2_OP_DELIVER_MESSAGE;
    // On a bound session whose connector has mode 1, an enquiry still passes while SUBMIT_MESSAGE
    // is refused, because only messages depend on the mode.
    if (open || (message ? may_receive(cc) : bound(cc)))
        return 0;
    set_error(x->resp, CIMD2_ERR_NOT_BOUND, "Bound as TX, won't accept incoming messages.");
    return 1;
}

/* A received message goes on the road; a request is answered with its
 * number; a response goes to the framework; the machine hears the
 * event. */
int finish(connectorthread_t* ct, void* exchange, int)
{
    auto* x = static_cast<cimd2_exchange_t*>(exchange);
    // A settled record gets neither an answer nor an event.
    if (x->settled)
        return 0;
    connectorchild_t* cc = ct->cc;
    const cimd2_op_t* op = x->op;
    int operation = op->header.operation;
    // The entry is handed over before the answer is built, so that a failure can still reach the
    // client. The address and stamp are then emptied, or the client would hold an id for a message
    // that was not taken.
    if (x->qe != nullptr && connector_handle_received(cc, x->qe, nullptr) != 0) {
        vbuf_init(&x->resp->field_destaddr);
        vbuf_init(&x->resp->field_scts);
        set_error(x->resp, CIMD2_ERR_REFUSED, "Message rejected.");
    }
    if (operation < CIMD2_RESPONSE_OFFSET) {
        // The answer's operation is the request's plus the fixed offset, and it repeats the
        // request's number, by which the peer pairs the two.
        x->resp->header.operation = static_cast<cimd2_op_no_t>(operation + CIMD2_RESPONSE_OFFSET);
        x->resp->header.trn = op->header.trn;
        cimd2_push_record(ct, x->resp, nullptr);
        if (operation == CIMD2_OP_LOGIN && x->event == CSM_EVENT_BIND_RESPONSE_SENT)
            bind_after_answer(ct);
        else if (operation == CIMD2_OP_LOGIN && refused_stranger(cc, x->resp))
            refuse_stranger(ct);
    } else {
        /* A NACK or general error without a code is a failure all the
         * same. */
        int failed = op->field_errorcode > 0 ? op->field_errorcode : 0;
        if (failed == 0 && (operation == CIMD2_OP_NACK || operation == CIMD2_OP_GENERAL_ERROR_RESPONSE))
            failed = operation;
        // Taking the offset off gives the operation of the request being answered, the same value
        // cimd2_push_record() handed over with that number.
        connector_handle_response(ct, op->header.trn, static_cast<unsigned long>(operation - CIMD2_RESPONSE_OFFSET),
                             failed, vbuf_nonempty_string(&op->field_scts), op->field_errorcode,
                             vbuf_nonempty_string(&op->field_errortext));
    }
    // The code comes from the received record; an error this side has set in its answer is not
    // passed to the machine here.
    int status = op->field_errorcode > 0 ? op->field_errorcode : 0;
    smsc_post(cc, x->event, &status);
    return 0;
}

void profile_text(const void* exchange, vbuf_t* what)
{
    vbuf_append(what, "incoming ");
    vbuf_append(what, cimd2_opname(static_cast<const cimd2_exchange_t*>(exchange)->op->header.operation));
}

// SUBMIT_MESSAGE and DELIVER_MESSAGE share one handler, which tells them apart by the header.
// Operations without a row, such as ALIVE, are left to kOther.
constexpr smsc_row_t kRows[] = {
    {CIMD2_OP_LOGIN, smsc_on<handle_login>, "LOGIN"},
    {CIMD2_OP_LOGOUT, smsc_on<handle_logout>, "LOGOUT"},
    {CIMD2_OP_SUBMIT_MESSAGE, smsc_on<handle_submit>, "SUBMIT_MESSAGE"},
    {CIMD2_OP_DELIVER_MESSAGE, smsc_on<handle_submit>, "DELIVER_MESSAGE"},
    {CIMD2_OP_ENQUIRE_MESSAGE_STATUS, smsc_on<handle_enquire>, "ENQUIRE_MESSAGE_STATUS"},
    {CIMD2_OP_DELIVERY_REQUEST, smsc_on<handle_delivery_request>, "DELIVERY_REQUEST"},
    {CIMD2_OP_CANCEL_MESSAGE, smsc_on<handle_cancel>, "CANCEL_MESSAGE"},
    {CIMD2_OP_DELIVER_STATUS_REPORT, smsc_on<handle_deliver_status_report>, "DELIVER_STATUS_REPORT"},
    {CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP, smsc_on<handle_enquire_resp>, "ENQUIRE_MESSAGE_STATUS_RESP"},
    {CIMD2_OP_LOGIN_RESP, smsc_on<handle_login_resp>, "LOGIN_RESP"},
    {CIMD2_OP_LOGOUT_RESP, smsc_on<handle_logout_resp>, "LOGOUT_RESP"},
};
constexpr smsc_row_t kOther = {-1, smsc_on<handle_other>, "other"};

}  // namespace

// Filled by position, so the order has to follow the members of smsc_session_t.
const smsc_session_t cimd2_session = {
    read_frame, operation_of, received, finish, profile_text, kRows, &kOther,
};
