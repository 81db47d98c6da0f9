// zeksink's output scheduling on its clock and random seams, its writer
// thread on a socket pair, the SMTP dialogue of a sink run in this process
// with a shortened read deadline, and the log lines of its runtime.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/avl.h"
#include "base/log.h"
#include "base/mem.h"
#include "support/testsupport.h"
#include "support/zekd.h"
#include "tools/zeksink/zeksink.h"

namespace {

// The clock and the random draw are atomic because the Writer tests change them from the test
// thread while the writer thread of the sink may be reading them through the seams.
std::atomic<time_t> fake_now{1000000};
std::atomic<long> fake_random{0};
time_t clock_seam() { return fake_now.load(); }
long random_seam() { return fake_random.load(); }

// One queued entry in a form that can be compared. The time is kept relative to the fake clock, so
// the tables can say 6 rather than 1000006.
struct Out {
    msgtype_t type;
    time_t at; /* relative to the clock at the push, -1 for 0 */
    std::string bytes;
    bool operator==(const Out& o) const { return type == o.type && at == o.at && bytes == o.bytes; }
};

// gtest finds this operator and prints both queues readably when a comparison of Out vectors
// fails.
std::ostream& operator<<(std::ostream& os, const Out& o)
{
    return os << "{" << o.type << " @" << o.at << " " << o.bytes << "}";
}

/* One connection record with its queue, without socket or writer. */
class Queue : public ::testing::Test {
protected:
    // The registrar has to run before list_create2, which asks for a list of that type. The
    // connection shares the listener's lock instead of having one of its own, so TearDown destroys
    // a single mutex.
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_AVL, avl_register);
        sink_settings_default();
        // From here on the scheduling code reads the fake clock and the fixed draw; both values
        // are set afresh for each test, since tests move them.
        sink_seams = {clock_seam, random_seam};
        fake_now = 1000000;
        fake_random = 0;
        listener.lock = mutex_create2();
        conn.parent = &listener;
        conn.lock = listener.lock;
        conn.replies = list_create2(LISTTYPE_AVL, data_compare, data_free, "test");
        conn.wake = zekcond_create();
    }
    void TearDown() override
    {
        list_destroy(conn.replies);
        zekcond_free(conn.wake);
        mutex_destroy(listener.lock);
        sink_settings_default();
        // The seams are global, so the real clock and random source go back in for whatever test
        // runs next in this process.
        sink_seams = {[] { return time(nullptr); }, [] { return random(); }};
    }

    // Goes through writer_push, so the entry gets its send time from the current settings, the
    // fake clock and the fixed draw. Tests that need an exact time insert into the list directly
    // instead.
    void push(const std::string& bytes, msgtype_t type)
    {
        writer_push(&conn, vbuf_createbuf2(bytes.data(), static_cast<int>(bytes.size())), type);
    }

    /* The queue in its order, taken out. */
    std::vector<Out> drain()
    {
        std::vector<Out> out;
        while (auto* d = static_cast<data_t*>(list_extractfirst(conn.replies))) {
            // A send time of 0 marks at-once output and becomes -1, which keeps it apart from an
            // entry due exactly now, whose difference is 0. The bytes are copied into the string
            // before data_free releases the entry.
            out.push_back({d->msgtype, d->send_at == 0 ? -1 : d->send_at - fake_now.load(),
                           std::string(vbuf_tostring(d->data), static_cast<size_t>(vbuf_length(d->data)))});
            data_free(d);
        }
        return out;
    }

    sink_t listener{};
    sink_t conn{};
};

// One run of the scheduler: the options as typed on the command line, the value every random draw
// returns, what is pushed, and the queue expected afterwards in its order.
struct ScheduleCase {
    const char* label;
    std::vector<const char*> options;
    long random;
    std::vector<std::pair<std::string, msgtype_t>> pushed;
    std::vector<Out> queued;
};

