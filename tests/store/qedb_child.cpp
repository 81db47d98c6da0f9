// The program that the crash test kills: it saves queue entries and draws
// message ids as the server does, and reports each one on standard output
// only after the store or the sequence has returned, until it is killed.
// A removal is reported before it starts: killed during it, the entry may
// be gone or still there, and neither loses a saved entry. With "defer",
// ids are drawn without waiting for the counter, as a reader of a pass of
// requests draws them, and the wait comes every 16 entries; so does the
// removal, which reaches the store only once its id is covered. That run
// kills itself after 600 entries, 8 of them saved since the last wait.
//
// Usage: qedb_child SPOOLDIR tc|leveldb IDWINDOW [defer]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/util.h"
#include "base/vbuf.h"
#include "store/qedb.h"
#include "store/qeservice.h"
#include "store/seqno.h"
#include "model/spooldir.h"
#include "model/dynconf3.h"
#include "model/xlp.h"

int main(int argc, char** argv)
{
    if (argc != 4 && !(argc == 5 && strcmp(argv[4], "defer") == 0)) {
        fprintf(stderr, "usage: %s SPOOLDIR tc|leveldb IDWINDOW [defer]\n", argv[0]);
        return 2;
    }
    spooldir = argv[1];
    zekdir = argv[1];
    backend_t backend = strcmp(argv[2], "tc") == 0 ? BACKEND_TC : BACKEND_LEVELDB;
    vbuf_init_cache();
    xlp_init_options();
    dynconf3_init();
    dynconf3_t* conf = dc3_create();
    conf_value_t* window = dc3_value_create(0);
    window->long_value = atol(argv[3]);
    dc3_append_value(conf, CONF_IDWINDOW, window);
    if (qe_seqno_init(conf, BACKEND_LEVELDB) != 0)
        return 3;
    qe_db_setbackend(backend);
    if (qe_db_init() != 0)
        return 4;
    const bool defer = argc == 5;
    seqno_defer(defer ? 1 : 0);
    for (long i = 1;; i++) {
        QE* qe = qe_create();
        qe_option_add(qe, QE_KEY_DESTADDR, "+46700000001");
        char text[32];
        snprintf(text, sizeof text, "message %ld", i);
        qe_option_add(qe, QE_KEY_MESSAGE, text);
        qe_db_getid(qe);
        if (qe_db_save(nullptr, qe, nullptr) != 0)
            return 5;
        printf("S %s\n", qe_id_s(qe));
        fflush(stdout);
        if (i % (defer ? 16 : 5) == 0) {
            printf("R %s\n", qe_id_s(qe));
            fflush(stdout);
            qe_db_remove(qe);
        }
        qe_free0(qe);
        if (defer && i == 600)
            raise(SIGKILL);
        if (i % 16 == 0)
            seqno_await_deferred();
        if (i % 7 == 0) {
            printf("I %lld\n", static_cast<long long>(getseqno2()));
            fflush(stdout);
        }
    }
}
