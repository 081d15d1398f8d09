#include "cases/shape.h"

#include "cases/table.h"
#include "registry.h"
#include "run/machine.h"
#include "run/signals.h"

#include <algorithm>
#include <chrono>
#include <elf.h>
#include <fcntl.h>
#include <iterator>
#include <map>

namespace {

// How often one run enters the worker where that is not once: sum_down recurses from 10
// down to 0.
unsigned long entries_of(const std::string &program)
{
    return program == "recursive-sum" ? 11 : 1;
}

const ShapeRegistered &registered_as(const std::string &program)
{
    const auto &shapes = shape_registry();
    const auto r = std::find_if(shapes.begin(), shapes.end(),
                                [&](const ShapeRegistered &entry) { return program == entry.program; });
    if (r == shapes.end())
        throw HarnessError("no program " + program + " in the registry");
    return *r;
}

// The facts of each executable, read once per process: a worker judges every fact of a
// program from one reading.
const ShapeFacts &facts_of(const Launch &launch, const ShapeRegistered &r)
{
    static std::map<std::string, ShapeFacts> read;
    const std::string path = program_path(launch, r.program);
    auto found = read.find(path);
    if (found == read.end()) {
        const PinnedFile *pinned = launch.pinned ? launch.pinned->program(r.program) : nullptr;
        found = read.emplace(path, read_shape_facts(path, r.expected.worker,
                                                    pinned != nullptr ? pinned->read_path() : ""))
                    .first;
    }
    return found->second;
}

// One run fed like the program's first table case, its output thrown away.
EntryCount traced_run(const Launch &launch, const ShapeFacts &facts, const std::string &program)
{
    const auto &table = table_cases();
    const auto first =
        std::find_if(table.begin(), table.end(), [&](const Case &c) { return c.program == program; });
    const Fd in = case_input_file(first != table.end() ? first->input : "");
    const Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null.is_open())
        harness_fault("cannot open /dev/null");
    EntryRun run;
    run.in = in.get();
    run.out = null.get();
    run.err = null.get();
    run.time_limit = std::chrono::seconds(launch.timeout_seconds);
    run.environment = program_environment();
    run.asked_to_stop = stop_asked;
    ProgramRoom room = program_room();
    run.folder = std::move(room.folder);
    run.cgroup_procs = room.cgroup_procs;
    run.limits = std::move(room.limits);
    // Under a launcher, through its gdb stub where it is qemu-user; the stub's socket in the
    // programs' own folder where they have one, which a sandbox's network does not reach.
    run.emulator = launch.launcher;
    run.emulator_file = launcher_path(launch);
    run.sockets = run.folder;
    // A program run natively that ptrace has no breakpoint for (i386 on x86-64) is counted
    // under its emulator all the same, where it is installed; where not, its line says why.
    if (run.emulator.empty() && facts.fault.empty() && !traced_natively(facts.e_machine)) {
        const Machine machine{static_cast<std::uint16_t>(facts.e_machine),
                              static_cast<std::uint8_t>(facts.elf_class == 64 ? ELFCLASS64 : ELFCLASS32),
                              static_cast<std::uint8_t>(facts.big_endian ? ELFDATA2MSB : ELFDATA2LSB),
                              !facts.interpreter.empty()};
        try {
            run.emulator = emulator_for(machine, true);
            run.emulator_file = run.emulator.empty() ? "" : found_on_path(run.emulator.front());
        } catch (const HarnessError &) { // not installed: the native run's reason stands
            run.emulator.clear();
        }
    }
    EntryCount count = count_entries(facts, run);
    after_own_run();
    if (count.outcome == EntryCount::Outcome::Interrupted)
        throw Interrupted{noted_stop()};
    return count;
}

ShapeCase::State state_of(ShapeState state)
{
    switch (state) {
    case ShapeState::Passed:
        return ShapeCase::State::passed;
    case ShapeState::Failed:
        return ShapeCase::State::failed;
    case ShapeState::NotRun:
        break;
    }
    return ShapeCase::State::not_run;
}

} // namespace

const std::vector<ShapeRegistered> &shape_registry()
{
    static const std::vector<ShapeRegistered> shapes = [] {
        std::vector<ShapeRegistered> list;
        for (const Registered &r : registry)
            list.push_back({r.program, {r.worker, {r.calls.begin(), r.calls.end()}, entries_of(r.program)}});
        return list;
    }();
    return shapes;
}

std::string shape_case_name(std::size_t fact)
{
    return std::string("shape.") + shape_facts[fact];
}

std::optional<std::size_t> shape_fact_of(const std::string &name)
{
    for (std::size_t fact = 0; fact < shape_fact_count; ++fact)
        if (name == shape_case_name(fact))
            return fact;
    return std::nullopt;
}

ShapeCase check_shape(const Launch &launch, const std::string &program, std::size_t fact, bool with_facts)
{
    const ShapeRegistered &r = registered_as(program);
    const ShapeFacts &facts = facts_of(launch, r);
    const bool entries = std::string(shape_facts[fact]) == "entries";
    std::optional<EntryCount> count;
    if (entries)
        count = traced_run(launch, facts, program);
    ShapeCase result;
    for (const ShapeVerdict &verdict : judge_shape(facts, r.expected, count))
        if (verdict.fact == shape_facts[fact]) {
            result.state = state_of(verdict.state);
            result.message = verdict.message;
        }
    if (with_facts) {
        // The file as the user named it, not as an isolated worker reaches it.
        ShapeFacts named = facts;
        named.path = launch.programs + "/" + program;
        result.facts = facts_json(program, named, count);
    }
    return result;
}
