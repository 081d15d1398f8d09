// The shape checks (suite_shape) held to executables whose shape is known: one table of
// fixtures that behave as their program is defined to and differ from it only inside,
// each with the verdicts and messages it must give; the build's own programs; the facts
// document against its schema and the symbol tables; damaged files, which must give
// messages, never a crash.
#include "shape.h"
#include "arch/units.h"
#include "cases/random.h"
#include "cases/shape.h"
#include "cases/table.h"
#include "local/settings.h"
#include "run/process.h"
#include "shape_verdicts.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// How a row's file is made from its fixture.
enum class Damage { None, Truncated, Corrupt, NotElf, ReservedCount, SectionPastEnd, Sparse };

// libraries, worker, main, calls, entries, start: a row that leaves start out expects it to pass.
using Verdicts = std::array<Expect, 6>;
constexpr std::array<const char *, 6> verdict_facts = {"libraries", "worker",  "main",
                                                       "calls",     "entries", "start"};

struct Row {
    std::string name;
    std::string fixture; // a file in the fixtures' folder
    std::string program; // whose shape it must have
    Damage damage;
    Verdicts expected;
};

Row row(std::string name, std::string fixture, std::string program, const Verdicts &expected,
        Damage damage = Damage::None)
{
    return {std::move(name), std::move(fixture), std::move(program), damage, expected};
}

