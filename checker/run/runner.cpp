#include "run/runner.h"

#include "run/isolation.h"
#include "run/measure.h"
#include "run/signals.h"
#include "run/streams.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How long output may stay open after the program has exited: data already written is
// read at once, so anything longer means another process holds the pipe.
constexpr auto hold_grace = std::chrono::milliseconds(500);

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
        plan.file = launcher_path(launch);
        if (plan.file.empty())
            return {-1, std::strerror(ENOENT)};
    }
    for (int i = 0; i < 3; ++i)
        plan.streams[i] = streams[i];
    const CaseRoom &room = case_room();
    if (room.isolated) {
        // The programs' folder as bound into the worker's own files.
        plan.words[launch.launcher.size()] = room.programs + "/" + program;
        if (launch.launcher.empty())
            plan.file = plan.words.back();
        plan.folder = room.scratch;
        plan.environment = room.envp.data();
        static const std::vector<std::pair<int, rlimit>> limits =
            rlimits_on(LimitRow::On::program, room.limits);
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

using Ready = pollfd[4]; // the pidfd, stdout, stderr, the feed

// Acts on what a poll found ready: reads output, feeds input, notes the program's end
// (and then allows its output only a short grace); an ending when the run ends now.
std::optional<Ending> serve(const Ready &ready, Child &child, Streams &s, const std::string &input,
                            Outcome &run, Clock::time_point &deadline)
{
    if (ready[1].revents != 0 && drain(s.out, run.out)) {
        run.out_over = true;
        return Ending::Over;
    }
    if (ready[2].revents != 0 && drain(s.err, run.err)) {
        run.err_over = true;
        return Ending::Over;
    }
    if (ready[3].revents != 0)
        feed_more(s, input);
    if (ready[0].revents != 0) {
        child.reap();
        stop_feeding(s);
        deadline = std::min(deadline, Clock::now() + hold_grace);
    }
    return std::nullopt;
}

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
        if (looks.over(now, run))
            return Ending::Limit;
        const auto wait = looks.wait(now, left);
        Ready ready = {{child.reaped() ? -1 : child.pidfd(), POLLIN, 0},
                       {s.out.get(), POLLIN, 0},
                       {s.err.get(), POLLIN, 0},
                       {s.feeding ? s.feed.get() : -1, POLLOUT, 0}};
        const int count = wait_for(ready, std::size(ready), wait + std::chrono::milliseconds(1));
        if (noted_stop() != 0)
            return Ending::Interrupted;
        if (count == 0)
            continue;
        if (const auto ending = serve(ready, child, s, input, run, deadline))
            return *ending;
    }
}

} // namespace

Limits limits_of(const Launch &launch)
{
    Limits limits = launch.limits;
    if (limits.cpu_seconds == 0)
        limits.cpu_seconds = launch.timeout_seconds;
    return limits;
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
    if (const int signal = stop_asked())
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
    Child child(started.pid, Child::Owns::descendants);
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
    if (room.isolated) {
        limits_after(child, exited, run);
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
    Child child(started.pid, Child::Owns::descendants);
    child.finish();
}

std::string program_path(const Launch &launch, const std::string &program)
{
    const CaseRoom &room = case_room();
    return (room.isolated ? room.programs : launch.programs) + "/" + program;
}

std::string launcher_path(const Launch &launch)
{
    if (launch.launcher.empty())
        return "";
    const CaseRoom &room = case_room();
    if (room.isolated && !room.launcher.empty())
        return room.launcher;
    return launch.launcher_file.empty() ? found_on_path(launch.launcher.front()) : launch.launcher_file;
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
    return {room.scratch, room.memory.present() ? room.memory.procs() : -1,
            rlimits_on(LimitRow::On::program, room.limits)};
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
