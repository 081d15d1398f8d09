// Starts a program with chosen standard streams and reports what an outside observer
// can see of the run. Holds against programs that hang, stop themselves, write without
// end, or leave processes behind in or out of their group and session.
#pragma once

#include "run/limits.h"
#include "run/pinned.h"
#include "run/process.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

// NonBlockingPipe holds all of the input, is non-blocking and is never closed while the
// program runs; Terminal is a terminal on which the input has been typed.
enum class Stdin { File, Pipe, NonBlockingPipe, Terminal, DevNull, StdinClosed, Directory };
enum class Stdout { Capture, StdoutClosed, Full };

struct StdinKind {
    const char *description; // as a failure line says it
    const char *json_name;
    bool holds_input; // the case's input is what it holds
    bool taken_told;  // the bytes the program took can be told afterwards
};

struct StdoutKind {
    const char *description;
    const char *json_name;
};

// In the order of the enumerations.
inline constexpr StdinKind stdin_kinds[] = {
    {"a regular file", "file", true, true},
    {"a pipe", "pipe", true, false},
    {"a non-blocking pipe left open", "non-blocking pipe", true, true},
    {"a terminal", "terminal", true, true},
    {"/dev/null", "/dev/null", false, false},
    {"closed", "closed", false, false},
    {"a directory", "directory", false, false},
};
inline constexpr StdoutKind stdout_kinds[] = {
    {"captured", "captured"},
    {"closed", "closed"},
    {"/dev/full", "/dev/full"},
};

constexpr const StdinKind &kind_of(Stdin in)
{
    return stdin_kinds[static_cast<int>(in)];
}
constexpr const StdoutKind &kind_of(Stdout out)
{
    return stdout_kinds[static_cast<int>(out)];
}

// Whether each worker runs its cases in namespaces of its own (see isolation.h): Auto where
// the kernel allows it, On or the checker stops with status 2, Off as the plain runner.
enum class Isolation { Auto, On, Off };

// Where the programs are and how they are started.
struct Launch {
    std::string programs;              // the folder holding the programs
    std::vector<std::string> launcher; // words put in front of every program, if any
    std::string launcher_file;         // the launcher's path, as found on PATH; empty: look it up
    int timeout_seconds = default_timeout_seconds;
    Isolation isolation = Isolation::Auto;
    Limits limits;
    std::shared_ptr<const PinnedRun> pinned; // the files opened for the run, where it has them
};

// The limits in force for a case: the CPU seconds resolved.
Limits limits_of(const Launch &launch);

// A run that writes more than this to standard output or error is ended at once.
constexpr std::size_t output_cap = 1 << 20;

struct Outcome {
    int status = -1;         // exit status; -1 where it did not exit
    int signal = 0;          // the signal that ended it, if one did (not ours)
    bool timed_out = false;  // still running or stopped at the time limit (killed by us)
    bool held_open = false;  // it exited, but a process it left kept its output open past a short grace
    bool out_over = false;   // wrote more than output_cap bytes to stdout (ended by us at once)
    bool err_over = false;   // same for stderr
    int left_running = 0;    // processes of its own still alive after it ended (all ended by us)
    std::string start_error; // non-empty when the program could not be started (exec failed:
                             // "Exec format error", "Permission denied"): the program's fault
    std::string out;         // stdout bytes (Stdout::Capture), at most output_cap
    std::string err;         // stderr bytes, at most output_cap
    long taken = -1;        // bytes taken (File: offset after; NonBlockingPipe/Terminal: input size - unread)
    double seconds = 0;     // wall time of the run
    double cpu_seconds = 0; // CPU time of the case's processes, user and system
    long long peak_memory_bytes = -1; // the case's peak memory where it was measured, -1 where not
    // How it was measured: the cgroup's peak for the case, or the largest resident size its
    // processes were seen with. Not wait4's ru_maxrss: a program carries its parent's peak
    // over exec, so a child of a large checker would be told large.
    enum class MemoryBy { none, cgroup, polling } memory_by = MemoryBy::none;
    // The limits it met, where it is isolated (each ended what met it, or refused it more):
    bool cpu_over = false;        // a process used more CPU time than its limit
    bool memory_over = false;     // the case's processes used more memory than the limit
    bool file_over = false;       // a process wrote past the file size limit
    bool scratch_over = false;    // its files together filled the scratch folder past it
    bool processes_over = false;  // the case ran more processes at once than the limit
    bool open_files_over = false; // a process held more descriptors than the limit
};

// A signal (SIGINT, SIGTERM, SIGHUP) asked the checker to stop; the case's processes are gone.
struct Interrupted {
    int signal;
};

// Makes this process fit to run cases, one at a time: a child subreaper (whatever a program
// leaves is reparented here, so it can be found and ended), sent SIGTERM when its parent
// dies, SIGPIPE ignored, and the stop signals noted (see signals.h) instead of fatal; where
// it is isolated, only those sent from outside its pid namespace. Call once, before any
// case; throws HarnessError.
void become_case_runner(bool isolated = false);

// Runs launch.programs/program and ends every process it made before returning. Every
// child of the calling process counts as the case's. Throws HarnessError (the checker's
// own fault) or Interrupted (a signal was noted, before or during the run).
Outcome run_program(const Launch &launch, const std::string &program, Stdin in, const std::string &input,
                    Stdout out);

// Where a command would be found, as execvp looks for it; empty if nowhere.
std::string found_on_path(const std::string &command);

// The program's file as this process reaches it: inside an isolated worker, through the
// programs' folder as bound into the worker's own files.
std::string program_path(const Launch &launch, const std::string &program);

// The launcher's file as this process starts it: inside an isolated worker, as bound into
// the worker's own files where it is one of them; empty where there is no launcher or it
// is not found.
std::string launcher_path(const Launch &launch);

// The environment programs get: in an isolated worker their own (TMPDIR the scratch
// folder); otherwise nothing, and they get the checker's.
std::optional<std::vector<std::string>> program_environment();

// How this process contains the programs it starts, for a run it starts itself: the folder
// they start in, the cgroup they join and their limits; all empty where not isolated.
struct ProgramRoom {
    std::string folder;
    int cgroup_procs = -1;
    std::vector<std::pair<int, rlimit>> limits;
};
ProgramRoom program_room();
// Empties the scratch folder after such a run. Throws HarnessError.
void after_own_run();

// The input as a file at offset 0, as a case's regular file is made: one unlinked file in
// TMPDIR per process, rewritten each time. Throws HarnessError.
Fd case_input_file(const std::string &input);

// Starts the launcher with the program once and ends it at once, to tell before any case
// whether the launcher can start at all; does nothing without a launcher. Throws
// HarnessError "cannot start the launcher 'X': Exec format error" (no #!, missing
// interpreter, not executable, not found).
void probe_launcher(const Launch &launch, const std::string &program);

// Makes and removes one file in TMPDIR, so that an unusable one stops the checker before
// any case. Throws HarnessError.
void probe_temp_folder();
