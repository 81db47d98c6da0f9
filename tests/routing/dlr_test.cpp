// Delivery-report records on connectors and instances made by the test:
// creation on acceptance, the fake record at sending, the message
// centre's id, claims with deferred removal, one record per id, and the
// cancel a dead record forwards; creation and claims from several threads.
#include "routing/dlr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mem.h"
#include "base/tree.h"
#include "connector/connectorqueue.h"
#include "connector/roadhooks.h"
#include "routing/accesstype.h"
#include "daemon/zekd.h"
#include "routing/dlrmatch.h"
#include "routing/dlrstate.h"
#include "model/spooldir.h"
#include "store/qedb.h"
#include "support/connectors.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

// The initializer exists for its side effect: it runs during start-up, so the environment is
// registered before the first test begins. Nothing below reads the pointer.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// The module's time in the fixture's tests; it moves only when a test assigns it. SetUp does not
// put it back, so a test either compares against fake_secs itself or assigns a value first.
time_t fake_secs = 100000;
time_t fake_clock() { return fake_secs; }

// A message with an id and the options given (nullptr: absent).
QE* message(long id, const char* dest = "4670999", const char* source = "111")
{
    QE* qe = qe_create_at2(1000, 0);
    qe_set_id_text(qe, id, nullptr);
    // A nullptr leaves the option out altogether, which is different from an empty value.
    // NoDestinationNoRecord and the absent source in ExistingRecordTakesNewValueAndAddresses
    // depend on that.
    if (dest != nullptr)
        qe_option_add(qe, QE_KEY_DESTADDR, dest);
    if (source != nullptr)
        qe_option_add(qe, QE_KEY_SOURCEADDR, source);
    return qe;
}

// Gives each test empty record state and two connectors with one child each: messages are accepted
// through in_cc and sent through out_cc. Counts and index contents can therefore be compared with
// absolute numbers.
class DlrRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Records live in memory only unless a test switches to LevelDB through LevelDbStore,
        // which sets this backend again when it goes.
        dlr_db_setbackend(BACKEND_NONE);
        dlr_state_create();
        dlr_clock = fake_clock;
        // These settings are globals that tests overwrite (AdmissionLimit the limit,
        // UserDelayAndRoute the delay), so each one is written again for every test. A limit of -1
        // admits any number of records.
        dlr_settings.dlrssize_reject = -1;
        dlr_settings.delay_usecs = 1000000;
        dlr_settings.expires_status = DLR_DEFAULT_EXPIRES_STATUS;
        dlr_settings.persistdlrs = 1;
        in = connector_create("in");
        out = connector_create("out");
        for (connector_t* c : {in, out}) {
            c->maxqueuesize = -1;
            c->maxqueuesize_soft = -1;
            connector_add(c);
        }
        in_cc = connectorchild_create(in, 1);
        out_cc = connectorchild_create(out, 1);
    }
    void TearDown() override
    {
        for (QE* qe : entries)
            qe_free2(qe, 0);
        dlr_state_destroy();
        dlr_clock = nullptr;
        // An ASSERT that fails in UserDelayAndRoute returns before the test detaches its user.
        // Clearing the pointer here means the child is destroyed without a user that belongs to a
        // test.
        in_cc->au = nullptr;
        connectorchild_destroy(in_cc);
        connectorchild_destroy(out_cc);
        // The children were created from these connectors, so they are destroyed before the
        // registry is emptied.
        connector_registry_clear();
    }

    // A message freed by the fixture.
    QE* msg(long id, const char* dest = "4670999", const char* source = "111")
    {
        QE* qe = message(id, dest, source);
        // Entries stay alive until TearDown, so a test can pass msg(...) straight into a call and
        // drop the pointer. The vector has no lock: only one thread may call msg() at a time,
        // which is why ThreadsCreateAndClaim uses message() and frees its own entries.
        entries.push_back(qe);
        return qe;
    }
    // The indexed record of an id, unclaimed (nullptr: none).
    static dlr_t* record(const char* id)
    {
        // The lock covers the lookup alone. The pointer is used after it is released and without a
        // claim, so it stays valid only while no other thread can remove the record.
        mutex_guard guard(dlr_state->id_lock);
        return dlr_state->idmap.find(id);
    }
    // The ids listed under a keyword, in list order.
    static std::vector<std::string> listed(const char* keyword)
    {
        // The ids are copied while the lock is held, so the result outlives later changes to the
        // list. A keyword without a list gives an empty vector.
        mutex_guard guard(dlr_state->kw_lock);
        std::vector<std::string> ids;
        if (const auto* list = dlr_state->kwmap.find(keyword))
            for (dlr_t* d : *list)
                ids.push_back(d->id);
        return ids;
    }
    static size_t count()
    {
        mutex_guard guard(dlr_state->id_lock);
        return dlr_count_locked();
    }

    connector_t* in = nullptr;
    connector_t* out = nullptr;
    connectorchild_t* in_cc = nullptr;
    connectorchild_t* out_cc = nullptr;
    std::vector<QE*> entries;
};

