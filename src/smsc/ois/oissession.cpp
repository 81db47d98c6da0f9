#include "smsc/ois/oissession.h"

#include <climits>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "base/profiling.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectoraccept.h"
#include "connector/connectoraddress.h"
#include "connector/connectorconnect.h"
#include "connector/connectordlr.h"
#include "connector/connectorlimits.h"
#include "connector/connectorlog.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "model/qeutil.h"
#include "model/udh.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "routing/accesstype.h"
#include "smsc/gsm.h"
#include "smsc/smscio.h"

int ois_pause_ms = 1000;

namespace {

/* The SMSC operations of an entry. */
constexpr int kSmscopSubmit = 1;
constexpr int kSmscopExtSubmit = 2;
/* The send result of an empty part. */
constexpr int kSendEmpty = 11;
/* The largest count a one-byte field tells. */
constexpr int kByteMax = 255;
/* STATUSREPORTREQ of a part that asks for a report. */
constexpr int kReportAsked = 255;
/* ADDITIONALINFO of a delivery without and with a user data header. */
constexpr int kInfoPlain = 1;
constexpr int kInfoUdh = 3;
/* SUBMISSIONOPTIONS and ADDITIONALINFO bits. */
constexpr int kOptionReplyPath = 0x1;
constexpr int kOptionUdh = 0x2;
constexpr int kOptionCharcode = 0x10;
constexpr int kOptionDefault = 0x08;
/* DUPMSGBEHAVIOR of every submission. */
constexpr int kDupMsgBehavior = 2;
/* The times a gateway's answer and delivery carry. */
constexpr const char* kNoTime = "00000000000000";

/* A record over stack storage, cleared when it goes out of scope. */
template <int Size>
struct LocalOp {
    char buf[Size];
    ois_op_t op;
    LocalOp() { ois_op_init(&op, buf, Size); }
    ~LocalOp() { ois_op_clear(&op); }
    LocalOp(const LocalOp&) = delete;
    LocalOp& operator=(const LocalOp&) = delete;
};

struct LocalBuf {
    vbuf_t v;
    LocalBuf() { vbuf_init0(&v); }
    ~LocalBuf() { vbuf_freeptr(&v); }
    LocalBuf(const LocalBuf&) = delete;
    LocalBuf& operator=(const LocalBuf&) = delete;
};

bool incoming(const connectorthread_t* ct) { return ct->cc->connector->type == CONNECTOR_TYPE_INCOMING; }

void set_text(vbuf_t* member, const char* octets, int len)
{
    vbuf_init(member);
    if (octets != nullptr && len > 0)
        vbuf_append2(member, octets, len);
}

bool part_has_udh(const qepdu_t* pdu) { return pdu->udh != nullptr && udh_length(pdu->udh) > 0; }

/* The header octets, then the text octets, of a part. */
void part_octets(const qepdu_t* pdu, vbuf_t* out)
{
    if (part_has_udh(pdu))
        udh_generate(pdu->udh, out);
    vbuf_appendbuf(out, &pdu->msg);
}

int pending_flags(const ois_op_t* op, int message)
{
    int flags = OP_FLAG_ACTIVITY;
    if (message)
        flags |= OP_FLAG_MESSAGE;
    if (op->header.zek_op == OIS_OP_LOGIN)
        flags |= OP_FLAG_LOGIN;
    if (op->header.result == 0)
        flags |= OP_FLAG_REQUEST;
    return flags;
}

/* The common fields of SUBMITSM and EXTSUBMITSM. */
int build_submission(connectorthread_t* ct, qepdu_t* pdu, ois_op_t* op, int operation)
{
    int rc = ois_set_message(ct, pdu, op);
    if (rc != 0)
        return rc;
    connectorchild_t* cc = ct->cc;
    QE* qe = pdu->qe;
    op->header.operation = static_cast<char>(operation);
    ois_set_address(ct, pdu, op);
    op->dup_msg_behavior = kDupMsgBehavior;
    op->sme_ref_no = static_cast<uint32_t>(qe_id_i(qe) & 0x7FFFFFFF);
    op->priority = static_cast<int8_t>(connector_getpriovalue(cc, qe, 1, 0));
    ois_set_vp(ct, qe, op);
    op->dcs = static_cast<uint8_t>(qe_calculate_dcs(ct, qe, pdu->charcode));
    op->status_report_request = static_cast<int16_t>(pdu->dlr > 0 ? kReportAsked : 0);
    op->protocol_id = static_cast<int16_t>(connector_getprotocolid(cc->connector, qe, 0));
    op->submission_options = static_cast<int16_t>(ois_calc_submissionoptions(qe, part_has_udh(pdu) ? 1 : 0));
    return 0;
}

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
    int count = op->sm_text_size_c;
    int octets = vbuf_length(&op->sm_text);
    if (count <= 0)
        return true;
    if (GSM_PACKED_OCTETS(count, 0) > octets)
        return false;
    text->assign(static_cast<size_t>(count) + 1, '\0');
    gsm_decode2(reinterpret_cast<const unsigned char*>(vbuf_notnull(&op->sm_text)), text->data(), count, 0);
    text->resize(static_cast<size_t>(ois_decode_message(text->data(), count)));
    return true;
}

