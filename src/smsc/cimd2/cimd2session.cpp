#include "smsc/cimd2/cimd2session.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/encode.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectoraccept.h"
#include "connector/connectoraddress.h"
#include "connector/connectorconnect.h"
#include "connector/connectordlr.h"
#include "connector/connectorflags.h"
#include "connector/connectorlimits.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "connector/csm.h"
#include "model/qeutil.h"
#include "model/udh.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "routing/accesstype.h"
#include "routing/dlr.h"
#include "routing/kwstore.h"
#include "routing/routelog.h"
#include "smsc/smscio.h"
#include "store/sctsdb.h"
#include "store/storerecords.h"

namespace {

/* Operations of SMSCOP. */
constexpr int kSmscopDelete = 6;
constexpr int kSmscopQuery = 8;

/* 056 asking for every outcome, temporary ones included, and for every
 * final one. */
constexpr int kReportAll = 63;
constexpr int kReportFinal = 62;

/* A record over stack storage, cleared when it goes out of scope. */
template <int Size>
struct LocalOp {
    char buf[Size];
    cimd2_op_t op;
    LocalOp() { cimd2_op_init(&op, buf, Size); }
    ~LocalOp() { cimd2_op_clear(&op); }
    LocalOp(const LocalOp&) = delete;
    LocalOp& operator=(const LocalOp&) = delete;
};

/* A build argument whose record is cleared when it goes out of scope. */
struct LocalArg {
    char buf[CIMD2_REQUEST_SIZE];
    cimd2_build_arg_t arg;
    explicit LocalArg(qepdu_t* qepdu)
    {
        cimd2_op_init(&arg.op, buf, sizeof buf);
        arg.qepdu = qepdu;
    }
    ~LocalArg() { cimd2_op_clear(&arg.op); }
    LocalArg(const LocalArg&) = delete;
    LocalArg& operator=(const LocalArg&) = delete;
};

struct Text {
    vbuf_t v;
    Text() { vbuf_init0(&v); }
    ~Text() { vbuf_freeptr(&v); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
};

int subprotocol_of(const connectorchild_t* cc)
{
    return cc->connector != nullptr && cc->connector->subprotocol == SUBPROTOCOL_SMSCI ? SUBPROTOCOL_SMSCI
                                                                                      : SUBPROTOCOL_DEFAULT;
}

bool has_flag(const connectorthread_t* ct, int word, int bit) { return (ct->connector_flags[word] & bit) != 0; }

void set_text(vbuf_t* member, const char* text)
{
    vbuf_init(member);
    if (text != nullptr)
        vbuf_append(member, text);
}

void set_time(vbuf_t* member, time_t secs)
{
    vbuf_init(member);
    calc_prototime(member, secs, PROTOCOL_CIMD2, nullptr, 0);
}

void set_error(cimd2_op_t* resp, int code, const char* text)
{
    resp->field_errorcode = code;
    vbuf_append(&resp->field_errortext, text);
}

void post(connectorchild_t* cc, csm_event_t event, void* arg)
{
    if (event != CSM_EVENT_NONE)
        csm_handle_event(cc->csm, event, arg);
}

bool bound(connectorchild_t* cc) { return cc_getstate(cc) == ZEKTHREADSTATE_BOUND; }

std::string remote_ip(connectorchild_t* cc)
{
    mutex_guard guard(cc->userlock);
    return cc->remoteip != nullptr ? cc->remoteip : "";
}

std::string user_of(connectorchild_t* cc)
{
    mutex_guard guard(cc->userlock);
    return cc->username != nullptr ? cc->username : "";
}

bool is_admin(connectorchild_t* cc)
{
    return (access_getpermission(cc) & ACCESSUSER_PERMS_ADMIN) == ACCESSUSER_PERMS_ADMIN;
}

int pending_flags(int operation)
{
    int flags = 0;
    switch (operation) {
    case CIMD2_OP_LOGIN:
        flags |= OP_FLAG_LOGIN;
        break;
    case CIMD2_OP_LOGOUT:
        flags |= OP_FLAG_LOGOUT;
        break;
    case CIMD2_OP_SUBMIT_MESSAGE:
    case CIMD2_OP_DELIVER_MESSAGE:
    case CIMD2_OP_DELIVER_STATUS_REPORT:
        flags |= OP_FLAG_MESSAGE;
        break;
    default:
        break;
    }
    if (operation != CIMD2_OP_LOGOUT)
        flags |= OP_FLAG_ACTIVITY;
    if (operation < CIMD2_RESPONSE_OFFSET)
        flags |= OP_FLAG_REQUEST;
    return flags;
}

void pdudump(connectorchild_t* cc, const cimd2_op_t* op, int incoming)
{
    int mask = connector_logpdu(cc);
    if (mask == 0)
        return;
    Text optext, trntext, fields;
    cimd2_pdulog_text(op, &optext.v, &trntext.v, &fields.v);
    connector_t* c = cc->connector;
    if (mask & LOGPDU_FILE)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, LOG_INFO | LOGFACILITY_PDU, "%s %s op:%s %s%s%s\n",
                 cc->nameno, incoming ? "Read" : "Write", vbuf_tostring(&optext.v), vbuf_tostring(&trntext.v),
                 vbuf_length(&fields.v) > 0 ? " " : "", vbuf_tostring(&fields.v));
    if (mask & LOGPDU_DB)
        connector_logpdu_db(cc, incoming, op->header.trn, op->field_errorcode, vbuf_tostring(&optext.v),
                            vbuf_tostring(&fields.v));
}

/* The part's source address in 023, or in 027 when its type of number on
 * this connector is alphanumeric. */
void set_sourceaddr(connectorthread_t* ct, const qepdu_t* pdu, cimd2_op_t* op)
{
    const char* source = vbuf_nonempty_string(&pdu->sourceaddr);
    if (source == nullptr)
        return;
    int ton = connector_getaddrton(ct->cc->connector, pdu->qe, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT, source);
    set_text(ton == XLP_ADDRTON_ALPHANUMERIC ? &op->field_origaddr_alphanum : &op->field_origaddr, source);
}

/* The part's header as hex in 032; false (logged) when REJECT_EMPTY
 * refuses a part without text or header. */
bool set_udh_or_refuse(connectorthread_t* ct, const qepdu_t* pdu, cimd2_op_t* op, const char* way)
{
    if (pdu->udh != nullptr && udh_length(pdu->udh) > 0)
        udh_generatehex(pdu->udh, &op->field_udh);
    if (has_flag(ct, CONNECTOR_FLAG(REJECT_EMPTY)) && vbuf_length(&pdu->msg) == 0 &&
        vbuf_length(&op->field_udh) == 0) {
        CCLOG(ct->cc, LOG_INFO, "rejecting empty message %s on the way %s\n", qe_id_s(pdu->qe), way);
        return false;
    }
    return true;
}

/* 8-bit data and UCS-2 go as hex in 034; text in 033 in the CIMD2 text
 * alphabet, which holds no octet that could end the frame or the
 * parameter (a TAB is a blank, and over SMSCI, framed by CR LF, so are
 * line breaks). 030 follows the text's form. */
void set_userdata(connectorthread_t* ct, qepdu_t* pdu, cimd2_op_t* op)
{
    const char* bytes = vbuf_notnull(&pdu->msg);
    int len = vbuf_length(&pdu->msg);
    if (pdu->charcode == CHARCODE_8BIT || pdu->charcode == CHARCODE_UCS2) {
        vbuf_init(&op->field_userdata_binary);
        vbuf_appendhex2(&op->field_userdata_binary, bytes, len);
    } else {
        int flags = subprotocol_of(ct->cc) == SUBPROTOCOL_SMSCI ? CIMD2TEXT_BLANK_LINEBREAKS : 0;
        vbuf_init(&op->field_userdata);
        int replaced = conv_text_to_cimd2(bytes, len, pdu->charcode, flags, &op->field_userdata);
        if (replaced > 0)
            CCLOG(ct->cc, LOG_INFO, "%d characters of message %s replaced, CIMD2 text cannot carry them\n", replaced,
                  qe_id_s(pdu->qe));
    }
    int dcs = qe_calculate_dcs(ct, pdu->qe, pdu->charcode);
    op->field_dcs = dcs > 0 ? dcs : 0;
}

int protocol_id(connectorthread_t* ct, QE* qe) { return connector_getprotocolid(ct->cc->connector, qe, -1); }

}  // namespace