// The id index (open addressed: removals move records back along their
// runs) and an ordered list whose places lie in the records,
// against a model (std::set, std::map) through many insertions and
// removals in random order: records of the same second tie by id, and
// the lists keep their order, their first record, their size, the walk
// on from a record that left and the membership of every record.
TEST(DlrIndexes, IntrusiveIndexesFollowTheirModel)
{
    constexpr int kRecords = 3000;
    std::vector<dlr_t*> records;
    std::vector<std::string> ids;
    ids.reserve(kRecords); /* the records point into the texts */
    for (int i = 0; i < kRecords; i++) {
        auto* d = static_cast<dlr_t*>(zek_calloc(1, sizeof(dlr_t)));
        // 7919 and 5000 share no factor, so all 3000 ids differ and come in scattered order: 0,
        // 2919 (7919 - 5000), 838 (15838 - 15000). The index thus meets an id twice only when the
        // same record is inserted again.
        ids.push_back(std::to_string((i * 7919) % 5000));
        d->id = ids.back().data();
        // 31 and 40 share no factor either, so the times run evenly through 1000 to 1039, with 75
        // records on each.
        d->created = 1000 + (i * 31) % 40; /* many records share a second */
        records.push_back(d);
    }
    // Ids compare as text, so "10" sorts before "9". The address decides only between equal ids,
    // and a record compared with itself gives false, as std::set requires of a strict order.
    auto order = [](const dlr_t* a, const dlr_t* b) {
        if (a->created != b->created)
            return a->created < b->created;
        int c = std::strcmp(a->id, b->id);
        return c != 0 ? c < 0 : std::less<const dlr_t*>()(a, b);
    };
    std::set<dlr_t*, decltype(order)> model(order);
    std::map<std::string, dlr_t*> idmodel;
    dlr_orderedlist_t<dlr_created_of, dlr_trimlinks, kDlrListedTrim> list;
    dlr_idindex_t index;
    // A fixed seed makes each run take the same steps, so a failure comes back at the same step.
    std::mt19937 random(7);
    for (int step = 0; step < 40000; step++) {
        dlr_t* d = records[random() % kRecords];
        // Two steps in three insert, so the containers settle at about 2000 of the 3000 records.
        // Many inserts then hit a record already present and many removals one that is absent, and
        // both must leave the containers unchanged.
        if (random() % 3 != 0) {
            list.insert(d);
            model.insert(d);
            // insert returns the record that holds the id afterwards, which is the one already
            // there if the id was taken; try_emplace keeps the earlier entry in the same way.
            dlr_t* held = index.insert(d);
            auto [it, added] = idmodel.try_emplace(d->id, d);
            ASSERT_EQ(held, it->second) << d->id;
        } else {
            ASSERT_EQ(list.erase(d), model.erase(d) == 1) << d->id;
            auto it = idmodel.find(d->id);
            // Removal from the index goes by record and not just by id: it may report success only
            // if this very record is the one indexed under its id.
            bool indexed = it != idmodel.end() && it->second == d;
            ASSERT_EQ(index.erase(d), indexed) << d->id;
            if (indexed)
                idmodel.erase(it);
        }
        // The full comparison walks all records and ids, so it runs at every thousandth step and
        // once more after the last.
        if (step % 1000 == 0 || step == 39999) {
            ASSERT_EQ(list.size(), model.size());
            std::vector<dlr_t*> walked;
            for (dlr_t* d : list)
                walked.push_back(d);
            ASSERT_EQ(walked, std::vector<dlr_t*>(model.begin(), model.end()));
            ASSERT_EQ(list.first(), model.empty() ? nullptr : *model.begin());
            for (dlr_t* r : records) {
                ASSERT_EQ(list.contains(r), model.count(r) == 1);
                // upper_bound finds the next record by order whether or not r itself is in the
                // model, so after() is also tried with records that are not in the list.
                auto next = model.upper_bound(r);
                ASSERT_EQ(list.after(r), next == model.end() ? nullptr : *next);
            }
            ASSERT_EQ(index.size(), idmodel.size());
            // Multisets keep repeats, so a record visited twice makes the two sides differ where
            // plain sets would hide it.
            std::multiset<const dlr_t*> visited, indexed;
            index.for_each([&visited](dlr_t* r) { visited.insert(r); });
            for (const auto& [id, r] : idmodel)
                indexed.insert(r);
            ASSERT_EQ(visited, indexed) << "every indexed record once";
            for (const std::string& id : ids) {
                auto it = idmodel.find(id);
                ASSERT_EQ(index.find(id), it == idmodel.end() ? nullptr : it->second) << id;
            }
        }
    }
    // The first record is noted before it is extracted, so its membership mark can be tested once
    // it has left. The model's size ends the loop, and the list must run empty at the same moment.
    for (dlr_t* expected = list.first(); !model.empty(); expected = list.first()) {
        ASSERT_EQ(list.extract_first(), *model.begin());
        model.erase(model.begin());
        ASSERT_FALSE(list.contains(expected));
    }
    EXPECT_TRUE(list.empty());
    // Membership is kept in the record itself, so clear() has to reset it there as well as empty
    // the list.
    list.insert(records[0]);
    list.clear();
    EXPECT_FALSE(list.contains(records[0]));
    // List and index live until the end of the test, longer than the records freed below, so both
    // are emptied while the records still exist.
    index.clear();
    EXPECT_EQ(index.find(records[0]->id), nullptr);
    for (dlr_t* d : records)
        zek_free(d);
}

