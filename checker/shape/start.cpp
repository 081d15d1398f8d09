// What of the program's own runs outside main: the entries of its start-up and exit arrays,
// _init and _fini, _start, IFUNC resolvers, and what the loader is told to run or search.
// Every entry the toolchain adds is named as the calls it adds are.
#include "start.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

// Where an array entry is the toolchain's: empty for the platform's start-up code itself
// (crtbegin's, glibc's), else what added it; nullopt where it is the program's own.
std::optional<std::string> toolchain_entry(std::string_view name)
{
    for (const std::string_view plain :
         {"frame_dummy", "__do_global_dtors_aux", "__libc_csu_init", "__libc_csu_fini",
          "init_have_lse_atomics"}) // libgcc's, in a static AArch64 executable
        if (name == plain)
            return "";
    if (name.starts_with("_sub_I_00099_") || name.starts_with("_sub_D_00099_"))
        return "added by the sanitizer";
    if (name.starts_with("_sub_I_00100_") || name.starts_with("_sub_D_00100_"))
        return "added by --coverage";
    for (const std::string_view prefix : {"asan.", "msan.", "tsan.", "hwasan.", "sancov.", "ubsan."})
        if (name.starts_with(prefix))
            return "added by the sanitizer";
    if (name == "__asan_init")
        return "added by the sanitizer";
    // C++ names in the runtimes' own namespaces: _ZN7__ubsanL19PreInitAsStandaloneEv.
    for (const std::string_view own : {"UnpoisonBeforeMain", "PreInitAsStandalone"})
        if (name.find(own) != std::string_view::npos)
            return "added by the sanitizer";
    constexpr std::string_view global = "_GLOBAL__sub_I_";
    if (name.starts_with(global)) {
        const std::string_view file = name.substr(global.size());
        for (const std::string_view runtime :
             {"sanitizer_", "asan_", "ubsan_", "msan_", "tsan_", "lsan_", "hwasan_"})
            if (file.starts_with(runtime))
                return "added by the sanitizer";
        if (file.starts_with("InstrProfiling"))
            return "added by profiling";
    }
    if (const std::string by = added_by(name); !by.empty())
        return by;
    return std::nullopt;
}

class Start {
  public:
    Start(const ElfImage &elf, Code &code, const ShapeFacts &facts, StartFacts &out)
        : elf_(elf), code_(code), facts_(facts), out_(out)
    {
    }

    void arrays()
    {
        const std::array<std::pair<const char *, const char *>, 3> arrays = {{
            {".preinit_array", "before main"},
            {".init_array", "before main"},
            {".fini_array", "after main"},
        }};
        for (const auto &[name, when] : arrays)
            if (const Section *s = elf_.section(name))
                array(*s, when);
    }

    // crti's _init calls the weak __gmon_start__ where it is defined, and nothing else;
    // crtn's _fini does nothing.
    void init_and_fini()
    {
        for (const char *name : {".init", ".fini"}) {
            const Section *s = elf_.section(name);
            if (s == nullptr || s->header.sh_size == 0)
                continue;
            const bool init = std::string(name) == ".init";
            const std::string routine = init ? "_init" : "_fini";
            const std::uint64_t start = routine_start(*s, init ? DT_INIT : DT_FINI);
            const CodeRange range{routine, start, s->header.sh_size - (start - s->header.sh_addr)};
            std::string fault;
            for (const CallSite &site : code_.call_sites(range, {}, fault))
                if (!never_runs(site) && !gmon_start(site) && !weak_call(site))
                    offend(routine + " " + (site.jump ? "jumps to " : "calls ") + named(site) + " at " +
                           hex(site.address));
            if (const auto odd = code_.foreign(range))
                offend(routine + " runs " + *odd + ", which crti and crtn do not put there");
        }
    }

    // The start code's extent: its symbol's, or past MIPS's __start, whose symbol gives none.
    [[nodiscard]] std::uint64_t start_size(std::uint64_t entry) const
    {
        std::uint64_t size = 128;
        for (const std::string &name : code_.names_at(entry))
            if (name == "_start" || name == "__start") // MIPS names it __start
                for (const Symbol *s : code_.functions_at(entry))
                    size = s->size != 0 ? s->size : size;
        return size;
    }

