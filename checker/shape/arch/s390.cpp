// S/390: its calls (brasl, bras, basr) have no group in Capstone 4.
#include "units.h"

#include <elf.h>

namespace {

constexpr unsigned calls[] = {SYSZ_INS_BRASL, SYSZ_INS_BRAS, SYSZ_INS_BASR};

std::optional<std::int64_t> immediate(const cs_detail &d)
{
    return first_immediate(d.sysz.operands, d.sysz.op_count, SYSZ_OP_IMM); // NOLINT(*union-access)
}

} // namespace

Units s390_units()
{
    static const Arch s390({.e_machine = EM_S390,
                            .name = "S/390",
                            .decoding = Decoding{CS_ARCH_SYSZ, 0},
                            .ungrouped_calls = calls,
                            .immediate = immediate});
    static const Arch *const units[] = {&s390};
    return units;
}
