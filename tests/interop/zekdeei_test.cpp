// Scripts served by an EEI server process in the built zekd, with the
// stand-in server program (eeipeer) playing the script and npm "smpp"
// peers and curl around it: a PLUGIN with SERVER rewrites the destination
// the message centre sees; a script URL handler submits the messages it
// returns only with accepted credentials, is called again once per
// message, and answers 400 for a TPDU it cannot read.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::lines_with;

// The trailing slash lets a peer's file name be appended directly; ConnectPeer also starts from
// here to reach a stub in a sibling folder through "../".
const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

/* The stand-in's folder: what it answers, and what it received. */
struct Script {
    // Declared before path because members are initialised in declaration order and path is built
    // from this folder's name.
    zektest::TempDir dir{"zek-eeiscript"};
    std::string path;
    // Without a name the temporary folder itself is the script. With one, such as "driver.pl",
    // path is a subfolder of that name, so LIBRARY can end like a script file while still holding
    // the answer and message files.
    explicit Script(const std::string& name = "")
        : path(name.empty() ? dir.path() : dir.file(name))
    {
        if (!name.empty())
            std::filesystem::create_directory(path);
    }
    // Writes one canned answer. The literal is Python source pasted into the command, so escapes
    // meant for Python need a doubled backslash in C++. The file name travels as an argument and
    // needs no quoting. A failed assertion leaves only this function; the calling test goes on.
    void cbor(const std::string& file, const std::string& literal) const
    {
        auto r = zektest::run_program({"/usr/bin/python3", "-c",
                                       "import cbor2, sys; open(sys.argv[1], 'wb').write(cbor2.dumps(" + literal + "))",
                                       path + "/" + file});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    /* The messages received by any process, in the order of their names. */
    std::vector<std::string> received(const std::string& expression) const
    {
        // The expression is Python evaluated with m as one message and pasted into print(), so
        // parts separated by commas come out separated by spaces: "m['cmd'], m['function_name']"
        // prints "4 before_receive". Byte strings are decoded first, or they would print as
        // b'...'. Files sort by the two numbers after "got." as integers, so 10 comes after 9.
        auto r = zektest::run_program(
            {"/usr/bin/python3", "-c",
             "import cbor2, glob, sys\n"
             "def d(x):\n"
             "    if isinstance(x, bytes): return x.decode()\n"
             "    if isinstance(x, dict): return {k: d(v) for k, v in x.items()}\n"
             "    if isinstance(x, list): return [d(v) for v in x]\n"
             "    return x\n"
             "key = lambda f: [int(p) for p in f.split('/')[-1].split('.')[1:3]]\n"
             "for f in sorted(glob.glob(sys.argv[1] + '/got.*.cbor'), key=key):\n"
             "    m = d(cbor2.loads(open(f, 'rb').read()))\n"
             "    print(" + expression + ")\n",
             path});
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failure the caller still gets the lines printed before it.
        EXPECT_EQ(r.status, 0) << r.err;
        return lines_with(r.out, "");
    }
};

// status is curl's own exit status, not the HTTP one; the HTTP code is found in out, on the line
// that starts with "@@".
struct Curl {
    int status = -1;
    std::string out;
};

// The -w text is written after the body and starts with a newline, so the code has a line of its
// own even when the body ends without one: body "done" with code 200 gives "done\n@@200\n". An
// HTTP error such as 401 still leaves exit status 0, as curl is not told to fail on it.
Curl curl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {zektest::find_program("curl"), "-sS", "--max-time", "20", "-w",
                                     "\n@@%{http_code}\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    zektest::RunResult r = zektest::run_program(argv);
    // Error text is appended to the output, so a comparison with the whole of out also fails when
    // curl complained.
    return {r.status, r.out + r.err};
}

TEST(ZekdEei, APluginServedByAProcessRewritesTheDestination)
{
    ZEK_REQUIRE_NPM_PEERS();
    Script script;
    script.cbor("alive.cbor", "{'cmd': 1, 'function_mask': 2}");  /* before_receive */
    // The answer carries a new DESTADDR; the checks below expect 123 at the centre and the
    // submitted number in the script's own record.
    script.cbor("answer.cbor", "{'cmd': 5, 'result': 0, 'qe': {'DESTADDR': '123', 'MESSAGE': 'hi'}}");
    zektest::Zekd server;
    // The centre comes up before the server is configured because it chooses its port itself and
    // prints it, and the configuration needs that number.
    zektest::Peer centre({"node", kPeers + "smppmsg_centre.js"});
    std::vector<std::string> centre_port = centre.wait_for("port ");
    ASSERT_EQ(centre_port.size(), 1u) << centre.err();
    int port = zektest::free_port();
    server.dir().write("users", "demo demopass\n");
    server.configure("PLUGIN eei <\nSERVER=" + std::string(ZEK_TEST_EEI_PEER) + "\nLIBRARY=" + script.path +
                         "\nINSTANCES=1\n>\n"
                         "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         std::to_string(port) +
                         "\nUSERS=users\nROUTE=centre\nPLUGIN=eei\n>\n"
                         "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         centre_port[0] + "\nUSERNAME=zek\nPASSWORD=pw\n>\n",
                     "DEBUG2");
    ASSERT_TRUE(server.start()) << server.output();

    zektest::Peer client({"node", kPeers + "smppscreen_client.js", std::to_string(port), "demo", "demopass",
                          R"([{"source_addr":"4612345","destination_addr":"4670000001","short_message":"hi"}])"});
    EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
    EXPECT_EQ(lines_with(client.out(), "answer submit_sm_resp"), std::vector<std::string>{"answer submit_sm_resp 0"});
    ASSERT_EQ(centre.wait_for("got submit_sm", 1, std::chrono::seconds(20)).size(), 1u) << centre.out();
    // Indexing with [0] relies on the assertion above that one line has arrived.
    EXPECT_EQ(zektest::fields_of(lines_with(centre.out(), "got submit_sm")[0])["dest"], "123") << centre.out();
    // The script still saw the number the client submitted, and the name of the incoming
    // connector: the hook ran on that side, ahead of the rewrite.
    EXPECT_EQ(script.received("m['cmd'], m['function_name'], m['qe']['DESTADDR'], m['connector']['name']"),
              std::vector<std::string>{"4 before_receive 4670000001 in"});

    /* A reload replaces the pool thread's process. */
    ASSERT_TRUE(server.reload()) << server.output();
    // Counts the "argv." files in the script's folder, used here as one for each process started:
    // one from the server's start and a second after the reload.
    auto started = [&] { return lines_with(zektest::run_program({"/bin/ls", script.path}).out, "argv.").size(); };
    EXPECT_TRUE(zektest::poll_until([&] { return started() == 2; })) << started();
    EXPECT_EQ(script.received("m['cmd']").front(), "4");
    // at() throws when there is no second message, which gtest reports as a failure, where [1]
    // would read past the end.
    EXPECT_EQ(script.received("m['cmd']").at(1), "2") << "the first process was told to exit";

    EXPECT_EQ(server.stop(), 0);
    // Read only after stop(), since the second process gets its exit message during the shutdown.
    EXPECT_EQ(script.received("m['cmd']").back(), "2") << "the process was told to exit";
    expect_clean_output(server);
}

/* The peer a script driver's connector connects to (the script sends
 * nothing to it): a python3 HTTP stub, stopped at the end. */
struct ConnectPeer {
    // Destroyed after the destructor's body has run, so the stub is stopped before its folder is
    // removed.
    zektest::TempDir dir{"zek-eeistub"};
    // Stays -1 until start() has spawned the stub; the destructor tests it.
    pid_t pid = -1;
    std::string port;
    bool start()
    {
        // The stub is given a file to write its port to, and start() polls until that file has
        // content. On a timeout pid is already set, so the destructor still ends the process.
        pid = zektest::spawn_program({"/usr/bin/python3", kPeers + "../internet/http/httpstub.py", dir.file("port"),
                                      "HTTP/1.1"},
                                     {{"ZEK_STUB_DIR", dir.path()}}, dir.file("out"), dir.file("err"));
        if (!zektest::poll_until([&] { return !zektest::read_file(dir.file("port")).empty(); }))
            return false;
        port = zektest::read_file(dir.file("port"));
        return true;
    }
    ~ConnectPeer()
    {
        // kill() with -1 would signal every process the user may signal, and with 0 the test's own
        // process group, so a stub that was never started must be skipped.
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        zektest::wait_program(pid, std::chrono::seconds(10));
    }
};

/* An SMPP connector "in" on port routing to the DLL connector "script"
 * that runs the script and connects to the peer. */
std::string script_driver_config(int port, const ConnectPeer& peer, const Script& script)
{
    return "PERL_SERVER=" + std::string(ZEK_TEST_EEI_PEER) +
           "\nCONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(port) +
           "\nUSERS=users\nROUTE=script\n>\n"
           "CONNECTOR script <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
           peer.port + "\nLIBRARY=" + script.path + "\n>\n";
}

/* A DLL connector whose LIBRARY is a script: the stand-in acting as the
 * driver answers driver_encodemessage with "done" and the message
 * centre's id, so the message an npm client submits is sent. */
TEST(ZekdEei, AScriptDriverSendsTheMessage)
{
    ZEK_REQUIRE_NPM_PEERS();
    Script script("driver.pl");
    // Only bit 28 is set; the Python text receives it in decimal, as 268435456.
    script.cbor("alive.cbor", "{'cmd': 1, 'function_mask': " + std::to_string(1u << 28) + "}");
    // The doubled backslashes reach Python as escapes, so the receipt really ends in CR LF. The
    // log is searched for "C-77" alone, without the line end.
    script.cbor("answer.cbor", "{'cmd': 13, 'result': 0, 'args': {'receipt': 'C-77\\r\\n'}}");
    // Declared before the server, so it is destroyed after it and the connector's peer outlives
    // the server even when an assertion ends the test early.
    ConnectPeer peer;
    ASSERT_TRUE(peer.start());
    zektest::Zekd server;
    int port = zektest::free_port();
    server.dir().write("users", "demo demopass\n");
    server.configure(script_driver_config(port, peer, script), "DEBUG2");
    ASSERT_TRUE(server.start()) << server.output() << server.log("general");

    zektest::Peer client({"node", kPeers + "smppscreen_client.js", std::to_string(port), "demo", "demopass",
                          R"([{"source_addr":"4612345","destination_addr":"4670000021","short_message":"hi"}])"});
    EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
    EXPECT_EQ(lines_with(client.out(), "answer submit_sm_resp"), std::vector<std::string>{"answer submit_sm_resp 0"});
    // The get() calls with defaults let messages without a function name or arguments print None;
    // plain indexing would raise KeyError and fail the whole read.
    const std::string call = "m.get('function_name'), m.get('args', {}).get('message', {}).get('destaddr')";
    // Other messages the script received are dropped, so the comparison below counts encode calls
    // only.
    auto sent = [&] {
        std::vector<std::string> calls;
        for (const std::string& line : script.received(call))
            if (line.rfind("driver_encodemessage", 0) == 0)
                calls.push_back(line);
        return calls;
    };
    // The client's answer alone does not show that the outgoing connector has called the script,
    // hence the poll. The exact comparison after it also fails if the message was encoded twice.
    EXPECT_TRUE(zektest::poll_until([&] { return !sent().empty(); }));
    EXPECT_EQ(sent(), std::vector<std::string>{"driver_encodemessage 4670000021"});
    EXPECT_TRUE(server.wait_log("connector.script", "C-77")) << server.log("connector.script");
    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
}

/* A reload that names another script for a DLL connector while its
 * instance runs: the connector goes on sending, and the server ends
 * cleanly (the replaced script's record is still the running instance's
 * until it ends). */
TEST(ZekdEei, AReloadNamingAnotherScriptKeepsSending)
{
    ZEK_REQUIRE_NPM_PEERS();
    Script first("first.pl");
    Script second("second.pl");
    // Both scripts give the same answers, so the test does not depend on which of them handles the
    // second message.
    for (const Script* s : {&first, &second}) {
        s->cbor("alive.cbor", "{'cmd': 1, 'function_mask': " + std::to_string(1u << 28) + "}");
        s->cbor("answer.cbor", "{'cmd': 13, 'result': 0, 'args': {'receipt': 'C-1'}}");
    }
    ConnectPeer peer;
    ASSERT_TRUE(peer.start());
    zektest::Zekd server;
    int port = zektest::free_port();
    server.dir().write("users", "demo demopass\n");
    // Port and peer stay the same in both configurations; LIBRARY is the only difference the
    // reload finds.
    auto configure = [&](const Script& script) { server.configure(script_driver_config(port, peer, script), "DEBUG2"); };
    auto submit = [&](const std::string& dest) {
        zektest::Peer client({"node", kPeers + "smppscreen_client.js", std::to_string(port), "demo", "demopass",
                              R"([{"source_addr":"4612345","destination_addr":")" + dest +
                                  R"(","short_message":"hi"}])"});
        EXPECT_NE(client.wait(std::chrono::seconds(25)), -1) << client.out() << client.err();
    };
    const std::string call = "m.get('function_name'), m.get('args', {}).get('message', {}).get('destaddr')";
    // Gathers the calls from both folders, because the second message may go to either script.
    // Sorting the text puts the number ending in 31 before the one ending in 32, whichever folder
    // held it.
    auto sent = [&] {
        std::vector<std::string> calls;
        for (const Script* s : {&first, &second})
            for (const std::string& line : s->received(call))
                if (line.rfind("driver_encodemessage", 0) == 0)
                    calls.push_back(line);
        std::sort(calls.begin(), calls.end());
        return calls;
    };
    configure(first);
    ASSERT_TRUE(server.start()) << server.output() << server.log("general");
    submit("4670000031");
    // The first message must have gone through before the reload, so that an instance is already
    // running with the first script when it is replaced.
    ASSERT_TRUE(zektest::poll_until([&] { return sent().size() == 1; })) << server.log("connector.script");

    configure(second);
    ASSERT_TRUE(server.reload()) << server.output();
    // An "argv." file in the second folder shows that the reload has reached the new script; only
    // then is the second message submitted.
    auto probed = [&] { return lines_with(zektest::run_program({"/bin/ls", second.path}).out, "argv.").size(); };
    ASSERT_TRUE(zektest::poll_until([&] { return probed() >= 1; })) << "the new script is probed";
    submit("4670000032");
    EXPECT_TRUE(zektest::poll_until([&] { return sent().size() == 2; })) << server.log("connector.script");
    EXPECT_EQ(sent(), (std::vector<std::string>{"driver_encodemessage 4670000031", "driver_encodemessage 4670000032"}));
    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
}

