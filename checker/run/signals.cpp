#include "run/signals.h"

#include "run/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>
#include <utility>

namespace {

// What the handler and the waits share.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
volatile std::sig_atomic_t noted = 0;
volatile std::sig_atomic_t wake_write = -1;
volatile std::sig_atomic_t outside_only = 0;
int wake_read = -1;
sigset_t mask_before;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

extern "C" void note(int signal, siginfo_t *info, void * /*context*/)
{
    // Sent from outside this pid namespace, the sender has no pid here. A program inside
    // can neither hide its pid from kill() nor queue a signal that claims to be a kill()'s
    // or the kernel's (rt_sigqueueinfo wants a negative si_code from it), so this holds.
    if (outside_only != 0 && (info->si_pid != 0 || (info->si_code != SI_USER && info->si_code != SI_KERNEL)))
        return;
    if (noted == 0)
        noted = signal;
    const int saved = errno;
    // The pipe is non-blocking; full, it is readable already.
    if (wake_write >= 0) {
        [[maybe_unused]] const ssize_t n = write(wake_write, "", 1);
    }
    errno = saved;
}

sigset_t set_of_stops()
{
    sigset_t set;
    if (sigemptyset(&set) != 0)
        harness_fault("sigemptyset");
    for (const int signal : stop_signals) {
        struct sigaction now {};
        if (sigaction(signal, nullptr, &now) != 0)
            harness_fault("sigaction");
        if (now.sa_handler != SIG_IGN && sigaddset(&set, signal) != 0)
            harness_fault("sigaddset");
    }
    return set;
}

} // namespace

bool is_stop_signal(int signal)
{
    return std::find(std::begin(stop_signals), std::end(stop_signals), signal) != std::end(stop_signals);
}

void note_stop_signals(bool from_outside_only)
{
    outside_only = from_outside_only ? 1 : 0;
    // A forked process makes its own: a signal to it must not wake another.
    PipeEnds wake = make_pipe(O_NONBLOCK);
    const Fd old_read(std::exchange(wake_read, wake.read.release()));
    const Fd old_write(static_cast<int>(wake_write));
    wake_write = wake.write.release();
    struct sigaction noting {};
    noting.sa_sigaction = note;
    noting.sa_flags = SA_RESTART | SA_SIGINFO;
    if (sigemptyset(&noting.sa_mask) != 0)
        harness_fault("sigemptyset");
    for (const int signal : stop_signals) {
        struct sigaction was {};
        if (sigaction(signal, nullptr, &was) != 0)
            harness_fault("sigaction");
        if (was.sa_handler != SIG_IGN && sigaction(signal, &noting, nullptr) != 0)
            harness_fault("sigaction");
    }
}

int noted_stop()
{
    return noted;
}

int stop_wake_fd()
{
    return wake_read;
}

void ignore_sigpipe()
{
    // Once per process; a forked one inherits it.
    static bool ignored = false;
    if (ignored)
        return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (sigemptyset(&ignore.sa_mask) != 0 || sigaction(SIGPIPE, &ignore, nullptr) != 0)
        harness_fault("sigaction");
    ignored = true;
}

sigset_t block_stop_signals()
{
    const sigset_t stops = set_of_stops();
    if (sigprocmask(SIG_BLOCK, &stops, &mask_before) != 0)
        harness_fault("sigprocmask");
    sigset_t waiting = mask_before;
    for (const int signal : stop_signals)
        if (sigdelset(&waiting, signal) != 0)
            harness_fault("sigdelset");
    return waiting;
}

void unblock_stop_signals()
{
    if (sigprocmask(SIG_SETMASK, &mask_before, nullptr) != 0)
        harness_fault("sigprocmask");
}

void note_pending_stop()
{
    sigset_t pending;
    if (noted != 0 || sigpending(&pending) != 0)
        return;
    for (const int signal : stop_signals)
        if (sigismember(&pending, signal) == 1) {
            noted = signal;
            return;
        }
}

void die_by(int signal)
{
    (void)std::fflush(stdout); // what is lost of it is lost: the run is ending either way
    sigset_t only;
    if (sigemptyset(&only) == 0 && sigaddset(&only, signal) == 0 && std::signal(signal, SIG_DFL) != SIG_ERR &&
        sigprocmask(SIG_UNBLOCK, &only, nullptr) == 0)
        (void)raise(signal); // a signal still pending ends the process already at the unblocking
    _exit(128 + signal);     // only where the signal could not be raised
}
