// x86-64 and i386: calls and jumps whose operand is an immediate or a memory slot
// (%rip-relative, absolute, or on i386 %ebx-relative), PLT stubs that end in `jmp *slot`,
// start code that hands main in %rdi (x86-64) or as the last push (i386), the constant
// in %eax, and on an x86-64 checker the int3 breakpoint.
#include "decoder.h"
#include "units.h"

#include <elf.h>

#include <algorithm>
#if defined(__x86_64__)
#include <sys/user.h>
#endif

// Capstone's instruction details are C unions, told apart by their type fields.
// NOLINTBEGIN(cppcoreguidelines-pro-type-union-access)

namespace {

// Reads x86 code through Capstone's operands to tell where a call, jump or push points, what
// number a register holds, and what a PLT stub, the start code or a constant-returning function
// amounts to. One class serves both machines and separates them by e_machine or by the ELF address
// size. The map of known registers is keyed by the 64-bit register name on i386 too, so names pass
// through whole before a lookup. main_handed runs from the entry point, moving that map forward
// with track, until the first call or jump that is not a pc thunk.
constexpr RelocationName x86_64_relocations[] = {
    {R_X86_64_64, "R_X86_64_64"},
    {R_X86_64_GLOB_DAT, "R_X86_64_GLOB_DAT"},
    {R_X86_64_JUMP_SLOT, "R_X86_64_JUMP_SLOT"},
    {R_X86_64_RELATIVE, "R_X86_64_RELATIVE"},
    {R_X86_64_IRELATIVE, "R_X86_64_IRELATIVE"},
};

constexpr RelocationName i386_relocations[] = {
    {R_386_32, "R_386_32"},
    {R_386_GLOB_DAT, "R_386_GLOB_DAT"},
    {R_386_JMP_SLOT, "R_386_JMP_SLOT"},
    {R_386_RELATIVE, "R_386_RELATIVE"},
    {R_386_IRELATIVE, "R_386_IRELATIVE"},
};

bool writes_eax(x86_reg reg)
{
    // The narrower %ax, %al and %ah are left out: a write to one keeps the rest of the register,
    // so it does not settle the whole result.
    return reg == X86_REG_EAX || reg == X86_REG_RAX;
}

// Where insn sets %rdi (%edi), what it sets it to.
void sets_rdi(const cs_insn &insn, Handed &main)
{
    const cs_x86 &x = insn.detail->x86;
    if (x.op_count != 2 || x.operands[0].type != X86_OP_REG ||
        (x.operands[0].reg != X86_REG_RDI && x.operands[0].reg != X86_REG_EDI))
        return;
    // Cleared before the source is looked at, so a later `xor %edi, %edi` forgets an earlier
    // address instead of leaving it to pass for main.
    main = {};
    const cs_x86_op &from = x.operands[1];
    if (from.type == X86_OP_IMM && insn.id == X86_INS_MOV) {
        main = {Handed::Kind::Address, static_cast<std::uint64_t>(from.imm)};
    } else if (from.type == X86_OP_MEM && from.mem.base == X86_REG_RIP && from.mem.index == X86_REG_INVALID) {
        // %rip counts from the next instruction: 7 bytes at 0x1000 with displacement 0x20 name
        // 0x1027.
        const std::uint64_t at = insn.address + insn.size + static_cast<std::uint64_t>(from.mem.disp);
        if (insn.id == X86_INS_LEA)
            main = {Handed::Kind::Address, at};
        else if (insn.id == X86_INS_MOV)
            main = {Handed::Kind::Slot, at}; // main@GOTPCREL, where the linker did not relax it
    }
}

// i386: the GOT position-independent code keeps in %ebx, DT_PLTGOT.
std::uint64_t got_of(const ElfImage &elf)
{
    // Zero stands for an image without DT_PLTGOT, and memory_address then leaves %ebx-relative
    // operands unresolved.
    std::uint64_t got = 0;
    for (const GElf_Dyn &d : elf.dynamic())
        if (d.d_tag == DT_PLTGOT)
            got = d.d_un.d_ptr;
    return got;
}

// The address a memory operand names by itself: %rip-relative, absolute, or on i386
// %ebx-relative, where position-independent code keeps the GOT's address.
std::optional<std::uint64_t> memory_address(const ElfImage &elf, const cs_insn &insn, const x86_op_mem &m)
{
    // A negative displacement turns into a large unsigned number and the wrapping addition still
    // subtracts: 0x4000 with -8 gives 0x3ff8.
    const auto disp = static_cast<std::uint64_t>(m.disp);
    const bool narrow = elf.address_size() == 4;
    // A segment's base and an index register's value are not in the instruction, so such operands
    // have no address of their own.
    if (m.segment != X86_REG_INVALID || m.index != X86_REG_INVALID)
        return std::nullopt;
    if (m.base == X86_REG_RIP)
        return insn.address + insn.size + disp;
    // On a 4-byte machine the mask undoes sign extension: a displacement of -4096 reads as
    // 0xfffff000.
    if (m.base == X86_REG_INVALID)
        return narrow ? disp & 0xffffffffU : disp;
    // %ebx is taken to hold the GOT without looking at the code that set it. With the GOT at
    // 0x804c000, 0xc(%ebx) names 0x804c00c.
    if (const std::uint64_t got = m.base == X86_REG_EBX && narrow ? got_of(elf) : 0; got != 0)
        return (got + disp) & 0xffffffffU;
    return std::nullopt;
}

// Each general register's parts, the whole first: a write to %eax is one to %rax.
constexpr x86_reg register_parts[][5] = {
    {X86_REG_RAX, X86_REG_EAX, X86_REG_AX, X86_REG_AL, X86_REG_AH},
    {X86_REG_RBX, X86_REG_EBX, X86_REG_BX, X86_REG_BL, X86_REG_BH},
    {X86_REG_RCX, X86_REG_ECX, X86_REG_CX, X86_REG_CL, X86_REG_CH},
    {X86_REG_RDX, X86_REG_EDX, X86_REG_DX, X86_REG_DL, X86_REG_DH},
    {X86_REG_RSI, X86_REG_ESI, X86_REG_SI, X86_REG_SIL, X86_REG_INVALID},
    {X86_REG_RDI, X86_REG_EDI, X86_REG_DI, X86_REG_DIL, X86_REG_INVALID},
    {X86_REG_RBP, X86_REG_EBP, X86_REG_BP, X86_REG_BPL, X86_REG_INVALID},
    {X86_REG_RSP, X86_REG_ESP, X86_REG_SP, X86_REG_SPL, X86_REG_INVALID},
    {X86_REG_R8, X86_REG_R8D, X86_REG_R8W, X86_REG_R8B, X86_REG_INVALID},
    {X86_REG_R9, X86_REG_R9D, X86_REG_R9W, X86_REG_R9B, X86_REG_INVALID},
    {X86_REG_R10, X86_REG_R10D, X86_REG_R10W, X86_REG_R10B, X86_REG_INVALID},
    {X86_REG_R11, X86_REG_R11D, X86_REG_R11W, X86_REG_R11B, X86_REG_INVALID},
    {X86_REG_R12, X86_REG_R12D, X86_REG_R12W, X86_REG_R12B, X86_REG_INVALID},
    {X86_REG_R13, X86_REG_R13D, X86_REG_R13W, X86_REG_R13B, X86_REG_INVALID},
    {X86_REG_R14, X86_REG_R14D, X86_REG_R14W, X86_REG_R14B, X86_REG_INVALID},
    {X86_REG_R15, X86_REG_R15D, X86_REG_R15W, X86_REG_R15B, X86_REG_INVALID},
};

unsigned whole(unsigned reg)
{
    // The padding entries are skipped so that X86_REG_INVALID comes back as itself. Otherwise it
    // would match the %rsi row, the first one padded.
    for (const auto &parts : register_parts)
        for (const x86_reg part : parts)
            if (part != X86_REG_INVALID && part == reg)
                return parts[0];
    // A register outside the table, such as an %xmm one, stands for itself.
    return reg;
}

// Declared ahead because computed_address looks up its base and index through it.
std::optional<std::uint64_t> address_in(const KnownRegisters &known, unsigned reg);

// Where the operands of insn tell it: the address a memory operand names, from the
// instruction or the registers known; for lea, the address it computes.
std::optional<std::uint64_t> computed_address(const ElfImage &elf, const cs_insn &insn, const x86_op_mem &m,
                                              const KnownRegisters &known)
{
    // The instruction's own reading comes first, so on i386 an %ebx-relative operand follows
    // DT_PLTGOT, where there is one, before any tracked value of %ebx.
    if (const auto plain = memory_address(elf, insn, m))
        return plain;
    if (m.segment != X86_REG_INVALID)
        return std::nullopt;
    // An absent base or index adds 0, while a present register of unknown value gives nullopt and
    // with it no address at all.
    const auto part = [&known](unsigned reg) {
        return reg == X86_REG_INVALID ? std::optional<std::uint64_t>(0) : address_in(known, reg);
    };
    const auto base = m.base == X86_REG_RIP ? std::optional(insn.address + insn.size) : part(m.base);
    const auto index = part(m.index);
    if (!base || !index)
        return std::nullopt;
    // With a base of 0x2000, an index of 3, scale 8 and displacement 0x10, this is 0x2000 + 0x18 +
    // 0x10 = 0x2028.
    const std::uint64_t address =
        *base + *index * static_cast<std::uint64_t>(m.scale) + static_cast<std::uint64_t>(m.disp);
    return elf.address_size() == 4 ? address & 0xffffffffU : address;
}

// The address a register is known to hold.
std::optional<std::uint64_t> address_in(const KnownRegisters &known, unsigned reg)
{
    const auto found = known.find(whole(reg));
    // A Slot entry tells only where the register's word was read from, not the word itself, so it
    // cannot serve as a number to compute with.
    if (found == known.end() || found->second.kind != Known::Kind::Address)
        return std::nullopt;
    return found->second.value;
}

// What a mov's destination holds after it.
std::optional<Known> moved(const ElfImage &elf, const cs_insn &insn, const KnownRegisters &known)
{
    // Both operands are read unchecked: value_written has already made sure that there are two and
    // that the first is a register of at least 4 bytes.
    const cs_x86_op &to = insn.detail->x86.operands[0];
    const cs_x86_op &from = insn.detail->x86.operands[1];
    // A write to a 32-bit register clears the upper half on x86-64, so an immediate of -1 moved to
    // %eax is kept as 0xffffffff.
    const std::uint64_t mask = to.size == 4 ? 0xffffffffU : ~std::uint64_t{0};
    if (from.type == X86_OP_MEM) {
        // Only a load as wide as an address can fetch a whole pointer. The result records the
        // place read, as a Slot, because the word there may be filled in only at run time.
        const auto slot =
            to.size == elf.address_size() ? computed_address(elf, insn, from.mem, known) : std::nullopt;
        return slot ? std::optional(Known{Known::Kind::Slot, *slot}) : std::nullopt;
    }
    // Address here means a known number. Nothing checks that it points into the image, so small
    // constants are recorded as well.
    if (from.type == X86_OP_IMM)
        return Known{Known::Kind::Address, static_cast<std::uint64_t>(from.imm) & mask};
    // A copy keeps its kind, so a Slot moved from %eax to %ecx is still a Slot. Equal sizes are
    // required so that the value is neither cut nor widened.
    const auto copied =
        from.type == X86_OP_REG && from.size == to.size ? known.find(whole(from.reg)) : known.end();
    return copied != known.end() ? std::optional(copied->second) : std::nullopt;
}

// What the register operand insn writes holds after it, where its sources tell.
std::optional<Known> value_written(const ElfImage &elf, const cs_insn &insn, const KnownRegisters &known)
{
    const cs_x86 &x = insn.detail->x86;
    // An 8- or 16-bit write merges with the old contents, so its result is not told here and track
    // simply forgets the register.
    if (x.op_count != 2 || x.operands[0].type != X86_OP_REG || x.operands[0].size < 4)
        return std::nullopt;
    const std::uint64_t mask = x.operands[0].size == 4 ? 0xffffffffU : ~std::uint64_t{0};
    const cs_x86_op &from = x.operands[1];
    switch (insn.id) {
    case X86_INS_MOV:
    case X86_INS_MOVABS:
        return moved(elf, insn, known);
    case X86_INS_LEA:
        // lea only computes its memory operand and never reads it, hence an Address where mov from
        // the same operand gives a Slot.
        if (const auto address = computed_address(elf, insn, from.mem, known))
            return Known{Known::Kind::Address, *address & mask};
        return std::nullopt;
    case X86_INS_ADD:
    case X86_INS_SUB: {
        // add and sub read their destination too, so its old value must be known. After a pc thunk
        // leaves 0x8049010 in %ebx, `add $0x2ff0, %ebx` yields the GOT at 0x804c000.
        const auto before = address_in(known, x.operands[0].reg);
        // A plain number beside a flag: g++ -Os took an optional built in a conditional
        // for one read uninitialised.
        std::uint64_t operand = 0;
        // A memory source leaves this false, since the word it would add is not known.
        bool operand_known = from.type == X86_OP_IMM;
        if (operand_known) {
            operand = static_cast<std::uint64_t>(from.imm);
        } else if (from.type == X86_OP_REG) {
            if (const auto in_register = address_in(known, from.reg)) {
                operand = *in_register;
                operand_known = true;
            }
        }
        if (!before || !operand_known)
            return std::nullopt;
        return Known{Known::Kind::Address,
                     (insn.id == X86_INS_ADD ? *before + operand : *before - operand) & mask};
    }
    // Every other instruction gives no value, so track drops the registers it writes rather than
    // keep stale numbers.
    default:
        return std::nullopt;
    }
}

#if defined(__x86_64__)
// int3, one byte: a stop there leaves %rip just past it.
class Int3 final : public Trap {
  public:
    [[nodiscard]] std::uint64_t planted(std::uint64_t word) const override
    {
        // x86 is little-endian, so the low byte of the word is the one at its address and the
        // other bytes stay: 0x11223344 becomes 0x112233cc.
        return (word & ~std::uint64_t{0xff}) | 0xccU;
    }

