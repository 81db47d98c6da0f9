// The server program, and the one place that names every layer: the list
// of their lifecycle records, lowest first, which the server walks forward
// at start-up and backward at shutdown (daemon/lifecycle.h). The wiring
// test builds this file with ZEK_WIRING_ONLY, which leaves out main.
#include "program/main.h"

#include "connector/connectorinstall.h"
#ifdef ZEK_JEMALLOC_LINKED
#include "program/allocator.h"
#endif
#include "daemon/lifecycle.h"
#include "daemon/zekd.h"
#include "db/db.h"
#include "extension/extension.h"
#include "internet/internet.h"
#include "road/road.h"
#include "routing/routing.h"
#include "smsc/smsc.h"
#include "store/store.h"

namespace {

const layer_t* const zekd_layers[] = {
#ifdef ZEK_JEMALLOC_LINKED
    &allocator_layer,
#endif
    &connector_layer, &routing_layer, &road_layer, &smsc_layer, &extension_layer, &internet_layer,
};

}  // namespace

const layer_t* const* zekd_layer_list(size_t* count)
{
    *count = std::size(zekd_layers);
    return zekd_layers;
}

void zekd_install_layers(void)
{
    db_install();
    store_install();
    layers_use(zekd_layers, std::size(zekd_layers));
}

#ifndef ZEK_WIRING_ONLY
int main(int argc, char** argv, char** envp)
{
    zekd_install_layers();
    zekd_main(argc, argv, envp);
}
#endif
