// The defaults of a machine with nothing particular, and the lookups over the units' list.
#include "arch.h"
#include "decoder.h"
#include "units.h"

#include <algorithm>

// Supplies the fallback answers for a machine whose unit overrides nothing, most of them a plain
// no or nothing known, the rest read from the unit's ArchData. On top of the virtual methods,
// run_to_branch walks code from an address, letting the unit classify each instruction and update
// the register map until a branch is met. slot_jumped and handed_in then read the result for PLT
// stubs and start code. The remaining functions find a unit by its e_machine, or ask whether a
// unit has a breakpoint.
std::string Arch::relocation_name(unsigned type) const
{
    for (const RelocationName &r : data_.relocations)
        if (r.type == type)
            return r.name;
    return "type " + std::to_string(type);
}

bool Arch::is_call(const Decoder &code, const cs_insn &insn) const
{
    return code.in_group(insn, CS_GRP_CALL) ||
           std::find(data_.ungrouped_calls.begin(), data_.ungrouped_calls.end(), insn.id) !=
               data_.ungrouped_calls.end();
}

bool Arch::is_jump(const Decoder &code, const cs_insn &insn) const
{
    // An instruction may be in Capstone's jump group and also in ungrouped_calls; it then counts
    // as a call alone, so the two answers never overlap.
    return code.in_group(insn, CS_GRP_JUMP) && !is_call(code, insn);
}

bool Arch::is_return(const Decoder &code, const cs_insn &insn) const
{
    return code.in_group(insn, CS_GRP_RET);
}

std::uint64_t Arch::local_entry(const Symbol & /*function*/) const
{
    return 0;
}

bool Arch::code_ends(Bytes /*rest*/) const
{
    return false;
}

const Symbol *Arch::got_symbol(const ElfImage & /*elf*/, std::uint64_t /*slot*/) const
{
    return nullptr;
}

std::optional<Decoding> Arch::decoding(unsigned /*elf_class*/) const
{
    return data_.decoding;
}

std::optional<unsigned> Arch::mode_at(const ElfImage & /*elf*/, std::uint64_t /*address*/) const
{
    return std::nullopt;
}

std::uint64_t Arch::code_address(std::uint64_t symbol_value) const
{
    return symbol_value;
}

// A direct branch's target is its immediate operand, already absolute.
BranchOperand Arch::branch_operand(const Decoder & /*code*/, const cs_insn &insn) const
{
    BranchOperand o;
    // Without an immediate the operand stays Register with reg 0, so a caller sees a branch whose
    // target is not told, not a target of 0.
    o.kind = BranchOperand::Kind::Register;
    if (const auto imm = data_.immediate != nullptr ? data_.immediate(*insn.detail) : std::nullopt) {
        o.kind = BranchOperand::Kind::Immediate;
        o.value = static_cast<std::uint64_t>(*imm);
    }
    return o;
}

bool Arch::indirect_jump(const Decoder & /*code*/, const cs_insn & /*insn*/) const
{
    return false;
}

bool Arch::system_call(const cs_insn & /*insn*/) const
{
    return false;
}

std::vector<unsigned> Arch::writes(const Decoder & /*code*/, const cs_insn & /*insn*/) const
{
    return {};
}

std::optional<bool> Arch::glue(const cs_insn & /*insn*/) const
{
    return std::nullopt;
}

std::optional<std::string> Arch::loader(unsigned /*elf_class*/) const
{
    return std::nullopt;
}

bool Arch::preserved(unsigned /*reg*/) const
{
    return false;
}

void Arch::track(const Decoder & /*code*/, const cs_insn & /*insn*/, KnownRegisters &known) const
{
    // Keeping entries would let a later branch be resolved from a value this instruction may have
    // overwritten.
    known.clear();
}

bool Arch::conditional(const cs_insn & /*insn*/) const
{
    return false;
}

