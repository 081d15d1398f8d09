// Entries counted under qemu-user through its gdb stub, on every machine a cross toolchain
// file names and on this one: the traced run's fixture, built at test time by each
// machine's g++, position-independent and static, run under the emulator to each outcome
// the traced run has; and done-notice, whose worker calls a library's routine (on ppc64 it
// then sets up its TOC pointer, and main comes in at its local entry point). The worker's address is read
// from the file's symbols here, not by the shape reader, so the count is held to each machine whatever the
// reader makes of its files. A machine whose compiler, emulator or C library is not installed is skipped.
#include "run/process.h"
#include "run/runner.h"
#include "shape.h"
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gelf.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Target {
    std::string triple;
    std::string emulator;
    std::vector<std::string> flags; // the toolchain file's own
    bool host = false;              // this machine's: the host's compiler and libraries
};

std::vector<Target> targets()
{
    std::vector<Target> list;
    std::stringstream rows(SUITE_EMULATED_TARGETS);
    for (std::string row; std::getline(rows, row, '|');) {
        std::stringstream words(row);
        Target t;
        words >> t.triple >> t.emulator;
        for (std::string flag; words >> flag;)
            t.flags.push_back(flag);
        list.push_back(t);
    }
#if defined(__x86_64__)
    list.push_back({"x86_64-linux-gnu", "qemu-x86_64", {}, true});
#endif
    return list;
}

struct Build {
    Target target;
    bool is_static;
};

std::string build_name(const testing::TestParamInfo<Build> &build)
{
    std::string name = build.param.target.triple + (build.param.is_static ? "_static" : "");
    for (char &c : name)
        if (c == '-')
            c = '_';
    return name;
}

std::vector<Build> builds()
{
    std::vector<Build> list;
    for (const Target &t : targets())
        for (const bool is_static : {false, true})
            list.push_back({t, is_static});
    return list;
}

struct ElfEnd {
    void operator()(Elf *elf) const
    {
        (void)elf_end(elf);
    }
};

// What the count needs of the file: its machine, class, byte order, entry point and the
// worker's address from the symbol table.
ShapeFacts facts_of(const std::string &path, const std::string &worker)
{
    ShapeFacts facts;
    facts.path = path;
    facts.worker_name = worker;
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open() || elf_version(EV_CURRENT) == EV_NONE)
        harness_fault("cannot open " + path);
    const std::unique_ptr<Elf, ElfEnd> elf(elf_begin(fd.get(), ELF_C_READ, nullptr));
    GElf_Ehdr header{};
    if (!elf || gelf_getehdr(elf.get(), &header) == nullptr)
        throw HarnessError("cannot read the ELF header of " + path);
    facts.e_machine = header.e_machine;
    facts.machine = "ELF machine " + std::to_string(header.e_machine);
    facts.elf_class = header.e_ident[EI_CLASS] == ELFCLASS64 ? 64 : 32;
    facts.big_endian = header.e_ident[EI_DATA] == ELFDATA2MSB;
    facts.entry = header.e_entry;
    facts.pie = header.e_type == ET_DYN;
    for (Elf_Scn *scn = elf_nextscn(elf.get(), nullptr); scn != nullptr; scn = elf_nextscn(elf.get(), scn)) {
        GElf_Shdr section{};
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (gelf_getshdr(scn, &section) == nullptr || section.sh_type != SHT_SYMTAB || data == nullptr)
            continue;
        for (std::size_t i = 0; i < section.sh_size / section.sh_entsize; ++i) {
            GElf_Sym symbol{};
            if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr)
                continue;
            const char *name = elf_strptr(elf.get(), section.sh_link, symbol.st_name);
            if (name != nullptr && facts.worker_name == name && GELF_ST_TYPE(symbol.st_info) == STT_FUNC) {
                facts.worker.found = true;
                facts.worker.body = {name, symbol.st_value, symbol.st_size};
            }
        }
    }
    return facts;
}

