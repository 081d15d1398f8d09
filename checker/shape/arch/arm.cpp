// ARM: Thumb code is marked in the lowest bit of its address, and decoded in Thumb mode.
#include "units.h"

#include <elf.h>

namespace {

class Arm final : public Arch {
  public:
    using Arch::Arch;

    [[nodiscard]] std::optional<unsigned> mode_at(std::uint64_t &address) const override
    {
        const bool thumb = (address & 1U) != 0;
        address &= ~std::uint64_t{1};
        return thumb ? CS_MODE_THUMB : CS_MODE_ARM;
    }

    [[nodiscard]] std::uint64_t code_address(std::uint64_t symbol_value) const override
    {
        return symbol_value & ~std::uint64_t{1};
    }
};

constinit const Arm arm({.e_machine = EM_ARM,
                         .name = "ARM",
                         .decoding = Decoding{CS_ARCH_ARM, CS_MODE_ARM},
                         .immediate = first_immediate<&cs_detail::arm, ARM_OP_IMM>});

} // namespace

const Arch &arm_unit = arm;
