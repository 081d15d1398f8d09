/*
 * Walks the machine code of an ELF image one instruction at a time and hands each to a visitor,
 * which may start further walks itself. The constructor settles on one of two ways: the unit's own
 * decoder, or a Capstone handle with instruction details on. Capstone walks share that handle, so
 * each takes an instruction slot of its own and restores the mode as it ends. The image's mapping
 * tells such a walk which stretches to pass over. Queries about an instruction follow the same
 * choice.
 */
#include "decoder.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <map>
#include <new>
#include <span>
#include <string>

void Decoder::Close::operator()(csh *handle) const
{
    (void)cs_close(handle);
}

void Decoder::Free::operator()(cs_insn *insn) const
{
    cs_free(insn, 1);
}

namespace {

[[noreturn]] void no_decoder(const std::string &machine)
{
    throw Unsupported("decoding " + machine + " code is not supported (Capstone " +
                      std::to_string(CS_API_MAJOR) + " has no decoder for it)");
}

} // namespace

const Arch &Decoder::unit(const ElfImage &elf)
{
    const Arch *arch = arch_of(elf.header().e_machine);
    if (arch == nullptr)
        no_decoder(machine_name(elf.header().e_machine));
    return *arch;
}

Decoder::Decoder(const ElfImage &elf) : elf_(elf), arch_(unit(elf)), own_(arch_.own_decoder())
{
    const std::string machine = arch_.name();
    // handle_ stays 0 and open_ empty on this path, so the other methods must test own_ before
    // they use the handle.
    if (own_ != nullptr)
        return;
    const auto decoding = arch_.decoding(elf.address_size() * 8);
    if (!decoding || !cs_support(decoding->arch))
        no_decoder(machine);
    unsigned mode = decoding->mode;
    if (elf.big_endian())
        mode |= static_cast<unsigned>(CS_MODE_BIG_ENDIAN);
    const cs_err opened = cs_open(decoding->arch, static_cast<cs_mode>(mode), &handle_);
    if (opened == CS_ERR_MEM)
        throw std::bad_alloc();
    if (opened != CS_ERR_OK)
        throw Unsupported("decoding " + machine + " code is not supported: " + cs_strerror(opened));
    // open_ points at the member handle_, so the handle is closed only if cs_open succeeded, also
    // when the check below throws. Members are destroyed in reverse order: insns_ is freed first,
    // then open_ closes, while handle_ still exists.
    open_.reset(&handle_);
    mode_ = mode;
    if (cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON) != CS_ERR_OK)
        throw Unsupported("Capstone gives no instruction details for " + machine);
}

void Decoder::set_mode(unsigned mode)
{
    if (mode != mode_)
        (void)cs_option(handle_, CS_OPT_MODE, mode);
    mode_ = mode;
}

// Slots are reused by depth: the first walk takes insns_[0], one begun inside its visit insns_[1].
// Each slot is a separate allocation, so growing the vector leaves the references held by outer
// walks valid. depth_ rises only in the body, so a failed allocation leaves it as it was.
Decoder::Nested::Nested(Decoder &decoder)
    : decoder_(decoder), mode_(decoder.mode_), insn_([&decoder]() -> cs_insn & {
          if (decoder.depth_ == decoder.insns_.size()) {
              decoder.insns_.emplace_back(cs_malloc(decoder.handle_));
              if (!decoder.insns_.back()) {
                  decoder.insns_.pop_back();
                  throw std::bad_alloc();
              }
          }
          return *decoder.insns_[decoder.depth_];
      }())
{
    ++decoder_.depth_;
}

Decoder::Nested::~Nested()
{
    --decoder_.depth_;
    decoder_.set_mode(mode_);
}

Decoder::~Decoder() = default;

bool Decoder::in_group(const cs_insn &insn, cs_group_type group) const
{
    if (own_ != nullptr) {
        const std::span<const std::uint8_t> groups(insn.detail->groups, insn.detail->groups_count);
        return std::find(groups.begin(), groups.end(), group) != groups.end();
    }
    return cs_insn_group(handle_, &insn, group);
}

std::optional<unsigned> Decoder::register_named(std::string_view name) const
{
    if (own_ != nullptr)
        return std::nullopt;                 // the unit's own decoder names no registers for Capstone
    constexpr unsigned most_registers = 512; // more than any machine Capstone 4 numbers
    // Numbering starts at 1, as 0 is Capstone's invalid register.
    for (unsigned reg = 1; reg < most_registers; ++reg)
        if (const char *text = cs_reg_name(handle_, reg); text != nullptr && name == text)
            return reg;
    return std::nullopt;
}

