#include "run/cgroup.h"

#include "run/proc.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the worker, in the group with its cases, may hold of it itself.
constexpr long long worker_share_mib = 16;

bool has_word(const std::string &text, const std::string &word)
{
    const std::vector<std::string_view> words = words_in(text);
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::vector<std::string_view> lines_in(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Where this process's memory cgroup is: its folder and whether it is v2's.
struct Place {
    std::string folder;
    bool v2 = false;
};

// The mount point of the cgroup hierarchy holding controller ("" for cgroup2), where its
// root is the hierarchy's own.
// ",a,b," for "a,b", so that ",a," finds a whole item. Appended, not "," + a temporary:
// g++ 12 at -O3 takes that for an overlapping copy (-Wrestrict).
std::string comma_list(std::string_view items)
{
    std::string list;
    list.reserve(items.size() + 2);
    list += ',';
    list += items;
    list += ',';
    return list;
}

std::string mount_of(const std::string &controller)
{
    const std::string mounts = small_file("/proc/self/mountinfo");
    for (const std::string_view line : lines_in(mounts)) {
        // "id parent major:minor root point options... - type source super-options"
        const std::vector<std::string_view> fields = words_in(line);
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || fields[3] != "/" || fields.end() - dash < 4)
            continue;
        const std::string_view type = dash[1];
        const std::string options = comma_list(dash[3]);
        if (controller.empty()
                ? type == "cgroup2"
                : type == "cgroup" && options.find("," + controller + ",") != std::string::npos)
            return std::string(fields[4]);
    }
    return "";
}

// This process's cgroup folder in the hierarchy of controller (cgroup v2's for ""), where
// that is mounted; "" where not.
std::string cgroup_folder(const std::string &controller)
{
    const std::string groups = small_file("/proc/self/cgroup");
    for (const std::string_view line : lines_in(groups)) {
        // "id:controllers:path", v2's "0::path"
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const bool holds =
            controller.empty()
                ? line.substr(0, second) == "0:"
                : comma_list(line.substr(first + 1, second - first - 1)).find("," + controller + ",") !=
                      std::string::npos;
        if (!holds)
            continue;
        const std::string path(line.substr(second + 1));
        const std::string point = mount_of(controller);
        return point.empty() ? "" : point + (path == "/" ? "" : path);
    }
    return "";
}

std::optional<Place> memory_place()
{
    if (std::string folder = cgroup_folder("memory"); !folder.empty())
        return Place{std::move(folder), false};
    Place place{cgroup_folder(""), true};
    if (place.folder.empty())
        return std::nullopt;
    // Its children get the memory controller only where it offers it to them.
    if (!has_word(small_file(place.folder + "/cgroup.subtree_control"), "memory"))
        return std::nullopt;
    return place;
}

// Writes text to a cgroup file; false where it is not there.
bool put(const std::string &path, const std::string &text, bool needed)
{
    if (write_setting(path, text))
        return true;
    if (needed)
        harness_fault("cannot set " + path);
    return false;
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
    const std::vector<std::string_view> words = words_in(std::string_view(text, static_cast<std::size_t>(n)));
    for (std::size_t i = 0; i + 1 < words.size(); i += 2)
        if (words[i] == key)
            return std::strtoll(std::string(words[i + 1]).c_str(), nullptr, 10);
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
    const std::string slots = "tiny-suite-slot-"; // a slot's holder's alone, locked or not
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (entry->d_type == DT_DIR && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(0, slots.size(), slots) != 0)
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

bool MemoryGroup::join() const
{
    return write(procs_.get(), "0", 1) == 1 &&
           (!pids_procs_.is_open() || write(pids_procs_.get(), "0", 1) == 1);
}

void MemoryGroup::start_case()
{
    // The worker's own share, which the peak is told without.
    worker_bytes_ = std::max(0LL, number_in(usage_));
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
        use.peak_bytes = std::max(0LL, number_in(peak_) - worker_bytes_);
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

namespace {

// This process's turn at a cgroup place, while the descriptor lives; not open where the
// place cannot be opened. Checkers starting at once take turns: another's stale check would
// otherwise hold or remove a folder made but not yet locked.
Fd turn_at(const std::string &place)
{
    Fd turn(open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (turn.is_open())
        while (flock(turn.get(), LOCK_EX) != 0)
            if (errno != EINTR)
                harness_fault("cannot lock the cgroup " + place);
    return turn;
}

// Locks a run's folder, made in this turn, while the run lives.
void lock_folder(const std::string &folder, Fd &lock)
{
    lock = Fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock.is_open() || flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        harness_fault("cannot lock the cgroup " + folder);
}

// A run's folder in a cgroup folder, locked; "" where this user may make none there.
std::string run_folder(const std::string &place, Fd &lock)
{
    const Fd turn = turn_at(place);
    if (!turn.is_open())
        return "";
    remove_stale(place);
    std::string folder = place + "/tiny-suite-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
        return "";
    lock_folder(folder, lock);
    return folder;
}

// The slot's folder in a cgroup place, made anew; "" where this user may make none there.
// Its holder alone removes it or anything in it: what an earlier holder of the slot left
// (its workers' groups, after a SIGKILL) is removed first. That holder's last processes may
// still be ending as the slot comes free (a worker's descriptors close before the processes
// of its pid namespace are gone), so a busy group is waited for, a while. It is made and
// locked in a turn at the place all the same: runs without a slot (and of earlier versions,
// in v1's one pids hierarchy of the machine) sweep the place of folders not locked.
std::string slot_folder(const std::string &place, const Slot &slot, Fd &lock)
{
    std::string folder = place + "/" + slot.folder_name();
    constexpr int tries = 500;
    constexpr timespec pause{0, 10'000'000};
    for (int tried = 0;; ++tried) {
        remove_run(folder);
        int made = 0;
        {
            const Fd turn = turn_at(place);
            if (!turn.is_open())
                return "";
            made = mkdir(folder.c_str(), 0755) == 0 ? 0 : errno;
            if (made == 0) {
                lock_folder(folder, lock);
                return folder;
            }
        }
        if (made != EEXIST)
            return "";
        if (tried == tries)
            throw HarnessError("cannot remove the cgroup " + folder +
                               ": an earlier run's processes are still in it");
        (void)nanosleep(&pause, nullptr);
    }
}

// The run's folder in a cgroup place: the slot's where there is one.
std::string place_folder(const std::string &place, const Slot &slot, Fd &lock)
{
    return slot.held() ? slot_folder(place, slot, lock) : run_folder(place, lock);
}

} // namespace

std::unique_ptr<MemoryGroups> MemoryGroups::make(const Limits &limits, const Slot &slot)
{
    const std::optional<Place> place = memory_place();
    if (!place)
        return nullptr;
    Fd lock;
    const std::string folder = place_folder(place->folder, slot, lock);
    if (folder.empty())
        return nullptr; // no right to make one here: memory is polled instead
    const bool pids = place->v2 && has_word(small_file(place->folder + "/cgroup.subtree_control"), "pids");
    std::unique_ptr<MemoryGroups> groups(new MemoryGroups(folder, place->v2, pids, limits));
    groups->lock_ = std::move(lock);
    if (place->v2 && !put(folder + "/cgroup.subtree_control", pids ? "+memory +pids" : "+memory", false))
        return nullptr; // removed again by its destructor
    // v1 counts processes in a hierarchy of its own.
    if (const std::string pids_place = place->v2 ? "" : cgroup_folder("pids"); !pids_place.empty()) {
        groups->pids_folder_ = place_folder(pids_place, slot, groups->pids_lock_);
        groups->pids_ = !groups->pids_folder_.empty();
    }
    return groups;
}

MemoryGroups::MemoryGroups(std::string folder, bool v2, bool pids, const Limits &limits)
    : folder_(std::move(folder)), v2_(v2), pids_(pids), limits_(limits)
{
}

MemoryGroups::~MemoryGroups()
{
    remove_run(folder_);
    if (!pids_folder_.empty())
        remove_run(pids_folder_);
}

namespace {

// Worker index's group, in each of the run's folders.
std::string group_name(unsigned index)
{
    return "/w" + std::to_string(index);
}

} // namespace

void MemoryGroups::remove_group(unsigned index) const noexcept
{
    const std::string name = group_name(index);
    (void)rmdir((folder_ + name).c_str());
    if (!pids_folder_.empty())
        (void)rmdir((pids_folder_ + name).c_str());
}

MemoryGroup MemoryGroups::group_for(unsigned index) const
{
    const std::string group = folder_ + group_name(index);
    if (mkdir(group.c_str(), 0755) != 0 && errno != EEXIST)
        harness_fault("cannot make the cgroup " + group);
    // With room for the worker's own share: its input files and pipes.
    const std::string bytes =
        std::to_string((static_cast<long long>(limits_.memory_mib) + worker_share_mib) << 20);
    MemoryGroup made;
    made.v2_ = v2_;
    if (!pids_folder_.empty()) {
        const std::string pids_group = pids_folder_ + group_name(index);
        if (mkdir(pids_group.c_str(), 0755) != 0 && errno != EEXIST)
            harness_fault("cannot make the cgroup " + pids_group);
        put(pids_group + "/pids.max", std::to_string(limits_.processes + 1), true); // the worker is one
        made.pids_events_ = open_file(pids_group + "/pids.events", O_RDONLY);
        made.pids_procs_ = open_file(pids_group + "/cgroup.procs", O_WRONLY);
    }
    if (v2_) {
        put(group + "/memory.max", bytes, true);
        put(group + "/memory.swap.max", "0", false);
        if (pids_) {
            // The worker is one of them.
            put(group + "/pids.max", std::to_string(limits_.processes + 1), true);
            made.pids_events_ = open_file(group + "/pids.events", O_RDONLY);
        }
        made.peak_ = open_file(group + "/memory.peak", O_RDWR);
        made.usage_ = open_file(group + "/memory.current", O_RDONLY);
        made.events_ = open_file(group + "/memory.events", O_RDONLY);
    } else {
        put(group + "/memory.limit_in_bytes", bytes, true);
        put(group + "/memory.memsw.limit_in_bytes", bytes, false); // where swap is accounted
        made.peak_ = open_file(group + "/memory.max_usage_in_bytes", O_RDWR);
        made.usage_ = open_file(group + "/memory.usage_in_bytes", O_RDONLY);
        made.events_ = open_file(group + "/memory.oom_control", O_RDONLY);
    }
    made.procs_ = open_file(group + "/cgroup.procs", O_WRONLY);
    made.kills_ = counter(made.events_, "oom_kill");
    made.refusals_ = counter(made.pids_events_, "max");
    return made;
}