/* The user name and password of a received LOGIN; the password loses its
 * padding blanks, as a peer pads a short one. */
int login(connectorthread_t* ct, const ois_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    std::string password(vbuf_notnull(&op->password), static_cast<size_t>(vbuf_length(&op->password)));
    size_t end = password.find_last_not_of(' ');
    password.resize(end == std::string::npos ? 0 : end + 1);
    std::string user(vbuf_notnull(&op->username), static_cast<size_t>(vbuf_length(&op->username)));
    if (accessuser_login(cc, user.c_str(), password.c_str()) != ACCESS_OK) {
        CCLOG(cc, LOG_INFO, "login of `%s' refused\n", user.c_str());
        return OIS_RESULT_REFUSED;
    }
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    ct_update(ct);
    return OIS_RESULT_OK;
}

/* LOGIN_RESP: binds an outgoing session or reports the failure. */
void login_response(connectorchild_t* cc, int result)
{
    if (cc->connector->type == CONNECTOR_TYPE_INCOMING) {
        std::string ip;
        {
            mutex_guard guard(cc->userlock);
            ip = cc->remoteip != nullptr ? cc->remoteip : "";
        }
        CCLOG(cc, LOG_WARNING, "Invalid bind response from IP %s.\n", ip.c_str());
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, OIS_RESULT_REFUSED);
        return;
    }
    cc->reason = result;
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
    if (cc_getstate(cc) != ZEKTHREADSTATE_BOUND) {
        CCLOG(cc, LOG_INFO, "%s before login refused\n", ois_opname(op->header.zek_op));
        return OIS_RESULT_REFUSED;
    }
    QE* qe = nullptr;
    int result = ois_handle_submit(ct, op, &qe);
    if (result != OIS_RESULT_OK)
        return result;
    int64_t id = qe_id_i(qe);
    std::string idtext = qe_id_s(qe);
    int rc = connector_handle_received(cc, qe, nullptr);
    if (rc != 0) {
        CCLOG(cc, LOG_INFO, "message %s refused with %d\n", idtext.c_str(), rc);
        return OIS_RESULT_REFUSED;
    }
    if (op->header.zek_op == OIS_OP_SUBMITSM) {
        set_text(&resp->accept_time, kNoTime, OIS_TIME_LEN);
        resp->smsc_ref_no = id > 0 ? static_cast<uint32_t>(id & 0xFFFFFFFF) : 0;
    }
    return OIS_RESULT_OK;
}

