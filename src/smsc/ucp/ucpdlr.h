/* UCP/EMI delivery notifications (operation 53) both ways, and the
 * error-code maps between SMPP and UCP: a report entry leaves as 53 with
 * Dst, Rsn, DSCTS and a notification text (plain, or the ACISIONMODE
 * templates); a received 53 becomes a report for the report matching.
 *
 * Conventions of this module:
 * - The global maps (network errors, message errors, error texts) and the
 *   templates are built aside and published whole through atomic
 *   pointers: a reload may build one while instances read the published
 *   one. A replaced map is kept until ucp_cleanup, at program end, since
 *   a reader may still hold it.
 * - A connector's maps live with the connector object and go with
 *   ucp_cleanup_connector.
 * - Times in DSCTS and SCTS are local DDMMYYhhmmss texts; the report
 *   time never precedes the submission's time stamp (compared as times).
 */
#ifndef ZEK_SMSC_UCP_UCPDLR_H
#define ZEK_SMSC_UCP_UCPDLR_H

#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "smsc/ucp/ucp.h"

ZEK_BEGIN_DECLS

/* The keys of a template part. */
typedef enum acision_key_t {
    ACISION_NONE = 0,
    ACISION_MOAD = 1,
    ACISION_MRAD = 2,
    ACISION_MERR = 3,
    ACISION_MERS = 4,
    ACISION_MSCTS = 5,
    ACISION_MADD4 = 6,
    ACISION_MADT2 = 7,
} acision_key_t;

/* One part of a template: its text (may be NULL), then its key's value. */
typedef struct acision_msgpart_t {
    char* text;
    acision_key_t key;
} acision_msgpart_t;

/* The MERR of an expired message. */
#define UCP_MERR_VP_EXCEEDED 65283
#define UCP_MERR_REJECTED 65535

/* Building operation 53 of a report entry's part; 0. */
int ucp_op_delivery_notification(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op);
/* Appends the notification text in hex. */
void ucp_format_dlr_amsg(connectorchild_t* cc, vbuf_t* out, const char* source, const char* dest, const char* msgid,
                         int status, int merr, time_t when);
/* Parses a template text into a new part list of *count parts (free with
 * acision_parts_free). */
acision_msgpart_t* acision_parse_msg(const char* text, int* count);
void acision_parts_free(acision_msgpart_t* parts, int count);

/* A received 53 into a report for the matching: 0 handled (matched or
 * not), -1 the report's queue is full (the centre sends it again). */
int ucp_handle_dlr(connectorchild_t* cc, const ucp_op_t* op);

/* Maps. */
/* For every UCP connector at creation: the connector's SMPP status to EC
 * map (built-in rows, once per connector object), and the global error
 * text map from merr_file when it does not exist yet. */
void ucp_load_maps(connector_t* connector, const char* merr_file);
/* Once per process: the templates of ACISIONMODE from the four texts
 * (NULL or empty: the default parts), and the global message error map
 * (built-in rows, then esme_file when given). */
void ucp_init_templates(const char* delivered, const char* buffered, const char* deleted, const char* failed);
void ucp_init_message_map(const char* esme_file);
/* Once per process: the global network error map (built-in rows when
 * proxies is non-zero, that is some active connector has proxy partners,
 * then nec_file when given). */
void ucp_populate_network_tree(const char* nec_file, int proxies);
/* The connector keys' files: 0, or -1 when the file cannot be read. */
int ucp_read_esme_to_ec_map(connector_t* connector, const char* filename);
int ucp_read_smpp_nec_to_ucp_map(connector_t* connector, const char* filename);
/* connector NULL: the global map. */
int ucp_read_merr_to_mers_map(connector_t* connector, const char* filename);
/* Look-ups: 1 with RSN and MERR, else 0 and the outputs untouched. */
int ucp_from_network_error(connectorchild_t* cc, int code, int* rsn, int* merr);
int ucp_from_message_error(int code, int* rsn, int* merr);
/* Appends the error text of merr (global map, connector map, built-in
 * table; nothing when unknown). */
void append_mers(connectorchild_t* cc, vbuf_t* out, int merr);
/* Frees the connector's maps. */
void ucp_cleanup_connector(connector_t* connector);
/* Frees the global maps and templates (program end). */
void ucp_maps_cleanup(void);
/* Frees the global error-code maps and notification templates and
 * closes the SMSC time-stamp store the driver answers submissions with.
 * 0. */
int ucp_cleanup(void);

ZEK_END_DECLS

#endif
