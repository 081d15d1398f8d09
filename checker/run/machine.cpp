/*
 * Reads what an ELF file is built for straight from its header bytes, then turns that into the
 * launcher words needed to run it here. The fields read from a descriptor are matched against a
 * fixed table of known architectures. A program matching this process's own machine, or an i386
 * one on a suitable x86-64 host, gets no launcher; others get a qemu-user command, with a sysroot
 * when they are dynamic. The installed emulator and sysroot are checked before the words are
 * returned, so a missing package surfaces as a HarnessError naming it.
 */
#include "run/machine.h"

#include "run/process.h"
#include "run/runner.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Target {
    const char *name; // Debian's
    std::uint16_t elf_machine;
    std::uint8_t elf_class;
    std::uint8_t data;
    const char *emulator; // Debian's qemu-user
    const char *sysroot;  // the cross C library's, for dynamic programs
    const char *libc_package;
    const char *native_loader; // where it runs natively on an x86-64 host with this loader
};

constexpr std::array targets = {
    Target{"amd64", EM_X86_64, ELFCLASS64, ELFDATA2LSB, "qemu-x86_64", "/usr/x86_64-linux-gnu",
           "libc6-amd64-cross", nullptr},
    Target{"arm64", EM_AARCH64, ELFCLASS64, ELFDATA2LSB, "qemu-aarch64", "/usr/aarch64-linux-gnu",
           "libc6-arm64-cross", nullptr},
    Target{"armhf", EM_ARM, ELFCLASS32, ELFDATA2LSB, "qemu-arm", "/usr/arm-linux-gnueabihf",
           "libc6-armhf-cross", nullptr},
    Target{"i386", EM_386, ELFCLASS32, ELFDATA2LSB, "qemu-i386", "/usr/i686-linux-gnu", "libc6-i386-cross",
           "/lib/ld-linux.so.2"},
    Target{"riscv64", EM_RISCV, ELFCLASS64, ELFDATA2LSB, "qemu-riscv64", "/usr/riscv64-linux-gnu",
           "libc6-riscv64-cross", nullptr},
    Target{"ppc64el", EM_PPC64, ELFCLASS64, ELFDATA2LSB, "qemu-ppc64le", "/usr/powerpc64le-linux-gnu",
           "libc6-ppc64el-cross", nullptr},
    Target{"s390x", EM_S390, ELFCLASS64, ELFDATA2MSB, "qemu-s390x", "/usr/s390x-linux-gnu",
           "libc6-s390x-cross", nullptr},
    Target{"mips64el", EM_MIPS, ELFCLASS64, ELFDATA2LSB, "qemu-mips64el", "/usr/mips64el-linux-gnuabi64",
           "libc6-mips64el-cross", nullptr},
};

// Matches on machine, class and byte order together; whether the program is dynamic plays no part.
// The pointer is into the constant table, so it stays valid for the whole run, and is null for an
// unlisted machine.
const Target *target_of(const Machine &machine)
{
    const auto *const found = std::find_if(targets.begin(), targets.end(), [&](const Target &t) {
        return t.elf_machine == machine.elf_machine && t.elf_class == machine.elf_class &&
               t.data == machine.data;
    });
    return found == targets.end() ? nullptr : &*found;
}

using Header = std::array<unsigned char, 64>;

// A short read counts as failure, so callers never parse bytes the file did not have. pread leaves
// the descriptor's offset where it was.
bool read_at(int fd, unsigned char *into, std::size_t size, off_t at)
{
    return pread(fd, into, size, at) == static_cast<ssize_t>(size);
}

// The size-byte number at offset at, in the file's byte order.
std::uint64_t number_at(const Header &bytes, std::size_t at, std::size_t size, bool big)
{
    std::uint64_t value = 0;
    // Builds the value from its least significant byte up, which in a big-endian file is the last
    // one. For s390x the two bytes 00 16 (hex) are taken as 16, then 00 shifted by 8, giving 22.
    for (std::size_t i = 0; i < size; ++i)
        value |= static_cast<std::uint64_t>(bytes.at(at + (big ? size - 1 - i : i))) << (8 * i);
    return value;
}

