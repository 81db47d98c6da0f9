/*
 * Checks how option sets travel as frames: STX, an operation number of at least three digits, one
 * key:value line per option, then ETX. The XlpCodec tests encode and parse in memory, cover the
 * password masking in the log and the log table descriptions, and drive the client helpers against
 * a socat server. XlpWire reads frames from a real loopback connection that a shell script writes
 * to, which makes it possible to test slow, broken and oversized input. A successful read gives
 * the operation number; -1 and -2 tell a lost or stalled connection from a malformed or refused
 * frame, except that a connection closed before any header also gives -2.
 */
#include "model/xlpcodec.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/tcp.h"
#include "support/listener.h"
#include "support/peer.h"

namespace {

using zektest::Peer;

// Uses the stored length, as values may contain zero bytes that would cut a C string short.
std::string text(const vbuf_t* v) { return std::string(vbuf_tostring(v), static_cast<size_t>(vbuf_length(v))); }

/* An option set released at the end of a test. */
struct Options {
    xlp_oh_t oh;
    Options() { xlp_oh_init(&oh, 8); }
    ~Options() { xlp_oh_destroy(&oh); }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    // Returns "(absent)" for a missing option, so a failed comparison prints something readable
    // and an empty value stays distinguishable.
    std::string get(int key) const
    {
        const char* v = xlp_oh_get(&oh, key);
        return v ? v : "(absent)";
    }
};

// The dictionary is set up once per suite. XlpWire inherits these functions and is a suite of its
// own, so the dictionary is built and released again for it within the same process.
class XlpCodec : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xlp_init_options(); }
    static void TearDownTestSuite() { xlp_options_shutdown(); }
};

