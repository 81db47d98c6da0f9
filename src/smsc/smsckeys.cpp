/*
 * Reads the configuration keys that belong to the message-centre drivers and stores their values
 * in the connector. smsc_keys_register ties each key to a reader, and the readers share one
 * pattern: an absent key gives CONNECTOR_KEY_OK and a value that is refused gives the result of
 * soft_fail. The error-code maps share a single reader that finds its loader in a table. What
 * needs all connectors at once, the UCP templates, maps and network error table, is left to
 * load_ucp_maps, registered as a pass step.
 */
#include "smsc/smsckeys.h"

#include <limits.h>

#include <optional>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "base/mem.h"
#include "connector/connector.h"
#include "connector/connectorcreate.h"
#include "connector/connectorflags.h"
#include "connector/connectorkeys.h"
#include "connector/connectorparse.h"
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
    // One reader serves all the map keys, so the key itself picks the loader. The soft_fail after
    // the loop is reached only by a key that has no row in kMaps.
    for (const auto& map : kMaps)
        if (map.key == key)
            return map.load(r.c, file->c_str()) == 0 ? CONNECTOR_KEY_OK : r.soft_fail();
    return r.soft_fail();
}

// The value goes into flags, while a bit in flags2 is raised only when connector_set_flag2 returns
// nonzero. The flag alone could not tell a HEXID that is switched off from one that was not given.
int read_hexid(connector_keyreader_t& r, conf_name_t key, int, int mask)
{
    if (connector_set_flag2(r.section, r.creation, key, 0, mask, &r.c->flags, CONNECTOR_FLAGBIT_HEXID))
        r.c->flags2 |= CONNECTOR_FLAGBIT_HEXID_PRESENT;
    return CONNECTOR_KEY_OK;
}

int read_initstring(connector_keyreader_t& r, conf_name_t key, int, int)
{
    std::optional<std::string> value = r.text(key);
    if (!value)
        return CONNECTOR_KEY_OK;
    // The test uses the connection type the connector has at this moment, so that type must be
    // settled before this key is read.
    if (r.c->conntype != CONNECTOR_CONNTYPE_MODEM) {
        connector_conflog(r.c, LOG_ERROR, "%s: %s INITSTRING only supported for MODEM connectors\n",
                          "connector_readkeys", r.c->name);
        return r.soft_fail();
    }
    // The old string is released only after the checks, so a refused value leaves it in place. The
    // new one is a heap copy because value ends with this function.
    zek_free(r.c->initstring);
    r.c->initstring = xstrdup(value->c_str());
    return CONNECTOR_KEY_OK;
}

int read_cdma(connector_keyreader_t& r, conf_name_t key, int, int mask)
{
    /* CDMA headers travel as TLVs. */
    connector_set_flag2(r.section, r.creation, key, 0, mask, &r.c->flags,
                        CONNECTOR_FLAGBIT_CDMA | CONNECTOR_FLAGBIT_UDHVIAOPTIONAL);
    return CONNECTOR_KEY_OK;
}

int read_smpptz(connector_keyreader_t& r, conf_name_t key, int, int)
{
    // On a connector of another protocol the key is passed over without a message, and tz stays as
    // it was.
    if (r.c->protocol != PROTOCOL_SMPP)
        return CONNECTOR_KEY_OK;
    zek_free(r.c->tz);
    r.c->tz = dynconf3_section_get_string_value_or(r.section, key, r.creation->smpptz, nullptr);
    return CONNECTOR_KEY_OK;
}

int read_modem_bps(connector_keyreader_t& r, conf_name_t key, int, int mask)
{
    std::optional<long> value = r.number(key);
    if (!value || !r.valid(key, 0, mask))
        return CONNECTOR_KEY_OK;
    // The range test comes before get_speed so that the cast to int cannot change the number. A
    // value of 0, or a rate for which get_speed returns -1, is logged and modem_bps keeps its
    // earlier value, which the message quotes.
    if (*value > 0 && *value <= INT_MAX && get_speed(static_cast<int>(*value)) != -1) {
        r.c->modem_bps = static_cast<int>(*value);
        return CONNECTOR_KEY_OK;
    }
    connector_conflog(r.c, LOG_ERROR, "%s: Connector %s has invalid MODEM_BPS value %ld, using the default %d\n",
                      "connector_readkeys", r.c->name, *value, r.c->modem_bps);
    return r.soft_fail();
}

int read_billing_prefix(connector_keyreader_t& r, conf_name_t key, int, int mask)
{
    // The prefix is a char, which may be signed: a stored byte 0xE9 would widen to -23, but
    // through unsigned char it becomes 233. The cast back to char restores the same byte.
    int value = static_cast<unsigned char>(r.c->billing_prefix);
    if (connector_set_int2(r.section, r.creation, key, 0, mask, &value))
        r.c->billing_prefix = static_cast<char>(value);
    return CONNECTOR_KEY_OK;
}

