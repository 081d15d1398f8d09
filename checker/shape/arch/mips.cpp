// MIPS: 32 or 64 by the ELF class; its calls (jal, jalr, bal, ...) have no group in
// Capstone 4, and jr $ra, a jump to it, returns. Position-independent code calls through
// $t9, loaded from the GOT by $gp, which holds _gp throughout; the GOT's global part is
// filled by the loader from .dynsym (DT_MIPS_GOTSYM on), with no relocations. _start
// gets its own address by a bal over its delay slot and hands main in $a0.
#include "decoder.h"
#include "units.h"

#include <elf.h>

#include <algorithm>
#include <iterator>
#include <string_view>

// Capstone's instruction details are C unions, told apart by their type fields.
// NOLINTBEGIN(cppcoreguidelines-pro-type-union-access)

namespace {

// bal is the assembler's name for bgezal on $zero, so both ids stand here. jalr makes the usual
// call through $t9 a call, while a plain jr stays out and is left to is_return and indirect_jump.
constexpr unsigned calls[] = {MIPS_INS_JAL, MIPS_INS_JALR, MIPS_INS_JALX, MIPS_INS_BAL, MIPS_INS_BGEZAL};

// Signed 16-bit offsets from _gp then span .got - 0x10 to .got + 0xffef, nearly all of it usable
// for slots.
constexpr std::uint64_t gp_bias = 0x7ff0; // _gp is this far into .got

// A dynamic tag's value, where the file has it.
std::optional<std::uint64_t> dynamic_value(const ElfImage &elf, std::int64_t tag)
{
    // The first entry with the tag wins. A tag present with value 0 still gives a value, which
    // callers tell from a missing tag.
    for (const GElf_Dyn &d : elf.dynamic())
        if (d.d_tag == tag)
            return d.d_un.d_val; // NOLINT(*union-access): d_tag tells
    return std::nullopt;
}

// Tries the most direct source first: the symbol itself, then the dynamic section, which outlives
// a stripped symbol table, then the section header. With .got at 0x20000 and no _gp symbol, the
// answer is 0x27ff0. With none of the three, nothing based on $gp can be followed.
std::optional<std::uint64_t> gp_of(const ElfImage &elf)
{
    for (const Symbol &s : elf.symbols())
        if (s.defined && s.name == "_gp")
            return s.value;
    if (const auto got = dynamic_value(elf, DT_PLTGOT))
        return *got + gp_bias;
    if (const Section *got = elf.section(".got"))
        return got->header.sh_addr + gp_bias;
    return std::nullopt;
}

// Asked by writes(), which otherwise takes the first operand as the destination. The list is wider
// than the name: teq and tne are traps that only compare their operands. Whole mnemonics are
// matched, so each variant needs its own entry.
bool stores(std::string_view m)
{
    constexpr std::string_view none[] = {"sb", "sh",  "sw",   "sd",   "swl",   "swr",   "sdl", "sdr",
                                         "sc", "scd", "swc1", "sdc1", "swxc1", "sdxc1", "teq", "tne"};
    return std::find(std::begin(none), std::end(none), m) != std::end(none);
}

class Mips final : public Arch {
  public:
    using Arch::Arch;

    [[nodiscard]] std::optional<Decoding> decoding(unsigned elf_class) const override
    {
        return Decoding{CS_ARCH_MIPS,
                        static_cast<unsigned>(elf_class == 64 ? CS_MODE_MIPS64 : CS_MODE_MIPS32)};
    }

    // jr $ra must not count as a jump as well as a return, so returns are taken out of what Arch
    // calls jumps. Code that wants both has to ask both, as writes() does.
    [[nodiscard]] bool is_jump(const Decoder &code, const cs_insn &insn) const override
    {
        return Arch::is_jump(code, insn) && !is_return(code, insn);
    }

    // The register decides: jr $ra returns, jr $t9 does not and falls to indirect_jump.
    [[nodiscard]] bool is_return(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        const cs_mips &m = insn.detail->mips;
        return insn.id == MIPS_INS_JR && m.op_count == 1 && m.operands[0].type == MIPS_OP_REG &&
               m.operands[0].reg == MIPS_REG_RA;
    }