void process_timed(connectorthread_t* ct, ois_op_t* op)
{
    if (!ZEK_RELAXED_LOAD(profiling_enabled)) {
        ois_process(ct, op);
        return;
    }
    profiling_t timer;
    profiling_init(&timer);
    profiling_start(&timer);
    ois_process(ct, op);
    vbuf_t what;
    vbuf_init3(&what, 128, 0);
    vbuf_append(&what, "operation ");
    vbuf_append(&what, ois_opname(op->header.zek_op));
    vbuf_append(&what, " on ");
    vbuf_append(&what, ct->cc->nameno);
    profiling_complete(&timer, &what);
    vbuf_freeptr(&what);
    profiling_release(&timer);
}

/* The OIS driver's operations: no keep-alive, logout or polling. */
constexpr protodriver_t ois_driver = [] {
    protodriver_t d = {};
    d.func_login = ois_login;
    d.func_readoperation = ois_readop;
    d.func_send = ois_send;
    return d;
}();

}  // namespace

int ois_func_setup(connector_t* connector)
{
    if (connector == nullptr)
        return -1;
    /* A kept connector's instances read the pointer while a reload sets
     * its driver up again: it is written only the first time. */
    if (connector->protodriver != &ois_driver)
        connector->protodriver = &ois_driver;
    return 0;
}

int ois_login(connectorthread_t* ct, QE*)
{
    connectorchild_t* cc = ct->cc;
    const char* user = connector_option_get(cc->connector, XLP_KEY_USERNAME);
    if (user != nullptr && *user != '\0')
        return ois_op_login(ct, user, static_cast<int>(std::strlen(user)));
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    return 0;
}

int ois_op_login(connectorthread_t* ct, const char* username, int len)
{
    LocalOp<OIS_BUILD_STORAGE> op;
    op.op.header.operation = OIS_OP_LOGIN;
    set_text(&op.op.username, username, len);
    const char* password = connector_option_get(ct->cc->connector, XLP_KEY_PASSWORD);
    std::string padded(password != nullptr ? password : "");
    padded.resize(OIS_PASSWORD_LEN, ' ');
    set_text(&op.op.password, padded.data(), OIS_PASSWORD_LEN);
    return ois_push_op(ct, &op.op, nullptr, 0);
}

int ois_send(connectorthread_t* ct, qepdu_t* qepdu)
{
    connectorchild_t* cc = ct->cc;
    QE* qe = qepdu->qe;
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    if (msgtype == XLP_MSGTYPE_QUERY || msgtype == XLP_MSGTYPE_DELETE || msgtype == XLP_MSGTYPE_MODIFY) {
        CCLOG(cc, LOG_WARNING, "qe %s: message type %d is not sent over OIS\n", qe_id_s(qe), msgtype);
        return -1;
    }
    int operation = qe_option_getint(qe, QE_KEY_SMSCOP, static_cast<int>(cc->connector->smscop));
    LocalOp<OIS_BUILD_STORAGE> op;
    int rc = -1;
    if (operation == kSmscopSubmit)
        rc = incoming(ct) ? ois_op_deliver_sm(ct, qepdu, &op.op) : ois_op_submit_sm(ct, qepdu, &op.op);
    else if (operation == kSmscopExtSubmit)
        rc = ois_op_extsubmit_sm(ct, qepdu, &op.op);
    else
        CCLOG(cc, LOG_WARNING, "operation %d of qe %s is not sent over OIS\n", operation, qe_id_s(qe));
    if (rc != 0)
        return rc;
    return ois_push_op(ct, &op.op, qepdu, 1);
}

