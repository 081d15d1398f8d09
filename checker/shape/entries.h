// What the two ways of counting the worker's entries share, ptrace on this machine
// (entries.cpp) and an emulator's gdb stub (emulated.cpp): the program's start as the run
// gives it, and the words an outcome is told in. Internal to suite_shape.
#pragma once

#include "run/process.h"
#include "shape.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The run's start as both make it: its standard streams (/dev/null where the run gives
// none), folder, environment, cgroup and limits. The plan's file and words are the caller's.
class ProgramStart {
  public:
    explicit ProgramStart(const EntryRun &run);
    ProgramStart(const ProgramStart &) = delete; // the plan points into it
    ProgramStart &operator=(const ProgramStart &) = delete;
    ProgramStart(ProgramStart &&) = delete;
    ProgramStart &operator=(ProgramStart &&) = delete;
    ~ProgramStart() = default;
    [[nodiscard]] SpawnPlan plan() const;

  private:
    const EntryRun &run_;
    Fd null_;
    std::vector<std::string> environment_;
    std::vector<char *> envp_;
};

// How a counted run ended.
struct RunEnd {
    bool interrupted = false; // asked to stop
    bool timed_out = false;   // killed at the time limit
    int status = 0;           // the wait status, otherwise
};

// Takes the end into result (its count so far in it): Interrupted, Failed at the time limit
// or by a signal, or Counted with the exit status. False where status tells none of
// these (a stop), and result is left as it is.
bool take_end(EntryCount &result, const RunEnd &end, std::chrono::milliseconds limit,
              const std::string &worker);

// Why no run of the executable can be counted at all, where none can: the facts.
std::optional<EntryCount> uncountable(const ShapeFacts &facts);

// count_entries under run.emulator.
EntryCount count_emulated(const ShapeFacts &facts, const EntryRun &run);

// Where a breakpoint on the worker goes, and its kind as the architecture's gdb tells it:
// ARM's Thumb code (the lowest bit set) at the even address, kind 2 or, for a 32-bit
// Thumb-2 instruction, 3; a ppc64 function's local entry point past the two instructions
// that set up the TOC pointer for a caller from outside; RISC-V's compressed instructions
// of kind 2. read gives bytes of the running program (at, size). nullopt where the stub's
// run is not known for the machine.
struct StubBreakpoint {
    std::uint64_t address = 0;
    unsigned kind = 0;
};
using CodeReader = std::function<std::string(std::uint64_t at, std::size_t size)>;
std::optional<StubBreakpoint> stub_breakpoint(unsigned e_machine, bool big_endian, std::uint64_t address,
                                              const CodeReader &read);
