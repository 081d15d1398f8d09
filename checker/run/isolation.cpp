#include "run/isolation.h"

#include "run/proc.h"
#include "run/signals.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <linux/mount.h>
#include <linux/securebits.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
Containment *active = nullptr;

// Inodes of the scratch folder: a cap of its own, beside its size.
constexpr int scratch_inodes = 4096;
// What the programs see of the run, in a tmpfs of the worker's own over /dev/shm (a folder
// for programs' own use, over which nothing else is hidden): the programs' folder and the
// launcher bound in, read-only, so that they are reached whatever the folders above them
// let the worker's user do, and the scratch folder.
constexpr const char *room_folder = "/dev/shm";
constexpr const char *programs_folder = "/dev/shm/programs";
constexpr const char *launcher_folder = "/dev/shm/launcher";
constexpr const char *scratch_folder = "/dev/shm/scratch";

[[noreturn]] void unavailable(const std::string &what)
{
    throw IsolationUnavailable(what + ": " + std::strerror(errno));
}

void put(const char *path, const std::string &text)
{
    if (!write_setting(path, text))
        unavailable(std::string("cannot write ") + path);
}

// A setting the namespace's kernel may not let its owner change; it is left as it is then.
void put_if_allowed(const char *path, const std::string &text)
{
    if (!write_setting(path, text) && errno != ENOENT && errno != EPERM && errno != EACCES &&
        errno != EINVAL && errno != EROFS)
        unavailable(std::string("cannot write ") + path);
}