int ois_push_op(connectorthread_t* ct, ois_op_t* op, qepdu_t* qepdu, int message)
{
    connectorchild_t* cc = ct->cc;
    if (op->header.zek_op == -1)
        op->header.zek_op = static_cast<int8_t>(op->header.operation + OIS_RESPONSE * op->header.result);
    if (op->header.result == 0) {
        op->header.trn = static_cast<uint32_t>(cc_trninc(cc));
        CCLOG(cc, LOG_DEBUG, "op %d (%s) gets new trn %u\n", op->header.zek_op, ois_opname(op->header.zek_op),
               op->header.trn);
    }
    LocalBuf out;
    ois_encode_pdu(op, &out.v);
    ois_pdudump(cc, op, 0);
    ois_frame_hexdump(cc->nameno, out.v.ptr, vbuf_length(&out.v));
    CCLOG(cc, LOG_DEBUG, "operation=%d is_reply=%d length=%d\n", op->header.operation, op->header.result,
           vbuf_length(&out.v));
    return smsc_hand_over(ct, pending_flags(op, message), static_cast<int>(op->header.trn),
                          static_cast<unsigned long>(op->header.zek_op), qepdu, out.v.ptr, vbuf_length(&out.v));
}

int ois_op_submit_sm(connectorthread_t* ct, qepdu_t* qepdu, ois_op_t* op)
{
    int rc = build_submission(ct, qepdu, op, OIS_OP_SUBMITSM);
    if (rc == 0)
        op->sub_logical_sme_number = 0;
    return rc;
}

int ois_op_extsubmit_sm(connectorthread_t* ct, qepdu_t* qepdu, ois_op_t* op)
{
    int rc = build_submission(ct, qepdu, op, OIS_OP_EXTSUBMITSM);
    if (rc == 0)
        op->optional_field_ind = 0;
    return rc;
}

int ois_op_deliver_sm(connectorthread_t* ct, qepdu_t* qepdu, ois_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    QE* qe = qepdu->qe;
    LocalBuf octets;
    part_octets(qepdu, &octets.v);
    if (vbuf_length(&octets.v) == 0)
        return kSendEmpty;
    LocalBuf escaped;
    int count = ois_encode_message(&escaped.v, vbuf_notnull(&octets.v), vbuf_length(&octets.v));
    if (count > kByteMax) {
        CCLOG(cc, LOG_ERROR, "qe %s: %d escaped characters do not fit a DELIVERSM\n", qe_id_s(qe), count);
        return -1;
    }
    unsigned char packed[GSM_PACKED_OCTETS(kByteMax, 0)];
    int n = gsm_encode2(vbuf_notnull(&escaped.v), packed, count, 0);
    op->header.operation = OIS_OP_DELIVERSM;
    set_text(&op->sm_text, reinterpret_cast<const char*>(packed), n);
    op->sm_text_size_c = static_cast<int16_t>(count);
    ois_set_address(ct, qepdu, op);
    op->smsc_ref_no = static_cast<uint32_t>(qe_id_i(qe) & 0x7FFFFFFF);
    op->dcs = static_cast<uint8_t>(qe_calculate_dcs(ct, qe, qepdu->charcode));
    op->protocol_id = static_cast<int16_t>(connector_getprotocolid(cc->connector, qe, 0));
    op->additional_info = static_cast<int16_t>(part_has_udh(qepdu) ? kInfoUdh : kInfoPlain);
    set_text(&op->accept_time, kNoTime, OIS_TIME_LEN);
    set_text(&op->invoke_time, kNoTime, OIS_TIME_LEN);
    return 0;
}

int ois_set_message(connectorthread_t* ct, qepdu_t* qepdu, ois_op_t* op)
{
    LocalBuf octets;
    part_octets(qepdu, &octets.v);
    int len = vbuf_length(&octets.v);
    if (len == 0)
        return kSendEmpty;
    if (len > kByteMax) {
        CCLOG(ct->cc, LOG_ERROR, "qe %s: %d octets do not fit a submission\n", qe_id_s(qepdu->qe), len);
        return -1;
    }
    set_text(&op->sm_text, vbuf_notnull(&octets.v), len);
    op->sm_text_size_c = static_cast<int16_t>(len);
    return 0;
}

