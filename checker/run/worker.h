// The pool's workers: how one is started (isolated or not), its life as a case runner, and
// how the parent ends them. Internal to the pool.
#pragma once

#include "run/frames.h"
#include "run/pool.h"
#include "run/process.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// How long the workers get to end their cases once told to stop, before they are killed.
constexpr auto stop_grace = std::chrono::milliseconds(800);

struct Worker {
    Child process;
    bool starting = false; // isolated, and not set up yet
    bool first = false;    // its process is still the first, which tells the worker's pid
    Fd channel;
    Inbox inbox;
    std::deque<std::uint64_t> batches; // results still to come of each batch sent, oldest first
    bool ended = false;                // its channel is closed from its side
};

// Starts one more worker, as the active containment says. Throws HarnessError.
void start_worker(std::vector<Worker> &workers, const RunCase &run_case);

// A starting worker's frame: the isolated worker's pid, which is this process's child once
// the first process is gone; or word that it is set up.
void started(Worker &worker, FrameReader &frame, Kind kind);

// Takes the frames of a worker that is starting until it is set up. Throws
// IsolationUnavailable where it cannot be isolated.
void await_start(Worker &worker);

// Tells every worker still there to stop, as the signal asks, and waits for them to end
// their cases; kills those that take too long.
void end_workers(std::vector<Worker> &workers, int signal) noexcept;

// How a worker that ended unasked ended.
struct Loss {
    int stop = 0;        // the stop signal that ended it, if one did
    std::string message; // otherwise: a fault of the checker's
};
Loss lost(Child &process);