// The expected times fit a draw taken modulo the delay. With responsedelay 3, a draw of 3 gives 3
// % 3 = 0 and a draw of 5 gives 2, while the report stays at 6. With dlrdelay 5, a draw of 9 gives
// 4, and the repeats follow at 9 and 14. For dropping, any draw is a multiple of 1, but 4 % 3 = 1,
// so that response stays. The case with two billion expects 4000000001 and 6000000001, both beyond
// a 32-bit integer, so the sums need a wider type.
const ScheduleCase kScheduleCases[] = {
    {"no delays: everything now, at-once output ahead", {}, 7,
     {{"r", MSG_NORMAL}, {"d", MSG_DLR}, {"s", MSG_SATREPLY}, {"b", MSG_NODELAY}},
     {{MSG_NODELAY, -1, "b"}, {MSG_NORMAL, 0, "r"}, {MSG_DLR, 0, "d"}, {MSG_SATREPLY, 0, "s"}}},
    {"responsedelay 3, the smallest draw: response now, report 6 s after", {"--responsedelay", "3"}, 3,
     {{"r", MSG_NORMAL}, {"d", MSG_DLR}},
     {{MSG_NORMAL, 0, "r"}, {MSG_DLR, 6, "d"}}},
    {"responsedelay 3, the largest draw: response 2 s late, report still 6 s", {"--responsedelay", "3"}, 5,
     {{"r", MSG_NORMAL}, {"d", MSG_DLR}},
     {{MSG_NORMAL, 2, "r"}, {MSG_DLR, 6, "d"}}},
    {"dlrdelay 5, dlrmultiply 3: three equal reports 5 s apart", {"--dlrdelay", "5", "--dlrmultiply", "3"}, 9,
     {{"d", MSG_DLR}},
     {{MSG_DLR, 4, "d"}, {MSG_DLR, 9, "d"}, {MSG_DLR, 14, "d"}}},
    {"dlrbeforereply, dlrdelay 4: the response 4 s late, after the report",
     {"--dlrbeforereply", "--dlrdelay", "4"}, 3,
     {{"r", MSG_NORMAL}, {"d", MSG_DLR}},
     {{MSG_DLR, 3, "d"}, {MSG_NORMAL, 4, "r"}}},
    {"satdelay 4 after responsedelay 2", {"--satdelay", "4", "--responsedelay", "2"}, 6,
     {{"s", MSG_SATREPLY}},
     {{MSG_SATREPLY, 4, "s"}}},
    {"random_drop_response 1 drops every response and nothing else", {"--random_drop_response", "1"}, 12345,
     {{"r1", MSG_NORMAL}, {"b", MSG_NODELAY}, {"r2", MSG_NORMAL}, {"d", MSG_DLR}, {"s", MSG_SATREPLY}},
     {{MSG_NODELAY, -1, "b"}, {MSG_DLR, 0, "d"}, {MSG_SATREPLY, 0, "s"}}},
    {"random_drop_response 3 keeps a response whose draw is not a multiple", {"--random_drop_response", "3"}, 4,
     {{"r", MSG_NORMAL}},
     {{MSG_NORMAL, 0, "r"}}},
    {"delays of any size add up without overflow",
     {"--dlrbeforereply", "--dlrdelay", "2000000000", "--responsedelay", "2000000000"}, 1,
     {{"r", MSG_NORMAL}, {"d", MSG_DLR}},
     {{MSG_DLR, 4000000001, "d"}, {MSG_NORMAL, 6000000001, "r"}}},
    {"ties: equal times by type, equal types in the order pushed", {}, 0,
     {{"s1", MSG_SATREPLY}, {"d1", MSG_DLR}, {"r1", MSG_NORMAL}, {"d2", MSG_DLR}, {"r2", MSG_NORMAL}},
     {{MSG_NORMAL, 0, "r1"}, {MSG_NORMAL, 0, "r2"}, {MSG_DLR, 0, "d1"}, {MSG_DLR, 0, "d2"},
      {MSG_SATREPLY, 0, "s1"}}},
};

TEST_F(Queue, OutputIsScheduledByTypeAndSettings)
{
    for (const ScheduleCase& c : kScheduleCases) {
        SCOPED_TRACE(c.label);
        // Options change global settings, so without this reset the delays of one case would carry
        // over into the next.
        sink_settings_default();
        std::vector<char*> argv = {const_cast<char*>("zeksink")};
        for (const char* o : c.options)
            argv.push_back(const_cast<char*>(o));
        testing::internal::CaptureStderr();
        // The parser returns -1 when the program should go on; the option tests below expect 0
        // after --help and 1 after a bad port.
        ASSERT_EQ(get_options(static_cast<int>(argv.size()), argv.data()), -1);
        testing::internal::GetCapturedStderr();
        fake_random = c.random;
        for (const auto& [bytes, type] : c.pushed)
            push(bytes, type);
        // Draining also empties the queue, so the next case starts with nothing left over from
        // this one.
        EXPECT_EQ(drain(), c.queued);
    }
}