bool is_folder(const char *path)
{
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// One page more than the file size limit, so that a full folder tells of files that went
// past it together, and a file of the limit itself fits.
void mount_scratch(CaseRoom &room)
{
    const long long bytes = (static_cast<long long>(room.limits.file_size_mib) << 20) + sysconf(_SC_PAGESIZE);
    const std::string options =
        "size=" + std::to_string(bytes) + ",nr_inodes=" + std::to_string(scratch_inodes) + ",mode=0700";
    if (mount("tmpfs", room.scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        harness_fault("cannot mount the cases' scratch folder on " + room.scratch);
    room.scratch_fd = Fd(open(room.scratch.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct statfs info {};
    struct stat top {};
    if (!room.scratch_fd.is_open() || fstatfs(room.scratch_fd.get(), &info) != 0 ||
        fstat(room.scratch_fd.get(), &top) != 0)
        harness_fault("cannot open the cases' scratch folder " + room.scratch);
    room.scratch_free = info.f_ffree;
    room.scratch_changed = top.st_ctim;
}

// The loopback interface up, so that a case's processes can talk among themselves.
void loopback_up()
{
    const Fd socket_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (!socket_fd.is_open() || ioctl(socket_fd.get(), SIOCGIFFLAGS, &request) != 0)
        unavailable("cannot find the loopback interface");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(socket_fd.get(), SIOCSIFFLAGS, &request) != 0)
        unavailable("cannot bring the loopback interface up");
}

// Programs start with no capability: none can be gained at exec, by root or a file's.
void drop_capabilities()
{
    for (int capability = 0; prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == 0; ++capability) {
    }
    if (errno != EINVAL)
        unavailable("cannot empty the capability bounding set");
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
        unavailable("cannot clear the ambient capabilities");
    if (prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) != 0)
        unavailable("cannot set the secure bits");
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        unavailable("cannot set no_new_privs");
    // Nor may they trace it or open its /proc files.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        unavailable("cannot make the worker undumpable");
}

void limit(int resource, const rlimit &value)
{
    if (setrlimit(resource, &value) != 0)
        unavailable("setrlimit");
}

// The checker's environment with TMPDIR the scratch folder, for the programs alone.
void program_environment(CaseRoom &room)
{
    room.environment.clear();
    // environ is the C library's null-terminated array.
    for (char **variable = environ; *variable != nullptr; ++variable) // NOLINT(*-pointer-arithmetic)
        if (std::strncmp(*variable, "TMPDIR=", 7) != 0)
            room.environment.emplace_back(*variable);
    room.environment.push_back("TMPDIR=" + room.scratch);
    room.envp.clear();
    for (std::string &variable : room.environment)
        room.envp.push_back(variable.data());
    room.envp.push_back(nullptr);
}

std::string folder_of(const std::string &file)
{
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

// The worker's own /dev/shm, with the programs' folder and the launcher bound in.
void lay_out(const Launch &launch)
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        unavailable("cannot make the mounts private");
    if (!is_folder(room_folder))
        unavailable(std::string("no folder ") + room_folder + " to hold the cases' files");
    if (mount("tmpfs", room_folder, "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,nr_inodes=16,mode=0755") != 0)
        unavailable(std::string("cannot mount a tmpfs on ") + room_folder);
    if (mkdir(programs_folder, 0755) != 0 || mkdir(scratch_folder, 0755) != 0 ||
        mkdir(launcher_folder, 0755) != 0)
        unavailable(std::string("cannot make the folders in ") + room_folder);
    if (mount(launch.programs.c_str(), programs_folder, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        unavailable("cannot bind " + launch.programs);
    // The launcher's whole folder: a launcher may be a script that runs a file beside it.
    if (!launch.launcher_file.empty() && mount(folder_of(launch.launcher_file).c_str(), launcher_folder,
                                               nullptr, MS_BIND | MS_REC, nullptr) != 0)
        unavailable("cannot bind the folder of " + launch.launcher_file);
}

Fd own_oom_score()
{
    if (mount("proc", scratch_folder, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        unavailable("cannot mount a /proc of the worker's own");
    Fd file(open((std::string(scratch_folder) + "/self/oom_score_adj").c_str(), O_WRONLY | O_CLOEXEC));
    const int error = errno;
    if (umount2(scratch_folder, MNT_DETACH) != 0)
        unavailable("cannot detach the worker's own /proc");
    errno = error;
    if (!file.is_open())
        unavailable("cannot open the worker's oom_score_adj");
    return file;
}

void wait_until_gone(const Fd &pidfd)
{
    pollfd gone{pidfd.get(), POLLIN, 0};
    try {
        while (wait_for(&gone, 1, std::nullopt) == 0) {
        }
    } catch (const HarnessError &error) {
        throw IsolationUnavailable(error.what());
    }
}

} // namespace

CaseRoom &case_room()
{
    static CaseRoom room;
    return room;
}

InputFile make_input_file()
{
    const char *tmpdir = std::getenv("TMPDIR");
    const std::string folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    std::string path = folder + "/tiny-suite-input-XXXXXX";
    InputFile file;
    file.write = Fd(mkostemp(path.data(), O_CLOEXEC));
    if (!file.write.is_open())
        harness_fault("cannot make a temporary file in " + folder);
    // Made before it is removed, so that nothing is left of it however the checker ends.
    file.read = Fd(open(("/proc/self/fd/" + std::to_string(file.write.get())).c_str(), O_RDONLY | O_CLOEXEC));
    const int error = errno;
    if (unlink(path.c_str()) < 0)
        harness_fault("cannot remove " + path);
    errno = error;
    if (!file.read.is_open())
        harness_fault("cannot open the temporary file in " + folder);
    return file;
}

bool refresh_scratch(CaseRoom &room)
{
    if (!room.isolated)
        return false;
    struct statfs usage {};
    struct stat top {};
    if (fstatfs(room.scratch_fd.get(), &usage) != 0 || fstat(room.scratch_fd.get(), &top) != 0)
        harness_fault("cannot look at the cases' scratch folder");
    const bool full = usage.f_bavail == 0;
    // Its change time moves with anything done to the folder itself (its times, mode,
    // attributes), which a program cannot set back.
    if (usage.f_ffree == room.scratch_free && top.st_ctim.tv_sec == room.scratch_changed.tv_sec &&
        top.st_ctim.tv_nsec == room.scratch_changed.tv_nsec)
        return full;
    // Left as it was made: a new one is quicker and surer than removing what is there.
    room.scratch_fd.reset();
    if (umount2(room.scratch.c_str(), MNT_DETACH) != 0)
        harness_fault("cannot empty the cases' scratch folder");
    mount_scratch(room);
    return full;
}

Containment::Containment(Launch launch) : launch_(std::move(launch)), previous_(active)
{
    launch_.limits = limits_of(launch_);
    if (launch_.isolation == Isolation::Off) {
        line_ = "isolation: off";
        return;
    }
    // For the tests: the polling that stands in where no cgroup can be made.
    slot_ = Slot::lease();
    const char *poll = std::getenv("TINY_SUITE_CHECK_POLL_MEMORY");
    if (poll == nullptr || std::strcmp(poll, "1") != 0)
        groups_ = MemoryGroups::make(launch_.limits, slot_);
    // The worker's first process leaves it to this process, a subreaper.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        harness_fault("prctl PR_SET_CHILD_SUBREAPER");
    isolated_ = true;
    active = this;
    line_ = std::string("isolation: namespaces, memory by ") + (groups_ ? "cgroup" : "polling") +
            ", processes by " + (groups_ && groups_->count_processes() ? "cgroup" : "polling");
}

void Containment::cannot_isolate(const std::string &why)
{
    if (launch_.isolation == Isolation::On)
        throw HarnessError("isolation cannot be had here: " + why);
    isolated_ = false;
    groups_.reset();
    if (prctl(PR_SET_CHILD_SUBREAPER, 0) != 0)
        harness_fault("prctl PR_SET_CHILD_SUBREAPER");
    line_ = "isolation: off (cannot be had here: " + why + ")";
}

Containment::~Containment()
{
    if (active == this)
        active = previous_;
}

Containment *active_containment()
{
    return active;
}

WorkerRoom Containment::room_for(unsigned index) const
{
    WorkerRoom room;
    room.index = index;
    room.input = make_input_file();
    if (isolated_ && groups_)
        room.memory = groups_->group_for(index);
    return room;
}

void Containment::enter_namespaces(const WorkerRoom &room) const
{
    // The worker itself is the last the kernel ends when memory runs out, its programs the
    // first (runner.cpp raises each as it starts): as root, it may lower it for good, and
    // may later come back down to it after raising it.
    if (geteuid() == 0)
        put_if_allowed("/proc/self/oom_score_adj", "-1000");
    laid_out_ = false;
    if (geteuid() == 0) {
        // Laid out while still root, in a mount namespace of its own: the user it takes
        // next may not reach the programs' folder (under /root, or a folder of mode 700).
        if (unshare(CLONE_NEWNS) != 0)
            unavailable("cannot make a mount namespace");
        lay_out(launch_);
        laid_out_ = true;
        // Not root inside: an unprivileged user id of its own outside, unless this is a
        // user namespace of someone else's where that id is not mapped (EINVAL).
        const uid_t own = slot_.first_uid() + room.index;
        // EPERM where the namespace denies setgroups: there is nothing to drop then.
        if (setgroups(0, nullptr) != 0 && errno != EPERM)
            unavailable("setgroups");
        if (setresgid(own, own, own) == 0) {
            if (setresuid(own, own, own) != 0)
                unavailable("setresuid");
            // Its /proc files stay its own, for the maps below.
            if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
                unavailable("prctl PR_SET_DUMPABLE");
        } else if (errno != EINVAL) {
            unavailable("setresgid");
        }
    }
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET | CLONE_NEWPID) != 0)
        unavailable("cannot make the worker's namespaces");
    put("/proc/self/setgroups", "deny");
    put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

void Containment::furnish_worker(WorkerRoom &&room, const Fd &first) const
{
    // Nothing mounted here reaches the checker's own mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        unavailable("cannot make the mounts private");
    if (!laid_out_)
        lay_out(launch_);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        unavailable("cannot mount /proc for the worker's pid namespace");
    // Terminals of the namespace's own, so that no terminal of the user's can be opened.
    if (is_folder("/dev/pts") && mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                                       "newinstance,ptmxmode=0666,mode=0620") != 0)
        unavailable("cannot mount /dev/pts");
    // System V IPC and POSIX message queues outlive their processes: there are none to have.
    put_if_allowed("/proc/sys/kernel/shmmni", "0");
    put_if_allowed("/proc/sys/kernel/msgmni", "0");
    put_if_allowed("/proc/sys/kernel/sem", "0 0 0 0");
    put_if_allowed("/proc/sys/fs/mqueue/queues_max", "0");
    loopback_up();
    // Every mount read-only, recursively: remounting / alone would leave the others as they are.
    mount_attr read_only{};
    read_only.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID;
    // Its own oom_score_adj, writable once all else is read-only: opened on a /proc of its
    // own, detached at once, which the read-only mounts do not hold (nor would they let go
    // of a file open for writing).
    Fd oom_score = own_oom_score();
    if (syscall(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &read_only, sizeof read_only) != 0)
        unavailable("cannot make the mounts read-only");

    CaseRoom &case_room_ = case_room();
    case_room_.isolated = true;
    case_room_.limits = launch_.limits;
    case_room_.scratch = scratch_folder;
    case_room_.programs = programs_folder;
    case_room_.launcher =
        launch_.launcher_file.empty()
            ? ""
            : launcher_folder + launch_.launcher_file.substr(launch_.launcher_file.rfind('/'));
    case_room_.input = std::move(room.input);
    case_room_.memory = std::move(room.memory);
    case_room_.oom_score = std::move(oom_score);
    case_room_.own_oom_score =
        std::to_string(std::strtol(small_file("/proc/self/oom_score_adj").c_str(), nullptr, 10));
    // Joined once, for every program it starts: a move per program would take the kernel's
    // cgroup lock once a case, shared by every process on the machine.
    if (case_room_.memory.present() && !case_room_.memory.join())
        unavailable("cannot join the cases' cgroup");
    try {
        mount_scratch(case_room_);
    } catch (const HarnessError &error) {
        throw IsolationUnavailable(error.what());
    }
    program_environment(case_room_);
    // A session keyring of its own: the checker's keys are not its programs' to find. Where
    // the calls are denied (a container's filter), the programs cannot make them either.
    if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS && errno != EPERM &&
        errno != EACCES)
        unavailable("cannot join a session keyring of the worker's own");
    drop_capabilities();
    // Each program gets the rest of its limits as it starts (runner.cpp).
    limit(RLIMIT_CORE, {0, 0});
    for (const auto &[resource, value] : rlimits_on(LimitRow::On::worker, launch_.limits))
        limit(resource, value);
    wait_until_gone(first);
}

void Containment::furnish_plain_worker(WorkerRoom &&room)
{
    case_room().input = std::move(room.input);
}
