// The message-id counter started on a spool directory of its own, for
// tests whose code draws ids; stopped, and the process's spool directory
// given back, when it goes.
#ifndef ZEK_TESTS_SUPPORT_IDCOUNTER_H
#define ZEK_TESTS_SUPPORT_IDCOUNTER_H

#include <cstdint>
#include <string>
#include <thread>

#include "model/dynconf3.h"
#include "model/spooldir.h"
#include "store/seqno.h"
#include "support/testsupport.h"

namespace zektest {

class IdCounter {
public:
    IdCounter() : saved_(spooldir), conf_(dc3_create())
    {
        spooldir = const_cast<char*>(spool_.path().c_str());
        started_ = qe_seqno_init(conf_, BACKEND_LEVELDB) == 0;
    }
    ~IdCounter()
    {
        if (started_)
            qe_seqno_shutdown();
        dynconf3_free(conf_);
        spooldir = saved_;
    }
    IdCounter(const IdCounter&) = delete;
    IdCounter& operator=(const IdCounter&) = delete;
    bool started() const { return started_; }
    // An id drawn by a thread that defers its waits and ends without
    // waiting, so that the counter on disk does not cover it yet: what a
    // reader's pass leaves for whoever answers later.
    static int64_t uncovered_id()
    {
        int64_t id = 0;
        std::thread reader([&id] {
            seqno_defer(1);
            id = getseqno2();
        });
        reader.join();
        return id;
    }
    // The counter file's text.
    std::string stored() const { return read_file(spool_.file("seqno2")); }

private:
    TempDir spool_;
    char* saved_;
    dynconf3_t* conf_;
    bool started_ = false;
};

}  // namespace zektest

#endif
