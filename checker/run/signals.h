// The one way the checker's processes take signals: the stop signals (SIGINT, SIGTERM,
// SIGHUP) and SIGCHLD are blocked, and let through only while a process waits (wait_for),
// where a handler notes a stop instead of dying of it; SIGPIPE is ignored. So a stop is
// seen at the next wait of whichever process takes it, parent, worker or traced run alike.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <string>

inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The kernel's struct sigaction, for a raw rt_sigaction: glibc's will not touch the signals
// it keeps for itself (32 and 33).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

bool is_stop_signal(int signal);

// Notes the stop signals from here on, in this process, except those that whoever started
// the checker ignored (nohup, a background job): they stay ignored. With
// from_outside_only, only a signal sent from outside this process's pid namespace counts
// (the isolated worker, pid 1 there, would otherwise take a program's kill(1, SIGTERM) for
// the checker's). A forked process calls it again for its own. Throws HarnessError.
void note_stop_signals(bool from_outside_only = false);

// The signals taken as above in this process from here on, if they are not yet; before a
// child starts whose end or stops a wait is to see, so that no SIGCHLD of it is dropped.
void take_signals();

// Polls fds (none, with count 0) with the stop signals let through, and SIGCHLD too with
// children (a pidfd does not turn readable at a ptrace stop); at most until timeout (none:
// for as long as it takes). Returns poll's count, 0 where the time ran out or a signal came.
// Takes the signals first (take_signals). Throws HarnessError.
int wait_for(pollfd *fds, nfds_t count, std::optional<std::chrono::nanoseconds> timeout,
             bool children = false);

// The stop signal noted so far in this process, or 0.
int noted_stop();
// The same, once any that is pending has been let through (and judged) first.
int stop_asked();

// "SIGSEGV", or "signal 64" where it has no name.
std::string signal_name(int signal);

// Writes to a reader that went away fail with EPIPE instead. Throws HarnessError.
void ignore_sigpipe();

// The signals caught or ignored in this process (bit N-1 for signal N), which a program it
// starts must have set back to their defaults: asked of the kernel once, and again after
// this file changes one. Throws HarnessError.
std::uint64_t signals_not_at_default();

// Dies by the signal as if it had not been caught, so that a caller sees 128+N.
[[noreturn]] void die_by(int signal);