/* Status maps. */

int cimd2_statusfromxlp(int status)
{
    switch (status) {
    case XLP_STATUS_DELIVERED: return 4;
    case XLP_STATUS_INPROCESS: return 1;
    case XLP_STATUS_FAILED: return 3;
    case XLP_STATUS_DELETED: return 8;
    case XLP_STATUS_EXPIRED: return 2;
    case XLP_STATUS_CANCELED: return 9;
    case XLP_STATUS_RELAYED: return 1;
    default: return 0;
    }
}

int cimd2_statustoxlp(int status)
{
    switch (status) {
    case 1: return XLP_STATUS_INPROCESS;
    case 2: return XLP_STATUS_EXPIRED;
    case 3: return XLP_STATUS_FAILED;
    case 4: return XLP_STATUS_DELIVERED;
    case 7: return XLP_STATUS_CANCELED;
    case 8:
    case 9: return XLP_STATUS_DELETED;
    default: return XLP_STATUS_UNKNOWN;
    }
}

/* Sending. */

int cimd2_push_record(connectorthread_t* ct, const cimd2_op_t* op, qepdu_t* qepdu)
{
    connectorchild_t* cc = ct->cc;
    pdudump(cc, op, 0);
    char storage[CIMD2_READ_SIZE];
    vbuf_t out;
    vbuf_initbuf(&out, storage, sizeof storage);
    cimd2_encode_pdu(op, &out, subprotocol_of(cc));
    CCLOG(cc, LOG_DEBUG, "%s trn %d, %d bytes\n", cimd2_opname(op->header.operation), op->header.trn,
          vbuf_length(&out));
    int rc = smsc_hand_over(ct, pending_flags(op->header.operation), op->header.trn,
                            static_cast<unsigned long>(op->header.operation), qepdu, out.ptr,
                            static_cast<int>(out.len));
    vbuf_freeptr(&out);
    return rc;
}

