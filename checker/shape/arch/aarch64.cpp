// AArch64: bl and blr, which Capstone 4 counts among the jumps, are its calls; a direct
// branch's target is its immediate operand.
#include "units.h"

#include <elf.h>

namespace {

constexpr unsigned calls[] = {ARM64_INS_BL, ARM64_INS_BLR};

constexpr RelocationName relocations[] = {
    {R_AARCH64_ABS64, "R_AARCH64_ABS64"},         {R_AARCH64_GLOB_DAT, "R_AARCH64_GLOB_DAT"},
    {R_AARCH64_JUMP_SLOT, "R_AARCH64_JUMP_SLOT"}, {R_AARCH64_RELATIVE, "R_AARCH64_RELATIVE"},
    {R_AARCH64_IRELATIVE, "R_AARCH64_IRELATIVE"},
};

std::optional<std::int64_t> immediate(const cs_detail &d)
{
    return first_immediate(d.arm64.operands, d.arm64.op_count, ARM64_OP_IMM); // NOLINT(*union-access)
}

} // namespace

Units aarch64_units()
{
    static const Arch aarch64({.e_machine = EM_AARCH64,
                               .name = "AArch64",
                               .decoding = Decoding{CS_ARCH_ARM64, CS_MODE_ARM},
                               .ungrouped_calls = calls,
                               .relocations = relocations,
                               .immediate = immediate});
    static const Arch *const units[] = {&aarch64};
    return units;
}
