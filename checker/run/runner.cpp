#include "run/runner.h"

#include "run/isolation.h"
#include "run/signals.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How long output may stay open after the program has exited: data already written is
// read at once, so anything longer means another process holds the pipe.
constexpr auto hold_grace = std::chrono::milliseconds(500);

// ---- standard streams ----

// What a run's standard streams are made of: the program's ends (closed in the program
// where not open), the runner's ends, and what the input's feeding has reached.
struct Streams {
    Fd child[3];
    Fd feed;                // written from the poll loop as the program takes it
    bool keep_feed = false; // the feed is held open while the program runs (NonBlockingPipe, Terminal)
    bool feeding = false;
    std::size_t fed = 0;
    Fd out; // read from the poll loop
    Fd err;
};

// The input as the worker's unlinked input file, at offset 0. One file serves every case of
// the process, emptied and rewritten each time: making and removing a file per case costs
// more than the rest of the case's set-up. Nothing of an earlier case still holds it, since
// every process a case makes is ended before run_program returns. The program gets a
// descriptor that only reads.
Fd input_file(const std::string &input)
{
    InputFile &file = case_room().input;
    if (!file.write.is_open())
        file = make_input_file();
    if (ftruncate(file.write.get(), 0) < 0 || lseek(file.write.get(), 0, SEEK_SET) < 0)
        harness_fault("cannot empty the temporary input file");
    write_all(file.write, input, "cannot write the temporary input file");
    if (lseek(file.read.get(), 0, SEEK_SET) < 0)
        harness_fault("lseek");
    Fd copy(fcntl(file.read.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.is_open())
        harness_fault("cannot duplicate the temporary file's descriptor");
    return copy;
}

void set_flags(int fd, int flags)
{
    const int old = fcntl(fd, F_GETFL);
    if (old < 0 || fcntl(fd, F_SETFL, old | flags) < 0)
        harness_fault("fcntl");
}

void stop_feeding(Streams &s)
{
    s.feeding = false;
    if (!s.keep_feed)
        s.feed.reset(); // the end of the input
}

// Writes what the feed takes now without waiting; stops feeding once all is written or
// the program can take no more (it closed its end, or has ended).
void feed_more(Streams &s, const std::string &input)
{
    while (s.feeding && s.fed < input.size()) {
        const std::string_view rest = std::string_view(input).substr(s.fed);
        const ssize_t n = write(s.feed.get(), rest.data(), rest.size());
        if (n > 0) {
            s.fed += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN) {
            return;
        } else if (errno == EPIPE || errno == EIO) {
            s.feeding = false;
        } else if (errno != EINTR) {
            harness_fault("write to a program's input");
        }
    }
    stop_feeding(s);
}

// A pipe that holds all of the input from the start where the system allows its size;
// where it does not, the rest is fed as the program reads.
void enlarge_for(const Fd &pipe_end, std::size_t size)
{
    const int now = fcntl(pipe_end.get(), F_GETPIPE_SZ);
    if (now < 0)
        harness_fault("fcntl F_GETPIPE_SZ");
    if (size <= static_cast<std::size_t>(now) || size > INT_MAX)
        return;
    // EPERM: beyond what an unprivileged process may have (/proc/sys/fs/pipe-max-size).
    if (fcntl(pipe_end.get(), F_SETPIPE_SZ, static_cast<int>(size)) < 0 && errno != EPERM)
        harness_fault("fcntl F_SETPIPE_SZ");
}

// A new terminal, echo off; its master is the feed.
void terminal(Streams &s)
{
    s.feed = Fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!s.feed.is_open())
        harness_fault("cannot make a terminal");
    char name[128];
    if (grantpt(s.feed.get()) < 0 || unlockpt(s.feed.get()) < 0 ||
        ptsname_r(s.feed.get(), name, sizeof name) != 0)
        harness_fault("cannot make a terminal");
    s.child[0] = Fd(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!s.child[0].is_open())
        harness_fault(std::string("cannot open ") + name);
    termios modes{};
    if (tcgetattr(s.child[0].get(), &modes) < 0)
        harness_fault("tcgetattr");
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(s.child[0].get(), TCSANOW, &modes) < 0)
        harness_fault("tcsetattr");
}

Fd open_checked(const char *path, int flags)
{
    Fd fd(open(path, flags | O_CLOEXEC));
    if (!fd.is_open())
        harness_fault(std::string("cannot open ") + path);
    return fd;
}

