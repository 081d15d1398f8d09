// S/390 (s390x): its calls (brasl, bras, basr) have no group in Capstone 4, and of its
// jumps only br and bcr do, so jumps are told by their mnemonics. A branch on mask 0
// (nopr, nop) is padding; br %r14, or through the register the epilogue just reloaded
// from the stack, returns. Addresses are built by larl and la, GOT slots read by lg:
// PLT stubs (larl %r1; lg %r1; br %r1) and _start's main (%r2 at its brasl) are read
// from them. Capstone 4 has no svc: code holding one cannot be decoded.
#include "decoder.h"
#include "units.h"

#include <elf.h>

#include <string_view>

// Capstone's instruction details are C unions, told apart by their type fields.
// NOLINTBEGIN(cppcoreguidelines-pro-type-union-access)

namespace {

constexpr unsigned calls[] = {SYSZ_INS_BRASL, SYSZ_INS_BRAS, SYSZ_INS_BASR};

constexpr RelocationName relocations[] = {
    {R_390_64, "R_390_64"},
    {R_390_GLOB_DAT, "R_390_GLOB_DAT"},
    {R_390_JMP_SLOT, "R_390_JMP_SLOT"},
    {R_390_RELATIVE, "R_390_RELATIVE"},
    {R_390_IRELATIVE, "R_390_IRELATIVE"},
};

constexpr unsigned all_taken = 15; // the condition mask of a branch always taken

// The condition mask of bc, bcr, brc, brcl: their first operand.
std::optional<std::int64_t> mask_of(const cs_insn &insn)
{
    const cs_sysz &z = insn.detail->sysz;
    const bool masked = insn.id == SYSZ_INS_BCR || insn.id == SYSZ_INS_BRC || insn.id == SYSZ_INS_BRCL;
    if (!masked || z.op_count == 0 || z.operands[0].type != SYSZ_OP_IMM)
        return std::nullopt;
    return z.operands[0].imm;
}

bool padding(const cs_insn &insn)
{
    const std::string_view mnemonic = insn.mnemonic;
    return mnemonic == "nop" || mnemonic == "nopr" || mask_of(insn) == 0;
}

// The register a br or bcr branches to.
std::optional<unsigned> register_target(const cs_insn &insn)
{
    const cs_sysz &z = insn.detail->sysz;
    if ((insn.id != SYSZ_INS_BR && insn.id != SYSZ_INS_BCR && insn.id != SYSZ_INS_BASR) || z.op_count == 0 ||
        z.operands[z.op_count - 1].type != SYSZ_OP_REG)
        return std::nullopt;
    return z.operands[z.op_count - 1].reg;
}

bool branch_mnemonic(std::string_view m)
{
    // j, jg, je, jgne, ...; br, bcr, ber, ...; brc, brcl, brct, brctg; cij, cgrj, clgij, ...
    if (m.starts_with('j') || m == "br" || m == "bcr" || m == "brc" || m == "brcl" || m.starts_with("brct"))
        return true;
    if (m.starts_with('b') && m.ends_with('r') && m != "basr" && m.size() <= 5)
        return true;
    return m.starts_with('c') && m.find('j') != std::string_view::npos;
}

// Capstone's number of %rN.
constexpr unsigned reg(unsigned n)
{
    return SYSZ_REG_0 + n;
}

// A base register and displacement's address, where the register is known to hold one.
std::optional<std::uint64_t> address_of(const KnownRegisters &known, const cs_sysz_op &op)
{
    if (op.type != SYSZ_OP_MEM || op.mem.index != 0)
        return std::nullopt;
    if (op.mem.base == 0)
        return static_cast<std::uint64_t>(op.mem.disp);
    const auto found = known.find(op.mem.base);
    if (found == known.end() || found->second.kind != Known::Kind::Address)
        return std::nullopt;
    return found->second.value + static_cast<std::uint64_t>(op.mem.disp);
}

std::optional<Known> value_written(const cs_insn &insn, const KnownRegisters &known)
{
    const cs_sysz &z = insn.detail->sysz;
    if (z.op_count != 2 || z.operands[0].type != SYSZ_OP_REG)
        return std::nullopt;
    const cs_sysz_op &from = z.operands[1];
    switch (insn.id) {
    case SYSZ_INS_LARL:
        return from.type == SYSZ_OP_IMM
                   ? std::optional(Known{Known::Kind::Address, static_cast<std::uint64_t>(from.imm)})
                   : std::nullopt;
    case SYSZ_INS_LGRL: // a GOT slot by its address, relative to the instruction
        return from.type == SYSZ_OP_IMM
                   ? std::optional(Known{Known::Kind::Slot, static_cast<std::uint64_t>(from.imm)})
                   : std::nullopt;
    case SYSZ_INS_LA:
    case SYSZ_INS_LAY:
        if (const auto at = address_of(known, from))
            return Known{Known::Kind::Address, *at};
        return std::nullopt;
    case SYSZ_INS_LG:
        if (const auto at = address_of(known, from))
            return Known{Known::Kind::Slot, *at};
        return std::nullopt;
    case SYSZ_INS_LGR:
    case SYSZ_INS_LTGR: {
        const auto copied = from.type == SYSZ_OP_REG ? known.find(from.reg) : known.end();
        return copied != known.end() ? std::optional(copied->second) : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// Whether the 6-byte instruction at at is lg %rN, d(%r15): the return address reloaded.
bool reloads_return(const ElfImage &elf, std::uint64_t at, unsigned n)
{
    const Bytes b = elf.loaded(at).first(std::min<std::size_t>(elf.loaded(at).size(), 6));
    constexpr unsigned stack = 15;
    return b.size() == 6 && b[0] == 0xe3 && b[1] == (n << 4U) && (b[2] >> 4U) == stack && b[5] == 0x04;
}

bool multiple_load(const ElfImage &elf, std::uint64_t at)
{
    const Bytes b = elf.loaded(at);
    return b.size() >= 6 && b[0] == 0xeb && b[5] == 0x04;
}

class S390 final : public Arch {
  public:
    using Arch::Arch;

    [[nodiscard]] bool is_jump(const Decoder &code, const cs_insn &insn) const override
    {
        return !is_call(code, insn) && !padding(insn) && !is_return(code, insn) &&
               branch_mnemonic(insn.mnemonic);
    }

    // br %r14, or crti's lg %r4, d(%r15); lmg; br %r4.
    [[nodiscard]] bool is_return(const Decoder &code, const cs_insn &insn) const override
    {
        const auto target = register_target(insn);
        if (!target || insn.id == SYSZ_INS_BASR || (insn.id == SYSZ_INS_BCR && mask_of(insn) != all_taken))
            return false;
        if (*target == reg(14))
            return true;
        const unsigned n = *target - SYSZ_REG_0;
        const std::uint64_t at = insn.address;
        return (at >= 6 && reloads_return(code.elf(), at - 6, n)) ||
               (at >= 12 && multiple_load(code.elf(), at - 6) && reloads_return(code.elf(), at - 12, n));
    }

    [[nodiscard]] BranchOperand branch_operand(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        BranchOperand o;
        if (const auto target = register_target(insn)) {
            o.kind = BranchOperand::Kind::Register;
            o.reg = *target;
            return o;
        }
        const cs_sysz &z = insn.detail->sysz;
        for (const cs_sysz_op &op : std::span(z.operands, z.op_count))
            if (op.type == SYSZ_OP_IMM) { // the last: brc's first is its mask
                o.kind = BranchOperand::Kind::Immediate;
                o.value = static_cast<std::uint64_t>(op.imm);
            }
        return o;
    }

    [[nodiscard]] bool indirect_jump(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        return register_target(insn).has_value() && insn.id != SYSZ_INS_BASR;
    }

    [[nodiscard]] std::vector<unsigned> writes(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        const cs_sysz &z = insn.detail->sysz;
        const std::string_view m = insn.mnemonic;
        std::vector<unsigned> written;
        if (z.op_count == 0 || z.operands[0].type != SYSZ_OP_REG)
            return written;
        const unsigned first = z.operands[0].reg;
        if (insn.id == SYSZ_INS_LMG && z.op_count == 3 && z.operands[1].type == SYSZ_OP_REG) {
            // lmg %r6, %r15 loads %r6 to %r15; the range may wrap past %r15 to %r0.
            constexpr unsigned registers = 16;
            const auto last = static_cast<unsigned>(z.operands[1].reg);
            const unsigned count = (last + registers - first) % registers + 1;
            for (unsigned n = 0; n < count; ++n)
                written.push_back(reg((first - reg(0) + n) % registers));
            return written;
        }
        // Stores, compares and tests write no register of their first operand.
        const bool stores = m.starts_with("st") || m.starts_with("c") || m.starts_with("tm") ||
                            m.starts_with("lt") || branch_mnemonic(m);
        if (!stores || m.starts_with("lt"))
            written.push_back(first);
        return written;
    }

    [[nodiscard]] std::optional<bool> glue(const cs_insn &insn) const override
    {
        switch (insn.id) {
        case SYSZ_INS_STMG:
        case SYSZ_INS_LMG:
        case SYSZ_INS_LGR:
        case SYSZ_INS_AGHI:
        case SYSZ_INS_STG:
        case SYSZ_INS_LARL:
        case SYSZ_INS_LG:
        case SYSZ_INS_LTGR:
        case SYSZ_INS_JE:
        case SYSZ_INS_BASR:
        case SYSZ_INS_BRASL:
        case SYSZ_INS_BR:
        case SYSZ_INS_BCR:
        case SYSZ_INS_LA:
        case SYSZ_INS_LAY:
        case SYSZ_INS_LGHI:
        case SYSZ_INS_NGR:
        case SYSZ_INS_XC:
            return true;
        default:
            return false;
        }
    }

    [[nodiscard]] std::optional<std::string> loader(unsigned /*elf_class*/) const override
    {
        return "/lib/ld64.so.1";
    }

    [[nodiscard]] bool preserved(unsigned r) const override
    {
        return r >= reg(6) && r <= reg(15) && r != reg(14);
    }

    void track(const Decoder &code, const cs_insn &insn, KnownRegisters &known) const override
    {
        const std::optional<Known> value = value_written(insn, known);
        for (const unsigned r : writes(code, insn))
            known.erase(r);
        if (value)
            known[insn.detail->sysz.operands[0].reg] = *value;
        if (is_call(code, insn))
            std::erase_if(known, [this](const auto &entry) { return !preserved(entry.first); });
    }

    [[nodiscard]] bool conditional(const cs_insn &insn) const override
    {
        const std::string_view m = insn.mnemonic;
        if (m == "j" || m == "jg" || m == "br")
            return false;
        const auto mask = mask_of(insn);
        return !mask || *mask != all_taken;
    }

    [[nodiscard]] std::optional<std::uint64_t> stub_slot(Decoder &code, std::uint64_t stub) const override
    {
        return slot_jumped(*this, code, stub, {}, 3);
    }

    // main is __libc_start_main's first argument, %r2: larl, or a GOT slot's word.
    [[nodiscard]] std::optional<Handed> main_handed(Decoder &code, std::string & /*why*/) const override
    {
        const auto reached = run_to_branch(*this, code, code.elf().header().e_entry, {}, 32);
        return reached && reached->call ? handed_in(*reached, reg(2)) : Handed{};
    }
};

constinit const S390 s390({.e_machine = EM_S390,
                           .name = "S/390",
                           .decoding = Decoding{CS_ARCH_SYSZ, 0},
                           .ungrouped_calls = calls,
                           .relocations = relocations,
                           .immediate = first_immediate<&cs_detail::sysz, SYSZ_OP_IMM>});

} // namespace

// NOLINTEND(cppcoreguidelines-pro-type-union-access)

const Arch &s390_unit = s390;
