// count_entries: one run under ptrace, a breakpoint on the worker's first instruction. The program is
// started traced from the first instruction (fork, PTRACE_TRACEME, execve), so nothing
// races the breakpoint; the load bias comes from the auxiliary vector.
#include "arch/arch.h"
#include "run/process.h"
#include "shape.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// What the child reports on its pipe when it fails before execve.
enum Stage : int { set_up_streams = 1, trace_me = 2, exec = 3, contain = 4 };

[[noreturn]] void fail_start(int report, int stage)
{
    const int failure[2] = {stage, errno};
    const ssize_t written = write(report, failure, sizeof failure);
    (void)written; // nothing more to do if it fails: the parent sees the pipe's end
    _exit(127);
}

// The child, between fork and execve: async-signal-safe calls only.
[[noreturn]] void start_traced(const char *path, char *const argv[], char *const envp[],
                               const std::array<int, 3> &streams, const EntryRun &run, int report)
{
    // The streams out of 0-2 first (the report pipe is already), so that no dup2 below
    // overwrites one still to come.
    std::array<int, 3> moved{};
    for (std::size_t i = 0; i < 3; ++i)
        if ((moved.at(i) = fcntl(streams.at(i), F_DUPFD, 3)) < 0)
            fail_start(report, set_up_streams);
    for (std::size_t i = 0; i < 3; ++i)
        if (dup2(moved.at(i), static_cast<int>(i)) < 0)
            fail_start(report, set_up_streams);
    // Contained as the caller's programs are, before the cgroup's descriptor is closed:
    // the vector and the string were made before fork.
    if (!run.folder.empty() && chdir(run.folder.c_str()) < 0)
        fail_start(report, contain);
    if (run.cgroup_procs >= 0 && write(run.cgroup_procs, "0", 1) != 1)
        fail_start(report, contain);
    for (const auto &[resource, limit] : run.limits)
        if (setrlimit(static_cast<__rlimit_resource>(resource), &limit) < 0)
            fail_start(report, contain);
    // Everything else closed but the report pipe, which closes itself on execve.
    if ((report > 3 && close_range(3, static_cast<unsigned>(report) - 1, 0) < 0) ||
        close_range(static_cast<unsigned>(report) + 1, ~0U, 0) < 0 || setsid() < 0)
        fail_start(report, set_up_streams);
    sigset_t none;
    (void)sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        (void)sigaction(s, &plain, nullptr); // SIGKILL, SIGSTOP and glibc's own refuse: fine
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0)
        fail_start(report, trace_me);
    execve(path, argv, envp);
    fail_start(report, exec);
}

// ptrace takes addresses, words and signals as pointers.
void *as_pointer(std::uint64_t value)
{
    return reinterpret_cast<void *>(value); // NOLINT(*reinterpret-cast,performance-no-int-to-ptr)
}

std::string signal_name(int signal)
{
    const char *abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

std::string duration(std::chrono::milliseconds limit)
{
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The traced child: killed and reaped, however it is dropped, unless reaped already.
class Tracee {
  public:
    explicit Tracee(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)))
    {
        if (!pidfd_.is_open()) {
            const int error = errno;
            end();
            errno = error;
            harness_fault("pidfd_open");
        }
    }
    Tracee(const Tracee &) = delete;
    Tracee &operator=(const Tracee &) = delete;
    Tracee(Tracee &&) = delete;
    Tracee &operator=(Tracee &&) = delete;
    ~Tracee()
    {
        end();
    }

    [[nodiscard]] pid_t pid() const
    {
        return pid_;
    }
    [[nodiscard]] int pidfd() const
    {
        return pidfd_.get();
    }

    // The next stop or the end; once it has ended, it is reaped.
    int wait()
    {
        int status = 0;
        while (waitpid(pid_, &status, __WALL) < 0)
            if (errno != EINTR)
                harness_fault("waitpid");
        reaped_ = WIFEXITED(status) || WIFSIGNALED(status);
        return status;
    }
    [[nodiscard]] bool reaped() const
    {
        return reaped_;
    }

  private:
    void end() noexcept
    {
        if (reaped_)
            return;
        (void)kill(pid_, SIGKILL); // unreaped, the pid is still this child's
        // Killed, a tracee still stops at its exit, and waits there to be let go: it may be
        // there already, its stop seen.
        (void)ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
        int status = 0;
        for (;;) {
            const pid_t got = waitpid(pid_, &status, __WALL);
            if ((got < 0 && errno != EINTR) || (got == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))))
                break;
            if (got == pid_ && WIFSTOPPED(status))
                (void)ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
        }
        reaped_ = true;
    }

    pid_t pid_;
    Fd pidfd_;
    bool reaped_ = false;
};

