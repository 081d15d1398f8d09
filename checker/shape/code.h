// An executable's code decoded with Capstone: the call sites of a function and the
// routines they reach, main's address from the entry point, a function's constant
// result. The machine's particulars are its unit's (arch/arch.h). Internal to suite_shape.
#pragma once

#include "arch/arch.h"
#include "decoder.h"
#include "elf_image.h"
#include "shape.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What added a routine nobody wrote a call of, where its name tells ("added by the stack
// protector"); empty where it does not.
std::string added_by(std::string_view name);

// The routine a sanitizer's interceptor stands in for (puts for __interceptor_trampoline_puts),
// where name is one.
std::optional<std::string_view> intercepted(std::string_view name);

// Whether a call site reaches one of the toolchain's helpers or a sanitizer's
// interceptor: never the worker, nor a routine of the program's own.
bool toolchain_helper(const CallSite &site);

class Code {
  public:
    // Throws Unsupported, or std::bad_alloc where Capstone cannot get memory.
    explicit Code(const ElfImage &elf);

    // The calls and outward jumps of body and its parts. A call of one of the parts, or a
    // jump anywhere inside them, is the function's own business; a call of body's start
    // is a call site (recursion). fault is set where an instruction cannot be decoded or
    // the bytes are not in the file.
    std::vector<CallSite> call_sites(const CodeRange &entered, const std::vector<CodeRange> &parts,
                                     std::string &fault);

    // What _start hands __libc_start_main as main (x86-64: %rdi at the first call; i386:
    // the last push); why says why not.
    std::optional<std::uint64_t> main_from_entry(std::string &why);

    // The constant body returns where it does nothing else (x86: sets %eax and returns).
    std::optional<std::int64_t> constant_return(const CodeRange &body);

    // Every defined function's name at address, the plainest first (puts before _IO_puts).
    [[nodiscard]] std::vector<std::string> names_at(std::uint64_t address) const;
    // The first instruction of range that is no start-up glue (arch.h's glue), as
    // "mov dword ptr [rip + 0x2ffa], 1 at 0x1004"; nullopt where all are, or the unit does not tell.
    [[nodiscard]] std::optional<std::string> foreign(const CodeRange &range);
    // Whether the code at address is crtbegin's frame_dummy (init) or
    // __do_global_dtors_aux: a jump, or a test of its flag byte.
    [[nodiscard]] bool crtbegin(std::uint64_t address, bool init);
    [[nodiscard]] std::string relocation_name(unsigned type) const
    {
        return arch_.relocation_name(type);
    }
    [[nodiscard]] std::optional<std::string> loader(unsigned elf_class) const
    {
        return arch_.loader(elf_class);
    }
    // Whether the routine at address is the platform's start code's own helper (arch.h).
    [[nodiscard]] bool start_helper(std::uint64_t address)
    {
        return arch_.start_helper(decoder_, address);
    }
    // The defined function symbols at address.
    [[nodiscard]] std::vector<const Symbol *> functions_at(std::uint64_t address) const;

  private:
    // What every path into each block of the function tells of the registers, so far.
    using Entering = std::map<std::uint64_t, KnownRegisters>;
    // Where the function's blocks start: its ranges, its jumps' targets inside it and the
    // instructions after its jumps; sorted.
    std::vector<std::uint64_t> block_starts(const std::vector<CodeRange> &ranges);
    // One walk through the function in address order, what the registers hold carried
    // along its paths into entering; where sites is given, its call sites put there.
    bool walk(const CodeRange &body, const std::vector<CodeRange> &ranges,
              const std::vector<std::uint64_t> &starts, Entering &entering, std::vector<CallSite> *sites,
              std::string *fault);
    // Why decoding range stopped at stopped.
    [[nodiscard]] std::string stop_fault(const CodeRange &range, std::uint64_t stopped) const;
    [[nodiscard]] bool thunked(BranchOperand &o) const;
    // Where the function's code starts after a first jump over data, or its start.
    [[nodiscard]] std::uint64_t data_skipped(const cs_insn &first, const CodeRange &range) const;
    // What the registers hold after insn, now, carried along its jumps into entering;
    // whether an entry changed.
    bool carry(const cs_insn &insn, const std::vector<CodeRange> &ranges, Entering &entering,
               std::optional<KnownRegisters> &now);
    std::optional<CallSite> call_site(const cs_insn &insn, const CodeRange &body,
                                      const std::vector<CodeRange> &ranges, const KnownRegisters &known);
    void resolve(CallSite &site, const BranchOperand &operand);
    void resolve_slot(CallSite &site, std::uint64_t slot) const;
    [[nodiscard]] std::optional<std::uint64_t> slot_value(std::uint64_t slot) const;

    const ElfImage &elf_;
    Decoder decoder_;
    const Arch &arch_;
    std::multimap<std::uint64_t, const Symbol *> functions_; // defined FUNC and IFUNC symbols
    std::map<std::uint64_t, std::uint64_t> local_entries_;   // a local entry point: its function's start
};