std::vector<Row> rows()
{
    const Expect pass = ok();
    const Verdicts all_pass{pass, pass, pass, pass, pass};
    const auto all_fail = [](const std::string &message) {
        const Expect f = fails(message);
        return Verdicts{f, f, f, f, f, f};
    };
    const auto in_start = [](const std::string &what) {
        return "code of the program's own runs outside main: " + what + ", expected main alone";
    };
    const Expect stripped = fails("no function named announce_done (the executable is stripped: the name is "
                                  "gone), expected announce_done as a function of its own");
    const Expect protector_main = fails("main makes 2 calls (read_whole_line, __stack_chk_fail (added by the "
                                        "stack protector)), expected one call of read_whole_line");
    const Expect protector_calls =
        fails("read_whole_line calls getchar, fgets, __stack_chk_fail (added by the "
              "stack protector), expected getchar, fgets");
    std::vector<Row> table = {
        row("worker_called_twice", "worker-twice", "loop-sum",
            {pass, pass, fails("main makes 2 calls (sum_below, sum_below), expected one call of sum_below"),
             pass, fails("one run enters sum_below 2 times, expected 1")}),
        row("worker_inlined", "inlined", "loop-sum",
            {pass, pass, fails("main makes no call (it returns 45 itself), expected one call of sum_below"),
             pass, fails("one run enters sum_below 0 times, expected 1")}),
        row("extra_library_call", "extra-call", "done-notice",
            {pass, pass, pass, fails("announce_done calls getenv, puts, expected puts"), pass}),
        row("extra_needed_library", "extra-library", "done-notice",
            {fails("needs libm.so.6, libc.so.6, expected libc.so.6 alone"), pass, pass, pass, pass}),
        row("helper_routine", "helper", "bounded-line-reader",
            {pass, pass, pass,
             fails("read_bounded_line calls read_line (a routine of the program's own), expected fgets"),
             pass}),
        row("stripped", "stripped", "done-notice", {pass, stripped, pass, pass, pass}),
        row("no_plt", "no-plt", "bounded-line-reader", all_pass),
        row("ibt_plt", "ibt-plt", "done-notice", all_pass),
        row("tail_call", "tail-call", "loop-sum", all_pass),
        row("stack_protector", "stack-protector", "whole-line-reader",
            {pass, pass, protector_main, protector_calls, pass}),
        row("clang_O0", "clang", "whole-line-reader", all_pass),
        row("gxx_11_O0", "gxx-11", "whole-line-reader", all_pass),
        row("static", "static", "done-notice", all_pass),
        row("static_stripped", "static-stripped", "done-notice",
            {pass, stripped, pass,
             not_run("the executable is static and stripped, so the routines it calls have no names"), pass}),
        row("gold", "gold", "done-notice", all_pass),
        row("lld", "lld", "done-notice", all_pass),
        row("mold", "mold", "done-notice", all_pass),
        row("aarch64", "aarch64", "loop-sum",
            {pass, pass, pass, pass,
             not_run("entries are counted in x86-64 executables only, and this is AArch64"),
             fails("code of the program's own runs outside main: the entry point * is no platform start "
                   "code: its "
                   "first call is main, expected __libc_start_main, expected main alone")}),
        row("main_jumps_through_a_register", "main-register-jump", "loop-sum",
            {pass, pass, fails("main makes 2 calls (an indirect jump at * (jmp rax), sum_below)*"), pass,
             pass}),
        row("worker_jumps_through_a_register", "worker-register-jump", "done-notice",
            {pass, pass, pass, fails("announce_done calls an indirect jump at *"), pass}),
        row("raw_system_call", "raw-system-call", "done-notice",
            {pass, pass, pass, fails("announce_done calls puts, a system call at * (syscall), expected puts"),
             pass}),
        row("register_call_after_plt_call", "plt-then-register-call", "done-notice", all_pass),
        row("large_code_model", "large-model", "loop-sum", all_pass),
        row("large_code_model_O2", "large-model-O2", "loop-sum", all_pass),
        row("clang_no_plt_O2", "clang-no-plt-O2", "whole-line-reader", all_pass),
        row("profiled", "profiled", "done-notice",
            {pass, pass,
             fails("main makes 2 calls (mcount (added by profiling), announce_done), expected one call of "
                   "announce_done"),
             fails("announce_done calls mcount (added by profiling), puts, expected puts"), pass}),
        row("renamed", "renamed", "integer-reader",
            {pass, fails("main's one call is sub_114f, expected read_integer_and_add"), pass, pass, pass}),
        row("renamed_recursive", "renamed-recursive", "recursive-sum",
            {pass, fails("main's one call is sub_1139, expected sum_down"), pass, pass, pass}),
        row("renamed_stripped", "renamed-stripped", "integer-reader",
            {pass,
             fails("no function named read_integer_and_add (the executable is stripped: the name is gone), "
                   "expected read_integer_and_add as a function of its own"),
             pass, pass, pass}),
        row("ifunc_worker", "ifunc-worker", "loop-sum",
            {pass,
             fails("main's one call is sum_below, an IFUNC: its resolver at * chooses the code that runs, "
                   "expected sum_below as a function of its own"),
             pass, pass, pass,
             fails("code of the program's own runs outside main: the IFUNC resolver resolve_sum_below (an "
                   "IRELATIVE relocation) before main, expected main alone")}),
        row("static_copy", "static-copy", "loop-sum",
            {pass, fails("main's one call is sum_below at *, and another function named sum_below is at *"),
             pass, pass, pass,
             fails("code of the program's own runs outside main: _ZL5earlyv before main (.init_array), "
                   "expected "
                   "main alone")}),
        row("alias", "alias", "loop-sum", all_pass),
        row("hot_section", "hot-section", "loop-sum", all_pass),
        row("gc_sections", "gc-sections", "four-value-report", all_pass),
        row("lto_O0", "lto-O0", "done-notice", all_pass),
        row("constructor", "constructor", "loop-sum",
            {pass, pass, pass, pass, pass, fails(in_start("_ZL8work_outv before main (.init_array)"))}),
        row("init_array", "init-array", "done-notice",
            {pass, pass, pass, pass, pass, fails(in_start("_ZL6noticev before main (.init_array)"))}),
        row("atexit_handler", "atexit-handler", "loop-sum",
            {pass, pass, pass, pass, pass,
             fails(in_start("_ZL15register_finishv before main (.init_array)"))}),
        row("own_start", "own-start", "loop-sum",
            {pass, pass, pass, pass, pass,
             fails(in_start("the entry point * is no platform start code: its first call is main, expected "
                            "__libc_start_main"))}),
        row("got_rewritten", "got-rewritten", "done-notice",
            {pass, pass, pass, pass, pass, fails(in_start("_ZL7repointv before main (.init_array)"))}),
        row("irelative_data", "irelative-data", "loop-sum",
            {pass, pass, pass, pass, pass,
             fails(in_start("the IFUNC resolver resolve_chosen (an IRELATIVE relocation) before main"))}),
        row("irelative_data_static", "irelative-data-static", "loop-sum",
            {pass, pass, pass, pass, pass,
             fails(in_start("the IFUNC resolver resolve_chosen (an IRELATIVE relocation) before main"))}),
        row("init_section", "init-section", "loop-sum",
            {pass, pass, pass, pass, pass,
             fails(in_start("_init runs mov dword ptr [rip + 0x*], 0x2d at 0x*, which crti and crtn do not "
                            "put there"))}),
        row("audit", "audit", "loop-sum",
            {pass, pass, pass, pass, pass,
             fails(in_start("DT_AUDIT has the loader run libtiny-suite-audit.so as an audit library"))}),
        row("runpath", "runpath", "loop-sum",
            {pass, pass, pass, pass, pass,
             fails(in_start("DT_RUNPATH /tmp/libs lets the loader take libraries from there"))}),
        row("static_pie", "static-pie", "done-notice", all_pass),
        row("retpolines", "retpolines", "done-notice", all_pass),
        row("coverage", "coverage", "loop-sum", all_pass),
        // A sanitizer's runtime and constructors are the toolchain's: only what they add to
        // the libraries and to the calls of the workers they instrument fails.
        row("address_sanitizer", "address-sanitizer", "done-notice",
            {fails("needs libasan.so.8, libc.so.6, expected libc.so.6 alone"), pass, pass, pass, pass}),
        row("clang_address_sanitizer", "clang-address-sanitizer", "done-notice",
            {fails("needs libstdc++.so.6, libm.so.6, libgcc_s.so.1, libc.so.6, expected libc.so.6 alone"),
             pass, pass, pass, pass}),
        row("clang_undefined_sanitizer", "clang-undefined-sanitizer", "loop-sum",
            {fails("needs libstdc++.so.6, libm.so.6, libgcc_s.so.1, libc.so.6, expected libc.so.6 alone"),
             pass, pass,
             fails("sum_below calls __ubsan_handle_add_overflow (added by the sanitizer), expected no call"),
             pass}),
        row("truncated", "no-plt", "bounded-line-reader", all_fail("truncated ELF file: *"),
            Damage::Truncated),
        row("corrupt", "no-plt", "bounded-line-reader",
            all_fail("corrupt ELF file: section header entries of 13 bytes, expected 64"), Damage::Corrupt),
        row("not_elf", "no-plt", "bounded-line-reader", all_fail("not an ELF file"), Damage::NotElf),
        row("reserved_section_count", "no-plt", "bounded-line-reader",
            all_fail("corrupt ELF file: a section count of 65535 in the ELF header, a reserved number"),
            Damage::ReservedCount),
        // The section headers whole: what lies past the end is a header's fault, not a cut.
        row("section_past_the_end", "no-plt", "bounded-line-reader",
            all_fail("corrupt ELF file: section 1 (28 bytes at byte 1099511627776) ends past the end of a *"),
            Damage::SectionPastEnd),
        // 600 MiB, nearly all of it a hole: read as its program.
        row("sparse_600_mib", "no-plt", "bounded-line-reader", all_pass, Damage::Sparse),
        // main calls the worker alone, through no interceptor: the sanitizer adds only its
        // runtime's libraries.
        row("clang_22_memory_sanitizer_O2_no_inline", "clang-22-memory-sanitizer-O2-no-inline", "done-notice",
            {fails("needs libm.so.6, libresolv.so.2, libgcc_s.so.1, libc.so.6, expected libc.so.6 alone"),
             pass, pass, pass, pass}),
        row("clang_22_memory_sanitizer_O2_scanf", "clang-22-memory-sanitizer-O2-scanf", "integer-reader",
            {fails("needs libm.so.6, libresolv.so.2, libgcc_s.so.1, libc.so.6, expected libc.so.6 alone"),
             pass,
             fails("main makes 2 calls (__isoc99_scanf, __msan_warning_noreturn (added by the sanitizer)), "
                   "expected one call of read_integer_and_add"),
             fails("read_integer_and_add calls __isoc99_scanf, __msan_warning_noreturn (added by the "
                   "sanitizer), "
                   "expected __isoc99_scanf"),
             fails("one run enters read_integer_and_add 0 times, expected 1")}),
        // The profiler's constructor is the toolchain's, and its counters are no calls.
        row("clang_profile_instr", "clang-profile-instr", "loop-sum", all_pass),
    };
    // Optimised sanitizer builds: the worker is inlined into main, which then calls fgets
    // (through the sanitizer's interceptor, named as fgets) beside what the sanitizer adds,
    // as its out-of-line copy does; the runtime's constructors are the toolchain's. clang 19
    // links its runtime's C++ library, clang 22 does not.
    struct Optimised {
        std::string sanitizer;
        int main_calls;
        std::string calls; // main's and the worker's alike
    };
    const std::vector<Optimised> sanitizers = {
        {"memory", 2, "fgets, __msan_warning_noreturn (added by the sanitizer)"},
        {"address", 3,
         "__asan_stack_malloc_2 (added by the sanitizer), fgets, __asan_report_load8 (added by the "
         "sanitizer)"},
    };
    for (const auto &[version, libraries] :
         {std::pair<std::string, std::string>{"19", "libstdc++.so.6, libm.so.6"}, {"22", "libm.so.6"}})
        for (const Optimised &o : sanitizers)
            table.push_back(
                row("clang_" + version + "_" + o.sanitizer + "_sanitizer_O2",
                    "clang-" + version + "-" + o.sanitizer + "-sanitizer-O2", "bounded-line-reader",
                    {fails("needs " + libraries +
                           ", libresolv.so.2, libgcc_s.so.1, libc.so.6, expected libc.so.6 alone"),
                     pass,
                     fails("main makes " + std::to_string(o.main_calls) + " calls (" + o.calls +
                           "), expected one call of read_bounded_line"),
                     fails("read_bounded_line calls " + o.calls + ", expected fgets"),
                     fails("one run enters read_bounded_line 0 times, expected 1")}));
    return table;
}

