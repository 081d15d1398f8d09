// tiny-suite-check: runs the suite's cases against a folder of its programs, whoever
// built them, and says which behave as defined.
#include "cases/random.h"
#include "cases/selection.h"
#include "cases/shape.h"
#include "cases/verdict.h"
#include "command/options.h"
#include "command/reports.h"
#include "registry.h"
#include "run/isolation.h"
#include "run/limits.h"
#include "run/machine.h"
#include "run/pinned.h"
#include "run/pool.h"
#include "run/signals.h"
#include "shape/shape.h"
#include "text/text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#if !defined(SUITE_PROGRAMS_FROM_BIN)
#error "SUITE_PROGRAMS_FROM_BIN must be defined"
#endif

namespace {

// Where the run's lines go: standard output, or standard error where a report goes there.
std::FILE *lines = stdout; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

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

// The path as the reports give it: absolute, as typed otherwise (links kept).
std::string absolute(const std::string &path)
{
    std::error_code error;
    std::string made = std::filesystem::absolute(path, error).lexically_normal().string();
    if (error)
        return path;
    while (made.size() > 1 && made.back() == '/')
        made.pop_back();
    return made;
}

bool executable_file(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// What a message about the programs' folder adds when the user did not name it.
std::string default_note(bool by_default)
{
    return by_default ? " (the default: " SUITE_PROGRAMS_FROM_BIN
                        " from the folder holding tiny-suite-check; give another with --programs DIR)"
                      : "";
}

void need_folder(const std::string &folder, const char *what, const std::string &note = "")
{
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0)
        throw UsageError(std::string("no ") + what + " " + escaped(folder) + ": " + std::strerror(errno) +
                         note);
    if (!S_ISDIR(info.st_mode))
        throw UsageError(escaped(folder) + " is not a folder" + note);
}

// Every program the cases need that the folder does not hold as an executable file, in one line.
void need_programs(const std::string &folder, const std::vector<std::string> &programs,
                   const std::string &note)
{
    std::vector<std::string> missing;
    std::vector<std::string> not_executable;
    for (const std::string &program : programs) {
        const std::string path = (folder + "/").append(program);
        if (!executable_file(path))
            (access(path.c_str(), F_OK) == 0 ? not_executable : missing).push_back(program);
    }
    if (missing.empty() && not_executable.empty())
        return;
    std::string text = "in " + escaped(folder) + ", ";
    if (!missing.empty())
        text += (missing.size() > 1 && missing.size() == programs.size()
                     ? "all " + std::to_string(missing.size()) + " programs are missing: "
                     : "missing: ") +
                listed(missing);
    if (!not_executable.empty())
        text +=
            (missing.empty() ? "" : "; ") +
            std::string(not_executable.size() == 1 ? "not an executable file: " : "not executable files: ") +
            listed(not_executable);
    throw UsageError(text + note);
}

// The machine the programs are built for, from their files: one other than this one's is
// run under its emulator, with the time limit a launcher gets unless one is given.
void choose_emulator(Options &options)
{
    Launch &launch = options.launch;
    std::optional<Machine> built_for;
    std::string first;
    for (const PinnedFile &program : launch.pinned->programs) {
        const std::optional<Machine> machine = machine_of(program.fd.get());
        if (!machine)
            continue; // a script runs as it says
        if (built_for && !(*machine == *built_for))
            throw UsageError("the programs are built for different machines: " + escaped(first) + " for " +
                             machine_name(*built_for) + ", " + escaped(program.name) + " for " +
                             machine_name(*machine));
        if (!built_for)
            first = program.name;
        built_for = built_for.value_or(*machine);
        built_for->dynamic = built_for->dynamic || machine->dynamic;
    }
    if (!built_for)
        return;
    if (built_for->elf_class == ELFCLASS32)
        set_data_model(DataModel::ILP32);
    launch.launcher = emulator_for(*built_for);
    if (launch.launcher.empty())
        return;
    launch.launcher_file = found_on_path(launch.launcher.front());
    if (!options.timeout_given)
        launch.timeout_seconds = launcher_timeout_seconds;
    std::string words;
    for (const std::string &word : launch.launcher)
        words.append(words.empty() ? "" : " ").append(word);
    options.emulated = machine_name(*built_for) + ", under " + words;
}

// Everything the run needs that is outside the command line, checked before it starts.
void check_surroundings(Options &options, const Selection &selection)
{
    Launch &launch = options.launch;
    const bool by_default = launch.programs.empty();
    if (by_default)
        launch.programs = default_folder();
    need_folder(launch.programs, "folder", default_note(by_default));
    need_programs(launch.programs, selection.programs(), default_note(by_default));
    // Looked up here, before any worker's mounts and user change what it can see.
    if (!launch.launcher.empty() && (launch.launcher_file = found_on_path(launch.launcher.front())).empty())
        throw UsageError("cannot start the launcher '" + escaped(launch.launcher.front()) +
                         "': no such executable");
    // Opened once, as this user: every worker's runs start these files, whatever becomes of
    // their paths.
    launch.pinned =
        std::make_shared<const PinnedRun>(pin_run(launch.programs, selection.programs(), launch.launcher,
                                                  launch.launcher_file, launch.isolation != Isolation::Off));
    if (launch.launcher.empty())
        choose_emulator(options);
    std::vector<std::pair<std::string, std::string>> reports;
    for (const auto &[option, path] :
         {std::pair{"--junit", &options.junit}, std::pair{"--json", &options.json},
          std::pair{"--facts", &options.facts}})
        if (!path->empty())
            reports.emplace_back(option, *path);
    check_report_paths(reports);
    if (std::any_of(reports.begin(), reports.end(), [](const auto &report) { return report.second == "-"; }))
        lines = stderr;
    if (!options.keep_inputs.empty()) {
        if (mkdir(options.keep_inputs.c_str(), 0777) != 0 && errno != EEXIST)
            throw UsageError("cannot make " + escaped(options.keep_inputs) + ": " + std::strerror(errno));
        need_folder(options.keep_inputs, "folder");
        options.keep_inputs = absolute(options.keep_inputs);
    }
}

// Where a failing case's input is kept; empty where none is, its standard input holding none.
std::string kept_input_path(const Options &options, const Case &c)
{
    if (options.keep_inputs.empty() || !kind_of(c.in).holds_input)
        return "";
    return options.keep_inputs + "/" + c.program + "." + c.name + ".input";
}

// Written as a report is, so that a full disk or a kill leaves no input cut short.
void keep_input(const std::string &path, const Case &c)
{
    ReportFile file(path);
    file.write(c.input);
    file.commit();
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
    if (std::fputs(text.c_str(), lines) == EOF)
        output_failed();
}

void flush_out()
{
    if (std::fflush(lines) != 0)
        output_failed();
}

// How far the run is, on standard error only: on a terminal "[1234/3090] 2 failed, 310/s,
// 0:09 left", redrawn at most ten times a second; elsewhere the same as a line of its own
// every half minute, so that a long run in a CI log is seen to move. It is only a view of
// the run: a line that cannot be written is no fault of the run's.
class Progress {
  public:
    Progress() : terminal_(isatty(STDERR_FILENO) == 1) {}
    void show(std::uint64_t done, std::uint64_t total, std::uint64_t failed)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < (terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(30000)))
            return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - began_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        std::string line = "[" + std::to_string(done) + "/" + std::to_string(total) + "] " +
                           std::to_string(failed) + " failed";
        if (rate > 0) {
            const auto left = static_cast<unsigned long long>(static_cast<double>(total - done) / rate);
            char text[64];
            (void)std::snprintf(text, sizeof text, ", %.0f/s, %llu:%02llu left", rate, left / 60, left % 60);
            line += text;
        }
        if (terminal_) {
            (void)std::fprintf(stderr, "\r%s\033[K", line.c_str());
            shown_ = true;
        } else {
            (void)std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    // Clears the line before other output.
    void clear()
    {
        if (shown_)
            (void)std::fputs("\r\033[K", stderr);
        shown_ = false;
        if (terminal_)
            last_ = {};
    }

  private:
    bool terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_ = began_; // none before the first interval
};

State state_of(const CaseResult &result)
{
    return result.not_run ? State::NotRun : result.passed ? State::Passed : State::Failed;
}

Selection chosen_cases(const Options &options)
{
    try {
        Selection selection(options.only, options.random_cases, options.shape);
        if (selection.size() == 0)
            throw UsageError("no case is chosen (see --only and --random-cases)");
        return selection;
    } catch (const std::invalid_argument &error) {
        throw UsageError(error.what());
    }
}

// The run's start as the reports give it, UTC.
std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char text[32];
    if (now == static_cast<std::time_t>(-1) || gmtime_r(&now, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
        harness_fault("cannot tell the time");
    return text;
}

std::string host_name()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        harness_fault("gethostname");
    return name;
}

// Files larger than this are given by size alone: hashing a sparse GiB would outlast the run.
constexpr long long hashed_at_most = 64LL << 20;

RunFile run_file(const std::string &name, const PinnedFile &pinned)
{
    RunFile file{name, pinned.real.empty() ? pinned.given : pinned.real, pinned.info.st_size, ""};
    if (!pinned.readable || file.size > hashed_at_most)
        return file;
    std::string bytes(static_cast<std::size_t>(file.size), '\0');
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = pread(pinned.fd.get(), &bytes[at], bytes.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return file; // changed under the run: its size alone is told
        at += static_cast<std::size_t>(n);
    }
    file.sha256 = sha256_hex(bytes);
    return file;
}

// What the reports say of how the run is made, but for the isolation its workers find.
RunInfo run_info(const Options &options)
{
    const Launch &launch = options.launch;
    RunInfo info;
    info.command = options.command;
    info.started = utc_now();
    info.host = host_name();
    info.jobs = options.jobs;
    info.isolation_mode = launch.isolation == Isolation::On    ? "on"
                          : launch.isolation == Isolation::Off ? "off"
                                                               : "auto";
    info.timeout_seconds = launch.timeout_seconds;
    const Limits limits = limits_of(launch);
    for (const LimitRow &row : limit_rows)
        info.limits.emplace_back(row.option, limits.*row.field);
    info.launcher = launch.launcher;
    info.launcher_chosen = !options.emulated.empty();
    for (const PinnedFile &program : launch.pinned->programs) {
        if (info.target.empty())
            if (const std::optional<Machine> machine = machine_of(program.fd.get()))
                info.target = machine_name(*machine);
        info.files.push_back(run_file(program.name, program));
    }
    if (launch.pinned->has_launcher)
        info.files.push_back(run_file("launcher", launch.pinned->launcher));
    info.only = options.only;
    info.shape = options.shape;
    info.full_report = options.full_report;
    info.max_failures = options.max_failures;
    return info;
}

// Thrown from a delivery once --max-failures is reached: the pool stops there.
struct EnoughFailures {};

// One run of the chosen cases: each made and judged in a worker, taken here in order.
class Check {
  public:
    Check(const Options &options, const Selection &selection)
        : options_(options), selection_(selection), facts_{absolute(options.launch.programs), options.seed,
                                                           options.random_cases},
          by_program_(std::size(registry))
    {
        if (!options.junit.empty())
            junit_ = std::make_unique<JunitReport>(options.junit, facts_);
        if (!options.json.empty())
            json_ = std::make_unique<JsonReport>(options.json, facts_);
        if (junit_ || json_)
            info_ = run_info(options);
    }

