// tiny-suite-check: runs the suite's cases against a folder of its programs, whoever
// built them, and says which behave as defined.
#include "cases.h"
#include "options.h"
#include "pool.h"
#include "reports.h"
#include "text.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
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
    // readlink adds no terminating null, so the string below is built from the length it returns.
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        throw UsageError("cannot find the folder holding tiny-suite-check; give --programs DIR");
    const std::string self(path, static_cast<std::size_t>(n));
    // For /opt/t/bin/tiny-suite-check this keeps /opt/t/bin and appends the relative path fixed at
    // build time.
    return self.substr(0, self.rfind('/')) + "/" SUITE_PROGRAMS_FROM_BIN;
}

// The test for a regular file is needed because access also grants X_OK on folders that may be
// searched. stat follows links, so a link to a program counts.
bool executable_file(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Where a command would be found, as posix_spawnp looks for it; empty if nowhere.
std::string found_on_path(const std::string &command)
{
    // A command with a slash is taken as a path and never looked up in PATH.
    if (command.find('/') != std::string::npos)
        return executable_file(command) ? command : "";
    const char *path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    // The bound is <= so that an empty last entry is visited too: with "/bin:" the second round
    // starts at 5, the size, and tries ".". Without a trailing colon, end becomes the size and
    // start goes one past it, which ends the loop.
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = end == start ? "." : folders.substr(start, end - start);
        if (executable_file(folder + "/" + command))
            return folder + "/" + command;
        start = end + 1;
    }
    return "";
}

// Throws UsageError unless folder exists and is a folder; a link to one will do, since stat
// follows it.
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
    // launch refers into options, so the default filled in here is what run() later uses and
    // prints.
    if (launch.programs.empty())
        launch.programs = default_folder();
    need_folder(launch.programs, "folder");
    // Only programs with a chosen case are needed, so a folder holding a part of the suite works
    // with --only.
    for (const std::string &program : selection.programs()) {
        const std::string path = launch.programs + "/" + program;
        if (!executable_file(path))
            throw UsageError(escaped(path) + (access(path.c_str(), F_OK) == 0 ? " is not an executable file"
                                                                              : " is missing"));
    }
    // Only the first word is looked up; the others are the launcher's arguments.
    if (!launch.launcher.empty() && found_on_path(launch.launcher.front()).empty())
        throw UsageError("cannot start the launcher '" + escaped(launch.launcher.front()) +
                         "': no such executable");
    if (!options.keep_inputs.empty()) {
        // An existing path is accepted here whatever it is, and need_folder then rejects one that
        // is not a folder. Missing parent folders are not made.
        if (mkdir(options.keep_inputs.c_str(), 0777) != 0 && errno != EEXIST)
            throw UsageError("cannot make " + escaped(options.keep_inputs) + ": " + std::strerror(errno));
        need_folder(options.keep_inputs, "folder");
    }
}

