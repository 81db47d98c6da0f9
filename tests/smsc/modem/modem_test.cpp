// Hayes modem control: the result reader and classifier in tables, then
// opening, dialling, answering and hanging up against a scripted modem
// on a pseudo-terminal.
#include "smsc/modem/modem.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "smsc/modem/modemtest.h"
#include "support/testsupport.h"

namespace {

// Checks result handling at three depths: msg_parse gets bare strings, mread_message gets raw
// bytes over a socketpair, and the ModemLine tests run whole calls through the fixture's
// FakeModem. The first two groups build and free their own IoData, while the last uses the
// fixture's instance, whose TearDown hangs up if the descriptor is still open. The code of the
// latest result is read from FD->message, apart from the return value that tells success from
// failure. Initialising this constant registers the shared environment during static
// initialisation.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

using zektest::results;

TEST(ModemResults, TextsAreClassified)
{
    // The rows with -1 fix the limits of matching: "CONNECT 9600" is taken with its tail, but
    // "OKAY" is not OK and "+CMS ERROR: 500" is not ERROR.
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"OK", 0},          {"CONNECT", 1},       {"CONNECT 9600", 1}, {"VCON", 1},        {"+FCON", 1},
        {"RING", 2},        {"NO CARRIER", 3},    {"ERROR", 4},        {"NO DIAL TONE", 6}, {"NO DIALTONE", 6},
        {"BUSY", 7},        {"NO ANSWER", 8},     {"\x11", 17},        {"CED", 18},        {"\x13", 19},
        {"OKAY", -1},       {"+CMS ERROR: 500", -1}, {"HELLO", -1},    {"X", -1},
    };
    IoData* FD = fd_create();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects 99, so a msg_parse that left the field alone would fail even the rows
        // that expect -1.
        FD->message = 99;
        msg_parse(FD, c.text);
        EXPECT_EQ(FD->message, c.code);
    }
    fd_free(FD);
}

TEST(ModemResults, FaxIdentifiersFillRemoteId)
{
    IoData* FD = fd_create();
    // The blanks inside the quotes are dropped. The identifier is stored as a side effect, and
    // message still reports an unknown result.
    msg_parse(FD, "+FTI: \"   4670123\"");
    EXPECT_EQ(FD->message, -1);
    EXPECT_STREQ(FD->remote_id, "4670123");
    // An overlong identifier is cut, not refused: of 100 digits 63 remain.
    msg_parse(FD, ("+FTSI: \"" + std::string(100, '9') + "\"").c_str());
    EXPECT_EQ(std::strlen(FD->remote_id), 63u);
    fd_free(FD);
}

