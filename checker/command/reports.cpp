#include "command/reports.h"

#include "command/options.h"
#include "run/process.h"
#include "run/runner.h"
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
// cut, "kept" and "sha256" of the whole come before the part kept.
std::string json_bytes(std::string_view bytes)
{
    const std::string_view part = bytes.substr(0, kept_length(bytes));
    JsonObject object;
    object.field("bytes", json_number(bytes.size()));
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

void check_report_paths(const std::vector<std::string> &paths)
{
    bool to_standard_output = false;
    for (const std::string &path : paths) {
        if (path == "-") {
            if (to_standard_output)
                throw UsageError("only one report can go to standard output (-)");
            to_standard_output = true;
            continue;
        }
        struct stat info {};
        if (stat(path.c_str(), &info) != 0)
            continue; // made when the report is written; what keeps it from that is told then
        if (S_ISSOCK(info.st_mode))
            throw UsageError("cannot write a report to " + escaped(path) + ": it is a socket");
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

JunitReport::JunitReport(const std::string &path, RunFacts facts) : file_(path), facts_(std::move(facts)) {}

void JunitReport::add(std::string_view group, State state, std::string_view testcase)
{
    if (groups_.empty() || groups_.back().name != group)
        groups_.push_back({std::string(group), file_.scratch()});
    Group &g = groups_.back();
    file_.write(g.testcases.get(), testcase);
    ++g.tests;
    g.failures += state == State::Failed ? 1 : 0;
    g.skipped += state == State::NotRun ? 1 : 0;
}

void JunitReport::finish()
{
    const auto counts = [](std::uint64_t tests, std::uint64_t failures, std::uint64_t skipped) {
        return " tests=\"" + std::to_string(tests) + "\" failures=\"" + std::to_string(failures) +
               "\" skipped=\"" + std::to_string(skipped) + "\">\n";
    };
    std::uint64_t tests = 0;
    std::uint64_t failures = 0;
    std::uint64_t skipped = 0;
    for (const Group &g : groups_) {
        tests += g.tests;
        failures += g.failures;
        skipped += g.skipped;
    }
    file_.write(R"(<?xml version="1.0" encoding="UTF-8"?>)"
                "\n"
                R"(<testsuites name="tiny-suite-check")" +
                counts(tests, failures, skipped));
    for (Group &g : groups_) {
        file_.write(R"(  <testsuite name=")" + xml_text(g.name) + "\"" +
                    counts(g.tests, g.failures, g.skipped) + "    <properties>\n");
        file_.write(R"(      <property name="programs" value=")" + xml_text(escaped(facts_.programs)) +
                    "\"/>\n");
        if (g.name == "random")
            file_.write(R"(      <property name="seed" value=")" + std::to_string(facts_.seed) + "\"/>\n");
        file_.write("    </properties>\n");
        file_.append(g.testcases.get());
        g.testcases.reset();
        file_.write("  </testsuite>\n");
    }
    file_.write("</testsuites>\n");
    file_.commit();
}

JsonReport::JsonReport(const std::string &path, const RunFacts &facts) : file_(path)
{
    lines_.member("checker", json_string("tiny-suite-check " SUITE_VERSION)).member("format", "2");
    lines_.member("programs", json_bytes(facts.programs)).member("seed", json_number(facts.seed));
    lines_.member("random_cases", json_number(facts.random_cases));
    lines_.member("kept_at_most", json_number(report_kept_at_most)).array_start("cases");
    file_.write(lines_.take());
}

void JsonReport::add(State state, std::string_view record)
{
    file_.write(lines_.item(record).take());
    ++cases_;
    ++counts_[static_cast<int>(state)];
}

void JsonReport::finish(double seconds)
{
    JsonObject totals;
    totals.field("cases", json_number(cases_));
    for (const State state : {State::Passed, State::Failed, State::NotRun})
        totals.field(state_name(state), json_number(counts_[static_cast<int>(state)]));
    totals.field("seconds", seconds_text(seconds));
    file_.write(lines_.array_end().member("totals", totals.text()).end().take());
    file_.commit();
}

std::string junit_testcase(std::string_view group, std::string_view program, std::string_view name,
                           State state, const std::string &text, double seconds)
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
    testcase += state == State::Failed ? "\">\n      <failure message=\"" : "\">\n      <skipped message=\"";
    testcase += xml_text(text);
    testcase += "\"/>\n    </testcase>\n";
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

std::string json_record(CaseId id, const Case &c, const Outcome &run, const std::string &failure)
{
    JsonObject record = record_start(c.program, c.name, group_of(id),
                                     failure.empty() ? State::Passed : State::Failed, failure);
    record.field("stdin", json_string(kind_of(c.in).json_name));
    if (kind_of(c.in).holds_input)
        record.field("input", json_bytes(c.input));
    record.field("stdout", json_string(kind_of(c.out).json_name));
    JsonObject expected;
    expected.field("status", json_number(c.status)).field("output", json_bytes(c.expected_out));
    expected.field("taken", json_number_or_null(c.taken));
    JsonObject got;
    got.field("status", json_number_or_null(run.status)).field("signal", json_number(run.signal));
    got.field("output", json_bytes(run.out)).field("error", json_bytes(run.err));
    got.field("taken", json_number_or_null(c.taken < 0 ? -1 : run.taken));
    JsonObject measured;
    measured.field("wall_seconds", seconds_text(run.seconds))
        .field("cpu_seconds", seconds_text(run.cpu_seconds));
    measured.field("peak_memory_bytes", json_number_or_null(run.peak_memory_bytes));
    return record.field("expected", expected.text())
        .field("got", got.text())
        .field("measured", measured.text())
        .text();
}

std::string json_shape_record(std::string_view program, std::string_view fact, State state,
                              const std::string &text)
{
    return record_start(program, "shape." + std::string(fact), "shape", state, text).text();
}
