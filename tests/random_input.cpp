// The three readers on random input, against a model of what each takes from the stream.
// SUITE_RANDOM_SEED picks the inputs and SUITE_RANDOM_CASES how many there are.
#include "runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

unsigned long long setting(const char *name, unsigned long long fallback)
{
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 0) : fallback;
}

struct Expected {
    int status;
    long taken;
};

long newline_end(const std::string &input)
{
    const std::size_t newline = input.find('\n');
    return newline == std::string::npos ? static_cast<long>(input.size()) : static_cast<long>(newline) + 1;
}

Expected bounded_line(const std::string &input)
{
    return {0, std::min(newline_end(input), 99L)};
}

Expected whole_line(const std::string &input)
{
    return {0, newline_end(input)};
}

// The platform's own formatted input on the same bytes.
Expected integer(const std::string &input)
{
    if (input.empty())
        return {104, 0};
    std::string bytes = input;
    std::FILE *stream = fmemopen(bytes.data(), bytes.size(), "r");
    int entered = 0;
    (void)std::fscanf(stream, "%d", &entered);
    const long taken = std::ftell(stream);
    std::fclose(stream);
    return {static_cast<int>((static_cast<unsigned>(entered) + 104U) % 256U), taken};
}

struct Reader {
    const char *program;
    Expected (*model)(const std::string &);
    const char *alphabet; // the bytes most lines are made of; any byte may appear
};

const Reader readers[] = {
    {"bounded-line-reader", bounded_line, "abc \t\r\n"},
    {"whole-line-reader", whole_line, "abc \t\r\n"},
    {"integer-reader", integer, "0123456789 \t\n\v\f\r+-x"},
};

std::string random_input(std::mt19937_64 &random, const char *alphabet)
{
    // Lengths around the buffers' capacities and the dropped blocks, and far beyond.
    static const std::size_t lengths[] = {0, 1, 2, 5, 97, 98, 99, 100, 101, 4193, 4194, 4195, 9000, 20000};
    const std::string letters = alphabet;
    std::string input;
    const auto lines = random() % 4 + 1;
    for (unsigned long line = 0; line < lines; ++line) {
        std::size_t length = lengths[random() % std::size(lengths)];
        if (random() % 2 == 0)
            length = random() % (length + 1);
        const bool any_byte = random() % 4 == 0;
        for (std::size_t i = 0; i < length; ++i)
            input += any_byte ? static_cast<char>(random() % 256) : letters[random() % letters.size()];
        if (line + 1 < lines || random() % 2 == 0)
            input += '\n';
    }
    return input;
}

TEST(RandomInput, ReadersTakeWhatTheModelSays)
{
    const unsigned long long seed = setting("SUITE_RANDOM_SEED", 20261222);
    const unsigned long long cases = setting("SUITE_RANDOM_CASES", 3000);
    std::mt19937_64 random(seed);
    for (unsigned long long i = 0; i < cases; ++i) {
        const Reader &reader = readers[i % std::size(readers)];
        const std::string input = random_input(random, reader.alphabet);
        const Expected expected = reader.model(input);
        const Outcome run = run_program(reader.program, Stdin::File, input, Stdout::Capture);
        const bool right = run.status == expected.status && run.taken == expected.taken && run.out.empty() &&
                           run.err.empty();
        ASSERT_TRUE(right) << reader.program << ", case " << i << " of SUITE_RANDOM_SEED=" << seed << "\n"
                           << "input: " << printable(input) << "\n"
                           << describe(run) << " (expected " << expected.status << "), took " << run.taken
                           << " bytes (expected " << expected.taken << ")\n"
                           << "stdout: " << printable(run.out) << "\nstderr: " << run.err;
    }
}

} // namespace
