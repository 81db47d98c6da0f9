// The connection state machine: its event table, single steps driven by
// the test, and instances driven by their own threads over loopback with
// the line-protocol test driver (socat peers and plain clients).
#include "connector/csm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "connector/connectorparse.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "connector/sessiontest.h"
#include "daemon/zekdrecord.h"
#include "support/logsink.h"
#include "support/peer.h"
#include "support/testsupport.h"
#include "support/hookclear.h"

namespace {

using namespace std::chrono_literals;
using zektest::Client;
using zektest::FailureLog;
using zektest::LineConnector;
using zektest::Peer;
using zektest::poll_until;

const auto* environment = zektest::add_environment(new zektest::SessionEnvironment);

constexpr int kStatic = 0x200;

struct Snapshot {
    csm_state_t state;
    int flags;
};

Snapshot snapshot(csm_t* csm)
{
    zekcond_lock(csm->cond);
    Snapshot s = {csm->state, csm->flags};
    zekcond_unlock(csm->cond);
    return s;
}

csm_state_t state_of(connectorchild_t* cc) { return snapshot(cc->csm).state; }

bool reaches(connectorchild_t* cc, csm_state_t state, std::chrono::milliseconds limit = 10s)
{
    return poll_until([&] { return state_of(cc) == state; }, limit);
}

class CsmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zektest::clear_framework_hooks();
        zektest::linedriver_install(PROTOCOL_UCP);
        FailureLog::get().clear();
        zektest::linedriver_on_failure = FailureLog::record;
        zektest::linedriver_reset_stats();
        saved_ = csm_tunables;
        csm_tunables.logout_grace_secs = 1;
        csm_tunables.loop_ms = 100;
        csm_tunables.listen_poll_ms = 100;
    }
    void TearDown() override
    {
        zektest::linedriver_on_failure = nullptr;
        csm_tunables = saved_;
        zektest::clear_framework_hooks();
    }
    /* The machine sends through the window: each SUBMIT is a request
     * whose RESP ends its entry. */
    static void use_csm(LineConnector& c)
    {
        zektest::linedriver_setup_windowed(c);
        c->flags3 |= CONNECTOR_FLAGBIT_CSM;
        c->opsmaxoutstanding = 1;
    }
    /* Starts c listening; a client takes its instance with its first
     * bytes. */
    static void take_instance(LineConnector& c, std::unique_ptr<Client>& client, connectorchild_t** cc)
    {
        int port = c.start_incoming();
        ASSERT_GT(port, 0);
        *cc = c.child(0);
        ASSERT_TRUE(reaches(*cc, CSM_STATE_LISTENING));
        client = std::make_unique<Client>(port);
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(client->send("L"));
        ASSERT_TRUE(reaches(*cc, CSM_STATE_CONNECTED_IN));
    }
    static QE* entry(const char* dest)
    {
        QE* qe = qe_create_at2(1000, 0);
        qe_option_add(qe, QE_KEY_DESTADDR, dest);
        qe_option_add(qe, QE_KEY_MESSAGE, "hello");
        return qe;
    }
    /* A socat server on a free loopback port speaking the line protocol,
     * with the given answers to LOGIN and UNBIND (shell commands); SUBMIT
     * is answered with status 0. Its port once it listens, else 0. */
    int line_server(const std::string& login, const std::string& unbind)
    {
        int port = zektest::free_port();
        std::string script = "SYSTEM:'while read v t a; do case $v in LOGIN) " + login +
                             ";; SUBMIT) echo RESP $t 0;; UNBIND) " + unbind + ";; esac; done'";
        server_ = std::make_unique<Peer>(std::vector<std::string>{
            "socat", "-d", "-d", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", script});
        return server_->wait_for("listening on").size() == 1u ? port : 0;
    }
    /* An outgoing CSM connector to the line server on port. */
    static void connect_to(LineConnector& c, int port)
    {
        use_csm(c);
        c.address("127.0.0.1:" + std::to_string(port));
    }

    std::unique_ptr<Peer> server_;

    csm_tunables_t saved_ = {};
    zektest::LogSink sink_{LOG_DEBUG};
};

/* One machine driven step by step by the test on an instance without
 * thread or session. */
struct Machine {
    zektest::Connector c;
    zektest::Instance cc;
    connectorthread_t* ct;
    explicit Machine(int type) : c("machine"), cc(c, 0)
    {
        c->type = type;
        c->instances = 1;
        cc->csm = csm_create(cc->cond);
        ct = connectorthread_create(cc);
    }
    ~Machine() { connectorthread_free(ct); }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    csm_t* csm() const { return cc->csm; }
    void set(csm_state_t state, int flags)
    {
        csm()->state = state;
        csm()->flags = flags;
    }
};

TEST_F(CsmTest, EventsChangeStateAndFlags)
{
    struct Case {
        const char* label;
        csm_state_t state;
        int flags;
        csm_event_t event;
        int status; /* -1: no argument */
        csm_state_t expect_state;
        int expect_flags;
    };
    const Case cases[] = {
        {"accepted login", CSM_STATE_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, 0, CSM_STATE_SET_BOUND, 0},
        {"refused login", CSM_STATE_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, 14, CSM_STATE_DISCONNECTED, 0},
        {"login answer without status", CSM_STATE_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, -1, CSM_STATE_SET_BOUND,
         0},
        {"bind response to a server", CSM_STATE_CONNECTED_IN, 0, CSM_EVENT_GOT_BIND_RESPONSE, 0,
         CSM_STATE_DISCONNECTED, 0},
        {"window full while sending", CSM_STATE_SEND_PDUS, 0, CSM_EVENT_WINDOW_IS_FULL, -1, CSM_STATE_WINDOW_FULL, 0},
        {"window full while idle", CSM_STATE_IDLE, 0, CSM_EVENT_WINDOW_IS_FULL, -1, CSM_STATE_IDLE, 0},
        {"response opens the window", CSM_STATE_WINDOW_FULL, 0, CSM_EVENT_GOT_MSG_RESPONSE, -1, CSM_STATE_SEND_PDUS,
         0},
        {"data to send when active", CSM_STATE_ACTIVE, 0, CSM_EVENT_DATA_TO_SEND, -1, CSM_STATE_SEND_PDUS, 0},
        {"connect fails", CSM_STATE_CONNECTING, 0, CSM_EVENT_READ_FATAL, -1, CSM_STATE_FAILED, 0},
        {"session lost during login", CSM_STATE_BIND_SENT, 0, CSM_EVENT_READ_FATAL, -1, CSM_STATE_DISCONNECTED, 0},
        {"proxy session lost", CSM_STATE_ACTIVE, CSM_FLAG_PROXY, CSM_EVENT_READ_FATAL, -1, CSM_STATE_STOP_PROXY,
         CSM_FLAG_PROXY},
        {"bounce before login only marks", CSM_STATE_CONNECTED_IN, 0, CSM_EVENT_UNBIND, -1, CSM_STATE_CONNECTED_IN,
         CSM_FLAG_UNBIND},
        {"partner gone while listening", CSM_STATE_LISTENING, 0, CSM_EVENT_ALL_PROXIES_GONE, -1, CSM_STATE_LISTENING,
         0},
        {"partner gone while active", CSM_STATE_ACTIVE, 0, CSM_EVENT_ALL_PROXIES_GONE, -1, CSM_STATE_ACTIVE,
         CSM_FLAG_ALL_PROXIES_GONE},
        {"client asks to log in", CSM_STATE_CONNECTED_IN, 0, CSM_EVENT_GOT_BIND_REQUEST, -1, CSM_STATE_BOUND, 0},
        {"client may receive", CSM_STATE_CONNECTED_IN, 0, CSM_EVENT_CAN_RECEIVE, -1, CSM_STATE_CONNECTED_IN,
         CSM_FLAG_ADD_SESSION},
        {"login answered", CSM_STATE_BOUND, 0, CSM_EVENT_BIND_RESPONSE_SENT, -1, CSM_STATE_BOUND,
         CSM_FLAG_BIND_RESPONSE_SENT},
        {"connected", CSM_STATE_CONNECTING, 0, CSM_EVENT_CONNECTED, -1, CSM_STATE_CONNECTED_OUT, 0},
        {"logout sent", CSM_STATE_CLOSING_OUT, 0, CSM_EVENT_UNBIND_SENT, -1, CSM_STATE_UNBIND_SENT, 0},
        {"logout answered", CSM_STATE_UNBIND_SENT, 0, CSM_EVENT_GOT_UNBIND_RESPONSE, -1, CSM_STATE_DISCONNECTED, 0},
        {"peer logs out", CSM_STATE_ACTIVE, 0, CSM_EVENT_GOT_UNBIND_REQUEST, -1, CSM_STATE_STOP_PROXY, 0},
        {"reopened", CSM_STATE_IDLE, 0, CSM_EVENT_OK_TO_CONNECT, -1, CSM_STATE_CONNECTING, 0},
        {"terminate", CSM_STATE_WINDOW_FULL, 0, CSM_EVENT_TERMINATE, -1, CSM_STATE_WINDOW_FULL, CSM_FLAG_TERMINATE},
        {"no state reacts", CSM_STATE_ACTIVE, 0, CSM_EVENT_GOT_FAILED_RESPONSE, -1, CSM_STATE_ACTIVE, 0},
    };
    Machine m(CONNECTOR_TYPE_OUTGOING);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        m.set(k.state, k.flags);
        int status = k.status;
        EXPECT_EQ(csm_handle_event(m.csm(), k.event, k.status >= 0 ? &status : nullptr), 1);
        Snapshot s = snapshot(m.csm());
        EXPECT_EQ(s.state, k.expect_state) << csm_state_name(s.state);
        EXPECT_EQ(s.flags, k.expect_flags);
    }
    EXPECT_EQ(csm_handle_event(nullptr, CSM_EVENT_TERMINATE, nullptr), 0) << "no machine: the caller falls back";
}

