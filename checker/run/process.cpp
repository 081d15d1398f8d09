#include "run/process.h"

#include "run/proc.h"
#include "run/signals.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// glibc 2.36's <sys/pidfd.h> does not declare it for C++.
int open_pidfd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// ---- starting a program ----

// Everything the new process needs, laid out beforehand: it shares the caller's memory
// and runs on a stack of its own until exec, so it reads plain values and makes raw
// system calls only, none of which allocates or takes a lock.
struct ChildPlan {
    const char *file = nullptr;
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    int from[3] = {-1, -1, -1};
    const char *folder = nullptr; // null: stay
    int cgroup_procs = -1;
    std::uint64_t altered_signals = 0; // bit N-1: signal N is caught or ignored here
    std::array<std::pair<int, rlimit>, 4> limits{};
    std::size_t limit_count = 0;
    bool traced = false;
    int error = 0;              // errno of the step that failed, written by the child
    const char *step = nullptr; // which step: null for exec itself
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_failed(ChildPlan *plan,
                                                                                    const char *step)
{
    plan->error = errno;
    plan->step = step;
    for (;;)
        syscall(SYS_exit, 127);
}

// The steps before exec, in order; a failure is told back through the plan.
__attribute__((no_sanitize("address", "undefined"))) int start_child(void *argument)
{
    auto *plan = static_cast<ChildPlan *>(argument);
    // Every signal at its default before any can be let through: a handler of the caller's
    // run here would act on the caller's memory, and one ignored would stay so after exec.
    const KernelSigaction plain{SIG_DFL, 0, nullptr, 0};
    for (int signal = 1; signal < NSIG; ++signal)
        if ((plan->altered_signals >> (signal - 1) & 1U) != 0)
            (void)syscall(SYS_rt_sigaction, signal, &plain, nullptr, sizeof plain.mask);
    if (syscall(SYS_setsid) < 0)
        child_failed(plan, "setsid");
    for (int target = 0; target < 3; ++target) {
        // Every stream was lifted to 3 or above first, so no dup2 overwrites another.
        if (plan->from[target] < 0)
            (void)syscall(SYS_close, target);
        else if (syscall(SYS_dup2, plan->from[target], target) < 0)
            child_failed(plan, "dup2");
    }
    if (plan->folder != nullptr && syscall(SYS_chdir, plan->folder) < 0)
        child_failed(plan, "chdir");
    if (plan->cgroup_procs >= 0 && syscall(SYS_write, plan->cgroup_procs, "0", 1) != 1)
        child_failed(plan, "join the cgroup");
    for (std::size_t i = 0; i < plan->limit_count; ++i)
        if (syscall(SYS_prlimit64, 0, plan->limits.at(i).first, &plan->limits.at(i).second, nullptr) < 0)
            child_failed(plan, "setrlimit");
    if (syscall(SYS_close_range, 3U, ~0U, 0U) < 0)
        child_failed(plan, "close_range");
    // A tracee left stopped by a tracer that is gone would wait for ever.
    if (plan->traced && (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) < 0 ||
                         syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0) < 0))
        child_failed(plan, "ptrace");
    const std::uint64_t none = 0;
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) < 0)
        child_failed(plan, "sigprocmask");
    syscall(SYS_execve, plan->file, plan->argv, plan->envp);
    child_failed(plan, nullptr);
}

// The children of a process ("self" or a pid). Those of this process must be listed.
std::vector<pid_t> listed_children(const std::string &process)
{
    bool listed = false;
    std::vector<pid_t> children = children_of(process, listed);
    if (!listed && process == "self")
        harness_fault("cannot list the processes a program left: /proc/self/task");
    return children;
}

struct Seen {
    int alive = 0;            // live processes found
    bool group_alive = false; // one of them is in the group looked for
};

