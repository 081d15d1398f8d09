// The kernel's small files, /proc's and a cgroup's: read whole, one stat line parsed, one
// setting written. Read and written with plain system calls: a sanitizer's checks of
// streams need descriptors of their own, which the checker may be out of.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// The whole of a small file; empty where it cannot be read.
std::string small_file(const std::string &path);

// The words of text, split at blanks and newlines.
std::vector<std::string_view> words_in(std::string_view text);

// Writes text to a kernel setting at path in one write; false (errno set) where it cannot
// be opened or takes less. The caller tells which failures count.
bool write_setting(const std::string &path, std::string_view text);

// What /proc/PID/stat tells of a process.
struct ProcStat {
    char state = '?'; // R, S, D, Z, X, ...
    pid_t group = 0;  // its process group
    long threads = 0;
    long long resident_pages = 0;
};

// The stat line of process (a pid or "self"); nothing where it is gone or the line is short.
std::optional<ProcStat> proc_stat(const std::string &process);

// The children of every thread of a process, as /proc lists them; listed is false where
// the list could not be read (a descendant may be gone by now).
std::vector<pid_t> children_of(const std::string &process, bool &listed);
