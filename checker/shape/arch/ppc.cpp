// PowerPC, 32 and 64 bits. Capstone 4 groups almost none of its branches, so they are
// told by their ids: bl, bctrl and blrl call, b and bc jump, bctr jumps through the count
// register, blr returns, sc enters the kernel. 64-bit (ELFv2): a function is entered at
// its local entry point by calls that share its TOC (st_other), past the global entry's
// TOC set-up; %r2 holds the TOC throughout; the linker's call stubs (std %r2; ld %r12,
// slot(%r2); mtctr %r12; bctr) lie in .text; a traceback table, beginning with a zero
// word, follows each function's code. _start hands __libc_start_main, by a jump, the
// start-up information in %r8, whose second word is main.
#include "decoder.h"
#include "units.h"

#include <elf.h>

#include <algorithm>

// Capstone's instruction details are C unions, told apart by their type fields.
// NOLINTBEGIN(cppcoreguidelines-pro-type-union-access)

namespace {

// Also used to take calls out of through_count in indirect_jump, and by is_jump_id.
constexpr unsigned calls[] = {PPC_INS_BL, PPC_INS_BLA, PPC_INS_BCTRL, PPC_INS_BLRL, PPC_INS_BCCTRL};

// Holds conditional and unconditional jumps alike; conditional() tells them apart. The bctr family
// is here as well as in through_count.
constexpr unsigned jumps[] = {PPC_INS_B,     PPC_INS_BA,   PPC_INS_BC,    PPC_INS_BCA,   PPC_INS_BDNZ,
                              PPC_INS_BDNZA, PPC_INS_BDZ,  PPC_INS_BDZA,  PPC_INS_BT,    PPC_INS_BF,
                              PPC_INS_BTA,   PPC_INS_BFA,  PPC_INS_BDNZT, PPC_INS_BDNZF, PPC_INS_BDZT,
                              PPC_INS_BDZF,  PPC_INS_BCTR, PPC_INS_BCCTR, PPC_INS_BTCTR, PPC_INS_BFCTR};

// Conditional returns count too, such as bdnzlr, which may fall through to the next instruction.
constexpr unsigned returns[] = {PPC_INS_BLR,  PPC_INS_BCLR,   PPC_INS_BTLR,
                                PPC_INS_BFLR, PPC_INS_BDNZLR, PPC_INS_BDZLR};

// Both jumps and calls: branch_operand wants them all, while indirect_jump takes away the ones in
// calls.
constexpr unsigned through_count[] = {PPC_INS_BCTR,  PPC_INS_BCCTR, PPC_INS_BTCTR,
                                      PPC_INS_BFCTR, PPC_INS_BCTRL, PPC_INS_BCCTRL};

constexpr RelocationName relocations64[] = {
    {R_PPC64_ADDR64, "R_PPC64_ADDR64"},       {R_PPC64_GLOB_DAT, "R_PPC64_GLOB_DAT"},
    {R_PPC64_JMP_SLOT, "R_PPC64_JMP_SLOT"},   {R_PPC64_RELATIVE, "R_PPC64_RELATIVE"},
    {R_PPC64_IRELATIVE, "R_PPC64_IRELATIVE"},
};

// Signed 16-bit offsets from the TOC pointer then reach from the start of .got to .got + 0xffff.
constexpr std::int64_t toc_bias = 0x8000; // the TOC pointer is 32 KiB into .got

template <std::size_t n>
bool among(const unsigned (&ids)[n], unsigned id)
{
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

// What the TOC pointer holds: .TOC., or 32 KiB into .got where the symbols are gone.
std::optional<std::uint64_t> toc_of(const ElfImage &elf)
{
    // An undefined .TOC. is passed over, as its value would be no address in this file.
    for (const Symbol &s : elf.symbols())
        if (s.defined && s.name == ".TOC.")
            return s.value;
    if (const Section *got = elf.section(".got"))
        return got->header.sh_addr + toc_bias;
    return std::nullopt;
}

// Lists ids whose first operand writes() must not take for a tracked result. That goes beyond
// stores: compares set only condition bits, and mtlr reads the register it names. stdu and stwu do
// change a register, their base, which writes() adds separately.
bool stores(unsigned id)
{
    switch (id) {
    case PPC_INS_STD:
    case PPC_INS_STDU:
    case PPC_INS_STW:
    case PPC_INS_STWU:
    case PPC_INS_STB:
    case PPC_INS_STH:
    case PPC_INS_STDX:
    case PPC_INS_STWX:
    case PPC_INS_STFD:
    case PPC_INS_STFS:
    case PPC_INS_CMPD:
    case PPC_INS_CMPDI:
    case PPC_INS_CMPW:
    case PPC_INS_CMPWI:
    case PPC_INS_CMPLD:
    case PPC_INS_CMPLDI:
    case PPC_INS_CMPLW:
    case PPC_INS_CMPLWI:
    case PPC_INS_MTLR:
    case PPC_INS_MTCRF:
        return true;
    default:
        return false;
    }
}

class Ppc final : public Arch {
  public:
    using Arch::Arch;

    [[nodiscard]] bool is_jump(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        return among(jumps, insn.id);
    }

    [[nodiscard]] bool is_return(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        return among(returns, insn.id);
    }

    // Gives an offset from the function's address, not an address. The top three bits of st_other
    // hold a power of two: 0x60 gives field 3, 1 << 3 = 8, so a function at 0x1000 is entered
    // locally at 0x1008. The two shifts clear the low bits, so fields 0 and 1 both come out as 0,
    // where the entries coincide.
    [[nodiscard]] std::uint64_t local_entry(const Symbol &function) const override
    {
        if (!wide())
            return 0;
        const unsigned field = (function.other >> 5U) & 7U; // ELFv2's PPC64_LOCAL_ENTRY_OFFSET
        return ((std::uint64_t{1} << field) >> 2U) << 2U;
    }

    // Tells the traceback table from code by its first word. All four bytes must be zero, so byte
    // order doesn't matter. The size test comes first, since begin() + 4 would run past a shorter
    // rest, which gives false.
    [[nodiscard]] bool code_ends(Bytes rest) const override
    {
        return wide() && rest.size() >= 4 &&
               std::all_of(rest.begin(), rest.begin() + 4, [](unsigned char b) { return b == 0; });
    }

    [[nodiscard]] BranchOperand branch_operand(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        BranchOperand o;
        // Tested before the immediates, because bcctr can carry its condition fields as
        // immediates, and one of them would pass for a target.
        if (among(through_count, insn.id)) {
            o.kind = BranchOperand::Kind::Register;
            o.reg = PPC_REG_CTR;
            return o;
        }
        const cs_ppc &p = insn.detail->ppc;
        for (const cs_ppc_op &op : std::span(p.operands, p.op_count))
            if (op.type == PPC_OP_IMM) { // the last: bc's first may be its BO field
                o.kind = BranchOperand::Kind::Immediate;
                o.value = static_cast<std::uint64_t>(op.imm);
            }
        return o;
    }

    // Leaves bctr, bcctr, btctr and bfctr; bctrl and bcctrl are calls. blr also goes through a
    // register but is a return.
    [[nodiscard]] bool indirect_jump(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        return among(through_count, insn.id) && !among(calls, insn.id);
    }

    [[nodiscard]] bool system_call(const cs_insn &insn) const override
    {
        return insn.id == PPC_INS_SC;
    }

    // Gives the registers whose known values an instruction makes stale. mtctr comes first because
    // its one operand is the source and the count register, its destination, is implied. Branches
    // are left out by id, as a condition register they name is read. A call therefore reports
    // nothing here, and track() does the forgetting.
    [[nodiscard]] std::vector<unsigned> writes(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        const cs_ppc &p = insn.detail->ppc;
        std::vector<unsigned> written;
        if (insn.id == PPC_INS_MTCTR)
            written.push_back(PPC_REG_CTR);
        else if (!stores(insn.id) && !is_jump_id(insn.id) && p.op_count > 0 &&
                 p.operands[0].type == PPC_OP_REG)
            written.push_back(p.operands[0].reg);
        // The update forms write the address they stored to back into the base: stdu %r1, -32(%r1)
        // moves %r1, so what was known of it no longer holds.
        for (const cs_ppc_op &op : std::span(p.operands, p.op_count))
            if (op.type == PPC_OP_MEM && (insn.id == PPC_INS_STDU || insn.id == PPC_INS_STWU))
                written.push_back(op.mem.base);
        return written;
    }

    // Goes by id alone and gives a definite answer for each instruction. Both widths are listed,
    // ld beside lwz and std beside stw, as one list serves both machines. mtctr and bctr, the end
    // of a call stub, give false.
    [[nodiscard]] std::optional<bool> glue(const cs_insn &insn) const override
    {
        switch (insn.id) {
        case PPC_INS_ADDIS:
        case PPC_INS_ADDI:
        case PPC_INS_LIS:
        case PPC_INS_MFLR:
        case PPC_INS_MTLR:
        case PPC_INS_STD:
        case PPC_INS_STDU:
        case PPC_INS_STW:
        case PPC_INS_STWU:
        case PPC_INS_LD:
        case PPC_INS_LWZ:
        case PPC_INS_NOP:
        case PPC_INS_CMPDI:
        case PPC_INS_CMPWI:
        case PPC_INS_BC:
        case PPC_INS_BL:
        case PPC_INS_BLR:
        case PPC_INS_MR:
        case PPC_INS_LI:
        case PPC_INS_RLDICR:
            return true;
        default:
            return false;
        }
    }

    // Chosen by the machine, not by the class passed in.
    [[nodiscard]] std::optional<std::string> loader(unsigned /*elf_class*/) const override
    {
        return wide() ? "/lib64/ld64.so.2" : "/lib/ld.so.1";
    }

    // Says what track() may keep over a call: the stack pointer, %r2 and the callee-saved %r14 to
    // %r31. The range test relies on Capstone numbering those in a row. %r12 and the count
    // register are lost.
    [[nodiscard]] bool preserved(unsigned reg) const override
    {
        return reg == PPC_REG_R1 || reg == PPC_REG_R2 || (reg >= PPC_REG_R14 && reg <= PPC_REG_R31);
    }

    // The value is worked out from the registers as they were before the instruction, so it must
    // come before the erasing: addi %r3, %r3, 8 reads the %r3 it replaces. A result that can't be
    // worked out leaves its register unknown rather than stale.
    void track(const Decoder &code, const cs_insn &insn, KnownRegisters &known) const override
    {
        const std::optional<Known> value = value_written(code.elf(), insn, known);
        for (const unsigned reg : writes(code, insn))
            known.erase(reg);
        // For mtctr the value belongs to the count register, since operand 0 is only its source.
        // For the others value_written has made sure that operand 0 is a register.
        if (value)
            known[insn.id == PPC_INS_MTCTR ? unsigned{PPC_REG_CTR}
                                           : unsigned{insn.detail->ppc.operands[0].reg}] = *value;
        if (is_call(code, insn))
            std::erase_if(known, [this](const auto &entry) { return !preserved(entry.first); });
    }

    // Only meaningful for a jump: any other id, blr included, gets true.
    [[nodiscard]] bool conditional(const cs_insn &insn) const override
    {
        return insn.id != PPC_INS_B && insn.id != PPC_INS_BA && insn.id != PPC_INS_BCTR;
    }

    // Starts with no known registers, which is enough because address_in answers %r2 from the
    // file. With the TOC at 0x28000, ld %r12, -0x7fe0(%r2) makes %r12 the Slot 0x20020, and mtctr
    // copies it to the count register that bctr jumps through.
    [[nodiscard]] std::optional<std::uint64_t> stub_slot(Decoder &code, std::uint64_t stub) const override
    {
        return slot_jumped(*this, code, stub, {}, 4);
    }

    // On 32 bits the search is left to Arch. On 64 bits it runs from the entry point to the first
    // branch, jump or call, and reads %r8 there. If %r8 holds the address 0x10d00, main's address
    // lies in the word at 0x10d08, so the result is a Slot to be read, not main itself. Any other
    // kind of value in %r8 gives an empty Handed.
    [[nodiscard]] std::optional<Handed> main_handed(Decoder &code, std::string &why) const override
    {
        if (!wide())
            return Arch::main_handed(code, why);
        const std::uint64_t entry = code.elf().header().e_entry;
        // ELFv2 has %r12 hold a function's own address at its global entry, so the run may begin
        // with it known.
        const auto reached =
            run_to_branch(*this, code, entry, {{PPC_REG_R12, {Known::Kind::Address, entry}}}, 32);
        if (!reached)
            return Handed{};
        const Handed info = handed_in(*reached, PPC_REG_R8);
        constexpr std::uint64_t main_word = 8; // after a word once the small data area's base
        return info.kind == Handed::Kind::Address ? Handed{Handed::Kind::Slot, info.value + main_word}
                                                  : Handed{};
    }

  private:
    // One class serves both machines, and the 64-bit rules hang on this test: the TOC in %r2,
    // local entries, traceback tables and the start-up information in %r8.
    [[nodiscard]] bool wide() const
    {
        return e_machine() == EM_PPC64;
    }

    [[nodiscard]] static bool is_jump_id(unsigned id)
    {
        return among(jumps, id) || among(calls, id) || among(returns, id);
    }

    // What a register holds as an address: %r2, on ppc64, the TOC always.
    [[nodiscard]] std::optional<std::uint64_t> address_in(const ElfImage &elf, const KnownRegisters &known,
                                                          unsigned reg) const
    {
        // Answered from the file and not from known, so it holds even at a function's local entry,
        // past the TOC set-up. On 32 bits %r2 is looked up like the rest.
        if (wide() && reg == PPC_REG_R2)
            return toc_of(elf);
        const auto found = known.find(reg);
        if (found == known.end() || found->second.kind != Known::Kind::Address)
            return std::nullopt;
        return found->second.value;
    }

    // Gives what the instruction leaves in its destination, as an Address or a Slot, or nothing
    // for a form not handled here. Nothing is read from memory: a load yields only the place it
    // loads from.
    [[nodiscard]] std::optional<Known> value_written(const ElfImage &elf, const cs_insn &insn,
                                                     const KnownRegisters &known) const
    {
        const cs_ppc &p = insn.detail->ppc;
        // mtctr has a single operand, so it must be dealt with here, before the rest count on two.
        // The value keeps its kind, which lets a Slot loaded into %r12 reach the count register.
        if (p.op_count < 2 || p.operands[0].type != PPC_OP_REG)
            return insn.id == PPC_INS_MTCTR && p.op_count == 1 ? copy(known, p.operands[0]) : std::nullopt;
        if (wide() && p.operands[0].reg == PPC_REG_R2)
            return std::nullopt; // the TOC, known without it
        const cs_ppc_op &from = p.operands[1];
        // Shared by addis and addi, which differ only in scale, 65536 against 1. With the TOC at
        // 0x28000, addis %r8, %r2, 0xffff has field -1 and gives 0x18000; addi %r8, %r8, 0x10 then
        // makes 0x18010. A negative product cast to unsigned wraps, so the addition subtracts.
        const auto sum = [&](std::int64_t scale) -> std::optional<Known> {
            const auto base = from.type == PPC_OP_REG ? address_in(elf, known, from.reg) : std::nullopt;
            if (p.op_count != 3 || p.operands[2].type != PPC_OP_IMM || !base)
                return std::nullopt;
            // Capstone gives the 16-bit field unsigned: addis r8, r2, 0xffff subtracts.
            const auto field =
                static_cast<std::int16_t>(static_cast<std::uint16_t>(p.operands[2].imm & 0xffff));
            return Known{Known::Kind::Address, *base + static_cast<std::uint64_t>(field * scale)};
        };
        switch (insn.id) {
        case PPC_INS_ADDIS:
            return sum(std::int64_t{1} << 16);
        case PPC_INS_ADDI:
            return sum(1);
        // The displacement is widened as a signed number before the cast, so a negative one lands
        // below the base. lwz has no case, so its result stays unknown.
        case PPC_INS_LD: {
            const auto base = from.type == PPC_OP_MEM ? address_in(elf, known, from.mem.base) : std::nullopt;
            if (!base)
                return std::nullopt;
            return Known{Known::Kind::Slot, *base + static_cast<std::uint64_t>(std::int64_t{from.mem.disp})};
        }
        case PPC_INS_MR:
            return copy(known, from);
        default:
            return std::nullopt;
        }
    }

    // Passes on an Address or a Slot unchanged. An operand that is no register takes the same way
    // out as a register not known.
    [[nodiscard]] static std::optional<Known> copy(const KnownRegisters &known, const cs_ppc_op &from)
    {
        const auto copied = from.type == PPC_OP_REG ? known.find(from.reg) : known.end();
        return copied != known.end() ? std::optional(copied->second) : std::nullopt;
    }
};

constexpr ArchData ppc_data = {.e_machine = EM_PPC,
                               .name = "PowerPC",
                               .decoding = Decoding{CS_ARCH_PPC, CS_MODE_32},
                               .ungrouped_calls = calls,
                               .immediate = first_immediate<&cs_detail::ppc, PPC_OP_IMM>};

// A constexpr object can't be changed once made, so a lambda called on the spot fills in the
// 64-bit fields first. text_stubs is set because the linker's call stubs lie in .text here.
constexpr ArchData ppc64_data = [] {
    ArchData data = ppc_data.sibling(EM_PPC64, "PowerPC64", Decoding{CS_ARCH_PPC, CS_MODE_64});
    data.relocations = relocations64;
    data.text_stubs = true;
    return data;
}();

// 64-bit PowerPC, big- or little-endian, is what Linux runs on now.
constinit const Ppc ppc64(ppc64_data);
// For this object wide() is false, so local_entry gives 0, code_ends gives false and main_handed
// goes to Arch.
constinit const Ppc ppc(ppc_data);

} // namespace

// NOLINTEND(cppcoreguidelines-pro-type-union-access)

const Arch &ppc64_unit = ppc64;
const Arch &ppc_unit = ppc;
