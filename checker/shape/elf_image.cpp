/*
 * Turns an ELF executable into sections, symbols, relocations and dynamic entries that can be
 * looked up by name or address. The constructor does all the reading: it lays out memory of the
 * file's size, fills in the parts it needs at their file offsets, and opens that image with
 * libelf. Section and segment ranges are checked against the file's size as they are collected,
 * and the lookups rely on that. Steps use members that earlier ones filled, so their order
 * matters.
 */
#include "elf_image.h"

#include "run/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What is read of a file, its headers, loaded segments and symbol tables: larger than any
// build of the suite's programs, static ones included, by far, and small beside the memory
// a worker may use.
constexpr std::uint64_t largest_read = std::uint64_t{32} << 20U;

std::string number(std::uint64_t value)
{
    return std::to_string(value);
}

[[noreturn]] void corrupt(const std::string &what)
{
    throw BadFile("corrupt ELF file: " + what);
}

[[noreturn]] void libelf_fault(const std::string &what)
{
    // -1 asks libelf for its latest error, so no other libelf call may come between the failure
    // and this one.
    corrupt(what + ": " + elf_errmsg(-1));
}

// Whether [offset, offset + size) lies in a file of file_size bytes.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size)
{
    // Subtracting keeps the sum from wrapping: offset 10 with size 2^64 - 5 would add up to 5 and
    // look as if it fitted.
    return offset <= file_size && size <= file_size - offset;
}

// offset + count * entry, or nullopt where that overflows.
std::optional<std::uint64_t> table_end(std::uint64_t offset, std::uint64_t count, std::uint64_t entry)
{
    if (entry != 0 && count > (UINT64_MAX - offset) / entry)
        return std::nullopt;
    return offset + count * entry;
}

} // namespace

