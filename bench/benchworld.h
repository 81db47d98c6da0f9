/* What every connector benchmark sets up first: a quiet log, the buffer
 * cache, the keyword dictionary, the configuration keys, the list types
 * and the orphan queue. Connectors come from connector_outgoing. */
#ifndef ZEK_BENCH_BENCHWORLD_H
#define ZEK_BENCH_BENCHWORLD_H

#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/orphans.h"
#include "model/dynconf3.h"
#include "model/xlp.h"

namespace zekbench {

inline void init_runtime()
{
    ZEK_RELAXED_STORE(xloglevel, LOG_ERROR);
    vbuf_init_cache();
    xlp_init_options();
    dynconf3_init();
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL, avl_register);
    orphans_init();
}

/* A registered outgoing connector. */
inline connector_t* connector_outgoing(const char* name)
{
    connector_t* c = connector_create(name);
    c->type = CONNECTOR_TYPE_OUTGOING;
    connector_add(c);
    return c;
}

}  // namespace zekbench

#endif
