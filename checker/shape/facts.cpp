// read_shape_facts: the executable's header facts, then main and the worker found by
// their symbols, or in a stripped executable from the entry point and .eh_frame.
#include "code.h"
#include "eh_frame.h"
#include "elf_image.h"
#include "shape.h"
#include "start.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string_view>

namespace {

// An undefined symbol is left out, since an import's value is no address of code in this
// executable. An IFUNC counts: its value is the code of its resolver.
bool is_function(const Symbol &s)
{
    return s.defined && (s.type == STT_FUNC || s.type == STT_GNU_IFUNC);
}

// NAME.cold, NAME.cold.1, NAME.part.0, NAME.part.0.cold: code the compiler split off
// NAME, which runs as NAME's own. Clones (NAME.constprop.0, NAME.isra.0) are routines
// of their own.
bool part_suffix(std::string_view suffix)
{
    // Reads the suffix word by word between the dots. "part.0.cold" gives part, 0, cold and is a
    // split-off part; "constprop.0.cold" stops at constprop and is not; "0" alone has only a
    // number, so split stays false.
    bool split = false;
    while (!suffix.empty()) {
        const std::string_view word = suffix.substr(0, suffix.find('.'));
        if (word == "cold" || word == "part")
            split = true;
        else if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        // The last word has no dot after it, so its size plus one would go past the end;
        // remove_prefix must not be given more than is left.
        suffix.remove_prefix(std::min(suffix.size(), word.size() + 1));
    }
    return split;
}

// The defined function named name, a global one before a local one of the same name.
const Symbol *function_named(const ElfImage &elf, const std::string &name)
{
    // A match is replaced only while it is local, so the first global or weak one stays. Where all
    // are local, the last in the table is returned.
    const Symbol *found = nullptr;
    for (const Symbol &s : elf.symbols())
        if (is_function(s) && s.name == name && (found == nullptr || found->binding == STB_LOCAL))
            found = &s;
    return found;
}

// The dot is part of the prefix, so the parts of "work" do not take in "worker.cold". A name
// listed twice is kept once, with its first symbol's address and size.
std::vector<CodeRange> parts_of(const ElfImage &elf, const std::string &name)
{
    std::vector<CodeRange> parts;
    for (const Symbol &s : elf.symbols())
        if (is_function(s) && s.name.size() > name.size() + 1 && s.name.starts_with(name + ".") &&
            part_suffix(std::string_view(s.name).substr(name.size() + 1)) &&
            std::none_of(parts.begin(), parts.end(), [&s](const CodeRange &p) { return p.name == s.name; }))
            parts.push_back({s.name, s.value, s.size});
    return parts;
}

using Names = std::initializer_list<std::pair<unsigned, const char *>>;

// value's name in names, or "what N".
std::string named(unsigned value, Names names, const char *what)
{
    // A value not in the table still gets a telling name: type 7 comes out as "type 7".
    for (const auto &[number, name] : names)
        if (number == value)
            return name;
    return std::string(what) + " " + std::to_string(value);
}

std::string type_name(unsigned type)
{
    return named(type,
                 {{STT_NOTYPE, "NOTYPE"},
                  {STT_OBJECT, "OBJECT"},
                  {STT_FUNC, "FUNC"},
                  {STT_SECTION, "SECTION"},
                  {STT_FILE, "FILE"},
                  {STT_COMMON, "COMMON"},
                  {STT_TLS, "TLS"},
                  {STT_GNU_IFUNC, "IFUNC"}},
                 "type");
}

std::string binding_name(unsigned binding)
{
    return named(
        binding,
        {{STB_LOCAL, "LOCAL"}, {STB_GLOBAL, "GLOBAL"}, {STB_WEAK, "WEAK"}, {STB_GNU_UNIQUE, "UNIQUE"}},
        "binding");
}

// The type and binding of a function found at symbols: an IFUNC among them makes it one;
// the binding is its name's symbol's, a global one before a local one.
void describe(FunctionFacts &f, const std::vector<const Symbol *> &symbols, const std::string &name)
{
    // The first symbol sets the type and only an IFUNC overrides it, so callers put the symbol
    // they mean first. Where none of the symbols has the name, the binding stays empty.
    const Symbol *named = nullptr;
    for (const Symbol *s : symbols) {
        if (f.type.empty() || s->type == STT_GNU_IFUNC)
            f.type = type_name(s->type);
        if (s->name == name && (named == nullptr || named->binding == STB_LOCAL))
            named = s;
    }
    if (named != nullptr)
        f.binding = binding_name(named->binding);
}

// The function symbols at s's address, s first.
std::vector<const Symbol *> symbols_beside(const ElfImage &elf, const Symbol &s)
{
    // s is told from the others by its address, so it must be the image's own symbol and not a
    // copy, or it would be listed twice.
    std::vector<const Symbol *> at{&s};
    for (const Symbol &other : elf.symbols())
        if (&other != &s && is_function(other) && other.value == s.value)
            at.push_back(&other);
    return at;
}

void read_header(const ElfImage &elf, ShapeFacts &facts)
{
    const GElf_Ehdr &h = elf.header();
    facts.e_machine = h.e_machine;
    facts.machine = machine_name(h.e_machine);
    facts.elf_class = elf.address_size() * 8;
    facts.big_endian = elf.big_endian();
    facts.type = h.e_type == ET_DYN ? "DYN" : "EXEC";
    facts.entry = h.e_entry;
    facts.pie = h.e_type == ET_DYN;
    facts.stripped = !elf.has_symtab();
    facts.interpreter = elf.interpreter();
    facts.needed = elf.needed();
    // Both must be missing: a static PIE is of type DYN too, but has neither an interpreter nor
    // needed libraries.
    facts.is_static = facts.interpreter.empty() && facts.needed.empty();
    facts.relro = std::any_of(elf.segments().begin(), elf.segments().end(),
                              [](const GElf_Phdr &p) { return p.p_type == PT_GNU_RELRO; });
    // Binding at load time can be asked for in three ways: a tag of its own, a bit in DT_FLAGS or
    // a bit in DT_FLAGS_1. One of them is enough.
    for (const GElf_Dyn &d : elf.dynamic()) {
        const GElf_Xword value = d.d_un.d_val; // NOLINT(*union-access): d_tag tells
        if (d.d_tag == DT_BIND_NOW || (d.d_tag == DT_FLAGS && (value & DF_BIND_NOW) != 0) ||
            (d.d_tag == DT_FLAGS_1 && (value & DF_1_NOW) != 0))
            facts.bind_now = true;
    }
}

// Fills the facts in steps that build on each other: find_main goes first, because find_worker
// reads main's calls and compares the two bodies. Both references must outlive the finder.
class Finder {
  public:
    Finder(const ElfImage &elf, ShapeFacts &facts) : elf_(elf), facts_(facts)
    {
        try {
            code_ = std::make_unique<Code>(elf);
        } catch (const Unsupported &e) {
            // Not a fault of the file: code_ stays null, functions are still found by their
            // symbols, and only what needs decoded instructions is left out.
            facts.decoding = e.what();
        }
    }