// Whether the program headers name an interpreter.
bool names_interpreter(int fd, bool wide, bool big, const Header &header)
{
    // The program header table's offset, entry size and entry count sit at different places in the
    // 64-bit and 32-bit ELF headers.
    const std::uint64_t phoff = wide ? number_at(header, 32, 8, big) : number_at(header, 28, 4, big);
    const std::uint64_t phentsize = number_at(header, wide ? 54 : 42, 2, big);
    const std::uint64_t phnum = number_at(header, wide ? 56 : 44, 2, big);
    // An entry must at least hold the 4-byte type read below, and the cap on the count bounds the
    // reads a malformed header can cause. Either way the program is then taken as static.
    if (phentsize < 4 || phnum > 4096)
        return false;
    // The type is the first field of an entry in both classes, so four bytes each suffice. With
    // the table at 64 and entries of 56 bytes, entry 2 is read at 176.
    for (std::uint64_t i = 0; i < phnum; ++i) {
        Header type{};
        if (!read_at(fd, type.data(), 4, static_cast<off_t>(phoff + i * phentsize)))
            return false;
        if (number_at(type, 0, 4, big) == PT_INTERP)
            return true;
    }
    return false;
}

} // namespace

std::optional<Machine> machine_of(int fd)
{
    Header header{};
    // Twenty bytes just reach the end of the machine field at offset 18, so a file cut short after
    // that is still identified.
    if (!read_at(fd, header.data(), 20, 0) || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    Machine machine;
    machine.elf_class = header[EI_CLASS];
    machine.data = header[EI_DATA];
    const bool wide = machine.elf_class == ELFCLASS64;
    const bool big = machine.data == ELFDATA2MSB;
    machine.elf_machine = static_cast<std::uint16_t>(number_at(header, 18, 2, big));
    // Rereads the header at its full size for its class. If the file is too short for that, the
    // machine is still returned, with dynamic left false.
    if (read_at(fd, header.data(), wide ? 64 : 52, 0))
        machine.dynamic = names_interpreter(fd, wide, big, header);
    return machine;
}

// Worked out once, on the first call. If the process's own file cannot be opened or parsed, the
// result is an all-zero Machine, which equals no row of the table.
const Machine &own_machine()
{
    static const Machine own = [] {
        const Fd self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        std::optional<Machine> machine = self.is_open() ? machine_of(self.get()) : std::nullopt;
        return machine.value_or(Machine{});
    }();
    return own;
}

std::string machine_name(const Machine &machine)
{
    if (const Target *target = target_of(machine))
        return target->name;
    return "ELF machine " + std::to_string(machine.elf_machine) +
           (machine.elf_class == ELFCLASS64 ? ", 64" : ", 32") + "-bit, " +
           (machine.data == ELFDATA2MSB ? "big" : "little") + "-endian";
}

std::vector<std::string> emulator_for(const Machine &machine, bool always)
{
    // This equality ignores dynamic, so static and dynamic programs of the own architecture both
    // run directly, even when always is set.
    if (machine == own_machine())
        return {};
    const Target *target = target_of(machine);
    if (target == nullptr)
        throw HarnessError("the programs are built for " + machine_name(machine) +
                           ", which this checker cannot run");
    const bool on_amd64 = own_machine().elf_machine == EM_X86_64;
    struct stat info {};
    // Only i386 has a native loader listed. A static program needs no loader, while a dynamic one
    // runs natively only if that loader exists; otherwise it goes on to the emulator.
    if (!always && on_amd64 && target->native_loader != nullptr &&
        (!machine.dynamic || stat(target->native_loader, &info) == 0))
        return {};
    const std::string packages =
        std::string("qemu-user") + (machine.dynamic ? std::string(" ") + target->libc_package : "");
    const std::string missing =
        "the programs are built for " + std::string(target->name) + "; to run them here, install ";
    // Checked before the sysroot, so that someone with neither installed is told of both packages
    // at once, such as "qemu-user libc6-arm64-cross".
    if (found_on_path(target->emulator).empty())
        throw HarnessError(missing + packages + " (no " + target->emulator + ")");
    if (!machine.dynamic)
        return {target->emulator};
    if (stat(target->sysroot, &info) != 0 || !S_ISDIR(info.st_mode))
        throw HarnessError(missing + target->libc_package + " (no " + target->sysroot + ")");
    // qemu-user looks under the -L folder first for the program's interpreter and libraries. A
    // dynamic arm64 program thus gets "qemu-aarch64 -L /usr/aarch64-linux-gnu".
    return {target->emulator, "-L", target->sysroot};
}
