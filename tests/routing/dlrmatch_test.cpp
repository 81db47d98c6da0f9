// Matching received delivery reports with their records and forwarding
// them: messages accepted on "in" by alice, sent through "out1" or
// "out2", answered by the message centre, and reported on the outgoing
// instance; the report entries land in the queue of "in".
#include "routing/dlr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "connector/connectorflags.h"
#include "road/roadqueuelimit.h"
#include "road/roadreceive.h"
#include "connector/receivetest.h"
#include "model/map.h"
#include "routing/dlrexpire.h"
#include "routing/dlrmatch.h"
#include "routing/dlrstate.h"
#include "support/testsupport.h"

namespace {

// The initialiser runs before main, so the environment is handed over before the first test
// begins.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// The tests only ever add to this clock and SetUp does not put it back, so a test starts at
// whatever time the earlier ones left. Compare differences, not absolute seconds. It is atomic
// because it can be read from several threads.
std::atomic<time_t> fake_secs{200000};
time_t fake_clock() { return fake_secs.load(); }

// What the HLR look-up slot and the drivers' answer saw.
std::atomic<int> hlr_replies{0};
std::atomic<int> driver_answers{0};
// Written by the driver's callback in the proxied session test, which runs on the test's own
// thread, so it needs no atomic.
void* driver_data_seen = nullptr;

// An absent option reads as an empty string, which keeps std::string from being built from a null
// pointer. The price is that absent and empty cannot be told apart here.
std::string option(const QE* qe, int key) { return qe_option_get(qe, key) != nullptr ? qe_option_get(qe, key) : ""; }

class DlrMatch : public zektest::ReceiveFixture {
public:
    void SetUp() override
    {
        // The base fixture goes first: session, in, out1 and out2 come from it and are used below.
        ReceiveFixture::SetUp();
        /* The session's user is a stand-in record: the report records
         * take nothing from it. */
        session->cc->au = nullptr;
        dlr_db_setbackend(BACKEND_NONE);
        dlr_state_create();
        // From here the report code takes its time from fake_clock, so waiting and expiry happen
        // only when a test moves fake_secs.
        dlr_clock = fake_clock;
        dlr_settings.dlrssize_reject = -1;
        // The settings are global and outlive a test, so each SetUp writes them again. The delay
        // test, for one, raises this value and relies on the next SetUp to bring it back to zero.
        dlr_settings.delay_usecs = 0;
        dlr_settings.dlrvp = 3600;
        dlr_settings.persistdlrs = 1;
        /* The other services installed earlier stay. */
        static connector_internet_t internet;
        // The whole table is copied and then one slot is replaced, so the other services keep
        // working. The copy is static because the installed hooks still point to it after SetUp
        // has returned.
        internet = *connector_internet();
        // The slot frees the entry it is handed and leaves only the count for the test to look at.
        internet.hlrlookup_reply = [](connectorchild_t*, QE* qe) {
            hlr_replies++;
            qe_free2(qe, 0);
        };
        connector_hooks_t extension_hooks = {};
        extension_hooks.internet = &internet;
        connector_install_hooks(&extension_hooks);
        hlr_replies = 0;
        driver_answers = 0;
        driver_data_seen = nullptr;
        smsc1 = std::make_unique<zektest::FakeInstance>(out1, 0);
        smsc2 = std::make_unique<zektest::FakeInstance>(out2, 0);
    }
    // Order matters: the report state goes first, while the sessions that held reports may still
    // point to exist. The fake instances built on out1 and out2 go next, and the base fixture
    // last. The entries themselves are freed later, in the destructor.
    void TearDown() override
    {
        dlr_state_destroy();
        dlr_clock = nullptr;
        smsc1.reset();
        smsc2.reset();
        ReceiveFixture::TearDown();
    }