Streams make_streams(Stdin in, const std::string &input, Stdout out)
{
    Streams s;
    switch (in) {
    case Stdin::File:
        s.child[0] = input_file(input);
        break;
    case Stdin::Pipe:
    case Stdin::NonBlockingPipe: {
        PipeEnds p = make_pipe();
        set_flags(p.write.get(), O_NONBLOCK);
        if (in == Stdin::NonBlockingPipe) {
            // Once all is read, a read finds no data ready, not the end of input.
            set_flags(p.read.get(), O_NONBLOCK);
            enlarge_for(p.write, input.size());
            s.keep_feed = true;
        }
        s.child[0] = std::move(p.read);
        s.feed = std::move(p.write);
        break;
    }
    case Stdin::Terminal:
        terminal(s);
        set_flags(s.feed.get(), O_NONBLOCK);
        s.keep_feed = true;
        break;
    case Stdin::DevNull:
        s.child[0] = open_checked("/dev/null", O_RDONLY);
        break;
    case Stdin::Directory:
        s.child[0] = open_checked("/", O_RDONLY | O_DIRECTORY);
        break;
    case Stdin::StdinClosed:
        break;
    }
    if (s.feed.is_open()) {
        // As much as fits from the start; the rest from the poll loop.
        s.feeding = true;
        feed_more(s, input);
    }
    if (out == Stdout::Capture) {
        PipeEnds p = make_pipe();
        s.out = std::move(p.read);
        s.child[1] = std::move(p.write);
    } else if (out == Stdout::Full) {
        s.child[1] = open_checked("/dev/full", O_WRONLY);
    }
    PipeEnds p = make_pipe();
    s.err = std::move(p.read);
    s.child[2] = std::move(p.write);
    return s;
}

// How many bytes can still be read from fd without waiting.
long unread(int fd)
{
    set_flags(fd, O_NONBLOCK);
    long count = 0;
    for (;;) {
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0)
            count += n;
        else if (n == 0 || errno != EINTR)
            return count;
    }
}

long bytes_taken(Stdin in, const Streams &s)
{
    if (!kind_of(in).taken_told)
        return -1;
    if (in == Stdin::File) {
        const off_t offset = lseek(s.child[0].get(), 0, SEEK_CUR);
        if (offset < 0)
            harness_fault("lseek");
        return offset;
    }
    return static_cast<long>(s.fed) - unread(s.child[0].get());
}

// ---- spawning ----

} // namespace

std::string found_on_path(const std::string &command)
{
    const auto runnable = [](const std::string &path) {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    if (command.find('/') != std::string::npos)
        return runnable(command) ? command : "";
    const char *path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string candidate = end == start ? "." : folders.substr(start, end - start);
        candidate.append("/").append(command);
        if (runnable(candidate))
            return candidate;
        start = end + 1;
    }
    return "";
}

