// The checker's own RISC-V decoder (Capstone 4 has none): RV32 and RV64 with the compressed
// forms, told in full for what the shape reads (control transfers, the system call, what
// builds an address in a register or reads a word through one) and by length and the
// integer register written for everything else, so that decoding walks a whole function.
// Internal to suite_shape.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace riscv {

enum class Kind : std::uint8_t {
    Other,      // writes rd where writes_rd says so
    Jal,        // rd = pc + size; pc += imm
    Jalr,       // rd = pc + size; pc = rs1 + imm
    Branch,     // pc += imm on a condition of rs1 and rs2
    Auipc,      // rd = pc + imm
    Lui,        // rd = imm
    AddImm,     // rd = rs1 + imm (addi, c.li, c.addi, c.addi16sp, c.addi4spn)
    AddImmWord, // rd = sext32(rs1 + imm) (addiw, c.addiw)
    Add,        // rd = rs1 + rs2 (add, c.add, c.mv with rs1 = x0)
    Load,       // rd = the width bytes at rs1 + imm
    Store,      // the width bytes at rs1 + imm = rs2
    Ecall,
    Ebreak,
};

struct Instruction {
    std::uint64_t address = 0;
    unsigned size = 0; // 2, 4, 6 or 8 bytes
    Kind kind = Kind::Other;
    bool compressed = false;
    bool writes_rd = false; // an integer register: rd, never x0
    unsigned rd = 0;
    unsigned rs1 = 0;
    unsigned rs2 = 0;
    std::int64_t imm = 0;
    unsigned width = 0;            // Load and Store: bytes
    const char *mnemonic = "insn"; // the uncompressed form's name: "jal", "c.jr" is "jr"
    std::uint32_t bits = 0;        // the encoding, for a form the decoder only measures

    // Jal and Branch: where they go.
    [[nodiscard]] std::uint64_t target() const
    {
        return address + static_cast<std::uint64_t>(imm);
    }
    // Jal and Jalr whose rd is a link register (ra, or t0 for millicode): a call.
    [[nodiscard]] bool call() const;
    // Jalr of x0 through a link register: a return.
    [[nodiscard]] bool returns() const;
};

constexpr unsigned ra = 1;
constexpr unsigned sp = 2;
constexpr unsigned gp = 3;
constexpr unsigned t0 = 5;
constexpr unsigned s0 = 8;
constexpr unsigned a0 = 10;

// The instruction at the start of code, at address, for a machine of xlen (32 or 64) bits;
// nullopt where the bytes hold no whole instruction or an illegal one (all zeros, or longer
// than 64 bits).
std::optional<Instruction> decode(std::span<const unsigned char> code, std::uint64_t address, unsigned xlen);

// "a0", "zero", as the ABI names x0-x31.
const char *register_name(unsigned reg);

// The operands as text: "ra, 0x64a", "a5, 0(s0)".
std::string operands(const Instruction &insn);

} // namespace riscv