int cimd2_push_op(connectorthread_t* ct, cimd2_build_t build, cimd2_build_arg_t* arg)
{
    int rc = build(ct, arg);
    if (rc != 0)
        return rc;
    arg->op.header.trn = cc_trninc(ct->cc);
    return cimd2_push_record(ct, &arg->op, arg->qepdu);
}

int cimd2_build_login(connectorthread_t* ct, cimd2_build_arg_t* arg)
{
    connector_t* c = ct->cc->connector;
    arg->op.header.operation = CIMD2_OP_LOGIN;
    set_text(&arg->op.field_useridentity, connector_option_get(c, XLP_KEY_USERNAME));
    set_text(&arg->op.field_password, connector_option_get(c, XLP_KEY_PASSWORD));
    return 0;
}

int cimd2_build_logout(connectorthread_t*, cimd2_build_arg_t* arg)
{
    arg->op.header.operation = CIMD2_OP_LOGOUT;
    return 0;
}

int cimd2_build_alive(connectorthread_t*, cimd2_build_arg_t* arg)
{
    arg->op.header.operation = CIMD2_OP_ALIVE;
    return 0;
}

int cimd2_build_delivery_request(connectorthread_t*, cimd2_build_arg_t* arg)
{
    arg->op.header.operation = CIMD2_OP_DELIVERY_REQUEST;
    arg->op.field_dlrmode = 1;
    return 0;
}

int cimd2_build_submit(connectorthread_t* ct, cimd2_build_arg_t* arg)
{
    qepdu_t* pdu = arg->qepdu;
    QE* qe = pdu->qe;
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    cimd2_op_t* op = &arg->op;
    op->header.operation = CIMD2_OP_SUBMIT_MESSAGE;
    if (!set_udh_or_refuse(ct, pdu, op, "out"))
        return CIMD2_SEND_EMPTY;
    vbuf_init(&op->field_destaddr);
    vbuf_appendbuf(&op->field_destaddr, &pdu->destaddr);
    set_sourceaddr(ct, pdu, op);
    if (connector_getpriovalue(cc, qe, 0, 1) > 0)
        op->field_priority = 1;
    set_userdata(ct, pdu, op);
    time_t now = xgetsecs2(__func__);
    int vp = connector_get_vp(c, qe);
    if (vp != INT_MIN && vp > 0) {
        if (has_flag(ct, CONNECTOR_FLAG(RELATIVE_VP)))
            op->field_vprel = gsm340_calcvp(vp);
        else
            set_time(&op->field_vpabs, now + vp);
    }
    time_t deltime = qe_option_gettime(qe, XLP_KEY_DELTIME, -1);
    if (!has_flag(ct, CONNECTOR_FLAG(USEDELTIME)) && deltime >= 0) {
        if (!has_flag(ct, CONNECTOR_FLAG(RELATIVE_DELTIME))) {
            set_time(&op->field_deltimeabs, deltime);
        } else {
            time_t start = qe_option_gettime(qe, XLP_KEY_STARTSECS, now);
            if (deltime > start)
                op->field_deltimerel = gsm340_calcvp(static_cast<int>(deltime - start));
        }
    }
    int pid = protocol_id(ct, qe);
    if (pid >= 0)
        op->field_protocolid = pid;
    if (qe_option_getint(qe, XLP_KEY_REPLYPATH, 0) > 0)
        op->field_replypath = 1;
    int tariff = qe_option_getint(qe, XLP_KEY_TARIFFCLASS, -1);
    if (tariff >= 0)
        op->field_tariff_class = tariff;
    int service = qe_option_getint(qe, XLP_KEY_SERVICEDESCRIPTION, -1);
    if (service >= 0)
        op->field_service_description = service;
    if (pdu->dlr & DLRVALUE_INTERMEDIATE)
        op->field_status_report_req = kReportAll;
    else if (pdu->dlr > 0)
        op->field_status_report_req = kReportFinal;
    return 0;
}

int cimd2_build_deliver(connectorthread_t* ct, cimd2_build_arg_t* arg)
{
    qepdu_t* pdu = arg->qepdu;
    QE* qe = pdu->qe;
    cimd2_op_t* op = &arg->op;
    op->header.operation = CIMD2_OP_DELIVER_MESSAGE;
    if (!set_udh_or_refuse(ct, pdu, op, "out"))
        return CIMD2_SEND_EMPTY;
    vbuf_init(&op->field_destaddr);
    vbuf_appendbuf(&op->field_destaddr, &pdu->destaddr);
    set_sourceaddr(ct, pdu, op);
    set_time(&op->field_scts, qe_option_gettime(qe, XLP_KEY_STARTSECS, 0));
    set_userdata(ct, pdu, op);
    int pid = protocol_id(ct, qe);
    if (pid >= 0)
        op->field_protocolid = pid;
    return 0;
}

