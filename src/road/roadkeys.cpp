#include "road/roadkeys.h"

#include <memory>

#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/connectorkeys.h"
#include "road/roadretryscheme.h"

namespace {

/* RETRYSCHEME: the rows of every file named, along the INHERIT chain. */
int read_retryscheme(connector_keyreader_t& r, conf_name_t key, int, int)
{
    connector_keyvalues_t values(r, key);
    if (values.size() == 0)
        return CONNECTOR_KEY_OK;
    /* The scheme reader takes plain file names; they point into values. */
    std::unique_ptr<pbuf_t, void (*)(pbuf_t*)> names(pbuf_create(4, 4, PBUF_NOTOWNED), pbuf_free);
    for (int i = 0; i < values.size(); i++)
        pbuf_append(names.get(), const_cast<char*>(values.at(i)));
    r.c->retryscheme = connector_retryscheme_loadlist(names.get());
    return CONNECTOR_KEY_OK;
}

}  // namespace

void road_keys_register(void) { connector_key_reader_register(CONF_CONNECTOR_RETRYSCHEME, read_retryscheme); }
