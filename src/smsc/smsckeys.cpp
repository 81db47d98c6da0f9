#include "smsc/smsckeys.h"

#include <optional>
#include <string>

#include "connector/connector.h"
#include "connector/connectorkeys.h"
#include "smsc/smpp/smppsession.h"
#include "smsc/ucp/ucpdlr.h"

namespace {

/* The drivers' error-code maps and their loaders. */
const struct {
    conf_name_t key;
    int (*load)(connector_t* connector, const char* filename);
} kMaps[] = {
    {CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP, ucp_read_esme_to_ec_map},
    {CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP, ucp_read_smpp_nec_to_ucp_map},
    {CONF_CONNECTOR_UCP_TO_SMPP_MAP, smpp_read_ucp_to_smpp_map},
    {CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP, ucp_read_merr_to_mers_map},
};

/* A map that does not load leaves the driver's defaults (the verify mode
 * fails the section). */
int read_driver_map(connector_keyreader_t& r, conf_name_t key, int, int mask)
{
    std::optional<std::string> file = r.text(key);
    if (!file || file->empty() || !r.valid(key, 0, mask))
        return CONNECTOR_KEY_OK;
    for (const auto& map : kMaps)
        if (map.key == key)
            return map.load(r.c, file->c_str()) == 0 ? CONNECTOR_KEY_OK : r.soft_fail();
    return r.soft_fail();
}

/* A global text of the configuration being applied; NULL when unset or
 * empty. */
class GlobalText {
public:
    GlobalText(dynconf3_t* dc3, conf_name_t key) { dynconf3_get_string_value(dc3, key, &value_); }
    ~GlobalText() { vbuf_destroy(value_); }
    GlobalText(const GlobalText&) = delete;
    GlobalText& operator=(const GlobalText&) = delete;
    const char* get() const { return vbuf_length(value_) > 0 ? vbuf_tostring(value_) : nullptr; }

private:
    vbuf_t* value_ = nullptr;
};

bool active(const connector_t* c)
{
    return (connector_getflags(const_cast<connector_t*>(c), 1) & CONNECTOR_FLAGBIT_REMOVED) == 0;
}

/* Once every section is read: the UCP driver's maps and notification
 * templates for each active UCP connector, then the network error table,
 * which also serves proxy partners. */
void load_ucp_maps(creation_t* cr)
{
    struct Globals {
        const char* merr;
        GlobalText esme, delivered, buffered, deleted, failed;
        int proxies;
    } g = {vbuf_length(cr->ucp_merr_to_mers_map) > 0 ? vbuf_tostring(cr->ucp_merr_to_mers_map) : nullptr,
           {cr->dc3, CONF_SMPP_ESME_TO_UCP_MAP},
           {cr->dc3, CONF_DLRMSG_DELIVERED},
           {cr->dc3, CONF_DLRMSG_BUFFERED},
           {cr->dc3, CONF_DLRMSG_DELETED},
           {cr->dc3, CONF_DLRMSG_FAILED},
           0};
    connector_foreach(
        [](connector_t* c, void* arg) {
            auto* globals = static_cast<Globals*>(arg);
            if (!active(c))
                return;
            if (c->proxies != nullptr)
                globals->proxies = 1;
            if (c->protocol != PROTOCOL_UCP)
                return;
            ucp_init_templates(globals->delivered.get(), globals->buffered.get(), globals->deleted.get(),
                               globals->failed.get());
            ucp_init_message_map(globals->esme.get());
            ucp_load_maps(c, globals->merr);
        },
        &g);
    GlobalText nec(cr->dc3, CONF_SMPP_NEC_TO_UCP_MAP);
    ucp_populate_network_tree(nec.get(), g.proxies);
}

}  // namespace

void smsc_keys_register(void)
{
    for (const auto& map : kMaps)
        connector_key_reader_register(map.key, read_driver_map);
    connector_pass_step_register(load_ucp_maps);
}
