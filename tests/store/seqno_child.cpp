// The program that the id crash test kills: several threads draw message
// ids as the receiving threads of the server do, and each id is printed
// only after the sequence has returned it, until the program is killed.
//
// Usage: seqno_child SPOOLDIR IDWINDOW THREADS
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/util.h"
#include "base/vbuf.h"
#include "store/seqno.h"
#include "model/spooldir.h"
#include "model/dynconf3.h"
#include "model/xlp.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s SPOOLDIR IDWINDOW THREADS\n", argv[0]);
        return 2;
    }
    spooldir = argv[1];
    zekdir = argv[1];
    vbuf_init_cache();
    xlp_init_options();
    dynconf3_init();
    dynconf3_t* conf = dc3_create();
    conf_value_t* window = dc3_value_create(0);
    window->long_value = atol(argv[2]);
    dc3_append_value(conf, CONF_IDWINDOW, window);
    if (qe_seqno_init(conf, BACKEND_LEVELDB) != 0)
        return 3;
    std::mutex out;
    std::vector<std::thread> threads;
    for (int t = atoi(argv[3]); t > 0; t--)
        threads.emplace_back([&out] {
            for (;;) {
                long long id = getseqno2();
                std::lock_guard<std::mutex> hold(out);
                printf("%lld\n", id);
                fflush(stdout);
            }
        });
    for (auto& t : threads)
        t.join();
}
