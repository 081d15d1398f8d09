// count_entries: one run under ptrace, an int3 on the worker's first byte. The program is
// started traced from the first instruction (fork, PTRACE_TRACEME, execve), so nothing
// races the breakpoint; the load bias comes from the auxiliary vector.
#include "run/process.h"
#include "shape.h"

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
#if defined(__x86_64__)
#include <sys/user.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// What the child reports on its pipe when it fails before execve.
enum Stage : int { set_up_streams = 1, trace_me = 2, exec = 3 };

[[noreturn]] void fail_start(int report, int stage)
{
    const int failure[2] = {stage, errno};
    (void)!write(report, failure, sizeof failure);
    _exit(127);
}

// The child, between fork and execve: async-signal-safe calls only.
[[noreturn]] void start_traced(const char *path, char *const argv[], char *const envp[], const int streams[3],
                               int report)
{
    const auto fail = [report](int stage) { fail_start(report, stage); };
    // The streams out of 0-2 first (the report pipe is already), so that no dup2 below
    // overwrites one still to come.
    int moved[3];
    for (int i = 0; i < 3; ++i)
        if ((moved[i] = fcntl(streams[i], F_DUPFD, 3)) < 0)
            fail(set_up_streams);
    for (int i = 0; i < 3; ++i)
        if (dup2(moved[i], i) < 0)
            fail(set_up_streams);
    // Everything else closed but the report pipe, which closes itself on execve.
    if ((report > 3 && close_range(3, static_cast<unsigned>(report) - 1, 0) < 0) ||
        close_range(static_cast<unsigned>(report) + 1, ~0U, 0) < 0)
        fail(set_up_streams);
    if (setsid() < 0)
        fail(set_up_streams);
    sigset_t none;
    (void)sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        (void)sigaction(s, &plain, nullptr); // SIGKILL, SIGSTOP and glibc's own refuse: fine
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0)
        fail(trace_me);
    execve(path, argv, envp);
    fail_start(report, exec);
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
        int status = 0;
        for (;;) {
            const pid_t got = waitpid(pid_, &status, __WALL);
            if ((got < 0 && errno != EINTR) || (got == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))))
                break;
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

struct Tracing {
    Tracee &tracee;
    const Watchdog &dog;
    EntryCount &result;
    std::chrono::milliseconds limit;
    std::string worker;

    // Where a ptrace request fails: ESRCH is the tracee killed meanwhile (the deadline).
    bool request(enum __ptrace_request what, const char *name, void *address = nullptr,
                 void *data = nullptr) const
    {
        if (ptrace(what, tracee.pid(), address, data) >= 0)
            return true;
        if (errno != ESRCH)
            harness_fault(name);
        return false;
    }

    // Takes an end of the run into result; false where status is a stop.
    bool ended(int status) const
    {
        if (dog.interrupted()) {
            result.outcome = EntryCount::Outcome::Interrupted;
        } else if (dog.timed_out()) {
            result.outcome = EntryCount::Outcome::Failed;
            result.message = "the run did not end within " + duration(limit) + "; it entered " + worker +
                             " " + std::to_string(result.count) + (result.count == 1 ? " time" : " times") +
                             " by then";
        } else if (WIFEXITED(status)) {
            result.outcome = EntryCount::Outcome::Counted;
            result.status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.outcome = EntryCount::Outcome::Failed;
            result.message = "the run ended by " + signal_name(WTERMSIG(status)) + ", expected it to exit";
        } else {
            return false;
        }
        return true;
    }

    // Until the run ends, with the breakpoint set; counts its hits.
    void run(std::uint64_t address)
    {
#if defined(__x86_64__)
        auto *at = reinterpret_cast<void *>(address); // NOLINT(*reinterpret-cast,performance-no-int-to-ptr)
        errno = 0;
        const long word = ptrace(PTRACE_PEEKTEXT, tracee.pid(), at, nullptr);
        if (errno != 0) {
            if (errno == ESRCH)
                return wait_end();
            result.outcome = EntryCount::Outcome::Failed;
            result.message = "cannot read " + worker +
                             "'s first instruction in the running program: " + std::strerror(errno);
            return;
        }
        const auto original = static_cast<unsigned long>(word);
        auto *with_int3 = reinterpret_cast<void *>(
            (original & ~0xffUL) | 0xccUL); // NOLINT(*reinterpret-cast,performance-no-int-to-ptr)
        auto *without =
            reinterpret_cast<void *>(original); // NOLINT(*reinterpret-cast,performance-no-int-to-ptr)
        if (!request(PTRACE_POKETEXT, "ptrace POKETEXT", at, with_int3))
            return wait_end();
        long deliver = 0;
        for (;;) {
            // NOLINTNEXTLINE(*reinterpret-cast,performance-no-int-to-ptr): ptrace takes the signal as data
            if (!request(PTRACE_CONT, "ptrace CONT", nullptr, reinterpret_cast<void *>(deliver)))
                return wait_end();
            deliver = 0;
            const int status = tracee.wait();
            if (ended(status))
                return;
            const int signal = WSTOPSIG(status);
            if (signal != SIGTRAP) {
                // Stops are not passed on: a stopped tracee would only wait for the deadline.
                if (signal != SIGSTOP && signal != SIGTSTP && signal != SIGTTIN && signal != SIGTTOU)
                    deliver = signal;
                continue;
            }
            user_regs_struct regs{};
            if (!request(PTRACE_GETREGS, "ptrace GETREGS", nullptr, &regs))
                return wait_end();
            if (regs.rip - 1 != address) {
                deliver = SIGTRAP; // not ours
                continue;
            }
            ++result.count;
            regs.rip = address;
            if (!request(PTRACE_SETREGS, "ptrace SETREGS", nullptr, &regs) ||
                !request(PTRACE_POKETEXT, "ptrace POKETEXT", at, without))
                return wait_end();
            // One step over the first instruction, signals held back until it is done.
            for (;;) {
                if (!request(PTRACE_SINGLESTEP, "ptrace SINGLESTEP"))
                    return wait_end();
                const int step = tracee.wait();
                if (ended(step))
                    return;
                if (WSTOPSIG(step) == SIGTRAP)
                    break;
                deliver = WSTOPSIG(step);
            }
            if (!request(PTRACE_POKETEXT, "ptrace POKETEXT", at, with_int3))
                return wait_end();
        }
#else
        (void)address;
        result.outcome = EntryCount::Outcome::NotRun;
        result.message = "entries are counted by a checker built for x86-64 only";
#endif
    }

