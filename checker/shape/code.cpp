#include "code.h"

#include <algorithm>
#include <utility>

namespace {

bool plt_section(const Section *s)
{
    return s != nullptr && (s->name.starts_with(".plt") || s->name == ".iplt");
}

// Leading underscores mark the implementation's names: the plain alias reads best.
std::size_t underscores(const std::string &name)
{
    return std::min(name.find_first_not_of('_'), name.size());
}

unsigned binding_rank(unsigned binding)
{
    switch (binding) {
    case STB_GLOBAL:
        return 0;
    case STB_WEAK:
        return 1;
    case STB_LOCAL:
        return 2;
    default:
        return 3;
    }
}

} // namespace

Code::Code(const ElfImage &elf) : elf_(elf), decoder_(elf), arch_(decoder_.arch())
{
    for (const Symbol &s : elf.symbols())
        if (s.defined && s.value != 0 && (s.type == STT_FUNC || s.type == STT_GNU_IFUNC))
            functions_.emplace(arch_.code_address(s.value), &s);
}

std::vector<std::string> Code::names_at(std::uint64_t address) const
{
    std::vector<const Symbol *> found;
    const auto [first, last] = functions_.equal_range(address);
    for (auto it = first; it != last; ++it)
        found.push_back(it->second);
    std::stable_sort(found.begin(), found.end(), [](const Symbol *a, const Symbol *b) {
        const auto rank = [](const Symbol *s) {
            return std::pair(underscores(s->name), binding_rank(s->binding));
        };
        return rank(a) < rank(b);
    });
    std::vector<std::string> names;
    for (const Symbol *s : found)
        if (std::find(names.begin(), names.end(), s->name) == names.end())
            names.push_back(s->name);
    return names;
}

// The address a GOT slot holds once relocated, where the file tells it.
std::optional<std::uint64_t> Code::slot_value(std::uint64_t slot) const
{
    if (const Relocation *r = elf_.relocation_at(slot)) {
        if (r->symbol)
            return r->symbol->defined && r->symbol->value != 0 ? std::optional(r->symbol->value)
                                                               : std::nullopt;
        if (r->has_addend)
            return static_cast<std::uint64_t>(r->addend);
    }
    const auto word = elf_.word_at(slot);
    return word && *word != 0 ? word : std::nullopt;
}

void Code::resolve_slot(CallSite &site, std::uint64_t slot) const
{
    site.slot = slot;
    const Relocation *r = elf_.relocation_at(slot);
    if (r != nullptr)
        site.relocation = arch_.relocation_name(r->type);
    if (r != nullptr && r->symbol)
        site.names.push_back(r->symbol->name);
    // A symbol the executable defines itself, a relative or IRELATIVE slot (the resolver's
    // address) or a static executable's prefilled GOT: code in the file, named by its symbols.
    if (const auto target = slot_value(slot)) {
        site.target = target;
        site.own = true;
        for (std::string &name : names_at(*target))
            if (std::find(site.names.begin(), site.names.end(), name) == site.names.end())
                site.names.push_back(std::move(name));
    }
}

void Code::resolve(CallSite &site, const BranchOperand &operand)
{
    if (operand.kind == BranchOperand::Kind::Immediate) {
        site.target = operand.value;
        const Section *section = elf_.section_at(operand.value);
        std::vector<std::string> names = names_at(operand.value);
        // Every linker puts its stubs in .plt, .plt.sec, .plt.got or .iplt.
        if (plt_section(section)) {
            site.via = CallVia::Plt;
            if (const auto slot = arch_.stub_slot(decoder_, operand.value)) {
                resolve_slot(site, *slot);
                site.target = operand.value;
            }
            if (site.names.empty())
                site.names = std::move(names); // mold's puts$plt, or another machine's stub's name
            return;
        }
        site.via = CallVia::Direct;
        site.names = std::move(names);
        site.own = true;
    } else if (operand.kind == BranchOperand::Kind::Memory && operand.known) {
        site.via = CallVia::Got;
        resolve_slot(site, operand.value);
    } else {
        site.via = CallVia::Indirect;
    }
}

std::optional<CallSite> Code::call_site(const cs_insn &insn, const CodeRange &body,
                                        const std::vector<CodeRange> &ranges)
{
    const auto inside = [&ranges](std::uint64_t address) {
        return std::any_of(ranges.begin(), ranges.end(), [address](const CodeRange &r) {
            return address >= r.address && address - r.address < std::max<std::uint64_t>(r.size, 1);
        });
    };
    const bool call = arch_.is_call(decoder_, insn);
    const bool jump = !call && decoder_.in_group(insn, CS_GRP_JUMP);
    if (!call && !jump)
        return std::nullopt;
    const BranchOperand o = arch_.branch_operand(decoder_, insn);
    const bool immediate = o.kind == BranchOperand::Kind::Immediate;
    if (jump && (immediate ? inside(o.value) : o.kind != BranchOperand::Kind::Memory || !o.known))
        return std::nullopt;
    if (call && immediate && o.value != body.address && inside(o.value))
        return std::nullopt;
    CallSite site;
    site.address = insn.address;
    site.jump = jump;
    site.conditional = jump && arch_.conditional(insn);
    resolve(site, o);
    return site;
}

std::vector<CallSite> Code::call_sites(const CodeRange &body, const std::vector<CodeRange> &parts,
                                       std::string &fault)
{
    std::vector<CodeRange> ranges{body};
    ranges.insert(ranges.end(), parts.begin(), parts.end());
    std::vector<CallSite> sites;
    for (const CodeRange &range : ranges) {
        const auto stopped = decoder_.decode(range.address, range.size, [&](const cs_insn &insn) {
            if (auto site = call_site(insn, body, ranges)) {
                site->function = range.name;
                sites.push_back(std::move(*site));
            }
            return true;
        });
        if (stopped && fault.empty())
            fault = elf_.loaded(*stopped).empty()
                        ? range.name + "'s bytes at " + hex(*stopped) + " are not in the file"
                        : "cannot decode " + range.name + "'s instruction at " + hex(*stopped);
    }
    return sites;
}

std::optional<std::uint64_t> Code::main_from_entry(std::string &why)
{
    const auto main = arch_.main_handed(decoder_, why);
    if (!main)
        return std::nullopt;
    const std::optional<std::uint64_t> address = main->kind == Handed::Kind::Address
                                                     ? std::optional(main->value)
                                                 : main->kind == Handed::Kind::Slot ? slot_value(main->value)
                                                                                    : std::nullopt;
    if (!address)
        why = "main was not found from the entry point at " + hex(elf_.header().e_entry) +
              ": no address handed to __libc_start_main";
    return address;
}

std::optional<std::int64_t> Code::constant_return(const CodeRange &body)
{
    return arch_.constant_return(decoder_, body);
}