    // A message alice submits on "in" wanting reports (value), its record
    // made; the entry stays with the test.
    QE* accept(int value, const char* dest = "46701234567", const char* source = "4611")
    {
        QE* qe = received(dest);
        // The default source and destination are the same ones deliver() uses, so a test that
        // gives no addresses gets a record and a report that agree on both.
        qe_option_replace(qe, QE_KEY_SOURCEADDR, source);
        dlr_add(session->cc, qe, value);
        entries.push_back(qe);
        return qe;
    }
    // The message merged of two accepted parts, sent on the first centre
    // and answered with smscid.
    QE* merged_of(const QE* part1, const QE* part2, const char* smscid)
    {
        QE* merged = received();
        qe_option_replace(merged, QE_KEY_SOURCEADDR, "4611");
        // Both part ids are added under the same key; replacing would leave only the second. Their
        // order counts, because the tests expect the part reports in the order of these two lines.
        qe_option_add(merged, QE_KEY_PART_ID, qe_id_s(part1));
        qe_option_add(merged, QE_KEY_PART_ID, qe_id_s(part2));
        // The merged message gets a record of its own beside those of its parts, so a receipt for
        // it has three records to end.
        dlr_add(session->cc, merged, 1);
        entries.push_back(merged);
        send(smsc1->cc, merged, smscid);
        return merged;
    }
    // Sent on cc and answered with the message centre's id.
    void send(connectorchild_t* cc, QE* qe, const char* smscid)
    {
        vbuf_t* source = vbuf_createbuf(option(qe, QE_KEY_SOURCEADDR).c_str());
        vbuf_t* dest = vbuf_createbuf(option(qe, QE_KEY_DESTADDR).c_str());
        // The submitted addresses are noted before the id is set. The id arrives with dlr_update,
        // and that is the moment a report held for this id finds its record: held() drops from 1
        // to 0 across a send.
        dlr_setsubmitted_or_fake(cc, qe, source, dest);
        vbuf_destroy(source);
        vbuf_destroy(dest);
        dlr_update(cc, qe, smscid);
    }
    // Only id and status are filled in; a test sets further fields before it calls deliver(). The
    // info is given away there, whatever the result, so a second try needs a new report and not
    // the same pointer.
    static dlrinfo_t* report(const char* smscid, int status)
    {
        dlrinfo_t* info = dlrinfo_create();
        vbuf_append(&info->keyword, smscid);
        info->status = status;
        return info;
    }
    // The report as the message centre sends it on cc, about the
    // addresses given.
    int deliver(connectorchild_t* cc, dlrinfo_t* info, const char* source = "4611", const char* dest = "46701234567")
    {
        vbuf_t id;
        vbuf_init0(&id);
        // The result is 1 when the report was taken, even if the originator gets nothing, and 0
        // when no record took it, whether it is then held or dropped. DLR_REPORT_REFUSED_FULL
        // means the originator's queue had no room.
        int rc = dlr_extract_and_send(cc, source, dest, info, &id);
        vbuf_freeptr(&id);
        return rc;
    }
    // Every entry queued on c, taken out (freed with the test).
    std::vector<QE*> drain(connector_t* c)
    {
        // The entries move into the fixture's list, so the returned pointers stay valid until the
        // test object is destroyed. Draining empties the queue: a second call returns only what
        // has arrived since.
        std::vector<QE*> got = zektest::take_queued(c);
        entries.insert(entries.end(), got.begin(), got.end());
        return got;
    }
    // The report entries that reached the originator.
    std::vector<QE*> reports() { return drain(in); }
    // ORIGID of the one report entry that reached the originator, else
    // "none" or "several".
    std::string reported_id()
    {
        // This empties the queue of "in" as well, so the entry cannot be looked at again
        // afterwards. Use reports() when more than the id is to be checked.
        std::vector<QE*> got = reports();
        if (got.size() != 1)
            return got.empty() ? "none" : "several";
        return option(got[0], QE_KEY_ORIGID);
    }
    // Tells whether the record still exists: the index by message id has an entry as long as the
    // record can take another report. It locks id_lock itself, so do not call it with that lock
    // taken.
    static bool indexed(const QE* qe)
    {
        mutex_guard guard(dlr_state->id_lock);
        return dlr_state->idmap.count(qe_id_s(qe)) != 0;
    }
    // Removes the message's record when it is still there.
    static void forget(const QE* qe)
    {
        // A null result means the record has already ended, and then there is nothing to do.
        // Otherwise the record is taken out of the state before the reference obtained here is
        // given back.
        if (dlr_t* dlr = dlr_extractbyqe(qe)) {
            dlr_remove(dlr);
            dlr_release(dlr);
        }
    }
    // Counts the reports waiting for a record. They are guarded by kw_lock, not by the id_lock
    // that indexed() takes.
    static size_t held()
    {
        mutex_guard guard(dlr_state->kw_lock);
        return dlr_state->unmatched_dlrs.size();
    }
    // gtest destroys the fixture after TearDown, so the entries outlive the report state and the
    // sessions. An entry must be in the list just once, or it would be freed twice.
    ~DlrMatch() override
    {
        for (QE* qe : entries)
            qe_free2(qe, 0);
    }