    int run()
    {
        const Launch &launch = options_.launch;
        probe_temp_folder();
        Containment containment(launch);
        if (!launch.launcher.empty())
            run_apart([&] { probe_launcher(launch, selection_.programs().front()); });
        const auto started = std::chrono::steady_clock::now();
        write_out("checking the programs in " + escaped(launch.programs) +
                  (options_.emulated.empty() ? "" : " (" + options_.emulated + ")") + "\n");
        const std::string shape =
            selection_.shape_size() > 0 ? std::to_string(selection_.shape_size()) + " of shape, " : "";
        write_out("cases: " + std::to_string(selection_.table_size()) + " from the table, " + shape +
                  std::to_string(selection_.random_size()) + " random-input (seed " +
                  std::to_string(options_.seed) + ")\n");
        const ShowProgress show = [this](std::uint64_t done, std::uint64_t failed) {
            progress_.show(done, selection_.size(), failed);
        };
        RunEnd end;
        try {
            run_pool(
                options_.jobs, selection_.size(),
                [this](std::uint64_t position) { return run_case(position); },
                [this](std::uint64_t position, CaseResult &&result) { deliver(position, std::move(result)); },
                show, [this, &containment] { set_up(containment); });
        } catch (const Interrupted &stop) {
            end.interrupted = stop.signal;
        } catch (const EnoughFailures &) {
            not_run_rest();
        }
        progress_.clear();
        end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (end.interrupted != 0) {
            interrupted(end);
            throw Interrupted{end.interrupted};
        }
        summarise();
        write_reports(end);
        return failed_ == 0 ? 0 : 1;
    }

