#include "pool.h"

#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How long the workers get to end their cases once told to stop, before they are killed.
constexpr auto stop_grace = std::chrono::milliseconds(800);
// Results held back for case order at most: bounds the parent's memory whatever the count.
constexpr std::uint64_t window_base = 16384;
constexpr std::uint64_t largest_batch = 64;

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
// What the signal handler and the parent's waits share.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
volatile std::sig_atomic_t noted = 0;
sigset_t waiting_mask; // the mask while the parent waits: the stop signals let through
sigset_t first_mask;   // the mask the checker started with, for the workers
sigset_t caught;       // the stop signals it catches: those not ignored from the start
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

void note(int signal)
{
    if (noted == 0)
        noted = signal;
}

std::string error_text(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// What a worker sends back, each a frame: its length (4 bytes), its kind, its contents.
enum Kind : unsigned char { result_kind, error_kind, interrupted_kind };

template <typename T>
void put(std::string &frame, T value)
{
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    frame.append(bytes, sizeof value);
}

void put_text(std::string &frame, const std::string &text)
{
    put(frame, static_cast<std::uint32_t>(text.size()));
    frame += text;
}

void add_frame(std::string &out, Kind kind, const std::string &body)
{
    put(out, static_cast<std::uint32_t>(body.size() + 1));
    out += static_cast<char>(kind);
    out += body;
}

// Reads a frame's fields in order; the frames come from our own workers.
class FrameReader {
  public:
    explicit FrameReader(std::string_view frame) : rest_(frame) {}
    template <typename T>
    [[nodiscard]] T get()
    {
        T value{};
        std::memcpy(&value, rest_.data(), sizeof value);
        rest_.remove_prefix(sizeof value);
        return value;
    }
    std::string text()
    {
        const auto size = get<std::uint32_t>();
        std::string value(rest_.substr(0, size));
        rest_.remove_prefix(size);
        return value;
    }
    [[nodiscard]] std::string_view rest() const
    {
        return rest_;
    }

  private:
    std::string_view rest_;
};

bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads exactly size bytes; false at the end of the stream or on an error.
bool read_all(int fd, std::span<char> into)
{
    while (!into.empty()) {
        const ssize_t n = read(fd, into.data(), into.size());
        if (n < 0 && errno == EINTR && stop_signal() == 0)
            continue;
        if (n <= 0)
            return false;
        into = into.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

struct Task {
    std::uint64_t first;
    std::uint64_t count;
};

// A worker: takes batches of positions, runs them one case at a time and sends the
// results back. Ends when the parent closes the channel, or after telling it of a fault
// or of a stop.
[[noreturn]] void work(int channel, pid_t parent, const RunCase &run_case)
{
    become_case_runner();
    if (getppid() != parent)
        _exit(0); // the parent died before the runner could follow it
    std::string out;
    for (char bytes[sizeof(Task)]; read_all(channel, bytes);) {
        Task task{};
        std::memcpy(&task, bytes, sizeof task);
        out.clear();
        bool last = false;
        try {
            for (std::uint64_t position = task.first; position < task.first + task.count; ++position) {
                if (const int signal = stop_signal(); signal != 0)
                    throw Interrupted{signal};
                const CaseResult result = run_case(position);
                std::string body;
                put(body, position);
                put(body, static_cast<unsigned char>(result.passed ? 1 : 0));
                put(body, result.seconds);
                put_text(body, result.line);
                put_text(body, result.junit);
                put_text(body, result.json);
                add_frame(out, result_kind, body);
            }
        } catch (const Interrupted &stop) {
            std::string body;
            put(body, static_cast<std::int32_t>(stop.signal));
            add_frame(out, interrupted_kind, body);
            last = true;
        } catch (const std::exception &error) {
            add_frame(out, error_kind, error.what());
            last = true;
        }
        if (!send_all(channel, out) || last)
            _exit(0);
    }
    _exit(0);
}

struct Worker {
    pid_t pid = -1;
    Fd channel;
    std::string inbox;
    std::deque<std::uint64_t> batches; // results still to come of each batch sent, oldest first
    bool ended = false;                // its channel is closed from its side
};

void start_worker(std::vector<Worker> &workers, const RunCase &run_case)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        harness_fault("cannot make a channel to a worker process");
    Fd parent_end(ends[0]);
    Fd worker_end(ends[1]);
    // Buffered output would be written again by the worker's copy.
    if (std::fflush(stdout) != 0)
        harness_fault("cannot write standard output");
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        harness_fault("cannot start a worker process");
    if (pid == 0) {
        parent_end.reset();
        for (Worker &other : workers)
            other.channel.reset();
        for (const int signal : stop_signals)
            if (sigismember(&caught, signal) == 1 && std::signal(signal, SIG_DFL) == SIG_ERR)
                _exit(3);
        if (sigprocmask(SIG_SETMASK, &first_mask, nullptr) != 0)
            _exit(3);
        work(worker_end.get(), parent, run_case);
    }
    Worker &worker = workers.emplace_back();
    worker.pid = pid;
    worker.channel = std::move(parent_end);
}

// Tells every worker still there to stop, as the signal asks, and waits for them to end
// their cases; kills those that take too long.
void end_workers(std::vector<Worker> &workers, int signal)
{
    std::vector<pid_t> left;
    for (Worker &worker : workers) {
        worker.channel.reset();
        if (worker.pid > 0) {
            kill(worker.pid, signal);
            left.push_back(worker.pid);
        }
        worker.pid = -1;
    }
    const auto deadline = Clock::now() + stop_grace;
    while (!left.empty()) {
        std::erase_if(left, [](pid_t pid) {
            int status = 0;
            return waitpid(pid, &status, WNOHANG) != 0;
        });
        if (left.empty())
            break;
        if (Clock::now() >= deadline)
            for (const pid_t pid : left)
                kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// How a worker that ended unasked ended: a stop when a signal asking to stop ended it,
// otherwise a fault of the checker's.
std::string lost(pid_t pid, int &stop)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return error_text("waitpid");
    if (!WIFSIGNALED(status))
        return "a worker process ended early with exit status " + std::to_string(WEXITSTATUS(status));
    const int signal = WTERMSIG(status);
    if (std::find(std::begin(stop_signals), std::end(stop_signals), signal) != std::end(stop_signals))
        stop = signal;
    return "a worker process was killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

class Pool {
  public:
    Pool(unsigned jobs, std::uint64_t count, const RunCase &run_case, const TakeResult &take)
        : count_(count), take_(take), window_(window_base + 8ULL * jobs),
          most_batch_(std::clamp<std::uint64_t>(window_ / (2ULL * jobs), 1, largest_batch))
    {
        workers_.reserve(jobs);
        try {
            for (unsigned i = 0; i < jobs; ++i)
                start_worker(workers_, run_case);
        } catch (...) {
            end_workers(workers_, SIGTERM);
            throw;
        }
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;
    Pool(Pool &&) = delete;
    Pool &operator=(Pool &&) = delete;
    ~Pool()
    {
        end_workers(workers_, SIGTERM);
    }

    void run(const ShowProgress &progress)
    {
        const bool showing = static_cast<bool>(progress);
        std::vector<pollfd> fds(workers_.size());
        while (taken_ < count_) {
            hand_out();
            for (std::size_t i = 0; i < workers_.size(); ++i)
                fds[i] = {workers_[i].ended ? -1 : workers_[i].channel.get(), POLLIN, 0};
            const timespec tick{0, 100'000'000};
            const int ready = ppoll(fds.data(), fds.size(), showing ? &tick : nullptr, &waiting_mask);
            if (ready < 0 && errno != EINTR)
                harness_fault("poll");
            if (noted != 0)
                stop(noted);
            for (std::size_t i = 0; ready > 0 && i < workers_.size(); ++i)
                if (fds[i].revents != 0)
                    receive(workers_[i]);
            deliver();
            if (showing)
                progress(done_, failed_);
        }
        // Every result is in: the workers end as their channels close.
        for (Worker &worker : workers_) {
            worker.channel.reset();
            int status = 0;
            while (worker.pid > 0 && waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
            }
            worker.pid = -1;
        }
    }

  private:
    [[noreturn]] void stop(int signal)
    {
        end_workers(workers_, signal);
        throw Interrupted{signal};
    }

    [[noreturn]] void fail(const std::string &message)
    {
        end_workers(workers_, SIGTERM);
        throw HarnessError(message);
    }

    // Keeps each worker two batches ahead, within the window of results held back.
    void hand_out()
    {
        for (Worker &worker : workers_) {
            while (!worker.ended && worker.batches.size() < 2 && given_ < count_ &&
                   given_ < taken_ + window_) {
                const std::uint64_t left = std::min(count_, taken_ + window_) - given_;
                const std::uint64_t size =
                    std::clamp<std::uint64_t>(left / (4ULL * workers_.size()), 1, most_batch_);
                std::string task;
                put(task, Task{given_, size});
                // A worker that is gone is found when its channel reads as ended.
                (void)send_all(worker.channel.get(), task);
                worker.batches.push_back(size);
                given_ += size;
            }
        }
    }

    void receive(Worker &worker)
    {
        char chunk[65536];
        const ssize_t n = recv(worker.channel.get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            return;
        if (n > 0) {
            worker.inbox.append(chunk, static_cast<std::size_t>(n));
            read_frames(worker);
            return;
        }
        // Workers end only when told to: this one was killed, or crashed.
        worker.ended = true;
        int signal = 0;
        const std::string why = lost(worker.pid, signal);
        worker.pid = -1;
        if (signal != 0)
            stop(signal);
        fail(why);
    }

    void read_frames(Worker &worker)
    {
        std::size_t at = 0;
        std::uint32_t size = 0;
        while (worker.inbox.size() - at >= sizeof size &&
               (std::memcpy(&size, std::string_view(worker.inbox).substr(at).data(), sizeof size),
                worker.inbox.size() - at - sizeof size >= size)) {
            FrameReader frame(std::string_view(worker.inbox).substr(at + sizeof size, size));
            at += sizeof size + size;
            const auto kind = frame.get<Kind>();
            if (kind == error_kind)
                fail(std::string(frame.rest()));
            if (kind == interrupted_kind)
                stop(frame.get<std::int32_t>());
            const auto position = frame.get<std::uint64_t>();
            CaseResult result;
            result.passed = frame.get<unsigned char>() != 0;
            result.seconds = frame.get<double>();
            result.line = frame.text();
            result.junit = frame.text();
            result.json = frame.text();
            if (--worker.batches.front() == 0)
                worker.batches.pop_front();
            ++done_;
            failed_ += result.passed ? 0 : 1;
            const std::uint64_t slot = position - taken_;
            if (held_.size() <= slot)
                held_.resize(slot + 1);
            held_[slot] = std::move(result);
        }
        worker.inbox.erase(0, at);
    }

    void deliver()
    {
        while (!held_.empty() && held_.front().has_value()) {
            take_(taken_, std::move(*held_.front()));
            held_.pop_front();
            ++taken_;
        }
    }

    std::uint64_t count_;
    const TakeResult &take_;
    std::uint64_t window_;
    std::uint64_t most_batch_;
    std::vector<Worker> workers_;
    std::uint64_t given_ = 0;                    // positions handed out so far
    std::uint64_t done_ = 0;                     // results in, in any order
    std::uint64_t failed_ = 0;                   // of those, the failures
    std::uint64_t taken_ = 0;                    // results handed on, in order
    std::deque<std::optional<CaseResult>> held_; // results from position taken_ on
};

} // namespace

void hold_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : stop_signals) {
        // One ignored by whoever started the checker (nohup) stays ignored, here and in the workers.
        struct sigaction was {};
        if (sigaction(signal, nullptr, &was) != 0)
            harness_fault("sigaction");
        if (was.sa_handler == SIG_IGN)
            continue;
        sigaddset(&stops, signal);
        if (sigaction(signal, &action, nullptr) != 0)
            harness_fault("sigaction");
    }
    // A reader of the output that goes away is told apart from other write errors, so that
    // the checker can clean up before it dies by SIGPIPE all the same (see die_by).
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        harness_fault("signal");
    caught = stops;
    if (sigprocmask(SIG_BLOCK, &stops, &first_mask) != 0)
        harness_fault("sigprocmask");
    waiting_mask = first_mask;
    for (const int signal : stop_signals)
        sigdelset(&waiting_mask, signal);
}

void die_by(int signal)
{
    (void)std::fflush(stdout); // what is lost of it is lost: the run is ending either way
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    if (std::signal(signal, SIG_DFL) != SIG_ERR && sigprocmask(SIG_UNBLOCK, &only, nullptr) == 0)
        (void)raise(signal); // a signal still pending ends the process already at the unblocking
    _exit(128 + signal);     // only where the signal could not be raised
}

void run_pool(unsigned jobs, std::uint64_t count, const RunCase &run_case, const TakeResult &take,
              const ShowProgress &progress)
{
    if (count == 0)
        return;
    Pool pool(static_cast<unsigned>(std::min<std::uint64_t>(jobs, count)), count, run_case, take);
    pool.run(progress);
    // A stop asked for after the last case still stops the run before its reports.
    sigset_t pending;
    if (noted == 0 && sigpending(&pending) == 0)
        for (const int signal : stop_signals)
            if (sigismember(&pending, signal) == 1)
                note(signal);
    if (noted != 0)
        throw Interrupted{noted};
}

void run_apart(const std::function<void()> &job)
{
    run_pool(
        1, 1,
        [&job](std::uint64_t) {
            job();
            return CaseResult{};
        },
        [](std::uint64_t, CaseResult &&) {}, {});
}
