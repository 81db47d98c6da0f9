// The route log kept in its local status store under a directory of its
// own for the length of a test, so a test reads back the status the road
// wrote for a message (its queueing, a refusal, its end).
#ifndef ZEK_TESTS_SUPPORT_ROUTELOGSTORE_H
#define ZEK_TESTS_SUPPORT_ROUTELOGSTORE_H

#include <gtest/gtest.h>

#include <string>

#include "base/threadtype.h"
#include "model/dynconf3.h"
#include "model/spooldir.h"
#include "model/xlp.h"
#include "routing/routelog.h"
#include "store/qeinfodb.h"
#include "support/testsupport.h"

namespace zektest {

class RouteLogStore {
public:
    RouteLogStore()
    {
        if (!zekthread_ready()) {
            zekthread_init();
            started_threads_ = true;
        }
        char* saved = spooldir;
        spooldir = const_cast<char*>(dir_.path().c_str());
        qeinfo_db_setbackend(BACKEND_LEVELDB);
        dynconf3_init();
        conf_ = dc3_create();
        EXPECT_EQ(routelog_init(conf_), 0);
        EXPECT_EQ(routelog_load(), 0);
        spooldir = saved;
    }
    ~RouteLogStore()
    {
        routelog_destroy();
        dynconf3_free(conf_);
        if (started_threads_)
            zekthread_shutdown();
    }
    RouteLogStore(const RouteLogStore&) = delete;
    RouteLogStore& operator=(const RouteLogStore&) = delete;

    // The logged status of message id; -1 when nothing is logged. Waits
    // for the writes handed in before.
    int status(const std::string& id) const
    {
        routelogentry_t* e = routelog_find(id.c_str());
        int found = e != nullptr ? xlp_oh_getint(e->oh, XLP_KEY_STATUS, -1) : -1;
        routelogentry_free(e);
        return found;
    }

private:
    TempDir dir_{"zek-routelog"};
    dynconf3_t* conf_ = nullptr;
    bool started_threads_ = false;
};

}  // namespace zektest

#endif