int read_ussd_service_op(connector_keyreader_t& r, conf_name_t key, int inout, int mask)
{
    int value = 0;
    // Unlike its neighbours, this reader passes inout on instead of 0.
    if (!connector_set_int2(r.section, r.creation, key, inout, mask, &value))
        return CONNECTOR_KEY_OK;
    if (value >= 0 && value <= 255) {
        r.c->smpp_ussd_service_op = value;
        return CONNECTOR_KEY_OK;
    }
    connector_conflog(r.c, LOG_ERROR, "%s: %s Value %d for USSD_SERVICE_OP is invalid, must be between 0 and 255.\n",
                      "connector_readkeys", r.c->name, value);
    return r.soft_fail();
}

int read_dlr_text_format(connector_keyreader_t& r, conf_name_t key, int, int mask)
{
    int value = 0;
    if (!connector_set_int2(r.section, r.creation, key, 0, mask, &value))
        return CONNECTOR_KEY_OK;
    // The connector is written only after the range test, so 7 is stored while 8 is logged and
    // leaves the earlier format.
    if (value >= 0 && value <= 7) {
        r.c->dlr_text_format = value;
        return CONNECTOR_KEY_OK;
    }
    connector_conflog(r.c, LOG_ERROR, "%s: connector %s has DLR_TEXT_FORMAT %d, which must be between 0 and 7\n",
                      "connector_readkeys", r.c->name, value);
    return r.soft_fail();
}

/* The drivers' own keys and their readers, in the order of the key
 * table. */
const struct {
    conf_name_t key;
    connector_key_reader_fn read;
} kDriverKeys[] = {
    {CONF_CONNECTOR_HEXID, read_hexid},
    {CONF_CONNECTOR_INITSTRING, read_initstring},
    {CONF_CONNECTOR_CDMA, read_cdma},
    {CONF_CONNECTOR_SMPPTZ, read_smpptz},
    {CONF_CONNECTOR_MODEM_BPS, read_modem_bps},
    {CONF_CONNECTOR_BILLING_PREFIX, read_billing_prefix},
    {CONF_CONNECTOR_USSD_SERVICE_OP, read_ussd_service_op},
    {CONF_CONNECTOR_DLR_TEXT_FORMAT, read_dlr_text_format},
};

/* A global text of the configuration being applied; NULL when unset or
 * empty. */
class GlobalText {
public:
    // The object owns the buffer that the lookup hands back and destroys it at the end of its
    // scope. Copying is deleted because two owners would destroy the same buffer twice.
    GlobalText(dynconf3_t* dc3, conf_name_t key) { dynconf3_get_string_value(dc3, key, &value_); }
    ~GlobalText() { vbuf_destroy(value_); }
    GlobalText(const GlobalText&) = delete;
    GlobalText& operator=(const GlobalText&) = delete;
    // The pointer belongs to the buffer, so it must not be used after this object is gone.
    const char* get() const { return vbuf_length(value_) > 0 ? vbuf_tostring(value_) : nullptr; }

private:
    vbuf_t* value_ = nullptr;
};

bool active(const connector_t* c)
{
    // The const_cast is there only to fit the parameter type of connector_getflags.
    return (connector_getflags(const_cast<connector_t*>(c), 1) & CONNECTOR_FLAGBIT_REMOVED) == 0;
}

/* Once every section is read: the UCP driver's maps and notification
 * templates for each active UCP connector, then the network error table,
 * which also serves proxy partners. */
void load_ucp_maps(creation_t* cr)
{
    // The callback below captures nothing and gets its state through arg, so all it needs is
    // gathered here. The texts are fetched once and live until the function ends, which covers the
    // whole walk.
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
            // This comes before the protocol test so that an active connector of any protocol with
            // proxies counts, not just a UCP one.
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
    // The table is filled after the walk because only then is proxies final. It is filled even
    // when no UCP connector was found.
    GlobalText nec(cr->dc3, CONF_SMPP_NEC_TO_UCP_MAP);
    ucp_populate_network_tree(nec.get(), g.proxies);
}

}  // namespace

void smsc_keys_register(void)
{
    // The maps are registered from the same table that read_driver_map searches, so a new row in
    // kMaps is enough to add a map.
    for (const auto& map : kMaps)
        connector_key_reader_register(map.key, read_driver_map);
    for (const auto& driver_key : kDriverKeys)
        connector_key_reader_register(driver_key.key, driver_key.read);
    connector_pass_step_register(load_ucp_maps);
}
