#include "daemon/shm.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "daemon/zekd.h"

namespace {

/* Each test uses a key of its own so tests can run side by side with a
 * real server and with each other. */
class ControlSegment : public ::testing::Test {
protected:
    void SetUp() override
    {
        zekd.shmkey = 0x7A000000 | (getpid() & 0xFFFFF);
        shm_tunables.signal_polls = 3;
    }
    void TearDown() override
    {
        if (zekd.shmptr)
            shm_destroy();
        int id = shmget(zekd.shmkey, 0, 0600);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
        zekd.shmptr = nullptr;
        shmid = -1;
    }

    /* Asks a running server for a reload while a thread plays its main
     * loop: each reload or refresh request is handed to act, and then
     * "running" is set. What the command printed; *rc its result. */
    std::string refresh_served(const std::function<void(int)>& act, int* rc)
    {
        zekd.shmptr = shm_create(zekd.shmkey, SHM_SIZE, 1);
        EXPECT_NE(zekd.shmptr, nullptr);
        zekd_status_set(zekd.shmptr, ZEKD_STATUS_RUNNING);
        shm_tunables.signal_polls = 30;
        std::atomic<bool> done{false};
        std::thread server([&] {
            while (!done) {
                int s = zekd_status_get(zekd.shmptr);
                if (s == ZEKD_STATUS_RELOAD || s == ZEKD_STATUS_REFRESH) {
                    act(s);
                    zekd_status_set(zekd.shmptr, ZEKD_STATUS_RUNNING);
                }
                std::this_thread::yield();
            }
        });
        testing::internal::CaptureStdout();
        *rc = zekd_signal_refresh(0);
        std::string out = testing::internal::GetCapturedStdout();
        done = true;
        server.join();
        return out;
    }
};

TEST_F(ControlSegment, SecondServerIsRefused)
{
    zekd.shmptr = shm_create(zekd.shmkey, SHM_SIZE, 1);
    ASSERT_NE(zekd.shmptr, nullptr);
    EXPECT_EQ(zekd_status_get(zekd.shmptr), ZEKD_STATUS_NEW);
    zekd_status_set(zekd.shmptr, ZEKD_STATUS_RUNNING);
    EXPECT_EQ(shm_create(zekd.shmkey, SHM_SIZE, 1), nullptr);

    char* steer = shm_create(zekd.shmkey, SHM_SIZE, 0);
    ASSERT_NE(steer, nullptr);
    EXPECT_EQ(zekd_status_get(steer), ZEKD_STATUS_RUNNING);
    shm_detach(steer);
}

/* A server killed while a stop was pending leaves its segment with the
 * stop byte and nobody attached: the next server starts afresh. */
TEST_F(ControlSegment, ALeftSegmentsPendingStopIsForgotten)
{
    int id = shmget(zekd.shmkey, SHM_SIZE, 0600 | IPC_CREAT);
    ASSERT_GE(id, 0);
    char* left = static_cast<char*>(shmat(id, nullptr, 0));
    ASSERT_NE(left, reinterpret_cast<char*>(-1));
    zekd_status_set(left, ZEKD_STATUS_STOP);
    shmdt(left);

    zekd.shmptr = shm_create(zekd.shmkey, SHM_SIZE, 1);
    ASSERT_NE(zekd.shmptr, nullptr);
    EXPECT_EQ(zekd_status_get(zekd.shmptr), ZEKD_STATUS_NEW);
}

TEST_F(ControlSegment, NullSegmentIsHarmless)
{
    EXPECT_EQ(zekd_status_get(nullptr), 0);
    zekd_status_set(nullptr, ZEKD_STATUS_STOP);
    EXPECT_EQ(shm_detach(nullptr), 0);
}

TEST_F(ControlSegment, StopWithoutServerFailsSayingThereIsNoSegment)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(zekd_signal_stop(), -1);
    char expected[400];
    std::snprintf(expected, sizeof expected,
                  "About to stop zekd server... failed!\nIs server really running? There is no control segment "
                  "with key 0x%08x (SHMKEY).\nA server may still be running: \"ps -C zekd -o pid,args\" shows its "
                  "pid; stop it with \"kill -TERM <pid>\".\n",
                  static_cast<unsigned>(zekd.shmkey));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

/* A server that does not end when asked: the stop fails, saying that
 * the server may still run and which process to send SIGTERM, as the
 * server wrote it into its segment. */
TEST_F(ControlSegment, AStopThatDoesNotEndTheServerNamesItsPid)
{
    zekd.shmptr = shm_create(zekd.shmkey, SHM_SIZE, 1);
    ASSERT_NE(zekd.shmptr, nullptr);
    zekd_status_set(zekd.shmptr, ZEKD_STATUS_RUNNING);
    zekd_pid_set(zekd.shmptr, 4242);
    shm_tunables.signal_polls = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zekd_signal_stop(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" failed!\nServer could not be stopped.\nThe server may still be running (pid 4242): stop it "
                       "with \"kill -TERM 4242\".\n"),
              std::string::npos)
        << out;
}

