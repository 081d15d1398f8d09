/*
 * Opens the programs and the launcher once and records their identity, resolved path and
 * permissions, so that later steps can work from the descriptors rather than the paths. For a
 * sandboxed run with a launcher it also gathers the paths that the launcher's arguments and a few
 * environment variables name, keeping a list in which no path lies inside another. When the
 * checker runs as root, permissions are judged by the "others" mode bits, since root's own access
 * says nothing about what the sandbox's user can reach.
 */
#include "run/pinned.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

// What the launcher may be told through the environment that names files it reads.
constexpr std::array path_variables = {"LD_LIBRARY_PATH", "LD_PRELOAD", "QEMU_LD_PREFIX", "VALGRIND_LIB"};

bool within(const std::string &path, const std::string &folder)
{
    // The added slash keeps /usrlocal from counting as inside /usr. The folder must therefore come
    // without a trailing slash.
    return path == folder || path.starts_with(folder + "/");
}

// The folders the sandbox shows anyway, read-only.
bool shown_anyway(const std::string &path)
{
    return within(path, "/usr") || within(path, "/bin") || within(path, "/sbin") ||
           path.starts_with("/lib") || within(path, "/proc") || within(path, "/dev");
}

// Asks the kernel which path the open descriptor has, so the answer concerns the file actually
// opened even if the given path has since been changed.
std::string resolved(int fd, const std::string &given)
{
    std::string path(PATH_MAX, '\0');
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size());
    // readlink cuts a long path without an error, so a completely filled buffer is refused as
    // possibly truncated.
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size())
        harness_fault("cannot resolve " + given);
    path.resize(static_cast<std::size_t>(n));
    return path;
}

PinnedFile pin_file(const std::string &name, const std::string &given)
{
    PinnedFile file;
    file.name = name;
    file.given = given;
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the regular-file check
    // below then rejects it.
    file.fd = Fd(open(given.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    file.readable = file.fd.is_open();
    // One that may be run but not read is still shown where it is.
    if (!file.readable && errno == EACCES)
        file.fd = Fd(open(given.c_str(), O_PATH | O_CLOEXEC));
    if (!file.fd.is_open())
        harness_fault("cannot open " + given);
    if (fstat(file.fd.get(), &file.info) != 0)
        harness_fault("cannot look at " + given);
    if (!S_ISREG(file.info.st_mode))
        throw HarnessError(given + " is not a regular file");
    file.real = resolved(file.fd.get(), given);
    constexpr mode_t others = S_IROTH | S_IXOTH;
    // For another user both read and execute for others are needed: mode 0755 passes, 0750 and
    // 0711 do not.
    file.runs_in_place = !sandbox_user_is_other() || (file.info.st_mode & others) == others;
    return file;
}

// A path named by one of the launcher's words or the environment, as an absolute path
// that is there, or empty.
std::string path_named(const std::string &word)
{
    std::string path = word;
    // Takes the value from words such as "--suppressions=/a/b", giving "/a/b". A word that already
    // starts with a slash is kept whole, even with an equals sign in it.
    if (const std::size_t equals = word.find('='); !word.starts_with("/") && equals != std::string::npos)
        path = word.substr(equals + 1);
    if (!path.starts_with("/"))
        return "";
    struct stat info {};
    // lstat does not follow a final link, so a dangling link counts as there and is only refused
    // later, when add_shown resolves it.
    if (lstat(path.c_str(), &info) != 0)
        return "";
    // Tidies the text without resolving links: "/opt/x/../y/" becomes "/opt/y". The trailing slash
    // has to go because within compares against folders without one.
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.ends_with("/"))
        normal.pop_back();
    return normal;
}

void add_shown(PinnedRun &run, const std::string &word)
{
    const std::string at = path_named(word);
    if (at.empty() || shown_anyway(at))
        return;
    if (at == "/" || within(at, "/tiny-suite"))
        throw HarnessError("cannot show " + at + " to the programs: the sandbox's own files are there");
    // One within another is shown already; one holding others shows them.
    if (std::any_of(run.shown.begin(), run.shown.end(), [&](const ShownPath &p) { return within(at, p.at); }))
        return;
    // Keeps the list free of nested paths: with /opt/a/lib listed, adding /opt/a replaces it, and
    // adding /opt/a/lib again returns above.
    std::erase_if(run.shown, [&](const ShownPath &p) { return within(p.at, at); });
    char real[PATH_MAX];
    if (realpath(at.c_str(), real) == nullptr)
        harness_fault("cannot resolve " + at);
    if (sandbox_user_is_other()) {
        struct stat info {};
        if (stat(real, &info) != 0)
            harness_fault("cannot look at " + at);
        // A folder must be both listable and enterable by others, while a file need only be
        // readable.
        const mode_t needed = S_ISDIR(info.st_mode) ? S_IROTH | S_IXOTH : S_IROTH;
        if ((info.st_mode & needed) != needed)
            throw HarnessError("cannot show " + at + " to the programs: their user may not read it");
    }
    run.shown.push_back({at, real});
}

// The folder, links resolved, where the sandbox's user may enter it and list it once it is
// bound; else empty.
std::string enterable_folder(const std::string &folder)
{
    char real[PATH_MAX];
    struct stat info {};
    constexpr mode_t enter = S_IROTH | S_IXOTH;
    if (folder.empty() || realpath(folder.c_str(), real) == nullptr || stat(real, &info) != 0 ||
        (sandbox_user_is_other() && (info.st_mode & enter) != enter))
        return "";
    return real;
}

} // namespace

