// tiny-suite-check: runs the suite's cases against a folder of its programs, whoever
// built them, and says which behave as defined.
#include "cases/selection.h"
#include "cases/verdict.h"
#include "command/options.h"
#include "command/reports.h"
#include "command/text.h"
#include "run/isolation.h"
#include "run/pool.h"
#include "run/signals.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#if !defined(SUITE_PROGRAMS_FROM_BIN)
#error "SUITE_PROGRAMS_FROM_BIN must be defined"
#endif

namespace {

// More failures than this get a count per program before the closing line.
constexpr std::uint64_t summary_after = 10;

// Where the programs are installed beside the checker: bin/tiny-suite-check and
// libexec/tiny-suite/, in the build tree and in any install or unpacked package alike.
std::string default_folder()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        throw UsageError("cannot find the folder holding tiny-suite-check; give --programs DIR");
    const std::string self(path, static_cast<std::size_t>(n));
    // bin/../libexec/tiny-suite said as libexec/tiny-suite: the checker's own folder is real,
    // so dropping it lexically names the same folder.
    return std::filesystem::path(self.substr(0, self.rfind('/')) + "/" SUITE_PROGRAMS_FROM_BIN)
        .lexically_normal()
        .string();
}

bool executable_file(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Where a command would be found, as posix_spawnp looks for it; empty if nowhere.
std::string found_on_path(const std::string &command)
{
    if (command.find('/') != std::string::npos)
        return executable_file(command) ? command : "";
    const char *path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string candidate = end == start ? "." : folders.substr(start, end - start);
        candidate.append("/").append(command);
        if (executable_file(candidate))
            return candidate;
        start = end + 1;
    }
    return "";
}

void need_folder(const std::string &folder, const char *what)
{
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0)
        throw UsageError(std::string("no ") + what + " " + escaped(folder) + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        throw UsageError(escaped(folder) + " is not a folder");
}

// Everything the run needs that is outside the command line, checked before it starts.
void check_surroundings(Options &options, const Selection &selection)
{
    Launch &launch = options.launch;
    if (launch.programs.empty())
        launch.programs = default_folder();
    need_folder(launch.programs, "folder");
    for (const std::string &program : selection.programs()) {
        const std::string path = launch.programs + "/" + program;
        if (!executable_file(path))
            throw UsageError(escaped(path) + (access(path.c_str(), F_OK) == 0 ? " is not an executable file"
                                                                              : " is missing"));
    }
    // Looked up here, before any worker's mounts and user change what it can see.
    if (!launch.launcher.empty() && (launch.launcher_file = found_on_path(launch.launcher.front())).empty())
        throw UsageError("cannot start the launcher '" + escaped(launch.launcher.front()) +
                         "': no such executable");
    if (!options.keep_inputs.empty()) {
        if (mkdir(options.keep_inputs.c_str(), 0777) != 0 && errno != EEXIST)
            throw UsageError("cannot make " + escaped(options.keep_inputs) + ": " + std::strerror(errno));
        need_folder(options.keep_inputs, "folder");
    }
}

void keep_input(const std::string &folder, const Case &c)
{
    const std::string path = folder + "/" + c.program + "." + c.name + ".input";
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.is_open())
        harness_fault("cannot write " + escaped(path));
    write_all(fd, c.input, "cannot write " + escaped(path));
    if (close(fd.release()) != 0)
        harness_fault("cannot write " + escaped(path));
}

// A reader that went away ends the run as SIGPIPE would have, once the reports are cleaned up.
[[noreturn]] void output_failed()
{
    if (errno == EPIPE)
        throw Interrupted{SIGPIPE};
    harness_fault("cannot write standard output");
}

void write_out(const std::string &text)
{
    if (std::fputs(text.c_str(), stdout) == EOF)
        output_failed();
}

void flush_out()
{
    if (std::fflush(stdout) != 0)
        output_failed();
}

// "[1234/3090] 2 failed" on a terminal, redrawn at most ten times a second. It is only a
// view of the run: a line that cannot be drawn is no fault of the run's.
class Progress {
  public:
    Progress() : on_(isatty(STDERR_FILENO) == 1) {}
    [[nodiscard]] bool on() const
    {
        return on_;
    }
    void show(std::uint64_t done, std::uint64_t total, std::uint64_t failed)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!on_ || now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        (void)std::fprintf(stderr, "\r[%llu/%llu] %llu failed\033[K", static_cast<unsigned long long>(done),
                           static_cast<unsigned long long>(total), static_cast<unsigned long long>(failed));
        shown_ = true;
    }
    // Clears the line before other output.
    void clear()
    {
        if (shown_)
            (void)std::fputs("\r\033[K", stderr);
        shown_ = false;
        last_ = {};
    }

  private:
    bool on_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

