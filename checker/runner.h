// Starts a program with chosen standard streams and reports what an outside observer
// can see of the run. Holds against programs that hang, stop themselves, write without
// end, or leave processes behind in or out of their group and session.
#pragma once

#include "process.h"

#include <cstddef>
#include <string>
#include <vector>

// NonBlockingPipe holds all of the input, is non-blocking and is never closed while the
// program runs; Terminal is a terminal on which the input has been typed.
enum class Stdin { File, Pipe, NonBlockingPipe, Terminal, DevNull, StdinClosed, Directory };
enum class Stdout { Capture, StdoutClosed, Full };

// Where the programs are and how they are started.
struct Launch {
    std::string programs;              // the folder holding the programs
    std::vector<std::string> launcher; // words put in front of every program, if any
    int timeout_seconds = 30;
};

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
    long taken = -1;    // bytes taken (File: offset after; NonBlockingPipe/Terminal: input size - unread)
    double seconds = 0; // wall time of the run
};

// A signal (SIGINT, SIGTERM, SIGHUP) asked the checker to stop; the case's processes are gone.
struct Interrupted {
    int signal;
};

// Makes this process fit to run cases, one at a time: a child subreaper (whatever a program
// leaves is reparented here, so it can be found and ended), sent SIGTERM when its parent
// dies, SIGPIPE ignored, and SIGINT, SIGTERM and SIGHUP noted (see stop_signal) instead of
// fatal, unless they were ignored already. Call once, before any case; throws HarnessError.
void become_case_runner();

// The signal noted so far in this process, or 0.
int stop_signal();

// Runs launch.programs/program and ends every process it made before returning. Every
// child of the calling process counts as the case's. Throws HarnessError (the checker's
// own fault) or Interrupted (a signal was noted, before or during the run).
Outcome run_program(const Launch &launch, const std::string &program, Stdin in, const std::string &input,
                    Stdout out);

// Starts the launcher with the program once and ends it at once, to tell before any case
// whether the launcher can start at all; does nothing without a launcher. Throws
// HarnessError "cannot start the launcher 'X': Exec format error" (no #!, missing
// interpreter, not executable, not found).
void probe_launcher(const Launch &launch, const std::string &program);

// Makes and removes one file in TMPDIR, so that an unusable one stops the checker before
// any case. Throws HarnessError.
void probe_temp_folder();
