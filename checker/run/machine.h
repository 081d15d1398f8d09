// What a program is built for, read from its ELF header, and how a program built for
// another machine is run here: under Debian's qemu-user with the matching cross sysroot,
// chosen from the file itself, never from whether an exec happens to work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Machine {
    std::uint16_t elf_machine = 0;
    std::uint8_t elf_class = 0; // ELFCLASS32 or ELFCLASS64
    std::uint8_t data = 0;      // ELFDATA2LSB or ELFDATA2MSB
    bool dynamic = false;       // it names a program interpreter
    bool operator==(const Machine &other) const
    {
        return elf_machine == other.elf_machine && elf_class == other.elf_class && data == other.data;
    }
};

// The ELF file's machine, or nothing where fd holds no ELF executable (a script).
std::optional<Machine> machine_of(int fd);
// This process's own.
const Machine &own_machine();
// Debian's name of the architecture ("arm64"), or its ELF numbers where it is none of them.
std::string machine_name(const Machine &machine);

// How a program built for machine runs here: the launcher's words, empty where it runs
// natively (with always, only where it is this process's own machine). Throws HarnessError
// naming the Debian packages to install where the emulator or the sysroot is missing, or
// where no emulator is known for the machine.
std::vector<std::string> emulator_for(const Machine &machine, bool always = false);
