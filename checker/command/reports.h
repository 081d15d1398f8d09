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

// What became of a case: a run's is passed or failed; a check that could not be made is
// not run, with the reason.
enum class State { Passed, Failed, NotRun };
const char *state_name(State state); // "passed", "failed", "not_run"

using File = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

// Whether report paths may be written: none a socket, at most one "-".
// Throws UsageError.
void check_report_paths(const std::vector<std::string> &paths);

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

// What the reports say of the run as a whole.
struct RunFacts {
    std::string programs;
    std::uint64_t seed;
    std::uint64_t random_cases;
};

// testsuites > one testsuite per group > testcase. The counts open each element, so the
// testcases wait in a scratch file for each group until the run ends.
class JunitReport {
  public:
    JunitReport(const std::string &path, RunFacts facts);
    void add(std::string_view group, State state, std::string_view testcase);
    void finish();

  private:
    struct Group {
        std::string name;
        File testcases;
        std::uint64_t tests = 0;
        std::uint64_t failures = 0;
        std::uint64_t skipped = 0;
    };

    ReportFile file_;
    RunFacts facts_;
    std::vector<Group> groups_; // in the order they first came
};

// One document: the run's facts, an array of one record per case, the totals.
class JsonReport {
  public:
    JsonReport(const std::string &path, const RunFacts &facts);
    void add(State state, std::string_view record);
    void finish(double seconds);

  private:
    ReportFile file_;
    JsonLines lines_;
    std::uint64_t cases_ = 0;
    std::uint64_t counts_[3] = {}; // by State
};

// A case's parts of the reports, made where it ran. text is the failure line of a failed
// case, the reason of one not run.
std::string junit_testcase(std::string_view group, std::string_view program, std::string_view name,
                           State state, const std::string &text, double seconds);
std::string json_record(CaseId id, const Case &c, const Outcome &run, const std::string &failure);
// A check of what an executable is (group "shape", case "shape.FACT"): no run of its own.
std::string json_shape_record(std::string_view program, std::string_view fact, State state,
                              const std::string &text);
