#include "code.h"

#include <algorithm>
#include <utility>

namespace {

bool plt_section(const Section *s)
{
    return s != nullptr && (s->name.starts_with(".plt") || s->name == ".iplt");
}

// .got, .got.plt: slots the loader fills (or a static executable's linker did), which the
// shape's own code does not write; ppc64's .plt is such slots, no code.
bool got_section(const Section *s)
{
    return s != nullptr &&
           (s->name.starts_with(".got") || (s->name == ".plt" && s->header.sh_type == SHT_NOBITS));
}

bool inside_ranges(const std::vector<CodeRange> &ranges, std::uint64_t address)
{
    return std::any_of(ranges.begin(), ranges.end(), [address](const CodeRange &r) {
        return address >= r.address && address - r.address < std::max<std::uint64_t>(r.size, 1);
    });
}

// What the registers known before insn tell of its operand where the instruction alone does not.
void from_registers(BranchOperand &o, const KnownRegisters &known)
{
    const auto found = known.find(o.reg);
    if (o.reg == 0 || found == known.end())
        return;
    const Known &value = found->second;
    if (o.kind == BranchOperand::Kind::Register) {
        if (value.kind == Known::Kind::Slot && o.disp != 0)
            return; // past a word read from a slot: nothing the file tells
        o.kind =
            value.kind == Known::Kind::Address ? BranchOperand::Kind::Immediate : BranchOperand::Kind::Memory;
        o.known = value.kind == Known::Kind::Slot;
        o.value = value.value + static_cast<std::uint64_t>(o.disp);
    } else if (o.kind == BranchOperand::Kind::Memory && !o.known && value.kind == Known::Kind::Address) {
        o.known = true;
        o.value = value.value + static_cast<std::uint64_t>(o.disp);
    }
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

std::string added_by(std::string_view name)
{
    if (name == "__stack_chk_fail" || name == "__stack_chk_fail_local")
        return "added by the stack protector";
    if (name.starts_with("__") && name.ends_with("_chk"))
        return "added by fortification";
    if (name == "getc" || name == "_IO_getc")
        return "glibc's inline getchar";
    // A call through an interceptor is the program's own call of that routine, but for
    // the instrumentation's own memset and memcpy (clearing and copying shadow and stack).
    if (const auto routine = intercepted(name))
        return *routine == "memset" || *routine == "memcpy" || *routine == "memmove"
                   ? "added by the sanitizer"
                   : "";
    for (const std::string_view prefix :
         {"__asan_", "__ubsan_", "__msan_", "__tsan_", "__lsan_", "__hwasan_", "__sanitizer_", "__sancov"})
        if (name.starts_with(prefix))
            return "added by the sanitizer";
    if (name == "__cyg_profile_func_enter" || name == "__cyg_profile_func_exit")
        return "added by -finstrument-functions";
    if (name == "mcount" || name == "_mcount" || name == "__fentry__")
        return "added by profiling";
    if (name.starts_with("__riscv_save_") || name.starts_with("__riscv_restore_"))
        return "added by -msave-restore"; // libgcc's outlined prologues and epilogues
    if (name == "__x86_return_thunk")
        return "added by -mfunction-return";
    if (name.starts_with("__x86.get_pc_thunk."))
        return "added by position-independent code";
    if (name.starts_with("__x86_indirect_thunk") || name.starts_with("__x86_indirect_call_thunk"))
        return "added by retpolines";
    return "";
}

std::optional<std::string_view> intercepted(std::string_view name)
{
    for (const std::string_view prefix : {"__interceptor_trampoline_", "___interceptor_", "__interceptor_"})
        if (name.starts_with(prefix))
            return name.substr(prefix.size());
    return std::nullopt;
}

bool toolchain_helper(const CallSite &site)
{
    return std::any_of(site.names.begin(), site.names.end(),
                       [](const std::string &name) { return !added_by(name).empty() || intercepted(name); });
}

Code::Code(const ElfImage &elf) : elf_(elf), decoder_(elf), arch_(decoder_.arch())
{
    for (const Symbol &s : elf.symbols())
        if (s.defined && s.value != 0 && (s.type == STT_FUNC || s.type == STT_GNU_IFUNC)) {
            functions_.emplace(arch_.code_address(s.value), &s);
            if (const std::uint64_t local = arch_.local_entry(s); local != 0)
                local_entries_.emplace(arch_.code_address(s.value) + local, arch_.code_address(s.value));
        }
}

std::vector<const Symbol *> Code::functions_at(std::uint64_t address) const
{
    std::vector<const Symbol *> found;
    const auto [first, last] = functions_.equal_range(arch_.code_address(address));
    for (auto it = first; it != last; ++it)
        found.push_back(it->second);
    return found;
}

std::vector<std::string> Code::names_at(std::uint64_t address) const
{
    std::vector<const Symbol *> found;
    const auto [first, last] = functions_.equal_range(arch_.code_address(address));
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
    } else if (const Symbol *s = arch_.got_symbol(elf_, slot)) {
        return s->defined && s->value != 0 ? std::optional(s->value) : std::nullopt;
    }
    const auto word = elf_.word_at(slot);
    return word && *word != 0 ? std::optional(arch_.code_address(*word)) : std::nullopt; // ARM: no Thumb bit
}

void Code::resolve_slot(CallSite &site, std::uint64_t slot) const
{
    site.slot = slot;
    const Relocation *r = elf_.relocation_at(slot);
    if (r != nullptr)
        site.relocation = arch_.relocation_name(r->type);
    if (r != nullptr && r->symbol)
        site.names.push_back(r->symbol->name);
    else if (const Symbol *s = r == nullptr ? arch_.got_symbol(elf_, slot) : nullptr)
        site.names.push_back(s->name);
    // A symbol the executable defines itself, a relative or IRELATIVE slot (the resolver's
    // address) or a static executable's prefilled GOT: code in the file, named by its symbols.
    if (const auto target = slot_value(slot)) {
        site.target = target;
        site.routine = target;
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
        // Every linker puts its stubs in .plt, .plt.sec, .plt.got or .iplt; ppc64's in .text too.
        const auto text_stub = arch_.text_stubs() && names.empty() && !plt_section(section)
                                   ? arch_.stub_slot(decoder_, operand.value)
                                   : std::nullopt;
        if (plt_section(section) || text_stub) {
            site.via = CallVia::Plt;
            if (const auto slot = text_stub ? text_stub : arch_.stub_slot(decoder_, operand.value)) {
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
        site.routine = operand.value;
    } else if (operand.kind == BranchOperand::Kind::Memory && operand.known &&
               got_section(elf_.section_at(operand.value))) {
        site.via = CallVia::Got;
        resolve_slot(site, operand.value);
    } else {
        site.via = CallVia::Indirect;
    }
}

std::optional<CallSite> Code::call_site(const cs_insn &insn, const CodeRange &body,
                                        const std::vector<CodeRange> &ranges, const KnownRegisters &known)
{
    const bool call = arch_.is_call(decoder_, insn);
    const bool jump = !call && arch_.is_jump(decoder_, insn);
    CallSite site;
    site.address = insn.address;
    site.code = std::string(insn.mnemonic) + (insn.op_str[0] != '\0' ? " " : "") + insn.op_str;
    if (arch_.system_call(insn)) { // i386's call *%gs:0x10 too
        site.via = CallVia::System;
        return site;
    }
    if (!call && !jump)
        return std::nullopt;
    BranchOperand o = arch_.branch_operand(decoder_, insn);
    if (call && o.kind == BranchOperand::Kind::Immediate && arch_.pc_thunk(decoder_, o.value))
        return std::nullopt;
    if (thunked(o) && jump)
        return std::nullopt; // a return through the return thunk
    from_registers(o, known);
    const bool immediate = o.kind == BranchOperand::Kind::Immediate;
    // A call of a function's local entry point is one of the function.
    if (const auto local = local_entries_.find(o.value);
        immediate && local != local_entries_.end() && (call || !inside_ranges(ranges, o.value)))
        o.value = local->second;
    if (jump && immediate && inside_ranges(ranges, o.value))
        return std::nullopt;
    // A machine whose unit does not tell its indirect jumps: they are taken for switch dispatch.
    if (jump && !immediate && !arch_.indirect_jump(decoder_, insn) &&
        (o.kind != BranchOperand::Kind::Memory || !o.known))
        return std::nullopt;
    if (call && immediate && o.value != body.address && inside_ranges(ranges, o.value))
        return std::nullopt;
    site.jump = jump;
    site.conditional = jump && arch_.conditional(insn);
    resolve(site, o);
    return site;
}

// Retpolines: a call or jump of __x86_indirect_thunk_REG is one through REG, and a jump to
// __x86_return_thunk (true) a return.
bool Code::thunked(BranchOperand &o) const
{
    if (o.kind != BranchOperand::Kind::Immediate)
        return false;
    constexpr std::string_view indirect = "__x86_indirect_thunk_";
    for (const std::string &name : names_at(o.value)) {
        if (name == "__x86_return_thunk")
            return true;
        if (name.starts_with(indirect))
            if (const auto reg = decoder_.register_named(std::string_view(name).substr(indirect.size()))) {
                o = {};
                o.kind = BranchOperand::Kind::Register;
                o.reg = *reg;
                return false;
            }
    }
    return false;
}

std::vector<std::uint64_t> Code::block_starts(const std::vector<CodeRange> &ranges)
{
    std::vector<std::uint64_t> starts;
    for (const CodeRange &range : ranges) {
        starts.push_back(range.address);
        (void)decoder_.decode(range.address, range.size, [&](const cs_insn &insn) {
            if (arch_.is_jump(decoder_, insn)) {
                const BranchOperand o = arch_.branch_operand(decoder_, insn);
                if (o.kind == BranchOperand::Kind::Immediate && inside_ranges(ranges, o.value))
                    starts.push_back(o.value);
                starts.push_back(insn.address + insn.size);
            }
            return true;
        });
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

namespace {

// Into a block's entry, what one more path into it tells: what every path agrees on.
bool enter(std::map<std::uint64_t, KnownRegisters> &entering, std::uint64_t block,
           const KnownRegisters &known)
{
    const auto [at, first] = entering.try_emplace(block, known);
    if (first)
        return true;
    const std::size_t before = at->second.size();
    std::erase_if(at->second, [&known](const auto &entry) {
        const auto other = known.find(entry.first);
        return other == known.end() || other->second.kind != entry.second.kind ||
               other->second.value != entry.second.value;
    });
    return at->second.size() != before;
}

// At the start of a block: what the path falling into it tells joins what the others do,
// and what all of them agree on is what the block starts with.
bool arrive(std::map<std::uint64_t, KnownRegisters> &entering, std::uint64_t block,
            std::optional<KnownRegisters> &now)
{
    const bool changed = now && enter(entering, block, *now);
    const auto in = entering.find(block);
    now = in != entering.end() ? std::optional(in->second) : std::nullopt;
    return changed;
}

} // namespace

bool Code::carry(const cs_insn &insn, const std::vector<CodeRange> &ranges, Entering &entering,
                 std::optional<KnownRegisters> &now)
{
    bool changed = false;
    std::optional<unsigned> pc;
    if (arch_.is_call(decoder_, insn))
        if (const BranchOperand o = arch_.branch_operand(decoder_, insn);
            o.kind == BranchOperand::Kind::Immediate)
            pc = arch_.pc_thunk(decoder_, o.value);
    arch_.track(decoder_, insn, *now);
    if (pc)
        (*now)[*pc] = Known{Known::Kind::Address, insn.address + insn.size};
    if (arch_.is_return(decoder_, insn)) {
        now.reset();
    } else if (arch_.is_jump(decoder_, insn)) {
        const BranchOperand o = arch_.branch_operand(decoder_, insn);
        if (o.kind == BranchOperand::Kind::Immediate && inside_ranges(ranges, o.value))
            changed = enter(entering, o.value, *now);
        if (!arch_.conditional(insn))
            now.reset();
    }
    return changed;
}

std::uint64_t Code::data_skipped(const cs_insn &first, const CodeRange &range) const
{
    constexpr std::uint64_t most_data = 16;
    if (!arch_.is_jump(decoder_, first) || arch_.conditional(first))
        return range.address;
    const BranchOperand o = arch_.branch_operand(decoder_, first);
    const bool over = o.kind == BranchOperand::Kind::Immediate && o.value > first.address + first.size &&
                      o.value - range.address <= most_data && o.value - range.address < range.size;
    return over ? o.value : range.address;
}

std::string Code::stop_fault(const CodeRange &range, std::uint64_t stopped) const
{
    return elf_.loaded(stopped).empty() ? range.name + "'s bytes at " + hex(stopped) + " are not in the file"
                                        : "cannot decode " + range.name + "'s instruction at " + hex(stopped);
}

bool Code::walk(const CodeRange &body, const std::vector<CodeRange> &ranges,
                const std::vector<std::uint64_t> &starts, Entering &entering, std::vector<CallSite> *sites,
                std::string *fault)
{
    bool changed = false;
    for (const CodeRange &range : ranges) {
        // nullopt: no path the walk has seen reaches here yet.
        std::optional<KnownRegisters> now = KnownRegisters{};
        // -fsanitize=function puts data after a first jmp over it: no instruction of the function.
        std::uint64_t code_from = range.address;
        const auto stopped = decoder_.decode(range.address, range.size, [&](const cs_insn &insn) {
            if (insn.address == range.address)
                code_from = data_skipped(insn, range);
            if (insn.address < code_from)
                return true;
            if (std::binary_search(starts.begin(), starts.end(), insn.address))
                changed = arrive(entering, insn.address, now) || changed;
            std::optional<CallSite> site = sites != nullptr
                                               ? call_site(insn, body, ranges, now.value_or(KnownRegisters{}))
                                               : std::nullopt;
            if (site) {
                site->function = range.name;
                sites->push_back(std::move(*site));
            }
            if (now)
                changed = carry(insn, ranges, entering, now) || changed;
            return true;
        });
        if (stopped && fault != nullptr && fault->empty())
            *fault = stop_fault(range, *stopped);
    }
    return changed;
}

std::vector<CallSite> Code::call_sites(const CodeRange &entered, const std::vector<CodeRange> &parts,
                                       std::string &fault)
{
    // The code's own addresses: ARM's entry point has the Thumb bit set.
    CodeRange body = entered;
    body.address = arch_.code_address(body.address);
    std::vector<CodeRange> ranges{body};
    ranges.insert(ranges.end(), parts.begin(), parts.end());
    // What a register holds on every path to an instruction, from the function's entry
    // with nothing known: clang keeps getc@GOTPCREL in %rbx across a loop. Each walk only
    // forgets, so a few walks settle it.
    const std::vector<std::uint64_t> starts = block_starts(ranges);
    Entering entering;
    constexpr int most_walks = 16;
    for (int n = 0; n < most_walks && walk(body, ranges, starts, entering, nullptr, nullptr); ++n) {
    }
    std::vector<CallSite> sites;
    (void)walk(body, ranges, starts, entering, &sites, &fault);
    return sites;
}

std::optional<std::uint64_t> Code::main_from_entry(std::string &why)
{
    auto main = arch_.main_handed(decoder_, why);
    if (!main)
        return std::nullopt;
    // A static executable's start code may hand glibc's __wrap_main (a label, no function),
    // a branch to main.
    const bool wrapped = main->kind == Handed::Kind::Address &&
                         std::any_of(elf_.symbols().begin(), elf_.symbols().end(), [&main](const Symbol &s) {
                             return s.defined && s.value == main->value && s.name == "__wrap_main";
                         });
    if (wrapped)
        if (const auto to = run_to_branch(arch_, decoder_, main->value, {}, 4);
            to && !to->call && !to->conditional) {
            if (to->operand.kind == BranchOperand::Kind::Immediate)
                main = Handed{Handed::Kind::Address, to->operand.value};
            else if (to->operand.kind == BranchOperand::Kind::Memory && to->operand.known)
                main = Handed{Handed::Kind::Slot, to->operand.value};
        }
    const std::optional<std::uint64_t> address = main->kind == Handed::Kind::Address
                                                     ? std::optional(main->value)
                                                 : main->kind == Handed::Kind::Slot ? slot_value(main->value)
                                                                                    : std::nullopt;
    if (!address)
        why = "main was not found from the entry point at " + hex(elf_.header().e_entry) +
              ": no address handed to __libc_start_main";
    return address;
}

std::optional<std::string> Code::foreign(const CodeRange &range)
{
    std::optional<std::string> odd;
    (void)decoder_.decode(range.address, range.size, [&](const cs_insn &insn) {
        if (arch_.glue(insn).value_or(true))
            return true;
        odd = std::string(insn.mnemonic) + (insn.op_str[0] != '\0' ? " " : "") + insn.op_str + " at " +
              hex(insn.address);
        return false;
    });
    return odd;
}

bool Code::crtbegin(std::uint64_t address, bool init)
{
    bool known = false;
    int count = 0;
    (void)decoder_.decode(address, 32, [&](const cs_insn &insn) {
        const std::string mnemonic = insn.mnemonic;
        // i386's frame and GOT first: push %ebp; mov %esp,%ebp; push %ebx; the PC thunk's call;
        // add $GOT,%ebx; sub $4,%esp.
        const auto target = arch_.branch_operand(decoder_, insn);
        const bool prologue = mnemonic == "push" || mnemonic == "sub" || mnemonic == "add" ||
                              (mnemonic == "mov" && std::string_view(insn.op_str) == "ebp, esp") ||
                              (mnemonic == "call" && target.kind == BranchOperand::Kind::Immediate &&
                               arch_.pc_thunk(decoder_, target.value));
        if ((mnemonic.starts_with("endbr") || (prologue && elf_.address_size() == 4)) && ++count < 8)
            return true;
        // crtbeginT's frame_dummy, static, first tests __register_frame_info's address.
        const std::string operands = insn.op_str;
        known = init ? mnemonic == "jmp" || (mnemonic == "mov" && operands.starts_with("eax, 0x"))
                     : mnemonic == "cmp" && operands.starts_with("byte ptr");
        return false;
    });
    return known;
}

std::optional<std::int64_t> Code::constant_return(const CodeRange &body)
{
    return arch_.constant_return(decoder_, body);
}
