// An executable's code decoded with Capstone: the call sites of a function and the
// routines they reach, main's address from the entry point, a function's constant
// result. The architecture is the ELF header's. Internal to suite_shape.
#pragma once

#include "elf_image.h"
#include "shape.h"

#include <capstone/capstone.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Capstone has no decoder for the machine: "decoding RISC-V code is not supported ...".
struct Unsupported : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "x86-64", "AArch64", ..., or "EM_243".
std::string machine_name(unsigned e_machine);

class Code {
  public:
    // Throws Unsupported, or std::bad_alloc where Capstone cannot get memory.
    explicit Code(const ElfImage &elf);
    Code(const Code &) = delete;
    Code &operator=(const Code &) = delete;
    Code(Code &&) = delete;
    Code &operator=(Code &&) = delete;
    ~Code();

    // The calls and outward jumps of body and its parts. A call of one of the parts, or a
    // jump anywhere inside them, is the function's own business; a call of body's start
    // is a call site (recursion). fault is set where an instruction cannot be decoded or
    // the bytes are not in the file.
    std::vector<CallSite> call_sites(const CodeRange &body, const std::vector<CodeRange> &parts,
                                     std::string &fault);

    // What _start hands __libc_start_main as main (x86-64: %rdi at the first call; i386:
    // the last push); why says why not.
    std::optional<std::uint64_t> main_from_entry(std::string &why);

    // x86: the constant body returns where it only sets %eax to one and returns.
    std::optional<std::int64_t> constant_return(const CodeRange &body);

    // Every defined function's name at address, the plainest first (puts before _IO_puts).
    [[nodiscard]] std::vector<std::string> names_at(std::uint64_t address) const;

  private:
    struct Operand;
    struct Close {
        void operator()(csh *handle) const;
    };
    struct Free {
        void operator()(cs_insn *insn) const;
    };

    template <class Visit>
    std::optional<std::uint64_t> decode(std::uint64_t address, std::uint64_t size, Visit visit);
    [[nodiscard]] Operand branch_operand(const cs_insn &insn) const;
    [[nodiscard]] std::optional<std::uint64_t> memory_address(const cs_insn &insn, const x86_op_mem &m) const;
    std::optional<CallSite> call_site(const cs_insn &insn, const CodeRange &body,
                                      const std::vector<CodeRange> &ranges);
    [[nodiscard]] bool x86() const;
    void resolve(CallSite &site, const Operand &operand);
    void resolve_slot(CallSite &site, std::uint64_t slot) const;
    std::optional<std::uint64_t> stub_slot(std::uint64_t stub);
    [[nodiscard]] std::optional<std::uint64_t> slot_value(std::uint64_t slot) const;

    const ElfImage &elf_;
    csh handle_ = 0;
    std::unique_ptr<csh, Close> open_;
    std::unique_ptr<cs_insn, Free> insn_;
    std::multimap<std::uint64_t, const Symbol *> functions_; // defined FUNC and IFUNC symbols
    std::uint64_t got_ = 0;                                  // i386: %ebx's GOT, DT_PLTGOT
};
