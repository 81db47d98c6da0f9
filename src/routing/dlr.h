/* Delivery reports: the record kept for every accepted message whose
 * originator wants reports (dlr_t, store/storerecords.h), the reports the
 * protocol drivers receive (dlrinfo_t, routing/dlrtype.h), and the
 * creation, update, claims and index of the records. The matching of a
 * report to its record and the report entry routed back to the
 * originator are routing/dlrmatch.h's, cancels and modifications
 * routing/dlrquery.h's, loading and export routing/dlrload.h's, and the
 * module's housekeeping (expiry, trimming, shut-down) routing/dlrexpire.h's.
 *
 * Conventions of this module:
 * - Every indexed record is in the id index; a record with a message
 *   centre id is also in the keyword index under that id without its
 *   leading "0" characters. The id index and the three ordered lists
 *   have one lock, the keyword indexes and the held reports another, and
 *   a record's busy and flags a third, one of a set (routing/dlrstate.h),
 *   so adding a record and matching a report do not wait on each other.
 * - A record is used only while claimed: the extractors hand it out
 *   claimed (busy above 0) or not at all, and dlr_release ends the claim.
 *   A claimed record is never taken a second time by id or keyword, so
 *   one report at a time works on it.
 * - Removal of a claimed record is deferred to its last release (flag
 *   DLR_FLAG_REMOVE); a changed record (DLR_FLAG_CHANGED) is saved to the
 *   store at its last release.
 * - No two records share an id: a record is not indexed under an id that
 *   another record holds (that one stays the message's record), and
 *   removing a record clears the id entry only when it points to that
 *   record.
 * - Log lines go to the delivery-report facility, and lines about an
 *   instance to its connector's log.
 */
#ifndef ZEK_ROUTING_DLR_H
#define ZEK_ROUTING_DLR_H

#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"
#include "model/queuetype.h"
#include "model/xlp.h"
#include "routing/dlrtype.h"
#include "store/dlrdb.h"
#include "store/storerecords.h"

ZEK_BEGIN_DECLS

/* New records and what is known of a sent message. */

/* A zeroed record with two empty typed addresses and the global
 * DLR_DELAY. */
dlr_t* dlr_create(void);

/* Copies of id and keyword (either may be NULL), everything else zero. */
dlr_messageinfo_t* dlr_messageinfo_create(const char* id, const char* keyword);
/* The same for a claimed record, which the message info now holds. */
dlr_messageinfo_t* dlr_messageinfo_create2(dlr_t* dlr, const char* id, const char* keyword);
/* For a record passed to a message centre: dlr = the record (NULL when
 * it is fake), id = its id, keyword as given; the addresses are the
 * record's, else the texts of its typed addresses, else source and dest.
 * A source of the record's goes with the type of number and numbering
 * plan the message was accepted with (DLR_MESSAGEINFO_SOURCE_TYPED). */
dlr_messageinfo_t* dlr_messageinfo_create_full(dlr_t* dlr, const char* source, const char* dest,
                                               const char* keyword);
/* From a keyword-store entry: sent_at, id = kw, keyword = kw_out, qeid_s. */
dlr_messageinfo_t* dlr_messageinfo_create_from_kwentry(const kwentry_t* entry);
/* The source of the message as the entry sent to the centre has it: its
 * SOURCEADDR with its own type of number and numbering plan (-1 where it
 * has none). An entry without source changes nothing. */
void dlr_messageinfo_take_source(dlr_messageinfo_t* mi, const QE* qe);
/* What a forwarded cancel needs: the message centre's id and the
 * addresses (each NULL when unknown). */
void dlr_messageinfo_fields(dlr_messageinfo_t* mi, const char** keyword, const char** sourceaddr,
                            const char** destaddr);
/* A new DELETE entry forwarding the cancellation of a sent message to
 * its message centre, its addresses stored through the received-direction
 * pools of cc. The source goes with the message's own type of number and
 * numbering plan when the message info has them
 * (DLR_MESSAGEINFO_SOURCE_TYPED), so that the centre sees the source it
 * was sent; else with ton and npi, and both -1 leave it empty. */
QE* connector_build_forward_delete_qe(connectorchild_t* cc, dlr_messageinfo_t* info, int ton, int npi);
/* Releases the held record, ends the queued entry when flagged, frees
 * the texts and the message info. NULL is ignored. */
void dlr_messageinfo_free(dlr_messageinfo_t* mi);

/* Creation and update. */

/* The connector's DLR_EXPIRES_STATUS when not 0, else the global one. */
int dlr_get_expires_status(const connector_t* connector);
/* 1 when a new record may be made (DLRSSIZE_REJECT negative or not yet
 * reached), else 0. */
int dlr_allow_new(void);
/* Makes, indexes and returns claimed the record of qe received on cc
 * (for a fake record: the outgoing instance) with request value; NULL
 * without DESTADDR, or when another record has the entry's id (it is in
 * use elsewhere). */
dlr_t* dlr_add0(connectorchild_t* cc, QE* qe, int value);
/* Updates the message's record with the request value, or makes it. */
void dlr_add(connectorchild_t* cc, QE* qe, int value);
/* The outgoing instance cc is about to send qe with the formatted
 * addresses given (either may be NULL): stamps the record submitted, or
 * makes a fake one. */
void dlr_setsubmitted_or_fake(connectorchild_t* cc, QE* qe, const vbuf_t* sourceaddr, const vbuf_t* destaddr);
/* Records the entry's charge and PDU count in the record's
 * ORIGINAL_CHARGE, or deletes it. */
void dlr_update_charge(connectorchild_t* cc, dlr_t* dlr, QE* qe);

/* Claims and the index. */

/* The idle record with that id, claimed; NULL when unknown, claimed or
 * marked for removal. */
dlr_t* dlr_extractbyid(const char* id);
/* dlr_extractbyid of the entry's id; NULL for reports, query responses,
 * modifications and entries without id. */
dlr_t* dlr_extractbyqe(const QE* qe);
/* Ends one claim; at the last one saves a changed record and removes a
 * marked one. NULL is ignored. */
void dlr_release(dlr_t* dlr);
/* Removes the record now, or marks it for its last release when it is
 * claimed. */
void dlr_remove(dlr_t* dlr);
/* Indexes the record and saves it when PERSISTDLRS is on: the store's
 * result, else 0; -1 when another record has its id (this one is then
 * neither indexed nor saved, and stays the caller's). */
int dlr_save(dlr_t* dlr);
/* Indexes the record under its id and keyword and in the ordered lists;
 * nothing when another record has its id. */
void dlr_cache(dlr_t* dlr);

ZEK_END_DECLS

#endif
