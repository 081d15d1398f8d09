// count_emulated: the run under qemu-user, counted through its gdb stub. Given -g and a
// socket's path, qemu loads the program and waits for a connection before its first
// instruction, so nothing races the breakpoint; the stub tells the load bias (the
// auxiliary vector), every stop and the end. The socket is a file in a folder of the
// checker's own, which a sandbox's network namespace does not stand in the way of.
#include "entries.h"
#include "gdbremote.h"
#include "run/signals.h"
#include "text/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Thrown from a wait: the run ends now, at the deadline or asked to stop.
struct Ended {
    bool interrupted = false;
};

// The run's deadline and its stop.
class Until {
  public:
    Until(Clock::time_point deadline, int (*asked_to_stop)()) : deadline_(deadline), asked_(asked_to_stop) {}

    // Waits until one of fds is ready, or at most for most. Throws Ended.
    void wait(pollfd *fds, nfds_t count, std::optional<std::chrono::nanoseconds> most = std::nullopt) const
    {
        check();
        const auto left = deadline_ - Clock::now();
        (void)wait_for(fds, count, most ? std::min<std::chrono::nanoseconds>(*most, left) : left);
        check();
    }

  private:
    void check() const
    {
        if (asked_ != nullptr && asked_() != 0)
            throw Ended{true};
        if (Clock::now() >= deadline_)
            throw Ended{false};
    }

    Clock::time_point deadline_;
    int (*asked_)();
};

// The number of size bytes in the target's byte order.
std::uint64_t number_in(std::string_view bytes, bool big_endian)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[big_endian ? i : bytes.size() - 1 - i]);
        value = value << 8U | byte;
    }
    return value;
}

// The breakpoint's kinds, as each architecture's gdb has them.
template <unsigned kind>
StubBreakpoint fixed(std::uint64_t address, bool /*big_endian*/, const CodeReader & /*read*/)
{
    return {address, kind};
}

// Thumb code has the lowest bit of its address set; a first halfword 0b11101...,
// 0b11110... or 0b11111... begins a 32-bit Thumb-2 instruction.
StubBreakpoint arm(std::uint64_t address, bool big_endian, const CodeReader &read)
{
    if ((address & 1U) == 0)
        return {address, 4};
    const std::uint64_t code = address & ~std::uint64_t{1};
    const bool wide = number_in(read(code, 2), big_endian) >> 11U >= 0x1dU;
    return {code, wide ? 3U : 2U};
}

// The two lowest bits of a 32-bit instruction are set; of a compressed one, not both.
StubBreakpoint riscv(std::uint64_t address, bool big_endian, const CodeReader &read)
{
    return {address, (number_in(read(address, 2), big_endian) & 3U) == 3U ? 4U : 2U};
}

// ELFv2's global entry sets up the TOC pointer for a caller from outside: addis r2,r12,hi;
// addi r2,r2,lo (position-independent), lis r2,hi; addi r2,r2,lo (not), or, in the large
// code model, ld r2,-8(r12); add r2,r2,r12. A call from inside the executable comes in past
// them, at the local entry point, as the global entry does once they have run.
StubBreakpoint ppc64(std::uint64_t address, bool big_endian, const CodeReader &read)
{
    const std::string first = read(address, 8);
    const std::uint64_t one = number_in(std::string_view(first).substr(0, 4), big_endian);
    const std::uint64_t two = number_in(std::string_view(first).substr(4, 4), big_endian);
    const bool toc = ((one >> 16U == 0x3c4cU || one >> 16U == 0x3c40U) && two >> 16U == 0x3842U) ||
                     (one == 0xe84cfff8U && two == 0x7c426214U);
    return {toc ? address + 8 : address, 4};
}

// What the count needs of a machine's stub.
struct StubMachine {
    unsigned e_machine;
    // The program counter's number in qemu's target description of the machine, which is
    // also its place among the core registers 'g' gives where there is none (MIPS): every
    // one before it is as wide as an address.
    unsigned pc;
    StubBreakpoint (*breakpoint)(std::uint64_t address, bool big_endian, const CodeReader &read);
};

constexpr std::array stub_machines = {
    StubMachine{EM_X86_64, 16, fixed<1>},  StubMachine{EM_386, 8, fixed<1>},
    StubMachine{EM_AARCH64, 32, fixed<4>}, StubMachine{EM_ARM, 15, arm},
    StubMachine{EM_RISCV, 32, riscv},      StubMachine{EM_PPC64, 64, ppc64},
    StubMachine{EM_S390, 1, fixed<2>},     StubMachine{EM_MIPS, 37, fixed<4>},
};

