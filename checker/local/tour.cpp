// Runs each program once on an input that shows what it does with standard input, and
// prints what it took, wrote and returned.
#include "cases/random.h"
#include "local/settings.h"
#include "registry.h"
#include "text/text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

namespace {

// The readers get a line longer than the bounded reader's buffer, the integer reader a
// number with blanks and text around it; the rest leave their input alone.
std::string input_of(const Registered &r)
{
    const std::string program = r.program;
    if (std::find(std::begin(random_readers), std::end(random_readers), program) == std::end(random_readers))
        return "left alone\n";
    return program == "integer-reader" ? "  -105 and more\n" : std::string(150, 'x') + "\nsecond line\n";
}

// A long input shown by its two ends.
std::string both_ends(const std::string &bytes)
{
    constexpr std::size_t end = 14;
    if (bytes.size() <= 2 * end + 4)
        return shown(bytes, bytes.size());
    return shown(bytes.substr(0, end), end) + "..." + shown(bytes.substr(bytes.size() - end), end);
}

} // namespace

int main()
{
    const char *const row = "%-20s %-38s %13s %13s  %-22s %s\n";
    std::printf(row, "program", "standard input", "input (bytes)", "taken (bytes)", "standard output",
                "exit status");
    int failures = 0;
    for (const Registered &r : registry) {
        const std::string input = input_of(r);
        const Outcome run = run_program(build_launch(), r.program, Stdin::File, input, Stdout::Capture);
        const bool exited = run.status >= 0 && !run.held_open;
        std::printf(row, r.program, both_ends(input).c_str(), std::to_string(input.size()).c_str(),
                    std::to_string(run.taken).c_str(), shown(run.out).c_str(),
                    // The checker that follows tells in full how a run went wrong.
                    exited ? std::to_string(run.status).c_str() : "did not exit normally");
        if (!run.err.empty() || !exited)
            ++failures;
    }
    return failures == 0 ? 0 : 1;
}
