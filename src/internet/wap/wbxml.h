/* WAP push documents written as XML (Service Indication, Service Loading,
 * client provisioning and the older browser settings) compiled into WSP
 * Push PDUs with a WBXML body: the token tables of the four document
 * types, the XML reader that turns a document into a small element tree,
 * the tokeniser and the PDU head around it. A provisioning document also
 * gets the MAC that proves it comes from this gateway, keyed with the
 * installation's provisioning PIN (WAP_PROV_PIN).
 *
 * Conventions of this module:
 * - wsp_init builds the tables once at start-up, wsp_shutdown releases
 *   them at clean-up; in between they are only read, from any thread,
 *   without a lock.
 * - A push (wsp_t) and its tree belong to the one thread that compiles it.
 * - Outside XML is read without the network, without loading any DTD or
 *   external entity; a tree deeper than WSP_TREE_MAXDEPTH is refused.
 * - Elements and attributes a table does not know are left out silently.
 */
#ifndef ZEK_INTERNET_WAP_WBXML_H
#define ZEK_INTERNET_WAP_WBXML_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* The deepest element tree read from XML. */
#define WSP_TREE_MAXDEPTH 64

/* Well-known WSP content-type codes of a push. 0 and 1 mean the type is
 * in the push's contenttype text. */
typedef enum wsp_ct_t {
    WSP_CT_ANY = 0,
    WSP_CT_TEXT_HTML = 2,
    WSP_CT_TEXT_PLAIN = 3,
    WSP_CT_MULTIPART_MIXED = 12,
    WSP_CT_IMAGE_GIF = 29,
    WSP_CT_IMAGE_JPG = 30,
    WSP_CT_IMAGE_TIFF = 31,
    WSP_CT_IMAGE_PNG = 32,
    WSP_CT_APPL_XML = 39,
    WSP_CT_TEXT_XML = 40,
    WSP_CT_TEXT_SI = 45,
    WSP_CT_APPL_SIC = 46,
    WSP_CT_TEXT_SL = 47,
    WSP_CT_APPL_SLC = 48,
    WSP_CT_APPL_MULTIPART_RELATED = 51,
    WSP_CT_APPL_WAP_WBXML = 54, /* application/vnd.wap.connectivity-wbxml */
    WSP_CT_APPL_MMS = 62,
    /* A push read from outside may name any other code up to this one;
     * the type holds them all. */
    WSP_CT_CODE_MAX = 0x7FFFFFFF
} wsp_ct_t;

/* The token of a table entry: the byte in bits 0 to 7, the code page in
 * bits 16 and up. */
#define WBXML_TOKEN_BYTE(t) ((t) & 0xFF)
#define WBXML_TOKEN_PAGE(t) ((t) >> 16)

/* Attribute start flag: the value is a date written as OPAQUE. */
#define WBXML_ATTR_DATE 1

/* A tag or an attribute value. */
typedef struct wbxml_token_t {
    int token;
    vbuf_t name; /* tag name or value text */
} wbxml_token_t;

/* An attribute start. */
typedef struct wbxml_attribute_token_t {
    int token;
    int flags;     /* WBXML_ATTR_* */
    vbuf_t name;   /* attribute name */
    vbuf_t prefix; /* start of the value the token stands for; may be empty */
} wbxml_attribute_token_t;

/* The tokens of one document type, in the order they decide ties. */
typedef struct wbxml_symboltable_t {
    int publicid;       /* WBXML public identifier number */
    const char* name;   /* the key the table is found by */
    pbuf_t* tagnames;   /* of wbxml_token_t */
    pbuf_t* attributes; /* of wbxml_attribute_token_t */
    pbuf_t* values;     /* of wbxml_token_t */
} wbxml_symboltable_t;

/* One element of a document; a nameless node is text (body). */
typedef struct node_t {
    vbuf_t name;
    pbuf_t* attributes; /* of attribute_t; NULL when none */
    pbuf_t* children;   /* of node_t; NULL when none */
    vbuf_t body;
} node_t;

typedef struct attribute_t {
    vbuf_t name;
    vbuf_t value;
} attribute_t;

/* One push. */
typedef struct wsp_t {
    unsigned char transactionid;
    unsigned char pdutype;
    wsp_ct_t wellknown_contenttype;
    vbuf_t contenttype;        /* the content type as text */
    vbuf_t contenttype_params; /* encoded content-type parameters */
    vbuf_t headers;            /* encoded WSP headers */
    vbuf_t publicid;           /* the document's public identifier */
    int publicid_token;        /* number to write; 0: the table's */
    int charset;
    node_t* tree; /* the document's root element; owned */
} wsp_t;

