/* message_t: a message in a form that does not depend on any protocol.
 * Drivers that do not build queue entries themselves hand one to the
 * connector framework on receipt, and the framework fills one from a
 * queued entry for drivers that encode from it (loadable drivers, HTTP,
 * mail). It lives beside QE because both the connector framework and the
 * extensions read and write it.
 *
 * Conventions of this module:
 * - Integers that a protocol may leave out start unset: -1 for the ports,
 *   the concatenation fields, the address types and the message class,
 *   INT_MIN for the validity period; every other number starts at 0.
 * - The message owns its buffers, `id`, the option holder `oh` and the
 *   PDU array `pdus` (whose elements the array's own release function
 *   frees). It never owns `qe` or `mmsbody`, which belong to the entry.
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
    int len;             /* length of the text to send in `message` */
    int messagetype;     /* xlp_msgtype_t */
    int msgclass;        /* -1: none */
    int protocolid;
    int sourceaddr_npi;  /* -1: none */
    int sourceaddr_ton;  /* -1: none */
    int sourceport;      /* -1: none */
    int status;          /* XLP status */
    int vp;              /* seconds; INT_MIN: none */
    time_t deltime;      /* deferred delivery time; 0 none */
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
/* Releases the message and what it owns; NULL is ignored. */
void message_free(message_t* message);

ZEK_END_DECLS

#endif
