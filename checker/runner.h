// Starts a program with chosen standard streams and reports what an outside observer
// can see of the run. Survives programs that hang, write without end or leave a process
// holding their output open.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

// NonBlockingPipe holds all of the input, is non-blocking and is never closed while the
// program runs; Terminal is a terminal on which the input has been typed.
enum class Stdin { File, Pipe, NonBlockingPipe, Terminal, DevNull, StdinClosed, Directory };
enum class Stdout { Capture, StdoutClosed, Full };

// Where the programs are and how they are started.
struct Launch {
    std::string programs;              // the folder holding the eleven executables
    std::vector<std::string> launcher; // words put in front of every program, if any
    int timeout_seconds = 30;
};

// A run that writes more than this to standard output or error is ended.
constexpr std::size_t output_cap = 1 << 20;

struct Outcome {
    int status = -1; // exit status, or -1 where the program did not exit
    int signal = 0;  // the signal that ended it, if one did
    bool timed_out = false;
    bool held_open = false;  // it exited, but a process it left kept its output open
    bool out_over = false;   // wrote more than output_cap bytes to standard output
    bool err_over = false;   // same for standard error
    int left_running = 0;    // processes of its own still alive after it exited
    std::string start_error; // why the program could not be started, if it could not
    std::string out;         // bytes written to standard output (Stdout::Capture), up to output_cap
    std::string err;         // bytes written to standard error, up to output_cap
    long taken = -1;         // bytes taken from a file (its offset afterwards), a non-blocking pipe
                             // or a terminal (what is left unread there afterwards)
    double seconds = 0;      // wall time of the run
};

// The checker's own failure, never a case's.
struct HarnessError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A signal asked the checker to stop; the case's processes are gone.
struct Interrupted {
    int signal;
};

// Interim stand-ins until the runner makes each worker a subreaper that notes signals.
inline void become_case_runner() {}
inline int stop_signal()
{
    return 0;
}

// Runs launch.programs/program. Throws std::runtime_error when it cannot be started.
Outcome run_program(const Launch &launch, const std::string &program, Stdin in, const std::string &input,
                    Stdout out);

// Starts the launcher with the program once; throws HarnessError when it cannot start.
inline void probe_launcher(const Launch & /*launch*/, const std::string & /*program*/) {}

// How a run ended: "exit status 7", "killed by signal ...", "did not end within 30 s".
std::string describe(const Launch &launch, const Outcome &run);

// Bytes as one quoted line: backslash, quote and unprintable bytes escaped, cut after 120.
std::string quoted(const std::string &bytes);

// Whether text is a whole decimal number, and its value.
bool whole_number(const std::string &text, unsigned long long &value);

// Blank-separated words, as a launcher setting is split.
std::vector<std::string> words_of(const std::string &text);
