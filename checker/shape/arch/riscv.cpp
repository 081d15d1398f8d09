// RISC-V, decoded by the checker's own decoder (riscv_decode.h): jal and jalr linking ra or
// t0 are calls, jalr of x0 through them returns, every other jalr is an indirect jump; an
// address is built by auipc or lui and addi and a GOT slot read by ld (lw on RV32) through
// it, the pair's second half a jalr's displacement too; PLT stubs are `auipc t3; ld t3;
// jalr t1, t3`; _start calls load_gp, then hands __libc_start_main main in a0.
#include "decoder.h"
#include "riscv_decode.h"
#include "units.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr unsigned r_riscv_irelative = 58; // the psABI's; Debian 12's elf.h lacks it

constexpr RelocationName relocations[] = {
    {R_RISCV_32, "R_RISCV_32"},
    {R_RISCV_64, "R_RISCV_64"},
    {R_RISCV_RELATIVE, "R_RISCV_RELATIVE"},
    {R_RISCV_JUMP_SLOT, "R_RISCV_JUMP_SLOT"},
    {r_riscv_irelative, "R_RISCV_IRELATIVE"},
};

// cs_insn's id: the kind, above it the width of the decoding, so that a unit asked about an
// instruction alone decodes its bytes as they were.
constexpr unsigned xlen_shift = 8;

template <std::size_t size>
void put_text(char (&to)[size], const std::string &text)
{
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(&to[0], text.data(), length);
    to[length] = '\0';
}

bool decode_into(Bytes code, std::uint64_t address, unsigned elf_class, cs_insn &out)
{
    const auto insn = riscv::decode(code, address, elf_class);
    if (!insn)
        return false;
    out.id = elf_class << xlen_shift | (static_cast<unsigned>(insn->kind) + 1U);
    out.address = address;
    out.size = static_cast<std::uint16_t>(insn->size);
    std::copy_n(code.begin(), insn->size, &out.bytes[0]);
    put_text(out.mnemonic, insn->mnemonic);
    put_text(out.op_str, riscv::operands(*insn));
    cs_detail &d = *out.detail;
    d.groups_count = 0;
    const auto group = [&d](cs_group_type g) { d.groups[d.groups_count++] = static_cast<std::uint8_t>(g); };
    if (insn->call())
        group(CS_GRP_CALL);
    else if (insn->returns())
        group(CS_GRP_RET);
    else if (insn->kind == riscv::Kind::Jal || insn->kind == riscv::Kind::Jalr ||
             insn->kind == riscv::Kind::Branch)
        group(CS_GRP_JUMP);
    else if (insn->kind == riscv::Kind::Ecall)
        group(CS_GRP_INT);
    return true;
}

// The instruction again, from the bytes it was decoded from.
riscv::Instruction decoded(const cs_insn &insn)
{
    const unsigned xlen = insn.id >> xlen_shift;
    return riscv::decode(Bytes(&insn.bytes[0], insn.size), insn.address, xlen).value_or(riscv::Instruction{});
}

std::uint64_t wrapped(std::uint64_t value, unsigned xlen)
{
    return xlen == 32 ? value & 0xffffffffU : value;
}

std::optional<std::uint64_t> address_in(const KnownRegisters &known, unsigned reg)
{
    if (reg == 0)
        return 0;
    const auto found = known.find(reg);
    if (found == known.end() || found->second.kind != Known::Kind::Address)
        return std::nullopt;
    return found->second.value;
}

// Where a jal goes, or a jalr through a register known to hold an address.
std::optional<std::uint64_t> jump_target(const riscv::Instruction &insn, const KnownRegisters &known)
{
    if (insn.kind == riscv::Kind::Jal)
        return insn.target();
    const auto base = insn.kind == riscv::Kind::Jalr ? address_in(known, insn.rs1) : std::nullopt;
    return base ? std::optional(*base + static_cast<std::uint64_t>(insn.imm)) : std::nullopt;
}

