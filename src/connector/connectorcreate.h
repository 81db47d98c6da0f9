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
#include "connector/connectorkeys.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;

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
/* Reroutes the queue of every connector that is gone. */
void connector_reroute_if_needed(void);
/* Re-applies the retry settings and error filters to every instance. */
void connector_resetretry(connector_t* connector);
/* ADDRESS and SUBADDRESS into creation->connector; 0, or -1 when the
 * section fails. */
int connector_setaddress(conf_section_t* section, creation_t* creation);

ZEK_END_DECLS

#endif