// Whether pid is alive (not a zombie, not gone); counts it in seen.
bool look_at(pid_t pid, pid_t group, Seen &seen)
{
    const std::optional<ProcStat> stat = proc_stat(std::to_string(pid));
    if (!stat || stat->state == 'Z' || stat->state == 'X')
        return false;
    ++seen.alive;
    if (stat->group == group)
        seen.group_alive = true;
    return true;
}

// The live processes in the subtrees of these, they included.
Seen look_through(std::vector<pid_t> pending, pid_t group)
{
    Seen seen;
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        if (look_at(pid, group, seen))
            for (const pid_t child : listed_children(std::to_string(pid)))
                pending.push_back(child);
    }
    return seen;
}

// Reaps the children that have ended; false when no child is left at all.
bool reap_ended()
{
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0)
            continue;
        if (pid == 0)
            return true;
        if (errno == ECHILD)
            return false;
        if (errno != EINTR)
            harness_fault("waitpid");
    }
}

void kill_if_there(pid_t target)
{
    if (kill(target, SIGKILL) < 0 && errno != ESRCH)
        harness_fault("kill");
}

} // namespace

void harness_fault(const std::string &what)
{
    throw HarnessError(what + ": " + std::strerror(errno));
}

void Fd::reset() noexcept
{
    // A failing close still frees the number on Linux; there is nothing else to undo.
    if (fd_ >= 0)
        (void)::close(fd_);
    fd_ = -1;
}

void write_all(int fd, std::string_view bytes, const std::string &what)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno != EINTR)
            harness_fault(what);
        if (n > 0)
            bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

PipeEnds make_pipe(int flags)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | flags) < 0)
        harness_fault("cannot make a pipe");
    return {Fd(fds[0]), Fd(fds[1])};
}

Child::Child(pid_t pid, Owns owns) : pid_(pid), pidfd_(open_pidfd(pid)), owns_(owns)
{
    if (!pidfd_.is_open()) {
        const int error = errno;
        try {
            finish();
        } catch (...) { // the first fault is the one to report
        }
        errno = error;
        harness_fault("pidfd_open");
    }
}

Child::Child(Child &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), owns_(other.owns_),
      reaped_(other.reaped_), finished_(std::exchange(other.finished_, true)),
      wait_status_(other.wait_status_), usage_(other.usage_)
{
}

Child &Child::operator=(Child &&other) noexcept
{
    if (this != &other) {
        end();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        owns_ = other.owns_;
        reaped_ = other.reaped_;
        finished_ = std::exchange(other.finished_, true);
        wait_status_ = other.wait_status_;
        usage_ = other.usage_;
    }
    return *this;
}

Child::~Child()
{
    end();
}

void Child::end() noexcept
{
    try {
        finish();
    } catch (...) { // already failing, or nothing better to do here
    }
}

bool Child::signal(int signal) const
{
    return running() && syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0;
}

bool Child::reap(bool hang)
{
    if (reaped_)
        return true;
    for (;;) {
        const pid_t got = wait4(pid_, &wait_status_, hang ? 0 : WNOHANG, &usage_);
        if (got == 0)
            return false;
        if (got == pid_)
            break;
        if (errno != EINTR)
            harness_fault("waitpid");
    }
    reaped_ = true;
    pidfd_.reset();
    return true;
}

std::optional<int> Child::next_stop(bool hang)
{
    int status = 0;
    for (;;) {
        const pid_t got = wait4(pid_, &status, __WALL | (hang ? 0 : WNOHANG), &usage_);
        if (got == 0)
            return std::nullopt;
        if (got == pid_)
            break;
        if (errno != EINTR)
            harness_fault("waitpid");
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        reaped_ = true;
        wait_status_ = status;
        pidfd_.reset();
    }
    return status;
}

