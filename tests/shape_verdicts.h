// What the shape tables share: a fixture's file and whether it was built, the verdicts a row
// expects, and the check of the verdicts a fixture gives against them.
#pragma once

#include "cases/shape.h"
#include "shape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <concepts>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

using State = ShapeState;

struct Expect {
    State state;
    std::string message; // each '*' matches any run of characters
};

inline Expect ok()
{
    return {State::Passed, ""};
}
inline Expect fails(std::string message)
{
    return {State::Failed, std::move(message)};
}
inline Expect not_run(std::string reason)
{
    return {State::NotRun, std::move(reason)};
}

// Each '*' of pattern matches any run of characters: each piece between them is taken at
// its first place after the one before, the last piece at the end.
inline bool matches(std::string_view message, std::string_view pattern)
{
    const std::size_t first = pattern.find('*');
    if (first == std::string_view::npos)
        return message == pattern;
    const std::size_t last = pattern.rfind('*');
    const std::string_view tail = pattern.substr(last + 1);
    if (!message.starts_with(pattern.substr(0, first)) || message.size() < first + tail.size() ||
        !message.ends_with(tail))
        return false;
    std::string_view middle = message.substr(first, message.size() - first - tail.size());
    std::string_view pieces = pattern.substr(first + 1, last - first);
    while (!pieces.empty()) {
        const std::string_view piece = pieces.substr(0, pieces.find('*'));
        const std::size_t at = middle.find(piece);
        if (at == std::string_view::npos)
            return false;
        middle.remove_prefix(at + piece.size());
        pieces.remove_prefix(std::min(pieces.size(), piece.size() + 1));
    }
    return true;
}

inline const char *state_name(State state)
{
    return state == State::Passed ? "passed" : state == State::Failed ? "failed" : "not run";
}

inline std::string fixture_path(const std::string &name)
{
    return std::string(SUITE_SHAPE_FIXTURES) + "/" + name;
}

inline std::string contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Whether the fixture could be built here; the reason it could not, otherwise.
inline std::string fixture_missing(const std::string &fixture)
{
    const std::string marker = fixture_path(fixture) + ".missing";
    return exists(marker) ? contents(marker) : "";
}

inline const ShapeExpectation &expectation_of(const std::string &program)
{
    for (const ShapeRegistered &r : shape_registry())
        if (r.program == program)
            return r.expected;
    throw std::invalid_argument("no program " + program);
}

// Each fact's verdict as the row expects it, facts[i]'s being expected[i].
inline void expect_verdicts(const std::vector<ShapeVerdict> &verdicts, std::span<const char *const> facts,
                            std::span<const Expect> expected)
{
    ASSERT_EQ(verdicts.size(), expected.size());
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        const auto fact = std::find_if(verdicts.begin(), verdicts.end(),
                                       [&](const ShapeVerdict &v) { return v.fact == facts[i]; });
        ASSERT_NE(fact, verdicts.end()) << facts[i];
        const ShapeVerdict &got = *fact;
        const Expect &want = expected[i];
        EXPECT_TRUE(got.state == want.state && matches(got.message, want.message))
            << got.fact << ": " << state_name(got.state) << " \"" << got.message << "\", expected "
            << state_name(want.state) << " \"" << want.message << "\"";
    }
}

// A row's verdicts on its fixture, judged as program's build: skipped where the fixture
// could not be built here. judged reads the file the table makes of the fixture, since the
// tables differ in the files they judge and in whether entries are counted.
template <std::invocable<const ShapeExpectation &> Judged>
void expect_fixture_verdicts(const std::string &fixture, const std::string &program,
                             std::span<const char *const> facts, std::span<const Expect> expected,
                             const Judged &judged)
{
    if (const std::string why = fixture_missing(fixture); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(exists(fixture_path(fixture))) << "the fixture " << fixture << " was not built";
    expect_verdicts(judged(expectation_of(program)), facts, expected);
}