TEST_F(Queue, MessageNumbersCountPerListenerAcrossConnections)
{
    // Both connections point at the same listener, so the numbering goes 1, 2, 3 across them
    // instead of starting again at 1 for the second.
    sink_t other{};
    other.parent = &listener;
    EXPECT_EQ(sink_getid(&conn), 1);
    EXPECT_EQ(sink_getid(&other), 2);
    EXPECT_EQ(sink_getid(&conn), 3);
}

/* The writer of conn on one end of a socket pair; the test reads the
 * other end. */
class Writer : public Queue {
protected:
    // The thread is started last because it works on conn: the queue, the wake condition and the
    // buffered socket must exist before it runs.
    void SetUp() override
    {
        Queue::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        conn.fb = fb_create(sv[0]);
        ASSERT_EQ(pthread_create(&writer, nullptr, writer_worker, &conn), 0);
    }
    // The writer is joined before its socket is closed, and the queue and locks are released last
    // by the base class, so nothing is freed while the thread can still use it.
    void TearDown() override
    {
        stop_writer();
        xbclose(conn.fb);
        fb_destroy(conn.fb);
        close(sv[1]);
        Queue::TearDown();
    }
    // Setting done under the lock of the wake condition keeps the change from slipping in between
    // the writer's check and its wait. The stopped flag makes a second call harmless, as a thread
    // may be joined only once.
    void stop_writer()
    {
        if (stopped)
            return;
        zekcond_lock(conn.wake);
        conn.done = 1;
        zekcond_signal_locked(conn.wake);
        zekcond_unlock(conn.wake);
        pthread_join(writer, nullptr);
        stopped = true;
    }
    /* What arrived, waiting until `want` bytes have come or the bound passed. */
    std::string receive(size_t want)
    {
        std::string got;
        // Takes all that is readable, even past the wanted count, so output sent too early shows
        // up as extra bytes in the comparison. The zero timeout in poll keeps read from blocking,
        // which lets the outer bound take effect.
        zektest::poll_until(
            [&] {
                char buf[256];
                pollfd p = {sv[1], POLLIN, 0};
                while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
                    ssize_t n = read(sv[1], buf, sizeof buf);
                    // End of stream or an error leaves only the inner loop; the outer one keeps
                    // trying until the bound passes.
                    if (n <= 0)
                        break;
                    got.append(buf, static_cast<size_t>(n));
                }
                return got.size() >= want;
            },
            std::chrono::seconds(10));
        return got;
    }
    // Looks once without waiting. A closed peer also makes poll report the socket, so true means
    // both that no bytes are there and that the connection is still open.
    bool nothing_waiting()
    {
        pollfd p = {sv[1], POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    int sv[2] = {-1, -1};
    pthread_t writer{};
    bool stopped = false;
};

// With a delay of 3 and a draw of 2, the response is due at 1000002. At 1000001 the push of the
// second text gives the writer a reason to wake, and it must still hold the response back. The
// last clock step comes with no push or signal, so the writer has to notice the due time by
// itself.
TEST_F(Writer, SendsInQueueOrderAndNothingBeforeItsTime)
{
    sink_settings.response_delay = 3;
    fake_random = 2;
    push("late.", MSG_NORMAL);    /* due 2 s from now */
    push("first.", MSG_NODELAY);
    EXPECT_EQ(receive(6), "first.");
    EXPECT_TRUE(nothing_waiting());
    fake_now += 1;
    push("second.", MSG_NODELAY);
    EXPECT_EQ(receive(7), "second.");
    EXPECT_TRUE(nothing_waiting());
    fake_now += 1;
    EXPECT_EQ(receive(5), "late.");
}

TEST_F(Writer, AtTheEndWhatIsDueGoesOutAndTheRestIsDiscarded)
{
    sink_settings.dlr_delay = 10;
    fake_random = 5;
    zekcond_lock(conn.wake); /* holds the writer back while both are queued */
    // Inserted directly with fixed times, past the scheduler: the report is due 5 s ahead and the
    // response now. The report goes in first, so the result depends on the times and not on the
    // order of insertion.
    list_insert(conn.replies, data_create(MSG_DLR, fake_now + 5, vbuf_createbuf("report")));
    list_insert(conn.replies, data_create(MSG_NORMAL, fake_now, vbuf_createbuf("unbind_resp")));
    conn.done = 1;
    zekcond_signal_locked(conn.wake);
    zekcond_unlock(conn.wake);
    // Joining first makes it sound to read the list below without a lock. The bytes already
    // written stay in the socket buffer, so they can still be received afterwards.
    pthread_join(writer, nullptr);
    stopped = true;
    EXPECT_EQ(receive(11), "unbind_resp");
    EXPECT_EQ(list_size(conn.replies), 1);
}

/* ---- a sink run in this process ---- */

class InProcess : public ::testing::Test {
protected:
    void SetUp() override { saved = sink_tunables; }
    // The sink thread is stopped before the tunables are put back, since it may read them for as
    // long as it runs.
    void TearDown() override
    {
        stop();
        sink_tunables = saved;
    }

    // The arguments are kept in a member because the sink's argv points into these strings for the
    // whole run. They are complete before the thread starts and must not change until stop has
    // joined it.
    void start(std::vector<std::string> options)
    {
        port = zektest::free_port();
        args = {"zeksink", "--port", std::to_string(port)};
        args.insert(args.end(), options.begin(), options.end());
        runner = std::thread([this] {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            status = sink_main(static_cast<int>(argv.size()), argv.data());
        });
    }
    // Ends the sink from outside by sending the word exit on a fresh connection. Returning early
    // when no thread is joinable lets a test call this itself and TearDown call it again.
    void stop()
    {
        if (!runner.joinable())
            return;
        int fd = zektest::connect_loopback_port(port);
        if (fd >= 0) {
            std::string word = "exit\r\n";
            EXPECT_EQ(write(fd, word.data(), word.size()), static_cast<ssize_t>(word.size()));
            close(fd);
        }
        // The status is written by the sink thread, so it may be read only after the join.
        runner.join();
        EXPECT_EQ(status, 0);
    }

    /* Sends the lines and reads until the replies have the expected
     * length (or the bound passes). */
    static std::string talk(int fd, const std::string& lines, size_t expect)
    {
        if (!lines.empty()) {
            EXPECT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        }
        return zektest::read_exactly(fd, expect);
    }

    sink_tunables_t saved{};
    int port = 0;
    std::vector<std::string> args;
    std::thread runner;
    int status = -1;
};

struct SmtpCase {
    const char* label;
    std::vector<std::string> options;
    std::string lines;
    std::string replies;
    bool closes; /* the dialogue ends at QUIT: after a mail only */
};

// Replies are counted against the lines sent. The second RCPT TO is expected to get 354, just as
// the DATA after it does. The continuation line gets no reply, so five lines bring four answers
// after the greeting. The long line ends in a dot: if it were cut just before that dot, the rest
// would look like the end of the mail.
const SmtpCase kSmtpCases[] = {
    {"a whole mail", {},
     "EHLO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nhello\r\n.\r\nQUIT\r\n",
     "220 Hi\r\n250 Ok\r\n250 Ok\r\n250 Ok\r\n354 Ok\r\n250 Ok\r\n250 Ok\r\n", true},
    {"a second RCPT TO arrives in the recipient state", {},
     "HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nRCPT TO:<e@f>\r\nDATA\r\nx\r\n.\r\nQUIT\r\n",
     "220 Hi\r\n250 Ok\r\n250 Ok\r\n250 Ok\r\n354 Ok\r\n354 Ok\r\n250 Ok\r\n250 Ok\r\n", true},
    {"continuation lines are ignored, RSET starts over", {},
     "EHLO me\r\n250-ignored\r\nRSET\r\nhelo again\r\nQUIT\r\n",
     "220 Hi\r\n250 Ok\r\n250 Ok\r\n250 Ok\r\n250 Ok\r\n", false},
    {"random_drop_response 1 drops only the answer to the dot", {"--random_drop_response", "1"},
     "EHLO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nhello\r\n.\r\nQUIT\r\n",
     "220 Hi\r\n250 Ok\r\n250 Ok\r\n250 Ok\r\n354 Ok\r\n250 Ok\r\n", true},
    {"a line far longer than any command is read whole", {},
     "EHLO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n" + std::string(5000, 'x') + ".\r\n.\r\nQUIT\r\n",
     "220 Hi\r\n250 Ok\r\n250 Ok\r\n250 Ok\r\n354 Ok\r\n250 Ok\r\n250 Ok\r\n", true},
};

TEST_F(InProcess, SmtpDialoguesGetTheirRepliesInOrder)
{
    for (const SmtpCase& c : kSmtpCases) {
        SCOPED_TRACE(c.label);
        // Capturing starts before the sink does and ends after stop has joined it, so the log
        // examined below is complete.
        testing::internal::CaptureStderr();
        std::vector<std::string> options = {"--protocol", "SMTP"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        start(options);
        int fd = zektest::connect_loopback_port(port);
        ASSERT_GE(fd, 0);
        // All lines go out in one write, so the sink must work through several commands that
        // arrive together and still answer them in order.
        EXPECT_EQ(talk(fd, c.lines, c.replies.size()), c.replies);
        /* QUIT after a mail ends the dialogue: the sink closes the
         * connection; otherwise it is answered and the client leaves. */
        char byte;
        if (c.closes) {
            EXPECT_TRUE(zektest::poll_until([&] { return read(fd, &byte, 1) == 0; }, std::chrono::seconds(10)));
        }
        close(fd);
        // Needed on each round: assigning a new thread over one still joinable would terminate the
        // program.
        stop();
        std::string err = testing::internal::GetCapturedStderr();
        // Only dialogues with DATA carry a mail, so the line counting one message must appear for
        // them and be absent for the others.
        bool counted = c.lines.find("DATA") != std::string::npos;
        EXPECT_EQ(err.find("accept_connection: Read 1 messages in ") != std::string::npos, counted) << err;
        EXPECT_NE(err.find("Got a signal to exit everything."), std::string::npos) << err;
    }
}

TEST_F(InProcess, ASilentSmtpClientIsDisconnected)
{
    // Set before start, so that the sink thread sees the shortened deadline from its first read.
    // The deadline has to run out within the 10 s the test waits for the close.
    sink_tunables.smtp_line_timeout = 3;
    start({"--protocol", "smtp"});
    int fd = zektest::connect_loopback_port(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(talk(fd, "", 8), "220 Hi\r\n");
    char byte;
    EXPECT_TRUE(zektest::poll_until([&] { return read(fd, &byte, 1) == 0; }, std::chrono::seconds(10)));
    close(fd);
}

/* The local address of the listening TCP socket on port, as the kernel
 * lists it ("0100007F" is 127.0.0.1); empty while there is none. */
std::string listening_address(int port)
{
    // The kernel's table writes ports as four upper-case hex digits, so port 8080 is searched for
    // as ":1F90".
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::string text = zektest::read_file("/proc/net/tcp");
    // The same text can also belong to a remote port or to a connection that is not listening, so
    // the search goes on past matches that fail the check below.
    for (size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
        // Without an earlier newline rfind gives npos, and adding 1 wraps to 0, the start of the
        // text.
        size_t line = text.rfind('\n', at) + 1;
        // Skips the entry number and the ": " after it; despite its name, this is where the local
        // address begins.
        size_t colon = text.find(": ", line) + 2;
        /* Local address, remote address, then the state: 0A listens. */
        if (text.compare(at + 5, 1, " ") == 0 && text.compare(at + 6 + 13 + 1, 2, "0A") == 0)
            return text.substr(colon, at - colon);
    }
    return "";
}

/* The sink answers any login: it listens on the loopback address unless
 * told to listen elsewhere. */
TEST_F(InProcess, ListensOnTheLoopbackAddressUnlessToldOtherwise)
{
    struct {
        const char* label;
        std::vector<std::string> options;
        std::string address;
    } cases[] = {
        {"by default", {}, "0100007F"},
        {"with --listen 0.0.0.0", {"--listen", "0.0.0.0"}, "00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--protocol", "smtp"});
        start(options);
        std::string address;
        // The sink starts in its own thread and may not be listening yet, so the table is read
        // again until an entry appears. The lambda leaves the address it found in the outer
        // variable.
        EXPECT_TRUE(zektest::poll_until([&] { return !(address = listening_address(port)).empty(); }));
        EXPECT_EQ(address, c.address);
        stop();
    }
}

/* --help lists every option the command line takes, each once, at the
 * start of a line. */
TEST(SinkOptions, HelpListsEveryOption)
{
    const char* const taken[] = {"--port",     "--listen",    "--threads",       "--protocol",
                                 "--dlr",      "--dlrdelay",  "--responsedelay", "--satreply",
                                 "--satdelay", "--dlrmultiply", "--dlrbeforereply", "--dlrskip",
                                 "--random_drop_response"};
    sink_settings_default();
    char program[] = "zeksink";
    char help[] = "--help";
    char* argv[] = {program, help, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_options(2, argv), 0);
    std::string out = testing::internal::GetCapturedStdout();
    for (const char* option : taken) {
        SCOPED_TRACE(option);
        // The newline before and the space after make the match exact: --dlr is not satisfied by
        // the line for --dlrdelay.
        EXPECT_NE(out.find(std::string("\n") + option + " "), std::string::npos) << out;
        // Each option so taken is one the parser accepts.
        if (std::string(option) == "--dlr" || std::string(option) == "--satreply" ||
            std::string(option) == "--dlrbeforereply")
            continue;
        // Options that reach this point are given a value. The text 2 is expected to be accepted
        // for each of them, including --listen and --protocol, with -1 as the result.
        sink_settings_default();
        std::string name = option;
        char value[] = "2";
        char* args[] = {program, name.data(), value, nullptr};
        EXPECT_EQ(get_options(3, args), -1);
    }
}

/* --port takes a port number from 1 to 65535; anything else ends the
 * parse with status 1 and a line naming it, and the port is not taken
 * (70000 would otherwise listen on 4464). */
TEST(SinkOptions, APortOutsideTheRangeIsRefused)
{
    // Covers a number above the range, one below it, a word, and a number too large for 32 bits.
    // The loop variable is a copy, which gives argv a modifiable buffer.
    for (std::string port : {"70000", "0", "smtp", "99999999999"}) {
        SCOPED_TRACE(port);
        sink_settings_default();
        std::string before = sink_settings.port;
        char program[] = "zeksink";
        char option[] = "--port";
        char* argv[] = {program, option, port.data(), nullptr};
        testing::internal::CaptureStderr();
        EXPECT_EQ(get_options(3, argv), 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Invalid port `" + port + "' for --port: a port is a number from 1 to 65535"),
                  std::string::npos)
            << err;
        EXPECT_EQ(sink_settings.port, before);
    }
}

TEST(SinkLog, LinesOfTheRuntimeGoToStandardOutputByLevel)
{
    testing::internal::CaptureStdout();
    xlog(LOG_WARNING, "%s: warned %d\n", "test", 1);
    xlog(LOG_DEBUG, "%s: not shown\n", "test");
    std::string out = testing::internal::GetCapturedStdout();
    int y, mo, d, h, mi, s, ms;
    char text[64] = "";
    // Eight conversions are the seven numbers and the text. The last one stops at the newline, and
    // its limit of 63 leaves room for the terminator.
    ASSERT_EQ(std::sscanf(out.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d %63[^\n]", &y, &mo, &d, &h, &mi, &s, &ms, text), 8)
        << out;
    EXPECT_STREQ(text, "test: warned 1");
    EXPECT_EQ(out.find("not shown"), std::string::npos);
    // Widths in sscanf are only upper limits, so shorter fields would pass above. A date and time
    // of full width take 19 characters, which puts the dot at index 19, the milliseconds at 20 to
    // 22 and the space at 23.
    EXPECT_EQ(out[19], '.') << out;
    EXPECT_EQ(out[23], ' ') << out; /* three digits of milliseconds */
}

}  // namespace
