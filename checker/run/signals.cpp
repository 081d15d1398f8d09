#include "run/signals.h"

#include "run/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// What the handler and the waits share.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
volatile std::sig_atomic_t noted = 0;
volatile std::sig_atomic_t outside_only = 0;
sigset_t stops_through; // the mask a wait lets the stop signals through with
sigset_t all_through;   // and SIGCHLD as well
bool noting = false;
bool dispositions_known = false; // signals_not_at_default's answer still holds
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
}

// Only there to end a wait: SIGCHLD at its default would be dropped, not delivered.
extern "C" void woken(int /*signal*/) {}

void handle(int signal, const struct sigaction &action)
{
    dispositions_known = false;
    if (sigaction(signal, &action, nullptr) != 0)
        harness_fault("sigaction");
}

} // namespace

bool is_stop_signal(int signal)
{
    return std::find(std::begin(stop_signals), std::end(stop_signals), signal) != std::end(stop_signals);
}

void note_stop_signals(bool from_outside_only)
{
    outside_only = from_outside_only ? 1 : 0;
    take_signals();
}

void take_signals()
{
    if (noting)
        return; // a forked process has its parent's handlers and mask
    sigset_t blocked;
    if (sigemptyset(&blocked) != 0 || sigaddset(&blocked, SIGCHLD) != 0)
        harness_fault("sigemptyset");
    struct sigaction noting_action {};
    noting_action.sa_sigaction = note;
    noting_action.sa_flags = SA_RESTART | SA_SIGINFO;
    struct sigaction waking {};
    waking.sa_handler = woken;
    waking.sa_flags = SA_RESTART;
    if (sigemptyset(&noting_action.sa_mask) != 0 || sigemptyset(&waking.sa_mask) != 0)
        harness_fault("sigemptyset");
    for (const int signal : stop_signals) {
        struct sigaction was {};
        if (sigaction(signal, nullptr, &was) != 0)
            harness_fault("sigaction");
        if (was.sa_handler == SIG_IGN)
            continue;
        if (sigaddset(&blocked, signal) != 0)
            harness_fault("sigaddset");
        handle(signal, noting_action);
    }
    handle(SIGCHLD, waking);
    sigset_t before;
    if (sigprocmask(SIG_BLOCK, &blocked, &before) != 0)
        harness_fault("sigprocmask");
    // SIGCHLD stays blocked in a wait for stops alone: taken there, it would be lost to a
    // wait for a child's stop.
    stops_through = before;
    if (sigaddset(&stops_through, SIGCHLD) != 0)
        harness_fault("sigaddset");
    for (const int signal : stop_signals)
        if (sigdelset(&stops_through, signal) != 0)
            harness_fault("sigdelset");
    all_through = stops_through;
    if (sigdelset(&all_through, SIGCHLD) != 0)
        harness_fault("sigdelset");
    noting = true;
}

int wait_for(pollfd *fds, nfds_t count, std::optional<std::chrono::nanoseconds> timeout, bool children)
{
    take_signals();
    timespec left{};
    if (timeout) {
        const auto nanoseconds = std::max(timeout->count(), std::chrono::nanoseconds::rep{0});
        left = {static_cast<time_t>(nanoseconds / 1'000'000'000),
                static_cast<long>(nanoseconds % 1'000'000'000)};
    }
    const int ready = ppoll(fds, count, timeout ? &left : nullptr, children ? &all_through : &stops_through);
    if (ready >= 0)
        return ready;
    if (errno != EINTR)
        harness_fault("poll");
    return 0;
}

int noted_stop()
{
    return noted;
}

int stop_asked()
{
    if (noted == 0 && noting)
        (void)wait_for(nullptr, 0, std::chrono::nanoseconds(0));
    return noted;
}

void ignore_sigpipe()
{
    // Once per process; a forked one inherits it.
    static bool ignored = false;
    if (ignored)
        return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (sigemptyset(&ignore.sa_mask) != 0)
        harness_fault("sigemptyset");
    handle(SIGPIPE, ignore);
    ignored = true;
}

std::uint64_t signals_not_at_default()
{
    static std::uint64_t altered = 0;
    if (dispositions_known)
        return altered;
    altered = 0;
    for (int signal = 1; signal < NSIG; ++signal) {
        KernelSigaction now{};
        if (signal == SIGKILL || signal == SIGSTOP)
            continue;
        if (syscall(SYS_rt_sigaction, signal, nullptr, &now, sizeof now.mask) != 0)
            harness_fault("rt_sigaction");
        if (now.handler != SIG_DFL)
            altered |= std::uint64_t{1} << (signal - 1);
    }
    dispositions_known = true;
    return altered;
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

std::string signal_name(int signal)
{
    const char *abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}
