/*
 * Tests how queue entries come back into memory from a text file or from the store, and how they
 * leave it at a flush. The file tests write a small file into a temporary directory, load it and
 * look at what reached the connector "out", the orphan queue and the recorder's save counter.
 * Routing normally goes through a recorder that sends entries to "out"; individual tests clear
 * that target or install the real routing. The file's own fate, deleted or renamed, is checked
 * next to the entries, because a lost save must not cost the data.
 */
#include "road/roadqueuefile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>

#include "connector/connectorinstall.h"
#include "connector/connectorqueue.h"
#include "connector/connectorrefresh.h"
#include "connector/orphans.h"
#include "connector/orphanstest.h"
#include "connector/queuetest.h"
#include "base/util.h"
#include "daemon/spool.h"
#include "daemon/zekd.h"
#include "support/testsupport.h"
#include "road/road.h"
#include "road/roadroute.h"

namespace {

using zektest::FakeInstance;
using zektest::make_entry;
using zektest::recorder;

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Goes by the name on disk, so a renamed file counts as gone under its old name.
bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The target "out" comes from the base fixture, so it can be given to the recorder only after the
// base SetUp has run.
class QueueFileTest : public zektest::OrphanQueueTest {
protected:
    void SetUp() override
    {
        OrphanQueueTest::SetUp();
        recorder().route_to = out;
    }
    // Gives back the loader's count of entries queued on a connector; entries that became orphans
    // or failed to save are not in it. The null last argument means that no directory node is kept
    // up to date.
    int load(const std::string& text)
    {
        dir.write("queues.dat", text);
        return queues_loadfile(dir.path().c_str(), "queues.dat", nullptr);
    }
    /* The queued entries in order, each taken out. */
    std::vector<QE*> drain()
    {
        // Fetches as an instance of "out" would, until the first null. The entries then belong to
        // the caller, who has to free them.
        FakeInstance cc(out, 0);
        std::vector<QE*> all;
        for (;;) {
            struct timeval now = {5000, 0}, next = {5001, 0};
            QE* qe = connector_getqeorwait(cc.cc, QE_MATCH_IGNOREHOLD, nullptr, &now, nullptr, &next);
            if (qe == nullptr)
                return all;
            all.push_back(qe);
        }
    }
    zektest::TempDir dir;
    zektest::RouteToRecorder routing;
};

TEST_F(QueueFileTest, EntriesAreSeparatedByEmptyLinesAndTheEndOfTheFile)
{
    // The first block gives one entry with id 11. The second has no empty line after it, so the
    // end of the file closes it. In "16 414243 trailing words" the hexadecimal value stops at the
    // blank: 41 42 43 gives "ABC" and the rest is ignored. "not a line" has no numeric key and
    // does not spoil its entry.
    EXPECT_EQ(2, load("1 11\n8 0046701234567\n25 3\n\n"
                      "1 12\n 8 999\n40 soon\n16 414243 trailing words\nnot a line\n2 4711"));
    EXPECT_FALSE(exists(dir.file("queues.dat")));
    std::vector<QE*> got = drain();
    ASSERT_EQ(2u, got.size());
    EXPECT_STREQ("0046701234567", qe_option_get(got[0], QE_KEY_DESTADDR));
    EXPECT_EQ(XLP_MSGTYPE_BINARY, qe_option_getint(got[0], QE_KEY_MSGTYPE, 0));
    EXPECT_EQ(nullptr, qe_option_get(got[1], QE_KEY_DESTADDR)) << "a line starting with white space is skipped";
    EXPECT_STREQ("soon", qe_option_get(got[1], QE_KEY_RETCODE)) << "a value that is no number stays text";
    EXPECT_STREQ("ABC", qe_option_get(got[1], QE_KEY_MESSAGE));
    EXPECT_STREQ("4711", qe_option_get(got[1], QE_KEY_SOURCEADDR));
    EXPECT_EQ(2, recorder().saves.load()) << "queued entries are saved";
    for (QE* qe : got)
        qe_free2(qe, 0);
}

/* At start-up the store's load follows the queue file and hands back the
 * records just saved from it: each entry stays queued once. A record the
 * file did not bring is queued as before. */
TEST_F(QueueFileTest, TheStoreDoesNotQueueTheStartUpFileAgain)
{
    char* saved = zekdir;
    std::string path = dir.path();
    // The start-up load finds its directory through this global, which points into the local
    // string; it is put back as soon as the load is done.
    zekdir = path.data();
    dir.write("queues.dat", "1 61\n8 111\n\n1 62\n8 222\n");
    // Zero here although two entries were read: unlike queues_loadfile, this call does not report
    // a count.
    EXPECT_EQ(0, queues_load());
    zekdir = saved;
    int save = 0;
    // 61 and 62 are the records the file brought, 63 is new to the process. Every call returns 0,
    // so a skipped duplicate is no error for the caller.
    for (long long id : {61, 62, 63})
        EXPECT_EQ(0, connector_load_one(make_entry(id), "out", &save));
    std::vector<QE*> got = drain();
    std::vector<std::string> ids;
    for (QE* qe : got) {
        ids.emplace_back(qe_id_s(qe));
        qe_free2(qe, 0);
    }
    // Sorted because the test is about each id appearing once, not about the order of the queue.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"61", "62", "63"}));
}

TEST_F(QueueFileTest, AnEntryWithoutIdDrawsOne)
{
    EXPECT_EQ(1, load("8 123\n"));
    std::vector<QE*> got = drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_NE('\0', qe_id_s(got[0])[0]);
    qe_free2(got[0], 0);
}

TEST_F(QueueFileTest, AnOversizedHexValueSkipsItsLineOnly)
{
    // Two digits make one byte, so this value is one byte over the maximum while the next one
    // meets it exactly. That pins the limit as inclusive.
    std::string big(2 * (QUEUEFILE_MAX_HEX + 1), 'A');
    std::string fits(2 * QUEUEFILE_MAX_HEX, '4');
    EXPECT_EQ(1, load("1 21\n116 " + big + "\n115 " + fits + "\n5 123\n"));
    std::vector<QE*> got = drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(nullptr, qe_option_get(got[0], 116));
    int len = 0;
    qe_option_get2(got[0], 115, &len);
    EXPECT_EQ(QUEUEFILE_MAX_HEX, len);
    // The -1 shows that the length is really written: "123" has three digits, cannot form whole
    // bytes and must come out as 0.
    len = -1;
    qe_option_get2(got[0], QE_KEY_SOURCESUBADDRESS, &len);
    EXPECT_EQ(0, len) << "odd hexadecimal decodes to an empty value";
    EXPECT_FALSE(exists(dir.file("queues.dat")));
    qe_free2(got[0], 0);
}

TEST_F(QueueFileTest, UnroutedEntriesBecomeSavedOrphans)
{
    recorder().route_to = nullptr;
    // Zero although two entries were read and saved: orphans do not count as loaded.
    EXPECT_EQ(0, load("1 31\n\n1 32\n"));
    EXPECT_EQ(2, orphans_size());
    EXPECT_EQ(2, recorder().saves.load());
    EXPECT_EQ(XLP_STATUS_ORPHANED, route_log.status("31"));
}

/* Through the real routing: an entry without a route of its own takes
 * the default ROUTE of the connector it names, as if received there again. */
TEST_F(QueueFileTest, AnEntryWithoutRouteTakesItsConnectorsDefaultRoute)
{
    struct Case {
        const char* label;
        const char* default_route; /* of the connector the entry names */
        bool queued;
    };
    const Case cases[] = {
        {"the default ROUTE names the outgoing connector", "out", true},
        {"no default ROUTE and no routing table: orphaned", nullptr, false},
    };
    // With the recorder's target cleared, an entry can reach "out" only through the real routing
    // installed next.
    recorder().route_to = nullptr;
    road_route_install();
    connector_t* in = zektest::registered("in", CONNECTOR_TYPE_INCOMING);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.default_route != nullptr)
            in->route = vbuf_createbuf(c.default_route);
        // The rounds use the ids 70 and 71, so the second is not mistaken for a record the first
        // has already loaded.
        std::string id = std::to_string(70 + n++);
        EXPECT_EQ(c.queued ? 1 : 0, load("1 " + id + "\n59 in\n8 4711\n"));
        EXPECT_EQ(c.queued ? 1 : 0, connector_queuesize(out, 0, 0));
        EXPECT_EQ(c.queued ? 0 : 1, orphans_size());
        vbuf_destroy(in->route);
        in->route = nullptr;
        for (QE* qe : drain())
            qe_free2(qe, 0);
        // Emptied and set up again so that the next round counts its orphans from zero.
        orphans_cleanup();
        orphans_init();
    }
}

