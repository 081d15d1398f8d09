// The cases that define the programs' outside behaviour, shared by ctest and
// tiny-suite-check: the hand-written table and the seeded random inputs of the readers.
#pragma once

#include "runner.h"

#include <cstdint>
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

constexpr std::uint64_t default_seed = 20261222;
constexpr std::uint64_t default_random_cases = 3000;
constexpr std::uint64_t most_random_cases = 100000000;

// The index-th random case of a seed; each case depends on the seed and its index alone,
// so any subset of them can run on its own.
Case random_case(std::uint64_t seed, std::uint64_t index);

// A case by where it comes from: a row of the table, or the index of a random case.
struct CaseId {
    bool random;
    std::uint64_t index;
};

const char *group_of(CaseId id);   // "table" or "random"
const char *program_of(CaseId id); // without making the case
std::string name_of(CaseId id);
Case case_of(std::uint64_t seed, CaseId id);

// The cases a run takes, in order: the chosen table rows, then the chosen random cases by
// index. Holds no case, so that any number of random cases can be taken as a stream.
class Selection {
  public:
    // Every case, or those named by the items of only: PROGRAM or PROGRAM:CASE. Throws
    // std::invalid_argument naming an unknown program or case.
    Selection(const std::vector<std::string> &only, std::uint64_t random_cases);

    std::uint64_t size() const
    {
        return rows_.size() + random_size();
    }
    std::uint64_t table_size() const
    {
        return rows_.size();
    }
    std::uint64_t random_size() const;
    CaseId at(std::uint64_t position) const;
    // The programs the chosen cases run, in the order they are registered.
    std::vector<std::string> programs() const;

  private:
    std::uint64_t random_rank(std::uint64_t index) const;
    std::uint64_t nth_of_readers(std::uint64_t n) const;

    std::uint64_t random_cases_;
    std::vector<std::size_t> rows_;      // chosen table rows
    std::vector<unsigned> readers_;      // readers (index % 3) whose random cases are all taken
    std::vector<std::uint64_t> singles_; // more random cases, one by one, in order
};

// How the case's standard streams are set up, and its input shown short.
std::string setup(const Case &c);

// Empty when the run is what the case expects; otherwise one line: the program, the case,
// what differed, and the set-up.
std::string verdict(const Launch &launch, const Case &c, const Outcome &run);

// Runs the case and gives its verdict; the checker's own faults are thrown (HarnessError).
std::string check(const Launch &launch, const Case &c);
