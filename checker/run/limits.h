// What one isolated case's programs may use, one row a limit: the option that sets it, its
// range, the resource limit that holds it on each program (or on the worker), and the words
// a failure says it with. Adding a limit is a row here and, where no rlimit holds it, its
// enforcement (a cgroup control in cgroup.cpp, a measure in limits.cpp's look).
#pragma once

#include <span>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

struct Outcome;

// The CPU time is each process's; the processes (threads included) and the memory are the
// case's together; the file size is that of one file and of all the case's files in its
// scratch folder together.
struct Limits {
    int cpu_seconds = 0; // 0: the run's time limit
    int memory_mib = 512;
    int processes = 64;
    int open_files = 64;
    int file_size_mib = 64;
};

// A run's time limit: an emulator or valgrind takes many times as long as the program.
constexpr int default_timeout_seconds = 30;
constexpr int launcher_timeout_seconds = 300;
constexpr int most_timeout_seconds = 86400;

struct LimitRow {
    const char *option; // --option VALUE
    const char *value;
    const char *what; // what it holds, as --help says it
    int Limits::*field;
    int least;
    int most;
    const char *default_words; // --help's default where it is not the number in Limits{}
    // The rlimit that holds it: on each program as it starts, or on the worker (counted
    // per user: the worker's share of it is the worker); -1: none, a cgroup or a look does.
    enum class On { program, worker } on;
    int resource;
    rlimit (*rlimit_of)(int value);
    // How a run is found to have met it, first that holds, and the words for it, where {}
    // stands for the limit and its unit.
    struct Met {
        bool Outcome::*flag;
        const char *words;
    } met[2];
    const char *one; // the unit, for one and for more
    const char *many;
};

extern const std::span<const LimitRow> limit_rows;

// The rlimits each program of an isolated case starts under, or the worker itself takes,
// each at most what this process was given: none may be raised. Throws HarnessError.
std::vector<std::pair<int, rlimit>> rlimits_on(LimitRow::On on, const Limits &limits);

// The limits the run went over, each as its row says, joined by "; ".
std::string limits_met(const Limits &limits, const Outcome &run);
