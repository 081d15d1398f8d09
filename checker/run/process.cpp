#include "run/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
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

void check_spawn(int result, const char *what)
{
    if (result != 0) {
        errno = result;
        harness_fault(what);
    }
}

// The whole of a small file under /proc; empty when it cannot be read (the process is gone).
std::string proc_file(const std::string &path)
{
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd.is_open())
        return text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            return text;
    }
}

// The children of every thread of a process ("self" or a pid), as /proc lists them. Those
// of this process must be listed; a descendant may be gone by now, and has none then.
std::vector<pid_t> children_of(const std::string &process)
{
    const std::string tasks = "/proc/" + process + "/task";
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(tasks.c_str()), closedir);
    std::vector<pid_t> children;
    if (!dir) {
        if (process == "self")
            harness_fault("cannot list the processes a program left: " + tasks);
        return children;
    }
    errno = 0;
    while (const dirent *task = readdir(dir.get())) {
        if (task->d_name[0] == '.')
            continue;
        const std::string list = proc_file(tasks + "/" + task->d_name + "/children");
        for (std::size_t at = list.find_first_not_of(' '); at != std::string::npos;
             at = list.find_first_not_of(' ', list.find(' ', at)))
            children.push_back(static_cast<pid_t>(std::stol(list.substr(at))));
    }
    if (errno != 0 && process == "self")
        harness_fault("cannot list the processes a program left: " + tasks);
    return children;
}

struct Seen {
    int alive = 0;            // live processes found
    bool group_alive = false; // one of them is in the group looked for
};

// Whether pid is alive (not a zombie, not gone); counts it in seen.
bool look_at(pid_t pid, pid_t group, Seen &seen)
{
    const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
    // "pid (name) state ppid pgrp ...": the name may hold anything but ends at the last ')'.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size())
        return false;
    const char state = stat[name_end + 2];
    if (state == 'Z' || state == 'X')
        return false;
    ++seen.alive;
    const std::size_t ppid = stat.find(' ', name_end + 2);
    const std::size_t pgrp = ppid == std::string::npos ? ppid : stat.find(' ', ppid + 1);
    if (pgrp != std::string::npos && std::stol(stat.substr(pgrp + 1)) == group)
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
            for (const pid_t child : children_of(std::to_string(pid)))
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

void write_all(const Fd &fd, std::string_view bytes, const std::string &what)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd.get(), bytes.data(), bytes.size());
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

SpawnActions::SpawnActions()
{
    check_spawn(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
}

SpawnActions::~SpawnActions()
{
    (void)posix_spawn_file_actions_destroy(&actions_);
}

void SpawnActions::dup2(int from, int to)
{
    check_spawn(posix_spawn_file_actions_adddup2(&actions_, from, to), "posix_spawn_file_actions_adddup2");
}

void SpawnActions::close(int fd)
{
    check_spawn(posix_spawn_file_actions_addclose(&actions_, fd), "posix_spawn_file_actions_addclose");
}

void SpawnActions::close_from(int lowest)
{
    check_spawn(posix_spawn_file_actions_addclosefrom_np(&actions_, lowest),
                "posix_spawn_file_actions_addclosefrom_np");
}

SpawnAttributes::SpawnAttributes()
{
    check_spawn(posix_spawnattr_init(&attributes_), "posix_spawnattr_init");
}

SpawnAttributes::~SpawnAttributes()
{
    (void)posix_spawnattr_destroy(&attributes_);
}

void SpawnAttributes::new_session_plain_signals()
{
    sigset_t all;
    sigset_t none;
    if (sigfillset(&all) < 0 || sigemptyset(&none) < 0)
        harness_fault("sigset");
    check_spawn(posix_spawnattr_setsigdefault(&attributes_, &all), "posix_spawnattr_setsigdefault");
    check_spawn(posix_spawnattr_setsigmask(&attributes_, &none), "posix_spawnattr_setsigmask");
    check_spawn(posix_spawnattr_setflags(&attributes_,
                                         POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
                "posix_spawnattr_setflags");
}

Child::Child(pid_t pid) : pid_(pid), pidfd_(open_pidfd(pid))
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

Child::~Child()
{
    try {
        finish();
    } catch (...) { // already failing, or nothing better to do here
    }
}

void Child::reap()
{
    while (waitpid(pid_, &wait_status_, 0) < 0)
        if (errno != EINTR)
            harness_fault("waitpid");
    reaped_ = true;
    pidfd_.reset();
}

int Child::finish()
{
    if (finished_)
        return 0;
    finished_ = true;
    if (!reaped_) {
        // Unreaped, it leads its group, so the group is there to kill.
        if (kill(-pid_, SIGKILL) < 0)
            harness_fault("kill");
        reap();
    }
    return end_descendants(pid_);
}

int end_descendants(pid_t group)
{
    if (!reap_ended())
        return 0;
    const Seen seen = look_through(children_of("self"), group);
    // The group's number stays taken while a member lives, so this reaches no stranger.
    if (seen.group_alive)
        kill_if_there(-group);
    while (reap_ended()) {
        const std::vector<pid_t> children = children_of("self");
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
