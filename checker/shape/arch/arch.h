// What one architecture brings to the shape checks, behind one interface: how Capstone
// decodes its code, which instructions are its calls and how their operands name a
// target or a GOT slot, its PLT stubs, how its start code hands over main, its
// relocations' names, its constant-return pattern and, for the traced run, its
// breakpoint. The generic parts (decoder.cpp, code.cpp, entries.cpp) ask the unit of the
// executable's e_machine; the units are listed in units.h. Internal to suite_shape.
#pragma once

#include "elf_image.h"
#include "shape.h"

#include <capstone/capstone.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <sys/ptrace.h>
#include <vector>

class Decoder;

// Where a branch goes, as its operand tells.
struct BranchOperand {
    enum class Kind { None, Immediate, Register, Memory } kind = Kind::None;
    std::uint64_t value = 0; // Immediate: the target; Memory: the slot's address, where known
    bool known = false;      // Memory: the address is told by the instruction alone
    // Register: the register and displacement (RISC-V's jalr adds one); Memory not known: its
    // base register (0: none, or indexed) and displacement, for what the code before tells of
    // the register.
    unsigned reg = 0;
    std::int64_t disp = 0;
};

// What a register holds where the code before it in the block tells: an address built
// from constants, or the word read from a GOT slot.
struct Known {
    enum class Kind { Address, Slot } kind = Kind::Address;
    std::uint64_t value = 0;
};
using KnownRegisters = std::map<unsigned, Known>;

// What _start hands __libc_start_main as main, as far as its instructions tell.
struct Handed {
    enum class Kind { Unknown, Address, Slot } kind = Kind::Unknown; // Slot: read from a GOT slot
    std::uint64_t value = 0;
};

// Capstone's decoder for the machine, the mode before the byte order.
struct Decoding {
    cs_arch arch;
    unsigned mode;
};

// A decoder of the checker's own where Capstone 4 has none: the instruction at the start of
// code, at address, put in insn (its id, address, size, bytes, text and its detail's groups,
// insn.detail given); false where code starts with no instruction.
using OwnDecoder = bool (*)(Bytes code, std::uint64_t address, unsigned elf_class, cs_insn &insn);

struct RelocationName {
    unsigned type;
    const char *name;
};

// The first immediate operand of an architecture whose operands are cs_detail's member
// operands, immediate telling an immediate one.
template <auto operands, auto immediate>
std::optional<std::int64_t> first_immediate(const cs_detail &d)
{
    const auto &details = d.*operands;
    for (const auto &op : std::span(details.operands, details.op_count))
        if (op.type == immediate)
            return op.imm;
    return std::nullopt;
}

// A ptrace request of the traced run on its tracee; false where the tracee is gone.
using TraceRequest = std::function<bool(enum __ptrace_request what, const char *name, void *data)>;

// The traced run's breakpoint, on a machine the checker itself runs on.
class Trap {
  public:
    Trap() = default;
    Trap(const Trap &) = delete;
    Trap &operator=(const Trap &) = delete;
    Trap(Trap &&) = delete;
    Trap &operator=(Trap &&) = delete;
    virtual ~Trap() = default;

    // The code word read at the breakpoint's address, the breakpoint written over its start.
    [[nodiscard]] virtual std::uint64_t planted(std::uint64_t word) const = 0;
    // After a SIGTRAP: whether it is the breakpoint at address, which then runs again from
    // address; nullopt where the tracee is gone.
    [[nodiscard]] virtual std::optional<bool> rewind(std::uint64_t address,
                                                     const TraceRequest &request) const = 0;
};

