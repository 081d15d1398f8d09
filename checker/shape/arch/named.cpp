// Machines the checker may meet that Capstone 4 does not decode: named all the same.
#include "units.h"

#include <elf.h>

Units named_units()
{
    static const Arch riscv({.e_machine = EM_RISCV, .name = "RISC-V"});
    static const Arch loongarch({.e_machine = 258, .name = "LoongArch"});
    static const Arch ia64({.e_machine = EM_IA_64, .name = "IA-64"});
    static const Arch alpha({.e_machine = EM_ALPHA, .name = "Alpha"});
    static const Arch parisc({.e_machine = EM_PARISC, .name = "PA-RISC"});
    static const Arch *const units[] = {&riscv, &loongarch, &ia64, &alpha, &parisc};
    return units;
}
