/* The target of a routing row or a keyword session as routing sees it:
 * the names of connectors and connector groups it holds, and what it sets
 * on a message that follows it. The record itself and its copies are
 * store/storerecords.h's; routing tables, keyword sessions and the
 * concatenation memory build and apply targets through this module.
 */
#ifndef ZEK_ROUTING_ROUTETARGET_H
#define ZEK_ROUTING_ROUTETARGET_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/queuetype.h"
#include "store/storerecords.h"

ZEK_BEGIN_DECLS

/* Adds one connector (or, to a target without connectors and group, one
 * connector group) by name; every other case is logged at WARNING naming
 * filename and the name is ignored. Always 0. */
int rle_addout(routetarget_t* target, const char* name, const char* filename);

/* Copies the target's user name, URL, plug-in argument and options into
 * the message; a NULL target changes nothing. */
void routelist_apply_target(connectorchild_t* cc, QE* qe, routetarget_t* target);

ZEK_END_DECLS

#endif