// Runs the server with an HTTP connector whose URL handler is the script, and a message centre
// behind it. A test writes alive.cbor, calls start(), sends requests with curl and ends with
// stop(). The members are destroyed in reverse order: server, then centre, then the script's
// folder.
class ZekdEeiUrlHandler : public ::testing::Test {
protected:
    Script script{"handler.pl"};
    std::unique_ptr<zektest::Peer> centre;
    std::unique_ptr<zektest::Zekd> server;
    int port = 0;

    // Starts the centre first, because its port goes into the server's configuration. port is 0
    // and url() is of no use until this has run.
    bool start()
    {
        centre = std::make_unique<zektest::Peer>(std::vector<std::string>{"node", kPeers + "smppmsg_centre.js"});
        std::vector<std::string> centre_port = centre->wait_for("port ");
        if (centre_port.size() != 1)
            return false;
        port = zektest::free_port();
        server = std::make_unique<zektest::Zekd>();
        server->dir().write("users", "demo demopass\n");
        // URLHANDLER joins three parts with colons: the URL path, the script and the function to
        // call. The tests see that function as "handle" in the messages, and a request for /eei/x
        // reaches it too.
        server->configure("PERL_SERVER=" + std::string(ZEK_TEST_EEI_PEER) +
                              "\nCONNECTOR http <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                              std::to_string(port) + "\nUSERS=users\nROUTE=centre\nURLHANDLER=/eei:" + script.path +
                              ":handle\n>\n"
                              "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                              centre_port[0] + "\nUSERNAME=zek\nPASSWORD=pw\n>\n",
                          "DEBUG2");
        return server->start();
    }
    // Called by the tests themselves and not from TearDown, because a test that was skipped before
    // start() has no server to stop.
    void stop()
    {
        EXPECT_EQ(server->stop(), 0);
        expect_clean_output(*server);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST_F(ZekdEeiUrlHandler, TwoMessagesAreSubmittedAndEachIsAnsweredByTheScript)
{
    ZEK_REQUIRE_NPM_PEERS();
    script.cbor("alive.cbor", "{'cmd': 1, 'function_mask': 0}");
    // The two messages differ on purpose: one spells its key in lower case, the other in upper
    // case and with a length. Both must reach the centre.
    script.cbor("answer.cbor",
                "{'cmd': 7, 'args': {'username': 'demo', 'password': 'demopass', 'data': 'done', "
                "'messages': [{'destaddr': '4670000011', 'message': 'one'}, "
                "{'DESTADDR': '4670000012', 'message': 'two', 'len': 3}]}}");
    ASSERT_TRUE(start()) << server->output();
    Curl r = curl({url("/eei/x?a=1")});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "done\n@@200\n");
    ASSERT_EQ(centre->wait_for("got submit_sm", 2, std::chrono::seconds(20)).size(), 2u) << centre->out();
    std::vector<std::string> dests;
    for (const std::string& line : lines_with(centre->out(), "got submit_sm"))
        dests.push_back(zektest::fields_of(line)["dest"]);
    // Sorted because the order in which the two messages reach the centre is not part of what is
    // tested.
    std::sort(dests.begin(), dests.end());
    EXPECT_EQ(dests, (std::vector<std::string>{"4670000011", "4670000012"}));
    // The first call is operation 0 with the query string as data; it has no message, so the
    // defaults print None and False. Then comes operation 1 once for each of the two messages,
    // with status 0 and an id that is not empty.
    std::vector<std::string> calls =
        script.received("m['cmd'], m['function_name'], m['args']['operation'], m['args'].get('data'), "
                        "m['args'].get('message', {}).get('status'), len(m['args'].get('message', {}).get('id', ''))"
                        " > 0");
    EXPECT_EQ(calls, (std::vector<std::string>{"6 handle 0 a=1 None False", "6 handle 1 None 0 True",
                                               "6 handle 1 None 0 True"}));
    stop();
}

TEST_F(ZekdEeiUrlHandler, RefusedCredentialsAndAnUnreadableTpduSubmitNothing)
{
    ZEK_REQUIRE_NPM_PEERS();
    struct Row {
        const char* label;
        const char* answer;
        const char* status;
    };
    // Here messages is a single dictionary, not a list. The credentials are wrong in the first row
    // only; in the second they are good and "zz" is not hexadecimal, so the refusal comes from the
    // TPDU.
    const Row rows[] = {
        {"refused credentials",
         "{'cmd': 7, 'args': {'username': 'demo', 'password': 'wrong', 'messages': {'destaddr': '1'}}}", "@@401"},
        {"a TPDU that cannot be read",
         "{'cmd': 7, 'args': {'username': 'demo', 'password': 'demopass', 'messages': {'tpdu': '0102zz'}}}", "@@400"},
    };
    script.cbor("alive.cbor", "{'cmd': 1, 'function_mask': 0}");
    ASSERT_TRUE(start()) << server->output();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        script.cbor("answer.cbor", row.answer);
        Curl r = curl({url("/eei")});
        EXPECT_EQ(lines_with(r.out, "@@"), std::vector<std::string>{row.status}) << r.out;
    }
    // One operation 0 for each of the two requests and no operation 1, which the script would get
    // if a message had been submitted.
    EXPECT_EQ(script.received("m['args']['operation']"), (std::vector<std::string>{"0", "0"}))
        << "no follow-up call";
    EXPECT_TRUE(lines_with(centre->out(), "got submit_sm").empty()) << centre->out();
    stop();
}

}  // namespace
