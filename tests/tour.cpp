// Runs each program once on a sample input and prints what it took, wrote and returned.
#include "runner.h"

#include <cstdio>
#include <string>

namespace {

struct Stop {
    const char *program;
    const char *input;
};

const Stop stops[] = {
    {"bounded-line-reader", "a first line\nand a second\n"},
    {"integer-reader", "  -105 and more\n"},
    {"whole-line-reader", "a first line\nand a second\n"},
    {"four-value-report", ""},
    {"first-value-print", ""},
    {"done-notice", ""},
    {"argument-echo", ""},
    {"recursive-sum", ""},
    {"loop-sum", ""},
    {"idle-worker", ""},
    {"remainder-64", ""},
};

std::string quoted(const std::string &bytes)
{
    // Appended piece by piece: g++ 12 at -O3 gives a false -Wrestrict on "\"" + string.
    std::string text = "\"";
    text += printable(bytes);
    text += '"';
    return text;
}

} // namespace

int main()
{
    std::printf("%-20s %-30s %-6s %-22s %s\n", "program", "standard input", "taken", "standard output",
                "exit status");
    int failures = 0;
    for (const Stop &stop : stops) {
        const Outcome run = run_program(stop.program, Stdin::File, stop.input, Stdout::Capture);
        std::printf("%-20s %-30s %-6ld %-22s %s\n", stop.program, quoted(stop.input).c_str(), run.taken,
                    quoted(run.out).c_str(),
                    run.status >= 0 ? std::to_string(run.status).c_str() : describe(run).c_str());
        if (!run.err.empty() || run.status < 0)
            ++failures;
    }
    return failures == 0 ? 0 : 1;
}
