// How an isolated case is held to its limits while it runs and judged once it has ended:
// what is looked at (its processes in /proc, every few milliseconds) and what the kernel
// counted (the program's end, its cgroup). Internal to the runner.
#pragma once

#include "run/process.h"
#include "run/runner.h"

#include <chrono>
#include <sys/resource.h>

// Looks at an isolated case when it is time to; not isolated, it never does.
class Looks {
  public:
    using Clock = std::chrono::steady_clock;

    Looks();
    // True where the case went over a limit (the flag is set in run); notes its memory.
    bool over(Clock::time_point now, Outcome &run);
    // How long a poll may wait: at most until the next look.
    [[nodiscard]] Clock::duration wait(Clock::time_point now, Clock::duration left) const;

  private:
    bool looking_;
    Clock::time_point next_;
};

// What the isolated case met of its limits, from how it ended and what the kernel counted.
void limits_after(const Child &child, bool exited, Outcome &run);

// User and system time, in seconds.
double cpu_of(const rusage &usage);
// What this process's reaped children used.
rusage children_usage();