// What rd holds after insn, where its sources tell.
std::optional<Known> value_written(const riscv::Instruction &insn, const KnownRegisters &known, unsigned xlen)
{
    using riscv::Kind;
    const auto address = [xlen](std::uint64_t value) {
        return Known{Known::Kind::Address, wrapped(value, xlen)};
    };
    const auto imm = static_cast<std::uint64_t>(insn.imm);
    switch (insn.kind) {
    case Kind::Auipc:
        return address(insn.address + imm);
    case Kind::Lui:
        return address(imm);
    case Kind::AddImm:
        if (const auto base = address_in(known, insn.rs1))
            return address(*base + imm);
        return std::nullopt;
    case Kind::AddImmWord:
        if (const auto base = address_in(known, insn.rs1))
            return address(static_cast<std::uint64_t>(static_cast<std::int64_t>(
                static_cast<std::int32_t>(static_cast<std::uint32_t>((*base + imm) & 0xffffffffU)))));
        return std::nullopt;
    case Kind::Add: { // mv copies a slot's word too
        if (insn.rs1 == 0 || insn.rs2 == 0) {
            const auto copied = known.find(insn.rs1 == 0 ? insn.rs2 : insn.rs1);
            return copied != known.end() ? std::optional(copied->second) : std::nullopt;
        }
        const auto left = address_in(known, insn.rs1);
        const auto right = address_in(known, insn.rs2);
        return left && right ? std::optional(address(*left + *right)) : std::nullopt;
    }
    case Kind::Load:
        if (const auto base = address_in(known, insn.rs1); base && insn.width * 8 == xlen)
            return Known{Known::Kind::Slot, wrapped(*base + imm, xlen)};
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

class Riscv final : public Arch {
  public:
    using Arch::Arch;

    [[nodiscard]] BranchOperand branch_operand(const Decoder &code, const cs_insn &insn) const override
    {
        const riscv::Instruction d = decoded(insn);
        BranchOperand o;
        if (d.kind == riscv::Kind::Jal || d.kind == riscv::Kind::Branch) {
            o.kind = BranchOperand::Kind::Immediate;
            o.value = wrapped(d.target(), code.elf().address_size() * 8);
        } else if (d.kind == riscv::Kind::Jalr && d.rs1 == 0) {
            o.kind = BranchOperand::Kind::Immediate;
            o.value = wrapped(static_cast<std::uint64_t>(d.imm), code.elf().address_size() * 8);
        } else if (d.kind == riscv::Kind::Jalr) {
            o.kind = BranchOperand::Kind::Register;
            o.reg = d.rs1;
            o.disp = d.imm;
        }
        return o;
    }

    [[nodiscard]] bool indirect_jump(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        const riscv::Instruction d = decoded(insn);
        return d.kind == riscv::Kind::Jalr && !d.call() && !d.returns();
    }

    [[nodiscard]] bool system_call(const cs_insn &insn) const override
    {
        return decoded(insn).kind == riscv::Kind::Ecall;
    }

    [[nodiscard]] std::vector<unsigned> writes(const Decoder & /*code*/, const cs_insn &insn) const override
    {
        const riscv::Instruction d = decoded(insn);
        return d.writes_rd ? std::vector<unsigned>{d.rd} : std::vector<unsigned>{};
    }

    // Register arithmetic, loads, the branches and calls of the start code; no store, no
    // system call, nothing the decoder only measures.
    [[nodiscard]] std::optional<bool> glue(const cs_insn &insn) const override
    {
        const riscv::Instruction d = decoded(insn);
        switch (d.kind) {
        case riscv::Kind::Store:
        case riscv::Kind::Ecall:
            return false;
        case riscv::Kind::Other: { // andi, shifts and the other plain arithmetic
            const unsigned opcode = d.bits & 0x7fU;
            return d.writes_rd &&
                   (d.compressed || opcode == 0x13 || opcode == 0x1b || opcode == 0x33 || opcode == 0x3b);
        }
        default:
            return true;
        }
    }

    [[nodiscard]] std::optional<std::string> loader(unsigned elf_class) const override
    {
        return elf_class == 64 ? "/lib/ld-linux-riscv64-lp64d.so.1" : "/lib/ld-linux-riscv32-ilp32d.so.1";
    }

    [[nodiscard]] bool preserved(unsigned reg) const override
    {
        return reg == riscv::sp || reg == riscv::gp || reg == 4 || reg == riscv::s0 || reg == 9 ||
               (reg >= 18 && reg <= 27);
    }

    void track(const Decoder &code, const cs_insn &insn, KnownRegisters &known) const override
    {
        const riscv::Instruction d = decoded(insn);
        const std::optional<Known> value = value_written(d, known, code.elf().address_size() * 8);
        if (d.writes_rd)
            known.erase(d.rd);
        if (value && d.writes_rd)
            known[d.rd] = *value;
        if (d.call())
            std::erase_if(known, [this](const auto &entry) { return !preserved(entry.first); });
    }

    [[nodiscard]] bool conditional(const cs_insn &insn) const override
    {
        return decoded(insn).kind == riscv::Kind::Branch;
    }

    // The psABI's stub, and any other that builds its slot's address in the register it
    // jumps through: the slot is what the registers tell at its first jump.
    [[nodiscard]] std::optional<std::uint64_t> stub_slot(Decoder &code, std::uint64_t stub) const override
    {
        std::optional<std::uint64_t> slot;
        KnownRegisters known;
        int count = 0;
        (void)code.decode(stub, 16, [&](const cs_insn &insn) {
            const riscv::Instruction d = decoded(insn);
            if (++count > 4 || d.kind == riscv::Kind::Branch || d.kind == riscv::Kind::Jal)
                return false;
            if (d.kind == riscv::Kind::Jalr) {
                const auto found = known.find(d.rs1);
                if (d.imm == 0 && found != known.end() && found->second.kind == Known::Kind::Slot)
                    slot = found->second.value;
                return false;
            }
            track(code, insn, known);
            return true;
        });
        return slot;
    }

    // What a0 holds at _start's first call of anything but load_gp.
    [[nodiscard]] std::optional<Handed> main_handed(Decoder &code, std::string & /*why*/) const override
    {
        Handed main;
        KnownRegisters known;
        int count = 0;
        (void)code.decode(code.elf().header().e_entry, 256, [&](const cs_insn &insn) {
            const riscv::Instruction d = decoded(insn);
            if (++count > 64 || d.returns() || d.kind == riscv::Kind::Branch ||
                (d.kind == riscv::Kind::Jal && !d.call()) || (d.kind == riscv::Kind::Jalr && !d.call()))
                return false;
            const auto callee = jump_target(d, known);
            if (d.call() && !(callee && start_helper(code, *callee))) {
                if (const auto found = known.find(riscv::a0); found != known.end())
                    main = {found->second.kind == Known::Kind::Address ? Handed::Kind::Address
                                                                       : Handed::Kind::Slot,
                            found->second.value};
                return false;
            }
            track(code, insn, known);
            return true;
        });
        return main;
    }

    // load_gp: `auipc gp; addi gp, gp` and a return, nothing else.
    [[nodiscard]] bool start_helper(Decoder &code, std::uint64_t address) const override
    {
        bool helper = false;
        int count = 0;
        (void)code.decode(address, 16, [&](const cs_insn &insn) {
            const riscv::Instruction d = decoded(insn);
            if (d.returns()) {
                helper = count == 2;
                return false;
            }
            const bool sets_gp =
                d.rd == riscv::gp && (count == 0 ? d.kind == riscv::Kind::Auipc
                                                 : d.kind == riscv::Kind::AddImm && d.rs1 == riscv::gp);
            return ++count <= 2 && sets_gp;
        });
        return helper;
    }

    // Where body sets a0 from constants alone, keeps its frame and returns.
    [[nodiscard]] std::optional<std::int64_t> constant_return(Decoder &code,
                                                              const CodeRange &body) const override
    {
        std::optional<std::int64_t> result;
        KnownRegisters known;
        (void)code.decode(body.address, body.size, [&](const cs_insn &insn) {
            const riscv::Instruction d = decoded(insn);
            if (d.returns()) {
                if (const auto value = address_in(known, riscv::a0))
                    result = static_cast<std::int32_t>(static_cast<std::uint32_t>(*value & 0xffffffffU));
                return false;
            }
            const bool frame = d.rs1 == riscv::sp || d.rs1 == riscv::s0;
            switch (d.kind) {
            case riscv::Kind::Store:
            case riscv::Kind::Load:
                if (!frame)
                    return false;
                break;
            case riscv::Kind::Lui:
            case riscv::Kind::AddImm:
            case riscv::Kind::AddImmWord:
            case riscv::Kind::Add:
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

constinit const Riscv riscv_arch(
    {.e_machine = EM_RISCV, .name = "RISC-V", .relocations = relocations, .own_decoder = decode_into});

} // namespace

const Arch &riscv_unit = riscv_arch;
