// Small owning types for what a run holds, descriptors and spawned children, so that no
// path, exceptions included, leaks one of them; and how a program is started.
#pragma once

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

// The whole of a small file (one under /proc or a cgroup's); empty where it cannot be read.
// Read with plain system calls, as the words are split: a sanitizer's checks of streams
// need descriptors of their own, which the checker may be out of.
std::string small_file(const std::string &path);

// The words of text, split at blanks and newlines.
std::vector<std::string_view> words_in(std::string_view text);

// Writes all of bytes to fd, through interruptions; throws HarnessError "WHAT: <strerror>".
void write_all(const Fd &fd, std::string_view bytes, const std::string &what);

// A close-on-exec pipe; throws HarnessError.
PipeEnds make_pipe(int flags = 0);

// What a program is started with: its file and words, its standard streams (-1: closed),
// the folder it starts in, its environment and the limits it runs under.
// It leads a session of its own, every signal at its default, an empty signal mask and no
// other descriptor open.
struct SpawnPlan {
    std::string file; // the executable's path
    std::vector<std::string> words;
    int streams[3] = {-1, -1, -1};
    std::string folder;                 // where it starts; empty: where the caller is
    char *const *environment = nullptr; // null: the caller's
    std::vector<std::pair<int, rlimit>> limits;
};

struct Started {
    pid_t pid = -1;
    std::string error; // why exec failed, when it did: the program's fault
};

// Starts the plan's program and returns once it runs (or exec failed). Throws HarnessError
// when the checker could not make or set up the process (EAGAIN, ENOMEM, EMFILE, ...).
Started spawn(const SpawnPlan &plan);

// A started program: its pid, a pidfd that turns readable when it ends, and, once it is
// reaped, its wait status. The program leads a session and a process group of its own,
// both with its pid. However it is dropped, neither it nor anything it left keeps running.
class Child {
  public:
    explicit Child(pid_t pid); // takes a pidfd; throws HarnessError (the child is then ended)
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child(Child &&) = delete;
    Child &operator=(Child &&) = delete;
    ~Child();

    [[nodiscard]] int pidfd() const
    {
        return pidfd_.get();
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

    void reap(); // waits for it to end
    // Kills it and its group if it still runs, reaps it, then ends every descendant left
    // (end_descendants); returns how many of those were still alive. Once only.
    int finish();

  private:
    pid_t pid_;
    Fd pidfd_;
    bool reaped_ = false;
    bool finished_ = false;
    int wait_status_ = 0;
    rusage usage_{};
};

// Ends every process left in this process's subtree (the runner is a child subreaper, so
// whatever a program left behind is reparented to it): kills the process group `group`,
// then kills and reaps every child until none is left. Returns how many of them were still
// alive (not zombies) when it began. Cheap when nothing is left: one waitpid.
int end_descendants(pid_t group);
