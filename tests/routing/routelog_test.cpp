#include "routing/routelog.h"

#include <gtest/gtest.h>

#include "store/qeinfodb.h"
#include "store/spooltest.h"

namespace {

class RouteLogTest : public zektest::SpoolTest {};

TEST_F(RouteLogTest, TheStatusStoreOpensOnlyForALocalRouteLog)
{
    struct Case {
        const char* label;
        long size;   // -1: unset
        long indb;   // -1: unset
        bool opened;
    };
    const Case cases[] = {
        {"defaults", -1, -1, true},
        {"size 0 switches it off", 0, -1, false},
        {"kept in the database", 100, 1, false},
        {"a size of its own", 5, 0, true},
    };
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    for (const Case& c : cases) {
        dynconf3_free(conf_);
        conf_ = dc3_create();
        if (c.size >= 0)
            set_long(CONF_ROUTELOGSIZE, c.size);
        if (c.indb >= 0)
            set_long(CONF_ROUTELOGDB, c.indb);
        ASSERT_EQ(routelog_init(conf_), 0) << c.label;
        EXPECT_EQ(exists(spool("leveldb/qeinfo")), c.opened) << c.label;
        routelog_destroy();
        spool_.write("marker", "");
        std::string rm = "rm -rf '" + spool("leveldb") + "'";
        ASSERT_EQ(system(rm.c_str()), 0);
    }
}

}  // namespace
