/*
 * Turns the outcome of one run into a pass or a one-line failure. The differences between run and
 * case are gathered as text, and empty text is the pass, so whatever is added there fails the
 * case. A failure line also names the program, the case and its stream setup. The functions keep
 * no state, so an outcome obtained elsewhere can be judged as well as one run here.
 */
#include "cases/verdict.h"

#include "text/text.h"

#include <cstring>

namespace {

std::string plural(long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What differs between the run and the case, each part joined by "; ".
std::string differences(const Launch &launch, const Case &c, const Outcome &run)
{
    // A program that never started is told by this alone; the rest of the outcome is not compared.
    if (!run.start_error.empty())
        return "could not be started: " + escaped(run.start_error);
    std::string text;
    const auto add = [&text](const std::string &part) { text += (text.empty() ? "" : "; ") + part; };
    if (run.timed_out)
        add("did not end within " + std::to_string(launch.timeout_seconds) + " s");
    const std::string limited = limits_met(limits_of(launch), run);
    if (!limited.empty())
        add(limited);
    // Ended by the time limit or at another, there is nothing more to tell of how it ended.
    if (!run.timed_out && (limited.empty() || run.status >= 0)) {
        // The signal comes first, so a killed run is not also told by its status. A negative
        // status is told only when neither output went over its cap, since that is reported below.
        if (run.signal != 0)
            add("killed by signal " + std::to_string(run.signal) + " (" + strsignal(run.signal) + ")");
        else if (run.status >= 0 && run.status != c.status)
            add("exit status " + std::to_string(run.status) + ", expected " + std::to_string(c.status));
        else if (run.status < 0 && !run.out_over && !run.err_over)
            add("did not exit");
    }
    const std::string cap = std::to_string(output_cap);
    if (run.out_over)
        add("wrote more than " + cap + " bytes to standard output");
    else if (run.out != c.expected_out)
        add("standard output " + shown(run.out) + ", expected " + shown(c.expected_out));
    // A negative count in the case turns this check off.
    if (c.taken >= 0 && run.taken != c.taken && !run.timed_out)
        add("took " + std::to_string(run.taken) + " bytes of input, expected " + std::to_string(c.taken));
    // No case can expect text here: a single byte on standard error is a difference.
    if (run.err_over)
        add("wrote more than " + cap + " bytes to standard error");
    else if (!run.err.empty())
        add("wrote " + shown(run.err) + " to standard error");
    if (run.left_running > 0)
        add("left " + plural(run.left_running, "process", "processes") + " running after exit");
    if (run.held_open)
        add("a process it left held its output open");
    return text;
}

} // namespace

std::string conditions(const Case &c)
{
    const StdinKind &in = kind_of(c.in);
    std::string text = std::string("standard input ") + in.description;
    if (in.holds_input)
        text += " holding " + shown(c.input);
    if (c.out != Stdout::Capture)
        text += std::string(", standard output ") + kind_of(c.out).description;
    return text;
}

std::string verdict(const Launch &launch, const Case &c, const Outcome &run)
{
    const std::string differed = differences(launch, c, run);
    return differed.empty() ? ""
                            : c.program + ", case " + c.name + ": " + differed + " (" + conditions(c) + ")";
}

std::string check(const Launch &launch, const Case &c)
{
    return verdict(launch, c, run_program(launch, c.program, c.in, c.input, c.out));
}
