// The shape of one executable, told from the file itself: `main` calls the worker exactly
// once, the worker is a function of its own under its own name and calls exactly the
// routines it is defined to call, the executable needs libc.so.6 alone; and, from one
// traced run, how often the worker is entered. The ELF file is read with libelf and its
// code decoded with Capstone: no tool is run and no source is needed, so any build of
// the programs can be held to it.
//
//   ShapeFacts facts = read_shape_facts(path, "sum_below");
//   std::vector<ShapeVerdict> verdicts = judge_shape(facts, {"sum_below", {}, 1},
//                                                    count_entries(facts, EntryRun{}));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

// How a call site reaches its routine.
enum class CallVia {
    Direct,   // straight to the address (a routine in the executable)
    Plt,      // to a PLT stub, which jumps through a GOT slot
    Got,      // through a GOT slot itself (-fno-plt: call *foo@GOTPCREL(%rip))
    Indirect, // through a register or memory the file does not tell: the routine is not known
    System    // not a routine: an instruction that enters the kernel (syscall, int 0x80, sysenter)
};

// An instruction in main, the worker or a part split off them that goes to another
// routine: a call, or a jump out of the function (a tail call), or a system call. A jump
// through a register or memory is one unless the code before it in its block tells that it
// stays inside the function; a register read from a GOT slot or built from constants there
// tells where a call or jump goes.
struct CallSite {
    std::uint64_t address = 0; // the instruction's link-time address
    std::string function;      // the function or part it is in: "main", "sum_down.cold"
    std::string code;          // the instruction as decoded: "jmp rax"
    bool jump = false;         // a tail jump, not a call
    bool conditional = false;  // a conditional tail jump
    CallVia via = CallVia::Direct;
    std::optional<std::uint64_t> target;  // the address it goes to, where the file tells: the
                                          // routine, or for Plt the stub
    std::optional<std::uint64_t> slot;    // Plt, Got: the GOT slot it goes through
    std::optional<std::uint64_t> routine; // own: the routine's address (for an IRELATIVE
                                          // slot, its resolver's)
    std::string relocation;               // the slot's dynamic relocation: "R_X86_64_JUMP_SLOT"
    std::vector<std::string> names;       // the routine's names, every alias at its address,
                                          // the plainest first; empty where it has none
    bool own = false;                     // the routine's code is in the executable (always so
                                          // when static), not in a library it loads
};

struct CodeRange {
    std::string name;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
};

struct FunctionFacts {
    bool found = false;
    std::string found_by;           // "symbol"; "entry point" (main, stripped); "main's call" (the worker:
                                    // main's one call of a routine of the program's own)
    std::vector<std::string> names; // every function name at its address: found by symbol, that name
                                    // first; main's call, the plainest first
    std::string type;               // its symbols' type, "FUNC", "IFUNC" where one is; empty: none
    std::string binding;            // its name's symbol's binding, "GLOBAL", "WEAK", "LOCAL"; empty: none
    std::string fault;              // not found: why ("no function named main"); found: what stopped its
                                    // decoding ("cannot decode the instruction at 0x1150")
    CodeRange body;
    std::vector<CodeRange> parts;        // split off by the compiler: NAME.cold, NAME.part.0, ...
    std::vector<CallSite> calls;         // of the body and its parts, in address order per range
    std::optional<std::int64_t> returns; // x86: the constant it returns, where it does nothing
                                         // else (mov $45,%eax; ret)
};

// What runs outside main, read from the file.
struct StartFacts {
    // Code of the program's own that runs before or after main, each as the failure names
    // it: "early before main (.init_array)", "_init calls mark at 0x1004".
    std::vector<std::string> outside_main;
    // The toolchain's additions there: "asan.module_ctor (added by the sanitizer)".
    std::vector<std::string> toolchain;
};

struct ShapeFacts {
    std::string path;
    std::string worker_name;
    // Set when the file is no executable this can read ("not an ELF file", "truncated ELF
    // file: ...", "corrupt ELF file: ..."): every other field is then empty, every fact fails.
    std::string fault;

    unsigned e_machine = 0;
    std::string machine;    // "x86-64", "AArch64", "EM_243"
    unsigned elf_class = 0; // 32 or 64
    bool big_endian = false;
    std::string type; // "EXEC" or "DYN"
    std::uint64_t entry = 0;
    bool pie = false;
    bool is_static = false; // neither an interpreter nor a needed library
    bool stripped = false;  // no .symtab
    bool relro = false;     // PT_GNU_RELRO
    bool bind_now = false;  // DT_BIND_NOW, DF_BIND_NOW or DF_1_NOW
    std::string interpreter;
    std::vector<std::string> needed; // DT_NEEDED, in order

    // Set where the machine's code cannot be decoded (Capstone has no decoder for it):
    // main and calls are then not run.
    std::string decoding;

