// Outgoing HTTP connectors of the built zekd against a recording web
// service (Python's http.server, tests/internet/http/httpstub.py):
// messages submitted with curl through the HTTP API leave through an
// outgoing connector over a kept-alive connection, a 503 is retried, a
// 404 ends the message, FORCECLOSE opens a connection per request,
// keyword batches go as XML documents, an HLR reply's id becomes the
// message centre id, HLR look-ups at /hlrlookup are answered from the
// service's reply, and a message's own URL naming this machine is
// refused. With CSM the connection state machine drives the outgoing
// instance: messages from an npm "smpp" client leave over one kept-alive
// connection, failures are retried or end their message, and a server
// that hangs up or never answers costs only its session. The server must
// stop with status 0 and a clean sanitizer report.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/httpapi.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::fields_of;
using zektest::lines_with;

const std::string kStub = std::string(ZEK_SOURCE_DIR) + "/tests/internet/http/httpstub.py";
const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

size_t count_of(const std::string& text, const std::string& needle)
{
    return zektest::Zekd::occurrences(text, needle);
}

/* This host's name when it resolves to a loopback address only, else
 * empty. */
std::string loopback_name()
{
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "";
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return "";
    bool loopback = found != nullptr;
    for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
        auto* sin = reinterpret_cast<struct sockaddr_in*>(a->ai_addr);
        if ((ntohl(sin->sin_addr.s_addr) >> 24) != 127)
            loopback = false;
    }
    freeaddrinfo(found);
    return loopback ? name : "";
}

/* The recorded text as it was sent. */
std::string unrecorded(const std::string& word)
{
    std::string out;
    for (size_t i = 0; i < word.size(); i++) {
        if (word[i] == '%' && i + 2 < word.size()) {
            out += static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += word[i];
        }
    }
    return out;
}

/* What Python's own decoders make of a request body: json.loads of a
 * JSON body or parse_qs of a form, printed as sorted "key=value" lines. */
std::string decoded(const std::string& body, const char* how)
{
    zektest::TempDir dir("zek-decode");
    dir.write("body", body);
    std::string code = std::string("import json, sys, urllib.parse\n") +
                       "raw = open(sys.argv[1], encoding='utf-8').read()\n"
                       "d = json.loads(raw) if sys.argv[2] == 'json' else "
                       "{k: v[0] for k, v in urllib.parse.parse_qs(raw).items()}\n"
                       "for k in sorted(d): print('%s=%r' % (k, d[k]))\n";
    zektest::RunResult r = zektest::run_program({zektest::find_program("python3"), "-c", code, dir.file("body"), how});
    return r.out + r.err;
}

