// count_entries: one run under ptrace, a breakpoint on the worker's first instruction. The
// program is started traced from the first instruction (the process layer's plan, traced),
// so nothing races the breakpoint; the load bias comes from the auxiliary vector. Under an
// emulator, the run is emulated.cpp's.
#include "entries.h"
#include "arch/arch.h"
#include "run/process.h"
#include "run/signals.h"
#include "shape.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// ptrace takes addresses, words and signals as pointers.
void *as_pointer(std::uint64_t value)
{
    return reinterpret_cast<void *>(value); // NOLINT(*reinterpret-cast,performance-no-int-to-ptr)
}

std::string duration(std::chrono::milliseconds limit)
{
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The traced run's clock and its stop: the next stop or end of the tracee, which is
// killed at the deadline or once a stop is asked for, and which of the two it was.
class Watch {
  public:
    Watch(Child &tracee, Clock::time_point deadline, int (*asked_to_stop)())
        : tracee_(tracee), deadline_(deadline), asked_to_stop_(asked_to_stop)
    {
    }

    // The tracee's next stop, or its end, once it is reaped. Throws HarnessError.
    int next()
    {
        for (;;) {
            if (const std::optional<int> status = tracee_.next_stop(false))
                return *status;
            const auto now = Clock::now();
            if (!killed_ && asked_to_stop_ != nullptr && asked_to_stop_() != 0)
                interrupted_ = killed_ = true;
            else if (!killed_ && now >= deadline_)
                timed_out_ = killed_ = true;
            if (killed_ && !sent_) {
                (void)tracee_.signal(SIGKILL);
                sent_ = true;
            }
            // Its stops and end are told by SIGCHLD, let through while this waits.
            (void)wait_for(nullptr, 0, killed_ ? std::nullopt : std::optional(deadline_ - now), true);
        }
    }
    [[nodiscard]] bool timed_out() const
    {
        return timed_out_;
    }
    [[nodiscard]] bool interrupted() const
    {
        return interrupted_;
    }

  private:
    Child &tracee_;
    Clock::time_point deadline_;
    int (*asked_to_stop_)();
    bool killed_ = false;
    bool sent_ = false;
    bool timed_out_ = false;
    bool interrupted_ = false;
};

// AT_ENTRY from /proc/PID/auxv: where the kernel put the entry point.
std::optional<std::uint64_t> entry_of(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/auxv";
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open())
        harness_fault("cannot open " + path);
    std::uint64_t pair[2];
    for (;;) {
        const ssize_t n = read(fd.get(), pair, sizeof pair);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            harness_fault("cannot read " + path);
        if (n != sizeof pair || pair[0] == AT_NULL)
            return std::nullopt;
        if (pair[0] == AT_ENTRY)
            return pair[1];
    }
}

// The traced run, from the stop at execve to its end, its outcome kept in result.
class Tracing {
  public:
    Tracing(Child &tracee, Watch &dog, EntryCount &result, std::chrono::milliseconds limit,
            std::string worker)
        : tracee_(tracee), dog_(dog), result_(result), limit_(limit), worker_(std::move(worker))
    {
    }

    // A ptrace request; false where the tracee is gone meanwhile (ESRCH: killed at the deadline).
    bool request(enum __ptrace_request what, const char *name, std::uint64_t address = 0,
                 void *data = nullptr)
    {
        if (ptrace(what, tracee_.pid(), as_pointer(address), data) >= 0)
            return true;
        if (errno != ESRCH)
            harness_fault(name);
        return false;
    }

    // Takes an end of the run into the result; false where status is a stop.
    [[nodiscard]] bool ended(int status) const
    {
        return take_end(result_, {dog_.interrupted(), dog_.timed_out(), status}, limit_, worker_);
    }

    // Waits for the end of a tracee that a request found gone.
    void wait_end()
    {
        // A stop meanwhile (its exit) is let go: ESRCH again is the tracee on its way out.
        while (!ended(dog_.next()))
            (void)request(PTRACE_CONT, "ptrace CONT");
    }

