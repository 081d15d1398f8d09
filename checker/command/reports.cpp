#include "command/reports.h"

#include "command/options.h"
#include "run/process.h"
#include "run/runner.h"
#include "run/signals.h"
#include "text/json.h"
#include "text/text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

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

// Hands all of from, from its start, to take a chunk at a time; false where it cannot be read.
template <typename Take>
bool read_whole(std::FILE *from, Take take)
{
    if (std::fflush(from) != 0 || std::fseek(from, 0, SEEK_SET) != 0)
        return false;
    char buffer[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, from)) > 0)
        take(std::string_view(buffer, n));
    return std::ferror(from) == 0;
}

// Where a byte string's kept part ends: all of it, or report_kept_at_most bytes, less
// the start of a UTF-8 character that would be cut.
std::size_t kept_length(std::string_view bytes)
{
    const std::size_t end = report_kept_at_most;
    if (bytes.size() <= end)
        return bytes.size();
    const auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    // bytes[end] is the first byte left out: back over continuation bytes to its character.
    std::size_t start = end;
    while (end - start < 3 && (byte(start) & 0xc0U) == 0x80U)
        --start;
    return start < end && byte(start) >= 0xc0U ? start : end;
}

// Any bytes, exactly: {"bytes": N, "text": "..."} where they are UTF-8, "base64" where not;
// cut, "kept" and "sha256" of the whole come before the part kept. Not whole, a string
// past passing_kept_at_most is told by its length and digest alone.
std::string json_bytes(std::string_view bytes, bool whole = true)
{
    JsonObject object;
    object.field("bytes", json_number(bytes.size()));
    if (!whole && bytes.size() > passing_kept_at_most)
        return object.field("sha256", json_string(sha256_hex(bytes))).text();
    const std::string_view part = bytes.substr(0, kept_length(bytes));
    if (part.size() < bytes.size())
        object.field("kept", json_number(part.size())).field("sha256", json_string(sha256_hex(bytes)));
    if (valid_utf8(part))
        object.field("text", json_string(part));
    else
        object.field("base64", json_string(base64(part)));
    return object.text();
}

// The random part of a temporary file's name: mkostemp's six letters and digits, after a
// mark of the checker's own, so that no name of the user's (".r.json.backup") is taken
// for one.
constexpr std::size_t random_part = 6;
constexpr std::string_view temporary_mark = ".tiny-suite-";

std::string temporary_name(const std::string &folder, const std::string &name)
{
    return (folder + "/.").append(name).append(temporary_mark).append(random_part, 'X');
}

// The report name of ".NAME.tiny-suite-XXXXXX", the temporary files' form; empty for any
// other name.
std::string_view report_name_of(std::string_view entry)
{
    const auto letter_or_digit = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    const std::size_t tail = temporary_mark.size() + random_part;
    if (entry.size() < tail + 2 || entry.front() != '.' ||
        entry.substr(entry.size() - tail, temporary_mark.size()) != temporary_mark ||
        !std::all_of(entry.end() - random_part, entry.end(), letter_or_digit))
        return {};
    return entry.substr(1, entry.size() - tail - 1);
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A temporary file's lock: a record lock on the whole file, this process's alone. flock's
// belongs to the open file, which the workers forked after it share: a killed checker's
// file stayed locked until its last worker had ended, and a run just after it left the file.
// Read for the sweep (its descriptor reads), write for the maker.
bool lock_whole(int fd, short type)
{
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &whole) == 0;
}

bool held_elsewhere(int error)
{
    return error == EAGAIN || error == EACCES;
}

// The names of the temporary files' form in folder for the report name. The folder is read
// once a run: --keep-inputs writes many files into one.
std::vector<std::string> temporaries_in(const std::string &folder, const std::string &name)
{
    static std::map<std::string, std::map<std::string, std::vector<std::string>, std::less<>>> by_folder;
    const auto [found, first] = by_folder.try_emplace(folder);
    if (first) {
        const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.c_str()), closedir);
        // A folder that cannot be read holds nothing to sweep; writing the report there is told of.
        while (dir != nullptr)
            if (const dirent *entry = readdir(dir.get()); entry == nullptr)
                break;
            else if (const std::string_view of = report_name_of(entry->d_name); !of.empty())
                found->second[std::string(of)].emplace_back(entry->d_name);
    }
    return std::exchange(found->second[name], {});
}