class HttpOut : public ::testing::Test {
protected:
    /* The recording service, then the server with the HTTP API "http"
     * (user demo) routing to the outgoing connector "out" of the given
     * protocol, address path and extra lines. */
    bool start(const std::string& protocol, const std::string& path, const std::string& extra = "",
               const std::vector<std::string>& tls = {}, const std::string& scheme = "http",
               const std::string& http_extra = "")
    {
        std::vector<std::string> argv = {"python3", kStub, portdir.file("port"), "record"};
        argv.insert(argv.end(), tls.begin(), tls.end());
        stub = std::make_unique<zektest::Peer>(argv);
        if (!zektest::poll_until([&] { return !zektest::read_file(portdir.file("port")).empty(); }))
            return false;
        stub_port = zektest::read_file(portdir.file("port"));
        api_port = zektest::free_port();
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", "demo demopass\n");
        std::string smpp;
        if (smpp_port > 0)
            smpp = "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                   std::to_string(smpp_port) + "\nUSERS=users\nROUTE=out\n>\n";
        server->configure(smpp + "CONNECTOR http <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(api_port) + "\nUSERS=users\nROUTE=out\n" + http_extra + ">\n"
                          "CONNECTOR out <\nPROTOCOL=" + protocol + "\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" + scheme + "://127.0.0.1:" +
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
        return zektest::api_submit(api_port, dest, text, more);
    }
    /* The service, then the server with an incoming SMPP connector as
     * well, routing to "out", a plain HTTP connector with CSM. */
    bool start_csm(const std::string& extra = "")
    {
        smpp_port = zektest::free_port();
        return start("HTTP", "/sms", "CSM=1\n" + extra);
    }
    /* Binds an npm smpp client as demo and submits one message per text,
     * each to its own number; the client's answer lines. */
    std::string smpp_submit(const std::vector<std::string>& texts)
    {
        std::string steps = R"([{"cmd":"bind_transceiver","params":{"system_id":"demo","password":"demopass"}})";
        for (size_t i = 0; i < texts.size(); i++)
            steps += R"(,{"cmd":"submit_sm","params":{"destination_addr":"46700001)" + std::to_string(10 + i) +
                     R"(","short_message":")" + texts[i] + R"("}})";
        steps += "]";
        zektest::Peer client({"node", kPeers + "smpp_client.js", std::to_string(smpp_port), steps});
        EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
        return client.out() + client.err();
    }
    /* The bodies of tests run with and without the state machine
     * (extra: the connector's further lines). */
    void force_close(const std::string& extra);
    void over_tls(const std::string& extra);
    /* The connections the recorded requests holding text came on. */
    std::set<std::string> connections_of(const std::string& text) const
    {
        std::set<std::string> conns;
        for (const auto& r : requests_with(text))
            conns.insert(r.at("conn"));
        return conns;
    }

    /* The requests the service recorded, in order. */
    std::vector<std::map<std::string, std::string>> requests() const { return zektest::recorded_requests(*stub); }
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
    int smpp_port = 0;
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
    std::string form = decoded(unrecorded(first[0]["body"]), "form");
    EXPECT_NE(form.find("MESSAGE='hello'"), std::string::npos) << form;
    EXPECT_NE(form.find("USERNAME='op'"), std::string::npos) << form;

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
TEST_F(HttpOut, ForceCloseOpensAConnectionPerRequest) { force_close(""); }

/* The same under the state machine. */
TEST_F(HttpOut, CsmForceCloseOpensAConnectionPerRequest) { force_close("CSM=1\n"); }

