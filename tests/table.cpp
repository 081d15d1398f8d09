// Every program, run as a user runs it: what it takes from standard input, what it
// writes, and its exit status. The cases are in cases.cpp, shared with tiny-suite-check.
#include "cases/table.h"
#include "cases/verdict.h"
#include "local/settings.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

class Table : public testing::TestWithParam<Case> {};

TEST_P(Table, Run)
{
    const std::string failure = check(build_launch(), GetParam());
    EXPECT_TRUE(failure.empty()) << failure;
}

std::string case_name(const testing::TestParamInfo<Case> &info)
{
    std::string name = info.param.program + "_" + info.param.name;
    for (char &c : name)
        if (c == '-')
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Programs, Table, testing::ValuesIn(table_cases()), case_name);

} // namespace

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.program << ", " << c.name;
}
