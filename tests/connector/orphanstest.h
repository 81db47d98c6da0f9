// The fixture of the orphan tests: the queue fakes, an empty orphan queue,
// one registered outgoing connector and the route log that tells what
// the orphans came to.
#ifndef ZEK_TESTS_CONNECTOR_ORPHANSTEST_H
#define ZEK_TESTS_CONNECTOR_ORPHANSTEST_H

#include <gtest/gtest.h>

#include "connector/orphans.h"
#include "connector/queuetest.h"
#include "daemon/zekd.h"
#include "support/confbuilder.h"
#include "support/routelogstore.h"

namespace zektest {

class OrphanQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::reset_recorder();
        zektest::install_queue_fakes();
        zekd.persistfiles = 0;
        orphans_init();
        out = zektest::registered("out", CONNECTOR_TYPE_OUTGOING);
    }
    void TearDown() override
    {
        zektest::drop_queues(out);
        orphans_cleanup();
        connector_registry_clear();
        zekd.persistfiles = 1;
    }
    void size(int n)
    {
        zektest::ConfBuilder conf;
        conf.number(CONF_ORPHANSSIZE, n);
        orphans_refresh(conf.get());
    }
    connector_t* out = nullptr;
    /* The route log the road writes an entry's end to. */
    zektest::RouteLogStore route_log;
};

}  // namespace zektest

#endif