TEST_F(DlrRecords, RequestValueGivesStatusAndFakeFlag)
{
    struct Case {
        const char* label;
        int value;
        int status;
        bool fake;
    };
    // Only the 4 is taken out of the value and turned into the fake flag. 5 is 4 + 1 and leaves
    // status 1, 4 alone leaves 0, while 9 (8 + 1) and 0x21 (32 + 1) are stored whole.
    const Case cases[] = {
        {"final", 1, 1, false},
        {"intermediate", 2, 2, false},
        {"final and fake", 5, 1, true},
        {"fake alone", 4, 0, true},
        {"failures only", 9, 9, false},
        {"over a proxy", 0x21, 0x21, false},
    };
    long id = 1;
    for (const Case& c : cases) {
        std::string key = std::to_string(id);
        dlr_add(in_cc, msg(id++), c.value);
        dlr_t* d = record(key.c_str());
        ASSERT_NE(d, nullptr) << c.label;
        EXPECT_EQ(d->status, c.status) << c.label;
        EXPECT_EQ((d->flags & DLR_FLAG_FAKE) != 0, c.fake) << c.label;
        EXPECT_EQ(d->busy, 0) << c.label << ": released after creation";
        EXPECT_EQ(d->created, fake_secs) << c.label;
        EXPECT_EQ(d->expires, fake_secs + DLR_DEFAULT_EXPIRES) << c.label;
        // The expiry status shares the flags word with the single flags, so it is masked out and
        // shifted down before the comparison.
        EXPECT_EQ((d->flags & DLR_FLAG_EXPIRES_STATUS_MASK) >> DLR_FLAG_EXPIRES_STATUS_SHIFT,
                  DLR_DEFAULT_EXPIRES_STATUS)
            << c.label;
        EXPECT_STREQ(d->connectorname, "in") << c.label;
    }
    EXPECT_EQ(count(), std::size(cases));
}

TEST_F(DlrRecords, NoDestinationNoRecord)
{
    // Both ways to get a record are tried: acceptance on the incoming side, and sending, which
    // would otherwise make a fake one as in SendingStampsOrMakesFakeRecords.
    dlr_add(in_cc, msg(7, nullptr), 1);
    EXPECT_EQ(count(), 0u);
    dlr_setsubmitted_or_fake(out_cc, msg(8, nullptr), nullptr, nullptr);
    EXPECT_EQ(count(), 0u);
}

TEST_F(DlrRecords, ReceivedFieldsAndConnectorSettings)
{
    // The connector's options are set before dlr_add because the record takes its expiry and
    // report address from them when it is made: 600 here gives fake_secs + 600 instead of the
    // default.
    connector_option_addint(in, QE_KEY_DLREXPIRES, 600);
    connector_option_add(in, QE_KEY_DLRADDRESS, "http://default/");
    in->dlr_expires_status = XLP_STATUS_EXPIRED;
    QE* qe = msg(20, "4670999");
    qe_option_add(qe, QE_KEY_ORIGDESTADDR, "070999");
    qe_option_replaceint(qe, QE_KEY_DESTADDRTON, 2);
    qe_option_replaceint(qe, QE_KEY_SOURCEADDRNPI, 1);
    qe_option_add(qe, QE_KEY_MESSAGEIDIN, "client-9");
    qe_option_add(qe, QE_KEY_IMSI, "24001");
    qe_option_add(qe, QE_KEY_ROUTEDLR, "back");
    qe_option_add(qe, QE_KEY_USERNAME, "alice");
    dlr_add(in_cc, qe, 1);
    dlr_t* d = record("20");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->keywordin, "client-9");
    EXPECT_STREQ(d->destaddr, "4670999");
    EXPECT_STREQ(d->destaddrin, "070999") << "the destination as received";
    EXPECT_EQ(d->destaddrton, 2);
    EXPECT_EQ(d->sourceaddrnpi, 1);
    EXPECT_STREQ(xlp_oh_get(dlr_options(d), QE_KEY_IMSI), "24001");
    EXPECT_STREQ(d->route, "back");
    EXPECT_STREQ(d->xusername, "alice");
    EXPECT_STREQ(dlr_dlraddress(d), "http://default/") << "the connector's default";
    EXPECT_EQ(d->expires, fake_secs + 600);
    EXPECT_EQ((d->flags & DLR_FLAG_EXPIRES_STATUS_MASK) >> DLR_FLAG_EXPIRES_STATUS_SHIFT, XLP_STATUS_EXPIRED);

    dlr_add(in_cc, msg(21), 1);
    EXPECT_STREQ(record("21")->keywordin, "21") << "without an incoming id the entry's own";
    EXPECT_EQ(record("21")->remoteip, nullptr);
    EXPECT_FALSE(record("21")->flags & DLR_FLAG_HLRLOOKUP);

    // Set only after record 21 was made, so that record shows the default, no remote address, and
    // 22 shows the effect of the flag.
    connector_setflags(in, 2, 0x400);  // DLR_TO_SAME_IP
    in_cc->remoteip = xstrdup("10.1.2.3");
    QE* lookup = msg(22);
    qe_option_replaceint(lookup, QE_KEY_MSGTYPE, XLP_MSGTYPE_HLR_LOOKUP);
    dlr_add(in_cc, lookup, 1);
    EXPECT_STREQ(record("22")->remoteip, "10.1.2.3") << "reports go back to the submitting address";
    EXPECT_TRUE(record("22")->flags & DLR_FLAG_HLRLOOKUP);
}

TEST_F(DlrRecords, MergedMessageListsItsParts)
{
    QE* qe = msg(30);
    // Adding the same key again keeps the earlier values, so the entry carries three part ids, and
    // the record must list them in this order.
    for (const char* part : {"31", "32", "33"})
        qe_option_add(qe, QE_KEY_PART_ID, part);
    qe_option_add(qe, QE_KEY_MESSAGEIDIN, "client-30");
    dlr_add(in_cc, qe, 1);
    dlr_t* d = record("30");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(pbuf_size(dlr_parts(d)), 3);
    EXPECT_STREQ(static_cast<const char*>(pbuf_getat(dlr_parts(d), 0)), "31");
    EXPECT_STREQ(static_cast<const char*>(pbuf_getat(dlr_parts(d), 2)), "33");
    EXPECT_EQ(d->keywordin, nullptr) << "the first part's id is no id of the merged message";
}

