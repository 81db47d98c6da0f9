/*
 * Runs the queue's service back end against a stub JSON service: entries go out through
 * qe_db_save, come back through qe_db_next and are counted with qe_db_queuesize, and the checks
 * read both the results and the requests the stub logged. Hooks are process-wide and installed for
 * the whole suite, while each test gets its own stub and a service named "queue" that points at
 * it. Freeing a fetched entry with qe_free removes it from the service, whereas qe_db_release
 * drops only the memory copy.
 */
#include "store/qeservice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/pool.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "model/conffile.h"
#include "model/xlp.h"
#include "store/store.h"
#include "store/storerecords.h"
#include "support/confbuilder.h"
#include "support/jsonservice.h"

/* The connector framework's records as far as this back end sees them. */
struct connector_t {
    const char* name;
};
struct qe_match_t {
    connector_t* connector;
    const char* username;
};

namespace {

using zektest::ConfBuilder;
using zektest::JsonService;

/* A key the dictionary has no keyword for. */
constexpr int kUnnamedKey = 4000;

class QeServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        vbuf_init_cache();
        xlp_init_options();
        storerecord_hooks_t records = {};
        records.connector_name = [](const connector_t* c) { return c->name; };
        storerecord_hooks_install(&records);
        install_search();
        store_install();
    }
    /* What the connector framework gives a search. */
    static void install_search()
    {
        qe_service_hooks_t hooks = {};
        hooks.match_connector = [](const qe_match_t* m) { return m->connector; };
        hooks.match_username = [](const qe_match_t* m) { return m->username; };
        qe_service_hooks_install(&hooks);
    }
    static void TearDownTestSuite()
    {
        qe_hooks_install(nullptr);
        qe_service_hooks_install(nullptr);
        storerecord_hooks_install(nullptr);
        xlp_options_shutdown();
        vbuf_cleanup();
    }
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_GT(stub.port(), 0) << "the python3 stub did not start";
        dynconf3_init();
        services_init();
        ConfBuilder conf;
        conf.section(CONF_SECTION_SERVICE, "queue").address(CONF_SERVICE_URL, stub.url("/").c_str()).end();
        services_create_all(conf.get());
        qe_db_use_service(service_find("queue"));
    }
    void TearDown() override
    {
        // Takes the queue off the service before the services are stopped and cleaned up below.
        qe_db_setbackend(BACKEND_TC);
        // The clock offset outlives a test, so one that moved it would shift the clock of those
        // after it.
        set_time_offset(0);
        services_stop_all();
        pools_shutdown();
        services_cleanup();
        dynconf3_destroy();
    }

    // The match lives on the stack and serves this one call. The result is null when no entry is
    // to be had; otherwise the caller must free or release the entry.
    QE* next(connector_t* connector, const char* user = nullptr)
    {
        qe_match_t match = {connector, user};
        return qe_db_next(&match);
    }

    // Takes the stored length, since a message may hold zero bytes that would end a C string;
    // std::string cannot be built from a null pointer.
    static std::string message_of(const QE* qe)
    {
        int len = 0;
        const char* bytes = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
        return std::string(bytes != nullptr ? bytes : "", static_cast<size_t>(len));
    }

    JsonService stub;
    connector_t smsc = {"smsc-a"};
};

