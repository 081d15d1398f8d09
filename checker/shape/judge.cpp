// judge_shape: each fact's verdict and, where it fails, what was found against what was
// expected, in one line.
#include "code.h"
#include "elf_image.h"
#include "shape.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace {

using State = ShapeState;

// A passed verdict has no message; the two below take the text that explains them.
ShapeVerdict passed(const char *fact)
{
    return {fact, State::Passed, ""};
}
ShapeVerdict failed(const char *fact, std::string message)
{
    return {fact, State::Failed, std::move(message)};
}
// For a fact that could not be judged, kept apart from one that was judged and found wrong.
ShapeVerdict not_run(const char *fact, std::string reason)
{
    return {fact, State::NotRun, std::move(reason)};
}

// {"puts", "exit"} gives "puts, exit". An empty list gives an empty string, so callers that can
// meet one put their own word there, such as "nothing" or "no call".
std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Matches call sites with routines and words them for messages, so that main's verdict and the
// calls verdict use the same names. It keeps a reference to the facts, which must outlive it.
class Namer {
  public:
    explicit Namer(const ShapeFacts &facts) : facts_(facts) {}

    // Whether site reaches routine: the worker and main by their address (another routine
    // under the worker's name is not the worker), any other by any of the target's names.
    [[nodiscard]] bool reaches(const CallSite &site, const std::string &routine) const
    {
        // The site needs both own and a known routine address, and that address must be where the
        // function starts. For these two a matching name alone is not enough.
        if (routine == facts_.worker_name || routine == "main") {
            const FunctionFacts &f = routine == "main" ? facts_.main : facts_.worker;
            return site.own && site.routine && at(f, *site.routine);
        }
        // One matching alias suffices, since a routine can have several names at one address.
        return std::find(site.names.begin(), site.names.end(), routine) != site.names.end();
    }

    // The routine a site reaches, as a message names it: "puts", "__stack_chk_fail (added
    // by the stack protector)", "helper (a routine of the program's own)".
    [[nodiscard]] std::string name(const CallSite &site) const
    {
        // worker_calls cuts the leading "a " off this text to write "main's system call at ...",
        // so the two must change together.
        if (site.via == CallVia::System)
            return "a system call at " + hex(site.address) + " (" + site.code + ")";
        if (site.via == CallVia::Indirect)
            return std::string(site.jump ? "an indirect jump" : "an indirect call") + " at " +
                   hex(site.address) + " (" + site.code + ")";
        // Tried before the aliases, so a site at the worker's address goes by the expected name
        // even where the file lists another first. The worker comes before main, which decides the
        // name if both share an address.
        for (const std::string &routine : {facts_.worker_name, std::string("main")})
            if (reaches(site, routine))
                return routine;
        // With neither a name nor a known target the address is shown as 0.
        if (site.names.empty())
            return "the unnamed routine at " + hex(site.target.value_or(0)) + own(site);
        // The alias that tells what added it, where one does: MemorySanitizer's memset is
        // also __interceptor_trampoline_memset.
        const auto telling = std::find_if(site.names.begin(), site.names.end(),
                                          [](const std::string &alias) { return !added_by(alias).empty(); });
        if (telling != site.names.end())
            return *telling + " (" + added_by(*telling) + ")";
        // An interceptor goes by the routine it stands in for, which may be no plainer a name
        // (__isoc99_scanf beside __interceptor_trampoline___isoc99_scanf).
        for (const std::string &alias : site.names)
            if (const auto routine = intercepted(alias))
                return std::string(*routine);
        // No alias told more, so the first one stands.
        return site.names.front() + own(site);
    }

  private:
    [[nodiscard]] std::string own(const CallSite &site) const
    {
        // A static executable holds the library's routines too, and a sanitizer's runtime
        // its interceptors: own tells nothing there.
        return site.own && !facts_.is_static && !toolchain_helper(site) ? " (a routine of the program's own)"
                                                                        : "";
    }

    // The test of found comes first, so the address of a function that was not found is not
    // compared.
    static bool at(const FunctionFacts &f, std::uint64_t address)
    {
        return f.found && f.body.address == address;
    }

    const ShapeFacts &facts_;
};

std::string times(unsigned long n)
{
    return std::to_string(n) + (n == 1 ? " time" : " times");
}

// The list must be exactly one libc.so.6: a second library fails, and so does a dynamic executable
// that needs none.
ShapeVerdict libraries(const ShapeFacts &facts)
{
    // A static executable loads nothing, libc.so.6 included: nothing else comes with it.
    if (facts.is_static || facts.needed == std::vector<std::string>{"libc.so.6"})
        return passed("libraries");
    const std::string found = facts.needed.empty() ? "needs no library" : "needs " + joined(facts.needed);
    return failed("libraries", found + ", expected libc.so.6 alone");
}

