#include "run/streams.h"

#include "run/isolation.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <termios.h>
#include <unistd.h>

namespace {

void set_flags(int fd, int flags)
{
    const int old = fcntl(fd, F_GETFL);
    if (old < 0 || fcntl(fd, F_SETFL, old | flags) < 0)
        harness_fault("fcntl");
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

} // namespace

// One file serves every case of the process, emptied and rewritten each time: making and
// removing a file per case costs more than the rest of the case's set-up. Nothing of an
// earlier case still holds it, since every process a case makes is ended before
// run_program returns. The program gets a descriptor that only reads.
Fd input_file(const std::string &input)
{
    InputFile &file = case_room().input;
    if (!file.write.is_open())
        file = make_input_file();
    if (ftruncate(file.write.get(), 0) < 0 || lseek(file.write.get(), 0, SEEK_SET) < 0)
        harness_fault("cannot empty the temporary input file");
    write_all(file.write.get(), input, "cannot write the temporary input file");
    if (lseek(file.read.get(), 0, SEEK_SET) < 0)
        harness_fault("lseek");
    Fd copy(fcntl(file.read.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.is_open())
        harness_fault("cannot duplicate the temporary file's descriptor");
    return copy;
}

void stop_feeding(Streams &s)
{
    s.feeding = false;
    if (!s.keep_feed)
        s.feed.reset(); // the end of the input
}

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
