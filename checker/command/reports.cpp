#include "command/reports.h"

#include "command/text.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Room left for counts written in when they are known: padding inside a tag is blanks.
constexpr std::size_t counts_width = 32;

std::string padded(std::string text)
{
    text.resize(std::max(text.size(), counts_width), ' ');
    return text;
}

std::string failures_attribute(std::uint64_t failures)
{
    return padded("failures=\"" + std::to_string(failures) + "\"");
}

std::string seconds_text(double seconds)
{
    char text[32];
    const auto [end, error] =
        std::to_chars(std::begin(text), std::end(text), seconds, std::chars_format::fixed, 6);
    return error == std::errc{} ? std::string(std::begin(text), end) : "0";
}

mode_t file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::string json_number_or_null(long value)
{
    return value < 0 ? "null" : std::to_string(value);
}

constexpr std::size_t json_shown = 200; // bytes of each input and output given in a record

// A JSON object on one line, its fields in the order given; values are JSON already.
class JsonObject {
  public:
    JsonObject &field(std::string_view name, std::string_view value)
    {
        text_ += text_.empty() ? "{\"" : ", \"";
        text_ += name;
        text_ += "\": ";
        text_ += value;
        return *this;
    }
    [[nodiscard]] std::string text() const
    {
        return text_.empty() ? "{}" : text_ + "}";
    }

  private:
    std::string text_;
};

} // namespace

ReportFile::ReportFile(std::string path) : path_(std::move(path))
{
    const std::size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    struct stat info {};
    if (stat(path_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        fail();
    }
    temporary_ = folder + "/." + name + ".XXXXXX";
    const int fd = mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd < 0) {
        temporary_.clear();
        fail();
    }
    file_.reset(fdopen(fd, "w"));
    if (!file_) {
        (void)close(fd); // never written to
        fail();
    }
    if (fchmod(fd, file_mode()) != 0)
        fail();
}

ReportFile::~ReportFile()
{
    // A report not committed is dropped: whatever went wrong is told already.
    file_.reset();
    if (!temporary_.empty())
        (void)unlink(temporary_.c_str());
}

void ReportFile::fail() const
{
    harness_fault("cannot write " + escaped(path_));
}

void ReportFile::write(std::string_view bytes)
{
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size())
        fail();
}

long ReportFile::offset()
{
    const long at = std::ftell(file_.get());
    if (at < 0)
        fail();
    return at;
}

void ReportFile::patch(long offset, std::string_view bytes)
{
    if (std::fflush(file_.get()) != 0 ||
        pwrite(fileno(file_.get()), bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()))
        fail();
}

void ReportFile::commit()
{
    if (std::fclose(file_.release()) != 0 || rename(temporary_.c_str(), path_.c_str()) != 0)
        fail();
    temporary_.clear();
}

namespace {

// Writes the start of the report up to the total of failures; returns where that goes.
long junit_start(ReportFile &file, std::uint64_t tests)
{
    file.write(R"(<?xml version="1.0" encoding="UTF-8"?>)"
               "\n"
               R"(<testsuites name="tiny-suite-check" tests=")" +
               std::to_string(tests) + "\" ");
    const long at = file.offset();
    file.write(failures_attribute(0) + ">\n");
    return at;
}

} // namespace

JunitReport::JunitReport(const std::string &path, const RunFacts &facts)
    : file_(path), facts_(facts), total_counts_(junit_start(file_, facts.table_count + facts.random_count))
{
}

void JunitReport::open_group(const char *group, std::uint64_t tests)
{
    group_ = group;
    group_failures_ = 0;
    file_.write(R"(  <testsuite name=")" + group_ + R"(" tests=")" + std::to_string(tests) + "\" ");
    group_counts_ = file_.offset();
    file_.write(failures_attribute(0) + ">\n    <properties>\n");
    file_.write(R"(      <property name="programs" value=")" + xml_text(escaped(facts_.programs)) + "\"/>\n");
    if (group_ == "random")
        file_.write(R"(      <property name="seed" value=")" + std::to_string(facts_.seed) + "\"/>\n");
    file_.write("    </properties>\n");
}