// First settles how the worker was found and whether it bears the expected name, then whether it
// stands apart from main. The first check that fails gives the message, so the later ones may rely
// on the earlier.
ShapeVerdict worker(const ShapeFacts &facts)
{
    const std::string &name = facts.worker_name;
    const FunctionFacts &w = facts.worker;
    const FunctionFacts &m = facts.main;
    const std::string expected = ", expected " + name + " as a function of its own";
    // A routine reached by main's call but without a name cannot be compared with the expected
    // one; it falls to the next branch and fails as "no function named ...".
    if (w.found_by == "main's call" && !w.names.empty()) {
        // Tested before the name: even under the right name, the address is that of the resolver
        // and not of the code that runs.
        if (w.type == "IFUNC")
            return failed(
                "worker",
                "main's one call is " +
                    (std::find(w.names.begin(), w.names.end(), name) != w.names.end() ? name : w.body.name) +
                    ", an IFUNC: its resolver at " + hex(w.body.address) + " chooses the code that runs" +
                    expected);
        if (std::find(w.names.begin(), w.names.end(), name) == w.names.end())
            return failed("worker", "main's one call is " + w.body.name + ", expected " + name);
        // The right name at the address main calls still fails where a second function bears that
        // name.
        if (!facts.namesakes.empty())
            return failed("worker", "main's one call is " + name + " at " + hex(w.body.address) +
                                        ", and another function named " + name + " is at " +
                                        hex(facts.namesakes.front()) + expected);
    } else if (w.found_by != "symbol") {
        // The first reason that fits is given: stripped with no symbol left, then an import, then
        // a symbol of another type, then clones. Where none fits the message goes without one.
        std::string detail;
        if (facts.stripped && facts.worker_symbol.empty())
            detail = " (the executable is stripped: the name is gone)";
        else if (facts.worker_symbol == "undefined")
            detail = " (the executable imports " + name + ")";
        else if (!facts.worker_symbol.empty())
            detail = " (" + name + " is a symbol of type " + facts.worker_symbol + ")";
        else if (!facts.worker_clones.empty())
            detail = " (only " + joined(facts.worker_clones) + ")";
        return failed("worker", "no function named " + name + detail + expected);
    }
    // Tested before the overlap so that two names for one address get a message of their own.
    if (m.found && m.body.address == w.body.address)
        return failed("worker",
                      name + " is main under another name (both at " + hex(w.body.address) + ")" + expected);
    // worker_apart counts only where main was found; without main there is nothing to overlap.
    if (m.found && !facts.worker_apart)
        return failed("worker", name + " (" + hex(w.body.address) + ", " + std::to_string(w.body.size) +
                                    " bytes) overlaps main (" + hex(m.body.address) + ", " +
                                    std::to_string(m.body.size) + " bytes)" + expected);
    return passed("worker");
}

// The routines a function's sites reach: its system calls are not among them.
std::vector<CallSite> routine_calls(const FunctionFacts &f)
{
    // main's system calls are not lost by this: worker_calls reads the unfiltered list and reports
    // them under "calls".
    std::vector<CallSite> calls;
    std::copy_if(f.calls.begin(), f.calls.end(), std::back_inserter(calls),
                 [](const CallSite &site) { return site.via != CallVia::System; });
    return calls;
}

ShapeVerdict main_calls(const ShapeFacts &facts, const Namer &namer)
{
    // A copy, so that the count and the messages below leave system calls out while the facts stay
    // as they are.
    FunctionFacts m = facts.main;
    m.calls = routine_calls(facts.main);
    const std::string expected = ", expected one call of " + facts.worker_name;
    // A reason in decoding makes the verdict "not run" before main's calls are looked at, since
    // they could not be relied on.
    if (!facts.decoding.empty())
        return not_run("main", facts.decoding);
    if (!m.found || !m.fault.empty())
        return failed("main", m.fault);
    if (m.calls.empty()) {
        // returns is optional: a known 0 gives "main makes no call (it returns 0 itself)", an
        // unknown value adds nothing.
        const std::string returns =
            m.returns ? " (it returns " + std::to_string(*m.returns) + " itself)" : "";
        return failed("main", "main makes no call" + returns + expected);
    }
    // The number matters as well as the target: two calls of the worker go on to the failure
    // below, which names both.
    if (m.calls.size() == 1) {
        if (namer.reaches(m.calls.front(), facts.worker_name))
            return passed("main");
        return failed("main", "main calls " + namer.name(m.calls.front()) + expected);
    }
    std::vector<std::string> names;
    for (const CallSite &site : m.calls)
        names.push_back(namer.name(site));
    return failed("main", "main makes " + std::to_string(m.calls.size()) + " calls (" + joined(names) + ")" +
                              expected);
}