// Removes what killed runs left of the report name's temporary files in folder: regular
// files of this user's that no live run holds locked. Anything else, or what cannot be
// removed, is left as it is: it is no fault of this run's.
void sweep_left(const std::string &folder, const std::string &name)
{
    for (const std::string &entry : temporaries_in(folder, name)) {
        const std::string path = (folder + "/").append(entry);
        struct stat named {};
        struct stat opened {};
        if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != geteuid())
            continue;
        const Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.is_open() || fstat(fd.get(), &opened) != 0 || !same_file(named, opened) ||
            !lock_whole(fd.get(), F_RDLCK))
            continue;
        // Removed under the lock, and only while the name is still the file locked: its
        // maker checks the name once it holds the lock.
        if (lstat(path.c_str(), &named) == 0 && same_file(named, opened))
            (void)unlink(path.c_str());
    }
}

} // namespace

const char *state_name(State state)
{
    switch (state) {
    case State::Passed:
        return "passed";
    case State::Failed:
        return "failed";
    case State::NotRun:
        break;
    }
    return "not_run";
}

namespace {

std::string file_identity(const struct stat &info)
{
    return std::to_string(info.st_dev).append(":").append(std::to_string(info.st_ino));
}

// What a report's path names: its device and inode where it exists (standard output's for
// "-"), else its folder resolved and its name. Throws UsageError for a socket.
std::string report_identity(const std::string &path)
{
    struct stat info {};
    if (path == "-")
        return fstat(STDOUT_FILENO, &info) == 0 ? file_identity(info) : "";
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISSOCK(info.st_mode))
            throw UsageError("cannot write a report to " + escaped(path) + ": it is a socket");
        return file_identity(info);
    }
    // Made when the report is written; what keeps it from that is told then.
    const std::size_t slash = path.rfind('/');
    const std::string given = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    char *real = realpath(given.c_str(), nullptr);
    std::string identity = "path ";
    identity.append(real != nullptr ? real : given.c_str());
    std::free(real); // NOLINT(cppcoreguidelines-no-malloc): realpath's own
    return identity.append("/").append(slash == std::string::npos ? path : path.substr(slash + 1));
}

} // namespace

void check_report_paths(const std::vector<std::pair<std::string, std::string>> &reports)
{
    bool to_standard_output = false;
    std::vector<std::pair<std::string, std::string>> named; // each option and what its path names
    for (const auto &[option, path] : reports) {
        if (path == "-" && std::exchange(to_standard_output, true))
            throw UsageError("only one report can go to standard output (-)");
        const std::string identity = report_identity(path);
        for (const auto &[other, seen] : named)
            if (!identity.empty() && seen == identity)
                throw UsageError(std::string(other).append(" and ").append(option).append(
                    " name the same file: one report would replace the other"));
        named.emplace_back(option, identity);
    }
}