int Child::finish()
{
    if (finished_ || pid_ <= 0)
        return 0;
    finished_ = true;
    if (!reaped_) {
        // Unreaped, its number is still its own, and so is a group of that number.
        if (kill(-pid_, SIGKILL) < 0 && errno != ESRCH)
            harness_fault("kill");
        if (kill(pid_, SIGKILL) < 0 && errno != ESRCH)
            harness_fault("kill");
        // Killed, a tracee still stops at its exit, and waits there to be let go: it may be
        // there already, its stop seen.
        (void)ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
        while (WIFSTOPPED(*next_stop()))
            (void)ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
    }
    return owns_ == Owns::descendants ? end_descendants(pid_) : 0;
}

Started spawn(const SpawnPlan &plan)
{
    // A stream that sits on 0, 1 or 2 could be overwritten by another's dup2 first.
    Fd lifted[3];
    ChildPlan child{};
    for (int target = 0; target < 3; ++target) {
        child.from[target] = plan.streams[target];
        if (child.from[target] >= 0 && child.from[target] < 3) {
            lifted[target] = Fd(fcntl(child.from[target], F_DUPFD_CLOEXEC, 3));
            if (!lifted[target].is_open())
                harness_fault("cannot duplicate a descriptor");
            child.from[target] = lifted[target].get();
        }
    }
    std::vector<std::string> words = plan.words;
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    child.file = plan.file.c_str();
    child.argv = argv.data();
    child.envp = plan.environment != nullptr ? plan.environment : environ;
    child.folder = plan.folder.empty() ? nullptr : plan.folder.c_str();
    child.cgroup_procs = plan.cgroup_procs;
    child.altered_signals = signals_not_at_default();
    child.traced = plan.traced;
    if (plan.limits.size() > child.limits.size())
        throw HarnessError("more limits than a program can be given");
    std::copy(plan.limits.begin(), plan.limits.end(), child.limits.begin());
    child.limit_count = plan.limits.size();

    // The child runs until exec on a stack of its own; the caller waits meanwhile.
    constexpr std::size_t stack_size = 65536;
    alignas(64) static std::array<char, stack_size> stack; // NOLINT(*-avoid-non-const-global-variables)
    sigset_t all;
    sigset_t before;
    if (sigfillset(&all) != 0 || sigprocmask(SIG_SETMASK, &all, &before) != 0)
        harness_fault("sigprocmask");
    const pid_t pid =
        clone(start_child, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    const int clone_error = errno;
    if (sigprocmask(SIG_SETMASK, &before, nullptr) != 0)
        harness_fault("sigprocmask");
    if (pid < 0) {
        errno = clone_error;
        harness_fault("cannot start a process");
    }
    Started started;
    if (child.error == 0) {
        started.pid = pid;
        return started;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            harness_fault("waitpid");
    errno = child.error;
    if (child.step != nullptr && std::strcmp(child.step, "ptrace") == 0) {
        started.tracing_refused = true;
        started.error = std::strerror(errno);
        return started;
    }
    if (child.step != nullptr)
        harness_fault(std::string("cannot set up a program's process: ") + child.step);
    if (errno == EAGAIN || errno == ENOMEM || errno == EMFILE || errno == ENFILE)
        harness_fault("cannot start a process");
    started.error = std::strerror(errno);
    return started;
}

Fd own_pidfd()
{
    return Fd(open_pidfd(getpid()));
}

int end_descendants(pid_t group)
{
    if (!reap_ended())
        return 0;
    const Seen seen = look_through(listed_children("self"), group);
    // The group's number stays taken while a member lives, so this reaches no stranger.
    if (seen.group_alive)
        kill_if_there(-group);
    while (reap_ended()) {
        const std::vector<pid_t> children = listed_children("self");
        for (const pid_t child : children) {
            kill_if_there(child);
            kill_if_there(-child); // its group, if it made one
        }
        int status = 0;
        if (!children.empty()) {
            if (waitpid(-1, &status, 0) < 0 && errno != EINTR && errno != ECHILD)
                harness_fault("waitpid");
        } else {
            // Listed between two changes of the list: look again shortly.
            const timespec pause{0, 1000000};
            (void)nanosleep(&pause, nullptr);
        }
    }
    return seen.alive;
}