TEST_F(DlrRecords, UserDelayAndRoute)
{
    struct Case {
        const char* label;
        time_t secs;
        suseconds_t usecs;
        time_t want_secs;
        suseconds_t want_usecs;
    };
    // A negative number of seconds means that the user has no delay of their own, and the global
    // 250000 microseconds apply. Zero is a real setting and must not fall back to the global one.
    const Case cases[] = {
        {"two and a half seconds", 2, 500000, 2, 500000},
        {"unset keeps the global delay", -1, 0, 0, 250000},
        {"no delay", 0, 0, 0, 0},
    };
    dlr_settings.delay_usecs = 250000;
    accessuser_t* au = accessuser_create("alice", "pw", 0x27);
    au->routedlr = xstrdup("alice-reports");
    in_cc->au = au;
    long id = 40;
    for (const Case& c : cases) {
        au->dlr_delay.tv_sec = c.secs;
        au->dlr_delay.tv_usec = c.usecs;
        std::string key = std::to_string(id);
        dlr_add(in_cc, msg(id++), 1);
        dlr_t* d = record(key.c_str());
        ASSERT_NE(d, nullptr) << c.label;
        EXPECT_EQ(dlr_delay(d).tv_sec, c.want_secs) << c.label;
        EXPECT_EQ(dlr_delay(d).tv_usec, c.want_usecs) << c.label;
        // These messages carry no route option, so the route comes from the user; in
        // ReceivedFieldsAndConnectorSettings it comes from the message.
        EXPECT_STREQ(d->route, "alice-reports") << c.label;
    }
    // The child still points at the user, so it is detached before the user is freed.
    in_cc->au = nullptr;
    accessuser_free(au);
}

TEST_F(DlrRecords, ExistingRecordTakesNewValueAndAddresses)
{
    dlr_add(in_cc, msg(50, "111", "222"), 5);
    // The record is unclaimed, so the second acceptance changes it in place: the status goes from
    // 1 (5 without the fake bit) to 2 and the destination from 111 to 333. OneRecordPerId covers
    // the claimed case, where nothing changes.
    dlr_add(in_cc, msg(50, "333", nullptr), 2);
    dlr_t* d = record("50");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->status, 2);
    EXPECT_STREQ(d->destaddr, "333");
    EXPECT_STREQ(d->sourceaddr, "222") << "an absent source leaves the record's";
    EXPECT_EQ(count(), 1u);
}

TEST_F(DlrRecords, SendingStampsOrMakesFakeRecords)
{
    fake_secs = 100500;
    // No dlr_add came before for this id, so sending finds no record and has to make one, with
    // status 1 and the sending connector's name.
    dlr_setsubmitted_or_fake(out_cc, msg(60), nullptr, nullptr);
    dlr_t* fake = record("60");
    ASSERT_NE(fake, nullptr) << "a message sent with a report request but without record";
    EXPECT_TRUE(fake->flags & DLR_FLAG_FAKE);
    EXPECT_EQ(fake->status, 1);
    EXPECT_STREQ(fake->connectorname, "out");
    EXPECT_EQ(fake->submitted, 100500);

    QE* modify = msg(61);
    qe_option_replaceint(modify, QE_KEY_MSGTYPE, XLP_MSGTYPE_MODIFY);
    dlr_setsubmitted_or_fake(out_cc, modify, nullptr, nullptr);
    EXPECT_EQ(record("61"), nullptr) << "a modification is no message";

    out->dlr_expires_status = XLP_STATUS_FAILED;
    out->dlrminmatchlength = 6;
    dlr_add(in_cc, msg(62, "070999", "0701"), 1);
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_append(&source, "+46701");
    vbuf_append(&dest, "+4670999");
    dlr_setsubmitted_or_fake(out_cc, msg(62, "070999", "0701"), &source, &dest);
    // The buffers are freed before the record is examined, so the addresses compared below must be
    // the record's own copies.
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    dlr_t* d = record("62");
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->flags & DLR_FLAG_FAKE);
    EXPECT_STREQ(d->sourceaddr, "+46701") << "matched by the addresses as sent";
    EXPECT_STREQ(d->destaddr, "+4670999");
    EXPECT_STREQ(d->destaddrin, "070999") << "the address as received stays";
    EXPECT_EQ((d->flags & DLR_FLAG_EXPIRES_STATUS_MASK) >> DLR_FLAG_EXPIRES_STATUS_SHIFT, XLP_STATUS_FAILED)
        << "the outgoing connector's expiry status";
}