// Written whole under another name first: concurrent tests may make the same file. A size
// past the bytes extends it with a hole, and the file may be run.
void write_file(const std::string &path, const std::string &bytes, off_t size = 0)
{
    const std::string temporary = path + "." + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good()) << "cannot write " << temporary;
    }
    if (size > 0) {
        ASSERT_TRUE(truncate(temporary.c_str(), size) == 0 && chmod(temporary.c_str(), 0755) == 0)
            << "cannot extend " << temporary;
    }
    ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0) << "cannot rename " << temporary;
}

// The file a row judges: its fixture, or a damaged copy of it.
std::string file_of(const Row &row)
{
    std::string fixture = fixture_path(row.fixture);
    if (row.damage == Damage::None)
        return fixture;
    std::string bytes = contents(fixture);
    switch (row.damage) {
    case Damage::Truncated:
        bytes.resize(bytes.size() / 2);
        break;
    case Damage::Corrupt: // e_shentsize
        bytes[offsetof(Elf64_Ehdr, e_shentsize)] = 13;
        bytes[offsetof(Elf64_Ehdr, e_shentsize) + 1] = 0;
        break;
    case Damage::NotElf:
        bytes = "#!/bin/sh\nexit 0\n";
        break;
    case Damage::ReservedCount:
        bytes[offsetof(Elf64_Ehdr, e_shnum)] = '\xff';
        bytes[offsetof(Elf64_Ehdr, e_shnum) + 1] = '\xff';
        break;
    case Damage::SectionPastEnd: {
        Elf64_Ehdr h{};
        std::memcpy(&h, bytes.data(), sizeof h);
        const std::uint64_t far = std::uint64_t{1} << 40U;
        std::memcpy(&bytes[h.e_shoff + sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_offset)], &far,
                    sizeof far);
        break;
    }
    case Damage::Sparse: // extended as it is written
    case Damage::None:
        break;
    }
    std::string damaged = fixture_path(row.name + ".damaged");
    write_file(damaged, bytes, row.damage == Damage::Sparse ? off_t{600} << 20U : 0);
    return damaged;
}

