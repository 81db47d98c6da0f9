// The keyword store on both back ends: messages alice submits on "in"
// are kept by the addresses she sent and her message id, queued on
// "out1", completed with the message centre's id when sent.
#include "routing/kwstore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connector/receivetest.h"
#include "model/spooldir.h"
#include "routing/dlr.h"
#include "store/kwstoredb.h"
#include "support/testsupport.h"

namespace {

const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Turns a null buffer into "(none)", so a field that was not set can be compared like any other
// string and does not look the same as an empty one.
std::string text(const vbuf_t* b) { return b != nullptr ? vbuf_tostring(b) : "(none)"; }

// Lets unique_ptr release a result list through pbuf_free. The deleter is not run for a null
// pointer, so a lookup that finds nothing can be held the same way.
struct ListFree {
    void operator()(pbuf_t* p) const { pbuf_free(p); }
};
using List = std::unique_ptr<pbuf_t, ListFree>;

// Copies the ids out of the list into strings, so the result stays valid after the list is freed.
std::vector<std::string> ids_of(const pbuf_t* list)
{
    std::vector<std::string> ids;
    for (int i = 0; i < pbuf_size(list); i++)
        ids.emplace_back(static_cast<const char*>(pbuf_getat(list, i)));
    return ids;
}

// Each test runs once per back end, chosen by GetParam(). The inherited session plays alice on
// "in", bob is a second user on the same connector, and smsc is the instance on out1 that reports
// messages as sent. Messages a test still holds are in entries; those handed to a queue must not
// be.
class KwStore : public zektest::ReceiveFixture, public ::testing::WithParamInterface<backend_t> {
public:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        saved_spool_ = spooldir;
        spooldir = const_cast<char*>(spool_.path().c_str());
        in->protocol = PROTOCOL_SMPP;
        // The back end has to be chosen before kwstore_db_init(), which opens the store for that
        // choice.
        kwstore_db_setbackend(GetParam());
        ASSERT_EQ(kwstore_db_init(), 0);
        smsc = std::make_unique<zektest::FakeInstance>(out1, 0);
        bob = std::make_unique<zektest::FakeInstance>(in, 1, "bob", "127.0.0.1");
        // Without an access user bob has no administrator permission; the administrator test
        // attaches one for a single call.
        bob->cc->au = nullptr;
    }
    void TearDown() override
    {
        kwstore_db_shutdown();
        bob.reset();
        smsc.reset();
        // Frees just the messages that were never queued, because queue() takes a message out of
        // entries first.
        for (QE* qe : entries)
            qe_free2(qe, 0);
        spooldir = saved_spool_;
        ReceiveFixture::TearDown();
    }
    // Passes a limit through a real configuration object. That object is freed right after the
    // refresh, so tests check the outcome through kwstore_db_settings().
    void settings(long maxentries)
    {
        dynconf3_t* conf = dc3_create();
        conf_value_t* v = dc3_value_create(0);
        v->long_value = maxentries;
        dc3_append_value(conf, CONF_KWSTORE_MAXENTRIES, v);
        kwstore_refresh(conf);
        dynconf3_free(conf);
    }
    // A message alice sent from source to dest with her id kw, accepted
    // with id n and kept in the store; the entry stays with the test.
    QE* accept(long long n, const char* kw, const char* source = "4611", const char* dest = "4670")
    {
        QE* qe = received(dest);
        zektest::set_id(qe, n);
        qe_option_replace(qe, QE_KEY_ORIGSOURCEADDR, source);
        qe_option_replace(qe, QE_KEY_ORIGDESTADDR, dest);
        qe_option_replace(qe, QE_KEY_MESSAGEIDIN, kw);
        qe_option_replace(qe, QE_KEY_USERNAME, "alice");
        // With no outgoing addresses and no centre id this call records acceptance. The result
        // goes to last_rc because the return value is needed for the message, and a refused
        // message is held for cleanup just like a kept one.
        last_rc = kwstore_add(session->cc, qe, nullptr, nullptr, nullptr);
        entries.push_back(qe);
        return qe;
    }
    // The same message queued on out1 instead of kept by the test.
    void queue(QE* qe)
    {
        // Ownership moves to out1 here. If the pointer stayed in entries, TearDown would free a
        // message the queue had taken over.
        std::erase(entries, qe);
        ASSERT_EQ(connector_addqe(out1, qe), 0);
    }
    // Looks for the message by taking it out of the queue, then adds it back, so a positive check
    // leaves it queued for the next step.
    bool is_queued(long long n)
    {
        int status = 0;
        QE* qe = connector_queue_extractid(out1, std::to_string(n).c_str(), nullptr, 1, &status);
        if (qe == nullptr)
            return false;
        EXPECT_EQ(connector_addqe(out1, qe), 0);
        return true;
    }
    // Sent on out1 as source_out/dest_out and answered with smscid.
    int sent(QE* qe, const char* smscid)
    {
        // The same function as in accept(), now called for the outgoing instance with addresses
        // and a centre id, which makes it a completion.
        return kwstore_add(smsc->cc, qe, "S-out", "D-out", smscid);
    }

