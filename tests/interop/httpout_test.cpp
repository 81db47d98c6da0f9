// Outgoing HTTP connectors of the built zekd against a recording web
// service (Python's http.server, tests/internet/http/httpstub.py):
// messages submitted with curl through the HTTP API leave through an
// outgoing connector over a kept-alive connection, a 503 is retried, a
// 404 ends the message, FORCECLOSE opens a connection per request,
// keyword batches go as XML documents, an HLR reply's id becomes the
// message centre id, and a message's own URL naming this machine is
// refused. The server must stop with status 0 and a clean sanitizer
// report.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::fields_of;
using zektest::lines_with;

const std::string kStub = std::string(ZEK_SOURCE_DIR) + "/tests/internet/http/httpstub.py";

size_t count_of(const std::string& text, const std::string& needle)
{
    return zektest::Zekd::occurrences(text, needle);
}

class HttpOut : public ::testing::Test {
protected:
    /* The recording service, then the server with the HTTP API "http"
     * (user demo) routing to the outgoing connector "out" of the given
     * protocol, address path and extra lines. */
    bool start(const std::string& protocol, const std::string& path, const std::string& extra = "")
    {
        stub = std::make_unique<zektest::Peer>(
            std::vector<std::string>{"python3", kStub, portdir.file("port"), "record"});
        if (!zektest::poll_until([&] { return !zektest::read_file(portdir.file("port")).empty(); },
                                 std::chrono::seconds(15)))
            return false;
        stub_port = zektest::read_file(portdir.file("port"));
        api_port = zektest::free_port();
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", "demo demopass\n");
        server->configure("CONNECTOR http <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(api_port) + "\nUSERS=users\nROUTE=out\n>\n"
                          "CONNECTOR out <\nPROTOCOL=" + protocol + "\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=http://127.0.0.1:" +
                          stub_port + path + "\nUSERNAME=op\nPASSWORD=pw\nRETRYTIME=1\n" + extra + ">\n");
        return server->start();
    }
    void stop()
    {
        EXPECT_EQ(server->stop(), 0);
        expect_clean_output(*server);
    }
    /* Submits one message through the HTTP API; its answer. */
    std::string submit(const std::string& dest, const std::string& text, const std::string& more = "")
    {
        zektest::RunResult r = zektest::run_program(
            {zektest::find_program("curl"), "-sS", "--max-time", "20",
             "http://127.0.0.1:" + std::to_string(api_port) +
                 "/bin/send?USERNAME=demo&PASSWORD=demopass&DESTADDR=" + dest + "&MESSAGE=" + text + more});
        return r.out + r.err;
    }
    /* The requests the service recorded, in order. */
    std::vector<std::map<std::string, std::string>> requests() const
    {
        std::vector<std::map<std::string, std::string>> found;
        for (const std::string& line : lines_with(stub->out(), "req "))
            found.push_back(fields_of(line));
        return found;
    }
    /* The recorded requests whose path or body holds text. */
    std::vector<std::map<std::string, std::string>> requests_with(const std::string& text) const
    {
        std::vector<std::map<std::string, std::string>> found;
        for (const auto& r : requests())
            if (r.at("path").find(text) != std::string::npos || r.at("body").find(text) != std::string::npos)
                found.push_back(r);
        return found;
    }
    bool wait_requests(const std::string& text, size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        return zektest::poll_until([&] { return requests_with(text).size() >= n; }, limit);
    }

    zektest::TempDir portdir{"zek-httpout"};
    std::unique_ptr<zektest::Peer> stub;
    std::unique_ptr<zektest::Zekd> server;
    std::string stub_port;
    int api_port = 0;
};

/* Two messages on one kept-alive connection, with the connector's
 * credentials in the form body; a 503 is tried again and delivered; a
 * 404 ends its message at the first answer. */
TEST_F(HttpOut, DeliversOverAKeptAliveConnectionAndClassifiesReplies)
{
    /* Every failure here counts against the connection: room for them
     * all before the connector would pause. */
    ASSERT_TRUE(start("HTTP", "/sms", "MAXFAILEDCONNECTS=10\n")) << server->output();
    submit("4670000001", "hello");
    submit("4670000002", "again");
    ASSERT_TRUE(wait_requests("MESSAGE=again", 1)) << stub->out() << server->log("connector.out");
    auto first = requests_with("MESSAGE=hello");
    auto second = requests_with("MESSAGE=again");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["method"], "POST");
    EXPECT_EQ(first[0]["body"].rfind("USERNAME=op&PASSWORD=pw&ID=", 0), 0u) << first[0]["body"];
    EXPECT_NE(first[0]["body"].find("&DESTADDR=4670000001&"), std::string::npos);
    EXPECT_EQ(first[0]["conn"], second[0]["conn"]);
    EXPECT_EQ(first[0]["close"], "0");

    submit("4670000003", "once503");
    ASSERT_TRUE(wait_requests("MESSAGE=once503", 2, std::chrono::seconds(40))) << server->log("connector.out");
    submit("4670000004", "reply404");
    ASSERT_TRUE(server->wait_log("connector.out", "SEND ERR (info=\"404\")")) << server->log("connector.out");
    EXPECT_TRUE(server->wait_log("debug", "rc 404 after")) << server->log("debug");
    submit("4670000005", "later");
    ASSERT_TRUE(wait_requests("MESSAGE=later", 1)) << stub->out() << server->log("connector.out");
    EXPECT_EQ(requests_with("MESSAGE=reply404").size(), 1u);
    EXPECT_TRUE(server->wait_log("connector.out", "SEND OK", 4)) << server->log("connector.out");
    stop();
}

