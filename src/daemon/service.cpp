/*
 * Answers every look-up with NULL, without reading the name.
 */
#include "daemon/service.h"

service_t* service_find(const char* /*name*/) { return nullptr; }
