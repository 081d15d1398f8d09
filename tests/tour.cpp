// Runs each program once on an input that shows what it does with standard input, and
// prints what it took, wrote and returned.
#include "settings.h"

#include <cstdio>
#include <string>

namespace {

// One row of the tour: the program to run and the whole of the standard input it is given.
struct Stop {
    const char *program;
    std::string input;
};

// 163 bytes: 150 x's and their newline, then a second line of 12 bytes, so the taken column shows
// how far into the input a reader went.
const std::string long_line = std::string(150, 'x') + "\nsecond line\n";
const std::string left_alone = "left alone\n";

const Stop stops[] = {
    {"bounded-line-reader", long_line},
    {"whole-line-reader", long_line},
    {"integer-reader", "  -105 and more\n"},
    {"four-value-report", left_alone},
    {"first-value-print", left_alone},
    {"done-notice", left_alone},
    {"argument-echo", left_alone},
    {"recursive-sum", left_alone},
    {"loop-sum", left_alone},
    {"idle-worker", left_alone},
    {"remainder-64", left_alone},
};

// A long input shown by its two ends.
std::string shown(const std::string &bytes)
{
    constexpr std::size_t end = 14;
    // With end at 14, up to 32 bytes are quoted whole. The 163 bytes of long_line become their
    // first 14 and last 14, the latter being one x, a newline and the second line.
    if (bytes.size() <= 2 * end + 4)
        return quoted(bytes);
    return quoted(bytes.substr(0, end)) + "..." + quoted(bytes.substr(bytes.size() - end));
}

} // namespace

int main()
{
    const char *const row = "%-20s %-38s %13s %13s  %-22s %s\n";
    std::printf(row, "program", "standard input", "input (bytes)", "taken (bytes)", "standard output",
                "exit status");
    int failures = 0;
    for (const Stop &stop : stops) {
        const Outcome run =
            run_program(build_launch(), stop.program, Stdin::File, stop.input, Stdout::Capture);
        // A negative status or output still held open does not count as an exit, so the last
        // column then gets describe's words in place of a number.
        const bool exited = run.status >= 0 && !run.held_open;
        std::printf(row, stop.program, shown(stop.input).c_str(), std::to_string(stop.input.size()).c_str(),
                    std::to_string(run.taken).c_str(), quoted(run.out).c_str(),
                    exited ? std::to_string(run.status).c_str() : describe(build_launch(), run).c_str());
        // The row is printed first, so a failing program still shows and the tour goes on;
        // anything on standard error fails it too.
        if (!run.err.empty() || !exited)
            ++failures;
    }
    return failures == 0 ? 0 : 1;
}