namespace {

// The limits each program of an isolated case starts under; the worker itself holds those
// on core files and processes (isolation.cpp). One more descriptor than the limit, so that
// a program that goes over can be seen to.
// Each at most what the worker itself was given: none may be raised.
std::vector<std::pair<int, rlimit>> program_limits(const Limits &limits)
{
    const auto cpu = static_cast<rlim_t>(limits.cpu_seconds);
    const rlim_t file = static_cast<rlim_t>(limits.file_size_mib) << 20;
    const auto descriptors = static_cast<rlim_t>(limits.open_files) + 1;
    // SIGXCPU at the limit, SIGKILL a second later for a program that takes it.
    std::vector<std::pair<int, rlimit>> wanted = {{RLIMIT_CPU, {cpu, cpu + 1}},
                                                  {RLIMIT_FSIZE, {file, file}},
                                                  {RLIMIT_NOFILE, {descriptors, descriptors}}};
    for (auto &[resource, value] : wanted) {
        rlimit given{};
        if (getrlimit(resource, &given) != 0)
            harness_fault("getrlimit");
        value.rlim_max = std::min(value.rlim_max, given.rlim_max);
        value.rlim_cur = std::min(value.rlim_cur, value.rlim_max);
    }
    return wanted;
}

void set_oom_score(const CaseRoom &room, const std::string &score)
{
    if (pwrite(room.oom_score.get(), score.data(), score.size(), 0) != static_cast<ssize_t>(score.size()))
        harness_fault("cannot set the worker's oom_score_adj");
}

// Starts the launcher or the program with the given standard streams (closed where -1),
// in a session of its own, with no other descriptor and plain signals; where the worker is
// isolated, in the scratch folder, in the cases' cgroup and under the limits.
Started start(const Launch &launch, const std::string &program, const int (&streams)[3])
{
    SpawnPlan plan;
    plan.words = launch.launcher;
    plan.words.push_back(launch.programs + "/" + program);
    plan.file = plan.words.front();
    if (!launch.launcher.empty()) {
        plan.file = launch.launcher_file.empty() ? found_on_path(plan.words.front()) : launch.launcher_file;
        if (plan.file.empty())
            return {-1, std::strerror(ENOENT)};
    }
    for (int i = 0; i < 3; ++i)
        plan.streams[i] = streams[i];
    const CaseRoom &room = case_room();
    if (room.isolated) {
        // The programs' folder and the launcher as bound into the worker's own files.
        plan.words[launch.launcher.size()] = room.programs + "/" + program;
        if (!room.launcher.empty())
            plan.file = room.launcher;
        else if (launch.launcher.empty())
            plan.file = plan.words.back();
        plan.folder = room.scratch;
        plan.environment = room.envp.data();
        static const std::vector<std::pair<int, rlimit>> limits = program_limits(room.limits);
        plan.limits = limits;
    }
    if (!room.isolated)
        return spawn(plan);
    // The program starts as the first the kernel ends when memory runs out; the worker goes
    // back to being the last.
    set_oom_score(room, "1000");
    Started started = spawn(plan);
    set_oom_score(room, room.own_oom_score);
    return started;
}

// ---- watching ----

enum class Ending { Done, TimedOut, HeldOpen, Over, Limit, Interrupted };

// Reads what is there into sink, keeping at most output_cap bytes; true once more than
// that was written.
bool drain(Fd &fd, std::string &sink)
{
    char chunk[65536];
    const ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        const std::size_t room = output_cap - sink.size();
        sink.append(chunk, std::min(got, room));
        return got > room;
    }
    if (n == 0)
        fd.reset();
    else if (errno != EINTR && errno != EAGAIN)
        harness_fault("read a program's output");
    return false;
}

using Ready = pollfd[5]; // the wake pipe, the pidfd, stdout, stderr, the feed

// Acts on what a poll found ready: reads output, feeds input, notes the program's end
// (and then allows its output only a short grace); an ending when the run ends now.
std::optional<Ending> serve(const Ready &ready, Child &child, Streams &s, const std::string &input,
                            Outcome &run, Clock::time_point &deadline)
{
    if (ready[0].revents != 0)
        return Ending::Interrupted;
    if (ready[2].revents != 0 && drain(s.out, run.out)) {
        run.out_over = true;
        return Ending::Over;
    }
    if (ready[3].revents != 0 && drain(s.err, run.err)) {
        run.err_over = true;
        return Ending::Over;
    }
    if (ready[4].revents != 0)
        feed_more(s, input);
    if (ready[1].revents != 0) {
        child.reap();
        stop_feeding(s);
        deadline = std::min(deadline, Clock::now() + hold_grace);
    }
    return std::nullopt;
}

// How often an isolated case's processes are looked at while it runs: often enough that a
// program that allocates without end is ended long before the machine runs short.
constexpr auto look_every = std::chrono::milliseconds(5);

// What a look at an isolated case found: every process of the worker's pid namespace but
// the worker itself (pid 1 there) is the case's.
struct Look {
    long long memory_bytes = 0; // resident, summed over the processes
    long tasks = 0;             // processes and threads, as the process limit counts them
    long most_descriptors = 0;  // of any one process
};

Look look_at_case()
{
    Look look;
    const std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
    if (!proc)
        harness_fault("cannot list /proc");
    const long page = sysconf(_SC_PAGESIZE);
    while (const dirent *entry = readdir(proc.get())) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos || name == "1")
            continue;
        // "pid (name) state ppid ...": field 20 is num_threads, 24 rss in pages.
        const std::string stat = small_file("/proc/" + name + "/stat");
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos || name_end + 2 >= stat.size())
            continue;
        const std::vector<std::string_view> fields = words_in(std::string_view(stat).substr(name_end + 2));
        if (fields.size() < 22) // from field 3, the state, on
            continue;
        const long threads = std::strtol(std::string(fields[20 - 3]).c_str(), nullptr, 10);
        const long long rss = std::strtoll(std::string(fields[24 - 3]).c_str(), nullptr, 10);
        look.tasks += threads;
        look.memory_bytes += rss * page;
        long descriptors = 0;
        if (const std::unique_ptr<DIR, int (*)(DIR *)> fds(opendir(("/proc/" + name + "/fd").c_str()),
                                                           closedir);
            fds)
            while (const dirent *fd = readdir(fds.get()))
                descriptors += fd->d_name[0] != '.' ? 1 : 0;
        look.most_descriptors = std::max(look.most_descriptors, descriptors);
    }
    return look;
}

