/*
 * Turns the text of kernel files into values: small_file fetches the text, words_in cuts it into
 * views, and proc_stat and children_of make numbers of the words they need. Failed reads are told
 * through empty or flagged results, not exceptions thrown here. Nothing is kept between calls, so
 * each result is a snapshot that the processes may already have outrun.
 */
#include "run/proc.h"

#include "run/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

std::string small_file(const std::string &path)
{
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd.is_open())
        return text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            return text;
    }
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> words_in(std::string_view text)
{
    std::vector<std::string_view> words;
    for (std::size_t at = text.find_first_not_of(" \t\n"); at != std::string_view::npos;) {
        // The last word may have no blank after it: in "12 7" the search from 3 finds none, and
        // the size, 4, ends it.
        const std::size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
        words.push_back(text.substr(at, end - at));
        at = text.find_first_not_of(" \t\n", end);
    }
    return words;
}

bool write_setting(const std::string &path, std::string_view text)
{
    const Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.is_open())
        return false;
    const ssize_t n = write(fd.get(), text.data(), text.size());
    // A short write sets no errno of its own.
    if (n >= 0 && static_cast<std::size_t>(n) != text.size())
        errno = EIO;
    return n >= 0 && static_cast<std::size_t>(n) == text.size();
}

std::optional<ProcStat> proc_stat(const std::string &process)
{
    const std::string line = small_file("/proc/" + process + "/stat");
    // "pid (name) state ppid pgrp ...": the name may hold anything but ends at the last ')'.
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size())
        return std::nullopt;
    // From field 3, the state, on: 5 is the group, 20 the threads, 24 the resident pages.
    const std::vector<std::string_view> fields = words_in(std::string_view(line).substr(name_end + 2));
    // Fields 3 to 24 make 22 words.
    if (fields.size() < 22)
        return std::nullopt;
    // Field 5 is at index 2; the copy gives strtol its terminating null.
    const auto field = [&fields](std::size_t number) { return std::string(fields[number - 3]); };
    ProcStat stat;
    stat.state = fields[0].front();
    stat.group = static_cast<pid_t>(std::strtol(field(5).c_str(), nullptr, 10));
    stat.threads = std::strtol(field(20).c_str(), nullptr, 10);
    stat.resident_pages = std::strtoll(field(24).c_str(), nullptr, 10);
    return stat;
}

std::vector<pid_t> children_of(const std::string &process, bool &listed)
{
    const std::string tasks = "/proc/" + process + "/task";
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(tasks.c_str()), closedir);
    std::vector<pid_t> children;
    listed = static_cast<bool>(dir);
    if (!dir)
        return children;
    // readdir returns null both at the end and on failure, so errno tells them apart. A thread's
    // list that fails to open also leaves it set: listed is then false, though children keeps
    // those found.
    errno = 0;
    while (const dirent *task = readdir(dir.get())) {
        if (task->d_name[0] == '.')
            continue;
        const std::string list = small_file(tasks + "/" + task->d_name + "/children");
        for (const std::string_view child : words_in(list))
            children.push_back(static_cast<pid_t>(std::strtol(std::string(child).c_str(), nullptr, 10)));
    }
    listed = errno == 0;
    return children;
}