    // Maps a GOT slot's address to its dynamic symbol by position, as no relocation names it. The
    // first DT_MIPS_LOCAL_GOTNO slots are local; the next ones pair in order with .dynsym from
    // DT_MIPS_GOTSYM on. In a 64-bit file with the GOT at 0x20000, 5 local entries and GOTSYM 10,
    // slot 0x20038 has index 7, hence symbol 10 + 2 = 12. The pointer returned leads into
    // elf.symbols() and is good only as long as that vector.
    [[nodiscard]] const Symbol *got_symbol(const ElfImage &elf, std::uint64_t slot) const override
    {
        const auto got = dynamic_value(elf, DT_PLTGOT);
        const auto gotsym = dynamic_value(elf, DT_MIPS_GOTSYM);
        const auto local = dynamic_value(elf, DT_MIPS_LOCAL_GOTNO);
        const Section *dynsym = elf.section(".dynsym");
        // A zero entry size would divide by zero below, and a slot below the GOT would wrap the
        // unsigned subtraction to a huge index.
        if (!got || !gotsym || !local || dynsym == nullptr || dynsym->header.sh_entsize == 0 || slot < *got)
            return nullptr;
        const std::uint64_t index = (slot - *got) / elf.address_size();
        const std::uint64_t count = dynsym->header.sh_size / dynsym->header.sh_entsize;
        // Refuses an address inside a slot, a local slot, which has no symbol, and a slot past the
        // end of .dynsym. The test against *local comes before the subtraction in the next one,
        // which would wrap otherwise.
        if ((slot - *got) % elf.address_size() != 0 || index < *local || *gotsym + (index - *local) >= count)
            return nullptr;
        // .dynsym's symbols are the last of symbols(), each at its index.
        const std::vector<Symbol> &all = elf.symbols();
        // Keeps all.size() - count below from wrapping.
        if (all.size() < count)
            return nullptr;
        // With 100 symbols in all and 40 in .dynsym, dynamic symbol 12 is all[60 + 12].
        return &all[all.size() - count + *gotsym + (index - *local)];
    }

    [[nodiscard]] BranchOperand branch_operand(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        BranchOperand o;
        const cs_mips &m = insn.detail->mips;
        // The target is the last operand, since jalr may name its link register first: jalr $ra,
        // $t9 goes to $t9. The count is checked first, as op_count - 1 would wrap on 0.
        if ((insn.id == MIPS_INS_JR || insn.id == MIPS_INS_JALR) && m.op_count >= 1 &&
            m.operands[m.op_count - 1].type == MIPS_OP_REG) {
            o.kind = BranchOperand::Kind::Register;
            o.reg = m.operands[m.op_count - 1].reg;
            return o;
        }
        // There is no break, so the last immediate wins: beq and its like put the registers they
        // compare before the target. With no immediate the default BranchOperand goes back.
        for (const cs_mips_op &op : std::span(m.operands, m.op_count))
            if (op.type == MIPS_OP_IMM) {
                o.kind = BranchOperand::Kind::Immediate;
                o.value = static_cast<std::uint64_t>(op.imm);
            }
        return o;
    }

    // jalr is left out because it is a call.
    [[nodiscard]] bool indirect_jump(const Decoder &code, const cs_insn &insn) const override
    {
        return insn.id == MIPS_INS_JR && !is_return(code, insn);
    }

    [[nodiscard]] bool system_call(const cs_insn &insn) const override
    {
        return insn.id == MIPS_INS_SYSCALL;
    }

    // Gives the registers whose tracked values an instruction makes stale. A call reports $ra
    // alone here; what the callee may overwrite is dropped by track(). Branches are excluded
    // because their first register is one they read, as $a0 in beq $a0, $a1.
    [[nodiscard]] std::vector<unsigned> writes(const Decoder &code, const cs_insn &insn) const override
    {
        const cs_mips &m = insn.detail->mips;
        std::vector<unsigned> written;
        if (is_call(code, insn))
            written.push_back(MIPS_REG_RA);
        else if (!stores(insn.mnemonic) && !is_jump(code, insn) && !is_return(code, insn) && m.op_count > 0 &&
                 m.operands[0].type == MIPS_OP_REG)
            written.push_back(m.operands[0].reg);
        return written;
    }

