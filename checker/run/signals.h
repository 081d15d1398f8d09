// The one way the checker's processes take signals: the stop signals (SIGINT, SIGTERM,
// SIGHUP) are noted instead of fatal, and SIGPIPE is ignored. The parent waits with them
// let through only while it waits; a case runner notes them at any time and a poll of its
// wake descriptor sees them at once.
#pragma once

#include <csignal>

inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

bool is_stop_signal(int signal);

// Notes the stop signals from here on, in this process, except those that whoever started
// the checker ignored (nohup, a background job): they stay ignored. Makes this process's
// own wake descriptor, which turns readable when one is noted. With from_outside_only, only
// a signal sent from outside this process's pid namespace counts (the isolated worker, pid 1
// there, would otherwise take a program's kill(1, SIGTERM) for the checker's). Throws
// HarnessError.
void note_stop_signals(bool from_outside_only = false);

// The stop signal noted so far in this process, or 0.
int noted_stop();

// Readable once a stop signal is noted; -1 before note_stop_signals.
int stop_wake_fd();

// Writes to a reader that went away fail with EPIPE instead. Throws HarnessError.
void ignore_sigpipe();

// Blocks the noted stop signals; returns the mask to wait with, which lets them through.
// The mask from before is kept for unblock_stop_signals. Throws HarnessError.
sigset_t block_stop_signals();
// Back to the mask from before block_stop_signals. Throws HarnessError.
void unblock_stop_signals();

// Notes a stop signal that is blocked and pending, if any, as if it had been taken.
void note_pending_stop();

// Dies by the signal as if it had not been caught, so that a caller sees 128+N.
[[noreturn]] void die_by(int signal);
