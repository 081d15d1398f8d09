// MIPS: 32 or 64 by the ELF class; its calls (jal, jalr, bal, ...) have no group in Capstone 4.
#include "units.h"

#include <elf.h>

namespace {

constexpr unsigned calls[] = {MIPS_INS_JAL, MIPS_INS_JALR, MIPS_INS_JALX, MIPS_INS_BAL, MIPS_INS_BGEZAL};

class Mips final : public Arch {
  public:
    using Arch::Arch;

    [[nodiscard]] std::optional<Decoding> decoding(unsigned elf_class) const override
    {
        return Decoding{CS_ARCH_MIPS,
                        static_cast<unsigned>(elf_class == 64 ? CS_MODE_MIPS64 : CS_MODE_MIPS32)};
    }
};

constinit const Mips mips({.e_machine = EM_MIPS,
                           .name = "MIPS",
                           .ungrouped_calls = calls,
                           .immediate = first_immediate<&cs_detail::mips, MIPS_OP_IMM>});

} // namespace

const Arch &mips_unit = mips;
