// AArch64: bl and blr, which Capstone 4 counts among the jumps, are its calls; br its
// indirect jump; svc its system call. Addresses are built by adrp and add, and GOT slots
// read by ldr: PLT stubs (adrp x16; ldr x17; add x16; br x17) and _start's main (x0 at
// its bl of __libc_start_main) are read from them.
#include "decoder.h"
#include "units.h"

#include <elf.h>

// Capstone's instruction details are C unions, told apart by their type fields.
// NOLINTBEGIN(cppcoreguidelines-pro-type-union-access)

namespace {

constexpr unsigned calls[] = {ARM64_INS_BL, ARM64_INS_BLR};

constexpr RelocationName relocations[] = {
    {R_AARCH64_ABS64, "R_AARCH64_ABS64"},         {R_AARCH64_GLOB_DAT, "R_AARCH64_GLOB_DAT"},
    {R_AARCH64_JUMP_SLOT, "R_AARCH64_JUMP_SLOT"}, {R_AARCH64_RELATIVE, "R_AARCH64_RELATIVE"},
    {R_AARCH64_IRELATIVE, "R_AARCH64_IRELATIVE"},
};

// w0 is the low half of x0: a write to it is one to x0.
unsigned whole(unsigned reg)
{
    if (reg >= ARM64_REG_W0 && reg <= ARM64_REG_W28)
        return reg - ARM64_REG_W0 + ARM64_REG_X0;
    if (reg == ARM64_REG_W29)
        return ARM64_REG_X29;
    if (reg == ARM64_REG_W30)
        return ARM64_REG_X30;
    return reg;
}

bool is_x(unsigned reg)
{
    return (reg >= ARM64_REG_X0 && reg <= ARM64_REG_X28) || reg == ARM64_REG_X29 || reg == ARM64_REG_X30;
}

std::optional<std::uint64_t> address_in(const KnownRegisters &known, unsigned reg)
{
    const auto found = known.find(whole(reg));
    if (found == known.end() || found->second.kind != Known::Kind::Address)
        return std::nullopt;
    return found->second.value;
}

// What insn's first operand, a register, holds after it, where its sources tell.
std::optional<Known> value_written(const cs_insn &insn, const KnownRegisters &known)
{
    const cs_arm64 &a = insn.detail->arm64;
    if (a.op_count < 2 || a.operands[0].type != ARM64_OP_REG || !is_x(a.operands[0].reg))
        return std::nullopt;
    const cs_arm64_op &from = a.operands[1];
    switch (insn.id) {
    case ARM64_INS_ADRP:
    case ARM64_INS_ADR:
        if (from.type == ARM64_OP_IMM)
            return Known{Known::Kind::Address, static_cast<std::uint64_t>(from.imm)};
        return std::nullopt;
    case ARM64_INS_ADD: {
        const auto base = from.type == ARM64_OP_REG ? address_in(known, from.reg) : std::nullopt;
        if (a.op_count != 3 || !base || a.operands[2].type != ARM64_OP_IMM ||
            a.operands[2].shift.type != ARM64_SFT_INVALID)
            return std::nullopt;
        return Known{Known::Kind::Address, *base + static_cast<std::uint64_t>(a.operands[2].imm)};
    }
    case ARM64_INS_LDR: {
        const auto base = from.type == ARM64_OP_MEM && from.mem.index == ARM64_REG_INVALID && !a.writeback
                              ? address_in(known, from.mem.base)
                              : std::nullopt;
        if (a.op_count != 2 || !base)
            return std::nullopt;
        return Known{Known::Kind::Slot, *base + static_cast<std::uint64_t>(from.mem.disp)};
    }
    case ARM64_INS_MOV: {
        const auto copied =
            from.type == ARM64_OP_REG && a.op_count == 2 ? known.find(whole(from.reg)) : known.end();
        return copied != known.end() ? std::optional(copied->second) : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

class Aarch64 final : public Arch {
  public:
    using Arch::Arch;

    // The target is the last immediate: tbz's first is the bit it tests.
    [[nodiscard]] BranchOperand branch_operand(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        BranchOperand o;
        const cs_arm64 &a = insn.detail->arm64;
        for (const cs_arm64_op &op : std::span(a.operands, a.op_count)) {
            if (op.type == ARM64_OP_IMM) {
                o.kind = BranchOperand::Kind::Immediate;
                o.value = static_cast<std::uint64_t>(op.imm);
            }
        }
        if ((insn.id == ARM64_INS_BR || insn.id == ARM64_INS_BLR) && a.op_count == 1 &&
            a.operands[0].type == ARM64_OP_REG) {
            o.kind = BranchOperand::Kind::Register;
            o.reg = whole(a.operands[0].reg);
        }
        return o;
    }

    [[nodiscard]] bool indirect_jump(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        return insn.id == ARM64_INS_BR;
    }

    [[nodiscard]] bool system_call(const cs_insn &insn) const override
    {
        return insn.id == ARM64_INS_SVC;
    }

    [[nodiscard]] std::vector<unsigned> writes(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        std::vector<unsigned> written;
        const cs_arm64 &a = insn.detail->arm64;
        for (const cs_arm64_op &op : std::span(a.operands, a.op_count)) {
            if (op.type == ARM64_OP_REG && (op.access & CS_AC_WRITE) != 0)
                written.push_back(whole(op.reg));
            if (op.type == ARM64_OP_MEM && a.writeback)
                written.push_back(whole(op.mem.base));
        }
        // Capstone 4 does not mark every destination: the first register operand of what
        // is no store, compare or branch is taken for written as well.
        const bool no_destination = insn.id == ARM64_INS_STR || insn.id == ARM64_INS_STP ||
                                    insn.id == ARM64_INS_STUR || insn.id == ARM64_INS_STRB ||
                                    insn.id == ARM64_INS_STRH || insn.id == ARM64_INS_CMP ||
                                    insn.id == ARM64_INS_CMN || insn.id == ARM64_INS_TST;
        if (!no_destination && a.op_count > 0 && a.operands[0].type == ARM64_OP_REG)
            written.push_back(whole(a.operands[0].reg));
        return written;
    }

    [[nodiscard]] std::optional<bool> glue(const cs_insn &insn) const override
    {
        switch (insn.id) {
        case ARM64_INS_NOP:
        case ARM64_INS_HINT: // bti, paciasp
        case ARM64_INS_STP:
        case ARM64_INS_LDP:
        case ARM64_INS_MOV:
        case ARM64_INS_MOVZ:
        case ARM64_INS_ADD:
        case ARM64_INS_SUB:
        case ARM64_INS_LDR:
        case ARM64_INS_ADRP:
        case ARM64_INS_BL:
        case ARM64_INS_B:
        case ARM64_INS_CBZ:
        case ARM64_INS_RET:
            return true;
        default:
            return false;
        }
    }

    [[nodiscard]] std::optional<std::string> loader(unsigned /*elf_class*/) const override
    {
        return "/lib/ld-linux-aarch64.so.1";
    }

    [[nodiscard]] bool preserved(unsigned reg) const override
    {
        return (reg >= ARM64_REG_X19 && reg <= ARM64_REG_X28) || reg == ARM64_REG_X29 || reg == ARM64_REG_SP;
    }

    void track(const Decoder &code, const cs_insn &insn, KnownRegisters &known) const override
    {
        const std::optional<Known> value = value_written(insn, known);
        for (const unsigned reg : writes(code, insn))
            known.erase(reg);
        if (value)
            known[whole(insn.detail->arm64.operands[0].reg)] = *value;
        if (is_call(code, insn))
            std::erase_if(known, [this](const auto &entry) { return !preserved(entry.first); });
    }

    [[nodiscard]] bool conditional(const cs_insn &insn) const override
    {
        switch (insn.id) {
        case ARM64_INS_CBZ:
        case ARM64_INS_CBNZ:
        case ARM64_INS_TBZ:
        case ARM64_INS_TBNZ:
            return true;
        case ARM64_INS_B:
            return insn.detail->arm64.cc != ARM64_CC_INVALID && insn.detail->arm64.cc != ARM64_CC_AL;
        default:
            return false;
        }
    }

    [[nodiscard]] std::optional<std::uint64_t> stub_slot(Decoder &code, std::uint64_t stub) const override
    {
        return slot_jumped(*this, code, stub, {}, 4);
    }

    // main is __libc_start_main's first argument, x0: adrp and add, or a GOT slot's word.
    [[nodiscard]] std::optional<Handed> main_handed(Decoder &code, std::string & /*why*/) const override
    {
        const auto reached = run_to_branch(*this, code, code.elf().header().e_entry, {}, 32);
        return reached && reached->call ? handed_in(*reached, ARM64_REG_X0) : Handed{};
    }
};

constinit const Aarch64 aarch64({.e_machine = EM_AARCH64,
                                 .name = "AArch64",
                                 .decoding = Decoding{CS_ARCH_ARM64, CS_MODE_ARM},
                                 .ungrouped_calls = calls,
                                 .relocations = relocations,
                                 .immediate = first_immediate<&cs_detail::arm64, ARM64_OP_IMM>});

} // namespace

// NOLINTEND(cppcoreguidelines-pro-type-union-access)

const Arch &aarch64_unit = aarch64;