    // The platform's start code makes one call, of __libc_start_main, handing it main.
    void start()
    {
        const std::uint64_t entry = elf_.header().e_entry;
        const CodeRange range{"_start", entry, start_size(entry)};
        std::string fault;
        const std::vector<CallSite> sites = code_.call_sites(range, {}, fault);
        const auto first = std::find_if(sites.begin(), sites.end(), [this](const CallSite &s) {
            return !s.conditional && !(s.routine && code_.start_helper(*s.routine));
        });
        // Nameless: a stripped static executable's, or a PLT stub of a machine whose stubs
        // the checker does not read.
        const bool x86 = facts_.e_machine == EM_X86_64 || facts_.e_machine == EM_386;
        const bool nameless =
            first != sites.end() && first->names.empty() &&
            ((facts_.stripped && facts_.is_static && first->own) || (!x86 && first->via == CallVia::Plt));
        // ppc64's _start jumps to __libc_start_main, which never returns.
        const bool libc =
            first != sites.end() && (nameless ? !first->jump || !x86
                                              : std::find(first->names.begin(), first->names.end(),
                                                          "__libc_start_main") != first->names.end());
        if (!libc) {
            offend("the entry point " + hex(entry) + " is no platform start code: its first call is " +
                   (first == sites.end() ? std::string("none") : named(*first)) +
                   ", expected __libc_start_main");
            return;
        }
        if (const auto odd = code_.foreign({"_start", entry, first->address - entry}))
            offend("_start runs " + *odd + " before it calls __libc_start_main");
        std::string why;
        const auto main = code_.main_from_entry(why);
        if (facts_.main.found && main != facts_.main.body.address)
            offend("_start hands __libc_start_main " + (main ? hex(*main) : std::string("no address")) +
                   ", not main at " + hex(facts_.main.body.address));
        if (libc_start_ == 0 && first->routine)
            libc_start_ = *first->routine;
    }

    // IRELATIVE: the resolver runs in the loader (or, static, in the start code) before main.
    // A static executable holds libc's own, after the program's objects.
    void resolvers()
    {
        for (const Symbol &s : elf_.symbols())
            if (s.defined && s.name == "__libc_start_main" && s.type == STT_FUNC)
                libc_start_ = s.value;
        for (const auto &[slot, r] : elf_.relocations()) {
            if (!code_.relocation_name(r.type).ends_with("_IRELATIVE"))
                continue;
            const auto resolver =
                r.has_addend ? std::optional(static_cast<std::uint64_t>(r.addend)) : elf_.word_at(slot);
            if (!resolver || (facts_.is_static && (libc_start_ == 0 || *resolver >= libc_start_)))
                continue;
            std::vector<std::string> names = code_.names_at(*resolver);
            offend("the IFUNC resolver " + (names.empty() ? "at " + hex(*resolver) : names.front()) +
                   " (an IRELATIVE relocation) before main");
        }
    }

    void loader()
    {
        for (const auto &[tag, text] : elf_.search_and_audit()) {
            if (tag == DT_AUDIT || tag == DT_DEPAUDIT)
                offend(std::string(tag == DT_AUDIT ? "DT_AUDIT" : "DT_DEPAUDIT") + " has the loader run " +
                       text + " as an audit library");
            else
                offend(std::string(tag == DT_RUNPATH ? "DT_RUNPATH" : "DT_RPATH") + " " + text +
                       " lets the loader take libraries from there");
        }
        const auto platform = code_.loader(facts_.elf_class);
        if (!facts_.interpreter.empty() && platform && facts_.interpreter != *platform)
            offend("its loader is " + facts_.interpreter + ", not the platform's " + *platform);
    }

  private:
    void array(const Section &s, const char *when)
    {
        const unsigned size = elf_.address_size();
        for (std::uint64_t at = 0; at + size <= s.header.sh_size; at += size) {
            const std::uint64_t slot = s.header.sh_addr + at;
            std::optional<std::uint64_t> value;
            std::string name;
            if (const Relocation *r = elf_.relocation_at(slot)) {
                if (r->symbol && !r->symbol->defined)
                    name = r->symbol->name;
                else if (r->symbol)
                    value = r->symbol->value + static_cast<std::uint64_t>(r->addend);
                else if (r->has_addend)
                    value = static_cast<std::uint64_t>(r->addend);
            }
            if (!value && name.empty())
                value = elf_.word_at(slot);
            const std::uint64_t all_ones = size == 8 ? ~std::uint64_t{0} : 0xffffffffU;
            if (name.empty() && (!value || *value == 0 || *value == all_ones))
                continue;
            entry(s.name, when, value, name, at == 0);
        }
    }