TEST_F(QueueFileTest, AFileWithAnUnsavedEntryIsKept)
{
    // One save fails, so of the two entries one is queued and the count is 1. The file is then
    // renamed instead of deleted: it still holds the entry that was not saved, and a later load of
    // the old name does not queue the other twice.
    recorder().fail_saves = 1;
    EXPECT_EQ(1, load("1 41\n\n1 42\n"));
    EXPECT_FALSE(exists(dir.file("queues.dat")));
    EXPECT_TRUE(exists(dir.file("queues.dat.failed")));
    EXPECT_EQ(1, connector_queuesize(out, 0, 0)) << "only the entry really queued counts";
}

TEST_F(QueueFileTest, AReadFileLowersItsDirectorysCountAndAKeptOneDoesNot)
{
    struct Case {
        const char* label;
        int fail_saves;
        int count_after;
    };
    const Case cases[] = {{"read and deleted", 0, 0}, {"kept for an unsaved entry", 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        recorder().fail_saves = c.fail_saves;
        dirinfo_t* node = dirinfo_create(nullptr, 0, nullptr);
        // Brings the node's count to 1, as for a directory holding one file. A file that is read
        // and deleted takes it back to 0; a kept one still occupies the directory and leaves it at
        // 1.
        dirinfo_addchild(node);
        dir.write("qe-1.dat", "1 51\n");
        queues_loadfile(dir.path().c_str(), "qe-1.dat", node);
        EXPECT_EQ(node->count, c.count_after);
        dirinfo_free(node);
        for (QE* qe : drain())
            qe_free2(qe, 0);
    }
}

TEST_F(QueueFileTest, AMissingFileLoadsNothing)
{
    EXPECT_EQ(0, queues_loadfile(dir.path().c_str(), "queues.dat", nullptr));
}

TEST_F(QueueFileTest, StoredEntriesReturnToTheirConnector)
{
    int save = 0;
    EXPECT_EQ(0, connector_load_one(make_entry(1), "out", &save));
    // "gone" names no registered connector, so this entry becomes the one orphan. The login entry
    // below ends in neither place, which leaves one queued and one orphan out of three.
    EXPECT_EQ(0, connector_load_one(make_entry(2), "gone", nullptr));
    QE* login = make_entry(3);
    qe_option_replaceint(login, QE_KEY_MSGTYPE, XLP_MSGTYPE_LOGIN);
    EXPECT_EQ(0, connector_load_one(login, "out", nullptr));
    EXPECT_EQ(1, connector_queuesize(out, 0, 0));
    EXPECT_EQ(1, orphans_size());
    EXPECT_EQ(0, recorder().saves.load()) << "nothing is stored twice";
}

/* An entry stored while it waited for routing waits on its connector's
 * routing list again, with the report wish of its receipt; a connector
 * without a routing worker leaves it to the orphan queue. */
TEST_F(QueueFileTest, EntriesThatWaitedForRoutingWaitAgain)
{
    connector_t* in = zektest::registered("in", CONNECTOR_TYPE_INCOMING);
    // The list does not own what it holds, so each entry taken from it is freed by the test
    // itself.
    in->unrouted = list_create2(LISTTYPE_LL, nullptr, PBUF_NOTOWNED, __func__);
    struct Case {
        const char* label;
        int msgtype;
        int wants_dlr;
    };
    const Case cases[] = {
        {"a message keeps its wish", XLP_MSGTYPE_NORMAL, 1},
        {"a modification wants none", XLP_MSGTYPE_MODIFY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QE* qe = make_entry(1);
        qe->flags |= QE_FLAG_UNROUTED;
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, c.msgtype);
        qe_option_replaceint(qe, QE_KEY_DLR, 1);
        EXPECT_EQ(0, connector_load_one(qe, "in", nullptr));
        QE* waiting = static_cast<QE*>(list_extractfirst(in->unrouted));
        // The same pointer must come back: the entry is moved to the list, not copied.
        ASSERT_EQ(qe, waiting);
        EXPECT_NE(0, waiting->flags & QE_FLAG_UNROUTED);
        EXPECT_EQ(c.wants_dlr, waiting->wants_dlr);
        qe_free2(waiting, 0);
    }
    EXPECT_EQ(0, connector_queuesize(in, 0, 0)) << "not queued for the sender's user";

    // "out" has no such list, so the flagged entry must not slip into the normal queue unrouted;
    // it goes to the orphans.
    QE* left = make_entry(2);
    left->flags |= QE_FLAG_UNROUTED;
    EXPECT_EQ(0, connector_load_one(left, "out", nullptr));
    EXPECT_EQ(0, connector_queuesize(out, 0, 0));
    EXPECT_EQ(1, orphans_size());
    EXPECT_EQ(0, recorder().saves.load()) << "nothing is stored while the store is read";
    list_destroy(in->unrouted);
    in->unrouted = nullptr;
    zektest::drop_queues(in);
}

TEST_F(QueueFileTest, FlushSavesEveryEntryAndOrphanWhenAsked)
{
    // Both rounds empty the queue and the orphans; the flag decides just whether they are saved
    // first. With 1 the count is 3: two queued entries and one orphan.
    for (int flush : {0, 1}) {
        SCOPED_TRACE(flush);
        zektest::reset_recorder();
        connector_addqe(out, make_entry(1));
        connector_addqe(out, make_entry(2));
        orphan_add(make_entry(3), 0);
        EXPECT_EQ(0, recorder().saves.load());
        queues_flush(flush);
        EXPECT_EQ(flush ? 3 : 0, recorder().saves.load());
        EXPECT_EQ(0, connector_queuesize(out, 0, 0));
        EXPECT_EQ(0, orphans_size());
    }
}

/* The framework's start and stop reach the loading and the flush through
 * the record the road installs: the start-up file is queued and gone,
 * and the stop with flush saves what waits. */
TEST_F(QueueFileTest, TheFrameworksStartAndStopGoThroughTheRoad)
{
    road_queuefile_install();
    char* saved = zekdir;
    std::string path = dir.path();
    zekdir = path.data();
    dir.write("queues.dat", "1 81\n8 111\n");
    layer_args_t args = {};
    EXPECT_EQ(0, connector_layer.start(LAYER_START_QUEUES, &args));
    zekdir = saved;
    EXPECT_FALSE(exists(dir.file("queues.dat")));
    EXPECT_EQ(1, connector_queuesize(out, 0, 0));

    // Forgets the save made while loading, so the 2 below stands for the stop alone: entry 81 from
    // the file and orphan 82.
    zektest::reset_recorder();
    orphan_add(make_entry(82), 0);
    connector_stop_step(LAYER_STOP_QUEUES, 1);
    EXPECT_EQ(2, recorder().saves.load());
    EXPECT_EQ(0, connector_queuesize(out, 0, 0));
    EXPECT_EQ(0, orphans_size());
}

}  // namespace
