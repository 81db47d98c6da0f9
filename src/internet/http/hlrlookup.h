/* HLR look-ups over HTTP: a client asks at /hlrlookup for the network data
 * of a number (MCC, MNC, MSC); the request becomes an entry of message
 * type HLR look-up that is routed like a message to a connector able to
 * answer it, and the answer comes back as a report that hlrlookup_reply
 * hands to the waiting request through its response queue.
 *
 * Conventions of this module:
 * - A waiting request's response queue is registered in `hlrmap` under
 *   the id text of its look-up entry, guarded by `hlrlock`. The entry gets
 *   its id and the queue is registered before the entry is handed to
 *   routing; the hand-over runs without the lock, so reports never wait
 *   behind routing, and a refused hand-over removes the queue at once.
 * - Whichever side ends first removes the map entry: hlrlookup_reply when
 *   it inserts the response (under `hlrlock`, so the request cannot
 *   destroy the queue meanwhile), the request when it gives up. A report
 *   that finds no queue is dropped.
 * - The response option set passes to the request thread, which frees it.
 * - Errors are always written as the XML error document, whatever reply
 *   type was asked for; the HTTP status stays 200 unless the
 *   authorisation set 401 or 402.
 */
#ifndef ZEK_INTERNET_HTTP_HLRLOOKUP_H
#define ZEK_INTERNET_HTTP_HLRLOOKUP_H

#include "base/listtype.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "internet/http/http.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* The HLR error codes. */
typedef enum hlrlookup_error_t {
    HLRLOOKUP_UNKNOWN_SUBSCRIBER = 1,
    HLRLOOKUP_INVALID_CREDENTIALS = 2,
    HLRLOOKUP_FAILED = 3,
    HLRLOOKUP_OUT_OF_CREDITS = 4,
    HLRLOOKUP_ABSENT_SUBSCRIBER = 5,
    HLRLOOKUP_INVALID_MSISDN = 6,
    HLRLOOKUP_TIMED_OUT = 7,
    HLRLOOKUP_CALL_BARRED = 8
} hlrlookup_error_t;

/* How long a request waits for its answer: waits times wait_ms (30 of
 * 1000 ms); between two waits the instance is asked whether to stop.
 * Tests shorten it. */
typedef struct hlrlookup_tunables_t {
    int waits;
    int wait_ms;
} hlrlookup_tunables_t;
extern hlrlookup_tunables_t hlrlookup_tunables;

/* Handles one look-up at /hlrlookup; the reply type (XML or JSON) is
 * req->response_contenttype. */
void http_exec_hlrlookup(http_request_t* req);
/* Hands the report entry of a look-up (consumed in every case) to the
 * request waiting for it, found by the entry's MESSAGEIDIN. */
void hlrlookup_reply(connectorchild_t* cc, QE* qe);
/* Appends the XML error document of code to the body. */
void http_hlrlookup_set_error(http_request_t* req, int code);
/* The text of an error code; "Unknown error" for any other. */
const char* http_hlrlookup_errtext(int code);

/* The steps of a look-up, for the request and for tests. */

/* An authorised look-up at the front of the road, as every message: the
 * user's speed, its credit in "creditslookup" and the total of the
 * queues. 0, or the refusal with its error document written (out of
 * credits with status 402, any other refusal as a failed look-up). */
int hlrlookup_admit(http_request_t* req);

/* Creates the response queue of the entry with id and registers it in
 * `hlrmap`; NULL when the map is not set up or the id is taken. */
list_t* hlrlookup_register(connectorchild_t* cc, const char* id);
/* Removes the registration of id (when it is still queue's) and destroys
 * queue with anything left in it. */
void hlrlookup_unregister(list_t* queue, const char* id);
/* Waits for the response in queue (registered under id), then removes
 * the registration and destroys the queue: the response (owned by the
 * caller) or NULL when none came. ct (may be NULL) is asked whether to
 * stop after every wait that brought nothing. */
xlp_oh_t* hlrlookup_wait(connectorchild_t* cc, connectorthread_t* ct, list_t* queue, const char* id);
/* The answer to a response with STATUS status and REASON reason: 0 for
 * success, else the error code. */
int hlrlookup_outcome(int status, int reason);
/* Writes the answer of response for msisdn (the success document in the
 * request's reply type, or the error document); balance (may be NULL or
 * empty) goes into the XML success document. */
void hlrlookup_write_answer(http_request_t* req, const char* msisdn, const xlp_oh_t* response, const char* balance);

ZEK_END_DECLS

#endif
