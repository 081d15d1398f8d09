#include "run/pool.h"

#include "run/frames.h"
#include "run/isolation.h"
#include "run/runner.h"
#include "run/signals.h"
#include "run/worker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace {

// Results held back for case order at most: bounds the parent's memory whatever the count.
constexpr std::uint64_t window_base = 16384;
constexpr std::uint64_t largest_batch = 64;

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
            const int ready =
                wait_for(fds.data(), fds.size(),
                         showing ? std::optional(std::chrono::milliseconds(100)) : std::nullopt);
            if (const int signal = noted_stop(); signal != 0)
                stop(signal);
            for (std::size_t i = 0; ready > 0 && i < workers_.size(); ++i)
                if (fds[i].revents != 0)
                    receive(workers_[i]);
            deliver();
            retire_idle();
            if (showing)
                progress(done_, failed_);
        }
        // Every result is in: the workers end as their channels close.
        // All told at once: each one's end (its namespaces' too) takes a while.
        for (Worker &worker : workers_)
            worker.channel.reset();
        reap_as_they_end();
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

    // The first worker tells whether isolation can be had. Isolated, the others start beside
    // it: a worker's namespaces take milliseconds, mostly the kernel's, and each is sent its
    // cases once its pid is known (hand_out), long before it is set up. Plain, they start once
    // it has cases (run). The others' word that they are set up is taken with the results.
    void start_first()
    {
        start_worker(workers_, run_case_);
        if (!workers_.front().starting)
            return;
        while (workers_.size() < jobs_)
            start_worker(workers_, run_case_);
        await_start(workers_.front());
    }

    // Once every case is handed out, a worker with no results to come ends, while the others
    // finish: the end of its namespaces then costs the run nothing.
    void retire_idle()
    {
        if (given_ < count_)
            return;
        for (Worker &worker : workers_)
            if (!worker.ended && !worker.first && worker.batches.empty())
                worker.channel.reset();
    }

    // Each worker's room goes as soon as it has ended, while the others' namespaces still end.
    void reap_as_they_end()
    {
        const Containment *containment = active_containment();
        std::vector<pollfd> fds(workers_.size());
        auto left = std::count_if(workers_.begin(), workers_.end(),
                                  [](const Worker &worker) { return !worker.process.reaped(); });
        while (left > 0) {
            for (std::size_t i = 0; i < workers_.size(); ++i)
                fds[i] = {workers_[i].process.pidfd(), POLLIN, 0};
            (void)wait_for(fds.data(), fds.size(), std::nullopt);
            for (std::size_t i = 0; i < workers_.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0 || !workers_[i].process.reap(false))
                    continue;
                if (containment != nullptr)
                    containment->room_done(static_cast<unsigned>(i));
                --left;
            }
        }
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

    // Keeps each worker two batches ahead, within the window of results held back. Batches
    // are sized for every worker the run will have, not those started so far: the first,
    // alone at the start, would otherwise take so much that a slow launcher's run leaves
    // the others idle. None to an isolated worker whose first process is not reaped yet
    // (started): it counts against the worker's user's process limit until then, which
    // would refuse a case's fork before the pids cgroup could tell of it.
    void hand_out()
    {
        for (Worker &worker : workers_) {
            while (!worker.ended && !worker.first && worker.batches.size() < 2 && given_ < count_ &&
                   given_ < delivered_ + window_) {
                const std::uint64_t left = std::min(count_, delivered_ + window_) - given_;
                const std::uint64_t size = std::clamp<std::uint64_t>(left / (4ULL * jobs_), 1, most_batch_);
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
            worker.inbox.add(std::string_view(chunk, static_cast<std::size_t>(n)));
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
        Kind kind{};
        while (std::optional<FrameReader> frame = worker.inbox.next(kind)) {
            if (kind == unavailable_kind)
                fail("a worker could not be isolated as the first was: " + std::string(frame->rest()));
            if (kind == started_kind || kind == ready_kind) {
                started(worker, *frame, kind);
                continue;
            }
            if (kind == error_kind)
                fail(std::string(frame->rest()));
            if (kind == interrupted_kind)
                stop(frame->get<std::int32_t>());
            std::uint64_t position = 0;
            CaseResult result = frame->result(position);
            if (--worker.batches.front() == 0)
                worker.batches.pop_front();
            ++done_;
            failed_ += result.passed || result.not_run ? 0 : 1;
            const std::uint64_t slot = position - delivered_;
            if (held_.size() <= slot)
                held_.resize(slot + 1);
            held_[slot] = std::move(result);
        }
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
    if (const int signal = stop_asked(); signal != 0)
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