    // Gives nullopt when a ptrace request fails, false when the stop was not at this breakpoint,
    // with the registers untouched, and true once %rip is back at address.
    [[nodiscard]] std::optional<bool> rewind(std::uint64_t address,
                                             const TraceRequest &request) const override
    {
        // PTRACE_SETREGS writes the whole set, so it must first be filled by PTRACE_GETREGS and
        // only %rip changed.
        user_regs_struct regs{};
        if (!request(PTRACE_GETREGS, "ptrace GETREGS", &regs))
            return std::nullopt;
        // A breakpoint planted at 0x401000 stops with %rip at 0x401001.
        if (regs.rip - 1 != address)
            return false;
        // Resuming from %rip as it stood would skip the first byte of the instruction that int3
        // covered.
        regs.rip = address;
        if (!request(PTRACE_SETREGS, "ptrace SETREGS", &regs))
            return std::nullopt;
        return true;
    }
};
#endif

// Shared by both machines. Register conventions, the loader and the trap go by e_machine, while
// operand and address widths go by the ELF address size. It adds no state of its own, so what is
// learnt during a walk lives in the caller's KnownRegisters or in local variables.
class X86 final : public Arch {
  public:
    using Arch::Arch;

    [[nodiscard]] BranchOperand branch_operand(const Decoder &code, const cs_insn &insn) const override
    {
        // Only the first operand is read, which makes this serve push as well as calls and jumps;
        // pushed depends on that. An instruction without operands gets the default BranchOperand.
        BranchOperand o;
        const cs_x86 &x = insn.detail->x86;
        if (x.op_count == 0)
            return o;
        const cs_x86_op &op = x.operands[0];
        if (op.type == X86_OP_IMM) {
            o.kind = BranchOperand::Kind::Immediate;
            // On i386 the target is cut to 32 bits, so an immediate held as -16 becomes
            // 0xfffffff0.
            o.value = static_cast<std::uint64_t>(op.imm) &
                      (code.elf().address_size() == 4 ? 0xffffffffU : ~std::uint64_t{0});
        } else if (op.type == X86_OP_REG) {
            o.kind = BranchOperand::Kind::Register;
            o.reg = whole(op.reg);
        } else if (op.type == X86_OP_MEM) {
            o.kind = BranchOperand::Kind::Memory;
            const auto address = memory_address(code.elf(), insn, op.mem);
            o.known = address.has_value();
            o.value = address.value_or(0);
            // An address that the instruction alone does not give is handed on as base and
            // displacement, for a caller that tracks registers to finish: `call *0x18(%rax)` gives
            // %rax and 0x18. With an index or a segment, only the kind is told.
            if (!o.known && op.mem.index == X86_REG_INVALID && op.mem.segment == X86_REG_INVALID &&
                op.mem.base != X86_REG_INVALID) {
                o.reg = whole(op.mem.base);
                o.disp = op.mem.disp;
            }
        }
        return o;
    }

