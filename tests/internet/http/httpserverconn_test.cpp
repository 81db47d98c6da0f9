// Result lines and the JSON and XML result documents of the HTTP API, and
// the parameters of a request: documents read back by jq and xmllint,
// escaping of quotes, backslashes, control and non-ASCII bytes, and where
// a GET and a POST take their parameters from.
#include "internet/http/httpserverconn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/connectors.h"
#include "support/testsupport.h"

namespace {

// Checks the HTTP server side without a network: requests are created in memory, and heads are
// literal byte strings. Results added to a request are turned into one document by
// http_request_build_response, which leaves it in statustext, where the tests read it directly or
// pass it to an outside parser. The gate tests pair two decisions on the same bytes:
// http_first_frame tells whether enough has arrived to hand on, and http_check_head whether the
// head is refused.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

std::string text_of(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

/* A request whose reply wants type, holding two results: an accepted
 * message and a refusal whose text has a quote, a backslash, a line feed
 * and a two-byte character. */
std::string document(int type)
{
    http_request_t* req = http_request_create();
    req->response_contenttype = type;
    // Results add up on the request, so the two calls give two entries, in this order. Nothing is
    // written out until the build call below.
    http_request_set_response(req, "42", 0, "OK", nullptr, nullptr);
    vbuf_t middle;
    vbuf_init0(&middle);
    vbuf_append(&middle, "a\"b\\c\n<&>");
    // The status text is joined from a prefix, a buffer and a suffix, so escaping has to cover all
    // three. The null message id marks a result without a message.
    http_request_set_response(req, nullptr, 8, "Receiver (DESTADDR) ", &middle, " \xc3\xa9");
    vbuf_freeptr(&middle);
    http_request_build_response(req);
    std::string out = text_of(&req->statustext);
    http_request_free(req);
    return out;
}

// The document reaches the program on standard input, from a file in a temporary directory that
// lasts until the run has ended. Arguments are put in single quotes to keep the shell off the
// brackets and pipes of a jq filter, so an argument must not contain a single quote itself.
zektest::RunResult through(const std::string& program, const std::vector<std::string>& args, const std::string& doc)
{
    zektest::TempDir dir("zek-doc");
    dir.write("doc", doc);
    std::string cmd = program;
    for (const std::string& a : args)
        cmd += " '" + a + "'";
    return zektest::run_program({"/bin/sh", "-c", cmd + " < '" + dir.file("doc") + "'"});
}

TEST(ResultDocuments, PlainLinesOnePerResult)
{
    // Id, status and text are separated by line feeds and a CRLF ends each result; a missing id is
    // written as -1. Texts go out unescaped here, so the line feed inside the second one spreads
    // it over two lines.
    EXPECT_EQ(document(HTTP_CONTENTTYPE_TEXT),
              "42\n0\nOK\r\n-1\n8\nReceiver (DESTADDR) a\"b\\c\n<&> \xc3\xa9\r\n");
}

TEST(ResultDocuments, JsonParsesWithItsTexts)
{
    std::string doc = document(HTTP_CONTENTTYPE_JSON);
    zektest::RunResult r = through("jq", {"-c", "[.results[] | [.status, .msgid, .statustext]]"}, doc);
    ASSERT_EQ(r.status, 0) << doc;
    // The status is a JSON string and a missing id is null, not the -1 of the plain format.
    EXPECT_EQ(r.out.substr(0, r.out.find("Receiver")),
              "[[\"0\",\"42\",\"OK\"],[\"8\",null,\"")
        << r.out;
    // These are the escapes as jq prints them after parsing, so they show that the quote,
    // backslash and line feed survived the round trip. The match ends before the two-byte
    // character, which is not compared.
    EXPECT_NE(r.out.find("Receiver (DESTADDR) a\\\"b\\\\c\\n<&> "), std::string::npos) << r.out;
}

TEST(ResultDocuments, XmlParsesWithEveryByteReferenced)
{
    std::string doc = document(HTTP_CONTENTTYPE_XML);
    EXPECT_EQ(through("xmllint", {"--noout", "-"}, doc).status, 0) << doc;
    // Bytes outside ASCII are referenced one by one, so the pair c3 a9 becomes two references. The
    // line feed becomes &#xa; while the backslash needs no escape.
    EXPECT_NE(doc.find("<statustext>Receiver (DESTADDR) a&quot;b\\c&#xa;&lt;&amp;&gt; &#xc3;&#xa9;</statustext>"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("<msgid>42</msgid>"), std::string::npos) << doc;
}

TEST(ResultDocuments, ABodyAlreadyWrittenIsKept)
{
    http_request_t* req = http_request_create();
    // With JSON wanted and no result set, building a document would change or extend the text, so
    // an unchanged "{}" shows that the existing body was left alone.
    req->response_contenttype = HTTP_CONTENTTYPE_JSON;
    vbuf_append(&req->statustext, "{}");
    http_request_build_response(req);
    EXPECT_EQ(text_of(&req->statustext), "{}");
    http_request_free(req);
}

TEST(RequestData, GetTakesTheQueryPostItsBodyOrElseTheQuery)
{
    // Only a POST with a body reports a content type. Where the data comes from the query, or
    // there is none, the type output is left untouched.
    const struct {
        const char* label;
        int method;
        const char* url;
        const char* body;
        const char* data; /* nullptr: none */
        int type;         /* as the data type output leaves it */
    } cases[] = {
        {"GET with query", HTTP_METHOD_GET, "/bin/send?A=1", "", "A=1", -7},
        {"GET without query", HTTP_METHOD_GET, "/bin/send", "", nullptr, -7},
        {"POST with body", HTTP_METHOD_POST, "/bin/send?A=1", "B=2", "B=2", HTTP_CONTENTTYPE_JSON},
        {"POST with empty body", HTTP_METHOD_POST, "/bin/send?A=1", "", "A=1", -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        http_request_t* req = http_request_create();
        req->nmethod = c.method;
        req->request_contenttype = HTTP_CONTENTTYPE_JSON;
        vbuf_append(&req->url, c.url);
        vbuf_append(req->data, c.body);
        unsigned len = 0;
        // A marker set before the call: a row that expects -7 proves that the function did not
        // write the type.
        int type = -7;
        const char* data = http_request_get_data(req, &len, &type);
        if (c.data == nullptr) {
            EXPECT_EQ(data, nullptr);
        } else {
            ASSERT_NE(data, nullptr);
            // Compared by the returned length, so the test does not depend on a NUL after the
            // data.
            EXPECT_EQ(std::string(data, len), c.data);
        }
        EXPECT_EQ(type, c.type);
        http_request_free(req);
    }
}

/* When the listener's gate has a whole request to hand to an instance. */
TEST(HttpFirstFrame, WholeRequests)
{
    // Fills the buffer size by itself, so with the request line in front the header block cannot
    // fit.
    const std::string big(FB_BUFSIZE, 'b');
    const struct {
        const char* label;
        // A std::string with an explicit size, since the row with a NUL inside would otherwise be
        // cut off there. In that row the NUL ends the Host line and the CRLF after it then counts
        // as the blank line that closes the headers.
        std::string bytes;
        // 1 hands the bytes on and 0 waits for more. With Content-Length 5, "ab" gives 0 and
        // "abcde" gives 1; a body that cannot be framed here also gives 1, as waiting would not
        // settle it.
        int expected;
    } cases[] = {
        {"nothing", "", 0},
        {"request line only", "GET / HTTP/1.1\r\n", 0},
        {"headers whole, no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1},
        {"bare line ends", "GET / HTTP/1.0\n\n", 1},
        {"body still coming", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 0},
        {"body whole", "POST / HTTP/1.1\r\ncontent-length:  5 \r\n\r\nabcde", 1},
        {"a body beyond the buffer is the instance's to read", "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", 1},
        {"a chunked body too", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 1},
        {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 1},
        {"headers beyond the buffer are never whole", "GET / HTTP/1.1\r\nX: " + big, 0},
        {"a NUL ends a line as the instance reads it", std::string("GET / HTTP/1.1\r\nHost: x\0\r\n", 27), 1},
        {"CRs are dropped as the instance drops them", "GET / HTTP/1.1\r\nHost: x\r\n\r\r\n", 1},
        {"a folded length frames nothing", "POST / HTTP/1.1\r\nContent-Length: 0\r\n 5\r\n\r\n", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http_first_frame(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected) << c.label;
    EXPECT_EQ(http_gate_row.budget, FB_BUFSIZE);
    // Kept across both calls, as for one connection whose bytes grow. It starts at 0, and the
    // second text begins with the same bytes as the first, so a position noted in it still fits:
    // four of five body bytes give 0, and the added "e" gives 1.
    size_t scan = 0;
    const std::string body = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcd";
    EXPECT_EQ(http_frame_rest(body.data(), body.size(), &scan), 0);
    const std::string whole = body + "e";
    EXPECT_EQ(http_frame_rest(whole.data(), whole.size(), &scan), 1);
    // rfind with position 0 only tests the start of the text, so this asks for a 408 status line
    // and leaves the rest open.
    EXPECT_EQ(std::string(http_gate_row.on_timeout).rfind("HTTP/1.1 408 ", 0), 0u);
}

/* The gate refuses with 400 a head the instance would read another body
 * from, or none at all, and one with a field line that is no token name
 * directly followed by its colon (a peer in front may read such a field
 * as a length); the same head is read the same way at both. */
TEST(HttpCheckHead, HeadsThatFrameNoReadableBodyAreRefused)
{
    const struct {
        const char* label;
        // Just the head, with no body bytes after it, so an accepted Content-Length of 5 is still
        // incomplete for http_first_frame.
        std::string head;
        bool refused;
    } cases[] = {
        {"a plain request", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", false},
        {"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", false},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", false},
        {"a folded length", "POST / HTTP/1.1\r\nContent-Length:\r\n\t5\r\n\r\n", true},
        {"a zero length folded on", "POST / HTTP/1.1\r\nContent-Length: 0\r\n 5\r\n\r\n", true},
        {"a zero length, then another", "POST / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n", true},
        {"two lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", true},
        {"a length and a coding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", true},
        {"a coding other than chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", true},
        {"an empty request line", "\r\nGET / HTTP/1.1\r\n\r\n", true},
        {"a name of every token character", "POST / HTTP/1.1\r\nX-a1!#$%&'*+.^_`|~: v\r\nContent-Length: 5\r\n\r\n",
         false},
        {"a blank before a length's colon", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length : 40\r\n\r\n", true},
        {"a tab before a length's colon", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length\t: 40\r\n\r\n", true},
        {"a blank before a coding's colon", "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n", true},
        {"a spaced length beside a plain one",
         "POST / HTTP/1.1\r\nContent-Length : 5\r\nContent-Length: 0\r\n\r\n", true},
        {"a blank before any field's colon", "POST / HTTP/1.1\r\nHost : x\r\nContent-Length: 5\r\n\r\n", true},
        {"a name with a separator", "POST / HTTP/1.1\r\nX(a): b\r\nContent-Length: 5\r\n\r\n", true},
        {"a name with a byte beyond ASCII", "POST / HTTP/1.1\r\nX-\xe9: b\r\nContent-Length: 5\r\n\r\n", true},
        {"an empty name", "POST / HTTP/1.1\r\n: b\r\nContent-Length: 5\r\n\r\n", true},
        {"a line without a colon", "POST / HTTP/1.1\r\nContent-Length\r\nContent-Length: 5\r\n\r\n", true},
        {"a first field folded onto the request line", "POST / HTTP/1.1\r\n Content-Length: 5\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vbuf_t answer;
        vbuf_init0(&answer);
        int len = static_cast<int>(c.head.size());
        // Leaves out the first letter so that both "chunked" and "Chunked" match.
        bool chunked = c.head.find("hunked") != std::string::npos;
        // A refused head must count as whole at once, or the gate would wait for a body instead of
        // answering. A chunked one counts as whole too, because its body is not awaited here.
        EXPECT_EQ(http_first_frame(c.head.data(), len), c.refused || chunked ? 1 : 0) << "whole, or waits for its body";
        // A refusal returns the negated length of the head: the empty request line case is 20
        // bytes long and gives -20. An accepted head returns 0.
        EXPECT_EQ(http_check_head(nullptr, c.head.data(), len, &answer), c.refused ? -len : 0);
        // Copied out before the buffer is freed, because the check below and its failure message
        // still use the text.
        std::string got(vbuf_notnull(&answer), static_cast<size_t>(vbuf_length(&answer)));
        vbuf_freeptr(&answer);
        // For an accepted head the search must find nothing, so a 400 written despite a return of
        // 0 would fail here.
        EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), c.refused ? 0u : std::string::npos) << got;
    }
}

}  // namespace