// The limit a look finds the case over, if any; notes the memory seen.
std::optional<Ending> judge(const Look &look, Outcome &run)
{
    const CaseRoom &room = case_room();
    run.peak_memory_bytes = std::max(run.peak_memory_bytes, look.memory_bytes);
    if (!room.memory.tells_peak() && look.memory_bytes > static_cast<long long>(room.limits.memory_mib) << 20)
        run.memory_over = true;
    if (look.tasks > room.limits.processes)
        run.processes_over = true;
    if (look.most_descriptors > room.limits.open_files)
        run.open_files_over = true;
    if (run.memory_over || run.processes_over || run.open_files_over)
        return Ending::Limit;
    return std::nullopt;
}

// Looks at an isolated case when it is time to; an ending where it went over a limit.
// Not isolated, it never is.
class Looks {
  public:
    Looks() : looking_(case_room().isolated), next_(Clock::now() + look_every) {}
    std::optional<Ending> look(Clock::time_point now, Outcome &run)
    {
        if (!looking_ || now < next_)
            return std::nullopt;
        next_ = now + look_every;
        return judge(look_at_case(), run);
    }
    // How long a poll may wait: at most until the next look.
    [[nodiscard]] Clock::duration wait(Clock::time_point now, Clock::duration left) const
    {
        return looking_ ? std::min(left, next_ - now) : left;
    }

  private:
    bool looking_;
    Clock::time_point next_;
};

// Feeds the input, collects the output and notes the program's end, all from one poll,
// until both outputs are closed after the end, or the deadline, the output cap, a limit or
// a noted signal ends the run.
Ending watch(Child &child, Streams &s, const std::string &input, Outcome &run, Clock::time_point deadline)
{
    Looks looks;
    for (;;) {
        if (child.reaped() && !s.out.is_open() && !s.err.is_open())
            return Ending::Done;
        const auto now = Clock::now();
        const auto left = deadline - now;
        if (left <= Clock::duration::zero())
            return child.reaped() ? Ending::HeldOpen : Ending::TimedOut;
        if (const auto ending = looks.look(now, run))
            return *ending;
        const auto wait = looks.wait(now, left);
        Ready ready = {{stop_wake_fd(), POLLIN, 0},
                       {child.reaped() ? -1 : child.pidfd(), POLLIN, 0},
                       {s.out.get(), POLLIN, 0},
                       {s.err.get(), POLLIN, 0},
                       {s.feeding ? s.feed.get() : -1, POLLOUT, 0}};
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
        if (poll(ready, std::size(ready), static_cast<int>(wait_ms)) < 0) {
            if (errno != EINTR)
                harness_fault("poll");
            continue;
        }
        if (const auto ending = serve(ready, child, s, input, run, deadline))
            return *ending;
    }
}

double seconds_of(const timeval &time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double cpu_of(const rusage &usage)
{
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

rusage children_usage()
{
    rusage usage{};
    if (getrusage(RUSAGE_CHILDREN, &usage) != 0)
        harness_fault("getrusage");
    return usage;
}

// What the isolated case met of its limits, from how it ended and what the kernel counted.
void limits_met(const Child &child, bool exited, Outcome &run)
{
    CaseRoom &room = case_room();
    if (exited && WIFSIGNALED(child.wait_status())) {
        const int signal = WTERMSIG(child.wait_status());
        run.cpu_over =
            signal == SIGXCPU || (signal == SIGKILL && cpu_of(child.usage()) >= room.limits.cpu_seconds);
        run.file_over = signal == SIGXFSZ;
    }
    if (room.memory.present()) {
        const MemoryGroup::Use use = room.memory.end_case();
        run.memory_over = run.memory_over || use.killed;
        run.processes_over = run.processes_over || use.refused;
        if (use.peak_bytes >= 0)
            run.peak_memory_bytes = use.peak_bytes;
        // The group's own cap leaves the worker room of its own: the case is held to the
        // limit by its peak.
        if (use.peak_bytes > static_cast<long long>(room.limits.memory_mib) << 20)
            run.memory_over = true;
    }
    // Those it left running and itself, at once.
    if (run.left_running + 1 > room.limits.processes)
        run.processes_over = true;
}

} // namespace

int cpu_limit_of(const Launch &launch)
{
    return launch.limits.cpu_seconds != 0 ? launch.limits.cpu_seconds : launch.timeout_seconds;
}

void become_case_runner(bool isolated)
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0)
        harness_fault("prctl PR_SET_CHILD_SUBREAPER");
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) < 0)
        harness_fault("prctl PR_SET_PDEATHSIG");
    ignore_sigpipe();
    note_stop_signals(isolated);
}

