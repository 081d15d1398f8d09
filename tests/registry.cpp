// The programs registered in programs.cmake and the case table must name the same set:
// a program with no rows would pass unchecked, a row for an unknown program never runs.
#include "registry.h"
#include "cases/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(Registry, EveryProgramHasTableRows)
{
    for (const Registered &r : registry) {
        const bool has_rows = std::any_of(table_cases().begin(), table_cases().end(),
                                          [&](const Case &c) { return c.program == r.program; });
        EXPECT_TRUE(has_rows) << r.program
                              << " is registered in programs.cmake but has no rows in the case table";
    }
}

TEST(Registry, EveryTableRowNamesARegisteredProgram)
{
    for (const Case &c : table_cases())
        EXPECT_TRUE(registered(c.program))
            << "case " << c.name << " names " << c.program << ", which is not registered in programs.cmake";
}

} // namespace
