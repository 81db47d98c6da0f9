/*
 * Serves the operations that arrive on an OIS session. ois_process hands a record to smsc_dispatch
 * together with ois_session, which supplies the frame reader, the operation code and the table of
 * handlers. Requests end in a pushed answer that repeats their operation and transaction number;
 * responses go to connector_handle_response, except a LOGIN_RESP on an incoming connector.
 * Messages are taken only in the bound state, which a successful LOGIN or LOGIN_RESP sets, so the
 * login has to come first. ois_handle_submit then has the queue entry made, and receive_message
 * passes it on.
 */
#include "smsc/ois/oishandle.h"

#include <climits>
#include <string>

#include "base/log.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorconnect.h"
#include "connector/connectorlog.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "model/qeutil.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "road/roadaftersend.h"
#include "routing/accesstype.h"
#include "smsc/gsm.h"
#include "smsc/ois/oisbuild.h"
#include "smsc/ois/oispush.h"

// How long handle_login waits between the answer to a refused LOGIN and the end of the session. It
// is loaded at each refusal, so a new value applies from the next one.
int ois_pause_ms = 1000;

namespace {

/* RESULT of each refusal of the front half of receiving. */
constexpr accept_refusals_t kRefusals = {
    OIS_RESULT_REFUSED, /* credit */
    OIS_RESULT_INVALID, /* queues */
    OIS_RESULT_INVALID, /* source */
    OIS_RESULT_INVALID, /* destination */
    OIS_RESULT_INVALID, /* address */
    OIS_RESULT_INVALID, /* udh */
    OIS_RESULT_REFUSED, /* empty */
    OIS_RESULT_PLUGIN,  /* plug-in below 0 */
};

/* The text of a DELIVERSM: SMTEXTSIZEC septets unpacked, then
 * unescaped. False when the count runs past the text bytes. */
bool unpack_delivered(const ois_op_t* op, std::string* text)
{
    // A count of 0, or the -1 of an absent field, gives an empty text and still succeeds; whether
    // an empty message is acceptable is left to road_accept.
    int count = op->sm_text_size_c;
    int octets = vbuf_length(&op->sm_text);
    if (count <= 0)
        return true;
    // The count comes from the peer, so it is checked before unpacking reads that far: 160 septets
    // need 140 octets, and with 139 the message is refused.
    if (GSM_PACKED_OCTETS(count, 0) > octets)
        return false;
    text->assign(static_cast<size_t>(count) + 1, '\0');
    gsm_decode2(reinterpret_cast<const unsigned char*>(vbuf_notnull(&op->sm_text)), text->data(), count, 0);
    // Unescaping follows unpacking because the escapes are 7-bit values, the reverse of the order
    // in ois_op_deliver_sm. It may shorten the text, hence the resize to the returned length.
    text->resize(static_cast<size_t>(ois_decode_message(text->data(), count)));
    return true;
}

/* The user name and password of a received LOGIN; the password loses its
 * padding blanks, as a peer pads a short one. */
int login(connectorthread_t* ct, const ois_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    std::string password(vbuf_notnull(&op->password), static_cast<size_t>(vbuf_length(&op->password)));
    // Only blanks at the end go; those inside the password stay. A password of nothing but blanks
    // becomes empty.
    size_t end = password.find_last_not_of(' ');
    password.resize(end == std::string::npos ? 0 : end + 1);
    std::string user(vbuf_notnull(&op->username), static_cast<size_t>(vbuf_length(&op->username)));
    if (accessuser_login(cc, user.c_str(), password.c_str()) != ACCESS_OK) {
        CCLOG(cc, LOG_INFO, "login of `%s' refused\n", user.c_str());
        return OIS_RESULT_REFUSED;
    }
    // receive_message tests for this state. It is set before handle_login pushes the answer, so
    // the session is already bound when the peer learns of it.
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    ct_update(ct);
    return OIS_RESULT_OK;
}

/* LOGIN_RESP: binds an outgoing session or reports the failure. */
void login_response(connectorchild_t* cc, int result)
{
    // On an incoming connector the peer is the one to log in, so its LOGIN_RESP must not bind the
    // session.
    if (cc->connector->type == CONNECTOR_TYPE_INCOMING) {
        smsc_refuse_login_answer(cc, OIS_RESULT_REFUSED);
        return;
    }
    cc->reason = result;
    // Everything but 0 is a failure, including the -1 that a record holds when no RESULT was read.
    if (result != 0) {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, result);
        return;
    }
    connector_log(LOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(LOGDATA_FLAG_OK, 0, nullptr));
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    ZEK_RELAXED_STORE(cc->failedconnects, 0);
}

