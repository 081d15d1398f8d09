// The three readers on seeded random input, against a model of what each takes from the
// stream. SUITE_RANDOM_SEED picks the inputs and SUITE_RANDOM_CASES how many there are;
// the cases are dealt out to shards that ctest runs in parallel.
#include "cases/random.h"
#include "cases/verdict.h"
#include "local/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int shards = 8;

class RandomInput : public testing::TestWithParam<int> {};

TEST_P(RandomInput, ReadersTakeWhatTheModelSays)
{
    const unsigned long long seed = setting("SUITE_RANDOM_SEED", default_seed);
    const unsigned long long cases = setting("SUITE_RANDOM_CASES", default_random_cases);
    int failures = 0;
    for (auto i = static_cast<unsigned long long>(GetParam()); i < cases && failures < 5; i += shards) {
        const std::string failure = check(build_launch(), random_case(seed, i));
        if (!failure.empty()) {
            ++failures;
            ADD_FAILURE() << "SUITE_RANDOM_SEED=" << seed << "\n" << failure;
        }
    }
}

// Where long is 32 bits wide (i386, armhf) the C library saturates out-of-range input
// there before it is cut to int: the integer reader's status parts from LP64's, as measured
// on both.
struct ModelRow {
    const char *input;
    int lp64;
    int ilp32;
};
constexpr ModelRow model_rows[] = {
    {"2147483648", 104, 103},  {"4294967301", 109, 103},           {"-2147483649", 103, 104},
    {"-2147483648", 104, 104}, {"99999999999999999999", 103, 103}, {" +7\n", 111, 111},
};

TEST(DataModel, IntegerReaderFollowsTheWidthOfLong)
{
    for (const ModelRow &row : model_rows) {
        const Case lp64{"integer-reader", "row", Stdin::File, row.input, Stdout::Capture, "", row.lp64, 0};
        set_data_model(DataModel::LP64);
        EXPECT_EQ(for_data_model(lp64).status, row.lp64) << row.input;
        set_data_model(DataModel::ILP32);
        EXPECT_EQ(for_data_model(lp64).status, row.ilp32) << row.input;
    }
    set_data_model(DataModel::LP64);
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomInput, testing::Range(0, shards),
                         [](const auto &test) { return "shard_" + std::to_string(test.param); });

} // namespace
