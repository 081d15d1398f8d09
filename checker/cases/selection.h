// Which cases a run takes, and in what order: the chosen table rows, then the chosen
// random cases by index.
#pragma once

#include "cases/case.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A case by where it comes from: a row of the table, the index of a random case, or a
// shape case (a registered program's index times the facts, plus the fact).
struct CaseId {
    bool random;
    std::uint64_t index;
    bool shape = false;
};

const char *group_of(CaseId id);   // "table", "shape" or "random"
const char *program_of(CaseId id); // without making the case
std::string name_of(CaseId id);
Case case_of(std::uint64_t seed, CaseId id);

// Where a registered program comes in the registry, which orders the cases and the reports.
std::size_t registry_position(std::string_view program);

// Holds no case, so that any number of random cases can be taken as a stream.
class Selection {
  public:
    // Every case, or those named by the items of only: PROGRAM or PROGRAM:CASE; the shape
    // cases with shape, or where named; the table's rows in the registry's order of their
    // programs. Throws std::invalid_argument naming an unknown program or case, and where a
    // case of that name is.
    Selection(const std::vector<std::string> &only, std::uint64_t random_cases, bool shape = false);

    std::uint64_t size() const
    {
        return rows_.size() + shapes_.size() + random_size();
    }
    std::uint64_t shape_size() const
    {
        return shapes_.size();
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
    std::vector<std::uint64_t> shapes_;  // chosen shape cases, in order
    std::vector<unsigned> readers_;      // readers (index % 3) whose random cases are all taken
    std::vector<std::uint64_t> singles_; // more random cases, one by one, in order
};
