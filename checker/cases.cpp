#include "cases.h"

#include <cstdio>
#include <iterator>
#include <random>

namespace {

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

// Line readers' random input: lines whose bodies hold no newline, so their lengths are
// the ones chosen here.

// Lengths around the buffers' capacity, around where a dropped block of the common
// power-of-two sizes ends (after one or several blocks), and far beyond.
std::size_t body_length(std::mt19937_64 &random)
{
    const auto pick = [&random](unsigned long long n) { return static_cast<std::size_t>(random() % n); };
    switch (pick(8)) {
    case 0:
        return pick(4);
    case 1:
        return 95 + pick(10);
    case 2:
    case 3: {
        const std::size_t block = std::size_t{1} << (12 + pick(5));
        const std::size_t blocks = 1 + pick(3);
        const std::size_t end = 99 + blocks * (block - pick(2));
        return end - 3 + pick(7);
    }
    case 4:
        return pick(4096);
    case 5:
    case 6:
        return 20000 + pick(60000);
    default:
        return pick(300);
    }
}

std::string line_body(std::mt19937_64 &random, std::size_t length)
{
    static const std::string letters = "abc \t\r";
    static const std::string odd_bytes{"\0\xff\x1a\r a", 6};
    const auto style = random() % 3;
    std::string body;
    for (std::size_t i = 0; i < length; ++i) {
        char c = style == 0   ? letters[random() % letters.size()]
                 : style == 1 ? odd_bytes[random() % odd_bytes.size()]
                              : static_cast<char>(random() % 256);
        body += c == '\n' ? 'n' : c;
    }
    return body;
}

std::string line_input(std::mt19937_64 &random)
{
    std::string input = line_body(random, body_length(random));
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
    static const char *const signs[] = {"", "", "-", "+"};
    static const unsigned long long limits[] = {2147483647ULL,          2147483648ULL,
                                                4294967295ULL,          4294967296ULL,
                                                9223372036854775807ULL, 9223372036854775808ULL};
    static const char *const huge[] = {"18446744073709551615", "18446744073709551616",
                                       "36893488147419103232"};
    static const char *const junk[] = {"", "-", "+", "- 5", "+-3", "--5", "x5", "abc", "0x1f", " "};
    static const char *const tails[] = {"", "\n", " 42\n", "abc", "x", ".5", "-", "7"};
    std::string input;
    if (random() % 3 == 0)
        for (auto n = random() % 4 + 1; n > 0; --n)
            input += spaces[random() % spaces.size()];
    switch (random() % 6) {
    case 0:
    case 1:
    case 2: {
        input += signs[random() % 4];
        if (random() % 4 == 0)
            input.append(random() % 4 + 1, '0');
        for (auto n = random() % 30 + 1; n > 0; --n)
            input += static_cast<char>('0' + random() % 10);
        break;
    }
    case 3: {
        input += signs[random() % 4];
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

long newline_end(const std::string &input)
{
    const std::size_t newline = input.find('\n');
    return newline == std::string::npos ? static_cast<long>(input.size()) : static_cast<long>(newline) + 1;
}

// The platform's own formatted input on the same bytes.
void integer_model(const std::string &input, int &status, long &taken)
{
    status = 104;
    taken = 0;
    if (input.empty())
        return;
    std::string bytes = input;
    std::FILE *stream = fmemopen(bytes.data(), bytes.size(), "r");
    int entered = 0;
    if (std::fscanf(stream, "%d", &entered) != 1)
        entered = 0; // as it was: fortified builds want the result used
    taken = std::ftell(stream);
    std::fclose(stream);
    status = static_cast<int>((static_cast<unsigned>(entered) + 104U) % 256U);
}

// In the order of the enumerations.
const char *const stdin_names[] = {"a regular file", "a pipe",    "a non-blocking pipe, left open",
                                   "a terminal",     "/dev/null", "closed",
                                   "a directory"};
const char *const stdout_names[] = {"captured", "closed", "/dev/full"};

std::string capture(const std::string &bytes, bool capped)
{
    return capped ? quoted(bytes) + " and more (capture capped at " + std::to_string(output_cap) + " bytes)"
                  : quoted(bytes);
}

} // namespace

const std::vector<Case> &table_cases()
{
    return table;
}

Case random_case(unsigned long long seed, unsigned long long index)
{
    static const char *const readers[] = {"bounded-line-reader", "whole-line-reader", "integer-reader"};
    std::seed_seq seeds{seed & 0xffffffffU, seed >> 32U, index & 0xffffffffU, index >> 32U};
    std::mt19937_64 random(seeds);
    Case c{readers[index % 3], "random_" + std::to_string(index), Stdin::File, "", Stdout::Capture, "", 0, 0};
    if (index % 3 == 2) {
        c.input = integer_input(random);
        integer_model(c.input, c.status, c.taken);
    } else {
        c.input = line_input(random);
        c.taken = newline_end(c.input);
        if (index % 3 == 0 && c.taken > 99)
            c.taken = 99;
    }
    return c;
}

std::string setup(const Case &c)
{
    std::string text = std::string("standard input ") + stdin_names[static_cast<int>(c.in)] +
                       ", standard output " + stdout_names[static_cast<int>(c.out)];
    if (c.in != Stdin::DevNull && c.in != Stdin::StdinClosed && c.in != Stdin::Directory)
        text += ", input " + quoted(c.input);
    return text;
}

std::string verdict(const Launch &launch, const Case &c, const Outcome &run)
{
    const bool right = run.start_error.empty() && !run.timed_out && !run.held_open && run.left_running == 0 &&
                       run.signal == 0 && run.status == c.status && run.out == c.expected_out &&
                       !run.out_over && !run.err_over && run.err.empty() &&
                       (c.taken < 0 || run.taken == c.taken);
    if (right)
        return "";
    std::string text = c.program + ", case " + c.name + "\n  " + setup(c) + "\n";
    text +=
        "  expected: exit status " + std::to_string(c.status) + ", standard output " + quoted(c.expected_out);
    if (c.taken >= 0)
        text += ", " + std::to_string(c.taken) + " bytes taken";
    text += "\n  got:      " + describe(launch, run) + ", standard output " + capture(run.out, run.out_over);
    if (c.taken >= 0)
        text += ", " + std::to_string(run.taken) + " bytes taken";
    if (!run.err.empty())
        text += "\n  standard error: " + capture(run.err, run.err_over);
    return text + "\n";
}

// The checker's own faults (HarnessError) and a noted signal (Interrupted) go to the caller.
std::string check(const Launch &launch, const Case &c)
{
    return verdict(launch, c, run_program(launch, c.program, c.in, c.input, c.out));
}
