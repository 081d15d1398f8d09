/*
 * Supplies the cases the programs are checked against and judges their runs. A case is either a
 * row of the table, built at start-up, or made on demand from a seed and an index; a CaseId stands
 * for either kind and case_of turns it into a Case. Selection keeps row numbers, reader numbers
 * and single random indexes, and finds the case at a position by arithmetic on them. check hands a
 * case to run_program, and verdict compares the Outcome with it. The random index modulo the
 * number of readers ties the parts together: it picks the reader in random_case, and the
 * selection's counting relies on the same rule.
 */
#include "cases.h"

#include "registry.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string_view>

namespace {

std::string line_of(std::size_t length, char fill = 'a')
{
    // Parentheses choose the constructor taking a count and a character; braces would be read as a
    // list of characters.
    std::string line(length, fill);
    return line;
}

// A table that cannot be made at start-up is no checker at all: terminating then is right.
// NOLINTBEGIN(cert-err58-cpp)
const std::string report = "72, 32, 104, -40\n";
// 5006 bytes in all: a reader that drops the whole first line takes 5001 and leaves "next\n". It
// has to be defined above the table, which copies it while being built: objects in one source file
// are initialised in the order they are defined.
const std::string long_line = line_of(5000) + "\nnext\n";

using enum Stdin;
using enum Stdout;

// clang-format off
const std::vector<Case> table = {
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
    {"integer-reader", "low_bits_above_uint32_max", File, "4294967301", Capture, "", 109, 10},
    {"integer-reader", "low_bits_below_minus_uint32_max", File, "-4294967291", Capture, "", 109, 11},
    // Beyond the 64-bit range the nearest 64-bit limit is taken, not the number wrapped.
    {"integer-reader", "int64_max", File, "9223372036854775807", Capture, "", 103, 19},
    {"integer-reader", "just_above_int64_max", File, "9223372036854775808", Capture, "", 103, 19},
    {"integer-reader", "far_above_int64_max", File, "99999999999999999999", Capture, "", 103, 20},
    {"integer-reader", "int64_min", File, "-9223372036854775808", Capture, "", 104, 20},
    {"integer-reader", "just_below_int64_min", File, "-9223372036854775809", Capture, "", 104, 20},
    {"integer-reader", "far_below_int64_min", File, "-99999999999999999999", Capture, "", 104, 21},
    {"integer-reader", "leading_zeros", File, "000000000000000000001", Capture, "", 105, 21},
    {"integer-reader", "empty_input", File, "", Capture, "", 104, 0},
    {"integer-reader", "only_white_space", File, "  \n\n", Capture, "", 104, 4},
    {"integer-reader", "letters", File, "abc", Capture, "", 104, 0},
    {"integer-reader", "lone_sign", File, "-", Capture, "", 104, 1},
    {"integer-reader", "sign_then_letter", File, "-x5", Capture, "", 104, 1},
    {"integer-reader", "sign_then_blank", File, "+ 5", Capture, "", 104, 1},
    {"integer-reader", "pipe", Pipe, "42\n", Capture, "", 146, -1},
    // A terminal hands over a whole typed line per read; a non-blocking read with no data
    // ready ends the number as the end of input would.
    {"integer-reader", "terminal_line_taken_whole", Terminal, "42 and more\nnext\n", Capture, "", 146, 12},
    {"integer-reader", "non_blocking_no_data_ready", NonBlockingPipe, "42", Capture, "", 146, 2},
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
    // The terminal's read takes the whole typed line, so nothing of it is left behind.
    {"bounded-line-reader", "terminal_line_of_150_taken_whole", Terminal, line_of(150) + "\nnext\n", Capture, "", 0, 151},
    {"bounded-line-reader", "non_blocking_no_data_ready", NonBlockingPipe, line_of(50), Capture, "", 0, 50},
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
    // Lengths where the newline falls at the end of a dropped 16 KiB block (fgets's
    // 16383 characters and its terminator), just past it, and two blocks on.
    {"whole-line-reader", "newline_ends_a_block", File, line_of(99 + 16382) + "\nnext\n", Capture, "", 0, 16482},
    {"whole-line-reader", "newline_after_a_block", File, line_of(99 + 16383) + "\nnext\n", Capture, "", 0, 16483},
    {"whole-line-reader", "newline_ends_two_blocks", File, line_of(99 + 2 * 16383 - 1) + "\nnext\n", Capture, "", 0, 32865},
    {"whole-line-reader", "zero_byte_ends_a_block", File, line_of(99 + 16382) + '\0' + "c\nnext\n", Capture, "", 0, 16484},
    // Full blocks holding zero bytes: fgets reads on past them, so the block's last two bytes,
    // not the length up to the first zero, tell whether the line goes on.
    {"whole-line-reader", "zero_byte_inside_a_block", File, line_of(99 + 100) + '\0' + line_of(16282) + "\nnext\n", Capture, "", 0, 16483},
    {"whole-line-reader", "newline_ends_a_block_after_a_zero_byte", File, line_of(99) + '\0' + line_of(16381) + "\nnext\n", Capture, "", 0, 16482},
    {"whole-line-reader", "zero_bytes_fill_two_blocks", File, line_of(99) + line_of(2UL * 16383, '\0') + "\nnext\n", Capture, "", 0, 32866},
    {"whole-line-reader", "bytes_ff_are_not_end_of_input", File, line_of(300, '\xff') + "\nnext\n", Capture, "", 0, 301},
    {"whole-line-reader", "pipe", Pipe, long_line, Capture, "", 0, -1},
    {"whole-line-reader", "terminal_line_of_150", Terminal, line_of(150) + "\nnext\n", Capture, "", 0, 151},
    // No data ready reads as a failure: the reader stops there, the rest of the line unread.
    {"whole-line-reader", "non_blocking_no_data_ready", NonBlockingPipe, line_of(150), Capture, "", 0, 150},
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
// NOLINTEND(cert-err58-cpp)

// Line readers' random input: lines whose bodies hold no newline, so their lengths are
// the ones chosen here.

// Lengths around the buffers' capacity, around where a dropped block of the common
// power-of-two sizes ends (after one or several blocks), and far beyond.
std::size_t body_length(std::mt19937_64 &random)
{
    // n must not be 0. Each call uses up one draw, so adding, removing or reordering calls changes
    // the inputs that a given seed produces.
    const auto pick = [&random](unsigned long long n) { return static_cast<std::size_t>(random() % n); };
    // Block ends and very long lines have two chances in eight each, the other kinds one.
    switch (pick(8)) {
    case 0:
        return pick(4);
    case 1:
        // 95 to 104, on both sides of the 99 characters after which the bounded reader stops.
        return 95 + pick(10);
    case 2:
    case 3: {
        // A power of two from 4096 to 65536.
        const std::size_t block = std::size_t{1} << (12 + pick(5));
        const std::size_t blocks = 1 + pick(3);
        // The 99 characters of the first buffer, then one to three blocks. A block counts either
        // in full or less one byte, as fgets gives up one byte of its buffer to the terminator:
        // one block of 16384 less one ends at 99 + 16383 = 16482.
        const std::size_t end = 99 + blocks * (block - pick(2));
        // From three below that end to three above it, so 16482 gives lengths from 16479 to 16485.
        // The end is at least 99 + 4095, so the subtraction cannot wrap.
        return end - 3 + pick(7);
    }
    case 4:
        return pick(4096);
    case 5:
    case 6:
        // 20000 to 79999 characters.
        return 20000 + pick(60000);
    default:
        return pick(300);
    }
}

// What each byte of a draw becomes in a line of each style: one of a few letters, one of
// a few odd bytes, or itself; never a newline, so that the line's length is the one chosen.
using ByteMap = std::array<char, 256>;

// Empty chars stand for the identity map. Otherwise the characters repeat through the 256 places:
// with the six of "abc \t\r", byte 7 becomes 'b', as 7 % 6 is 1. A newline becomes 'n' in either
// case.
ByteMap byte_map(std::string_view chars)
{
    ByteMap map{};
    for (std::size_t byte = 0; byte < map.size(); ++byte) {
        const char c = chars.empty() ? static_cast<char>(byte) : chars[byte % chars.size()];
        map[byte] = c == '\n' ? 'n' : c;
    }
    return map;
}

std::string line_body(std::mt19937_64 &random, std::size_t length)
{
    // The second set is given its length because it begins with a zero byte: measured as a C
    // string it would be empty, and byte_map would take it for the identity map. The maps are
    // built once, on the first call.
    static const ByteMap styles[] = {byte_map("abc \t\r"), byte_map({"\0\xff\x1a\r a", 6}), byte_map("")};
    const ByteMap &map = styles[random() % 3];
    std::string body(length, '\0');
    // Each draw gives eight bytes: long lines are most of the inputs, and of their making.
    std::uint64_t draw = 0;
    for (std::size_t i = 0; i < length; ++i, draw >>= 8U) {
        // Bytes are used from the lowest up, the loop's shift bringing the next one down. A body
        // of 10 takes two draws: eight bytes of the first and two of the second.
        if (i % 8 == 0)
            draw = random();
        body[i] = map[draw & 0xffU];
    }
    return body;
}

std::string line_input(std::mt19937_64 &random)
{
    // The length is drawn before anything in line_body is, since arguments are evaluated before
    // the call.
    std::string input = line_body(random, body_length(random));
    // None, one or two lines after the first, which the reader must leave unread. Only when there
    // are none is a second draw made, and half of those inputs end without a newline: one input in
    // six overall.
    const auto more_lines = random() % 3;
    if (more_lines == 0 && random() % 2 == 0)
        return input; // a last line without a newline
    input += '\n';
    for (unsigned long long line = 0; line < more_lines; ++line)
        input += line_body(random, random() % 200) + '\n';
    return input;
}

// Integer reader's random input: white space, a sign, digit runs of 1 to 30 digits with
// leading zeros, numbers around the 32-bit and 64-bit limits, and text that is no number.
std::string integer_input(std::mt19937_64 &random)
{
    static const std::string spaces = " \t\n\v\f\r";
    // The empty sign is listed twice, so half of the numbers carry no sign.
    static const char *const signs[] = {"", "", "-", "+"};
    static const unsigned long long limits[] = {2147483647ULL,          2147483648ULL,
                                                4294967295ULL,          4294967296ULL,
                                                9223372036854775807ULL, 9223372036854775808ULL};
    // Kept as text because 2 to the power 64 and above do not fit in unsigned long long.
    static const char *const huge[] = {"18446744073709551615", "18446744073709551616",
                                       "36893488147419103232"};
    static const char *const junk[] = {"", "-", "+", "- 5", "+-3", "--5", "x5", "abc", "0x1f", " "};
    // A tail may lengthen the number, as "7" does after a digit. That needs no special care,
    // because the expected result is worked out from the finished text.
    static const char *const tails[] = {"", "\n", " 42\n", "abc", "x", ".5", "-", "7"};
    std::string input;
    // One input in three starts with one to four white space characters.
    if (random() % 3 == 0)
        for (auto n = random() % 4 + 1; n > 0; --n)
            input += spaces[random() % spaces.size()];
    // Half of the inputs are digit runs; limits, huge numbers and text that is no number share the
    // other half equally.
    switch (random() % 6) {
    case 0:
    case 1:
    case 2: {
        input += signs[random() % 4];
        // One to four extra zeros in front of a quarter of the digit runs. The digits that follow
        // may begin with zeros of their own.
        if (random() % 4 == 0)
            input.append(random() % 4 + 1, '0');
        for (auto n = random() % 30 + 1; n > 0; --n)
            input += static_cast<char>('0' + random() % 10);
        break;
    }
    case 3: {
        input += signs[random() % 4];
        // From -2 to 2. Converted to unsigned, a negative offset wraps, and the addition wraps
        // back: 2147483648 with -2 gives 2147483646. The largest limit plus 2 still fits in 64
        // bits.
        const auto offset = static_cast<long long>(random() % 5) - 2;
        input +=
            std::to_string(limits[random() % std::size(limits)] + static_cast<unsigned long long>(offset));
        break;
    }
    case 4:
        input += signs[random() % 4];
        input += huge[random() % std::size(huge)];
        break;
    default:
        input += junk[random() % std::size(junk)];
        break;
    }
    input += tails[random() % std::size(tails)];
    return input;
}

// The bytes a reader of one whole line takes, its newline included: 3 for "ab\ncd", and all 4 for
// "last", which has no newline.
long newline_end(const std::string &input)
{
    const std::size_t newline = input.find('\n');
    return newline == std::string::npos ? static_cast<long>(input.size()) : static_cast<long>(newline) + 1;
}

// The platform's own formatted input on the same bytes.
void integer_model(const std::string &input, int &status, long &taken)
{
    // The answer when no number is read: an entered value of 0 plus the 104 that is added to it
    // below.
    status = 104;
    taken = 0;
    // fmemopen may refuse a buffer of size zero, and the values just set are already right for
    // empty input.
    if (input.empty())
        return;
    // fmemopen takes a pointer to non-const characters, so it is given a copy, which has to
    // outlive the stream.
    std::string bytes = input;
    std::FILE *stream = fmemopen(bytes.data(), bytes.size(), "r");
    // Thrown, so that a failure of the checker itself is not reported as a fault of the program
    // under test.
    if (stream == nullptr)
        throw HarnessError(std::string("fmemopen: ") + std::strerror(errno));
    int entered = 0;
    // NOLINTNEXTLINE(cert-err34-c): the model is the very conversion the program makes
    if (std::fscanf(stream, "%d", &entered) != 1)
        entered = 0; // as it was; fortified builds want the result used
    // The position excludes the character that ended the number, which fscanf gives back: for
    // "12abc" it is 2. It has to be read before the stream is closed.
    taken = std::ftell(stream);
    (void)std::fclose(stream); // a read-only memory stream
    // An exit status keeps eight bits. The sum is made in unsigned arithmetic, where wrapping is
    // defined: 2147483647 gives 103 and -105 gives 255.
    status = static_cast<int>((static_cast<unsigned>(entered) + 104U) % 256U);
}

// The readers taking random input; a random case's index picks one of them.
const char *const readers[] = {"bounded-line-reader", "whole-line-reader", "integer-reader"};
// The order of the names matters as well as their number: random_case treats position 0 as the
// reader limited to 99 bytes and position 2 as the integer reader. Changing the order or the count
// gives existing random case names to other programs.
constexpr unsigned reader_count = std::size(readers);

// In the order of the enumerations.
const char *const stdin_names[] = {"a regular file", "a pipe",    "a non-blocking pipe left open",
                                   "a terminal",     "/dev/null", "closed",
                                   "a directory"};
const char *const stdout_names[] = {"captured", "closed", "/dev/full"};

bool registered(const std::string &program)
{
    return std::any_of(std::begin(registry), std::end(registry),
                       [&](const Registered &r) { return program == r.program; });
}

// The random case a name such as random_17 stands for, if it is a case of program.
bool random_index(const std::string &program, const std::string &name, std::uint64_t random_cases,
                  std::uint64_t &index)
{
    const std::string prefix = "random_";
    unsigned long long number = 0;
    // compare on a name shorter than the prefix just finds it unequal, and substr is reached only
    // once the prefix has matched, so neither can go out of range.
    if (name.compare(0, prefix.size(), prefix) != 0 || !whole_number(name.substr(prefix.size()), number))
        return false;
    index = number;
    // 17 % 3 is 2, so random_17 is a case of integer-reader and of no other program, and only when
    // more than 17 random cases are run. index may have been written even when the answer is
    // false, so callers must look at the answer first.
    return index < random_cases && program == readers[index % reader_count];
}

std::string plural(long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What differs between the run and the case, each part joined by "; ".
std::string differences(const Launch &launch, const Case &c, const Outcome &run)
{
    // Nothing else in the outcome is compared when the program did not start.
    if (!run.start_error.empty())
        return "could not be started: " + escaped(run.start_error);
    std::string text;
    const auto add = [&text](const std::string &part) { text += (text.empty() ? "" : "; ") + part; };
    // At most one account of how the run ended: a time-out comes before a signal, and a signal
    // before the exit status.
    if (run.timed_out)
        add("did not end within " + std::to_string(launch.timeout_seconds) + " s");
    else if (run.signal != 0)
        add("killed by signal " + std::to_string(run.signal) + " (" + strsignal(run.signal) + ")");
    else if (run.status >= 0 && run.status != c.status)
        add("exit status " + std::to_string(run.status) + ", expected " + std::to_string(c.status));
    else if (run.status < 0 && !run.out_over && !run.err_over)
        add("did not exit");
    const std::string cap = std::to_string(output_cap);
    // Output beyond the cap is reported as such and not compared. The same goes for a negative
    // status, which is passed over above when either stream went past the cap.
    if (run.out_over)
        add("wrote more than " + cap + " bytes to standard output");
    else if (run.out != c.expected_out)
        add("standard output " + shown(run.out) + ", expected " + shown(c.expected_out));
    // A negative figure in the case means the count is not checked. After a time-out it is not
    // compared either, as the run did not reach its own end.
    if (c.taken >= 0 && run.taken != c.taken && !run.timed_out)
        add("took " + std::to_string(run.taken) + " bytes of input, expected " + std::to_string(c.taken));
    // No case has a field for expected standard error, so a single byte there counts as a
    // difference.
    if (run.err_over)
        add("wrote more than " + cap + " bytes to standard error");
    else if (!run.err.empty())
        add("wrote " + shown(run.err) + " to standard error");
    // Processes left behind count as a difference even when status and output are right.
    if (run.left_running > 0)
        add("left " + plural(run.left_running, "process", "processes") + " running after exit");
    if (run.held_open)
        add("a process it left held its output open");
    return text;
}

} // namespace

const std::vector<Case> &table_cases()
{
    return table;
}

Case random_case(std::uint64_t seed, std::uint64_t index)
{
    // seed_seq uses only the low 32 bits of each value, so both numbers are passed in halves;
    // otherwise two seeds differing only in their upper half would give the same cases.
    std::seed_seq seeds{seed & 0xffffffffU, seed >> 32U, index & 0xffffffffU, index >> 32U};
    std::mt19937_64 random(seeds);
    const auto reader = static_cast<unsigned>(index % reader_count);
    // Status 0 and no output are already what the line readers are expected to give; the branches
    // below fill in the input and whatever else depends on it.
    Case c{readers[reader], name_of({true, index}), Stdin::File, "", Stdout::Capture, "", 0, 0};
    if (reader == 2) {
        c.input = integer_input(random);
        integer_model(c.input, c.status, c.taken);
    } else {
        c.input = line_input(random);
        c.taken = newline_end(c.input);
        // The bounded reader stops after 99 bytes. A line of 98 is taken with its newline, one of
        // 99 leaves the newline behind, and longer ones leave the rest as well.
        if (reader == 0 && c.taken > 99)
            c.taken = 99;
    }
    return c;
}

const char *group_of(CaseId id)
{
    return id.random ? "random" : "table";
}

const char *program_of(CaseId id)
{
    // The pointer stays valid after the call, as it leads to a string literal or into the constant
    // table. For a table case the index must be a real row; it is not checked here.
    return id.random ? readers[id.index % reader_count] : table[id.index].program.c_str();
}

std::string name_of(CaseId id)
{
    return id.random ? "random_" + std::to_string(id.index) : table[id.index].name;
}

Case case_of(std::uint64_t seed, CaseId id)
{
    // The seed matters only to random cases; a row is returned as a copy.
    return id.random ? random_case(seed, id.index) : table[id.index];
}

// Items first only set marks, and the lists are gathered from the marks afterwards, so the order
// of the items and any overlap between them do not change the selection.
Selection::Selection(const std::vector<std::string> &only, std::uint64_t random_cases)
    : random_cases_(random_cases)
{
    // With no items every mark starts out true and the loop over the items does nothing.
    std::vector<bool> rows(table.size(), only.empty());
    std::vector<bool> whole_reader(reader_count, only.empty());
    for (const std::string &item : only) {
        const std::size_t colon = item.find(':');
        // Without a colon find gives npos, and substr then returns the whole item.
        const std::string program = item.substr(0, colon);
        if (!registered(program))
            throw std::invalid_argument("--only: no program '" + program + "'");
        if (colon == std::string::npos) {
            // Marks are only ever added, so a row chosen by an earlier item stays chosen.
            for (std::size_t row = 0; row < table.size(); ++row)
                rows[row] = rows[row] || table[row].program == program;
            // A program that is not one of the random readers matches nothing here and adds table
            // rows only.
            for (unsigned reader = 0; reader < reader_count; ++reader)
                whole_reader[reader] = whole_reader[reader] || program == readers[reader];
            continue;
        }
        std::string name = item.substr(colon + 1);
        // The table is searched before the name is tried as a random case, so a row's own name
        // comes first.
        const auto row = std::find_if(table.begin(), table.end(),
                                      [&](const Case &c) { return c.program == program && c.name == name; });
        std::uint64_t index = 0;
        if (row != table.end())
            rows[static_cast<std::size_t>(row - table.begin())] = true;
        else if (random_index(program, name, random_cases, index))
            singles_.push_back(index);
        else
            throw std::invalid_argument("--only: " + program + " has no case '" + name.append("'"));
    }
    // Gathering by ascending number gives the sorted lists that random_rank and nth_of_readers
    // count on.
    for (std::size_t row = 0; row < table.size(); ++row)
        if (rows[row])
            rows_.push_back(row);
    for (unsigned reader = 0; reader < reader_count; ++reader)
        if (whole_reader[reader])
            readers_.push_back(reader);
    // A single case of a reader taken whole is already counted there: kept, it would be run twice
    // and would put the sizes and positions out. With both integer-reader and
    // integer-reader:random_17 given, 17 is dropped here.
    std::erase_if(singles_, [&](std::uint64_t index) { return whole_reader[index % reader_count]; });
    // unique removes only neighbouring duplicates, so the sort has to come first; at also needs
    // the ascending order.
    std::sort(singles_.begin(), singles_.end());
    singles_.erase(std::unique(singles_.begin(), singles_.end()), singles_.end());
}

// How many of the random cases of whole readers come before index.
std::uint64_t Selection::random_rank(std::uint64_t index) const
{
    // Whole readers whose turn in the last, partial round comes before index. With readers 0 and 2
    // and index 8, two full rounds give 4 and reader 0 gives one more: the five indexes 0, 2, 3, 5
    // and 6.
    const auto below = static_cast<std::uint64_t>(std::count_if(
        readers_.begin(), readers_.end(), [&](unsigned r) { return r < index % reader_count; }));
    return index / reader_count * readers_.size() + below;
}

// The n-th random case of the whole readers, counted through every index.
std::uint64_t Selection::nth_of_readers(std::uint64_t n) const
{
    // The inverse of random_rank: with readers 0 and 2, n = 5 gives 5 / 2 * 3 + 2 = 8. readers_
    // must not be empty, or this divides by zero.
    return n / readers_.size() * reader_count + readers_[n % readers_.size()];
}

std::uint64_t Selection::random_size() const
{
    // The rank of the first index past the end is the number of whole readers' cases. The singles
    // can simply be added, as the constructor removed those that would overlap.
    return random_rank(random_cases_) + singles_.size();
}

// position must be below size(). That also protects nth_of_readers: with no whole readers each
// single's place is its own number j, so the loop finds every valid position before the division
// is reached.
CaseId Selection::at(std::uint64_t position) const
{
    if (position < rows_.size())
        return {false, rows_[position]};
    const std::uint64_t n = position - rows_.size();
    // The single cases are few (named one by one), so they are merged in by walking them.
    for (std::size_t j = 0; j < singles_.size(); ++j) {
        // The single's place among the random cases: the whole readers' cases with a lower index,
        // plus the j singles before it.
        const std::uint64_t place = random_rank(singles_[j]) + j;
        if (place == n)
            return {true, singles_[j]};
        // Only j singles come before position n, so the rest of the count belongs to whole
        // readers. With reader 0 whole and singles 4 and 8 the order is 0, 3, 4, 6, 8; for n = 3
        // the single 8 has place 4, and nth_of_readers(2) gives 6.
        if (place > n)
            return {true, nth_of_readers(n - j)};
    }
    // Past the last single, all of them are taken off the count.
    return {true, nth_of_readers(n - singles_.size())};
}

std::vector<std::string> Selection::programs() const
{
    std::vector<std::string> chosen;
    for (const Registered &r : registry) {
        const bool in_table = std::any_of(rows_.begin(), rows_.end(),
                                          [&](std::size_t row) { return table[row].program == r.program; });
        const bool in_random =
            std::any_of(readers_.begin(), readers_.end(),
                        [&](unsigned reader) {
                            // A reader's first random case has its own number as index, so it has
                            // one only if there are more cases than that number: with two random
                            // cases, reader 2 has none. The std::string makes this a comparison of
                            // text, not of pointers.
                            return readers[reader] == std::string(r.program) && random_cases_ > reader;
                        }) ||
            std::any_of(singles_.begin(), singles_.end(), [&](std::uint64_t index) {
                return readers[index % reader_count] == std::string(r.program);
            });
        if (in_table || in_random)
            chosen.emplace_back(r.program);
    }
    return chosen;
}

std::string setup(const Case &c)
{
    // The enumeration's value is used as the index, so stdin_names must gain an entry, in the same
    // place, whenever Stdin does.
    std::string text = std::string("standard input ") + stdin_names[static_cast<int>(c.in)];
    // These three set-ups are described without the case's input.
    if (c.in != Stdin::DevNull && c.in != Stdin::StdinClosed && c.in != Stdin::Directory)
        text += " holding " + shown(c.input);
    if (c.out != Stdout::Capture)
        text += std::string(", standard output ") + stdout_names[static_cast<int>(c.out)];
    return text;
}

std::string verdict(const Launch &launch, const Case &c, const Outcome &run)
{
    const std::string differed = differences(launch, c, run);
    // Only a run that differed gets any text, and the set-up is described at its end so that the
    // line can be understood without looking the case up.
    return differed.empty() ? "" : c.program + ", case " + c.name + ": " + differed + " (" + setup(c) + ")";
}

std::string check(const Launch &launch, const Case &c)
{
    return verdict(launch, c, run_program(launch, c.program, c.in, c.input, c.out));
}