    [[nodiscard]] bool indirect_jump(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        const cs_x86 &x = insn.detail->x86;
        // x86 has no conditional jump through a register or memory, so the two unconditional forms
        // cover every indirect jump.
        return (insn.id == X86_INS_JMP || insn.id == X86_INS_LJMP) && x.op_count == 1 &&
               (x.operands[0].type == X86_OP_REG || x.operands[0].type == X86_OP_MEM);
    }

    // i386's vsyscall entry is the kernel's __kernel_vsyscall, whose address glibc keeps at
    // %gs:0x10: `call *%gs:0x10` enters the kernel as int 0x80 does.
    [[nodiscard]] bool system_call(const cs_insn &insn) const override
    {
        const cs_x86 &x = insn.detail->x86;
        // Tested before each read of op below, because syscall and sysenter come without operands.
        const bool one_operand = x.op_count == 1;
        const cs_x86_op &op = x.operands[0];
        return insn.id == X86_INS_SYSCALL || insn.id == X86_INS_SYSENTER ||
               (insn.id == X86_INS_INT && one_operand && op.type == X86_OP_IMM && op.imm == 0x80) ||
               (insn.id == X86_INS_CALL && e_machine() == EM_386 && one_operand && op.type == X86_OP_MEM &&
                op.mem.segment == X86_REG_GS && op.mem.base == X86_REG_INVALID &&
                op.mem.index == X86_REG_INVALID && op.mem.disp == 0x10);
    }

