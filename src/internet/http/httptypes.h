/* The records of the HTTP message layer (http.h): a request, received by
 * the server or built by a client, a response a client read, one
 * recipient's result, and the limits of what is read from a peer. Types
 * only, so that the layer's readers and the cookie jar can take them
 * without the layer's functions.
 */
#ifndef ZEK_INTERNET_HTTP_HTTPTYPES_H
#define ZEK_INTERNET_HTTP_HTTPTYPES_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"

ZEK_BEGIN_DECLS

typedef struct cookiejar_t cookiejar_t;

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

ZEK_END_DECLS

#endif
