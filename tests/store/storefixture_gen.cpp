// Writes the files of the compatibility fixtures under tests/fixtures/store:
// a queue-entry store and a delivery-report store with known records, once
// with each back end. Run once with a target directory; the files it makes
// are committed, so later builds prove they still read what was written.
#include <cstdio>
#include <string>

#include <sys/stat.h>

#include "base/mem.h"
#include "base/str.h"
#include "base/vbuf.h"
#include "model/spooldir.h"
#include "model/xlp.h"
#include "store/dlrdb.h"
#include "store/qedb.h"
#include "store/storerecords.h"

struct connector_t {
    const char* name;
};

namespace {

connector_t smsc_a = {"smsc-a"};

void write_queue_entries()
{
    QE* queued = qe_create();
    qe_option_add(queued, QE_KEY_ID, "1001");
    qe_option_add(queued, QE_KEY_DESTADDR, "+4670999");
    qe_option_add(queued, QE_KEY_MESSAGE, "queued on smsc-a");
    qe_db_save(&smsc_a, queued, nullptr);
    QE* orphan = qe_create();
    qe_option_add(orphan, QE_KEY_ID, "1002");
    qe_option_add(orphan, QE_KEY_DESTADDR, "+4670888");
    qe_option_add(orphan, QE_KEY_MESSAGE, "an orphan");
    qe_db_save(nullptr, orphan, nullptr);
    qe_free2(queued, 0);
    qe_free2(orphan, 0);
}

void write_reports()
{
    auto* d = static_cast<dlr_t*>(zek_calloc(1, sizeof(dlr_t)));
    d->sourceaddrin = static_cast<typed_address_t*>(zek_calloc(1, sizeof(typed_address_t)));
    d->destaddrin = static_cast<typed_address_t*>(zek_calloc(1, sizeof(typed_address_t)));
    d->id = xstrdup("2001");
    d->created = 1000;
    d->expires = 4102444800;
    d->sourceaddr = xstrdup("+4670111");
    d->destaddr = xstrdup("+4670222");
    d->keyword = xstrdup("smsc-id-1");
    d->connectorname = xstrdup("smsc-a");
    d->flags = DLR_FLAG_CHANGED;
    dlr_db_save(d);
    dlr_free(d);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s target-directory\n", argv[0]);
        return 2;
    }
    vbuf_init_cache();
    xlp_init_options();
    storerecord_hooks_t records = {};
    records.connector_name = [](const connector_t* c) { return c->name; };
    storerecord_hooks_install(&records);
    const std::string target = argv[1];
    for (backend_t backend : {BACKEND_TC, BACKEND_LEVELDB}) {
        std::string dir = target + (backend == BACKEND_TC ? "/tc" : "/leveldb");
        mkdir(dir.c_str(), 0700);
        spooldir = const_cast<char*>(dir.c_str());
        qe_db_setbackend(backend);
        dlr_db_setbackend(backend);
        if (qe_db_init() != 0 || dlr_db_init() != 0)
            return 1;
        write_queue_entries();
        write_reports();
        qe_db_shutdown();
        dlr_db_shutdown();
    }
    return 0;
}