// Device and inode together identify a file. Its inode number cannot be reused while fd holds the
// pinned file open, so a replacement at the same path compares as different.
bool PinnedFile::same_as(int other) const
{
    struct stat now {};
    return fstat(other, &now) == 0 && now.st_dev == info.st_dev && now.st_ino == info.st_ino;
}

// The pointer is into programs and holds only while that vector is left unchanged; null when no
// program has the name.
const PinnedFile *PinnedRun::program(const std::string &name) const
{
    const auto found = std::find_if(programs.begin(), programs.end(),
                                    [&](const PinnedFile &file) { return file.name == name; });
    return found == programs.end() ? nullptr : &*found;
}

bool sandbox_user_is_other()
{
    return geteuid() == 0;
}

PinnedRun pin_run(const std::string &programs_folder, const std::vector<std::string> &programs,
                  const std::vector<std::string> &launcher, const std::string &launcher_file, bool sandbox)
{
    PinnedRun run;
    bool all_files = true;
    for (const std::string &program : programs) {
        run.programs.push_back(pin_file(program, std::string(programs_folder).append("/").append(program)));
        struct stat entry {};
        // lstat sees a link as a link, so one linked program is enough to leave programs_folder
        // empty.
        all_files =
            all_files && lstat(run.programs.back().given.c_str(), &entry) == 0 && S_ISREG(entry.st_mode);
    }
    if (all_files)
        run.programs_folder = enterable_folder(programs_folder);
    // Shown paths matter only to a launcher inside a sandbox; otherwise the pinned programs are
    // the whole result.
    if (launcher.empty() || !sandbox)
        return run;
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole string becomes the
    // name.
    PinnedFile file = pin_file(launcher_file.substr(launcher_file.rfind('/') + 1), launcher_file);
    if (!within(file.real, "/usr")) {
        run.has_launcher = true;
        run.launcher_folder = enterable_folder(file.real.substr(0, file.real.rfind('/')));
        // Moved last, because the folder above is still read from file.real.
        run.launcher = std::move(file);
    }
    // Word 0 is the launcher itself, pinned above.
    for (std::size_t word = 1; word < launcher.size(); ++word)
        add_shown(run, launcher[word]);
    for (const char *variable : path_variables) {
        const char *value = std::getenv(variable);
        for (std::string rest = value != nullptr ? value : ""; !rest.empty();) {
            // Splits at colons and spaces alike, both of which LD_PRELOAD allows. "/a:/b c" gives
            // "/a", "/b" and "c"; the last, like an empty piece, is dropped by path_named as not
            // absolute.
            const std::size_t end = rest.find_first_of(": ");
            add_shown(run, rest.substr(0, end));
            rest = end == std::string::npos ? "" : rest.substr(end + 1);
        }
    }
    return run;
}