    std::unique_ptr<zektest::FakeInstance> smsc1;
    std::unique_ptr<zektest::FakeInstance> smsc2;
    std::vector<QE*> entries;
};

TEST_F(DlrMatch, FinalReportReachesTheOriginatorAndEndsTheRecord)
{
    QE* qe = accept(1);
    // The record gets 000123 and the report quotes 123; leading zeros are dropped on both sides,
    // so the two match.
    send(smsc1->cc, qe, "000123");
    EXPECT_EQ(1, deliver(smsc1->cc, report("123", XLP_STATUS_DELIVERED)));
    std::vector<QE*> got = reports();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(XLP_MSGTYPE_DLR, qe_option_getint(got[0], QE_KEY_MSGTYPE, 0));
    EXPECT_EQ(XLP_STATUS_DELIVERED, qe_option_getint(got[0], QE_KEY_STATUS, 0));
    EXPECT_EQ(qe_id_s(qe), option(got[0], QE_KEY_ORIGID));
    EXPECT_EQ("in", option(got[0], QE_KEY_ROUTEDLR));
    // The report entry keeps the addresses in the direction of the original message: source 4611,
    // destination 46701234567, not swapped.
    EXPECT_EQ("4611", option(got[0], QE_KEY_SOURCEADDR));
    EXPECT_EQ("46701234567", option(got[0], QE_KEY_DESTADDR));
    EXPECT_FALSE(indexed(qe));
}

// Two independent outcomes: passed says whether a report entry reaches the originator, kept
// whether the record stays for a later report.
struct ValueCase {
    int value;
    int status;
    bool passed;
    bool kept;
};

TEST_F(DlrMatch, RequestValueDecidesWhatTheOriginatorGets)
{
    // In the table statuses 1 and 3 end the record for every value, and 10 keeps it. The value
    // only decides what is passed on: with value 8, status 3 reaches the originator, status 1 ends
    // the record silently, and status 10 does neither.
    const ValueCase cases[] = {
        {1, 1, true, false},  {1, 3, true, false},  {1, 10, false, true},
        {2, 1, false, false}, {2, 3, false, false}, {2, 10, true, true},
        {5, 1, false, false}, {5, 3, false, false}, {5, 10, false, true},
        {8, 1, false, false}, {8, 3, true, false},  {8, 10, false, true},
        {16, 1, true, false}, {16, 3, false, false}, {16, 10, false, true},
    };
    int n = 0;
    for (const ValueCase& c : cases) {
        SCOPED_TRACE("value " + std::to_string(c.value) + " status " + std::to_string(c.status));
        // Each case has its own id (770, 771 and on to 7714), because the rows with status 10
        // leave their record behind and a shared id could match that one instead.
        std::string smscid = "77" + std::to_string(n++);
        QE* qe = accept(c.value);
        send(smsc1->cc, qe, smscid.c_str());
        // The message centre gets 1 in every row: a report the originator did not ask for still
        // counts as taken.
        EXPECT_EQ(1, deliver(smsc1->cc, report(smscid.c_str(), c.status)));
        EXPECT_EQ(c.passed ? 1u : 0u, reports().size());
        EXPECT_EQ(c.kept, indexed(qe));
    }
}

TEST_F(DlrMatch, KeptRecordTakesTheNextReport)
{
    // Value 3 asks for both kinds: the intermediate report is passed on and keeps the record, and
    // the final one is passed on and ends it.
    QE* qe = accept(3);
    send(smsc1->cc, qe, "900");
    EXPECT_EQ(1, deliver(smsc1->cc, report("900", XLP_STATUS_RELAYED)));
    EXPECT_EQ(1, deliver(smsc1->cc, report("0900", XLP_STATUS_FAILED)));
    std::vector<QE*> got = reports();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(XLP_STATUS_RELAYED, qe_option_getint(got[0], QE_KEY_STATUS, 0));
    EXPECT_EQ(XLP_STATUS_FAILED, qe_option_getint(got[1], QE_KEY_STATUS, 0));
    EXPECT_FALSE(indexed(qe));
}

// One report sent to a full queue: refused is the result the message centre gets, kept the state
// of the record once the report has got through.
struct FullCase {
    const char* label;
    int value;
    int status;
    int refused;   // the result while the originator's queue is full
    bool kept;     // the record after the report went through
};

/* While the queue of the originator is full a report that is to reach it
 * is refused with nothing changed, and the same report matches again once
 * there is room; a report the originator does not get needs no room. */
TEST_F(DlrMatch, FullQueueOfTheOriginatorRefusesTheReportUntilThereIsRoom)
{
    const FullCase cases[] = {
        {"final report", 1, XLP_STATUS_DELIVERED, DLR_REPORT_REFUSED_FULL, false},
        {"intermediate report", 3, XLP_STATUS_RELAYED, DLR_REPORT_REFUSED_FULL, true},
        {"report not passed on", 8, XLP_STATUS_DELIVERED, 1, false},
    };
    int n = 0;
    for (const FullCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string smscid = "55" + std::to_string(n++);
        QE* qe = accept(c.value);
        send(smsc1->cc, qe, smscid.c_str());
        // A limit of 0 leaves no room even in an empty queue, so the test need not fill it; -1
        // lifts the limit again.
        in->maxqueuesize = 0;
        // The first try quotes the id with a leading zero (0550), the second without it (550).
        // Both must lead to the same record, which shows that the refusal did not use the record
        // up.
        EXPECT_EQ(c.refused, deliver(smsc1->cc, report(("0" + smscid).c_str(), c.status)));
        EXPECT_TRUE(reports().empty());
        in->maxqueuesize = -1;
        // With value 8 a delivered report is not passed on, so the full queue does not matter: the
        // result is 1 and the record has ended. There is no second try to make.
        if (c.refused != DLR_REPORT_REFUSED_FULL) {
            EXPECT_FALSE(indexed(qe));
            continue;
        }
        ASSERT_TRUE(indexed(qe));
        EXPECT_EQ(1, deliver(smsc1->cc, report(smscid.c_str(), c.status)));
        EXPECT_EQ(qe_id_s(qe), reported_id());
        EXPECT_EQ(c.kept, indexed(qe));
        // The intermediate report leaves its record in place; it is removed here so that the next
        // case starts without it.
        forget(qe);
    }
}

/* How the queue of the originator is full: its own MAXQUEUESIZE, or the
 * report bound of a connector without one. */
struct FullQueue {
    const char* label;
    void (*fill)(connector_t* in);
};

// The first way sets the limit on the connector itself. The second changes the common default and
// works only while the connector has no limit of its own.
const FullQueue kFullQueues[] = {
    {"MAXQUEUESIZE 0", [](connector_t* c) { c->maxqueuesize = 0; }},
    {"report bound with MAXQUEUESIZE unset", [](connector_t*) { connector_set_report_queue_default(0); }},
};

void make_room(connector_t* in)
{
    // Both settings are put back whichever one was used, so a caller need not know how the queue
    // was filled. The default is shared by all connectors, so leaving it at 0 would reach into
    // later tests.
    in->maxqueuesize = -1;
    connector_set_report_queue_default(CONNECTOR_REPORT_QUEUE_DEFAULT);
}

/* The message centre's id of the message of a case. */
std::string kind_smscid(const QE* qe) { return std::string("9") + qe_id_s(qe); }

// A case is one way a report can come about. Captureless lambdas fit the plain function pointer,
// and so they get the fixture, the way to fill the queue and the message as arguments.
struct KindCase {
    const char* label;
    /* Brings the message's report while its originator's queue is full
     * (fill): the result the report's sender gets, 0 when none does. */
    int (*report_while_full)(DlrMatch& t, const FullQueue& full, QE* qe);
    /* The sender can send it again: refused; else it waits in the queue. */
    bool refused;
};

/* A report the originator's full queue has no room for is never lost: a
 * report of the message centre is refused, and the centre's next try
 * finds its record again; a report nobody can send again (made by the
 * gateway, at expiry, one the centre was answered for while it waited
 * for its record, one whose answer waits for a proxied client) waits in
 * the queue all the same. */
TEST_F(DlrMatch, ReportsForAFullQueueAreRefusedToTheirSenderOrWaitInIt)
{
    const KindCase kinds[] = {
        {"receipt of the centre",
         [](DlrMatch& t, const FullQueue& full, QE* qe) {
             // kind_smscid puts a 9 before the gateway's own id, so message 17 is answered with
             // 917. The ids differ between the ten runs and never begin with a zero.
             t.send(t.smsc1->cc, qe, kind_smscid(qe).c_str());
             full.fill(t.in);
             return t.deliver(t.smsc1->cc, report(kind_smscid(qe).c_str(), XLP_STATUS_DELIVERED));
         },
         true},
        {"receipt through a proxied session",
         [](DlrMatch& t, const FullQueue& full, QE* qe) {
             t.send(t.smsc1->cc, qe, kind_smscid(qe).c_str());
             full.fill(t.in);
             // The session becomes proxied only after the send and only for this one delivery. It
             // is reset before returning, because the next kinds use the same session.
             t.smsc1->cc->proxy_state = static_cast<proxy_state_t>(2);
             int rc = t.deliver(t.smsc1->cc, report(kind_smscid(qe).c_str(), XLP_STATUS_DELIVERED));
             t.smsc1->cc->proxy_state = static_cast<proxy_state_t>(0);
             return rc;
         },
         false},
        {"gateway-made report",
         [](DlrMatch& t, const FullQueue& full, QE* qe) {
             full.fill(t.in);
             // The message has not been sent, so no message centre id exists. The report is made
             // from the entry itself and has no sender who could be refused.
             dlr_send(t.smsc1->cc, qe, XLP_STATUS_REJECTED, 42, "refused");
             return 0;
         },
         false},
        {"receipt answered while it waited for the response",
         [](DlrMatch& t, const FullQueue& full, QE* qe) {
             // The report comes before the send, so no record has its id and it is held, with its
             // sender already answered. The queue is filled only then, and the send brings the
             // match while there is no room.
             int rc = t.deliver(t.smsc1->cc, report(kind_smscid(qe).c_str(), XLP_STATUS_DELIVERED));
             EXPECT_EQ(1u, held());
             full.fill(t.in);
             t.send(t.smsc1->cc, qe, kind_smscid(qe).c_str());
             return rc;
         },
         false},
        {"expiry report",
         [](DlrMatch& t, const FullQueue& full, QE*) {
             full.fill(t.in);
             // The clock jumps by the full lifetime of a record, and the expiry check then makes
             // the report. Records of the earlier kinds have all ended by now, so just this one
             // expires.
             fake_secs += DLR_DEFAULT_EXPIRES;
             dlr_checkexpire();
             return 0;
         },
         false},
    };
    for (const FullQueue& full : kFullQueues) {
        for (const KindCase& kind : kinds) {
            SCOPED_TRACE(std::string(full.label) + ": " + kind.label);
            QE* qe = accept(1);
            int rc = kind.report_while_full(*this, full, qe);
            // The result is checked only for the kind that is refused; for the others the entry
            // found in the queue below is the proof.
            if (kind.refused) {
                EXPECT_EQ(DLR_REPORT_REFUSED_FULL, rc);
                EXPECT_TRUE(reports().empty());
                ASSERT_TRUE(indexed(qe)) << "the record is to be found again";
                make_room(in);
                // The second try after a refusal. With it each kind ends with exactly one entry in
                // the queue, so the checks below serve both groups.
                EXPECT_EQ(1, deliver(smsc1->cc, report(kind_smscid(qe).c_str(), XLP_STATUS_DELIVERED)));
            }
            // For the kinds that wait, nothing is delivered between this and the drain, so the
            // entry found must have entered the queue while it was full.
            make_room(in);
            std::vector<QE*> got = reports();
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(qe_id_s(qe), option(got[0], QE_KEY_ORIGID));
            /* A proxied client's answer ends the record. */
            if (qe_dlr_post_response(got[0]) != nullptr)
                qe_dlr_post_response(got[0])(smsc1->cc, got[0], XLP_STATUS_DELIVERED);
            EXPECT_FALSE(indexed(qe));
        }
    }
}

/* A receipt for a multi-part message that finds the queue full reports
 * none of its parts and leaves every record matchable; the centre's next
 * try reports each part once. */
TEST_F(DlrMatch, FullQueueRefusesAMultiPartReceiptWithAllItsParts)
{
    QE* part1 = accept(1);
    QE* part2 = accept(1);
    QE* merged = merged_of(part1, part2, "4343");
    // The bound is set only after the merged message has been accepted and sent, so the receipt
    // alone meets the full queue.
    connector_set_report_queue_default(0);
    EXPECT_EQ(DLR_REPORT_REFUSED_FULL, deliver(smsc1->cc, report("4343", XLP_STATUS_DELIVERED)));
    EXPECT_TRUE(reports().empty());
    for (QE* qe : {part1, part2, merged})
        EXPECT_TRUE(indexed(qe));
    make_room(in);
    EXPECT_EQ(1, deliver(smsc1->cc, report("4343", XLP_STATUS_DELIVERED)));
    std::vector<std::string> origids;
    for (QE* got : reports())
        origids.push_back(option(got, QE_KEY_ORIGID));
    // Two entries, one for each part and none for the merged message, in the order in which the
    // part ids were added.
    EXPECT_EQ((std::vector<std::string>{qe_id_s(part1), qe_id_s(part2)}), origids);
    for (QE* qe : {part1, part2, merged})
        EXPECT_FALSE(indexed(qe));
}

struct IdCase {
    const char* label;
    int strip;
    const char* smscid;   // the record's
    const char* reported; // the report's
    int result;
    size_t entries;
};

TEST_F(DlrMatch, ReportIdsAreStrippedOfPrefixAndZeros)
{
    // With a strip of 3, abc12345 becomes 12345 and matches. The id abc is just 3 characters long,
    // so nothing would remain and the report is dropped. Ids of zeros only, 0 and 000, do not
    // match each other either.
    const IdCase cases[] = {
        {"leading zeros of the report", 0, "123", "000123", 1, 1},
        {"leading zeros on both sides", 0, "0123", "000123", 1, 1},
        {"an id of zeros only matches nothing", 0, "0", "000", 0, 0},
        {"a prefix stripped", 3, "12345", "abc12345", 1, 1},
        {"an id no longer than the prefix is dropped", 3, "12345", "abc", 0, 0},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.label);
        out1->dlr_idstrip = c.strip;
        QE* qe = accept(1);
        send(smsc1->cc, qe, c.smscid);
        dlrinfo_t* info = report(c.reported, XLP_STATUS_DELIVERED);
        info->qe = connector_createqe(smsc1->cc);  // the driver's entry: freed either way
        EXPECT_EQ(c.result, deliver(smsc1->cc, info));
        EXPECT_EQ(c.entries, reports().size());
        // The cases reuse ids such as 123 and 12345, so a held report or a record left by one of
        // them could match in the next. Both are cleared here.
        dlr_clear_unmatched(nullptr);
        forget(qe);
    }
}

