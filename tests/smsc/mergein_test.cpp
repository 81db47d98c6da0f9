// The merge of received parts on a session of the incoming connector "in"
// routed to "out1": parts taken and answered with ids of their own, joined
// in sequence order whatever their arrival, held across a restart of the
// merge store, passed on alone once MERGE_EXPIRES is over, and kept apart
// when they belong to different messages.
#include "smsc/mergein.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/threadtype.h"
#include "base/timeutil.h"
#include "base/tree.h"
#include "connector/connectorsend.h"
#include "connector/receivetest.h"
#include "model/spooldir.h"
#include "store/kv.h"
#include "store/qedb.h"
#include "store/storerecords.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

using zektest::take_queued;

// The tests act as the receiving driver: make() builds an entry for one part, merge_in_add() takes
// it or leaves it, and the message joined from a full set is read from the queue of "out1" with
// take_queued(). The merge itself has three pieces of state that the fixture watches: the table of
// held parts on the connector, the "merge" store under a temporary spool directory, and a worker
// started by merge_in_init(). Time limits are tested by calling merge_connector() with a chosen
// time instead of waiting. The store can be counted only while the merge is stopped, so stop()
// comes before each look into it.
class MergeEnvironment : public zektest::ConnectorEnvironment {
public:
    void SetUp() override
    {
        ConnectorEnvironment::SetUp();
        // The thread layer starts after the base environment and is shut down before it, in
        // reverse order, since the merge's worker and the reader threads run inside both.
        zekthread_init();
    }
    void TearDown() override
    {
        zekthread_shutdown();
        ConnectorEnvironment::TearDown();
    }
};

// The initialiser of this namespace-scope variable does the registration at program start, before
// the first test runs; nothing reads the variable afterwards.
const auto* const environment = zektest::add_environment(new MergeEnvironment);

std::string body_of(const QE* qe)
{
    // The length comes back through len, so a text holding a zero byte is compared whole. An entry
    // without a message reads as an empty string.
    int len = 0;
    const char* text = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
    return text != nullptr ? std::string(text, static_cast<size_t>(len)) : std::string();
}

std::vector<std::string> part_ids(const QE* qe)
{
    std::vector<std::string> ids;
    // The values are collected in the order the entry holds them, which lets the tests compare
    // sequence and not just membership. The const_cast only satisfies the iterator's signature:
    // the callback reads the options and changes nothing.
    qe_foreach_keyed_option(
        const_cast<QE*>(qe), QE_KEY_PART_ID,
        [](xlp_option_t* o, void* arg) {
            static_cast<std::vector<std::string>*>(arg)->push_back(xlp_option_get(o));
        },
        &ids);
    return ids;
}

// One part as a driver hands it over.
struct Part {
    int seq;
    int total;
    int ref;
    std::string text;
    // The defaults let a test give only sequence, total, reference and text; parts that leave the
    // addresses alone therefore belong to the same sender and receiver.
    std::string source = "111";
    std::string dest = "222";
    bool wide = false; /* the reference came in a 16-bit element */
};

