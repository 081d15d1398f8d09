/*
 * Runs one program with chosen standard streams and gathers its output, how it ended and how much
 * input it took. run_program prepares the descriptors, spawn starts the program on its ends of
 * them, and one poll loop then feeds input, drains both outputs and watches for the exit until all
 * have finished or the deadline passes. A descriptor of -1 means absent or closed: poll skips it
 * and the loop's conditions test for it, so descriptors the loop watches must be closed through
 * close_fd. Failed system calls become exceptions carrying errno's text. The functions after
 * run_program word outcomes for messages and parse text.
 */
#include "runner.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// How long output may stay open after the program has exited: data already written is
// read at once, so anything longer means another process holds the pipe.
constexpr auto hold_grace = std::chrono::milliseconds(500);

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int checked(int result, const char *what)
{
    if (result < 0)
        fail(what);
    return result;
}

// A write may take only part of the bytes, so each round resumes at done until all are written.
void write_all(int fd, const std::string &bytes)
{
    for (std::size_t done = 0; done < bytes.size();)
        done += static_cast<std::size_t>(
            checked(static_cast<int>(write(fd, bytes.data() + done, bytes.size() - done)), "write"));
}

// Blocks until pid has ended. A wait interrupted by a signal is repeated, as the child would
// otherwise stay unreaped.
void reap(pid_t pid, int &wait_status)
{
    while (waitpid(pid, &wait_status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");
}

int input_file(const std::string &input)
{
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/suite-input-XXXXXX";
    const int fd = checked(mkostemp(path.data(), O_CLOEXEC), "mkostemp");
    // The name goes at once, while the open descriptor keeps the file alive; nothing is left in
    // the folder once the last descriptor is closed.
    unlink(path.c_str());
    write_all(fd, input);
    // Writing left the offset at the end, and the program shares this offset through its
    // duplicate: without the rewind it would read an empty file.
    checked(static_cast<int>(lseek(fd, 0, SEEK_SET)), "lseek");
    return fd;
}

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe make_pipe()
{
    int fds[2];
    // Close-on-exec keeps the runner's ends out of the program. If it inherited the write end of
    // its own input, it would never see that input end.
    checked(pipe2(fds, O_CLOEXEC), "pipe2");
    return {fds[0], fds[1]};
}

// The slave side of a new terminal that has been typed the input, echo off; the master
// is kept open in typist.
int terminal_typed(const std::string &input, int &typist)
{
    typist = checked(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt");
    checked(grantpt(typist), "grantpt");
    checked(unlockpt(typist), "unlockpt");
    const int terminal = checked(open(ptsname(typist), O_RDWR | O_NOCTTY | O_CLOEXEC), "open terminal");
    termios modes{};
    checked(tcgetattr(terminal, &modes), "tcgetattr");
    // Echo must be off before the input is typed, or the terminal would send every byte back to
    // the master, which is not read here.
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    checked(tcsetattr(terminal, TCSANOW, &modes), "tcsetattr");
    write_all(typist, input);
    return terminal;
}

// How many bytes can still be read from fd without waiting.
long unread(int fd)
{
    checked(fcntl(fd, F_SETFL, O_NONBLOCK), "fcntl");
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

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Reads what is there into sink, keeping at most output_cap bytes.
void drain(int &fd, std::string &sink, bool &capped)
{
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
        // The sink never grows past the cap, so this cannot wrap. With 1048570 bytes held and 10
        // read, room is 6: six are kept, four dropped, and capped is set.
        const std::size_t room = output_cap - sink.size();
        const auto got = static_cast<std::size_t>(n);
        sink.append(chunk, got < room ? got : room);
        capped = capped || got > room;
    } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
    }
}

// Starts the program on the three sources, where a negative one leaves that stream closed. The
// duplicates made by dup2 lose close-on-exec, so they alone of the runner's close-on-exec
// descriptors survive into the program.
pid_t spawn(const Launch &launch, const std::string &program, const int (&sources)[3])
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; ++target) {
        if (sources[target] < 0)
            posix_spawn_file_actions_addclose(&actions, target);
        else
            posix_spawn_file_actions_adddup2(&actions, sources[target], target);
    }
    // A group of its own, so that whatever it leaves behind can be killed with it; and
    // SIGPIPE back to its default, since the runner ignores it for its own writes.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> words = launch.launcher;
    words.push_back(launch.programs + "/" + program);
    std::vector<char *> argv;
    // argv points into the strings of words, so words must not change from here until the spawn is
    // done.
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        // posix_spawnp returns its error number instead of setting errno, which is where fail
        // looks.
        errno = spawned;
        fail("cannot start " + words.front());
    }
    return pid;
}

} // namespace

