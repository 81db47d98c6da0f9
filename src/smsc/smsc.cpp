#include "smsc/smsc.h"

#include "smsc/ucp/ucp.h"

namespace {

/* The release of the tables of the layers installed earlier. */
void (*earlier_release_tables)(void) = nullptr;

}  // namespace

void smsc_install(server_hooks_t* hooks)
{
    earlier_release_tables = hooks->release_tables;
    hooks->release_tables = [] {
        if (earlier_release_tables != nullptr)
            earlier_release_tables();
        ucp_cleanup();
    };
}