    void entry(const std::string &array, const char *when, std::optional<std::uint64_t> value,
               std::string name, bool first)
    {
        if (name.empty() && value) {
            const std::vector<std::string> names = code_.names_at(*value);
            name = names.empty() ? "" : names.front();
        }
        if (name.empty()) {
            // Stripped: crtbegin's entries are known by their code, the first of their arrays;
            // the start code's helper has no function symbol at all.
            if ((first && code_.crtbegin(*value, array != ".fini_array")) ||
                (value && code_.start_helper(*value)))
                return;
            offend("the routine at " + hex(value.value_or(0)) + " " + when + " (" + array + ")");
            return;
        }
        const auto toolchain = toolchain_entry(name);
        if (!toolchain)
            offend(name + " " + when + " (" + array + ")");
        else if (!toolchain->empty())
            out_.toolchain.push_back(name + " (" + *toolchain + ")");
    }

    // A call of address 0, or through a GOT slot that holds 0 and that no relocation fills:
    // crti's guarded call of the weak __gmon_start__ where nothing defines it, as a static
    // or mold-linked executable has it.
    [[nodiscard]] bool never_runs(const CallSite &site) const
    {
        return (site.via == CallVia::Got && !site.target && site.slot &&
                elf_.relocation_at(*site.slot) == nullptr) ||
               (site.via == CallVia::Direct && site.target == 0U);
    }

    // ppc64's linker may put a call stub before _init in .init: the routine starts where
    // DT_INIT (DT_FINI) says.
    [[nodiscard]] std::uint64_t routine_start(const Section &section, std::int64_t tag) const
    {
        const std::uint64_t first = section.header.sh_addr;
        for (const GElf_Dyn &d : elf_.dynamic()) {
            const GElf_Addr at = d.d_un.d_ptr; // NOLINT(*union-access): d_tag tells
            if (d.d_tag == tag && at > first && at - first < section.header.sh_size)
                return at;
        }
        return first;
    }

    [[nodiscard]] static bool gmon_start(const CallSite &site)
    {
        return std::find(site.names.begin(), site.names.end(), "__gmon_start__") != site.names.end();
    }

    // AArch64's crti calls call_weak_fn, which calls __gmon_start__ where it is defined and
    // nothing else: known by what it calls, so without its name too; a static executable's
    // has the call taken out.
    [[nodiscard]] bool weak_call(const CallSite &site) const
    {
        if (site.via != CallVia::Direct || !site.routine || site.jump)
            return false;
        constexpr std::uint64_t crti_size = 20; // adrp, ldr, cbz, b, ret
        std::uint64_t size = crti_size;
        for (const Symbol *s : code_.functions_at(*site.routine))
            size = s->size != 0 ? s->size : size;
        std::string fault;
        const CodeRange range{"call_weak_fn", *site.routine, size};
        const std::vector<CallSite> inner = code_.call_sites(range, {}, fault);
        const std::vector<std::string> names = code_.names_at(*site.routine);
        const bool named = std::find(names.begin(), names.end(), "call_weak_fn") != names.end();
        return fault.empty() && (named || !inner.empty()) && !code_.foreign(range) &&
               std::all_of(inner.begin(), inner.end(),
                           [this](const CallSite &s) { return gmon_start(s) || never_runs(s); });
    }

    [[nodiscard]] static std::string named(const CallSite &site)
    {
        if (site.names.empty())
            return site.target ? "the routine at " + hex(*site.target)
                               : "an indirect target (" + site.code + ")";
        return site.names.front();
    }

    void offend(std::string what)
    {
        out_.outside_main.push_back(std::move(what));
    }

    const ElfImage &elf_;
    Code &code_;
    const ShapeFacts &facts_;
    StartFacts &out_;
    std::uint64_t libc_start_ = 0;
};

} // namespace

StartFacts read_start(const ElfImage &elf, Code &code, const ShapeFacts &facts)
{
    StartFacts found;
    Start start(elf, code, facts, found);
    start.arrays();
    start.init_and_fini();
    start.start();
    start.resolvers();
    start.loader();
    return found;
}
