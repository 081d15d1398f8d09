/*
 * Collects the address ranges of functions from .eh_frame. frame_ranges walks the entries from
 * start to end with one Reader, whose position and bounds checks all the parsing shares. Each CIE
 * is read for the encoding of code pointers and remembered by its offset; each frame description
 * finds that CIE by a backward distance and reads its range in that encoding. A CIE must therefore
 * come before the descriptions that use it. Damage found on the way is thrown as BadFile, and
 * frame_holding searches the collected ranges.
 */
#include "eh_frame.h"

#include <map>
#include <string>

namespace {

// DWARF's pointer encodings (DW_EH_PE_*): the low nibble the format, the high bits how
// the value applies.
constexpr unsigned pe_omit = 0xff;
constexpr unsigned pe_absptr = 0x00;
constexpr unsigned pe_uleb128 = 0x01;
constexpr unsigned pe_udata2 = 0x02;
constexpr unsigned pe_udata4 = 0x03;
constexpr unsigned pe_udata8 = 0x04;
constexpr unsigned pe_sleb128 = 0x09;
constexpr unsigned pe_sdata2 = 0x0a;
constexpr unsigned pe_sdata4 = 0x0b;
constexpr unsigned pe_sdata8 = 0x0c;
// The bits combine: 0x1b is pe_pcrel with pe_sdata4, a signed four-byte distance from the field
// itself.
constexpr unsigned pe_pcrel = 0x10;
constexpr unsigned pe_indirect = 0x80;

[[noreturn]] void corrupt(const std::string &what)
{
    throw BadFile("corrupt ELF file: .eh_frame: " + what);
}

// Reads .eh_frame's bytes in the file's byte order, every read inside the section.
class Reader {
  public:
    Reader(Bytes bytes, std::uint64_t address, bool big_endian, unsigned address_size)
        : bytes_(bytes), address_(address), big_endian_(big_endian), address_size_(address_size)
    {
    }

    [[nodiscard]] std::size_t at() const
    {
        return at_;
    }
    // to may equal the size, for an entry that ends with the section. at_ never passes the size,
    // which keeps the subtraction in unsigned_of from wrapping.
    void seek(std::size_t to)
    {
        if (to > bytes_.size())
            corrupt("an entry runs past the section's end");
        at_ = to;
    }
    [[nodiscard]] bool done() const
    {
        return at_ >= bytes_.size();
    }

    // Takes the most significant byte first in either order: the little-endian bytes 34 12 are
    // read as 0x12, then 0x34, giving 0x1234. size may be at most 8.
    std::uint64_t unsigned_of(unsigned size)
    {
        if (bytes_.size() - at_ < size)
            corrupt("an entry runs past the section's end");
        std::uint64_t value = 0;
        for (unsigned i = 0; i < size; ++i) {
            const unsigned byte = big_endian_ ? bytes_[at_ + i] : bytes_[at_ + size - 1 - i];
            value = value << 8U | byte;
        }
        at_ += size;
        return value;
    }
    std::int64_t signed_of(unsigned size)
    {
        const std::uint64_t value = unsigned_of(size);
        const unsigned bits = size * 8;
        // Copies the sign bit upwards: 0xfffe in two bytes becomes -2. Eight bytes need no
        // extension, and shifting by 64 would be undefined.
        if (bits < 64 && (value >> (bits - 1) & 1U) != 0)
            return static_cast<std::int64_t>(value | ~std::uint64_t{0} << bits);
        return static_cast<std::int64_t>(value);
    }
    // Seven bits per byte, lowest first: 0x90 0x02 is 0x10 | 2 << 7, or 272. Bits from 64 up are
    // dropped, but their bytes are still consumed so that the next field starts in the right
    // place.
    std::uint64_t uleb()
    {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint64_t byte = unsigned_of(1);
            if (shift < 64)
                value |= (byte & 0x7fU) << shift;
            if ((byte & 0x80U) == 0)
                return value;
        }
    }
    std::int64_t sleb()
    {
        std::uint64_t value = 0;
        unsigned shift = 0;
        std::uint64_t byte = 0;
        do {
            byte = unsigned_of(1);
            if (shift < 64)
                value |= (byte & 0x7fU) << shift;
            shift += 7;
        } while ((byte & 0x80U) != 0);
        // Bit 0x40 of the last byte is the sign, and shift already stands past that byte: 0x78
        // alone gives 120 with shift 7 and, once extended, -8.
        if (shift < 64 && (byte & 0x40U) != 0)
            value |= ~std::uint64_t{0} << shift;
        return static_cast<std::int64_t>(value);
    }
    std::string text()
    {
        std::string s;
        for (;;) {
            const auto c = static_cast<char>(unsigned_of(1));
            if (c == '\0')
                return s;
            s += c;
        }
    }