/* FORCECLOSE: every request asks to close and comes on a connection of
 * its own. */
TEST_F(HttpOut, ForceCloseOpensAConnectionPerRequest)
{
    ASSERT_TRUE(start("HTTP", "/sms", "FORCECLOSE=1\n")) << server->output();
    for (int i = 0; i < 3; i++)
        submit("467000001" + std::to_string(i), "fc" + std::to_string(i));
    ASSERT_TRUE(wait_requests("MESSAGE=fc", 3)) << stub->out() << stub->err() << server->log("connector.out");
    std::set<std::string> conns;
    for (const auto& r : requests_with("MESSAGE=fc")) {
        conns.insert(r.at("conn"));
        EXPECT_EQ(r.at("close"), "1");
    }
    EXPECT_EQ(conns.size(), 3u);
    stop();
}

/* MESSAGES_PER_REQUEST 3: five messages of one keyword go as a batch of
 * three in queue order, then, once the queue is old, a batch of two. */
TEST_F(HttpOut, KeywordBatchesGoAsXmlDocuments)
{
    ASSERT_TRUE(start("HTTP", "/batch", "MESSAGES_PER_REQUEST=3\n")) << server->output();
    for (int i = 1; i <= 5; i++)
        submit("46700000" + std::to_string(i) + "0", "part" + std::to_string(i), "&KEYWORD=A");
    ASSERT_TRUE(wait_requests("Content=", 2, std::chrono::seconds(30))) << server->log("connector.out");
    auto batches = requests_with("Content=");
    ASSERT_EQ(batches.size(), 2u);
    const std::string element = "%253CSMS2HTTP_MSG%253E";  /* "<SMS2HTTP_MSG>" as sent, recorded */
    EXPECT_EQ(count_of(batches[0]["body"], element), 3u) << batches[0]["body"];
    EXPECT_EQ(count_of(batches[1]["body"], element), 2u) << batches[1]["body"];
    size_t p1 = batches[0]["body"].find("part1"), p2 = batches[0]["body"].find("part2"),
           p3 = batches[0]["body"].find("part3");
    EXPECT_TRUE(p1 < p2 && p2 < p3) << batches[0]["body"];
    EXPECT_NE(batches[0]["path"].find("UserID=op"), std::string::npos) << batches[0]["path"];
    EXPECT_TRUE(server->wait_log("connector.out", "SEND OK", 5)) << server->log("connector.out");
    stop();
}

/* An HLR look-up with a report asked for: the id of the reply becomes
 * the message's message centre id, and the result comes back as a report
 * that finds the message by it. */
TEST_F(HttpOut, HlrReplyIdBecomesTheCentreId)
{
    ASSERT_TRUE(start("HTTP-SYNIVERSEHLR", "/hlr?msisdn={DESTADDR}&id={ID}")) << server->output();
    std::string answer = submit("4670000241", "x", "&DLR=1");
    ASSERT_TRUE(wait_requests("msisdn=4670000241", 1)) << server->log("connector.out") << answer;
    auto r = requests_with("msisdn=4670000241");
    EXPECT_EQ(r[0]["method"], "GET");
    std::string id = r[0]["path"].substr(r[0]["path"].find("&id=") + 4);
    ASSERT_TRUE(server->wait_log("connector.out", "SEND OK")) << server->log("connector.out");
    EXPECT_NE(server->log("connector.out").find("021:H" + id), std::string::npos) << server->log("connector.out");
    /* HLR status 241: a failed report, found by the centre id. */
    ASSERT_TRUE(server->wait_log("debug", "Update dlr, status=3")) << server->log("debug");
    EXPECT_NE(server->log("debug").find("kw=`H" + id + "'"), std::string::npos);
    stop();
}

/* A message's own URL that names this machine is never connected to. */
TEST_F(HttpOut, AnOwnUrlOfThisMachineIsRefused)
{
    ASSERT_TRUE(start("HTTP", "/sms")) << server->output();
    submit("4670000001", "own", "&DLRADDRESS=http%3A%2F%2F127.0.0.1%3A" + stub_port + "%2Fown");
    ASSERT_TRUE(server->wait_log("connector.out", "SEND ERR (info=\"8 local address\")")) << server->log("connector.out");
    submit("4670000002", "plain");
    ASSERT_TRUE(wait_requests("MESSAGE=plain", 1)) << server->log("connector.out");
    EXPECT_TRUE(requests_with("/own").empty());
    stop();
}

}  // namespace