void JunitReport::close_group()
{
    if (group_.empty())
        return;
    file_.write("  </testsuite>\n");
    file_.patch(group_counts_, failures_attribute(group_failures_));
    group_.clear();
}

void JunitReport::add(CaseId id, bool passed, const std::string &testcase)
{
    if (group_ != group_of(id)) {
        close_group();
        open_group(group_of(id), id.random ? facts_.random_count : facts_.table_count);
    }
    file_.write(testcase);
    if (!passed) {
        ++group_failures_;
        ++failures_;
    }
}

void JunitReport::finish()
{
    close_group();
    file_.write("</testsuites>\n");
    file_.patch(total_counts_, failures_attribute(failures_));
    file_.commit();
}

JsonReport::JsonReport(const std::string &path, const RunFacts &facts) : file_(path)
{
    file_.write("{\n  \"checker\": \"tiny-suite-check " SUITE_VERSION "\",\n  \"programs\": " +
                json_text(escaped(facts.programs)) + ",\n  \"seed\": " + std::to_string(facts.seed) +
                ",\n  \"random_cases\": " + std::to_string(facts.random_cases) + ",\n  \"cases\": [");
}

void JsonReport::add(bool passed, const std::string &record)
{
    file_.write((cases_ == 0 ? "\n    " : ",\n    ") + record);
    ++cases_;
    failed_ += passed ? 0 : 1;
}

void JsonReport::finish(double seconds)
{
    file_.write(
        std::string(cases_ == 0 ? "" : "\n  ") + "],\n  \"totals\": {\"cases\": " + std::to_string(cases_) +
        ", \"passed\": " + std::to_string(cases_ - failed_) + ", \"failed\": " + std::to_string(failed_) +
        ", \"seconds\": " + seconds_text(seconds) + "}\n}\n");
    file_.commit();
}

std::string junit_testcase(CaseId id, const Case &c, const std::string &failure, double seconds)
{
    // Appended piece by piece: g++ 12 at -O3 takes "literal" + a temporary for an overlapping copy.
    std::string text = R"(    <testcase classname=")";
    text += group_of(id);
    text += '.';
    text += xml_text(c.program);
    text += R"(" name=")";
    text += xml_text(c.name);
    text += R"(" time=")";
    text += seconds_text(seconds);
    if (failure.empty())
        return text + "\"/>\n";
    text += "\">\n      <failure message=\"";
    text += xml_text(failure);
    text += "\"/>\n    </testcase>\n";
    return text;
}

std::string json_record(CaseId id, const Case &c, const Outcome &run, const std::string &failure,
                        double seconds)
{
    const auto shown_json = [](const std::string &bytes) {
        return json_text(escaped(bytes, false, json_shown));
    };
    JsonObject record;
    record.field("program", json_text(c.program)).field("case", json_text(c.name));
    record.field("group", json_text(group_of(id))).field("stdin", json_text(kind_of(c.in).json_name));
    if (kind_of(c.in).holds_input)
        record.field("input", shown_json(c.input)).field("input_bytes", std::to_string(c.input.size()));
    record.field("stdout", json_text(kind_of(c.out).json_name));
    JsonObject expected;
    expected.field("status", std::to_string(c.status)).field("output", shown_json(c.expected_out));
    expected.field("taken", json_number_or_null(c.taken));
    JsonObject got;
    got.field("status", json_number_or_null(run.status)).field("signal", std::to_string(run.signal));
    got.field("output", shown_json(run.out)).field("output_bytes", std::to_string(run.out.size()));
    got.field("taken", json_number_or_null(c.taken < 0 ? -1 : run.taken));
    got.field("error_bytes", std::to_string(run.err.size()));
    record.field("expected", expected.text()).field("got", got.text());
    record.field("passed", failure.empty() ? "true" : "false");
    if (!failure.empty())
        record.field("failure", json_text(failure));
    return record.field("seconds", seconds_text(seconds)).text();
}