/* A received SUBMITSM or DELIVERSM: the RESULT, and for an accepted
 * SUBMITSM the gateway's id and time in resp. */
int receive_message(connectorthread_t* ct, ois_op_t* op, ois_op_t* resp)
{
    connectorchild_t* cc = ct->cc;
    // Tested before the entry is made, so a refusal here leaves nothing to release.
    if (cc_getstate(cc) != ZEKTHREADSTATE_BOUND) {
        CCLOG(cc, LOG_INFO, "%s before login refused\n", ois_opname(op->header.zek_op));
        return OIS_RESULT_REFUSED;
    }
    QE* qe = nullptr;
    int result = ois_handle_submit(ct, op, &qe);
    if (result != OIS_RESULT_OK)
        return result;
    // Id and text are copied before the entry is handed over, and qe is not touched after that
    // call. Whatever else the answer or a log line needs from the entry must be copied here too.
    int64_t id = qe_id_i(qe);
    std::string idtext = qe_id_s(qe);
    int rc = connector_handle_received(cc, qe, nullptr);
    if (rc != 0) {
        CCLOG(cc, LOG_INFO, "message %s refused with %d\n", idtext.c_str(), rc);
        return OIS_RESULT_REFUSED;
    }
    if (op->header.zek_op == OIS_OP_SUBMITSM) {
        ois_set_text(&resp->accept_time, OIS_NO_TIME, OIS_TIME_LEN);
        // The low 32 bits of the id: 4294967301 is answered as 5. An id of 0 or below gives 0. The
        // time beside it is the fixed OIS_NO_TIME text, not a clock reading.
        resp->smsc_ref_no = id > 0 ? static_cast<uint32_t>(id & 0xFFFFFFFF) : 0;
    }
    return OIS_RESULT_OK;
}

/* A response goes to the framework with its RESULT; an accepted
 * submission's answer carries the centre's id. */
int answered(connectorthread_t* ct, const ois_op_t* op, int result)
{
    int zek_op = op->header.zek_op;
    std::string smscid;
    // The reference is unsigned, so 4294967295 becomes that same text and not "-1". Without an id
    // the framework gets a null pointer instead of an empty text.
    if (result == 0 && zek_op != OIS_RESPONSE + OIS_OP_DELIVERSM && zek_op != OIS_RESPONSE + OIS_OP_LOGIN)
        smscid = std::to_string(op->smsc_ref_no);
    // header.operation is the bare code without the 100 of a response, so a SUBMITSM_RESP is
    // reported as operation 0.
    connector_handle_response(ct, static_cast<int>(op->header.trn), static_cast<unsigned long>(op->header.operation),
                         result, smscid.empty() ? nullptr : smscid.c_str(), result, nullptr);
    return 0;
}

/* The answer to a request: its operation and number, RESULT 1 until the
 * handler says otherwise. */
void init_answer(const ois_op_t* op, ois_op_t* resp)
{
    // This is the response flag of the header, which makes the frame an answer. The RESULT
    // parameter is the separate member resp->result, set by both callers after this function.
    resp->header.result = 1;
    resp->header.operation = op->header.operation;
    resp->header.trn = op->header.trn;
    resp->header.zek_op = static_cast<int8_t>(op->header.zek_op + OIS_RESPONSE);
}

// For answers that carry no more than a RESULT. handle_message builds its own record, because
// receive_message also has to fill in the id and the time.
int answer(connectorthread_t* ct, const ois_op_t* op, int result)
{
    ois_local_op<OIS_BUILD_STORAGE> resp;
    init_answer(op, &resp.op);
    resp.op.result = static_cast<int8_t>(result);
    ois_push_op(ct, &resp.op, nullptr, 0);
    return 0;
}