/* Builds the four tables; once, at start-up. */
void wsp_init(void);
/* Releases the tables; at clean-up. */
void wsp_shutdown(void);
/* The table whose key is exactly name; NULL for NULL or none. */
wbxml_symboltable_t* wbxml_findtable(const char* name);

/* A zeroed push with empty buffers. */
wsp_t* wsp_create(void);
/* Releases the push and its tree; NULL is ignored. */
void wsp_free(wsp_t* wsp);
/* Releases a node and its whole subtree; NULL is ignored. */
void node_free(node_t* node);
/* Releases an attribute; NULL is ignored. */
void attribute_free(attribute_t* attribute);

/* A new push holding the tree, public identifier and content type of the
 * XML document in xml; NULL when it cannot be parsed, has no root
 * element, is too deep or expands an entity without bound. */
wsp_t* wsp_parsexml(const vbuf_t* xml);

/* Appends the WBXML document of the push's tree; nothing without a tree
 * or a table for the push. */
void wbxml_compile(const wsp_t* wsp, vbuf_t* out);
/* Appends the WSP Push PDU of the push; a provisioning push is signed
 * with WAP_PROV_PIN. 0 when written; -1 when nothing was written (a NULL
 * argument, or a provisioning push without the PIN set, which is logged
 * as an ERROR). */
int wsp_compile(const wsp_t* wsp, vbuf_t* out);
/* As wsp_compile, with the provisioning PIN given (NULL or empty: none). */
int wsp_compile2(const wsp_t* wsp, vbuf_t* out, const char* pin);

/* Reading pushes back. Every read stays inside the bytes given: a
 * uintvar, string or token that would pass their end fails the read, and
 * so does an element tree deeper than WSP_TREE_MAXDEPTH. */

/* The state of one read. */
typedef struct wsp_parseinfo_t {
    int charset;                /* the document's character set number */
    int tagspace;               /* current tag code page */
    int attribspace;            /* current attribute code page */
    wsp_t* wsp;                 /* the push being filled */
    wbxml_symboltable_t* table; /* the table in use */
    vbuf_t stringtable;         /* the document's string table */
} wsp_parseinfo_t;

/* A new push read from a WSP Push PDU; NULL for a PDU of 1 byte or less,
 * another PDU type or any read failure. */
wsp_t* wsp_parse(const vbuf_t* pdu);
/* Reads the head and the document (the len bytes after the PDU type)
 * into info->wsp; *result 0 on success, -1 on failure, also returned. */
int wsp_parse_wappush(wsp_parseinfo_t* info, const unsigned char* data, int len, int* result);
/* One WSP field value at pos (len bytes there): a number into *integer
 * (-1 when none), or bytes into text (may be NULL); with as_integer a
 * short length's bytes are read as a big-endian number. The bytes
 * consumed, -1 when the value passes the end. */
int wsp_parse_fieldvalue(const unsigned char* pos, int len, long* integer, vbuf_t* text, int as_integer);
/* The WBXML document of len bytes; *result 0 or -1, also returned. */
int wbxml_parse(wsp_parseinfo_t* info, const unsigned char* data, int len, int* result);
/* One element with its subtree at pos into *node; *result 0 or -1. The
 * bytes consumed (0 on failure). */
int wbxml_parse_tags(wsp_parseinfo_t* info, const unsigned char* pos, int len, node_t** node, int* result);
/* An inline string (after STR_I) appended to text: the bytes consumed
 * with its NUL, -1 without a NUL inside len. */
int wbxml_parse_inlinestr(vbuf_t* text, const unsigned char* pos, int len);
/* OPAQUE data (after the OPAQUE token) appended to text as it is: the
 * bytes consumed (length and data), -1 when they pass len. */
int wbxml_parse_opaque(vbuf_t* text, const unsigned char* pos, int len);
/* Token look-ups by code: a tag or attribute start matches on byte and
 * page, a value on byte and page 0. NULL (and a WARNING) when none. */
const char* wbxml_findtagname(const wbxml_symboltable_t* table, int page, int code);
const wbxml_attribute_token_t* wbxml_findattrib(const wbxml_symboltable_t* table, int page, int code);
const char* wbxml_findvalue(const wbxml_symboltable_t* table, int code);
/* The tree as an XML document, names, values and bodies escaped. */
void wsp_dump(const wsp_t* wsp, vbuf_t* out);
/* One element with its subtree. */
void node_dump(const node_t* node, vbuf_t* out);

/* Content-type text for a well-known code; "*" "/" "*" for others. */
const char* wsp_getcontenttype(int code);
/* Name of a WBXML public identifier number; "unknown" for others. */
const char* wap_publicid_find(int publicid);

ZEK_END_DECLS

#endif
