/*
 * Fills a CIMD2 operation record from a queued message part or from the connector's options, one
 * builder per operation. Each builder sets the operation code and then only the members that
 * apply. Members left alone keep the absent values of cimd2_op_init, so the record must be
 * initialised first. Nothing is encoded or sent here, and the transaction number is not set.
 * Submit and deliver share the helpers for header, source address and user data, and can refuse a
 * part with CIMD2_SEND_EMPTY; the other builders return 0.
 */
#include "smsc/cimd2/cimd2build.h"

#include <climits>
#include <ctime>

#include "base/charset.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorflags.h"
#include "model/qeutil.h"
#include "model/udh.h"
#include "model/xlpkeys.h"
#include "road/roadaddressrules.h"
#include "road/roaddlr.h"
#include "routing/dlr.h"

namespace {

// CONNECTOR_FLAG(X) supplies both the word index and the bit, which is why callers appear to pass
// two arguments for three parameters.
bool has_flag(const connectorthread_t* ct, int word, int bit) { return (ct->connector_flags[word] & bit) != 0; }

/* The part's source address in 023, or in 027 when its type of number on
 * this connector is alphanumeric. */
void set_sourceaddr(connectorthread_t* ct, const qepdu_t* pdu, cimd2_op_t* op)
{
    const char* source = vbuf_nonempty_string(&pdu->sourceaddr);
    // Without a source, both address members stay as they were and no type of number is looked up.
    if (source == nullptr)
        return;
    int ton = connector_getaddrton(ct->cc->connector, pdu->qe, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT, source);
    cimd2_set_text(ton == XLP_ADDRTON_ALPHANUMERIC ? &op->field_origaddr_alphanum : &op->field_origaddr, source);
}

/* The part's header as hex in 032; false (logged) when REJECT_EMPTY
 * refuses a part without text or header. */
bool set_udh_or_refuse(connectorthread_t* ct, const qepdu_t* pdu, cimd2_op_t* op, const char* way)
{
    if (pdu->udh != nullptr && udh_length(pdu->udh) > 0)
        udh_generatehex(pdu->udh, &op->field_udh);
    // The header is converted before this test because the test looks at the resulting hex: a part
    // with a header but no text still passes.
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
    // Only one of the two user data members is filled, so a record never carries 033 and 034
    // together from here.
    if (pdu->charcode == CHARCODE_8BIT || pdu->charcode == CHARCODE_UCS2) {
        vbuf_init(&op->field_userdata_binary);
        vbuf_appendhex2(&op->field_userdata_binary, bytes, len);
    } else {
        int flags = cimd2_subprotocol_of(ct->cc) == SUBPROTOCOL_SMSCI ? CIMD2TEXT_BLANK_LINEBREAKS : 0;
        vbuf_init(&op->field_userdata);
        int replaced = conv_text_to_cimd2(bytes, len, pdu->charcode, flags, &op->field_userdata);
        // Replacement is not a failure: the part still goes out with the substituted characters,
        // and only the count is logged.
        if (replaced > 0)
            CCLOG(ct->cc, LOG_INFO, "%d characters of message %s replaced, CIMD2 text cannot carry them\n", replaced,
                  qe_id_s(pdu->qe));
    }
    int dcs = qe_calculate_dcs(ct, pdu->qe, pdu->charcode);
    // 0 is the record's absent value for this member, so a zero or negative result both count as
    // no coding scheme.
    op->field_dcs = dcs > 0 ? dcs : 0;
}

// The default of -1 lets callers tell "not configured" from protocol identifier 0, which is a real
// value.
int protocol_id(connectorthread_t* ct, QE* qe) { return connector_getprotocolid(ct->cc->connector, qe, -1); }

}  // namespace