  private:
    // In the parent, once the workers are set up: the isolation they found is the run's.
    void set_up(const Containment &containment)
    {
        write_out(escaped(containment.line()) + "\n");
        info_.isolation = containment.line().substr(containment.line().find(": ") + 2);
        if (json_)
            json_->start(info_);
    }

    // How the case is run again alone.
    [[nodiscard]] Replay replay_of(CaseId id, const Case &c) const
    {
        Replay replay;
        replay.command = {"tiny-suite-check", "--programs", facts_.programs, "--only",
                          c.program + ":" + c.name};
        if (std::string_view(group_of(id)) == "random")
            replay.command.insert(replay.command.end(),
                                  {"--seed", std::to_string(options_.seed), "--random-cases",
                                   std::to_string(options_.random_cases)});
        if (id.shape)
            replay.command.emplace_back("--shape");
        if (!options_.launch.launcher.empty() && options_.emulated.empty())
            replay.command.insert(replay.command.end(),
                                  {"--launcher", shell_words(options_.launch.launcher)});
        replay.kept_input = kept_input_path(options_, c);
        return replay;
    }

    // In a worker.
    [[nodiscard]] CaseResult run_case(std::uint64_t position) const
    {
        const CaseId id = selection_.at(position);
        if (id.shape)
            return run_shape_case(id);
        const Case c = case_of(options_.seed, id);
        const Launch &launch = options_.launch;
        const Outcome outcome = run_program(launch, c.program, c.in, c.input, c.out);
        CaseResult result;
        result.line = verdict(launch, c, outcome);
        result.passed = result.line.empty();
        result.seconds = outcome.seconds;
        const Replay replay = result.passed ? Replay{} : replay_of(id, c);
        if (junit_)
            result.junit = junit_testcase(group_of(id), c.program, c.name, state_of(result), result.line,
                                          result.seconds, shell_words(replay.command));
        if (json_)
            result.json = json_record(id, c, outcome, result.line, replay, options_.full_report);
        return result;
    }

