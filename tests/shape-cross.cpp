// The shape checks held to executables cross-built for AArch64, s390x, ppc64el and
// mips64el: the programs themselves at -O0 and static, and fixtures that differ from them
// inside, each with the verdicts it must give. Each is built when the test runs, by
// Debian's cross g++ for its machine; a row whose compiler is not installed is skipped.
#include "cases/shape.h"
#include "shape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Machine {
    const char *name;   // as the row names it
    const char *triple; // Debian's cross g++ is TRIPLE-g++
};

constexpr std::array<Machine, 4> machines = {{
    {"aarch64", "aarch64-linux-gnu"},
    {"s390x", "s390x-linux-gnu"},
    {"ppc64el", "powerpc64le-linux-gnu"},
    {"mips64el", "mips64el-linux-gnuabi64"},
}};

// A verdict: passed (no pieces), or failed with a message holding each piece in order.
struct Expect {
    bool passes = true;
    std::vector<std::string> pieces;
};

const Expect pass{};

Expect fails(std::vector<std::string> pieces)
{
    return {false, std::move(pieces)};
}

// The facts a row holds to: libraries, worker, main, calls and start (entries are the
// emulator's, apart from the reading of the file).
constexpr std::array<const char *, 5> checked = {"libraries", "worker", "main", "calls", "start"};
using Verdicts = std::array<Expect, checked.size()>;

struct Row {
    std::string name;
    Machine machine;
    std::string source;  // under the source tree
    std::string program; // whose shape it must have
    std::vector<std::string> flags;
    Verdicts expected;
};

Verdicts all_pass()
{
    return {pass, pass, pass, pass, pass};
}

Verdicts with(std::size_t fact, Expect e)
{
    Verdicts v = all_pass();
    v.at(fact) = std::move(e);
    return v;
}

constexpr std::size_t main_fact = 2;
constexpr std::size_t calls_fact = 3;
constexpr std::size_t start_fact = 4;

// The system call instruction as Capstone writes it; s390x's svc Capstone 4 cannot decode.
Expect system_call(const Machine &m)
{
    const std::string name = m.name;
    if (name == "s390x")
        return fails({"cannot decode announce_done's instruction at "});
    const std::string instruction = name == "aarch64" ? "svc #0" : name == "ppc64el" ? "sc" : "syscall";
    return fails({"announce_done calls puts, a system call at ", " (" + instruction + "), expected puts"});
}

// The call through a pointer: blr, basr, bctrl, jalr.
Expect pointer_call(const Machine &m)
{
    const std::string name = m.name;
    const std::string instruction = name == "aarch64"   ? "blr x"
                                    : name == "s390x"   ? "basr %r14, %r"
                                    : name == "ppc64el" ? "bctrl"
                                                        : "jalr $t9";
    return fails({"announce_done calls ", "an indirect call at ", "(" + instruction});
}

std::vector<Row> rows()
{
    const std::string fixtures = "tests/shape-fixtures/";
    std::vector<Row> all;
    for (const Machine &m : machines) {
        const std::string at = std::string(m.name) + "_";
        const auto add = [&](const std::string &name, const std::string &source, const std::string &program,
                             std::vector<std::string> flags, const Verdicts &expected) {
            all.push_back({at + name, m, source, program, std::move(flags), expected});
        };
        add("O0", "stdout-writers/done-notice.cpp", "done-notice", {"-O0"}, all_pass());
        add("static", "stdout-writers/done-notice.cpp", "done-notice", {"-O0", "-static"}, all_pass());
        add("recursive", "exit-status/recursive-sum.cpp", "recursive-sum", {"-O0"}, all_pass());
        add("reader", "stdin-readers/whole-line-reader.cpp", "whole-line-reader", {"-O0"}, all_pass());
        add("no_plt", "stdin-readers/bounded-line-reader.cpp", "bounded-line-reader", {"-O0", "-fno-plt"},
            all_pass());
        add("extra_call", fixtures + "extra-call.cpp", "done-notice", {"-O0"},
            with(calls_fact, fails({"announce_done calls getenv, puts, expected puts"})));
        add("helper", fixtures + "helper.cpp", "bounded-line-reader", {"-O0"},
            with(calls_fact, fails({"read_bounded_line calls read_line (a routine of the program's own), "
                                    "expected fgets"})));
        add("worker_twice", fixtures + "worker-twice.cpp", "loop-sum", {"-O0"},
            with(main_fact,
                 fails({"main makes 2 calls (sum_below, sum_below), expected one call of sum_below"})));
        add("pointer_call", fixtures + "worker-register-jump.cpp", "done-notice", {"-O0"},
            with(calls_fact, pointer_call(m)));
        add("system_call", fixtures + "cross-system-call.cpp", "done-notice", {"-O0"},
            with(calls_fact, system_call(m)));
        add("constructor", fixtures + "constructor.cpp", "loop-sum", {"-O0"},
            with(start_fact, fails({"code of the program's own runs outside main: _ZL8work_outv before main "
                                    "(.init_array), expected main alone"})));
    }
    return all;
}