int cimd2_build_deliver_dlr(connectorthread_t* ct, cimd2_build_arg_t* arg)
{
    qepdu_t* pdu = arg->qepdu;
    QE* qe = pdu->qe;
    cimd2_op_t* op = &arg->op;
    op->header.operation = CIMD2_OP_DELIVER_STATUS_REPORT;
    vbuf_init(&op->field_destaddr);
    vbuf_appendbuf(&op->field_destaddr, &pdu->destaddr);
    set_text(&op->field_scts, qe_option_get(qe, XLP_KEY_MESSAGEIDIN));
    op->field_statuscode = cimd2_statusfromxlp(qe_option_getint(qe, XLP_KEY_STATUS, XLP_STATUS_UNKNOWN));
    op->field_statuserrorcode = op->field_statuscode == 1 || op->field_statuscode == 4 ? 0 : 20;
    time_t done = qe_option_gettime(qe, XLP_KEY_DONETS, qe_option_gettime(qe, XLP_KEY_SUBMITTS, 0));
    set_time(&op->field_dischargetime, done > 0 ? done : xgetsecs2(__func__));
    if (has_flag(ct, CONNECTOR_FLAG(SOURCEADDR_IN_DLR)))
        set_sourceaddr(ct, pdu, op);
    return 0;
}

int cimd2_build_enquire(connectorthread_t*, cimd2_build_arg_t* arg)
{
    QE* qe = arg->qepdu->qe;
    cimd2_op_t* op = &arg->op;
    op->header.operation = CIMD2_OP_ENQUIRE_MESSAGE_STATUS;
    set_text(&op->field_destaddr, qe_option_get(qe, XLP_KEY_DESTADDR));
    set_text(&op->field_scts, qe_option_get(qe, XLP_KEY_MESSAGEIDIN));
    return 0;
}

int cimd2_build_cancel_message(connectorthread_t*, cimd2_build_arg_t* arg)
{
    QE* qe = arg->qepdu->qe;
    cimd2_op_t* op = &arg->op;
    op->header.operation = CIMD2_OP_CANCEL_MESSAGE;
    set_text(&op->field_destaddr, qe_option_get(qe, XLP_KEY_DESTADDR));
    const char* id = qe_option_get(qe, XLP_KEY_MESSAGEIDIN);
    if (id == nullptr || *id == '\0')
        id = qe_option_get(qe, XLP_KEY_MESSAGEID);
    set_text(&op->field_scts, id);
    bool dest = vbuf_length(&op->field_destaddr) > 0;
    bool scts = vbuf_length(&op->field_scts) > 0;
    op->field_cancelmode = qe_option_getint(qe, XLP_KEY_CANCELMODE, dest && scts ? 2 : (dest ? 0 : 1));
    return 0;
}

int cimd2_select_send_op(connectorthread_t* ct, const qepdu_t* qepdu)
{
    QE* qe = qepdu->qe;
    connectorchild_t* cc = ct->cc;
    int smscop = qe_option_getint(qe, XLP_KEY_SMSCOP, static_cast<int>(cc->connector->smscop));
    int msgtype = qe_option_getint(qe, XLP_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    if (smscop == kSmscopQuery || msgtype == XLP_MSGTYPE_QUERY)
        return CIMD2_OP_ENQUIRE_MESSAGE_STATUS;
    if (smscop == kSmscopDelete || msgtype == XLP_MSGTYPE_DELETE)
        return CIMD2_OP_CANCEL_MESSAGE;
    /* A new text cannot be put on a message a centre holds: resending it
     * would deliver it twice. */
    if (msgtype == XLP_MSGTYPE_MODIFY)
        return 0;
    if (msgtype == XLP_MSGTYPE_DLR)
        return CIMD2_OP_DELIVER_STATUS_REPORT;
    return cc->connector->type == CONNECTOR_TYPE_INCOMING ? CIMD2_OP_DELIVER_MESSAGE : CIMD2_OP_SUBMIT_MESSAGE;
}

int cimd2_send(connectorthread_t* ct, qepdu_t* qepdu)
{
    int operation = cimd2_select_send_op(ct, qepdu);
    cimd2_build_t build = nullptr;
    switch (operation) {
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS: build = cimd2_build_enquire; break;
    case CIMD2_OP_CANCEL_MESSAGE: build = cimd2_build_cancel_message; break;
    case CIMD2_OP_DELIVER_STATUS_REPORT: build = cimd2_build_deliver_dlr; break;
    case CIMD2_OP_DELIVER_MESSAGE: build = cimd2_build_deliver; break;
    case CIMD2_OP_SUBMIT_MESSAGE: build = cimd2_build_submit; break;
    default:
        CCLOG(ct->cc, LOG_WARNING, "qe %s asks for an operation CIMD2 cannot carry\n", qe_id_s(qepdu->qe));
        return -1;
    }
    LocalArg a(qepdu);
    return cimd2_push_op(ct, build, &a.arg);
}

namespace {

int push_plain(connectorthread_t* ct, cimd2_build_t build)
{
    LocalArg a(nullptr);
    return cimd2_push_op(ct, build, &a.arg);
}

}  // namespace

int cimd2_op_login(connectorthread_t* ct, QE*) { return push_plain(ct, cimd2_build_login); }

int cimd2_op_logout(connectorthread_t* ct)
{
    int rc = push_plain(ct, cimd2_build_logout);
    connector_log(LOG_INFO, CONNECTOR_EVENT_LOGOUT, ct->cc, logdata_create1(LOGDATA_FLAG_OK, rc));
    return rc;
}

int cimd2_op_keepalive(connectorthread_t* ct) { return push_plain(ct, cimd2_build_alive); }

void cimd2_op_pollreceive(connectorthread_t* ct, void*) { push_plain(ct, cimd2_build_delivery_request); }

/* Receiving. */

namespace {

/* Causes of a refused message, told apart by connector_accept's answer
 * (negative: a plug-in's own answer is positive). */
constexpr int kRefCredit = -101;
constexpr int kRefQueues = -102;
constexpr int kRefSource = -103;
constexpr int kRefDest = -104;
constexpr int kRefAddress = -105;
constexpr int kRefUdh = -106;
constexpr int kRefEmpty = -107;
constexpr int kRefPlugin = -108;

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
    default: set_error(resp, status, "Message rejected by a plugin"); break;
    }
}

