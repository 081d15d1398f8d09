// The one list of the architecture units: each is a file in arch/ that defines the Arch of
// each e_machine it handles. A new architecture is a new unit, declared and listed here.
#pragma once

#include "arch.h"

#include <span>

extern const Arch &x86_64_unit, &i386_unit;   // x86.cpp
extern const Arch &aarch64_unit;              // aarch64.cpp
extern const Arch &arm_unit;                  // arm.cpp: ARM and Thumb
extern const Arch &mips_unit;                 // mips.cpp
extern const Arch &ppc_unit, &ppc64_unit;     // ppc.cpp
extern const Arch &sparc_unit, &sparcv9_unit; // sparc.cpp
extern const Arch &s390_unit;                 // s390.cpp
extern const Arch &riscv_unit;                // riscv.cpp: decoded by riscv_decode.cpp
// named.cpp: machines Capstone 4 does not decode, named all the same
extern const Arch &loongarch_unit, &ia64_unit, &alpha_unit, &parisc_unit;

inline std::span<const Arch *const> units()
{
    static const Arch *const list[] = {&x86_64_unit,  &i386_unit,  &aarch64_unit, &arm_unit,
                                       &mips_unit,    &ppc_unit,   &ppc64_unit,   &sparc_unit,
                                       &sparcv9_unit, &s390_unit,  &riscv_unit,   &loongarch_unit,
                                       &ia64_unit,    &alpha_unit, &parisc_unit};
    return list;
}