// The test's own folder, removed with what it holds.
class Folder {
  public:
    Folder()
    {
        const char *tmpdir = std::getenv("TMPDIR");
        path_ = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/emulated-XXXXXX";
        if (mkdtemp(path_.data()) == nullptr)
            harness_fault("mkdtemp");
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    Folder(Folder &&) = delete;
    Folder &operator=(Folder &&) = delete;
    ~Folder()
    {
        std::error_code ignored; // what is left is in TMPDIR
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::string &path() const
    {
        return path_;
    }

  private:
    std::string path_;
};

struct Outcome {
    const char *name;
    std::vector<std::string> arguments;
    std::string input;
    bool interrupted;
    std::string described; // as described() tells the count
};

std::vector<Outcome> outcomes()
{
    return {
        {"exits", {}, "", false, "counted 1, status 45"},
        {"dies", {"die"}, "", false, "failed at 1: the run ended by SIGSEGV, expected it to exit"},
        {"gets_its_environment", {"environment"}, "", false, "counted 1, status 3"},
        {"gets_its_input", {"input"}, "A", false, "counted 1, status 65"},
        {"leaves_a_child", {"leave"}, "", false, "counted 1, status 45, its child ended"},
        {"hangs",
         {"hang"},
         "",
         false,
         "failed at 1: the run did not end within 1500 ms; it entered sum_below 1 time by then"},
        {"interrupted", {"hang"}, "", true, "interrupted"},
    };
}

std::string described(const EntryCount &count)
{
    switch (count.outcome) {
    case EntryCount::Outcome::Counted:
        return "counted " + std::to_string(count.count) + ", status " + std::to_string(count.status);
    case EntryCount::Outcome::Failed:
        return "failed at " + std::to_string(count.count) + ": " + count.message;
    case EntryCount::Outcome::Interrupted:
        return "interrupted";
    case EntryCount::Outcome::NotRun:
        break;
    }
    return "not run: " + count.message;
}

// Whether pid is gone, or only a zombie for its new parent to reap, within a second.
bool gone_soon(pid_t pid)
{
    for (int tries = 0; tries < 100; ++tries) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.find(") Z") != std::string::npos)
            return true;
        const timespec pause{0, 10000000};
        (void)nanosleep(&pause, nullptr);
    }
    return false;
}