std::string hex(std::uint64_t value)
{
    // 0x, sixteen digits and the terminating zero make 19.
    char text[19];
    (void)std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// read_file places the headers in the image before libelf opens it, check_layout fills segments_
// before read_sections has the contents read, and symbols, relocations and dynamic entries need
// those contents and sections_.
ElfImage::ElfImage(const std::string &path)
{
    read_file(path);
    if (elf_version(EV_CURRENT) == EV_NONE)
        throw HarnessError(std::string("libelf: ") + elf_errmsg(-1));
    // libelf takes the image as char *.
    elf_.reset(elf_memory(reinterpret_cast<char *>(image_.get()), file_.size())); // NOLINT(*reinterpret-cast)
    if (!elf_ || elf_kind(elf_.get()) != ELF_K_ELF)
        throw BadFile("not an ELF file");
    if (gelf_getehdr(elf_.get(), &header_) == nullptr)
        libelf_fault("the ELF header");
    check_layout();
    read_sections();
    read_symbols();
    read_relocations();
    read_dynamic();
    // Everything needed is in the image by now; nothing reads the file again.
    file_fd_.reset();
}

void ImageUnmap::operator()(unsigned char *image) const
{
    (void)munmap(image, size);
}

void ElfImage::read_file(const std::string &path)
{
    file_fd_ = Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const Fd &fd = file_fd_;
    if (!fd.is_open()) {
        // Running out of descriptors or memory says nothing about the file, so it goes to
        // harness_fault and not into a BadFile.
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
            harness_fault("cannot open " + path);
        throw BadFile(std::string("cannot open the file: ") + std::strerror(errno));
    }
    struct stat status {};
    if (fstat(fd.get(), &status) < 0)
        harness_fault("fstat " + path);
    if (!S_ISREG(status.st_mode))
        throw BadFile("not a regular file");
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // At least 16 bytes must exist: read_headers looks at the magic, class and byte order before
    // it knows the header's full size.
    if (size < EI_NIDENT)
        throw BadFile("not an ELF file");
    // Pages never read stay untouched and cost nothing, however large the file.
    void *image = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (image == MAP_FAILED) // NOLINT(*cstyle-cast,performance-no-int-to-ptr): MAP_FAILED is ((void *)-1)
        throw BadFile("too large to read: a file of " + number(size) +
                      " bytes, more than this process can lay out in memory");
    // Owned at once, so the mapping is released if read_headers throws.
    image_ = std::unique_ptr<unsigned char, ImageUnmap>(static_cast<unsigned char *>(image),
                                                        ImageUnmap{static_cast<std::size_t>(size)});
    file_ = Bytes(image_.get(), static_cast<std::size_t>(size));
    read_headers(fd.get());
}

// [offset, offset + size) of the file into the image, as far as the file holds it now:
// a file that shrank meanwhile reads as zeros past its new end.
void ElfImage::read_range(int fd, std::uint64_t offset, std::uint64_t size)
{
    if (offset >= file_.size())
        return;
    size = std::min<std::uint64_t>(size, file_.size() - offset);
    // read_ adds up over all calls and is tested before reading, so the limit holds for the file
    // as a whole. It counts bytes asked for: a part read twice counts twice.
    read_ += size;
    if (read_ > largest_read)
        throw BadFile(
            "too large to read: its headers, loaded segments and symbol tables come to more than the " +
            number(largest_read >> 20U) + " MiB this reads");
    const std::span<unsigned char> image(image_.get(), file_.size());
    while (size > 0) {
        // pread may give fewer bytes than asked; offset and size move by what came and the loop
        // goes on.
        const ssize_t n = pread(fd, &image[static_cast<std::size_t>(offset)],
                                static_cast<std::size_t>(std::min<std::uint64_t>(size, 1U << 30U)),
                                static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw BadFile(std::string("cannot read the file: ") + std::strerror(errno));
        if (n == 0)
            return;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::uint64_t>(n);
    }
}

// The ELF header, then the program and section header tables it places, before libelf
// is given the image: it reads the section headers as it opens it.
void ElfImage::read_headers(int fd)
{
    // The class is not known yet, so the larger, 64-bit header is read; read_range cuts it where
    // the file is shorter.
    read_range(fd, 0, sizeof(Elf64_Ehdr));
    constexpr unsigned char magic[] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
    if (std::memcmp(file_.data(), magic, sizeof magic) != 0)
        throw BadFile("not an ELF file");
    const unsigned elf_class = file_[EI_CLASS];
    const unsigned order = file_[EI_DATA];
    if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64)
        corrupt("unknown class " + number(elf_class));
    if (order != ELFDATA2LSB && order != ELFDATA2MSB)
        corrupt("unknown byte order " + number(order));
    const bool wide = elf_class == ELFCLASS64;
    const std::size_t header_size = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    // A 40-byte file that claims the 64-bit class ends here, as that header takes 64 bytes. field
    // may read any header member afterwards.
    if (file_.size() < header_size)
        throw BadFile("truncated ELF file: " + number(file_.size()) + " bytes, shorter than its " +
                      number(header_size) + "-byte header");
    // Decodes a number by hand in the file's byte order, since libelf has not opened the image
    // yet. The most significant byte is taken first: 40 00 in a little-endian file gives 0x40.
    const auto field = [&](std::size_t at, std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = value << 8U | file_[order == ELFDATA2MSB ? at + i : at + width - 1 - i];
        return value;
    };
    const std::uint64_t phoff =
        wide ? field(offsetof(Elf64_Ehdr, e_phoff), 8) : field(offsetof(Elf32_Ehdr, e_phoff), 4);
    const std::uint64_t shoff =
        wide ? field(offsetof(Elf64_Ehdr, e_shoff), 8) : field(offsetof(Elf32_Ehdr, e_shoff), 4);
    const std::uint64_t phnum =
        field(wide ? offsetof(Elf64_Ehdr, e_phnum) : offsetof(Elf32_Ehdr, e_phnum), 2);
    const std::uint64_t shnum =
        field(wide ? offsetof(Elf64_Ehdr, e_shnum) : offsetof(Elf32_Ehdr, e_shnum), 2);
    const std::uint64_t phentsize = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    const std::uint64_t shentsize = wide ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    // phnum is a 16-bit number, so the product cannot overflow: 65535 entries of 56 bytes are
    // under 4 MiB. A table that runs past the end of the file is left for check_layout to report.
    read_range(fd, phoff, phnum * phentsize);
    // e_shnum 0: the count is section 0's sh_size, so section 0 at least.
    read_range(fd, shoff, std::max<std::uint64_t>(shnum, 1) * shentsize);
    if (shnum == 0 && shoff != 0 && shoff < file_.size()) {
        const std::uint64_t count =
            wide ? field(static_cast<std::size_t>(shoff) + offsetof(Elf64_Shdr, sh_size), 8)
                 : field(static_cast<std::size_t>(shoff) + offsetof(Elf32_Shdr, sh_size), 4);
        // Section 0 was read above, so only the rest is added: a count of 70000 reads 69999 more.
        // The min keeps a count of 0 from wrapping. A table that does not fit the file is not
        // read.
        if (const auto end = table_end(shoff, count, shentsize); end && *end <= file_.size())
            read_range(fd, shoff + shentsize, (count - std::min<std::uint64_t>(count, 1)) * shentsize);
    }
}

// What the facts are read from, once the layout is known to hold: the loaded segments
// (code, data, the dynamic tables, .eh_frame), the interpreter's name and the symbol and
// string tables; not debugging information, nor whatever else the file carries.
void ElfImage::read_contents()
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    // check_layout and read_sections have tested these ranges, so the sums below cannot wrap.
    for (const GElf_Phdr &p : segments_)
        if (p.p_type == PT_LOAD || p.p_type == PT_INTERP || p.p_type == PT_DYNAMIC)
            ranges.emplace_back(p.p_offset, p.p_offset + p.p_filesz);
    for (const Section &s : sections_)
        if (s.header.sh_type != SHT_NOBITS &&
            ((s.header.sh_flags & SHF_ALLOC) != 0 || s.header.sh_type == SHT_SYMTAB ||
             s.header.sh_type == SHT_DYNSYM || s.header.sh_type == SHT_STRTAB ||
             s.header.sh_type == SHT_SYMTAB_SHNDX))
            ranges.emplace_back(s.header.sh_offset, s.header.sh_offset + s.header.sh_size);
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t done = 0; // what the tables' own reading already took
    for (const auto &[begin, end] : ranges) {
        // Segments and sections overlap, and each byte should be read and counted once here. With
        // [0, 100), [50, 80) and [90, 150) the reads are 0 to 100, nothing, and 100 to 150.
        // Sorting by start makes one pass enough.
        const std::uint64_t from = std::max(begin, done);
        if (end > from)
            read_range(file_fd_.get(), from, end - from);
        done = std::max(done, end);
    }
}

