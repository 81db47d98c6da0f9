// The EEI channel against a stand-in server program (eeipeer): the start
// and its ALIVE, calls and answers, time-outs with kill and collection,
// restarts, EXIT, the program's arguments and environment, and refusal of
// any process but the one started. Replies are made with python3's cbor2.
#include "extension/eei/eeiclient.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "model/xlp.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/testsupport.h"

namespace {

// Runs an eei_client_t against a child process and steers that child through files in a shared
// temporary directory. The tests write the mode, the delay and the CBOR replies there, and the
// child records its arguments, environment and received messages under names that carry its pid.
// eei_start launches the child and waits for its ALIVE; eei_cmd, reached mostly through call(),
// starts one itself when a call finds none running. Results are read from return codes, from
// client->pid, which is 0 when no process is held, and from the recorded files.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

struct EeiClient : ::testing::Test {
    zektest::TempDir dir{"zek-eei"};
    eei_client_t* client = nullptr;

    void SetUp() override
    {
        /* Generous: a loaded machine may take seconds to start the
         * program; the cases that want a time-out shorten it themselves. */
        eei_tunables.wait_ms = 20000;
        // The replies must be in place before the first start. This mask is what the client should
        // hold once ALIVE has arrived.
        cbor("alive.cbor", "{'cmd': 1, 'function_mask': 0x106}");
        cbor("answer.cbor", "{'cmd': 5, 'status': 0, 'result': -5, 'route': 'smpp2'}");
        client = eei_client_create(ZEK_TEST_EEI_PEER, "plug", dir.path().c_str());
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override
    {
        // The test for a pid above 0 matters: kill with pid 0 would signal the test's own process
        // group. The child is collected before the client is freed, so no process outlives its
        // test.
        if (client != nullptr && client->pid > 0) {
            kill(client->pid, SIGKILL);
            eei_reap_if_dead(client, 1);
        }
        eei_client_free(client);
        eei_tunables.wait_ms = 20000;
    }
    /* Writes name as the CBOR of a python literal, made by cbor2. */
    void cbor(const std::string& name, const std::string& literal)
    {
        // The literal becomes part of the python source, while the file name travels as an
        // argument and needs no quoting.
        auto r = zektest::run_program({"/usr/bin/python3", "-c",
                                       "import cbor2, sys; open(sys.argv[1], 'wb').write(cbor2.dumps(" + literal + "))",
                                       dir.file(name)});
        // A fatal failure returns from this helper only; the calling function goes on.
        ASSERT_EQ(r.status, 0) << r.err;
    }
    /* What cbor2 reads in a file the peer recorded. */
    std::string decoded(const std::string& name)
    {
        // Sorting the items makes the text independent of the key order in the message. The exit
        // status isn't checked: a missing or broken file gives empty output, which then fails the
        // caller's comparison.
        auto r = zektest::run_program({"/usr/bin/python3", "-c",
                                       "import cbor2, sys; m = cbor2.loads(open(sys.argv[1], 'rb').read()); "
                                       "print(sorted(m.items()))",
                                       dir.file(name)});
        return r.out;
    }
    // The file for the n-th message a process received, counted from 1: pid 4711 has its first in
    // got.4711.1.cbor. The pid tells which of several processes got a call.
    std::string got(pid_t pid, int n) const { return "got." + std::to_string(pid) + "." + std::to_string(n) + ".cbor"; }
    bool exists(const std::string& name) const { return access(dir.file(name).c_str(), F_OK) == 0; }
    // Signal 0 only asks whether the pid exists. A zombie still does, so ESRCH means that the
    // child was collected, not just killed.
    static bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }
    // Returns what eei_cmd gives: the answer's status, or 1 when no answer came in time. The
    // question is freed here; an answer that is asked for belongs to the caller.
    int call(eei_data_t** answer = nullptr)
    {
        eei_data_t* d = eei_data_create(EEI_CMD_CALL);
        vbuf_append(&d->function_name, "before_send");
        int rc = eei_cmd(client, d, answer);
        eei_data_free(d);
        return rc;
    }
};

TEST_F(EeiClient, StartsIntroducesAndAnswers)
{
    EXPECT_EQ(std::string(vbuf_tostring(&client->url)).rfind("abstract://", 0), 0u);
    ASSERT_EQ(eei_start(client), 0);
    pid_t pid = client->pid;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(client->function_mask, 0x106u);
    EXPECT_EQ(eei_start(client), 0) << "a running process answers at once";
    EXPECT_EQ(client->pid, pid);

    std::string args = zektest::read_file(dir.file("argv." + std::to_string(pid)));
    // The first argument is zekperl, not the path given to eei_client_create, and the directory
    // comes before the name, the other way round than in that call.
    EXPECT_EQ(args, "zekperl\n" + std::string(vbuf_tostring(&client->url)) + "\n" + dir.path() + "\nplug\n");
    EXPECT_EQ(zektest::read_file(dir.file("env." + std::to_string(pid))), "0") << "an empty environment";

    eei_data_t* answer = nullptr;
    EXPECT_EQ(call(&answer), 0);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->cmd, EEI_CMD_CALL_RESP);
    EXPECT_EQ(answer->result, -5);
    EXPECT_STREQ(vbuf_tostring(&answer->route), "smpp2");
    // answer.cbor carries no mask, so this value can only have been filled in on the client's
    // side.
    EXPECT_EQ(answer->function_mask, 0x106u) << "the client's mask";
    eei_data_free(answer);
    EXPECT_EQ(decoded(got(pid, 1)), "[('cmd', 4), ('function_name', 'before_send')]\n");

