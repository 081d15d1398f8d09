// How a run is judged against its case, and the one line that tells a failure.
#pragma once

#include "cases/case.h"

#include <string>

// How the case's standard streams are set up, and its input shown short.
std::string conditions(const Case &c);

// Empty when the run is what the case expects; otherwise one line: the program, the case,
// what differed, and the conditions.
std::string verdict(const Launch &launch, const Case &c, const Outcome &run);

// Runs the case and gives its verdict; the checker's own faults are thrown (HarnessError).
std::string check(const Launch &launch, const Case &c);
