// ARM and Thumb: the mode of code is told by its mapping symbols ($a, $t), its function
// symbols and an address's lowest bit (Thumb); bl and blx are its calls, bx and ldr or mov
// to pc its other branches, bx lr and pop {..., pc} its returns, svc its system call. PC
// reads 8 bytes ahead in ARM code and 4 in Thumb; addresses are built by adr, add, movw and
// movt and literal loads, and GOT slots read by ldr: PLT stubs (add ip, pc; add ip, ip;
// ldr pc, [ip, #...]!) and _start's main (r0 at its blx of __libc_start_main) are read
// from them.
#include "decoder.h"
#include "units.h"

#include <elf.h>

#include <algorithm>
#include <iterator>
#include <span>

// Capstone's instruction details are C unions, told apart by their type fields.
// NOLINTBEGIN(cppcoreguidelines-pro-type-union-access)

namespace {

constexpr unsigned calls[] = {ARM_INS_BL, ARM_INS_BLX};

constexpr RelocationName relocations[] = {
    {R_ARM_ABS32, "R_ARM_ABS32"},         {R_ARM_GLOB_DAT, "R_ARM_GLOB_DAT"},
    {R_ARM_JUMP_SLOT, "R_ARM_JUMP_SLOT"}, {R_ARM_RELATIVE, "R_ARM_RELATIVE"},
    {R_ARM_IRELATIVE, "R_ARM_IRELATIVE"},
};

constexpr std::uint64_t word_mask = 0xffffffffU;

bool thumb(const Decoder & /*code*/, const cs_insn &insn)
{
    const std::span<const std::uint8_t> groups(insn.detail->groups, insn.detail->groups_count);
    return insn.size == 2 || std::any_of(groups.begin(), groups.end(), [](std::uint8_t group) {
               return group == ARM_GRP_THUMB || group == ARM_GRP_THUMB1ONLY || group == ARM_GRP_THUMB2;
           });
}

unsigned reg_of(const cs_arm_op &op)
{
    return static_cast<unsigned>(op.reg);
}

// What PC reads as in insn; aligned down to a word where a literal load or adr reads it.
std::uint64_t pc_value(const Decoder &code, const cs_insn &insn, bool aligned)
{
    const bool in_thumb = thumb(code, insn);
    const std::uint64_t pc = insn.address + (in_thumb ? 4U : 8U);
    return aligned ? pc & ~std::uint64_t{3} : pc;
}

bool has_operands(const cs_arm &a, std::initializer_list<arm_op_type> types)
{
    if (a.op_count != types.size())
        return false;
    return std::equal(types.begin(), types.end(), std::span(a.operands, a.op_count).begin(),
                      [](arm_op_type type, const cs_arm_op &op) { return op.type == type; });
}

bool plain(const cs_arm_op &op)
{
    return op.shift.type == ARM_SFT_INVALID && !op.subtracted;
}

std::optional<std::uint64_t> address_in(const Decoder &code, const cs_insn &insn, const KnownRegisters &known,
                                        unsigned reg, bool aligned)
{
    if (reg == ARM_REG_PC)
        return pc_value(code, insn, aligned);
    const auto found = known.find(reg);
    if (found == known.end() || found->second.kind != Known::Kind::Address)
        return std::nullopt;
    return found->second.value;
}

// An ARM immediate with its rotation, where Capstone gives the two apart: #0, #12.
std::uint64_t rotated(const cs_arm &a)
{
    const auto value = static_cast<std::uint32_t>(a.operands[2].imm);
    if (a.op_count < 4 || a.operands[3].type != ARM_OP_IMM)
        return value;
    const auto by = static_cast<unsigned>(a.operands[3].imm) % 32U;
    return by == 0 ? value : (value >> by | value << (32U - by));
}

// add and sub: rd, rm; rd, rn, rm; rd, #imm; rd, rn, #imm (and its rotation).
std::optional<Known> sum(const Decoder &code, const cs_insn &insn, const KnownRegisters &known)
{
    const cs_arm &a = insn.detail->arm;
    const bool two = a.op_count == 2;
    const cs_arm_op &other = two ? a.operands[1] : a.operands[2];
    const unsigned base = two ? reg_of(a.operands[0]) : reg_of(a.operands[1]);
    if (a.op_count < 2 || (!two && a.operands[1].type != ARM_OP_REG) || !plain(other))
        return std::nullopt;
    // Thumb's add of an immediate to pc is adr, which reads it aligned.
    const auto from = address_in(code, insn, known, base, other.type == ARM_OP_IMM && thumb(code, insn));
    std::optional<std::uint64_t> operand;
    if (other.type == ARM_OP_IMM)
        operand = two ? static_cast<std::uint32_t>(other.imm) : rotated(a);
    else if (other.type == ARM_OP_REG && a.op_count <= 3)
        operand = address_in(code, insn, known, reg_of(other), false);
    if (!from || !operand)
        return std::nullopt;
    const bool add = insn.id == ARM_INS_ADD || insn.id == ARM_INS_ADDW;
    return Known{Known::Kind::Address, (add ? *from + *operand : *from - *operand) & word_mask};
}

// ldr rd, [...]: a literal's word, or the slot a known address names.
std::optional<Known> loaded(const Decoder &code, const cs_insn &insn, const KnownRegisters &known)
{
    const cs_arm &a = insn.detail->arm;
    if (a.op_count < 2 || a.operands[1].type != ARM_OP_MEM)
        return std::nullopt;
    const arm_op_mem &m = a.operands[1].mem;
    const bool post_indexed = a.op_count == 3;
    if (m.base == ARM_REG_PC && m.index == ARM_REG_INVALID) {
        const std::uint64_t literal = pc_value(code, insn, true) + static_cast<std::uint64_t>(m.disp);
        const auto word = code.elf().word_at(literal & word_mask);
        return word ? std::optional(Known{Known::Kind::Address, *word}) : std::nullopt;
    }
    const auto base = address_in(code, insn, known, m.base, false);
    auto index = m.index == ARM_REG_INVALID ? std::optional<std::uint64_t>(0)
                                            : address_in(code, insn, known, m.index, false);
    if (!base || !index || !plain(a.operands[1]))
        return std::nullopt;
    const std::uint64_t at = post_indexed ? *base : *base + *index + static_cast<std::uint64_t>(m.disp);
    return Known{Known::Kind::Slot, at & word_mask};
}

// What insn's first operand, a register, holds after it, where its sources tell.
std::optional<Known> value_written(const Decoder &code, const cs_insn &insn, const KnownRegisters &known)
{
    const cs_arm &a = insn.detail->arm;
    if (a.op_count < 2 || a.operands[0].type != ARM_OP_REG || a.operands[0].reg == ARM_REG_PC ||
        (a.cc != ARM_CC_AL && a.cc != ARM_CC_INVALID))
        return std::nullopt;
    const cs_arm_op &from = a.operands[1];
    switch (insn.id) {
    case ARM_INS_MOV:
    case ARM_INS_MOVW:
        if (from.type == ARM_OP_IMM && a.op_count == 2)
            return Known{Known::Kind::Address, static_cast<std::uint32_t>(from.imm)};
        if (has_operands(a, {ARM_OP_REG, ARM_OP_REG}) && plain(from) && from.reg != ARM_REG_PC) {
            const auto copied = known.find(reg_of(from));
            return copied != known.end() ? std::optional(copied->second) : std::nullopt;
        }
        return std::nullopt;
    case ARM_INS_MOVT: {
        const auto low = address_in(code, insn, known, reg_of(a.operands[0]), false);
        if (!low || !has_operands(a, {ARM_OP_REG, ARM_OP_IMM}))
            return std::nullopt;
        return Known{Known::Kind::Address, (*low & 0xffffU) | (static_cast<std::uint64_t>(from.imm) & 0xffffU)
                                                                  << 16U};
    }
    case ARM_INS_ADR:
        if (!has_operands(a, {ARM_OP_REG, ARM_OP_IMM}))
            return std::nullopt;
        return Known{Known::Kind::Address,
                     (pc_value(code, insn, true) + static_cast<std::uint64_t>(from.imm)) & word_mask};
    case ARM_INS_ADD:
    case ARM_INS_ADDW:
    case ARM_INS_SUB:
    case ARM_INS_SUBW:
        return sum(code, insn, known);
    case ARM_INS_LDR:
        return loaded(code, insn, known);
    default:
        return std::nullopt;
    }
}

bool writes_pc(const cs_arm &a)
{
    return std::any_of(a.operands, std::next(a.operands, a.op_count), [](const cs_arm_op &op) {
        return op.type == ARM_OP_REG && op.reg == ARM_REG_PC && (op.access & CS_AC_WRITE) != 0;
    });
}

class Arm final : public Arch {
  public:
    using Arch::Arch;