    void find_main()
    {
        FunctionFacts &main = facts_.main;
        if (const Symbol *s = function_named(elf_, "main")) {
            found(main, "symbol", {"main", s->value, s->size});
            by_symbol(main, *s);
        } else if (!facts_.stripped) {
            // The entry point is tried only in a stripped executable; where there is a symbol
            // table, a missing main is reported as such.
            main.fault = "no function named main";
        } else if (!code_) {
            main.fault = "main cannot be found from the entry point: " + facts_.decoding;
        } else if (const auto at = code_->main_from_entry(main.fault)) {
            // Size 0 makes found() take the end of main from .eh_frame, as there is no symbol to
            // give it.
            found(main, "entry point", {"main", *at, 0});
        }
        decode(main);
        // A constant return is looked for only where main was decoded without a fault and calls
        // nothing.
        if (code_ && main.found && main.calls.empty() && main.fault.empty())
            main.returns = code_->constant_return(main.body);
    }

    void find_worker()
    {
        const std::string &name = facts_.worker_name;
        FunctionFacts &worker = facts_.worker;
        // What main calls goes before the name. Once from_main has settled on a routine, the name
        // is not tried, even if that routine turns out to have no size.
        if (!from_main(worker)) {
            if (const Symbol *s = function_named(elf_, name)) {
                found(worker, "symbol", {name, s->value, s->size});
                by_symbol(worker, *s);
            } else {
                worker.fault = "no function named " + name;
                if (facts_.stripped && facts_.main.found)
                    worker.fault += ", and main calls no one routine of the executable's own";
            }
        }
        if (worker.found_by != "symbol" || !worker.found)
            note_name(worker);
        // Other functions of the worker's name at other addresses, such as static ones from
        // several source files; each address is noted once.
        for (const Symbol &other : elf_.symbols())
            if (is_function(other) && other.name == name && worker.found &&
                other.value != worker.body.address &&
                std::find(facts_.namesakes.begin(), facts_.namesakes.end(), other.value) ==
                    facts_.namesakes.end())
                facts_.namesakes.push_back(other.value);
        decode(worker);
        const FunctionFacts &main = facts_.main;
        // The ranges are half-open: with main at 0x1000 and of size 0x20, a worker at 0x1020 is
        // apart from it and one at 0x101f is not.
        facts_.worker_apart = main.found && worker.found && main.body.address != worker.body.address &&
                              (worker.body.address >= main.body.address + main.body.size ||
                               main.body.address >= worker.body.address + worker.body.size);
    }

    void find_start()
    {
        if (code_)
            facts_.start = read_start(elf_, *code_, facts_);
    }