    [[nodiscard]] std::vector<unsigned> writes(const Decoder &code, const cs_insn &insn) const override
    {
        // Parts are renamed to whole registers so that a write to %al also drops what is known of
        // %rax. The list may then name a register twice, which erasing by key tolerates.
        std::vector<unsigned> written = code.written(insn);
        for (unsigned &reg : written)
            reg = whole(reg);
        return written;
    }

    [[nodiscard]] std::optional<bool> glue(const cs_insn &insn) const override
    {
        const cs_x86 &x = insn.detail->x86;
        // Arithmetic and moves count as glue only when their first operand is a register, so `mov
        // $1, (%rax)`, a store to memory, does not.
        const bool to_register = x.op_count >= 1 && x.operands[0].type == X86_OP_REG;
        switch (insn.id) {
        case X86_INS_ENDBR64:
        case X86_INS_ENDBR32:
        case X86_INS_NOP:
        case X86_INS_RET:
        case X86_INS_CALL:
        case X86_INS_TEST:
        case X86_INS_JE:
        case X86_INS_JNE:
        case X86_INS_PUSH:
        case X86_INS_HLT:
            return true;
        case X86_INS_SUB:
        case X86_INS_ADD:
        case X86_INS_AND:
        case X86_INS_XOR:
        case X86_INS_MOV:
        case X86_INS_LEA:
        case X86_INS_POP:
            return to_register;
        default:
            return false;
        }
    }

