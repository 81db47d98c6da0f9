/*
 * Exercises the thread registry: creation, lazy joining, stop requests delivered through wake-ups,
 * cancellation as the last resort, and the stop protocol behind thread_stopone. Each test hands
 * its threads a struct on its own stack, the threads report through atomics in it, and the main
 * thread polls those. A test must therefore see a thread finish with the struct, and with any
 * list, condition or descriptor in it, before it frees them or returns. The wait times are global
 * tunables that tests shorten and the fixture restores.
 */
#include "base/threadtype.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/ll.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;

class ThreadRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests create their lists as LISTTYPE_LL, which is registered here. TearDown clears
        // the registrars, so this is repeated for every test.
        list_add_registrar(LISTTYPE_LL, ll_register);
        zekthread_init();
        saved_stop_wait = threadtype_tunables.stop_wait_ms;
        saved_cancel_wait = threadtype_tunables.cancel_wait_ms;
        saved_pause = threadtype_tunables.wait_pause_ms;
    }
    void TearDown() override
    {
        // Shutdown comes first so that it still runs with the wait times the test chose. Several
        // tests have already shut the registry down themselves, so this call also has to cope with
        // an empty one.
        zekthread_shutdown();
        threadtype_tunables.stop_wait_ms = saved_stop_wait;
        threadtype_tunables.cancel_wait_ms = saved_cancel_wait;
        threadtype_tunables.wait_pause_ms = saved_pause;
        list_clear_registrars();
    }
    int saved_stop_wait = 0, saved_cancel_wait = 0, saved_pause = 0;
};

/* What a test thread reports back. */
struct Probe {
    // The wait_on_ functions store this only after registering their wake-up, so a test that sees
    // it non-null knows the thread can be woken.
    std::atomic<zekthread_t*> self{nullptr};
    // Set just before a thread goes on to block, so it does not prove that the blocking call has
    // been entered.
    std::atomic<bool> started{false};
    std::atomic<bool> saw_stop{false};
    // Set shortly before the function returns. The thread itself has not ended yet at that point,
    // which is why checks of the thread count poll as well.
    std::atomic<bool> returned{false};
    // Set by a destructor, so it becomes true on a normal return too; together with a false
    // returned it proves that the thread was cancelled.
    std::atomic<bool> unwound{false};
    // Written before the thread is created and only read by it, so it needs no atomic. With 1 the
    // finished thread is collected by zekthread_joinzombies(), with 0 its record stays.
    int result = 1;
    list_t* list = nullptr;
    zekcond_t* cond = nullptr;
    int fd = -1;
};

// Stores self before returned, so a test that has seen returned may read self. CancelByIdentifier
// depends on that order.
int return_result(void* ptr, zekthread_t* self)
{
    auto* p = static_cast<Probe*>(ptr);
    p->self = self;
    p->returned = true;
    return p->result;
}

TEST_F(ThreadRegistry, FinishedThreadsAreJoinedLazily)
{
    Probe joined, kept;
    kept.result = 0;
    ASSERT_EQ(zekthread_create(return_result, &joined), 0);
    ASSERT_EQ(zekthread_create(return_result, &kept), 0);
    ASSERT_TRUE(zektest::poll_until([&] { return joined.returned && kept.returned; }));
    // Joining is retried because returned becomes true a little before the thread has really
    // ended; a single pass could come too early.
    EXPECT_TRUE(zektest::poll_until([] {
        zekthread_joinzombies();
        return zekthread_count() == 1;
    })) << "the thread that returned 1 is joined, the one that returned 0 stays";
    // One more pass must not collect the kept record either.
    zekthread_joinzombies();
    EXPECT_EQ(zekthread_count(), 1);
    EXPECT_EQ(zekthread_self(), nullptr) << "the main thread has no record";
}

TEST_F(ThreadRegistry, ThreadSeesItsOwnRecord)
{
    // done is stored after same, so once the poll sees done the result in same is final.
    struct Seen {
        std::atomic<bool> same{false}, done{false};
    } seen;
    ASSERT_EQ(zekthread_create(
                  [](void* ptr, zekthread_t* self) {
                      auto* s = static_cast<Seen*>(ptr);
                      s->same = zekthread_self() == self && self->ptr == ptr && self->thread &&
                                pthread_equal(*self->thread, pthread_self());
                      s->done = true;
                      return 1;
                  },
                  &seen),
              0);
    ASSERT_TRUE(zektest::poll_until([&] { return seen.done.load(); }));
    EXPECT_TRUE(seen.same);
}