/* Hex text into bytes: false for an odd length or a non-hex digit. */
bool unhex(const vbuf_t* hex, std::string* out)
{
    int len = vbuf_length(hex);
    const char* p = vbuf_notnull(hex);
    if (len % 2 != 0)
        return false;
    out->resize(static_cast<size_t>(len / 2));
    for (int i = 0; i < len; i += 2) {
        if (hex_digit(p[i]) < 0 || hex_digit(p[i + 1]) < 0)
            return false;
        (*out)[static_cast<size_t>(i / 2)] = static_cast<char>(hex_decode_one(p + i));
    }
    return true;
}

/* A received SUBMIT_MESSAGE or DELIVER_MESSAGE into a new entry (in
 * *qe); 0, or the error is set in resp. */
int handle_submit(connectorthread_t* ct, const cimd2_op_t* op, cimd2_op_t* resp, QE** qe)
{
    connectorchild_t* cc = ct->cc;
    bool deliver = op->header.operation == CIMD2_OP_DELIVER_MESSAGE;
    time_t now = xgetsecs2(__func__);
    std::string udh;
    std::string binary;
    if (!unhex(&op->field_udh, &udh)) {
        set_error(resp, CIMD2_ERR_MESSAGE, "Inconsistent UDH values");
        return -1;
    }
    if (!unhex(&op->field_userdata_binary, &binary)) {
        set_error(resp, CIMD2_ERR_MESSAGE, "Inconsistent user data");
        return -1;
    }
    xlp_oh_t options;
    xlp_oh_init(&options, 8);
    struct Destroy {
        xlp_oh_t* oh;
        ~Destroy() { xlp_oh_destroy(oh); }
    } destroy{&options};
    accept_fields_t f;
    accept_fields_init(&f);
    f.ct = ct;
    if (vbuf_length(&op->field_origaddr) > 0) {
        f.sourceaddr = vbuf_tostring(&op->field_origaddr);
    } else if (vbuf_length(&op->field_origaddr_alphanum) > 0) {
        f.sourceaddr = vbuf_tostring(&op->field_origaddr_alphanum);
        f.sourceaddr_ton = XLP_ADDRTON_ALPHANUMERIC;
    }
    f.destaddr = vbuf_nonempty_string(&op->field_destaddr);
    f.dcs = op->field_dcs > 0 && op->field_dcs <= 255 ? op->field_dcs : -1;
    Text text;
    if (vbuf_length(&op->field_userdata_binary) > 0) {
        f.message = binary.data();
        f.message_len = static_cast<int>(binary.size());
    } else {
        int bad = conv_cimd2_to_text(vbuf_notnull(&op->field_userdata), vbuf_length(&op->field_userdata), &text.v,
                                     &f.charcode);
        if (bad > 0)
            CCLOG(cc, LOG_INFO, "%d control octets in the user data taken as \"?\"\n", bad);
        f.message = vbuf_notnull(&text.v);
        f.message_len = vbuf_length(&text.v);
    }
    f.udh = udh.data();
    f.udh_len = static_cast<int>(udh.size());
    if (op->field_vprel > -1)
        f.vp = gsm340_parsevp(op->field_vprel);
    else if (vbuf_length(&op->field_vpabs) > 0)
        f.vp = static_cast<int>(calc_parsetime(vbuf_tostring(&op->field_vpabs), PROTOCOL_CIMD2) - now);
    if (op->field_status_report_req > 0)
        f.dlr = op->field_status_report_req == kReportAll ? DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE : DLRVALUE_FINAL;
    time_t deltime = 0;
    if (op->field_deltimerel > -1)
        deltime = now + gsm340_parsevp(op->field_deltimerel);
    else if (vbuf_length(&op->field_deltimeabs) > 0)
        deltime = calc_parsetime(vbuf_tostring(&op->field_deltimeabs), PROTOCOL_CIMD2);
    if (deltime > now)
        xlp_option_replacetime(&options, XLP_KEY_DELTIME, deltime);
    if (op->field_protocolid > -1)
        xlp_option_replaceint(&options, XLP_KEY_PROTOCOLID, op->field_protocolid);
    if (op->field_replypath > 0)
        xlp_option_replaceint(&options, XLP_KEY_REPLYPATH, 1);
    if (op->field_tariff_class > -1)
        xlp_option_replaceint(&options, XLP_KEY_TARIFFCLASS, op->field_tariff_class);
    if (op->field_priority >= 1 && op->field_priority <= 4)
        xlp_option_replaceint(&options, XLP_KEY_PRIORITY, 1);
    if (op->field_service_description > -1)
        xlp_option_replaceint(&options, XLP_KEY_SERVICEDESCRIPTION, op->field_service_description);
    if (deliver && vbuf_length(&op->field_scts) > 0)
        xlp_option_replace(&options, XLP_KEY_MESSAGEIDIN, vbuf_tostring(&op->field_scts));
    f.options = &options;
    f.before_receive = 1;
    f.refusals = &kRefusals;
    int status = connector_accept(cc, &f, qe);
    if (status != 0) {
        CCLOG(cc, LOG_INFO, "message refused with %d\n", status);
        refusal_to_error(status, resp);
        return -1;
    }
    const char* dest = qe_option_get(*qe, XLP_KEY_DESTADDR);
    if (!deliver && dest != nullptr && *dest != '\0') {
        /* The stamp is the client's id of the message: two messages to
         * one number never share it. */
        vbuf_t destbuf;
        vbuf_init0(&destbuf);
        vbuf_append(&destbuf, dest);
        time_t stamp = scts_db_for(&destbuf, qe_option_gettime(*qe, XLP_KEY_STARTSECS, now));
        vbuf_freeptr(&destbuf);
        set_text(&resp->field_destaddr, dest);
        set_time(&resp->field_scts, stamp);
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
    routelogentry_free(entry);
    return nullptr;
}

void handle_enquire(connectorthread_t* ct, const cimd2_op_t* op, cimd2_op_t* resp)
{
    connectorchild_t* cc = ct->cc;
    if (vbuf_length(&op->field_destaddr) == 0) {
        set_error(resp, CIMD2_ERR_ENQUIRE_DEST, "Destination address missing");
        return;
    }
    if (vbuf_length(&op->field_scts) == 0) {
        set_error(resp, CIMD2_ERR_ENQUIRE_ID, "Message ID missing");
        return;
    }
    const char* dest = vbuf_tostring(&op->field_destaddr);
    const char* key = vbuf_tostring(&op->field_scts);
    /* A queued entry comes first; the route log tells whose each one is
     * and, for a forwarded one, how far it got. */
    pbuf_t* entries = kwstore_get(cc, nullptr, dest, key);
    routelogentry_t* found = nullptr;
    const kwentry_t* found_entry = nullptr;
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto* e = static_cast<const kwentry_t*>(pbuf_getat(entries, i));
        routelogentry_t* entry = reachable_entry(cc, e->qeid_s);
        if (entry == nullptr)
            continue;
        bool queued = e->kw_out == nullptr;
        if (found == nullptr || (queued && found_entry->kw_out != nullptr)) {
            routelogentry_free(found);
            found = entry;
            found_entry = e;
        } else {
            routelogentry_free(entry);
        }
    }
    if (found == nullptr) {
        set_error(resp, CIMD2_ERR_NOT_FOUND, "Can't find message");
    } else {
        set_text(&resp->field_destaddr, dest);
        set_text(&resp->field_scts, key);
        int status = xlp_oh_getint(found->oh, XLP_KEY_STATUS, XLP_STATUS_INPROCESS);
        if (found_entry->kw_out == nullptr) {
            /* Still queued, unless it ended there (deleted, expired). */
            resp->field_statuscode = dlr_permanentstatus(status) ? cimd2_statusfromxlp(status) : 1;
        } else {
            CCLOG(cc, LOG_DEBUG, "routelog changed status from %d to %d\n", XLP_STATUS_INPROCESS, status);
            resp->field_statuscode = cimd2_statusfromxlp(status);
            if (found_entry->sent_at > 0)
                set_time(&resp->field_dischargetime, found_entry->sent_at);
        }
    }
    routelogentry_free(found);
    pbuf_free(entries);
}

