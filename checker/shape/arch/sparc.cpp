// SPARC and SPARC V9: call has no group in Capstone 4.
#include "units.h"

#include <elf.h>

namespace {

// Describes both SPARC machines to the generic Arch as plain data, with no class or override of
// their own.
constexpr unsigned calls[] = {SPARC_INS_CALL};

constexpr ArchData sparc_data = {.e_machine = EM_SPARC,
                                 .name = "SPARC",
                                 .decoding = Decoding{CS_ARCH_SPARC, 0},
                                 .ungrouped_calls = calls,
                                 .immediate = first_immediate<&cs_detail::sparc, SPARC_OP_IMM>};

constinit const Arch sparc(sparc_data);
// Made from the 32-bit description, with its own machine number, name and V9 decoding mode.
constinit const Arch sparcv9(sparc_data.sibling(EM_SPARCV9, "SPARC V9", Decoding{CS_ARCH_SPARC, CS_MODE_V9}));

} // namespace

const Arch &sparc_unit = sparc;
const Arch &sparcv9_unit = sparcv9;