ReportFile::ReportFile(std::string path) : path_(std::move(path))
{
    struct stat link {};
    struct stat info {};
    if (path_ == "-") {
        target_ = Target::standard_output;
    } else if (lstat(path_.c_str(), &link) == 0 && !S_ISREG(link.st_mode)) {
        if (stat(path_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            fail();
        }
        // A device, a FIFO or a link is opened only once the report is whole, and never
        // replaced: the name may be the system's (/dev/null, /dev/stdout).
        target_ = Target::written_through;
    }
    if (target_ == Target::replaced) {
        const std::size_t slash = path_.rfind('/');
        folder_ = slash == std::string::npos ? "." : path_.substr(0, slash == 0 ? 1 : slash);
        name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    } else {
        const char *tmpdir = std::getenv("TMPDIR");
        folder_ = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
        name_ = "tiny-suite-report";
    }
    sweep_left(folder_, name_);
    const int fd = unnamed_file(named_);
    file_.reset(fdopen(fd, "w+"));
    if (!file_) {
        (void)close(fd); // never written to
        fail();
    }
    if (target_ == Target::replaced && fchmod(fd, file_mode()) != 0)
        fail();
}

ReportFile::~ReportFile()
{
    // A report not committed is dropped: whatever went wrong is told already. The name goes
    // while the lock is held, so that it is never a sweep's.
    if (!named_.empty())
        (void)unlink(named_.c_str());
    file_.reset();
}

int ReportFile::unnamed_file(std::string &named) const
{
    // For the tests: the named files of a file system without unnamed ones.
    const char *named_only = std::getenv("TINY_SUITE_CHECK_TEST_NO_TMPFILE");
    if (named_only == nullptr || std::strcmp(named_only, "1") != 0) {
        Fd fd(open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        // Locked as the named ones are: commit gives it a temporary name before the report's.
        if (fd.is_open() && !lock_whole(fd.get(), F_WRLCK))
            fail();
        if (fd.is_open())
            return fd.release();
        if (errno != EOPNOTSUPP && errno != EISDIR)
            fail();
    }
    // No unnamed files here: a named one, removed again however the checker ends but a kill,
    // and locked for as long as it lives, so that a later run sweeps it only once it is left.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        named = temporary_name(folder_, name_);
        Fd made(mkostemp(named.data(), O_CLOEXEC));
        const auto give_up = [this, &named](bool made_here) {
            const int error = errno;
            if (made_here)
                (void)unlink(named.c_str()); // the fault told is the first
            named.clear();
            errno = error;
            fail();
        };
        if (!made.is_open())
            give_up(false);
        struct stat opened {};
        struct stat now {};
        if (fstat(made.get(), &opened) != 0)
            give_up(true);
        if (lock_whole(made.get(), F_WRLCK)) {
            // A sweep may have locked it first and removed it: then the name is no longer its.
            if (lstat(named.c_str(), &now) == 0 && same_file(now, opened))
                return made.release();
        } else if (!held_elsewhere(errno)) {
            give_up(true);
        }
        // Taken by a sweep, which removes it: another name is made.
    }
    named.clear();
    errno = EEXIST;
    fail();
}

void ReportFile::fail() const
{
    harness_fault("cannot write " + escaped(path_));
}

void ReportFile::write(std::string_view bytes)
{
    write(file_.get(), bytes);
}

void ReportFile::write(std::FILE *scratch, std::string_view bytes) const
{
    if (std::fwrite(bytes.data(), 1, bytes.size(), scratch) != bytes.size())
        fail();
}

File ReportFile::scratch() const
{
    std::string named;
    const int fd = unnamed_file(named);
    File file(fdopen(fd, "w+"), std::fclose);
    if (!file) {
        (void)close(fd); // never written to
        if (!named.empty())
            (void)unlink(named.c_str());
        fail();
    }
    if (!named.empty() && unlink(named.c_str()) != 0)
        fail();
    return file;
}

void ReportFile::append(std::FILE *scratch)
{
    if (!read_whole(scratch, [this](std::string_view chunk) { write(chunk); }) ||
        ftruncate(fileno(scratch), 0) != 0 || std::fseek(scratch, 0, SEEK_SET) != 0)
        fail();
}

void ReportFile::copy_to(int fd)
{
    // A reader that went away, of standard output or of a FIFO, ends the run as SIGPIPE
    // would have: a pipe's reader may stop when it has what it wants (head), and its
    // writer is then no more at fault than any filter whose reader left.
    const auto take = [this, fd](std::string_view chunk) {
        while (!chunk.empty()) {
            const ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EPIPE)
                throw Interrupted{SIGPIPE};
            if (n < 0 && errno != EINTR)
                fail();
            if (n > 0)
                chunk.remove_prefix(static_cast<std::size_t>(n));
        }
    };
    if (!read_whole(file_.get(), take))
        fail();
}