Selection chosen_cases(const Options &options)
{
    try {
        Selection selection(options.only, options.random_cases);
        if (selection.size() == 0)
            throw UsageError("no case is chosen (see --only and --random-cases)");
        return selection;
    } catch (const std::invalid_argument &error) {
        throw UsageError(error.what());
    }
}

// One run of the chosen cases: each made and judged in a worker, taken here in order.
class Check {
  public:
    Check(const Options &options, const Selection &selection)
        : options_(options),
          selection_(selection), facts_{options.launch.programs, options.seed, options.random_cases,
                                        selection.table_size(), selection.random_size()}
    {
        if (!options.junit.empty())
            junit_ = std::make_unique<JunitReport>(options.junit, facts_);
        if (!options.json.empty())
            json_ = std::make_unique<JsonReport>(options.json, facts_);
    }

    int run()
    {
        const Launch &launch = options_.launch;
        probe_temp_folder();
        Containment containment(launch);
        if (!launch.launcher.empty())
            run_apart([&] { probe_launcher(launch, selection_.programs().front()); });
        const auto started = std::chrono::steady_clock::now();
        write_out("checking the programs in " + escaped(launch.programs) + "\n");
        write_out("cases: " + std::to_string(selection_.table_size()) + " from the table, " +
                  std::to_string(selection_.random_size()) + " random-input (seed " +
                  std::to_string(options_.seed) + ")\n");
        ShowProgress show;
        if (progress_.on())
            show = [this](std::uint64_t done, std::uint64_t failed) {
                progress_.show(done, selection_.size(), failed);
            };
        run_pool(
            options_.jobs, selection_.size(), [this](std::uint64_t position) { return run_case(position); },
            [this](std::uint64_t position, CaseResult &&result) { deliver(position, std::move(result)); },
            show, [&containment] { write_out(escaped(containment.line()) + "\n"); });
        progress_.clear();
        if (junit_)
            junit_->finish();
        if (json_)
            json_->finish(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        summarise();
        return failed_ == 0 ? 0 : 1;
    }

  private:
    // In a worker.
    [[nodiscard]] CaseResult run_case(std::uint64_t position) const
    {
        const CaseId id = selection_.at(position);
        const Case c = case_of(options_.seed, id);
        const Launch &launch = options_.launch;
        const Outcome outcome = run_program(launch, c.program, c.in, c.input, c.out);
        CaseResult result;
        result.line = verdict(launch, c, outcome);
        result.passed = result.line.empty();
        result.seconds = outcome.seconds;
        if (junit_)
            result.junit = junit_testcase(id, c, result.line, result.seconds);
        if (json_)
            result.json = json_record(id, c, outcome, result.line, result.seconds);
        return result;
    }

    void deliver(std::uint64_t position, CaseResult &&result)
    {
        const CaseId id = selection_.at(position);
        auto &[cases, failures] = by_program_[program_of(id)];
        ++cases;
        if (!result.passed) {
            ++failed_;
            ++failures;
            progress_.clear();
            write_out("FAIL " + result.line + "\n");
            // Here, not in the worker: an isolated worker can write no file.
            if (!options_.keep_inputs.empty())
                keep_input(options_.keep_inputs, case_of(options_.seed, id));
        }
        if (junit_)
            junit_->add(id, result.passed, result.junit);
        if (json_)
            json_->add(result.passed, result.json);
    }

    void summarise()
    {
        if (failed_ > summary_after) {
            write_out("failed cases by program:\n");
            for (const auto &[program, counts] : by_program_)
                if (counts.second > 0)
                    write_out("  " + program + ": " + std::to_string(counts.second) + " of " +
                              std::to_string(counts.first) + "\n");
        }
        write_out(std::to_string(selection_.size() - failed_) + " passed, " + std::to_string(failed_) +
                  " failed\n");
        flush_out();
    }

    const Options &options_;
    const Selection &selection_;
    RunFacts facts_;
    std::unique_ptr<JunitReport> junit_;
    std::unique_ptr<JsonReport> json_;
    Progress progress_;
    std::uint64_t failed_ = 0;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by_program_; // cases, failures
};

int run(int argc, char **argv)
{
    Options options = parse_options(argc, argv);
    const Selection selection = chosen_cases(options);
    if (options.list) {
        for (std::uint64_t position = 0; position < selection.size(); ++position) {
            const CaseId id = selection.at(position);
            write_out(std::string(program_of(id)) + " " + name_of(id) + "\n");
        }
        flush_out();
        return 0;
    }
    check_surroundings(options, selection);
    hold_stop_signals();
    Check check(options, selection);
    return check.run();
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const Interrupted &stop) {
        die_by(stop.signal);
    } catch (const std::exception &error) {
        // Bad usage, or the checker's own fault: one line either way, after what was printed.
        (void)std::fflush(stdout);
        (void)std::fprintf(stderr, "tiny-suite-check: %s\n", error.what());
    }
    return 2;
}