struct TailCase {
    const char* label;
    int minmatch;
    const char* sent_to;
    const char* reported_to;
    bool matched;
};

TEST_F(DlrMatch, DestinationTailsDecideWithAMinimumLength)
{
    // The first pair ends in the same 12 characters, well above the minimum of 8. The destination
    // 4567890 has 7 in all, so it cannot match although the id does. With a minimum of 0 even the
    // destination 1 is accepted.
    const TailCase cases[] = {
        {"ten equal trailing characters", 8, "46701234567890", "00701234567890", true},
        {"equal destinations", 8, "46701234567890", "46701234567890", true},
        {"seven characters are below eight", 8, "46701234567890", "4567890", false},
        {"without minimum the id alone decides", 0, "46701234567890", "1", true},
    };
    int n = 0;
    for (const TailCase& c : cases) {
        SCOPED_TRACE(c.label);
        out1->dlrminmatchlength = c.minmatch;
        std::string smscid = "55" + std::to_string(n++);
        QE* qe = accept(1, c.sent_to);
        send(smsc1->cc, qe, smscid.c_str());
        EXPECT_EQ(c.matched ? 1 : 0, deliver(smsc1->cc, report(smscid.c_str(), 1), "4611", c.reported_to));
        EXPECT_EQ(c.matched ? 1u : 0u, reports().size());
        EXPECT_EQ(!c.matched, indexed(qe));
        // A report that found no match may still be held; it is dropped so that the next case
        // starts with none.
        dlr_clear_unmatched(nullptr);
    }
}

