// The process layer: small owning types for what a run holds, descriptors and the child
// processes the checker makes, so that no path, exceptions included, leaks one of them; and
// the one way a program is started, traced or not.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

// The checker's own failure (cannot make a pipe, a temporary file, a process: EMFILE, ENFILE,
// ENOSPC, EAGAIN, ENOMEM, unusable TMPDIR): exit status 2 with one line; never a case failure.
struct HarnessError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws HarnessError "WHAT: <strerror(errno)>".
[[noreturn]] void harness_fault(const std::string &what);

// One open descriptor, closed when the owner goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd()
    {
        reset();
    }

    [[nodiscard]] int get() const
    {
        return fd_;
    }
    [[nodiscard]] bool is_open() const
    {
        return fd_ >= 0;
    }
    void reset() noexcept;
    int release()
    {
        return std::exchange(fd_, -1);
    } // the caller keeps it open

  private:
    int fd_ = -1;
};

struct PipeEnds {
    Fd read;
    Fd write;
};

// Writes all of bytes to fd, through interruptions; throws HarnessError "WHAT: <strerror>".
void write_all(int fd, std::string_view bytes, const std::string &what);

// A close-on-exec pipe; throws HarnessError.
PipeEnds make_pipe(int flags = 0);

// What a program is started with: its file and words, its standard streams (-1: closed),
// the folder it starts in, its environment, the cgroup it joins and the limits it runs
// under; traced, it stops for this process (its tracer) before its first instruction and
// is killed should this thread end. It leads a session of its own, every signal at its
// default, an empty signal mask and no other descriptor open.
struct SpawnPlan {
    std::string file; // the executable's path
    std::vector<std::string> words;
    int streams[3] = {-1, -1, -1};
    std::string folder;                 // where it starts; empty: where the caller is
    char *const *environment = nullptr; // null: the caller's
    int cgroup_procs = -1;              // a cgroup's cgroup.procs it joins; -1: none
    std::vector<std::pair<int, rlimit>> limits;
    bool traced = false;
};

struct Started {
    pid_t pid = -1;
    std::string error;            // why exec failed, when it did: the program's fault
    bool tracing_refused = false; // the system does not let it be traced (error says how)
};

// Starts the plan's program and returns once it runs (or exec failed). Throws HarnessError
// when the checker could not make or set up the process (EAGAIN, ENOMEM, EMFILE, ...).
Started spawn(const SpawnPlan &plan);

// One child process of the checker's, whatever it runs (a program, a traced program, a
// worker): its pid and a pidfd, and once it is reaped its wait status and what it used.
// However it is dropped, it is killed (its group with it where it leads one) and reaped;
// one that owns its descendants has every process it left ended too (end_descendants).
class Child {
  public:
    enum class Owns { itself, descendants };

    Child() = default;
    // Takes a pidfd; throws HarnessError (the child is then ended).
    explicit Child(pid_t pid, Owns owns = Owns::itself);
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;
    ~Child();

    [[nodiscard]] pid_t pid() const
    {
        return pid_;
    }
    // Turns readable once it ends; -1 once reaped. It does not report a ptrace stop.
    [[nodiscard]] int pidfd() const
    {
        return pidfd_.get();
    }
    [[nodiscard]] bool running() const
    {
        return pid_ > 0 && !reaped_;
    }
    [[nodiscard]] bool reaped() const
    {
        return reaped_;
    }
    [[nodiscard]] int wait_status() const
    {
        return wait_status_;
    }
    // What it and the children it waited for used, once it is reaped.
    [[nodiscard]] const rusage &usage() const
    {
        return usage_;
    }

    // Sends it signal while it runs; false where it has ended or the signal was refused.
    [[nodiscard]] bool signal(int signal) const;
    // Reaps it once it ends: waits for that, or with hang false returns false while it runs.
    // Throws HarnessError.
    bool reap(bool hang = true);
    // A traced child's next stop or its end (its wait status; ended, it is reaped); with
    // hang false, nothing while neither has come. Throws HarnessError.
    std::optional<int> next_stop(bool hang = true);
    // Kills it if it still runs and reaps it; one that owns its descendants then has every
    // process left ended (end_descendants), and this returns how many of those were still
    // alive. Once only. Throws HarnessError.
    int finish();

  private:
    void end() noexcept;

    pid_t pid_ = -1;
    Fd pidfd_;
    Owns owns_ = Owns::itself;
    bool reaped_ = false;
    bool finished_ = false;
    int wait_status_ = 0;
    rusage usage_{};
};

// A pidfd of this process itself, which turns readable once it ends; closed where the
// system would not make one (errno set).
Fd own_pidfd();

// Ends every process left in this process's subtree (the runner is a child subreaper, so
// whatever a program left behind is reparented to it): kills the process group `group`,
// then kills and reaps every child until none is left. Returns how many of them were still
// alive (not zombies) when it began. Cheap when nothing is left: one waitpid.
int end_descendants(pid_t group);