// Every table and every section's and segment's contents inside the file, before libelf
// is asked for any of them. Every linker puts the section headers last: a file that holds
// them whole is not truncated, and what lies past its end was placed there by a corrupt
// header.
void ElfImage::check_layout()
{
    const std::uint64_t file_size = file_.size();
    const std::string of_file = " of a " + number(file_size) + "-byte file";
    // Position-independent executables have type ET_DYN, as shared libraries do, so both types
    // pass.
    if (header_.e_type != ET_EXEC && header_.e_type != ET_DYN)
        throw BadFile("not an executable: ELF type " + number(header_.e_type));

    const std::uint64_t phentsize = gelf_fsize(elf_.get(), ELF_T_PHDR, 1, EV_CURRENT);
    const std::uint64_t shentsize = gelf_fsize(elf_.get(), ELF_T_SHDR, 1, EV_CURRENT);
    if (header_.e_shoff == 0)
        throw BadFile("corrupt ELF file: no section headers, so no symbols, relocations or unwind tables");
    if (header_.e_shentsize != shentsize)
        corrupt("section header entries of " + number(header_.e_shentsize) + " bytes, expected " +
                number(shentsize));
    // Counts from SHN_LORESERVE up do not fit e_shnum: a file with that many sections writes 0
    // there and the count in section 0.
    if (header_.e_shnum >= SHN_LORESERVE)
        corrupt("a section count of " + number(header_.e_shnum) + " in the ELF header, a reserved number");
    // Section 0 must be in the file before elf_getshdrnum is called, which may take the count from
    // it.
    if (!inside(header_.e_shoff, shentsize, file_size))
        throw BadFile("truncated ELF file: its section headers start at byte " + number(header_.e_shoff) +
                      of_file);
    // e_shnum 0 with section headers: the count is in section 0's sh_size.
    std::size_t count = 0;
    if (elf_getshdrnum(elf_.get(), &count) != 0)
        libelf_fault("the section count");
    if (count == 0)
        corrupt("section headers at byte " + number(header_.e_shoff) + ", but a section count of 0");
    const auto sections_end = table_end(header_.e_shoff, count, shentsize);
    if (!sections_end || *sections_end > file_size)
        throw BadFile("truncated ELF file: its " + number(count) + " section headers end at byte " +
                      (sections_end ? number(*sections_end) : std::string("beyond 2^64")) + of_file);

    // Without program headers the entry size means nothing and may be 0.
    if (header_.e_phnum != 0 && header_.e_phentsize != phentsize)
        corrupt("program header entries of " + number(header_.e_phentsize) + " bytes, expected " +
                number(phentsize));
    const auto segments_end = table_end(header_.e_phoff, header_.e_phnum, phentsize);
    if (!segments_end || *segments_end > file_size)
        corrupt("its program headers at byte " + number(header_.e_phoff) + " end past the end" + of_file);
    std::size_t segment_count = 0;
    if (elf_getphdrnum(elf_.get(), &segment_count) != 0)
        libelf_fault("the segment count");
    for (std::size_t i = 0; i < segment_count; ++i) {
        GElf_Phdr p{};
        if (gelf_getphdr(elf_.get(), static_cast<int>(i), &p) == nullptr)
            libelf_fault("program header " + number(i));
        // loaded and interpreter cut these ranges out of the file without a test of their own, so
        // nothing may enter segments_ unchecked.
        if (!inside(p.p_offset, p.p_filesz, file_size))
            corrupt("segment " + number(i) + " (" + number(p.p_filesz) + " bytes at byte " +
                    number(p.p_offset) + ") ends past the end" + of_file);
        segments_.push_back(p);
    }
}

