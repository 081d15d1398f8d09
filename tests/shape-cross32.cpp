// The shape checks held to other architectures' builds: a table of fixtures built by
// Debian's cross g++ for i686 and armhf, each with the verdicts it must give (a row whose
// compiler is not installed is skipped), and every fixture's dynamic relocations as
// binutils' readelf reads them, in each class and layout (REL and RELA, 32- and 64-bit
// r_info, MIPS64's own).
#include "elf_image.h"
#include "shape.h"
#include "shape_verdicts.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Entries are counted under the emulator, a matter of its own: the rows leave them out.
using Verdicts = std::array<Expect, 5>;
constexpr std::array<const char *, 5> cross_facts = {"libraries", "worker", "main", "calls", "start"};

struct CrossRow {
    std::string fixture; // a file in the fixtures' folder, and the row's name
    std::string program; // whose shape it must have
    Verdicts expected;
};

void PrintTo(const CrossRow &row, std::ostream *os)
{
    *os << row.fixture;
}

std::vector<CrossRow> cross_rows()
{
    const Expect pass = ok();
    const Verdicts all_pass{pass, pass, pass, pass, pass};
    const auto stripped = [&pass](const std::string &main) {
        return Verdicts{
            pass,
            fails("no function named announce_done (the executable is stripped: the name is gone), "
                  "expected announce_done as a function of its own"),
            main.empty() ? pass : fails(main), pass, pass};
    };
    const auto per_arch = [&](const std::string &arch, const std::string &system_call) {
        return std::vector<CrossRow>{
            {arch + "-pie", "done-notice", all_pass},
            {arch + "-no-pie", "loop-sum", all_pass},
            {arch + "-static", "done-notice", all_pass},
            {arch + "-no-plt", "bounded-line-reader", all_pass},
            {arch + "-gold", "whole-line-reader", all_pass},
            {arch + "-inlined",
             "loop-sum",
             {pass, pass, fails("main makes no call (it returns 45 itself), expected one call of sum_below"),
              pass, pass}},
            {arch + "-worker-twice",
             "loop-sum",
             {pass, pass, fails("main makes 2 calls (sum_below, sum_below), expected one call of sum_below"),
              pass, pass}},
            {arch + "-helper",
             "bounded-line-reader",
             {pass, pass, pass,
              fails("read_bounded_line calls read_line (a routine of the program's own), expected fgets"),
              pass}},
            {arch + "-raw-system-call",
             "done-notice",
             {pass, pass, pass,
              fails("announce_done calls puts, a system call at * (" + system_call + "), expected puts"),
              pass}},
            {arch + "-worker-register-jump",
             "done-notice",
             {pass, pass, pass, fails("announce_done calls an indirect jump at *, puts, expected puts"),
              pass}},
            {arch + "-constructor",
             "loop-sum",
             {pass, pass, pass, pass,
              fails("code of the program's own runs outside main: _ZL8work_outv before main (.init_array), "
                    "expected main alone")}},
        };
    };
    std::vector<CrossRow> rows = per_arch("i686", "int 0x80");
    const std::vector<CrossRow> armhf = per_arch("armhf", "svc #0");
    rows.insert(rows.end(), armhf.begin(), armhf.end());
    const std::vector<CrossRow> particular = {
        // i686: the GOT through %ebx from __x86.get_pc_thunk.bx, IBT's .plt.sec, glibc's way into
        // the kernel; main found from the entry point where the symbols are gone.
        {"i686-static-pie", "done-notice", all_pass},
        {"i686-ibt-plt", "done-notice", all_pass},
        {"i686-vsyscall",
         "done-notice",
         {pass, pass, pass,
          fails("announce_done calls puts, a system call at * (call dword ptr gs:[0x10]), expected puts"),
          pass}},
        {"i686-stripped", "done-notice", stripped("")},
        // armhf: ARM code as well as Thumb, the long PLT entry, a tail branch, and what C++'s
        // exceptions need.
        {"armhf-arm-mode", "done-notice", all_pass},
        {"armhf-long-plt", "whole-line-reader", all_pass},
        {"armhf-tail-call", "loop-sum", all_pass},
        {"armhf-exceptions",
         "done-notice",
         {fails("needs libgcc_s.so.1, libc.so.6, expected libc.so.6 alone"), pass, pass, pass, pass}},
    };
    rows.insert(rows.end(), particular.begin(), particular.end());
    return rows;
}

