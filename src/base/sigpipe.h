/* Writing to a connection whose peer went away raises SIGPIPE, which ends
 * the process unless something ignores it. Plain sockets avoid it with
 * MSG_NOSIGNAL; writes that the system cannot make that way (OpenSSL's
 * own socket writes, pipes) run inside a SigpipeGuard instead: the signal
 * is held back for the calling thread during the write and a SIGPIPE that
 * the write raised is taken away, so the write just fails with EPIPE.
 * C++ only, for the modules of this library.
 */
#ifndef ZEK_BASE_SIGPIPE_H
#define ZEK_BASE_SIGPIPE_H

#ifdef __cplusplus

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>

class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        /* A SIGPIPE that was already waiting is not ours to take. */
        active_ = !sigismember(&pending, SIGPIPE) && pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    ~SigpipeGuard()
    {
        if (!active_)
            return;
        int saved = errno;
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) {
            struct timespec zero = {0, 0};
            sigtimedwait(&pipe_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_, old_;
    bool active_ = false;
};

#endif

#endif
