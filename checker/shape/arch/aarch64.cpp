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

constinit const Arch aarch64({.e_machine = EM_AARCH64,
                              .name = "AArch64",
                              .decoding = Decoding{CS_ARCH_ARM64, CS_MODE_ARM},
                              .ungrouped_calls = calls,
                              .relocations = relocations,
                              .immediate = first_immediate<&cs_detail::arm64, ARM64_OP_IMM>});

} // namespace

const Arch &aarch64_unit = aarch64;