TEST_F(DlrMatch, LongestTailWinsAmongRecordsOfOneId)
{
    // Both records qualify at this minimum: against 999345678 the first shares 5678, 4 characters,
    // and the second 345678, 6 characters. The longer tail must win, although the shorter one was
    // sent first.
    out1->dlrminmatchlength = 4;
    QE* shorter = accept(1, "111115678");
    QE* longer = accept(1, "222345678");
    send(smsc1->cc, shorter, "42");
    send(smsc1->cc, longer, "42");
    EXPECT_EQ(1, deliver(smsc1->cc, report("42", 1), "4611", "999345678"));
    EXPECT_EQ(qe_id_s(longer), reported_id());
    EXPECT_TRUE(indexed(shorter));
}

TEST_F(DlrMatch, AddressesAloneMatchWithoutKeyword)
{
    connector_setflags(out1, 0, 0x100);
    out1->dlrminmatchlength = 3;
    QE* other = accept(1, "46709990000", "4622");
    QE* exact = accept(1, "46701234567", "4611");
    // Against the report's addresses this record shares 9 trailing characters of the destination
    // and 4 of the source, both above the minimum of 3. The record called other shares none in
    // either and must be left alone.
    QE* tail = accept(1, "00701234567", "004611");
    send(smsc1->cc, other, "1");
    send(smsc1->cc, tail, "2");
    // The exact record is sent last, so its being found first cannot come from the order of
    // sending.
    send(smsc1->cc, exact, "3");
    // The id is ignored: the record of both addresses is taken first,
    // then the one with the longest tails.
    for (QE* expected : {exact, tail}) {
        EXPECT_EQ(1, deliver(smsc1->cc, report("999", 1), "4611", "46701234567"));
        EXPECT_EQ(qe_id_s(expected), reported_id());
    }
    EXPECT_TRUE(indexed(other));
}

TEST_F(DlrMatch, ConnectorsThatNumberAlikeGetTheirOwnReports)
{
    QE* first = accept(1);
    QE* second = accept(1);
    send(smsc1->cc, first, "314");
    send(smsc2->cc, second, "314");
    // The second connector reports first. If the id alone decided, the older record of the first
    // connector could be taken here.
    EXPECT_EQ(1, deliver(smsc2->cc, report("314", 1)));
    EXPECT_EQ(qe_id_s(second), reported_id());
    EXPECT_EQ(1, deliver(smsc1->cc, report("314", 1)));
    EXPECT_EQ(qe_id_s(first), reported_id());
}

/* A peer that quotes the id of a message sent through another connector
 * (another message centre, or a client bound to an incoming connector)
 * reports nothing: the report is refused at once, never held, and the
 * record still takes the report of the connector that sent it. */