    [[nodiscard]] std::optional<unsigned> mode_at(const ElfImage &elf, std::uint64_t address) const override
    {
        if ((address & 1U) != 0)
            return CS_MODE_THUMB;
        const auto &mapping = elf.mapping();
        if (const auto next = mapping.upper_bound(address); next != mapping.begin()) {
            const Mapped kind = std::prev(next)->second;
            if (kind == Mapped::Thumb || kind == Mapped::Arm)
                return kind == Mapped::Thumb ? CS_MODE_THUMB : CS_MODE_ARM;
        }
        // Stripped: every linker's PLT is ARM code, and the rest is taken for the entry point's.
        const Section *s = elf.section_at(address);
        if (s != nullptr && s->name.starts_with(".plt"))
            return CS_MODE_ARM;
        return (elf.header().e_entry & 1U) != 0 ? CS_MODE_THUMB : CS_MODE_ARM;
    }

    [[nodiscard]] std::uint64_t code_address(std::uint64_t symbol_value) const override
    {
        return symbol_value & ~std::uint64_t{1};
    }

    [[nodiscard]] bool is_jump(const Decoder &code, const cs_insn &insn) const override
    {
        return !is_call(code, insn) && !is_return(code, insn) &&
               (code.in_group(insn, CS_GRP_JUMP) || writes_pc(insn.detail->arm));
    }

