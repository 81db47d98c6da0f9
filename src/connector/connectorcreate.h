/* Creating connectors from the configuration: the pass that turns the
 * CONNECTOR sections into connector records at start-up and on every
 * reload, the readers of the section keys, and the parsers of the
 * structured key values.
 *
 * Conventions of this module:
 * - One creation_t per pass, zeroed first. Every failure of a section
 *   sets `rc` to -1 and is logged to the connector's own log; in the
 *   verify mode (`test`) any failure fails the pass as a whole.
 * - The readers take a section of the configuration being applied; they
 *   follow INHERIT through the section getters of the configuration store.
 *   A reader with a 2 in its name also checks the key against the
 *   connector's direction (inout bit 0: outgoing only, bit 1: incoming
 *   only) and protocol (protomask: bit n for protocol number n, 0 for
 *   all), and changes nothing when the key is absent or refused.
 * - Readers run with the connector's flag lock held by the pass.
 * - What a connector of one protocol starts with is its driver's: the
 *   pass runs the creation steps of the protocol's connector_driver_t at
 *   their points among its own. The pass keeps the protocol table, the
 *   directions a protocol cannot take and the address forms (#MX, a URL
 *   path, no address) with their refusals, alike whichever drivers the
 *   program has.
 */
#ifndef ZEK_CONNECTOR_CONNECTORCREATE_H
#define ZEK_CONNECTOR_CONNECTORCREATE_H

#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;

/* The working record of one configuration pass. */
typedef struct creation_t {
    int disable_messagebody;   /* global DISABLE_MESSAGEBODY */
    int disable_messageoption; /* global DISABLE_MESSAGEOPTION */
    int pdulog;                /* 1: global PDULOG (or LOGPDU) above 0 */
    int pdulogdb;              /* 1: global PDULOGDB (or LOGPDUDB) above 0 */
    int update;                /* 1 on a reload, 0 at start-up */
    int test;                  /* 1 in the verify run mode */
    int rc;                    /* 0; -1 once anything failed */
    time_t now;                /* time of the pass */
    /* Global defaults of the connector keys of the same meaning. */
    vbuf_t* smpptz;
    vbuf_t* logdb_events;
    vbuf_t* ucp_merr_to_mers_map;
    vbuf_t* ssl_keyfile;
    vbuf_t* ssl_password;
    vbuf_t* perl_server;    /* global PERL_SERVER, for URL handlers in perl */
    dynconf3_t* dc3;        /* the configuration being applied */
    connector_t* connector; /* the record being filled */
    vbuf_t* vbuf;           /* scratch buffer shared by the readers */
} creation_t;

/* Key readers. */
/* Integer, default the current value; stores it. */
void connector_update_if_set(conf_section_t* section, conf_name_t key, int* value);
/* Integer, default the bit's current state: above 0 sets bit in *word,
 * else clears it. */
void connector_set_flag(conf_section_t* section, conf_name_t key, int* word, int bit);
/* As connector_set_flag, only when present and valid; 1 when applied. */
int connector_set_flag2(conf_section_t* section, creation_t* creation, conf_name_t key, int inout, int protomask,
                        int* word, int bit);
/* Text into *buffer (created when NULL); 1 when present. */
int connector_set_vbuf(conf_section_t* section, conf_name_t key, vbuf_t** buffer);
/* As connector_set_vbuf when valid; present but refused empties the
 * buffer and gives 0. */
int connector_set_vbuf2(conf_section_t* section, creation_t* creation, conf_name_t key, int inout, int protomask,
                        vbuf_t** buffer);
/* Frees *string; stores a copy when present, else NULL; 1 when present. */
int connector_set_string(conf_section_t* section, creation_t* creation, conf_name_t key, char** string);
/* Replaces *string only when present and valid; 1 then. */
int connector_set_string2(conf_section_t* section, creation_t* creation, conf_name_t key, int inout, int protomask,
                          char** string);
/* Stores the integer only when present and valid; 1 then. */
int connector_set_int2(conf_section_t* section, creation_t* creation, conf_name_t key, int inout, int protomask,
                       int* value);
/* Adds the text as default option number option (oh_default). */
void connector_set_option(conf_section_t* section, creation_t* creation, conf_name_t key, int option);
/* As connector_set_option when valid. */
void connector_set_option2(conf_section_t* section, creation_t* creation, conf_name_t key, int option, int inout,
                           int protomask);
/* Adds the text as forced option number option (oh_forced). */
void connector_set_foption(conf_section_t* section, creation_t* creation, conf_name_t key, int option);

/* 1 when the key may be used by the creation's connector (direction and
 * protocol); else logs why at level 2 (failing the section in the verify
 * mode) and gives 0. */
int connector_valid_option(creation_t* creation, conf_name_t key, int inout, int protomask);
/* 0 for an incoming connector, after logging that keyword is for
 * outgoing connectors only (level 3). */
int connector_outok(connector_t* connector, const char* keyword);
/* 0 when the connector's protocol bit is not in protomask, after logging
 * (level 2) with protonames and failing the section in the verify mode. */
int connector_validprotocol(creation_t* creation, connector_t* connector, const char* option, int protomask,
                            const char* protonames);

/* Reads every key of a CONNECTOR section that follows the TLS keys, in
 * the order of the key table (that order settles how keys interact),
 * into creation->connector. 0, or -1 when a key failed the section (the
 * reading stops there); failures set creation->rc to -1. Called with the
 * connector's flag lock held; it is let go briefly while the protocol's
 * delivery-report support is asked. */
int connector_readkeys(conf_section_t* section, creation_t* creation);

/* The charcode of text (a number or a name); a negative result is
 * logged at level 3 naming the connector (may be NULL) and key. */
int connector_parse_charcode(connector_t* connector, const char* key, const char* text);

/* The configuration pass. */
/* The ROUTEDLR and CONNECTORLOGDB of the last pass (routedlr owned, NULL
 * when empty). */
extern char* routedlr;
extern int connectorlogdb;
/* Creates the records of new CONNECTOR sections of dc3, re-reads known
 * ones, marks and reroutes those whose section has gone and checks the
 * names they refer to. update: 1 on a reload; test: the verify mode. 1
 * only when test is set and something failed, else 0. On the main
 * thread while the instances are paused. */
int connector_createall(dynconf3_t* dc3, int update, int test);
/* One section; records a failure in creation->rc. A known connector is
 * read into a scratch record and takes its settings only when the
 * section is accepted: a failing section leaves the previous settings. */
void connector_createone(const char* name, conf_section_t* section, creation_t* creation);
/* Starts the instance threads of every configured connector. */
void connector_start_threads(void);
/* The proxy and target names of every connector; a missing target sets
 * *rc to -1. */
void connectors_check_references(int* rc);
/* Reroutes the whole queue of a connector that is removed or force
 * closed; nothing for any other. */
void connector_reroute_if_gone(connector_t* connector);
/* Re-applies the retry settings and error filters to every instance. */
void connector_resetretry(connector_t* connector);
/* ADDRESS and SUBADDRESS into creation->connector; 0, or -1 when the
 * section fails. */
int connector_setaddress(conf_section_t* section, creation_t* creation);

ZEK_END_DECLS

#endif
