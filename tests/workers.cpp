// The workers called in-process with arguments other than main's: wrap-around and signs.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

extern "C" {
// C linkage carries no parameter types, so a declaration that differs from its definition would
// still link; change the two together.
int read_integer_and_add(int left, int right);
int report_four_values(int left, int right);
int print_first_value(int left, int right);
int announce_done(int left, int right);
int echo_via_pointer(int number);
int sum_down(int remaining, int total);
int sum_below(int bound);
int ignore_pair(int left, int right);
int remainder_by_64(int number);
}

namespace {

// Standard input reopened on a file holding the given bytes.
void feed_stdin(const std::string &input)
{
    // An empty TMPDIR counts as unset; otherwise the file would be created in the root directory.
    const char *tmpdir = std::getenv("TMPDIR");
    std::string path =
        std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/suite-stdin-XXXXXX";
    // mkstemp writes the chosen name over the six X's, so path has to be a writable string, and
    // the later freopen and unlink use that name.
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0) << "mkstemp: " << std::strerror(errno);
    ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ASSERT_EQ(close(fd), 0);
    // Reopening drops what stdin had buffered and clears its end-of-file mark, so each case starts
    // at the first byte of its own input.
    ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
    // The name can go at once: the open stream keeps the file's bytes until it is closed or
    // reopened.
    ASSERT_EQ(unlink(path.c_str()), 0);
}

// What a call writes to standard output, through a temporary file standing in for it.
template <typename Call>
std::string captured_stdout(Call call)
{
    // The smart pointer closes the sink on every return below, and a tmpfile is deleted when
    // closed.
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> sink(std::tmpfile(), &std::fclose);
    // Text already buffered in stdout has to leave before descriptor 1 is switched, or it would be
    // captured as the call's own. The messages returned on failure match no expected output, so
    // the comparing test fails.
    if (sink == nullptr || std::fflush(stdout) != 0)
        return "(cannot capture standard output)";
    const int saved = dup(1);
    if (saved < 0 || dup2(fileno(sink.get()), 1) < 0)
        return "(cannot capture standard output)";
    call();
    // The flush comes before the restore: bytes still in stdout's buffer would otherwise go to the
    // real standard output and be missing from the capture.
    const bool flushed = std::fflush(stdout) == 0;
    const bool restored = dup2(saved, 1) >= 0 && close(saved) == 0;
    if (!flushed || !restored)
        return "(cannot restore standard output)";
    // After dup2, descriptor 1 and the sink share one file offset, which the call's output left at
    // the end, so reading has to go back to the start.
    std::rewind(sink.get());
    std::string bytes;
    // c is an int so that a byte 0xff stays distinct from EOF.
    for (int c = std::fgetc(sink.get()); c != EOF; c = std::fgetc(sink.get()))
        bytes += static_cast<char>(c);
    return bytes;
}

// Readable test names: "minus_7" for -7.
std::string number_name(long value)
{
    // Test names may hold only letters, digits and underscores, hence no minus sign. Taking a long
    // lets INT_MIN be negated where long has 64 bits, giving minus_2147483648.
    return value < 0 ? "minus_" + std::to_string(-value) : std::to_string(value);
}

struct PairCase {
    int left;
    int right;
    std::string expected;
};

class FourValues : public testing::TestWithParam<PairCase> {};

TEST_P(FourValues, WrapsSumAndDifference)
{
    const PairCase &c = GetParam();
    // Starting at -1 means a 0 can only come from the call. It is compared after the capture ends,
    // so a failure message about it stays out of the captured text.
    int result = -1;
    EXPECT_EQ(captured_stdout([&] { result = report_four_values(c.left, c.right); }), c.expected);
    EXPECT_EQ(result, 0);
}

// The fourth number is right minus left: 32 - 72 = -40. For INT_MAX and 1 the sum wraps to
// -2147483648 while 1 - 2147483647 = -2147483646 still fits; for INT_MIN and INT_MAX the
// difference is 4294967295, which wraps to -1.
INSTANTIATE_TEST_SUITE_P(Pairs, FourValues,
                         testing::Values(PairCase{72, 32, "72, 32, 104, -40\n"},
                                         PairCase{0, 0, "0, 0, 0, 0\n"},
                                         PairCase{32, 72, "32, 72, 104, 40\n"},
                                         PairCase{INT_MAX, 1, "2147483647, 1, -2147483648, -2147483646\n"},
                                         PairCase{INT_MIN, -1, "-2147483648, -1, 2147483647, 2147483647\n"},
                                         PairCase{INT_MIN, INT_MAX, "-2147483648, 2147483647, -1, -1\n"},
                                         PairCase{INT_MAX, INT_MIN, "2147483647, -2147483648, -1, 1\n"}),
                         [](const auto &test) {
                             return number_name(test.param.left) + "_and_" + number_name(test.param.right);
                         });

TEST(Writers, FirstValueIsTheLeftOneAlone)
{
    EXPECT_EQ(captured_stdout([] { EXPECT_EQ(print_first_value(-5, 9), 0); }), "-5\n");
    EXPECT_EQ(captured_stdout([] { EXPECT_EQ(print_first_value(INT_MIN, 0), 0); }), "-2147483648\n");
}

TEST(Writers, DoneIgnoresItsArguments)
{
    EXPECT_EQ(captured_stdout([] { EXPECT_EQ(announce_done(INT_MIN, INT_MAX), 0); }), "done\n");
}