void handle_enquire_resp(connectorchild_t* cc, const cimd2_op_t* op)
{
    if (op->field_errorcode > 0) {
        connector_log(LOG_INFO, CONNECTOR_EVENT_QUERY, cc,
                      logdata_create2(0, op->field_errorcode, vbuf_tostring(&op->field_errortext)));
        return;
    }
    std::string text;
    for (auto [name, value] : {std::pair{"destaddr:", &op->field_destaddr}, {"scts:", &op->field_scts},
                               {"dischargetime:", &op->field_dischargetime}}) {
        if (vbuf_length(value) == 0)
            continue;
        if (!text.empty())
            text += ' ';
        text += name;
        text += vbuf_tostring(value);
    }
    connector_log(LOG_INFO, CONNECTOR_EVENT_QUERY, cc, logdata_create2(LOGDATA_FLAG_OK, 0, text.c_str()));
}

void handle_delivery_request(connectorchild_t* cc, const cimd2_op_t* op, cimd2_op_t* resp)
{
    int mode = op->field_dlrmode > -1 ? op->field_dlrmode : 1;
    switch (mode) {
    case 0: resp->field_messagecount = connectorchild_queuesize(cc); break;
    case 1: cc_setflags(cc, CC_FLAG_ONE); break;
    case 2: cc_setflags(cc, CC_FLAG_ALL); break;
    default: set_error(resp, CIMD2_ERR_DELIVERY_MODE, "Invalid mode"); break;
    }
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
    std::vector<connector_t*> all;
    connector_foreach([](connector_t* c, void* arg) { static_cast<std::vector<connector_t*>*>(arg)->push_back(c); },
                      &all);
    for (connector_t* c : all)
        connector_deletemessages(c, user.empty() ? nullptr : user.c_str(), admin);
    dlr_delete_for_user(ct);
}