class MergeInTest : public zektest::ReceiveFixture {
public:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        // spooldir is a global, so the old pointer is kept for TearDown. The switch has to come
        // before merge_in_init(), or the merge would start on a spool directory that is not this
        // test's own.
        saved_spool = spooldir;
        spooldir = const_cast<char*>(spool.path().c_str());
        in->route = vbuf_createbuf("out1");
        connector_setflags(in, CONNECTOR_FLAGWORD_MERGE_IN, CONNECTOR_FLAGBIT_MERGE_IN);
        /* Records name their connector as the framework names it. */
        storerecord_hooks_t records = {};
        records.connector_name = [](const connector_t* c) -> const char* { return c->name; };
        storerecord_hooks_install(&records);
        ct = connectorthread_create(session->cc);
        // The view is updated after the MERGE_IN flag is set on the connector; a test that changes
        // the flag later has to repeat this call before it offers a part.
        ct_update2(ct, CT_UPDATE_STATE);
        merge_in_init();
    }
    void TearDown() override
    {
        // The merge stops first, while the connectors and the session that its held parts refer to
        // still exist. Entries a failed test left in the queue are freed next, before the base
        // fixture goes.
        stop();
        connectorthread_free(ct);
        for (QE* qe : take_queued(out1))
            qe_free2(qe, 0);
        ReceiveFixture::TearDown();
        storerecord_hooks_install(nullptr);
        spooldir = saved_spool;
        // The time offset outlives a single test, so the one set by the restart test is taken back
        // here.
        set_time_offset(0);
    }
    // The merge stopped as at shutdown, its held parts released.
    void stop()
    {
        // The worker is shut down before the tables are freed under it. Each pointer is then
        // cleared because stop() often runs twice, once in a test and again in TearDown, and the
        // second run must not free the same table again.
        merge_in_shutdown();
        merge_in_cleanup();
        for (connector_t* c : {in, out1}) {
            merge_in_table_free(c->merge_in_entries);
            c->merge_in_entries = nullptr;
        }
    }
    QE* make(const Part& p, connectorchild_t* on = nullptr)
    {
        QE* qe = connector_createqe(on != nullptr ? on : session->cc);
        qe_option_replace(qe, QE_KEY_DESTADDR, p.dest.c_str());
        qe_option_replace(qe, QE_KEY_SOURCEADDR, p.source.c_str());
        qe_option_replace(qe, QE_KEY_MESSAGE, p.text.c_str());
        if (p.wide) {
            // This is a user data header in its wire form: length 6, element 8 (concatenation with
            // a 16-bit reference), element length 4, the reference with its high byte first, total
            // and sequence. Part 1 of 2 with reference 5 becomes 6, 8, 4, 0, 5, 2, 1.
            const unsigned char header[] = {6, 8, 4, static_cast<unsigned char>(p.ref >> 8),
                                            static_cast<unsigned char>(p.ref & 0xFF),
                                            static_cast<unsigned char>(p.total), static_cast<unsigned char>(p.seq)};
            qe->udh = udh_parse(qe->udh, header, nullptr, sizeof header);
            return qe;
        }
        if (qe->udh == nullptr)
            qe->udh = udh_create(0);
        // The fields are set directly and not through header bytes, so a reference such as 0x105
        // arrives uncut, and the entry does not count as one with a 16-bit element.
        qe->udh->concatref = p.ref;
        qe->udh->concatmax = p.total;
        qe->udh->concatseq = p.seq;
        return qe;
    }
    // Offers a part; its message id, and the id answered ("" when not
    // taken, the entry then freed here).
    std::string offer(const Part& p, std::string* answered = nullptr)
    {
        QE* qe = make(p);
        // The id is copied before the call, because a taken entry belongs to the merge from then
        // on and may already have been joined into a message when the call returns.
        std::string id = qe_id_s(qe);
        char text[64] = "";
        // A result of 0 means that the entry was not taken and still belongs to the caller. Any
        // other result passes ownership on, so freeing it here as well would be a double free.
        if (merge_in_add(ct, qe, text) == 0) {
            qe_free2(qe, 0);
            text[0] = '\0';
        }
        if (answered != nullptr)
            *answered = text;
        return id;
    }
    /* The records of the merge store, counted while the merge is
     * stopped (the store is open once); the merge then starts again from
     * them. */
    int stored()
    {
        // Since this is a real restart, a test that calls it halfway goes on with parts read back
        // from the store, not with the entries it offered, and their time limits begin anew.
        stop();
        int n = count_records();
        merge_in_init();
        return n;
    }
    static int count_records()
    {
        // KV_NOCREATE keeps the count from making a store as a side effect; a store that cannot be
        // opened counts as 0 records.
        kv_t* kv = kv_open(KV_LEVELDB, "merge", KV_NOCREATE);
        // The callback does nothing but let the walk continue; the number comes from the result of
        // kv_foreach itself.
        int n = kv == nullptr ? 0
                              : kv_foreach(kv, [](const char*, size_t, const char*, size_t, void*) { return 0; },
                                           nullptr);
        kv_close(kv);
        return n;
    }

    // googletest builds a new fixture object for each test, so each test has a directory of its
    // own and cannot load parts that another one left behind.
    zektest::TempDir spool{"zek-mergein"};
    char* saved_spool = nullptr;
    // The view used by the test's own thread. Reader threads create their own instead of sharing
    // this one.
    connectorthread_t* ct = nullptr;
};