// The particulars that are data alone.
struct ArchData {
    unsigned e_machine = 0;
    const char *name = "";              // as the checker names the ELF header's machine: "x86-64"
    std::optional<Decoding> decoding{}; // none where Capstone 4 has no decoder for it
    // Calls Capstone does not group as calls (AArch64's bl is among its jumps).
    std::span<const unsigned> ungrouped_calls{};
    std::span<const RelocationName> relocations{}; // the dynamic ones a call's slot may have
    // The target of a direct branch, where it is the first immediate operand.
    std::optional<std::int64_t> (*immediate)(const cs_detail &) = nullptr;
    // Whether the linker puts call stubs in .text too (ppc64's plt_call stubs), not in .plt alone.
    bool text_stubs = false;
    OwnDecoder own_decoder = nullptr; // where decoding is none

    // The same particulars for a sibling machine that Capstone decodes in another mode.
    [[nodiscard]] constexpr ArchData sibling(unsigned machine, const char *machine_name,
                                             Decoding mode) const noexcept
    {
        ArchData data = *this;
        data.e_machine = machine;
        data.name = machine_name;
        data.decoding = mode;
        return data;
    }
};

// One architecture. What the base gives is what a machine with nothing particular does.
class Arch {
  public:
    constexpr explicit Arch(const ArchData &data) noexcept : data_(data) {}
    Arch(const Arch &) = delete;
    Arch &operator=(const Arch &) = delete;
    Arch(Arch &&) = delete;
    Arch &operator=(Arch &&) = delete;
    virtual ~Arch() = default;

    [[nodiscard]] unsigned e_machine() const
    {
        return data_.e_machine;
    }
    [[nodiscard]] const char *name() const
    {
        return data_.name;
    }
    // "R_X86_64_JUMP_SLOT", or "type 7" where the unit does not name it.
    [[nodiscard]] std::string relocation_name(unsigned type) const;
    [[nodiscard]] bool is_call(const Decoder &code, const cs_insn &insn) const;
    // Whether insn branches without being a call: Capstone 4 leaves most of S/390's jumps
    // ungrouped, and groups its returns (br %r14) among the jumps.
    [[nodiscard]] virtual bool is_jump(const Decoder &code, const cs_insn &insn) const;
    [[nodiscard]] virtual bool is_return(const Decoder &code, const cs_insn &insn) const;
    [[nodiscard]] OwnDecoder own_decoder() const
    {
        return data_.own_decoder;
    }

    // How Capstone decodes an executable of elf_class (32 or 64) for the machine.
    [[nodiscard]] virtual std::optional<Decoding> decoding(unsigned elf_class) const;
    // Where the mode depends on the code (ARM's Thumb, marked by an address's lowest bit, its
    // mapping symbols or its function symbols): the mode for the code at address.
    [[nodiscard]] virtual std::optional<unsigned> mode_at(const ElfImage &elf, std::uint64_t address) const;
    // Where the code an address names starts (ARM: without the Thumb bit).
    [[nodiscard]] virtual std::uint64_t code_address(std::uint64_t symbol_value) const;
    // How far past its start a function is entered by calls that share its TOC (ppc64's
    // local entry point, from st_other); 0 where there is one entry.
    [[nodiscard]] virtual std::uint64_t local_entry(const Symbol &function) const;
    // Whether the bytes at an instruction Capstone cannot decode end the function's code
    // (ppc64's traceback table), not its decoding.
    [[nodiscard]] virtual bool code_ends(Bytes rest) const;
    // The symbol a GOT slot no relocation names is the loader's to fill with (MIPS's global
    // GOT, by DT_MIPS_GOTSYM and DT_MIPS_LOCAL_GOTNO); nullptr where none.
    [[nodiscard]] virtual const Symbol *got_symbol(const ElfImage &elf, std::uint64_t slot) const;
    [[nodiscard]] bool text_stubs() const
    {
        return data_.text_stubs;
    }