void do_cancel(connectorchild_t* cc, const char* dest, const char* key)
{
    pbuf_t* forwarded = nullptr;
    pbuf_t* held = dlr_delete_qe(cc, nullptr, dest, key, &forwarded);
    CCLOG(cc, LOG_DEBUG, "got %d responses, %d to forward\n", pbuf_size(held), pbuf_size(forwarded));
    dlr_forward_cancel(cc, forwarded, -1, -1);
    pbuf_free(forwarded);
    pbuf_free(held);
    forwarded = nullptr;
    pbuf_t* queued = kwstore_query(cc, nullptr, dest, key, &forwarded, 1);
    CCLOG(cc, LOG_DEBUG, "got %d responses from kwstore, %d to forward\n", pbuf_size(queued), pbuf_size(forwarded));
    dlr_forward_cancel(cc, forwarded, -1, -1);
    pbuf_free(forwarded);
    pbuf_free(queued);
}

void handle_cancel(connectorthread_t* ct, const cimd2_op_t* op, cimd2_op_t* resp)
{
    connectorchild_t* cc = ct->cc;
    bool dest = vbuf_length(&op->field_destaddr) > 0;
    bool key = vbuf_length(&op->field_scts) > 0;
    switch (op->field_cancelmode) {
    case 1:
        delete_users_messages(ct);
        return;
    case 2:
        if (!key) {
            set_error(resp, CIMD2_ERR_CANCEL_ID, "Service center time stamp missing");
            return;
        }
        [[fallthrough]];
    case 0:
        if (!dest) {
            set_error(resp, CIMD2_ERR_CANCEL_DEST, "Destination address missing");
            return;
        }
        do_cancel(cc, vbuf_tostring(&op->field_destaddr),
                  op->field_cancelmode == 2 ? vbuf_tostring(&op->field_scts) : nullptr);
        return;
    default:
        set_error(resp, CIMD2_ERR_CANCEL_MODE, "Invalid mode");
        return;
    }
}

void handle_dlr(connectorthread_t* ct, const cimd2_op_t* op, cimd2_op_t* resp)
{
    connectorchild_t* cc = ct->cc;
    if (connectors_totalqueuesizeexceeded(cc->connector, ct) != 0) {
        set_error(resp, CIMD2_ERR_REFUSED, "Too many queued messages.");
        return;
    }
    dlrinfo_t* info = dlrinfo_create();
    info->cc = cc;
    if (op->field_statuscode > -1)
        info->status = cimd2_statustoxlp(op->field_statuscode);
    if (vbuf_length(&op->field_dischargetime) > 0) {
        CCLOG(cc, LOG_DEBUG, "discharge time %s\n", vbuf_tostring(&op->field_dischargetime));
        info->ddate = calc_parsetime(vbuf_tostring(&op->field_dischargetime), PROTOCOL_CIMD2);
    }
    if (op->field_statuserrorcode > -1)
        vbuf_appendint(&info->err, op->field_statuserrorcode);
    vbuf_appendbuf(&info->keyword, &op->field_scts);
    const vbuf_t* source =
        vbuf_length(&op->field_origaddr) > 0 ? &op->field_origaddr : &op->field_origaddr_alphanum;
    int matched = dlr_extract_and_send(cc, vbuf_nonempty_string(source), vbuf_nonempty_string(&op->field_destaddr),
                                       info, nullptr);
    if (matched == DLR_REPORT_REFUSED_FULL)
        set_error(resp, CIMD2_ERR_REFUSED, "Too many queued messages.");
}

csm_event_t handle_login(connectorchild_t* cc, const cimd2_op_t* op, cimd2_op_t* resp)
{
    if (accessuser_login(cc, vbuf_nonempty_string(&op->field_useridentity),
                         vbuf_nonempty_string(&op->field_password)) != ACCESS_OK) {
        set_error(resp, CIMD2_ERR_LOGIN, "Invalid login");
        return CSM_EVENT_NONE;
    }
    cc_setbindtype(cc, BINDTYPE_TRX);
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    post(cc, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
    post(cc, CSM_EVENT_CAN_RECEIVE, nullptr);
    return CSM_EVENT_BIND_RESPONSE_SENT;
}

/* The gateway's own LOGIN answered; false on an incoming connector,
 * where no LOGIN was sent. */
bool handle_login_resp(connectorchild_t* cc, const cimd2_op_t* op, csm_event_t* event)
{
    if (cc->connector->type == CONNECTOR_TYPE_INCOMING) {
        CCLOG(cc, LOG_WARNING, "Invalid bind response from IP %s.\n", remote_ip(cc).c_str());
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 1);
        return false;
    }
    if (op->field_errorcode > 0) {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, op->field_errorcode);
    } else {
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
        ZEK_RELAXED_STORE(cc->failedconnects, 0);
        connector_log(LOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_FLAG_OK, 0));
    }
    cc->reason = op->field_errorcode > 0 ? op->field_errorcode : 0;
    *event = CSM_EVENT_GOT_BIND_RESPONSE;
    return true;
}

/* Whether the connector takes messages from this session. */
bool may_receive(connectorchild_t* cc) { return bound(cc) && cc->connector->mode != 1; }

}  // namespace