TEST_F(QeServiceTest, EntryComesBackByteForByte)
{
    // Each byte value once, among them zero, the quote, the backslash and the bytes above 0x7f,
    // which JSON text cannot carry as they are.
    std::string binary;
    for (int c = 0; c < 256; c++)
        binary += static_cast<char>(c);
    QE* qe = qe_create();
    qe_option_add(qe, QE_KEY_ID, "1001");
    qe_option_add(qe, QE_KEY_DESTADDR, "+4670 123\"456");
    qe_option_add2(qe, QE_KEY_MESSAGE, binary.data(), static_cast<int>(binary.size()));
    qe_option_addint(qe, QE_KEY_DLR, 1);
    qe_option_addint(qe, QE_KEY_VP, 86400);
    qe_option_add(qe, kUnnamedKey, "unnamed");
    // Held in a plain member rather than an option, so a walk over the options alone would lose
    // it.
    qe->retry_offset = 7;
    qe_set_holduntil(qe, 1700000000, 0);
    EXPECT_EQ(qe_db_save(&smsc, qe, nullptr), 0);
    qe_free(qe);
    // The log holds request bodies with their quotes escaped, hence the backslash before each
    // quote in the text looked for.
    EXPECT_NE(stub.requests().find("\\\"4000\\\": \\\"unnamed\\\""), std::string::npos)
        << "an option without keyword is named by its number: " << stub.requests();
    EXPECT_EQ(qe_db_queuesize(&smsc), 1);

    QE* back = next(&smsc);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(qe_id_s(back), "1001");
    EXPECT_EQ(zektest::hex(message_of(back)), zektest::hex(binary));
    EXPECT_STREQ(qe_option_get(back, QE_KEY_DESTADDR), "+4670 123\"456");
    EXPECT_EQ(qe_option_getint(back, QE_KEY_DLR, -1), 1);
    EXPECT_EQ(qe_option_getint(back, QE_KEY_VP, -1), 86400);
    EXPECT_STREQ(qe_option_get(back, kUnnamedKey), "unnamed");
    EXPECT_EQ(back->retry_offset, 7);
    EXPECT_EQ(qe_holduntil_secs(back), 1700000000);
    EXPECT_EQ(back->flags & QE_FLAG_FETCHED, QE_FLAG_FETCHED);
    EXPECT_STREQ(qe_fetched_for(back), "smsc-a");

    qe_free(back);
    EXPECT_EQ(qe_db_queuesize(&smsc), 0) << "freeing a fetched entry for good removes it from the service";
}

TEST_F(QeServiceTest, FetchedEntryHandedBackStaysInTheService)
{
    /* A retry puts a fetched entry back: the queue saves it and drops
     * the memory copy, which must not remove it from the service. */
    QE* qe = qe_create();
    qe_option_add(qe, QE_KEY_ID, "1003");
    ASSERT_EQ(qe_db_save(&smsc, qe, nullptr), 0);
    qe_free(qe);
    QE* back = next(&smsc);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(qe_db_save(&smsc, back, nullptr), 0);
    // qe_free is the call that removes a fetched entry, so the saved copy is dropped with this one
    // instead.
    qe_db_release(back);
    EXPECT_EQ(qe_service_pending_removals(), 0);
    EXPECT_EQ(qe_db_queuesize(&smsc), 1) << stub.requests();
    EXPECT_EQ(stub.requests().find("/qe/remove"), std::string::npos) << stub.requests();
}

TEST_F(QeServiceTest, NoEntryForAnEmptyQueue)
{
    EXPECT_EQ(next(&smsc, "alice"), nullptr);
    EXPECT_NE(stub.requests().find("{ \\\"connector\\\": \\\"smsc-a\\\", \\\"username\\\": \\\"alice\\\" }"),
              std::string::npos)
        << stub.requests();
}