    [[nodiscard]] std::optional<std::string> loader(unsigned elf_class) const override
    {
        // The machine must be asked before the class, since i386 and x32 are both 32-bit ELF.
        if (e_machine() == EM_386)
            return "/lib/ld-linux.so.2";
        // A 32-bit image for EM_X86_64 is x32, which has a loader of its own.
        return elf_class == 64 ? "/lib64/ld-linux-x86-64.so.2" : "/libx32/ld-linux-x32.so.2";
    }

    [[nodiscard]] bool preserved(unsigned reg) const override
    {
        // Expects a name that has been through whole: %ebx asked for as X86_REG_EBX would be
        // answered false, even on i386.
        switch (reg) {
        case X86_REG_RBX:
        case X86_REG_RBP:
        case X86_REG_RSP:
        case X86_REG_R12:
        case X86_REG_R13:
        case X86_REG_R14:
        case X86_REG_R15:
            return true;
        case X86_REG_RSI: // i386's callee-saved
        case X86_REG_RDI:
            return e_machine() == EM_386;
        default:
            return false;
        }
    }

    void track(const Decoder &code, const cs_insn &insn, KnownRegisters &known) const override
    {
        // Worked out before anything is erased, because the sources may include the destination:
        // `add $8, %eax` needs the old %eax.
        const std::optional<Known> value = value_written(code.elf(), insn, known);
        for (const unsigned reg : writes(code, insn))
            known.erase(reg);
        // Stored after the erasing, since writes names this same register and would otherwise
        // remove the new value.
        if (value)
            known[whole(insn.detail->x86.operands[0].reg)] = *value;
        // A callee may change the other registers, so after a call %rax is forgotten and %rbx
        // kept.
        if (is_call(code, insn))
            std::erase_if(known, [this](const auto &entry) { return !preserved(entry.first); });
    }