// Some keys, such as 14, 16 and 210, are sent in hexadecimal, so their values may hold any byte:
// "AB" becomes 4142. The other values go out as text, where CR, LF and zero bytes turn into one
// blank each, because a line feed inside a value would start a new line of the frame.
TEST_F(XlpCodec, Encoding)
{
    struct Case {
        const char* label;
        int op;
        std::vector<std::pair<int, std::string>> options;
        int deleted_key;
        std::string frame;
    } cases[] = {
        {"message and DLR", 2, {{16, "AB"}, {19, "1"}}, 0, "\x02" "002\n016:4142\n019:1\n\x03"},
        {"empty set", 3, {}, 0, "\x02" "003\n\x03"},
        {"deleted option gives no line", 2, {{22, "user"}, {8, "4711"}}, 22, "\x02" "002\n008:4711\n\x03"},
        {"binary keys in hexadecimal", 2, {{14, std::string("\x05\x00\x03", 3)}, {210, "\xff"}}, 0,
         "\x02" "002\n014:050003\n210:FF\n\x03"},
        {"a key may repeat", 2, {{8, "1"}, {8, "2"}}, 0, "\x02" "002\n008:1\n008:2\n\x03"},
        {"a response number", 101, {{40, "0"}}, 0, "\x02" "101\n040:0\n\x03"},
        {"operation above 999", 1234, {}, 0, "\x02" "1234\n\x03"},
        {"line breaks in a value become blanks", 2, {{111, std::string("a\r\nb\0c", 6)}}, 0,
         "\x02" "002\n111:a  b c\n\x03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Options o;
        for (const auto& [key, value] : c.options)
            xlp_option_add2(&o.oh, key, value.data(), static_cast<int>(value.size()));
        if (c.deleted_key)
            xlp_option_delete(&o.oh, c.deleted_key);
        vbuf_t out;
        vbuf_init0(&out);
        xlp_encode(c.op, &o.oh, &out);
        EXPECT_EQ(text(&out), c.frame);
        vbuf_freeptr(&out);
    }
    vbuf_t out;
    vbuf_init0(&out);
    // A null set encodes like an empty one, giving just the header and the end mark.
    xlp_encode(5, nullptr, &out);
    EXPECT_EQ(text(&out), "\x02" "005\n\x03");
    vbuf_freeptr(&out);
}

// Only a line that does not start with a number is an error. A number without a colon, key 0 and a
// key too large for an int are accepted with result 0 but add no option, so a caller cannot
// conclude from 0 that something was stored. Hexadecimal values are not decoded here; 4142 stays
// as it is.
TEST_F(XlpCodec, ParsingLines)
{
    struct Case {
        const char* label;
        const char* line;
        int result;
        int key;
        std::string value;
    } cases[] = {
        {"RETCODE", "040:0", 0, 40, "0"},
        {"hex text is kept as text", "016:4142", 0, 16, "4142"},
        {"leading blanks", "  19:1", 0, 19, "1"},
        {"value with colons", "002:a:b", 0, 2, "a:b"},
        {"empty value", "008:", 0, 8, ""},
        {"no number", "abc", -1, 0, ""},
        {"no colon adds nothing", "123", 0, 123, "(absent)"},
        {"key 0 is dropped", "000:x", 0, 0, ""},
        {"key beyond the int range is dropped", "99999999999:x", 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Options o;
        vbuf_t line;
        vbuf_init0(&line);
        vbuf_append(&line, c.line);
        EXPECT_EQ(xlp_parse_line(&line, &o.oh), c.result);
        // Cases with key 0 expect an empty set; the others look the key up, which for the line
        // without a colon yields "(absent)".
        if (c.key > 0) {
            EXPECT_EQ(o.get(c.key), c.value);
        } else {
            EXPECT_EQ(o.oh.noptions, 0);
        }
        vbuf_freeptr(&line);
    }
}

// A chunk starts with its header line, which is skipped and not stored as an option. Reading ends
// at ETX or at the end of the buffer, and the last line needs no line feed. After a bad line the
// options read so far stay in the set, so a caller that gets -1 still holds a partial result.
TEST_F(XlpCodec, WholeChunks)
{
    struct Case {
        const char* label;
        std::string chunk;
        int result;
        int count;
    } cases[] = {
        {"lines up to ETX", "002\n008:4711\n019:1\n\x03" "garbage", 0, 2},
        {"lines up to the end", "002\n008:4711\r\n019:1", 0, 2},
        {"stops at a bad line, keeps what came before", "002\n008:4711\nbad\n019:1\n", -1, 1},
        {"header only", "002\n", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Options o;
        vbuf_t chunk;
        vbuf_init0(&chunk);
        vbuf_append2(&chunk, c.chunk.data(), static_cast<int>(c.chunk.size()));
        EXPECT_EQ(xlp_process_chunk(&chunk, &o.oh), c.result);
        EXPECT_EQ(o.oh.noptions, c.count);
        if (c.count > 0) {
            EXPECT_EQ(o.get(8), "4711");
        }
        vbuf_freeptr(&chunk);
    }
}

// The parser logs each line it reads at debug level. For keys 23 and 24 the value must be masked
// there while the option itself keeps it, since the logon needs it.
TEST_F(XlpCodec, PasswordsNeverReachTheLog)
{
    zektest::TempDir logdir("zek-xlplog");
    // Set before the log server is started, so that its files land in the temporary directory
    // where this test reads them.
    setenv("ZEKLOGDIR", logdir.path().c_str(), 1);
    // Log level, debug switch and environment are shared by the whole process; they are put back
    // below so that later tests are not affected.
    int saved_level = ZEK_RELAXED_LOAD(xloglevel);
    logserver_alloc();
    ZEK_RELAXED_STORE(xloglevel, LOG_DEBUG);
    log_set_debug_enabled(1);
    Options o;
    for (const char* l : {"022:operator", "023:s3cret-one", "024:s3cret-two"}) {
        vbuf_t line;
        vbuf_init0(&line);
        vbuf_append(&line, l);
        xlp_parse_line(&line, &o.oh);
        vbuf_freeptr(&line);
    }
    // Flushed before the file is read, otherwise lines could still be waiting in memory and the
    // search would miss them.
    logserver_flush();
    log_set_debug_enabled(0);
    ZEK_RELAXED_STORE(xloglevel, saved_level);
    logserver_free();
    unsetenv("ZEKLOGDIR");
    std::string log = zektest::read_file(logdir.file("debug"));
    // Checks that an ordinary line is logged in full. Without this, an empty log would satisfy the
    // check that no password appears.
    EXPECT_NE(log.find("read `022:operator'"), std::string::npos) << log;
    EXPECT_NE(log.find("read `023:****'"), std::string::npos) << log;
    EXPECT_NE(log.find("read `024:****'"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(o.get(23), "s3cret-one") << "the value itself is kept";
}

// Table names are found in any case, and an unknown or null name gives null. The same key can have
// a different type per table: key 1 is an int64 in the connector log but an int in the filter log.
TEST_F(XlpCodec, LogTables)
{
    const tableinfo_t* log = tableinfo_find("connectorlog");
    ASSERT_NE(log, nullptr);
    EXPECT_STREQ(log->name, "CONNECTORLOG");
    EXPECT_STREQ(log->idname, "logid");
    const tableinfo_t* filter = tableinfo_find("FilterLog");
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(tableinfo_find("pdulog"), nullptr);
    EXPECT_EQ(tableinfo_find(nullptr), nullptr);

    auto columns = [](const tableinfo_t* t) {
        int n = 0;
        // The column list has no length; it ends with an entry whose key is 0. Real columns can
        // therefore never use key 0.
        for (const xlp_colinfo_t* c = t->dbcols; c->key; c++)
            n++;
        return n;
    };
    // Exact counts, to be changed together with the column lists.
    EXPECT_EQ(columns(log), 33);
    EXPECT_EQ(columns(filter), 24);
    struct Case {
        const tableinfo_t* table;
        int key;
        int type; /* -2: no column */
    } cases[] = {
        {log, 1, XLP_TYPE_INT64},     {filter, 1, XLP_TYPE_INT},  {log, 21, XLP_TYPE_TIME},
        {log, 139, XLP_TYPE_STRING},  {log, 16, -2},              {filter, 61, XLP_TYPE_INT},
        {log, 61, -2},                {nullptr, 1, -2},
    };
    for (const auto& c : cases) {
        const xlp_colinfo_t* col = tableinfo_findcol(c.table, c.key);
        if (c.type == -2) {
            EXPECT_EQ(col, nullptr) << c.key;
        } else {
            ASSERT_NE(col, nullptr) << c.key;
            EXPECT_EQ(col->valuetype, c.type) << c.key;
        }
    }
    /* Every column is a database column of the keyword dictionary. */
    for (const tableinfo_t* t : {log, filter})
        for (const xlp_colinfo_t* c = t->dbcols; c->key; c++)
            EXPECT_NE(xlp_getkeyword(c->key), nullptr) << c->key;
}

/* Frames written by a shell script through socat into a connection we
 * accept. */
class XlpWire : public XlpCodec {
protected:
    // The frame limits are global variables, so they are saved here and restored in TearDown; the
    // limit tests would otherwise change the behaviour of those that follow.
    void SetUp() override
    {
        port = zektest::listen_loopback(&listener);
        ASSERT_GT(port, 0);
        saved_lines = xlpcodec_tunables.max_frame_lines;
        saved_bytes = xlpcodec_tunables.max_frame_bytes;
    }
    void TearDown() override
    {
        // Tests that close the connection themselves must set fb to null, or it would be closed a
        // second time here.
        if (fb)
            xlp_close(fb);
        close(listener.fds[0]);
        fdinfo_clear(&listener);
        xlpcodec_tunables.max_frame_lines = saved_lines;
        xlpcodec_tunables.max_frame_bytes = saved_bytes;
    }
    /* The script's output goes to our side of the connection. */
    void peer_runs(const std::string& script)
    {
        // The script goes into a file, so its quotes and backslashes do not have to pass through
        // socat's own address syntax.
        dir.write("peer.sh", script);
        peer = std::make_unique<Peer>(std::vector<std::string>{
            "socat", "-u", "SYSTEM:sh " + dir.file("peer.sh"), "TCP:127.0.0.1:" + std::to_string(port)});
        // Waits for socat to connect to the listener. From here on the test is the receiving end,
        // and -u lets data flow only from the script to us.
        int s = fd_accept(listener.fds[0], ip, sizeof ip, nullptr, nullptr, 0);
        ASSERT_GE(s, 0);
        fb = fb_create(s);
    }
    /* printf arguments for the bytes, as octal escapes. */
    static std::string octal(const std::string& bytes)
    {
        std::string out;
        char esc[8];
        // Unsigned, so that bytes above 127 do not turn negative: 0xE9 becomes \351. Three digits
        // are always written, which keeps a following digit out of the escape, and escaping every
        // byte means a percent sign cannot act as a printf format.
        for (unsigned char c : bytes) {
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        }
        return out;
    }
    // The default limit is generous for a loaded machine; the test of a stalled peer passes a much
    // shorter one.
    int read_frame(Options& o, int tenths = 100)
    {
        deadline_t d;
        deadline_init(tenths, &d);
        return xlp_read_operation_with_deadline(fb, &o.oh, &d);
    }

    // Declared before peer and so destroyed after it: the script's directory outlives the process
    // that reads it.
    zektest::TempDir dir{"zek-xlp"};
    fdinfo_t listener{};
    int port = 0;
    char ip[64];
    std::unique_ptr<Peer> peer;
    BUFF* fb = nullptr;
    int saved_lines = 0, saved_bytes = 0;
};

TEST_F(XlpWire, FramesFromPrintf)
{
    struct Case {
        const char* label;
        std::string bytes;
        int result;
        int options;
    } cases[] = {
        {"a submission", "\x02" "002\n008:4711\n016:48656C6C6F\n019:1\n\x03", 2, 3},
        {"CR before LF is dropped", "\x02" "101\n040:0\r\n\x03", 101, 1},
        {"no STX", "002\n\x03", -2, 0},
        {"a line without key", "\x02" "002\n008:4711\nhello\n\x03", -2, 1},
        {"header that is no number", "\x02" "0x2\n\x03", -2, 0},
        {"connection ends inside the frame", "\x02" "002\n008:47", -1, 0},
        {"connection ends before the header", "", -2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        peer_runs("printf '" + octal(c.bytes) + "'\n");
        Options o;
        EXPECT_EQ(read_frame(o), c.result);
        EXPECT_EQ(o.oh.noptions, c.options);
        if (c.result == 2) {
            EXPECT_EQ(o.get(16), "48656C6C6F");
        }
        xlp_close(fb);
        // Cleared so that TearDown does not close it again and the next case can start a new peer.
        fb = nullptr;
        peer->wait();
    }
}

// Both frames arrive in one write, so the first read is likely to fetch bytes of the second. They
// have to stay in fb's buffer for the next call; a reader that dropped them would lose the second
// operation.
TEST_F(XlpWire, TwoFramesBackToBack)
{
    peer_runs("printf '" + octal("\x02" "101\n040:0\n\x03\x02" "102\n040:7\n\x03") + "'\n");
    Options first, second;
    EXPECT_EQ(read_frame(first), 101);
    EXPECT_EQ(read_frame(second), 102);
    EXPECT_EQ(first.get(40), "0");
    EXPECT_EQ(second.get(40), "7");
}

// Each of the 24 bytes is sent by its own printf with a pause after it, about half a second in
// all. The reader must join them up and not take a short read for the end of a line or frame.
TEST_F(XlpWire, FrameTricklingInByteByByte)
{
    std::string frame = "\x02" "002\n008:4711\n016:4142\n\x03";
    std::string script;
    for (char c : frame)
        script += "printf '" + octal(std::string(1, c)) + "'; sleep 0.02\n";
    peer_runs(script);
    Options o;
    EXPECT_EQ(read_frame(o), 2);
    EXPECT_EQ(o.get(8), "4711");
    EXPECT_EQ(o.get(16), "4142");
}

TEST_F(XlpWire, StalledPeerTimesOut)
{
    // The sleep keeps the connection open after the partial line, so only the deadline can end the
    // read. The result is -1, the same as for a connection lost inside a frame.
    peer_runs("printf '" + octal("\x02" "002\n008:47") + "'; sleep 30\n");
    Options o;
    EXPECT_EQ(read_frame(o, 5), -1);
}

// Each case exceeds one limit and leaves the other far away: 50 lines against 10; one line of 4 +
// 100 * 20 = 2004 characters against 1000; and 100 lines of 15 bytes, 1500 in all, against 1000.
// The last shows that bytes are added up over the frame and not just checked per line.
TEST_F(XlpWire, FramesOverTheLimitsAreRefused)
{
    struct Case {
        const char* label;
        int max_lines, max_bytes;
        std::string script;
    } cases[] = {
        {"too many lines", 10, 1 << 20,
         "printf '\\002002\\n'; i=0; while [ $i -lt 50 ]; do printf '008:%d\\n' $i; i=$((i+1)); done; "
         "printf '\\003'\n"},
        {"one line too long", 65536, 1000,
         "printf '\\002002\\n016:'; i=0; while [ $i -lt 100 ]; do printf '4142434445464748494A'; i=$((i+1)); "
         "done; printf '\\n\\003'\n"},
        {"too many bytes in all", 65536, 1000,
         "printf '\\002002\\n'; i=0; while [ $i -lt 100 ]; do printf '111:0123456789\\n'; i=$((i+1)); done; "
         "printf '\\003'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        xlpcodec_tunables.max_frame_lines = c.max_lines;
        xlpcodec_tunables.max_frame_bytes = c.max_bytes;
        peer_runs(c.script);
        Options o;
        EXPECT_EQ(read_frame(o), -2);
        // The set must not have grown past the line limit before the frame was refused.
        EXPECT_LE(o.oh.noptions, c.max_lines);
        xlp_close(fb);
        fb = nullptr;
        peer->wait();
    }
}

// The limits are inclusive: three option lines pass with a maximum of 3, so the header does not
// use up a line. The byte limit is 3 * 9 = 27, while the frame with STX, header and ETX has 1 + 4
// + 27 + 1 = 33 bytes, so it does not cover the whole frame.
TEST_F(XlpWire, FrameJustWithinTheLimits)
{
    xlpcodec_tunables.max_frame_lines = 3;
    xlpcodec_tunables.max_frame_bytes = 3 * 9;
    peer_runs("printf '\\002002\\n008:1234\\n008:5678\\n008:9012\\n\\003'\n");
    Options o;
    EXPECT_EQ(read_frame(o), 2);
    EXPECT_EQ(o.oh.noptions, 3);
}

/* The client helpers against a socat server that answers a LOGON and
 * records what it was sent. */
TEST_F(XlpCodec, ClientLogonAndLogoff)
{
    zektest::TempDir dir("zek-xlpclient");
    // Sends its answer before reading anything, then copies all input to a file until the client
    // closes. The answer is therefore waiting when the client asks for it, and the file holds
    // exactly what was sent.
    dir.write("server.sh", "printf '\\002101\\n040:0\\n\\003'; cat > " + dir.file("received") + "\n");
    // Port 0 lets the system pick a free port, and the two -d options make socat report it, so the
    // test can read it from the output before connecting.
    Peer server({"socat", "-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1", "SYSTEM:sh " + dir.file("server.sh")});
    auto port = server.wait_for("listening on AF=2 127.0.0.1:");
    ASSERT_EQ(port.size(), 1u) << server.err();
    BUFF* fb = xlp_connect("127.0.0.1", std::atoi(port[0].c_str()));
    ASSERT_NE(fb, nullptr);
    // The result 0 means only that the request was sent. The server's verdict comes from
    // xlp_read_response, which returns the value of key 40.
    EXPECT_EQ(xlp_logon(fb, "operator", "s3cret"), 0);
    EXPECT_EQ(xlp_read_response(fb), 0);
    EXPECT_EQ(xlp_logoff(fb), 0);
    // Closing ends the input of the script's cat; without it the wait below would not return.
    xlp_close(fb);
    EXPECT_EQ(server.wait(), 0);
    /* socat may end before the script's cat has written what it was
     * handed: wait for the file to hold it. */
    const std::string sent = "\x02" "001\n022:operator\n023:s3cret\n\x03\x02" "003\n\x03";
    EXPECT_TRUE(zektest::poll_until([&] { return zektest::read_file(dir.file("received")) == sent; }))
        << zektest::read_file(dir.file("received"));
}

// The frame is complete and well formed but lacks key 40, so there is no return code to report. It
// must give -1 and not 0, which would read as success.
TEST_F(XlpCodec, ResponseWithoutRetcode)
{
    zektest::TempDir dir("zek-xlpclient");
    dir.write("server.sh", "printf '\\002101\\n008:1\\n\\003'\n");
    Peer server({"socat", "-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1", "SYSTEM:sh " + dir.file("server.sh")});
    auto port = server.wait_for("listening on AF=2 127.0.0.1:");
    ASSERT_EQ(port.size(), 1u) << server.err();
    BUFF* fb = xlp_connect("127.0.0.1", std::atoi(port[0].c_str()));
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(xlp_read_response(fb), -1);
    xlp_close(fb);
}

TEST_F(XlpCodec, ConnectFailures)
{
    // A port with no listener, so the connection is refused and no BUFF is created. The calls
    // after it show that a null connection gives an error instead of a crash.
    EXPECT_EQ(xlp_connect("127.0.0.1", zektest::free_port()), nullptr);
    EXPECT_EQ(xlp_send_operation(nullptr, 1, nullptr), -1);
    EXPECT_EQ(xlp_read_response(nullptr), -1);
}

// Zero is a valid descriptor, so only negative values may count as a failed connect. The listener
// is opened first, while descriptor 0 is still taken; once that is closed, the system gives the
// lowest free number, 0, to the next socket.
TEST_F(XlpCodec, DescriptorZeroIsAConnection)
{
    fdinfo_t l{};
    int port = zektest::listen_loopback(&l);
    ASSERT_GT(port, 0);
    // Keeps standard input under another number so it can be put back afterwards for the rest of
    // the program.
    int saved_stdin = dup(0);
    close(0);
    // Nobody accepts this connection; the system completes it from the listener's queue, which is
    // enough to get a socket.
    BUFF* fb = xlp_connect("127.0.0.1", port);
    ASSERT_NE(fb, nullptr) << "the new socket took descriptor 0";
    EXPECT_EQ(fb->fd, 0);
    xlp_close(fb);
    dup2(saved_stdin, 0);
    close(saved_stdin);
    close(l.fds[0]);
    fdinfo_clear(&l);
}

} // namespace
