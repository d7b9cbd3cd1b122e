// The ending signals (SIGHUP, SIGINT, SIGTERM) while a file that this run
// made under its name waits for the first read of the old file: held back,
// and let in only during a wait for input, so that one that comes takes
// the file away and then ends the run as it would have.
#include "endings_posix.hpp"

#include <sys/select.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

namespace
{

// The ending signals, which end a run by default.
constexpr int endingSignals[] = {SIGHUP, SIGINT, SIGTERM};
constexpr std::size_t endingCount = sizeof endingSignals / sizeof endingSignals[0];

sigset_t endingSet(unsigned bits = ~0u)
{
    sigset_t set;
    sigemptyset(&set);
    for (std::size_t i = 0; i < endingCount; i++) {
        if (((bits >> i) & 1u) != 0)
            sigaddset(&set, endingSignals[i]);
    }
    return set;
}

// Does nothing: installed with SA_RESETHAND, it leaves the signal's action
// the default again, and that tells that the signal came, with no state of
// the tool's own for a handler to write.
void noteEnding(int /*signal*/) {}

// Which of the signals whose action was set to noteEnding came; 0 when none.
int endingThatCame(const bool noted[endingCount])
{
    for (std::size_t i = 0; i < endingCount; i++) {
        struct sigaction now {
        };
        if (noted[i] && sigaction(endingSignals[i], nullptr, &now) == 0 &&
            now.sa_handler == SIG_DFL)
            return endingSignals[i];
    }
    return 0;
}

// Which of the noted signals, let in by mask, is pending; 0 when none. A
// wait that returns ready lets no pending signal in, even one it let in
// while it waited.
int endingPending(const bool noted[endingCount], const sigset_t &mask)
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return 0;
    for (std::size_t i = 0; i < endingCount; i++) {
        if (noted[i] && sigismember(&pending, endingSignals[i]) == 1 &&
            sigismember(&mask, endingSignals[i]) == 0)
            return endingSignals[i];
    }
    return 0;
}

} // namespace

bool holdEndings(unsigned &held)
{
    sigset_t ending = endingSet();
    sigset_t before;
    if (sigprocmask(SIG_BLOCK, &ending, &before) != 0)
        return false;
    held = 0;
    for (std::size_t i = 0; i < endingCount; i++) {
        if (sigismember(&before, endingSignals[i]) == 0)
            held |= 1u << i;
    }
    return true;
}

void releaseEndings(unsigned held)
{
    sigset_t set = endingSet(held);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool endingWaits(unsigned held)
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return true;
    for (std::size_t i = 0; i < endingCount; i++) {
        struct sigaction now {
        };
        if (((held >> i) & 1u) != 0 && sigismember(&pending, endingSignals[i]) == 1 &&
            (sigaction(endingSignals[i], nullptr, &now) != 0 || now.sa_handler == SIG_DFL))
            return true;
    }
    return false;
}

bool waitForInput(int fd, const NewFile &made)
{
    sigset_t ending = endingSet();
    sigset_t before;
    if (fd >= FD_SETSIZE || sigprocmask(SIG_BLOCK, &ending, &before) != 0)
        return false;
    sigset_t during = before;
    for (std::size_t i = 0; i < endingCount; i++) {
        if (((made.held >> i) & 1u) != 0)
            sigdelset(&during, endingSignals[i]);
    }
    struct sigaction kept[endingCount] = {};
    bool noted[endingCount] = {};
    for (std::size_t i = 0; i < endingCount; i++) {
        struct sigaction note {
        };
        note.sa_handler = noteEnding;
        note.sa_flags = static_cast<int>(SA_RESETHAND);
        sigemptyset(&note.sa_mask);
        noted[i] = sigaction(endingSignals[i], nullptr, &kept[i]) == 0 &&
                   kept[i].sa_handler == SIG_DFL &&
                   sigaction(endingSignals[i], &note, nullptr) == 0;
    }
    bool ready = false;
    int came = 0;
    while (!ready && came == 0) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        ready = pselect(fd + 1, &readable, nullptr, nullptr, nullptr, &during) > 0;
        // An interruption that ends nothing, such as a stop and a
        // continue, goes on waiting.
        if (!ready && errno != EINTR)
            break;
        // A signal may come as the input does: it still ends the run.
        came = endingThatCame(noted);
        if (came == 0 && ready)
            came = endingPending(noted, during);
    }
    for (std::size_t i = 0; i < endingCount; i++) {
        if (noted[i])
            sigaction(endingSignals[i], &kept[i], nullptr);
    }
    if (came != 0) {
        removeMadeFile(made);
        // Ends the run as the signal would have, once it is let in again.
        raise(came);
        sigprocmask(SIG_SETMASK, &during, nullptr);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return ready;
}
