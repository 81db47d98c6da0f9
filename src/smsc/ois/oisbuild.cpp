/*
 * Turns one part of a queue entry into the members of an OIS record, and builds and pushes the
 * LOGIN of an outgoing session. Both submissions share one path, which stores header octets and
 * text unescaped; a delivery escapes the same octets and packs them into septets. The text is
 * checked before any member is written, so an empty or oversized part leaves the record as it was.
 * The part builders only fill the record they are given, whereas the login is pushed from here.
 */
#include "smsc/ois/oisbuild.h"

#include <climits>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "model/qeutil.h"
#include "model/udh.h"
#include "model/xlpkeys.h"
#include "road/roadaddressrules.h"
#include "road/roaddlr.h"
#include "smsc/gsm.h"
#include "smsc/ois/oispush.h"

namespace {

/* The send result of an empty part. */
constexpr int kSendEmpty = 11;
/* The largest count a one-byte field tells. */
constexpr int kByteMax = 255;
/* STATUSREPORTREQ of a part that asks for a report. */
constexpr int kReportAsked = 255;
/* ADDITIONALINFO of a delivery without and with a user data header. */
constexpr int kInfoPlain = 1;
constexpr int kInfoUdh = 3;
/* SUBMISSIONOPTIONS bits beyond the reply path and the header. */
constexpr int kOptionCharcode = 0x10;
constexpr int kOptionDefault = 0x08;
/* DUPMSGBEHAVIOR of every submission. */
constexpr int kDupMsgBehavior = 2;

// A header that exists but has length 0 counts as none. The text, the submission options and
// ADDITIONALINFO all rely on this one test, so a header is announced exactly when its octets lead
// the text.
bool part_has_udh(const qepdu_t* pdu) { return pdu->udh != nullptr && udh_length(pdu->udh) > 0; }

/* The header octets, then the text octets, of a part. */
void part_octets(const qepdu_t* pdu, vbuf_t* out)
{
    if (part_has_udh(pdu))
        udh_generate(pdu->udh, out);
    vbuf_appendbuf(out, &pdu->msg);
}

/* The common fields of SUBMITSM and EXTSUBMITSM. */
int build_submission(connectorthread_t* ct, qepdu_t* pdu, ois_op_t* op, int operation)
{
    // Comes first because it can fail: 11 or -1 goes straight back to the caller with no member
    // set.
    int rc = ois_set_message(ct, pdu, op);
    if (rc != 0)
        return rc;
    connectorchild_t* cc = ct->cc;
    QE* qe = pdu->qe;
    op->header.operation = static_cast<char>(operation);
    ois_set_address(ct, pdu, op);
    op->dup_msg_behavior = kDupMsgBehavior;
    // Keeps the low 31 bits of the id: 2147483653 (0x80000005) goes out as 5.
    op->sme_ref_no = static_cast<uint32_t>(qe_id_i(qe) & 0x7FFFFFFF);
    op->priority = static_cast<int8_t>(connector_getpriovalue(cc, qe, 1, 0));
    ois_set_vp(ct, qe, op);
    op->dcs = static_cast<uint8_t>(qe_calculate_dcs(ct, qe, pdu->charcode));
    // A part without a report gets an explicit 0, since the initial -1 would mark the field as
    // absent.
    op->status_report_request = static_cast<int16_t>(pdu->dlr > 0 ? kReportAsked : 0);
    op->protocol_id = static_cast<int16_t>(connector_getprotocolid(cc->connector, qe, 0));
    op->submission_options = static_cast<int16_t>(ois_calc_submissionoptions(qe, part_has_udh(pdu) ? 1 : 0));
    return 0;
}

}  // namespace

void ois_set_text(vbuf_t* member, const char* octets, int len)
{
    // Initialised anew before the append, so the new octets replace what the member held instead
    // of extending it.
    vbuf_init(member);
    if (octets != nullptr && len > 0)
        vbuf_append2(member, octets, len);
}

