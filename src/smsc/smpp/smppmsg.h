/* SMPP messages: how one part of a queue entry becomes a submit_sm,
 * deliver_sm or data_sm (the builders), what a received one is (a
 * receipt or not), and the message ids given to clients and taken from
 * message centres (decimal, or hexadecimal with HEXID). How a received
 * message becomes a queue entry is the receiving half's (smppreceive.h),
 * above this module.
 *
 * Conventions of this module:
 * - Builders fill a record initialised by the caller (smpp_op_init); the
 *   session layer (smppsession.h) numbers and sends it. Their results are
 *   the framework's failure codes of a part: 0 built, 6 a receipt that a
 *   session below version 3.4 cannot take over submit_sm, 11 an empty
 *   message with REJECT_EMPTY, -1 a part that cannot be written.
 * - A receipt (MSGTYPE 5 or 20) is built by the same builders; its text
 *   and its own TLVs come from the receipt module (smppdlr.h), called
 *   directly, and so does the reading of a received receipt.
 * - smpp_handle_submit answers with an SMPP command status; the new
 *   entry is handed back in *qe only with status 0, and is freed on every
 *   refusal.
 * - Message ids: the entry's id stays decimal inside the gateway (also in
 *   MESSAGEIDIN); a HEXID connector shows it in upper-case hexadecimal
 *   only on the wire, and turns a message centre's hexadecimal id into
 *   decimal before the framework sees it.
 * - Times: absolute SMPP times are read with timegm and their stated
 *   quarter-hour offset, so the local zone and its daylight saving never
 *   shift them.
 */
#ifndef ZEK_SMSC_SMPP_SMPPMSG_H
#define ZEK_SMSC_SMPP_SMPPMSG_H

#include <stdint.h>
#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "model/udh.h"
#include "smsc/smpp/smpp.h"
#include "smsc/smpp/smppdlr.h"

ZEK_BEGIN_DECLS

/* Command statuses of received messages (besides smpp.h, smppdlr.h,
 * smpppush.h). */
#define SMPP_STATUS_INVMSGLEN 0x01   /* empty message refused (REJECT_EMPTY) */
#define SMPP_STATUS_INVSRCADR 0x0A   /* source address refused */
#define SMPP_STATUS_INVDSTADR 0x0B   /* destination address refused */
#define SMPP_STATUS_SYSERR 0x08      /* system error */
#define SMPP_STATUS_SUBMITFAIL 0x45  /* submit failed */
#define SMPP_STATUS_INVEXPIRY 0x62   /* validity period already over */
#define SMPP_STATUS_BADUDH 0xC0      /* user data header does not parse */

/* Response ticket of a delayed response, owned by the entry it hangs on
 * (QE proxydata) and freed when the response is sent. */
typedef struct smpp_pd_t {
    int operation;       /* the request's command_id */
    int trn;             /* the request's sequence number */
    connectorchild_t* cc; /* the instance to answer on */
} smpp_pd_t;

/* Failure codes of a part (smpp_send and the builders). */
#define SMPP_SEND_NODLR 6    /* receipt over submit_sm below version 3.4 */
#define SMPP_SEND_EMPTY 11   /* empty message with REJECT_EMPTY */

/* A message longer than this (UDH included) goes into message_payload. */
#define SMPP_SHORTMESSAGE_MAX 254

/* The argument of smpp_build_submit and smpp_build_data. */
typedef struct smpp_build_arg_t {
    qepdu_t* qepdu;          /* the part to write; its entry is qepdu->qe */
    unsigned int command_id; /* SMPP_SUBMIT_SM, SMPP_DELIVER_SM or SMPP_DATA_SM */
} smpp_build_arg_t;

/* Builders (smpp_build_t; arg is a smpp_build_arg_t*). */
/* submit_sm or deliver_sm of the part. */
int smpp_build_submit(connectorthread_t* ct, smpp_op_t* op, void* arg);
/* data_sm of the part: the message always in message_payload. */
int smpp_build_data(connectorthread_t* ct, smpp_op_t* op, void* arg);

