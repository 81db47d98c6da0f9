// The program that the crash test kills: it lends pool addresses,
// records message statuses and keeps report records as the server does, and reports each one on
// standard output only after the store has returned, until it is killed.
//
// Usage: storechild SPOOLDIR tc|leveldb
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/avl.h"
#include "base/listtype.h"
#include "base/mem.h"
#include "base/util.h"
#include "model/dynconf3.h"
#include "model/spooldir.h"
#include "model/xlp.h"
#include "routing/dlr.h"
#include "routing/dlrexpire.h"
#include "routing/dlrstate.h"
#include "routing/satpool.h"
#include "store/qeinfodb.h"

// An endless loop builds three items from one counter: a lent address, a message status and a
// report record. It saves each one, checks the result and only then prints a line that starts with
// L, Q or R, so a reader can take a whole line as proof of a save. Any failure ends the program
// with a code of its own from 2 to 6.
int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s SPOOLDIR tc|leveldb\n", argv[0]);
        return 2;
    }
    spooldir = argv[1];
    zekdir = argv[1];
    // Any word other than "tc" selects LevelDB.
    backend_t backend = strcmp(argv[2], "tc") == 0 ? BACKEND_TC : BACKEND_LEVELDB;
    vbuf_init_cache();
    xlp_init_options();
    list_add_registrar(LISTTYPE_AVL, avl_register);
    dynconf3_init();
    dynconf3_t* conf = dc3_create();
    dc3_start_section(conf, CONF_SECTION_SATPOOL, "crash");
    conf_value_t* range = dc3_value_create(0);
    range->string_value = vbuf_createbuf("1000000-1099999");
    dc3_append_value(conf, CONF_SAT_ADDRESSRANGE, range);
    dc3_end_section(conf);
    satpool_setup();
    sat_db_setbackend(backend);
    // The statuses stay on LevelDB whatever the argument says; the test opens them there too.
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    dlr_db_setbackend(backend);
    if (satpool_createall(conf, 1) != 0 || sat_db_loadall() != 0 || qeinfo_db_init() != 0 || dlr_init() != 0)
        return 3;
    for (long i = 1;; i++) {
        std::string source = "S" + std::to_string(i);
        std::string dest = "D" + std::to_string(i);
        QE* qe = qe_create();
        vbuf_t* src = vbuf_createbuf(source.c_str());
        if (sat_db_create(nullptr, qe, satpool_find("crash"), src, dest.c_str()) != 0)
            return 4;
        // src held the source before the call and holds the lent address after it, so the source
        // is printed from its own string.
        printf("L %s %s %s\n", source.c_str(), dest.c_str(), vbuf_tostring(src));
        // Without the flush the line would sit in the stdio buffer and be lost with the kill.
        fflush(stdout);
        vbuf_destroy(src);
        // Round 1 gives status 1001 and report record R1001.
        std::string id = std::to_string(1000 + i);
        qe_option_add(qe, QE_KEY_ID, id.c_str());
        if (qeinfo_db_update(qe, 1) != 0)
            return 5;
        printf("Q %s\n", id.c_str());
        fflush(stdout);
        dlr_t* dlr = dlr_create();
        dlr->id = xstrdup(("R" + id).c_str());
        // An hour ahead, so that the record has not expired when the test loads it.
        dlr->expires = time(nullptr) + 3600;
        if (dlr_save(dlr) != 0)
            return 6;
        printf("R %s\n", dlr->id);
        fflush(stdout);
        qe_free(qe);
        // Trimming runs between the saves too, so a kill can also fall near it: round 10 passes 1,
        // round 20 passes 2.
        if (i % 10 == 0)
            qeinfo_db_trim(1000000, i / 10);
    }
}