const StubMachine *stub_machine(unsigned e_machine)
{
    const auto *const found = std::find_if(stub_machines.begin(), stub_machines.end(),
                                           [&](const StubMachine &m) { return m.e_machine == e_machine; });
    return found == stub_machines.end() ? nullptr : &*found;
}

std::string ended_as(int status)
{
    return WIFSIGNALED(status) ? "by " + signal_name(WTERMSIG(status))
                               : "with exit status " + std::to_string(WEXITSTATUS(status));
}

// A folder of the run's own holding the stub's socket, watched for the socket's file;
// removed with it.
class SocketFolder {
  public:
    explicit SocketFolder(std::string parent)
    {
        if (parent.empty()) {
            const char *tmpdir = std::getenv("TMPDIR");
            parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
        }
        folder_ = parent + "/tiny-suite-gdb-XXXXXX";
        if (mkdtemp(folder_.data()) == nullptr)
            harness_fault("cannot make a folder in " + parent);
        socket_ = folder_ + "/stub";
        watch_ = Fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!watch_.is_open() || inotify_add_watch(watch_.get(), folder_.c_str(), IN_CREATE) < 0)
            harness_fault("cannot watch " + folder_);
    }
    SocketFolder(const SocketFolder &) = delete;
    SocketFolder &operator=(const SocketFolder &) = delete;
    SocketFolder(SocketFolder &&) = delete;
    SocketFolder &operator=(SocketFolder &&) = delete;
    ~SocketFolder()
    {
        // The emulator may have removed its socket itself; nothing else is made here.
        (void)unlink(socket_.c_str());
        (void)rmdir(folder_.c_str());
    }

    [[nodiscard]] const std::string &socket() const
    {
        return socket_;
    }
    [[nodiscard]] bool fits() const
    {
        return socket_.size() < sizeof(sockaddr_un::sun_path);
    }

    // A connection to the stub once it listens; nullopt where the emulator ended first
    // (it is reaped then).
    std::optional<Fd> connect_stub(Child &emulator, const Until &until) const
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(socket_.begin(), socket_.end(), std::begin(address.sun_path));
        for (;;) {
            Fd stub(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!stub.is_open())
                harness_fault("cannot make a socket");
            // NOLINTNEXTLINE(*reinterpret-cast): the socket API's one address type
            if (connect(stub.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
                return stub;
            const int error = errno;
            if (error != ENOENT && error != ECONNREFUSED && error != EINTR)
                harness_fault("cannot connect to the gdb stub at " + socket_);
            // Its file appears as it is bound, and it listens a moment later.
            pollfd ready[] = {{watch_.get(), POLLIN, 0}, {emulator.pidfd(), POLLIN, 0}};
            until.wait(ready, std::size(ready),
                       error == ECONNREFUSED ? std::optional(std::chrono::milliseconds(1)) : std::nullopt);
            drain();
            if (ready[1].revents != 0) {
                emulator.reap();
                return std::nullopt;
            }
        }
    }

  private:
    void drain() const
    {
        alignas(inotify_event) char events[4096];
        while (read(watch_.get(), events, sizeof events) > 0) {
        }
        if (errno != EAGAIN && errno != EINTR)
            harness_fault("cannot read the watch on " + folder_);
    }

    std::string folder_;
    std::string socket_;
    Fd watch_;
};

// The run through the stub, from its first stop to the program's end.
class Session {
  public:
    Session(GdbRemote &remote, const ShapeFacts &facts, const StubMachine &machine, EntryCount &result)
        : remote_(remote), facts_(facts), machine_(machine), result_(result)
    {
    }

    // The program's end as the stub tells it; nullopt where the breakpoint could not be set
    // (result says why).
    std::optional<StopReply> run()
    {
        const std::vector<std::string> features = remote_.handshake();
        // qemu reads 'p' (and lays out 'g' right: ppc64's aborts it) once the client has read
        // some of its target description.
        described_ = std::find(features.begin(), features.end(), "qXfer:features:read+") != features.end();
        if (described_)
            (void)remote_.request("qXfer:features:read:target.xml:0,1", "cannot read the target description");
        const std::uint64_t entry = running_entry();
        const std::uint64_t worker = facts_.worker.body.address + (entry - facts_.entry);
        StubBreakpoint breakpoint;
        try {
            breakpoint =
                machine_.breakpoint(worker, facts_.big_endian, [this](std::uint64_t at, std::size_t size) {
                    return remote_.memory(at, size);
                });
        } catch (const GdbError &error) {
            result_.outcome = EntryCount::Outcome::Failed;
            result_.message = "cannot read " + facts_.worker_name +
                              "'s first instruction in the running program: " + error.what();
            return std::nullopt;
        }
        remote_.insert_breakpoint(breakpoint.address, breakpoint.kind);
        return count(breakpoint.address);
    }

