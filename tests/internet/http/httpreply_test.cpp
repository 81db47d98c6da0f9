// The replies of outgoing HTTP connectors: each interface's reply rule,
// the fields of an HLR reply and their report status, and reading replies
// from a peer on a socket pair, hostile ones included.
#include "internet/http/httpreply.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "support/connectors.h"
#include "support/httppair.h"
#include "support/testsupport.h"

namespace {

using zektest::Connector;
using zektest::Instance;

// Runs table rows and raw socket bytes through the reply code and compares both what each call
// returns and what it leaves behind. The reply rule and the Syniverse parser work on a response
// built in memory, and write their findings into that same response, so every row creates and
// destroys its own. The HLR status mapping needs no response at all. The reading tests send
// literal bytes to one end of a connection and let http_read_response create the response from the
// other.
const auto* environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// The length comes from vbuf_length and not from a terminating NUL, so a stray NUL in a buffer
// shows up in a comparison instead of cutting the text short.
std::string text_of(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

// The return value and the status left in the response are expected separately, because they do
// not move together: a Swapcom refusal returns 0 but leaves status 3, while a plain "-1" returns
// -1 and leaves 400.
struct RuleRow {
    const char* label;
    subprotocol_t subprotocol;
    // Separates the single-message rule from the batch rule: with SUBPROTOCOL_DEFAULT, 1 reads a
    // leading number and 3 looks for OK.
    int per_request;
    int status;
    std::string body;
    int result;
    int final_status;
};

TEST(HttpReply, RulesByInterface)
{
    // The starting status is picked so that the effect of the body shows. Mobileway's 0 turns 500
    // into 200, while "Status=0" without its line feed is not read as a status and leaves the 500
    // standing.
    const RuleRow rows[] = {
        {"Swapcom Status=0 with its line feed", SUBPROTOCOL_SWAPCOM, 1, 200, "Status=0\n", 0, 200},
        {"Swapcom Status=0 without its line feed", SUBPROTOCOL_SWAPCOM, 1, 500, "Status=0", 0, 500},
        {"Swapcom Status=3 refuses", SUBPROTOCOL_SWAPCOM, 1, 200, "x\nStatus=3\r\n", 0, 3},
        {"Swapcom the last line wins", SUBPROTOCOL_SWAPCOM, 1, 200, "Status=3\nStatus=0\n", 0, 200},
        {"Swapcom a lower-case name is no status", SUBPROTOCOL_SWAPCOM, 1, 200, "status=3\n", 0, 200},
        {"Mobileway <BODY> then 0", SUBPROTOCOL_MOBILEWAY, 1, 500, "<html>\n<BODY>\n0\n</body>\n", 0, 200},
        {"Mobileway a refusal number", SUBPROTOCOL_MOBILEWAY, 1, 200, "<body>\n12\n", 0, 12},
        {"Mobileway the number needs its line feed", SUBPROTOCOL_MOBILEWAY, 1, 200, "<body>\n12", 0, 200},
        {"plain -1 fails with 400", SUBPROTOCOL_DEFAULT, 1, 200, "-1 no credit", -1, 400},
        {"plain 0 succeeds", SUBPROTOCOL_DEFAULT, 1, 200, "0", 0, 200},
        {"JSON follows the plain rule", SUBPROTOCOL_JSON, 1, 200, "-1", -1, 400},
        {"batch OK in upper case succeeds", SUBPROTOCOL_DEFAULT, 3, 200, "OK", 0, 200},
        {"batch other text fails every message", SUBPROTOCOL_DEFAULT, 3, 200, "refused", 0, 400},
        {"batch empty body keeps the status", SUBPROTOCOL_DEFAULT, 3, 204, "", 0, 204},
        {"Tyntec the status decides", SUBPROTOCOL_TYNTEC_HLR, 1, 404, "{\"x\":1}", 0, 404},
        {"Syniverse not 200 fails", SUBPROTOCOL_SYNIVERSE_HLR, 1, 503, "0|ok|id|1|2||a|b|c", -1, 503},
    };
    for (const RuleRow& row : rows) {
        SCOPED_TRACE(row.label);
        // The connector is made anew for each row because the subprotocol and the batch size are
        // written into it below.
        Connector c{"out"};
        Instance cc{c, 0};
        c->protocol = PROTOCOL_HTTP;
        c->subprotocol = row.subprotocol;
        c->messages_per_request = row.per_request;
        http_response_t* res = http_response_create();
        res->status = row.status;
        vbuf_append2(res->data, row.body.data(), static_cast<int>(row.body.size()));
        EXPECT_EQ(http_apply_reply_rule(cc, res), row.result);
        // The rule rewrites the status in place, so this has to come after the call.
        EXPECT_EQ(res->status, row.final_status);
        http_response_destroy(res);
    }
}

struct HlrRow {
    const char* label;
    std::string body;
    // The expected return value, which does not count the empty sixth field: the full nine-field
    // line gives 8, and a line stopped at that field gives 5.
    int fields;
    std::string hlrstatus, id, msc, mcc, mnc;
};

TEST(HttpReply, SyniverseFields)
{
    // Values behind the point where parsing stops must stay empty. In the second row the body does
    // hold ID77, but the empty status text ends the parse after 241, so id is expected empty.
    const HlrRow rows[] = {
        {"nine fields, final line feed not in the MNC", "0|OK|ID77|4670001|46||msc1|240|01\r\n", 8, "0", "ID77",
         "msc1", "240", "01"},
        {"an empty status text stops after the status", "241||ID77|4670001|46||m|240|01\n", 1, "241", "", "", "",
         ""},
        {"a non-empty sixth field stops after the prefix", "0|OK|ID77|4670001|46|x|m|240|01\n", 5, "0", "ID77", "",
         "", ""},
        {"an empty body", "", 0, "", "", "", "", ""},
    };
    for (const HlrRow& row : rows) {
        SCOPED_TRACE(row.label);
        Connector c{"hlr"};
        Instance cc{c, 0};
        http_response_t* res = http_response_create();
        res->status = 200;
        vbuf_append2(res->data, row.body.data(), static_cast<int>(row.body.size()));
        EXPECT_EQ(http_parse_hlr_syniverse(cc, res), row.fields);
        EXPECT_EQ(text_of(&res->hlrstatus), row.hlrstatus);
        EXPECT_EQ(text_of(&res->id), row.id);
        EXPECT_EQ(text_of(&res->msc), row.msc);
        EXPECT_EQ(text_of(&res->mcc), row.mcc);
        EXPECT_EQ(text_of(&res->mnc), row.mnc);
        http_response_destroy(res);
    }
}

TEST(HttpReply, HlrStatusBecomesReportStatus)
{
    // An empty HLR status counts as delivered, just like "0". Failures also carry an error text:
    // 3, 31 and 241 give "9", whereas 9 gives "1".
    const struct {
        const char* hlr;
        int status;
        const char* err;
    } rows[] = {
        {"0", XLP_STATUS_DELIVERED, nullptr}, {"3", XLP_STATUS_FAILED, "9"},   {"31", XLP_STATUS_FAILED, "9"},
        {"241", XLP_STATUS_FAILED, "9"},      {"5", XLP_STATUS_REJECTED, nullptr}, {"9", XLP_STATUS_FAILED, "1"},
        {"7", XLP_STATUS_UNKNOWN, nullptr},   {"", XLP_STATUS_DELIVERED, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hlr);
        // Reset for each row, so an error text from the row before cannot pass for this one's.
        const char* err = nullptr;
        EXPECT_EQ(http_hlr_report_status(row.hlr, &err), row.status);
        // A null pointer may not be turned into a std::string, so "-" takes the place of no error
        // on both sides.
        EXPECT_EQ(err == nullptr ? std::string("-") : std::string(err), row.err == nullptr ? "-" : row.err);
    }
}

/* An outgoing instance whose connection is one end of a socket pair. */
class HttpReplyRead : public zektest::HttpPair {
protected:
    void SetUp() override
    {
        HttpPair::SetUp();
        c->messages_per_request = 1;
    }
    // Each call starts its own deadline, so time spent on one reply is not taken from the next.
    // The caller destroys the response, also after a failed read.
    int read(http_response_t** res, int* forceclose)
    {
        deadline_t deadline;
        deadline_init(50, &deadline);
        return http_read_response(cc, &deadline, forceclose, res, nullptr);
    }
};

TEST_F(HttpReplyRead, ContinueBeforeTheReplyIsTransparent)
{
    // Both heads go out in one send, so the reader has to keep what follows the first blank line.
    // Taking the 100 for the reply would give the wrong status and no body.
    send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n0");
    http_response_t* res = nullptr;
    int forceclose = 0;
    EXPECT_EQ(read(&res, &forceclose), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(text_of(res->data), "0");
    EXPECT_EQ(forceclose, 0);
    http_response_destroy(res);
}

TEST_F(HttpReplyRead, HostileRepliesAreReadErrors)
{
    http_tunables.max_headerblock = 1024;
    http_tunables.max_body = 4096;
    // Each text breaks one thing against limits of 1024 and 4096: 5000 header bytes, a body
    // announced as 100000, or a chunk size of FFFFFF, which is 16777215.
    const struct {
        const char* label;
        std::string text;
    } rows[] = {
        {"a header block over the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n"},
        {"a body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'b')},
        {"a chunk over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFF\r\nabc"},
        {"unreadable chunking", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"no status line", "garbage\r\n\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        reconnect();
        // Set again after reconnect(), so that every row runs under the small limits whatever the
        // new connection's setup leaves in them.
        http_tunables.max_headerblock = 1024;
        http_tunables.max_body = 4096;
        send(row.text, true);
        http_response_t* res = nullptr;
        int forceclose = 0;
        EXPECT_EQ(read(&res, &forceclose), -1);
        // A failed read still hands back a response, whose negative status marks the error and
        // which must be destroyed like any other.
        ASSERT_NE(res, nullptr);
        EXPECT_LT(res->status, 0);
        http_response_destroy(res);
    }
}

TEST_F(HttpReplyRead, CloseAskedByTheServerIsPassedOn)
{
    // HTTP/1.0 without a Connection header means the server closes after the reply, hence the 1 in
    // forceclose. The HTTP/1.1 reply with a length in the test above leaves it 0.
    send("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0");
    http_response_t* res = nullptr;
    int forceclose = 0;
    EXPECT_EQ(read(&res, &forceclose), 0);
    EXPECT_EQ(forceclose, 1);
    http_response_destroy(res);
}

}  // namespace
