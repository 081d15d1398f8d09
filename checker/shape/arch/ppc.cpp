// PowerPC, 32 and 64 bits: its calls (bl, bctrl, ...) have no group in Capstone 4.
#include "units.h"

#include <elf.h>

namespace {

constexpr unsigned calls[] = {PPC_INS_BL, PPC_INS_BLA, PPC_INS_BCTRL, PPC_INS_BLRL};

std::optional<std::int64_t> immediate(const cs_detail &d)
{
    return first_immediate(d.ppc.operands, d.ppc.op_count, PPC_OP_IMM); // NOLINT(*union-access)
}

} // namespace

Units ppc_units()
{
    static const Arch ppc({.e_machine = EM_PPC,
                           .name = "PowerPC",
                           .decoding = Decoding{CS_ARCH_PPC, CS_MODE_32},
                           .ungrouped_calls = calls,
                           .immediate = immediate});
    static const Arch ppc64({.e_machine = EM_PPC64,
                             .name = "PowerPC64",
                             .decoding = Decoding{CS_ARCH_PPC, CS_MODE_64},
                             .ungrouped_calls = calls,
                             .immediate = immediate});
    static const Arch *const units[] = {&ppc, &ppc64};
    return units;
}