TEST_F(DlrMatch, AReportNeverSpeaksOfAMessageSentThroughAnotherConnector)
{
    struct Case {
        const char* label;
        // The receiving session is picked through the fixture, because the table holds plain
        // functions that cannot capture it.
        connectorchild_t* (*from)(DlrMatch&);
        const char* smscid;
        int ignore_keyword; /* connector flags of the receiving connector */
    };
    const Case cases[] = {
        {"another message centre", [](DlrMatch& t) { return t.smsc2->cc; }, "2718", 0},
        {"a bound client", [](DlrMatch& t) { return t.session->cc; }, "2719", 0},
        {"a bound client quoting the id with zeros", [](DlrMatch& t) { return t.session->cc; }, "2720", 0},
        {"a bound client matched by addresses", [](DlrMatch& t) { return t.session->cc; }, "2721", 0x100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QE* qe = accept(1);
        send(smsc1->cc, qe, c.smscid);
        connectorchild_t* from = c.from(*this);
        connector_setflags(from->connector, 0, c.ignore_keyword);
        // The label steers the test here: only the one that contains the word zeros gets 00 put
        // before the id, which gives 002720. Rewording that label would quietly turn the case into
        // a plain one.
        std::string quoted = std::string(c.label).find("zeros") != std::string::npos ? std::string("00") + c.smscid
                                                                                       : c.smscid;
        // The 0 alone would also fit a held report; the check that nothing is held shows that this
        // one was refused for good.
        EXPECT_EQ(0, deliver(from, report(quoted.c_str(), XLP_STATUS_FAILED)));
        connector_setflags(from->connector, 0, 0);
        EXPECT_EQ(0u, reports().size());
        EXPECT_EQ(0u, held());
        EXPECT_TRUE(indexed(qe));
        // The rightful connector now reports a different status, and the single entry proves that
        // the foreign report did not use up the record.
        EXPECT_EQ(1, deliver(smsc1->cc, report(c.smscid, XLP_STATUS_DELIVERED)));
        std::vector<QE*> got = reports();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(qe_id_s(qe), option(got[0], QE_KEY_ORIGID));
        EXPECT_FALSE(indexed(qe));
    }
}

/* A connector the operator allows to inject reports (ALLOW_INJECT_DLR)
 * speaks for messages sent through any connector. */
TEST_F(DlrMatch, AnInjectingConnectorReportsAMessageSentThroughAnother)
{
    QE* qe = accept(1);
    send(smsc1->cc, qe, "2722");
    // The flag belongs to the connector that brings the report, not to the one that sent the
    // message.
    connector_setflags(session->cc->connector, CONNECTOR_FLAG(ALLOW_INJECT_DLR));
    EXPECT_EQ(1, deliver(session->cc, report("2722", XLP_STATUS_DELIVERED)));
    connector_clearflags(session->cc->connector, CONNECTOR_FLAG(ALLOW_INJECT_DLR));
    std::vector<QE*> got = reports();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(qe_id_s(qe), option(got[0], QE_KEY_ORIGID));
    EXPECT_FALSE(indexed(qe));
}

TEST_F(DlrMatch, ReportEntryIsHeldBackByTheRecordsDelay)
{
    // Set before the message is accepted, as the delay is kept with the record.
    dlr_settings.delay_usecs = 2500000;
    QE* qe = accept(1);
    send(smsc1->cc, qe, "1234");
    EXPECT_EQ(1, deliver(smsc1->cc, report("1234", 1)));
    std::vector<QE*> got = reports();
    ASSERT_EQ(1u, got.size());
    // The time of making is rebuilt in microseconds from its seconds and milliseconds.
    // Milliseconds drop the rest: an entry made at 12.3457 s reads as 12.345 s, and the measured
    // delay is then 2500700. The upper bound leaves 2 ms for this.
    long long made = qe_option_getint(got[0], QE_KEY_STARTSECS, 0) * 1000000LL +
                     qe_option_getint(got[0], QE_KEY_STARTMSECS, 0) * 1000LL;
    long long held_until = got[0]->holduntil_us;
    EXPECT_GE(held_until - made, 2500000);
    EXPECT_LT(held_until - made, 2502000);
    // The validity is the dlrvp value that SetUp has set.
    EXPECT_EQ(3600, qe_option_getint(got[0], QE_KEY_VP, 0));
}

// The expected value -1 means that the entry has no buffered status at all, since -1 is the
// default passed when the option is read.
struct ErrorCase {
    const char* label;
    bool hex;
    int status;
    const char* err;
    const char* text;
    int buffered;
};

TEST_F(DlrMatch, ErrorTextsBecomeBufferedStatus)
{
    map_t* map = map_create(MAP_INT);
    // The map stays on the connector for all cases, but only code 7 has an entry. Codes such as 21
    // and the hexadecimal 1A, which is 26, come through unchanged.
    map_add(map, 7, 70);
    out1->errorcode_map = map;
    const ErrorCase cases[] = {
        {"decimal", false, 3, "21", "", 21},
        {"the report text stands in for 000", false, 3, "000", "21", 21},
        {"not for a delivered report", false, 1, "000", "21", -1},
        {"hexadecimal", true, 3, "1A", "", 26},
        {"mapped", false, 3, "7", "", 70},
        {"an overflow is ignored", false, 3, "99999999999999999999999", "", -1},
    };
    int n = 0;
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.hex)
            connector_setflags(out1, 1, 0x2);
        else
            connector_clearflags(out1, 1, 0x2);
        std::string smscid = "66" + std::to_string(n++);
        send(smsc1->cc, accept(1), smscid.c_str());
        dlrinfo_t* info = report(smscid.c_str(), c.status);
        vbuf_append(&info->err, c.err);
        vbuf_append(&info->infotext, c.text);
        EXPECT_EQ(1, deliver(smsc1->cc, info));
        std::vector<QE*> got = reports();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.buffered, qe_option_getint(got[0], QE_KEY_BUFFEREDSTATUS, -1));
        // The error text is passed on as it was received, also when it was mapped, read as
        // hexadecimal, replaced by the report text or too large for a number.
        EXPECT_EQ(c.err, option(got[0], QE_KEY_REASONTEXT));
    }
}

TEST_F(DlrMatch, MergedMessageIsReportedForEachPart)
{
    QE* part1 = accept(1);
    QE* part2 = accept(1);
    QE* merged = merged_of(part1, part2, "4242");
    EXPECT_EQ(1, deliver(smsc1->cc, report("4242", XLP_STATUS_DELIVERED)));
    std::vector<std::string> origids;
    for (QE* got : reports())
        origids.push_back(option(got, QE_KEY_ORIGID));
    // The originator knows only the two parts it submitted, so their ids are reported and the
    // merged message's own id is not.
    EXPECT_EQ((std::vector<std::string>{qe_id_s(part1), qe_id_s(part2)}), origids);
    for (QE* qe : {part1, part2, merged})
        EXPECT_FALSE(indexed(qe));
}

