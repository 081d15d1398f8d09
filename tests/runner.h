// Starts a built program with chosen standard streams and reports what an outside
// observer can see of the run.
#pragma once

#include <string>

enum class Stdin { File, Pipe, DevNull, StdinClosed, Directory };
enum class Stdout { Capture, StdoutClosed, Full };

struct Outcome {
    int status = -1; // exit status, or -1 where the program did not exit
    int signal = 0;  // the signal that ended it, if one did
    bool timed_out = false;
    std::string out; // bytes written to standard output (Stdout::Capture)
    std::string err; // bytes written to standard error
    long taken = -1; // bytes taken from a Stdin::File input: its offset afterwards
};

// The path of a program in the build's bin folder.
std::string program_path(const std::string &program);

// Runs the program, prefixed by the words of $SUITE_LAUNCHER if that is set.
Outcome run_program(const std::string &program, Stdin in, const std::string &input, Stdout out);

// One line saying how a run ended, for failure messages and the tour.
std::string describe(const Outcome &run);

// Bytes as one line of text: unprintable bytes escaped, and cut short after 120 bytes.
std::string printable(const std::string &bytes);