    [[nodiscard]] virtual BranchOperand branch_operand(const Decoder &code, const cs_insn &insn) const;
    // Whether insn jumps through a register or memory (not a return).
    [[nodiscard]] virtual bool indirect_jump(const Decoder &code, const cs_insn &insn) const;
    // Whether insn enters the kernel itself: x86's syscall, sysenter, int 0x80.
    [[nodiscard]] virtual bool system_call(const cs_insn &insn) const;
    // The registers insn writes, each as its whole register (x86: %eax is %rax).
    [[nodiscard]] virtual std::vector<unsigned> writes(const Decoder &code, const cs_insn &insn) const;
    // Whether insn is of the start-up glue crti and crtn put in _init and _fini: stack
    // adjustments, register moves and tests, the weak __gmon_start__'s call, a return.
    // nullopt where the unit does not tell.
    [[nodiscard]] virtual std::optional<bool> glue(const cs_insn &insn) const;
    // The platform's own program loader, where the unit knows it.
    [[nodiscard]] virtual std::optional<std::string> loader(unsigned elf_class) const;
    // Whether a call leaves reg as it was (callee-saved).
    [[nodiscard]] virtual bool preserved(unsigned reg) const;
    // What the registers hold after insn, from what they held before: what the unit cannot
    // tell is forgotten. Where it knows nothing of the machine, every register is.
    virtual void track(const Decoder &code, const cs_insn &insn, KnownRegisters &known) const;
    // Whether a jump insn is taken on a condition only.
    [[nodiscard]] virtual bool conditional(const cs_insn &insn) const;
    // The GOT slot the PLT stub at stub jumps through, where the unit knows its stubs.
    [[nodiscard]] virtual std::optional<std::uint64_t> stub_slot(Decoder &code, std::uint64_t stub) const;
    // What the start code at the entry point hands __libc_start_main as main (Unknown
    // where it reaches no call); nullopt, why set, where the unit does not read it.
    [[nodiscard]] virtual std::optional<Handed> main_handed(Decoder &code, std::string &why) const;
    // Whether the routine at address is the platform's start code's own helper, which it
    // calls itself and lists in .preinit_array (RISC-V's load_gp, setting the global pointer).
    [[nodiscard]] virtual bool start_helper(Decoder &code, std::uint64_t address) const;
    // Where the routine at target only puts its return address in a register (i386's
    // __x86.get_pc_thunk.REG, or _start's own copy of it), that register: a call of it
    // reads the program counter and calls no routine.
    [[nodiscard]] virtual std::optional<unsigned> pc_thunk(Decoder &code, std::uint64_t target) const;
    // The constant body returns where it does nothing else.
    [[nodiscard]] virtual std::optional<std::int64_t> constant_return(Decoder &code,
                                                                      const CodeRange &body) const;
    // The traced run's breakpoint, where the checker runs on this machine and can trace it.
    [[nodiscard]] virtual const Trap *trap() const;

  private:
    ArchData data_;
};

// What the registers hold at the first call or jump from address on, each instruction
// tracked from known: the branch itself and its operand as the registers tell it; nullopt
// where none is met within most instructions.
struct Reached {
    KnownRegisters known;
    BranchOperand operand;
    bool call = false;
    bool conditional = false;
    std::uint64_t address = 0;
};
std::optional<Reached> run_to_branch(const Arch &arch, Decoder &code, std::uint64_t address,
                                     KnownRegisters known, int most);

// The GOT slot the stub at stub jumps through, as its registers tell at its first branch.
std::optional<std::uint64_t> slot_jumped(const Arch &arch, Decoder &code, std::uint64_t stub,
                                         KnownRegisters known, int most);

// What a register holds at the start code's call of __libc_start_main: main's address, or
// the slot (Slot) that holds it.
Handed handed_in(const Reached &reached, unsigned reg);

// The unit of e_machine, or nullptr where none knows it.
const Arch *arch_of(unsigned e_machine);

// "x86-64", "AArch64", ..., or "EM_243".
std::string machine_name(unsigned e_machine);

// Whether some unit traces runs where the checker runs.
bool traces_here();

// The breakpoint for executables of e_machine, or nullptr where they are not traced here.
const Trap *trap_of(unsigned e_machine);
