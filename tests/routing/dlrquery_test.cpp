// Cancelling and modifying messages through their report records:
// messages alice submits on "in" wanting reports, queued on "out1" or
// sent through it; cancels by her, by bob, by an administrator and by a
// session without user.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/receivetest.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"
#include "routing/dlrquery.h"
#include "routing/dlrstate.h"
#include "support/testsupport.h"

namespace {

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

std::string option(const QE* qe, int key) { return qe_option_get(qe, key) != nullptr ? qe_option_get(qe, key) : ""; }

struct ListFree {
    void operator()(pbuf_t* p) const { pbuf_free(p); }
};
using List = std::unique_ptr<pbuf_t, ListFree>;

/* What a cancel found: the ids held by the gateway and the centre's ids of
 * the forwarded messages. */
struct Found {
    std::vector<std::string> held;
    std::vector<std::string> forwarded;
};

class DlrQuery : public zektest::ReceiveFixture {
public:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        session->cc->au = nullptr;
        dlr_db_setbackend(BACKEND_NONE);
        dlr_state_create();
        dlr_settings.dlrssize_reject = -1;
        dlr_settings.delay_usecs = 0;
        dlr_settings.dlrvp = 3600;
        smsc = std::make_unique<zektest::FakeInstance>(out1, 0);
        bob = std::make_unique<zektest::FakeInstance>(in, 1, "bob", "127.0.0.1");
        bob->cc->au = nullptr;
        nobody = std::make_unique<zektest::FakeInstance>(in, 2);
    }
    void TearDown() override
    {
        for (QE* qe : entries)
            qe_free2(qe, 0);
        dlr_state_destroy();
        if (admin != nullptr) {
            bob->cc->au = nullptr;
            accessuser_free(admin);
        }
        nobody.reset();
        bob.reset();
        smsc.reset();
        ReceiveFixture::TearDown();
    }

    // A message submitted on session from source (with its type of
    // number and numbering plan, -1 for none) to dest wanting reports
    // (value); kept by the test.
    QE* accept(connectorchild_t* on, const char* dest, const char* source = "4611", int value = 1,
               const char* idin = nullptr, int ton = -1, int npi = -1)
    {
        QE* qe = connector_createqe(on);
        qe_option_replace(qe, QE_KEY_DESTADDR, dest);
        qe_option_replace(qe, QE_KEY_SOURCEADDR, source);
        if (ton != -1)
            qe_option_replaceint(qe, QE_KEY_SOURCEADDRTON, ton);
        if (npi != -1)
            qe_option_replaceint(qe, QE_KEY_SOURCEADDRNPI, npi);
        qe_option_replace(qe, QE_KEY_MESSAGE, "hello");
        qe_option_replaceint(qe, QE_KEY_DLR, value);
        if (on->username != nullptr)
            qe_option_replace(qe, QE_KEY_USERNAME, on->username);
        if (idin != nullptr)
            qe_option_replace(qe, QE_KEY_MESSAGEIDIN, idin);
        zektest::set_id(qe, next_id++);
        dlr_add(on, qe, value);
        entries.push_back(qe);
        return qe;
    }
    QE* accept(const char* dest) { return accept(session->cc, dest); }
    // The message waits in out1's queue.
    void queue(QE* qe)
    {
        std::erase(entries, qe);
        ASSERT_EQ(connector_addqe(out1, qe), 0);
    }
    // Sent on out1 and answered with the centre's id.
    void send(QE* qe, const char* smscid)
    {
        dlr_setsubmitted_or_fake(smsc->cc, qe, nullptr, nullptr);
        dlr_update(smsc->cc, qe, smscid);
    }
    bool is_queued(const QE* qe, connector_t* c)
    {
        int status = 0;
        std::string id = qe_id_s(qe);
        QE* got = connector_queue_extractid(c, id.c_str(), nullptr, 1, &status);
        if (got == nullptr)
            return false;
        EXPECT_EQ(connector_addqe(c, got), 0);
        return true;
    }
    static bool indexed(const std::string& id)
    {
        mutex_guard guard(dlr_state->id_lock);
        return dlr_state->idmap.count(id) != 0;
    }
    static int flags_of(const QE* qe)
    {
        mutex_guard guard(dlr_state->id_lock);
        const dlr_t* dlr = dlr_state->idmap.find(qe_id_s(qe));
        if (dlr == nullptr)
            return -1;
        mutex_guard claim(dlr_claim_lock(dlr));
        return dlr->flags;
    }
    // Every entry queued on c, taken out (freed with the test).
    std::vector<QE*> drain(connector_t* c)
    {
        std::vector<QE*> got = zektest::take_queued(c);
        entries.insert(entries.end(), got.begin(), got.end());
        return got;
    }
    // A cancel on cc; the lists are freed, so queued matches end.
    Found cancel(connectorchild_t* cc, const char* source, const char* dest, const char* keyword)
    {
        pbuf_t* forwarded = nullptr;
        List held(dlr_delete_qe(cc, source, dest, keyword, &forwarded));
        List fwd(forwarded);
        Found f;
        for (int i = 0; i < pbuf_size(held.get()); i++)
            f.held.emplace_back(static_cast<dlr_messageinfo_t*>(pbuf_getat(held.get(), i))->id);
        for (int i = 0; i < pbuf_size(fwd.get()); i++)
            f.forwarded.emplace_back(static_cast<dlr_messageinfo_t*>(pbuf_getat(fwd.get(), i))->keyword);
        return f;
    }
    void become_admin()
    {
        admin = accessuser_create("bob", "bobpw", ACCESSUSER_PERMS_ADMIN);
        bob->cc->au = admin;
    }