TEST_F(DlrRecords, MessageCentreIdMovesTheRecordBetweenKeywords)
{
    dlr_add(in_cc, msg(70), 1);
    dlr_add(in_cc, msg(71), 1);
    dlr_update(out_cc, msg(70), "000123");
    dlr_update(out_cc, msg(71), "123");
    EXPECT_EQ(listed("123"), (std::vector<std::string>{"70", "71"})) << "leading zeros dropped, order of indexing";
    EXPECT_STREQ(record("70")->connectorout, "out");

    // A new id for a record that already has one takes it out of the old list first; 71 stays
    // alone under "123".
    dlr_update(out_cc, msg(70), "456");
    EXPECT_EQ(listed("123"), (std::vector<std::string>{"71"}));
    EXPECT_EQ(listed("456"), (std::vector<std::string>{"70"}));
    dlr_update(out_cc, msg(71), "789");
    EXPECT_EQ(dlr_state->kwmap.find("123"), nullptr) << "an emptied list goes with its key";
    // The two keys left are "456" with record 70 and "789" with record 71.
    EXPECT_EQ(dlr_state->kwmap.keys(), 2u);

    dlr_update(out_cc, msg(72), "999");
    EXPECT_EQ(dlr_state->kwmap.find("999"), nullptr) << "no record, nothing changes";
    // Once the leading zeros are dropped nothing is left of "0000", so record 70 leaves "456"
    // without entering another list.
    dlr_update(out_cc, msg(70), "0000");
    EXPECT_EQ(dlr_state->kwmap.find("456"), nullptr) << "an id of zeros is no key";

    // A message sent as several entries reports through their records.
    dlr_add(in_cc, msg(73), 1);
    QE* sent = msg(73);
    // The buffer gets a function that frees its parts, so the parts come from message() and not
    // msg(): the fixture would free them a second time.
    qe_set_parts(sent, pbuf_create(2, 2, [](void* part) { qe_free(static_cast<QE*>(part)); }));
    pbuf_append(qe_parts(sent), message(74));
    pbuf_append(qe_parts(sent), message(75));
    dlr_update(out_cc, sent, "k73");
    dlr_t* d = record("73");
    ASSERT_EQ(pbuf_size(dlr_parts(d)), 2);
    EXPECT_STREQ(static_cast<const char*>(pbuf_getat(dlr_parts(d), 0)), "74");
    EXPECT_STREQ(static_cast<const char*>(pbuf_getat(dlr_parts(d), 1)), "75");
}

TEST_F(DlrRecords, ChargeOfTheSentPdus)
{
    struct Case {
        const char* label;
        const char* charge;
        int npdus;
        const char* want;
    };
    // The count and the charge are joined as text, not multiplied. Without a count, or with an
    // empty charge, the option is absent.
    const Case cases[] = {
        {"three pdus", "0.05", 3, "3*0.05"},
        {"no pdu count", "0.05", 0, nullptr},
        {"empty charge", "", 2, nullptr},
    };
    dlr_add(in_cc, msg(80), 1);
    // All rows update the same record, so the two rows that expect nullptr also show that the
    // "3*0.05" of the first row does not linger.
    for (const Case& c : cases) {
        QE* qe = msg(80);
        qe_option_add(qe, QE_KEY_CHARGE, c.charge);
        if (c.npdus != 0)
            qe_option_replaceint(qe, QE_KEY_PDUSEQMAX, c.npdus);
        dlr_update(out_cc, qe, "k80");
        const char* got = xlp_oh_get(dlr_options(record("80")), QE_KEY_ORIGINAL_CHARGE);
        if (c.want == nullptr)
            EXPECT_EQ(got, nullptr) << c.label;
        else
            EXPECT_STREQ(got, c.want) << c.label;
    }
}

TEST_F(DlrRecords, AdmissionLimit)
{
    struct Case {
        const char* label;
        int reject;
        int records;
        int removed; // of the records, the last ones removed again
        int allowed;
    };
    // The limit is reached when the count equals it. In the last row 5 records less 2 leave 3,
    // which is still full; in the row before, 3 less 1 leave 2 and there is room. Only
    // dlr_allow_new looks at the limit: dlr_add goes past it, to 5 records with a limit of 3.
    const Case cases[] = {
        {"no limit", -1, 5, 0, 1},
        {"below the limit", 3, 2, 0, 1},
        {"at the limit", 3, 3, 0, 0},
        {"none allowed", 0, 0, 0, 0},
        {"a removed record frees its place", 3, 3, 1, 1},
        {"removing below the limit still leaves it full", 3, 5, 2, 0},
    };
    long id = 100;
    for (const Case& c : cases) {
        // Fresh state for each row makes the count start at zero, while the ids run on across
        // rows.
        dlr_state_destroy();
        dlr_state_create();
        dlr_settings.dlrssize_reject = c.reject;
        for (int i = 0; i < c.records; i++)
            dlr_add(in_cc, msg(id++), 1);
        // id is already one past the last record made, so id - 1 is the newest. These records are
        // unclaimed, so each removal takes effect at once and lowers the count.
        for (int i = 1; i <= c.removed; i++)
            dlr_remove(record(std::to_string(id - i).c_str()));
        EXPECT_EQ(dlr_allow_new(), c.allowed) << c.label;
    }
}

TEST_F(DlrRecords, ClaimedRemovalWaitsForTheLastRelease)
{
    dlr_add(in_cc, msg(90), 1);
    dlr_t* d = dlr_extractbyid("90");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dlr_extractbyid("90"), nullptr) << "one claim at a time";
    // The claim made busy 1 and this makes it 2, so two releases are needed before the removal
    // below is carried out.
    d->busy++;  // a second holder, as the housekeeping takes busy records
    dlr_remove(d);
    EXPECT_EQ(record("90"), d) << "still indexed while claimed";
    EXPECT_EQ(dlr_extractbyid("90"), nullptr) << "marked records are not handed out";
    dlr_release(d);
    EXPECT_EQ(record("90"), d) << "one holder left";
    dlr_release(d);
    // The second release brought busy to 0 and carried out the removal, so d must not be used from
    // here on.
    EXPECT_EQ(record("90"), nullptr);
    EXPECT_EQ(count(), 0u);

    // The same again for a record with a keyword: the last release has to take it out of the
    // keyword list and the trim list too, or they would keep a pointer to a removed record.
    dlr_add(in_cc, msg(91), 1);
    dlr_update(out_cc, msg(91), "k91");
    d = dlr_extractbyid("91");
    dlr_remove(d);
    dlr_release(d);
    EXPECT_EQ(dlr_state->kwmap.find("k91"), nullptr);
    EXPECT_EQ(dlr_state->trimlist.size(), 0u);
}