/* Building steps. */
/* 1 for a report entry (MSGTYPE 5 or 20), else 0. */
int smpp_is_dlr(const QE* qe);
/* The message octets (UDH inline unless it goes as TLVs, then the text;
 * a receipt's text from the receipt module) into short_message, or into
 * message_payload when payload is non-zero or they exceed
 * SMPP_SHORTMESSAGE_MAX; returns their count. */
int smpp_build_message(connectorthread_t* ct, qepdu_t* qepdu, int payload, smpp_op_t* op);
/* esm_class of the part sent as command_id. */
int smpp_get_esm_class(connectorthread_t* ct, const qepdu_t* qepdu, unsigned int command_id);
/* registered_delivery of the part. */
int smpp_dlrvalue(connectorthread_t* ct, const qepdu_t* qepdu);
/* source_addr and destination_addr with their TON and NPI (swapped for a
 * receipt unless REVDLR; an alphanumeric source packed in GSM septets
 * with SOURCEADDR_GSM). */
void smpp_add_addresses(connectorthread_t* ct, const qepdu_t* qepdu, smpp_op_t* op);
/* The common TLVs: user_message_reference, UDH as TLVs, more messages,
 * subaddresses, session info and billing. */
void smpp_set_optionals(connectorthread_t* ct, const qepdu_t* qepdu, smpp_op_t* op);
/* Ports and concatenation of a header as TLVs. */
void smpp_addudhviaoptional(const udh_t* udh, smpp_op_t* op);
/* billing_identification: prefix octet then BILLINGID (version 5.0). */
void smpp_add_billingid(connectorthread_t* ct, const QE* qe, smpp_op_t* op);
/* The custom (SMPPOPTION, CUSTOM_OPTION) and network-data TLVs, with
 * ALLOW_CUSTOM_OPTIONS_OUT. */
void smpp_add_optionals(connectorthread_t* ct, const QE* qe, smpp_op_t* op);
/* Appends one TLV of len octets to op's option set; 0, or -1 for a tag
 * outside 1..0xFFFF or a negative length. */
int smpp_appendoptional(smpp_op_t* op, int tag, const char* octets, int len);
/* The entry's option key under the connector's tag, when both are set
 * and the value is not empty. */
void smpp_add_hlr_optional(connectorthread_t* ct, const QE* qe, int key, int tag, smpp_op_t* op);
/* dest_addr_subunit of the entry: MSGCLASS + 1; -1 when MSGCLASS is 1 or
 * absent. */
int smpp_get_dest_addr_subunit(const QE* qe);
/* schedule_delivery_time into out (emptied first); nothing with
 * USEDELTIME, without DELTIME, or (relative) for a DELTIME before
 * STARTSECS. now is the current time. */
void smpp_print_delivery_time(connectorthread_t* ct, const QE* qe, time_t now, vbuf_t* out);
/* validity_period into out (emptied first); nothing without validity. */
void smpp_print_validity_period(connectorthread_t* ct, QE* qe, time_t now, vbuf_t* out);

/* Receiving (the rest in smppreceive.h). */
/* 1 when the received message is a receipt (its esm_class says so). */
int smpp_op_is_receipt(const smpp_op_t* op);

/* Times and ids. */
/* Sets resp's message_id for an accepted entry: nothing in
 * deliver_sm_resp; with HEXID the numeric id as "%lX", else (and for an
 * id below 0, which has no number: a merged part's UUID) the text. */
void smpp_add_message_id(connectorthread_t* ct, int64_t id, const char* idtext, smpp_op_t* resp);
/* Delayed responses. */
/* A ticket for the request (command_id, sequence number) on cc. */
smpp_pd_t* smpp_pd_create(connectorchild_t* cc, int operation, int trn);

ZEK_END_DECLS

/* What the builders and the receiving half (smppreceive.cpp) share:
 * esm_class bits and the first tag of custom TLVs passed between entries
 * and PDUs. */
#define SMPP_ESM_UDHI 0x40
#define SMPP_ESM_REPLY_PATH 0x80
#define SMPP_CUSTOM_TAG_FIRST 0x1400L

#endif