    [[nodiscard]] bool conditional(const cs_insn &insn) const override
    {
        // Meaningful for jumps only: a call or ret would be reported as conditional too.
        return insn.id != X86_INS_JMP && insn.id != X86_INS_LJMP;
    }

    // Every linker's stub ends in `jmp *slot`, after at most an endbr, a nop or mold's
    // `mov $index, %r11d`; a lazy entry that pushes first is no stub a call goes to.
    [[nodiscard]] std::optional<std::uint64_t> stub_slot(Decoder &code, std::uint64_t stub) const override
    {
        std::optional<std::uint64_t> slot;
        int count = 0;
        (void)code.decode(stub, 32, [&](const cs_insn &insn) {
            // The count includes the jmp, so at most three instructions may come before it.
            if (++count > 4)
                return false;
            switch (insn.id) {
            case X86_INS_ENDBR64:
            case X86_INS_ENDBR32:
            case X86_INS_NOP:
                return true;
            case X86_INS_MOV:
                // A mov from a register or memory belongs to real code and ends the search without
                // a slot.
                return insn.detail->x86.op_count == 2 && insn.detail->x86.operands[1].type == X86_OP_IMM;
            case X86_INS_JMP: {
                const BranchOperand o = branch_operand(code, insn);
                // A 6-byte `jmp *0x2fe2(%rip)` at 0x1010 gives 0x1016 + 0x2fe2 = 0x3ff8. A jump
                // through a register, or through memory that cannot be resolved, leaves slot
                // empty.
                if (o.kind == BranchOperand::Kind::Memory && o.known)
                    slot = o.value;
                return false;
            }
            default:
                return false;
            }
        });
        return slot;
    }