    // A pointer in encoding; pc-relative ones are taken from the field's own address.
    std::uint64_t pointer(unsigned encoding)
    {
        // Taken before the read below moves at_. With the section at 0x2000, a pc-relative field
        // at offset 0x20 holding -0x1000 points to 0x1020.
        const std::uint64_t field = address_ + at_;
        std::uint64_t value = 0;
        switch (encoding & 0x0fU) {
        case pe_absptr:
            value = unsigned_of(address_size_);
            break;
        case pe_uleb128:
            value = uleb();
            break;
        case pe_udata2:
            value = unsigned_of(2);
            break;
        case pe_udata4:
            value = unsigned_of(4);
            break;
        case pe_udata8:
            value = unsigned_of(8);
            break;
        case pe_sleb128:
            value = static_cast<std::uint64_t>(sleb());
            break;
        case pe_sdata2:
            value = static_cast<std::uint64_t>(signed_of(2));
            break;
        case pe_sdata4:
            value = static_cast<std::uint64_t>(signed_of(4));
            break;
        case pe_sdata8:
            value = static_cast<std::uint64_t>(signed_of(8));
            break;
        default:
            corrupt("pointer encoding " + std::to_string(encoding));
        }
        switch (encoding & 0x70U) {
        case 0:
            break;
        case pe_pcrel:
            value += field;
            break;
        default: // text-, data-, function-relative and aligned pointers: no linker writes them here
            corrupt("pointer encoding " + std::to_string(encoding));
        }
        // 32-bit addresses wrap at 2^32: field 0x2000 plus an unsigned 0xfffff000 must give
        // 0x1000.
        if (address_size_ == 4)
            value &= 0xffffffffU;
        return value;
    }

  private:
    Bytes bytes_;
    std::uint64_t address_;
    bool big_endian_;
    unsigned address_size_;
    std::size_t at_ = 0;
};

// The encoding of the FDEs' code pointers from a CIE's augmentation ("zR", "zPLR", ...).
unsigned fde_encoding(Reader &r, unsigned address_size)
{
    const std::uint64_t version = r.unsigned_of(1);
    const std::string augmentation = r.text();
    if (augmentation.find("eh") != std::string::npos)
        (void)r.unsigned_of(address_size);
    (void)r.uleb(); // code alignment
    (void)r.sleb(); // data alignment
    if (version == 1)
        (void)r.unsigned_of(1); // return address register
    else
        (void)r.uleb();
    if (augmentation.empty() || augmentation[0] != 'z')
        return pe_absptr;
    (void)r.uleb(); // the augmentation data's length
    // The data lies in the order of the letters, so in "zPLR" what P and L own has to be read to
    // reach R's byte.
    for (const char c : augmentation.substr(1)) {
        switch (c) {
        case 'R':
            return static_cast<unsigned>(r.unsigned_of(1));
        case 'L':
            (void)r.unsigned_of(1);
            break;
        case 'P': {
            const auto encoding = static_cast<unsigned>(r.unsigned_of(1));
            (void)r.pointer(encoding & ~pe_indirect);
            break;
        }
        case 'S':
        case 'B':
        case 'G':
            break;
        default: // no R before an augmentation nobody defines: the default
            return pe_absptr;
        }
    }
    return pe_absptr;
}

} // namespace

std::vector<FrameRange> frame_ranges(const ElfImage &elf)
{
    std::vector<FrameRange> ranges;
    const Section *section = elf.section(".eh_frame");
    if (section == nullptr)
        return ranges;
    Reader r(elf.section_bytes(*section), section->header.sh_addr, elf.big_endian(), elf.address_size());
    std::map<std::size_t, unsigned> encodings; // by CIE offset
    while (!r.done()) {
        const std::size_t start = r.at();
        std::uint64_t length = r.unsigned_of(4);
        if (length == 0)
            break; // the terminator
        // This marker announces an eight-byte length. The id after it is still four bytes here.
        if (length == 0xffffffffU)
            length = r.unsigned_of(8);
        const std::size_t body = r.at();
        // Checked first so that body + length cannot wrap and then pass the seek.
        if (length > static_cast<std::uint64_t>(SIZE_MAX) - body)
            corrupt("an entry runs past the section's end");
        const std::size_t end = body + static_cast<std::size_t>(length);
        r.seek(end); // checks the bound
        r.seek(body);
        const std::uint64_t id = r.unsigned_of(4);
        if (id == 0) {
            encodings[start] = fde_encoding(r, elf.address_size());
        } else {
            // id counts back from its own field to the CIE's start: with body at 0x1c and id 0x1c,
            // the CIE is at offset 0.
            if (id > body)
                corrupt("a frame description's CIE lies before the section");
            const auto cie = encodings.find(body - static_cast<std::size_t>(id));
            if (cie == encodings.end())
                corrupt("a frame description without its CIE at offset " + std::to_string(start));
            if (cie->second != pe_omit) {
                const std::uint64_t begin = r.pointer(cie->second);
                // The size is a plain length, so only the format nibble applies; keeping pe_pcrel
                // would add the field's address to it.
                const std::uint64_t size = r.pointer(cie->second & 0x0fU);
                if (size != 0)
                    ranges.push_back({begin, begin + size});
            }
        }
        // Steps over whatever was not read, such as unwind instructions and padding, so the next
        // entry starts at the right offset.
        r.seek(end);
    }
    return ranges;
}

std::optional<FrameRange> frame_holding(const std::vector<FrameRange> &ranges, std::uint64_t address)
{
    for (const FrameRange &range : ranges)
        if (address >= range.begin && address < range.end)
            return range;
    return std::nullopt;
}
