/* The front half of the road, the same for every protocol driver: a
 * driver reads a request into an accept_fields_t and road_accept turns it
 * into a queue entry, or refuses it, by one set of rules. The driver then
 * hands the entry on (the merge of parts, connector_handle_received). The
 * session user's validity bounds, forced and valid sources, receive
 * speed, the address lists and the credit of the user are asked of
 * routing directly; the pre-split of a received request
 * (road/roadsplit.h) asks the same credit check. A session without a
 * user, or whose user is no database user, always has credit.
 *
 * The steps, in this order, each refusing with its code:
 * 1. credits of the session's user, for each entry the request becomes,
 *    in credits_column where a driver names one (the check's own code,
 *    10 or 16);
 * 2. the receive speed of the user and of the connector (waits, never
 *    refuses); a driver that asks (throttle_first) waits here before
 *    step 1, so a session without credit is slowed as much as one with;
 * 3. the total of all queues (MAXTOTALQUEUESIZE): 17;
 * 4. a new entry (connector_createqe) with the addresses rewritten and
 *    checked by the connector's rules (8 destination, 9 source, or the
 *    code of a source-address pool), then their TON and NPI (a forced
 *    source takes the connector's types, never the request's);
 * 5. the data coding (message class and charcode), the user data header
 *    and the text in the connector's charcode: 15 for a header that does
 *    not parse, 11 for an empty text on a REJECT_EMPTY connector;
 * 6. the validity period (FORCE_VP, DEFAULT_VP, the user's limits), the
 *    report request and the driver's further options;
 * 7. the BEFORE_RECEIVE plug-ins of the connector: their non-zero answer.
 *
 * Conventions of this module:
 * - The fields are the caller's and are only read; the entry is the
 *   caller's once accepted. A refused request leaves *qe NULL and frees
 *   everything made for it.
 * - A driver whose protocol answers a refusal by its cause gives an
 *   accept_refusals_t; road_accept then returns that table's answer
 *   for the cause (an entry of 0 keeps the code above). A positive answer
 *   of a plug-in is always returned as it is.
 */
#ifndef ZEK_ROAD_ROADACCEPT_H
#define ZEK_ROAD_ROADACCEPT_H

#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "model/message.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* How the octets of accept_fields_t.message may begin with a user data
 * header. */
typedef enum accept_udh_form_t {
    ACCEPT_UDH_GSM = 0,  /* a GSM header, only where udh_indicated says so */
    ACCEPT_UDH_CDMA = 1, /* a CDMA port prefix, read whenever present */
} accept_udh_form_t;

/* What a driver answers for each refusal of road_accept; 0 in an
 * entry: the code of the step (see above). */
typedef struct accept_refusals_t {
    int credit;          /* the user has no credit */
    int queues;          /* the total of all queues is exceeded */
    int source;          /* the source address is refused (9) */
    int destination;     /* the destination address is refused (8) */
    int address;         /* any other code of the address rules */
    int udh;             /* the header does not parse (15) */
    int empty;           /* empty text on a REJECT_EMPTY connector (11) */
    int plugin_negative; /* a BEFORE_RECEIVE plug-in answered below 0 */
} accept_refusals_t;

/* A received request as the driver read it. accept_fields_init gives
 * every field its unset value. */