void ElfImage::read_sections()
{
    std::size_t names = 0;
    if (elf_getshdrstrndx(elf_.get(), &names) != 0)
        libelf_fault("the section names' index");
    std::size_t count = 0;
    (void)elf_getshdrnum(elf_.get(), &count); // read in check_layout
    if (names >= count)
        corrupt("the section names' index is " + number(names) + ", and there are " + number(count) +
                " sections");
    GElf_Shdr names_header{};
    if (gelf_getshdr(elf_getscn(elf_.get(), names), &names_header) == nullptr)
        libelf_fault("the section names' header");
    // elf_nextscn starts behind section 0, so sections_[k] is section k + 1. read_relocations
    // counts on this when it follows sh_link.
    for (Elf_Scn *scn = elf_nextscn(elf_.get(), nullptr); scn != nullptr;
         scn = elf_nextscn(elf_.get(), scn)) {
        Section s;
        s.scn = scn;
        if (gelf_getshdr(scn, &s.header) == nullptr)
            libelf_fault("section header " + number(elf_ndxscn(scn)));
        // SHT_NOBITS sections, such as .bss, take no room in the file, whatever size and offset
        // their headers give.
        if (s.header.sh_type != SHT_NOBITS && !inside(s.header.sh_offset, s.header.sh_size, file_.size()))
            corrupt("section " + number(elf_ndxscn(scn)) + " (" + number(s.header.sh_size) +
                    " bytes at byte " + number(s.header.sh_offset) + ") ends past the end of a " +
                    number(file_.size()) + "-byte file");
        sections_.push_back(s);
    }
    // Has to follow the loop, which has tested the ranges, and precede string_at, whose text is in
    // the image only after this.
    read_contents();
    // Names once every section is known to be in the file (the names' own section too).
    if (names_header.sh_type == SHT_NOBITS ||
        !inside(names_header.sh_offset, names_header.sh_size, file_.size()))
        corrupt("section names outside the file");
    // Names come last, so the faults above can refer to sections only by number.
    for (Section &s : sections_)
        s.name = string_at(names, s.header.sh_name, "a section name");
}

std::string ElfImage::string_at(std::size_t section_index, std::size_t offset, const char *what) const
{
    const char *text = elf_strptr(elf_.get(), section_index, offset);
    // libelf gives null where the offset lies outside the section or the section is no string
    // table.
    if (text == nullptr)
        corrupt(std::string(what) + " at " + number(offset) + " of section " + number(section_index) + ": " +
                elf_errmsg(-1));
    return text;
}

Elf_Data *ElfImage::data_of(const Section &s)
{
    // libelf hands the data out converted to this machine's byte order, unlike section_bytes,
    // which gives the file's own bytes.
    Elf_Data *data = elf_getdata(s.scn, nullptr);
    if (data == nullptr)
        libelf_fault("section " + s.name);
    return data;
}