    // bx lr, mov pc, lr, and a load of pc from the stack: pop {..., pc}, ldr pc, [sp], #4.
    [[nodiscard]] bool is_return(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        const cs_arm &a = insn.detail->arm;
        const bool from_lr = a.op_count >= 1 && a.operands[a.op_count - 1].type == ARM_OP_REG &&
                             a.operands[a.op_count - 1].reg == ARM_REG_LR;
        switch (insn.id) {
        case ARM_INS_BX:
            return from_lr;
        case ARM_INS_MOV:
            return from_lr && writes_pc(a);
        case ARM_INS_POP:
            return writes_pc(a);
        case ARM_INS_LDM:
        case ARM_INS_LDR:
            return writes_pc(a) &&
                   std::any_of(a.operands, std::next(a.operands, a.op_count), [](const cs_arm_op &op) {
                       return (op.type == ARM_OP_MEM && op.mem.base == ARM_REG_SP) ||
                              (op.type == ARM_OP_REG && op.reg == ARM_REG_SP);
                   });
        default:
            return false;
        }
    }

    [[nodiscard]] BranchOperand branch_operand(const Decoder &code, const cs_insn &insn) const override
    {
        BranchOperand o;
        const cs_arm &a = insn.detail->arm;
        if (a.op_count == 0)
            return o;
        const cs_arm_op &last = a.operands[a.op_count - 1];
        const cs_arm_op &source = a.op_count >= 2 ? a.operands[1] : last;
        if (insn.id == ARM_INS_B || insn.id == ARM_INS_BL || insn.id == ARM_INS_BLX ||
            insn.id == ARM_INS_CBZ || insn.id == ARM_INS_CBNZ) {
            if (last.type == ARM_OP_IMM) {
                o.kind = BranchOperand::Kind::Immediate;
                o.value = static_cast<std::uint64_t>(last.imm) & word_mask;
            } else if (last.type == ARM_OP_REG) {
                o.kind = BranchOperand::Kind::Register;
                o.reg = reg_of(last);
            }
        } else if (insn.id == ARM_INS_BX || (insn.id == ARM_INS_MOV && writes_pc(a))) {
            o.kind = BranchOperand::Kind::Register;
            o.reg = reg_of(last);
        } else if (insn.id == ARM_INS_LDR && writes_pc(a) && source.type == ARM_OP_MEM) {
            o.kind = BranchOperand::Kind::Memory;
            const arm_op_mem &m = source.mem;
            const std::uint64_t disp = a.op_count == 3 ? 0 : static_cast<std::uint64_t>(m.disp);
            if (m.base == ARM_REG_PC && m.index == ARM_REG_INVALID) {
                o.known = true;
                o.value = (pc_value(code, insn, true) + disp) & word_mask;
            } else if (m.index == ARM_REG_INVALID) {
                o.reg = m.base;
                o.disp = static_cast<std::int64_t>(disp);
            }
        }
        return o;
    }

