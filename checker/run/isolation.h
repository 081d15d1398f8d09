// How far a case's programs reach. Isolated, each worker is pid 1 of pid, user, mount, IPC,
// UTS and network namespaces of its own, made once when it starts; its cases' programs see
// only their own processes; a root of chosen parts (the system's files, a small /dev, the
// run's pinned files, pinned.h), all read-only but a scratch folder of their own that is
// made again after a case that changed it; a network of loopback alone, no capability, and
// the limits of runner.h. Not isolated, the worker is the plain case runner (runner.h), as the tests use.
#pragma once

#include "run/cgroup.h"
#include "run/process.h"
#include "run/runner.h"
#include "run/slots.h"

#include <ctime>
#include <linux/filter.h>
#include <memory>
#include <string>
#include <vector>

// Isolation cannot be had here: a worker could not make its namespaces or mounts.
struct IsolationUnavailable : HarnessError {
    using HarnessError::HarnessError;
};

// The file a worker's cases read their input from, unlinked: written through one
// descriptor, given to the programs through another that only reads.
struct InputFile {
    Fd write;
    Fd read;
};
// In TMPDIR; throws HarnessError.
InputFile make_input_file();

// What the parent makes for a worker before it starts.
struct WorkerRoom {
    unsigned index = 0;
    InputFile input;
    MemoryGroup memory;
};

// As root, the sandbox's files laid out once for the run, by a process of its own that holds
// them in its mount namespace, for each worker to copy.
struct SharedLayout {
    // Starts laying them out; nothing to join where that cannot even start. Throws
    // HarnessError.
    static SharedLayout start(const Launch &launch);
    // In a worker: enters that mount namespace once they are laid out. False where they
    // could not be. Throws IsolationUnavailable.
    bool join();

    Child holder; // ended with the run
    Fd ready;     // reads as ended once the holder is done laying out, well or not
    Fd outcome;   // one byte: 1 where the files are laid out
};

// What this process's case runner holds for its cases.
struct CaseRoom {
    bool isolated = false;
    Limits limits;      // in force where isolated, the CPU seconds resolved
    InputFile input;    // made at the first case where the parent gave none
    MemoryGroup memory; // not present: polled (isolated) or not held (not); the worker is in it
    Fd oom_score;       // the worker's own oom_score_adj, raised while it starts a program
    std::string own_oom_score;
    std::string scratch;
    std::string programs; // the programs' folder as the programs see it
    std::string launcher; // the launcher's file as they see it; empty: as given
    Fd scratch_fd;
    unsigned long scratch_free = 0; // its free inodes when empty
    timespec scratch_changed{};     // its change time when made
    std::vector<std::string> environment;
    std::vector<char *> envp; // the programs' environment, null-terminated
};
CaseRoom &case_room();

// Empties the scratch folder if the case left anything in it or did anything to it; true
// where the case's files filled it (together past the file size limit). Throws
// HarnessError.
bool refresh_scratch(CaseRoom &room);

// The run's containment, made in the parent before any worker starts: isolated unless
// Isolation::Off, and then how memory is held. While it lives, the pool's workers are
// started as it says; where the first of them find isolation cannot be had, the pool turns
// it off (Auto) or stops (On).
class Containment {
  public:
    explicit Containment(Launch launch);
    Containment(const Containment &) = delete;
    Containment &operator=(const Containment &) = delete;
    ~Containment();

    // "isolation: ...", for the run's header.
    [[nodiscard]] const std::string &line() const
    {
        return line_;
    }
    [[nodiscard]] bool isolated() const
    {
        return isolated_;
    }
    // A worker found isolation cannot be had: off from here on where Auto allowed it.
    // Throws HarnessError for On.
    void cannot_isolate(const std::string &why);

    // For worker index: isolated, in the worker's first process, so that the workers make
    // theirs side by side; otherwise in the parent. Throws HarnessError.
    [[nodiscard]] WorkerRoom room_for(unsigned index) const;
    // In the parent, once worker index is gone: what its room held outside it.
    void room_done(unsigned index) const noexcept;
    // In the worker's first process: takes its own user and makes the namespaces; its next
    // child is pid 1 of the new pid namespace. Throws IsolationUnavailable.
    void enter_namespaces(const WorkerRoom &room) const;
    // In that child: the mounts, the limits and the runner's room; returns once the first
    // process (first: its pidfd) is gone, so that the parent-death signal is the parent's.
    // Throws IsolationUnavailable.
    void furnish_worker(WorkerRoom &&room, const Fd &first) const;
    // Not isolated: the room of the plain runner.
    static void furnish_plain_worker(WorkerRoom &&room);

  private:
    Launch launch_;
    bool isolated_ = false;
    std::string line_;
    Slot slot_; // before the groups: its folder is the slot's
    std::unique_ptr<MemoryGroups> groups_;
    std::vector<sock_filter> filter_; // made once, installed by each worker
    mutable SharedLayout layout_;     // as root: the files laid out once, for each worker to copy
    Containment *previous_;
    // In the worker being made: its files laid out and its network made while still root.
    mutable bool made_as_root_ = false;
};

// The containment alive in this process, if any.
Containment *active_containment();