void HttpOut::force_close(const std::string& extra)
{
    ASSERT_TRUE(start("HTTP", "/sms", "FORCECLOSE=1\n" + extra)) << server->output();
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

/* JSON bodies are valid JSON to an independent decoder, text with quotes
 * and a line feed included; the connector's credentials are members. */
TEST_F(HttpOut, JsonBodiesDecode)
{
    ASSERT_TRUE(start("HTTP-JSON", "/json")) << server->output();
    submit("4670000001", "say%20%22hi%22%0Aok");
    ASSERT_TRUE(wait_requests("/json", 1)) << server->log("connector.out");
    std::string text = decoded(unrecorded(requests_with("/json")[0]["body"]), "json");
    EXPECT_NE(text.find("destaddr='4670000001'"), std::string::npos) << text;
    EXPECT_NE(text.find("message='say \"hi\"\\nok'"), std::string::npos) << text;
    EXPECT_NE(text.find("username='op'"), std::string::npos) << text;
    EXPECT_NE(text.find("password='pw'"), std::string::npos) << text;
    EXPECT_TRUE(server->wait_log("connector.out", "SEND OK")) << server->log("connector.out");
    stop();
}

/* A URL template is filled with the message's values, URL-encoded, an
 * escaped brace kept; operation 1 makes it a GET. */
TEST_F(HttpOut, TemplatesAndFormsDecode)
{
    ASSERT_TRUE(start("HTTP-DYNAMIC", "/t?to={DESTADDR}&text={MESSAGE/utf8}&x=\\{lit}")) << server->output();
    submit("4670000001", "a%26b%20c", "&SMSCOP=1");
    ASSERT_TRUE(wait_requests("to=4670000001", 1)) << server->log("connector.out");
    auto r = requests_with("to=4670000001")[0];
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(unrecorded(r["path"]), "/t?to=4670000001&text=a%26b+c&x={lit}");
    stop();
}

/* HTTPS: the service under Python's ssl, two messages on one TLS
 * connection. */
TEST_F(HttpOut, DeliversOverTls) { over_tls(""); }

/* The same under the state machine. */
TEST_F(HttpOut, CsmDeliversOverTls) { over_tls("CSM=1\n"); }

void HttpOut::over_tls(const std::string& extra)
{
    zektest::TempDir certs("zek-httpsout");
    zektest::RunResult made =
        zektest::run_program({zektest::find_program("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                              "-keyout", certs.file("key.pem"), "-out", certs.file("cert.pem"), "-days", "1", "-subj",
                              "/CN=localhost"},
                             {}, std::chrono::seconds(60));
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(start("HTTPS", "/sms", extra, {certs.file("cert.pem"), certs.file("key.pem")}, "https"))
        << server->output();
    submit("4670000001", "tls1");
    submit("4670000002", "tls2");
    ASSERT_TRUE(wait_requests("MESSAGE=tls2", 1)) << stub->err() << server->log("connector.out");
    EXPECT_EQ(requests_with("MESSAGE=tls1")[0]["conn"], requests_with("MESSAGE=tls2")[0]["conn"]);
    stop();
}

/* A message's own URL that names this machine is never connected to. */
TEST_F(HttpOut, AnOwnUrlOfThisMachineIsRefused)
{
    ASSERT_TRUE(start("HTTP", "/sms")) << server->output();
    submit("4670000001", "own", "&DLRADDRESS=http%3A%2F%2F127.0.0.1%3A" + stub_port + "%2Fown");
    ASSERT_TRUE(server->wait_log("connector.out", "SEND ERR (info=\"8 local address\")")) << server->log("connector.out");
    /* A name that resolves to this machine (the host's own name, where it
     * does) is refused once connected, before anything is written. */
    std::string name = loopback_name();
    if (!name.empty()) {
        submit("4670000003", "ownname", "&DLRADDRESS=http%3A%2F%2F" + name + "%3A" + stub_port + "%2Fown");
        ASSERT_TRUE(server->wait_log("connector.out", "SEND ERR (info=\"8 local address\")", 2))
            << server->log("connector.out");
    }
    submit("4670000002", "plain");
    ASSERT_TRUE(wait_requests("MESSAGE=plain", 1)) << server->log("connector.out");
    EXPECT_TRUE(requests_with("/own").empty());
    stop();
}

/* One HLR look-up at the HTTP API: the HTTP status, then the body. */
std::pair<std::string, std::string> look_up(int port, const std::string& path)
{
    zektest::RunResult r = zektest::run_program({zektest::find_program("curl"), "-sS", "--max-time", "25", "-w",
                                                 "##%{http_code}", "http://127.0.0.1:" + std::to_string(port) + path});
    size_t at = r.out.rfind("##");
    if (at == std::string::npos)
        return {"none", r.out + r.err};
    return {r.out.substr(at + 2), r.out.substr(0, at)};
}

const std::string kLookupLogin = "USERNAME=demo&PASSWORD=demopass";

std::string lookup_error(int code, const std::string& text)
{
    return "<lookupResponse>\n <error>\n  <errorcode>" + std::to_string(code) + "</errorcode>\n  <errtext>" + text +
           "</errtext>\n </error>\n</lookupResponse>\n";
}

/* Look-ups through an HLR provider: the service's network data in XML
 * and JSON, with and without its MCC, MNC and MSC; its failures as their
 * errors; the client's own mistakes answered before anything is sent. */
TEST_F(HttpOut, HlrLookupsAnswerFromTheProvidersReply)
{
    ASSERT_TRUE(start("HTTP-SYNIVERSEHLR", "/hlr?msisdn={DESTADDR}&id={ID}")) << server->output();
    const std::string known = "<lookupResponse>\n <subscriber>\n  <msisdn>4670000000</msisdn>\n </subscriber>\n"
                              " <hlr>\n  <mcc>240</mcc>\n  <mnc>01</mnc>\n </hlr>\n"
                              " <location>\n  <msc>msc1</msc>\n </location>\n</lookupResponse>\n";
    const std::string bare =
        "<lookupResponse>\n <subscriber>\n  <msisdn>4670000001</msisdn>\n </subscriber>\n</lookupResponse>\n";
    const std::string known_json = "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"4670000000\"\n\t\t},"
                                   "\n\t\t\"hlr\": {\n\t\t\t\"mcc\": \"240\",\n\t\t\t\"mnc\": \"01\"\n\t\t},"
                                   "\n\t\t\"location\": {\n\t\t\t\"msc\": \"msc1\"\n\t\t}\n\t}\n}";
    const std::string bare_json =
        "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"4670000001\"\n\t\t}\n\t}\n}";
    const struct {
        const char* label;
        std::string path, status, body;
    } cases[] = {
        {"XML", "/hlrlookup?" + kLookupLogin + "&MSISDN=4670000000", "200", known},
        {"XML by extension", "/hlrlookup.xml?" + kLookupLogin + "&MSISDN=4670000000", "200", known},
        {"XML without network data", "/hlrlookup?" + kLookupLogin + "&MSISDN=4670000001", "200", bare},
        {"JSON", "/hlrlookup.json?" + kLookupLogin + "&MSISDN=4670000000", "200", known_json},
        {"JSON without network data", "/hlrlookup.json?" + kLookupLogin + "&MSISDN=4670000001", "200", bare_json},
        {"absent", "/hlrlookup?" + kLookupLogin + "&MSISDN=4670000009", "200", lookup_error(5, "Absent subscriber")},
        {"rejected", "/hlrlookup.json?" + kLookupLogin + "&MSISDN=4670000005", "200", lookup_error(8, "Call barred")},
        {"failed", "/hlrlookup?" + kLookupLogin + "&MSISDN=4670000241", "200", lookup_error(6, "Invalid MSISDN")},
        {"wrong password", "/hlrlookup?USERNAME=demo&PASSWORD=wrong&MSISDN=4670000000", "401",
         lookup_error(2, "Invalid user credentials")},
        {"no MSISDN", "/hlrlookup?" + kLookupLogin, "200", lookup_error(1, "Unknown subscriber")},
        {"no MSISDN, JSON", "/hlrlookup.json?" + kLookupLogin + "&MESSAGE=x", "200",
         lookup_error(1, "Unknown subscriber")},
        {"no parameters", "/hlrlookup", "200", lookup_error(1, "Unknown subscriber")},
        {"another extension", "/hlrlookup.txt?" + kLookupLogin + "&MSISDN=4670000000", "404", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto [status, body] = look_up(api_port, c.path);
        EXPECT_EQ(status, c.status) << body;
        if (c.status != "404") {
            EXPECT_EQ(body, c.body);
        }
    }
    /* JSON parses with an independent decoder. */
    std::string text = decoded(look_up(api_port, "/hlrlookup.json?" + kLookupLogin + "&MSISDN=4670000000").second,
                               "json");
    EXPECT_NE(text.find("lookupResponse="), std::string::npos) << text;
    /* Nothing was asked of the service for the client's own mistakes. */
    EXPECT_EQ(requests_with("/hlr?").size(), 9u) << stub->out();
    stop();
}

/* A look-up that routing refuses (its route names a connector whose
 * queue takes nothing) is answered at once, not after the wait for an
 * answer that cannot come. */
TEST_F(HttpOut, ARefusedLookupAnswersAtOnce)
{
    ASSERT_TRUE(start("HTTP-SYNIVERSEHLR", "/hlr?msisdn={DESTADDR}&id={ID}", "", {}, "http",
                      "ALLOWROUTE=1\n>\nCONNECTOR full <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nINSTANCES=1\n"
                      "ADDRESS=http://127.0.0.1:9/full\nMAXQUEUESIZE=0\n"))
        << server->output();
    auto [status, body] = look_up(api_port, "/hlrlookup?" + kLookupLogin + "&MSISDN=4670000000&ROUTE=full");
    EXPECT_EQ(status, "200");
    EXPECT_EQ(body, lookup_error(3, "Lookup failed"));
    EXPECT_TRUE(server->wait_log("debug", "look-up `")) << server->log("debug");
    EXPECT_TRUE(requests_with("/hlr?").empty()) << stub->out();
    /* The route the client named is the only thing wrong. */
    EXPECT_NE(look_up(api_port, "/hlrlookup?" + kLookupLogin + "&MSISDN=4670000000&ROUTE=out").second.find("<mcc>240"),
              std::string::npos);
    stop();
}

/* Fifty clients look up fifty numbers at once, each on a connection of
 * its own: every one gets the answer for its own number. */
TEST_F(HttpOut, ConcurrentLookupsEachGetTheirOwnAnswer)
{
    constexpr int kClients = 50;
    ASSERT_TRUE(start("HTTP-SYNIVERSEHLR", "/hlr?msisdn={DESTADDR}&id={ID}", "", {}, "http",
                      "INSTANCES=" + std::to_string(kClients) + "\n"))
        << server->output();
    zektest::TempDir out("zek-hlr-many");
    std::string script = "for i in $(seq 10 " + std::to_string(9 + kClients) + "); do '" +
                         zektest::find_program("curl") + "' -sS --max-time 40 'http://127.0.0.1:" +
                         std::to_string(api_port) + "/hlrlookup?" + kLookupLogin +
                         "&MSISDN=46700000'$i'00' > '" + out.file("") + "'$i & done; wait";
    zektest::RunResult r = zektest::run_program({"/bin/sh", "-c", script}, {}, std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.err;
    int right = 0;
    for (int i = 10; i < 10 + kClients; i++) {
        std::string body = zektest::read_file(out.file(std::to_string(i)));
        bool own = body.find("<msisdn>46700000" + std::to_string(i) + "00</msisdn>") != std::string::npos &&
                   body.find("<mcc>240</mcc>") != std::string::npos;
        EXPECT_TRUE(own) << i << ": " << body;
        right += own ? 1 : 0;
    }
    EXPECT_EQ(right, kClients);
    EXPECT_EQ(requests_with("/hlr?").size(), static_cast<size_t>(kClients));
    stop();
}

/* CSM: the state machine takes the messages an SMPP client submitted
 * and sends them one at a time over one kept-alive connection; the
 * client has its answers, and each message's reply is read before the
 * next request goes. */
TEST_F(HttpOut, CsmSendsSmppMessagesOverOneKeptAliveConnection)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start_csm()) << server->output();
    std::string answers = smpp_submit({"csm1", "csm2", "csm3"});
    EXPECT_EQ(count_of(answers, "answer submit_sm_resp 0"), 3u) << answers;
    ASSERT_TRUE(wait_requests("MESSAGE=csm", 3)) << stub->out() << server->log("connector.out");
    auto sent = requests_with("MESSAGE=csm");
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& r : sent) {
        EXPECT_EQ(r.at("method"), "POST");
        EXPECT_EQ(r.at("close"), "0");
        EXPECT_EQ(r.at("body").rfind("USERNAME=op&PASSWORD=pw&ID=", 0), 0u) << r.at("body");
    }
    EXPECT_EQ(connections_of("MESSAGE=csm").size(), 1u) << stub->out();
    EXPECT_TRUE(server->wait_log("connector.out", "SEND OK", 3)) << server->log("connector.out");
    /* The state machine, not the loop, sent them. */
    EXPECT_TRUE(server->wait_log("debug", "(WINDOW_IS_FULL)")) << server->log("debug");
    stop();
}

/* CSM: a 500 is tried again through the framework and delivered; a 404
 * ends its message at the first answer; the session closes after a
 * failure and the next message goes on a new connection. */
TEST_F(HttpOut, CsmRetriesAServerErrorAndEndsARefusal)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start_csm("MAXFAILEDCONNECTS=10\n")) << server->output();
    std::string answers = smpp_submit({"once500", "reply404"});
    EXPECT_EQ(count_of(answers, "answer submit_sm_resp 0"), 2u) << answers;
    ASSERT_TRUE(wait_requests("MESSAGE=once500", 2, std::chrono::seconds(40))) << server->log("connector.out");
    ASSERT_TRUE(server->wait_log("connector.out", "SEND ERR (info=\"404\")")) << server->log("connector.out");
    EXPECT_TRUE(server->wait_log("connector.out", "SEND OK")) << server->log("connector.out");
    smpp_submit({"after"});
    ASSERT_TRUE(wait_requests("MESSAGE=after", 1)) << stub->out() << server->log("connector.out");
    EXPECT_TRUE(server->wait_log("connector.out", "SEND OK", 2)) << server->log("connector.out");
    EXPECT_EQ(requests_with("MESSAGE=reply404").size(), 1u);
    auto first = requests_with("MESSAGE=once500");
    EXPECT_NE(first[0].at("conn"), first[1].at("conn"));
    stop();
}