TEST_F(MergeInTest, PartsInAnyOrderBecomeOneMessageInSequence)
{
    const std::vector<std::vector<int>> orders = {{2, 3, 1}, {1, 2, 3}, {3, 1, 2}};
    int ref = 40;
    for (const auto& order : orders) {
        SCOPED_TRACE(testing::PrintToString(order));
        const char* texts[] = {"first ", "second ", "third"};
        std::string ids[3];
        std::set<std::string> answers;
        for (int seq : order) {
            std::string answered;
            // Texts and ids are filed by sequence, not by arrival: with the order 2, 3, 1 the
            // first offer carries "second " and its id goes to ids[1]. The checks below can then
            // be the same for each order.
            ids[seq - 1] = offer({seq, 3, ref, texts[seq - 1]}, &answered);
            EXPECT_EQ(answered.size(), 36u) << "a UUID in its text form";
            answers.insert(answered);
            // Each sequence number occurs once in an order, so this holds for all but the
            // completing part. Looking at the queue also empties it, which is why the last part is
            // left out.
            if (seq != order.back()) {
                EXPECT_TRUE(take_queued(out1).empty()) << "nothing goes on before the last part";
            }
        }
        EXPECT_EQ(answers.size(), 3u) << "every part has an id of its own";
        std::vector<QE*> queued = take_queued(out1);
        ASSERT_EQ(queued.size(), 1u);
        QE* merged = queued[0];
        EXPECT_EQ(body_of(merged), "first second third");
        EXPECT_EQ(part_ids(merged), (std::vector<std::string>{ids[0], ids[1], ids[2]}));
        // The -1 is the default handed to the getter, so getting it back shows that the key is
        // absent. A leftover value would present the joined text as a fragment.
        EXPECT_EQ(qe_option_getint(merged, QE_KEY_CONCATSMSMAX, -1), -1) << "no concatenation left";
        EXPECT_EQ(qe_option_getint(merged, QE_KEY_CONCATSMSSEQ, -1), -1);
        EXPECT_EQ(qe_option_getint(merged, QE_KEY_CONCATSMSREF, -1), -1);
        EXPECT_EQ(qe_option_get(merged, QE_KEY_MESSAGEIDIN), nullptr);
        // Besides the ids in PART_ID, the merged entry carries the part entries themselves, also
        // in sequence order.
        ASSERT_EQ(pbuf_size(qe_merged_parts(merged)), 3);
        for (int i = 0; i < 3; i++)
            EXPECT_STREQ(qe_id_s(static_cast<QE*>(pbuf_getat(qe_merged_parts(merged), i))), ids[i].c_str());
        qe_free2(merged, 0);
        EXPECT_EQ(merge_in_waiting(in), 0);
        EXPECT_EQ(stored(), 0) << "the parts' records go once the message is queued";
        // A new reference for each order keeps a part left over from one round from completing the
        // message of the next.
        ref++;
    }
}