    // `mov (%esp), REG; ret`.
    [[nodiscard]] std::optional<unsigned> pc_thunk(Decoder &code, std::uint64_t target) const override
    {
        // Code with 8-byte addresses reaches its data through %rip and needs no such thunk.
        if (code.elf().address_size() != 4)
            return std::nullopt;
        // Doubles as the state of the walk: empty while the mov is awaited, set when the next
        // instruction must be the ret.
        std::optional<unsigned> reg;
        bool thunk = false;
        (void)code.decode(target, 8, [&](const cs_insn &insn) {
            const cs_x86 &x = insn.detail->x86;
            if (reg) {
                // `ret $4` has an operand and is refused, as it would also move the stack past the
                // return address.
                thunk = insn.id == X86_INS_RET && x.op_count == 0;
                return false;
            }
            const cs_x86_op &to = x.operands[0];
            const cs_x86_op &from = x.operands[1];
            // On entry (%esp) is the return address, so this exact load puts the address after the
            // call into the register. Any displacement, index or segment would read something
            // else.
            if (insn.id != X86_INS_MOV || x.op_count != 2 || to.type != X86_OP_REG || to.size != 4 ||
                from.type != X86_OP_MEM || from.mem.base != X86_REG_ESP ||
                from.mem.index != X86_REG_INVALID || from.mem.segment != X86_REG_INVALID ||
                from.mem.disp != 0)
                return false;
            reg = whole(to.reg);
            return true;
        });
        // The register alone is not enough: a mov without the ret after it is an ordinary
        // function's beginning.
        return thunk ? reg : std::nullopt;
    }

    [[nodiscard]] std::optional<Handed> main_handed(Decoder &code, std::string & /*why*/) const override
    {
        const bool wide = code.elf().address_size() == 8;
        Handed main;
        // Set only when a call or jump is reached. If decoding stops or the limit of 64
        // instructions runs out first, the candidate in main is dropped.
        bool handed = false;
        int count = 0;
        KnownRegisters known; // i386: `mov $main, %eax` or `lea main@GOTOFF(%ebx), %eax`, then push %eax
        (void)code.decode(code.elf().header().e_entry, 256, [&](const cs_insn &insn) {
            if (++count > 64)
                return false;
            // The walk ends at the branch without tracking it, because the arguments are whatever
            // stands at that moment.
            if (code.in_group(insn, CS_GRP_CALL) || code.in_group(insn, CS_GRP_JUMP)) {
                const BranchOperand o = branch_operand(code, insn);
                const auto pc = code.in_group(insn, CS_GRP_CALL) && o.kind == BranchOperand::Kind::Immediate
                                    ? pc_thunk(code, o.value)
                                    : std::nullopt;
                if (pc) {
                    // Done in place of track, which would treat the thunk as an ordinary call and
                    // forget the caller-saved registers. A 5-byte call at 0x1090 leaves 0x1095 in
                    // the thunk's register.
                    known[*pc] = Known{Known::Kind::Address, insn.address + insn.size};
                    return true;
                }
                handed = true;
                return false;
            }
            if (wide) // main is the first argument: %rdi
                sets_rdi(insn, main);
            else if (insn.id == X86_INS_PUSH) // the last argument pushed is the first: main
                main = pushed(code, insn, known);
            // Comes after pushed, which must see the registers as they were when the push read
            // them.
            track(code, insn, known);
            return true;
        });
        return handed ? main : Handed{};
    }