    [[nodiscard]] bool indirect_jump(const Decoder &code, const cs_insn &insn) const override
    {
        return is_jump(code, insn) && (insn.id == ARM_INS_BX || writes_pc(insn.detail->arm));
    }

    [[nodiscard]] bool system_call(const cs_insn &insn) const override
    {
        return insn.id == ARM_INS_SVC;
    }

    [[nodiscard]] std::vector<unsigned> writes(const Decoder &code, const cs_insn &insn) const override
    {
        std::vector<unsigned> written = code.written(insn);
        const cs_arm &a = insn.detail->arm;
        for (const cs_arm_op &op : std::span(a.operands, a.op_count)) {
            if (op.type == ARM_OP_REG && (op.access & CS_AC_WRITE) != 0)
                written.push_back(reg_of(op));
            if (op.type == ARM_OP_MEM && a.writeback)
                written.push_back(op.mem.base);
        }
        return written;
    }

    [[nodiscard]] std::optional<bool> glue(const cs_insn &insn) const override
    {
        switch (insn.id) {
        case ARM_INS_NOP:
        case ARM_INS_PUSH:
        case ARM_INS_POP:
        case ARM_INS_STMDB:
        case ARM_INS_LDM:
        case ARM_INS_MOV:
        case ARM_INS_MOVW:
        case ARM_INS_MOVT:
        case ARM_INS_ADR:
        case ARM_INS_ADD:
        case ARM_INS_SUB:
        case ARM_INS_LDR:
        case ARM_INS_BL:
        case ARM_INS_BLX:
        case ARM_INS_BX:
        case ARM_INS_CMP: // crti's call_weak_fn tests __gmon_start__'s slot, then branches
        case ARM_INS_B:
        case ARM_INS_CBZ:
        case ARM_INS_CBNZ:
            return true;
        default:
            return false;
        }
    }

    [[nodiscard]] bool preserved(unsigned reg) const override
    {
        return (reg >= ARM_REG_R4 && reg <= ARM_REG_R11) || reg == ARM_REG_SP;
    }

    void track(const Decoder &code, const cs_insn &insn, KnownRegisters &known) const override
    {
        const std::optional<Known> value = value_written(code, insn, known);
        for (const unsigned reg : writes(code, insn))
            known.erase(reg);
        if (value)
            known[reg_of(insn.detail->arm.operands[0])] = *value;
        if (is_call(code, insn))
            std::erase_if(known, [this](const auto &entry) { return !preserved(entry.first); });
    }