class Fixtures : public testing::TestWithParam<Row> {};

TEST_P(Fixtures, Verdicts)
{
    const Row &row = GetParam();
    expect_fixture_verdicts(row.fixture, row.program, verdict_facts, row.expected,
                            [&row](const ShapeExpectation &expected) {
                                const ShapeFacts facts = read_shape_facts(file_of(row), expected.worker);
                                return judge_shape(facts, expected, count_entries(facts, EntryRun{}));
                            });
}

std::string row_name(const testing::TestParamInfo<Row> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Shape, Fixtures, testing::ValuesIn(rows()), row_name);

std::string program_path(const std::string &program)
{
    return build_launch().programs + "/" + program;
}

constexpr bool every_fact = SUITE_SHAPE_ALL;
constexpr bool libraries_only = SUITE_SHAPE_LIBC_ONLY;

class Programs : public testing::TestWithParam<ShapeRegistered> {};

// The build's own programs: every fact holds where the build keeps the shape (it is
// unoptimised), the libraries at least wherever no sanitizer's runtime is linked.
TEST_P(Programs, KeepTheirShape)
{
    if (!every_fact && !libraries_only)
        GTEST_SKIP() << "this build does not keep the shape (SUITE_SHAPE_CHECKS and SUITE_LIBC_ONLY are off)";
    const ShapeRegistered &r = GetParam();
    const ShapeFacts facts = read_shape_facts(program_path(r.program), r.expected.worker);
    for (const ShapeVerdict &v : judge_shape(facts, r.expected, count_entries(facts, EntryRun{})))
        if (every_fact || v.fact == "libraries") {
            EXPECT_EQ(v.state, State::Passed) << r.program << ", " << v.fact << ": " << v.message;
        }
}

std::string program_name(const testing::TestParamInfo<ShapeRegistered> &info)
{
    std::string name = info.param.program;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Shape, Programs, testing::ValuesIn(shape_registry()), program_name);

