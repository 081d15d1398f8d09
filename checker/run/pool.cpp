#include "run/pool.h"

#include "run/isolation.h"
#include "run/runner.h"
#include "run/signals.h"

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
#include <sys/syscall.h>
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

// The mask the parent waits with: the stop signals let through.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
sigset_t waiting_mask;

// What a worker sends back, each a frame: its length (4 bytes), its kind, its contents. An
// isolated worker's first process sends started_kind with the worker's pid, and the worker
// ready_kind once it is set up; either sends unavailable_kind where it cannot be isolated.
enum Kind : unsigned char {
    result_kind,
    error_kind,
    interrupted_kind,
    started_kind,
    ready_kind,
    unavailable_kind
};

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
        if (n < 0 && errno == EINTR && noted_stop() == 0)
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

// The frames of one batch's results, or of the fault or stop that ended it.
std::string run_batch(const Task &task, const RunCase &run_case, bool &last)
{
    std::string out;
    try {
        for (std::uint64_t position = task.first; position < task.first + task.count; ++position) {
            if (const int signal = noted_stop(); signal != 0)
                throw Interrupted{signal};
            const CaseResult result = run_case(position);
            std::string body;
            put(body, position);
            put(body, static_cast<unsigned char>((result.passed ? 1U : 0U) | (result.not_run ? 2U : 0U)));
            put(body, result.seconds);
            put_text(body, result.line);
            put_text(body, result.junit);
            put_text(body, result.json);
            put_text(body, result.facts);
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
    return out;
}

void send_frame(int channel, Kind kind, const std::string &body)
{
    std::string out;
    add_frame(out, kind, body);
    (void)send_all(channel, out); // a parent that is gone reads nothing either way
}

// A worker: takes batches of positions, runs them one case at a time and sends the
// results back. Ends when the parent closes the channel, or after telling it of a fault
// or of a stop. Nothing it throws gets out of it into the parent's copy of the code.
[[noreturn]] void work(int channel, pid_t parent, const RunCase &run_case, bool isolated) noexcept
{
    try {
        become_case_runner(isolated);
        unblock_stop_signals();
    } catch (const std::exception &error) {
        send_frame(channel, error_kind, error.what());
        _exit(0);
    }
    // Isolated, the parent has no pid in the worker's namespace; a parent that died before
    // the parent-death signal was set leaves the channel closed all the same.
    if (!isolated && getppid() != parent)
        _exit(0); // the parent died before the runner could follow it
    for (char bytes[sizeof(Task)]; read_all(channel, bytes);) {
        Task task{};
        std::memcpy(&task, bytes, sizeof task);
        bool last = false;
        const std::string out = [&]() noexcept {
            try {
                return run_batch(task, run_case, last);
            } catch (...) { // not even the fault's frame could be made
                last = true;
                return std::string();
            }
        }();
        if (!send_all(channel, out) || last)
            _exit(0);
    }
    _exit(0);
}

// glibc 2.36's <sys/pidfd.h> does not declare it for C++.
int open_pidfd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// An isolated worker's first process: makes the namespaces, starts the worker as pid 1 of
// the new pid namespace, tells the parent its pid and ends, leaving it to the parent (a
// subreaper). Its faults, and the worker's until it takes cases, are told as unavailable.
[[noreturn]] void start_isolated(int channel, const RunCase &run_case, const Containment &containment,
                                 WorkerRoom &room) noexcept
{
    try {
        containment.enter_namespaces(room);
        Fd first(open_pidfd(getpid()));
        if (!first.is_open())
            throw IsolationUnavailable(std::string("pidfd_open: ") + std::strerror(errno));
        const pid_t pid = fork();
        if (pid < 0)
            throw IsolationUnavailable(std::string("cannot start the isolated worker: ") +
                                       std::strerror(errno));
        if (pid > 0) {
            std::string body;
            put(body, static_cast<std::int32_t>(pid));
            send_frame(channel, started_kind, body);
            _exit(0);
        }
        containment.furnish_worker(std::move(room), first);
        send_frame(channel, ready_kind, "");
    } catch (const IsolationUnavailable &error) {
        send_frame(channel, unavailable_kind, error.what());
        _exit(0);
    } catch (const std::exception &error) {
        send_frame(channel, error_kind, error.what());
        _exit(0);
    } catch (...) {
        _exit(0);
    }
    work(channel, 0, run_case, true);
}

// A worker process, killed and reaped however its owner goes.
class WorkerProcess {
  public:
    explicit WorkerProcess(pid_t pid) : pid_(pid) {}
    WorkerProcess(const WorkerProcess &) = delete;
    WorkerProcess &operator=(const WorkerProcess &) = delete;
    WorkerProcess(WorkerProcess &&other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    WorkerProcess &operator=(WorkerProcess &&other) noexcept
    {
        if (this != &other) {
            end();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }
    ~WorkerProcess()
    {
        end();
    }

    [[nodiscard]] bool running() const
    {
        return pid_ > 0;
    }
    // False when it could not be sent (it is ours and unreaped: only ESRCH-free faults).
    [[nodiscard]] bool signal(int signal) const
    {
        return pid_ > 0 && kill(pid_, signal) == 0;
    }
    // Its wait status once it has ended; nothing while it runs (with hang false).
    std::optional<int> wait(bool hang = true)
    {
        int status = 0;
        for (;;) {
            waitpid_result_ = waitpid(pid_, &status, hang ? 0 : WNOHANG);
            if (waitpid_result_ == 0)
                return std::nullopt;
            if (waitpid_result_ > 0 || errno != EINTR)
                break;
        }
        const bool reaped = pid_ == waitpid_result_;
        pid_ = -1; // reaped, or not ours to wait for after all
        return reaped ? std::optional<int>(status) : std::nullopt;
    }

  private:
    void end() noexcept
    {
        if (pid_ > 0) {
            (void)kill(pid_, SIGKILL); // it is ours and unreaped: nothing can refuse it
            (void)wait();
        }
    }

    pid_t pid_;
    pid_t waitpid_result_ = 0;
};

struct Worker {
    WorkerProcess process{-1};
    bool starting = false; // isolated, and not set up yet
    bool first = false;    // its process is still the first, which tells the worker's pid
    Fd channel;
    std::string inbox;
    std::deque<std::uint64_t> batches; // results still to come of each batch sent, oldest first
    bool ended = false;                // its channel is closed from its side
};

void start_worker(std::vector<Worker> &workers, const RunCase &run_case)
{
    const Containment *containment = active_containment();
    WorkerRoom room;
    if (containment != nullptr)
        room = containment->room_for(static_cast<unsigned>(workers.size()));
    const bool isolated = containment != nullptr && containment->isolated();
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
        if (isolated)
            start_isolated(worker_end.get(), run_case, *containment, room);
        Containment::furnish_plain_worker(std::move(room));
        work(worker_end.get(), parent, run_case, false);
    }
    Worker &worker = workers.emplace_back();
    worker.process = WorkerProcess(pid);
    worker.starting = isolated;
    worker.first = isolated;
    worker.channel = std::move(parent_end);
}

// One frame of a worker that is starting, read as it comes; empty where the channel ended.
std::string starting_frame(const Worker &worker)
{
    char header[sizeof(std::uint32_t)];
    std::uint32_t size = 0;
    std::string body;
    if (read_all(worker.channel.get(), header)) {
        std::memcpy(&size, header, sizeof size);
        body.resize(size);
        if (!read_all(worker.channel.get(), body))
            body.clear();
    }
    return body;
}

// A starting worker's frame: the isolated worker's pid, which is this process's child once
// the first process is gone; or word that it is set up.
void started(Worker &worker, FrameReader &frame, Kind kind)
{
    if (kind == started_kind) {
        const auto pid = static_cast<pid_t>(frame.get<std::int32_t>());
        (void)worker.process.wait();
        worker.process = WorkerProcess(pid);
        worker.first = false;
    } else {
        worker.starting = false;
    }
}

// Takes the frames of a worker that is starting until it is set up. Throws
// IsolationUnavailable where it cannot be isolated.
void await_start(Worker &worker)
{
    for (Kind expected : {started_kind, ready_kind}) {
        const std::string body = starting_frame(worker);
        if (body.empty()) {
            (void)worker.process.wait();
            throw HarnessError("a worker process ended before it started");
        }
        FrameReader frame(body);
        const auto kind = frame.get<Kind>();
        if (kind == unavailable_kind)
            throw IsolationUnavailable(std::string(frame.rest()));
        if (kind != expected)
            throw HarnessError(std::string(frame.rest()));
        started(worker, frame, kind);
    }
}

// Tells every worker still there to stop, as the signal asks, and waits for them to end
// their cases; kills those that take too long.
// The pid of a worker whose first process has not been heard from, so that it can be told
// to stop: its first frame, read within the grace.
void learn_pid(Worker &worker) noexcept
{
    const auto deadline = Clock::now() + stop_grace;
    std::uint32_t size = 0;
    while (worker.first && worker.channel.is_open()) {
        if (worker.inbox.size() >= sizeof size && (std::memcpy(&size, worker.inbox.data(), sizeof size),
                                                   worker.inbox.size() - sizeof size >= size)) {
            FrameReader frame(std::string_view(worker.inbox).substr(sizeof size, size));
            if (const auto kind = frame.get<Kind>(); kind == started_kind)
                started(worker, frame, kind);
            return;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{worker.channel.get(), POLLIN, 0};
        char chunk[256];
        ssize_t n = 0;
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0 ||
            (n = recv(worker.channel.get(), chunk, sizeof chunk, 0)) <= 0)
            return;
        worker.inbox.append(chunk, static_cast<std::size_t>(n));
    }
}

void end_workers(std::vector<Worker> &workers, int signal) noexcept
{
    std::vector<WorkerProcess *> left;
    for (Worker &worker : workers) {
        learn_pid(worker);
        worker.channel.reset();
        if (worker.process.running()) {
            // One that cannot be asked is killed at once.
            if (!worker.process.signal(signal))
                (void)worker.process.signal(SIGKILL);
            left.push_back(&worker.process);
        }
    }
    const auto deadline = Clock::now() + stop_grace;
    while (!left.empty()) {
        std::erase_if(left, [](WorkerProcess *process) {
            return process->wait(false).has_value() || !process->running();
        });
        if (left.empty())
            break;
        if (Clock::now() >= deadline)
            for (WorkerProcess *process : left)
                (void)process->signal(SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// How a worker that ended unasked ended.
struct Loss {
    int stop = 0;        // the stop signal that ended it, if one did
    std::string message; // otherwise: a fault of the checker's
};

Loss lost(WorkerProcess &process)
{
    const std::optional<int> status = process.wait();
    if (!status)
        return {0, "a worker process could not be waited for"};
    if (!WIFSIGNALED(*status))
        return {0, "a worker process ended early with exit status " + std::to_string(WEXITSTATUS(*status))};
    const int signal = WTERMSIG(*status);
    return {is_stop_signal(signal) ? signal : 0, "a worker process was killed by signal " +
                                                     std::to_string(signal) + " (" + strsignal(signal) + ")"};
}

class Pool {
  public:
    Pool(unsigned jobs, std::uint64_t count, const RunCase &run_case, const DeliverResult &deliver)
        : jobs_(jobs), run_case_(run_case), count_(count), deliver_(deliver),
          window_(window_base + 8ULL * jobs),
          most_batch_(std::clamp<std::uint64_t>(window_ / (2ULL * jobs), 1, largest_batch))
    {
        workers_.reserve(jobs);
        try {
            try {
                start_first();
            } catch (const IsolationUnavailable &error) {
                // Told by the workers themselves: no trial run is needed beforehand.
                end_workers(workers_, SIGTERM);
                workers_.clear();
                Containment *containment = active_containment();
                if (containment == nullptr)
                    throw;
                containment->cannot_isolate(error.what());
                start_first();
            }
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
        std::vector<pollfd> fds;
        while (delivered_ < count_) {
            hand_out();
            start_the_rest();
            fds.resize(workers_.size());
            for (std::size_t i = 0; i < workers_.size(); ++i)
                fds[i] = {workers_[i].ended ? -1 : workers_[i].channel.get(), POLLIN, 0};
            const timespec tick{0, 100'000'000};
            const int ready = ppoll(fds.data(), fds.size(), showing ? &tick : nullptr, &waiting_mask);
            if (ready < 0 && errno != EINTR)
                harness_fault("poll");
            if (const int signal = noted_stop(); signal != 0)
                stop(signal);
            for (std::size_t i = 0; ready > 0 && i < workers_.size(); ++i)
                if (fds[i].revents != 0)
                    receive(workers_[i]);
            deliver();
            if (showing)
                progress(done_, failed_);
        }
        // Every result is in: the workers end as their channels close.
        // All told at once: each one's end (its namespaces' too) takes a while.
        for (Worker &worker : workers_)
            worker.channel.reset();
        for (Worker &worker : workers_)
            (void)worker.process.wait();
    }

  private:
    // Once the first has its cases: started here rather than before, they begin as it runs.
    void start_the_rest()
    {
        if (workers_.size() == jobs_)
            return;
        while (workers_.size() < jobs_)
            start_worker(workers_, run_case_);
        hand_out();
    }

    // The first worker tells whether isolation can be had, set up alone, the sooner for it;
    // the others are started once it has cases (run), and their word that they are set up is
    // taken with the results.
    void start_first()
    {
        start_worker(workers_, run_case_);
        if (workers_.front().starting)
            await_start(workers_.front());
    }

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
                   given_ < delivered_ + window_) {
                const std::uint64_t left = std::min(count_, delivered_ + window_) - given_;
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
        const Loss loss = lost(worker.process);
        if (loss.stop != 0)
            stop(loss.stop);
        fail(loss.message);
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
            if (kind == unavailable_kind)
                fail("a worker could not be isolated as the first was: " + std::string(frame.rest()));
            if (kind == started_kind || kind == ready_kind) {
                started(worker, frame, kind);
                continue;
            }
            if (kind == error_kind)
                fail(std::string(frame.rest()));
            if (kind == interrupted_kind)
                stop(frame.get<std::int32_t>());
            const auto position = frame.get<std::uint64_t>();
            CaseResult result;
            const auto state = frame.get<unsigned char>();
            result.passed = (state & 1U) != 0;
            result.not_run = (state & 2U) != 0;
            result.seconds = frame.get<double>();
            result.line = frame.text();
            result.junit = frame.text();
            result.json = frame.text();
            result.facts = frame.text();
            if (--worker.batches.front() == 0)
                worker.batches.pop_front();
            ++done_;
            failed_ += result.passed || result.not_run ? 0 : 1;
            const std::uint64_t slot = position - delivered_;
            if (held_.size() <= slot)
                held_.resize(slot + 1);
            held_[slot] = std::move(result);
        }
        worker.inbox.erase(0, at);
    }

    void deliver()
    {
        while (!held_.empty() && held_.front().has_value()) {
            deliver_(delivered_, std::move(*held_.front()));
            held_.pop_front();
            ++delivered_;
        }
    }

    unsigned jobs_;
    const RunCase &run_case_;
    std::uint64_t count_;
    const DeliverResult &deliver_;
    std::uint64_t window_;
    std::uint64_t most_batch_;
    std::vector<Worker> workers_;
    std::uint64_t given_ = 0;                    // positions handed out so far
    std::uint64_t done_ = 0;                     // results in, in any order
    std::uint64_t failed_ = 0;                   // of those, the failures
    std::uint64_t delivered_ = 0;                // results handed on, in order
    std::deque<std::optional<CaseResult>> held_; // results from position delivered_ on
};

} // namespace

void hold_stop_signals()
{
    // A reader of the output that goes away is told apart from other write errors, so that
    // the checker can clean up before it dies by SIGPIPE all the same (see die_by).
    ignore_sigpipe();
    note_stop_signals();
    waiting_mask = block_stop_signals();
}

void run_pool(unsigned jobs, std::uint64_t count, const RunCase &run_case, const DeliverResult &deliver,
              const ShowProgress &progress, const std::function<void()> &started)
{
    if (count == 0)
        return;
    Pool pool(static_cast<unsigned>(std::min<std::uint64_t>(jobs, count)), count, run_case, deliver);
    if (started)
        started();
    pool.run(progress);

    // A stop asked for after the last case still stops the run before its reports.
    note_pending_stop();
    if (const int signal = noted_stop(); signal != 0)
        throw Interrupted{signal};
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
