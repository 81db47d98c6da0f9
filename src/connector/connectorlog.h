/* The connector log: how lines written on behalf of connectors and their
 * instances are admitted, and which of their log files the time rotation
 * of the logs renames.
 *
 * Only what the logging service and the repeated-message summaries need
 * exists so far. connector_install installs connector_log_rotate_walk in
 * the logging service and connectorchild_periodic_log in the repeated-
 * message summaries. Until the connector framework is built there
 * are no connectors, groups or instances: the walk visits nothing and the
 * check admits every line, as it does for a line without an instance.
 */
#ifndef ZEK_CONNECTOR_CONNECTORLOG_H
#define ZEK_CONNECTOR_CONNECTORLOG_H

#include "base/log.h"
#include "base/periodic.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* 1 when a line of flags is to be written for the instance cc (always
 * for NULL). */
int connectorchild_logcheck(const void* cc, int flags);
/* Writes text and a newline on behalf of the instance, checked by
 * connectorchild_logcheck and rotated with its connector's parameters. */
void connectorchild_periodic_log(const connectorchild_t* cc, int flags, const char* text);
/* Names connector.<name> and pdu.<name> of every connector without a
 * rotation period of its own, and group.<name> of every connector group. */
void connector_log_rotate_walk(log_rotate_name_t rotate);

ZEK_END_DECLS

#endif
