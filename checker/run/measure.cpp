#include "run/measure.h"

#include "run/isolation.h"
#include "run/proc.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = Looks::Clock;

// How often an isolated case's processes are looked at while it runs: often enough that a
// program that allocates without end is ended long before the machine runs short.
constexpr auto look_every = std::chrono::milliseconds(5);

// What a look at an isolated case found: every process of the worker's pid namespace but
// the worker itself (pid 1 there) is the case's.
struct Look {
    long long memory_bytes = 0; // resident, summed over the processes
    long tasks = 0;             // processes and threads, as the process limit counts them
    long most_descriptors = 0;  // of any one process
};

Look look_at_case()
{
    Look look;
    const std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
    if (!proc)
        harness_fault("cannot list /proc");
    const long page = sysconf(_SC_PAGESIZE);
    while (const dirent *entry = readdir(proc.get())) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos || name == "1")
            continue;
        const std::optional<ProcStat> stat = proc_stat(name);
        if (!stat)
            continue;
        look.tasks += stat->threads;
        look.memory_bytes += stat->resident_pages * page;
        long descriptors = 0;
        if (const std::unique_ptr<DIR, int (*)(DIR *)> fds(opendir(("/proc/" + name + "/fd").c_str()),
                                                           closedir);
            fds)
            while (const dirent *fd = readdir(fds.get()))
                descriptors += fd->d_name[0] != '.' ? 1 : 0;
        look.most_descriptors = std::max(look.most_descriptors, descriptors);
    }
    return look;
}

// Whether a look finds the case over a limit; notes the memory seen.
bool judge(const Look &look, Outcome &run)
{
    const CaseRoom &room = case_room();
    // A look that found none of the case's processes measured nothing.
    if (look.memory_bytes > run.peak_memory_bytes && look.memory_bytes > 0) {
        run.peak_memory_bytes = look.memory_bytes;
        run.memory_by = Outcome::MemoryBy::polling;
    }
    if (!room.memory.tells_peak() && look.memory_bytes > static_cast<long long>(room.limits.memory_mib) << 20)
        run.memory_over = true;
    if (look.tasks > room.limits.processes)
        run.processes_over = true;
    if (look.most_descriptors > room.limits.open_files)
        run.open_files_over = true;
    return run.memory_over || run.processes_over || run.open_files_over;
}

double seconds_of(const timeval &time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

} // namespace

double cpu_of(const rusage &usage)
{
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

rusage children_usage()
{
    rusage usage{};
    if (getrusage(RUSAGE_CHILDREN, &usage) != 0)
        harness_fault("getrusage");
    return usage;
}

Looks::Looks() : looking_(case_room().isolated), next_(Clock::now() + look_every) {}

bool Looks::over(Clock::time_point now, Outcome &run)
{
    if (!looking_ || now < next_)
        return false;
    next_ = now + look_every;
    return judge(look_at_case(), run);
}

Clock::duration Looks::wait(Clock::time_point now, Clock::duration left) const
{
    return looking_ ? std::min(left, next_ - now) : left;
}

// What the isolated case met of its limits, from how it ended and what the kernel counted.
void limits_after(const Child &child, bool exited, Outcome &run)
{
    CaseRoom &room = case_room();
    if (exited && WIFSIGNALED(child.wait_status())) {
        const int signal = WTERMSIG(child.wait_status());
        run.cpu_over =
            signal == SIGXCPU || (signal == SIGKILL && cpu_of(child.usage()) >= room.limits.cpu_seconds);
        run.file_over = signal == SIGXFSZ;
    }
    if (room.memory.present()) {
        const MemoryGroup::Use use = room.memory.end_case();
        run.memory_over = run.memory_over || use.killed;
        run.processes_over = run.processes_over || use.refused;
        // No more than the worker's own share is no measure of the case (its pages were
        // charged before the reset): what polling saw stands then, or nothing.
        if (use.peak_bytes > 0) {
            run.peak_memory_bytes = use.peak_bytes;
            run.memory_by = Outcome::MemoryBy::cgroup;
        }
        // The group's own cap leaves the worker room of its own: the case is held to the
        // limit by its peak.
        if (use.peak_bytes > static_cast<long long>(room.limits.memory_mib) << 20)
            run.memory_over = true;
    }
    // Those it left running and itself, at once.
    if (run.left_running + 1 > room.limits.processes)
        run.processes_over = true;
}
