// Starts a program with chosen standard streams and reports what an outside observer
// can see of the run. Survives programs that hang, write without end or leave a process
// holding their output open.
#pragma once

#include <cstddef>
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

// Captured standard output and error are cut at this size; the rest is read and dropped.
constexpr std::size_t capture_cap = 1 << 20;

struct Outcome {
    int status = -1; // exit status, or -1 where the program did not exit
    int signal = 0;  // the signal that ended it, if one did
    bool timed_out = false;
    bool held_open = false; // it exited, but a process it left kept its output open
    std::string out;        // bytes written to standard output (Stdout::Capture), up to capture_cap
    std::string err;        // bytes written to standard error, up to capture_cap
    bool out_capped = false;
    bool err_capped = false;
    long taken = -1; // bytes taken from a file (its offset afterwards), a non-blocking pipe
                     // or a terminal (what is left unread there afterwards)
};

// Runs launch.programs/program. Throws std::runtime_error when it cannot be started.
Outcome run_program(const Launch &launch, const std::string &program, Stdin in, const std::string &input,
                    Stdout out);

// How a run ended: "exit status 7", "killed by signal ...", "did not end within 30 s".
std::string describe(const Launch &launch, const Outcome &run);

// Bytes as one quoted line: backslash, quote and unprintable bytes escaped, cut after 120.
std::string quoted(const std::string &bytes);

// Whether text is a whole decimal number, and its value.
bool whole_number(const std::string &text, unsigned long long &value);

// Blank-separated words, as a launcher setting is split.
std::vector<std::string> words_of(const std::string &text);