// The fixture built by compiler into folder as name, or empty where it could not be.
std::string built(const std::string &compiler, const Build &build, const std::string &source,
                  const std::string &folder, const std::string &name)
{
    const std::string program = folder + "/" + name;
    SpawnPlan plan;
    plan.file = found_on_path(compiler);
    plan.words = {compiler, "-std=c++20", "-O0", "-Wl,--as-needed"};
    plan.words.insert(plan.words.end(), build.target.flags.begin(), build.target.flags.end());
    if (build.is_static)
        plan.words.emplace_back("-static");
    plan.words.insert(plan.words.end(), {source, "-o", program});
    const Fd errors(open((folder + "/errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!errors.is_open())
        harness_fault("cannot make " + folder + "/errors");
    plan.streams[1] = plan.streams[2] = errors.get();
    if (plan.file.empty())
        return "";
    const Started started = spawn(plan);
    if (!started.error.empty())
        return "";
    Child compiling(started.pid);
    compiling.reap();
    return WIFEXITED(compiling.wait_status()) && WEXITSTATUS(compiling.wait_status()) == 0 ? program : "";
}

class Emulated : public testing::TestWithParam<Build> {
  protected:
    void SetUp() override
    {
        const Target &target = GetParam().target;
        compiler_ = target.host ? SUITE_HOST_CXX : target.triple + "-g++";
        emulator_ = found_on_path(target.emulator);
        const std::string sysroot = "/usr/" + target.triple;
        struct stat info {};
        if (found_on_path(compiler_).empty() || emulator_.empty())
            GTEST_SKIP() << compiler_ << " or " << target.emulator << " is not installed";
        if (!target.host && (stat(sysroot.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
            GTEST_SKIP() << "no C library for " << target.triple << " in " << sysroot;
        words_ = {target.emulator};
        if (!target.host)
            words_.insert(words_.end(), {"-L", sysroot});
    }

    // A run of program under the emulator.
    [[nodiscard]] EntryRun under_emulator(const std::string &program) const
    {
        EntryRun run;
        run.argv = {program};
        run.emulator = words_;
        run.emulator_file = emulator_;
        run.sockets = folder_.path();
        return run;
    }

    // The count of want's run, described, with whether the child it leaves is ended.
    [[nodiscard]] std::string outcome(const ShapeFacts &facts, const Outcome &want) const
    {
        PipeEnds in = make_pipe();
        write_all(in.write.get(), want.input, "the run's input");
        in.write.reset();
        PipeEnds out = make_pipe(O_NONBLOCK);
        EntryRun run = under_emulator(facts.path);
        run.argv.insert(run.argv.end(), want.arguments.begin(), want.arguments.end());
        run.environment = std::vector<std::string>{"SHAPE_RUN=1"};
        run.in = in.read.get();
        run.out = out.write.get();
        run.time_limit = std::chrono::milliseconds(std::string(want.name) == "hangs" ? 1500 : 60000);
        if (want.interrupted)
            run.asked_to_stop = [] { return SIGTERM; };
        std::string told = described(count_entries(facts, run));
        out.write.reset();
        const std::string printed = readable(out.read);
        if (std::string(want.name) == "leaves_a_child")
            told += !printed.empty() && gone_soon(std::stoi(printed)) ? ", its child ended"
                                                                      : ", its child is left";
        return told;
    }

    [[nodiscard]] const std::string &compiler() const
    {
        return compiler_;
    }
    [[nodiscard]] const std::string &folder() const
    {
        return folder_.path();
    }

  private:
    std::string compiler_;
    std::string emulator_;
    std::vector<std::string> words_;
    Folder folder_;
};

TEST_P(Emulated, Outcomes)
{
    const std::string program = built(compiler(), GetParam(), SUITE_RUNS_SOURCE, folder(), "runs");
    const std::string notice =
        built(compiler(), GetParam(), SUITE_DONE_NOTICE_SOURCE, folder(), "done-notice");
    if (program.empty() || notice.empty())
        GTEST_SKIP() << "cannot build the fixtures with " << compiler() << " (a static C library missing?)";
    const ShapeFacts facts = facts_of(program, "sum_below");
    const ShapeFacts notice_facts = facts_of(notice, "announce_done");
    ASSERT_TRUE(facts.worker.found && notice_facts.worker.found);
    EXPECT_EQ(described(count_entries(notice_facts, under_emulator(notice))), "counted 1, status 0");
    for (const Outcome &want : outcomes())
        EXPECT_EQ(outcome(facts, want), want.described) << want.name;
}

INSTANTIATE_TEST_SUITE_P(Entries, Emulated, testing::ValuesIn(builds()), build_name);

// What cannot be counted through a stub says why.
TEST(Entries, NotCountedUnderOtherLaunchers)
{
    ShapeFacts facts;
    facts.path = "/nonexistent";
    facts.worker_name = "sum_below";
    facts.worker.found = true;
    facts.e_machine = EM_AARCH64;
    facts.machine = "AArch64";
    EntryRun run;
    run.emulator = {"/usr/bin/valgrind", "--quiet"};
    EntryCount got = count_entries(facts, run);
    EXPECT_EQ(got.outcome, EntryCount::Outcome::NotRun);
    EXPECT_EQ(got.message,
              "not counted under the launcher \"/usr/bin/valgrind\": entries are counted natively, "
              "under ptrace, or under qemu-user, through its gdb stub");
    run.emulator = {"qemu-aarch64", "-g", "1234"};
    got = count_entries(facts, run);
    EXPECT_EQ(got.outcome, EntryCount::Outcome::NotRun);
    EXPECT_EQ(got.message, "not counted under a launcher given -g: the count is the gdb stub's one client");
    run.emulator = {"qemu-sparc64"};
    facts.e_machine = EM_SPARCV9;
    facts.machine = "SPARC V9";
    got = count_entries(facts, run);
    EXPECT_EQ(got.outcome, EntryCount::Outcome::NotRun);
    EXPECT_EQ(got.message, "entries are not counted through a gdb stub in SPARC V9 executables");
}

// An emulator that ends before its stub listens (here, one that is no emulator at all).
TEST(Entries, EmulatorEndsBeforeItsStub)
{
    ShapeFacts facts;
    facts.path = "/nonexistent";
    facts.worker_name = "sum_below";
    facts.worker.found = true;
    facts.e_machine = EM_AARCH64;
    EntryRun run;
    run.emulator = {"qemu-false"};
    run.emulator_file = found_on_path("false");
    ASSERT_FALSE(run.emulator_file.empty());
    const EntryCount got = count_entries(facts, run);
    EXPECT_EQ(got.outcome, EntryCount::Outcome::NotRun);
    EXPECT_EQ(got.message, "qemu-false ended with exit status 1 before its gdb stub listened");
}

} // namespace
