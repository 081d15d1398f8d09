#include "run/isolation.h"

#include "run/filter.h"
#include "run/proc.h"
#include "run/signals.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <linux/mount.h>
#include <linux/securebits.h>
#include <memory>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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
// Where the sandbox's root is made, in the worker's own mount namespace: the first of these
// folders the host has, hidden by it there alone.
constexpr std::array stage_places = {"/tmp", "/mnt", "/media"};
// What the programs see, beside the host's paths below: the programs and the launcher, each
// file bound in read-only (or copied, where their user may not run it where it is), so that
// they are reached whatever the folders above them let that user do; and the scratch folder.
constexpr const char *programs_folder = "/tiny-suite/programs";
constexpr const char *launcher_folder = "/tiny-suite/launcher";
constexpr const char *scratch_folder = "/tiny-suite/scratch";
constexpr const char *copies_folder = "/tiny-suite/copies";
constexpr const char *besides_folder = "/tiny-suite/beside";
// The host's, read-only: the system's files, the loader's cache, and the devices any
// program may use. A path the host lacks is left out, but the first.
constexpr std::array host_paths = {"/usr",         "/bin",      "/sbin",     "/lib",
                                   "/lib32",       "/lib64",    "/libx32",   "/etc/ld.so.cache",
                                   "/dev/null",    "/dev/zero", "/dev/full", "/dev/random",
                                   "/dev/urandom", "/dev/tty"};
struct Link {
    const char *at;
    const char *to;
};
// A terminal's ptmx is its own devpts instance's; shm is for the cases' own files.
constexpr std::array dev_links = {
    Link{"/dev/fd", "/proc/self/fd"},       Link{"/dev/stdin", "/proc/self/fd/0"},
    Link{"/dev/stdout", "/proc/self/fd/1"}, Link{"/dev/stderr", "/proc/self/fd/2"},
    Link{"/dev/ptmx", "pts/ptmx"},          Link{"/dev/shm", "/tiny-suite/scratch"}};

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
    // No access times: a case's reading would otherwise be seen by the next.
    if (mount("tmpfs", room.scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOATIME, options.c_str()) !=
        0)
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

// How the sandbox's root is made: what is bound into it (from descriptors opened before
// the root hides anything), copied into it and linked in it.
struct Layout {
    struct Bind {
        Fd from;
        std::string to;
        bool folder;
        const PinnedFile *pinned = nullptr; // copied instead where its file is gone by now
        bool host = false;                  // the system's: without it there is no sandbox
    };
    struct Copy {
        const PinnedFile *file;
        std::string to;
    };
    // A folder of pinned files and, where the host's folder they came from is shown, links
    // to what else it holds: a file bound over a name in the host's folder would be
    // passed by once the name is given to another file.
    struct Beside {
        Fd from; // not open: nothing beside is shown
        std::string at;
        std::vector<std::string> pinned;
    };
    std::string stage;
    std::vector<Beside> besides;
    std::vector<Bind> binds;
    std::vector<Copy> copies;
    std::vector<Link> links;
    std::vector<std::string> link_targets; // what host links point to, held for links
    off_t copy_bytes = 0;
};

const char *stage_place()
{
    for (const char *place : stage_places)
        if (is_folder(place))
            return place;
    errno = ENOENT;
    unavailable("no folder to make the sandbox's root on");
}