Outcome run_program(const Launch &launch, const std::string &program, Stdin in, const std::string &input,
                    Stdout out)
{
    // Holds for the whole process from here on: feeding a program that has closed its input then
    // fails with EPIPE instead of killing the runner.
    signal(SIGPIPE, SIG_IGN);
    int child_in = -1;
    int feed = -1;      // a plain pipe, fed as the program reads
    int kept_open = -1; // what holds a non-blocking pipe or a terminal open while it runs
    switch (in) {
    case Stdin::File:
        child_in = input_file(input);
        break;
    case Stdin::Pipe: {
        const Pipe p = make_pipe();
        child_in = p.read;
        feed = p.write;
        // The feed must not block: a program that stops reading while it fills its output would
        // otherwise leave both sides waiting for each other.
        checked(fcntl(feed, F_SETFL, O_NONBLOCK), "fcntl");
        break;
    }
    case Stdin::NonBlockingPipe: {
        // All of the input is there from the start; the write end stays open, so once it
        // is read a read finds no data ready, not the end of input.
        const Pipe p = make_pipe();
        child_in = p.read;
        kept_open = p.write;
        write_all(kept_open, input);
        checked(fcntl(child_in, F_SETFL, O_NONBLOCK), "fcntl");
        break;
    }
    case Stdin::Terminal:
        child_in = terminal_typed(input, kept_open);
        break;
    case Stdin::DevNull:
        child_in = checked(open("/dev/null", O_RDONLY | O_CLOEXEC), "open /dev/null");
        break;
    case Stdin::Directory:
        child_in = checked(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), "open /");
        break;
    case Stdin::StdinClosed:
        break;
    }
    Pipe out_pipe;
    int child_out = -1;
    if (out == Stdout::Capture) {
        out_pipe = make_pipe();
        child_out = out_pipe.write;
    } else if (out == Stdout::Full) {
        child_out = checked(open("/dev/full", O_WRONLY | O_CLOEXEC), "open /dev/full");
    }
    Pipe err_pipe = make_pipe();

    pid_t pid = -1;
    try {
        pid = spawn(launch, program, {child_in, child_out, err_pipe.write});
    } catch (...) {
        for (int *fd :
             {&child_in, &feed, &kept_open, &out_pipe.read, &out_pipe.write, &err_pipe.read, &err_pipe.write})
            close_fd(*fd);
        // When capturing, child_out is the same descriptor as out_pipe.write, closed above; only
        // /dev/full has one of its own.
        if (out == Stdout::Full)
            close_fd(child_out);
        throw;
    }
    // For these kinds child_in stays open, since the bytes taken are worked out from it after the
    // run. For a plain pipe it must be closed, or the runner's own read end would keep writes from
    // failing once the program stops reading.
    const bool counted = in == Stdin::File || in == Stdin::NonBlockingPipe || in == Stdin::Terminal;
    if (!counted)
        close_fd(child_in);
    if (out == Stdout::Full)
        close_fd(child_out);
    // The runner's copies of the write ends must go, or the outputs would never reach their end.
    close_fd(out_pipe.write);
    close_fd(err_pipe.write);
    // Readable when the program ends, so that its exit is noticed while output stays open.
    int exited = checked(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)), "pidfd_open");

    Outcome run;
    auto deadline = Clock::now() + std::chrono::seconds(launch.timeout_seconds);
    int wait_status = 0;
    std::size_t fed = 0;
    // Without input there is nothing to write, so the program is shown the end of its input right
    // away.
    if (feed >= 0 && input.empty())
        close_fd(feed);
    while (exited >= 0 || out_pipe.read >= 0 || err_pipe.read >= 0) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            // At the deadline an open exited means the program itself still runs; a closed one
            // means it was reaped and only its output is still held.
            run.timed_out = exited >= 0;
            run.held_open = exited < 0;
            break;
        }
        pollfd fds[] = {
            {feed, POLLOUT, 0}, {out_pipe.read, POLLIN, 0}, {err_pipe.read, POLLIN, 0}, {exited, POLLIN, 0}};
        // The cast rounds down, so 0.4 ms left would become 0 and spin; adding one makes poll
        // sleep past the deadline instead.
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        if (poll(fds, 4, static_cast<int>(wait_ms)) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        if (fds[0].revents != 0) {
            const ssize_t n = write(feed, input.data() + fed, input.size() - fed);
            if (n > 0)
                fed += static_cast<std::size_t>(n);
            // A program that stops reading closes the pipe early: the rest is not fed.
            if ((n < 0 && errno != EAGAIN) || fed == input.size())
                close_fd(feed);
        }
        if (fds[1].revents != 0)
            drain(out_pipe.read, run.out, run.out_over);
        if (fds[2].revents != 0)
            drain(err_pipe.read, run.err, run.err_over);
        if (fds[3].revents != 0) {
            reap(pid, wait_status);
            close_fd(exited);
            close_fd(feed);
            // The grace only ever shortens the wait. With a 30 s limit, a program that exits at 2
            // s moves the deadline to 2.5 s; one that exits at 29.8 s leaves it at 30 s.
            if (Clock::now() + hold_grace < deadline)
                deadline = Clock::now() + hold_grace;
        }
    }
    if (run.timed_out || run.held_open) {
        // The negative number addresses the whole group, whose id is pid because spawn made the
        // program its leader.
        kill(-pid, SIGKILL);
        if (exited >= 0) {
            reap(pid, wait_status);
            close_fd(exited);
        }
    }
    for (int *fd : {&feed, &out_pipe.read, &err_pipe.read})
        close_fd(*fd);
    if (counted) {
        // The program's descriptor shares its offset with child_in, so for a file the offset tells
        // what was read. Otherwise the remainder is counted: 10 bytes of input with 4 unread give
        // 6.
        run.taken = in == Stdin::File ? lseek(child_in, 0, SEEK_CUR)
                                      : static_cast<long>(input.size()) - unread(child_in);
        close_fd(child_in);
    }
    // Closed only after the count, because closing the master hangs up the terminal and what was
    // left unread could be lost.
    close_fd(kept_open);

    // After a timeout the wait status shows the runner's own SIGKILL, so status stays -1 and
    // signal 0.
    if (!run.timed_out && WIFEXITED(wait_status))
        run.status = WEXITSTATUS(wait_status);
    else if (!run.timed_out && WIFSIGNALED(wait_status))
        run.signal = WTERMSIG(wait_status);
    return run;
}

