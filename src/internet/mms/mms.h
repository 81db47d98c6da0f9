/* MMS messages: the record of one MMS with its header values, body parts,
 * ids, sender and recipients, shared by the MM1, MM7, EAIF and PAP
 * interfaces and the MMS-to-mail conversion; and the binary MM1
 * encapsulation (message types 128 to 134, field codes 0x01 to 0x18):
 * decoding a PDU into a record bound to a queue entry, the readers of its
 * value forms, the writers of single fields and addresses.
 *
 * Every reader is given the bytes left in its data and never reads past
 * them: a value that would pass the end fails the PDU with status 131
 * and a text naming the field.
 *
 * A record owns every text, the three address lists with their texts and
 * the body part with its sub-parts; it does not own its queue entry. A
 * record is used by one thread at a time.
 */
#ifndef ZEK_INTERNET_MMS_MMS_H
#define ZEK_INTERNET_MMS_MMS_H

#include <stdint.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "internet/mime/mimemail.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* X-Mms-Message-Type values. */
#define MMS_M_SEND_REQ 128
#define MMS_M_SEND_CONF 129
#define MMS_M_NOTIFICATION_IND 130
#define MMS_M_NOTIFYRESP_IND 131
#define MMS_M_RETRIEVE_CONF 132
#define MMS_M_ACKNOWLEDGE_IND 133
#define MMS_M_DELIVERY_IND 134

/* The most parts one message may hold. A message with more is refused,
 * as mail servers bound the parts of a mail: a small body of empty parts
 * would otherwise grow a hundredfold when written as MIME. */
#define MMS_MAX_PARTS 1000

/* Field codes (a PDU carries them with bit 7 set). */
#define MMS_FN_BCC 0x01
#define MMS_FN_CC 0x02
#define MMS_FN_CONTENT_LOCATION 0x03
#define MMS_FN_CONTENT_TYPE 0x04
#define MMS_FN_DATE 0x05
#define MMS_FN_DELIVERY_REPORT 0x06
#define MMS_FN_DELIVERY_TIME 0x07
#define MMS_FN_EXPIRY 0x08
#define MMS_FN_FROM 0x09
#define MMS_FN_MESSAGE_CLASS 0x0A
#define MMS_FN_MESSAGE_ID 0x0B
#define MMS_FN_MESSAGE_TYPE 0x0C
#define MMS_FN_MMS_VERSION 0x0D
#define MMS_FN_MESSAGE_SIZE 0x0E
#define MMS_FN_PRIORITY 0x0F
#define MMS_FN_READ_REPLY 0x10
#define MMS_FN_REPORT_ALLOWED 0x11
#define MMS_FN_RESPONSE_STATUS 0x12
#define MMS_FN_RESPONSE_TEXT 0x13
#define MMS_FN_SENDER_VISIBILITY 0x14
#define MMS_FN_STATUS 0x15
#define MMS_FN_SUBJECT 0x16
#define MMS_FN_TO 0x17
#define MMS_FN_TRANSACTION_ID 0x18

/* X-Mms-Response-Status values the decoder reports. */
#define MMS_STATUS_OK 128
#define MMS_STATUS_UNSPECIFIED 129
#define MMS_STATUS_FORMAT_CORRUPT 131

/* Entries of the well-known media table. */
#define MMS_WELLKNOWN_MEDIA_COUNT 55

typedef struct mms_t {
    int dlr;              /* X-Mms-Delivery-Report 1 or 0; -1 not set */
    int messageclass;     /* X-Mms-Message-Class byte; 0 not set */
    int messagetype;      /* X-Mms-Message-Type byte, 128 to 134 */
    int transporttype;    /* message type of an MMS carried in a PAP envelope */
    int mmsversion;       /* X-Mms-MMS-Version byte; 0x90 in a new record */
    int priority;         /* X-Mms-Priority byte; 0x81 in a new record */
    int readreply;        /* X-Mms-Read-Reply 1 or 0; -1 not set */
    int reportallowed;    /* X-Mms-Report-Allowed 1 or 0 */
    int respstatus;       /* X-Mms-Response-Status byte; -1 not set */
    int sendervisibility; /* X-Mms-Sender-Visibility byte; -1 not set */
    int status;           /* X-Mms-Status byte; -1 not set */
    time_t date;          /* Date; -1 not set */
    int64_t messagesize;  /* X-Mms-Message-Size; -1 not set */
    char* contentlocation;
    char* from;
    char* messageid;
    char* resptext;
    char* transactionid;
    char* expirydate;
    pbuf_t* to; /* recipient addresses, owned texts */
    pbuf_t* cc;
    pbuf_t* bcc;
    mimepart_t* body; /* the message body with its decoded parts */
    QE* qe;           /* the entry the record belongs to; not owned */
    int papmajor;
    int papminor;
    char* pushid;
    char* replacepushid;
} mms_t;

/* A record with nothing set: the "not set" values above, version 1.0,
 * normal priority, empty address lists and an empty body part. */
mms_t* mms_create(void);
/* Releases the record and everything it holds; NULL is ignored. A queue
 * entry releases its MMS data with it (installed by internet_install). */