void ois_set_address(connectorthread_t* ct, qepdu_t* qepdu, ois_op_t* op)
{
    connector_t* c = ct->cc->connector;
    QE* qe = qepdu->qe;
    const vbuf_t* dest = &qepdu->destaddr;
    const vbuf_t* source = &qepdu->sourceaddr;
    int destlen = vbuf_length(dest) < OIS_ADDRESS_MAX ? vbuf_length(dest) : OIS_ADDRESS_MAX;
    set_text(&op->msisdn, vbuf_notnull(dest), destlen);
    op->dest_addr_ton = static_cast<xlp_addrton_t>(connector_getaddrton(c, qe, ADDR_DEST, ADDR_SENT, vbuf_notnull(dest)));
    op->dest_addr_npi = static_cast<int16_t>(connector_getaddrnpi(c, qe, ADDR_DEST, ADDR_SENT, vbuf_notnull(dest)));
    int sourcelen = vbuf_length(source) < OIS_ADDRESS_MAX ? vbuf_length(source) : OIS_ADDRESS_MAX;
    if (sourcelen == 0)
        set_text(&op->orig_addr, "0", 1);
    else
        set_text(&op->orig_addr, vbuf_notnull(source), sourcelen);
    op->orig_addr_ton =
        static_cast<xlp_addrton_t>(connector_getaddrton(c, qe, ADDR_SOURCE, ADDR_SENT, vbuf_notnull(source)));
    op->orig_addr_npi = static_cast<int16_t>(connector_getaddrnpi(c, qe, ADDR_SOURCE, ADDR_SENT, vbuf_notnull(source)));
}

void ois_set_vp(connectorthread_t* ct, QE* qe, ois_op_t* op)
{
    int vp = connector_get_vp(ct->cc->connector, qe);
    if (vp != INT_MIN && vp > 0) {
        op->vp_type = OIS_VPTYPE_RELATIVE;
        op->vp_relative = static_cast<uint8_t>(gsm340_calcvp(vp));
        return;
    }
    op->vp_type = OIS_VPTYPE_NONE;
}

int ois_calc_submissionoptions(const QE* qe, int has_udh)
{
    int options = 0;
    if (qe_option_getint(qe, QE_KEY_REPLYPATH, 0) > 0)
        options |= kOptionReplyPath;
    if (has_udh)
        options |= kOptionUdh;
    options += qe_option_getint(qe, QE_KEY_CHARCODE, 0) != 0 ? kOptionCharcode : kOptionDefault;
    return options;
}

int ois_readop(connectorthread_t* ct, deadline_t* deadline)
{
    connectorchild_t* cc = ct->cc;
    LocalOp<OIS_RECEIVE_STORAGE> op;
    int rc = ois_read_operation(cc, &op.op, deadline);
    CCLOG(cc, LOG_DEBUG2, "read_operation returned %d\n", rc);
    if (rc == 0)
        process_timed(ct, &op.op);
    return rc;
}