Outcome run_program(const Launch &launch, const std::string &program, Stdin in, const std::string &input,
                    Stdout out)
{
    if (const int signal = noted_stop())
        throw Interrupted{signal};
    ignore_sigpipe();
    CaseRoom &room = case_room();
    const auto began = Clock::now();
    Outcome run;
    Streams s = make_streams(in, input, out);
    const rusage before = children_usage();
    if (room.memory.present())
        room.memory.start_case();
    const Started started = start(launch, program, {s.child[0].get(), s.child[1].get(), s.child[2].get()});
    const auto seconds = [&began] { return std::chrono::duration<double>(Clock::now() - began).count(); };
    if (!started.error.empty()) {
        run.start_error = started.error;
        run.seconds = seconds();
        return run;
    }
    Child child(started.pid);
    // The program's ends stay here only where the bytes it took are told from them.
    if (!kind_of(in).taken_told)
        s.child[0].reset();
    s.child[1].reset();
    s.child[2].reset();

    const Ending ending = watch(child, s, input, run, began + std::chrono::seconds(launch.timeout_seconds));
    const bool exited = child.reaped();
    // Ended for a limit: all of the case's processes at once (the worker is pid 1 here).
    if (ending == Ending::Limit && kill(-1, SIGKILL) < 0 && errno != ESRCH)
        harness_fault("kill");
    run.left_running = child.finish();
    run.seconds = seconds();
    if (ending == Ending::Interrupted)
        throw Interrupted{noted_stop()};
    run.timed_out = ending == Ending::TimedOut;
    run.held_open = ending == Ending::HeldOpen;
    // Ended by a limit, or by the checker before it exited, what it had running was ended
    // with it, not left: counting those would depend on how far the kill had got.
    if (ending == Ending::Limit || !exited)
        run.left_running = 0;
    if (exited && WIFEXITED(child.wait_status()))
        run.status = WEXITSTATUS(child.wait_status());
    else if (exited && WIFSIGNALED(child.wait_status()))
        run.signal = WTERMSIG(child.wait_status());
    run.taken = bytes_taken(in, s);
    run.cpu_seconds = cpu_of(children_usage()) - cpu_of(before);
    if (exited)
        run.peak_memory_bytes = // in KiB; glibc's rusage holds it in a union
            std::max(run.peak_memory_bytes, child.usage().ru_maxrss * 1024LL); // NOLINT(*-union-access)
    if (room.isolated) {
        limits_met(child, exited, run);
        run.scratch_over = refresh_scratch(room);
    }
    return run;
}

void probe_temp_folder()
{
    (void)make_input_file();
}

void probe_launcher(const Launch &launch, const std::string &program)
{
    if (launch.launcher.empty())
        return;
    const Fd null = open_checked("/dev/null", O_RDWR);
    const Started started = start(launch, program, {null.get(), null.get(), null.get()});
    if (!started.error.empty())
        throw HarnessError("cannot start the launcher '" + launch.launcher.front() + "': " + started.error);
    Child child(started.pid);
    child.finish();
}

std::string program_path(const Launch &launch, const std::string &program)
{
    const CaseRoom &room = case_room();
    return (room.isolated ? room.programs : launch.programs) + "/" + program;
}

std::optional<std::vector<std::string>> program_environment()
{
    const CaseRoom &room = case_room();
    if (!room.isolated)
        return std::nullopt;
    return room.environment;
}

ProgramRoom program_room()
{
    const CaseRoom &room = case_room();
    if (!room.isolated)
        return {};
    return {room.scratch, room.memory.present() ? room.memory.procs() : -1, program_limits(room.limits)};
}

void after_own_run()
{
    CaseRoom &room = case_room();
    if (room.isolated)
        refresh_scratch(room);
}

Fd case_input_file(const std::string &input)
{
    return input_file(input);
}
