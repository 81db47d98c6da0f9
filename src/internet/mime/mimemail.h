/* MIME documents read into a tree of parts: mails from the SMTP server,
 * the bodies of MM7, PAP and MM1-over-mail requests, delivery status
 * notifications. The parser also collects the text of plain-text parts,
 * converted into the character set the caller wants, reads the gateway's
 * own "X-ZEK-Option-" headers into an option set, and finds parts by
 * kind, Content-ID or name.
 *
 * Conventions of this module:
 * - The parser takes a text of a given length and never reads past it;
 *   mails come from anyone, so malformed structure never fails a parse:
 *   a missing delimiter makes the rest of the text the current part's
 *   content, and multiparts nested deeper than MIME_MAXDEPTH keep the rest
 *   as a leaf. Only a text part in a character set that cannot be
 *   converted, and a mail of more than MIME_MAXPARTS parts, fail it
 *   (NULL).
 * - LF and CRLF line ends are read alike, delimiter lines included.
 * - A mail and its parts own every text, buffer and list they point to,
 *   except mimemail_t.boundary.
 * - No state shared between parses but the debug switch; a mail is used by
 *   one thread at a time.
 */
#ifndef ZEK_INTERNET_MIME_MIMEMAIL_H
#define ZEK_INTERNET_MIME_MIMEMAIL_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "internet/mime/rfc822.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* mimemail_t.mimeflags */
#define MIMEFLAG_SUBJECT 1   /* the caller wants the subject used as text */
#define MIMEFLAG_HEADERONLY 4 /* read the top-level header only */
#define MIMEFLAG_SENDER 8    /* the caller wants the sender used */
#define MIMEFLAG_GSM 16      /* target character sets of the collected text */
#define MIMEFLAG_LATIN1 32
#define MIMEFLAG_UCS2 64
#define MIMEFLAG_8BIT 128
#define MIMEFLAG_TARGETS 0xF0

/* Multiparts nested deeper than this are kept as one leaf. */
#define MIME_MAXDEPTH 32
/* The most parts of any kind (multiparts included) one mail may hold, as
 * mail servers bound them: each costs far more memory than the few bytes
 * of its delimiter. */
#define MIME_MAXPARTS 1024

typedef struct mimepart_t {
    int charset;         /* charcode of the part's text, 0 when none */
    char* content_type;  /* main value of Content-Type; NULL in a built part: choose */
    char* id;            /* Content-ID as received, angle brackets included */
    char* name;          /* "name" of Content-Type, else "filename" of Content-Disposition */
    char* related_type;  /* "type" of a multipart's Content-Type */
    char* related_start; /* "start" of a multipart's Content-Type */
    vbuf_t* body;        /* decoded content of a leaf; NULL for a multipart */
    pbuf_t* parts;       /* children of a multipart; NULL for a leaf */
    pbuf_t* headers;     /* every field as received; extra fields to write in a built part */
} mimepart_t;

typedef struct mimemail_t {
    int charset;          /* charcode of the collected text; 0 when no part set one */
    char* from;           /* main values of the top-level From and To; NULL when absent */
    char* to;
    vbuf_t subject;       /* top-level Subject, encoded words decoded */
    int mimeflags;        /* MIMEFLAG_* */
    int maxsize;          /* limit of the collected text; 0 or less: none */
    int priority;         /* 1 for X-Priority "high" or 1 */
    xlp_oh_t oh;          /* options of X-ZEK-Option- headers, MESSAGEID, REFERENCES */
    const char* boundary; /* the caller's, not used by the parser */
    vbuf_t* body;         /* the collected text, cut at maxsize */
    pbuf_t* parts;        /* the part tree; NULL when no part was stored */
    pbuf_t* headers;      /* every field of the top-level header */
    pbuf_t headerstack;   /* parse state: headers and delimiters of open parts */
    pbuf_t boundarystack;
} mimemail_t;

/* Set, and never reset, when a parse starts at log level DEBUG2; it turns
 * on the parser's extra DEBUG lines. */
extern int mimedebug;

/* Parses text (len bytes, followed by a NUL). NULL when the mail is one
 * text part in a character set no converter knows (such a part of a
 * multipart is left out, with a warning, and the rest parsed) or the text
 * holds more than MIME_MAXPARTS parts. */
mimemail_t* mime_parse(const char* text, int len, int maxsize, int mimeflags, const char* boundary);
/* mime_parse with the flags of a message type: MIMEFLAG_HEADERONLY for
 * XLP_MSGTYPE_EMAIL, else MIMEFLAG_SUBJECT and MIMEFLAG_SENDER as asked;
 * plus the target of charcode. */
mimemail_t* mime_parse2(const char* text, int len, int maxsize, int msgtype, int usesubject, int usesender,
                        const char* boundary, int charcode);
/* The target flag of a charcode: 0 -> 128, 3 -> 32, 4 -> 64, other -> 16. */
int mime_charcode2flag(int charcode);
/* Appends data, declared in charset (NULL: none), to message converted for
 * the mail's target; stores the charcode of the result in *partcharset
 * when given. 0, or -1 when the charset cannot be converted. */
int mime_append_converted(vbuf_t* message, mimemail_t* mail, const char* data, int len, const char* charset,
                          int* partcharset);

/* The SMIL part of a tree: the first application/smil leaf of the top
 * level, else one found deeper or by a name ending in ".smil" (whose type
 * then becomes application/smil); NULL when none. */
mimepart_t* mime_findsmil(pbuf_t* parts);
/* The first part, depth first, whose Content-ID (with or without its
 * angle brackets) begins the name, or whose name equals it. */
mimepart_t* mime_findpart(pbuf_t* parts, const char* name);
/* The number of leaves, a multipart/alternative counting as one. */
int mime_countnamedleafs(pbuf_t* parts);

mimemail_t* mimemail_create(void);
void mimemail_free(mimemail_t* mail);
/* A part holding copies of the texts (NULL stays NULL) and owning body;
 * the fields of headers, when given, move into the part's own list. */
mimepart_t* mimepart_create(const char* type, const char* id, const char* name, const char* start,
                            const char* starttype, vbuf_t* body, pbuf_t* headers);
/* Frees a part with its children; NULL is ignored. The release function
 * of every part list. */
void mimemail_freepart(void* part);

ZEK_END_DECLS

#endif