  private:
    // AT_ENTRY: where the entry point was loaded.
    std::uint64_t running_entry()
    {
        const std::string vector = remote_.transfer("auxv", "");
        const std::size_t word = facts_.elf_class / 8;
        for (std::size_t at = 0; at + 2 * word <= vector.size(); at += 2 * word) {
            const std::uint64_t type =
                number_in(std::string_view(vector).substr(at, word), facts_.big_endian);
            if (type == AT_NULL)
                break;
            if (type == AT_ENTRY)
                return number_in(std::string_view(vector).substr(at + word, word), facts_.big_endian);
        }
        throw GdbError("the auxiliary vector holds no entry point");
    }

    std::uint64_t pc()
    {
        const std::size_t width = facts_.elf_class / 8;
        const std::size_t at = described_ ? 0 : machine_.pc * width;
        const std::string registers = described_ ? remote_.register_bytes(machine_.pc) : remote_.registers();
        if (registers.size() < at + width)
            throw GdbError("the registers end before the program counter");
        return number_in(std::string_view(registers).substr(at, width), facts_.big_endian);
    }

    // A resumption's stop; true where the program ended.
    bool resumed(std::string_view how, StopReply &stop)
    {
        stop = remote_.resume(how);
        return stop.kind != StopReply::Kind::Stopped;
    }

    // A signal is passed on as the stub told it, but for the stop signals: a stopped
    // program would only wait for the deadline.
    static std::string continued(int signal)
    {
        return std::string(signal == 0 ? "c" : "C")
            .append(signal == 0 ? "" : hex_byte(static_cast<unsigned>(signal)));
    }

    // Until the program ends: each hit counted and stepped over (qemu would stop at the
    // breakpoint again on continuing from it), signals held back until the step is done.
    StopReply count(std::uint64_t address)
    {
        StopReply stop;
        int deliver = 0;
        while (!resumed(continued(deliver), stop)) {
            deliver = 0;
            // A SIGTRAP elsewhere is the program's own.
            if (stop.number != gdb_sigtrap || pc() != address) {
                if (!is_gdb_stop_signal(stop.number))
                    deliver = stop.number;
                continue;
            }
            ++result_.count;
            for (;;) {
                if (resumed("s", stop))
                    return stop;
                if (stop.number == gdb_sigtrap)
                    break;
                if (!is_gdb_stop_signal(stop.number))
                    deliver = stop.number;
            }
        }
        return stop;
    }

    GdbRemote &remote_;
    const ShapeFacts &facts_;
    const StubMachine &machine_;
    EntryCount &result_;
    bool described_ = false; // the stub has a target description, and knows it is read
};

bool is_qemu(const std::string &launcher)
{
    const std::size_t slash = launcher.rfind('/');
    return launcher.compare(slash == std::string::npos ? 0 : slash + 1, 5, "qemu-") == 0;
}

// Why the run cannot be counted through the emulator, where it cannot.
std::optional<EntryCount> no_stub(const ShapeFacts &facts, const EntryRun &run)
{
    if (auto result = uncountable(facts))
        return result;
    EntryCount result;
    const std::string &launcher = run.emulator.front();
    if (!is_qemu(launcher))
        result.message =
            "not counted under the launcher " + shown(launcher) +
            ": entries are counted natively, under ptrace, or under qemu-user, through its gdb stub";
    else if (std::find(run.emulator.begin(), run.emulator.end(), "-g") != run.emulator.end())
        result.message = "not counted under a launcher given -g: the count is the gdb stub's one client";
    else if (stub_machine(facts.e_machine) == nullptr)
        result.message = "entries are not counted through a gdb stub in " + facts.machine + " executables";
    else
        return std::nullopt;
    return result;
}

// The emulator's words: -g first, then the run's own, the program and its arguments.
std::vector<std::string> emulator_words(const ShapeFacts &facts, const EntryRun &run,
                                        const std::string &socket)
{
    std::vector<std::string> words = {run.emulator.front(), "-g", socket};
    words.insert(words.end(), run.emulator.begin() + 1, run.emulator.end());
    if (!run.argv.empty() && run.argv.front() != facts.path)
        words.insert(words.end(), {"-0", run.argv.front()});
    words.push_back(facts.path);
    if (!run.argv.empty())
        words.insert(words.end(), run.argv.begin() + 1, run.argv.end());
    return words;
}

