/* The HTTP/1.0 and HTTP/1.1 message layer that every HTTP user of the
 * gateway shares: the request and response records, writing and reading
 * start lines, header blocks and bodies (Content-Length, chunked coding,
 * reading to the end of the connection), content-type lines, status-line
 * texts, Basic credentials and the PDU log lines of HTTP traffic.
 *
 * Conventions of this module:
 * - It works on the connection of one connector instance at a time, on the
 *   thread that serves it, and has no state of its own.
 * - Memory taken from a peer is bounded: a request line of at most
 *   HTTP_MAX_REQUESTLINE bytes, a header block of at most
 *   http_tunables.max_headerblock bytes, a body of at most
 *   http_tunables.max_body bytes in either direction. A request over a
 *   limit is answered with 400 or 413 and the connection closed; a
 *   response over one is a read error (HTTP_READ_TOOLARGE).
 * - A request body comes with Content-Length or chunked coding (which wins
 *   over a length); a GET's body is read and dropped, so it is never taken
 *   for the next request. A negative or unreadable length gets 400.
 * - Passwords never reach a log: Authorization values, Basic passwords and
 *   PASSWORD parameters are written as "****" in log and PDU lines.
 * - Heads are assembled in one buffer and written with one write; bodies
 *   are read straight into `data`.
 */
#ifndef ZEK_INTERNET_HTTP_HTTP_H
#define ZEK_INTERNET_HTTP_HTTP_H

#include "base/io.h"
#include "base/pbuf.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "internet/http/cookie.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Longest request line the server reads. */
#define HTTP_MAX_REQUESTLINE 4094
/* Read results beyond those of base/io.h: the peer sent more than a limit. */
#define HTTP_READ_TOOLARGE (-3)
/* The peer's chunked coding or length was unreadable. */
#define HTTP_READ_BADFRAMING (-4)

/* The limits of this module that tests lower. */
typedef struct http_tunables_t {
    int max_headerblock; /* bytes of one header block (65536) */
    int max_body;        /* bytes of one body (16 MiB) */
} http_tunables_t;
extern http_tunables_t http_tunables;

typedef enum http_method_t {
    HTTP_METHOD_UNKNOWN = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_POST = 2,
    HTTP_METHOD_HEAD = 3
} http_method_t;

typedef enum http_encoding_t { HTTP_ENCODING_NONE = 0, HTTP_ENCODING_CHUNKED = 1 } http_encoding_t;

typedef enum http_contenttype_t {
    HTTP_CONTENTTYPE_NONE = -1,
    HTTP_CONTENTTYPE_HTML = 0,
    HTTP_CONTENTTYPE_TEXT = 1,
    HTTP_CONTENTTYPE_MM1 = 2,
    HTTP_CONTENTTYPE_MM1_DELIVERY = 3,
    HTTP_CONTENTTYPE_EAIF = 4,
    HTTP_CONTENTTYPE_MM7 = 5,
    HTTP_CONTENTTYPE_PAP = 6,
    HTTP_CONTENTTYPE_FORMURLENCODED = 7,
    HTTP_CONTENTTYPE_SOAP = 8,
    HTTP_CONTENTTYPE_JSON = 9,
    HTTP_CONTENTTYPE_XML = 10,
    HTTP_CONTENTTYPE_MM1_MESSAGE = 11
} http_contenttype_t;

typedef enum http_status_t {
    HTTP_STATUS_100_CONTINUE = 100,
    HTTP_STATUS_200_OK = 200,
    HTTP_STATUS_202_ACCEPTED = 202,
    HTTP_STATUS_204_NOCONTENT = 204,
    HTTP_STATUS_400_BADREQUEST = 400,
    HTTP_STATUS_401_UNAUTHORIZED = 401,
    HTTP_STATUS_402_PAYMENTREQUIRED = 402,
    HTTP_STATUS_403_FORBIDDEN = 403,
    HTTP_STATUS_404_NOTFOUND = 404,
    HTTP_STATUS_406_NOTACCEPTABLE = 406,
    HTTP_STATUS_408_REQUESTTIMEOUT = 408,
    HTTP_STATUS_413_PAYLOADTOOLARGE = 413,
    HTTP_STATUS_500_INTERNALSERVERERROR = 500,
    HTTP_STATUS_501_NOTIMPLEMENTED = 501,
    HTTP_STATUS_503_SERVERBUSY = 503
} http_status_t;

typedef struct connectorthread_t connectorthread_t;

/* One request: received by the server (the response is built in the same
 * record) or built by a client for sending. */