TEST_F(DlrRecords, OneRecordPerId)
{
    dlr_add(in_cc, msg(95), 1);
    dlr_update(out_cc, msg(95), "k95");
    dlr_t* first = record("95");
    ASSERT_NE(first, nullptr);

    // While the message's record is in use, neither acceptance nor sending
    // makes a second one under its id.
    dlr_t* held = dlr_extractbyid("95");
    ASSERT_EQ(held, first);
    // The claimed record does not take the new value: its status stays 1, although this request
    // asks for 2.
    dlr_add(in_cc, msg(95), 2);
    dlr_setsubmitted_or_fake(out_cc, msg(95), nullptr, nullptr);
    EXPECT_EQ(record("95"), first);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(first->status, 1);
    EXPECT_FALSE(first->flags & DLR_FLAG_FAKE);
    dlr_release(held);

    // A record read again under a held id is left to its reader.
    dlr_t* loaded = dlr_create();
    loaded->id = xstrdup("95");
    loaded->keyword = xstrdup("k-other");
    // A refused save enters the record in neither index, so it still belongs to the caller, who
    // has to dispose of it.
    EXPECT_EQ(dlr_save(loaded), -1);
    EXPECT_EQ(record("95"), first);
    EXPECT_EQ(dlr_state->kwmap.find("k-other"), nullptr);
    EXPECT_EQ(listed("k95"), (std::vector<std::string>{"95"}));

    // Removing it leaves the id entry of the held record alone.
    dlr_remove(loaded);
    EXPECT_EQ(record("95"), first);
    // The claim still succeeds, so removing the refused copy has neither unlinked the first record
    // nor marked it as removed.
    dlr_t* again = dlr_extractbyid("95");
    EXPECT_EQ(again, first);
    dlr_release(again);
    EXPECT_EQ(count(), 1u);
}

// The report store on LevelDB in a spool directory of its own while it
// lives; load hooks a test installs are removed with it.
struct LevelDbStore {
    LevelDbStore()
    {
        // spooldir is a plain pointer into the string owned by spool, so it is valid only while
        // this object lives; the destructor puts the former pointer back.
        spooldir = const_cast<char*>(spool.path().c_str());
        dlr_db_setbackend(BACKEND_LEVELDB);
        // A constructor cannot use ASSERT to end the test, so the outcome is kept here and each
        // test checks it first.
        opened = dlr_db_init() == 0;
    }
    ~LevelDbStore()
    {
        // The store is closed while its directory still exists: members are destroyed after this
        // body, and spool removes the directory only then.
        dlr_db_shutdown();
        dlr_db_hooks_install(nullptr);
        dlr_db_setbackend(BACKEND_NONE);
        spooldir = saved;
    }
    LevelDbStore(const LevelDbStore&) = delete;
    LevelDbStore& operator=(const LevelDbStore&) = delete;

    zektest::TempDir spool{"zek-dlrspool"};
    // Initialized before the constructor's body changes spooldir, so it holds the former value.
    char* saved = spooldir;
    bool opened = false;
};

// Records saved at their last release survive a restart of the store;
// removing a copy read under a held id does not delete the held record.
TEST_F(DlrRecords, StoreKeepsTheHeldRecord)
{
    // Being a local of the test, the store closes before TearDown destroys the record state.
    LevelDbStore store;
    ASSERT_TRUE(store.opened);

    dlr_add(in_cc, msg(96), 1);
    dlr_update(out_cc, msg(96), "k96");
    EXPECT_TRUE(record("96")->flags & DLR_FLAG_STORED);
    dlr_t* copy = dlr_create();
    copy->id = xstrdup("96");
    copy->flags = DLR_FLAG_STORED | DLR_FLAG_IN_LEVELDB;  // as read from the store
    EXPECT_EQ(dlr_save(copy), -1);
    dlr_remove(copy);

    // Static so that the hook can reach it without a capture. It outlives the test, hence the
    // clear() for repeated runs.
    static std::vector<std::string> loaded;
    loaded.clear();
    dlr_db_hooks_t hooks = {};
    hooks.cache_from_load = [](dlr_t* d) {
        loaded.push_back(std::string(d->id) + " " + (d->keyword != nullptr ? d->keyword : ""));
        dlr_free(d);
    };
    dlr_db_hooks_install(&hooks);
    // Closing and reopening makes the following load read what was really written, and not what
    // the module still holds in memory.
    dlr_db_shutdown();
    ASSERT_EQ(dlr_db_init(), 0);
    EXPECT_EQ(dlr_db_loadall(1), 0);
    EXPECT_EQ(loaded, (std::vector<std::string>{"96 k96"}));
}