/* A worker that waits for work the way the server's workers do and ends
 * when asked to stop. */
int wait_on_list(void* ptr, zekthread_t* self)
{
    auto* p = static_cast<Probe*>(ptr);
    // Registering before publishing self closes the gap in which a test could ask for a stop that
    // has no list to wake.
    zekthread_set_wakeup(self, zekthread_wake_list, p->list);
    p->self = self;
    // The flag is tested again after each return from the wait, so a return without a stop request
    // just goes round once more.
    while (!zekthread_stop_requested(self))
        list_timedwait(p->list, 0);
    // The wake-up is withdrawn before returned is set, because a test may destroy the list as soon
    // as it sees returned.
    zekthread_set_wakeup(self, nullptr, nullptr);
    p->saw_stop = true;
    p->returned = true;
    return 1;
}

int wait_on_cond(void* ptr, zekthread_t* self)
{
    auto* p = static_cast<Probe*>(ptr);
    zekthread_set_wakeup(self, zekthread_wake_cond, p->cond);
    p->self = self;
    // Holding the lock from the test of the flag until the wait leaves no gap in which a waker
    // taking the same lock could signal unnoticed.
    zekcond_lock(p->cond);
    while (!zekthread_stop_requested(self))
        zekcond_wait(p->cond, 0);
    zekcond_unlock(p->cond);
    zekthread_set_wakeup(self, nullptr, nullptr);
    p->saw_stop = true;
    p->returned = true;
    return 1;
}

int wait_on_socket(void* ptr, zekthread_t* self)
{
    auto* p = static_cast<Probe*>(ptr);
    // The wake-up gets the address of the descriptor and not its value, so the Probe has to live
    // as long as the registration.
    zekthread_set_wakeup(self, zekthread_wake_fd, &p->fd);
    p->self = self;
    char byte;
    while (!zekthread_stop_requested(self) && recv(p->fd, &byte, 1, 0) > 0) {
    }
    zekthread_set_wakeup(self, nullptr, nullptr);
    // Unlike the list and condition loops, this one also ends when recv() returns 0 or fails, so
    // the flag is read again instead of being taken as set.
    p->saw_stop = zekthread_stop_requested(self) != 0;
    p->returned = true;
    return 1;
}

