#include "run/worker.h"

#include "run/isolation.h"
#include "run/runner.h"
#include "run/signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// The frames of one batch's results, or of the fault or stop that ended it.
std::string run_batch(const Task &task, const RunCase &run_case, bool &last)
{
    std::string out;
    try {
        for (std::uint64_t position = task.first; position < task.first + task.count; ++position) {
            if (const int signal = stop_asked(); signal != 0)
                throw Interrupted{signal};
            add_result(out, position, run_case(position));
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

// An isolated worker's first process: makes the namespaces, starts the worker as pid 1 of
// the new pid namespace, tells the parent its pid and ends, leaving it to the parent (a
// subreaper). Its faults, and the worker's until it takes cases, are told as unavailable.
[[noreturn]] void start_isolated(int channel, const RunCase &run_case, const Containment &containment,
                                 unsigned index) noexcept
{
    try {
        WorkerRoom room = containment.room_for(index);
        containment.enter_namespaces(room);
        const Fd first = own_pidfd();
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

// The pid of a worker whose first process has not been heard from, so that it can be told
// to stop: its first frame, read within the grace.
void learn_pid(Worker &worker) noexcept
{
    const auto deadline = Clock::now() + stop_grace;
    while (worker.first && worker.channel.is_open()) {
        Kind kind{};
        if (std::optional<FrameReader> frame = worker.inbox.next(kind)) {
            if (kind == started_kind) {
                try {
                    started(worker, *frame, kind);
                } catch (...) { // not to be had: it is ended with the rest
                }
            }
            return;
        }
        pollfd ready{worker.channel.get(), POLLIN, 0};
        char chunk[256];
        ssize_t n = 0;
        const auto left = deadline - Clock::now();
        try {
            if (left <= Clock::duration::zero() || wait_for(&ready, 1, left) <= 0 ||
                (n = recv(worker.channel.get(), chunk, sizeof chunk, 0)) <= 0)
                return;
        } catch (...) {
            return;
        }
        worker.inbox.add(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
}

} // namespace

void start_worker(std::vector<Worker> &workers, const RunCase &run_case)
{
    const Containment *containment = active_containment();
    const bool isolated = containment != nullptr && containment->isolated();
    const auto index = static_cast<unsigned>(workers.size());
    WorkerRoom room;
    if (containment != nullptr && !isolated)
        room = containment->room_for(index);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        harness_fault("cannot make a channel to a worker process");
    Fd parent_end(ends[0]);
    Fd worker_end(ends[1]);
    // Buffered output would be written again by the worker's copy.
    if (std::fflush(stdout) != 0) {
        if (errno == EPIPE)
            throw Interrupted{SIGPIPE}; // its reader went away: the run ends as a filter's would
        harness_fault("cannot write standard output");
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        harness_fault("cannot start a worker process");
    if (pid == 0) {
        parent_end.reset();
        for (Worker &other : workers)
            other.channel.reset();
        if (isolated)
            start_isolated(worker_end.get(), run_case, *containment, index);
        Containment::furnish_plain_worker(std::move(room));
        work(worker_end.get(), parent, run_case, false);
    }
    Worker &worker = workers.emplace_back();
    worker.process = Child(pid);
    worker.starting = isolated;
    worker.first = isolated;
    worker.channel = std::move(parent_end);
}

void started(Worker &worker, FrameReader &frame, Kind kind)
{
    if (kind == started_kind) {
        const auto pid = static_cast<pid_t>(frame.get<std::int32_t>());
        (void)worker.process.reap();
        worker.process = Child(pid);
        worker.first = false;
    } else {
        worker.starting = false;
    }
}

void await_start(Worker &worker)
{
    for (Kind expected : {started_kind, ready_kind}) {
        Kind kind{};
        std::optional<FrameReader> frame = worker.inbox.read_next(worker.channel.get(), kind);
        if (!frame) {
            (void)worker.process.reap();
            throw HarnessError("a worker process ended before it started");
        }
        if (kind == unavailable_kind)
            throw IsolationUnavailable(std::string(frame->rest()));
        if (kind != expected)
            throw HarnessError(std::string(frame->rest()));
        started(worker, *frame, kind);
    }
}

void end_workers(std::vector<Worker> &workers, int signal) noexcept
{
    std::vector<Child *> left;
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
        std::erase_if(left, [](Child *process) {
            try {
                return process->reap(false);
            } catch (...) { // not ours to wait for after all
                return true;
            }
        });
        if (left.empty())
            break;
        if (Clock::now() >= deadline)
            for (Child *process : left)
                (void)process->signal(SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

Loss lost(Child &process)
{
    try {
        process.reap();
    } catch (const HarnessError &) {
        return {0, "a worker process could not be waited for"};
    }
    const int status = process.wait_status();
    if (!WIFSIGNALED(status))
        return {0, "a worker process ended early with exit status " + std::to_string(WEXITSTATUS(status))};
    const int signal = WTERMSIG(status);
    return {is_stop_signal(signal) ? signal : 0, "a worker process was killed by signal " +
                                                     std::to_string(signal) + " (" + strsignal(signal) + ")"};
}
