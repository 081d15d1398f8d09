// The JUnit XML and JSON reports. Each is streamed to a temporary file beside its
// target and renamed over it only when complete, so that memory stays bounded and an
// earlier report is either left as it was or replaced whole.
#pragma once

#include "cases/selection.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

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
    long offset(); // where the next write goes
    // Writes over bytes written earlier at offset.
    void patch(long offset, std::string_view bytes);
    // Puts the complete report in place of the target.
    void commit();

  private:
    [[noreturn]] void fail() const;

    std::string path_;
    std::string temporary_;
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file_{nullptr, std::fclose};
};

// What the reports say of the run as a whole.
struct RunFacts {
    std::string programs;
    std::uint64_t seed;
    std::uint64_t random_cases;
    std::uint64_t table_count; // chosen cases of each group
    std::uint64_t random_count;
};

// testsuites > one testsuite per group > testcase.
class JunitReport {
  public:
    JunitReport(const std::string &path, const RunFacts &facts);
    // Cases come in order, each group's together.
    void add(CaseId id, bool passed, const std::string &testcase);
    void finish();

  private:
    void open_group(const char *group, std::uint64_t tests);
    void close_group();

    ReportFile file_;
    RunFacts facts_;
    std::string group_;
    long group_counts_ = -1; // where the open group's failures are written when it closes
    long total_counts_ = -1;
    std::uint64_t group_failures_ = 0;
    std::uint64_t failures_ = 0;
};

// One document: the run's facts, an array of one record per case, the totals.
class JsonReport {
  public:
    JsonReport(const std::string &path, const RunFacts &facts);
    void add(bool passed, const std::string &record);
    void finish(double seconds);

  private:
    ReportFile file_;
    std::uint64_t cases_ = 0;
    std::uint64_t failed_ = 0;
};

// A case's parts of the reports, made where it ran.
std::string junit_testcase(CaseId id, const Case &c, const std::string &failure, double seconds);
std::string json_record(CaseId id, const Case &c, const Outcome &run, const std::string &failure,
                        double seconds);