int handle_login(connectorthread_t* ct, ois_op_t* op)
{
    int result = login(ct, op);
    answer(ct, op, result);
    if (result != OIS_RESULT_OK) {
        /* The refusal is on its way before the session ends. */
        xpause(static_cast<unsigned>(ZEK_RELAXED_LOAD(ois_pause_ms)));
        cc_setidle(ct->cc);
    }
    return 0;
}

/* SUBMITSM and DELIVERSM: the answer of SUBMITSM carries the gateway's
 * id and time. */
int handle_message(connectorthread_t* ct, ois_op_t* op)
{
    ois_local_op<OIS_BUILD_STORAGE> resp;
    init_answer(op, &resp.op);
    // receive_message writes to the answer only on acceptance, so a refused message leaves its id
    // and time at their initial values.
    resp.op.result = static_cast<int8_t>(receive_message(ct, op, &resp.op));
    ois_push_op(ct, &resp.op, nullptr, 0);
    return 0;
}

int handle_login_resp(connectorthread_t* ct, ois_op_t* op)
{
    login_response(ct->cc, op->result);
    // login_response has already dealt with this case; there is no LOGIN of ours to report on.
    if (ct->cc->connector->type == CONNECTOR_TYPE_INCOMING)
        return 0;
    return answered(ct, op, op->result);
}

/* SUBMITSM_RESP, DELIVERSM_RESP and EXTSUBMITSM_RESP. */
int handle_submit_resp(connectorthread_t* ct, ois_op_t* op) { return answered(ct, op, op->result); }

/* Nothing else is served: EXTSUBMITSM is refused; an answer without a
 * body of its own (ENQUIRESM_RESP) goes out empty; another response
 * counts as accepted. */
int handle_other(connectorthread_t* ct, ois_op_t* op)
{
    // A response without a row is reported with 0 whatever RESULT it carried; a request without
    // one is answered with a refusal.
    if (op->header.zek_op >= OIS_RESPONSE)
        return answered(ct, op, 0);
    return answer(ct, op, OIS_RESULT_REFUSED);
}

int read_frame(connectorthread_t* ct, void* op, deadline_t* deadline)
{
    return ois_read_operation(ct->cc, static_cast<ois_op_t*>(op), deadline);
}

// zek_op and not the bare code, so that a request and its response find different rows: SUBMITSM
// is 0, SUBMITSM_RESP is 100.
long operation_of(const void* op) { return static_cast<const ois_op_t*>(op)->header.zek_op; }

int received(connectorthread_t* ct, void* op)
{
    ct_update2(ct, CT_UPDATE_STATE);
    ois_pdudump(ct->cc, static_cast<const ois_op_t*>(op), 1);
    return 0;
}

void profile_text(const void* op, vbuf_t* what)
{
    vbuf_append(what, "operation ");
    vbuf_append(what, ois_opname(static_cast<const ois_op_t*>(op)->header.zek_op));
}

// An operation missing here falls to kOther. That is how an EXTSUBMITSM request is refused
// although its response has a row.
constexpr smsc_row_t kRows[] = {
    {OIS_OP_LOGIN, smsc_on<handle_login>, "LOGIN"},
    {OIS_OP_SUBMITSM, smsc_on<handle_message>, "SUBMITSM"},
    {OIS_OP_DELIVERSM, smsc_on<handle_message>, "DELIVERSM"},
    {OIS_RESPONSE + OIS_OP_LOGIN, smsc_on<handle_login_resp>, "LOGIN_RESP"},
    {OIS_RESPONSE + OIS_OP_SUBMITSM, smsc_on<handle_submit_resp>, "SUBMITSM_RESP"},
    {OIS_RESPONSE + OIS_OP_DELIVERSM, smsc_on<handle_submit_resp>, "DELIVERSM_RESP"},
    {OIS_RESPONSE + OIS_OP_EXTSUBMITSM, smsc_on<handle_submit_resp>, "EXTSUBMITSM_RESP"},
};
constexpr smsc_row_t kOther = {-1, smsc_on<handle_other>, "other"};

}  // namespace