    // Until the run ends, the breakpoint on address; counts its hits.
    void run(std::uint64_t address, const Trap &trap)
    {
        errno = 0;
        const long word = ptrace(PTRACE_PEEKTEXT, tracee_.pid(), as_pointer(address), nullptr);
        if (errno != 0) {
            if (errno == ESRCH)
                return wait_end();
            result_.outcome = EntryCount::Outcome::Failed;
            result_.message = "cannot read " + worker_ +
                              "'s first instruction in the running program: " + std::strerror(errno);
            return;
        }
        const auto original = static_cast<std::uint64_t>(word);
        const std::uint64_t with_breakpoint = trap.planted(original);
        if (!request(PTRACE_POKETEXT, "ptrace POKETEXT", address, as_pointer(with_breakpoint)))
            return wait_end();
        std::uint64_t deliver = 0;
        while (request(PTRACE_CONT, "ptrace CONT", 0, as_pointer(deliver))) {
            deliver = 0;
            const int status = dog_.next();
            if (ended(status))
                return;
            if (status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8)) {
                end_group();
                continue;
            }
            const int signal = WSTOPSIG(status);
            const auto hit = signal == SIGTRAP ? at_breakpoint(trap, address) : std::optional<bool>(false);
            if (!hit)
                return wait_end();
            if (!*hit) {
                // Stops are not passed on: a stopped tracee would only wait for the deadline.
                if (signal != SIGSTOP && signal != SIGTSTP && signal != SIGTTIN && signal != SIGTTOU)
                    deliver = static_cast<std::uint64_t>(signal);
                continue;
            }
            ++result_.count;
            if (!step_over(address, original, with_breakpoint, deliver))
                return;
        }
        wait_end();
    }

  private:
    // At the program's exit stop: it is not reaped yet, so its group's number is still its
    // own, and whatever it started in the group is ended with no stranger at risk.
    void end_group() const
    {
        if (kill(-tracee_.pid(), SIGKILL) < 0 && errno != ESRCH)
            harness_fault("kill");
    }

    // After a SIGTRAP: whether it is the breakpoint at address, which then runs again from
    // address; nullopt where the tracee is gone.
    std::optional<bool> at_breakpoint(const Trap &trap, std::uint64_t address)
    {
        return trap.rewind(address, [this](enum __ptrace_request what, const char *name, void *data) {
            return request(what, name, 0, data);
        });
    }

    // The first instruction run with its own byte, signals held back until it is done,
    // then the breakpoint back; false once the run has ended.
    bool step_over(std::uint64_t address, std::uint64_t original, std::uint64_t with_breakpoint,
                   std::uint64_t &deliver)
    {
        if (!request(PTRACE_POKETEXT, "ptrace POKETEXT", address, as_pointer(original))) {
            wait_end();
            return false;
        }
        for (;;) {
            if (!request(PTRACE_SINGLESTEP, "ptrace SINGLESTEP")) {
                wait_end();
                return false;
            }
            const int step = dog_.next();
            if (ended(step))
                return false;
            if (WSTOPSIG(step) == SIGTRAP)
                break;
            deliver = static_cast<std::uint64_t>(WSTOPSIG(step));
        }
        if (!request(PTRACE_POKETEXT, "ptrace POKETEXT", address, as_pointer(with_breakpoint))) {
            wait_end();
            return false;
        }
        return true;
    }

    Child &tracee_;
    Watch &dog_;
    EntryCount &result_;
    std::chrono::milliseconds limit_;
    std::string worker_;
};

// Why no traced run of the executable is made, where none is.
std::optional<EntryCount> no_run(const ShapeFacts &facts)
{
    if (auto result = uncountable(facts))
        return result;
    EntryCount result;
    if (!traces_here()) {
        result.message = "entries are counted by a checker built for x86-64 only";
    } else if (trap_of(facts.e_machine) == nullptr) {
        result.message = "entries are counted in x86-64 executables only, and this is " + facts.machine;
    } else {
        return std::nullopt;
    }
    return result;
}