    [[nodiscard]] bool conditional(const cs_insn &insn) const override
    {
        const arm_cc cc = insn.detail->arm.cc;
        return insn.id == ARM_INS_CBZ || insn.id == ARM_INS_CBNZ || (cc != ARM_CC_AL && cc != ARM_CC_INVALID);
    }

    // The slot the stub's ldr pc reads, as its registers tell; an older Thumb entry (bx pc;
    // nop) goes on to the ARM stub after it.
    [[nodiscard]] std::optional<std::uint64_t> stub_slot(Decoder &code, std::uint64_t stub) const override
    {
        constexpr int most = 5; // the long PLT entry's three adds and ldr
        auto reached = run_to_branch(*this, code, stub, {}, most);
        if (reached && !reached->call && reached->operand.kind == BranchOperand::Kind::Register &&
            reached->operand.reg == ARM_REG_PC && reached->address == code_address(stub))
            reached = run_to_branch(*this, code, code_address(stub) + 4, {}, most);
        if (!reached || reached->call)
            return std::nullopt;
        const BranchOperand &o = reached->operand;
        if (o.kind != BranchOperand::Kind::Memory)
            return std::nullopt;
        if (o.known)
            return o.value;
        const auto base = reached->known.find(o.reg);
        if (o.reg == 0 || base == reached->known.end() || base->second.kind != Known::Kind::Address)
            return std::nullopt;
        return (base->second.value + static_cast<std::uint64_t>(o.disp)) & word_mask;
    }

    // main is __libc_start_main's first argument, r0: a literal's address (Thumb bit and
    // all), or a GOT slot's word, the slot found from the GOT's address and an offset.
    [[nodiscard]] std::optional<Handed> main_handed(Decoder &code, std::string & /*why*/) const override
    {
        constexpr int most = 32;
        const auto reached = run_to_branch(*this, code, code.elf().header().e_entry, {}, most);
        if (!reached || !reached->call)
            return Handed{};
        Handed main = handed_in(*reached, ARM_REG_R0);
        if (main.kind == Handed::Kind::Address)
            main.value = code_address(main.value);
        return main;
    }

    // Where body only sets r0 to one and returns: a frame kept in r7 or none.
    [[nodiscard]] std::optional<std::int64_t> constant_return(Decoder &code,
                                                              const CodeRange &body) const override
    {
        KnownRegisters known;
        std::optional<std::int64_t> result;
        (void)code.decode(body.address, body.size, [&](const cs_insn &insn) {
            const cs_arm &a = insn.detail->arm;
            const bool frame = a.op_count >= 1 && a.operands[0].type == ARM_OP_REG &&
                               (a.operands[0].reg == ARM_REG_SP || a.operands[0].reg == ARM_REG_R7);
            if (is_return(code, insn)) {
                const auto r0 = known.find(ARM_REG_R0);
                if (r0 != known.end() && r0->second.kind == Known::Kind::Address && !conditional(insn))
                    result = static_cast<std::int32_t>(static_cast<std::uint32_t>(r0->second.value));
                return false;
            }
            switch (insn.id) {
            case ARM_INS_NOP:
            case ARM_INS_PUSH:
            case ARM_INS_POP:
                break;
            case ARM_INS_ADD:
            case ARM_INS_SUB:
                if (!frame)
                    return false;
                break;
            case ARM_INS_MOV:
            case ARM_INS_MOVW:
                if (!frame && !value_written(code, insn, known))
                    return false;
                break;
            default:
                return false;
            }
            track(code, insn, known);
            return true;
        });
        return result;
    }
};

constinit const Arm arm({.e_machine = EM_ARM,
                         .name = "ARM",
                         .decoding = Decoding{CS_ARCH_ARM, CS_MODE_ARM},
                         .ungrouped_calls = calls,
                         .relocations = relocations,
                         .immediate = first_immediate<&cs_detail::arm, ARM_OP_IMM>});

} // namespace

// NOLINTEND(cppcoreguidelines-pro-type-union-access)

const Arch &arm_unit = arm;