// Login, logout, alive and delivery request never read arg->qepdu, so they can be built without a
// message.
int cimd2_build_login(connectorthread_t* ct, cimd2_build_arg_t* arg)
{
    connector_t* c = ct->cc->connector;
    arg->op.header.operation = CIMD2_OP_LOGIN;
    cimd2_set_text(&arg->op.field_useridentity, connector_option_get(c, XLP_KEY_USERNAME));
    cimd2_set_text(&arg->op.field_password, connector_option_get(c, XLP_KEY_PASSWORD));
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
    // The refusal comes before the other members are filled; the caller gets a record with only
    // its operation and possibly a header set.
    if (!set_udh_or_refuse(ct, pdu, op, "out"))
        return CIMD2_SEND_EMPTY;
    vbuf_init(&op->field_destaddr);
    vbuf_appendbuf(&op->field_destaddr, &pdu->destaddr);
    set_sourceaddr(ct, pdu, op);
    // Priority is reduced to a yes or no: a value of 5 is stored as 1, and 0 or less leaves the
    // member at 0.
    if (connector_getpriovalue(cc, qe, 0, 1) > 0)
        op->field_priority = 1;
    set_userdata(ct, pdu, op);
    time_t now = xgetsecs2(__func__);
    int vp = connector_get_vp(c, qe);
    // The validity period is in seconds from now. With 3600, either gsm340_calcvp gets 3600 for
    // the relative member, or the absolute member gets the time one hour ahead; never both.
    if (vp != INT_MIN && vp > 0) {
        if (has_flag(ct, CONNECTOR_FLAG(RELATIVE_VP)))
            op->field_vprel = gsm340_calcvp(vp);
        else
            cimd2_set_time(&op->field_vpabs, now + vp);
    }
    time_t deltime = qe_option_gettime(qe, XLP_KEY_DELTIME, -1);
    if (!has_flag(ct, CONNECTOR_FLAG(USEDELTIME)) && deltime >= 0) {
        if (!has_flag(ct, CONNECTOR_FLAG(RELATIVE_DELTIME))) {
            cimd2_set_time(&op->field_deltimeabs, deltime);
        } else {
            // The relative delivery time counts from the message's start, or from now if it has
            // none. Start 1000 and delivery 4600 give gsm340_calcvp 3600; a delivery time at or
            // before the start leaves the member absent.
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
    // Here too -1 means absent, so tariff class 0 and service description 0 are passed on.
    int tariff = qe_option_getint(qe, XLP_KEY_TARIFFCLASS, -1);
    if (tariff >= 0)
        op->field_tariff_class = tariff;
    int service = qe_option_getint(qe, XLP_KEY_SERVICEDESCRIPTION, -1);
    if (service >= 0)
        op->field_service_description = service;
    // The intermediate bit is tested first, since a value carrying it would normally also satisfy
    // the plain test for above 0 and would then ask for final reports only.
    if (pdu->dlr & DLRVALUE_INTERMEDIATE)
        op->field_status_report_req = CIMD2_REPORT_ALL;
    else if (pdu->dlr > 0)
        op->field_status_report_req = CIMD2_REPORT_FINAL;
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
    cimd2_set_time(&op->field_scts, qe_option_gettime(qe, XLP_KEY_STARTSECS, 0));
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
    // In a report this member carries the stored message id as text, whereas cimd2_build_deliver
    // puts a time in it.
    cimd2_set_text(&op->field_scts, qe_option_get(qe, XLP_KEY_MESSAGEIDIN));
    op->field_statuscode = cimd2_statusfromxlp(qe_option_getint(qe, XLP_KEY_STATUS, XLP_STATUS_UNKNOWN));
    // Derived from the status code just set, so the order matters: codes 1 and 4 give error code
    // 0, any other gives 20.
    op->field_statuserrorcode = op->field_statuscode == 1 || op->field_statuscode == 4 ? 0 : 20;
    // The submit time stands in when no completion time is stored, and the current time when the
    // result is not above 0.
    time_t done = qe_option_gettime(qe, XLP_KEY_DONETS, qe_option_gettime(qe, XLP_KEY_SUBMITTS, 0));
    cimd2_set_time(&op->field_dischargetime, done > 0 ? done : xgetsecs2(__func__));
    if (has_flag(ct, CONNECTOR_FLAG(SOURCEADDR_IN_DLR)))
        set_sourceaddr(ct, pdu, op);
    return 0;
}

int cimd2_build_enquire(connectorthread_t*, cimd2_build_arg_t* arg)
{
    QE* qe = arg->qepdu->qe;
    cimd2_op_t* op = &arg->op;
    op->header.operation = CIMD2_OP_ENQUIRE_MESSAGE_STATUS;
    cimd2_set_text(&op->field_destaddr, qe_option_get(qe, XLP_KEY_DESTADDR));
    cimd2_set_text(&op->field_scts, qe_option_get(qe, XLP_KEY_MESSAGEIDIN));
    return 0;
}

int cimd2_build_cancel_message(connectorthread_t*, cimd2_build_arg_t* arg)
{
    QE* qe = arg->qepdu->qe;
    cimd2_op_t* op = &arg->op;
    op->header.operation = CIMD2_OP_CANCEL_MESSAGE;
    cimd2_set_text(&op->field_destaddr, qe_option_get(qe, XLP_KEY_DESTADDR));
    const char* id = qe_option_get(qe, XLP_KEY_MESSAGEIDIN);
    // An empty id counts as missing, so the second key is tried in both cases.
    if (id == nullptr || *id == '\0')
        id = qe_option_get(qe, XLP_KEY_MESSAGEID);
    cimd2_set_text(&op->field_scts, id);
    bool dest = vbuf_length(&op->field_destaddr) > 0;
    bool scts = vbuf_length(&op->field_scts) > 0;
    // An explicit mode in the message wins. Otherwise it follows from what was filled in above:
    // address and id give 2, address alone gives 0, and id alone or neither gives 1. The lengths
    // must therefore be taken after both members are set.
    op->field_cancelmode = qe_option_getint(qe, XLP_KEY_CANCELMODE, dest && scts ? 2 : (dest ? 0 : 1));
    return 0;
}