    // The tracee was killed under a request: its end is the result.
    void wait_end()
    {
        while (!ended(tracee.wait())) {
        }
    }
};

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> list;
    for (std::string &s : strings)
        list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

} // namespace

EntryCount count_entries(const ShapeFacts &facts, const EntryRun &run)
{
    EntryCount result;
    if (!facts.fault.empty()) {
        result.outcome = EntryCount::Outcome::Failed;
        result.message = facts.fault;
        return result;
    }
    if (!facts.worker.found) {
        result.message = "there is no worker to count the entries of: " + facts.worker.fault;
        return result;
    }
#if !defined(__x86_64__)
    result.message = "entries are counted by a checker built for x86-64 only";
    return result;
#endif
    if (facts.e_machine != EM_X86_64) {
        result.message = "entries are counted in x86-64 executables only, and this is " + facts.machine;
        return result;
    }

    std::vector<std::string> argv = run.argv.empty() ? std::vector<std::string>{facts.path} : run.argv;
    std::vector<std::string> environment;
    if (run.environment)
        environment = *run.environment;
    else
        for (char **e = environ; *e != nullptr; ++e) // NOLINT(*pointer-arithmetic): the C array
            environment.emplace_back(*e);
    const std::vector<char *> argv_list = pointers(argv);
    const std::vector<char *> environment_list = pointers(environment);
    Fd null;
    if (run.in < 0 || run.out < 0 || run.err < 0) {
        null = Fd(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null.is_open())
            harness_fault("cannot open /dev/null");
    }
    const int streams[3] = {run.in < 0 ? null.get() : run.in, run.out < 0 ? null.get() : run.out,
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
        start_traced(facts.path.c_str(), argv_list.data(), environment_list.data(), streams,
                     report.write.get());
    report.write.reset();
    {
        Tracee tracee(pid);
        const Watchdog dog(tracee.pidfd(), deadline, run.interrupt_fd);
        Tracing tracing{tracee, dog, result, run.time_limit, facts.worker_name};

        int failure[2] = {0, 0};
        ssize_t n = 0;
        while ((n = read(report.read.get(), failure, sizeof failure)) < 0)
            if (errno != EINTR)
                harness_fault("read the traced program's start");
        if (n == sizeof failure) {
            tracing.wait_end();
            result.count = 0;
            result.status = -1;
            errno = failure[1];
            if (failure[0] == set_up_streams)
                harness_fault("cannot set up the traced program's standard streams");
            result.outcome =
                failure[0] == trace_me ? EntryCount::Outcome::NotRun : EntryCount::Outcome::Failed;
            result.message = failure[0] == trace_me
                                 ? std::string("ptrace is not permitted here (PTRACE_TRACEME: ") +
                                       std::strerror(failure[1]) + ")"
                                 : std::string("the program cannot be started: ") + std::strerror(failure[1]);
        } else if (const int status = tracee.wait(); !tracing.ended(status)) {
            // The stop at execve: the program is loaded and has run no instruction yet.
            bool traced = tracing.request(PTRACE_SETOPTIONS, "ptrace SETOPTIONS", nullptr,
                                          // NOLINTNEXTLINE(*reinterpret-cast,performance-no-int-to-ptr):
                                          // ptrace takes the options as data
                                          reinterpret_cast<void *>(std::uintptr_t{PTRACE_O_EXITKILL}));
            const auto entry = traced ? entry_of(pid) : std::nullopt;
            if (!traced) {
                tracing.wait_end();
            } else if (!entry) {
                result.outcome = EntryCount::Outcome::Failed;
                result.message = "the running program has no entry point in its auxiliary vector";
            } else {
                tracing.run(facts.worker.body.address + (*entry - facts.entry));
            }
        }
    } // the tracee is reaped, the watchdog stopped
    (void)end_descendants(pid);
    return result;
}