/* CSM: a server that closes the connection after every reply without
 * saying so; every message is delivered, each on a connection of its
 * own. */
TEST_F(HttpOut, CsmDeliversToAServerThatHangsUpAfterEachReply)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start_csm("MAXFAILEDCONNECTS=10\n")) << server->output();
    std::string answers = smpp_submit({"hangup1", "hangup2", "hangup3"});
    EXPECT_EQ(count_of(answers, "answer submit_sm_resp 0"), 3u) << answers;
    ASSERT_TRUE(server->wait_log("connector.out", "SEND OK", 3, std::chrono::seconds(40)))
        << server->log("connector.out") << stub->out();
    for (const char* text : {"MESSAGE=hangup1", "MESSAGE=hangup2", "MESSAGE=hangup3"})
        EXPECT_GE(requests_with(text).size(), 1u) << text;
    EXPECT_GE(connections_of("MESSAGE=hangup").size(), 3u) << stub->out();
    stop();
}

/* CSM: a request the server never answers ends its message as the loop
 * does (no reply, 400) once IDLETIMEOUT passed, and the instance goes on
 * with the next message on a new connection. */
TEST_F(HttpOut, CsmGivesUpOnARequestNeverAnswered)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start_csm("IDLETIMEOUT=1\n")) << server->output();
    smpp_submit({"stallonce"});
    ASSERT_TRUE(wait_requests("MESSAGE=stallonce", 1)) << server->log("connector.out");
    ASSERT_TRUE(server->wait_log("connector.out", "SEND ERR (info=\"400\")", 1, std::chrono::seconds(40)))
        << server->log("connector.out");
    smpp_submit({"next"});
    ASSERT_TRUE(wait_requests("MESSAGE=next", 1)) << stub->out() << server->log("connector.out");
    EXPECT_TRUE(server->wait_log("connector.out", "SEND OK")) << server->log("connector.out");
    EXPECT_NE(requests_with("MESSAGE=stallonce")[0].at("conn"), requests_with("MESSAGE=next")[0].at("conn"));
    stop();
}

