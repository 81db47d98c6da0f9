/* The GSM modem driver: a connector with PROTOCOL GSM sends and receives
 * SMS through a GSM modem or phone speaking the AT commands of GSM 07.05
 * in PDU mode, on a serial line (MODEM, opened and locked by
 * smsc/modem/modem.h) or behind TCP (ADDRESS, connected by the
 * framework). One worker thread per instance does everything: it
 * prepares the modem, polls it for received messages every POLLRECEIVE
 * seconds and sends the queued entries; the TPDUs are coded by
 * smsc/gsm.h.
 *
 * Conventions of this module:
 * - Every AT command ends with CR; each result read has its own deadline
 *   (gsm_tunables). The modem's unsolicited lines (RING, CONNECTED,
 *   "+CMTI:", "^...") are skipped while a result is awaited.
 * - Only hexadecimal PDU text is ever written after AT+CMGS: a PDU that
 *   would carry anything else is refused, so no message field can end
 *   the command and start another.
 * - While the server's queues are full, a poll lists and deletes
 *   nothing: the messages wait in the modem.
 * - A received message takes the receive front half of every driver
 *   (road_accept: credit, speed, queues, address rules and lists,
 *   text, validity, BEFORE_RECEIVE), then the merge or the road. It is
 *   deleted from the modem once taken or refused for good; one refused
 *   for now (queues full, the target's queue refused it, no message id)
 *   stays there to be read again at the next poll.
 * - The line's references are taken and given back under the IoData's
 *   lock; no other lock is held.
 */
#ifndef ZEK_SMSC_MODEM_GSMMODEM_H
#define ZEK_SMSC_MODEM_GSMMODEM_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"

ZEK_BEGIN_DECLS

/* At most this many listed messages are taken per poll. */
#define GSM_MAX_LISTED 100
/* Room of a raw line read from the modem. */
#define GSM_LINE_SIZE 2048

/* The deadlines of the AT dialogue, in milliseconds; tests shorten them. */
typedef struct gsm_tunables_t {
    int result_ms; /* ATE0, AT+CPMS, AT+CMGF, AT+CMGD (2000) */
    int line_ms;   /* each raw line of an AT+CMGL listing (5000) */
    int prompt_ms; /* the prompt after AT+CMGS (1000) */
    int sent_ms;   /* the answer to a written PDU (6000) */
    int final_ms;  /* the final result after it (5000) */
    int drain_ms;  /* the drain read after a send (500) */
} gsm_tunables_t;
extern gsm_tunables_t gsm_tunables;

/* One listed message; only index, stat, msglen and rawdata are filled. */
typedef struct gsmmessage_t {
    int index;      /* storage index from +CMGL */
    int stat;       /* 0 received unread, 1 received read, 2 stored unsent, 3 stored sent */
    int oanumplan;
    int scnumplan;
    int msglen;     /* length of the PDU line */
    char* oa;
    char* sc;
    char* rawdata;  /* the PDU hex text, owned */
    char* message;
    char* rectime;
} gsmmessage_t;

/* Points the connector at the GSM operation table (send and poll). 0. */
int gsm_func_setup(connector_t* connector);
/* At a connector's creation and each reconfiguration
 * (connector_driver_t): the output encodings 0x12 and a line of 9600
 * bit/s until MODEM_BPS says otherwise. */
void gsm_connector_defaults(connector_t* connector);
/* At a connector's creation: destinations out of type and plan 0. */
void gsm_connector_address_defaults(connector_t* connector);
/* At a connector's creation, after the address defaults: GSMNOSCA_IN
 * starts off. 0. */
int gsm_connector_settings(connector_t* connector);
/* The worker loop of an outgoing GSM instance; returns when the instance
 * must stop. Closing the line is left to the framework. */
void gsm_serve(connectorthread_t* ct);
/* Opens or connects the line when needed and sets the modem to PDU mode:
 * 0, or -1 after reporting the failure (1 line not opened, 2 no OK to
 * ATE0, 3 PDU mode refused, or the TCP connect result). */
int gsm_init(connectorthread_t* ct);
/* Lists the messages stored in the modem, hands on the received ones and
 * deletes what was taken or refused for good. */
void gsm_poll(connectorthread_t* ct, void* arg);
/* Sends one PDU: 0 when the modem took it (qepdu freed here), 13 when
 * not (the caller frees it). */
int gsm_send(connectorthread_t* ct, qepdu_t* qepdu);

/* Writes command and CR, logged in the PDU log when asked: 0 or -1. */
int gsm_send_logged(connectorchild_t* cc, IoData* FD, const char* command);
/* Reads results until one that is not ignored: 0, or -1 (time-out or
 * read failure). */
int gsm_read_logged(connectorchild_t* cc, deadline_t* deadline);
/* Reads raw lines (up to LF, CR dropped, the line's deadline each) into
 * buf (GSM_LINE_SIZE bytes) until one that is not ignored: its length,
 * or -1. */
int gsm_read_logged_line(connectorchild_t* cc, char* buf);
/* Whether a line is one the modem sends on its own: "CONNECTED", "RING",
 * "+CMTI:..." or "^...". */
int should_be_ignored(const char* text);

ZEK_END_DECLS

#endif