TEST_F(CsmTest, DisplayTexts)
{
    Machine m(CONNECTOR_TYPE_OUTGOING);
    EXPECT_STREQ(csm_state_name(CSM_STATE_PROXY_SLAVE_BINDING), "PROXY_SLAVE_BINDING");
    EXPECT_STREQ(csm_state_name(static_cast<csm_state_t>(5)), "unknown");
    EXPECT_STREQ(csm_event_name(CSM_EVENT_CAN_RECEIVE), "CAN_RECEIVE");
    EXPECT_STREQ(csm_event_name(static_cast<csm_event_t>(22)), "unknown");
    m.set(CSM_STATE_IDLE, 0);
    EXPECT_STREQ(csm_flag_name(m.csm()), "-");
    m.set(CSM_STATE_IDLE, CSM_FLAG_TERMINATE | CSM_FLAG_UNBIND | CSM_FLAG_SESSION_OK);
    EXPECT_STREQ(csm_flag_name(m.csm()), "TERMINATE | UNBIND | SESSION_OK");
}

/* Steps without a session: the state at entry decides. */
TEST_F(CsmTest, StepsDecideOnTheEntryState)
{
    struct Case {
        const char* label;
        int type;
        csm_state_t state;
        int flags;
        csm_state_t expect_state;
        int expect_flags;
        int expect_result;
    };
    const int in = CONNECTOR_TYPE_INCOMING;
    const int out = CONNECTOR_TYPE_OUTGOING;
    const Case cases[] = {
        {"an idle instance told to end", out, CSM_STATE_IDLE, CSM_FLAG_TERMINATE, CSM_STATE_TERMINATED,
         CSM_FLAG_TERMINATE, 0},
        {"an active session told to end closes", out, CSM_STATE_ACTIVE, CSM_FLAG_TERMINATE, CSM_STATE_CLOSING_OUT,
         CSM_FLAG_TERMINATE, 1},
        {"a client not logged in is dropped at the end", in, CSM_STATE_CONNECTED_IN, CSM_FLAG_TERMINATE,
         CSM_STATE_DISCONNECTED, CSM_FLAG_TERMINATE, 1},
        {"an idle incoming instance listens", in, CSM_STATE_IDLE, CSM_FLAG_UNBIND, CSM_STATE_LISTENING, 0, 1},
        {"a counted login becomes bound", in, CSM_STATE_BOUND, CSM_FLAG_ADD_SESSION | CSM_FLAG_BIND_RESPONSE_SENT,
         CSM_STATE_SET_BOUND, CSM_FLAG_SESSION_OK, 1},
        {"bound becomes active", out, CSM_STATE_SET_BOUND, 0, CSM_STATE_ACTIVE, 0, 1},
        {"connected goes to its login", out, CSM_STATE_CONNECTED_OUT, 0, CSM_STATE_BIND_OUT,
         CSM_FLAG_RUN_EVENT_LOOP, 1},
        {"a failed connect is idle again", out, CSM_STATE_FAILED, 0, CSM_STATE_IDLE, 0, 1},
        {"a closed session is idle again", out, CSM_STATE_DISCONNECTED, CSM_FLAG_SESSION_OK, CSM_STATE_IDLE, 0, 1},
        {"a proxy session ends", in, CSM_STATE_STOP_PROXY, CSM_FLAG_PROXY, CSM_STATE_DISCONNECTED, CSM_FLAG_PROXY,
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        Machine m(k.type);
        m.set(k.state, k.flags);
        EXPECT_EQ(csm_run(m.csm(), m.ct), k.expect_result);
        Snapshot s = snapshot(m.csm());
        EXPECT_EQ(s.state, k.expect_state) << csm_state_name(s.state);
        EXPECT_EQ(s.flags, k.expect_flags) << csm_flag_name(m.csm());
    }
}

/* The entry an idle instance took to connect for has not been tried when
 * the instance is told to end before the connect: it waits in the
 * connector's queue again, neither failed nor left with the instance. */
TEST_F(CsmTest, AnInstanceEndingBeforeItConnectsQueuesItsEntryAgain)
{
    const int saved_persist = zekd.persistfiles;
    zekd.persistfiles = 0; /* no store: the queue keeps it in memory */
    Machine m(CONNECTOR_TYPE_OUTGOING);
    m.csm()->qe = entry("4711");
    m.set(CSM_STATE_CONNECTING, CSM_FLAG_TERMINATE);
    EXPECT_EQ(csm_run(m.csm(), m.ct), 0);
    EXPECT_EQ(state_of(m.cc), CSM_STATE_TERMINATED);
    EXPECT_EQ(m.csm()->qe, nullptr);
    EXPECT_EQ(connector_queuesize(m.c, 0, 0), 1);
    EXPECT_TRUE(FailureLog::get().seen().empty()) << "nothing failed";
    connector_queues_clear(m.c, 0);
    zekd.persistfiles = saved_persist;
}

std::atomic<int> pdus_written{0};

/* A driver whose transport counts the PDUs it writes. */
constexpr protodriver_t counting_transport()
{
    protodriver_t d = {};
    d.flags = PROTODRIVER_FLAG_TRANSPORT;
    d.write = [](connectorchild_t*, vbuf_t*) {
        pdus_written++;
        return 0;
    };
    return d;
}
constexpr protodriver_t counting_driver = counting_transport();

TEST_F(CsmTest, ResponseToAFullWindowWritesThePendingRequests)
{
    pdus_written = 0;
    Machine m(CONNECTOR_TYPE_OUTGOING);
    m.c->opsmaxoutstanding = 2;
    m.c->protodriver = &counting_driver;
    cc_setstate(m.cc, ZEKTHREADSTATE_BOUND);
    for (int trn = 1; trn <= 2; trn++) {
        oppending_t* sent = oppending_create(OP_FLAG_MESSAGE | OP_FLAG_REQUEST, trn, 0x04, nullptr);
        cc_save_opsent(m.cc, sent, xgetsecs2(nullptr));
        oppending_free(sent);
    }
    for (int trn = 3; trn <= 4; trn++) {
        oppending_t* op = oppending_create(OP_FLAG_MESSAGE | OP_FLAG_REQUEST, trn, 0x04, nullptr);
        vbuf_append(&op->vbuf, "PDU");
        mutex_guard guard(m.cc->pending_messages_lock);
        pbuf_append(m.cc->pending_messages, op);
    }
    m.set(CSM_STATE_SEND_PDUS, 0);
    csm_handle_event(m.csm(), CSM_EVENT_WINDOW_IS_FULL, nullptr);
    ASSERT_EQ(state_of(m.cc), CSM_STATE_WINDOW_FULL);
    csm_run(m.csm(), m.ct);
    EXPECT_EQ(pdus_written, 0) << "nothing is written into a full window";
    EXPECT_EQ(state_of(m.cc), CSM_STATE_WINDOW_FULL);
    for (int trn = 1; trn <= 2; trn++)
        opsent_free(connector_queue_extractopsent(m.cc, trn, 1));
    csm_handle_event(m.csm(), CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
    ASSERT_EQ(state_of(m.cc), CSM_STATE_SEND_PDUS);
    csm_run(m.csm(), m.ct);
    EXPECT_EQ(pdus_written, 2);
    EXPECT_EQ(cc_opssent_count(m.cc), 2);
    csm_run(m.csm(), m.ct);
    EXPECT_EQ(state_of(m.cc), CSM_STATE_ACTIVE) << "nothing left to write";
    cc_window_clear(m.cc);
}

/* The reader may take the answer that opens the window between the send
 * path's look at the window and its posting that the window is full: the
 * answer's event then found the machine still sending and changed
 * nothing, and the full window's posting comes last. The next step still
 * writes what waits, on either side of a session. */
TEST_F(CsmTest, AnAnswerBeforeTheFullWindowIsPostedStillLetsThePendingRequestOut)
{
    for (int type : {CONNECTOR_TYPE_OUTGOING, CONNECTOR_TYPE_INCOMING}) {
        SCOPED_TRACE(type == CONNECTOR_TYPE_INCOMING ? "incoming" : "outgoing");
        pdus_written = 0;
        Machine m(type);
        m.c->opsmaxoutstanding = 1;
        m.c->protodriver = &counting_driver;
        cc_setstate(m.cc, ZEKTHREADSTATE_BOUND);
        oppending_t* answered = oppending_create(OP_FLAG_MESSAGE | OP_FLAG_REQUEST, 1, 0x04, nullptr);
        cc_save_opsent(m.cc, answered, xgetsecs2(nullptr));
        oppending_free(answered);
        oppending_t* op = oppending_create(OP_FLAG_MESSAGE | OP_FLAG_REQUEST, 2, 0x04, nullptr);
        vbuf_append(&op->vbuf, "PDU");
        m.set(CSM_STATE_ACTIVE, 0);
        ASSERT_TRUE(ct_window_is_full(m.ct)) << "the send path finds the window full";
        opsent_free(connector_queue_extractopsent(m.cc, 1, 1));
        csm_handle_event(m.csm(), CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
        cc_add_pending(m.cc, op, CSM_EVENT_WINDOW_IS_FULL);
        ASSERT_EQ(state_of(m.cc), CSM_STATE_WINDOW_FULL);
        for (int step = 0; step < 3 && pdus_written == 0; step++)
            csm_run(m.csm(), m.ct);
        EXPECT_EQ(pdus_written, 1) << csm_state_name(state_of(m.cc));
        cc_window_clear(m.cc);
    }
}

std::atomic<int> last_reads{0};

/* A driver that keeps its one request itself: nothing in the window, and
 * a read that finds nothing. */
constexpr protodriver_t own_request_driver()
{
    protodriver_t d = {};
    d.func_readoperation = [](connectorthread_t*, deadline_t*) {
        last_reads++;
        return -1;
    };
    return d;
}
constexpr protodriver_t own_request = own_request_driver();

/* A full window holding no request the framework tracks has no expiry to
 * end it: once nothing was read for IDLETIMEOUT the driver reads a last
 * time and the session ends. A tracked request is left to its expiry. */
TEST_F(CsmTest, FullWindowWithoutATrackedRequestEndsAfterIdleTimeout)
{
    struct Case {
        const char* label;
        int idle_secs;
        bool tracked;
        csm_state_t expect;
        int reads;
    };
    const Case cases[] = {
        {"silent past IDLETIMEOUT", 10, false, CSM_STATE_DISCONNECTED, 1},
        {"within IDLETIMEOUT", 1, false, CSM_STATE_WINDOW_FULL, 0},
        {"a tracked request waits for its expiry", 10, true, CSM_STATE_WINDOW_FULL, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        last_reads = 0;
        Machine m(CONNECTOR_TYPE_OUTGOING);
        m.c->protodriver = &own_request;
        m.c->idletimeout = 5;
        ZEK_RELAXED_STORE(m.cc->lastop, xgetsecs2(nullptr) - k.idle_secs);
        oppending_t* op = oppending_create(OP_FLAG_MESSAGE | OP_FLAG_REQUEST, 1, 0x04, nullptr);
        if (k.tracked)
            cc_save_opsent(m.cc, op, xgetsecs2(nullptr));
        m.set(CSM_STATE_WINDOW_FULL, 0);
        csm_run(m.csm(), m.ct);
        EXPECT_EQ(state_of(m.cc), k.expect) << csm_state_name(state_of(m.cc));
        EXPECT_EQ(last_reads, k.reads);
        cc_window_clear(m.cc);
        oppending_free(op);
    }
}

/* A BOUND step whose login answer is not written yet waits instead of
 * spinning. */
TEST_F(CsmTest, BoundWithoutTheAnswerTakesBoundedSteps)
{
    csm_tunables.loop_ms = 50;
    Machine m(CONNECTOR_TYPE_INCOMING);
    m.set(CSM_STATE_BOUND, 0);
    int steps = 0;
    auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end && steps < 1000) {
        csm_run(m.csm(), m.ct);
        steps++;
    }
    EXPECT_LE(steps, 12) << "about one step per loop time";
    EXPECT_EQ(state_of(m.cc), CSM_STATE_BOUND);
    csm_handle_event(m.csm(), CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    csm_run(m.csm(), m.ct);
    EXPECT_EQ(state_of(m.cc), CSM_STATE_SET_BOUND);
}

/* Posting never blocks: a machine whose loop does not drain its pipe
 * still takes every event at once. The pipe is shrunk to its least size,
 * so that a few thousand posts fill it: with the default size it took a
 * hundred thousand, each writing its debug line, which kept a loaded
 * machine busy for minutes. */
TEST_F(CsmTest, PostingToAMachineNotDrainingItsPipeNeverBlocks)
{
    Machine m(CONNECTOR_TYPE_OUTGOING);
    m.set(CSM_STATE_IDLE, CSM_FLAG_RUN_EVENT_LOOP);
    int capacity = fcntl(m.csm()->selfpipe[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    std::atomic<bool> done{false};
    std::thread poster([&] {
        for (int i = 0; i < 3 * capacity; i++)
            csm_handle_event(m.csm(), i % 2 == 0 ? CSM_EVENT_DATA_TO_SEND : CSM_EVENT_ENTRY_IN_QUEUE, nullptr);
        done = true;
    });
    // The bound only catches a poster stuck for good.
    bool returned = poll_until([&] { return done.load(); }, 60s);
    EXPECT_TRUE(returned) << "a full self-pipe blocked the posting thread";
    if (!returned) {
        // The stuck poster still uses the machine: end here rather than
        // let it outlive it.
        std::fflush(stdout);
        std::_Exit(1);
    }
    poster.join();
}

/* In a process that may open no more descriptors: 0 when no machine was
 * made. */
void create_without_descriptors()
{
    int lowest = dup(0);
    close(lowest);
    struct rlimit limit = {static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    setrlimit(RLIMIT_NOFILE, &limit);
    csm_t* csm = csm_create(zekcond_create());
    _exit(csm == nullptr ? 0 : 1);
}

TEST_F(CsmTest, WithoutASelfPipeThereIsNoMachine)
{
    EXPECT_EXIT(create_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

/* An idle outgoing instance connects when an entry arrives, logs in and
 * sends it; the answer comes back as a message response. */
TEST_F(CsmTest, IdleOutgoingInstanceConnectsForAnEntry)
{
    int port = line_server("echo OK", "echo BYE");
    ASSERT_GT(port, 0);
    LineConnector c("csm-out", CONNECTOR_TYPE_OUTGOING, 1);
    connect_to(c, port);
    ASSERT_EQ(c.start_outgoing(), 0);
    connectorchild_t* cc = c.child(0);
    ASSERT_NE(cc->csm, nullptr);
    ASSERT_TRUE(reaches(cc, CSM_STATE_IDLE));
    EXPECT_EQ(zektest::linedriver_stats.logins.load(), 0) << "no work, no session";
    ASSERT_EQ(connector_add_to_list(c.child(0), entry("4711"), nullptr, 0), 0);
    ASSERT_TRUE(poll_until([] { return zektest::linedriver_stats.responses.load() == 1; }));
    EXPECT_EQ(zektest::linedriver_stats.logins.load(), 1);
    EXPECT_TRUE(reaches(cc, CSM_STATE_ACTIVE));
    EXPECT_EQ(cc_getstate(cc), ZEKTHREADSTATE_BOUND);
    EXPECT_TRUE(FailureLog::get().seen().empty());
}

/* A refused login closes the session; the entry that made the instance
 * connect fails with -2 and the instance is idle again. */
TEST_F(CsmTest, RefusedLoginFailsTheEntryAndGoesIdle)
{
    int port = line_server("echo ERR 5", "echo BYE");
    ASSERT_GT(port, 0);
    LineConnector c("csm-refused", CONNECTOR_TYPE_OUTGOING, 1);
    connect_to(c, port);
    ASSERT_EQ(c.start_outgoing(), 0);
    connectorchild_t* cc = c.child(0);
    ASSERT_EQ(connector_add_to_list(c.child(0), entry("4711"), nullptr, 0), 0);
    ASSERT_TRUE(poll_until([] { return !FailureLog::get().seen().empty(); }));
    auto seen = FailureLog::get().seen();
    std::string listed;
    for (const auto& f : seen)
        listed += " (level " + std::to_string(f.level) + ", event " + std::to_string(f.event) + ", status " +
                  std::to_string(f.status) + (f.on_reader ? ", reader)" : ")");
    // The entry stays queued after a failed connect, so on a loaded
    // machine its next try may already have failed too: every failure
    // must be that entry's send failing with -2.
    for (const auto& f : seen) {
        EXPECT_EQ(f.status, -2) << listed;
        EXPECT_EQ(f.event, CONNECTOR_EVENT_SEND) << listed;
    }
    EXPECT_TRUE(reaches(cc, CSM_STATE_IDLE));
    EXPECT_EQ(zektest::linedriver_stats.submits.load() + zektest::linedriver_stats.responses.load(), 0);
}

/* TERMINATE in ACTIVE sends the logout; the session closes on its answer
 * or, from a silent peer, after the grace, and the instance ends. */
TEST_F(CsmTest, TerminateWhileActiveLogsOutAndEnds)
{
    struct Case {
        const char* label;
        const char* unbind;
    };
    const Case cases[] = {{"the peer answers", "echo BYE"}, {"the peer stays silent", "true"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        zektest::linedriver_reset_stats();
        int port = line_server("echo OK", k.unbind);
        ASSERT_GT(port, 0);
        LineConnector c("csm-end", CONNECTOR_TYPE_OUTGOING, 1);
        connect_to(c, port);
        c->flags |= kStatic;
        c->persistent_instances = 1;
        ASSERT_EQ(c.start_outgoing(), 0);
        connectorchild_t* cc = c.child(0);
        ASSERT_TRUE(reaches(cc, CSM_STATE_ACTIVE)) << "a persistent instance connects without work";
        cc_setflags(cc, CC_FLAG_TERMINATE);
        bool ended = poll_until([&] {
            pbuf_t* left = connector_get_children(c);
            int n = pbuf_size(left);
            pbuf_free(left);
            return n == 0;
        });
        EXPECT_TRUE(ended);
        EXPECT_EQ(zektest::linedriver_stats.unbinds.load(), 1) << "the logout was sent once";
        c.stop();
    }
}

/* A bounce of a client that has not logged in yet is kept until the
 * session is ACTIVE, then the session is closed. */
TEST_F(CsmTest, BounceBeforeLoginClosesOnceActive)
{
    LineConnector c("csm-in", CONNECTOR_TYPE_INCOMING, 1);
    use_csm(c);
    std::unique_ptr<Client> client;
    connectorchild_t* cc = nullptr;
    ASSERT_NO_FATAL_FAILURE(take_instance(c, client, &cc));
    cc_bounce(cc);
    ASSERT_TRUE(poll_until([&] { return (snapshot(cc->csm).flags & CSM_FLAG_UNBIND) != 0; }));
    EXPECT_EQ(state_of(cc), CSM_STATE_CONNECTED_IN);
    ASSERT_TRUE(client->send("OGIN user secret\n"));
    EXPECT_EQ(client->read_line(), "OK");
    EXPECT_EQ(client->read_line(), "UNBIND") << "closing starts with the logout";
    bool closed = false;
    client->read_until_closed(&closed);
    EXPECT_TRUE(closed) << "closed after the grace without an answer";
}

/* Without the bind proxy's operations a connector with PROXY serves its
 * clients itself: the session never waits for a partner. */
TEST_F(CsmTest, WithoutTheBindProxyAProxyConnectorServesItsClientsItself)
{
    LineConnector c("csm-proxy", CONNECTOR_TYPE_INCOMING, 1);
    use_csm(c);
    c->proxies = proxy_parse(c, "nowhere");
    ASSERT_NE(c->proxies, nullptr);
    std::unique_ptr<Client> client;
    connectorchild_t* cc = nullptr;
    ASSERT_NO_FATAL_FAILURE(take_instance(c, client, &cc));
    EXPECT_EQ(snapshot(cc->csm).flags & CSM_FLAG_PROXY, 0);
    ASSERT_TRUE(client->send("OGIN user secret\n"));
    EXPECT_EQ(client->read_line(), "OK");
}

/* A client that began and never logs in gives its instance back after
 * IDLETIMEOUT (shorter than the login time-out here); the instance
 * listens again. */
TEST_F(CsmTest, ClientThatNeverLogsInIsClosedAfterIdleTimeout)
{
    LineConnector c("csm-idle", CONNECTOR_TYPE_INCOMING, 1);
    use_csm(c);
    c->idletimeout = 1;
    int port = c.start_incoming();
    ASSERT_GT(port, 0);
    connectorchild_t* cc = c.child(0);
    ASSERT_TRUE(reaches(cc, CSM_STATE_LISTENING));
    Peer silent({"socat", "-d", "-d", "TCP:127.0.0.1:" + std::to_string(port), "SYSTEM:'printf x; sleep 30'"});
    ASSERT_TRUE(reaches(cc, CSM_STATE_CONNECTED_IN));
    EXPECT_NE(silent.wait(10s), -1) << "the server closed the silent client: " << silent.err();
    EXPECT_TRUE(reaches(cc, CSM_STATE_LISTENING));
    EXPECT_EQ(cc_getstate(cc), ZEKTHREADSTATE_IDLE);
}

}  // namespace
