/* The CONNECTOR keys: the working record of a creation pass and the
 * readers of single keys, the check of a key against the connector's
 * direction and protocol, and connector_readkeys, which reads every key
 * after the TLS keys in the order of the key table.
 *
 * Conventions of this module:
 * - The order of the key table settles every interaction between keys
 *   (a key read later sees what an earlier one set).
 * - A key that fails its section stops the reading there; a key needing a
 *   module this build lacks (an empty slot of the tables of connector.h) fails its
 *   section with a line naming it, so configured protection is never
 *   dropped silently.
 * - Refusals that only warn fail the section in the verify mode.
 */
#ifndef ZEK_CONNECTOR_CONNECTORKEYS_H
#define ZEK_CONNECTOR_CONNECTORKEYS_H

#include <time.h>

#include "base/pbuf.h"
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

/* The inout argument of the validating readers. */
#define CONNECTOR_KEY_OUT 0x1 /* outgoing connectors only */
#define CONNECTOR_KEY_IN 0x2  /* incoming connectors only */

/* The protomask bit of a protocol number. */
#define CONNECTOR_PROTOBIT(protocol) (1 << (protocol))

/* Appends to out the names of the protocols of mask that messages name,
 * in the order CIMD2, DLL, EBE, GSM, HTTP, MM7, SMPP, SMTP, UCP, joined
 * by " and ". */
void connector_protonames(int protomask, vbuf_t* out);

ZEK_END_DECLS

#ifdef __cplusplus

#include <optional>
#include <string>

/* value as an int, held to the int range. */
int connector_clamp_int(long value);

/* 1 when the connection state machine can drive the connector (the CSM
 * key is taken): UCP, CIMD2, SMPP and plain HTTP, one message a request. */
int connector_csm_eligible(const connector_t* connector);

/* Results of a key's reader: go on, or the section fails here. */
#define CONNECTOR_KEY_OK 0
#define CONNECTOR_KEY_FAIL (-1)

/* One reading of one CONNECTOR section, handed to every key's reader.
 * The getters follow INHERIT. */
struct connector_keyreader_t {
    conf_section_t* section;
    creation_t* creation;
    connector_t* c;       /* creation->connector */
    bool users = false;   /* USERS or USERDB in effect */

    std::optional<std::string> text(conf_name_t key) const;
    std::optional<long> number(conf_name_t key) const;
    long number_or(conf_name_t key, long fallback) const;
    /* The key checked against the connector's direction and protocol;
     * a refusal is logged (connector_valid_option). */
    bool valid(conf_name_t key, int inout, int mask) const;
    /* A warning-level refusal: only the verify mode fails the section. */
    int soft_fail() const;
    /* The key needs a module this build lacks: one ERROR naming it, and
     * the section fails. */
    int unsupported(conf_name_t key) const;
};

/* Every value of a list key along the INHERIT chain, parents first. */
class connector_keyvalues_t {
public:
    connector_keyvalues_t(const connector_keyreader_t& r, conf_name_t key);
    ~connector_keyvalues_t();
    connector_keyvalues_t(const connector_keyvalues_t&) = delete;
    connector_keyvalues_t& operator=(const connector_keyvalues_t&) = delete;
    /* A pbuf_t of vbuf_t*. */
    const pbuf_t* get() const { return list_; }
    int size() const { return pbuf_size(list_); }
    const char* at(int i) const;

private:
    pbuf_t* list_;
};

/* The reader of key, with the direction and protocol bits of its row of
 * the key table: CONNECTOR_KEY_OK, or CONNECTOR_KEY_FAIL when the section
 * fails. Runs with the connector's flag lock held. */
using connector_key_reader_fn = int (*)(connector_keyreader_t& r, conf_name_t key, int inout, int mask);
/* A step run once after every pass over the CONNECTOR sections, before
 * queues are rerouted. */
using connector_pass_step_fn = void (*)(creation_t* creation);

/* Makes read the reader of key (NULL: none). 0, or -1 (logged) when the
 * key table reads key itself, so that a reader of it would never run. */
int connector_key_reader_register(conf_name_t key, connector_key_reader_fn read);
/* The registered reader of key, or NULL. */
connector_key_reader_fn connector_key_reader_find(conf_name_t key);
/* Adds step to those run after every pass (once, however often given). */
void connector_pass_step_register(connector_pass_step_fn step);
/* Runs every registered after-pass step, in the order given. */
void connector_pass_steps_run(creation_t* creation);
/* Forgets every reader and step. */
void connector_key_readers_clear(void);

#endif

#endif