int ois_op_login(connectorthread_t* ct, const char* username, int len)
{
    ois_local_op<OIS_BUILD_STORAGE> op;
    op.op.header.operation = OIS_OP_LOGIN;
    ois_set_text(&op.op.username, username, len);
    const char* password = connector_option_get(ct->cc->connector, XLP_KEY_PASSWORD);
    std::string padded(password != nullptr ? password : "");
    // The field has a fixed length: "abc" goes out with three blanks behind it, "abcdefgh" as
    // "abcdef", and a missing PASSWORD as six blanks.
    padded.resize(OIS_PASSWORD_LEN, ' ');
    ois_set_text(&op.op.password, padded.data(), OIS_PASSWORD_LEN);
    return ois_push_op(ct, &op.op, nullptr, 0);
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
    smsc_local_buf octets;
    part_octets(qepdu, &octets.v);
    if (vbuf_length(&octets.v) == 0)
        return kSendEmpty;
    smsc_local_buf escaped;
    int count = ois_encode_message(&escaped.v, vbuf_notnull(&octets.v), vbuf_length(&octets.v));
    // The limit applies after escaping, which can lengthen the text, so a part of fewer than 255
    // octets may still be refused here.
    if (count > kByteMax) {
        CCLOG(cc, LOG_ERROR, "qe %s: %d escaped characters do not fit a DELIVERSM\n", qe_id_s(qe), count);
        return -1;
    }
    // Sized for the largest count that passes the check above; the two limits must change
    // together.
    unsigned char packed[GSM_PACKED_OCTETS(kByteMax, 0)];
    int n = gsm_encode2(vbuf_notnull(&escaped.v), packed, count, 0);
    op->header.operation = OIS_OP_DELIVERSM;
    ois_set_text(&op->sm_text, reinterpret_cast<const char*>(packed), n);
    // Counts the septets before packing, not the octets stored in SMTEXT: 160 escaped characters
    // fill 140 octets, yet 160 is sent. The receiver needs this count to unpack.
    op->sm_text_size_c = static_cast<int16_t>(count);
    ois_set_address(ct, qepdu, op);
    op->smsc_ref_no = static_cast<uint32_t>(qe_id_i(qe) & 0x7FFFFFFF);
    op->dcs = static_cast<uint8_t>(qe_calculate_dcs(ct, qe, qepdu->charcode));
    op->protocol_id = static_cast<int16_t>(connector_getprotocolid(cc->connector, qe, 0));
    op->additional_info = static_cast<int16_t>(part_has_udh(qepdu) ? kInfoUdh : kInfoPlain);
    ois_set_text(&op->accept_time, OIS_NO_TIME, OIS_TIME_LEN);
    ois_set_text(&op->invoke_time, OIS_NO_TIME, OIS_TIME_LEN);
    return 0;
}

int ois_set_message(connectorthread_t* ct, qepdu_t* qepdu, ois_op_t* op)
{
    smsc_local_buf octets;
    part_octets(qepdu, &octets.v);
    int len = vbuf_length(&octets.v);
    if (len == 0)
        return kSendEmpty;
    // Header and text share the limit: a header of 6 octets leaves 249 for the text.
    if (len > kByteMax) {
        CCLOG(ct->cc, LOG_ERROR, "qe %s: %d octets do not fit a submission\n", qe_id_s(qepdu->qe), len);
        return -1;
    }
    ois_set_text(&op->sm_text, vbuf_notnull(&octets.v), len);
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
    ois_set_text(&op->msisdn, vbuf_notnull(dest), destlen);
    // Type and plan are looked up with the whole address, not the cut one: of 20 digits 18 are
    // sent, but all 20 decide.
    op->dest_addr_ton = static_cast<xlp_addrton_t>(connector_getaddrton(c, qe, ADDR_DEST, ADDR_SENT, vbuf_notnull(dest)));
    op->dest_addr_npi = static_cast<int16_t>(connector_getaddrnpi(c, qe, ADDR_DEST, ADDR_SENT, vbuf_notnull(dest)));
    int sourcelen = vbuf_length(source) < OIS_ADDRESS_MAX ? vbuf_length(source) : OIS_ADDRESS_MAX;
    if (sourcelen == 0)
        ois_set_text(&op->orig_addr, "0", 1);
    else
        ois_set_text(&op->orig_addr, vbuf_notnull(source), sourcelen);
    // For an empty source the lookup still gets the empty text, not the "0" that is sent.
    op->orig_addr_ton =
        static_cast<xlp_addrton_t>(connector_getaddrton(c, qe, ADDR_SOURCE, ADDR_SENT, vbuf_notnull(source)));
    op->orig_addr_npi = static_cast<int16_t>(connector_getaddrnpi(c, qe, ADDR_SOURCE, ADDR_SENT, vbuf_notnull(source)));
}

void ois_set_vp(connectorthread_t* ct, QE* qe, ois_op_t* op)
{
    int vp = connector_get_vp(ct->cc->connector, qe);
    // INT_MIN, 0 and negative values all end as VPTYPE 0, with vp_relative left alone.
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
        options |= OIS_OPTION_REPLY_PATH;
    if (has_udh)
        options |= OIS_OPTION_UDH;
    // Adding works like setting a bit, as neither value overlaps bits 0 and 1. Reply path and
    // header without CHARCODE give 1 + 2 + 8 = 11; with CHARCODE 1 + 2 + 16 = 19.
    options += qe_option_getint(qe, QE_KEY_CHARCODE, 0) != 0 ? kOptionCharcode : kOptionDefault;
    return options;
}