// Compares the set of routines the worker reaches with the expected set. Neither order nor the
// number of calls counts, but an extra routine fails as a missing one does.
ShapeVerdict worker_calls(const ShapeFacts &facts, const ShapeExpectation &expected, const Namer &namer)
{
    const FunctionFacts &w = facts.worker;
    if (!facts.decoding.empty())
        return not_run("calls", facts.decoding);
    if (!w.found)
        return not_run("calls", "there is no worker to look into: " + w.fault);
    // Without names, calls that were expected would look unlisted, so nothing is judged.
    if (facts.is_static && facts.stripped)
        return not_run("calls",
                       "the executable is static and stripped, so the routines it calls have no names");
    if (!w.fault.empty())
        return failed("calls", w.fault);
    std::vector<std::string> found;
    bool unlisted = false;
    // An expected routine is recorded under the name it was expected by, not the site's first
    // alias, because the search for missing ones compares these names. Repeated calls are recorded
    // once: three calls of puts give one "puts".
    for (const CallSite &site : w.calls) {
        const auto listed =
            std::find_if(expected.calls.begin(), expected.calls.end(),
                         [&](const std::string &routine) { return namer.reaches(site, routine); });
        // Once set it stays set, so one unexpected site fails the fact whatever the later sites
        // are.
        unlisted = unlisted || listed == expected.calls.end();
        std::string name = listed == expected.calls.end() ? namer.name(site) : *listed;
        if (std::find(found.begin(), found.end(), name) == found.end())
            found.push_back(std::move(name));
    }
    // Catches an expected routine that no site reached, even where each site found was listed.
    const bool missing =
        std::any_of(expected.calls.begin(), expected.calls.end(), [&](const std::string &routine) {
            return std::find(found.begin(), found.end(), routine) == found.end();
        });
    // A system call made in main fails this fact regardless of the expected calls, as main_calls
    // has left it out of its own count. substr(2) drops the "a " that name puts in front.
    for (const CallSite &site : facts.main.calls)
        if (site.via == CallVia::System) {
            unlisted = true;
            found.push_back("main's " + namer.name(site).substr(2)); // "main's system call at ..."
        }
    if (!unlisted && !missing)
        return passed("calls");
    return failed("calls", facts.worker_name + " calls " + (found.empty() ? "nothing" : joined(found)) +
                               ", expected " + (expected.calls.empty() ? "no call" : joined(expected.calls)));
}

// Only outside_main decides. The toolchain's own code is mentioned beside a failure for context
// and does not cause one.
ShapeVerdict start(const ShapeFacts &facts)
{
    if (!facts.decoding.empty())
        return not_run("start", facts.decoding);
    const StartFacts &s = facts.start;
    if (s.outside_main.empty())
        return passed("start");
    std::string message = "code of the program's own runs outside main: " + joined(s.outside_main);
    if (!s.toolchain.empty())
        message.append(" (besides the toolchain's: ").append(joined(s.toolchain)).append(")");
    return failed("start", message + ", expected main alone");
}

// A count passes only if it equals the expected one, so too many entries fail like too few. A run
// that did not happen or was interrupted is "not run", while one that failed is a failure with the
// message it left.
ShapeVerdict entries_verdict(const ShapeFacts &facts, const ShapeExpectation &expected,
                             const EntryCount &count)
{
    switch (count.outcome) {
    case EntryCount::Outcome::Counted:
        if (count.count == expected.entries)
            return passed("entries");
        return failed("entries", "one run enters " + facts.worker_name + " " + times(count.count) +
                                     ", expected " + std::to_string(expected.entries));
    case EntryCount::Outcome::NotRun:
        return not_run("entries", count.message);
    case EntryCount::Outcome::Interrupted:
        return not_run("entries", "the run was interrupted");
    case EntryCount::Outcome::Failed:
        break;
    }
    return failed("entries", count.message);
}

} // namespace

// Gives five verdicts in a fixed order, and "entries" as a sixth where a count was passed in.
std::vector<ShapeVerdict> judge_shape(const ShapeFacts &facts, const ShapeExpectation &expected,
                                      const std::optional<EntryCount> &entries)
{
    std::vector<ShapeVerdict> verdicts;
    // Nothing can be judged from a file with a fault, so each fact fails with that same message.
    // The names here follow the order of the calls below, so both ways give the same list of
    // facts.
    if (!facts.fault.empty()) {
        for (const char *fact : {"libraries", "worker", "main", "calls", "start", "entries"})
            if (entries || std::string_view(fact) != "entries")
                verdicts.push_back(failed(fact, facts.fault));
        return verdicts;
    }
    const Namer namer(facts);
    verdicts.push_back(libraries(facts));
    verdicts.push_back(worker(facts));
    verdicts.push_back(main_calls(facts, namer));
    verdicts.push_back(worker_calls(facts, expected, namer));
    verdicts.push_back(start(facts));
    if (entries)
        verdicts.push_back(entries_verdict(facts, expected, *entries));
    return verdicts;
}