typedef struct accept_fields_t {
    /* The receiving thread's view: the connector's flags and the clock
     * second are taken from it; NULL: read from the connector. */
    connectorthread_t* ct;
    const char* sourceaddr; /* as received; NULL or empty: none */
    const char* destaddr;   /* as received; NULL or empty: none */
    /* Non-zero: the request names no recipient by its kind (an SMS
     * delivered to a modem); without destaddr it takes the connector's
     * forced destination, or none, where another would be refused (8). */
    int recipient_optional;
    int sourceaddr_ton;     /* -1: none, for this and the three below */
    int sourceaddr_npi;
    int destaddr_ton;
    int destaddr_npi;
    int dcs;      /* data coding of the text, 0..255; -1: none */
    int charcode; /* of the text when dcs is -1; 0: unknown */
    /* The octets of the text, a header first where udh_form and
     * udh_indicated say so; such a header is kept as ORIGINAL_UDH. */
    const char* message;
    int message_len;
    int udh_form;      /* accept_udh_form_t */
    int udh_indicated; /* the request says the text begins with a header
                        * (SMPP's UDHI); one that does not parse refuses */
    /* Non-zero: the octets are stored as the entry's MESSAGE unchanged,
     * with no header, charcode or text rules (a binary MMS body). */
    int message_as_given;
    /* A header received apart from the text; udh_len 0: none. */
    const char* udh;
    int udh_len;
    int vp;          /* validity in seconds; INT_MIN: none */
    int vp_as_given; /* non-zero: vp is stored unchanged, without the
                      * connector's and user's rules (a proxied session) */
    int dlr;         /* report request bits; -1: none */
    /* Further options for the entry; NULL: none. Concatenation and port
     * keys are stored as integers, system keywords never, SMPPOPTION and
     * CUSTOM_OPTION each as one more option, any other key replaces. */
    const xlp_oh_t* options;
    const char* username; /* replaces the entry's USERNAME; NULL: kept */
    /* The user's credit column step 1 checks; NULL: its sending credits. */
    const char* credits_column;
    /* The entries the request becomes (an MMS to several recipients):
     * step 1 counts credit for each; 0: one. */
    int entries;
    int before_receive;   /* non-zero: the BEFORE_RECEIVE plug-ins run */
    int throttle_first;   /* non-zero: the receive speed is kept before
                           * the credit check, else after it */
    const accept_refusals_t* refusals; /* NULL: the codes of the steps */
} accept_fields_t;

/* Keeps the receive speed of the session: the user's, then the
 * connector's. For receivers that submit without the steps below. */
void throttle_control_cc(connectorchild_t* cc);

/* Every field unset: no addresses, types -1, dcs -1, no text, vp
 * INT_MIN, dlr -1, no options, no plug-ins, no refusal table. */
void accept_fields_init(accept_fields_t* fields);

/* Steps 1 to 3 alone (credits, speed, queues), for an input that makes
 * its entry itself: 0, or the refusal. */
int road_accept_user(connectorchild_t* cc, const accept_fields_t* fields);

/* Makes the entry of a request received on cc by the steps above: 0 with
 * the new entry in *qe, or the refusal (*qe NULL). */
int road_accept(connectorchild_t* cc, const accept_fields_t* fields, QE** qe);
/* Steps 6 and 7 alone (validity, report request, options, user name,
 * BEFORE_RECEIVE), on an entry the caller made and addressed by rules of
 * its own (each recipient's entry of an MMS), after road_accept_user
 * passed for the request: 0, or the refusal. The entry stays the
 * caller's. */
int road_accept_entry(connectorchild_t* cc, const accept_fields_t* fields, QE* qe);
/* The fields of a protocol-neutral message as the front half reads
 * them; a message with a data coding learns its charcode here. Its
 * receive speed is kept before its credit is checked. */
void road_message_fields(message_t* m, accept_fields_t* f);
/* Decides the VP a received entry keeps from the request's vp (INT_MIN
 * none): a FORCE_VP given empty removes it; a FORCE_VP of 0 or more wins;
 * else the request's, else DEFAULT_VP, within the user's bounds. Sets or
 * removes the entry's VP; 0. */
int connector_checkvp(connectorchild_t* cc, QE* qe, int vp);
/* The credit check of the session's user for npdus message parts (a
 * request that becomes several entries pays for each) in the credit
 * column named (NULL: the user's sending credits): 0, or the refusal code
 * (logged as a RECEIVE event with the user name). */
int cc_check_credits_for_pdus(connectorchild_t* cc, int npdus, const char* column);
/* The credit check of a session before a driver accepts one submission:
 * cc_check_credits_for_pdus for one part in the user's sending credits. */
int cc_check_credits(connectorchild_t* cc);
/* Step 5 alone, on an entry of the caller's (a new text for a message
 * already accepted): 0, or the refusal. */
int road_accept_text(connectorchild_t* cc, const accept_fields_t* fields, QE* qe);

ZEK_END_DECLS

#endif