// Where PATH finds name, if anywhere.
std::string on_path(const std::string &name)
{
    const char *path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe): no thread sets it
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        const std::size_t end = std::min(dirs.find(':'), dirs.size());
        std::string candidate = std::string(dirs.substr(0, end)) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        dirs.remove_prefix(std::min(end + 1, dirs.size()));
    }
    return "";
}

// Runs argv, waiting for it; its exit status, or -1 where it did not exit.
int run(const std::vector<std::string> &argv)
{
    std::vector<char *> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        pointers.push_back(const_cast<char *>(a.c_str())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    pointers.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv.front().c_str(), nullptr, nullptr, pointers.data(), environ);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv.front() << ": errno " << spawned;
        return -1;
    }
    int status = 0;
    pid_t waited = 0;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != pid) {
        ADD_FAILURE() << "cannot wait for " << argv.front();
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether message holds each piece, in order.
bool holds(std::string_view message, const std::vector<std::string> &pieces)
{
    for (const std::string &piece : pieces) {
        const std::size_t at = message.find(piece);
        if (at == std::string_view::npos)
            return false;
        message.remove_prefix(at + piece.size());
    }
    return true;
}

const ShapeExpectation &expectation_of(const std::string &program)
{
    for (const ShapeRegistered &r : shape_registry())
        if (r.program == program)
            return r.expected;
    throw std::invalid_argument("no program " + program);
}

class CrossBuilt : public testing::TestWithParam<Row> {};

TEST_P(CrossBuilt, Verdicts)
{
    const Row &row = GetParam();
    const std::string compiler = on_path(std::string(row.machine.triple) + "-g++");
    if (compiler.empty())
        GTEST_SKIP() << row.machine.triple << "-g++ is not installed (`.ci/install cross` installs it)";
    const std::string folder = SUITE_CROSS_FIXTURES;
    ASSERT_TRUE(mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) << "cannot make " << folder;
    const std::string output = folder + "/" + row.name;
    std::vector<std::string> argv = {compiler, "-std=c++20", "-Wl,--as-needed"};
    argv.insert(argv.end(), row.flags.begin(), row.flags.end());
    argv.insert(argv.end(), {std::string(SUITE_SOURCE_DIR) + "/" + row.source, "-o", output});
    ASSERT_EQ(run(argv), 0) << "cannot build " << output;

    const ShapeExpectation &expected = expectation_of(row.program);
    const ShapeFacts facts = read_shape_facts(output, expected.worker);
    const std::vector<ShapeVerdict> verdicts = judge_shape(facts, expected, count_entries(facts, EntryRun{}));
    for (std::size_t i = 0; i < checked.size(); ++i) {
        const auto got = std::find_if(verdicts.begin(), verdicts.end(),
                                      [i](const ShapeVerdict &v) { return v.fact == checked.at(i); });
        ASSERT_NE(got, verdicts.end()) << checked.at(i);
        const Expect &want = row.expected.at(i);
        const bool right = want.passes ? got->state == ShapeState::Passed
                                       : got->state == ShapeState::Failed && holds(got->message, want.pieces);
        EXPECT_TRUE(right) << got->fact << ": \"" << got->message << "\"";
    }
}

std::string row_name(const testing::TestParamInfo<Row> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Shape, CrossBuilt, testing::ValuesIn(rows()), row_name);

} // namespace
