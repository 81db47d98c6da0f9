/* A library plug-in written in C the way a plug-in author writes one: it
 * declares the server's functions it calls from the server's own headers
 * and refers to them by name, so the server loads it (RTLD_NOW) only when
 * every one of them is there under that name with C linkage.
 *
 * create_config looks every name of kDocumented up again at run time
 * and logs "plugin_api: <found> of <all> functions found" with the names
 * it missed. before_receive, for a message whose text is "copy me",
 * submits a message of its own on the receiving instance (text "from the
 * plug-in", destination 4670002) through connector_handle_received and
 * logs "plugin_api: submitted <id> result <n>"; every message goes on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "base/log.h"
#include "base/vbuf.h"
#include "connector/connectorentry.h"
#include "connector/connectorparse.h"
#include "connector/connectorqueue.h"
#include "extension/pluginconfig.h"
#include "extension/plugintype.h"
#include "extension/protodriver.h"
#include "internet/http/httpplugin.h"
#include "model/queuetype.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "road/roadaddress.h"
#include "road/roadaftersend.h"
#include "road/roadexpire.h"
#include "road/roadretry.h"
#include "road/roadroute.h"
#include "routing/connectorgroup.h"
#include "routing/dlr.h"
#include "routing/dlrload.h"
#include "routing/dlrmatch.h"
#include "routing/kwsession.h"
#include "routing/kwstore.h"
#include "routing/routingkeys.h"
#include "smsc/smpp/smpppush.h"
#include "store/kv.h"
#include "store/kwstoredb.h"
#include "store/storerecords.h"

typedef void (*any_function_t)(void);

/* Referred to here, so resolved when the library is loaded. */
#define DOCUMENTED(name) {#name, (any_function_t)name}
static const struct {
    const char* name;
    any_function_t function;
} kDocumented[] = {
    DOCUMENTED(connector_handle_received),
    DOCUMENTED(connector_handle_message),
    DOCUMENTED(connector_message_to_qe),
    DOCUMENTED(connector_after_send),
    DOCUMENTED(connector_handle_response),
    DOCUMENTED(connector_xlp_status_after_send),
    DOCUMENTED(connector_setaddresses),
    DOCUMENTED(connector_formatsource),
    DOCUMENTED(connector_formatdest),
    DOCUMENTED(connector_check_address),
    DOCUMENTED(connector_checkvp),
    DOCUMENTED(cc_check_credits),
    DOCUMENTED(throttle_control_cc),
    DOCUMENTED(connector_doroute),
    DOCUMENTED(connector_doroute2),
    DOCUMENTED(connector_xroute),
    DOCUMENTED(connector_xroute2),
    DOCUMENTED(connector_route2),
    DOCUMENTED(connector_get_routing_target),
    DOCUMENTED(retryornotbusy),
    DOCUMENTED(message_retryornotbusy),
    DOCUMENTED(connector_doexpire),
    DOCUMENTED(connector_waitfornext),
    DOCUMENTED(connector_createqe),
    DOCUMENTED(connector_getqefromid),
    DOCUMENTED(connector_protodriver_setdefault),
    DOCUMENTED(pluginfile_create),
    DOCUMENTED(pluginfile_checktimestamp),
    DOCUMENTED(http_pluginconfig_get_flags),
    DOCUMENTED(http_pluginconfig_set_flags),
    DOCUMENTED(plugininfo_create),
    DOCUMENTED(plugininfo_free),
    DOCUMENTED(pluginrequest_create),
    DOCUMENTED(pluginrequest_init),
    DOCUMENTED(pluginrequest_clear),
    DOCUMENTED(pluginrequest_free),
    DOCUMENTED(pluginresponse_create),
    DOCUMENTED(pluginresponse_init),
    DOCUMENTED(pluginresponse_clear),
    DOCUMENTED(pluginresponse_free),
    DOCUMENTED(pluginusage_create),
    DOCUMENTED(pluginusage_xfree),
    DOCUMENTED(kwstore_init),
    DOCUMENTED(kwstore_shutdown),
    DOCUMENTED(kwstore_build_key),
    DOCUMENTED(kwstore_process_record),
    DOCUMENTED(kwstore_db_get_entries),
    DOCUMENTED(kwstore_db_update_record),
    DOCUMENTED(kwentry_create),
    DOCUMENTED(kwentry_clone),
    DOCUMENTED(kwsession_export_xml),
    DOCUMENTED(smpp_pdudump),
    DOCUMENTED(typed_address_create),
    DOCUMENTED(typed_address_free),
    DOCUMENTED(typed_address_set),
    DOCUMENTED(typed_address_set_qe),
    DOCUMENTED(dlr_db_extract),
    DOCUMENTED(dlr_export_one),
    DOCUMENTED(ldb_open),
    DOCUMENTED(ldb_close),
    DOCUMENTED(ldb_foreach),
    DOCUMENTED(ldb_update_record2),
    DOCUMENTED(connector_set_userdb),
    DOCUMENTED(connectorgroup_create_one),
    DOCUMENTED(xlog_cb2),
    DOCUMENTED(qe_option_get),
    DOCUMENTED(qe_option_getint),
    DOCUMENTED(qe_option_replace),
    DOCUMENTED(qe_option_replaceint),
    DOCUMENTED(vbuf_create),
    DOCUMENTED(vbuf_append),
    DOCUMENTED(vbuf_tostring),
    DOCUMENTED(vbuf_destroy),
};

void* create_config(char* name, char* configstr)
{
    (void)configstr;
    const int all = (int)(sizeof kDocumented / sizeof kDocumented[0]);
    char missed[1024] = "";
    int found = 0;
    for (int i = 0; i < all; i++) {
        void* by_name = dlsym(RTLD_DEFAULT, kDocumented[i].name);
        if (by_name != NULL && by_name == (void*)kDocumented[i].function) {
            found++;
        } else if (strlen(missed) + strlen(kDocumented[i].name) + 2 < sizeof missed) {
            strcat(missed, " ");
            strcat(missed, kDocumented[i].name);
        }
    }
    xlog(LOG_INFO, "plugin_api: %d of %d functions found%s%s\n", found, all, found < all ? ", missed:" : "", missed);
    return name;
}

void destroy_config(void* config) { (void)config; }

int before_receive(void* config, pluginrequest_t* request, pluginresponse_t* response)
{
    (void)config;
    (void)response;
    int len = 0;
    const char* text = request->qe != NULL ? qe_option_get2(request->qe, QE_KEY_MESSAGE, &len) : NULL;
    if (text == NULL || len != 7 || memcmp(text, "copy me", 7) != 0)
        return 0;
    connectorchild_t* cc = request->cc;
    QE* qe = connector_createqe(cc);
    int forced = 0;
    int rc = connector_setaddresses(cc, qe, "4670001", "4670002", &forced);
    if (rc == 0) {
        qe_option_replace(qe, QE_KEY_MESSAGE, "from the plug-in");
        connector_checkvp(cc, qe, INT_MIN);
        rc = cc_check_credits(cc);
    }
    if (rc != 0) {
        qe_free(qe);
        xlog(LOG_INFO, "plugin_api: refused with %d\n", rc);
        return 0;
    }
    qeid_t id;
    rc = connector_handle_received(cc, qe, &id);
    xlog(LOG_INFO, "plugin_api: submitted %s result %d\n", id.s, rc);
    return 0;
}