    // Judges by id alone, whatever the operands, and gives a definite true or false for each
    // instruction.
    [[nodiscard]] std::optional<bool> glue(const cs_insn &insn) const override
    {
        switch (insn.id) {
        case MIPS_INS_DADDIU:
        case MIPS_INS_ADDIU:
        case MIPS_INS_DADDU:
        case MIPS_INS_SD:
        case MIPS_INS_LD:
        case MIPS_INS_LUI:
        case MIPS_INS_MOVE:
        case MIPS_INS_BEQZ:
        case MIPS_INS_NOP:
        case MIPS_INS_JALR:
        case MIPS_INS_JR:
        case MIPS_INS_BAL:
        case MIPS_INS_AND:
        case MIPS_INS_DSLL:
        case MIPS_INS_DSLL32:
            return true;
        default:
            return false;
        }
    }

    [[nodiscard]] std::optional<std::string> loader(unsigned elf_class) const override
    {
        return elf_class == 64 ? "/lib64/ld.so.1" : "/lib/ld.so.1";
    }

    // The range test relies on Capstone numbering $s0 to $s7 in a row; $s8 lies outside it.
    // track() keeps these registers over a call and forgets the others.
    [[nodiscard]] bool preserved(unsigned reg) const override
    {
        return (reg >= MIPS_REG_S0 && reg <= MIPS_REG_S7) || reg == MIPS_REG_GP || reg == MIPS_REG_SP ||
               reg == MIPS_REG_S8;
    }

    // Steps the known registers over one instruction. The order matters: the new value is worked
    // out before the old ones are erased, because daddiu $a0, $a0, 16 reads the $a0 it replaces.
    // Erasing comes before storing, so a result that can't be worked out leaves the register
    // unknown instead of stale.
    void track(const Decoder &code, const cs_insn &insn, KnownRegisters &known) const override
    {
        const std::optional<Known> value = value_written(code.elf(), insn, known);
        for (const unsigned reg : writes(code, insn))
            known.erase(reg);
        // value_written gives a value only when operand 0 is a register, so this read of the union
        // holds.
        if (value)
            known[insn.detail->mips.operands[0].reg] = *value;
        if (is_call(code, insn))
            std::erase_if(known, [this](const auto &entry) { return !preserved(entry.first); });
    }

    // Only meaningful for a branch: any id but these three gets true.
    [[nodiscard]] bool conditional(const cs_insn &insn) const override
    {
        return insn.id != MIPS_INS_B && insn.id != MIPS_INS_J && insn.id != MIPS_INS_JR;
    }

    // Runs from the entry point to the first real call and reads what $a0 holds there. A bal to
    // the address just past its own delay slot is no real call, so the walk goes on from its
    // target. With such a bal at 0x1010, past_slot is 0x1018, and the next round starts there with
    // $ra = 0x1018. A jump, or no branch found, gives an empty Handed.
    [[nodiscard]] std::optional<Handed> main_handed(Decoder &code, std::string & /*why*/) const override
    {
        std::uint64_t from = code.elf().header().e_entry;
        KnownRegisters known;
        // Bounds the loop: after four bal steps in a row the search gives up with an empty Handed.
        constexpr int most_calls = 4;
        for (int n = 0; n < most_calls; ++n) {
            const auto reached = run_to_branch(*this, code, from, known, 32);
            if (!reached || !reached->call)
                return Handed{};
            // bal over its delay slot: the start code's own address into $ra.
            const std::uint64_t past_slot = reached->address + 8;
            if (reached->operand.kind != BranchOperand::Kind::Immediate ||
                reached->operand.value != past_slot)
                return handed_in(*reached, MIPS_REG_A0);
            // Registers set before the bal stay known. $ra is put in by hand, because start code
            // uses it to work out its own addresses and track() drops it at a call.
            known = reached->known;
            known[MIPS_REG_RA] = {Known::Kind::Address, past_slot};
            from = past_slot;
        }
        return Handed{};
    }