// Every fixture's and program's facts in one document, which the validator holds to the
// schema, to nm's addresses and sizes and to objdump's call and jump instructions.
TEST(ShapeFacts, DocumentFitsSchemaAndSymbols)
{
    std::vector<std::string> entries;
    for (const Row &row : rows())
        if (fixture_missing(row.fixture).empty()) {
            const ShapeFacts facts = read_shape_facts(file_of(row), expectation_of(row.program).worker);
            entries.push_back(facts_json(row.program, facts, count_entries(facts, EntryRun{})));
        }
    for (const ShapeRegistered &r : shape_registry()) {
        const ShapeFacts facts = read_shape_facts(program_path(r.program), r.expected.worker);
        entries.push_back(facts_json(r.program, facts));
    }
    // Bytes that are not UTF-8 in a path and a worker's name, kept exactly beside.
    const std::string odd = fixture_path("caf\xe9-\xe2\x82-\xff");
    write_file(odd, contents(fixture_path("no-plt")));
    entries.push_back(facts_json("bounded-line-reader", read_shape_facts(odd, "read_bounded_line")));
    entries.push_back(facts_json("odd\xc3", read_shape_facts(odd, "read_\xf0\x9f\x98-line")));
    const std::string document = fixture_path("facts.json");
    write_file(document, facts_document("shape test", entries));
    const std::string command = std::string("/usr/bin/python3 ") + SUITE_SHAPE_VALIDATOR + " " +
                                SUITE_SHAPE_SCHEMA + " " + document + " 2>&1";
    command_output(command);
}

