// Machines the checker may meet that Capstone 4 does not decode: named all the same.
#include "units.h"

#include <elf.h>

namespace {

constinit const Arch loongarch({.e_machine = 258, .name = "LoongArch"});
constinit const Arch ia64({.e_machine = EM_IA_64, .name = "IA-64"});
constinit const Arch alpha({.e_machine = EM_ALPHA, .name = "Alpha"});
constinit const Arch parisc({.e_machine = EM_PARISC, .name = "PA-RISC"});

} // namespace

const Arch &loongarch_unit = loongarch;
const Arch &ia64_unit = ia64;
const Arch &alpha_unit = alpha;
const Arch &parisc_unit = parisc;
