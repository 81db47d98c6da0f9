/* The CONNECTOR keys whose meaning belongs to the extensions: the
 * plug-ins a connector uses (PLUGIN) and the URL handlers of an incoming
 * HTTP connector (URLHANDLER). Their rows keep their place in the
 * framework's key table (connector/connectorkeys.h); the readers here do
 * the reading.
 */
#ifndef ZEK_EXTENSION_EXTENSIONKEYS_H
#define ZEK_EXTENSION_EXTENSIONKEYS_H

#include "base/zekdefs.h"
#include "connector/connectorkeys.h"
#include "connector/connectorparse.h"

ZEK_BEGIN_DECLS

/* Registers the readers of those keys with the key table. At set-up,
 * before the first configuration pass. */
void extension_keys_register(void);

ZEK_END_DECLS

#ifdef __cplusplus

/* PLUGIN of the section r reads, each name looked up by find (the
 * server's reader finds the plug-ins of the PLUGIN sections): an unknown
 * name fails the section, a plug-in that hooks routing marks the
 * connector for its routing worker. */
int extension_read_plugins(connector_keyreader_t& r, conf_name_t key, connector_pluginfind_fn find);

#endif

#endif