    std::unique_ptr<zektest::FakeInstance> smsc;
    std::unique_ptr<zektest::FakeInstance> bob;
    std::unique_ptr<zektest::FakeInstance> nobody;
    accessuser_t* admin = nullptr;
    std::vector<QE*> entries;
    long long next_id = 5000;
};

TEST_F(DlrQuery, ACancelOfAQueuedMessageEndsItAsDeletedAndReportsIt)
{
    QE* qe = accept("4670");
    std::string id = qe_id_s(qe);
    queue(qe);
    Found f = cancel(session->cc, nullptr, nullptr, id.c_str());
    EXPECT_EQ(f.held, std::vector<std::string>{id});
    EXPECT_TRUE(f.forwarded.empty());
    EXPECT_TRUE(drain(out1).empty()) << "the queued message is gone";
    std::vector<QE*> reports = drain(in);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(qe_option_getint(reports[0], QE_KEY_STATUS, 0), XLP_STATUS_DELETED);
    EXPECT_EQ(option(reports[0], QE_KEY_ORIGID), id);
    EXPECT_FALSE(indexed(id));
}

TEST_F(DlrQuery, ACancelOfASentMessageIsForwardedUnderTheCentresId)
{
    QE* sent = accept("4670");
    send(sent, "C-1");
    QE* fake = accept(session->cc, "4670", "4611", DLRVALUE_FINAL | DLRVALUE_FAKE);
    send(fake, "C-2");
    Found f = cancel(session->cc, "4611", "4670", nullptr);
    EXPECT_TRUE(f.held.empty());
    std::sort(f.forwarded.begin(), f.forwarded.end());
    EXPECT_EQ(f.forwarded, (std::vector<std::string>{"C-1", "C-2"}));
    EXPECT_TRUE(indexed(qe_id_s(sent))) << "the record waits for the centre's report";
    EXPECT_FALSE(indexed(qe_id_s(fake))) << "a fake record goes at once";
}