    // The process is already running, so this also shows that it reads the file anew for each
    // answer.
    cbor("answer.cbor", "{'cmd': 5, 'status': 14}");
    EXPECT_EQ(call(), 14) << "the answer's status";
}

TEST_F(EeiClient, ExitWaitsForTheEnd)
{
    ASSERT_EQ(eei_start(client), 0);
    pid_t pid = client->pid;
    eei_data_t* bye = eei_data_create(EEI_CMD_EXIT);
    EXPECT_EQ(eei_cmd(client, bye, nullptr), 0);
    eei_data_free(bye);
    EXPECT_EQ(client->pid, 0);
    EXPECT_TRUE(gone(pid)) << "collected, no zombie left";
    bye = eei_data_create(EEI_CMD_EXIT);
    EXPECT_EQ(eei_cmd(client, bye, nullptr), 0);
    eei_data_free(bye);
    EXPECT_EQ(client->pid, 0) << "no process started only to be told to exit";
    // Every start leaves one env file named after its pid, so a single file means a single start.
    EXPECT_EQ(zektest::lines_with(zektest::run_program({"/bin/ls", dir.path()}).out, "env.").size(), 1u);
}

TEST_F(EeiClient, ProgramThatExitsAtOnceIsStartedAgainNextTime)
{
    eei_tunables.wait_ms = 300;
    dir.write("mode", "exit");
    EXPECT_EQ(eei_start(client), 1);
    EXPECT_EQ(client->pid, 0) << "collected";
    dir.write("mode", "");
    /* The short wait was for the failure; a loaded machine may take
     * longer than that to start the program again. */
    eei_tunables.wait_ms = 20000;
    // No eei_start here: eei_cmd has to start the program and take its ALIVE before it sends the
    // call.
    EXPECT_EQ(call(), 0) << "the next command forks again";
}

TEST_F(EeiClient, SilentProcessIsKilledAndCollected)
{
    eei_tunables.wait_ms = 300;
    dir.write("mode", "silent");
    /* The pid comes from the client's own word, not from a file the
     * program may not have got round to writing on a loaded machine
     * before the short wait ended. */
    zektest::LogSink log(LOG_WARNING);
    EXPECT_EQ(eei_start(client), 1);
    EXPECT_EQ(client->pid, 0);
    const std::string said = "no answer from server ";
    std::string text = log.text();
    size_t at = text.find(said);
    ASSERT_NE(at, std::string::npos) << text;
    // stoi reads the digits after the phrase and stops at the first other character.
    pid_t pid = std::stoi(text.substr(at + said.size()));
    EXPECT_GT(pid, 0) << text;
    EXPECT_TRUE(gone(pid)) << "killed and collected";

    dir.write("mode", "");
    eei_tunables.wait_ms = 20000;
    // Started under the long wait, so that only the delayed answer, not a slow start, can run into
    // the 300 ms set next.
    ASSERT_EQ(eei_start(client), 0);
    /* Never in time, however loaded the machine: the answer comes a
     * second after the question. */
    eei_tunables.wait_ms = 300;
    dir.write("delay_ms", "1000");
    pid = client->pid;
    EXPECT_EQ(call(), 1) << "an answer later than the wait";
    EXPECT_EQ(client->pid, 0);
    EXPECT_TRUE(gone(pid));
}

