#include "run/cgroup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The whole of a small file; empty where it cannot be read.
std::string text_of(const std::string &path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool has_word(const std::string &text, const std::string &word)
{
    std::istringstream words(text);
    for (std::string w; words >> w;)
        if (w == word)
            return true;
    return false;
}

// Where this process's memory cgroup is: its folder and whether it is v2's.
struct Place {
    std::string folder;
    bool v2 = false;
};

// The mount point of the cgroup hierarchy holding controller ("" for cgroup2), where its
// root is the hierarchy's own.
std::string mount_of(const std::string &controller)
{
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // "id parent major:minor root point options - type source super-options"
        std::istringstream fields(line);
        std::string id;
        std::string parent;
        std::string device;
        std::string root;
        std::string point;
        fields >> id >> parent >> device >> root >> point;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || root != "/")
            continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        std::string source;
        std::string options;
        rest >> type >> source >> options;
        if (controller.empty()
                ? type == "cgroup2"
                : type == "cgroup" && ("," + options + ",").find("," + controller + ",") != std::string::npos)
            return point;
    }
    return "";
}

std::optional<Place> memory_place()
{
    std::ifstream groups("/proc/self/cgroup");
    std::string v2_path;
    for (std::string line; std::getline(groups, line);) {
        // "id:controllers:path"
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const std::string path = line.substr(second + 1);
        if (controllers.find(",memory,") != std::string::npos) {
            const std::string point = mount_of("memory");
            if (!point.empty())
                return Place{point + (path == "/" ? "" : path), false};
        }
        if (line.compare(0, 3, "0::") == 0)
            v2_path = path;
    }
    if (v2_path.empty())
        return std::nullopt;
    const std::string point = mount_of("");
    if (point.empty())
        return std::nullopt;
    Place place{point + (v2_path == "/" ? "" : v2_path), true};
    // Its children get the memory controller only where it offers it to them.
    if (!has_word(text_of(place.folder + "/cgroup.subtree_control"), "memory"))
        return std::nullopt;
    return place;
}

// Writes text to a cgroup file; false where it is not there.
bool put(const std::string &path, const std::string &text, bool needed)
{
    const Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.is_open() || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        if (needed)
            harness_fault("cannot set " + path);
        return false;
    }
    return true;
}

Fd open_file(const std::string &path, int flags)
{
    Fd fd(open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.is_open())
        harness_fault("cannot open " + path);
    return fd;
}

// The number after "key " in a file of such lines, read from its start.
long long counter(const Fd &fd, const char *key)
{
    if (!fd.is_open())
        return 0;
    char text[1024];
    const ssize_t n = pread(fd.get(), text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    std::istringstream lines(text);
    for (std::string name; lines >> name;) {
        long long value = 0;
        if (!(lines >> value))
            return 0;
        if (name == key)
            return value;
    }
    return 0;
}

long long number_in(const Fd &fd)
{
    char text[64];
    const ssize_t n = pread(fd.get(), text, sizeof text - 1, 0);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    return std::strtoll(text, nullptr, 10);
}

// Removes a run's folder and its workers' groups; what is still busy stays.
void remove_run(const std::string &folder)
{
    if (DIR *dir = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(dir))
            if (entry->d_type == DT_DIR && entry->d_name[0] != '.')
                (void)rmdir((folder + "/").append(entry->d_name).c_str());
        closedir(dir);
    }
    (void)rmdir(folder.c_str());
}

// A run's folder is locked while its checker lives (pids tell nothing here: a checker may
// be in a pid namespace of its own). Those of earlier runs whose checker is gone (ended by
// SIGKILL) are removed.
void remove_stale(const std::string &folder)
{
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> runs;
    const std::string prefix = "tiny-suite-";
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (entry->d_type == DT_DIR && name.compare(0, prefix.size(), prefix) == 0)
            runs.push_back(folder + "/" += name);
    }
    closedir(dir);
    for (const std::string &path : runs) {
        const Fd run(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (run.is_open() && flock(run.get(), LOCK_EX | LOCK_NB) == 0)
            remove_run(path);
    }
}

} // namespace