// The emulator's wait status once it ends. Throws Ended.
int end_of(Child &emulator, const Until &until)
{
    while (!emulator.reap(false)) {
        pollfd ready{emulator.pidfd(), POLLIN, 0};
        until.wait(&ready, 1);
    }
    return emulator.wait_status();
}

// The counted run, from the connection to the emulator's end, into result.
void through_stub(Fd stub, Child &emulator, const Until &until, const ShapeFacts &facts, const EntryRun &run,
                  EntryCount &result)
{
    const std::string &name = run.emulator.front();
    GdbRemote remote(std::move(stub), [&until](int fd, short events) {
        pollfd ready{fd, events, 0};
        until.wait(&ready, 1);
    });
    Session session(remote, facts, *stub_machine(facts.e_machine), result);
    std::optional<StopReply> end;
    try {
        end = session.run();
        if (!end)
            return;
    } catch (const GdbClosed &) {
        const int status = end_of(emulator, until);
        if (WIFSIGNALED(status)) {
            (void)take_end(result, {false, false, status}, run.time_limit, facts.worker_name);
        } else {
            result.outcome = EntryCount::Outcome::Failed;
            result.message = name +
                             "'s gdb stub closed its connection before the program ended (which may "
                             "close descriptors it did not open), and it ended " +
                             ended_as(status);
        }
        return;
    } catch (const GdbError &error) {
        result.message = name + "'s gdb stub: " + error.what();
        return;
    }
    // At the program's end, told by the stub: the emulator is not reaped yet, so its group's
    // number is still its own, and whatever the program started in the group is ended with no
    // stranger at risk. How the program ended is the stub's word, not the kill's.
    if (kill(-emulator.pid(), SIGKILL) < 0 && errno != ESRCH)
        harness_fault("kill");
    (void)end_of(emulator, until);
    const int signal = end->kind == StopReply::Kind::Killed ? host_signal(end->number) : 0;
    if (end->kind == StopReply::Kind::Killed && signal == 0) {
        result.outcome = EntryCount::Outcome::Failed;
        result.message = "the run ended by signal " + std::to_string(end->number) +
                         " in gdb's numbering, expected it to exit";
        return;
    }
    const int status = signal != 0 ? W_EXITCODE(0, signal) : W_EXITCODE(end->number, 0);
    (void)take_end(result, {false, false, status}, run.time_limit, facts.worker_name);
}

} // namespace

EntryCount count_emulated(const ShapeFacts &facts, const EntryRun &run)
{
    if (auto result = no_stub(facts, run))
        return *result;
    EntryCount result;
    const SocketFolder folder(run.sockets);
    if (!folder.fits()) {
        result.message = "the gdb stub's socket " + shown(folder.socket()) +
                         " is longer than a socket's path may be: a shorter TMPDIR would do";
        return result;
    }
    const ProgramStart start(run);
    SpawnPlan plan = start.plan();
    plan.words = emulator_words(facts, run, folder.socket());
    plan.file = run.emulator_file.empty() ? run.emulator.front() : run.emulator_file;
    take_signals();
    const Until until(Clock::now() + run.time_limit, run.asked_to_stop);
    const Started started = spawn(plan);
    if (!started.error.empty()) {
        result.outcome = EntryCount::Outcome::Failed;
        result.message = "the emulator cannot be started: " + started.error;
        return result;
    }
    Child emulator(started.pid, Child::Owns::descendants);
    try {
        std::optional<Fd> stub = folder.connect_stub(emulator, until);
        if (stub)
            through_stub(std::move(*stub), emulator, until, facts, run, result);
        else
            result.message = run.emulator.front() + " ended " + ended_as(emulator.wait_status()) +
                             " before its gdb stub listened";
    } catch (const Ended &ended) {
        (void)take_end(result, {ended.interrupted, !ended.interrupted, 0}, run.time_limit, facts.worker_name);
    }
    (void)emulator.finish(); // it and whatever it left
    return result;
}

std::optional<StubBreakpoint> stub_breakpoint(unsigned e_machine, bool big_endian, std::uint64_t address,
                                              const CodeReader &read)
{
    const StubMachine *machine = stub_machine(e_machine);
    if (machine == nullptr)
        return std::nullopt;
    return machine->breakpoint(address, big_endian, read);
}