class CrossFixtures : public testing::TestWithParam<CrossRow> {};

TEST_P(CrossFixtures, Verdicts)
{
    const CrossRow &row = GetParam();
    expect_fixture_verdicts(
        row.fixture, row.program, cross_facts, row.expected, [&row](const ShapeExpectation &expected) {
            const ShapeFacts facts = read_shape_facts(fixture_path(row.fixture), expected.worker);
            return judge_shape(facts, expected);
        });
}

std::string test_name(std::string fixture)
{
    std::replace(fixture.begin(), fixture.end(), '-', '_');
    return fixture;
}

std::string row_name(const testing::TestParamInfo<CrossRow> &row)
{
    return test_name(row.param.fixture);
}

std::string fixture_name(const testing::TestParamInfo<std::string> &fixture)
{
    return test_name(fixture.param);
}

INSTANTIATE_TEST_SUITE_P(Shape, CrossFixtures, testing::ValuesIn(cross_rows()), row_name);

// A relocation as readelf prints it: its type, and its symbol's name without the version.
struct Printed {
    unsigned type = 0;
    std::string symbol;
};

// readelf -rW's lines: OFFSET INFO TYPE [VALUE NAME[@VERSION]] [+ ADDEND]. MIPS64's INFO is
// binutils' own packing, its symbol above bit 32 and its types below, each a byte; its
// extra lines name Type2 and Type3.
std::map<std::uint64_t, Printed> readelf_relocations(const std::string &path, bool wide_info)
{
    const std::string command = "readelf -rW '" + path + "' 2>&1";
    std::map<std::uint64_t, Printed> printed;
    std::istringstream lines(command_output(command));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> word{std::istream_iterator<std::string>(words), {}};
        if (word.size() < 3 || word[0].find_first_not_of("0123456789abcdef") != std::string::npos ||
            word[1].find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        const std::uint64_t info = std::stoull(word[1], nullptr, 16);
        Printed r;
        r.type = static_cast<unsigned>(wide_info ? info & 0xffffffffU : info & 0xffU);
        if (word.size() >= 5)
            r.symbol = word[4].substr(0, word[4].find('@'));
        printed.insert_or_assign(std::stoull(word[0], nullptr, 16), r);
    }
    return printed;
}

void expect_relocation(const ElfImage &elf, const std::string &fixture, std::uint64_t offset,
                       const Printed &want)
{
    const Relocation *got = elf.relocation_at(offset);
    ASSERT_NE(got, nullptr) << fixture << ": no relocation at " << hex(offset);
    EXPECT_EQ(got->type, want.type) << fixture << ", at " << hex(offset);
    EXPECT_EQ(got->symbol ? got->symbol->name : "", want.symbol) << fixture << ", at " << hex(offset);
}

class Relocations : public testing::TestWithParam<std::string> {};

// x86-64's RELA, i686's and armhf's REL with 32-bit r_info (static PIE's and a static
// executable's IRELATIVE too), MIPS64's REL: each entry's offset, type and symbol.
TEST_P(Relocations, AsReadelfReadsThem)
{
    const std::string &fixture = GetParam();
    if (const std::string why = fixture_missing(fixture); !why.empty())
        GTEST_SKIP() << why;
    const std::string path = fixture_path(fixture);
    const ElfImage elf(path);
    const auto printed = readelf_relocations(path, elf.address_size() == 8);
    ASSERT_FALSE(printed.empty()) << "readelf shows no relocation of " << fixture;
    EXPECT_EQ(elf.relocations().size(), printed.size()) << fixture;
    for (const auto &[offset, want] : printed)
        expect_relocation(elf, fixture, offset, want);
}

INSTANTIATE_TEST_SUITE_P(Shape, Relocations,
                         testing::Values("no-plt", "static", "i686-pie", "i686-static", "i686-static-pie",
                                         "armhf-pie", "armhf-static", "mips64el-pie"),
                         fixture_name);

} // namespace
