// Every program, run as a user runs it: what it takes from standard input, what it
// writes, and its exit status. Standard error must stay empty in every case.
#include "runner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct Case {
    const char *program;
    const char *name;
    Stdin in;
    std::string input;
    Stdout out;
    std::string expected_out;
    int status;
    long taken; // bytes taken from a file input; -1 where the input is not a file
};

std::string line_of(std::size_t length, char fill = 'a')
{
    return std::string(length, fill);
}

const std::string report = "72, 32, 104, -40\n";
const std::string long_line = line_of(5000) + "\nnext\n";
const std::string zeros_line = std::string(10000, '\0') + "\nnext\n";

using enum Stdin;
using enum Stdout;

// clang-format off
const std::vector<Case> cases = {
    // program, name, stdin, input, stdout, expected stdout, status, bytes taken
    {"four-value-report", "writes_its_line", File, "", Capture, report, 0, 0},
    {"four-value-report", "never_reads_stdin", File, "1 2 3\n", Capture, report, 0, 0},
    {"four-value-report", "stdin_closed", StdinClosed, "", Capture, report, 0, -1},
    {"four-value-report", "stdout_closed", File, "", StdoutClosed, "", 0, 0},
    {"four-value-report", "stdout_full", File, "", Full, "", 0, 0},

    {"first-value-print", "writes_72", File, "", Capture, "72\n", 0, 0},
    {"first-value-print", "never_reads_stdin", File, "32\n", Capture, "72\n", 0, 0},
    {"first-value-print", "stdin_closed", StdinClosed, "", Capture, "72\n", 0, -1},
    {"first-value-print", "stdout_closed", File, "", StdoutClosed, "", 0, 0},
    {"first-value-print", "stdout_full", File, "", Full, "", 0, 0},

    {"done-notice", "writes_done", File, "", Capture, "done\n", 0, 0},
    {"done-notice", "never_reads_stdin", File, "done\n", Capture, "done\n", 0, 0},
    {"done-notice", "stdin_closed", StdinClosed, "", Capture, "done\n", 0, -1},
    {"done-notice", "stdout_closed", File, "", StdoutClosed, "", 0, 0},
    {"done-notice", "stdout_full", File, "", Full, "", 0, 0},

    {"integer-reader", "zero", File, "0", Capture, "", 104, 1},
    {"integer-reader", "newline_left_in_stream", File, "1\n", Capture, "", 105, 1},
    {"integer-reader", "sum_256_wraps_to_0", File, "152", Capture, "", 0, 3},
    {"integer-reader", "sum_0", File, "-104", Capture, "", 0, 4},
    {"integer-reader", "sum_minus_1", File, "-105", Capture, "", 255, 4},
    {"integer-reader", "leading_white_space", File, " \t\n\r\v\f7\n", Capture, "", 111, 7},
    {"integer-reader", "plus_sign", File, "+7", Capture, "", 111, 2},
    {"integer-reader", "only_first_of_two", File, "12 34\n", Capture, "", 116, 2},
    {"integer-reader", "digits_then_letters", File, "12abc", Capture, "", 116, 2},
    {"integer-reader", "hex_is_decimal_zero", File, "0x10", Capture, "", 104, 1},
    {"integer-reader", "int_max_wraps", File, "2147483647", Capture, "", 103, 10},
    {"integer-reader", "int_min", File, "-2147483648", Capture, "", 104, 11},
    {"integer-reader", "above_int_max_keeps_low_bits", File, "2147483648", Capture, "", 104, 10},
    {"integer-reader", "far_out_of_range", File, "99999999999999999999", Capture, "", 103, 20},
    {"integer-reader", "leading_zeros", File, "000000000000000000001", Capture, "", 105, 21},
    {"integer-reader", "empty_input", File, "", Capture, "", 104, 0},
    {"integer-reader", "only_white_space", File, "  \n\n", Capture, "", 104, 4},
    {"integer-reader", "letters", File, "abc", Capture, "", 104, 0},
    {"integer-reader", "lone_sign", File, "-", Capture, "", 104, 1},
    {"integer-reader", "sign_then_letter", File, "-x5", Capture, "", 104, 1},
    {"integer-reader", "sign_then_blank", File, "+ 5", Capture, "", 104, 1},
    {"integer-reader", "pipe", Pipe, "42\n", Capture, "", 146, -1},
    {"integer-reader", "dev_null", DevNull, "", Capture, "", 104, -1},
    {"integer-reader", "stdin_closed", StdinClosed, "", Capture, "", 104, -1},
    {"integer-reader", "stdin_directory", Directory, "", Capture, "", 104, -1},
    {"integer-reader", "stdout_closed", File, "5", StdoutClosed, "", 109, 1},

    {"bounded-line-reader", "empty_input", File, "", Capture, "", 0, 0},
    {"bounded-line-reader", "first_of_several_lines", File, "first\nsecond\n", Capture, "", 0, 6},
    {"bounded-line-reader", "last_line_without_newline", File, "last", Capture, "", 0, 4},
    {"bounded-line-reader", "line_of_98_with_newline", File, line_of(98) + "\nnext", Capture, "", 0, 99},
    {"bounded-line-reader", "line_of_99_leaves_newline", File, line_of(99) + "\nnext", Capture, "", 0, 99},
    {"bounded-line-reader", "line_of_150_takes_99", File, line_of(150) + "\n", Capture, "", 0, 99},
    {"bounded-line-reader", "zero_byte_ends_nothing", File, std::string("a\0b\nc", 5), Capture, "", 0, 4},
    {"bounded-line-reader", "pipe", Pipe, long_line, Capture, "", 0, -1},
    {"bounded-line-reader", "dev_null", DevNull, "", Capture, "", 0, -1},
    {"bounded-line-reader", "stdin_closed", StdinClosed, "", Capture, "", 0, -1},
    {"bounded-line-reader", "stdin_directory", Directory, "", Capture, "", 0, -1},

    {"whole-line-reader", "empty_input", File, "", Capture, "", 0, 0},
    {"whole-line-reader", "empty_line", File, "\nnext\n", Capture, "", 0, 1},
    {"whole-line-reader", "line_of_10", File, "0123456789\nnext\n", Capture, "", 0, 11},
    {"whole-line-reader", "last_line_without_newline", File, "last", Capture, "", 0, 4},
    {"whole-line-reader", "carriage_return_is_a_character", File, "a\r\nb\n", Capture, "", 0, 3},
    {"whole-line-reader", "line_of_98", File, line_of(98) + "\nnext\n", Capture, "", 0, 99},
    {"whole-line-reader", "line_of_99_fills_buffer", File, line_of(99) + "\nnext\n", Capture, "", 0, 100},
    {"whole-line-reader", "line_of_100", File, line_of(100) + "\nnext\n", Capture, "", 0, 101},
    {"whole-line-reader", "line_of_99_at_end", File, line_of(99), Capture, "", 0, 99},
    {"whole-line-reader", "line_of_5000", File, long_line, Capture, "", 0, 5001},
    {"whole-line-reader", "long_line_at_end", File, line_of(5000), Capture, "", 0, 5000},
    // Lengths where the newline falls at the end of a dropped block and just past it.
    {"whole-line-reader", "newline_ends_a_block", File, line_of(99 + 4094) + "\nnext\n", Capture, "", 0, 4194},
    {"whole-line-reader", "newline_after_a_block", File, line_of(99 + 4095) + "\nnext\n", Capture, "", 0, 4195},
    {"whole-line-reader", "zero_bytes_end_nothing", File, zeros_line, Capture, "", 0, 10001},
    {"whole-line-reader", "zero_byte_ends_a_block", File, line_of(99 + 4094) + '\0' + "c\nnext\n", Capture, "", 0, 4196},
    {"whole-line-reader", "bytes_ff_are_not_end_of_input", File, line_of(300, '\xff') + "\nnext\n", Capture, "", 0, 301},
    {"whole-line-reader", "pipe", Pipe, long_line, Capture, "", 0, -1},
    {"whole-line-reader", "dev_null", DevNull, "", Capture, "", 0, -1},
    {"whole-line-reader", "stdin_closed", StdinClosed, "", Capture, "", 0, -1},
    {"whole-line-reader", "stdin_directory", Directory, "", Capture, "", 0, -1},

    {"argument-echo", "exits_7", File, "1\n", Capture, "", 7, 0},
    {"recursive-sum", "exits_55", File, "1\n", Capture, "", 55, 0},
    {"loop-sum", "exits_45", File, "1\n", Capture, "", 45, 0},
    {"idle-worker", "exits_0", File, "1\n", Capture, "", 0, 0},
    {"remainder-64", "exits_7", File, "1\n", Capture, "", 7, 0},
};
// clang-format on

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.program << ", " << c.name;
}

class Table : public testing::TestWithParam<Case> {};

TEST_P(Table, Run)
{
    const Case &c = GetParam();
    const Outcome run = run_program(c.program, c.in, c.input, c.out);
    EXPECT_EQ(describe(run), "exit status " + std::to_string(c.status));
    EXPECT_EQ(run.out, c.expected_out);
    EXPECT_EQ(run.err, "");
    if (c.taken >= 0) {
        EXPECT_EQ(run.taken, c.taken) << "bytes taken from standard input";
    }
}

std::string case_name(const testing::TestParamInfo<Case> &info)
{
    std::string name = std::string(info.param.program) + "_" + info.param.name;
    for (char &c : name)
        if (c == '-')
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Programs, Table, testing::ValuesIn(cases), case_name);

} // namespace
