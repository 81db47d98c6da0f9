#include "routing/routelog.h"

#include <gtest/gtest.h>

#include "store/qeinfodb.h"
#include "store/spooltest.h"
#include "support/logsink.h"

namespace {

class RouteLogTest : public zektest::SpoolTest {};

TEST_F(RouteLogTest, TheStatusStoreOpensOnlyForALocalRouteLog)
{
    struct Case {
        const char* label;
        long size;   // -1: unset
        long indb;   // -1: unset
        bool opened;
        int rc;      // the database form is not in this build
    };
    const Case cases[] = {
        {"defaults", -1, -1, true, 0},
        {"size 0 switches it off", 0, -1, false, 0},
        {"kept in the database", 100, 1, false, -1},
        {"a size of its own", 5, 0, true, 0},
    };
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dynconf3_free(conf_);
        conf_ = dc3_create();
        if (c.size >= 0)
            set_long(CONF_ROUTELOGSIZE, c.size);
        if (c.indb >= 0)
            set_long(CONF_ROUTELOGDB, c.indb);
        zektest::LogSink log;
        ASSERT_EQ(routelog_init(conf_), c.rc);
        EXPECT_EQ(log.count("uses ROUTELOGDB, which this build does not support"), c.rc != 0 ? 1 : 0);
        EXPECT_EQ(exists(spool("leveldb/qeinfo")), c.opened);
        routelog_destroy();
        spool_.write("marker", "");
        std::string rm = "rm -rf '" + spool("leveldb") + "'";
        ASSERT_EQ(system(rm.c_str()), 0);
    }
}

}  // namespace