void cimd2_process(connectorthread_t* ct, cimd2_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    ct_update2(ct, CT_UPDATE_STATE);
    pdudump(cc, op, 1);
    int operation = op->header.operation;
    CCLOG(cc, LOG_DEBUG, "%s trn %d\n", cimd2_opname(operation), op->header.trn);
    LocalOp<CIMD2_RESPONSE_SIZE> resp;
    QE* qe = nullptr;
    csm_event_t event = CSM_EVENT_NONE;
    bool open = operation == CIMD2_OP_LOGIN || operation == CIMD2_OP_LOGOUT || operation == CIMD2_OP_ALIVE ||
                operation >= CIMD2_RESPONSE_OFFSET;
    bool message = operation == CIMD2_OP_SUBMIT_MESSAGE || operation == CIMD2_OP_DELIVER_MESSAGE;
    if (!open && !(message ? may_receive(cc) : bound(cc))) {
        set_error(&resp.op, CIMD2_ERR_NOT_BOUND, "Bound as TX, won't accept incoming messages.");
    } else {
        switch (operation) {
        case CIMD2_OP_LOGIN:
            event = handle_login(cc, op, &resp.op);
            break;
        case CIMD2_OP_LOGOUT:
            connector_log(LOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_FLAG_OK, 0));
            /* Marked before the answer goes out, so no new request
             * follows it. */
            ZEK_RELAXED_STORE(cc->unbindreceived, op->header.trn);
            event = CSM_EVENT_GOT_UNBIND_REQUEST;
            break;
        case CIMD2_OP_SUBMIT_MESSAGE:
        case CIMD2_OP_DELIVER_MESSAGE:
            handle_submit(ct, op, &resp.op, &qe);
            break;
        case CIMD2_OP_ENQUIRE_MESSAGE_STATUS:
            handle_enquire(ct, op, &resp.op);
            break;
        case CIMD2_OP_DELIVERY_REQUEST:
            handle_delivery_request(cc, op, &resp.op);
            break;
        case CIMD2_OP_CANCEL_MESSAGE:
            handle_cancel(ct, op, &resp.op);
            break;
        case CIMD2_OP_DELIVER_STATUS_REPORT:
            handle_dlr(ct, op, &resp.op);
            break;
        case CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP:
            handle_enquire_resp(cc, op);
            break;
        case CIMD2_OP_LOGIN_RESP:
            if (!handle_login_resp(cc, op, &event))
                return;
            break;
        case CIMD2_OP_LOGOUT_RESP:
            cc_setreaderstate(cc, ZEKTHREADSTATE_IDLE);
            cc_setstate(cc, ZEKTHREADSTATE_CONNECTED);
            cc_setflags(cc, CC_FLAG_ABORT);
            event = CSM_EVENT_GOT_UNBIND_RESPONSE;
            break;
        default:
            break;
        }
    }
    if (qe != nullptr && connector_handle_received(cc, qe, nullptr) != 0) {
        vbuf_init(&resp.op.field_destaddr);
        vbuf_init(&resp.op.field_scts);
        set_error(&resp.op, CIMD2_ERR_REFUSED, "Message rejected.");
    }
    if (operation < CIMD2_RESPONSE_OFFSET) {
        resp.op.header.operation = static_cast<cimd2_op_no_t>(operation + CIMD2_RESPONSE_OFFSET);
        resp.op.header.trn = op->header.trn;
        cimd2_push_record(ct, &resp.op, nullptr);
    } else {
        /* A NACK or general error without a code is a failure all the
         * same. */
        int failed = op->field_errorcode > 0 ? op->field_errorcode : 0;
        if (failed == 0 && (operation == CIMD2_OP_NACK || operation == CIMD2_OP_GENERAL_ERROR_RESPONSE))
            failed = operation;
        connector_handle_response(ct, op->header.trn, static_cast<unsigned long>(operation - CIMD2_RESPONSE_OFFSET),
                                  failed,
                                  vbuf_nonempty_string(&op->field_scts), op->field_errorcode,
                                  vbuf_nonempty_string(&op->field_errortext));
    }
    int status = op->field_errorcode > 0 ? op->field_errorcode : 0;
    post(cc, event, &status);
}

int cimd2_readop(connectorthread_t* ct, deadline_t* deadline)
{
    LocalOp<CIMD2_READ_SIZE> op;
    int rc = cimd2_read_operation(ct->cc, &op.op, deadline);
    if (rc == 0)
        cimd2_process(ct, &op.op);
    return rc;
}

namespace {

constexpr protodriver_t cimd2_driver = [] {
    protodriver_t d = {};
    d.func_keepalive = cimd2_op_keepalive;
    d.func_login = cimd2_op_login;
    d.func_logout = cimd2_op_logout;
    d.func_pollreceive = cimd2_op_pollreceive;
    d.func_readoperation = cimd2_readop;
    d.func_send = cimd2_send;
    return d;
}();

}  // namespace

int cimd2_func_setup(connector_t* connector)
{
    if (connector == nullptr)
        return -1;
    /* A kept connector's instances read the pointer while a reload sets
     * its driver up again: it is written only the first time. */
    if (connector->protodriver != &cimd2_driver)
        connector->protodriver = &cimd2_driver;
    return 0;
}
