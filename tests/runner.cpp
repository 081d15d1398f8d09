/*
 * Runs a program as a child process on a chosen stdin and stdout, and gathers its output, errors
 * and end status. run_program opens the child's streams, spawns it behind the launcher words from
 * the environment, then moves bytes through the pipes in one poll loop until they are closed or
 * the deadline passes, and last reaps the child. A failed system call in the setup throws with the
 * errno text. The remaining functions turn an outcome or raw bytes into text for messages.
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
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr auto plain_limit = std::chrono::seconds(30);
constexpr auto launcher_limit = std::chrono::seconds(300);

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

std::vector<std::string> launcher_words()
{
    // Splits on whitespace alone, so quotes in the variable do not group words. Unset or blank
    // gives an empty list, which run_program takes as no launcher.
    std::vector<std::string> words;
    if (const char *launcher = std::getenv("SUITE_LAUNCHER")) {
        std::istringstream split(launcher);
        for (std::string word; split >> word;)
            words.push_back(word);
    }
    return words;
}

int input_file(const std::string &input)
{
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/suite-input-XXXXXX";
    const int fd = checked(mkostemp(path.data(), O_CLOEXEC), "mkostemp");
    // The open descriptor keeps the file alive, so removing the name now leaves nothing to clean
    // up later.
    unlink(path.c_str());
    for (std::size_t done = 0; done < input.size();)
        done += static_cast<std::size_t>(
            checked(static_cast<int>(write(fd, input.data() + done, input.size() - done)), "write"));
    // Writing left the offset at the end; without the rewind the child would read end of file at
    // once.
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
    // Close-on-exec keeps the child from inheriting the runner's ends. A child holding the write
    // end of its own stdin pipe would never see end of file there. The copies made by dup2 at
    // spawn do not carry the flag.
    checked(pipe2(fds, O_CLOEXEC), "pipe2");
    return {fds[0], fds[1]};
}

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

std::string program_path(const std::string &program)
{
    return std::string(SUITE_BIN_DIR) + "/" + program;
}

Outcome run_program(const std::string &program, Stdin in, const std::string &input, Stdout out)
{
    int child_in = -1;
    int feed = -1;
    switch (in) {
    case Stdin::File:
        child_in = input_file(input);
        break;
    case Stdin::Pipe: {
        const Pipe p = make_pipe();
        child_in = p.read;
        feed = p.write;
        // A blocking write to a full pipe could stall the loop while the child itself waits for
        // its output to be drained.
        checked(fcntl(feed, F_SETFL, O_NONBLOCK), "fcntl");
        break;
    }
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int targets[] = {0, 1, 2};
    const int sources[] = {child_in, child_out, err_pipe.write};
    for (int i = 0; i < 3; ++i) {
        // A source of -1 means the child starts with that descriptor closed.
        if (sources[i] < 0)
            posix_spawn_file_actions_addclose(&actions, targets[i]);
        else
            posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
    }
    // The runner ignores SIGPIPE for its own writes; the program must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> words = launcher_words();
    const bool launched = !words.empty();
    words.push_back(program_path(program));
    std::vector<char *> argv;
    // These pointers refer into words, which must stay unchanged until the spawn.
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The File descriptor stays open because its offset is read after the run.
    if (in != Stdin::File)
        close_fd(child_in);
    if (out == Stdout::Full)
        close_fd(child_out);
    // While the runner held a write end, reading the pipe would never report end of file.
    close_fd(out_pipe.write);
    close_fd(err_pipe.write);
    if (spawned != 0) {
        // posix_spawnp returns its error number, whereas fail reads errno.
        errno = spawned;
        fail("posix_spawnp " + words.front());
    }

    Outcome run;
    // One deadline covers the whole loop, however often poll wakes.
    const auto deadline = std::chrono::steady_clock::now() + (launched ? launcher_limit : plain_limit);
    std::size_t fed = 0;
    if (feed >= 0 && input.empty())
        close_fd(feed);
    while (feed >= 0 || out_pipe.read >= 0 || err_pipe.read >= 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::seconds(0)) {
            run.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // poll skips negative descriptors and leaves their revents at 0, so closed streams can
        // stay in the array.
        pollfd fds[] = {{feed, POLLOUT, 0}, {out_pipe.read, POLLIN, 0}, {err_pipe.read, POLLIN, 0}};
        // The cast truncates, so 0.4 ms left would become 0 and make poll spin; adding 1 makes it
        // 1.
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        if (poll(fds, 3, static_cast<int>(wait_ms)) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        if (fds[0].revents != 0) {
            // Resumes after a partial write: if 65536 of 100000 bytes went in, the next call
            // offers the remaining 34464.
            const ssize_t n = write(feed, input.data() + fed, input.size() - fed);
            if (n > 0)
                fed += static_cast<std::size_t>(n);
            // A program that stops reading closes the pipe early: the rest is not fed.
            if ((n < 0 && errno != EAGAIN) || fed == input.size())
                close_fd(feed);
        }
        std::string *sinks[] = {&run.out, &run.err};
        int *sources_read[] = {&out_pipe.read, &err_pipe.read};
        for (int i = 0; i < 2; ++i) {
            if (fds[i + 1].revents == 0)
                continue;
            char chunk[65536];
            const ssize_t n = read(*sources_read[i], chunk, sizeof chunk);
            if (n > 0)
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                close_fd(*sources_read[i]);
        }
    }
    close_fd(feed);
    close_fd(out_pipe.read);
    close_fd(err_pipe.read);

    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");
    if (WIFEXITED(wait_status))
        run.status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
        run.signal = WTERMSIG(wait_status);
    if (in == Stdin::File) {
        // The child's stdin shares this open file's offset, so a program that read 4 of 10 bytes
        // leaves it at 4.
        run.taken = lseek(child_in, 0, SEEK_CUR);
        close_fd(child_in);
    }
    return run;
}

std::string describe(const Outcome &run)
{
    // Tested first because a run killed at the deadline normally carries a signal too.
    if (run.timed_out)
        return "did not end in time";
    if (run.signal != 0)
        return std::string("killed by signal ") + strsignal(run.signal);
    return "exit status " + std::to_string(run.status);
}

std::string printable(const std::string &bytes)
{
    constexpr std::size_t shown = 120;
    std::string text;
    for (const char c : bytes.substr(0, shown)) {
        if (c == '\n') {
            text += "\\n";
        } else if (c >= 32 && c < 127) {
            text += c;
        } else {
            char escape[8];
            // The cast stops sign extension: byte 0xe9 prints as \xe9, not \xffffffe9, where char
            // is signed.
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
            text += escape;
        }
    }
    return bytes.size() > shown ? text + "... (" + std::to_string(bytes.size()) + " bytes)" : text;
}
