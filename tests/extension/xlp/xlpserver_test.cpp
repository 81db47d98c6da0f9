// The XLP server's reading of requests and batches on one end of a socket
// pair, the test holding the other: what a pass reads from silence, a
// closed connection, data that is no frame, a whole frame and one that
// stops half-way; a batch whose client falls silent, and one with a frame
// over the size limit.
#include "extension/xlp/xlpserver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "connector/receivetest.h"
#include "model/xlpcodec.h"
#include "model/xlpkeys.h"
#include "support/testsupport.h"

namespace {

// Feeds raw XLP bytes to a session over a socket pair and checks what the reading functions
// return, which replies come back and what lands in the queue of "out1". The fixture gives the
// server end to the session and keeps the other as client_, with shortened waits so that silence
// is noticed soon. Single requests go through xlp_read_operation2 and batches through
// xlp_process_batch. A separate test needs no socket: it hands frames to xlp_before_logon, which
// answers for a connector with users before a log-in.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

class XlpSessionTest : public zektest::ReceiveFixture {
public:
    // The tunables are globals, so both sets are saved before being changed and put back in
    // TearDown; otherwise the short waits and the small frame limit would reach later tests.
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        in->protocol = PROTOCOL_XLP;
        in->route = vbuf_createbuf("out1");
        saved_ = xlpserver_tunables;
        saved_codec_ = xlpcodec_tunables;
        xlpserver_tunables.first_byte_wait = 1;
        xlpserver_tunables.frame_deadline = 5;
        xlpserver_tunables.batch_byte_wait = 2;
        connect();
    }
    void TearDown() override
    {
        // The connection is closed first, while the session that holds its server end still
        // exists; the base TearDown comes last.
        disconnect();
        xlpserver_tunables = saved_;
        xlpcodec_tunables = saved_codec_;
        ReceiveFixture::TearDown();
    }
    /* A fresh connection between the session and the test. */
    void connect()
    {
        // The two ends are equal: fds[0] becomes the session's connection and fds[1] is wrapped
        // for the test to write requests and read replies.
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server_fd_ = fds[0];
        client_ = fb_create(fds[1]);
        fd_fb_create(session->cc->FD, server_fd_);
    }
    void disconnect()
    {
        BUFF* fb = fd_fb_get_for_close(session->cc->FD);
        fd_fb_release(session->cc->FD, fb);
        fd_fb_release(session->cc->FD, fb);
        // close_client() may already have closed this end and left null, and then there is nothing
        // more to close.
        if (client_ != nullptr) {
            xbclose(client_);
            fb_destroy(client_);
            client_ = nullptr;
        }
    }
    // An empty string is allowed and writes nothing, which the case of a silent client uses.
    void write(const std::string& bytes)
    {
        int len = static_cast<int>(bytes.size());
        ASSERT_EQ(xbwrite(client_, bytes.data(), len), len);
    }
    void close_client()
    {
        xbclose(client_);
        fb_destroy(client_);
        client_ = nullptr;
    }
    /* One reply: its operation and RETCODE (-100 when none). */
    std::pair<int, int> reply()
    {
        xlp_oh_t oh;
        xlp_oh_init(&oh, 4);
        // Replies are frames like requests, so the same reader takes them from the client end, in
        // the order they were sent.
        int op = xlp_read_operation(client_, &oh);
        int rc = xlp_oh_getint(&oh, XLP_KEY_RETCODE, -100);
        xlp_oh_destroy(&oh);
        return {op, rc};
    }

private:
    xlpserver_tunables_t saved_;
    xlpcodec_tunables_t saved_codec_;
    int server_fd_ = -1;
    BUFF* client_ = nullptr;
};

