// MIPS: 32 or 64 by the ELF class; its calls (jal, jalr, bal, ...) have no group in Capstone 4.
#include "units.h"

#include <elf.h>

namespace {

constexpr unsigned calls[] = {MIPS_INS_JAL, MIPS_INS_JALR, MIPS_INS_JALX, MIPS_INS_BAL, MIPS_INS_BGEZAL};

std::optional<std::int64_t> immediate(const cs_detail &d)
{
    return first_immediate(d.mips.operands, d.mips.op_count, MIPS_OP_IMM); // NOLINT(*union-access)
}

class Mips final : public Arch {
  public:
    using Arch::Arch;

    [[nodiscard]] std::optional<Decoding> decoding(unsigned elf_class) const override
    {
        return Decoding{CS_ARCH_MIPS,
                        static_cast<unsigned>(elf_class == 64 ? CS_MODE_MIPS64 : CS_MODE_MIPS32)};
    }
};

} // namespace

Units mips_units()
{
    static const Mips mips(
        {.e_machine = EM_MIPS, .name = "MIPS", .ungrouped_calls = calls, .immediate = immediate});
    static const Arch *const units[] = {&mips};
    return units;
}