  private:
    // What the worker's name is instead where no function has it.
    void note_name(const FunctionFacts &worker)
    {
        // The first symbol of that name that is no function tells its type, or "undefined". Names
        // such as NAME.constprop.0 are gathered only where no worker was found.
        const std::string &name = facts_.worker_name;
        for (const Symbol &other : elf_.symbols()) {
            if (other.name == name && facts_.worker_symbol.empty() && !is_function(other))
                facts_.worker_symbol = other.defined ? type_name(other.type) : "undefined";
            if (!worker.found && is_function(other) && other.name.starts_with(name + ".") &&
                std::find(facts_.worker_clones.begin(), facts_.worker_clones.end(), other.name) ==
                    facts_.worker_clones.end())
                facts_.worker_clones.push_back(other.name);
        }
    }

    // The worker by what main does: its one call of a routine of the program's own, the
    // toolchain's helpers aside, a tail jump counting as a call. A static executable holds
    // the library too, so there only where no function has the worker's name, or main calls
    // the one that has it.
    bool from_main(FunctionFacts &worker)
    {
        if (!code_ || !facts_.main.found)
            return false;
        // Routines are counted, not calls: a main that calls one routine twice has one target,
        // while two different routines leave the choice to the name.
        std::vector<std::uint64_t> targets;
        for (const CallSite &site : facts_.main.calls)
            if (site.via != CallVia::System && site.own && site.routine && !toolchain_helper(site) &&
                std::find(targets.begin(), targets.end(), *site.routine) == targets.end())
                targets.push_back(*site.routine);
        if (targets.size() != 1)
            return false;
        const Symbol *named = function_named(elf_, facts_.worker_name);
        if (facts_.is_static && named != nullptr && named->value != targets[0])
            return false;
        std::vector<std::string> names = code_->names_at(targets[0]);
        const std::vector<const Symbol *> symbols = code_->functions_at(targets[0]);
        // Symbols at one address may differ in size, so the largest is taken; if none gives a
        // size, 0 sends found() to .eh_frame.
        std::uint64_t size = 0;
        for (const Symbol *s : symbols)
            size = std::max(size, s->size);
        // With no symbol at the target, the name asked for serves as the label of the body.
        const std::string name = names.empty() ? facts_.worker_name : names.front();
        found(worker, "main's call", {name, targets[0], size});
        worker.names = std::move(names);
        describe(worker, symbols, name);
        if (worker.found && !worker.names.empty())
            worker.parts = parts_of(elf_, worker.names.front());
        return true;
    }

    // A function found by its symbol s: its parts, and every name at its address, its own first.
    void by_symbol(FunctionFacts &f, const Symbol &s)
    {
        // Filled in before decode(), which hands the parts on with the body when it looks for
        // calls.
        f.parts = parts_of(elf_, s.name);
        const std::vector<const Symbol *> symbols = symbols_beside(elf_, s);
        for (const Symbol *at : symbols)
            if (std::find(f.names.begin(), f.names.end(), at->name) == f.names.end())
                f.names.push_back(at->name);
        describe(f, symbols, s.name);
    }

    // A function at range; a size the symbol does not give comes from .eh_frame.
    void found(FunctionFacts &f, const char *how, CodeRange range)
    {
        // The frames are read on first need and kept, so main and the worker share one reading.
        if (range.size == 0) {
            if (!frames_)
                frames_ = frame_ranges(elf_);
            const auto frame = frame_holding(*frames_, range.address);
            if (!frame) {
                f.fault = range.name + " at " + hex(range.address) +
                          " has no size: no symbol or .eh_frame entry gives one";
                return;
            }
            // Counted from the address and not from the frame's start: in a frame from 0x1000 to
            // 0x1080, a function at 0x1010 gets 0x70 bytes.
            range.size = frame->end - range.address;
        }
        f.found = true;
        f.found_by = how;
        // An earlier attempt may have left its reason here, and a function that is found must not
        // carry it on.
        f.fault.clear();
        f.body = std::move(range);
    }

    // Does nothing where the function was not found or the machine is not decoded; the calls then
    // stay empty, which alone does not mean that it makes none.
    void decode(FunctionFacts &f)
    {
        if (code_ && f.found)
            f.calls = code_->call_sites(f.body, f.parts, f.fault);
    }

    const ElfImage &elf_;
    ShapeFacts &facts_;
    std::unique_ptr<Code> code_;
    std::optional<std::vector<FrameRange>> frames_;
};

} // namespace

ShapeFacts read_shape_facts(const std::string &path, const std::string &worker, const std::string &read_from)
{
    ShapeFacts facts;
    facts.path = path;
    facts.worker_name = worker;
    try {
        // The file opened may be another than the one reported: facts.path stays path even where
        // read_from is given.
        const ElfImage elf(read_from.empty() ? path : read_from);
        read_header(elf, facts);
        Finder finder(elf, facts);
        finder.find_main();
        finder.find_worker();
        finder.find_start();
    } catch (const BadFile &e) {
        // Starts again from empty facts, so nothing half-read is returned beside the fault.
        // uncountable() looks at this fault first and makes the count Failed with it.
        ShapeFacts bad;
        bad.path = path;
        bad.worker_name = worker;
        bad.fault = e.what();
        return bad;
    }
    return facts;
}