namespace {

// "$t", "$t.1", ...: the mapping symbol's kind, where name is one.
std::optional<Mapped> mapping_symbol(std::string_view name)
{
    // A third character must be a dot: "$d.12" marks data, "$data" is an ordinary name.
    if (name.size() < 2 || name[0] != '$' || (name.size() > 2 && name[2] != '.'))
        return std::nullopt;
    switch (name[1]) {
    case 'a':
        return Mapped::Arm;
    case 't':
        return Mapped::Thumb;
    case 'x':
        return Mapped::A64;
    case 'd':
        return Mapped::Data;
    default:
        return std::nullopt;
    }
}

} // namespace

std::vector<Symbol> ElfImage::symbol_table(const Section &s)
{
    const std::uint64_t entry = gelf_fsize(elf_.get(), ELF_T_SYM, 1, EV_CURRENT);
    // The count below divides by the class's entry size, so a table declared with another would be
    // cut up wrongly.
    if (s.header.sh_entsize != entry)
        corrupt(s.name + ": entries of " + number(s.header.sh_entsize) + " bytes, expected " + number(entry));
    Elf_Data *data = data_of(s);
    const std::uint64_t count = data->d_size / entry;
    std::vector<Symbol> table;
    table.reserve(static_cast<std::size_t>(count));
    // The empty symbol 0 is kept, so that positions in table equal the symbol indexes relocations
    // use.
    for (std::uint64_t i = 0; i < count; ++i) {
        GElf_Sym raw{};
        if (gelf_getsym(data, static_cast<int>(i), &raw) == nullptr)
            libelf_fault(s.name + " symbol " + number(i));
        Symbol symbol;
        symbol.name = string_at(s.header.sh_link, raw.st_name, "a symbol name");
        symbol.value = raw.st_value;
        symbol.size = raw.st_size;
        symbol.type = symbol_type(raw.st_info);
        symbol.binding = symbol_binding(raw.st_info);
        symbol.defined = raw.st_shndx != SHN_UNDEF;
        symbol.other = raw.st_other;
        // Comes before the push, as it may clear the low bit of the value.
        map_symbol(symbol);
        table.push_back(std::move(symbol));
    }
    return table;
}

// ARM marks a Thumb function by its address's lowest bit: the symbol's address is its code's,
// the bit kept in the mapping. A mapping symbol at the same address says it as well.
void ElfImage::map_symbol(Symbol &symbol)
{
    if (!symbol.defined)
        return;
    if (const auto kind = symbol.type == STT_NOTYPE ? mapping_symbol(symbol.name) : std::nullopt) {
        // Overwrites what a function symbol left at this address, while try_emplace below leaves
        // an existing mark alone: the mapping symbol wins in either order.
        mapping_.insert_or_assign(symbol.value, *kind);
    } else if (header_.e_machine == EM_ARM && (symbol.type == STT_FUNC || symbol.type == STT_GNU_IFUNC)) {
        // A function at 0x8001 becomes one at 0x8000, marked Thumb unless the address already has
        // a mark.
        const bool thumb = (symbol.value & 1U) != 0;
        symbol.value &= ~std::uint64_t{1};
        (void)mapping_.try_emplace(symbol.value, thumb ? Mapped::Thumb : Mapped::Arm);
    }
}

void ElfImage::read_symbols()
{
    // Full symbol tables go first, whatever the section order, and dynamic ones are appended. A
    // symbol in both appears twice.
    for (const Elf64_Word type : {Elf64_Word{SHT_SYMTAB}, Elf64_Word{SHT_DYNSYM}})
        for (const Section &s : sections_)
            if (s.header.sh_type == type) {
                has_symtab_ = has_symtab_ || type == SHT_SYMTAB;
                std::vector<Symbol> table = symbol_table(s);
                symbols_.insert(symbols_.end(), table.begin(), table.end());
            }
}

