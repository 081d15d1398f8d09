// One executable held to its own headers before libelf parses it, so that a truncated or
// corrupt file is a message and never a crash. Only its headers, its loaded segments and
// its symbol tables are read, into an image of the file's size whose other pages are never
// touched: a file of any size costs what those parts cost. Internal to suite_shape.
#pragma once

#include "run/process.h"

#include <gelf.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The file is no executable this library can read: "not an ELF file", "truncated ELF
// file: ...", "corrupt ELF file: ...", "too large to read: ...". Every fact of the file
// fails with the message.
struct BadFile : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Bytes = std::span<const unsigned char>;

struct Symbol {
    std::string name;
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    unsigned type = 0;    // STT_*
    unsigned binding = 0; // STB_*
    bool defined = false; // not SHN_UNDEF
    unsigned other = 0;   // st_other: visibility, and ppc64's local entry point
};

// What the bytes from an address on are, as ARM's and AArch64's mapping symbols ($a, $t,
// $x, $d, $a.1, ...) mark them: code of an instruction set, or data amid the code.
enum class Mapped { Arm, Thumb, A64, Data };

struct Section {
    std::string name;
    GElf_Shdr header{};
    Elf_Scn *scn = nullptr;
};

// A dynamic relocation (of a SHF_ALLOC relocation section), its symbol looked up.
struct Relocation {
    std::uint64_t offset = 0;
    // R_*; MIPS64's three types, r_type | r_type2 << 8 | r_type3 << 16 (and r_ssym << 24),
    // as binutils packs them: R_MIPS_REL32 of R_MIPS_64 is 0x1203.
    unsigned type = 0;
    std::int64_t addend = 0;
    bool has_addend = false;      // RELA; REL keeps the addend in the slot
    std::optional<Symbol> symbol; // none for symbol index 0
};

// Unmaps the image of a file, size bytes.
struct ImageUnmap {
    std::size_t size = 0;
    void operator()(unsigned char *image) const;
};

class ElfImage {
  public:
    // Reads and checks the file; throws BadFile for what is wrong with it, HarnessError
    // where the system fails the reader (EMFILE, ENFILE, ENOMEM).
    explicit ElfImage(const std::string &path);

    [[nodiscard]] const GElf_Ehdr &header() const
    {
        return header_;
    }
    [[nodiscard]] unsigned address_size() const
    {
        return header_.e_ident[EI_CLASS] == ELFCLASS64 ? 8 : 4;
    }
    [[nodiscard]] bool big_endian() const
    {
        return header_.e_ident[EI_DATA] == ELFDATA2MSB;
    }
    [[nodiscard]] const std::vector<GElf_Phdr> &segments() const
    {
        return segments_;
    }
    [[nodiscard]] const std::vector<Section> &sections() const
    {
        return sections_;
    }
    [[nodiscard]] const Section *section(std::string_view name) const;
    // The allocated section holding address in the running image, if any.
    [[nodiscard]] const Section *section_at(std::uint64_t address) const;
    [[nodiscard]] Bytes section_bytes(const Section &s) const;

    // The file's bytes loaded at address, up to the end of their segment's file contents;
    // empty where no loaded segment holds the address in the file.
    [[nodiscard]] Bytes loaded(std::uint64_t address) const;
    // The address-sized word the file holds at address, in the file's byte order.
    [[nodiscard]] std::optional<std::uint64_t> word_at(std::uint64_t address) const;

    [[nodiscard]] bool has_symtab() const
    {
        return has_symtab_;
    }
    // .symtab's symbols, then .dynsym's.
    [[nodiscard]] const std::vector<Symbol> &symbols() const
    {
        return symbols_;
    }
    [[nodiscard]] const Relocation *relocation_at(std::uint64_t offset) const;
    // Where each mapped stretch starts, from the mapping symbols and, on ARM, every function
    // symbol's start (Thumb where its value's lowest bit is set, which symbols() has cleared).
    [[nodiscard]] const std::map<std::uint64_t, Mapped> &mapping() const
    {
        return mapping_;
    }

    // The dynamic section's entries (tag, value) and its DT_NEEDED strings.
    [[nodiscard]] const std::vector<GElf_Dyn> &dynamic() const
    {
        return dynamic_;
    }
    [[nodiscard]] const std::vector<std::string> &needed() const
    {
        return needed_;
    }
    [[nodiscard]] std::string interpreter() const;
    // DT_RPATH, DT_RUNPATH, DT_AUDIT and DT_DEPAUDIT, each tag with its string.
    [[nodiscard]] const std::vector<std::pair<std::int64_t, std::string>> &search_and_audit() const
    {
        return search_and_audit_;
    }
    [[nodiscard]] const std::map<std::uint64_t, Relocation> &relocations() const
    {
        return relocations_;
    }

  private:
    struct ElfEnd {
        void operator()(Elf *elf) const
        {
            (void)elf_end(elf);
        }
    };

    void read_file(const std::string &path);
    void read_headers(int fd);
    void read_range(int fd, std::uint64_t offset, std::uint64_t size);
    void read_contents();
    void check_layout();
    void read_sections();
    void read_symbols();
    void read_relocations();
    void read_dynamic();
    [[nodiscard]] std::string string_at(std::size_t section_index, std::size_t offset,
                                        const char *what) const;
    [[nodiscard]] static Elf_Data *data_of(const Section &s);
    [[nodiscard]] Relocation relocation(const Section &s, Elf_Data *data, std::size_t i,
                                        const std::vector<Symbol> &table) const;
    [[nodiscard]] std::pair<std::uint64_t, unsigned> mips64_info(const Section &s, std::size_t i) const;
    [[nodiscard]] std::vector<Symbol> symbol_table(const Section &s);
    void map_symbol(Symbol &symbol);

    Fd file_fd_;                                       // open while the constructor reads
    std::unique_ptr<unsigned char, ImageUnmap> image_; // the file's size, zero where not read
    Bytes file_;                                       // libelf parses it in place; it outlives elf_
    std::uint64_t read_ = 0;                           // bytes read into it so far
    std::unique_ptr<Elf, ElfEnd> elf_;
    GElf_Ehdr header_{};
    std::vector<GElf_Phdr> segments_;
    std::vector<Section> sections_;
    bool has_symtab_ = false;
    std::vector<Symbol> symbols_;
    std::map<std::uint64_t, Relocation> relocations_;
    std::map<std::uint64_t, Mapped> mapping_;
    std::vector<GElf_Dyn> dynamic_;
    std::vector<std::string> needed_;
    std::vector<std::pair<std::int64_t, std::string>> search_and_audit_;
};

// An address as the messages show it: 0x1139.
std::string hex(std::uint64_t value);

// ELF's symbol and relocation info fields, without elf.h's C-style casts.
constexpr unsigned symbol_type(unsigned char info)
{
    return info & 0xfU;
}
constexpr unsigned symbol_binding(unsigned char info)
{
    return static_cast<unsigned>(info >> 4U);
}
