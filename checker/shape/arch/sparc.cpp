// SPARC and SPARC V9: call has no group in Capstone 4.
#include "units.h"

#include <elf.h>

namespace {

constexpr unsigned calls[] = {SPARC_INS_CALL};

std::optional<std::int64_t> immediate(const cs_detail &d)
{
    return first_immediate(d.sparc.operands, d.sparc.op_count, SPARC_OP_IMM); // NOLINT(*union-access)
}

} // namespace

Units sparc_units()
{
    static const Arch sparc({.e_machine = EM_SPARC,
                             .name = "SPARC",
                             .decoding = Decoding{CS_ARCH_SPARC, 0},
                             .ungrouped_calls = calls,
                             .immediate = immediate});
    static const Arch sparcv9({.e_machine = EM_SPARCV9,
                               .name = "SPARC V9",
                               .decoding = Decoding{CS_ARCH_SPARC, CS_MODE_V9},
                               .ungrouped_calls = calls,
                               .immediate = immediate});
    static const Arch *const units[] = {&sparc, &sparcv9};
    return units;
}
