// A run's standard streams: what the program's ends are made of for each kind, the feeding
// of its input and the reading of its output as the run's poll finds them ready, and the
// bytes it took, told afterwards. Internal to the runner.
#pragma once

#include "run/process.h"
#include "run/runner.h"

#include <cstddef>
#include <string>

// What a run's standard streams are made of: the program's ends (closed in the program
// where not open), the runner's ends, and what the input's feeding has reached.
struct Streams {
    Fd child[3];
    Fd feed;                // written from the poll loop as the program takes it
    bool keep_feed = false; // the feed is held open while the program runs (NonBlockingPipe, Terminal)
    bool feeding = false;
    std::size_t fed = 0;
    Fd out; // read from the poll loop
    Fd err;
};

// The program's ends and the runner's for one run; as much of the input as fits is fed at
// once. Throws HarnessError.
Streams make_streams(Stdin in, const std::string &input, Stdout out);

// Writes what the feed takes now without waiting; stops feeding once all is written or
// the program can take no more (it closed its end, or has ended).
void feed_more(Streams &s, const std::string &input);
// The end of the input, where the feed is not held open while the program runs.
void stop_feeding(Streams &s);

// Reads what is there into sink, keeping at most output_cap bytes; true once more than
// that was written.
bool drain(Fd &fd, std::string &sink);

// The bytes the program took of its input, where its kind tells them; -1 where not.
long bytes_taken(Stdin in, const Streams &s);

// The input as this process's case input file at offset 0 (see case_input_file).
Fd input_file(const std::string &input);

Fd open_checked(const char *path, int flags);