// Entry i of a relocation section, its symbol looked up in table.
Relocation ElfImage::relocation(const Section &s, Elf_Data *data, std::size_t i,
                                const std::vector<Symbol> &table) const
{
    Relocation r;
    GElf_Xword info = 0;
    // Only RELA entries carry an addend; for REL it lies in the bytes being relocated, which are
    // not looked at here.
    if (s.header.sh_type == SHT_RELA) {
        GElf_Rela raw{};
        if (gelf_getrela(data, static_cast<int>(i), &raw) == nullptr)
            libelf_fault(s.name + " entry " + number(i));
        r.offset = raw.r_offset;
        r.addend = raw.r_addend;
        r.has_addend = true;
        info = raw.r_info;
    } else {
        GElf_Rel raw{};
        if (gelf_getrel(data, static_cast<int>(i), &raw) == nullptr)
            libelf_fault(s.name + " entry " + number(i));
        r.offset = raw.r_offset;
        info = raw.r_info;
    }
    // gelf gives every class's r_info in the 64-bit layout, a 32-bit one's fields moved there.
    std::uint64_t symbol = GELF_R_SYM(info);
    r.type = static_cast<unsigned>(GELF_R_TYPE(info));
    if (header_.e_machine == EM_MIPS && header_.e_ident[EI_CLASS] == ELFCLASS64) {
        const auto [mips_symbol, mips_type] = mips64_info(s, i);
        symbol = mips_symbol;
        r.type = mips_type;
    }
    // Index 0 stands for no symbol and passes even with an empty table, as for a section whose
    // sh_link is 0.
    if (symbol >= table.size() && symbol != 0)
        corrupt(s.name + " entry " + number(i) + ": symbol " + number(symbol) + " of " +
                number(table.size()));
    if (symbol != 0)
        r.symbol = table[static_cast<std::size_t>(symbol)];
    return r;
}

// MIPS64's r_info is no 64-bit number but a 32-bit symbol index in the file's byte order
// and then four bytes, r_ssym, r_type3, r_type2, r_type: read from the file itself, whatever
// libelf's version makes of it.
std::pair<std::uint64_t, unsigned> ElfImage::mips64_info(const Section &s, std::size_t i) const
{
    // REL entries take 16 bytes and RELA entries 24, with r_info at offset 8 in both: entry 2 of a
    // RELA section has it at 56.
    const std::size_t entry = s.header.sh_type == SHT_RELA ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
    const Bytes bytes = section_bytes(s);
    const std::size_t at = i * entry + offsetof(Elf64_Rel, r_info);
    if (bytes.size() < at + sizeof(Elf64_Xword))
        corrupt(s.name + " entry " + number(i) + ": past the end of the section");
    const Bytes info = bytes.subspan(at, sizeof(Elf64_Xword));
    std::uint64_t symbol = 0;
    // Byte order applies to the index alone; the four single bytes after it are placed alike in
    // either order.
    for (std::size_t b = 0; b < 4; ++b)
        symbol = symbol << 8U | info[big_endian() ? b : 3 - b];
    // r_type ends up lowest and r_ssym highest: the bytes 00 00 12 03 give 0x1203, so one number
    // holds all the types of the entry.
    const unsigned type = info[7] | static_cast<unsigned>(info[6]) << 8U |
                          static_cast<unsigned>(info[5]) << 16U | static_cast<unsigned>(info[4]) << 24U;
    return {symbol, type};
}

