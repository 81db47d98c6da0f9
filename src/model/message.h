/* message_t: a message in a form that does not depend on any protocol.
 * Drivers that do not build queue entries themselves hand one to the
 * connector framework on receipt, and the framework fills one from a
 * queued entry for drivers that encode from it (loadable drivers, HTTP,
 * mail). It lives beside QE because both the connector framework and the
 * extensions read and write it.
 *
 * address_t: one address as received (`orig`) and as used (`formatted`),
 * for mail senders and recipients and MMS recipients.
 *
 * Conventions of this module:
 * - Integers that a protocol may leave out start unset: -1 for the ports,
 *   the concatenation fields and the address types, 0x80000000 (INT_MIN)
 *   for the validity period; every other number starts at 0.
 * - The message owns its buffers, `id`, `receipt`, `itemid`, the option
 *   holder `oh` and the PDU array `pdus` (whose elements the array's own
 *   release function frees). It never owns `qe` or `mmsbody`, which
 *   belong to the entry and outlive the message.
 */
#ifndef ZEK_MODEL_MESSAGE_H
#define ZEK_MODEL_MESSAGE_H

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

typedef struct message_t {
    char* id;            /* the entry's id text; owned, NULL when none */
    int charcode;        /* of `message`; 0 unknown */
    int concatsmsmax;    /* -1: none */
    int concatsmsref;    /* -1: none */
    int concatsmsseq;    /* -1: none */
    int dcs;             /* data coding received or to send; 0 none */
    int destaddr_npi;    /* -1: none */
    int destaddr_ton;    /* -1: none */
    int destport;        /* -1: none */
    int dlr;             /* report request; 0 none */
    int flags;           /* record flags */
    int len;             /* length of the text to send in `message` */
    int messagetype;     /* xlp_msgtype_t */
    int msgclass;        /* 0 to 3; -1: none */
    int protocolid;
    int sourceaddr_npi;  /* -1: none */
    int sourceaddr_ton;  /* -1: none */
    int sourceport;      /* -1: none */
    int status;          /* XLP status; 0 not set */
    int udhlen;          /* length of `udh` */
    int vp;              /* as the entry's VP; INT_MIN: none */
    time_t deltime;      /* deferred delivery time; 0 none */
    char* receipt;       /* receipt text of a driver or service; owned */
    char* itemid;        /* item id of a service; owned */
    QE* qe;              /* the entry it was unpacked from; not owned */
    xlp_oh_t oh;         /* further options */
    pbuf_t* pdus;        /* qepdu_t* when the entry was split; NULL else */
    void* mmsbody;       /* the body part of an MMS; not owned */
    vbuf_t sourceaddr;
    vbuf_t destaddr;
    vbuf_t message;
    vbuf_t udh;
    vbuf_t keyword;
    vbuf_t messageid_in;
    vbuf_t username;
} message_t;

/* An empty message with every field at its unset value. */
message_t* message_create(void);
/* Releases what the message owns, not the record itself, and leaves every
 * owned field empty; `qe` and `mmsbody` are not touched. NULL is ignored. */
void message_destroy(message_t* message);
/* message_destroy and the record; the release function of message lists. */
void message_free(message_t* message);

typedef struct address_t {
    int msgtype;      /* message type the address is formatted for; -1 not decided */
    int addrtype;     /* xlp_addrtype_t: -1 none, 1 phone, 2 IPv4, 3 IPv6, 4 mail */
    int dlr;          /* a mail recipient's NOTIFY: 0 NEVER, 1 another; -1 none */
    vbuf_t orig;      /* as received */
    vbuf_t formatted; /* as used */
} address_t;

address_t* address_create(void);
/* Frees both buffers and the record; NULL is ignored. */
void address_free(address_t* address);

ZEK_END_DECLS

#endif