void ReportFile::commit()
{
    if (target_ == Target::standard_output) {
        copy_to(STDOUT_FILENO);
        return;
    }
    if (target_ == Target::written_through) {
        const Fd fd(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode()));
        if (!fd.is_open())
            fail();
        copy_to(fd.get());
        return;
    }
    if (std::fflush(file_.get()) != 0)
        fail();
    if (named_.empty()) {
        // Given a name beside the report first: linkat onto the report's own name would
        // find it there (EEXIST), and rename replaces it whole.
        const std::string fd_path = "/proc/self/fd/" + std::to_string(fileno(file_.get()));
        for (unsigned attempt = 0; named_.empty(); ++attempt) {
            std::string name = temporary_name(folder_, name_);
            const Fd made(mkostemp(name.data(), O_CLOEXEC)); // a name no one else holds
            // A sweep may have taken the empty file first.
            if (!made.is_open() || (unlink(name.c_str()) != 0 && errno != ENOENT))
                fail();
            if (linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                named_ = name;
            else if (errno != EEXIST || attempt == 100)
                fail();
        }
    }
    // Locked until it has the report's name: a sweep would take a temporary name unlocked
    // for one a killed run left.
    const Fd lock(dup(fileno(file_.get())));
    if (!lock.is_open())
        fail();
    if (std::fclose(file_.release()) != 0 || rename(named_.c_str(), path_.c_str()) != 0)
        fail();
    named_.clear();
}

namespace {

// The timestamp as the common JUnit schema has it: no zone (the run's is UTC).
std::string zoneless(const std::string &started)
{
    return started.substr(0, started.find('Z'));
}

std::string words_value(const std::vector<std::string> &words)
{
    return words.empty() ? "" : shell_words(words);
}

} // namespace

JunitReport::JunitReport(const std::string &path, RunFacts facts) : file_(path), facts_(std::move(facts)) {}

void JunitReport::add(std::string_view group, State state, std::string_view testcase, double seconds)
{
    if (groups_.empty() || groups_.back().name != group)
        groups_.push_back({std::string(group), file_.scratch()});
    Group &g = groups_.back();
    file_.write(g.testcases.get(), testcase);
    ++g.tests;
    g.failures += state == State::Failed ? 1 : 0;
    g.skipped += state == State::NotRun ? 1 : 0;
    g.seconds += seconds;
}

// What every test suite's properties say of the run, escaped for XML.
std::string JunitReport::properties(const RunInfo &info, const RunEnd &end) const
{
    std::string text = "    <properties>\n";
    const auto property = [&text](std::string_view name, const std::string &value) {
        text.append(R"(      <property name=")")
            .append(name)
            .append(R"(" value=")")
            .append(xml_text(escaped(value)))
            .append("\"/>\n");
    };
    property("checker", "tiny-suite-check " SUITE_VERSION);
    property("command", words_value(info.command));
    property("started", info.started);
    property("programs", facts_.programs);
    property("jobs", std::to_string(info.jobs));
    property("isolation", info.isolation_mode + ": " + info.isolation);
    property("timeout_seconds", std::to_string(info.timeout_seconds));
    for (const auto &[option, value] : info.limits)
        property(option, std::to_string(value));
    property("launcher", words_value(info.launcher));
    property("target", info.target);
    for (const RunFile &file : info.files)
        property("file." + file.name,
                 file.path + " " + std::to_string(file.size) + " bytes, sha256 " + file.sha256);
    property("seed", std::to_string(facts_.seed));
    property("random_cases", std::to_string(facts_.random_cases));
    property("only", words_value(info.only));
    if (info.max_failures > 0)
        property("max_failures", std::to_string(info.max_failures));
    if (end.interrupted != 0)
        property("interrupted", signal_name(end.interrupted));
    return text + "    </properties>\n";
}

