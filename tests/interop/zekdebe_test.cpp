// Messages through the built zekd server to an EBE connector: an SMPP
// client of the npm package "smpp" submits to an incoming connector
// routed to an outgoing EBE connector whose program is a /bin/sh script.
// The server's fork helper and its workers are looked at as processes:
// their titles, a stranger on the helper's socket, their end at shutdown
// and after the server was killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "extension/ebe/ebehelper.h"
#include "extension/ebe/ebetest.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/zekd.h"

namespace {

using zektest::expect_clean_output;
using zektest::lines_with;

const std::string kPeers = std::string(ZEK_SOURCE_DIR) + "/tests/interop/";

/* The program's contract as a script: it keeps its job in a file of its
 * own and fails with status 8 and a text for one number. */
std::string script_body(const std::string& jobs)
{
    return "job=" + jobs + "/job.$$\n"
           "cat > $job.tmp\n"
           "mv $job.tmp $job\n"
           "if grep -q '^8\t4670000002$' $job; then echo 'no such number'; exit 8; fi\n"
           "exit 0";
}

std::string config(int port, const std::string& program)
{
    return "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(port) +
           "\nUSERS=users\nROUTE=ebe\n>\n"
           "CONNECTOR ebe <\nPROTOCOL=EBE\nTYPE=OUTGOING\nINSTANCES=1\nUSE_RESPONSE=1\nADDRESS=" +
           program + "\n>\n";
}

/* The names of the job files the script wrote. */
std::vector<std::string> job_files(const std::string& dir)
{
    std::vector<std::string> out;
    std::string names = zektest::run_program({"/bin/sh", "-c", "ls " + dir + " | grep '^job\\.[0-9]*$'"}).out;
    for (size_t at = 0, nl; (nl = names.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(dir + "/" + names.substr(at, nl - at));
    return out;
}

/* The jobs the script kept. */
std::vector<std::string> jobs_in(const std::string& dir)
{
    std::vector<std::string> out;
    for (const std::string& file : job_files(dir))
        out.push_back(zektest::read_file(file));
    return out;
}

size_t count_jobs(const std::string& dir) { return job_files(dir).size(); }

/* The process title ps shows for pid. */
std::string title(pid_t pid)
{
    std::string t = zektest::run_program({zektest::find_program("ps"), "-o", "args=", "-p", std::to_string(pid)}).out;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
        t.pop_back();
    return t;
}

/* The server's fork helper: its one child with the helper's title. */
pid_t helper_of(const zektest::Zekd& server)
{
    pid_t found = -1;
    zektest::poll_until([&] {
        for (pid_t child : zektest::children_of(server.pid()))
            if (title(child) == "zekd - fork helper")
                found = child;
        return found > 0;
    });
    return found;
}

std::string submit(int port, const std::string& messages)
{
    zektest::Peer client({"node", kPeers + "smppmsg_client.js", std::to_string(port), "demo", "demopass", messages});
    client.wait(std::chrono::seconds(60));
    return client.out() + client.err();
}

TEST(ZekdEbe, MessagesRunTheProgramAndItsStatusDecides)
{
    ZEK_REQUIRE_NPM_PEERS();
    zektest::Zekd server;
    int port = zektest::free_port();
    int plain_port = zektest::free_port();
    std::string jobs = server.dir().file("jobs");
    ::mkdir(jobs.c_str(), 0700);
    server.dir().write("users", "demo demopass\n");
    std::string program = zektest::write_script(server.dir(), "deliver.sh", script_body(jobs));
    // A second route to the same program on a connector without
    // USE_RESPONSE.
    server.configure(config(port, program) +
                         "CONNECTOR in2 <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                         std::to_string(plain_port) +
                         "\nUSERS=users\nROUTE=plain\n>\n"
                         "CONNECTOR plain <\nPROTOCOL=EBE\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" +
                         program + "\n>\n",
                     "DEBUG2");
    ASSERT_TRUE(server.start()) << server.output();
    // The helper was forked while the server had one thread.
    EXPECT_NE(server.log("debug").find("ebehelper_init: 1 thread at the fork of the helper"), std::string::npos);
    pid_t helper = helper_of(server);
    ASSERT_GT(helper, 0);

    std::string out = submit(port, R"([{"source_addr":"4612345","destination_addr":"4670000001","short_message":"hello"},
        {"source_addr":"4612345","destination_addr":"4670000002","short_message":"fails"}])");
    std::vector<std::string> answers = lines_with(out, "answer submit_sm_resp 0 ");
    ASSERT_EQ(answers.size(), 2u) << out;
    std::string id = answers[0].substr(std::string("answer submit_sm_resp 0 ").size());

    ASSERT_TRUE(zektest::poll_until([&] { return count_jobs(jobs) >= 2; }, std::chrono::seconds(30)))
        << server.log("connector.ebe");
    std::vector<std::string> seen = jobs_in(jobs);
    ASSERT_EQ(seen.size(), 2u);
    std::string sent = seen[0].find("\n8\t4670000001\n") != std::string::npos ? seen[0] : seen[1];
    // The job as qe_print writes it: the id first, then the message type,
    // the prepared addresses and the text in hexadecimal.
    EXPECT_EQ(sent.rfind("1\t" + id + "\n25\t1\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("\n2\t4612345\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\n8\t4670000001\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\n16\t" + zektest::hex("hello") + "\n"), std::string::npos) << sent;

    // The failing program's status and output are the entry's end; the
    // output only with USE_RESPONSE.
    EXPECT_TRUE(server.wait_log("connector.ebe", "SEND ERR (info=\"8 no such number")) << server.log("connector.ebe");
    out = submit(plain_port, R"([{"source_addr":"4612345","destination_addr":"4670000002","short_message":"x"}])");
    EXPECT_EQ(lines_with(out, "answer submit_sm_resp 0 ").size(), 1u) << out;
    EXPECT_TRUE(server.wait_log("connector.plain", "SEND ERR (info=\"8")) << server.log("connector.plain");
    EXPECT_EQ(server.log("connector.plain").find("no such number"), std::string::npos) << server.log("connector.plain");

    // The titles of the helper and of the instance's worker.
    EXPECT_EQ(title(helper), "zekd - fork helper");
    // One worker for each instance that has sent work.
    std::vector<pid_t> workers = zektest::children_of(helper);
    ASSERT_EQ(workers.size(), 2u);
    for (pid_t worker : workers)
        EXPECT_EQ(title(worker), "zekd - fork worker");

    // A stranger that finds the helper's address is closed and runs
    // nothing.
    std::string marker = server.dir().file("marker");
    std::string evil = zektest::write_script(server.dir(), "evil.sh", "touch " + marker);
    std::vector<std::string> names = zektest::helper_names(helper);
    ASSERT_FALSE(names.empty());
    int connected = 0, answered = 0;
    zektest::stranger_runs(names, evil, &connected, &answered);
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(answered, 0);

    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    // The helper and the worker went with the server.
    EXPECT_FALSE(zektest::process_runs(helper));
    for (pid_t worker : workers)
        EXPECT_TRUE(zektest::poll_until([&] { return !zektest::process_runs(worker); }));
}

TEST(ZekdEbe, AReloadedAddressIsSentBeforeTheNextRun)
{
    ZEK_REQUIRE_NPM_PEERS();
    zektest::Zekd server;
    int port = zektest::free_port();
    std::string first = server.dir().file("first"), second = server.dir().file("second");
    ::mkdir(first.c_str(), 0700);
    ::mkdir(second.c_str(), 0700);
    server.dir().write("users", "demo demopass\n");
    std::string one = zektest::write_script(server.dir(), "one.sh", script_body(first));
    std::string two = zektest::write_script(server.dir(), "two.sh", script_body(second));
    server.configure(config(port, one));
    ASSERT_TRUE(server.start()) << server.output();
    const std::string message = R"([{"source_addr":"4612345","destination_addr":"4670000001","short_message":"x"}])";
    submit(port, message);
    ASSERT_TRUE(zektest::poll_until([&] { return count_jobs(first) >= 1; }, std::chrono::seconds(30)));

    server.configure(config(port, two));
    ASSERT_TRUE(server.reload());
    submit(port, message);
    ASSERT_TRUE(zektest::poll_until([&] { return count_jobs(second) >= 1; }, std::chrono::seconds(30)))
        << server.log("connector.ebe");
    EXPECT_EQ(count_jobs(first), 1u);
    std::string to_two = "switch cmd to " + two;
    ASSERT_TRUE(server.wait_log("debug", to_two));
    EXPECT_TRUE(zektest::poll_until([&] {
        std::string log = server.log("debug");
        return log.find("wait for process", log.find(to_two)) != std::string::npos;
    }));
    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
}

TEST(ZekdEbe, ASigtermToTheHelperEndsOnlyTheHelper)
{
    zektest::Zekd server;
    server.configure("CONNECTOR ebe <\nPROTOCOL=EBE\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" +
                     zektest::write_script(server.dir(), "deliver.sh", "exit 0") + "\n>\n");
    ASSERT_TRUE(server.start()) << server.output();
    pid_t helper = helper_of(server);
    ASSERT_GT(helper, 0);
    ASSERT_EQ(::kill(helper, SIGTERM), 0);
    EXPECT_TRUE(zektest::poll_until([&] { return !zektest::process_runs(helper); }));
    // The server did not take the helper's signal for its own: two more
    // passes of its main loop, and it still runs.
    size_t passes = zektest::Zekd::occurrences(server.log("debug"), "do_things: Enter");
    EXPECT_TRUE(server.wait_log("debug", "do_things: Enter", passes + 2));
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.log("general").find("zekd will shut down"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
    expect_clean_output(server);
}

TEST(ZekdEbe, TheHelperEndsAfterTheServerWasKilled)
{
    zektest::Zekd server;
    server.configure("CONNECTOR ebe <\nPROTOCOL=EBE\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" +
                     zektest::write_script(server.dir(), "deliver.sh", "exit 0") + "\n>\n");
    ASSERT_TRUE(server.start()) << server.output();
    pid_t helper = helper_of(server);
    ASSERT_GT(helper, 0);
    server.stop(SIGKILL);
    // The server starts again at once: the helper left behind does not
    // hold its control segment.
    ASSERT_TRUE(server.start()) << server.output();
    // The helper looks for its server every 5 seconds.
    EXPECT_TRUE(zektest::poll_until([&] { return !zektest::process_runs(helper); }, std::chrono::seconds(20)));
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