void add_host_path(Layout &layout, const char *path)
{
    struct stat info {};
    if (lstat(path, &info) != 0) {
        if (errno == ENOENT && std::strcmp(path, host_paths[0]) != 0)
            return;
        unavailable(std::string("cannot look at ") + path);
    }
    if (S_ISLNK(info.st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlink(path, target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
            unavailable(std::string("cannot read the link ") + path);
        target.resize(static_cast<std::size_t>(n));
        layout.link_targets.push_back(std::move(target));
        return;
    }
    Fd from(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!from.is_open())
        unavailable(std::string("cannot open ") + path);
    layout.binds.push_back({std::move(from), path, S_ISDIR(info.st_mode), nullptr, true});
}

void add_copy(Layout &layout, const PinnedFile &file, const std::string &to)
{
    if (!file.readable)
        throw HarnessError("cannot read " + file.given + " to copy it where the programs' user may run it");
    layout.copies.push_back({&file, to});
}

// A pinned file bound where it is, as long as its path still names it; else a copy of the
// bytes opened.
void add_pinned(Layout &layout, const PinnedFile &file, const std::string &to)
{
    // Room for its copy either way: the file may be replaced before it is bound.
    layout.copy_bytes += file.info.st_size;
    if (file.runs_in_place) {
        Fd from(open(file.real.c_str(), O_PATH | O_CLOEXEC));
        if (from.is_open() && file.same_as(from.get())) {
            layout.binds.push_back({std::move(from), to, false, &file});
            return;
        }
    }
    add_copy(layout, file, to);
}

void add_beside(Layout &layout, const std::string &host_folder, const char *at)
{
    Fd from;
    if (!host_folder.empty()) {
        from = Fd(open(host_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!from.is_open())
            harness_fault("cannot open " + host_folder);
    }
    layout.besides.push_back({std::move(from), at, {}});
}

Layout plan_layout(const Launch &launch)
{
    if (!launch.pinned)
        throw HarnessError("the run's files were not opened before its workers started");
    const PinnedRun &pinned = *launch.pinned;
    Layout layout;
    layout.stage = stage_place();
    for (const char *path : host_paths)
        add_host_path(layout, path);
    for (std::size_t i = 0, link = 0; i < host_paths.size(); ++i) {
        struct stat info {};
        if (lstat(host_paths[i], &info) == 0 && S_ISLNK(info.st_mode))
            layout.links.push_back({host_paths[i], layout.link_targets[link++].c_str()});
    }
    layout.links.insert(layout.links.end(), dev_links.begin(), dev_links.end());
    add_beside(layout, pinned.programs_folder, programs_folder);
    for (const PinnedFile &program : pinned.programs) {
        add_pinned(layout, program, std::string(programs_folder) + "/" + program.name);
        layout.besides.back().pinned.push_back(program.name);
    }
    if (pinned.has_launcher) {
        add_beside(layout, pinned.launcher_folder, launcher_folder);
        add_pinned(layout, pinned.launcher, std::string(launcher_folder) + "/" + pinned.launcher.name);
        layout.besides.back().pinned.push_back(pinned.launcher.name);
    }
    for (const ShownPath &shown : pinned.shown) {
        Fd from(open(shown.real.c_str(), O_PATH | O_CLOEXEC));
        struct stat info {};
        if (!from.is_open() || fstat(from.get(), &info) != 0)
            harness_fault("cannot open " + shown.at);
        layout.binds.push_back({std::move(from), shown.at, S_ISDIR(info.st_mode)});
    }
    return layout;
}

// Makes the folders down to path in the stage (its last one too, where folder).
void make_folders(const std::string &stage, const std::string &path, bool folder)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (mkdir((stage + path.substr(0, slash)).c_str(), 0755) != 0 && errno != EEXIST)
            unavailable("cannot make " + path.substr(0, slash) + " in the sandbox");
    if (folder && mkdir((stage + path).c_str(), 0755) != 0 && errno != EEXIST)
        unavailable("cannot make " + path + " in the sandbox");
}

// An empty file where a file is bound or copied.
Fd make_file(const std::string &path, mode_t mode)
{
    Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!file.is_open())
        unavailable("cannot make " + path);
    return file;
}

// Binds from at to in the stage, read-only at once: a shown folder of the host's is never
// written through, even by what the layout makes in it.
// The binds are made read-only all at once when the root is entered, in one call: one
// each would take the kernel's mount lock, which every worker's layout shares, twice as
// often. Nothing is made inside a folder of the host's meanwhile: shown paths never nest.
bool try_bind(const std::string &stage, const std::string &from, const std::string &to, bool folder)
{
    const std::string at = stage + to;
    make_folders(stage, to, folder);
    if (!folder && access(at.c_str(), F_OK) != 0)
        (void)make_file(at, 0444);
    return mount(from.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

void bind_in(const std::string &stage, const std::string &from, const std::string &to, bool folder)
{
    if (!try_bind(stage, from, to, folder))
        unavailable("cannot show " + to + " in the sandbox");
}

void copy_in(const PinnedFile &file, const std::string &to)
{
    const Fd out = make_file(to, 0555);
    for (off_t at = 0;;) {
        char chunk[65536];
        const ssize_t n = pread(file.fd.get(), chunk, sizeof chunk, at);
        if (n < 0)
            harness_fault("cannot read " + file.given);
        if (n == 0)
            break;
        write_all(out.get(), std::string_view(chunk, static_cast<std::size_t>(n)),
                  "cannot copy " + file.given);
        at += n;
    }
}

// The host's folder bound beside the pinned files, and a link to each of its other names.
void lay_beside(const std::string &stage, const Layout::Beside &beside)
{
    if (!beside.from.is_open())
        return;
    const std::string shown = std::string(besides_folder) + beside.at.substr(beside.at.rfind('/'));
    if (!try_bind(stage, "/proc/self/fd/" + std::to_string(beside.from.get()), shown, true))
        harness_fault("cannot show the files beside " + beside.at + " to the programs");
    DIR *dir = opendir((stage + shown).c_str());
    if (dir == nullptr)
        unavailable("cannot list " + shown);
    const std::unique_ptr<DIR, int (*)(DIR *)> owned(dir, closedir);
    errno = 0;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." ||
            std::find(beside.pinned.begin(), beside.pinned.end(), name) != beside.pinned.end())
            continue;
        const std::string to = std::string(shown).append("/").append(name);
        if (symlink(to.c_str(), std::string(stage).append(beside.at).append("/").append(name).c_str()) != 0)
            unavailable("cannot link " + name + " in the sandbox");
        errno = 0;
    }
    if (errno != 0)
        unavailable("cannot list " + shown);
}

// The sandbox's root, in a tmpfs of the worker's own at the stage: each part made from
// the layout's descriptors, all opened before the tmpfs hid what is below it.
void lay_out(const Launch &launch)
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        unavailable("cannot make the mounts private");
    Layout layout = plan_layout(launch);
    const std::string &stage = layout.stage;
    const std::string options =
        "size=" + std::to_string(layout.copy_bytes + (1 << 20)) + ",nr_inodes=65536,mode=0755";
    if (mount("tmpfs", stage.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        unavailable("cannot mount a tmpfs on " + stage);
    for (const char *folder :
         {"/etc", "/proc", "/tmp", "/dev", programs_folder, launcher_folder, scratch_folder})
        make_folders(stage, folder, true);
    // Its own tmpfs, which may hold device nodes' mount points, and the programs' terminals.
    if (mount("tmpfs", (stage + "/dev").c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC,
              "size=64k,nr_inodes=64,mode=0755") != 0 ||
        mkdir((stage + "/dev/pts").c_str(), 0755) != 0)
        unavailable("cannot make the sandbox's /dev");
    for (const Layout::Bind &bind : layout.binds) {
        const std::string from = "/proc/self/fd/" + std::to_string(bind.from.get());
        if (bind.host)
            bind_in(stage, from, bind.to, bind.folder);
        else if (try_bind(stage, from, bind.to, bind.folder))
            continue;
        else if (bind.pinned != nullptr)
            add_copy(layout, *bind.pinned, bind.to); // replaced since it was opened: what was opened is run
        else // the run's own, not the system's: no reason to run unisolated
            harness_fault("cannot show " + bind.to + " to the programs");
    }
    // Copied into the stage's own files, then bound like the rest: where the programs'
    // folder is shown, nothing is made in it.
    for (const Layout::Copy &copy : layout.copies) {
        const std::string copied = std::string(copies_folder) + copy.to;
        make_folders(stage, copied, false);
        copy_in(*copy.file, stage + copied);
        bind_in(stage, stage + copied, copy.to, false);
    }
    for (const Layout::Beside &beside : layout.besides)
        lay_beside(stage, beside);
    for (const Link &link : layout.links)
        if (symlink(link.to, (stage + link.at).c_str()) != 0)
            unavailable(std::string("cannot link ") + link.at + " in the sandbox");
}

// Enters the laid-out root: /proc and the terminals mounted first (once the host's /proc is
// gone, a user namespace may mount none), the old root detached.
void enter_root(const std::string &stage, bool own_mount)
{
    // A stage made in a namespace of more privilege is locked to what it covers, which
    // pivot_root will not move: a mount of its own over it is not.
    if (own_mount && mount(stage.c_str(), stage.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        unavailable("cannot bind the sandbox's root");
    if (mount("proc", (stage + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        unavailable("cannot mount /proc for the worker's pid namespace");
    // Terminals of the namespace's own, so that no terminal of the user's can be opened.
    if (mount("devpts", (stage + "/dev/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") != 0)
        unavailable("cannot mount /dev/pts");
    if (chdir(stage.c_str()) != 0 || syscall(SYS_pivot_root, ".", ".") != 0 ||
        umount2(".", MNT_DETACH) != 0 || chdir("/") != 0)
        unavailable("cannot enter the sandbox's root");
}

} // namespace

// The files laid out once, as root, in a mount namespace that each worker then enters and
// copies: one layout for the run, not one a worker, which the kernel's mount lock makes
// each wait for. Laid out by a child of its own, which holds the namespace until the run
// ends, as the workers start: each waits for it only when it needs it. Where it cannot be
// had, each worker lays the files out itself, its faults told as they would be.
// Throws HarnessError where the holder cannot be held by a pidfd.
SharedLayout SharedLayout::start(const Launch &launch)
{
    SharedLayout layout;
    int ends[2];
    Fd outcome(static_cast<int>(syscall(SYS_memfd_create, "tiny-suite-layout", MFD_CLOEXEC)));
    if (!outcome.is_open() || pipe2(ends, O_CLOEXEC) != 0)
        return layout;
    Fd ready(ends[0]);
    Fd done(ends[1]);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        return layout;
    if (pid == 0) {
        ready.reset();
        try {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent && unshare(CLONE_NEWNS) == 0) {
                lay_out(launch);
                const char laid_out = 1;
                if (pwrite(outcome.get(), &laid_out, 1, 0) == 1) {
                    done.reset(); // told: the workers may take it from here
                    for (;;)
                        (void)pause(); // held until the run ends it
                }
            }
        } catch (...) { // told again by the workers that lay it out themselves
        }
        _exit(0);
    }
    layout.holder = Child(pid);
    layout.ready = std::move(ready);
    layout.outcome = std::move(outcome);
    return layout;
}

bool SharedLayout::join()
{
    if (!ready.is_open())
        return false;
    char byte = 0;
    ssize_t n = 0;
    while ((n = read(ready.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 0 || pread(outcome.get(), &byte, 1, 0) != 1 || byte != 1)
        return false;
    const Fd laid_out(
        open(("/proc/" + std::to_string(holder.pid()) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    if (!laid_out.is_open() || setns(laid_out.get(), CLONE_NEWNS) != 0)
        unavailable("cannot enter the run's mount namespace");
    ready.reset();
    outcome.reset();
    return true;
}

namespace {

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
    filter_ = filter_denying_calls();
    if (geteuid() == 0)
        layout_ = SharedLayout::start(launch_);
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

void Containment::room_done(unsigned index) const noexcept
{
    if (groups_)
        groups_->remove_group(index);
}

void Containment::enter_namespaces(const WorkerRoom &room) const
{
    // The worker itself is the last the kernel ends when memory runs out, its programs the
    // first (runner.cpp raises each as it starts): as root, it may lower it for good, and
    // may later come back down to it after raising it.
    if (geteuid() == 0)
        put_if_allowed("/proc/self/oom_score_adj", "-1000");
    made_as_root_ = false;
    int fresh = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET | CLONE_NEWPID;
    if (geteuid() == 0) {
        // The network first, while the files are still being laid out: the kernel makes one
        // network namespace at a time, and the workers' would otherwise queue after the
        // layout. Root's, not the worker's user namespace's, which only makes it further
        // out of the programs' reach.
        if (unshare(CLONE_NEWNET) != 0)
            unavailable("cannot make a network namespace");
        loopback_up();
        fresh &= ~CLONE_NEWNET;
        // Laid out while still root, in a mount namespace of its own: the user it takes
        // next may not reach the programs' folder (under /root, or a folder of mode 700).
        if (!layout_.join()) {
            if (unshare(CLONE_NEWNS) != 0)
                unavailable("cannot make a mount namespace");
            lay_out(launch_);
        }
        made_as_root_ = true;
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
    if (unshare(fresh) != 0)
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
    if (!made_as_root_)
        lay_out(launch_);
    // Its own oom_score_adj, writable once all else is read-only: opened on the /proc it
    // still sees, which leaves with the old root (a read-only mount would not let go of a
    // file open for writing).
    Fd oom_score(open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC));
    if (!oom_score.is_open())
        unavailable("cannot open the worker's oom_score_adj");
    enter_root(stage_place(), made_as_root_);
    // System V IPC and POSIX message queues outlive their processes: there are none to have.
    put_if_allowed("/proc/sys/kernel/shmmni", "0");
    put_if_allowed("/proc/sys/kernel/msgmni", "0");
    put_if_allowed("/proc/sys/kernel/sem", "0 0 0 0");
    put_if_allowed("/proc/sys/fs/mqueue/queues_max", "0");
    if (!made_as_root_)
        loopback_up();
    // Every mount read-only, recursively: remounting / alone would leave the others as they are.
    mount_attr read_only{};
    read_only.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID;
    if (syscall(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &read_only, sizeof read_only) != 0)
        unavailable("cannot make the mounts read-only");

    CaseRoom &case_room_ = case_room();
    case_room_.isolated = true;
    case_room_.limits = launch_.limits;
    case_room_.scratch = scratch_folder;
    case_room_.programs = programs_folder;
    case_room_.launcher = launch_.pinned->has_launcher
                              ? std::string(launcher_folder) + "/" + launch_.pinned->launcher.name
                              : "";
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
    try {
        install_filter(filter_);
    } catch (const HarnessError &error) {
        throw IsolationUnavailable(error.what());
    }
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