/* What the server told while it acted on a reload is printed by the
 * command that asked for it, after its confirmation. */
TEST_F(ControlSegment, AReloadPrintsWhatTheServerToldMeanwhile)
{
    const std::string told = "zekd: connector ucp is not started: `PROTOCOL=UPC': Invalid protocol UPC\n";
    int rc = -1;
    std::string out = refresh_served([&](int) { zekd_told_set(zekd.shmptr, told.c_str()); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(out.ends_with(" ok!\nServer refreshed.\n" + told)) << out;

    /* A text longer than the segment is cut to fit and says so. */
    zekd_told_set(zekd.shmptr, std::string(5000, 'x').c_str());
    std::string kept(zekd.shmptr + SHM_TOLD_OFFSET);
    EXPECT_EQ(kept.size(), static_cast<size_t>(SHM_SIZE - SHM_TOLD_OFFSET - 1));
    EXPECT_TRUE(kept.ends_with("... (more in the general log)\n")) << kept;
}

/* A segment that a server left when it ended, with the stop byte it was
 * asked for last: steering says no server runs, and fails at once. */
TEST_F(ControlSegment, SteeringASegmentNobodyHoldsFailsSayingItIsLeftOver)
{
    char* left = shm_create(zekd.shmkey, SHM_SIZE, 1);
    ASSERT_NE(left, nullptr);
    zekd_status_set(left, ZEKD_STATUS_STOP);
    shm_detach(left);
    shm_tunables.signal_polls = 30;
    for (bool stop : {true, false}) {
        testing::internal::CaptureStdout();
        int rc = stop ? zekd_signal_stop() : zekd_signal_refresh(0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, -1) << out;
        EXPECT_NE(out.find(" failed!\nNo server is running: the control segment with key"), std::string::npos) << out;
        EXPECT_NE(out.find("is left from one that ended"), std::string::npos) << out;
        EXPECT_EQ(out.find("being stopped"), std::string::npos) << out;
    }
}

TEST_F(ControlSegment, PendingRequestsRefuseEachOther)
{
    struct Case {
        const char* label;
        int pending;
        bool stop;
        const char* expected;
    } cases[] = {
        {"stop while refreshing", ZEKD_STATUS_REFRESH, true,
         "About to stop zekd server... failed!\nServer is being refreshed!\n"},
        {"stop while reloading", ZEKD_STATUS_RELOAD, true,
         "About to stop zekd server... failed!\nServer is being refreshed!\n"},
        {"stop while stopping", ZEKD_STATUS_STOP, true,
         "About to stop zekd server... failed!\nServer is already being stopped!\n"},
        {"refresh while stopping", ZEKD_STATUS_STOP, false,
         "Sending refresh signal to server... failed!\nServer is being stopped!\n"},
    };
    zekd.shmptr = shm_create(zekd.shmkey, SHM_SIZE, 1);
    ASSERT_NE(zekd.shmptr, nullptr);
    for (const auto& c : cases) {
        zekd_status_set(zekd.shmptr, c.pending);
        testing::internal::CaptureStdout();
        int rc = c.stop ? zekd_signal_stop() : zekd_signal_refresh(1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.label;
        EXPECT_EQ(zekd_status_get(zekd.shmptr), c.pending) << c.label;
        EXPECT_EQ(rc, -1) << c.label;
    }
}

TEST_F(ControlSegment, RefreshConfirmedWhenServerActs)
{
    int seen = 0;
    int rc = -1;
    std::string out = refresh_served([&](int request) { seen = request; }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(seen, ZEKD_STATUS_RELOAD);
    EXPECT_NE(out.find("Server refreshed."), std::string::npos) << out;
}

TEST_F(ControlSegment, RefreshOfAServerThatDoesNotActFails)
{
    // A segment held by a server that never acts on the request.
    zekd.shmptr = shm_create(zekd.shmkey, SHM_SIZE, 1);
    ASSERT_NE(zekd.shmptr, nullptr);
    zekd_status_set(zekd.shmptr, ZEKD_STATUS_RUNNING);
    shm_tunables.signal_polls = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zekd_signal_refresh(1), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" failed!\nServer could not be refreshed."), std::string::npos) << out;
}

}  // namespace
