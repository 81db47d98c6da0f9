/*
 * Drives mwait_for_message over a socket pair while a second thread writes the late bytes or
 * closes the line. A case passes when the return code, errno on failure and the bytes left in the
 * buffer after the match are as listed. Sockets, FD and writer are made anew per case, so no
 * buffered bytes carry over to the next.
 */
#include "smsc/mwait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/vbuf.h"

namespace {

TEST(WaitForText, BannersDeadlinesAndClose)
{
    // In the ABAB case the stream is ABAABAB: after ABA the next A breaks the match but starts a
    // new one, which the later bytes complete at offsets 3 to 6.
    struct Case {
        const char* label;
        const char* text;
        std::string first, later; /* written at once, and after a pause */
        bool close_after;
        int rc;
        int error;
        std::string left; /* what stays buffered for the protocol */
    } cases[] = {
        {"text in one piece", "READY", "hello READY\nOK\n", "", false, 0, 0, "\nOK\n"},
        {"text split across writes", "READY", "hello REA", "DY>", false, 0, 0, ">"},
        {"an almost match before the text", "ABAB", "ABAAB", "AB", false, 0, 0, ""},
        {"empty text is there at once", "", "", "", false, 0, 0, ""},
        {"never sent", "READY", "hello", "", false, -1, ETIMEDOUT, ""},
        {"line closed", "READY", "hel", "", true, -1, ECONNRESET, ""},
    };
    vbuf_init_cache();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        IoData* FD = fd_create();
        fd_fb_create(FD, sv[0]);
        ASSERT_EQ(write(sv[1], k.first.data(), k.first.size()), (ssize_t)k.first.size());
        std::thread writer([&] {
            if (!k.later.empty()) {
                usleep(50000);
                ASSERT_EQ(write(sv[1], k.later.data(), k.later.size()), (ssize_t)k.later.size());
            }
            if (k.close_after)
                shutdown(sv[1], SHUT_WR);
        });
        deadline_t deadline;
        deadline_init(5, &deadline);
        // Cleared so that an ETIMEDOUT left by an earlier case cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(mwait_for_message(FD, k.text, &deadline), k.rc);
        // The thread uses k and sv by reference, so it must end before sv[1] is closed below.
        writer.join();
        if (k.rc != 0) {
            EXPECT_EQ(errno, k.error);
        }
        vbuf_t rest;
        vbuf_init0(&rest);
        if (k.rc == 0 && !k.left.empty()) {
            deadline_init(2, &deadline);
            fd_read_until(FD, &rest, static_cast<char>(0x80), static_cast<int>(k.left.size()), &deadline);
            EXPECT_EQ(std::string(vbuf_tostring(&rest)), k.left);
        }
        vbuf_freeptr(&rest);
        BUFF* fb = fd_fb_get_for_close(FD);
        fd_fb_release(FD, fb);
        fd_fb_release(FD, fb);
        fd_free(FD);
        close(sv[1]);
    }
}

}  // namespace