std::string describe(const Launch &launch, const Outcome &run)
{
    // Must come first, as a timed-out run has neither an exit status nor a signal to tell.
    if (run.timed_out)
        return "did not end within " + std::to_string(launch.timeout_seconds) + " s";
    std::string text = run.signal != 0 ? std::string("killed by signal ") + strsignal(run.signal)
                                       : "exit status " + std::to_string(run.status);
    if (run.held_open)
        text += ", but a process it left held its output open";
    return text;
}

// Shows at most the first 120 bytes, escaped, on one line; longer text also gets its full size, so
// 200 bytes end in "... (200 bytes)".
std::string quoted(const std::string &bytes)
{
    constexpr std::size_t shown = 120;
    std::string text = "\"";
    for (const char c : bytes.substr(0, shown)) {
        if (c == '\n') {
            text += "\\n";
        } else if (c == '\\' || c == '"') {
            text += '\\';
            text += c;
        } else if (c >= 32 && c < 127) {
            text += c;
        } else {
            char escape[8];
            // The cast keeps a negative char to two digits: byte 255 becomes \xff.
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
            text += escape;
        }
    }
    text += '"';
    return bytes.size() > shown ? text + "... (" + std::to_string(bytes.size()) + " bytes)" : text;
}

bool whole_number(const std::string &text, unsigned long long &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 10);
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so
    // the first character must be a digit. "12a" fails because parsing stops at the a, and an
    // overflow fails through errno. value is written even when the result is false.
    return !text.empty() && text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0;
}

std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    while ((start = text.find_first_not_of(" \t", start)) != std::string::npos) {
        const std::size_t end = text.find_first_of(" \t", start);
        // For the last word end is npos: substr cuts the oversized length to what is there, and
        // the next search from npos finds nothing, which ends the loop.
        words.push_back(text.substr(start, end - start));
        start = end;
    }
    return words;
}