std::vector<unsigned> Decoder::written(const cs_insn &insn) const
{
    if (own_ != nullptr)
        return {}; // the unit tells its writes itself
    cs_regs read{};
    cs_regs write{};
    std::uint8_t read_count = 0;
    std::uint8_t write_count = 0;
    if (cs_regs_access(handle_, &insn, read, &read_count, write, &write_count) != CS_ERR_OK)
        return {};
    const std::span<const std::uint16_t> registers(write, write_count);
    return {registers.begin(), registers.end()};
}

namespace {

// Where the mapped stretch after the one holding address starts; UINT64_MAX where none does.
std::uint64_t next_stretch(const std::map<std::uint64_t, Mapped> &mapping, std::uint64_t address)
{
    const auto next = mapping.upper_bound(address);
    return next == mapping.end() ? UINT64_MAX : next->first;
}

bool data_at(const std::map<std::uint64_t, Mapped> &mapping, std::uint64_t address)
{
    // The last mark at or before address decides; with no mark that early the address counts as
    // code. With Arm at 0x100 and Data at 0x120, 0x11c is code and 0x120 data.
    const auto next = mapping.upper_bound(address);
    return next != mapping.begin() && std::prev(next)->second == Mapped::Data;
}

} // namespace

void Decoder::mode_for(std::uint64_t address)
{
    if (const auto mode = arch_.mode_at(elf_, address)) {
        // The unit's mode replaces the whole mode word, so the byte order has to be added again.
        const unsigned endian = elf_.big_endian() ? static_cast<unsigned>(CS_MODE_BIG_ENDIAN) : 0U;
        set_mode(*mode | endian);
    }
}

std::optional<std::uint64_t> Decoder::decode(std::uint64_t address, std::uint64_t size,
                                             const std::function<bool(const cs_insn &)> &visit)
{
    if (own_ != nullptr)
        return decode_own(address, size, visit);
    const Nested nested(*this);
    mode_for(address);
    address = arch_.code_address(address);
    Bytes bytes = elf_.loaded(address);
    // Noted before the cut to size: with 0x40 bytes asked for and 0x30 loaded, the walk ends after
    // 0x30 and returns the address just past them.
    const bool short_of_file = bytes.size() < size;
    bytes = bytes.first(std::min<std::uint64_t>(bytes.size(), size));
    const std::uint8_t *code = bytes.data();
    std::size_t left = bytes.size();
    std::uint64_t at = address;
    // Data the linker marks amid code (ARM's literal pools) is no instruction: it is
    // skipped, and the mode is taken again where code resumes.
    const std::map<std::uint64_t, Mapped> &mapping = elf_.mapping();
    std::uint64_t stretch_end = next_stretch(mapping, at);
    bool in_data = data_at(mapping, at);
    while (left > 0) {
        if (at >= stretch_end || in_data) {
            // Several data stretches may follow one another. next_stretch gives UINT64_MAX after
            // the last mark, so the range test ends the loop there.
            while (data_at(mapping, at) && next_stretch(mapping, at) - address < bytes.size())
                at = next_stretch(mapping, at);
            if (data_at(mapping, at))
                return std::nullopt;
            // Only at was moved, so Capstone's cursor is worked out afresh: from 0x1000 with 0x40
            // bytes and code resuming at 0x1018, done is 0x18 and left 0x28.
            const auto done = static_cast<std::size_t>(at - address);
            code = bytes.subspan(done).data();
            left = bytes.size() - done;
            stretch_end = next_stretch(mapping, at);
            in_data = false;
            mode_for(at);
        }
        // A successful call moves code, left and at past the instruction; a failed one leaves at
        // on the bytes it could not decode.
        if (!cs_disasm_iter(handle_, &code, &left, &at, &nested.insn()))
            return arch_.code_ends(bytes.last(left)) ? std::nullopt : std::optional(at);
        if (!visit(nested.insn()))
            return std::nullopt;
    }
    if (short_of_file)
        return at;
    return std::nullopt;
}

std::optional<std::uint64_t> Decoder::decode_own(std::uint64_t address, std::uint64_t size,
                                                 const std::function<bool(const cs_insn &)> &visit)
{
    Bytes bytes = elf_.loaded(address);
    const bool short_of_file = bytes.size() < size;
    bytes = bytes.first(std::min<std::uint64_t>(bytes.size(), size));
    std::uint64_t at = address;
    // This walk's own instruction: a visit may decode elsewhere meanwhile (a PLT stub).
    cs_detail detail{};
    cs_insn insn{};
    insn.detail = &detail;
    const unsigned elf_class = elf_.address_size() * 8;
    // own_ must set insn.size to at least 1 and at most left.size(): the loop steps by it, and
    // with 0 it would never end.
    for (Bytes left = bytes; !left.empty(); left = left.subspan(insn.size)) {
        if (!own_(left, at, elf_class, insn))
            return at;
        if (!visit(insn))
            return std::nullopt;
        at += insn.size;
    }
    return short_of_file ? std::optional(at) : std::nullopt;
}