void JunitReport::finish(const RunInfo &info, const RunEnd &end)
{
    // As the common (Ant) JUnit schema has it: testsuites with no attributes of its own, and
    // each testsuite its package, id, timestamp, host, errors (none: the checker's own
    // faults end the run) and time, properties first and system-out and system-err last.
    const std::string head = properties(info, end);
    file_.write(R"(<?xml version="1.0" encoding="UTF-8"?>)"
                "\n<testsuites>\n");
    std::size_t id = 0;
    for (Group &g : groups_) {
        std::string open = R"(  <testsuite name=")";
        open.append(xml_text(g.name)).append(R"(" package="tiny-suite" id=")").append(std::to_string(id++));
        open.append(R"(" timestamp=")").append(zoneless(info.started));
        open.append(R"(" hostname=")").append(xml_text(escaped(info.host.empty() ? "localhost" : info.host)));
        open.append(R"(" tests=")").append(std::to_string(g.tests));
        open.append(R"(" failures=")").append(std::to_string(g.failures));
        open.append(R"(" errors="0" skipped=")").append(std::to_string(g.skipped));
        open.append(R"(" time=")").append(seconds_text(g.seconds)).append("\">\n");
        file_.write(open + head);
        file_.append(g.testcases.get());
        g.testcases.reset();
        file_.write("    <system-out/>\n    <system-err/>\n  </testsuite>\n");
    }
    file_.write("</testsuites>\n");
    file_.commit();
}

JsonReport::JsonReport(const std::string &path, RunFacts facts) : file_(path), facts_(std::move(facts)) {}

namespace {

std::string json_words(const std::vector<std::string> &words)
{
    std::vector<std::string> items;
    items.reserve(words.size());
    for (const std::string &word : words)
        items.push_back(json_string(word));
    return json_array(items);
}

std::string json_run(const RunInfo &info)
{
    JsonObject run;
    run.field("command", json_words(info.command)).field("started", json_string(info.started));
    run.field("host", json_string(info.host)).field("jobs", json_number(info.jobs));
    JsonObject isolation;
    isolation.field("mode", json_string(info.isolation_mode)).field("means", json_string(info.isolation));
    run.field("isolation", isolation.text());
    JsonObject limits;
    limits.field("timeout_seconds", json_number(info.timeout_seconds));
    for (const auto &[option, value] : info.limits)
        limits.field(option, json_number(value));
    run.field("limits", limits.text());
    run.field("launcher", info.launcher.empty() ? "null" : json_words(info.launcher));
    run.field("launcher_chosen", json_boolean(info.launcher_chosen));
    run.field("target", info.target.empty() ? "null" : json_string(info.target));
    std::vector<std::string> files;
    for (const RunFile &file : info.files) {
        JsonObject object;
        object.field("name", json_string(file.name)).field("path", json_bytes(file.path));
        object.field("size", json_number(file.size)).field("sha256", json_string(file.sha256));
        files.push_back(object.text());
    }
    run.field("files", json_array(files));
    run.field("only", json_words(info.only)).field("shape", json_boolean(info.shape));
    run.field("full_report", json_boolean(info.full_report));
    run.field("max_failures", info.max_failures > 0 ? json_number(info.max_failures) : "null");
    return run.text();
}

} // namespace

void JsonReport::start(const RunInfo &info)
{
    lines_.member("checker", json_string("tiny-suite-check " SUITE_VERSION)).member("format", "3");
    lines_.member("run", json_run(info));
    lines_.member("programs", json_bytes(facts_.programs)).member("seed", json_number(facts_.seed));
    lines_.member("random_cases", json_number(facts_.random_cases));
    lines_.member("kept_at_most", json_number(report_kept_at_most));
    lines_.member("passing_kept_at_most", info.full_report ? "null" : json_number(passing_kept_at_most));
    file_.write(lines_.array_start("cases").take());
    started_ = true;
}

void JsonReport::add(State state, std::string_view record)
{
    file_.write(lines_.item(record).take());
    ++cases_;
    ++counts_[static_cast<int>(state)];
}

void JsonReport::finish(const RunInfo &info, const RunEnd &end)
{
    if (!started_)
        start(info);
    JsonObject totals;
    totals.field("cases", json_number(cases_));
    for (const State state : {State::Passed, State::Failed, State::NotRun})
        totals.field(state_name(state), json_number(counts_[static_cast<int>(state)]));
    totals.field("seconds", seconds_text(end.seconds));
    totals.field("interrupted", end.interrupted != 0 ? json_string(signal_name(end.interrupted)) : "null");
    file_.write(lines_.array_end().member("totals", totals.text()).end().take());
    file_.commit();
}