void ElfImage::read_relocations()
{
    for (const Section &s : sections_) {
        const bool rela = s.header.sh_type == SHT_RELA;
        // Relocations in sections that are not loaded, such as those a linker keeps in its output
        // on request, are not applied at run time.
        if ((!rela && s.header.sh_type != SHT_REL) || (s.header.sh_flags & SHF_ALLOC) == 0)
            continue;
        const std::uint64_t entry = gelf_fsize(elf_.get(), rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
        if (s.header.sh_entsize != entry)
            corrupt(s.name + ": entries of " + number(s.header.sh_entsize) + " bytes, expected " +
                    number(entry));
        // sections_ leaves out section 0, so an index equal to its size is still valid. With five
        // entries, a link of 5 means sections_[4].
        if (s.header.sh_link > sections_.size())
            corrupt(s.name + ": symbols in section " + number(s.header.sh_link));
        const std::vector<Symbol> table =
            s.header.sh_link == 0 ? std::vector<Symbol>{} : symbol_table(sections_[s.header.sh_link - 1]);
        Elf_Data *data = data_of(s);
        for (std::size_t i = 0; i < data->d_size / entry; ++i) {
            Relocation r = relocation(s, data, i, table);
            // Keyed by the relocated address; where two entries share one, the later replaces the
            // earlier.
            relocations_.insert_or_assign(r.offset, std::move(r));
        }
    }
}

void ElfImage::read_dynamic()
{
    for (const Section &s : sections_) {
        if (s.header.sh_type != SHT_DYNAMIC)
            continue;
        Elf_Data *data = data_of(s);
        const std::uint64_t entry = gelf_fsize(elf_.get(), ELF_T_DYN, 1, EV_CURRENT);
        for (std::uint64_t i = 0; i < data->d_size / entry; ++i) {
            GElf_Dyn d{};
            if (gelf_getdyn(data, static_cast<int>(i), &d) == nullptr)
                libelf_fault(s.name + " entry " + number(i));
            // DT_NULL ends the table; the section may hold spare entries after it.
            if (d.d_tag == DT_NULL)
                break;
            dynamic_.push_back(d);
            // For these tags d_val is an offset into the string table that sh_link names. The tag
            // is kept with the text, as the four differ in meaning.
            if (d.d_tag == DT_RPATH || d.d_tag == DT_RUNPATH || d.d_tag == DT_AUDIT || d.d_tag == DT_DEPAUDIT)
                search_and_audit_.emplace_back(d.d_tag,
                                               string_at(s.header.sh_link,
                                                         d.d_un.d_val, // NOLINT(*union-access): d_tag tells
                                                         "a library path's name"));
            if (d.d_tag == DT_NEEDED)
                needed_.push_back(string_at(s.header.sh_link,
                                            d.d_un.d_val, // NOLINT(*union-access): d_tag tells
                                            "a needed library's name"));
        }
    }
}

std::string ElfImage::interpreter() const
{
    for (const GElf_Phdr &p : segments_)
        if (p.p_type == PT_INTERP) {
            // Up to its terminating zero, which the file may lack.
            const Bytes text = Bytes(file_).subspan(p.p_offset, p.p_filesz);
            return {text.begin(), std::find(text.begin(), text.end(), 0)};
        }
    // Without a PT_INTERP segment, as in ordinary static executables, the result is empty.
    return {};
}

// Returns the first section of that name. The pointer leads into sections_, so it must not outlive
// the image.
const Section *ElfImage::section(std::string_view name) const
{
    for (const Section &s : sections_)
        if (s.name == name)
            return &s;
    return nullptr;
}

// Compares the distance from the section's start, which cannot wrap as start plus size could. An
// empty section holds no address.
const Section *ElfImage::section_at(std::uint64_t address) const
{
    // A .tbss is only the template of each thread's block: the sections laid out after it
    // (.init_array to .got in a MemorySanitizer build) hold the addresses it spans.
    for (const Section &s : sections_)
        if ((s.header.sh_flags & SHF_ALLOC) != 0 &&
            ((s.header.sh_flags & SHF_TLS) == 0 || s.header.sh_type != SHT_NOBITS) &&
            address >= s.header.sh_addr && address - s.header.sh_addr < s.header.sh_size)
            return &s;
    return nullptr;
}

Bytes ElfImage::section_bytes(const Section &s) const
{
    // The range of an SHT_NOBITS section was never tested against the file, so it must not reach
    // subspan.
    if (s.header.sh_type == SHT_NOBITS)
        return {};
    return Bytes(file_).subspan(s.header.sh_offset, s.header.sh_size);
}

Bytes ElfImage::loaded(std::uint64_t address) const
{
    // Limited to p_filesz: addresses in the zero-filled tail of a segment (.bss) give an empty
    // result.
    for (const GElf_Phdr &p : segments_)
        if (p.p_type == PT_LOAD && address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz) {
            // The result runs to the end of the segment's file bytes. With p_vaddr 0x401000,
            // p_offset 0x1000 and p_filesz 0x200, address 0x401010 gives 0x1f0 bytes from offset
            // 0x1010.
            const std::uint64_t at = address - p.p_vaddr;
            return Bytes(file_).subspan(p.p_offset + at, p.p_filesz - at);
        }
    return {};
}

std::optional<std::uint64_t> ElfImage::word_at(std::uint64_t address) const
{
    const Bytes bytes = loaded(address);
    const unsigned size = address_size();
    // A word cut off by the end of its segment's bytes counts as absent, even if another segment
    // goes on there.
    if (bytes.size() < size)
        return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
        const unsigned byte = big_endian() ? bytes[i] : bytes[size - 1 - i];
        value = value << 8U | byte;
    }
    return value;
}

const Relocation *ElfImage::relocation_at(std::uint64_t offset) const
{
    // Only the exact address an entry applies to is found, not one inside the word it relocates.
    const auto found = relocations_.find(offset);
    return found == relocations_.end() ? nullptr : &found->second;
}