// A send stamps a record the store already holds without writing it; the
// centre's answer writes the stamp (send time, expiry status, addresses as
// sent) whatever the answer is: with an id, without one, or a refusal,
// each of which reaches the record as a key or none. A record made at the
// send (a fake one) is written at once.
TEST_F(DlrRecords, EveryAnswerWritesTheSendStamp)
{
    LevelDbStore store;
    ASSERT_TRUE(store.opened);
    struct Stored {
        time_t submitted;
        int expires_status;
        std::string destaddr;
        std::string keyword;
    };
    static std::map<std::string, Stored> stored_records;
    dlr_db_hooks_t hooks = {};
    hooks.cache_from_load = [](dlr_t* d) {
        auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
        // The fields are copied out because the hook frees the record straight afterwards.
        stored_records[d->id] = {d->submitted, (d->flags & DLR_FLAG_EXPIRES_STATUS_MASK) >> DLR_FLAG_EXPIRES_STATUS_SHIFT,
                                 text(d->destaddr), text(d->keyword)};
        dlr_free(d);
    };
    dlr_db_hooks_install(&hooks);
    // Restarts the store and returns what it holds. The records in memory stay, so the test can go
    // on updating them between two calls. Indexing the returned copy with an id that is not stored
    // gives a Stored with zeros and empty texts.
    auto reopen = [] {
        stored_records.clear();
        dlr_db_shutdown();
        EXPECT_EQ(dlr_db_init(), 0);
        EXPECT_EQ(dlr_db_loadall(1), 0);
        return stored_records;
    };
    out->dlrminmatchlength = 4;
    // The outgoing connector gets an expiry status different from the one given at acceptance, so
    // the stored value tells whether the send's stamp was written.
    out->dlr_expires_status = XLP_STATUS_FAILED;
    vbuf_t sent_dest;
    vbuf_init0(&sent_dest);
    vbuf_append(&sent_dest, "004670999");

    struct Row {
        const char* label;
        long id;
        const char* key; /* what the answer gives the record; nullptr: none */
    } rows[] = {
        {"an answer with the centre's id", 97, "k97"},
        {"an answer without an id", 95, nullptr},
        {"a refusal", 94, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::string id = std::to_string(row.id);
        // Acceptance happens at 1000 and sending at 1005, so a stored send time of 1005 can only
        // come from the send.
        fake_secs = 1000;
        dlr_add(in_cc, msg(row.id), 1);
        int accepted_status = reopen()[id].expires_status;
        fake_secs = 1005;
        dlr_setsubmitted_or_fake(out_cc, msg(row.id), nullptr, &sent_dest);
        EXPECT_EQ(record(id.c_str())->submitted, 1005);
        Stored before = reopen()[id];
        EXPECT_NE(before.submitted, 1005) << "the send's stamp is not written on its own";

        // A row without a key passes nullptr, so the stamp must be written even when the keyword
        // does not change.
        dlr_update(out_cc, msg(row.id), row.key);
        Stored after = reopen()[id];
        EXPECT_EQ(after.submitted, 1005);
        EXPECT_EQ(after.expires_status, static_cast<int>(XLP_STATUS_FAILED));
        EXPECT_NE(after.expires_status, accepted_status);
        EXPECT_EQ(after.destaddr, "004670999");
        EXPECT_EQ(after.keyword, row.key != nullptr ? row.key : "");
    }
    vbuf_freeptr(&sent_dest);

    fake_secs = 1007;
    dlr_setsubmitted_or_fake(out_cc, msg(98), nullptr, nullptr);
    EXPECT_EQ(reopen()["98"].submitted, 1007) << "a record made at the send is written at once";
}

TEST_F(DlrRecords, DeadRecordForwardsTheCancel)
{
    struct Case {
        const char* label;
        long id;
        int value;
    };
    const Case cases[] = {
        {"reported record", 200, 1},
        {"fake record", 201, 4},
    };
    // Queued entries get their ids from the test.
    static std::vector<std::string> queued;
    queued.clear();
    qe_db_set_id_source([](QE* qe) {
        // The id is formed before the entry is added to the list, so the first is 5000 and the
        // next 5001.
        qe_set_id_text(qe, 5000 + static_cast<long>(queued.size()), nullptr);
        queued.push_back(qe_id_s(qe));
        return 0;
    });
    zekd.persistfiles = 0;  // the queues keep entries in memory only
    for (const Case& c : cases) {
        std::string key = std::to_string(c.id);
        dlr_add(in_cc, msg(c.id, "4670999"), c.value);
        dlr_t* d = record(key.c_str());
        ASSERT_NE(d, nullptr) << c.label;
        // The flag is set by hand on an unclaimed record. The centre's id is not known yet at this
        // point; the update below brings it, and only then can a cancel name the message.
        d->flags |= DLR_FLAG_DEAD;  // cancelled while it was being submitted
        size_t before = queued.size();
        dlr_update(out_cc, msg(c.id, "4670999"), "smsc-1");
        ASSERT_EQ(queued.size(), before + 1) << c.label << ": a cancel is queued";
        int status = -1;
        // Taking the entry from out by its id shows which connector it was queued on, and leaves
        // it to the test to free.
        QE* cancel = connector_queue_extractid(out, queued.back().c_str(), nullptr, 1, &status);
        ASSERT_NE(cancel, nullptr) << c.label << ": on the outgoing connector";
        EXPECT_EQ(qe_option_getint(cancel, QE_KEY_MSGTYPE, 0), XLP_MSGTYPE_DELETE) << c.label;
        EXPECT_STREQ(qe_option_get(cancel, QE_KEY_MESSAGEID), "smsc-1") << c.label;
        EXPECT_STREQ(qe_option_get(cancel, QE_KEY_DESTADDR), "4670999") << c.label;
        qe_free2(cancel, 0);
        EXPECT_EQ(d->busy, 0) << c.label << ": the claim ends";
        dlr_t* again = dlr_extractbyid(key.c_str());
        EXPECT_EQ(again, d) << c.label << ": the record waits for the cancel's outcome";
        dlr_release(again);
    }
    // The id source appends to this test's list, so it is taken out before other tests queue
    // entries.
    qe_db_set_id_source(nullptr);
    zektest::clear_road_receive_hooks();
    // The queue lists belong to the queue flush at shut-down.
    tree_foreach(out->queues, [](void* list, void*) { list_destroy(static_cast<list_t*>(list)); }, nullptr);
    // The walk above has freed the lists, so the tree drops its pointers to them before the
    // connector goes.
    tree_clear(out->queues);
}

// Holds one of the module's locks on the test's thread while work runs
// on another: true when the work finished meanwhile. The lock is let go
// either way, so work that waits for it still ends.
bool finishes_while_held(mutex_t* lock, const std::function<void()>& work)
{
    std::atomic<bool> done{false};
    // The lock is taken before the worker starts, so all of the work runs while it is held.
    mutex_lock(lock);
    std::thread worker([&] {
        work();
        done = true;
    });
    // The outcome is fixed here, before the unlock, so work that finishes only once it gets the
    // lock counts as having waited. The time limit keeps blocked work from hanging the test.
    bool finished = zektest::poll_until([&] { return done.load(); }, std::chrono::seconds(30));
    // Unlocking has to come before join(): a worker blocked on this lock would never end, and
    // neither would the join.
    mutex_unlock(lock);
    worker.join();
    return finished;
}

// The records of new messages and the matching of reports take different
// locks: neither waits while the other's index is held.
TEST_F(DlrRecords, AddingARecordAndMatchingAReportDoNotWaitOnEachOther)
{
    dlr_add(in_cc, msg(1), 1);
    dlr_update(out_cc, msg(1), "smsc-1");
    EXPECT_TRUE(finishes_while_held(dlr_state->kw_lock, [&] {
        // msg() appends to the fixture's vector on the worker, which is fine because the test's
        // thread only polls until the worker is joined.
        dlr_add(in_cc, msg(2), 1);
        dlr_setsubmitted_or_fake(out_cc, msg(2), nullptr, nullptr);
    })) << "a new message's record waits for the keyword index";
    EXPECT_NE(record("2"), nullptr);
    dlr_t* matched = nullptr;
    EXPECT_TRUE(finishes_while_held(dlr_state->id_lock, [&] {
        dlrinfo_t* info = dlrinfo_create();
        vbuf_append(&info->destaddr, "4670999");
        matched = dlr_extract(out_cc, "smsc-1", info);
        dlrinfo_free(info);
    })) << "a report waits for the id index";
    // record() takes the id lock itself, so the comparison waits until the helper has let that
    // lock go.
    EXPECT_EQ(matched, record("1"));
    // A report's claim takes the record out of its keyword list, so a second report with the same
    // id would not find it.
    EXPECT_TRUE(listed("smsc-1").empty()) << "the report holds the record";
    dlr_release(matched);
}

// Creation, updates and claims from several threads: each record is
// held by one thread at a time and every record ends up indexed once.
TEST_F(DlrRecords, ThreadsCreateAndClaim)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    constexpr int kShared = 8;
    std::atomic<int> holders[kShared] = {};
    std::atomic<int> overlaps{0};
    // The shared records have ids 1 to 8 and the threads' own ids start at 1000, so no thread ever
    // removes a shared one.
    for (int i = 0; i < kShared; i++) {
        QE* qe = message(1 + i);
        dlr_add(in_cc, qe, 1);
        qe_free2(qe, 0);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                // Each thread has its own block of 200 ids (thread 0 has 1000 to 1199, thread 1
                // has 1200 to 1399), so the threads never create the same record.
                long id = 1000 + t * kPerThread + i;
                QE* qe = message(id);
                dlr_add(in_cc, qe, 1);
                // Seven keywords for 800 records make all threads add to and remove from the same
                // few lists.
                std::string key = "k" + std::to_string(id % 7);
                dlr_update(out_cc, qe, key.c_str());
                qe_free2(qe, 0);
                int shared = (t + i) % kShared;
                std::string sid = std::to_string(1 + shared);
                // A nullptr means that another thread holds the record at the moment; the round is
                // skipped, not retried.
                if (dlr_t* d = dlr_extractbyid(sid.c_str())) {
                    if (holders[shared].fetch_add(1) != 0)
                        overlaps++;
                    // A plain field changed without a lock, so only the claim keeps two threads
                    // from writing it at once.
                    d->submitted++;
                    // Lowered before the release: the other way round, the next holder could find
                    // the counter still raised and report an overlap that never was.
                    holders[shared].fetch_sub(1);
                    dlr_release(d);
                }
                if (i % 3 == 0) {
                    std::string mine = std::to_string(id);
                    if (dlr_t* d = dlr_extractbyid(mine.c_str())) {
                        dlr_remove(d);
                        dlr_release(d);
                    }
                }
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(overlaps.load(), 0);
    // i % 3 == 0 holds for 0, 3, up to 198, which is 67 values and equals (200 + 2) / 3. Four
    // threads remove 268 records, so 8 + 800 - 268 = 540 remain.
    size_t removed = kThreads * ((kPerThread + 2) / 3);
    EXPECT_EQ(count(), kShared + kThreads * kPerThread - removed);
    // Taken before the guards below, since count() locks the id index itself.
    size_t records = count();
    mutex_guard ids(dlr_state->id_lock);
    mutex_guard keywords(dlr_state->kw_lock);
    EXPECT_EQ(dlr_state->idmap.size(), records);
    // The shared records never got a keyword, so the keys are exactly k0 to k6, and each still
    // lists records that were not removed.
    EXPECT_EQ(dlr_state->kwmap.keys(), 7u);
    dlr_state->idmap.for_each([](const dlr_t* d) { EXPECT_EQ(d->busy, 0) << d->id; });
}

}  // namespace