  private:
    // What a register holds as an address: $gp, _gp always.
    [[nodiscard]] static std::optional<std::uint64_t> address_in(const ElfImage &elf,
                                                                 const KnownRegisters &known, unsigned reg)
    {
        // Answered from the file, so the instructions that set up $gp need not be followed.
        if (reg == MIPS_REG_GP)
            return gp_of(elf);
        if (reg == MIPS_REG_ZERO)
            return 0;
        // A register loaded from memory is a Slot: its content isn't known, so it can't serve as a
        // base for further sums.
        const auto found = known.find(reg);
        if (found == known.end() || found->second.kind != Known::Kind::Address)
            return std::nullopt;
        return found->second.value;
    }

    // An address-sized load's slot, where its base register tells it.
    [[nodiscard]] static std::optional<Known> slot_read(const ElfImage &elf, const KnownRegisters &known,
                                                        const cs_mips_op &from)
    {
        const auto base = from.type == MIPS_OP_MEM ? address_in(elf, known, from.mem.base) : std::nullopt;
        if (!base)
            return std::nullopt;
        // A negative displacement wraps to the right address: $gp at 0x27ff0 with -0x7fd8 gives
        // slot 0x20018. In a 32-bit file the result is cut to 32 bits, so -4 from 0 is 0xfffffffc
        // and not a 64-bit address.
        const std::uint64_t slot = *base + static_cast<std::uint64_t>(from.mem.disp);
        return Known{Known::Kind::Slot, elf.address_size() == 4 ? slot & 0xffffffffU : slot};
    }

    [[nodiscard]] static std::optional<Known> value_written(const ElfImage &elf, const cs_insn &insn,
                                                            const KnownRegisters &known)
    {
        const cs_mips &m = insn.detail->mips;
        // $gp as a destination is passed over, since address_in takes it from the file.
        if (m.op_count < 2 || m.operands[0].type != MIPS_OP_REG || m.operands[0].reg == MIPS_REG_GP)
            return std::nullopt;
        const cs_mips_op &from = m.operands[1];
        // Only a load as wide as an address can fetch a whole pointer, hence ld for 64 bits and lw
        // for 32.
        switch (insn.id) {
        case MIPS_INS_LD:
            return elf.address_size() == 8 ? slot_read(elf, known, from) : std::nullopt;
        case MIPS_INS_LW:
            return elf.address_size() == 4 ? slot_read(elf, known, from) : std::nullopt;
        case MIPS_INS_DADDIU:
        case MIPS_INS_ADDIU: {
            const auto base = from.type == MIPS_OP_REG ? address_in(elf, known, from.reg) : std::nullopt;
            if (m.op_count != 3 || m.operands[2].type != MIPS_OP_IMM || !base)
                return std::nullopt;
            return Known{Known::Kind::Address, *base + static_cast<std::uint64_t>(m.operands[2].imm)};
        }
        // The lookup is in known directly, not by address_in, so that a copied Slot stays a Slot.
        // $gp comes first, as it is not kept in known.
        case MIPS_INS_MOVE: {
            if (from.type != MIPS_OP_REG)
                return std::nullopt;
            if (from.reg == MIPS_REG_GP)
                if (const auto gp = gp_of(elf))
                    return Known{Known::Kind::Address, *gp};
            const auto copied = known.find(from.reg);
            return copied != known.end() ? std::optional(copied->second) : std::nullopt;
        }
        default:
            return std::nullopt;
        }
    }
};

// constinit makes the compiler refuse any run-time initialisation, so the object is ready before
// other files' static constructors run.
constinit const Mips mips({.e_machine = EM_MIPS,
                           .name = "MIPS",
                           .ungrouped_calls = calls,
                           .immediate = first_immediate<&cs_detail::mips, MIPS_OP_IMM>});

} // namespace

// NOLINTEND(cppcoreguidelines-pro-type-union-access)

const Arch &mips_unit = mips;
