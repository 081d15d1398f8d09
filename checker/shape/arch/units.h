// The one list of the architecture units: each is a file in arch/ whose function gives
// its Arch objects (one per e_machine it handles). A new architecture is a new unit,
// declared and listed here.
#pragma once

#include "arch.h"

#include <span>

using Units = std::span<const Arch *const>;

Units x86_units();     // x86-64, i386
Units aarch64_units(); // AArch64
Units arm_units();     // ARM, Thumb
Units mips_units();    // MIPS
Units ppc_units();     // PowerPC, PowerPC64
Units sparc_units();   // SPARC, SPARC V9
Units s390_units();    // S/390
Units named_units();   // machines Capstone 4 does not decode, named all the same

inline constexpr Units (*unit_list[])() = {x86_units, aarch64_units, arm_units,  mips_units,
                                           ppc_units, sparc_units,   s390_units, named_units};