typedef struct http_request_t {
    int charset;               /* of the body; -1 not given; 32 for JSON */
    int contentlength;         /* as received; after the body is read, the bytes read */
    int forceclose;            /* close the connection after the response */
    int nmethod;               /* http_method_t */
    int protocol;              /* 10 or 11 */
    int request_contenttype;   /* http_contenttype_t */
    int response_contenttype;  /* http_contenttype_t */
    int status;                /* of the response */
    int transferencoding;      /* http_encoding_t */
    int willkeepalive;         /* a response was written without "Connection: close" */
    int wwwprompt;             /* a 401 carries a Basic challenge */
    char* authpassword;        /* from a received Basic Authorization */
    char* authusername;
    char* method;              /* a received method word other than GET, POST, HEAD */
    char* remote_host;         /* X-Forwarded-For */
    char* remote_port;         /* X-Forwarded-SourcePort */
    char* soapaction;
    char* statusline;          /* reason text in place of the table's */
    pbuf_t* headers;           /* rfc822_headerfield_t received */
    pbuf_t* response_parts;    /* http_response_part_t */
    vbuf_t* auth;              /* "Authorization:" lines of an outgoing request; may be NULL */
    vbuf_t* data;              /* the body */
    vbuf_t* request_headers;   /* extra header lines, each ending in CR LF */
    vbuf_t host;
    vbuf_t statustext;         /* the response body the server writes */
    vbuf_t url;                /* path with query */
    connectorchild_t* cc;
    connectorthread_t* ct;
    cookiejar_t* jar;          /* server side: cookies received; owned */
    char* username;            /* the authorised user; owned */
} http_request_t;

/* One response read by a client. */
typedef struct http_response_t {
    int forceclose;
    int protocol;    /* 10 or 11 */
    int status;      /* the code; -1 no status line; else a negative read error */
    int encoding;    /* http_encoding_t */
    vbuf_t* data;    /* the body, owned */
    pbuf_t* headers; /* rfc822_headerfield_t, owned */
    cookiejar_t* jar; /* the caller's; not owned */
    vbuf_t id;
    vbuf_t hlrstatus;
    vbuf_t imsi;
    vbuf_t mcc;
    vbuf_t mnc;
    vbuf_t msc;
} http_response_t;

/* One recipient's result of a multi-recipient reply. */
typedef struct http_response_part_t {
    int status;
    vbuf_t id;
    vbuf_t text;
} http_response_part_t;

/* Records. */
http_request_t* http_request_create(void);
void http_request_free(http_request_t* req);
http_response_t* http_response_create(void);
/* Frees what the response owns and the record; NULL is ignored. */
void http_response_destroy(http_response_t* res);
http_response_part_t* http_response_part_create(void);
void http_response_part_free(void* part);

/* Small operations. */
/* The content-type line of type; with encoding given, a type that is not
 * sent chunked on a kept-alive connection sets *encoding to 0. */
void http_add_contenttype(vbuf_t* buf, int type, int* encoding);
void http_append_statusline(const http_request_t* req, vbuf_t* buf);
void http_request_append_method(const http_request_t* req, vbuf_t* buf);

/* Client side. */
/* The host and path of url, or without url of the connector's address. */
void http_request_set_url(http_request_t* req, const url_t* url, const connector_t* connector);
void http_request_set_auth(http_request_t* req, const connector_t* connector, const url_t* url);
void http_genauth_basic(http_request_t* req, const connector_t* connector, const url_t* url);
/* "Authorization: Basic ..." when both are given. */
void http_addauth_basic(vbuf_t* buf, const char* username, const char* password);
/* The entry's HTTP_HEADERS lines that are "Name: value" with a token name,
 * no control bytes in the value, and no field this layer writes itself;
 * others are dropped with a WARNING. */
void http_request_add_qe_headers(http_request_t* req, QE* qe);
/* -1 without connection; else the write result (negative on failure). */
int http_send_request(http_request_t* req, IoData* FD, int forceclose, cookiejar_t* jar);
/* Never NULL; a negative status on failure. */
http_response_t* http_read_reqresponse(connectorchild_t* cc, IoData* FD, const deadline_t* deadline,
                                       cookiejar_t* jar);
http_response_t* http_read_reqresponse_cc(connectorchild_t* cc, IoData* FD, const deadline_t* deadline,
                                          cookiejar_t* jar);
void http_logpdu_response(connectorchild_t* cc, const http_response_t* res);

/* Server side. */
/* The next request line of the instance's connection, or NULL (closed,
 * idle too long, empty or over-long line); *timeout = 1 when it gave up
 * because of a time-out. */
http_request_t* http_read_requestline(connectorchild_t* cc, int* timeout);
/* 0, or -1 after an error response has been sent (the caller closes). */
int http_read_headers(http_request_t* req, const deadline_t* deadline);
/* Reads the body as framed; 0, or -1 after a 400, 408 or 413 response
 * has been sent (the caller closes): a body that is not whole (cut by the
 * deadline or the client's close) is refused, never handed on. */
int http_readbody(http_request_t* req, const deadline_t* deadline, IoData* FD);
int http_send_response(http_request_t* req);
int http_send_response_fb(http_request_t* req, BUFF* fb);
int http_basic_header_fb(http_request_t* req, BUFF* fb);
int http_err_notimplemented(http_request_t* req);
int http_err_badrequest(http_request_t* req, const char* msg);
void http_pdudump(connectorchild_t* cc, http_request_t* req, int incoming, int isreply);

/* Log text of an Authorization value or form text: passwords as "****". */
void http_append_masked(vbuf_t* out, const char* text, int len);

ZEK_END_DECLS

#endif