TEST_F(DlrMatch, ProxiedSessionKeepsTheRecordUntilItAnswers)
{
    smsc1->cc->proxy_state = static_cast<proxy_state_t>(2);
    QE* qe = accept(1);
    send(smsc1->cc, qe, "808");
    dlrinfo_t* info = report("808", XLP_STATUS_DELIVERED);
    // The driver's callback must run when the proxied client answers, not when the report is
    // queued. It is therefore counted, and the count is checked both before and after the answer.
    info->post_response = [](connectorchild_t*, QE* entry, int) {
        driver_answers++;
        driver_data_seen = qe_proxydata(entry);
    };
    // The block is handed over with the report and is not freed here. The callback reads it from
    // the queue entry, so it must have moved there from the info.
    void* driver_data = zek_malloc(8);
    info->proxydata = driver_data;
    EXPECT_EQ(1, deliver(smsc1->cc, info));
    std::vector<QE*> got = reports();
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(indexed(qe));
    EXPECT_EQ(0, driver_answers.load());
    ASSERT_NE(nullptr, qe_dlr_post_response(got[0]));
    // This plays the part of the client's answer: it ends the record and calls the driver's own
    // callback with its data.
    qe_dlr_post_response(got[0])(smsc1->cc, got[0], XLP_STATUS_DELIVERED);
    EXPECT_FALSE(indexed(qe));
    EXPECT_EQ(1, driver_answers.load());
    EXPECT_EQ(driver_data, driver_data_seen);
    // A second answer of the same entry changes nothing.
    qe_set_dlr_post_response(got[0], dlr_post_response);
    dlr_post_response(smsc1->cc, got[0], XLP_STATUS_DELIVERED);
    EXPECT_EQ(1, driver_answers.load());
}

TEST_F(DlrMatch, PartIdNamesTheRecordWithoutMessageCentreId)
{
    QE* qe = accept(1);
    dlrinfo_t* info = report("", XLP_STATUS_REJECTED);
    // The message has never been sent, so the part id, here the gateway's own message id, is the
    // only thing that leads to the record.
    vbuf_append(&info->part_id, qe_id_s(qe));
    EXPECT_EQ(1, deliver(smsc1->cc, info));
    EXPECT_EQ(qe_id_s(qe), reported_id());
    EXPECT_FALSE(indexed(qe));
    // A part id that names no record is not held: nothing would name it
    // again.
    info = report("", XLP_STATUS_REJECTED);
    vbuf_append(&info->part_id, "404");
    EXPECT_EQ(0, deliver(smsc1->cc, info));
    EXPECT_EQ(0u, held());
}

TEST_F(DlrMatch, HlrLookupReportAnswersTheWaitingRequest)
{
    QE* qe = received();
    // The type is set before dlr_add, so the record is made for a look-up and its report goes to
    // the reply slot installed in SetUp instead of the originator's queue.
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_HLR_LOOKUP);
    dlr_add(session->cc, qe, 1);
    entries.push_back(qe);
    send(smsc1->cc, qe, "5150");
    EXPECT_EQ(1, deliver(smsc1->cc, report("5150", XLP_STATUS_DELIVERED)));
    EXPECT_EQ(1, hlr_replies.load());
    EXPECT_EQ(0u, reports().size());
}

TEST_F(DlrMatch, UnknownReportGoesToTheFailoverConnector)
{
    // The name is a heap copy, which is why it is freed before another one takes its place below.
    out1->dlr_failover = xstrdup("out2");
    EXPECT_EQ(1, deliver(smsc1->cc, report("31337", 1)));
    std::vector<QE*> passed = drain(out2);
    ASSERT_EQ(1u, passed.size());
    QE* tunnelled = passed[0];
    EXPECT_EQ(XLP_MSGTYPE_TUNNEL_DLR, qe_option_getint(tunnelled, QE_KEY_MSGTYPE, 0));
    // No record means no original id to translate to, so the entry passed on carries the message
    // centre's id as received.
    EXPECT_EQ("31337", option(tunnelled, QE_KEY_MESSAGEIDIN));
    EXPECT_EQ(0u, held());

    zek_free(out1->dlr_failover);
    out1->dlr_failover = xstrdup("nosuch");
    // A failover that names no connector makes the report unmatched at once: the result is 0 and
    // it is not held, whereas without a failover an unknown id waits for its record.
    EXPECT_EQ(0, deliver(smsc1->cc, report("31338", 1)));
    EXPECT_EQ(0u, held());
}

TEST_F(DlrMatch, GatewayMadeReportCarriesTheMessageText)
{
    connector_setflags(out1, 1, 0x80000);
    QE* qe = accept(1);
    qe_option_replace(qe, QE_KEY_MESSAGE, "a text longer than twenty bytes");
    dlr_send(smsc1->cc, qe, XLP_STATUS_FAILED, 42, "refused");
    std::vector<QE*> got = reports();
    ASSERT_EQ(1u, got.size());
    // The text is cut after 20 characters, which is the t of twenty.
    EXPECT_EQ("a text longer than t", option(got[0], QE_KEY_SMPP_DLR_TEXT));
    EXPECT_EQ(42, qe_option_getint(got[0], QE_KEY_MESSAGE_ERROR, 0));
    EXPECT_EQ("refused", option(got[0], QE_KEY_REASONTEXT));
    EXPECT_FALSE(indexed(qe));
}

TEST_F(DlrMatch, ReportBeforeItsResponseWaitsForTheRecord)
{
    QE* qe = accept(1);
    dlrinfo_t* info = report("0161", XLP_STATUS_DELIVERED);
    static const char text[] = "id:161 stat:DELIVRD";
    // The info gets the bare pointer and is held past this delivery, so the text is static. The
    // length leaves out the closing null: 19 of the 20 bytes.
    info->mess = text;
    info->messlen = sizeof text - 1;
    EXPECT_EQ(0, deliver(smsc1->cc, info));
    EXPECT_EQ(1u, held());
    EXPECT_EQ(0u, reports().size());
    // The id 161 set here matches the held 0161, so the report goes out from within the send, with
    // its text intact.
    send(smsc1->cc, qe, "161");
    EXPECT_EQ(0u, held());
    std::vector<QE*> got = reports();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(qe_id_s(qe), option(got[0], QE_KEY_ORIGID));
    EXPECT_EQ(text, option(got[0], QE_KEY_MESSAGE));
    EXPECT_FALSE(indexed(qe));
}

