// The checker's processes: the parent hands cases out to worker processes, each a case
// runner of its own that runs one case at a time, and takes their results back in case
// order. The parent itself never starts a program.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct CaseResult {
    bool passed = true;
    bool not_run = false; // neither passed nor failed: line says why
    double seconds = 0;
    std::string line;  // the failure line, if it failed or was not run
    std::string junit; // the case's parts of the reports, where they are wanted
    std::string json;
    std::string facts; // a shape case's facts of its executable, where they are wanted
};

// Made in a worker: the result of the case at this position.
using RunCase = std::function<CaseResult(std::uint64_t position)>;
// Called in the parent for every position in order.
using DeliverResult = std::function<void(std::uint64_t position, CaseResult &&result)>;
// Called in the parent now and then with the number of cases done so far, in any order,
// and how many of them failed.
using ShowProgress = std::function<void(std::uint64_t done, std::uint64_t failed)>;

// Holds SIGINT, SIGTERM and SIGHUP back in the parent from here on: they are taken while
// it waits for its workers, which then end their cases and stop (run_pool and run_apart
// throw Interrupted). SIGPIPE is ignored: writes fail with EPIPE instead. Call once,
// before anything is left to clean up.
void hold_stop_signals();

// Runs the cases 0..count-1 in jobs worker processes, as the active containment says
// (isolation.h), and calls started, if given, once they are all set up, before any result.
// Throws HarnessError when the checker fails (its message for the user) and Interrupted
// when a signal asked it to stop; either way no worker is left running.
void run_pool(unsigned jobs, std::uint64_t count, const RunCase &run_case, const DeliverResult &deliver,
              const ShowProgress &progress, const std::function<void()> &started = {});

// Runs job once in a worker process of its own (a case runner, as the pool's are), and
// throws what it throws as run_pool does.
void run_apart(const std::function<void()> &job);