TEST_F(MergeInTest, ARepeatedPartReplacesTheHeldCopyAndTheMessageGoesOnce)
{
    offer({1, 2, 7, "old "});
    // Same sequence, same total: two copies of part 1 must not be counted as the two parts of the
    // message. Only sequence 2, offered below, may complete it.
    std::string second = offer({1, 2, 7, "new "});
    EXPECT_EQ(stored(), 1) << "the replaced copy's record is gone";
    // stored() has just restarted the merge, so the table checked here was built by loading from
    // the store.
    ASSERT_NE(in->merge_in_entries, nullptr);
    EXPECT_EQ(in->merge_in_entries_free, merge_in_table_free) << "the held parts go with their connector by their own release";
    std::string last = offer({2, 2, 7, "end"});
    std::vector<QE*> queued = take_queued(out1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(body_of(queued[0]), "new end");
    EXPECT_EQ(part_ids(queued[0]), (std::vector<std::string>{second, last}));
    qe_free2(queued[0], 0);
    EXPECT_EQ(stored(), 0);
}

TEST_F(MergeInTest, ARouteTheClientNamedIsDroppedUnlessItsConnectorAllowsIt)
{
    /* "nowhere" is no connector: had the merged message kept it, it could
     * not have been queued on the connector's own route. */
    const char* texts[] = {"one ", "two"};
    for (int seq : {1, 2}) {
        QE* qe = make({seq, 2, 9, texts[seq - 1]});
        // The route has to be on the entry before it is offered. offer() builds its entry itself,
        // so this test calls make() and merge_in_add() directly.
        qe_option_replace(qe, QE_KEY_ROUTE, "nowhere");
        char answered[64] = "";
        ASSERT_EQ(merge_in_add(ct, qe, answered), 1);
    }
    std::vector<QE*> queued = take_queued(out1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(body_of(queued[0]), "one two");
    EXPECT_EQ(qe_option_get(queued[0], QE_KEY_ROUTE), nullptr);
    qe_free2(queued[0], 0);
}

TEST_F(MergeInTest, WhatIsNoPartOfAMessageIsLeftToTheCaller)
{
    struct Case {
        const char* label;
        int seq, total;
        bool header;
        bool merge_in;
    } cases[] = {
        {"a single part", 1, 1, true, true},
        {"no header", 1, 3, false, true},
        {"no MERGE_IN", 1, 3, true, false},
        {"sequence beyond the total", 4, 3, true, true},
        {"sequence 0", 0, 3, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The flag is cleared first and set again only where the case wants it, so no case
        // inherits it from the one before. The view then needs its update to follow the connector.
        connector_clearflags(in, CONNECTOR_FLAGWORD_MERGE_IN, CONNECTOR_FLAGBIT_MERGE_IN);
        if (c.merge_in)
            connector_setflags(in, CONNECTOR_FLAGWORD_MERGE_IN, CONNECTOR_FLAGBIT_MERGE_IN);
        ct_update2(ct, CT_UPDATE_STATE);
        QE* qe = make({c.seq, c.total, 9, "text"});
        // make() gives each entry a header, so the case without one has to remove it. The pointer
        // is cleared too, because the entry is freed below and would otherwise free the header a
        // second time.
        if (!c.header) {
            udh_free(qe->udh);
            qe->udh = nullptr;
        }
        char id[64] = "";
        EXPECT_EQ(merge_in_add(ct, qe, id), 0);
        qe_free2(qe, 0);
        EXPECT_EQ(merge_in_waiting(in), 0);
        EXPECT_EQ(stored(), 0);
    }
}

TEST_F(MergeInTest, PartsOfDifferentMessagesNeverMix)
{
    // Each later part differs from the first in exactly one property. The references 5 and 0x105
    // share the low byte 0x05, so a comparison cut to eight bits would wrongly put "a" and "b"
    // together.
    const Part firsts[] = {
        {1, 2, 5, "a"},
        {1, 2, 0x105, "b"},               // another reference
        {1, 2, 5, "c", "333"},            // another source
        {1, 2, 5, "d", "111", "444"},     // another destination
        {1, 3, 5, "e"},                   // another total
        {1, 2, 5, "f", "111", "222", true}, // the same number as a 16-bit reference
    };
    for (const Part& p : firsts)
        offer(p);
    EXPECT_EQ(merge_in_waiting(in), 6);
    offer({2, 2, 0x105, "B"});
    std::vector<QE*> queued = take_queued(out1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(body_of(queued[0]), "bB");
    qe_free2(queued[0], 0);
    // Part "a" has the same number, addresses and total and also lacks its second part, so only
    // the width of the reference decides that this one joins "f".
    offer({2, 2, 5, "F", "111", "222", true});
    queued = take_queued(out1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(body_of(queued[0]), "fF") << "16-bit parts join only their own kind";
    qe_free2(queued[0], 0);
    // Of the six, "b" and "f" were completed; "a", "c", "d" and "e" still wait.
    EXPECT_EQ(merge_in_waiting(in), 4);
}

TEST_F(MergeInTest, APartWhoseCompanionsMissMergeExpiresGoesOnAlone)
{
    use_conf({{CONF_MERGE_EXPIRES, 5}});
    // The clock may tick during the offer, so its time is only known to lie between before and
    // after. Say they are 100 and 101: the limit ends at 105 or 106, a pass at 105 is not beyond
    // either, and a pass at 107 is beyond both.
    time_t before = xgetsecs2(nullptr);
    std::string id = offer({1, 2, 3, "lonely"});
    time_t after = xgetsecs2(nullptr);
    merge_connector(in, before + 5);
    EXPECT_TRUE(take_queued(out1).empty()) << "its time is not over yet";
    merge_connector(in, after + 6);
    std::vector<QE*> queued = take_queued(out1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_STREQ(qe_id_s(queued[0]), id.c_str()) << "the part itself, unchanged";
    EXPECT_EQ(body_of(queued[0]), "lonely");
    // The header must survive: a part that goes on alone is still part 1 of 2, and the receiver
    // may yet join it.
    ASSERT_NE(queued[0]->udh, nullptr);
    EXPECT_EQ(queued[0]->udh->concatseq, 1);
    EXPECT_EQ(queued[0]->udh->concatmax, 2);
    qe_free2(queued[0], 0);
    EXPECT_EQ(merge_in_waiting(in), 0);
    EXPECT_EQ(stored(), 0);
}

TEST_F(MergeInTest, AMessageWithoutRouteEndsRejectedWithEveryPart)
{
    use_conf({{CONF_ORPHANSSIZE, -1}});
    zektest::LogSink log;
    // The route is removed after SetUp gave the connector one, and the pointer is cleared so that
    // the freed buffer is not used or freed again.
    vbuf_destroy(in->route);
    in->route = nullptr;
    offer({2, 2, 11, "b"});
    offer({1, 2, 11, "a"});
    EXPECT_TRUE(take_queued(out1).empty());
    /* The merged message ends refused, its line naming the two parts
     * (PART_ID) that end with it. */
    const std::string lines = log.text("connector.in");
    EXPECT_EQ(log.count("RECEIVE ERR", "connector.in"), 1) << lines;
    EXPECT_EQ(log.count(" 217:", "connector.in"), 2) << lines;
    EXPECT_EQ(stored(), 0) << "ended with its reports, the parts leave the store";
}

/* The merged message takes the road of every received message: what
 * its checks refuse is not queued and ends rejected. */
TEST_F(MergeInTest, TheMergedMessageIsCheckedAsAnyReceivedMessage)
{
    struct Case {
        const char* label;
        bool flood; // flood control refuses every message
        // INT_MIN stands for no value because 0 is itself a case: a validity that is already over.
        int vp;     // VP of the parts; INT_MIN: none
        size_t queued;
    } cases[] = {
        {"accepted", false, INT_MIN, 1},
        {"refused by flood control", true, INT_MIN, 0},
        {"validity over", false, 0, 0},
    };
    zektest::LogSink log;
    int ref = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // One log sink serves all cases, so the refusals counted so far are the base, and a
        // refused message must add exactly one to them.
        const int refused = log.count("RECEIVE ERR", "connector.in");
        refuse_by_flood(c.flood);
        const char* texts[] = {"one ", "two"};
        for (int seq : {1, 2}) {
            QE* qe = make({seq, 2, ref, texts[seq - 1]});
            if (c.vp != INT_MIN)
                qe_option_replaceint(qe, QE_KEY_VP, c.vp);
            char answered[64] = "";
            // The parts are taken in the refused cases as well, even with flood control already
            // on. The checks fall on the joined message, after its parts have been answered.
            ASSERT_EQ(merge_in_add(ct, qe, answered), 1);
        }
        std::vector<QE*> queued = take_queued(out1);
        EXPECT_EQ(queued.size(), c.queued);
        for (QE* qe : queued)
            qe_free2(qe, 0);
        if (c.queued == 0) {
            EXPECT_EQ(log.count("RECEIVE ERR", "connector.in"), refused + 1)
                << "the message ends refused with its two parts";
        }
        EXPECT_EQ(stored(), 0);
        ref++;
    }
}

TEST_F(MergeInTest, ARestartHoldsThePartsAgainWithAFreshTimeLimit)
{
    std::string first = offer({1, 2, 21, "before "});
    stop();
    EXPECT_EQ(count_records(), 1);
    /* The restart comes long after the part's own time limit. */
    set_time_offset(1000);
    merge_in_init();
    EXPECT_EQ(merge_in_waiting(in), 1);
    // Had the part kept its old limit, this pass, some 1000 seconds later by the shifted clock,
    // would send it on alone and the count below would be 0.
    merge_connector(in, xgetsecs2(nullptr) + 1);
    EXPECT_EQ(merge_in_waiting(in), 1) << "the limit starts again at the restart";
    std::string second = offer({2, 2, 21, "after"});
    std::vector<QE*> queued = take_queued(out1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(body_of(queued[0]), "before after");
    EXPECT_EQ(part_ids(queued[0]), (std::vector<std::string>{first, second}));
    qe_free2(queued[0], 0);
    EXPECT_EQ(stored(), 0);
}

TEST_F(MergeInTest, LoadingSkipsDamagedRecordsAndDropsPartsOfRemovedConnectors)
{
    offer({1, 2, 31, "kept"});
    stop();
    {
        // The store is opened by hand, which is possible only because stop() has closed it; it is
        // closed again before the merge restarts.
        kv_t* kv = kv_open(KV_LEVELDB, "merge", 0);
        ASSERT_NE(kv, nullptr);
        const std::string damaged = "no zero byte here";
        ASSERT_EQ(kv_put(kv, "900001", 6, damaged.data(), damaged.size()), 0);
        zektest::Connector gone("gone");
        // The entry is created on the session of "in" but packed below under the connector "gone".
        // That connector lives only to the end of this block, so its name matches nothing when the
        // merge loads the record.
        QE* orphan = make({1, 2, 32, "orphan"});
        vbuf_t buffer;
        vbuf_init0(&buffer);
        // The lambda below is passed as a plain function pointer and cannot capture, so it reaches
        // the store through a static variable.
        static kv_t* target;
        target = kv;
        ASSERT_EQ(qe_db_pack_and_store(gone, orphan, &buffer,
                                       [](connector_t*, QE* qe, vbuf_t* value) {
                                           return kv_put(target, qe_id_s(qe), strlen(qe_id_s(qe)), vbuf_notnull(value),
                                                         static_cast<size_t>(vbuf_length(value)));
                                       }),
                  0);
        vbuf_freeptr(&buffer);
        qe_free2(orphan, 0);
        kv_close(kv);
    }
    // The kept part, the damaged record and the orphan.
    EXPECT_EQ(count_records(), 3);
    merge_in_init();
    EXPECT_EQ(merge_in_waiting(in), 1) << "the part of a connector that exists is held again";
    stop();
    kv_t* kv = kv_open(KV_LEVELDB, "merge", KV_NOCREATE);
    vbuf_t value;
    vbuf_init0(&value);
    EXPECT_EQ(kv_get(kv, "900001", 6, &value), 1) << "a record that does not unpack stays";
    vbuf_freeptr(&value);
    kv_close(kv);
    // The kept part and the damaged record are left.
    EXPECT_EQ(count_records(), 2) << "the part of the removed connector is deleted";
}

/* A server killed after the last part completed its message but before
 * the message was queued keeps every answered part: the next start joins
 * them again. */
TEST_F(MergeInTest, AKillBetweenCompletionAndQueueingLosesNoPart)
{
    // The merge is stopped before the fork because the child gets a copy of the calling thread
    // only, not of the worker, and because the store can be open just once. Each process then
    // starts a merge of its own.
    stop();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        merge_in_init();
        /* The receiving driver has its say on the entry's id while the
         * road queues it: the child dies there. */
        static protodriver_t dies = *in->protodriver;
        // _exit() ends the process at once, without destructors or exit handlers, so nothing is
        // tidied up, much as in a kill. Replacing the driver in the child leaves the parent's
        // connector alone, since the fork copied the memory.
        dies.func_update_id = [](const connectorchild_t*, const connector_t*, QE*) { _exit(0); };
        in->protodriver = &dies;
        offer({2, 2, 51, "world"});
        offer({1, 2, 51, "hello "});
        // Reached only if the hook never ran. The different status lets the parent tell that from
        // a death at the intended point.
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child died where the message was being queued";
    EXPECT_EQ(count_records(), 2);
    // No further part is offered: loading alone has to notice that the set is complete and queue
    // the message.
    merge_in_init();
    std::vector<QE*> queued = take_queued(out1);
    ASSERT_EQ(queued.size(), 1u) << "the next start joins the parts";
    EXPECT_EQ(body_of(queued[0]), "hello world");
    qe_free2(queued[0], 0);
}

/* Readers on four threads file parts of many messages while the worker
 * passes over the connector: every message comes out once, whole. */
TEST_F(MergeInTest, PartsFromFourReadersWhileTheWorkerRuns)
{
    stop();
    // The value changes while the merge is stopped, so the worker finds it when it starts. A pass
    // each millisecond makes it meet the readers as often as possible.
    merge_in_tunables.pass_ms = 1;
    merge_in_init();
    const int kMessages = 50;
    std::vector<std::unique_ptr<zektest::FakeInstance>> instances;
    for (int t = 0; t < 4; t++)
        instances.push_back(std::make_unique<zektest::FakeInstance>(in, t + 1));
    std::vector<std::thread> readers;
    std::atomic<int> taken{0};
    for (int t = 0; t < 4; t++) {
        connectorthread_t* view = connectorthread_create(instances[t]->cc);
        ct_update2(view, CT_UPDATE_STATE);
        // t and view are captured by value because they change or end with each turn of the loop,
        // while the thread runs on. The reader also frees its view.
        readers.emplace_back([&, t, view] {
            for (int m = 0; m < kMessages; m++) {
                /* Reader t sends part t+1 of every message. */
                QE* qe = make({t + 1, 4, m, std::to_string(t)}, view->cc);
                char id[64] = "";
                if (merge_in_add(view, qe, id) != 0)
                    taken++;
                else
                    qe_free2(qe, 0);
            }
            connectorthread_free(view);
        });
    }
    for (std::thread& r : readers)
        r.join();
    // The worker is stopped before the instances are destroyed, as they own the sessions on which
    // the parts came in.
    merge_in_shutdown();
    merge_in_tunables.pass_ms = 1000;
    instances.clear();
    EXPECT_EQ(taken.load(), 4 * kMessages);
    std::vector<QE*> queued = take_queued(out1);
    ASSERT_EQ(queued.size(), static_cast<size_t>(kMessages));
    for (QE* qe : queued) {
        EXPECT_EQ(body_of(qe), "0123");
        qe_free2(qe, 0);
    }
    EXPECT_EQ(merge_in_waiting(in), 0);
}

// Only an SMPP connector may carry MERGE_IN (every other protocol refuses
// the key), so only the SMPP driver offers its received parts; a call from
// another driver is dead code that reads as if its parts could be held.
TEST(MergeInCallers, OnlyTheSmppDriverOffersItsReceivedParts)
{
    namespace fs = std::filesystem;
    const fs::path src = fs::path(ZEK_SOURCE_DIR) / "src";
    std::vector<std::string> callers;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".cpp")
            continue;
        const std::string rel = fs::relative(entry.path(), src).string();
        // The first test leaves out the file of the merge itself; the second, rfind at position 0,
        // is a starts-with test that leaves out the SMPP driver's directory.
        if (rel == "smsc/mergein.cpp" || rel.rfind("smsc/smpp/", 0) == 0)
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        // This is a plain text search, so a mention in a comment counts as a call too if the
        // bracket follows the name directly.
        if (text.str().find("merge_in_add(") != std::string::npos)
            callers.push_back(rel);
    }
    EXPECT_EQ(callers, std::vector<std::string>{});
}

}  // namespace
