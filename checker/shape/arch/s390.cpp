// S/390: its calls (brasl, bras, basr) have no group in Capstone 4.
#include "units.h"

#include <elf.h>

namespace {

constexpr unsigned calls[] = {SYSZ_INS_BRASL, SYSZ_INS_BRAS, SYSZ_INS_BASR};

constinit const Arch s390({.e_machine = EM_S390,
                           .name = "S/390",
                           .decoding = Decoding{CS_ARCH_SYSZ, 0},
                           .ungrouped_calls = calls,
                           .immediate = first_immediate<&cs_detail::sysz, SYSZ_OP_IMM>});

} // namespace

const Arch &s390_unit = s390;
