#include "routing/kwstore.h"

void kwstore_remove(connector_t*, const char*, const char*, const char*)
{
}