TEST_F(ThreadRegistry, ShutdownStopsWorkersThroughTheirWakeUps)
{
    /* Nothing may need the cancellation: a worker that did not stop would
     * make the shutdown report it and the check below fail. */
    threadtype_tunables.cancel_wait_ms = 0;
    Probe on_list, on_cond, on_socket;
    on_list.list = list_create_fast(LISTTYPE_LL, nullptr);
    on_cond.cond = zekcond_create();
    // The far end sv[1] stays open and silent, so recv() on sv[0] has nothing to return until the
    // wake-up interferes.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    on_socket.fd = sv[0];
    struct Case {
        const char* label;
        zekthread_func_t func;
        Probe* probe;
    } cases[] = {
        {"list", wait_on_list, &on_list},
        {"condition", wait_on_cond, &on_cond},
        {"descriptor", wait_on_socket, &on_socket},
    };
    for (const auto& c : cases)
        ASSERT_EQ(zekthread_create(c.func, c.probe), 0) << c.label;
    // Shutdown starts only after all three workers have registered their wake-ups, so the test
    // covers waking and not just a flag found set at the start.
    for (const auto& c : cases)
        ASSERT_TRUE(zektest::poll_until([&] { return c.probe->self.load() != nullptr; })) << c.label;
    EXPECT_EQ(zekthread_count(), 3);
    zekthread_shutdown();
    // There is no polling here: shutdown itself has to have waited for the workers. That is also
    // what makes it right to free the list and the condition below.
    for (const auto& c : cases) {
        EXPECT_TRUE(c.probe->saw_stop) << c.label;
        EXPECT_TRUE(c.probe->returned) << c.label;
    }
    EXPECT_EQ(zekthread_count(), 0);
    list_destroy(on_list.list);
    zekcond_free(on_cond.cond);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(ThreadRegistry, CancelAsksOneThreadToStop)
{
    Probe a, b;
    a.list = list_create_fast(LISTTYPE_LL, nullptr);
    b.list = list_create_fast(LISTTYPE_LL, nullptr);
    ASSERT_EQ(zekthread_create(wait_on_list, &a), 0);
    ASSERT_EQ(zekthread_create(wait_on_list, &b), 0);
    ASSERT_TRUE(zektest::poll_until([&] { return a.self.load() && b.self.load(); }));
    zekthread_cancel(a.self, nullptr);
    ASSERT_TRUE(zektest::poll_until([&] { return a.returned.load(); }));
    EXPECT_FALSE(b.returned);
    // The cancel call only asks; the record goes when a joining pass collects the thread, which
    // returned 1. The count drops from 2 to 1, leaving b.
    EXPECT_TRUE(zektest::poll_until([] {
        zekthread_joinzombies();
        return zekthread_count() == 1;
    }));
    // The stop that b sees may come from this call or from the shutdown; the check below does not
    // tell them apart.
    zekthread_cancel(nullptr, nullptr);
    zekthread_shutdown();
    EXPECT_TRUE(b.saw_stop);
    list_destroy(a.list);
    list_destroy(b.list);
}

TEST_F(ThreadRegistry, WakeUpSetAfterTheStopRequestWakesAtOnce)
{
    Probe p;
    p.list = list_create_fast(LISTTYPE_LL, nullptr);
    std::atomic<bool> go{false};
    struct Arg {
        Probe* p;
        std::atomic<bool>* go;
    } arg{&p, &go};
    ASSERT_EQ(zekthread_create(
                  [](void* ptr, zekthread_t* self) {
                      auto* a = static_cast<Arg*>(ptr);
                      // Publishes self without any wake-up and then spins, so the stop request
                      // reaches a thread that has nothing registered. After go is set,
                      // wait_on_list registers the list and finds the flag already set before its
                      // first wait.
                      a->p->self = self;
                      while (!a->go->load())
                          std::this_thread::yield();
                      return wait_on_list(a->p, self);
                  },
                  &arg),
              0);
    ASSERT_TRUE(zektest::poll_until([&] { return p.self.load() != nullptr; }));
    zekthread_cancel(p.self, nullptr);
    go = true;
    ASSERT_TRUE(zektest::poll_until([&] { return p.returned.load(); }));
    list_destroy(p.list);
}

/* The last resort: a thread that ignores the stop request but waits where
 * it allows cancellation is cancelled, and its C++ frames are unwound. */
TEST_F(ThreadRegistry, ShutdownCancelsAThreadStuckWhereCancellationIsAllowed)
{
    // The first wait is short because the thread never looks at the stop flag. The second is long
    // so that even a slow machine finishes the unwinding before shutdown gives up; it does not
    // normally last that long.
    threadtype_tunables.stop_wait_ms = 20;
    threadtype_tunables.cancel_wait_ms = 10000;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    Probe p;
    p.fd = pipefd[0];
    ASSERT_EQ(zekthread_create(
                  [](void* ptr, zekthread_t*) {
                      auto* probe = static_cast<Probe*>(ptr);
                      struct Unwind {
                          Probe* probe;
                          ~Unwind() { probe->unwound = true; }
                      } guard{probe};
                      // Set before cancellation is allowed, so shutdown may begin before the
                      // thread reaches read(). A cancellation sent early stays pending until the
                      // thread allows it and reaches a cancellation point.
                      probe->started = true;
                      char byte;
                      // Cancellation is open only around read(). Nothing is ever written to the
                      // pipe, so the call cannot end by itself.
                      zekthread_cancellable(1);
                      ssize_t n = read(probe->fd, &byte, 1);
                      zekthread_cancellable(0);
                      probe->returned = true;
                      return n > 0 ? 1 : 2;
                  },
                  &p),
              0);
    ASSERT_TRUE(zektest::poll_until([&] { return p.started.load(); }));
    zekthread_shutdown();
    EXPECT_TRUE(p.unwound);
    EXPECT_FALSE(p.returned);
    close(pipefd[0]);
    close(pipefd[1]);
}

/* A thread that neither stops nor allows cancellation is left running; it
 * releases its record (and the registry) when it finally ends. */
TEST_F(ThreadRegistry, ShutdownLeavesAStuckThreadBehind)
{
    // Both waits are bound to run out here, so they are kept short.
    threadtype_tunables.stop_wait_ms = 20;
    threadtype_tunables.cancel_wait_ms = 20;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    Probe p;
    p.fd = pipefd[0];
    ASSERT_EQ(zekthread_create(
                  [](void* ptr, zekthread_t* self) {
                      auto* probe = static_cast<Probe*>(ptr);
                      probe->started = true;
                      char byte;
                      ssize_t n = read(probe->fd, &byte, 1);
                      // This runs after zekthread_shutdown() has returned, so the record behind
                      // self must outlive the shutdown for as long as the thread runs.
                      probe->saw_stop = zekthread_stop_requested(self) != 0;
                      probe->returned = true;
                      return n > 0 ? 1 : 2;
                  },
                  &p),
              0);
    ASSERT_TRUE(zektest::poll_until([&] { return p.started.load(); }));
    zekthread_shutdown();
    EXPECT_FALSE(p.returned);
    // The count is 0 although the thread is still blocked in read(): it no longer belongs to the
    // current table.
    EXPECT_EQ(zekthread_count(), 0);
    // One byte lets read() return 1 and the thread finish. The pipe and the Probe are needed until
    // returned is seen.
    ASSERT_EQ(write(pipefd[1], "x", 1), 1);
    ASSERT_TRUE(zektest::poll_until([&] { return p.returned.load(); }));
    EXPECT_TRUE(p.saw_stop);
    close(pipefd[0]);
    close(pipefd[1]);
    /* A fresh registry works while the old one waits for its last thread. */
    zekthread_init();
    Probe q;
    ASSERT_EQ(zekthread_create(return_result, &q), 0);
    ASSERT_TRUE(zektest::poll_until([&] { return q.returned.load(); }));
}

TEST_F(ThreadRegistry, CancelByIdentifier)
{
    Probe running, ended;
    running.list = list_create_fast(LISTTYPE_LL, nullptr);
    // A result of 0 keeps the ended thread's record in the table, so the pointer in self is still
    // good when its identifier is read below.
    ended.result = 0;
    ASSERT_EQ(zekthread_create(wait_on_list, &running), 0);
    ASSERT_EQ(zekthread_create(return_result, &ended), 0);
    ASSERT_TRUE(zektest::poll_until([&] { return running.self.load() && ended.returned.load(); }));
    EXPECT_EQ(zekthread_count(), 2);

    // The count goes from 2 to 1 without polling, so the ended thread is collected within the
    // call.
    EXPECT_EQ(zekthread_cancelpthread(*ended.self.load()->thread), 0);
    EXPECT_EQ(zekthread_count(), 1) << "the ended thread was joined and its record freed";
    EXPECT_EQ(zekthread_cancelpthread(*running.self.load()->thread), 0);
    EXPECT_EQ(zekthread_count(), 0) << "the running thread left the table";
    // The running thread has left the table, so the shutdown below no longer waits for it. The
    // test has to see it finish before the list is destroyed.
    ASSERT_TRUE(zektest::poll_until([&] { return running.returned.load(); }));
    EXPECT_TRUE(running.saw_stop);
    // The main thread has no record, so its identifier is not found.
    EXPECT_EQ(zekthread_cancelpthread(pthread_self()), ESRCH);
    zekthread_shutdown();
    list_destroy(running.list);
}

// Each call accepts a null record. No stop counts as requested for it, so a loop on that test
// would keep running.
TEST_F(ThreadRegistry, NullRecords)
{
    zekthread_join(nullptr);
    zekthread_cancel(nullptr, nullptr);
    EXPECT_EQ(zekthread_stop_requested(nullptr), 0);
    zekthread_set_wakeup(nullptr, zekthread_wake_list, nullptr);
}

/* Threads that start threads while others finish: every record is joined
 * and freed, none twice. */
TEST_F(ThreadRegistry, ManyCreatorsAtOnce)
{
    // Six creators with 40 leaves each make 240 leaves, 246 threads in all.
    constexpr int kCreators = 6, kEach = 40;
    std::atomic<int> ran{0};
    struct Shared {
        std::atomic<int>* ran;
    } shared{&ran};
    auto leaf = [](void* ptr, zekthread_t*) {
        static_cast<Shared*>(ptr)->ran->fetch_add(1);
        return 1;
    };
    // Static, so that the creator lambda below can name it without a capture; a lambda with
    // captures would not convert to zekthread_func_t.
    static zekthread_func_t leaf_func = leaf;
    for (int c = 0; c < kCreators; c++) {
        ASSERT_EQ(zekthread_create(
                      [](void* ptr, zekthread_t*) {
                          for (int i = 0; i < kEach; i++)
                              EXPECT_EQ(zekthread_create(leaf_func, ptr), 0);
                          return 1;
                      },
                      &shared),
                  0);
    }
    // At 240 every leaf has run its body, but threads may still be ending, hence the second poll
    // until the count is 0.
    ASSERT_TRUE(zektest::poll_until([&] { return ran.load() == kCreators * kEach; }));
    EXPECT_TRUE(zektest::poll_until([] {
        zekthread_joinzombies();
        return zekthread_count() == 0;
    }));
}

// The state is shared with thread_stopone() and guarded by lock; saw_stop is atomic because the
// test polls it without the lock.
struct Worker {
    mutex_t* lock;
    thread_state_t state = ZEKTHREADSTATE_IDLE;
    list_t* list;
    bool reports_dead;
    std::atomic<bool> saw_stop{false};
};

int stop_protocol_worker(void* ptr, zekthread_t*)
{
    auto* w = static_cast<Worker*>(ptr);
    for (;;) {
        bool stop;
        {
            // The stop flag is read and the DEAD state written under one hold of the lock, so no
            // one sees a state in between. The wait on the list is outside it, leaving the lock
            // free for the stopping side.
            mutex_guard guard(w->lock);
            stop = w->state & ZEKTHREADSTATE_STOP;
            if (stop && w->reports_dead)
                w->state = ZEKTHREADSTATE_DEAD;
        }
        if (stop) {
            w->saw_stop = true;
            return 1;
        }
        list_timedwait(w->list, 0);
    }
}

TEST_F(ThreadRegistry, StopOneWaitsForTheWorkerToReportDead)
{
    threadtype_tunables.wait_pause_ms = 1;
    // With false the worker ends without ever reporting DEAD, and thread_stopone() still has to
    // return.
    for (bool reports_dead : {true, false}) {
        Worker w;
        w.lock = mutex_create2();
        w.list = list_create_fast(LISTTYPE_LL, nullptr);
        w.reports_dead = reports_dead;
        ASSERT_EQ(zekthread_create(stop_protocol_worker, &w), 0);
        thread_stopone(w.lock, &w.state, w.list);
        ASSERT_TRUE(zektest::poll_until([&] { return w.saw_stop.load(); }));
        {
            mutex_guard guard(w.lock);
            // DEAD replaces the whole state, so the STOP bit is gone; without the report the state
            // stays IDLE with STOP added. The bitwise or binds tighter than the conditional, so it
            // belongs to the second branch alone.
            EXPECT_EQ(w.state, reports_dead ? ZEKTHREADSTATE_DEAD : ZEKTHREADSTATE_IDLE | ZEKTHREADSTATE_STOP)
                << reports_dead;
        }
        // The worker must be joined before its list and lock are destroyed and before w goes out
        // of scope at the end of the round.
        ASSERT_TRUE(zektest::poll_until([] {
            zekthread_joinzombies();
            return zekthread_count() == 0;
        }));
        list_destroy(w.list);
        mutex_destroy(w.lock);
    }
}

/* The platform refuses a thread whose default stack cannot be mapped: run
 * in a child process whose stack limit makes that so. */
TEST_F(ThreadRegistry, RefusedStartLeavesTheTableAlone)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer cannot run under a huge stack limit";
#endif
    // The child process runs this same test and takes this branch. It returns before the part that
    // starts a child, so there is no recursion.
    if (getenv("ZEK_TEST_HUGE_STACK")) {
        Probe p;
        ASSERT_EQ(zekthread_create(wait_on_list, &p), -1);
        EXPECT_EQ(zekthread_count(), 0);
        return;
    }
    std::string exe(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
    ASSERT_GT(n, 0);
    // readlink() writes no terminator; its result gives the length to cut the buffer to.
    exe.resize(static_cast<size_t>(n));
    // The shell gets the program path as $0. The limit counts units of 1024 bytes, so 4294967296
    // is 4 TiB, and it is set before exec because glibc takes the default thread stack size from
    // it at program start. If the limit cannot be raised, the program does not run and the status
    // is not 0.
    auto r = zektest::run_program(
        {"/bin/sh", "-c", "ulimit -s 4294967296 && exec \"$0\" --gtest_filter=ThreadRegistry.RefusedStartLeavesTheTableAlone",
         exe},
        {{"ZEK_TEST_HUGE_STACK", "1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The status alone is not enough: a filter that matched no test would also exit with 0.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
