// The program that the id crash test kills: several threads draw message
// ids as the receiving threads of the server do, and each id is printed
// only after the sequence has returned it, until the program is killed.
// With PASS, each thread draws PASS ids without waiting, as a reader of
// a pass of requests does, and prints them after one wait for them all.
//
// Usage: seqno_child SPOOLDIR IDWINDOW THREADS [PASS]
#include <algorithm>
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
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s SPOOLDIR IDWINDOW THREADS [PASS]\n", argv[0]);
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
    const int pass = argc == 5 ? atoi(argv[4]) : 0;
    std::mutex out;
    std::vector<std::thread> threads;
    for (int t = atoi(argv[3]); t > 0; t--)
        threads.emplace_back([&out, pass] {
            seqno_defer(pass > 0 ? 1 : 0);
            std::vector<long long> ids;
            for (;;) {
                ids.clear();
                for (int i = 0; i < std::max(pass, 1); i++)
                    ids.push_back(getseqno2());
                seqno_await_deferred();
                std::lock_guard<std::mutex> hold(out);
                for (long long id : ids)
                    printf("%lld\n", id);
                fflush(stdout);
            }
        });
    for (auto& t : threads)
        t.join();
}