TEST_F(QeServiceTest, RepliesOfNext)
{
    struct Case {
        const char* label;
        const char* reply;
        bool entry;
        int64_t retry_offset;
        const char* destaddr;
    };
    // Cases without an entry expect null from the parser. The two retry_offset cases differ only
    // in type: the number 5 leaves the member at 0, the string "5" sets it to 5. In the last case
    // the code point 00e9 becomes the single byte 0xe9; its expected literal is split because A
    // would otherwise be read as another hex digit.
    const Case cases[] = {
        {"empty object", "{}", false, 0, nullptr},
        {"not an object", "[1, 2]", false, 0, nullptr},
        {"not JSON", "{\"DESTADDR\": ", false, 0, nullptr},
        {"retry_offset as a number is ignored", "{\"retry_offset\": 5, \"DESTADDR\": \"123\"}", true, 0, "123"},
        {"retry_offset as a string", "{\"retry_offset\": \"5\", \"DESTADDR\": \"123\"}", true, 5, "123"},
        {"unknown attribute ignored", "{\"no such key\": \"x\", \"DESTADDR\": \"9\"}", true, 0, "9"},
        {"code points back to bytes", "{\"DESTADDR\": \"\\u00e9\\u0041\"}", true, 0, "\xe9" "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QE* qe = qe_service_parse_next_reply(c.reply, static_cast<int>(std::strlen(c.reply)));
        ASSERT_EQ(qe != nullptr, c.entry);
        if (qe == nullptr)
            continue;
        EXPECT_EQ(qe->retry_offset, c.retry_offset);
        EXPECT_STREQ(qe_option_get(qe, QE_KEY_DESTADDR), c.destaddr);
        qe_free(qe);
    }
}

TEST_F(QeServiceTest, QueueSizeOfANameWithABlank)
{
    connector_t blank = {"smsc b"};
    QE* qe = qe_create();
    qe_option_add(qe, QE_KEY_ID, "1002");
    EXPECT_EQ(qe_db_save(&blank, qe, nullptr), 0);
    qe_free(qe);
    EXPECT_EQ(qe_db_queuesize(&blank), 1);
    // The blank travels as a plus sign in the query, while the size of 1 shows it still names the
    // queue saved to.
    EXPECT_NE(stub.requests().find("/qe/queuesize?connector=smsc+b"), std::string::npos) << stub.requests();
}

TEST_F(QeServiceTest, FailedRemovalIsRetriedBeforeTheNextFetch)
{
    for (const char* id : {"2001", "2002"}) {
        QE* qe = qe_create();
        qe_option_add(qe, QE_KEY_ID, id);
        qe_db_save(&smsc, qe, nullptr);
        qe_free(qe);
    }
    QE* first = next(&smsc);
    ASSERT_NE(first, nullptr);
    // Two failures cover the attempt made by qe_free and the retry made by the next fetch; the
    // third attempt goes through.
    stub.fail_removals(2);
    qe_free(first);
    EXPECT_EQ(qe_service_pending_removals(), 1);

    /* A failed request pauses the service's address; the clock moves past
     * each pause. */
    set_time_offset(URL_PAUSE_MAX + 1);
    int before = stub.request_count();
    EXPECT_EQ(next(&smsc), nullptr) << "nothing is fetched while a removal is pending";
    EXPECT_EQ(stub.request_count(), before + 1) << "only the removal was tried again";
    EXPECT_EQ(qe_service_pending_removals(), 1);

    // The offset replaces the earlier one instead of adding to it, so the clock moves on by 2 *
    // URL_PAUSE_MAX - 1 seconds, past the pause that the second failure began.
    set_time_offset(3 * URL_PAUSE_MAX);
    QE* second = next(&smsc);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(qe_id_s(second), "2002") << "the removed entry is not fetched twice";
    EXPECT_EQ(qe_service_pending_removals(), 0);
    qe_free(second);
    EXPECT_EQ(qe_db_queuesize(&smsc), 0);
}

TEST_F(QeServiceTest, SaveRefusedByTheServiceGives14)
{
    // A second service beside "queue", whose base address makes the stub answer with status 503.
    ConfBuilder conf;
    conf.section(CONF_SECTION_SERVICE, "broken").address(CONF_SERVICE_URL, stub.url("/status/503").c_str()).end();
    services_create_all(conf.get());
    qe_db_use_service(service_find("broken"));
    QE* qe = qe_create();
    qe_option_add(qe, QE_KEY_ID, "3001");
    EXPECT_EQ(qe_db_save(&smsc, qe, nullptr), 14);
    // A refused save leaves the entry with the caller, who still has to free it.
    qe_free(qe);
}

TEST_F(QeServiceTest, ServiceBackEndHoldsTheQueues)
{
    EXPECT_EQ(qe_db_queue_internally(), 0);
    EXPECT_EQ(qe_db_init(), 0);
    EXPECT_EQ(qe_db_loadall(), 0) << "nothing is loaded from a service";
    QE* never_fetched = qe_create();
    qe_option_add(never_fetched, QE_KEY_ID, "4001");
    int before = stub.request_count();
    qe_free(never_fetched);
    EXPECT_EQ(stub.request_count(), before) << "an entry not from the service is not removed from it";
}

TEST_F(QeServiceTest, StoreThatCouldNeverFetchRefusesToStart)
{
    qe_service_hooks_install(nullptr);
    EXPECT_EQ(qe_db_init(), -1) << "messages would be stored and never sent";
    // The hooks are installed once per suite, so they must be put back for the tests that follow.
    install_search();
    EXPECT_EQ(qe_db_init(), 0);
}

} // namespace
