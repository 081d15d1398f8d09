// The JUnit XML and JSON reports. Each is streamed to a temporary file that has no name
// until it is complete, so that memory stays bounded, a killed run leaves nothing behind,
// and an earlier report is either left as it was or replaced whole. A report onto a
// device or a FIFO is written through it once complete; "-" is standard output. Where the
// file system has no unnamed files, a named one ".NAME.tiny-suite-XXXXXX" beside the report stands in,
// locked while it lives; what a killed run left of them is swept by the next report of the
// name written there.
#pragma once

#include "cases/selection.h"
#include "text/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A byte string longer than this keeps its first report_kept_at_most bytes in the JSON
// report (up to 3 fewer, so as not to end inside a UTF-8 character), with its whole
// length and SHA-256. report.schema.json states the same number.
constexpr std::size_t report_kept_at_most = 65536;
// A passing case's byte strings longer than this keep only their length and SHA-256
// (unless --full-report): the seed or the table makes them again, and they are most of
// a report's bytes. report.schema.json states the same number.
constexpr std::size_t passing_kept_at_most = 64;

// What became of a case: a run's is passed or failed; a check that could not be made is
// not run, with the reason.
enum class State { Passed, Failed, NotRun };
const char *state_name(State state); // "passed", "failed", "not_run"

using File = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

// Whether reports, each its option and path, may be written: none a socket, at most one
// "-", and no two onto one file (one device and inode, links and "-" resolved; or one
// path, for files not made yet). Throws UsageError.
void check_report_paths(const std::vector<std::pair<std::string, std::string>> &reports);

class ReportFile {
  public:
    // Makes the temporary file; throws HarnessError ("cannot write FILE: ...").
    explicit ReportFile(std::string path);
    ReportFile(const ReportFile &) = delete;
    ReportFile &operator=(const ReportFile &) = delete;
    ReportFile(ReportFile &&) = delete;
    ReportFile &operator=(ReportFile &&) = delete;
    ~ReportFile(); // removes the temporary file unless the report was committed

    void write(std::string_view bytes);
    // Another file beside the report, already unlinked: a part of it whose place in the
    // report comes after what is not known yet.
    File scratch() const;
    void write(std::FILE *scratch, std::string_view bytes) const;
    // Writes the whole of a scratch file and leaves it empty.
    void append(std::FILE *scratch);
    // Puts the complete report in place of the target, or writes it through to it.
    void commit();

  private:
    enum class Target { replaced, written_through, standard_output };

    [[noreturn]] void fail() const;
    // An unnamed file in folder_, or a named one there where the file system has none;
    // locked (flock) either way.
    [[nodiscard]] int unnamed_file(std::string &named) const;
    void copy_to(int fd);

    std::string path_;
    Target target_ = Target::replaced;
    std::string folder_; // where the temporary files are made
    std::string name_;   // the report's file name, for the temporary names beside it
    std::string named_;  // a named temporary file, where there is one, removed unless committed
    File file_{nullptr, std::fclose};
};

// What the reports say of the run as a whole, known before it starts.
struct RunFacts {
    std::string programs; // absolute
    std::uint64_t seed;
    std::uint64_t random_cases;
};

// A file the run starts, as it was opened for the run.
struct RunFile {
    std::string name; // the program's name, or "launcher"
    std::string path; // links resolved
    long long size;
    std::string sha256;
};

// The rest of what the reports say of the run: how and where it ran, known once its
// workers are set up.
struct RunInfo {
    std::vector<std::string> command; // the checker's words as given
    std::string started;              // UTC, "2026-01-02T03:04:05Z"
    std::string host;
    unsigned jobs = 1;
    std::string isolation_mode; // auto, on or off, as asked
    std::string isolation;      // as the header line says it, after "isolation: "
    int timeout_seconds = 0;
    std::vector<std::pair<std::string, int>> limits; // each limit's option and value, isolated
    std::vector<std::string> launcher;               // empty: none
    bool launcher_chosen = false;                    // an emulator the checker chose
    std::string target;                              // the programs' machine; empty: scripts
    std::vector<RunFile> files;
    std::vector<std::string> only;
    bool shape = false;
    bool full_report = false;
    std::uint64_t max_failures = 0; // 0: no limit
};

// How the run ended, for the reports: interrupted by a signal, or not (0).
struct RunEnd {
    double seconds = 0;
    int interrupted = 0;
};

// testsuites > one testsuite per group > testcase. The counts open each element, so the
// testcases wait in a scratch file for each group until the run ends.
class JunitReport {
  public:
    JunitReport(const std::string &path, RunFacts facts);
    void add(std::string_view group, State state, std::string_view testcase, double seconds);
    void finish(const RunInfo &info, const RunEnd &end);

  private:
    struct Group {
        std::string name;
        File testcases;
        std::uint64_t tests = 0;
        std::uint64_t failures = 0;
        std::uint64_t skipped = 0;
        double seconds = 0;
    };
    [[nodiscard]] std::string properties(const RunInfo &info, const RunEnd &end) const;

    ReportFile file_;
    RunFacts facts_;
    std::vector<Group> groups_; // in the order they first came
};

// One document: the run's facts, an array of one record per case, the totals.
class JsonReport {
  public:
    JsonReport(const std::string &path, RunFacts facts);
    // Once the run is set up, before any record.
    void start(const RunInfo &info);
    void add(State state, std::string_view record);
    void finish(const RunInfo &info, const RunEnd &end);

  private:
    ReportFile file_;
    RunFacts facts_;
    bool started_ = false;
    JsonLines lines_;
    std::uint64_t cases_ = 0;
    std::uint64_t counts_[3] = {}; // by State
};

// A case's parts of the reports, made where it ran. text is the failure line of a failed
// case, the reason of one not run.
// replay is the command that runs the case again, as shell words.
std::string junit_testcase(std::string_view group, std::string_view program, std::string_view name,
                           State state, const std::string &text, double seconds,
                           const std::string &replay = "");
// How a case is told to be replayed: the command's words, and the file its input was kept
// in, where it was.
struct Replay {
    std::vector<std::string> command;
    std::string kept_input;
};
// A passing case keeps its byte strings whole only where whole.
std::string json_record(CaseId id, const Case &c, const Outcome &run, const std::string &failure,
                        const Replay &replay, bool whole);
// The words as a shell reads them back: each quoted where it needs to be.
std::string shell_words(const std::vector<std::string> &words);
// A check of what an executable is (group "shape", case "shape.FACT"): no run of its own.
// A case --max-failures left: not run, so no streams, expectations or measures.
std::string json_not_run_record(CaseId id, std::string_view program, std::string_view name,
                                const std::string &reason);
std::string json_shape_record(std::string_view program, std::string_view fact, State state,
                              const std::string &text);