std::string shell_words(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &word : words) {
        if (!text.empty())
            text += ' ';
        const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view("-_./:,=+@%").find(c) != std::string_view::npos;
        });
        if (plain) {
            text += word;
            continue;
        }
        text += '\'';
        for (const char c : word)
            text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += '\'';
    }
    return text;
}

std::string junit_testcase(std::string_view group, std::string_view program, std::string_view name,
                           State state, const std::string &text, double seconds, const std::string &replay)
{
    // Appended piece by piece: g++ 12 at -O3 takes "literal" + a temporary for an overlapping copy.
    std::string testcase = R"(    <testcase classname=")";
    testcase += xml_text(group);
    testcase += '.';
    testcase += xml_text(program);
    testcase += R"(" name=")";
    testcase += xml_text(name);
    testcase += R"(" time=")";
    testcase += seconds_text(seconds);
    if (state == State::Passed)
        return testcase + "\"/>\n";
    if (state == State::NotRun) {
        testcase += "\">\n      <skipped message=\"";
        testcase += xml_text(text);
        return testcase + "\"/>\n    </testcase>\n";
    }
    testcase += "\">\n      <failure message=\"";
    testcase += xml_text(text);
    testcase += group == "shape" ? R"(" type="shape">)" : R"(" type="behaviour">)";
    if (!replay.empty())
        testcase += xml_text(escaped("replay: " + replay));
    testcase += "</failure>\n    </testcase>\n";
    return testcase;
}

namespace {

// The fields every record opens with, whatever made it.
JsonObject record_start(std::string_view program, std::string_view name, std::string_view group, State state,
                        const std::string &text)
{
    JsonObject record;
    record.field("program", json_string(program)).field("case", json_string(name));
    record.field("group", json_string(group)).field("state", json_string(state_name(state)));
    record.field("passed", json_boolean(state == State::Passed));
    if (state == State::Failed)
        record.field("failure", json_string(text));
    if (state == State::NotRun)
        record.field("reason", json_string(text));
    return record;
}

} // namespace

std::string json_record(CaseId id, const Case &c, const Outcome &run, const std::string &failure,
                        const Replay &replay, bool whole)
{
    const bool passed = failure.empty();
    whole = whole || !passed;
    JsonObject record =
        record_start(c.program, c.name, group_of(id), passed ? State::Passed : State::Failed, failure);
    if (!passed) {
        record.field("replay", json_words(replay.command));
        if (!replay.kept_input.empty())
            record.field("kept_input", json_bytes(replay.kept_input));
    }
    record.field("stdin", json_string(kind_of(c.in).json_name));
    if (kind_of(c.in).holds_input)
        record.field("input", json_bytes(c.input, whole));
    record.field("stdout", json_string(kind_of(c.out).json_name));
    JsonObject expected;
    expected.field("status", json_number(c.status)).field("output", json_bytes(c.expected_out, whole));
    expected.field("taken", json_number_or_null(c.taken));
    JsonObject got;
    got.field("status", json_number_or_null(run.status)).field("signal", json_number(run.signal));
    got.field("output", json_bytes(run.out, whole)).field("error", json_bytes(run.err, whole));
    got.field("taken", json_number_or_null(c.taken < 0 ? -1 : run.taken));
    JsonObject measured;
    measured.field("wall_seconds", seconds_text(run.seconds))
        .field("cpu_seconds", seconds_text(run.cpu_seconds));
    const bool memory = run.memory_by != Outcome::MemoryBy::none;
    measured.field("peak_memory_bytes", memory ? json_number(run.peak_memory_bytes) : "null");
    measured.field("memory_by", !memory                                      ? "null"
                                : run.memory_by == Outcome::MemoryBy::cgroup ? R"("cgroup")"
                                                                             : R"("polling")");
    return record.field("expected", expected.text())
        .field("got", got.text())
        .field("measured", measured.text())
        .text();
}

std::string json_not_run_record(CaseId id, std::string_view program, std::string_view name,
                                const std::string &reason)
{
    return record_start(program, name, group_of(id), State::NotRun, reason).text();
}

std::string json_shape_record(std::string_view program, std::string_view fact, State state,
                              const std::string &text)
{
    return record_start(program, "shape." + std::string(fact), "shape", state, text).text();
}
