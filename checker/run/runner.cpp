#include "run/runner.h"

#include "run/signals.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/prctl.h>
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

std::string temp_folder()
{
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A new file in folder, already removed, so that nothing is left of it however the checker ends.
Fd unlinked_temp_file(const std::string &folder)
{
    std::string path = folder + "/tiny-suite-input-XXXXXX";
    Fd fd(mkostemp(path.data(), O_CLOEXEC));
    if (!fd.is_open())
        harness_fault("cannot make a temporary file in " + folder);
    if (unlink(path.c_str()) < 0)
        harness_fault("cannot remove " + path);
    return fd;
}

// The input as an unlinked file in TMPDIR, at offset 0. One file serves every case of the
// process, emptied and rewritten each time: making and removing a file per case costs more
// than the rest of the case's set-up. Nothing of an earlier case still holds it, since
// every process a case makes is ended before run_program returns.
Fd input_file(const std::string &input)
{
    static Fd file;
    const std::string folder = temp_folder();
    if (!file.is_open())
        file = unlinked_temp_file(folder);
    if (ftruncate(file.get(), 0) < 0 || lseek(file.get(), 0, SEEK_SET) < 0)
        harness_fault("cannot empty the temporary file in " + folder);
    write_all(file, input, "cannot write a temporary file in " + folder);
    if (lseek(file.get(), 0, SEEK_SET) < 0)
        harness_fault("lseek");
    Fd copy(fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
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

struct Started {
    pid_t pid = -1;
    std::string error; // why exec failed, when it did: the program's fault
};

// Starts words[0] (looked up in PATH when search) with the given standard streams (closed
// where -1), in a session of its own, with no other descriptor and plain signals.
Started start(std::vector<std::string> words, bool search, const int (&streams)[3])
{
    // A stream that sits on 0, 1 or 2 could be overwritten by another's dup2 first.
    Fd lifted[3];
    int from[3];
    for (int target = 0; target < 3; ++target) {
        from[target] = streams[target];
        if (from[target] >= 0 && from[target] < 3) {
            lifted[target] = Fd(fcntl(from[target], F_DUPFD_CLOEXEC, 3));
            if (!lifted[target].is_open())
                harness_fault("cannot duplicate a descriptor");
            from[target] = lifted[target].get();
        }
    }
    SpawnActions actions;
    for (int target = 0; target < 3; ++target) {
        if (from[target] < 0)
            actions.close(target);
        else
            actions.dup2(from[target], target);
    }
    actions.close_from(3);
    SpawnAttributes attributes;
    attributes.new_session_plain_signals();

    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    Started started;
    const int error =
        search ? posix_spawnp(&started.pid, argv[0], actions.get(), attributes.get(), argv.data(), environ)
               : posix_spawn(&started.pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
    if (error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE) {
        errno = error;
        harness_fault("cannot start a process");
    }
    if (error != 0)
        started.error = std::strerror(error);
    return started;
}

std::vector<std::string> command(const Launch &launch, const std::string &program)
{
    std::vector<std::string> words = launch.launcher;
    words.push_back(launch.programs + "/" + program);
    return words;
}

// ---- watching ----

enum class Ending { Done, TimedOut, HeldOpen, Over, Interrupted };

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

// Feeds the input, collects the output and notes the program's end, all from one poll,
// until both outputs are closed after the end, or the deadline, the output cap or a
// noted signal ends the run.
Ending watch(Child &child, Streams &s, const std::string &input, Outcome &run, Clock::time_point deadline)
{
    for (;;) {
        if (child.reaped() && !s.out.is_open() && !s.err.is_open())
            return Ending::Done;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return child.reaped() ? Ending::HeldOpen : Ending::TimedOut;
        Ready ready = {{stop_wake_fd(), POLLIN, 0},
                       {child.reaped() ? -1 : child.pidfd(), POLLIN, 0},
                       {s.out.get(), POLLIN, 0},
                       {s.err.get(), POLLIN, 0},
                       {s.feeding ? s.feed.get() : -1, POLLOUT, 0}};
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        if (poll(ready, std::size(ready), static_cast<int>(wait_ms)) < 0) {
            if (errno != EINTR)
                harness_fault("poll");
            continue;
        }
        if (const auto ending = serve(ready, child, s, input, run, deadline))
            return *ending;
    }
}

} // namespace

void become_case_runner()
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0)
        harness_fault("prctl PR_SET_CHILD_SUBREAPER");
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) < 0)
        harness_fault("prctl PR_SET_PDEATHSIG");
    ignore_sigpipe();
    note_stop_signals();
}

Outcome run_program(const Launch &launch, const std::string &program, Stdin in, const std::string &input,
                    Stdout out)
{
    if (const int signal = noted_stop())
        throw Interrupted{signal};
    ignore_sigpipe();
    const auto began = Clock::now();
    Outcome run;
    Streams s = make_streams(in, input, out);
    const Started started = start(command(launch, program), !launch.launcher.empty(),
                                  {s.child[0].get(), s.child[1].get(), s.child[2].get()});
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
    run.left_running = child.finish();
    run.seconds = seconds();
    if (ending == Ending::Interrupted)
        throw Interrupted{noted_stop()};
    run.timed_out = ending == Ending::TimedOut;
    run.held_open = ending == Ending::HeldOpen;
    if (exited && WIFEXITED(child.wait_status()))
        run.status = WEXITSTATUS(child.wait_status());
    else if (exited && WIFSIGNALED(child.wait_status()))
        run.signal = WTERMSIG(child.wait_status());
    run.taken = bytes_taken(in, s);
    return run;
}

void probe_temp_folder()
{
    (void)unlinked_temp_file(temp_folder());
}

void probe_launcher(const Launch &launch, const std::string &program)
{
    if (launch.launcher.empty())
        return;
    const Fd null = open_checked("/dev/null", O_RDWR);
    const Started started = start(command(launch, program), true, {null.get(), null.get(), null.get()});
    if (!started.error.empty())
        throw HarnessError("cannot start the launcher '" + launch.launcher.front() + "': " + started.error);
    Child child(started.pid);
    child.finish();
}

Fd case_input_file(const std::string &input)
{
    return input_file(input);
}