// Kills the tracee at the deadline, or at once where interrupt_fd turns readable; waits
// on a pipe of its own to be told to stop.
class Watchdog {
  public:
    Watchdog(int pidfd, Clock::time_point deadline, int interrupt_fd)
        : wake_(make_pipe()), pidfd_(pidfd), deadline_(deadline), interrupt_fd_(interrupt_fd)
    {
        try {
            thread_ = std::thread([this] { watch(); });
        } catch (const std::system_error &e) {
            throw HarnessError(std::string("cannot start a thread: ") + e.what());
        }
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;
    Watchdog(Watchdog &&) = delete;
    Watchdog &operator=(Watchdog &&) = delete;
    ~Watchdog()
    {
        wake_.write.reset(); // the thread sees the pipe's end
        thread_.join();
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
    void watch() noexcept
    {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            pollfd fds[2] = {{wake_.read.get(), POLLIN, 0}, {interrupt_fd_, POLLIN, 0}};
            const int n =
                poll(fds, interrupt_fd_ >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(left, 0)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0 && fds[0].revents != 0)
                return;
            if (n > 0 && fds[1].revents != 0)
                interrupted_ = true;
            else if (n == 0 && Clock::now() < deadline_)
                continue;
            else
                timed_out_ = true; // a failing poll ends the run as the deadline would
            (void)syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
            return;
        }
    }

    PipeEnds wake_;
    int pidfd_;
    Clock::time_point deadline_;
    int interrupt_fd_;
    std::atomic<bool> timed_out_ = false;
    std::atomic<bool> interrupted_ = false;
    std::thread thread_;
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
    Tracing(Tracee &tracee, const Watchdog &dog, EntryCount &result, std::chrono::milliseconds limit,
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
        if (dog_.interrupted()) {
            result_.outcome = EntryCount::Outcome::Interrupted;
        } else if (dog_.timed_out()) {
            result_.outcome = EntryCount::Outcome::Failed;
            result_.message = "the run did not end within " + duration(limit_) + "; it entered " + worker_ +
                              " " + std::to_string(result_.count) +
                              (result_.count == 1 ? " time" : " times") + " by then";
        } else if (WIFEXITED(status)) {
            result_.outcome = EntryCount::Outcome::Counted;
            result_.status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result_.outcome = EntryCount::Outcome::Failed;
            result_.message = "the run ended by " + signal_name(WTERMSIG(status)) + ", expected it to exit";
        } else {
            return false;
        }
        return true;
    }

    // Waits for the end of a tracee that a request found gone.
    void wait_end()
    {
        // A stop meanwhile (its exit) is let go: ESRCH again is the tracee on its way out.
        while (!ended(tracee_.wait()))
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
            const int status = tracee_.wait();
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
            const int step = tracee_.wait();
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

    Tracee &tracee_;
    const Watchdog &dog_;
    EntryCount &result_;
    std::chrono::milliseconds limit_;
    std::string worker_;
};

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> list;
    list.reserve(strings.size() + 1);
    for (std::string &s : strings)
        list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

// Why no traced run of the executable is made, where none is.
std::optional<EntryCount> no_run(const ShapeFacts &facts)
{
    EntryCount result;
    if (!facts.fault.empty()) {
        result.outcome = EntryCount::Outcome::Failed;
        result.message = facts.fault;
    } else if (!facts.worker.found) {
        result.message = "there is no worker to count the entries of: " + facts.worker.fault;
    } else if (!traces_here()) {
        result.message = "entries are counted by a checker built for x86-64 only";
    } else if (trap_of(facts.e_machine) == nullptr) {
        result.message = "entries are counted in x86-64 executables only, and this is " + facts.machine;
    } else {
        return std::nullopt;
    }
    return result;
}

// The command line and environment as execve takes them, made before fork.
class Command {
  public:
    Command(const ShapeFacts &facts, const EntryRun &run)
        : argv_(run.argv.empty() ? std::vector<std::string>{facts.path} : run.argv)
    {
        if (run.environment)
            environment_ = *run.environment;
        else
            for (char **e = environ; *e != nullptr; ++e) // NOLINT(*pointer-arithmetic): the C array
                environment_.emplace_back(*e);
        argv_list_ = pointers(argv_);
        environment_list_ = pointers(environment_);
    }
    Command(const Command &) = delete; // the lists point into the strings
    Command &operator=(const Command &) = delete;
    Command(Command &&) = delete;
    Command &operator=(Command &&) = delete;
    ~Command() = default;

    [[nodiscard]] char *const *argv() const
    {
        return argv_list_.data();
    }
    [[nodiscard]] char *const *environment() const
    {
        return environment_list_.data();
    }

  private:
    std::vector<std::string> argv_;
    std::vector<std::string> environment_;
    std::vector<char *> argv_list_;
    std::vector<char *> environment_list_;
};

// What the child reported before execve: a harness fault, or the result.
void failed_start(const std::array<int, 2> &failure, EntryCount &result)
{
    errno = failure[1];
    if (failure[0] == set_up_streams)
        harness_fault("cannot set up the traced program's standard streams");
    if (failure[0] == contain)
        harness_fault("cannot contain the traced program as the cases are (its folder, cgroup or limits)");
    result.count = 0;
    result.status = -1;
    if (failure[0] == trace_me) {
        result.outcome = EntryCount::Outcome::NotRun;
        result.message =
            std::string("ptrace is not permitted here (PTRACE_TRACEME: ") + std::strerror(errno) + ")";
    } else {
        result.outcome = EntryCount::Outcome::Failed;
        result.message = std::string("the program cannot be started: ") + std::strerror(errno);
    }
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

EntryCount count_entries(const ShapeFacts &facts, const EntryRun &run)
{
    if (auto result = no_run(facts))
        return *result;
    EntryCount result;
    Command command(facts, run);
    Fd null;
    if (run.in < 0 || run.out < 0 || run.err < 0) {
        null = Fd(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null.is_open())
            harness_fault("cannot open /dev/null");
    }
    const std::array<int, 3> streams = {run.in < 0 ? null.get() : run.in, run.out < 0 ? null.get() : run.out,
                                        run.err < 0 ? null.get() : run.err};
    PipeEnds report = make_pipe();
    if (report.write.get() < 3) { // a caller without standard input may have got it there
        report.write = Fd(fcntl(report.write.get(), F_DUPFD_CLOEXEC, 3));
        if (!report.write.is_open())
            harness_fault("fcntl F_DUPFD_CLOEXEC");
    }
    const auto deadline = Clock::now() + run.time_limit;

    const pid_t pid = fork();
    if (pid < 0)
        harness_fault("fork");
    if (pid == 0)
        start_traced(facts.path.c_str(), command.argv(), command.environment(), streams, run,
                     report.write.get());
    report.write.reset();
    {
        Tracee tracee(pid);
        const Watchdog dog(tracee.pidfd(), deadline, run.interrupt_fd);
        Tracing tracing(tracee, dog, result, run.time_limit, facts.worker_name);
        std::array<int, 2> failure{};
        ssize_t n = 0;
        while ((n = read(report.read.get(), failure.data(), sizeof failure)) < 0)
            if (errno != EINTR)
                harness_fault("read the traced program's start");
        if (n == sizeof failure) {
            tracing.wait_end();
            failed_start(failure, result);
        } else if (!tracing.ended(tracee.wait())) {
            traced(tracing, pid, facts, result);
        }
    } // the tracee is reaped, the watchdog stopped
    (void)end_descendants(pid);
    return result;
}