// The worker's own facts in the document: found by structure (main's call) or by name (its
// symbol), under the name the file gives it, with its symbol's type and binding and the
// name it was looked for under. (The validator holds names, type, binding and namesakes
// to readelf in every fixture.)
TEST(ShapeFacts, WorkerAsTheDocumentHasIt)
{
    struct Worker {
        std::string fixture;
        std::string program;
        std::string pattern; // of the worker's member, '*' matching any run
    };
    const Worker workers[] = {
        {"renamed", "integer-reader",
         R"(*"name": "sub_114f", "found": true, "found_by": "main's call"*"names": ["sub_114f"], "type": "FUNC", )"
         R"("binding": "GLOBAL"*"expected": "read_integer_and_add", "namesakes": []*)"},
        {"static-copy", "loop-sum",
         R"(*"name": "sum_below", "found": true, "found_by": "main's call"*"type": "FUNC", "binding": "LOCAL"*)"
         R"("expected": "sum_below", "namesakes": [*]*)"},
        {"ifunc-worker", "loop-sum", R"(*"found_by": "main's call"*"type": "IFUNC", "binding": "GLOBAL"*)"},
        {"alias", "loop-sum", R"(*"found_by": "main's call"*"names": [*"sum_below"*], "type": "FUNC"*)"},
        {"inlined", "loop-sum",
         R"(*"name": "sum_below", "found": true, "found_by": "symbol"*"names": ["sum_below"], "type": "FUNC", )"
         R"("binding": "GLOBAL"*)"},
        // No name at all: the one looked for stands in.
        {"renamed-stripped", "integer-reader",
         R"(*"name": "read_integer_and_add", "found": true, "found_by": "main's call"*"names": [], "type": null, )"
         R"("binding": null*"expected": "read_integer_and_add", "namesakes": []*)"},
    };
    for (const Worker &w : workers) {
        const ShapeFacts facts = read_shape_facts(fixture_path(w.fixture), expectation_of(w.program).worker);
        const std::string json = facts_json(w.program, facts);
        const std::size_t from = json.find("\"worker\": {");
        const std::size_t to = json.find("\"start\": {", from);
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << json;
        const std::string worker = json.substr(from, to - from);
        EXPECT_TRUE(matches(worker, w.pattern)) << w.fixture << ": " << worker;
    }
}

// One traced run of the fixture runs, main doing what its argument says.
struct TracedRun {
    std::string name;
    std::vector<std::string> arguments; // after argv[0]
    std::optional<std::vector<std::string>> environment;
    std::string input; // on a pipe
    bool interrupted;  // a stop asked for from the start
    EntryCount::Outcome outcome;
    long count; // -1: any
    int status;
    std::string message;
};

void PrintTo(const TracedRun &run, std::ostream *os)
{
    *os << run.name;
}

std::vector<TracedRun> traced_runs()
{
    using enum EntryCount::Outcome;
    return {
        {"exits", {}, std::nullopt, "", false, Counted, 1, 45, ""},
        {"hangs",
         {"hang"},
         std::nullopt,
         "",
         false,
         Failed,
         1,
         -1,
         "the run did not end within 300 ms; it entered sum_below 1 time by then"},
        {"dies",
         {"die"},
         std::nullopt,
         "",
         false,
         Failed,
         1,
         -1,
         "the run ended by SIGSEGV, expected it to exit"},
        {"leaves_a_child", {"leave"}, std::nullopt, "", false, Counted, 1, 45, ""},
        {"gets_its_environment",
         {"environment"},
         std::vector<std::string>{"SHAPE_RUN=1"},
         "",
         false,
         Counted,
         1,
         3,
         ""},
        {"gets_its_input", {"input"}, std::nullopt, "A", false, Counted, 1, 'A', ""},
        {"interrupted", {"hang"}, std::nullopt, "", true, Interrupted, -1, -1, ""},
        {"cannot_start",
         {},
         std::nullopt,
         "",
         false,
         Failed,
         0,
         -1,
         "the program cannot be started: Permission denied"},
    };
}

// Whether pid is gone (or only a zombie left for its new parent to reap).
bool gone(pid_t pid)
{
    const std::string stat = contents("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || stat.compare(name_end, 3, ") Z") == 0;
}

// Whether pid ends soon: it may still be on its way out of a SIGKILL when looked at. A
// process left running is ended here.
bool ends(pid_t pid)
{
    for (int tries = 0; tries < 1000; ++tries) {
        if (gone(pid))
            return true;
        const timespec pause{0, 10000000};
        (void)nanosleep(&pause, nullptr);
    }
    (void)kill(pid, SIGKILL);
    return false;
}

// Runs the fixture runs as want says: its output is put in printed.
EntryCount traced(const TracedRun &want, std::string &printed)
{
    std::string path = fixture_path("runs");
    if (want.name == "cannot_start") { // a copy no one may execute
        path = fixture_path("runs.not-executable");
        write_file(path, contents(fixture_path("runs")));
        if (chmod(path.c_str(), 0644) < 0)
            ADD_FAILURE() << "cannot chmod " << path;
    }
    const ShapeFacts facts = read_shape_facts(path, "sum_below");
    PipeEnds in = make_pipe();
    write_all(in.write.get(), want.input, "the run's input");
    in.write.reset();
    PipeEnds out = make_pipe(O_NONBLOCK);
    EntryRun run;
    run.argv = {path};
    run.argv.insert(run.argv.end(), want.arguments.begin(), want.arguments.end());
    run.environment = want.environment;
    run.in = in.read.get();
    run.out = out.write.get();
    run.time_limit = std::chrono::milliseconds(300);
    if (want.interrupted)
        run.asked_to_stop = [] { return SIGTERM; };
    EntryCount count = count_entries(facts, run);
    out.write.reset();
    printed = readable(out.read);
    return count;
}

class Runs : public testing::TestWithParam<TracedRun> {};

// The traced run's outcomes: its arguments, environment and input are the program's, a
// hang ends at the time limit, a signal or a failed start fails the count, an interruption
// ends it at once, and nothing the program started is left running.
TEST_P(Runs, Outcome)
{
    const TracedRun &want = GetParam();
    std::string printed;
    const EntryCount got = traced(want, printed);
    EXPECT_EQ(got.outcome, want.outcome) << got.message;
    EXPECT_TRUE(want.count < 0 || got.count == static_cast<unsigned long>(want.count)) << got.count;
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.message, want.message);
    if (want.name == "leaves_a_child") {
        EXPECT_TRUE(!printed.empty() && ends(std::stoi(printed)))
            << "its child " << printed << " is left running";
    }
}

std::string run_name(const testing::TestParamInfo<TracedRun> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Shape, Runs, testing::ValuesIn(traced_runs()), run_name);

// [offset, offset + size) of the named section in an ELF64 little-endian image, if any.
std::pair<std::size_t, std::size_t> section_in(const std::string &image, const char *name)
{
    Elf64_Ehdr h{};
    std::memcpy(&h, image.data(), sizeof h);
    const auto header = [&](std::size_t i) {
        Elf64_Shdr s{};
        std::memcpy(&s, &image.at(h.e_shoff + i * sizeof s), sizeof s);
        return s;
    };
    const Elf64_Shdr names = header(h.e_shstrndx);
    for (std::size_t i = 1; i < h.e_shnum; ++i) {
        const Elf64_Shdr s = header(i);
        if (image.compare(names.sh_offset + s.sh_name, std::strlen(name) + 1, name, std::strlen(name) + 1) ==
            0)
            return {s.sh_offset, s.sh_size};
    }
    return {0, 0};
}

// The header, the program and section headers, and the sections a reader parses, of an
// ELF64 image: where damage is worth making.
std::vector<std::pair<std::size_t, std::size_t>> regions_of(const std::string &image)
{
    Elf64_Ehdr h{};
    std::memcpy(&h, image.data(), sizeof h);
    std::vector<std::pair<std::size_t, std::size_t>> regions = {{0, sizeof h},
                                                                {h.e_phoff, h.e_phnum * sizeof(Elf64_Phdr)},
                                                                {h.e_shoff, h.e_shnum * sizeof(Elf64_Shdr)}};
    for (const char *section :
         {".eh_frame", ".dynamic", ".dynsym", ".dynstr", ".symtab", ".rela.plt", ".text"})
        if (const auto region = section_in(image, section); region.second != 0)
            regions.push_back(region);
    return regions;
}

// Reads and judges a damaged file: a file the reader refuses fails every fact with its message.
void judge_damaged(const std::string &path, const std::string &bytes)
{
    write_file(path, bytes);
    const ShapeFacts facts = read_shape_facts(path, "announce_done");
    const std::vector<ShapeVerdict> verdicts = judge_shape(facts, {"announce_done", {"puts"}, 1});
    ASSERT_EQ(verdicts.size(), 5U);
    if (facts.fault.empty())
        return;
    for (const ShapeVerdict &v : verdicts)
        ASSERT_TRUE(v.state == State::Failed && v.message == facts.fault) << v.fact << ": " << v.message;
}

// Damaged copies of two fixtures, truncated at many lengths and with random bytes in the
// headers and the tables the reader parses: each is read and judged without a crash (the
// sanitize preset runs this under AddressSanitizer).
TEST(ShapeFacts, DamagedFilesGiveMessages)
{
    const unsigned long long seed = setting("SUITE_RANDOM_SEED", default_seed);
    std::mt19937_64 random(seed);
    const std::string damaged = fixture_path("fuzz.damaged." + std::to_string(getpid()));
    for (const char *fixture : {"stripped", "ibt-plt"}) {
        const std::string image = contents(fixture_path(fixture));
        ASSERT_GT(image.size(), sizeof(Elf64_Ehdr)) << fixture;
        for (std::size_t length = 0; length < image.size(); length += 97)
            judge_damaged(damaged, image.substr(0, length));
        const auto regions = regions_of(image);
        for (int round = 0; round < 600; ++round) {
            std::string bytes = image;
            const auto &[offset, size] = regions[random() % regions.size()];
            for (std::uint64_t hits = 1 + random() % 4; hits > 0; --hits)
                bytes[offset + random() % size] = static_cast<char>(random());
            judge_damaged(damaged, bytes);
            ASSERT_FALSE(HasFatalFailure())
                << "SUITE_RANDOM_SEED=" << seed << ", " << fixture << ", round " << round;
        }
    }
    (void)unlink(damaged.c_str());
}

// What the checker makes of each machine's executables, as its unit tells: its name, whether
// Capstone opens a decoder in the unit's mode for the file's class and byte order, and
// whether its runs are traced here. No fixture reaches most of these machines.
enum class Order { little, big };
enum class Capstone { decodes, none };
enum class Traced { on_x86_64, never };

struct MachineRow {
    unsigned e_machine;
    unsigned elf_class;
    Order order;
    const char *name;
    Capstone capstone;
    Traced traced;
};

constexpr bool x86_64_checker =
#if defined(__x86_64__)
    true;
#else
    false;
#endif

const MachineRow machine_rows[] = {
    {EM_X86_64, 64, Order::little, "x86-64", Capstone::decodes, Traced::on_x86_64},
    {EM_X86_64, 32, Order::little, "x86-64", Capstone::decodes, Traced::on_x86_64}, // x32
    {EM_386, 32, Order::little, "i386", Capstone::decodes, Traced::never},
    {EM_AARCH64, 64, Order::little, "AArch64", Capstone::decodes, Traced::never},
    {EM_AARCH64, 64, Order::big, "AArch64", Capstone::decodes, Traced::never},
    {EM_ARM, 32, Order::little, "ARM", Capstone::decodes, Traced::never},
    {EM_MIPS, 32, Order::big, "MIPS", Capstone::decodes, Traced::never},
    {EM_MIPS, 64, Order::little, "MIPS", Capstone::decodes, Traced::never},
    {EM_PPC, 32, Order::big, "PowerPC", Capstone::decodes, Traced::never},
    {EM_PPC64, 64, Order::little, "PowerPC64", Capstone::decodes, Traced::never},
    {EM_PPC64, 64, Order::big, "PowerPC64", Capstone::decodes, Traced::never},
    {EM_SPARC, 32, Order::big, "SPARC", Capstone::decodes, Traced::never},
    {EM_SPARCV9, 64, Order::big, "SPARC V9", Capstone::decodes, Traced::never},
    {EM_S390, 64, Order::big, "S/390", Capstone::decodes, Traced::never},
    {EM_RISCV, 64, Order::little, "RISC-V", Capstone::none, Traced::never},
    {258, 64, Order::little, "LoongArch", Capstone::none, Traced::never},
    {EM_IA_64, 64, Order::little, "IA-64", Capstone::none, Traced::never},
    {EM_ALPHA, 64, Order::little, "Alpha", Capstone::none, Traced::never},
    {EM_PARISC, 32, Order::big, "PA-RISC", Capstone::none, Traced::never},
    {4242, 64, Order::little, "EM_4242", Capstone::none, Traced::never},
};

// Whether Capstone opens a decoder in the unit's mode for the row's class and byte order.
bool decoder_opens(const MachineRow &row)
{
    const Arch *arch = arch_of(row.e_machine);
    const auto decoding = arch != nullptr ? arch->decoding(row.elf_class) : std::nullopt;
    if (!decoding)
        return false;
    const unsigned endian = row.order == Order::big ? static_cast<unsigned>(CS_MODE_BIG_ENDIAN) : 0U;
    csh handle = 0;
    if (cs_open(decoding->arch, static_cast<cs_mode>(decoding->mode | endian), &handle) != CS_ERR_OK)
        return false;
    (void)cs_close(&handle);
    return true;
}

TEST(ShapeArch, MachinesNamedDecodedAndTraced)
{
    for (const MachineRow &row : machine_rows) {
        const std::string at = std::string(row.name) + ", ELF class " + std::to_string(row.elf_class);
        EXPECT_EQ(machine_name(row.e_machine), row.name) << row.e_machine;
        EXPECT_EQ(decoder_opens(row), row.capstone == Capstone::decodes) << at;
        EXPECT_EQ(trap_of(row.e_machine) != nullptr, row.traced == Traced::on_x86_64 && x86_64_checker) << at;
    }
    EXPECT_EQ(traces_here(), x86_64_checker);
}

// A second unit of one machine would never be asked.
TEST(ShapeArch, OneUnitAMachine)
{
    std::vector<unsigned> machines;
    for (const Arch *arch : units()) {
        EXPECT_EQ(std::count(machines.begin(), machines.end(), arch->e_machine()), 0) << arch->name();
        machines.push_back(arch->e_machine());
    }
}

// Types are numbered per machine (7 is x86-64's JUMP_SLOT and i386's JMP_SLOT, AArch64's
// is 1026): a slot's relocation is named by its own machine's list.
TEST(ShapeArch, RelocationsNamedByTheirMachine)
{
    struct Named {
        unsigned e_machine;
        unsigned type;
        std::string name;
    };
    const Named rows[] = {
        {EM_X86_64, R_X86_64_JUMP_SLOT, "R_X86_64_JUMP_SLOT"},
        {EM_X86_64, R_X86_64_GLOB_DAT, "R_X86_64_GLOB_DAT"},
        {EM_X86_64, R_X86_64_RELATIVE, "R_X86_64_RELATIVE"},
        {EM_X86_64, R_X86_64_IRELATIVE, "R_X86_64_IRELATIVE"},
        {EM_X86_64, R_X86_64_COPY, "type 5"},
        {EM_386, R_386_JMP_SLOT, "R_386_JMP_SLOT"},
        {EM_386, R_386_GLOB_DAT, "R_386_GLOB_DAT"},
        {EM_386, R_386_RELATIVE, "R_386_RELATIVE"},
        {EM_386, R_386_IRELATIVE, "R_386_IRELATIVE"},
        {EM_AARCH64, R_AARCH64_JUMP_SLOT, "R_AARCH64_JUMP_SLOT"},
        {EM_AARCH64, R_AARCH64_GLOB_DAT, "R_AARCH64_GLOB_DAT"},
        {EM_AARCH64, R_AARCH64_RELATIVE, "R_AARCH64_RELATIVE"},
        {EM_AARCH64, R_AARCH64_IRELATIVE, "R_AARCH64_IRELATIVE"},
        {EM_AARCH64, R_X86_64_JUMP_SLOT, "type 7"},
        {EM_ARM, R_ARM_JUMP_SLOT, "R_ARM_JUMP_SLOT"},
        {EM_ARM, R_ARM_GLOB_DAT, "R_ARM_GLOB_DAT"},
        {EM_ARM, R_ARM_IRELATIVE, "R_ARM_IRELATIVE"},
        {EM_ARM, R_ARM_COPY, "type 20"},
    };
    for (const Named &row : rows) {
        const Arch *arch = arch_of(row.e_machine);
        ASSERT_NE(arch, nullptr) << row.e_machine;
        EXPECT_EQ(arch->relocation_name(row.type), row.name) << arch->name() << ", type " << row.type;
    }
}

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

} // namespace

void PrintTo(const ShapeRegistered &r, std::ostream *os)
{
    *os << r.program;
}
