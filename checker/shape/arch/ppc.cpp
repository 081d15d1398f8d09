// PowerPC, 32 and 64 bits: its calls (bl, bctrl, ...) have no group in Capstone 4.
#include "units.h"

#include <elf.h>

namespace {

constexpr unsigned calls[] = {PPC_INS_BL, PPC_INS_BLA, PPC_INS_BCTRL, PPC_INS_BLRL};

constexpr ArchData ppc_data = {.e_machine = EM_PPC,
                               .name = "PowerPC",
                               .decoding = Decoding{CS_ARCH_PPC, CS_MODE_32},
                               .ungrouped_calls = calls,
                               .immediate = first_immediate<&cs_detail::ppc, PPC_OP_IMM>};

// 64-bit PowerPC, big- or little-endian, is what Linux runs on now.
constinit const Arch ppc64(ppc_data.sibling(EM_PPC64, "PowerPC64", Decoding{CS_ARCH_PPC, CS_MODE_64}));
constinit const Arch ppc(ppc_data);

} // namespace

const Arch &ppc64_unit = ppc64;
const Arch &ppc_unit = ppc;