TEST_F(EeiClient, KilledBetweenCallsIsRestartedBeforeTheSend)
{
    ASSERT_EQ(eei_start(client), 0);
    pid_t first = client->pid;
    kill(first, SIGKILL);
    // Waits until the child is dead but leaves it uncollected (WNOWAIT), so the client has to
    // notice the death itself. While the child still lives, WNOHANG returns 0 with si_pid at 0,
    // hence the comparison with first.
    ASSERT_TRUE(zektest::poll_until([&] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == first;
    }));
    EXPECT_EQ(call(), 0);
    pid_t second = client->pid;
    EXPECT_NE(second, first);
    EXPECT_TRUE(gone(first));
    EXPECT_TRUE(exists(got(second, 1))) << "the call went to the new process";
    EXPECT_FALSE(exists(got(first, 1)));
}

TEST_F(EeiClient, FirstMessageNotAliveLeavesTheProcessInUse)
{
    dir.write("mode", "notalive");
    // Command 5 is an answer to a call, not the ALIVE that eei_start waits for. The start reports
    // failure but, unlike with a silent process, doesn't kill the child.
    cbor("first.cbor", "{'cmd': 5}");
    EXPECT_EQ(eei_start(client), 1);
    pid_t pid = client->pid;
    EXPECT_GT(pid, 0) << "left running";
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(client->pid, pid) << "used without a second introduction";
}

TEST_F(EeiClient, WhatAnEarlierProcessLeftIsNotTakenAsAnAnswer)
{
    dir.write("mode", "stray");
    // Status 7 marks the stray message: call() would return 7 instead of 0 if it were taken for
    // the answer.
    cbor("stray.cbor", "{'cmd': 5, 'status': 7}");
    ASSERT_EQ(eei_start(client), 0);
    pid_t first = client->pid;
    // The kill has to wait for this file, or the process could die before it got as far as its
    // stray message.
    ASSERT_TRUE(zektest::poll_until([&] { return exists("stray." + std::to_string(first)); }));
    kill(first, SIGKILL);
    eei_reap_if_dead(client, 1);
    dir.write("mode", "");
    EXPECT_EQ(call(), 0) << "the new process's ALIVE and answer, not the stray one";
    EXPECT_NE(client->pid, first);
}

TEST_F(EeiClient, OnlyTheStartedProcessIsServed)
{
    zektest::LogSink log(LOG_WARNING);
    // No process has been started yet, so whoever dials now is a stranger. A pair0 socket talks to
    // one peer at a time, so a stranger let in would take the child's place.
    pid_t intruder = zektest::spawn_program({"/usr/bin/nngcat", "--pair0", "--dial", vbuf_tostring(&client->url),
                                             "--data", "hello", "--count", "1"},
                                            {}, dir.file("nngcat.out"), dir.file("nngcat.err"));
    EXPECT_TRUE(zektest::poll_until([&] { return log.count("refused a connection") > 0; }));
    ASSERT_EQ(eei_start(client), 0) << "the started process is served, the stranger is not";
    EXPECT_EQ(call(), 0);
    kill(intruder, SIGKILL);
    zektest::wait_program(intruder, std::chrono::seconds(10));

    // Counted only after the first intruder is dead and collected, so that any further refusal is
    // due to the second.
    int before = log.count("refused a connection");
    intruder = zektest::spawn_program({"/usr/bin/nngcat", "--pair0", "--dial", vbuf_tostring(&client->url), "--data",
                                       "hello", "--count", "1"},
                                      {}, dir.file("nngcat2.out"), dir.file("nngcat2.err"));
    EXPECT_TRUE(zektest::poll_until([&] { return log.count("refused a connection") > before; }))
        << "refused while the child is served too";
    eei_data_t* answer = nullptr;
    EXPECT_EQ(call(&answer), 0);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->result, -5) << "the child's answer, not the stranger's hello";
    eei_data_free(answer);
    kill(intruder, SIGKILL);
    zektest::wait_program(intruder, std::chrono::seconds(10));
}

TEST_F(EeiClient, ProgramThatCannotRunIsAFailedStart)
{
    // A client of its own, because the fixture's has a program that works. It must end with pid 0
    // and is freed here, as TearDown doesn't know it.
    eei_client_t* broken = eei_client_create("/nonexistent/zekperl", "plug", dir.path().c_str());
    ASSERT_NE(broken, nullptr);
    eei_data_t* d = eei_data_create(EEI_CMD_CALL);
    EXPECT_EQ(eei_cmd(broken, d, nullptr), 1);
    EXPECT_EQ(broken->pid, 0);
    eei_data_free(d);
    eei_client_free(broken);
    // A null client is reported as a failed start.
    EXPECT_EQ(eei_start(nullptr), 1);
}

}  // namespace
