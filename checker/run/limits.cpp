#include "run/limits.h"

#include "run/process.h"
#include "run/runner.h"

#include <algorithm>

namespace {

constexpr rlim_t mib = rlim_t{1} << 20;

// Soft and hard both extra past the value.
template <rlim_t extra>
rlimit past(int value)
{
    const rlim_t most = static_cast<rlim_t>(value) + extra;
    return {most, most};
}

// In the order a failure line tells them.
constexpr LimitRow rows[] = {
    // SIGXCPU at the limit, SIGKILL a second later for a program that takes it.
    {"cpu-time",
     "SECONDS",
     "CPU time of each process of an isolated run",
     &Limits::cpu_seconds,
     1,
     most_timeout_seconds,
     "the time limit",
     LimitRow::On::program,
     RLIMIT_CPU,
     [](int value) {
         const auto seconds = static_cast<rlim_t>(value);
         return rlimit{seconds, seconds + 1};
     },
     {{&Outcome::cpu_over, "used more than {} of CPU"}, {}},
     "second",
     "seconds"},
    // Held by the cases' cgroup, or polled where there is none (cgroup.cpp, measure.cpp).
    {"memory",
     "MIB",
     "memory of an isolated run's processes together",
     &Limits::memory_mib,
     8,
     1 << 20,
     nullptr,
     LimitRow::On::program,
     -1,
     nullptr,
     {{&Outcome::memory_over, "used more than {} of memory"}, {}},
     "MiB",
     "MiB"},
    // One file by the rlimit; the scratch folder, a tmpfs of the same size, holds them all.
    {"file-size",
     "MIB",
     "the largest file an isolated run may write, and its scratch folder",
     &Limits::file_size_mib,
     1,
     1 << 16,
     nullptr,
     LimitRow::On::program,
     RLIMIT_FSIZE,
     [](int value) {
         const rlim_t bytes = static_cast<rlim_t>(value) * mib;
         return rlimit{bytes, bytes};
     },
     {{&Outcome::file_over, "wrote more than {} to a file"},
      {&Outcome::scratch_over, "wrote more than {} to files in its scratch folder"}},
     "MiB",
     "MiB"},
    // Counted per user and namespace, the worker included, with one more than the limit, so
    // that a case that goes over can be seen to; a pids cgroup counts them where there is one.
    {"processes",
     "N",
     "processes and threads of an isolated run at once",
     &Limits::processes,
     1,
     4096,
     nullptr,
     LimitRow::On::worker,
     RLIMIT_NPROC,
     past<2>,
     {{&Outcome::processes_over, "started more than {}"}, {}},
     "process",
     "processes"},
    // One more descriptor than the limit, so that a program that goes over can be seen to.
    {"open-files",
     "N",
     "descriptors each process of an isolated run may hold",
     &Limits::open_files,
     4,
     1 << 16,
     nullptr,
     LimitRow::On::program,
     RLIMIT_NOFILE,
     past<1>,
     {{&Outcome::open_files_over, "opened more than {}"}, {}},
     "descriptor",
     "descriptors"},
};

} // namespace

const std::span<const LimitRow> limit_rows(rows);

std::vector<std::pair<int, rlimit>> rlimits_on(LimitRow::On on, const Limits &limits)
{
    std::vector<std::pair<int, rlimit>> wanted;
    for (const LimitRow &row : limit_rows) {
        if (row.on != on || row.resource < 0)
            continue;
        rlimit value = row.rlimit_of(limits.*row.field);
        rlimit given{};
        if (getrlimit(row.resource, &given) != 0)
            harness_fault("getrlimit");
        value.rlim_max = std::min(value.rlim_max, given.rlim_max);
        value.rlim_cur = std::min(value.rlim_cur, value.rlim_max);
        wanted.emplace_back(row.resource, value);
    }
    return wanted;
}

std::string limits_met(const Limits &limits, const Outcome &run)
{
    std::string text;
    for (const LimitRow &row : limit_rows) {
        const auto *const met =
            std::find_if(std::begin(row.met), std::end(row.met),
                         [&run](const LimitRow::Met &m) { return m.flag != nullptr && run.*m.flag; });
        if (met == std::end(row.met))
            continue;
        const int value = limits.*row.field;
        const std::string amount = std::to_string(value) + " " + (value == 1 ? row.one : row.many);
        std::string words = met->words;
        words.replace(words.find("{}"), 2, amount);
        text += (text.empty() ? "" : "; ") + words;
    }
    return text;
}