TEST(ModemResults, ReaderStates)
{
    struct Case {
        const char* label;
        std::string bytes;
        // With more than one read, the row shows what the first result left behind: a reader that
        // swallowed a byte too many would spoil the second.
        int reads; /* results read in a row */
        int rc;    /* of the last read */
        int code;  /* of the last read */
        // Results given as a digit or a single control byte set the code but leave the text empty,
        // as "0\r" does.
        std::string text;
    } cases[] = {
        {"verbose OK", "\r\nOK\r\n", 1, 0, 0, "OK"},
        {"numeric zero", "0\r", 1, 0, 0, ""},
        {"numeric connect", "1\r\n", 1, 0, 1, ""},
        {"connect with a speed", "\r\nCONNECT 9600\r\n", 1, 0, 1, "CONNECT 9600"},
        {"several blank lines first", "\r\n\r\n\n\rERROR\r\n", 1, 0, 4, "ERROR"},
        {"a lone XON", "\x11", 1, 0, 17, ""},
        {"DLE fails on the next byte", "\x10X\r\nOK\r\n", 1, -1, -1, ""},
        {"nothing ends the text", "OK", 1, -1, -1, ""},
        {"nothing at all", "", 1, -1, -1, ""},
        {"lines ended by LF alone lose nothing", "OK\nERROR\n", 2, 0, 4, "ERROR"},
        {"CR LF between results is skipped", "\r\nOK\r\n\r\nBUSY\r\n", 2, 0, 7, "BUSY"},
        {"long text kept to 255", std::string(3000, 'A') + "\r\n", 1, 0, -1, std::string(255, 'A')},
        {"CR alone leaves the next line whole", "OK\rBUSY\r", 2, 0, 7, "BUSY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        IoData* FD = fd_create();
        fd_fb_create(FD, sv[0]);
        // All input is written before the first read and sv[1] stays open until the end of the
        // pass, so in the row with a bare "OK" the reader meets its deadline, not an end of file.
        ASSERT_EQ(write(sv[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        int rc = 0;
        for (int i = 0; i < c.reads; i++) {
            deadline_t deadline;
            deadline_init_usecs(0, 200000, &deadline);
            rc = mread_message(FD, &deadline);
        }
        // The return value and the code are separate: 3000 letters with a line end give 0, since a
        // line was read, and code -1, since it means nothing known.
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(FD->message, c.code);
        EXPECT_EQ(std::string(FD->msgtxt), c.text);
        // Every reference the reads took was given back.
        EXPECT_EQ(FD->refcount, 1);
        // The count stood at 1 before this get, so two releases follow: one for the get and one
        // for the reference held since fd_fb_create.
        BUFF* fb = fd_fb_get_for_close(FD);
        fd_fb_release(FD, fb);
        fd_fb_release(FD, fb);
        fd_free(FD);
        close(sv[1]);
    }
}

TEST(ModemResults, AfterConnectTheCallsBytesStayUnread)
{
    for (std::string end : {"\r\n", "\r", "\n"}) {
        SCOPED_TRACE(end == "\r\n" ? "CR LF" : end == "\r" ? "CR" : "LF");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        IoData* FD = fd_create();
        fd_fb_create(FD, sv[0]);
        // The length 4 is given because the zero bytes would otherwise end the string at once.
        // After a lone CR the reader may find no LF, and the zero byte it meets instead belongs to
        // the call.
        std::string bytes = "\r\nCONNECT 9600" + end + std::string("\0\0\0\x10", 4);
        ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        deadline_t deadline;
        deadline_init_usecs(0, 200000, &deadline);
        ASSERT_EQ(mread_message(FD, &deadline), 0);
        EXPECT_EQ(FD->message, 1);
        vbuf_t rest;
        vbuf_init0(&rest);
        deadline_init_usecs(0, 200000, &deadline);
        // 0x80 does not occur in the four bytes, so the end character cannot cut the read short.
        fd_read_until(FD, &rest, static_cast<char>(0x80), 4, &deadline);
        EXPECT_EQ(std::string(vbuf_notnull(&rest), vbuf_length(&rest)), std::string("\0\0\0\x10", 4));
        vbuf_freeptr(&rest);
        BUFF* fb = fd_fb_get_for_close(FD);
        fd_fb_release(FD, fb);
        fd_fb_release(FD, fb);
        fd_free(FD);
        close(sv[1]);
    }
}

TEST(ModemResults, BufferedBytesComeFirst)
{
    IoData* FD = fd_create();
    deadline_t deadline;
    deadline_init_usecs(0, 100000, &deadline);
    // No descriptor buffer was attached to FD, so the result has to come from these bytes alone: 2
    // + 10 + 2 = 14.
    EXPECT_EQ(mread_message_buf(FD, "\r\nNO CARRIER\r\n", 14, &deadline), 0);
    EXPECT_EQ(FD->message, 3);
    fd_free(FD);
}

// start() has to run before lockfile(), which takes its name from the scripted modem. Tests may
// change modem_tunables freely, because TearDown puts the saved values back.
class ModemLine : public zektest::ModemFixture {};

TEST_F(ModemLine, OpenSendsInitAndLocksTheLine)
{
    start([](const std::string&) { return results({"OK"}); });
    ASSERT_EQ(modem_open(cc()), 0);
    EXPECT_EQ(modem_->commands(), (std::vector<std::string>{"AT", "AT&F&C1&D2Q0E0"}));
    EXPECT_EQ(get_lock_pid(cc()->FD->line), static_cast<long>(getpid()));
    EXPECT_EQ(cc()->FD->refcount, 1);
    // A second argument of 0 gives up both descriptor and lock; 1 keeps both, as the last test
    // here shows.
    EXPECT_EQ(modem_disconnect(cc(), 0), 0);
    EXPECT_EQ(cc()->FD->fb, nullptr);
    EXPECT_EQ(get_lock_pid(cc()->FD->line), -1);
}

TEST_F(ModemLine, InitStringOfTheConnectorAndItsErrorAnswer)
{
    connector()->initstring = xstrdup("ATZ");
    // Only ATZ is answered with ERROR, so the plain AT succeeds and the failure comes from the
    // init step.
    start([](const std::string& cmd) { return results({cmd == "ATZ" ? "ERROR" : "OK"}); });
    EXPECT_EQ(modem_open(cc()), -1);
    EXPECT_EQ(modem_->commands(), (std::vector<std::string>{"AT", "ATZ"}));
    // The line stays open and locked for the caller's hang-up.
    EXPECT_NE(cc()->FD->fb, nullptr);
    EXPECT_EQ(get_lock_pid(cc()->FD->line), static_cast<long>(getpid()));
    modem_disconnect(cc(), 0);
    EXPECT_EQ(get_lock_pid(cc()->FD->line), -1);
}

TEST_F(ModemLine, ALockedOrMissingLineIsNotOpened)
{
    start([](const std::string&) { return results({"OK"}); });
    // dir_.write takes a name within the folder, so the folder's path and the slash after it are
    // cut off. Process 1 is always running, which keeps this lock from counting as stale.
    dir_.write(lockfile().substr(dir_.path().size() + 1), "         1\n");
    EXPECT_EQ(modem_open(cc()), -1);
    EXPECT_TRUE(modem_->commands().empty());
    EXPECT_EQ(zektest::read_file(lockfile()), "         1\n");
    unlink(lockfile().c_str());

    use_line("/dev/no-such-modem-zek");
    EXPECT_EQ(modem_open(cc()), -1);
    EXPECT_EQ(cc()->FD->fb, nullptr);
}

TEST_F(ModemLine, DialOutcomes)
{
    struct Case {
        const char* label;
        const char* number;
        const char* answer;
        int rc;
        int message;
        const char* command; /* NULL: nothing dialled */
    } cases[] = {
        {"connect", "5551234", "CONNECT 9600", 0, 1, "ATDT5551234"},
        {"busy", "5551234", "BUSY", -1, 7, "ATDT5551234"},
        {"no carrier", "+46,555*1#", "NO CARRIER", -1, 3, "ATDT+46,555*1#"},
        {"no answer within the deadline", "555", "", -1, -1, "ATDT555"},
        {"text after the number", "555;ATH", "OK", -1, 4, nullptr},
        {"empty number", "", "OK", -1, 4, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        modem_tunables.connect_ms = 300;
        // The script outlives this block inside the FakeModem, so it captures its own copy of the
        // answer.
        std::string answer = c.answer;
        start([answer](const std::string& cmd) {
            // rfind with position 0 matches only at the start, so the commands sent before
            // dialling still get OK.
            if (cmd.rfind("ATDT", 0) == 0)
                return answer.empty() ? std::string() : results({answer.c_str()});
            return results({"OK"});
        });
        // The line is not opened first; modem_connect does that itself. A refused number leaves
        // the command list empty, so it is checked before even AT is sent, and message becomes 4
        // without any word from the modem.
        EXPECT_EQ(modem_connect(cc(), c.number), c.rc);
        EXPECT_EQ(cc()->FD->message, c.message);
        auto commands = modem_->commands();
        if (c.command != nullptr) {
            ASSERT_FALSE(commands.empty());
            EXPECT_EQ(commands.back(), c.command);
        } else {
            EXPECT_TRUE(commands.empty());
        }
        // This runs for refused numbers too, where the line was never opened, and must leave no
        // lock in either case.
        modem_disconnect(cc(), 0);
        EXPECT_EQ(get_lock_pid(cc()->FD->line), -1);
    }
}

TEST_F(ModemLine, AnswerWaitsThroughRingsForConnect)
{
    start([](const std::string&) { return results({"OK"}); });
    ASSERT_EQ(modem_open(cc()), 0);
    // The results are sent unasked and are already waiting when modem_answer starts. It passes
    // over three RINGs and ends at CONNECT 2400, code 1.
    modem_->write_line(results({"RING", "RING", "RING", "CONNECT 2400"}));
    EXPECT_EQ(modem_answer(cc()), 0);
    EXPECT_EQ(cc()->FD->message, 1);
}

TEST_F(ModemLine, AnswerGivesUpWithoutConnect)
{
    modem_tunables.answer_ms = 300;
    start([](const std::string&) { return results({"OK"}); });
    ASSERT_EQ(modem_open(cc()), 0);
    // Rings alone do not end the wait, so this call fails when the 300 ms run out. The line stays
    // open, and the next call fails on NO CARRIER instead.
    modem_->write_line(results({"RING", "RING"}));
    EXPECT_EQ(modem_answer(cc()), -1);
    modem_->write_line(results({"NO CARRIER"}));
    EXPECT_EQ(modem_answer(cc()), -1);
    EXPECT_EQ(cc()->FD->message, 3);
}

TEST_F(ModemLine, AnswerEndsWhenTheModemHangsUp)
{
    // With a minute allowed, a quick return can only come from the hang-up, not from the deadline.
    modem_tunables.answer_ms = 60000;
    start([](const std::string&) { return results({"OK"}); });
    ASSERT_EQ(modem_open(cc()), 0);
    modem_->hang_up();
    EXPECT_EQ(modem_answer(cc()), -1);
    EXPECT_EQ(cc()->FD->refcount, 1);
}

TEST_F(ModemLine, HangUpKeepingTheLineReadsTheAnswer)
{
    start([](const std::string&) { return results({"OK"}); });
    ASSERT_EQ(modem_open(cc()), 0);
    // Queued before the hang-up begins; code 3 afterwards shows that modem_disconnect read it.
    modem_->write_line(results({"NO CARRIER"}));
    EXPECT_EQ(modem_disconnect(cc(), 1), 0);
    EXPECT_EQ(cc()->FD->message, 3);
    EXPECT_NE(cc()->FD->fb, nullptr);
    EXPECT_EQ(get_lock_pid(cc()->FD->line), static_cast<long>(getpid()));
}

}  // namespace
