/* The request formats of outgoing HTTP connectors: how one queued message
 * (or a keyword batch) becomes an HTTP request for each kind of interface
 * a connector may talk to. The keyword form speaks the gateway's own
 * keyword names; the JSON form one object; the URL template form fills
 * variables into the connector's path; Mobileway a text body of sections;
 * Swapcom query parameters; a batch one XML document of its messages.
 *
 * Conventions of this module:
 * - The builders that take a message_t work on it alone, so they can be
 *   run on any message; the ones that take an instance and an entry
 *   unpack it first and return the unpack status when that fails.
 * - Credentials of the connector (USERNAME, PASSWORD) go only to the
 *   connector's configured address: a message with its own URL (which the
 *   submitter picks) carries only the credentials written in that URL.
 * - Every value a message or a setting brings is encoded for the place it
 *   goes (URL encoding, XML escaping, JSON escaping), so no value can add
 *   a parameter, an element or a member.
 */
#ifndef ZEK_INTERNET_HTTP_HTTPFORMAT_H
#define ZEK_INTERNET_HTTP_HTTPFORMAT_H

#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "internet/http/http.h"
#include "model/message.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The states of the URL template reader. */
typedef enum http_url_state_t {
    STATE_COPY = 0,
    STATE_ESCAPE = 1,
    STATE_READ_VARIABLE = 2,
    STATE_READ_ENCODING = 3
} http_url_state_t;

/* Template encoding flags. */
#define HTTP_DYNAMIC_UTF8 1
#define HTTP_DYNAMIC_HEX 2

/* The context of one XML batch. */
typedef struct arcorinfo_t {
    connectorchild_t* cc;
    vbuf_t vbuf;   /* the XML text */
    struct tm tm;  /* the worker's current time, local */
} arcorinfo_t;

/* Keyword-parameter form. http_gendata_xlp_all: POST form body for the
 * operations 2 and 3, else GET with the parameters after "?"; 0 or the
 * unpack status. http_gendata_xlp: the parameters of message, each
 * followed by sep; info gives the credentials (NULL: none). */
int http_gendata_xlp_all(int smscop, http_request_t* req, connectorthread_t* ct, QE* qe);
int http_gendata_xlp(vbuf_t* buf, const char* sep, int seplen, const connectorinfo_t* info,
                     const message_t* message);
/* keyword=value and sep, unless value is defvalue or INT_MIN. */
void http_appendnondefault(vbuf_t* buf, const char* keyword, int value, const char* sep, int seplen, int defvalue);
/* key, then the URL-encoded value, then "&"; nothing for an empty value. */
void http_append(vbuf_t* buf, const char* key, const vbuf_t* value);

/* JSON form: a POST with one object as body; 0 or the unpack status. */
int http_gendata_json(http_request_t* req, connectorthread_t* ct, QE* qe);
/* The object of message; credentials from info when given. */
void http_json_body(vbuf_t* body, const message_t* message, const connectorinfo_t* info);
/* Members: `, "name": "value"` (the first without the comma). */
void vbuf_append_json_string(vbuf_t* b, const char* name, const char* value, int len);
void vbuf_append_json_vbuf(vbuf_t* b, const char* name, const vbuf_t* value);
void vbuf_append_json_vbuf_hex(vbuf_t* b, const char* name, const vbuf_t* value);
/* The value written unchanged: text that is JSON string content already
 * (the output conversion of JSON connectors makes UTF-8 text so). */
void vbuf_append_json_vbuf_opaque(vbuf_t* b, const char* name, const vbuf_t* value);
void vbuf_append_json_int(vbuf_t* b, const char* name, int value);
void vbuf_append_json_int_if_larger_than(vbuf_t* b, const char* name, int value, int limit);

/* URL template form: the request's path read as a template; 0 or the
 * unpack status. */
int http_gendata_dynamic(http_request_t* req, connectorthread_t* ct, QE* qe);
/* The template filled from message into out (cc only for logging). */
void http_dynamic_fill(connectorchild_t* cc, const char* tmpl, const message_t* message, vbuf_t* out);
/* Adds the flag of one encoding word. */
void http_dynamic_update_flags(connectorchild_t* cc, const vbuf_t* word, int* flags);
/* Appends the variable named name of message. */
void http_dynamic_copy_option(connectorchild_t* cc, vbuf_t* out, const vbuf_t* name, const message_t* message,
                              int flags);
void http_dynamic_append_string(vbuf_t* out, const char* value, int len, int charcode, int flags);
void http_dynamic_append_vbuf(vbuf_t* out, const vbuf_t* value, int charcode, int flags);

/* Mobileway text body; destaddr as prepared for sending. */
int http_gendata_mobileway(vbuf_t* body, connectorchild_t* cc, QE* qe, const vbuf_t* destaddr);
/* Swapcom query appended to url (which holds the path). */
int http_gendata_swapcom(vbuf_t* url, connectorchild_t* cc, QE* qe, const vbuf_t* sourceaddr,
                         const vbuf_t* destaddr);

/* The batch request: builds and writes it for the messages (message_t*)
 * in order; 0, 13 when the write failed. */
int http_send_arcor(connectorthread_t* ct, pbuf_t* messages, cookiejar_t* jar, const char* requestid);
/* Builds the batch request into req without writing it. */
void http_build_arcor(http_request_t* req, connectorchild_t* cc, pbuf_t* messages, const char* requestid,
                      const struct tm* now);
void arcor_appendmsg(arcorinfo_t* info, const message_t* message);

ZEK_END_DECLS

#endif