    zektest::TempDir spool_;
    char* saved_spool_ = nullptr;
    std::unique_ptr<zektest::FakeInstance> smsc;
    std::unique_ptr<zektest::FakeInstance> bob;
    std::vector<QE*> entries;
    int last_rc = 0;
};

TEST_P(KwStore, TheKeyHoldsTheSourceUnlessTheClientSpeaksCimd2)
{
    struct Row {
        const char* label;
        protocol_t protocol;
        const char* source; // of the query
        bool found;
    };
    const Row rows[] = {
        {"SMPP by source, destination and id", PROTOCOL_SMPP, "4611", true},
        {"SMPP without source finds nothing", PROTOCOL_SMPP, nullptr, false},
        {"SMPP with another source finds nothing", PROTOCOL_SMPP, "9999", false},
        {"CIMD2 by destination and id", PROTOCOL_CIMD2, nullptr, true},
        {"CIMD2 ignores a source", PROTOCOL_CIMD2, "9999", true},
    };
    // Raised before use, so the rows get ids 101 to 105 and keywords m101 to m105. An entry left
    // by an earlier row can therefore not satisfy a later lookup.
    int n = 100;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Set before the message is accepted, since both storing and looking up build the key by
        // the connector's protocol.
        in->protocol = r.protocol;
        std::string kw = "m" + std::to_string(++n);
        accept(n, kw.c_str());
        ASSERT_EQ(last_rc, 0);
        List found(kwstore_get(session->cc, r.source, "4670", kw.c_str()));
        ASSERT_EQ(found != nullptr, r.found);
        if (r.found) {
            ASSERT_EQ(pbuf_size(found.get()), 1);
            auto* e = static_cast<kwentry_t*>(pbuf_getat(found.get(), 0));
            EXPECT_STREQ(e->qeid_s, std::to_string(n).c_str());
            // The message was accepted but not completed, so it has no outgoing id yet.
            EXPECT_EQ(text(e->kw_out), "(none)");
        }
    }
}

TEST_P(KwStore, AQueryTellsQueuedFromForwardedAndACancelDeletesTheQueuedOne)
{
    // Both messages share one address pair. 201 goes to the queue and stays unsent, while 202 is
    // completed with C-202, so a single query has to sort them into two lists.
    QE* waiting = accept(201, "m1");
    QE* gone = accept(202, "m2");
    ASSERT_EQ(sent(gone, "C-202"), 0);
    queue(waiting);

    pbuf_t* forwarded = nullptr;
    // A null id asks for all messages of the address pair, and the final 0 asks for no deletion.
    List queued(kwstore_query(session->cc, "4611", "4670", nullptr, &forwarded, 0));
    // Takes over the second list only after the query has filled in the pointer.
    List fwd(forwarded);
    EXPECT_EQ(ids_of(queued.get()), std::vector<std::string>{"m1"});
    ASSERT_EQ(pbuf_size(fwd.get()), 1);
    auto* mi = static_cast<dlr_messageinfo_t*>(pbuf_getat(fwd.get(), 0));
    // For a forwarded message, keyword holds the centre's id and id holds the one alice chose.
    EXPECT_STREQ(mi->keyword, "C-202");
    EXPECT_STREQ(mi->id, "m2");
    EXPECT_TRUE(is_queued(201)) << "a query without delete leaves the message";

    /* The completed entry carries the addresses as sent. */
    List got(kwstore_get(session->cc, "4611", "4670", "m2"));
    ASSERT_EQ(pbuf_size(got.get()), 1);
    auto* e = static_cast<kwentry_t*>(pbuf_getat(got.get(), 0));
    EXPECT_EQ(text(e->source_out) + "/" + text(e->dest_out) + "/" + text(e->kw_out), "S-out/D-out/C-202");

    /* Another user's cancel finds nothing and changes nothing. */
    List refused(kwstore_query(bob->cc, "4611", "4670", "m1", nullptr, 1));
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(is_queued(201));

    List cancelled(kwstore_query(session->cc, "4611", "4670", "m1", nullptr, 1));
    EXPECT_EQ(ids_of(cancelled.get()), std::vector<std::string>{"m1"});
    EXPECT_FALSE(is_queued(201)) << "the cancel ends the queued message";
}