    FunctionFacts main;
    FunctionFacts worker;
    // Where no function has the worker's name: what the name is instead ("OBJECT",
    // "NOTYPE", "undefined"), or empty where no symbol has it.
    std::string worker_symbol;
    std::vector<std::string> worker_clones; // functions named NAME.constprop.0, NAME.isra.0, ...
    bool worker_apart = false; // main and the worker both found, at other addresses, bytes disjoint
    std::vector<std::uint64_t> namesakes; // other functions under the worker's name, not main's call
    StartFacts start;
};

// Reads path's facts, looking for the worker under worker's name (or, stripped, as main's
// one call target). A file that cannot be read or is no well-formed executable is
// recorded in fault, not thrown; throws HarnessError only where the system fails the
// reader itself (EMFILE, ENFILE, ENOMEM).
// Its bytes are read from read_from where that is given (the file opened for the run).
ShapeFacts read_shape_facts(const std::string &path, const std::string &worker,
                            const std::string &read_from = "");

// How one program is defined to be shaped.
struct ShapeExpectation {
    std::string worker;             // the name read_shape_facts was given: the facts were looked for under it
    std::vector<std::string> calls; // the routines the worker calls, each at least once, and no other
    unsigned long entries = 1;      // how often one run enters the worker
};

enum class ShapeState { Passed, Failed, NotRun };

struct ShapeVerdict {
    std::string fact; // "libraries", "worker", "main", "calls", "start", "entries"
    ShapeState state = ShapeState::Passed;
    std::string message; // Failed: what was found and what was expected; NotRun: why; Passed: empty
};

// One traced run of the executable, for the entries count.
struct EntryRun {
    std::vector<std::string> argv;                       // argv[0] and on; empty: the path alone
    std::optional<std::vector<std::string>> environment; // NAME=value; unset: this process's
    int in = -1; // the run's standard input, output and error; -1: /dev/null
    int out = -1;
    int err = -1;
    std::chrono::milliseconds time_limit{10000}; // then it is killed, and the count fails
    int (*asked_to_stop)() = nullptr; // where it tells a signal, the run ends at once (Interrupted)
    // Where the caller contains its programs, the same for this one: the folder it starts
    // in (empty: the caller's), a cgroup's cgroup.procs to join (-1: none), its limits.
    std::string folder;
    int cgroup_procs = -1;
    std::vector<std::pair<int, rlimit>> limits;
    // Where given, the program runs under this emulator (qemu-user) and is counted through
    // its gdb stub: the emulator's file, and its words before the program, the first its
    // name. The stub's socket is made in a folder of its own in sockets (empty: TMPDIR).
    std::string emulator_file;
    std::vector<std::string> emulator;
    std::string sockets;
};

struct EntryCount {
    enum class Outcome {
        Counted,    // the program ran and exited; count holds the entries
        NotRun,     // no traced run here: message says why (ptrace refused, not x86-64, no worker,
                    // an emulator without a gdb stub)
        Failed,     // the run went wrong: message says how (a signal, the time limit, exec failed)
        Interrupted // asked_to_stop told a signal
    };
    Outcome outcome = Outcome::NotRun;
    unsigned long count = 0; // entries seen, up to the end of the run
    int status = -1;         // the exit status, where it exited
    std::string message;
};

// Runs the program once with a breakpoint on the worker's entry and counts the hits: under
// ptrace, or under the run's emulator through its gdb stub. The program runs in a session
// of its own with its standard streams as given and no other descriptor; stop signals are
// not passed to it. At its exit its process group is killed, and then end_descendants ends
// what is left in this process's subtree (all of it in a child subreaper, as the case
// runner is) and reaps every ended child of this process. Throws HarnessError where the
// system fails the tracer (fork, pipe, waitpid, a socket).
EntryCount count_entries(const ShapeFacts &facts, const EntryRun &run);

// Whether count_entries traces executables of e_machine here without an emulator.
bool traced_natively(unsigned e_machine);

// The verdicts on libraries, worker, main, calls and start, then entries where a count is given.
std::vector<ShapeVerdict> judge_shape(const ShapeFacts &facts, const ShapeExpectation &expected,
                                      const std::optional<EntryCount> &entries = std::nullopt);

// One element of the facts document's "programs" array: {"program": ..., "path": ...,
// the facts...}, with "entries" where a count is given. Addresses are numbers; a name or
// path that is not UTF-8 is given with its invalid bytes as U+FFFD, and exactly in a
// NAME_base64 member beside it. The document's schema is checker/shape/facts.schema.json.
std::string facts_json(const std::string &program, const ShapeFacts &facts,
                       const std::optional<EntryCount> &entries = std::nullopt);

// The whole document: {"checker": checker, "programs": [entries...]}, entries as
// facts_json gives them.
std::string facts_document(const std::string &checker, const std::vector<std::string> &entries);
