/*
 * Takes a finished CIMD2 or SMSCI record to the instance's sender and holds the small helpers the
 * builders and handlers share. cimd2_push_record() logs the record, encodes it for the connector's
 * subprotocol and hands the bytes over with flags derived from the operation. The other functions
 * translate status codes in both directions and fill text and time members. No state is kept here
 * between calls.
 */
#include "smsc/cimd2/cimd2push.h"

#include "base/log.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorlog.h"
#include "connector/connectorwindow.h"
#include "model/xlp.h"
#include "smsc/smscio.h"
#include "smsc/smscsession.h"

namespace {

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
    // SUBMIT_MESSAGE ends up with message, activity and request; LOGOUT with logout and request
    // only, as it does not count as activity. The answer to a submit has activity alone.
    if (operation != CIMD2_OP_LOGOUT)
        flags |= OP_FLAG_ACTIVITY;
    if (operation < CIMD2_RESPONSE_OFFSET)
        flags |= OP_FLAG_REQUEST;
    return flags;
}

}  // namespace

int cimd2_subprotocol_of(const connectorchild_t* cc)
{
    // An instance without a connector counts as the default subprotocol.
    return cc->connector != nullptr && cc->connector->subprotocol == SUBPROTOCOL_SMSCI ? SUBPROTOCOL_SMSCI
                                                                                      : SUBPROTOCOL_DEFAULT;
}

void cimd2_pdudump(connectorchild_t* cc, const cimd2_op_t* op, int incoming)
{
    int mask = connector_logpdu(cc);
    // Leaves before any text is built, so a connector that logs no PDUs pays nothing for it.
    if (mask == 0)
        return;
    smsc_local_buf optext, trntext, fields;
    cimd2_pdulog_text(op, &optext.v, &trntext.v, &fields.v);
    connector_t* c = cc->connector;
    // File and database are separate bits: one record may go to both, and the texts built above
    // serve the two.
    if (mask & LOGPDU_FILE)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, LOG_INFO | LOGFACILITY_PDU, "%s %s op:%s %s%s%s\n",
                 cc->nameno, incoming ? "Read" : "Write", vbuf_tostring(&optext.v), vbuf_tostring(&trntext.v),
                 vbuf_length(&fields.v) > 0 ? " " : "", vbuf_tostring(&fields.v));
    if (mask & LOGPDU_DB)
        connector_logpdu_db(cc, incoming, op->header.trn, op->field_errorcode, vbuf_tostring(&optext.v),
                            vbuf_tostring(&fields.v));
}

/* Status maps. */

int cimd2_statusfromxlp(int status)
{
    // Several states share a code: INPROCESS and RELAYED both become 1, and 1 is read back as
    // INPROCESS, so a status does not always survive the way out and back. A status not listed
    // gives 0.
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

int cimd2_push_record(connectorthread_t* ct, const cimd2_op_t* op, qepdu_t* qepdu)
{
    connectorchild_t* cc = ct->cc;
    cimd2_pdudump(cc, op, 0);
    char storage[CIMD2_READ_SIZE];
    vbuf_t out;
    // The buffer starts on the stack storage; vbuf_freeptr() below ends its use on the normal path
    // whatever the hand-over returned.
    vbuf_initbuf(&out, storage, sizeof storage);
    cimd2_encode_pdu(op, &out, cimd2_subprotocol_of(cc));
    CCLOG(cc, LOG_DEBUG, "%s trn %d, %d bytes\n", cimd2_opname(op->header.operation), op->header.trn,
          vbuf_length(&out));
    // The encoded bytes are released right after this call, so they may be relied on only while it
    // runs. Its result goes back to the caller unchanged.
    int rc = smsc_hand_over(ct, pending_flags(op->header.operation), op->header.trn,
                            static_cast<unsigned long>(op->header.operation), qepdu, out.ptr,
                            static_cast<int>(out.len));
    vbuf_freeptr(&out);
    return rc;
}


void cimd2_set_text(vbuf_t* member, const char* text)
{
    // Starting the member afresh makes the text replace the old content instead of following it.
    vbuf_init(member);
    if (text != nullptr)
        vbuf_append(member, text);
}

void cimd2_set_time(vbuf_t* member, time_t secs)
{
    vbuf_init(member);
    calc_prototime(member, secs, PROTOCOL_CIMD2, nullptr, 0);
}
