/*
 * Holds the fixed cases as one constant table, built at start-up, and answers whether a program is
 * in the registry. Each row pairs a way of feeding stdin and treating stdout with the output, exit
 * status and number of input bytes expected. The bytes taken are -1 where stdin is a pipe,
 * /dev/null, closed or a directory. The integer reader's statuses are the number read plus 104,
 * cut to 8 bits: 42 gives 146, 152 gives 256 and so 0, and -105 gives -1 and so 255. Where no
 * number can be read, the status is 104.
 */
#include "cases/table.h"

#include "registry.h"

#include <algorithm>
#include <iterator>

namespace {

// Makes the body of a line without its newline, so rows add "\n" themselves and a length can be
// set against a buffer's edge. With 98 characters and a newline, the bounded reader takes all 99
// bytes; with 99 characters it also takes 99 and leaves the newline behind, while the whole-line
// reader takes 100. The fill can be any byte: rows use '\0' and '\xff' to show that neither ends
// the line.
std::string line_of(std::size_t length, char fill = 'a')
{
    // The parentheses matter: they choose the constructor taking a count and a character. Braces
    // would prefer the one taking a list of characters, which does not repeat the fill. The string
    // keeps its length even when the fill is a zero byte.
    std::string line(length, fill);
    return line;
}

// A table that cannot be made at start-up is no checker at all: terminating then is right.
// NOLINTBEGIN(cert-err58-cpp)
const std::string report = "72, 32, 104, -40\n";
// Far longer than the 99 characters the line readers take in their first read, with a second line
// behind it to show where reading stops. From a file, the whole-line reader must take 5001 bytes,
// the 5000 characters and their newline, and leave "next" unread. Like report, it must stay above
// the table: objects in one source file are initialised in the order they are defined, and the
// rows copy both strings while the table is being built.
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

} // namespace

// Hands out the one table by reference, and callers depend on it never changing: a Selection keeps
// row numbers rather than cases, and program_of returns pointers into its strings. The table is
// filled by start-up initialisation, so another file's static initialiser must not call this, as
// it could run before the rows exist.
const std::vector<Case> &table_cases()
{
    // The order and names of the rows carry meaning. A program's first row supplies the input for
    // its traced shape run, so integer-reader is traced with "0". A name may recur under different
    // programs, as stdin_closed does, but must be unique within one: choosing PROGRAM:CASE takes
    // the first match. A row named like a shape case could not be chosen by name, since shape
    // names are tried first.
    return table;
}

// Matches the full name, comparing characters and not pointers, so a prefix or a different case of
// letters does not count. It uses the same comparison as registry_position, so a true answer here
// means that function returns a valid index into the registry. The constructor of Selection relies
// on this before it marks anything for a program.
bool registered(std::string_view program)
{
    return std::any_of(std::begin(registry), std::end(registry),
                       [&](const Registered &r) { return program == r.program; });
}
