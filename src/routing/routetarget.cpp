/*
 * Fills route targets from configured names and stamps a target's settings on a message.
 * rle_addout keeps a target in one of two shapes, a list of single connectors or one group, and
 * ignores a name that would mix them. routelist_apply_target then overwrites the message's own
 * user name, URL, plug-in argument and options with those the target sets.
 */
#include "routing/routetarget.h"

#include <string>

#include "base/log.h"
#include "base/pbuf.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "connector/connectorchild.h"
#include "model/xlp.h"
#include "routing/connectorgroup.h"

namespace {

const char* nameno(connectorchild_t* cc) { return cc != nullptr && cc->nameno != nullptr ? cc->nameno : ""; }

}  // namespace

int rle_addout(routetarget_t* target, const char* name, const char* filename)
{
    const char* file = filename != nullptr ? filename : "";
    connector_t* connector = connector_getbyname(name);
    // Connectors are looked up first, so a name borne by both a connector and a group means the
    // connector.
    if (connector == nullptr) {
        connectorgroup_t* group = connectorgroup_get(name);
        if (group == nullptr)
            xlog(LOG_WARNING, "route target connector `%s' not found in file `%s', ignored\n", name, file);
        else if (target->group != nullptr)
            xlog(LOG_WARNING, "route target in file `%s' already contains a group, can't add additional group `%s'\n",
                 file, name);
        else if (pbuf_size(target->outs) > 0)
            xlog(LOG_WARNING,
                 "route target in file `%s' already contains individual connectors, can't add connector group `%s'\n",
                 file, name);
        else
            target->group = group;
        return 0;
    }
    if (target->group != nullptr) {
        xlog(LOG_WARNING, "route target in file `%s' already contains a group, can't add individual connector `%s'\n",
             file, name);
        return 0;
    }
    pbuf_append(target->outs, connector);
    return 0;
}

void routelist_apply_target(connectorchild_t* cc, QE* qe, routetarget_t* target)
{
    if (target == nullptr || qe == nullptr)
        return;
    if (vbuf_length(&target->username) > 0)
        qe_option_replace2(qe, QE_KEY_XUSERNAME, vbuf_notnull(&target->username), vbuf_length(&target->username));
    if (target->url != nullptr) {
        std::string text = std::string(target->url->ssl ? "https://" : "http://") + vbuf_notnull(&target->url->url);
        // The message's old URL is freed before the pointer to it is replaced.
        url_free(qe_url(qe));
        qe_set_url(qe, url_create(text.c_str()));
        xlog(LOG_DEBUG, "%s: %s Message using URL %s\n", __func__, nameno(cc), text.c_str());
    }
    if (target->pluginarg != nullptr)
        qe_option_replace(qe, QE_KEY_PLUGINARG, target->pluginarg);
    int n = pbuf_size(target->options);
    // All keys are deleted before the first option is added. Deleting and adding in one loop would
    // lose the first of two target options with the same key.
    for (int i = 0; i < n; i++)
        qe_option_delete(qe, static_cast<xlp_option_t*>(pbuf_getat(target->options, i))->key);
    for (int i = 0; i < n; i++) {
        auto* option = static_cast<const xlp_option_t*>(pbuf_getat(target->options, i));
        xlog(LOG_DEBUG2, "add option %d = `%.*s'\n", option->key, vbuf_length(&option->vbuf),
             vbuf_notnull(&option->vbuf));
        // The message gets a copy, because the target keeps its options for later messages.
        qe_option_add0(qe, xlp_option_dup(option));
    }
}
