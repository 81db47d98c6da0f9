/* The keyword store: the sent messages of connectors that keep one, by
 * their addresses and the message ids of both ends (store/kwstoredb.h
 * holds the records).
 */
#ifndef ZEK_ROUTING_KWSTORE_H
#define ZEK_ROUTING_KWSTORE_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;

/* Removes the entry of a message whose report record ended; the
 * connector's store is not kept in memory yet, so nothing is held to
 * remove. */
void kwstore_remove(connector_t* connector, const char* sourceaddr, const char* destaddr, const char* keyword);

ZEK_END_DECLS

#endif
