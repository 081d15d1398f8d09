// The cases that define the programs' outside behaviour, shared by ctest and
// tiny-suite-check: the hand-written table and the seeded random inputs of the readers.
#pragma once

#include "runner.h"

#include <string>
#include <vector>

struct Case {
    std::string program;
    std::string name;
    Stdin in;
    std::string input;
    Stdout out;
    std::string expected_out;
    int status;
    long taken; // bytes taken from the input, where that can be told; -1 where it is not checked
};

const std::vector<Case> &table_cases();

constexpr unsigned long long default_seed = 20261222;
constexpr unsigned long long default_random_cases = 3000;

// The index-th random case of a seed; each case depends on the seed and its index alone,
// so any subset of them can run on its own.
Case random_case(unsigned long long seed, unsigned long long index);

// How the case's standard streams are set up and its input, for failure messages.
std::string setup(const Case &c);

// Empty when the run is what the case expects; otherwise the case, its set-up, and what
// was expected against what happened.
std::string verdict(const Launch &launch, const Case &c, const Outcome &run);

// Runs the case; a program that cannot be started is a failure of the case, not an error.
std::string check(const Launch &launch, const Case &c);