    // In a worker: one fact of an executable's shape.
    [[nodiscard]] CaseResult run_shape_case(CaseId id) const
    {
        const auto began = std::chrono::steady_clock::now();
        const Case c = case_of(options_.seed, id);
        const ShapeCase shape =
            check_shape(options_.launch, c.program, id.index % shape_fact_count, !options_.facts.empty());
        CaseResult result;
        result.passed = shape.state == ShapeCase::State::passed;
        result.not_run = shape.state == ShapeCase::State::not_run;
        if (!result.passed)
            result.line = c.program + ", case " + c.name + ": " + shape.message;
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        result.facts = shape.facts;
        if (junit_)
            result.junit =
                junit_testcase(group_of(id), c.program, c.name, state_of(result), result.line, result.seconds,
                               result.passed ? "" : shell_words(replay_of(id, c).command));
        if (json_)
            result.json = json_shape_record(c.program, shape_facts[id.index % shape_fact_count],
                                            state_of(result), shape.message);
        return result;
    }

    void deliver(std::uint64_t position, CaseResult &&result)
    {
        const CaseId id = selection_.at(position);
        if (!result.facts.empty())
            facts_of_[program_of(id)] = std::move(result.facts); // each fact's holds the earlier ones'
        auto &[cases, failures] = by_program_[registry_position(program_of(id))];
        ++cases;
        ++delivered_;
        if (result.not_run) {
            ++not_run_;
            progress_.clear();
            write_out("SKIP " + result.line + "\n");
        } else if (!result.passed) {
            ++failed_;
            ++failures;
            progress_.clear();
            write_out("FAIL " + result.line + "\n");
            // Here, not in the worker: an isolated worker can write no file.
            if (const Case c = case_of(options_.seed, id); !kept_input_path(options_, c).empty())
                keep_input(kept_input_path(options_, c), c);
        } else {
            ++passed_;
        }
        if (junit_)
            junit_->add(group_of(id), state_of(result), result.junit, result.seconds);
        if (json_)
            json_->add(state_of(result), result.json);
        if (options_.max_failures > 0 && failed_ >= options_.max_failures && delivered_ < selection_.size())
            throw EnoughFailures{};
    }

