/* The service back end of the queue-entry store: with BACKEND_QE naming a
 * SERVICE section, queued messages are not kept in the server at all but
 * stored in, fetched from and removed from that external service through
 * four JSON requests:
 *
 *   POST /qe/store      { "qe": { "retry_offset": "..", "hold_until": "..",
 *                         "<KEYWORD>": "..", ... }, "connector": ".." }
 *   POST /qe/next       { "connector": "..", "username": ".." }
 *                       answered by an object like the "qe" member above
 *   POST /qe/remove     { "qeid": "..", "connector": "..", "username": ".." }
 *   GET  /qe/queuesize?connector=<name, URL-encoded>
 *                       answered by a decimal number
 *
 * Conventions of this module:
 * - Every value of the stored object is a JSON string; an option's bytes
 *   are written one JSON code point each (0x00..0xFF), and the reader
 *   maps code points 0..255 back to bytes, so an entry comes back byte for
 *   byte. An option whose key has no keyword is named by its number in
 *   decimal.
 * - An entry fetched from the service carries QE_FLAG_FETCHED and the
 *   name of the connector it was fetched for; releasing it removes it
 *   from the service. A removal that fails is logged at ERROR and tried
 *   again before that connector's next fetch, and no entry is fetched for
 *   the connector while one is still pending, so a sent message is not
 *   fetched twice.
 * - What the back end needs of a connector instance's search (its
 *   connector, its instance and the user it asks for) comes through hooks
 *   the connector layer installs (qe_service_hooks_install). A store that
 *   could never fetch an entry back would take messages and never send
 *   them, so without those hooks the back end's init refuses the start.
 * - The back end has no shutdown, load, clean-up or export step; the
 *   server does not hold the entries in its own queues.
 */
#ifndef ZEK_STORE_QESERVICE_H
#define ZEK_STORE_QESERVICE_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "db/service.h"
#include "model/queuetype.h"
#include "store/qedb.h"

ZEK_BEGIN_DECLS

/* The service back end's table of operations. */
extern const qe_db_ops_t qe_db_service_ops;

/* What the back end needs of the connector framework (base/hooks.h). */
typedef struct qe_service_hooks_t {
    /* The connector whose work the search looks for. */
    connector_t* (*match_connector)(const qe_match_t* match);
    /* The instance that searches; the fetch is aborted when it ends. */
    connectorchild_t* (*match_instance)(const qe_match_t* match);
    /* The user the search asks for; NULL or empty for any. */
    const char* (*match_username)(const qe_match_t* match);
} qe_service_hooks_t;

/* Copies the non-empty slots; NULL empties them. */
void qe_service_hooks_install(const qe_service_hooks_t* hooks);
const qe_service_hooks_t* qe_service_get_hooks(void);

/* Chooses the table of BACKEND_TC, BACKEND_LEVELDB or BACKEND_SERVICE
 * (the service given to qe_db_use_service); any other value changes
 * nothing. Kept with the service back end, the one module that sees all
 * three tables. */
void qe_db_setbackend(backend_t backend);
/* Remembers the service and selects the service back end (start-up, main
 * thread). */
void qe_db_use_service(service_t* service);
/* The service in use; NULL before qe_db_use_service. */
service_t* qe_db_service(void);

/* The operations. */
/* 0 when entries can be fetched back (the connector layer installed its
 * hooks); -1, logged, otherwise. */
int qe_service_init(void);
/* Stores the entry for the connector; the request body is built in
 * buffer (emptied first) or in a buffer of its own for NULL. 0, or 14
 * when the service did not take it. */
int qe_service_save(connector_t* connector, QE* qe, vbuf_t* buffer);
/* The next entry for the search, or NULL (none, a failure, or a removal
 * of the connector still pending). */
QE* qe_service_next(qe_match_t* match);
/* Removes a fetched entry from the service: the request's result (0 on
 * success); a failure is retried before the connector's next fetch. */
int qe_service_remove(QE* qe);
/* Frees the entry (and so removes it from the service). */
void qe_service_release(QE* qe);
/* The service's count of entries queued for the connector; 0 when it
 * cannot be asked. */
int qe_service_queuesize(connector_t* connector);

/* Steps, for tests. */
/* Appends the stored object of the entry for connectorname to buffer. */
void qe_service_print_qe(vbuf_t* buffer, QE* qe, const char* connectorname);
/* The entry a "/qe/next" reply of len bytes describes, or NULL (not an
 * object, an empty object, unparsable). */
QE* qe_service_parse_next_reply(const char* reply, int len);
/* The decimal number a "/qe/queuesize" reply holds; 0 when none. */
int qe_service_parse_queuesize_reply(const vbuf_t* reply);
/* Removals waiting to be tried again; for tests. */
int qe_service_pending_removals(void);

ZEK_END_DECLS

#endif
