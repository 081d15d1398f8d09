// A run's slot, as root: concurrent runs on one machine each lease one, so that no two share
// their workers' outer user ids (and with them the per-user process and key quotas) or a
// cgroup folder. A slot is a write lock (an OFD lock, which goes with the open file
// description) on one byte of one root-owned file; the kernel frees it when the run ends,
// however it ends, once the workers that inherited the descriptor are gone too.
#pragma once

#include "run/process.h"

#include <string>

// Where the outer user ids of the workers' namespaces begin when the checker runs as root:
// unprivileged ids of their own, so that the per-user limits hold; each slot has a block of
// them, one for each worker a run may have.
constexpr unsigned worker_uid_base = 2147000000U;
// The most workers (cases at once) a run may have.
constexpr int most_jobs = 1024;
constexpr unsigned slot_count = 1024;
static_assert(worker_uid_base + (static_cast<unsigned long long>(slot_count) * most_jobs) <
                  (1ULL << 32) - 1024,
              "the workers' user ids stay well below (uid_t)-2, the kernel's overflow and invalid ids");

// The lock file's folder; TINY_SUITE_CHECK_SLOTS_FOLDER names another, for the tests.
constexpr const char *slots_folder = "/run";
constexpr const char *slots_file = "tiny-suite-check.slots";

class Slot {
  public:
    Slot() = default; // none: unprivileged, or root of a namespace without the workers' ids
    // As root where the workers' ids are mapped, the first free slot; otherwise none.
    // Throws HarnessError (the lock file is not root's, every slot is taken).
    static Slot lease();

    [[nodiscard]] bool held() const
    {
        return file_.is_open();
    }
    // The outer user id of the slot's worker 0.
    [[nodiscard]] unsigned first_uid() const
    {
        return worker_uid_base + (number_ * static_cast<unsigned>(most_jobs));
    }
    // The name of the run's folder in each cgroup place: the slot's, and the lock file's
    // too where that is not the usual one, so that tests' slots are never a run's.
    [[nodiscard]] const std::string &folder_name() const
    {
        return folder_name_;
    }

  private:
    Fd file_; // the lock lives while this description does: never unlocked, only closed
    unsigned number_ = 0;
    std::string folder_name_;
};
