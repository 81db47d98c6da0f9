// The program that the report store's crash test kills: four threads save
// and remove report records as the report module does, and each reports a
// save on standard output only after the store has returned. A removal is
// reported before it is made: killed after it, the record may be gone or
// still there. Every third record is removed and then saved again under
// the same id, so a removal written after that later save would lose it.
//
// With "defer" two of the threads defer their saves as a reader does and
// report them once they waited for the pass.
//
// Usage: dlrdb_child SPOOLDIR tc|leveldb [defer]
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/str.h"
#include "base/util.h"
#include "base/vbuf.h"
#include "model/spooldir.h"
#include "model/xlp.h"
#include "store/dlrdb.h"

namespace {

std::mutex out_lock;

void report(char kind, const std::string& id)
{
    std::lock_guard<std::mutex> hold(out_lock);
    std::printf("%c %s\n", kind, id.c_str());
    std::fflush(stdout);
}

dlr_t* record(const std::string& id)
{
    auto* d = static_cast<dlr_t*>(zek_calloc(1, sizeof(dlr_t)));
    d->id = xstrdup(id.c_str());
    d->created = 1000;
    d->keyword = xstrdup("smsc-1");
    d->flags = DLR_FLAG_CHANGED;
    return d;
}

void save(dlr_t* d)
{
    if (dlr_db_save(d) != 0)
        std::_Exit(5);
    report('S', d->id);
}

void work(int thread)
{
    for (long i = 1;; i++) {
        dlr_t* d = record("t" + std::to_string(thread) + "-" + std::to_string(i));
        save(d);
        if (i % 3 == 0) {
            report('R', d->id);
            dlr_db_remove(d);
            d->flags |= DLR_FLAG_CHANGED;
            save(d);
        } else if (i % 3 == 1) {
            report('R', d->id);
            dlr_db_remove(d);
        }
        dlr_free(d);
    }
}

/* As work, but the thread defers its saves as a reader does, in passes
 * of four or six records, and reports the saves of a pass once it, or
 * every other pass a thread they are owed to, has waited for them. A record removed after its save in the pass has no
 * save to report. */
void work_deferring(int thread)
{
    dlr_db_defer(1);
    std::vector<std::string> pass;
    long passes = 0;
    for (long i = 1;; i++) {
        dlr_t* d = record("t" + std::to_string(thread) + "-" + std::to_string(i));
        if (dlr_db_save(d) != 0)
            std::_Exit(5);
        pass.push_back(d->id);
        if (i % 3 == 0) {
            report('R', d->id);
            pass.pop_back();
            dlr_db_remove(d);
            d->flags |= DLR_FLAG_CHANGED;
            if (dlr_db_save(d) != 0)
                std::_Exit(5);
            pass.push_back(d->id);
        } else if (i % 3 == 1) {
            report('R', d->id);
            pass.pop_back();
            dlr_db_remove(d);
        }
        dlr_free(d);
        if (i % (thread + 4) == 0) {
            passes++;
            if (passes % 2 == 0) {
                dlr_db_await_deferred();
            } else {
                /* As a writer thread waits for what the bytes it was
                 * handed owe. */
                uint64_t owed = dlr_db_owed();
                std::thread([owed] { dlr_db_await(owed); }).join();
            }
            for (const std::string& id : pass)
                report('S', id);
            pass.clear();
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s SPOOLDIR tc|leveldb [defer]\n", argv[0]);
        return 2;
    }
    spooldir = argv[1];
    zekdir = argv[1];
    vbuf_init_cache();
    xlp_init_options();
    dlr_db_setbackend(std::strcmp(argv[2], "tc") == 0 ? BACKEND_TC : BACKEND_LEVELDB);
    if (dlr_db_init() != 0)
        return 4;
    std::vector<std::thread> threads;
    bool defer = argc == 4 && std::strcmp(argv[3], "defer") == 0;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(defer && t % 2 == 0 ? work_deferring : work, t);
    for (std::thread& t : threads)
        t.join();
}