// Initialised by position, so the entries must keep the order of the members of smsc_session_t;
// the null pointer holds the place of a hook that this driver does not use.
const smsc_session_t ois_session = {
    read_frame, operation_of, received, nullptr, profile_text, kRows, &kOther,
};

void ois_process(connectorthread_t* ct, ois_op_t* op) { smsc_dispatch(ct, &ois_session, op); }

int ois_handle_submit(connectorthread_t* ct, ois_op_t* op, QE** qe)
{
    connectorchild_t* cc = ct->cc;
    *qe = nullptr;
    bool deliver = op->header.zek_op == OIS_OP_DELIVERSM;
    std::string text;
    if (deliver) {
        if (!unpack_delivered(op, &text)) {
            CCLOG(cc, LOG_WARNING, "SMTEXTSIZEC %d runs past %d text bytes\n", op->sm_text_size_c,
                   vbuf_length(&op->sm_text));
            return OIS_RESULT_INVALID;
        }
    } else {
        // Submitted text is taken octet for octet, with any user data header still in front, which
        // is how ois_set_message lays it out.
        text.assign(vbuf_notnull(&op->sm_text), static_cast<size_t>(vbuf_length(&op->sm_text)));
    }
    // Both members are tested with the same two option bits. An absent field is -1, which has all
    // bits set, so without the tests for >= 0 below it would pass for reply path and header
    // together.
    int flags = deliver ? op->additional_info : op->submission_options;
    xlp_oh_t options;
    xlp_oh_init(&options, 4);
    // PRIORITY 0 becomes priority 1 of the entry; any other value, the absent -1 included, adds no
    // option.
    if (op->priority == 0)
        xlp_option_addint(&options, QE_KEY_PRIORITY, 1);
    if (op->protocol_id >= 0)
        xlp_option_addint(&options, QE_KEY_PROTOCOLID, op->protocol_id);
    if (flags >= 0 && (flags & OIS_OPTION_REPLY_PATH) != 0)
        xlp_option_addint(&options, QE_KEY_REPLYPATH, 1);
    accept_fields_t f;
    accept_fields_init(&f);
    f.ct = ct;
    f.sourceaddr = vbuf_nonempty_string(&op->orig_addr);
    f.destaddr = vbuf_nonempty_string(&op->msisdn);
    /* A type or plan of 0 counts as not given. */
    f.sourceaddr_ton = op->orig_addr_ton > 0 ? op->orig_addr_ton : -1;
    f.sourceaddr_npi = op->orig_addr_npi > 0 ? op->orig_addr_npi : -1;
    f.destaddr_ton = op->dest_addr_ton > 0 ? op->dest_addr_ton : -1;
    f.destaddr_npi = op->dest_addr_npi > 0 ? op->dest_addr_npi : -1;
    f.dcs = op->dcs;
    // f only points into text and options, so both must stay alive and unchanged until road_accept
    // has returned.
    f.message = text.data();
    f.message_len = static_cast<int>(text.size());
    f.udh_form = ACCEPT_UDH_GSM;
    f.udh_indicated = flags >= 0 && (flags & OIS_OPTION_UDH) != 0;
    // Only a relative validity is used; with VPTYPE 0 or 1 the message counts as having none,
    // which INT_MIN stands for.
    f.vp = op->vp_type == OIS_VPTYPE_RELATIVE ? gsm340_parsevp(op->vp_relative) : INT_MIN;
    // An explicit 0 and an absent field both become -1; the 255 that build_submission sends
    // becomes 1.
    f.dlr = op->status_report_request > 0 ? 1 : -1;
    f.options = &options;
    f.before_receive = 1;
    f.refusals = &kRefusals;
    // The first octet of a header counts those after it, so 5 means 6 in all. The unsigned cast
    // keeps values from 128 up from turning negative.
    CCLOG(cc, LOG_DEBUG, "len=%d, udhlen=%d\n", f.message_len,
           f.udh_indicated && f.message_len > 0 ? static_cast<unsigned char>(text[0]) + 1 : 0);
    int result = road_accept(cc, &f, qe);
    // Released whether or not the message was accepted. The early return above comes before the
    // set is initialised and has nothing to free.
    xlp_oh_destroy(&options);
    return result;
}
