/* MMS messages as queue entries. An MMS travels as an entry of message
 * type 7 whose options hold it: MSGSUBTYPE (the X-Mms-Message-Type byte),
 * one HEADER option per stored field (its code byte with bit 7 set and
 * its value exactly as a PDU carries it), MESSAGE (the body), SUBJECT,
 * the addresses with their types, DELTIME, VP, STATUS, PRIORITY, DLR,
 * SENDERTS and MESSAGELEN. The decoded record hangs on the entry (its
 * `mms` member, owned by the entry) only while a connector works with it.
 *
 * Here the PDU of an entry is written, the record is restored from the
 * options, address suffixes move into the address-type options, and the
 * options are rendered for PDU logs. Everything runs on the thread of the
 * connector instance that holds the entry.
 */
#ifndef ZEK_INTERNET_MMS_MMSQE_H
#define ZEK_INTERNET_MMS_MMSQE_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "internet/mms/mms.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* Appends the MM1 PDU of qe (nothing for NULL) to out. source and dest are
 * the addresses formatted for the peer; an empty one is not written.
 * transaction, when given, receives a copy of the entry's stored
 * X-Mms-Transaction-Id option (NULL when none) to match the peer's answer,
 * which the caller frees with xlp_option_free. cc may be NULL. */
void mms_encode(vbuf_t* out, connectorchild_t* cc, QE* qe, xlp_option_t** transaction, const vbuf_t* source,
                const vbuf_t* dest);
/* Makes sure qe has its record (qe_mms) with the body split into parts
 * and, when the record is not bound to an entry yet, the fields restored
 * from the options; the record. */
mms_t* mms_createfromqe(QE* qe);
/* Moves a "/TYPE=" suffix of the address option into the type option. */
void mms_fixaddresstype(connectorchild_t* cc, QE* qe, int addrkey, int typekey);
/* The same for the source and the destination address. */
void mms_fixaddresstypes(connectorchild_t* cc, QE* qe);
/* Appends " NAME:value" per present option: HEADER fields by their field
 * name with their bytes in hexadecimal (X-Mms-Message-Class left out),
 * other options by their keyword. */
void mms_pdudump_oh(connectorchild_t* cc, const xlp_oh_t* oh, vbuf_t* out);

ZEK_END_DECLS

#endif
