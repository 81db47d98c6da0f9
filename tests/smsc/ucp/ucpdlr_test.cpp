// UCP/EMI delivery notifications: Dst, Rsn, MERR and the text of a report
// entry sent as operation 53 (plain and ACISIONMODE), the templates, the
// report time against the message's time stamp across a year end, and the
// error-code maps (built-in rows, files over them, a global map rebuilt
// while readers run).
#include "smsc/ucp/ucpdlr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/encode.h"
#include "base/mem.h"
#include "connector/connectorflags.h"
#include "connector/connectorsend.h"
#include "road/roadsplit.h"
#include "model/map.h"
#include "model/xlpkeys.h"
#include "smsc/ucp/ucpmsg.h"
#include "smsc/ucp/ucpsession.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/pinnedzone.h"
#include "support/testsupport.h"
#include "ucptest.h"

namespace {

// Runs report entries through ucp_op_delivery_notification and looks up errors in the maps behind
// it. UcpDlrTest loads the built-in rows, and its build() turns an entry into an operation 53 that
// the tests then read from the member op. The template tests call the parser alone, and UcpMaps
// loads nothing itself, so each of its tests picks the maps it needs. The global maps are shared
// by the whole process, which is why both fixtures clear them after each test.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Copies by length, so a zero byte in the buffer would not cut the text short.
std::string text(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

std::string unhex(const std::string& hex)
{
    // Room for half the digits and one spare byte; the decoder's return value then sets the real
    // size. The digits 6E6F get 3 bytes and end as 2.
    std::string out(hex.size() / 2 + 1, '\0');
    int n = hex_decode2(hex.c_str(), out.data(), static_cast<int>(hex.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

time_t local(int year, int mon, int day, int hour, int min, int sec)
{
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so January 2026 is 126 and 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // -1 leaves it to mktime to find out whether summer time holds in the zone pinned by the
    // fixture.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// A UCP connector with one instance and its worker view; the global maps
// built as a configuration pass with proxy partners builds them.
class UcpDlrTest : public ::testing::Test {
protected:
    UcpDlrTest() : conn("ucp-in"), cc(conn, 0) {}
    void SetUp() override
    {
        conn->protocol = PROTOCOL_UCP;
        conn->type = CONNECTOR_TYPE_INCOMING;
        ucp_init_templates(nullptr, nullptr, nullptr, nullptr);
        ucp_init_message_map(nullptr);
        // The 1 brings in the built-in network rows. Without them network error 1 would not be
        // found, and its case below could not give Rsn 101.
        ucp_populate_network_tree(nullptr, 1);
        ucp_load_maps(conn, nullptr);
        // The worker view is made last, when the connector's protocol, type and maps are in place.
        ct = connectorthread_create(cc);
    }
    void TearDown() override
    {
        // Taken down from the outside in: the worker view, then the connector's maps, then the
        // global ones.
        connectorthread_free(ct);
        ucp_cleanup_connector(conn);
        ucp_maps_cleanup();
    }
    void acision()
    {
        connector_setflags(conn, CONNECTOR_FLAG(ACISIONMODE));
        // The worker view was made in SetUp, before the flag was set, so it has to be brought up
        // to date.
        ct_update2(ct, CT_UPDATE_STATE);
    }
    // The 53 of a report entry with these options.
    void build(const std::function<void(QE*)>& arrange)
    {
        qe = qe_create();
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "4612345");
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
        // The id has the form of a time stamp, DDMMYYhhmmss: 1 January 2026 at 12:00:00, half an
        // hour before the done time below.
        qe_option_replace(qe, QE_KEY_MESSAGEIDIN, "010126120000");
        qe_option_replacetime(qe, QE_KEY_DONETS, local(2026, 1, 1, 12, 30, 0));
        // Runs after the defaults so that a test can replace any of them.
        arrange(qe);
        qepdu_t* pdu = qepdu_create(qe);
        // op is reused by each call, so it is cleared first; otherwise fields from an earlier case
        // could pass for results of this one. The header is filled in after clearing and setup.
        ucp_op_clear(&op.op);
        ucp_op_init(&op.op, op.buf, sizeof op.buf);
        op.op.header = {0, 0, 'O', UCP_OP_DELIVERY_NOTIFICATION};
        ASSERT_EQ(ucp_op_delivery_notification(ct, pdu, &op.op), 0);
        qepdu_free(pdu);
        // The entry is gone before a test looks at op, so whatever the test reads has to live in
        // op and its buffer.
        qe_free(qe);
        qe = nullptr;
    }
    // Msg travels as hex digits and is decoded here to compare it with plain text.
    std::string message() const { return unhex(text(&op.op.field_msg)); }

    // Declared first, so the zone is pinned before the connector is made and released after it is
    // gone.
    zektest::PinnedZone zone{"Europe/Stockholm"};
    zektest::Connector conn;
    zektest::Instance cc;
    connectorthread_t* ct = nullptr;
    QE* qe = nullptr;
    ucptest::Op op;
};

TEST_F(UcpDlrTest, DstRsnAndMerrByStatus)
{
    // Dst is 0 for delivered, 1 for buffered and 2 for not delivered. Rsn 107 and 108 are the
    // general reasons for the latter two, and a known error replaces 108. Network error 1 gives
    // 101; with message error 20 added the result is 109, so the message error takes precedence.
    struct Case {
        const char* label;
        std::function<void(QE*)> arrange;
        int dst;
        const char* rsn;
        const char* ending;
    } cases[] = {
        {"delivered", [](QE* q) { qe_option_replaceint(q, QE_KEY_STATUS, XLP_STATUS_DELIVERED); }, 0, "000",
         " reached final status"},
        {"queued", [](QE* q) { qe_option_replaceint(q, QE_KEY_STATUS, XLP_STATUS_QUEUED); }, 1, "107",
         " has been buffered"},
        {"in process", [](QE* q) { qe_option_replaceint(q, QE_KEY_STATUS, XLP_STATUS_INPROCESS); }, 1, "107",
         " has been buffered"},
        {"failed", [](QE* q) { qe_option_replaceint(q, QE_KEY_STATUS, XLP_STATUS_FAILED); }, 2, "108",
         " reached final status"},
        {"failed with network error 1",
         [](QE* q) {
             qe_option_replaceint(q, QE_KEY_STATUS, XLP_STATUS_FAILED);
             qe_option_replaceint(q, QE_KEY_BUFFEREDSTATUS, 1);
         },
         2, "101", " reached final status"},
        {"failed with network error 1 and message error 20",
         [](QE* q) {
             qe_option_replaceint(q, QE_KEY_STATUS, XLP_STATUS_FAILED);
             qe_option_replaceint(q, QE_KEY_BUFFEREDSTATUS, 1);
             qe_option_replaceint(q, QE_KEY_MESSAGE_ERROR, 20);
         },
         2, "109", " reached final status"},
        {"expired", [](QE* q) { qe_option_replaceint(q, QE_KEY_STATUS, XLP_STATUS_EXPIRED); }, 2, "108",
         " reached final status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        build(c.arrange);
        EXPECT_EQ(op.op.field_dst, c.dst);
        EXPECT_EQ(text(&op.op.field_rsn), c.rsn);
        // The notification goes back to the sender: the entry's source address becomes AdC and its
        // destination address OAdC.
        EXPECT_EQ(text(&op.op.field_adc), "4612345");
        EXPECT_EQ(text(&op.op.field_oadc), "4670000001");
        EXPECT_EQ(text(&op.op.field_scts), "010126120000");
        EXPECT_EQ(op.op.field_mt, 3);
        std::string m = message();
        // rfind with position 0 can match only at the start, so this tests a prefix. The text
        // between prefix and ending is left open.
        EXPECT_EQ(m.rfind("Message for 4670000001, with identification 010126120000", 0), 0u) << m;
        EXPECT_EQ(m.substr(m.size() - std::string(c.ending).size()), c.ending);
    }
}

TEST_F(UcpDlrTest, AlphanumericSenderIsSentAsZero)
{
    build([](QE* q) {
        // Shop has no digits to send as a number, so AdC gets 0 in its place.
        qe_option_replace(q, QE_KEY_SOURCEADDR, "Shop");
        qe_option_replaceint(q, QE_KEY_STATUS, XLP_STATUS_DELIVERED);
    });
    EXPECT_EQ(text(&op.op.field_adc), "0");
}

// The lines of a report go by the connector's report level, not by its
// general level.
TEST_F(UcpDlrTest, ReportLinesFollowTheReportLevel)
{
    struct Case {
        const char* label;
        int level;
        int dlr_level;
        int lines;
    } const cases[] = {
        {"report level admits", LOG_INFO, LOG_DEBUG, 1},
        {"general level alone does not", LOG_DEBUG, LOG_INFO, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The sink takes debug lines in both rows, so the count depends only on the connector's
        // two levels.
        zektest::LogSink log(LOG_DEBUG);
        ZEK_RELAXED_STORE(conn->loglevel, c.level);
        ZEK_RELAXED_STORE(conn->dlr_loglevel, c.dlr_level);
        build([](QE* q) { qe_option_replaceint(q, QE_KEY_STATUS, XLP_STATUS_DELIVERED); });
        // -1 stands for an error that the entry does not carry; only the status was set here.
        EXPECT_EQ(log.count("message error -1 network error -1", "debug"), c.lines) << log.text("debug");
    }
    zektest::reset_log_settings();
}

TEST_F(UcpDlrTest, AcisionTexts)
{
    acision();
    // The sender's number in brackets ends the text, or comes before the reason when one is given.
    // A deleted message has its own wording without a code. The time in the delivered text is the
    // done time set by build(), in the pinned zone.
    struct Case {
        const char* label;
        int status;
        std::string expected;
    } cases[] = {
        {"delivered", XLP_STATUS_DELIVERED,
         "Message for 4670000001, with identification 010126120000 has been delivered on 2026-01-01 at 12:30:00 "
         "(4612345)."},
        {"buffered", XLP_STATUS_QUEUED,
         "Message for 4670000001, with identification 010126120000 has been buffered (4612345)."},
        {"deleted", XLP_STATUS_DELETED,
         "Message for 4670000001, with identification 010126120000 could not be delivered, because it has been "
         "deleted (4612345)."},
        {"failed", XLP_STATUS_FAILED,
         "Message for 4670000001, with identification 010126120000 could not be delivered (4612345), because "
         "Operation not allowed (code 4)."},
        {"expired", XLP_STATUS_EXPIRED,
         "Message for 4670000001, with identification 010126120000 could not be delivered (4612345), because VP "
         "exceeded (code 65283)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        build([&c](QE* q) { qe_option_replaceint(q, QE_KEY_STATUS, c.status); });
        EXPECT_EQ(message(), c.expected);
    }
}

TEST_F(UcpDlrTest, AcisionAddressIsTheSessionsUser)
{
    acision();
    vbuf_append(&ct->username, "shopuser");
    build([](QE* q) { qe_option_replaceint(q, QE_KEY_STATUS, XLP_STATUS_DELIVERED); });
    // The user name takes the place of 4612345, the entry's source address. 5039 is the OTOA form
    // of address type 5, which is for alphanumeric addresses.
    EXPECT_EQ(text(&op.op.field_adc), "shopuser");
    EXPECT_EQ(text(&op.op.field_otoa), "5039");
}

TEST_F(UcpDlrTest, ReportTimeAcrossAYearEnd)
{
    // The stamp is 31 December 2026, 23:59:59. A done time two seconds later is written as
    // 010127000001, which as text sorts before 311226235959 because the day comes first, so the
    // two have to be compared as times. A done time before the stamp is raised to the stamp.
    struct Case {
        const char* label;
        const char* scts;
        time_t done;
        const char* dscts;
    } cases[] = {
        {"done after a year end", "311226235959", local(2027, 1, 1, 0, 0, 1), "010127000001"},
        {"done before the stamp", "311226235959", local(2026, 12, 31, 23, 0, 0), "311226235959"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        build([&c](QE* q) {
            qe_option_replaceint(q, QE_KEY_STATUS, XLP_STATUS_DELIVERED);
            qe_option_replace(q, QE_KEY_MESSAGEIDIN, c.scts);
            qe_option_replacetime(q, QE_KEY_DONETS, c.done);
        });
        EXPECT_EQ(text(&op.op.field_dscts), c.dscts);
    }
}

TEST(UcpTemplates, Parsing)
{
    // A part is a piece of plain text and the key that follows it. The text is null when a key
    // comes first or straight after another key, and the key is ACISION_NONE when no known key
    // follows.
    struct Part {
        std::string text; // "<null>" for none
        int key;
    };
    // An unknown keyword still ends the text before it: x @FOO y gives two parts, not one joined
    // text.
    struct Case {
        const char* label;
        const char* input;
        std::vector<Part> parts;
    } cases[] = {
        {"a word, a blank, two keys", "Code @MERR@MERS", {{"Code ", ACISION_MERR}, {"<null>", ACISION_MERS}}},
        {"ends with the time", "at @MADT2", {{"at ", ACISION_MADT2}}},
        {"text after the last key", "@MOAD done", {{"<null>", ACISION_MOAD}, {" done", ACISION_NONE}}},
        {"unknown keyword dropped", "x @FOO y", {{"x ", ACISION_NONE}, {" y", ACISION_NONE}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int count = 0;
        acision_msgpart_t* parts = acision_parse_msg(c.input, &count);
        // Has to be fatal, because the loop below uses count as the limit for the expected parts
        // too.
        ASSERT_EQ(count, static_cast<int>(c.parts.size()));
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(parts[i].text != nullptr ? parts[i].text : "<null>", c.parts[static_cast<size_t>(i)].text);
            EXPECT_EQ(parts[i].key, c.parts[static_cast<size_t>(i)].key);
        }
        acision_parts_free(parts, count);
    }
}

TEST(UcpTemplates, UnknownKeywordIsLogged)
{
    zektest::LogSink sink;
    int count = 0;
    acision_msgpart_t* parts = acision_parse_msg("x @FOO", &count);
    acision_parts_free(parts, count);
    // The log line names the keyword without its @.
    EXPECT_EQ(sink.count("unknown keyword `FOO'"), 1);
}

class UcpMaps : public ::testing::Test {
protected:
    UcpMaps() : conn("ucp-maps"), cc(conn, 0) {}
    void TearDown() override
    {
        // Drops the connector's own maps and the global ones, so rows read from one test's files
        // do not reach the next test.
        ucp_cleanup_connector(conn);
        ucp_maps_cleanup();
    }
    zektest::TempDir dir;
    zektest::Connector conn;
    zektest::Instance cc;
};

TEST_F(UcpMaps, BuiltInRowsAndFiles)
{
    // The columns are network error, Rsn and MERR. The second row has no MERR, and the third
    // cannot be read.
    dir.write("nec", "1 55 555\n2 66\nnot a line\n");
    // The same columns for message errors: 20 now gives Rsn 1 and MERR 2 in place of the built-in
    // reason 109.
    dir.write("esme", "20 1 2\n");
    ucp_init_message_map(dir.file("esme").c_str());
    ucp_populate_network_tree(nullptr, 1);
    int rsn = -1;
    int merr = -1;
    // The samples from the ranges show two ways to a MERR: 46 gives 146, the error plus 100, while
    // 244 gives 244, the error itself.
    struct Case {
        const char* label;
        std::function<int(int*, int*)> lookup;
        int found;
        int rsn;
        int merr;
    } cases[] = {
        {"network built-in 1", [this](int* r, int* m) { return ucp_from_network_error(cc, 1, r, m); }, 1, 101, 101},
        {"network built-in 44 to 48", [this](int* r, int* m) { return ucp_from_network_error(cc, 46, r, m); }, 1, 106,
         146},
        {"network built-in 243 to 246", [this](int* r, int* m) { return ucp_from_network_error(cc, 244, r, m); }, 1,
         10, 244},
        {"network unknown", [this](int* r, int* m) { return ucp_from_network_error(cc, 3, r, m); }, 0, -1, -1},
        {"message error from the file", [](int* r, int* m) { return ucp_from_message_error(20, r, m); }, 1, 1, 2},
        {"message error built-in", [](int* r, int* m) { return ucp_from_message_error(6, r, m); }, 1, 106, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Set anew for each row, so that the lookup that finds nothing shows both outputs
        // untouched at -1.
        rsn = -1;
        merr = -1;
        EXPECT_EQ(c.lookup(&rsn, &merr), c.found);
        EXPECT_EQ(rsn, c.rsn);
        EXPECT_EQ(merr, c.merr);
    }
    // A connector's own network map replaces the global one; a missing
    // MERR counts as 0; a line that does not read is reported and ends the
    // file, keeping the rows before it.
    EXPECT_NE(ucp_read_smpp_nec_to_ucp_map(conn, dir.file("nec").c_str()), 0);
    // The global map gave 101 and 101 for this error in the table above.
    EXPECT_EQ(ucp_from_network_error(cc, 1, &rsn, &merr), 1);
    EXPECT_EQ(rsn, 55);
    EXPECT_EQ(merr, 555);
    EXPECT_EQ(ucp_from_network_error(cc, 2, &rsn, &merr), 1);
    EXPECT_EQ(merr, 0);
    EXPECT_EQ(ucp_from_network_error(cc, 5, &rsn, &merr), 0);
}

TEST_F(UcpMaps, NetworkRowsOnlyWithProxyPartners)
{
    // With 0 as the second argument the built-in network rows are not loaded, so error 1 is
    // unknown.
    ucp_populate_network_tree(nullptr, 0);
    int rsn = -1;
    int merr = -1;
    EXPECT_EQ(ucp_from_network_error(cc, 1, &rsn, &merr), 0);
}

TEST_F(UcpMaps, EcMapFileOverBuiltInRowsAndUnreadableFile)
{
    dir.write("ec", "11 9 my text\n");
    ucp_load_maps(conn, nullptr);
    // -1 is returned for a missing row, which keeps it apart from the error codes tested here.
    EXPECT_EQ(map_get(conn->smpp_to_ucp_ec_map, 11, -1), 6);
    // The file is laid over the built-in rows: 11 goes from 6 to 9, while 12, which it does not
    // name, keeps 27.
    ASSERT_EQ(ucp_read_esme_to_ec_map(conn, dir.file("ec").c_str()), 0);
    EXPECT_EQ(map_get(conn->smpp_to_ucp_ec_map, 11, -1), 9);
    EXPECT_EQ(map_get(conn->smpp_to_ucp_ec_map, 12, -1), 27);
    // A file that is not there shows in the return value, and the rows loaded before remain in
    // use.
    EXPECT_NE(ucp_read_esme_to_ec_map(conn, dir.file("missing").c_str()), 0);
    EXPECT_EQ(map_get(conn->smpp_to_ucp_ec_map, 12, -1), 27);
}

TEST_F(UcpMaps, ErrorTextsGlobalThenConnectorThenBuiltIn)
{
    dir.write("global", "101 global text\n");
    dir.write("own", "101 own text\n102 own other\n");
    // A null connector selects the global map. It is asked first, so 101, which stands in both
    // files, gives the global text.
    ASSERT_EQ(ucp_read_merr_to_mers_map(nullptr, dir.file("global").c_str()), 0);
    ASSERT_EQ(ucp_read_merr_to_mers_map(conn, dir.file("own").c_str()), 0);
    struct Case {
        int merr;
        const char* text;
    } cases[] = {{101, "global text"}, {102, "own other"}, {103, "Facility not provided"}, {7777, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.merr);
        ucptest::Buf out;
        // 102 is found only in the connector's file and 103 only among the built-in texts. 7777 is
        // in none of them, and nothing is appended.
        append_mers(cc, &out.v, c.merr);
        EXPECT_EQ(out.str(), c.text);
    }
}

TEST_F(UcpMaps, AGlobalMapRebuiltWhileReadersRun)
{
    dir.write("a", "101 first\n");
    dir.write("b", "101 second\n");
    // Loaded before the readers start, so none of them can meet a built-in text for 101.
    ASSERT_EQ(ucp_read_merr_to_mers_map(nullptr, dir.file("a").c_str()), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; i++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                ucptest::Buf out;
                append_mers(cc, &out.v, 101);
                // A lookup may see the map from before or after a rebuild. Any other text, an
                // empty one included, would mean that a reader met a map half built or gone. The
                // threads only count such cases, and the test checks the sum after the joins.
                if (out.str() != "first" && out.str() != "second")
                    bad++;
            }
        });
    // The map holds the text from a at first, so the rounds begin with b and each of the 50
    // changes the text.
    for (int i = 0; i < 50; i++)
        ucp_read_merr_to_mers_map(nullptr, dir.file(i % 2 == 0 ? "b" : "a").c_str());
    // Has to come before the joins, since the readers loop until they see it. They use cc, stop
    // and bad by reference and must have ended before the test returns.
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
