/* What every connector benchmark sets up first: a quiet log, the buffer
 * cache, the keyword dictionary, the configuration keys, the list types
 * and the orphan queue. Connectors come from connector_outgoing. */
#ifndef ZEK_BENCH_BENCHWORLD_H
#define ZEK_BENCH_BENCHWORLD_H

#include <atomic>
#include <cstdio>

#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/orphans.h"
#include "model/dynconf3.h"
#include "model/queuetype.h"
#include "store/qedb.h"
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

/* Message ids from a counter in place of the id sequence, which needs a
 * spool directory: a benchmark measures the road, not the sequence. */
inline void draw_ids_from_counter()
{
    static std::atomic<long long> next_id{1};
    qe_db_set_id_source([](QE* qe) {
        if (qe_id_s(qe)[0] == '\0') {
            char id[32];
            std::snprintf(id, sizeof id, "%lld", next_id++);
            qe_option_replace(qe, QE_KEY_ID, id);
        }
        return 0;
    });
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