TEST_F(XlpSessionTest, APassReadsOneRequestOrTellsWhyNot)
{
    // A frame is STX (\002), a three-digit operation, lines of key:value and ETX (\003). An octal
    // escape takes at most three digits, so "\002002" is STX followed by "002". The result is the
    // operation number, -1 when no byte came and the session may go on, or -2 when it must end.
    const struct {
        const char* label;
        std::string bytes;
        bool close;
        int result;
    } cases[] = {
        {"nothing yet: the next pass", "", false, -1},
        {"a closed connection ends the session", "", true, -2},
        {"a first byte other than STX", "hello", false, -2},
        {"an operation that is no number", "\0020x2\n\003", false, -2},
        {"a line without key", "\002002\n:x\n\003", false, -2},
        {"a whole request", "\002002\n008:4670000001\n\003", false, 2},
        {"a request that stops half-way", "\002002\n008:467", false, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs a new pair: unread bytes or a closed end from the case before would
        // change what this one reads.
        disconnect();
        connect();
        write(c.bytes);
        if (c.close)
            close_client();
        xlp_oh_t oh;
        xlp_oh_init(&oh, 4);
        EXPECT_EQ(xlp_read_operation2(session->cc, &oh), c.result);
        if (c.result == 2) {
            EXPECT_STREQ(xlp_oh_get(&oh, XLP_KEY_DESTADDR), "4670000001");
        }
        xlp_oh_destroy(&oh);
    }
}

TEST_F(XlpSessionTest, ASilentBatchEndsWithItsReply)
{
    // The text 6869 is "hi" in hexadecimal. No end-of-batch frame follows, so only the wait for
    // the next byte can finish the batch.
    write("\002002\n008:4670000001\n016:6869\n\003");
    xlp_process_batch(session->cc, 1);
    // A batch gives two replies, 104 when it opens and 105 when it ends; silence counts as a
    // normal end with code 0, and the message already read stays queued.
    EXPECT_EQ(reply(), std::make_pair(104, 0));
    EXPECT_EQ(reply(), std::make_pair(105, 0));
    std::vector<QE*> queued = zektest::take_queued(out1);
    EXPECT_EQ(queued.size(), 1u);
    // The entries taken from the queue belong to the test, which has to free them.
    for (QE* qe : queued)
        qe_free(qe);
}

TEST_F(XlpSessionTest, AnOversizedBatchFrameIsRefusedAndSkipped)
{
    xlpcodec_tunables.max_frame_bytes = 64;
    // With 200 letters the frame has 226 bytes, over the limit of 64, while the good one after it
    // has only 30.
    std::string big = "\002002\n008:4670000001\n016:" + std::string(200, 'A') + "\n\003";
    // Operation 005 ends the batch, and 003 behind it is there to show where reading resumes.
    write(big + "\002002\n008:4670000002\n016:6869\n\003" + "\002005\n\003" + "\002003\n\003");
    xlp_process_batch(session->cc, 1);
    EXPECT_EQ(reply(), std::make_pair(104, 0));
    // The closing reply reports 11 for the refused frame although the second message was accepted.
    EXPECT_EQ(reply(), std::make_pair(105, 11));
    std::vector<QE*> queued = zektest::take_queued(out1);
    ASSERT_EQ(queued.size(), 1u);
    // The number ending in 2 shows that the oversized frame was dropped and its successor kept,
    // not the reverse.
    EXPECT_STREQ(qe_option_get(queued[0], QE_KEY_DESTADDR), "4670000002");
    for (QE* qe : queued)
        qe_free(qe);
    /* The request after the batch starts clean. */
    xlp_oh_t oh;
    xlp_oh_init(&oh, 4);
    EXPECT_EQ(xlp_read_operation2(session->cc, &oh), 3);
    xlp_oh_destroy(&oh);
}

TEST_F(XlpSessionTest, ARefusedBatchIsReadToItsEndAndTakesNothing)
{
    write("\002002\n008:4670000001\n016:6869\n\003\002005\n\003");
    // The second argument tells whether the batch is accepted. With 0 both replies carry 10, but
    // the frames are still read up to 005, so they are not taken for new requests.
    xlp_process_batch(session->cc, 0);
    EXPECT_EQ(reply(), std::make_pair(104, 10));
    EXPECT_EQ(reply(), std::make_pair(105, 10));
    EXPECT_TRUE(zektest::take_queued(out1).empty());
}

/* Until the session logged in, every frame it reads is small, the second
 * as the first: a big one ends the session before it is read whole. */
TEST_F(XlpSessionTest, FramesBeforeTheLogInAreSmall)
{
    // The value alone is 8000 bytes, enough to pass the limit that holds before the log-in but not
    // the one after it.
    const std::string big = "\002002\n016:" + std::string(8000, 'A') + "\n\003";
    const struct {
        const char* label;
        thread_state_t state;
        int result;
    } cases[] = {
        {"not logged in", ZEKTHREADSTATE_CONNECTED, -2},
        {"logged in", ZEKTHREADSTATE_BOUND, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        disconnect();
        connect();
        // The state is set before the first read, since the size allowed for a frame depends on
        // it.
        cc_setstate(session->cc, c.state);
        write("\002010\n\003" + big);
        xlp_oh_t oh;
        xlp_oh_init(&oh, 4);
        EXPECT_EQ(xlp_read_operation2(session->cc, &oh), 10) << "a small frame first";
        // The set is reused for the second frame, so the options of the first are cleared out.
        xlp_oh_clear(&oh);
        EXPECT_EQ(xlp_read_operation2(session->cc, &oh), c.result);
        xlp_oh_destroy(&oh);
    }
}

/* On a connector with users the gate answers every frame but LOGON as
 * the session would before the log-in. */
TEST(XlpBeforeLogon, RefusedAsTheSessionWould)
{
    // The expected answers have operation 100 plus the request's, with 10 for a denied operation
    // and 6 for one that is unsupported or unknown.
    const struct {
        const char* label;
        std::string frame;
        int used; /* 0: for an instance; 1: its first frame answered; -1: closed after */
        int op, retcode;
    } cases[] = {
        {"LOGON goes to an instance", "\002001\n022:alice\n023:x\n\003", 0, 0, 0},
        {"SENDMESSAGE is denied", "\002002\n008:4711\n\003", 1, 102, 10},
        {"a query is denied", "\002010\n\003", 1, 110, 10},
        {"LOGOFF is not supported", "\002003\n\003", 1, 103, 6},
        {"an unknown operation", "\002099\n\003", 1, 199, 6},
        {"BEGINBATCH goes to an instance, which reads the refused batch", "\002004\n\003", 0, 0, 0},
        {"a line without key closes", "\002002\nabc:1\n\003", -1, 0, 0},
        {"no STX first closes", "x\002010\n\003", -1, 0, 0},
        {"an operation that is no number closes", "\0020x0\n\003", -1, 0, 0},
        {"only the first frame counts", "\002010\n\003\002001\n\003", 1, 110, 10},
    };
    connector_t c = {};
    // A non-null pointer is enough to make this a connector with users, so its own address serves;
    // it is set to null again for the last check.
    c.auh = reinterpret_cast<decltype(c.auh)>(&c);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        vbuf_t answer;
        vbuf_init0(&answer);
        // The length of the first frame, up to and including its ETX, is the unit of the result.
        // For "\002010\n\003" it is 6: answered gives 6 even with a second frame behind it, and
        // left to an instance gives 0. A frame that closes the connection gives the negative
        // length, as -7 when an "x" stands in front.
        int first = static_cast<int>(k.frame.find('\003')) + 1;
        EXPECT_EQ(xlp_before_logon(&c, k.frame.data(), static_cast<int>(k.frame.size()), &answer), k.used * first);
        // Stays empty when no operation is expected, so the comparison below also proves that
        // closing or passing on a frame writes no answer.
        std::string expected;
        if (k.op != 0) {
            vbuf_t frame;
            vbuf_init0(&frame);
            xlp_oh_t oh;
            xlp_oh_init(&oh, 1);
            xlp_option_addint(&oh, XLP_KEY_RETCODE, k.retcode);
            xlp_encode(k.op, &oh, &frame);
            expected.assign(vbuf_notnull(&frame), static_cast<size_t>(vbuf_length(&frame)));
            xlp_oh_destroy(&oh);
            vbuf_freeptr(&frame);
        }
        EXPECT_EQ(std::string(vbuf_notnull(&answer), static_cast<size_t>(vbuf_length(&answer))), expected);
        vbuf_freeptr(&answer);
    }
    c.auh = nullptr;
    const std::string query = "\002010\n\003";
    // The answer buffer may be null here because nothing is written for a connector without users.
    EXPECT_EQ(xlp_before_logon(&c, query.data(), static_cast<int>(query.size()), nullptr), 0)
        << "a connector without users serves it";
}

}  // namespace
