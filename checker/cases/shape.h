// The shape cases: what each program's executable holds, judged from the file itself
// and from one traced run. Each fact is a case of its own, PROGRAM:shape.FACT.
#pragma once

#include "run/runner.h"
#include "shape/shape.h"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char *shape_facts[] = {"libraries", "worker", "main", "calls", "start", "entries"};
inline constexpr std::size_t shape_fact_count = std::size(shape_facts);

std::string shape_case_name(std::size_t fact); // "shape.libraries"
// The fact a case name such as shape.main stands for, if it names one.
std::optional<std::size_t> shape_fact_of(const std::string &name);

// Each registered program's shape, in the registry's order: its worker and the calls the
// registry lists for it, and how often one run enters the worker.
struct ShapeRegistered {
    std::string program;
    ShapeExpectation expected;
};
const std::vector<ShapeRegistered> &shape_registry();

struct ShapeCase {
    enum class State { passed, failed, not_run } state = State::passed;
    std::string message; // failed: what was found and what was expected; not run: why
    std::string facts;   // the executable's facts as JSON, where asked for
};

// Judges one fact of the program's executable in launch.programs. The traced run (entries)
// is made under the launcher only where it is qemu-user, through its gdb stub. Throws
// HarnessError or Interrupted as run_program does.
ShapeCase check_shape(const Launch &launch, const std::string &program, std::size_t fact, bool with_facts);
