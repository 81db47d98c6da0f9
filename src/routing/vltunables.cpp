/*
 * Defines the one shared settings record; its defaults follow the field order.
 */
#include "routing/vltunables.h"

vl_tunables_t vl_tunables = {1000, 5, 5, 256, 0, 120, 65536, 20, 16, 5, 60, 30, 16 << 20, 10};
