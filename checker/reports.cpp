/*
 * Writes a run's results as JUnit XML or as JSON, streaming them to a temporary file that takes
 * the target's name only on commit, so an unfinished run leaves the target path as it was. Each
 * report writes its header on construction, takes one ready-made text per add, and is completed by
 * finish, which must come last. JUnit wants failure counts in opening tags, before they are known,
 * so blank-padded places are written first and overwritten later; JSON puts its totals at the end
 * and needs no patching. The two free functions at the end build the texts that add takes.
 */
#include "reports.h"

#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// The longest 64-bit count has 20 digits, giving 10 + 20 + 1 = 31 characters, so the result is 32
// bytes for any count. A patched count therefore covers its placeholder exactly.
std::string failures_attribute(std::uint64_t failures)
{
    return padded("failures=\"" + std::to_string(failures) + "\"");
}

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

// The umask can be read only by setting it, so it is set to 0 and put back. A umask of 022 gives
// 0644, in place of the 0600 that mkostemp uses.
mode_t file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Indexed by the integer value of Stdin, so the order must follow the enum's; the same goes for
// stdout_kinds and c.out.
const char *const stdin_kinds[] = {"file",      "pipe",   "non-blocking pipe", "terminal",
                                   "/dev/null", "closed", "directory"};
const char *const stdout_kinds[] = {"captured", "closed", "/dev/full"};

std::string json_number_or_null(long value)
{
    return value < 0 ? "null" : std::to_string(value);
}

constexpr std::size_t json_shown = 200; // bytes of each input and output given in a record

} // namespace

ReportFile::ReportFile(std::string path) : path_(std::move(path))
{
    const std::size_t slash = path_.rfind('/');
    // "out/r.xml" gives "out", "/r.xml" gives "/" and "r.xml" gives ".". The temporary shares the
    // target's folder because rename cannot cross file systems.
    const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    struct stat info {};
    // Renaming onto a directory would fail only at commit, after the whole run, so it is refused
    // here. errno is set by hand because fail() reports it.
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
    file_ = fdopen(fd, "w");
    if (file_ == nullptr || fchmod(fd, file_mode()) != 0) {
        if (file_ == nullptr)
            close(fd);
        fail();
    }
}

// After a commit both members are empty and nothing happens. If commit threw, the stream is
// already given up but the temporary's name is still set, so the file is removed.
ReportFile::~ReportFile()
{
    if (file_ != nullptr)
        std::fclose(file_);
    if (!temporary_.empty())
        unlink(temporary_.c_str());
}

// Reads errno, so it must be called before anything else can change it.
void ReportFile::fail()
{
    throw HarnessError("cannot write " + escaped(path_) + ": " + std::strerror(errno));
}

void ReportFile::write(std::string_view bytes)
{
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        fail();
}

long ReportFile::offset()
{
    const long at = std::ftell(file_);
    if (at < 0)
        fail();
    return at;
}

// The flush puts the placeholder in the file first; otherwise it could be written later, over the
// patch. pwrite leaves the file position alone, so later writes still go to the end.
void ReportFile::patch(long offset, std::string_view bytes)
{
    if (std::fflush(file_) != 0 ||
        pwrite(fileno(file_), bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()))
        fail();
}

void ReportFile::commit()
{
    // Given up before closing, so the destructor cannot close it twice. fclose writes out the last
    // buffered bytes, so its result is checked before the rename.
    std::FILE *file = std::exchange(file_, nullptr);
    if (std::fclose(file) != 0 || rename(temporary_.c_str(), path_.c_str()) != 0)
        fail();
    temporary_.clear();
}

JunitReport::JunitReport(const std::string &path, const RunFacts &facts) : file_(path), facts_(facts)
{
    file_.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"tiny-suite-check\" tests=\"" +
                std::to_string(facts.table_count + facts.random_count) + "\" ");
    total_counts_ = file_.offset();
    file_.write(failures_attribute(0) + ">\n");
}

void JunitReport::open_group(const char *group, std::uint64_t tests)
{
    group_ = group;
    group_failures_ = 0;
    file_.write("  <testsuite name=\"" + group_ + "\" tests=\"" + std::to_string(tests) + "\" ");
    group_counts_ = file_.offset();
    file_.write(failures_attribute(0) + ">\n    <properties>\n      <property name=\"programs\" value=\"" +
                xml_text(escaped(facts_.programs)) + "\"/>\n");
    if (group_ == "random")
        file_.write("      <property name=\"seed\" value=\"" + std::to_string(facts_.seed) + "\"/>\n");
    file_.write("    </properties>\n");
}

void JunitReport::close_group()
{
    // An empty name means no group is open, as before the first case or in a run without cases.
    if (group_.empty())
        return;
    file_.write("  </testsuite>\n");
    file_.patch(group_counts_, failures_attribute(group_failures_));
    group_.clear();
}

// Cases of one group must come together: going back to an earlier group would open a second
// testsuite of the same name, again with the full test count from the facts.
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
    // The comma goes before each record but the first, so none trails; without cases the array
    // closes as "[]".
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
    std::string text = std::string("    <testcase classname=\"") + group_of(id) + "." + xml_text(c.program) +
                       "\" name=\"" + xml_text(c.name) + "\" time=\"" + seconds_text(seconds) + "\"";
    if (failure.empty())
        return text + "/>\n";
    return text + ">\n      <failure message=\"" + xml_text(failure) + "\"/>\n    </testcase>\n";
}

std::string json_record(CaseId id, const Case &c, const Outcome &run, const std::string &failure,
                        double seconds)
{
    // For these three kinds the record has no input fields at all, rather than empty ones.
    const bool has_input = c.in != Stdin::DevNull && c.in != Stdin::StdinClosed && c.in != Stdin::Directory;
    std::string text = "{\"program\": " + json_text(c.program) + ", \"case\": " + json_text(c.name) +
                       ", \"group\": \"" + group_of(id) + "\", \"stdin\": \"" +
                       stdin_kinds[static_cast<int>(c.in)] + "\"";
    // The text shown is limited to json_shown, while input_bytes gives the full size; output and
    // output_bytes below work alike.
    if (has_input)
        text += ", \"input\": " + json_text(escaped(c.input, false, json_shown)) +
                ", \"input_bytes\": " + std::to_string(c.input.size());
    text += std::string(", \"stdout\": \"") + stdout_kinds[static_cast<int>(c.out)] + "\"";
    text += ", \"expected\": {\"status\": " + std::to_string(c.status) +
            ", \"output\": " + json_text(escaped(c.expected_out, false, json_shown)) +
            ", \"taken\": " + json_number_or_null(c.taken) + "}";
    // A negative status becomes null. "taken" is null whenever the case expects none: with c.taken
    // -1 and run.taken 5 it is still null.
    text += ", \"got\": {\"status\": " + json_number_or_null(run.status) +
            ", \"signal\": " + std::to_string(run.signal) +
            ", \"output\": " + json_text(escaped(run.out, false, json_shown)) +
            ", \"output_bytes\": " + std::to_string(run.out.size()) +
            ", \"taken\": " + json_number_or_null(c.taken < 0 ? -1 : run.taken) +
            ", \"error_bytes\": " + std::to_string(run.err.size()) + "}";
    text += std::string(", \"passed\": ") + (failure.empty() ? "true" : "false");
    if (!failure.empty())
        text += ", \"failure\": " + json_text(failure);
    return text + ", \"seconds\": " + seconds_text(seconds) + "}";
}
