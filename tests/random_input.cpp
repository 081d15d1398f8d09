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

INSTANTIATE_TEST_SUITE_P(Shards, RandomInput, testing::Range(0, shards),
                         [](const auto &test) { return "shard_" + std::to_string(test.param); });

} // namespace