    // What a push puts on the stack, as far as the instruction and the registers tell.
    [[nodiscard]] Handed pushed(const Decoder &code, const cs_insn &insn, const KnownRegisters &known) const
    {
        const BranchOperand o = branch_operand(code, insn);
        if (o.kind == BranchOperand::Kind::Immediate)
            return {Handed::Kind::Address, o.value};
        // What goes on the stack is the word at that address, so the result names the slot and not
        // a value.
        if (o.kind == BranchOperand::Kind::Memory && o.known)
            return {Handed::Kind::Slot, o.value};
        const auto found = known.find(o.reg);
        // A register number of 0 names no register, as with an operand whose base could not be
        // given.
        if (o.reg == 0 || found == known.end())
            return {};
        const Known &value = found->second;
        // The register's kind carries over: a number in it is the address itself, and a word
        // loaded from a slot is still told by that slot.
        if (o.kind == BranchOperand::Kind::Register)
            return {value.kind == Known::Kind::Address ? Handed::Kind::Address : Handed::Kind::Slot,
                    value.value};
        // With 0x804c000 in %ebx, `push -4(%ebx)` reads slot 0x804bffc. A base that is itself a
        // Slot would need one more read, so it falls through to nothing.
        if (o.kind == BranchOperand::Kind::Memory && value.kind == Known::Kind::Address)
            return {Handed::Kind::Slot, (value.value + static_cast<std::uint64_t>(o.disp)) & 0xffffffffU};
        return {};
    }

    // Where body only sets %eax to one and returns.
    [[nodiscard]] std::optional<std::int64_t> constant_return(Decoder &code,
                                                              const CodeRange &body) const override
    {
        // value follows %eax along the way and result takes it only at the ret, so a body that
        // ends or is given up before then yields nullopt, as does a ret with %eax never set.
        std::optional<std::int64_t> value;
        std::optional<std::int64_t> result;
        (void)code.decode(body.address, body.size, [&](const cs_insn &insn) {
            const cs_x86 &x = insn.detail->x86;
            const bool to_eax =
                x.op_count == 2 && x.operands[0].type == X86_OP_REG && writes_eax(x.operands[0].reg);
            const bool frame_register =
                x.op_count >= 1 && x.operands[0].type == X86_OP_REG &&
                (x.operands[0].reg == X86_REG_RBP || x.operands[0].reg == X86_REG_EBP);
            switch (insn.id) {
            case X86_INS_ENDBR64:
            case X86_INS_ENDBR32:
            case X86_INS_NOP:
            case X86_INS_LEAVE:
                return true;
            case X86_INS_PUSH:
            case X86_INS_POP:
                // Only saving and restoring the frame pointer is let through; another register
                // pushed or popped means the body does more than return a constant.
                return frame_register;
            case X86_INS_MOV:
                if (frame_register)
                    return true; // mov %rsp,%rbp
                if (!to_eax || x.operands[1].type != X86_OP_IMM)
                    return false;
                // Reads the low 32 bits as a signed int, so 0xffffffff comes out as -1. A later
                // mov replaces an earlier one.
                value = static_cast<std::int32_t>(static_cast<std::uint32_t>(x.operands[1].imm & 0xffffffff));
                return true;
            case X86_INS_XOR:
                // Only a register xored with itself is sure to be zero, whatever it held before.
                if (!to_eax || x.operands[1].type != X86_OP_REG || x.operands[1].reg != x.operands[0].reg)
                    return false;
                value = 0;
                return true;
            case X86_INS_RET:
                result = value;
                return false;
            default:
                return false;
            }
        });
        return result;
    }

    [[nodiscard]] const Trap *trap() const override
    {
#if defined(__x86_64__)
        // One instance that outlives the call, so the returned pointer stays valid. i386 images
        // get nullptr even on an x86-64 checker.
        static const Int3 int3;
        return e_machine() == EM_X86_64 ? &int3 : nullptr;
#else
        return nullptr;
#endif
    }
};

// constinit has both objects built at compile time, so other units can use them during their own
// static initialisation.
constinit const X86 x86_64({.e_machine = EM_X86_64,
                            .name = "x86-64",
                            .decoding = Decoding{CS_ARCH_X86, CS_MODE_64},
                            .relocations = x86_64_relocations});
constinit const X86 i386({.e_machine = EM_386,
                          .name = "i386",
                          .decoding = Decoding{CS_ARCH_X86, CS_MODE_32},
                          .relocations = i386_relocations});

} // namespace

// The objects stay in the unnamed namespace, and these references are the names that units()
// lists.
const Arch &x86_64_unit = x86_64;
const Arch &i386_unit = i386;

// NOLINTEND(cppcoreguidelines-pro-type-union-access)
