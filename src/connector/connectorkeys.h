/* The CONNECTOR keys: the readers of single keys (declared with the
 * creation pass in connector/connectorcreate.h), the check of a key
 * against the connector's direction and protocol, and connector_readkeys,
 * which reads every key after the TLS keys in the order of the key table.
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

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorcreate.h"

ZEK_BEGIN_DECLS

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
