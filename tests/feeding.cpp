// Input far larger than a pipe's or a terminal's buffer, to programs that read it and to
// programs that never do: the runner feeds it as the program takes it and never blocks.
#include "local/settings.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Feeding {
    const char *name;
    Stdin in;
    std::string input;
    const char *program;
    std::string out;
    long taken; // -1 where it is not told
};

std::vector<Feeding> feeding_rows()
{
    const std::string report = "72, 32, 104, -40\n";
    const std::string half_mib_line = std::string(512 << 10, 'a') + "\nnext\n";
    const std::string four_mib(4 << 20, 'x');
    return {
        {"pipe_never_read", Stdin::Pipe, four_mib, "four-value-report", report, -1},
        {"pipe_read", Stdin::Pipe, half_mib_line, "whole-line-reader", "", -1},
        // No read finds it empty before the end, so the reader's buffer takes all of it.
        {"non_blocking_pipe_read", Stdin::NonBlockingPipe, half_mib_line, "whole-line-reader", "",
         static_cast<long>(half_mib_line.size())},
        {"non_blocking_pipe_never_read", Stdin::NonBlockingPipe, four_mib, "four-value-report", report, 0},
        // A terminal holds 4 KiB of typed input; what it cannot take is never typed.
        {"terminal_never_read", Stdin::Terminal, four_mib, "four-value-report", report, -1},
    };
}

class Feed : public testing::TestWithParam<Feeding> {};

TEST_P(Feed, NeverBlocks)
{
    const Feeding &row = GetParam();
    // A runner that blocks on its own write never returns: end the test instead.
    alarm(static_cast<unsigned>(2 * build_launch().timeout_seconds));
    const Outcome run = run_program(build_launch(), row.program, row.in, row.input, Stdout::Capture);
    alarm(0);
    const bool ended_well = !run.timed_out && !run.held_open && !run.out_over && !run.err_over;
    EXPECT_TRUE(ended_well && run.status == 0 && run.left_running == 0)
        << "status " << run.status << ", timed out " << run.timed_out << ", left " << run.left_running;
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, "");
    if (row.taken >= 0) {
        EXPECT_EQ(run.taken, row.taken);
    }
}

std::string row_name(const testing::TestParamInfo<Feeding> &row)
{
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Runner, Feed, testing::ValuesIn(feeding_rows()), row_name);

void PrintTo(const Feeding &row, std::ostream *os)
{
    *os << row.name;
}

} // namespace