    // The cases after the last failure --max-failures allows: in the reports, not run.
    void not_run_rest()
    {
        const std::string reason = "not run: " + std::to_string(options_.max_failures) +
                                   (options_.max_failures == 1 ? " case" : " cases") +
                                   " failed (--max-failures)";
        for (std::uint64_t position = delivered_; position < selection_.size(); ++position) {
            const CaseId id = selection_.at(position);
            const std::string program(program_of(id));
            const std::string name = name_of(id);
            if (junit_)
                junit_->add(group_of(id), State::NotRun,
                            junit_testcase(group_of(id), program, name, State::NotRun, reason, 0), 0);
            if (json_)
                json_->add(State::NotRun, json_not_run_record(id, program, name, reason));
        }
        not_run_ += selection_.size() - delivered_;
        delivered_ = selection_.size();
    }

    // Cut short by a signal: what ran is told, and reported, before the checker dies of it.
    // A reader of the output that went away is told nothing.
    void interrupted(const RunEnd &end)
    {
        if (end.interrupted != SIGPIPE) {
            const std::string not_run = not_run_ > 0 ? ", " + std::to_string(not_run_) + " not run" : "";
            write_out("interrupted after " + std::to_string(delivered_) +
                      " cases: " + std::to_string(passed_) + " passed, " + std::to_string(failed_) +
                      " failed" + not_run + "\n");
            flush_out();
        }
        write_reports(end);
    }

    void write_reports(const RunEnd &end)
    {
        if (junit_)
            junit_->finish(info_, end);
        if (json_)
            json_->finish(info_, end);
        if (!options_.facts.empty() && end.interrupted == 0)
            write_facts();
    }

    void summarise()
    {
        if (failed_ > summary_after) {
            write_out("failed cases by program:\n");
            for (std::size_t i = 0; i < by_program_.size(); ++i)
                if (by_program_[i].second > 0)
                    write_out(std::string("  ") + registry[i].program + ": " +
                              std::to_string(by_program_[i].second) + " of " +
                              std::to_string(by_program_[i].first) + "\n");
        }
        const std::string not_run = not_run_ > 0 ? ", " + std::to_string(not_run_) + " not run" : "";
        write_out(std::to_string(selection_.size() - failed_ - not_run_) + " passed, " +
                  std::to_string(failed_) + " failed" + not_run + "\n");
        flush_out();
    }

    // The facts of each executable, in the registry's order.
    void write_facts()
    {
        std::vector<std::string> entries;
        for (const Registered &r : registry)
            if (const auto found = facts_of_.find(r.program); found != facts_of_.end())
                entries.push_back(found->second);
        ReportFile file(options_.facts);
        file.write(facts_document("tiny-suite-check " SUITE_VERSION, entries));
        file.commit();
    }

    const Options &options_;
    const Selection &selection_;
    RunFacts facts_;
    RunInfo info_;
    std::unique_ptr<JunitReport> junit_;
    std::unique_ptr<JsonReport> json_;
    Progress progress_;
    std::uint64_t delivered_ = 0;
    std::uint64_t passed_ = 0;
    std::uint64_t failed_ = 0;
    std::uint64_t not_run_ = 0;
    std::map<std::string, std::string> facts_of_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> by_program_; // cases, failures; in registry order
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