TEST_F(DlrMatch, HeldReportWaitsOnlyForItsOwnConnector)
{
    QE* other = accept(1);
    QE* own = accept(1);
    EXPECT_EQ(0, deliver(smsc1->cc, report("99", 1)));
    // The same id on the other connector must not release the held report. It waits on until its
    // own connector gets that id.
    send(smsc2->cc, other, "99");
    EXPECT_EQ(1u, held());
    send(smsc1->cc, own, "99");
    EXPECT_EQ(0u, held());
    EXPECT_EQ(qe_id_s(own), reported_id());
    EXPECT_TRUE(indexed(other));
}

TEST_F(DlrMatch, HeldReportOutlivesItsSession)
{
    QE* qe = accept(1);
    EXPECT_EQ(0, deliver(smsc1->cc, report("271", 1)));
    // Clearing by session does not drop the report: it is moved to the dummy child of the same
    // connector. It no longer points to the session, yet still matches a message sent on that
    // connector.
    dlr_clear_unmatched(smsc1->cc);
    ASSERT_EQ(1u, held());
    {
        mutex_guard guard(dlr_state->kw_lock);
        EXPECT_EQ(connector_getdummychild(out1), dlr_state->unmatched_dlrs[0]->cc);
    }
    send(smsc1->cc, qe, "271");
    EXPECT_EQ(1u, reports().size());
    EXPECT_FALSE(indexed(qe));
}

TEST_F(DlrMatch, HeldReportTakesTheNotFoundPathAfterFiveSeconds)
{
    QE* late = accept(1);
    EXPECT_EQ(0, deliver(smsc1->cc, report("1001", 1)));
    EXPECT_EQ(0, deliver(smsc1->cc, report("1002", 1)));
    // One second short of the limit, so the trim must leave both reports in place.
    fake_secs += DLR_UNMATCHED_WAIT - 1;
    dlr_trim_unmatched();
    EXPECT_EQ(2u, held());
    // A record that got the id without telling the held reports is still
    // found by the last try.
    mutex_lock(dlr_state->id_lock);
    // Both locks are needed, id_lock first and kw_lock second; keep to this order wherever both
    // are taken. The record found in the index is used only while they are held, and the function
    // that lists its id expects kw_lock to be taken already.
    mutex_lock(dlr_state->kw_lock);
    dlr_t* dlr = dlr_state->idmap.find(qe_id_s(late));
    dlr->keyword = xstrdup("1002");
    dlr->connectorout = xstrdup("out1");
    dlr_list_keyword_locked(dlr);
    mutex_unlock(dlr_state->kw_lock);
    mutex_unlock(dlr_state->id_lock);
    // Now both reports have waited their full time. 1001 has no record and disappears; 1002 finds
    // the record listed by hand, which gives the single report checked below.
    fake_secs += 1;
    dlr_trim_unmatched();
    EXPECT_EQ(0u, held());
    EXPECT_EQ(qe_id_s(late), reported_id());
}

TEST_F(DlrMatch, HeldReportsAreBounded)
{
    for (int i = 0; i < DLR_UNMATCHED_MAX; i++) {
        // The ids start at 1, because an id of 0 is one that matches nothing. The clock stands
        // still, so no held report gets old enough to leave while the list fills.
        dlrinfo_t* info = report(std::to_string(i + 1).c_str(), 1);
        if (i == 0)
            info->qe = connector_createqe(smsc1->cc);  // still held when the module ends
        deliver(smsc1->cc, info);
    }
    EXPECT_EQ(static_cast<size_t>(DLR_UNMATCHED_MAX), held());
    dlrinfo_t* info = report("424242", 1);
    info->qe = connector_createqe(smsc1->cc);
    qe_option_replace(info->qe, QE_KEY_DESTADDR, "4670");
    // One more than the bound: the new report is turned away with 0 and the list keeps its size.
    // Its entry went with the info, so the test does not free it.
    EXPECT_EQ(0, deliver(smsc1->cc, info));
    EXPECT_EQ(static_cast<size_t>(DLR_UNMATCHED_MAX), held());
}

TEST_F(DlrMatch, ReportsFromSeveralThreads)
{
    constexpr int kThreads = 6;
    constexpr int kEach = 50;
    // All messages are accepted here on the main thread, because the fixture's list of entries has
    // no lock. The workers only send and deliver.
    std::vector<QE*> messages;
    for (int i = 0; i < kThreads * kEach; i++)
        messages.push_back(accept(1));
    std::vector<std::unique_ptr<zektest::FakeInstance>> readers;
    std::vector<std::thread> threads;
    std::atomic<bool> done{false};
    // Trims without pause while reports are being held and matched. As the clock does not move,
    // nothing times out, and any lost report would come from a race.
    std::thread housekeeping([&] {
        while (!done.load())
            dlr_trim_unmatched();
    });
    // All sessions are created before the first thread starts, so the vector no longer changes
    // while the workers read it. The numbers start at 1 since smsc1 is already instance 0 of out1.
    for (int t = 0; t < kThreads; t++)
        readers.push_back(std::make_unique<zektest::FakeInstance>(out1, t + 1));
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            connectorchild_t* cc = readers[t]->cc;
            for (int i = 0; i < kEach; i++) {
                QE* qe = messages[t * kEach + i];
                // The ids of the threads do not overlap: thread 2 uses 2001 to 2050, and 50
                // messages each stay well below the step of 1000.
                std::string smscid = std::to_string(t * 1000 + i + 1);
                // Every other report overtakes its response.
                if (i % 2 == 0) {
                    send(cc, qe, smscid.c_str());
                    deliver(cc, report(smscid.c_str(), 1));
                } else {
                    deliver(cc, report(smscid.c_str(), 1));
                    send(cc, qe, smscid.c_str());
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Set only after the workers have been joined, so the trimming runs alongside their whole
    // work.
    done = true;
    housekeeping.join();
    // All 300 messages must be reported exactly once, whichever of response and report came first;
    // a lost report or a double one would change the sum.
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), reports().size());
    EXPECT_EQ(0u, held());
    for (QE* qe : messages)
        EXPECT_FALSE(indexed(qe));
    readers.clear();
}

}  // namespace