TEST_P(KwStore, AnAdministratorCancelsAnyUsersMessage)
{
    QE* waiting = accept(301, "m1");
    queue(waiting);
    accessuser_t* admin = accessuser_create("bob", "bobpw", ACCESSUSER_PERMS_ADMIN);
    bob->cc->au = admin;
    List cancelled(kwstore_query(bob->cc, "4611", "4670", "m1", nullptr, 1));
    // Detached before the user is freed, so bob's instance is not left with a pointer to released
    // memory.
    bob->cc->au = nullptr;
    accessuser_free(admin);
    EXPECT_EQ(ids_of(cancelled.get()), std::vector<std::string>{"m1"});
    EXPECT_FALSE(is_queued(301));
}

TEST_P(KwStore, CompletionWithoutAcceptanceStoresNothing)
{
    QE* qe = received("4670");
    zektest::set_id(qe, 401);
    qe_option_replace(qe, QE_KEY_ORIGSOURCEADDR, "4611");
    qe_option_replace(qe, QE_KEY_ORIGDESTADDR, "4670");
    qe_option_replace(qe, QE_KEY_MESSAGEIDIN, "m9");
    entries.push_back(qe);
    // A completion that finds no earlier acceptance is not an error: it returns 0 and creates no
    // entry.
    EXPECT_EQ(sent(qe, "C-401"), 0);
    EXPECT_EQ(kwstore_get(session->cc, "4611", "4670", "m9"), nullptr);
}

TEST_P(KwStore, AMessageWithoutTheAddressesTheKeyNeedsIsNotKept)
{
    // The connector speaks SMPP here, so the key needs a source, and only the destination is set.
    QE* qe = received("4670");
    zektest::set_id(qe, 402);
    qe_option_replace(qe, QE_KEY_ORIGDESTADDR, "4670");
    entries.push_back(qe);
    EXPECT_EQ(kwstore_add(session->cc, qe, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(qe->flags & QE_FLAG_KWSTORED, 0) << "a missing address does not mark the message";
}

TEST_P(KwStore, ARemovedEntryIsGoneAndAnIncompleteRemovalRemovesNothing)
{
    accept(501, "m1");
    accept(502, "m2");
    // The first call lacks the id and the second lacks the source that an SMPP key needs, so both
    // entries must survive.
    kwstore_remove(in, "4611", "4670", nullptr);
    kwstore_remove(in, nullptr, "4670", "m1");
    List both(kwstore_get(session->cc, "4611", "4670", nullptr));
    EXPECT_EQ(pbuf_size(both.get()), 2);
    kwstore_remove(in, "4611", "4670", "m1");
    EXPECT_EQ(kwstore_get(session->cc, "4611", "4670", "m1"), nullptr);
    List left(kwstore_get(session->cc, "4611", "4670", "m2"));
    EXPECT_EQ(pbuf_size(left.get()), 1);
}

TEST_P(KwStore, SettingsAreReadAgainOnAReload)
{
    settings(7);
    EXPECT_EQ(kwstore_db_settings()->maxentries, 7);
    // A second, different value shows that a reload replaces the earlier setting.
    settings(-1);
    EXPECT_EQ(kwstore_db_settings()->maxentries, -1);
}

INSTANTIATE_TEST_SUITE_P(Backends, KwStore, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto& info) { return info.param == BACKEND_TC ? "TokyoCabinet" : "LevelDB"; });

/* Only the Tokyo Cabinet store caps the entries of one key. */
class KwStoreCap : public KwStore {};

// Both messages have the same source and destination and so compete for one key. With a limit of
// 1, m1 fills it and m2 is refused.
TEST_P(KwStoreCap, AFullKeyRefusesMarksAndNeverCompletesTheMessage)
{
    settings(1);
    accept(601, "m1");
    EXPECT_EQ(last_rc, 0);
    QE* refused = accept(602, "m2");
    EXPECT_EQ(last_rc, -1);
    // Unlike a missing address, a full key does mark the message, and its later completion returns
    // -1 where an unmarked one returns 0.
    EXPECT_NE(refused->flags & QE_FLAG_KWSTORED, 0);
    EXPECT_EQ(sent(refused, "C-602"), -1);
    EXPECT_EQ(kwstore_get(session->cc, "4611", "4670", "m2"), nullptr);
    List kept(kwstore_get(session->cc, "4611", "4670", "m1"));
    EXPECT_EQ(pbuf_size(kept.get()), 1);
}

// Runs only the tests named for KwStoreCap; those of the base fixture are not repeated here.
INSTANTIATE_TEST_SUITE_P(TokyoCabinet, KwStoreCap, ::testing::Values(BACKEND_TC));

}  // namespace
