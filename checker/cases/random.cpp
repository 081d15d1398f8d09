#include "cases/random.h"

#include "text/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string_view>

namespace {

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

// What each byte of a draw becomes in a line of each style: one of a few letters, one of
// a few odd bytes, or itself; never a newline, so that the line's length is the one chosen.
using ByteMap = std::array<char, 256>;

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
    static const ByteMap styles[] = {byte_map("abc \t\r"), byte_map({"\0\xff\x1a\r a", 6}), byte_map("")};
    const ByteMap &map = styles[random() % 3];
    std::string body(length, '\0');
    // Each draw gives eight bytes: long lines are most of the inputs, and of their making.
    std::uint64_t draw = 0;
    for (std::size_t i = 0; i < length; ++i, draw >>= 8U) {
        if (i % 8 == 0)
            draw = random();
        body[i] = map[draw & 0xffU];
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

struct Expected {
    int status;
    long taken;
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): set once, before any case
DataModel model = DataModel::LP64;

int status_of(int entered)
{
    return static_cast<int>((static_cast<unsigned>(entered) + 104U) % 256U);
}

// What %d stores on ILP32 for the bytes it took: the number saturated at long's 32 bits.
int entered_on_ilp32(const std::string &taken)
{
    const std::size_t start = taken.find_first_not_of(" \t\n\v\f\r");
    if (start == std::string::npos)
        return 0;
    errno = 0;
    const long long value = std::strtoll(taken.substr(start).c_str(), nullptr, 10); // saturates at 64 bits
    return static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// The platform's own formatted input on the same bytes; on ILP32, the same bytes taken,
// their value saturated where long is 32 bits wide.
Expected integer_model(const std::string &input, DataModel data_model)
{
    if (input.empty())
        return {104, 0};
    std::string bytes = input;
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> stream(fmemopen(bytes.data(), bytes.size(), "r"),
                                                                  std::fclose);
    if (!stream)
        harness_fault("cannot read the integer reader's input from memory");
    int entered = 0;
    // NOLINTNEXTLINE(cert-err34-c): the model is the very conversion the program makes
    const bool converted = std::fscanf(stream.get(), "%d", &entered) == 1;
    if (!converted)
        entered = 0; // as it was; fortified builds want the result used
    const long taken = std::ftell(stream.get());
    if (taken < 0)
        harness_fault("cannot read the integer reader's input from memory");
    if (converted && data_model == DataModel::ILP32)
        entered = entered_on_ilp32(input.substr(0, static_cast<std::size_t>(taken)));
    return {status_of(entered), taken};
}

} // namespace

void set_data_model(DataModel data_model)
{
    model = data_model;
}

Case for_data_model(Case table_case)
{
    if (model == DataModel::LP64 || table_case.program != "integer-reader" ||
        !kind_of(table_case.in).holds_input)
        return table_case;
    // Only where the two models part: the row's own figure holds everywhere else.
    const int lp64 = integer_model(table_case.input, DataModel::LP64).status;
    const int ilp32 = integer_model(table_case.input, DataModel::ILP32).status;
    if (lp64 != ilp32 && table_case.status == lp64)
        table_case.status = ilp32;
    return table_case;
}

const char *random_reader(std::uint64_t index)
{
    return random_readers[index % random_reader_count];
}

std::string random_case_name(std::uint64_t index)
{
    return "random_" + std::to_string(index);
}

std::optional<std::uint64_t> random_case_index(const std::string &name)
{
    const std::string prefix = "random_";
    unsigned long long number = 0;
    if (name.compare(0, prefix.size(), prefix) != 0 || !whole_number(name.substr(prefix.size()), number))
        return std::nullopt;
    return number;
}

Case random_case(std::uint64_t seed, std::uint64_t index)
{
    std::seed_seq seeds{seed & 0xffffffffU, seed >> 32U, index & 0xffffffffU, index >> 32U};
    std::mt19937_64 random(seeds);
    const auto reader = static_cast<unsigned>(index % random_reader_count);
    Case c{random_readers[reader], random_case_name(index), Stdin::File, "", Stdout::Capture, "", 0, 0};
    if (reader == 2) {
        c.input = integer_input(random);
        const Expected expected = integer_model(c.input, model);
        c.status = expected.status;
        c.taken = expected.taken;
    } else {
        c.input = line_input(random);
        c.taken = newline_end(c.input);
        if (reader == 0 && c.taken > 99)
            c.taken = 99;
    }
    return c;
}