TEST_F(DlrQuery, ForwardedCancelsGoTheRoadAsDeleteEntries)
{
    QE* sent = accept("4670");
    send(sent, "C-9");
    in->routelist = table("%* out2\n");
    pbuf_t* forwarded = nullptr;
    List held(dlr_delete_qe(session->cc, nullptr, nullptr, qe_id_s(sent), &forwarded));
    List fwd(forwarded);
    dlr_forward_cancel(session->cc, fwd.get(), 1, 1);
    std::vector<QE*> got = drain(out2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(qe_option_getint(got[0], QE_KEY_MSGTYPE, 0), XLP_MSGTYPE_DELETE);
    EXPECT_EQ(option(got[0], QE_KEY_MESSAGEID), "C-9");
    EXPECT_EQ(option(got[0], QE_KEY_DESTADDR), "4670");
}

TEST_F(DlrQuery, ACancelWhileTheMessageIsSubmittedForwardsOneForTheNewId)
{
    QE* qe = accept("4670");
    Found f = cancel(session->cc, nullptr, "4670", nullptr);
    EXPECT_EQ(f.held, std::vector<std::string>{qe_id_s(qe)}) << "not in a queue: being sent";
    EXPECT_NE(flags_of(qe) & DLR_FLAG_DEAD, 0);
    send(qe, "C-late");
    std::vector<QE*> got = drain(out1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(qe_option_getint(got[0], QE_KEY_MSGTYPE, 0), XLP_MSGTYPE_DELETE);
    EXPECT_EQ(option(got[0], QE_KEY_MESSAGEID), "C-late");
}

/* A forwarded cancel names the message's source with the type of number
 * and numbering plan the message had, whenever it is made: while the
 * message is being submitted (forwarded at the centre's answer), or
 * after the answer by a client that gives types of its own (SMPP) or
 * none (CIMD2), or that cancels all its user's messages (CIMD2). */
TEST_F(DlrQuery, AForwardedCancelCarriesTheMessagesSourceWithItsTypes)
{
    enum class When { being_sent, answered, all_of_user };
    struct Row {
        const char* label;
        When when;
        int message_ton, message_npi; /* -1: the message had none */
        int caller_ton, caller_npi;   /* what the asking client gave */
        int ton, npi;          /* the cancel's TON and NPI options, -1 none */
    };
    const Row rows[] = {
        {"before the answer", When::being_sent, 5, 0, -1, -1, 5, 0},
        {"before the answer, message without types", When::being_sent, -1, -1, -1, -1, -1, -1},
        {"after the answer, SMPP client with other types", When::answered, 5, 0, 1, 1, 5, 0},
        {"after the answer, CIMD2 client", When::answered, 2, 1, -1, -1, 2, 1},
        {"all of the user's messages, CIMD2 client", When::all_of_user, 2, 1, -1, -1, 2, 1},
    };
    in->routelist = table("%* out2\n");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        QE* qe = accept(session->cc, "4670", "4611", 1, nullptr, r.message_ton, r.message_npi);
        std::string smscid = std::string("C-") + qe_id_s(qe);
        if (r.when == When::answered) {
            send(qe, smscid.c_str());
            pbuf_t* forwarded = nullptr;
            List held(dlr_delete_qe(session->cc, nullptr, nullptr, qe_id_s(qe), &forwarded));
            List fwd(forwarded);
            dlr_forward_cancel(session->cc, fwd.get(), r.caller_ton, r.caller_npi);
        } else if (r.when == When::all_of_user) {
            send(qe, smscid.c_str());
            connectorthread_t ct = {};
            ct.cc = session->cc;
            dlr_delete_for_user(&ct);
        } else {
            Found f = cancel(session->cc, nullptr, nullptr, qe_id_s(qe));
            ASSERT_EQ(f.held.size(), 1u) << "being sent";
            send(qe, smscid.c_str());
        }
        std::vector<QE*> got = drain(r.when == When::being_sent ? out1 : out2);
        std::erase_if(got, [&](QE* e) { return option(e, QE_KEY_MESSAGEID) != smscid; });
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(qe_option_getint(got[0], QE_KEY_MSGTYPE, 0), XLP_MSGTYPE_DELETE);
        EXPECT_EQ(option(got[0], QE_KEY_SOURCEADDR), "4611");
        EXPECT_EQ(qe_option_getint(got[0], QE_KEY_SOURCEADDRTON, -1), r.ton);
        EXPECT_EQ(qe_option_getint(got[0], QE_KEY_SOURCEADDRNPI, -1), r.npi);
    }
}

/* Which of the messages of alice, bob and a session without user a cancel
 * by destination reaches. */
TEST_F(DlrQuery, ACancelReachesOnlyTheAskersMessagesUnlessItIsAnAdministrator)
{
    struct Row {
        const char* label;
        zektest::FakeInstance* who;
        bool admin;
        std::vector<std::string> dests;  // of the messages it cancels
    };
    const Row rows[] = {
        {"alice", session.get(), false, {"4671"}},
        {"bob", bob.get(), false, {"4672"}},
        {"no user: messages without user of its connector", nobody.get(), false, {"4673"}},
        {"bob as an administrator", bob.get(), true, {"4671", "4672", "4673"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        std::vector<std::string> ids = {qe_id_s(accept(session->cc, "4671")), qe_id_s(accept(bob->cc, "4672")),
                                        qe_id_s(accept(nobody->cc, "4673"))};
        for (const std::string& id : ids)
            for (QE* qe : entries)
                if (id == qe_id_s(qe)) {
                    queue(qe);
                    break;
                }
        if (r.admin)
            become_admin();
        /* The prefix of every destination: a cancel by source alone. */
        Found f = cancel(r.who->cc, "4611", nullptr, nullptr);
        std::vector<std::string> dests;
        for (QE* report : drain(in))
            dests.push_back(option(report, QE_KEY_SOURCEADDR) == "4611" ? option(report, QE_KEY_DESTADDR) : "?");
        std::sort(dests.begin(), dests.end());
        EXPECT_EQ(dests, r.dests);
        EXPECT_EQ(f.held.size(), r.dests.size());
        EXPECT_EQ(drain(out1).size(), 3 - r.dests.size()) << "the others stay queued";
        for (const std::string& id : ids)
            if (indexed(id)) {
                dlr_t* dlr = dlr_extractbyid(id.c_str());
                dlr_remove(dlr);
                dlr_release(dlr);
            }
    }
}

TEST_F(DlrQuery, AnIdFindsTheMessageByTheClientsIdTheCentresIdOrTheGatewaysId)
{
    struct Row {
        const char* label;
        const char* idin;    // MESSAGEIDIN, or none
        const char* smscid;  // sent with this id, or not sent
        const char* asked;
        bool found;
    };
    const Row rows[] = {
        {"the client's own id", "m-7", nullptr, "m-7", true},
        {"the gateway's id is not the key when the client has its own", "m-8", nullptr, "", false},
        {"the gateway's id when the client has none", nullptr, nullptr, "", true},
        {"the gateway's id after the centre gave its own", nullptr, "0077", "", true},
        {"the centre's id is not the client's", nullptr, "0078", "0078", false},
        {"another id", "m-9", nullptr, "m-10", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        QE* qe = accept(session->cc, "4670", "4611", 1, r.idin);
        if (r.smscid != nullptr)
            send(qe, r.smscid);
        std::string asked = r.asked[0] != '\0' ? r.asked : qe_id_s(qe);
        dlr_modify(session->cc, nullptr, nullptr, asked.c_str(), 0);
        EXPECT_EQ(!indexed(qe_id_s(qe)), r.found);
        if (indexed(qe_id_s(qe))) {
            dlr_t* dlr = dlr_extractbyid(qe_id_s(qe));
            dlr_remove(dlr);
            dlr_release(dlr);
        }
    }
}

TEST_F(DlrQuery, ModifyChangesTheRequestOfEveryMatchAndRemovesOnesHeldElsewhereAtTheirRelease)
{
    QE* a = accept("4670");
    QE* b = accept("4670");
    QE* other = accept(bob->cc, "4670");
    dlr_modify(session->cc, nullptr, "4670", nullptr, DLRVALUE_FINAL | DLRVALUE_FAKE);
    EXPECT_NE(flags_of(a) & DLR_FLAG_FAKE, 0);
    EXPECT_NE(flags_of(b) & DLR_FLAG_FAKE, 0);
    EXPECT_EQ(flags_of(other) & DLR_FLAG_FAKE, 0) << "bob's record is not alice's to change";
    dlr_modify(session->cc, nullptr, "4670", nullptr, DLRVALUE_FINAL);
    EXPECT_EQ(flags_of(a) & DLR_FLAG_FAKE, 0);

    dlr_t* held = dlr_extractbyqe(b);
    ASSERT_NE(held, nullptr);
    dlr_modify(session->cc, nullptr, "4670", nullptr, 0);
    EXPECT_FALSE(indexed(qe_id_s(a)));
    EXPECT_TRUE(indexed(qe_id_s(b))) << "held by another thread";
    dlr_release(held);
    EXPECT_FALSE(indexed(qe_id_s(b)));
    EXPECT_TRUE(indexed(qe_id_s(other)));
}

TEST_F(DlrQuery, ANewRequestValueOfAQueuedMessage)
{
    struct Row {
        const char* label;
        int from;
        int to;
        int dlr;       // the entry's DLR after
        int flags;     // the record's fake flag after, -1 for no record
    };
    const Row rows[] = {
        {"1 to 3 changes nothing", 1, 3, 1, 0},
        {"1 to 5 makes the record fake", 1, 5, 5, DLR_FLAG_FAKE},
        {"5 to 1 makes it real", 5, 1, 1, 0},
        {"0 to 1 makes a record", 0, 1, 1, 0},
        {"1 to 0 removes it", 1, 0, 0, -1},
        {"equal values change nothing", 3, 3, 3, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        QE* qe = r.from > 0 ? accept(session->cc, "4670", "4611", r.from) : accept(session->cc, "4670", "4611", 0);
        if (r.from <= 0)
            qe_option_delete(qe, QE_KEY_DLR);
        EXPECT_EQ(dlr_modify_status(session->cc, qe, r.to), 0);
        EXPECT_EQ(qe_option_getint(qe, QE_KEY_DLR, 0), r.dlr);
        int flags = flags_of(qe);
        EXPECT_EQ(flags < 0 ? -1 : flags & DLR_FLAG_FAKE, r.flags);
    }
}

TEST_F(DlrQuery, DeletingAUsersMessagesCancelsThoseACentreHolds)
{
    QE* sent = accept("4670");
    send(sent, "C-31");
    accept("4671");  // not sent: no centre holds it
    QE* bobs = accept(bob->cc, "4672");
    send(bobs, "C-32");
    in->routelist = table("%* out2\n");
    connectorthread_t ct = {};
    ct.cc = session->cc;
    dlr_delete_for_user(&ct);
    std::vector<QE*> got = drain(out2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(qe_option_getint(got[0], QE_KEY_MSGTYPE, 0), XLP_MSGTYPE_DELETE);
    EXPECT_EQ(option(got[0], QE_KEY_MESSAGEID), "C-31");
    EXPECT_TRUE(indexed(qe_id_s(sent))) << "the records stay";
}

// A client's change claims a record whose removal has taken it out of
// the id index but not yet out of the keyword indexes: the removal ends
// at that claim's release, not before.
TEST_F(DlrQuery, ARemovalBegunEndsAtTheReleaseOfAClaimByKeyword)
{
    QE* qe = accept(session->cc, "4670", "4611", 1, "C-1");
    send(qe, "S-1");
    static dlr_t* claimed = nullptr;
    dlr_between_unindex_halves = [](dlr_t* d) {
        mutex_guard keywords(dlr_state->kw_lock);
        mutex_guard claim(dlr_claim_lock(d));
        d->busy++;
        claimed = d;
    };
    dlr_modify(session->cc, nullptr, nullptr, "C-1", 0);
    dlr_between_unindex_halves = nullptr;
    ASSERT_NE(claimed, nullptr);
    EXPECT_FALSE(indexed(qe_id_s(qe)));
    {
        mutex_guard keywords(dlr_state->kw_lock);
        const std::vector<dlr_t*>* listed = dlr_state->kwinmap.find("C-1");
        ASSERT_NE(listed, nullptr) << "still found by the client's id while claimed";
        EXPECT_EQ(listed->size(), 1u) << "still found by the client's id while claimed";
    }
    dlr_release(claimed);
    claimed = nullptr;
    mutex_guard keywords(dlr_state->kw_lock);
    EXPECT_TRUE(dlr_state->kwinmap.empty());
}

// Where the client's id is a time stamp (UCP/EMI and CIMD2 name a message
// by recipient and SCTS), every record of the same second shares it: a
// change by the stamp and a recipient takes that record alone, the others
// stay listed under the stamp, and each leaves the list as it goes, in
// any order.
TEST_F(DlrQuery, RecordsSharingTheClientsIdLeaveItsListOneByOne)
{
    constexpr int kRecords = 50;
    const char* stamp = "161226174000";
    std::vector<QE*> sent;
    for (int i = 0; i < kRecords; i++)
        sent.push_back(accept(session->cc, ("4670" + std::to_string(i)).c_str(), "4611", 1, stamp));
    auto listed = [stamp] {
        mutex_guard keywords(dlr_state->kw_lock);
        const std::vector<dlr_t*>* list = dlr_state->kwinmap.find(stamp);
        return list != nullptr ? list->size() : 0u;
    };
    ASSERT_EQ(listed(), static_cast<size_t>(kRecords));

    dlr_modify(session->cc, nullptr, "46707", stamp, 0);
    for (int i = 0; i < kRecords; i++)
        EXPECT_EQ(indexed(qe_id_s(sent[i])), i != 7) << i;
    EXPECT_EQ(listed(), static_cast<size_t>(kRecords - 1));

    /* The odd ones from the last, then the even ones from the first. */
    std::vector<int> order;
    for (int i = kRecords - 1; i >= 0; i--)
        if (i % 2 == 1 && i != 7)
            order.push_back(i);
    for (int i = 0; i < kRecords; i += 2)
        order.push_back(i);
    for (size_t n = 0; n < order.size(); n++) {
        dlr_t* dlr = dlr_extractbyid(qe_id_s(sent[order[n]]));
        ASSERT_NE(dlr, nullptr) << order[n];
        dlr_remove(dlr);
        dlr_release(dlr);
        EXPECT_EQ(listed(), static_cast<size_t>(kRecords - 2) - n) << order[n];
    }
    mutex_guard keywords(dlr_state->kw_lock);
    EXPECT_TRUE(dlr_state->kwinmap.empty());
}

// Records removed on one thread while another changes them by their
// client's ids: a change can claim a record whose removal has begun, and
// the removal then ends at that claim's release. Every record goes once.
TEST_F(DlrQuery, ChangesByTheClientsIdWhileTheRecordsAreRemoved)
{
    constexpr int kRounds = 8;
    constexpr int kRecords = 400;
    for (int round = 0; round < kRounds; round++) {
        auto name = [round](const char* prefix, int i) {
            return prefix + std::to_string(round) + "-" + std::to_string(i);
        };
        std::vector<QE*> sent;
        for (int i = 0; i < kRecords; i++) {
            /* The client's own id finds the record in the keyword indexes. */
            QE* qe = accept(session->cc, name("4670", i).c_str(), "4611", 1, name("C-", i).c_str());
            send(qe, name("S-", i).c_str());
            sent.push_back(qe);
        }
        std::atomic<int> removed{0};
        std::thread changer([&] {
            /* Changes the records about to go and the one going now. */
            while (removed.load() < kRecords)
                for (int k = removed.load(); k < std::min(removed.load() + 4, kRecords); k++)
                    dlr_modify(session->cc, nullptr, nullptr, name("C-", k).c_str(), 1);
        });
        for (int i = 0; i < kRecords; i++) {
            dlr_modify(session->cc, nullptr, nullptr, name("C-", i).c_str(), 0);
            removed = i + 1;
        }
        changer.join();
        for (QE* qe : sent)
            ASSERT_FALSE(indexed(qe_id_s(qe))) << qe_id_s(qe);
        mutex_guard keywords(dlr_state->kw_lock);
        ASSERT_EQ(dlr_state->kwmap.size(), 0u);
        ASSERT_TRUE(dlr_state->kwinmap.empty());
    }
}

// A cancel by destination walks every record; it does not hold the
// keyword indexes that reports are matched in. The walk is stopped at the
// claim lock of the first record it takes, and a report whose record is
// not known yet is looked up and held meanwhile.
TEST_F(DlrQuery, ReportsAreLookedUpWhileACancelByDestinationWalksTheRecords)
{
    constexpr int kRecords = 3000;
    std::vector<QE*> cancelled;
    for (int i = 0; i < kRecords; i++) {
        QE* qe = accept("4670");
        send(qe, ("S-" + std::to_string(i)).c_str());
        cancelled.push_back(qe);
    }
    dlr_t* first = dlr_extractbyid(qe_id_s(cancelled.front()));
    ASSERT_NE(first, nullptr);
    mutex_t* stopper = dlr_claim_lock(first);
    dlr_release(first);

    std::atomic<bool> walked{false};
    std::atomic<bool> looked_up{false};
    std::thread canceller;
    std::thread matcher;
    {
        mutex_guard claim(stopper);
        canceller = std::thread([&] {
            cancel(session->cc, nullptr, "4670", nullptr);
            walked = true;
        });
        /* The walk holds the id index while it waits for the claim lock. */
        ASSERT_TRUE(zektest::poll_until([&] {
            if (pthread_mutex_trylock(&dlr_state->id_lock->mutex) != 0)
                return true;
            pthread_mutex_unlock(&dlr_state->id_lock->mutex);
            return false;
        }));
        matcher = std::thread([&] {
            dlrinfo_t* info = dlrinfo_create();
            vbuf_append(&info->keyword, "S-unknown");
            info->status = XLP_STATUS_DELIVERED;
            dlr_extract_and_send(smsc->cc, "4611", "4670", info, nullptr);
            looked_up = true;
        });
        EXPECT_TRUE(zektest::poll_until([&] { return looked_up.load(); })) << "the report waited for the walk";
        EXPECT_FALSE(walked.load());
    }
    canceller.join();
    matcher.join();
    EXPECT_EQ(dlr_state->held.load(), 1u) << "the report is held until its record is known";
}

}  // namespace
