// Field layouts from the RISC-V unprivileged ISA: the base's R, I, S, B, U and J formats and
// the compressed quadrants 0-2, whose immediates scatter their bits.
#include "riscv_decode.h"

#include <array>
#include <cstdio>

namespace riscv {

namespace {

// count has to stay below 32, the width of the shifted one. For the word 0x00008067, low 15 and
// count 5 give 0x8067 >> 15 = 1, so rs1 is ra.
constexpr std::uint32_t bits_of(std::uint32_t word, unsigned low, unsigned count)
{
    return (word >> low) & ((std::uint32_t{1} << count) - 1U);
}

// Puts bit width - 1 at bit 63 and shifts back arithmetically, so bits above width drop out and
// width must be 1 to 64. 0xfff at width 12 comes back as -1, 0x7ff as 2047.
constexpr std::int64_t sign_extended(std::uint64_t value, unsigned width)
{
    const unsigned shift = 64 - width;
    return static_cast<std::int64_t>(value << shift) >> shift;
}

// Puts field's count bits at bit to of an immediate: compressed immediates are stitched
// together from such pieces.
constexpr std::uint32_t piece(std::uint32_t word, unsigned low, unsigned count, unsigned to)
{
    // Callers join pieces with |, so the target bits of one immediate must not overlap.
    return bits_of(word, low, count) << to;
}

// Indexed by funct3. 2 and 3 encode no branch, and wide_transfer turns them away before it reads
// the table.
constexpr const char *branch_names[8] = {"beq", "bne", "", "", "blt", "bge", "bltu", "bgeu"};
constexpr const char *load_names[8] = {"lb", "lh", "lw", "ld", "lbu", "lhu", "lwu", "load"};
constexpr const char *store_names[8] = {"sb", "sh", "sw", "sd", "store", "store", "store", "store"};
constexpr const char *op_imm_names[8] = {"addi", "slli", "slti", "sltiu", "xori", "srli", "ori", "andi"};
constexpr const char *op_names[8] = {"add", "sll", "slt", "sltu", "xor", "srl", "or", "and"};
constexpr const char *mul_names[8] = {"mul", "mulh", "mulhsu", "mulhu", "div", "divu", "rem", "remu"};
constexpr const char *op32_names[8] = {"addw", "sllw", "op-32", "op-32", "divw", "srlw", "remw", "remuw"};
// Indexed by funct3. wide_system handles 0 itself, so that entry is not read; 4 is no CSR
// instruction and keeps the general name.
constexpr const char *csr_names[8] = {"system", "csrrw",  "csrrs",  "csrrc",
                                      "system", "csrrwi", "csrrsi", "csrrci"};

// Builds a whole new Instruction, so callers set kind, sources and immediate after it, not before.
// A write to x0 is discarded by the hardware, hence writes_rd stays false for rd 0.
Instruction writing(const char *mnemonic, unsigned rd)
{
    Instruction insn;
    insn.mnemonic = mnemonic;
    insn.rd = rd;
    insn.writes_rd = rd != 0;
    return insn;
}

// ecall and ebreak are compared as whole words, since opcode and funct3 alone would also match the
// privileged instructions that share funct3 0.
Instruction wide_system(std::uint32_t w, unsigned rd, unsigned funct3)
{
    if (w == 0x00000073U) {
        Instruction insn;
        insn.kind = Kind::Ecall;
        insn.mnemonic = "ecall";
        return insn;
    }
    if (w == 0x00100073U) {
        Instruction insn;
        insn.kind = Kind::Ebreak;
        insn.mnemonic = "ebreak";
        return insn;
    }
    // mret, wfi, sfence.vma write no register; the CSR instructions write rd.
    return funct3 == 0 ? Instruction{} : writing(csr_names[funct3], rd);
}

// Only add gets a kind and its sources, because the register tracking can follow its sum.
// Everything else is recorded as writing rd, which makes the tracking drop what it knew of that
// register. 0x00b50533 has funct7 0 and funct3 0 and yields add a0, a0, a1.
Instruction wide_op(std::uint32_t w, unsigned rd, unsigned rs1, unsigned rs2, unsigned funct3)
{
    const std::uint32_t funct7 = bits_of(w, 25, 7);
    if (funct7 == 0 && funct3 == 0) {
        Instruction insn = writing("add", rd);
        insn.kind = Kind::Add;
        insn.rs1 = rs1;
        insn.rs2 = rs2;
        return insn;
    }
    if (funct7 == 1)
        return writing(mul_names[funct3], rd);
    if (funct7 == 0x20)
        return writing(funct3 == 0 ? "sub" : "sra", rd);
    return writing(op_names[funct3], rd);
}

// jal, jalr and the branches.
Instruction wide_transfer(std::uint32_t w, unsigned opcode)
{
    const unsigned rd = bits_of(w, 7, 5);
    const unsigned funct3 = bits_of(w, 12, 3);
    Instruction insn;
    if (opcode == 0x6f) {
        insn = writing("jal", rd);
        insn.kind = Kind::Jal;
        // Bit 0 of the offset is not encoded and stays zero, so 20 stored bits make a signed
        // 21-bit offset. In 0x008000ef bit 23 is the third bit of the piece taken from 21 and
        // lands at bit 3: jal ra, +8.
        insn.imm = sign_extended(
            piece(w, 31, 1, 20) | piece(w, 12, 8, 12) | piece(w, 20, 1, 11) | piece(w, 21, 10, 1), 21);
    } else if (opcode == 0x67) {
        // With another funct3 this is no jalr: it gets no kind and no source, and just counts as
        // writing rd.
        insn = writing(funct3 == 0 ? "jalr" : "insn", rd);
        if (funct3 == 0) {
            insn.kind = Kind::Jalr;
            insn.rs1 = bits_of(w, 15, 5);
            // The displacement is in bytes and unscaled, so unlike a jal or branch offset it may
            // be odd.
            insn.imm = sign_extended(w >> 20U, 12);
        }
    } else if (funct3 != 2 && funct3 != 3) {
        insn.kind = Kind::Branch;
        insn.mnemonic = branch_names[funct3];
        insn.rs1 = bits_of(w, 15, 5);
        insn.rs2 = bits_of(w, 20, 5);
        // A signed 13-bit offset with bit 0 implied. 0x00050463 has 4 in bits 11:8, shifted to 8:
        // beq a0, x0, +8.
        insn.imm = sign_extended(
            piece(w, 31, 1, 12) | piece(w, 7, 1, 11) | piece(w, 25, 6, 5) | piece(w, 8, 4, 1), 13);
    }
    return insn;
}

// The integer loads and stores.
Instruction wide_memory(std::uint32_t w, unsigned opcode)
{
    const unsigned funct3 = bits_of(w, 12, 3);
    Instruction insn;
    if (opcode == 0x03) {
        insn = writing(load_names[funct3], bits_of(w, 7, 5));
        // funct3 7 is no load. Leaving before kind is set means no address is worked out for it,
        // while rd still counts as written.
        if (funct3 == 7)
            return insn;
        insn.kind = Kind::Load;
        insn.imm = sign_extended(w >> 20U, 12);
        // The low two bits of funct3 are the size's logarithm and bit 2 marks the unsigned forms:
        // lbu is 4 and gives 1 byte, lwu is 6 and gives 4. The tracking takes a load for a slot
        // only where this width equals the register width.
        insn.width = 1U << (funct3 & 3U);
    } else {
        insn.mnemonic = store_names[funct3];
        if (funct3 >= 4)
            return insn;
        insn.kind = Kind::Store;
        insn.rs2 = bits_of(w, 20, 5);
        // A store has no rd, so the offset's low five bits sit in that field. 0x00113423 has 0 in
        // the upper piece and 8 in the lower: sd ra, 8(sp).
        insn.imm = sign_extended(piece(w, 25, 7, 5) | piece(w, 7, 5, 0), 12);
        insn.width = 1U << funct3;
    }
    insn.rs1 = bits_of(w, 15, 5);
    return insn;
}

// OP-IMM and OP-IMM-32: addi and addiw in full, the rest by the register they write.
Instruction wide_immediate(std::uint32_t w, unsigned opcode, unsigned rd, unsigned funct3)
{
    const bool word = opcode == 0x1b;
    Instruction insn = writing(!word ? op_imm_names[funct3] : funct3 == 0 ? "addiw" : "op-imm-32", rd);
    // Only the additions carry a source and an immediate. A shift or andi leaves them unset, so
    // its result becomes unknown to the tracking.
    if (funct3 == 0) {
        insn.kind = word ? Kind::AddImmWord : Kind::AddImm;
        insn.rs1 = bits_of(w, 15, 5);
        insn.imm = sign_extended(w >> 20U, 12);
    }
    return insn;
}

// funct7 has to be read before the table, as addw, subw and mulw all share funct3 0.
const char *op32_name(std::uint32_t w, unsigned funct3)
{
    const std::uint32_t funct7 = bits_of(w, 25, 7);
    if (funct7 == 0x20)
        return funct3 == 0 ? "subw" : "sraw";
    return funct7 == 1 && funct3 == 0 ? "mulw" : op32_names[funct3];
}

// A 32-bit instruction.
Instruction wide(std::uint32_t w)
{
    const unsigned opcode = bits_of(w, 0, 7);
    const unsigned rd = bits_of(w, 7, 5);
    const unsigned funct3 = bits_of(w, 12, 3);
    Instruction insn;
    switch (opcode) {
    case 0x37:
    case 0x17:
        insn = writing(opcode == 0x37 ? "lui" : "auipc", rd);
        insn.kind = opcode == 0x37 ? Kind::Lui : Kind::Auipc;
        // The 20 bits stay in place and bit 31 extends upwards, as RV64 does: lui with 0x80000
        // gives 0xffffffff80000000. For auipc this is just the offset; the instruction's address
        // is added by whoever evaluates it.
        insn.imm = sign_extended(w & 0xfffff000U, 32);
        return insn;
    case 0x6f:
    case 0x67:
    case 0x63:
        return wide_transfer(w, opcode);
    case 0x03:
    case 0x23:
        return wide_memory(w, opcode);
    case 0x13:
    case 0x1b:
        return wide_immediate(w, opcode, rd, funct3);
    case 0x33:
        return wide_op(w, rd, bits_of(w, 15, 5), bits_of(w, 20, 5), funct3);
    case 0x3b:
        return writing(op32_name(w, funct3), rd);
    case 0x73:
        return wide_system(w, rd, funct3);
    case 0x2f:
        return writing("amo", rd);
    case 0x53: { // the comparisons, conversions to integers and moves to them write rd
        // In the other groups the rd field numbers a floating-point register. Reporting it as
        // written would make the tracking forget the integer register of the same number.
        const std::uint32_t group = bits_of(w, 27, 5);
        return group == 0x14 || group == 0x18 || group == 0x1c ? writing("fp", rd) : Instruction{};
    }
    case 0x0f: // fence, fence.i
    case 0x07: // floating-point loads and stores, fused multiply-adds: no integer register
    case 0x27:
    case 0x43:
    case 0x47:
    case 0x4b:
    case 0x4f:
        return insn;
    default: // vector, custom and reserved: taken as writing rd, which only forgets it
        return writing("insn", rd);
    }
}

// Three-bit fields reach just x8 to x15: a field of 2 means x10, a0.
constexpr unsigned compressed_register(std::uint32_t h, unsigned low)
{
    return bits_of(h, low, 3) + 8;
}

// The CI-format immediate of c.addi, c.li, c.addiw: imm[5] at bit 12, imm[4:0] at bits 6:2.
constexpr std::int64_t ci_imm(std::uint32_t h)
{
    // Range -32 to 31. 0x557d has bit 12 and bits 6:2 all set, so 0x3f becomes -1: li a0, -1.
    return sign_extended(piece(h, 12, 1, 5) | piece(h, 2, 5, 0), 6);
}

// Shared by the compressed additions. c.li passes rs1 as 0, and since x0 reads as zero the
// tracking gets the constant by the same sum as for addi.
Instruction add_immediate(const char *mnemonic, unsigned rd, unsigned rs1, std::int64_t imm, Kind kind)
{
    Instruction insn = writing(mnemonic, rd);
    insn.kind = kind;
    insn.rs1 = rs1;
    insn.imm = imm;
    return insn;
}

// The compressed offsets are unsigned, so offset is widened without sign extension. A store puts
// reg in rs2 and leaves writes_rd unset; a load has it as rd.
Instruction memory(Kind kind, unsigned width, unsigned reg, unsigned base, std::uint32_t offset)
{
    Instruction insn = kind == Kind::Load ? writing(width == 8 ? "ld" : "lw", reg) : Instruction{};
    if (kind == Kind::Store) {
        insn.mnemonic = width == 8 ? "sd" : "sw";
        insn.rs2 = reg;
    }
    insn.kind = kind;
    insn.width = width;
    insn.rs1 = base;
    insn.imm = offset;
    return insn;
}

// Quadrant 0: c.addi4spn and the loads and stores of rs1' + offset.
Instruction quadrant0(std::uint32_t h, unsigned funct3, bool rv64)
{
    const unsigned low = compressed_register(h, 2);
    const unsigned base = compressed_register(h, 7);
    // Offsets are scaled by the access size: words reach 0 to 124, doublewords 0 to 248. 0x4148
    // has only bit 6 of these set, which gives 4: lw a0, 4(a0).
    const std::uint32_t word_offset = piece(h, 10, 3, 3) | piece(h, 6, 1, 2) | piece(h, 5, 1, 6);
    const std::uint32_t double_offset = piece(h, 10, 3, 3) | piece(h, 5, 2, 6);
    switch (funct3) {
    case 0:
        // The offset is an unsigned multiple of 4 up to 1020, so the result lies at or above sp.
        return add_immediate("addi", low, sp,
                             piece(h, 11, 2, 4) | piece(h, 7, 4, 6) | piece(h, 6, 1, 2) | piece(h, 5, 1, 3),
                             Kind::AddImm);
    case 2:
        return memory(Kind::Load, 4, low, base, word_offset);
    case 3:
        // On RV32 this encoding, and funct3 7 below, is a floating-point access that touches no
        // integer register but its base, so nothing is reported as written.
        return rv64 ? memory(Kind::Load, 8, low, base, double_offset) : Instruction{};
    case 6:
        return memory(Kind::Store, 4, low, base, word_offset);
    case 7:
        return rv64 ? memory(Kind::Store, 8, low, base, double_offset) : Instruction{};
    default: // c.fld, c.fsd, reserved
        return {};
    }
}

// c.srli, c.srai, c.andi, c.sub, c.xor, c.or, c.and, c.subw, c.addw: all write rs1'.
Instruction arithmetic(std::uint32_t h)
{
    constexpr const char *immediates[3] = {"srli", "srai", "andi"};
    constexpr const char *registers[8] = {"sub", "xor", "or", "and", "subw", "addw", "insn", "insn"};
    const unsigned rd = compressed_register(h, 7);
    const unsigned kind = bits_of(h, 10, 2);
    // Values 0 to 2 of bits 11:10 are the immediate forms. For 3, bit 12 becomes index bit 2 and
    // bits 6:5 the rest: 0x9d2d has bit 12 set and 1 in bits 6:5, so index 5, addw.
    return writing(kind < 3 ? immediates[kind] : registers[piece(h, 12, 1, 2) | bits_of(h, 5, 2)], rd);
}

// The offset is signed, even and reaches -2048 to 2046. In 0xa011 bits 5:3 hold 2, shifted by one
// to 4: a jump to +4. rd is x0 for c.j and ra for c.jal.
Instruction compressed_jump(std::uint32_t h, unsigned rd)
{
    Instruction insn = writing("jal", rd);
    insn.kind = Kind::Jal;
    insn.imm =
        sign_extended(piece(h, 12, 1, 11) | piece(h, 11, 1, 4) | piece(h, 9, 2, 8) | piece(h, 8, 1, 10) |
                          piece(h, 7, 1, 6) | piece(h, 6, 1, 7) | piece(h, 3, 3, 1) | piece(h, 2, 1, 5),
                      12);
    return insn;
}

// Quadrant 1: the immediates, c.j, c.jal (RV32), the branches on zero.
Instruction quadrant1(std::uint32_t h, unsigned funct3, bool rv64)
{
    const unsigned rd = bits_of(h, 7, 5);
    switch (funct3) {
    case 0:
        return add_immediate("addi", rd, rd, ci_imm(h), Kind::AddImm);
    case 1:
        // The same bits mean an addition on RV64 and a call on RV32, so a wrong rv64 would hide
        // calls or invent them.
        return rv64 ? add_immediate("addiw", rd, rd, ci_imm(h), Kind::AddImmWord) : compressed_jump(h, ra);
    case 2:
        return add_immediate("li", rd, 0, ci_imm(h), Kind::AddImm);
    case 3:
        // rd of sp turns the lui encoding into a stack adjustment in multiples of 16, from -512 to
        // 496. 0x7179 gathers 512 + 16 + 64 + 384 = 976, which as ten signed bits is -48.
        if (rd == sp)
            return add_immediate("addi", sp, sp,
                                 sign_extended(piece(h, 12, 1, 9) | piece(h, 6, 1, 4) | piece(h, 5, 1, 6) |
                                                   piece(h, 3, 2, 7) | piece(h, 2, 1, 5),
                                               10),
                                 Kind::AddImm);
        {
            Instruction insn = writing("lui", rd);
            insn.kind = Kind::Lui;
            // Six bits placed at 17:12, then extended from bit 17, so that the value is already
            // shifted as in the wide lui.
            insn.imm = sign_extended(piece(h, 12, 1, 17) | piece(h, 2, 5, 12), 18);
            return insn;
        }
    case 4:
        return arithmetic(h);
    case 5:
        return compressed_jump(h, 0);
    default: { // c.beqz, c.bnez
        Instruction insn;
        insn.kind = Kind::Branch;
        insn.mnemonic = funct3 == 6 ? "beq" : "bne";
        insn.rs1 = compressed_register(h, 7);
        // Signed, even, -256 to 254. The comparison is with x0, so the halfword names one
        // register.
        insn.imm = sign_extended(piece(h, 12, 1, 8) | piece(h, 10, 2, 3) | piece(h, 5, 2, 6) |
                                     piece(h, 3, 2, 1) | piece(h, 2, 1, 5),
                                 9);
        return insn;
    }
    }
}

// c.jr, c.mv, c.ebreak, c.jalr, c.add.
Instruction register_form(std::uint32_t h)
{
    const unsigned rd = bits_of(h, 7, 5);
    const unsigned rs2 = bits_of(h, 2, 5);
    const bool linked = bits_of(h, 12, 1) != 0;
    Instruction insn;
    // A zero rs2 field separates the jumps from mv and add. 0x8082 has rs2 0, rd 1 and bit 12
    // clear: jalr x0 through ra, a return. 0x852e has rs2 11, rd 10: mv a0, a1.
    if (rs2 == 0) {
        if (rd == 0) {
            if (linked) {
                insn.kind = Kind::Ebreak;
                insn.mnemonic = "ebreak";
            }
            return insn; // c.jr x0 is reserved
        }
        // What the encoding calls rd is the jump's base here; the register written is ra or x0, as
        // bit 12 tells.
        insn = writing("jalr", linked ? ra : 0);
        insn.kind = Kind::Jalr;
        insn.rs1 = rd;
        return insn;
    }
    insn = writing("add", rd);
    insn.kind = Kind::Add;
    insn.rs1 = linked ? rd : 0; // c.mv is add rd, x0, rs2
    insn.rs2 = rs2;
    return insn;
}

// Quadrant 2: c.slli, the loads and stores of sp + offset, the register forms.
Instruction quadrant2(std::uint32_t h, unsigned funct3, bool rv64)
{
    const unsigned rd = bits_of(h, 7, 5);
    const unsigned rs2 = bits_of(h, 2, 5);
    switch (funct3) {
    case 0:
        return writing("slli", rd);
    case 2:
        // All sp-relative offsets here are unsigned and scaled: up to 252 for words and 504 for
        // doublewords. 0x60a2 has 1 in bits 6:5, placed at bit 3: ld ra, 8(sp).
        return memory(Kind::Load, 4, rd, sp, piece(h, 12, 1, 5) | piece(h, 4, 3, 2) | piece(h, 2, 2, 6));
    case 3:
        return rv64
                   ? memory(Kind::Load, 8, rd, sp, piece(h, 12, 1, 5) | piece(h, 5, 2, 3) | piece(h, 2, 3, 6))
                   : Instruction{};
    case 4:
        return register_form(h);
    case 6:
        // Stores keep their source in bits 6:2, so the offset takes the bits where a load has rd.
        return memory(Kind::Store, 4, rs2, sp, piece(h, 9, 4, 2) | piece(h, 7, 2, 6));
    case 7:
        return rv64 ? memory(Kind::Store, 8, rs2, sp, piece(h, 10, 3, 3) | piece(h, 7, 3, 6)) : Instruction{};
    default: // c.fldsp, c.fsdsp
        return {};
    }
}

// decode sends halfwords ending in binary 11 elsewhere, which leaves quadrant 2 for the default.
Instruction narrow(std::uint32_t h, bool rv64)
{
    const unsigned funct3 = bits_of(h, 13, 3);
    Instruction insn;
    switch (h & 3U) {
    case 0:
        insn = quadrant0(h, funct3, rv64);
        break;
    case 1:
        insn = quadrant1(h, funct3, rv64);
        break;
    default:
        insn = quadrant2(h, funct3, rv64);
        break;
    }
    // Set last, because each quadrant returns a new Instruction. glue relies on it: the low seven
    // bits of a compressed instruction are no opcode to compare.
    insn.compressed = true;
    return insn;
}

// The assembler's names where objdump uses them: j, jr, ret, li, mv, nop, beqz, bnez.
void alias(Instruction &insn)
{
    // The order matters, narrower cases first: ret before jr, nop before li, li before mv, as addi
    // rd, x0, 0 fits both of the last. Only the mnemonic changes; kind and fields stay as decoded,
    // so the tracking sees the same instruction. operands picks its form by these names.
    const std::string_view name = insn.mnemonic;
    if (insn.kind == Kind::Jal && insn.rd == 0)
        insn.mnemonic = "j";
    else if (insn.kind == Kind::Jalr && insn.returns() && insn.rs1 == ra && insn.imm == 0)
        insn.mnemonic = "ret";
    else if (insn.kind == Kind::Jalr && insn.rd == 0)
        insn.mnemonic = "jr";
    else if (insn.kind == Kind::AddImm && insn.rd == 0 && insn.rs1 == 0 && insn.imm == 0)
        insn.mnemonic = "nop";
    else if (insn.kind == Kind::AddImm && insn.rs1 == 0)
        insn.mnemonic = "li";
    else if ((insn.kind == Kind::AddImm && insn.imm == 0) || (insn.kind == Kind::Add && insn.rs1 == 0))
        insn.mnemonic = "mv";
    else if (insn.kind == Kind::Branch && insn.rs2 == 0 && (name == "beq" || name == "bne"))
        insn.mnemonic = name == "beq" ? "beqz" : "bnez";
}

} // namespace

// The link register decides, not the target. A stub's jalr t1, t3 links t1, so it is no call and
// counts as an indirect jump.
bool Instruction::call() const
{
    return (kind == Kind::Jal || kind == Kind::Jalr) && (rd == ra || rd == t0);
}

// The displacement is ignored: a jalr of x0 through ra with 8 also returns, though alias prints it
// as jr rather than ret.
bool Instruction::returns() const
{
    return kind == Kind::Jalr && rd == 0 && (rs1 == ra || rs1 == t0);
}

// Gives nothing for bytes cut short, for a zero halfword and for length prefixes beyond eight
// bytes. The result depends on the arguments alone, so decoding saved bytes again with the same
// address and xlen gives the same instruction.
std::optional<Instruction> decode(std::span<const unsigned char> code, std::uint64_t address, unsigned xlen)
{
    if (code.size() < 2)
        return std::nullopt;
    const std::uint32_t low = code[0] | static_cast<std::uint32_t>(code[1]) << 8U;
    unsigned size = 2;
    // The low bits of the first halfword tell the length: 0x97 ends in 11 with bits 4:2 not all
    // set, so 4 bytes; 0x1f means 6, 0x3f 8, and 0x7f is refused.
    if ((low & 3U) == 3U) {
        if ((low & 0x1cU) != 0x1cU)
            size = 4;
        else if ((low & 0x3fU) == 0x1fU)
            size = 6;
        else if ((low & 0x7fU) == 0x3fU)
            size = 8;
        else
            return std::nullopt;
    }
    // An all-zero halfword is defined as illegal, so zero padding ends a decoding instead of
    // reading as c.addi4spn.
    if (code.size() < size || (size == 2 && low == 0))
        return std::nullopt;
    Instruction insn;
    std::uint32_t bits = low;
    if (size == 2) {
        insn = narrow(low, xlen == 64);
    } else {
        // Six- and eight-byte instructions are only measured: bits keeps their first four bytes
        // and no register is reported as written.
        bits |= static_cast<std::uint32_t>(code[2]) << 16U | static_cast<std::uint32_t>(code[3]) << 24U;
        insn = size == 4 ? wide(bits) : Instruction{};
    }
    // These fields must follow the assignments to insn above, which replace it whole. alias comes
    // last since it reads the finished fields.
    insn.address = address;
    insn.size = size;
    insn.bits = bits;
    // Keeps x0 out of the tracked registers, where address_in answers 0 for it without a lookup.
    if (insn.rd == 0)
        insn.writes_rd = false;
    alias(insn);
    return insn;
}

const char *register_name(unsigned reg)
{
    constexpr std::array<const char *, 32> names = {
        "zero", "ra", "sp", "gp", "tp", "t0", "t1", "t2", "s0", "s1", "a0",  "a1",  "a2", "a3", "a4", "a5",
        "a6",   "a7", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "t3", "t4", "t5", "t6"};
    return reg < names.size() ? names.at(reg) : "?";
}

namespace {

std::string hex(std::uint64_t value)
{
    // Room for 0x, sixteen digits and the terminator, 19 characters.
    std::array<char, 24> text{};
    (void)std::snprintf(text.data(), text.size(), "0x%llx", static_cast<unsigned long long>(value));
    return text.data();
}

std::string offset(std::int64_t imm, unsigned base)
{
    return std::to_string(imm) + "(" + register_name(base) + ")";
}

} // namespace

std::string operands(const Instruction &insn)
{
    const std::string rd = register_name(insn.rd);
    const std::string rs1 = register_name(insn.rs1);
    const std::string rs2 = register_name(insn.rs2);
    const std::string_view name = insn.mnemonic;
    switch (insn.kind) {
    case Kind::Jal:
        // An ra link is implied by the name jal and left out; a t0 link is printed.
        return (insn.rd == 0 || insn.rd == ra ? "" : rd + ", ") + hex(insn.target());
    case Kind::Jalr:
        if (name == "ret")
            return "";
        // An unusual link register is always shown with base and displacement, so the stub's jump
        // reads t1, 0(t3) even at zero.
        if (insn.rd != 0 && insn.rd != ra)
            return rd + ", " + offset(insn.imm, insn.rs1);
        return insn.imm == 0 ? rs1 : offset(insn.imm, insn.rs1);
    case Kind::Branch:
        return rs1 + ", " + (insn.rs2 == 0 && name.ends_with('z') ? "" : rs2 + ", ") + hex(insn.target());
    case Kind::Auipc:
    case Kind::Lui:
        // Prints the 20-bit field, not the shifted value: 0x12345000 shows as 0x12345 and -4096 as
        // 0xfffff.
        return rd + ", " + hex((static_cast<std::uint64_t>(insn.imm) >> 12U) & 0xfffffU);
    case Kind::AddImm:
    case Kind::AddImmWord:
        if (name == "nop")
            return "";
        if (name == "li")
            return rd + ", " + std::to_string(insn.imm);
        return name == "mv" ? rd + ", " + rs1 : rd + ", " + rs1 + ", " + std::to_string(insn.imm);
    case Kind::Add:
        // An mv made from add has its source in rs2, one made from addi in rs1, hence the two
        // forms.
        return name == "mv" ? rd + ", " + rs2 : rd + ", " + rs1 + ", " + rs2;
    case Kind::Load:
        return rd + ", " + offset(insn.imm, insn.rs1);
    case Kind::Store:
        return rs2 + ", " + offset(insn.imm, insn.rs1);
    case Kind::Ecall:
    case Kind::Ebreak:
        return "";
    case Kind::Other:
        break;
    }
    // Sources are not kept for these kinds, so the raw encoding stands in for them.
    return insn.writes_rd ? rd + ", " + hex(insn.bits) : hex(insn.bits);
}

} // namespace riscv