void MemoryGroup::start_case()
{
    if (!peak_resets_)
        return;
    // v1 resets its peak on any write; v2 (from Linux 6.12) on a write to this descriptor.
    const char *reset = v2_ ? "reset" : "0";
    if (pwrite(peak_.get(), reset, std::strlen(reset), 0) < 0)
        peak_resets_ = false;
}

MemoryGroup::Use MemoryGroup::end_case()
{
    Use use;
    if (peak_resets_)
        use.peak_bytes = number_in(peak_);
    const long long kills = counter(events_, "oom_kill");
    use.killed = kills > kills_;
    kills_ = kills;
    if (pids_events_.is_open()) {
        const long long refusals = counter(pids_events_, "max");
        use.refused = refusals > refusals_;
        refusals_ = refusals;
    }
    return use;
}

std::unique_ptr<MemoryGroups> MemoryGroups::make(const Limits &limits)
{
    const std::optional<Place> place = memory_place();
    if (!place)
        return nullptr;
    remove_stale(place->folder);
    std::string folder = place->folder + "/tiny-suite-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
        return nullptr; // no right to make one here: memory is polled instead
    const bool pids = place->v2 && has_word(text_of(place->folder + "/cgroup.subtree_control"), "pids");
    std::unique_ptr<MemoryGroups> groups(new MemoryGroups(folder, place->v2, pids, limits));
    groups->lock_ = Fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!groups->lock_.is_open() || flock(groups->lock_.get(), LOCK_EX | LOCK_NB) != 0)
        harness_fault("cannot lock the cgroup " + folder);
    if (place->v2 && !put(folder + "/cgroup.subtree_control", pids ? "+memory +pids" : "+memory", false))
        return nullptr; // removed again by its destructor
    return groups;
}

MemoryGroups::MemoryGroups(std::string folder, bool v2, bool pids, const Limits &limits)
    : folder_(std::move(folder)), v2_(v2), pids_(pids), limits_(limits)
{
}

MemoryGroups::~MemoryGroups()
{
    for (const std::string &group : made_)
        (void)rmdir(group.c_str());
    (void)rmdir(folder_.c_str());
}

MemoryGroup MemoryGroups::group_for(unsigned index)
{
    const std::string group = folder_ + "/w" + std::to_string(index);
    if (mkdir(group.c_str(), 0755) == 0)
        made_.push_back(group);
    else if (errno != EEXIST)
        harness_fault("cannot make the cgroup " + group);
    const std::string bytes = std::to_string(static_cast<long long>(limits_.memory_mib) << 20);
    MemoryGroup made;
    made.v2_ = v2_;
    if (v2_) {
        put(group + "/memory.max", bytes, true);
        put(group + "/memory.swap.max", "0", false);
        put(group + "/memory.oom.group", "1", false); // a case is ended whole
        if (pids_) {
            put(group + "/pids.max", std::to_string(limits_.processes), true);
            made.pids_events_ = open_file(group + "/pids.events", O_RDONLY);
        }
        made.peak_ = open_file(group + "/memory.peak", O_RDWR);
        made.events_ = open_file(group + "/memory.events", O_RDONLY);
    } else {
        put(group + "/memory.limit_in_bytes", bytes, true);
        put(group + "/memory.memsw.limit_in_bytes", bytes, false); // where swap is accounted
        made.peak_ = open_file(group + "/memory.max_usage_in_bytes", O_RDWR);
        made.events_ = open_file(group + "/memory.oom_control", O_RDONLY);
    }
    made.procs_ = open_file(group + "/cgroup.procs", O_WRONLY);
    made.kills_ = counter(made.events_, "oom_kill");
    made.refusals_ = counter(made.pids_events_, "max");
    return made;
}