// The name is spelled out because inputs such as an empty string or "-1" cannot form a test name.
struct ReadCase {
    const char *name;
    std::string input;
    int left;
    int right;
    int expected;
};

class IntegerReader : public testing::TestWithParam<ReadCase> {};

TEST_P(IntegerReader, AddsWithWrapAround)
{
    const ReadCase &c = GetParam();
    feed_stdin(c.input);
    EXPECT_EQ(read_integer_and_add(c.left, c.right), c.expected);
}

// Three numbers are added modulo 2 to the 32nd: 2147483647 + 72 + 32 is 104 past INT_MAX, hence
// INT_MIN + 103, and INT_MIN twice gives 0. Input without a number counts as 0, so the empty case
// leaves -5 + 3 = -2.
INSTANTIATE_TEST_SUITE_P(Sums, IntegerReader,
                         testing::Values(ReadCase{"main_pair", "0", 72, 32, 104},
                                         ReadCase{"int_max_entered", "2147483647", 72, 32, INT_MIN + 103},
                                         ReadCase{"left_overflows", "0", INT_MAX, 1, INT_MIN},
                                         ReadCase{"entered_overflows", "1", INT_MAX, 0, INT_MIN},
                                         ReadCase{"entered_underflows", "-1", INT_MIN, 0, INT_MAX},
                                         ReadCase{"right_underflows", "0", INT_MIN, -1, INT_MAX},
                                         ReadCase{"int_min_twice", "-2147483648", INT_MIN, 0, 0},
                                         ReadCase{"empty_input_is_zero", "", -5, 3, -2},
                                         ReadCase{"letter_is_zero", "x", 0, 0, 0}),
                         [](const auto &test) { return std::string(test.param.name); });

// Shared by the Remainder and SumBelow suites, each of which calls a worker taking one int.
struct ValueCase {
    int argument;
    int expected;
};

class Remainder : public testing::TestWithParam<ValueCase> {};

TEST_P(Remainder, TruncatesTowardZero)
{
    EXPECT_EQ(remainder_by_64(GetParam().argument), GetParam().expected);
}

// The remainder takes the sign of the argument: -65 is -1 * 64 - 1, so -1 is expected. Masking
// with 63 would give 63 there, and the negative cases tell the two apart.
INSTANTIATE_TEST_SUITE_P(Signs, Remainder,
                         testing::Values(ValueCase{7, 7}, ValueCase{63, 63}, ValueCase{64, 0},
                                         ValueCase{-1, -1}, ValueCase{-7, -7}, ValueCase{-64, 0},
                                         ValueCase{-65, -1}, ValueCase{INT_MIN, 0}, ValueCase{INT_MAX, 63}),
                         [](const auto &test) { return "of_" + number_name(test.param.argument); });

class Echo : public testing::TestWithParam<int> {};

TEST_P(Echo, GivesBackItsArgument)
{
    EXPECT_EQ(echo_via_pointer(GetParam()), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Values, Echo, testing::Values(7, 0, -1, -7, INT_MIN, INT_MAX),
                         [](const auto &test) { return number_name(test.param); });

struct SumDownCase {
    int remaining;
    int total;
    int expected;
};

class SumDown : public testing::TestWithParam<SumDownCase> {};

TEST_P(SumDown, AddsRemainingDownToZero)
{
    EXPECT_EQ(sum_down(GetParam().remaining, GetParam().total), GetParam().expected);
}

// The total is the starting value: 10 down to 1 adds 55, or 60 when begun at 5, and with nothing
// remaining it comes back unchanged. From INT_MAX - 2, adding 2 and 1 goes one past INT_MAX and
// wraps to INT_MIN.
INSTANTIATE_TEST_SUITE_P(Totals, SumDown,
                         testing::Values(SumDownCase{10, 0, 55}, SumDownCase{0, 0, 0}, SumDownCase{0, -9, -9},
                                         SumDownCase{1, 0, 1}, SumDownCase{10, 5, 60},
                                         SumDownCase{1, INT_MAX, INT_MIN},
                                         SumDownCase{2, INT_MAX - 2, INT_MIN}),
                         [](const auto &test) {
                             return number_name(test.param.remaining) + "_onto_" +
                                    number_name(test.param.total);
                         });

class SumBelow : public testing::TestWithParam<ValueCase> {};

// The bound itself is left out: 10 gives 0 + 1 + ... + 9 = 45, and a zero or negative bound gives
// 0. For 65538 the true sum 2147581953 less 4294967296 is the expected -2147385343.
TEST_P(SumBelow, AddsIndexesBelowTheBound)
{
    EXPECT_EQ(sum_below(GetParam().argument), GetParam().expected);
}

// 65536 * 65535 / 2 is just inside the range; 65538 * 65537 / 2 wraps.
INSTANTIATE_TEST_SUITE_P(Bounds, SumBelow,
                         testing::Values(ValueCase{10, 45}, ValueCase{0, 0}, ValueCase{-5, 0},
                                         ValueCase{INT_MIN, 0}, ValueCase{1, 0}, ValueCase{2, 1},
                                         ValueCase{65536, 2147450880}, ValueCase{65538, -2147385343}),
                         [](const auto &test) { return "of_" + number_name(test.param.argument); });

TEST(IdleWorker, ReturnsZeroForAnyPair)
{
    EXPECT_EQ(ignore_pair(72, 32), 0);
    EXPECT_EQ(ignore_pair(INT_MIN, INT_MAX), 0);
}

} // namespace