/* CSM: a message's own URL naming this machine is never connected to,
 * and the session to the connector's address goes on. */
TEST_F(HttpOut, CsmRefusesAnOwnUrlOfThisMachine)
{
    ZEK_REQUIRE_NPM_PEERS();
    ASSERT_TRUE(start_csm()) << server->output();
    smpp_submit({"first"});
    ASSERT_TRUE(wait_requests("MESSAGE=first", 1)) << server->log("connector.out");
    submit("4670000001", "own", "&DLRADDRESS=http%3A%2F%2F127.0.0.1%3A" + stub_port + "%2Fown");
    ASSERT_TRUE(server->wait_log("debug", "its URL names this machine, not connecting")) << server->log("debug");
    ASSERT_TRUE(server->wait_log("connector.out", "SEND ERR")) << server->log("connector.out");
    /* A name that resolves to this machine (the host's own name, where it
     * does) gets its own connection, refused before anything is written. */
    std::string name = loopback_name();
    if (!name.empty()) {
        submit("4670000003", "ownname", "&DLRADDRESS=http%3A%2F%2F" + name + "%3A" + stub_port + "%2Fown");
        ASSERT_TRUE(server->wait_log("debug", "its URL reached this machine, not sending")) << server->log("debug");
        ASSERT_TRUE(server->wait_log("connector.out", "SEND ERR", 2)) << server->log("connector.out");
    }
    smpp_submit({"second"});
    ASSERT_TRUE(wait_requests("MESSAGE=second", 1)) << server->log("connector.out");
    EXPECT_TRUE(requests_with("/own").empty()) << stub->out();
    EXPECT_EQ(connections_of("MESSAGE=first"), connections_of("MESSAGE=second"));
    stop();
}

}  // namespace