void ois_process(connectorthread_t* ct, ois_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    ct_update2(ct, CT_UPDATE_STATE);
    ois_pdudump(cc, op, 1);
    int zek_op = op->header.zek_op;
    if (zek_op >= OIS_RESPONSE) {
        int result = 0;
        switch (zek_op) {
        case OIS_RESPONSE + OIS_OP_LOGIN:
            login_response(cc, op->result);
            if (cc->connector->type == CONNECTOR_TYPE_INCOMING)
                return;
            result = op->result;
            break;
        case OIS_RESPONSE + OIS_OP_SUBMITSM:
        case OIS_RESPONSE + OIS_OP_DELIVERSM:
        case OIS_RESPONSE + OIS_OP_EXTSUBMITSM:
            result = op->result;
            break;
        default:
            break;
        }
        std::string smscid;
        if (result == 0 && zek_op != OIS_RESPONSE + OIS_OP_DELIVERSM && zek_op != OIS_RESPONSE + OIS_OP_LOGIN)
            smscid = std::to_string(op->smsc_ref_no);
        connector_handle_response(ct, static_cast<int>(op->header.trn), static_cast<unsigned long>(op->header.operation),
                                  result, smscid.empty() ? nullptr : smscid.c_str(), result, nullptr);
        return;
    }
    LocalOp<OIS_BUILD_STORAGE> resp;
    resp.op.header.result = 1;
    resp.op.header.operation = op->header.operation;
    resp.op.header.trn = op->header.trn;
    resp.op.header.zek_op = static_cast<int8_t>(zek_op + OIS_RESPONSE);
    bool refused_login = false;
    switch (zek_op) {
    case OIS_OP_SUBMITSM:
    case OIS_OP_DELIVERSM:
        resp.op.result = static_cast<int8_t>(receive_message(ct, op, &resp.op));
        break;
    case OIS_OP_LOGIN:
        resp.op.result = static_cast<int8_t>(login(ct, op));
        refused_login = resp.op.result != OIS_RESULT_OK;
        break;
    default:
        /* Nothing else is served: EXTSUBMITSM is refused; an answer
         * without a body of its own (ENQUIRESM_RESP) goes out empty. */
        resp.op.result = OIS_RESULT_REFUSED;
        break;
    }
    ois_push_op(ct, &resp.op, nullptr, 0);
    if (refused_login) {
        /* The refusal is on its way before the session ends. */
        xpause(static_cast<unsigned>(ZEK_RELAXED_LOAD(ois_pause_ms)));
        cc_setidle(cc);
    }
}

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
        text.assign(vbuf_notnull(&op->sm_text), static_cast<size_t>(vbuf_length(&op->sm_text)));
    }
    int flags = deliver ? op->additional_info : op->submission_options;
    xlp_oh_t options;
    xlp_oh_init(&options, 4);
    if (op->priority == 0)
        xlp_option_addint(&options, QE_KEY_PRIORITY, 1);
    if (op->protocol_id >= 0)
        xlp_option_addint(&options, QE_KEY_PROTOCOLID, op->protocol_id);
    if (flags >= 0 && (flags & kOptionReplyPath) != 0)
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
    f.message = text.data();
    f.message_len = static_cast<int>(text.size());
    f.udh_form = ACCEPT_UDH_GSM;
    f.udh_indicated = flags >= 0 && (flags & kOptionUdh) != 0;
    f.vp = op->vp_type == OIS_VPTYPE_RELATIVE ? gsm340_parsevp(op->vp_relative) : INT_MIN;
    f.dlr = op->status_report_request > 0 ? 1 : -1;
    f.options = &options;
    f.before_receive = 1;
    f.refusals = &kRefusals;
    CCLOG(cc, LOG_DEBUG, "len=%d, udhlen=%d\n", f.message_len,
           f.udh_indicated && f.message_len > 0 ? static_cast<unsigned char>(text[0]) + 1 : 0);
    int result = connector_accept(cc, &f, qe);
    xlp_oh_destroy(&options);
    return result;
}

void ois_pdudump(connectorchild_t* cc, const ois_op_t* op, int incoming)
{
    int mask = connector_logpdu(cc);
    if (mask == 0)
        return;
    connector_t* c = cc->connector;
    LocalBuf optext, trntext, fieldstext;
    ois_pdulog_text(op, &optext.v, &trntext.v, &fieldstext.v);
    if (mask & LOGPDU_FILE)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, LOG_INFO | LOGFACILITY_PDU, "%s %s op:%s %s %s\n",
                 cc->nameno, incoming ? " Read" : " Write", vbuf_tostring(&optext.v), vbuf_tostring(&trntext.v),
                 vbuf_tostring(&fieldstext.v));
    if (mask & LOGPDU_DB)
        connector_logpdu_db(cc, incoming, static_cast<int>(op->header.trn), op->result, vbuf_tostring(&optext.v),
                            vbuf_tostring(&fieldstext.v));
}