void mms_destroy(mms_t* mms);
/* Appends a copy of the first len bytes of text to an address list. */
void mms_add_name(pbuf_t* list, const char* text, int len);
/* The setters also record the value in the bound queue entry: PRIORITY
 * (0x80 low 2, 0x81 normal 0, 0x82 high 1), and HEADER fields 0x90 and
 * 0x8A with the byte. */
void mms_setpriority(mms_t* mms, int value);
void mms_setreadreply(mms_t* mms, int value);
void mms_setmessageclass(mms_t* mms, int value);

/* The name of a well-known media code (0x00 to 0x36); NULL outside. */
const char* mms_wellknown_media(int code);

/* Decoding. status receives 128 on success, 129 preset, 131 for a format
 * error, whose reason is appended to statustext (may be NULL). */
/* A new record bound to qe (may be NULL) decoded from the PDU; NULL on
 * failure. With an entry, MSGTYPE becomes 7 (MMS). */
mms_t* mms_decode(QE* qe, const unsigned char* data, int len, int* status, vbuf_t* statustext);
/* Decodes a PDU into an existing record; 0, or -1. */
int mm1_decodeto(mms_t* mms, QE* qe, const unsigned char* data, int len, int* status, vbuf_t* statustext);

/* Readers: each is given the bytes left (left) and returns the bytes it
 * consumed, or -1 when the value would pass the end. */
/* A text string up to its NUL (maxlen above 0: at most maxlen + 1 bytes
 * are looked at); a leading quote is dropped, and with a double quote the
 * trailing ones too. */
int mms_parse_string(const unsigned char* p, int left, vbuf_t* value, int maxlen);
/* A text string, or value length, character set and text; the character
 * set (4 for the plain form) goes to *charset when given. */
int mms_parse_encoded_string(const unsigned char* p, int left, vbuf_t* value, int* charset);
/* A content-type value into the part's content type, character code,
 * name, related type and start. A well-known code outside the table
 * leaves the part without content type. */
int mms_parse_contenttype(const unsigned char* p, int left, mimepart_t* part);
/* A time value (value length, 0x80 absolute or 0x81 relative, seconds),
 * always absolute: relative ones are added to now. */
int mms_decode_time(const unsigned char* p, int left, time_t now, int64_t* when);
/* A value length (0 to 30, or 31 and a uintvar), a short integer (bit 7
 * set) or a uintvar after a byte of 32 to 127; *position moves past it.
 * -1 when it would pass end. */
int64_t mms_decode_value(const unsigned char** position, const unsigned char* end);
/* n bytes (at most 8), most significant first. */
uint64_t mms_decode_multibyte(const unsigned char* bytes, int n);

/* Writers of single fields. */
/* One field: the code with bit 7 set and its value from text (of length
 * value, -1 the whole text) or the number value. A code without a writer,
 * or a value the field has no code for, writes nothing. */
void mms_encode_tag(vbuf_t* out, int code, const char* text, int64_t value);
void mms_encode_time(vbuf_t* out, int64_t seconds);
void mms_encode_relativetime(vbuf_t* out, int64_t seconds);
/* NULL text: 0x01 0x81 (insert-address). */
void mms_encode_encoded_string_value(vbuf_t* out, const char* text, int len, int charset);

/* Character sets of MMS texts, by their IANA MIBenum. */
/* The MIBenum of a charset name (case ignored), -1 for one not known. */
int mms_charset_mib(const char* name);
/* The name of a MIBenum, NULL for one not known. */
const char* mms_charset_name(int mib);
/* The MIBenum to label a text with: 106 (UTF-8) for well-formed UTF-8
 * with a byte of 0x80 or more, else 4 (ISO-8859-1, which US-ASCII is a
 * part of). */
int mms_text_mib(const void* bytes, int len);
/* Appends the text, in the character set of the MIBenum, as UTF-8; 0, or
 * -1 with nothing appended when the set is not known or the text is not
 * in it. */
int mms_text_to_utf8(const void* bytes, int len, int mib, vbuf_t* out);

/* Addresses. The type (xlp_addrtype_t) of an address and the length of
 * its part before a "/TYPE=" suffix. */
void mms_getaddrtype(const char* address, int* type, int* len);
/* From (0x09) or To (0x17) for the address, with its type suffix. */
void mms_encode_address(vbuf_t* out, int code, const char* address);
void mms_append_address(vbuf_t* out, int code, const char* address, int len, int type);
void mms_append_sourceaddr(vbuf_t* out, const char* address, int len, int type);
void mms_append_destaddr(vbuf_t* out, const char* address, int len, int type);
/* Starts a PDU in the emptied buffer: message type (-1: 128), the given
 * transaction and version fields or defaults, Date now. */
void mms_init(vbuf_t* out, int msgtype, const unsigned char* transaction, int transactionlen,
              const unsigned char* version, int versionlen);

/* Diagnostics. */
/* Prints the record to standard output, each line after indent spaces. */
void mms_dump(const mms_t* mms, int indent);
/* The PDU-log name of a field code ("BCC" ... "TRANSACTION_ID"), else
 * "UNKNOWN". */
const char* mms_getfield(int code);

ZEK_END_DECLS

#endif