std::optional<std::uint64_t> Arch::stub_slot(Decoder & /*code*/, std::uint64_t /*stub*/) const
{
    return std::nullopt;
}

std::optional<unsigned> Arch::pc_thunk(Decoder & /*code*/, std::uint64_t /*target*/) const
{
    return std::nullopt;
}

std::optional<Handed> Arch::main_handed(Decoder & /*code*/, std::string &why) const
{
    why = std::string("main is found from the entry point on x86 only, and this is ") + name();
    return std::nullopt;
}

bool Arch::start_helper(Decoder & /*code*/, std::uint64_t /*address*/) const
{
    return false;
}

std::optional<std::int64_t> Arch::constant_return(Decoder & /*code*/, const CodeRange & /*body*/) const
{
    return std::nullopt;
}

const Trap *Arch::trap() const
{
    return nullptr;
}

std::optional<Reached> run_to_branch(const Arch &arch, Decoder &code, std::uint64_t address,
                                     KnownRegisters known, int most)
{
    std::optional<Reached> reached;
    int count = 0;
    (void)code.decode(address, static_cast<std::uint64_t>(most) * 8, [&](const cs_insn &insn) {
        // Returns are tested before jumps because a machine's returns may be grouped as jumps too;
        // ending here leaves reached empty.
        if (++count > most || arch.is_return(code, insn))
            return false;
        const bool call = arch.is_call(code, insn);
        if (!call && !arch.is_jump(code, insn)) {
            arch.track(code, insn, known);
            return true;
        }
        BranchOperand o = arch.branch_operand(code, insn);
        if (o.kind == BranchOperand::Kind::Register) {
            if (const auto found = known.find(o.reg); found != known.end()) {
                // Jumping to a word loaded from a slot amounts to jumping through that slot. A
                // register known as Slot 0x1100c gives Memory with value 0x1100c, while one known
                // as Address 0x8400 gives Immediate 0x8400.
                o.kind = found->second.kind == Known::Kind::Slot ? BranchOperand::Kind::Memory
                                                                 : BranchOperand::Kind::Immediate;
                o.known = found->second.kind == Known::Kind::Slot;
                o.value = found->second.value;
            }
        }
        // The branch itself is not tracked, so known is the state before it: ARM's track would
        // drop r0 at a call, and main_handed needs it there.
        reached = Reached{known, o, call, arch.conditional(insn), insn.address};
        return false;
    });
    return reached;
}

std::optional<std::uint64_t> slot_jumped(const Arch &arch, Decoder &code, std::uint64_t stub,
                                         KnownRegisters known, int most)
{
    const auto reached = run_to_branch(arch, code, stub, std::move(known), most);
    // A Memory operand still relative to a base register has known false and is refused here;
    // ARM's stub_slot adds base and displacement itself.
    if (!reached || reached->call || reached->operand.kind != BranchOperand::Kind::Memory ||
        !reached->operand.known)
        return std::nullopt;
    return reached->operand.value;
}

Handed handed_in(const Reached &reached, unsigned reg)
{
    const auto found = reached.known.find(reg);
    if (found == reached.known.end())
        return {};
    return {found->second.kind == Known::Kind::Slot ? Handed::Kind::Slot : Handed::Kind::Address,
            found->second.value};
}

const Arch *arch_of(unsigned e_machine)
{
    for (const Arch *a : units())
        if (a->e_machine() == e_machine)
            return a;
    return nullptr;
}

std::string machine_name(unsigned e_machine)
{
    if (const Arch *a = arch_of(e_machine))
        return a->name();
    return "EM_" + std::to_string(e_machine);
}

bool traces_here()
{
    const auto list = units();
    return std::any_of(list.begin(), list.end(), [](const Arch *a) { return a->trap() != nullptr; });
}

const Trap *trap_of(unsigned e_machine)
{
    const Arch *arch = arch_of(e_machine);
    return arch != nullptr ? arch->trap() : nullptr;
}
