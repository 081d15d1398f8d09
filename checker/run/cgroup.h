// The memory of a worker's cases held by a cgroup, where this user may make one: the
// parent makes a folder for the run and a group in it for each worker; the worker holds
// its group only through descriptors the parent opened, so that it needs no right of its
// own to the cgroup's files, and joins it once, so that each program starts in it. cgroup v1's
// memory hierarchy is used where the memory controller is there, v2 where the checker's own
// cgroup offers the memory controller to its children (the root cgroup, or a delegated one).
#pragma once

#include "run/process.h"
#include "run/runner.h"
#include "run/slots.h"

#include <memory>
#include <string>
#include <vector>

class MemoryGroup {
  public:
    [[nodiscard]] bool present() const
    {
        return procs_.is_open();
    }
    // Its cgroup.procs, for the worker to join.
    [[nodiscard]] int procs() const
    {
        return procs_.get();
    }
    // Makes this process one of the group, in each hierarchy; false where it cannot be.
    [[nodiscard]] bool join() const;
    // Whether a case's peak is told, the kernel resetting it for each.
    [[nodiscard]] bool tells_peak() const
    {
        return present() && peak_resets_;
    }
    // Before a case: its peak starts from what is in use now.
    void start_case();

    struct Use {
        long long peak_bytes = -1; // -1 where the kernel cannot tell it per case
        bool killed = false;       // the kernel ended a process at the limit
        bool refused = false;      // a fork was refused at the processes limit (v2's pids)
    };
    // After a case, once all of its processes are gone.
    Use end_case();

  private:
    friend class MemoryGroups;
    bool v2_ = false;
    bool peak_resets_ = true;
    Fd procs_;
    Fd peak_;
    Fd usage_;
    long long worker_bytes_ = 0;
    Fd events_;      // memory.events (v2) or memory.oom_control (v1): the kills
    Fd pids_events_; // pids.events, where the pids controller is there
    Fd pids_procs_;  // v1's cgroup.procs in the pids hierarchy
    long long kills_ = 0;
    long long refusals_ = 0;
};

class MemoryGroups {
  public:
    // The run's folder in this process's memory cgroup, or nothing where no group can be
    // made there (no memory controller, or no right to it): the slot's where one is held,
    // otherwise one of a unique name; locked while the run lives. Throws HarnessError.
    static std::unique_ptr<MemoryGroups> make(const Limits &limits, const Slot &slot);
    MemoryGroups(const MemoryGroups &) = delete;
    MemoryGroups &operator=(const MemoryGroups &) = delete;
    ~MemoryGroups(); // removes every group in its folder, and the folder, once their processes are gone

    // Whether its groups refuse and count a fork past the processes limit.
    [[nodiscard]] bool count_processes() const
    {
        return pids_;
    }
    // The group of worker index, made with the limits the first time; made in the worker's
    // own process, beside the others'. Throws HarnessError.
    [[nodiscard]] MemoryGroup group_for(unsigned index) const;
    // Removes worker index's group, once the worker is gone; what is still busy stays.
    void remove_group(unsigned index) const noexcept;

  private:
    MemoryGroups(std::string folder, bool v2, bool pids, const Limits &limits);

    std::string folder_;
    std::string pids_folder_; // v1's, in the pids hierarchy
    bool v2_;
    bool pids_;
    Limits limits_;
    Fd lock_; // held while the run lives
    Fd pids_lock_;
};