// From the stop at execve, where the program is loaded and has run no instruction yet.
void traced(Tracing &tracing, pid_t pid, const ShapeFacts &facts, EntryCount &result)
{
    if (!tracing.request(PTRACE_SETOPTIONS, "ptrace SETOPTIONS", 0,
                         as_pointer(PTRACE_O_EXITKILL | PTRACE_O_TRACEEXIT)))
        return tracing.wait_end();
    const auto entry = entry_of(pid);
    if (!entry) {
        result.outcome = EntryCount::Outcome::Failed;
        result.message = "the running program has no entry point in its auxiliary vector";
        return;
    }
    tracing.run(facts.worker.body.address + (*entry - facts.entry), *trap_of(facts.e_machine));
}

} // namespace

ProgramStart::ProgramStart(const EntryRun &run) : run_(run)
{
    if (run.in < 0 || run.out < 0 || run.err < 0) {
        null_ = Fd(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_.is_open())
            harness_fault("cannot open /dev/null");
    }
    if (!run.environment)
        return;
    environment_ = *run.environment;
    for (std::string &s : environment_)
        envp_.push_back(s.data());
    envp_.push_back(nullptr);
}

SpawnPlan ProgramStart::plan() const
{
    SpawnPlan plan;
    plan.streams[0] = run_.in < 0 ? null_.get() : run_.in;
    plan.streams[1] = run_.out < 0 ? null_.get() : run_.out;
    plan.streams[2] = run_.err < 0 ? null_.get() : run_.err;
    plan.folder = run_.folder;
    plan.environment = envp_.empty() ? nullptr : envp_.data();
    plan.cgroup_procs = run_.cgroup_procs;
    plan.limits = run_.limits;
    return plan;
}

bool take_end(EntryCount &result, const RunEnd &end, std::chrono::milliseconds limit,
              const std::string &worker)
{
    if (end.interrupted) {
        result.outcome = EntryCount::Outcome::Interrupted;
    } else if (end.timed_out) {
        result.outcome = EntryCount::Outcome::Failed;
        result.message = "the run did not end within " + duration(limit) + "; it entered " + worker + " " +
                         std::to_string(result.count) + (result.count == 1 ? " time" : " times") + " by then";
    } else if (WIFEXITED(end.status)) {
        result.outcome = EntryCount::Outcome::Counted;
        result.status = WEXITSTATUS(end.status);
    } else if (WIFSIGNALED(end.status)) {
        result.outcome = EntryCount::Outcome::Failed;
        result.message = "the run ended by " + signal_name(WTERMSIG(end.status)) + ", expected it to exit";
    } else {
        return false;
    }
    return true;
}

std::optional<EntryCount> uncountable(const ShapeFacts &facts)
{
    EntryCount result;
    if (!facts.fault.empty()) {
        result.outcome = EntryCount::Outcome::Failed;
        result.message = facts.fault;
    } else if (!facts.worker.found) {
        result.message = "there is no worker to count the entries of: " + facts.worker.fault;
    } else {
        return std::nullopt;
    }
    return result;
}

bool traced_natively(unsigned e_machine)
{
    return traces_here() && trap_of(e_machine) != nullptr;
}

EntryCount count_entries(const ShapeFacts &facts, const EntryRun &run)
{
    if (!run.emulator.empty())
        return count_emulated(facts, run);
    if (auto result = no_run(facts))
        return *result;
    EntryCount result;
    const ProgramStart start(run);
    SpawnPlan plan = start.plan();
    plan.file = facts.path;
    plan.words = run.argv.empty() ? std::vector<std::string>{facts.path} : run.argv;
    plan.traced = true;
    take_signals();
    const auto deadline = Clock::now() + run.time_limit;
    const Started started = spawn(plan);
    if (!started.error.empty()) {
        result.status = -1;
        result.outcome = started.tracing_refused ? EntryCount::Outcome::NotRun : EntryCount::Outcome::Failed;
        result.message = started.tracing_refused
                             ? "ptrace is not permitted here (PTRACE_TRACEME: " + started.error + ")"
                             : "the program cannot be started: " + started.error;
        return result;
    }
    Child tracee(started.pid, Child::Owns::descendants);
    Watch dog(tracee, deadline, run.asked_to_stop);
    Tracing tracing(tracee, dog, result, run.time_limit, facts.worker_name);
    if (!tracing.ended(dog.next()))
        traced(tracing, started.pid, facts, result);
    (void)tracee.finish(); // it and whatever it left
    return result;
}