// Called from run_case, so in a worker process: the HarnessError travels to the parent as an error
// frame and ends the whole run. A file left by an earlier run is overwritten.
void keep_input(const std::string &folder, const Case &c)
{
    const std::string path = folder + "/" + c.program + "." + c.name + ".input";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool written = fd >= 0;
    // One write may take only part of the input, so done advances by what was taken. An
    // interrupted write is tried again with done unchanged; any other result that is not positive
    // ends the loop as a failure.
    for (std::size_t done = 0; written && done < c.input.size();) {
        const ssize_t n = write(fd, c.input.data() + done, c.input.size() - done);
        written = n > 0 || (n < 0 && errno == EINTR);
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (fd >= 0 && close(fd) != 0)
        written = false;
    if (!written)
        throw HarnessError("cannot write " + escaped(path) + ": " + std::strerror(errno));
}

// The text may only reach the stream's buffer here, so success is not certain until the checked
// fflush at the end of run().
void write_out(const std::string &text)
{
    if (std::fputs(text.c_str(), stdout) == EOF)
        throw HarnessError(std::string("cannot write standard output: ") + std::strerror(errno));
}

// "[1234/3090] 2 failed" on a terminal, redrawn at most ten times a second.
class Progress {
  public:
    Progress() : on_(isatty(STDERR_FILENO) == 1) {}
    bool on() const
    {
        return on_;
    }
    void show(std::uint64_t done, std::uint64_t total, std::uint64_t failed)
    {
        const auto now = std::chrono::steady_clock::now();
        // The time is taken from the last drawing, not the last call, so frequent calls cannot put
        // off the redraw for ever.
        if (!on_ || now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        // The carriage return goes back over the old text and the escape sequence erases what a
        // shorter new text would leave behind.
        std::fprintf(stderr, "\r[%llu/%llu] %llu failed\033[K", static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total), static_cast<unsigned long long>(failed));
        shown_ = true;
    }
    // Clears the line before other output.
    void clear()
    {
        // Nothing is sent unless a line was drawn, which keeps escape sequences out of a
        // redirected standard error.
        if (shown_)
            std::fputs("\r\033[K", stderr);
        shown_ = false;
        // Forgetting the last drawing lets the next show() redraw without waiting out the 100 ms.
        last_ = {};
    }

  private:
    bool on_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// Returns the exit status: 0 when all passed, 1 when a case failed, 2 when the list could not be
// written. Other trouble leaves as an exception, which main turns into a message or a signal.
int run(int argc, char **argv)
{
    Options options = parse_options(argc, argv);
    // A selection that cannot be made is the user's mistake, so its invalid_argument becomes a
    // UsageError.
    const Selection selection = [&] {
        try {
            return Selection(options.only, options.random_cases);
        } catch (const std::invalid_argument &error) {
            throw UsageError(error.what());
        }
    }();
    if (selection.size() == 0)
        throw UsageError("no case is chosen (see --only and --random-cases)");
    // Listing comes before check_surroundings, so it works without a folder of programs.
    if (options.list) {
        for (std::uint64_t position = 0; position < selection.size(); ++position) {
            const CaseId id = selection.at(position);
            write_out(std::string(program_of(id)) + " " +
                      (id.random ? "random_" + std::to_string(id.index) : table_cases()[id.index].name) +
                      "\n");
        }
        return std::fflush(stdout) == 0 ? 0 : 2;
    }
    check_surroundings(options, selection);
    const Launch &launch = options.launch;

    // This must come before the first pool, the launcher's probe included: workers restore the
    // signal mask saved here, and the parent's waits use the one derived from it.
    hold_stop_signals();
    const RunFacts facts{launch.programs, options.seed, options.random_cases, selection.table_size(),
                         selection.random_size()};
    std::unique_ptr<JunitReport> junit;
    std::unique_ptr<JsonReport> json;
    if (!options.junit.empty())
        junit = std::make_unique<JunitReport>(options.junit, facts);
    if (!options.json.empty())
        json = std::make_unique<JsonReport>(options.json, facts);
    // The probe runs in a worker of its own, so a stop signal or a fault during it is handled as
    // for a case. front() exists because the selection is not empty.
    if (!launch.launcher.empty())
        run_apart([&] { probe_launcher(launch, selection.programs().front()); });

    const auto started = std::chrono::steady_clock::now();
    write_out("checking the programs in " + escaped(launch.programs) + "\n");
    write_out("cases: " + std::to_string(selection.table_size()) + " from the table, " +
              std::to_string(selection.random_size()) + " random-input (seed " +
              std::to_string(options.seed) + ")\n");

    // Runs in a worker, on the copy of this process made by fork. Changes to captured variables
    // would be lost there, so everything the parent needs has to be in the returned CaseResult.
    const auto run_case = [&](std::uint64_t position) {
        const CaseId id = selection.at(position);
        const Case c = case_of(options.seed, id);
        const Outcome outcome = run_program(launch, c.program, c.in, c.input, c.out);
        CaseResult result;
        result.line = verdict(launch, c, outcome);
        result.passed = result.line.empty();
        result.seconds = outcome.seconds;
        if (!result.passed && !options.keep_inputs.empty())
            keep_input(options.keep_inputs, c);
        // The report text is made in the worker, which leaves the parent only to add finished
        // pieces.
        if (junit)
            result.junit = junit_testcase(id, c, result.line, result.seconds);
        if (json)
            result.json = json_record(id, c, outcome, result.line, result.seconds);
        return result;
    };

    Progress progress;
    std::uint64_t failed = 0;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by_program; // cases, failures
    // Runs in the parent, in order of position whichever worker finishes first, so the failure
    // lines and reports keep the same order for any number of jobs.
    const auto take = [&](std::uint64_t position, CaseResult &&result) {
        const CaseId id = selection.at(position);
        // The first case of a program creates its entry with both counts at zero.
        auto &[cases, failures] = by_program[program_of(id)];
        ++cases;
        if (!result.passed) {
            ++failed;
            ++failures;
            progress.clear();
            write_out("FAIL " + result.line + "\n");
        }
        if (junit)
            junit->add(id, result.passed, result.junit);
        if (json)
            json->add(result.passed, result.json);
    };
    // Left empty, it makes the pool wait for results without waking every 100 ms.
    ShowProgress show;
    if (progress.on())
        show = [&](std::uint64_t done) { progress.show(done, selection.size(), failed); };
    // Returns only when each position has gone through take; a stop or a fault throws instead, so
    // the finish() calls below are reached by complete runs alone.
    run_pool(options.jobs, selection.size(), run_case, take, show);
    progress.clear();

    if (junit)
        junit->finish();
    if (json)
        json->finish(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    // With 10 failures there is no summary, with 11 there is. Programs come in the map's
    // alphabetical order.
    if (failed > summary_after) {
        write_out("failed cases by program:\n");
        for (const auto &[program, counts] : by_program)
            if (counts.second > 0)
                write_out("  " + program + ": " + std::to_string(counts.second) + " of " +
                          std::to_string(counts.first) + "\n");
    }
    write_out(std::to_string(selection.size() - failed) + " passed, " + std::to_string(failed) + " failed\n");
    // A result that could not be written must not end in status 0 or 1, so a failed flush is an
    // error of the checker.
    if (std::fflush(stdout) != 0)
        throw HarnessError(std::string("cannot write standard output: ") + std::strerror(errno));
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const UsageError &error) {
        std::fprintf(stderr, "tiny-suite-check: %s\n", error.what());
    } catch (const Interrupted &stop) {
        // By now run() has been unwound and its local objects destroyed; die_by does not return.
        die_by(stop.signal);
    } catch (const std::exception &error) {
        // The failure lines still in the buffer go out before the message that explains the early
        // end.
        std::fflush(stdout);
        std::fprintf(stderr, "tiny-suite-check: %s\n", error.what());
    }
    return 2;
}
