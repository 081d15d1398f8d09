#include "code.h"

#include <algorithm>
#include <iterator>
#include <new>

// Capstone's instruction details are C unions, told apart by their type fields.
// NOLINTBEGIN(cppcoreguidelines-pro-type-union-access)

namespace {

struct Machine {
    unsigned e_machine;
    const char *name;
    cs_arch arch;
    unsigned mode; // cs_mode bits, before the byte order
};

// The machines Capstone 4 decodes, as the ELF header names them.
constexpr Machine machines[] = {
    {EM_X86_64, "x86-64", CS_ARCH_X86, CS_MODE_64},
    {EM_386, "i386", CS_ARCH_X86, CS_MODE_32},
    {EM_AARCH64, "AArch64", CS_ARCH_ARM64, CS_MODE_ARM},
    {EM_ARM, "ARM", CS_ARCH_ARM, CS_MODE_ARM},
    {EM_MIPS, "MIPS", CS_ARCH_MIPS, 0}, // 32 or 64 by the ELF class
    {EM_PPC, "PowerPC", CS_ARCH_PPC, CS_MODE_32},
    {EM_PPC64, "PowerPC64", CS_ARCH_PPC, CS_MODE_64},
    {EM_SPARC, "SPARC", CS_ARCH_SPARC, 0},
    {EM_SPARCV9, "SPARC V9", CS_ARCH_SPARC, CS_MODE_V9},
    {EM_S390, "S/390", CS_ARCH_SYSZ, 0},
};

// Machines the checker may meet that Capstone 4 does not decode: named all the same.
constexpr std::pair<unsigned, const char *> other_machines[] = {{EM_RISCV, "RISC-V"},
                                                                {258, "LoongArch"},
                                                                {EM_IA_64, "IA-64"},
                                                                {EM_ALPHA, "Alpha"},
                                                                {EM_PARISC, "PA-RISC"}};

const Machine *machine_of(unsigned e_machine)
{
    for (const Machine &m : machines)
        if (m.e_machine == e_machine)
            return &m;
    return nullptr;
}

std::string relocation_name(unsigned e_machine, unsigned type)
{
    struct Named {
        unsigned e_machine;
        unsigned type;
        const char *name;
    };
    static constexpr Named named[] = {
        {EM_X86_64, R_X86_64_64, "R_X86_64_64"},
        {EM_X86_64, R_X86_64_GLOB_DAT, "R_X86_64_GLOB_DAT"},
        {EM_X86_64, R_X86_64_JUMP_SLOT, "R_X86_64_JUMP_SLOT"},
        {EM_X86_64, R_X86_64_RELATIVE, "R_X86_64_RELATIVE"},
        {EM_X86_64, R_X86_64_IRELATIVE, "R_X86_64_IRELATIVE"},
        {EM_386, R_386_32, "R_386_32"},
        {EM_386, R_386_GLOB_DAT, "R_386_GLOB_DAT"},
        {EM_386, R_386_JMP_SLOT, "R_386_JMP_SLOT"},
        {EM_386, R_386_RELATIVE, "R_386_RELATIVE"},
        {EM_386, R_386_IRELATIVE, "R_386_IRELATIVE"},
        {EM_AARCH64, R_AARCH64_ABS64, "R_AARCH64_ABS64"},
        {EM_AARCH64, R_AARCH64_GLOB_DAT, "R_AARCH64_GLOB_DAT"},
        {EM_AARCH64, R_AARCH64_JUMP_SLOT, "R_AARCH64_JUMP_SLOT"},
        {EM_AARCH64, R_AARCH64_RELATIVE, "R_AARCH64_RELATIVE"},
        {EM_AARCH64, R_AARCH64_IRELATIVE, "R_AARCH64_IRELATIVE"},
    };
    for (const Named &n : named)
        if (n.e_machine == e_machine && n.type == type)
            return n.name;
    return "type " + std::to_string(type);
}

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

bool writes_eax(x86_reg reg)
{
    return reg == X86_REG_EAX || reg == X86_REG_RAX;
}

// The first immediate operand among Capstone's operands of one architecture.
template <class Op, class Type>
std::optional<std::int64_t> first_immediate(const Op *operands, std::uint8_t count, Type immediate)
{
    for (const Op &op : std::span(operands, count))
        if (op.type == immediate)
            return op.imm;
    return std::nullopt;
}

std::optional<std::int64_t> immediate_operand(unsigned e_machine, const cs_detail &d)
{
    switch (e_machine) {
    case EM_AARCH64:
        return first_immediate(d.arm64.operands, d.arm64.op_count, ARM64_OP_IMM);
    case EM_ARM:
        return first_immediate(d.arm.operands, d.arm.op_count, ARM_OP_IMM);
    case EM_MIPS:
        return first_immediate(d.mips.operands, d.mips.op_count, MIPS_OP_IMM);
    case EM_PPC:
    case EM_PPC64:
        return first_immediate(d.ppc.operands, d.ppc.op_count, PPC_OP_IMM);
    case EM_SPARC:
    case EM_SPARCV9:
        return first_immediate(d.sparc.operands, d.sparc.op_count, SPARC_OP_IMM);
    case EM_S390:
        return first_immediate(d.sysz.operands, d.sysz.op_count, SYSZ_OP_IMM);
    default:
        return std::nullopt;
    }
}

// Calls Capstone 4 does not group as calls: AArch64's bl and blr are among its jumps, and
// MIPS, PowerPC, S/390 and SPARC calls have no group at all.
struct UngroupedCall {
    unsigned e_machine;
    unsigned id;
};
constexpr UngroupedCall ungrouped_calls[] = {
    {EM_AARCH64, ARM64_INS_BL}, {EM_AARCH64, ARM64_INS_BLR},  {EM_MIPS, MIPS_INS_JAL},
    {EM_MIPS, MIPS_INS_JALR},   {EM_MIPS, MIPS_INS_JALX},     {EM_MIPS, MIPS_INS_BAL},
    {EM_MIPS, MIPS_INS_BGEZAL}, {EM_PPC, PPC_INS_BL},         {EM_PPC, PPC_INS_BLA},
    {EM_PPC, PPC_INS_BCTRL},    {EM_PPC, PPC_INS_BLRL},       {EM_PPC64, PPC_INS_BL},
    {EM_PPC64, PPC_INS_BLA},    {EM_PPC64, PPC_INS_BCTRL},    {EM_PPC64, PPC_INS_BLRL},
    {EM_S390, SYSZ_INS_BRASL},  {EM_S390, SYSZ_INS_BRAS},     {EM_S390, SYSZ_INS_BASR},
    {EM_SPARC, SPARC_INS_CALL}, {EM_SPARCV9, SPARC_INS_CALL},
};

bool ungrouped_call(unsigned e_machine, unsigned id)
{
    return std::any_of(std::begin(ungrouped_calls), std::end(ungrouped_calls),
                       [&](const UngroupedCall &c) { return c.e_machine == e_machine && c.id == id; });
}

// What _start hands __libc_start_main as main, as far as the instructions so far tell.
struct Handed {
    enum class Kind { Unknown, Address, Slot } kind = Kind::Unknown; // Slot: read from a GOT slot
    std::uint64_t value = 0;
};

// Where insn sets %rdi (%edi), what it sets it to.
void sets_rdi(const cs_insn &insn, Handed &main)
{
    const cs_x86 &x = insn.detail->x86;
    if (x.op_count != 2 || x.operands[0].type != X86_OP_REG ||
        (x.operands[0].reg != X86_REG_RDI && x.operands[0].reg != X86_REG_EDI))
        return;
    main = {};
    const cs_x86_op &from = x.operands[1];
    if (from.type == X86_OP_IMM && insn.id == X86_INS_MOV) {
        main = {Handed::Kind::Address, static_cast<std::uint64_t>(from.imm)};
    } else if (from.type == X86_OP_MEM && from.mem.base == X86_REG_RIP && from.mem.index == X86_REG_INVALID) {
        const std::uint64_t at = insn.address + insn.size + static_cast<std::uint64_t>(from.mem.disp);
        if (insn.id == X86_INS_LEA)
            main = {Handed::Kind::Address, at};
        else if (insn.id == X86_INS_MOV)
            main = {Handed::Kind::Slot, at}; // main@GOTPCREL, where the linker did not relax it
    }
}

} // namespace

std::string machine_name(unsigned e_machine)
{
    if (const Machine *m = machine_of(e_machine))
        return m->name;
    for (const auto &[number, name] : other_machines)
        if (number == e_machine)
            return name;
    return "EM_" + std::to_string(e_machine);
}

struct Code::Operand {
    enum class Kind { None, Immediate, Register, Memory } kind = Kind::None;
    std::uint64_t value = 0; // Immediate: the value; Memory: the address, where known
    bool known = false;      // Memory: the address is told by the instruction alone
};

void Code::Close::operator()(csh *handle) const
{
    (void)cs_close(handle);
}

void Code::Free::operator()(cs_insn *insn) const
{
    cs_free(insn, 1);
}

Code::Code(const ElfImage &elf) : elf_(elf)
{
    const unsigned e_machine = elf.header().e_machine;
    const Machine *m = machine_of(e_machine);
    if (m == nullptr || !cs_support(m->arch))
        throw Unsupported("decoding " + machine_name(e_machine) + " code is not supported (Capstone " +
                          std::to_string(CS_API_MAJOR) + " has no decoder for it)");
    unsigned mode = m->mode;
    if (m->arch == CS_ARCH_MIPS)
        mode = elf.address_size() == 8 ? CS_MODE_MIPS64 : CS_MODE_MIPS32;
    if (elf.big_endian())
        mode |= static_cast<unsigned>(CS_MODE_BIG_ENDIAN);
    const cs_err opened = cs_open(m->arch, static_cast<cs_mode>(mode), &handle_);
    if (opened == CS_ERR_MEM)
        throw std::bad_alloc();
    if (opened != CS_ERR_OK)
        throw Unsupported("decoding " + machine_name(e_machine) +
                          " code is not supported: " + cs_strerror(opened));
    open_.reset(&handle_);
    if (cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON) != CS_ERR_OK)
        throw Unsupported("Capstone gives no instruction details for " + machine_name(e_machine));
    insn_.reset(cs_malloc(handle_));
    if (!insn_)
        throw std::bad_alloc();

    for (const Symbol &s : elf.symbols())
        if (s.defined && s.value != 0 && (s.type == STT_FUNC || s.type == STT_GNU_IFUNC)) {
            // ARM marks Thumb code in the symbol's lowest bit.
            const std::uint64_t at = e_machine == EM_ARM ? s.value & ~std::uint64_t{1} : s.value;
            functions_.emplace(at, &s);
        }
    for (const GElf_Dyn &d : elf.dynamic())
        if (d.d_tag == DT_PLTGOT)
            got_ = d.d_un.d_ptr;
}

Code::~Code() = default;

bool Code::x86() const
{
    return elf_.header().e_machine == EM_X86_64 || elf_.header().e_machine == EM_386;
}

// Calls visit(insn) on each instruction of [address, address + size) until it returns
// false; returns where decoding failed (an undecodable instruction, or bytes not in the
// file), nullopt where it did not.
template <class Visit>
std::optional<std::uint64_t> Code::decode(std::uint64_t address, std::uint64_t size, Visit visit)
{
    if (elf_.header().e_machine == EM_ARM) {
        const bool thumb = (address & 1U) != 0;
        unsigned mode = thumb ? CS_MODE_THUMB : CS_MODE_ARM;
        if (elf_.big_endian())
            mode |= static_cast<unsigned>(CS_MODE_BIG_ENDIAN);
        (void)cs_option(handle_, CS_OPT_MODE, mode);
        address &= ~std::uint64_t{1};
    }
    Bytes bytes = elf_.loaded(address);
    const bool short_of_file = bytes.size() < size;
    bytes = bytes.first(std::min<std::uint64_t>(bytes.size(), size));
    const std::uint8_t *code = bytes.data();
    std::size_t left = bytes.size();
    std::uint64_t at = address;
    while (left > 0) {
        if (!cs_disasm_iter(handle_, &code, &left, &at, insn_.get()))
            return at;
        if (!visit(*insn_))
            return std::nullopt;
    }
    if (short_of_file)
        return at;
    return std::nullopt;
}

// The address a memory operand names by itself: %rip-relative, absolute, or on i386
// %ebx-relative, where position-independent code keeps the GOT's address.
std::optional<std::uint64_t> Code::memory_address(const cs_insn &insn, const x86_op_mem &m) const
{
    const auto disp = static_cast<std::uint64_t>(m.disp);
    const bool narrow = elf_.address_size() == 4;
    if (m.segment != X86_REG_INVALID || m.index != X86_REG_INVALID)
        return std::nullopt;
    if (m.base == X86_REG_RIP)
        return insn.address + insn.size + disp;
    if (m.base == X86_REG_INVALID)
        return narrow ? disp & 0xffffffffU : disp;
    if (m.base == X86_REG_EBX && narrow && got_ != 0)
        return (got_ + disp) & 0xffffffffU;
    return std::nullopt;
}

Code::Operand Code::branch_operand(const cs_insn &insn) const
{
    Operand o;
    const cs_detail &d = *insn.detail;
    if (!x86()) {
        // A direct branch's target is its immediate operand, already absolute.
        o.kind = Operand::Kind::Register;
        if (const auto imm = immediate_operand(elf_.header().e_machine, d)) {
            o.kind = Operand::Kind::Immediate;
            o.value = static_cast<std::uint64_t>(*imm);
        }
        return o;
    }
    if (d.x86.op_count == 0)
        return o;
    const cs_x86_op &op = d.x86.operands[0];
    if (op.type == X86_OP_IMM) {
        o.kind = Operand::Kind::Immediate;
        o.value =
            static_cast<std::uint64_t>(op.imm) & (elf_.address_size() == 4 ? 0xffffffffU : ~std::uint64_t{0});
    } else if (op.type == X86_OP_REG) {
        o.kind = Operand::Kind::Register;
    } else if (op.type == X86_OP_MEM) {
        o.kind = Operand::Kind::Memory;
        const auto address = memory_address(insn, op.mem);
        o.known = address.has_value();
        o.value = address.value_or(0);
    }
    return o;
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
        site.relocation = relocation_name(elf_.header().e_machine, r->type);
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

// x86: the GOT slot a PLT stub jumps through. Every linker's stub ends in `jmp *slot`,
// after at most an endbr, a nop or mold's `mov $index, %r11d`; a lazy entry that pushes
// first is no stub a call goes to.
std::optional<std::uint64_t> Code::stub_slot(std::uint64_t stub)
{
    std::optional<std::uint64_t> slot;
    int count = 0;
    (void)decode(stub, 32, [&](const cs_insn &insn) {
        if (++count > 4)
            return false;
        switch (insn.id) {
        case X86_INS_ENDBR64:
        case X86_INS_ENDBR32:
        case X86_INS_NOP:
            return true;
        case X86_INS_MOV:
            return insn.detail->x86.op_count == 2 && insn.detail->x86.operands[1].type == X86_OP_IMM;
        case X86_INS_JMP: {
            const Operand o = branch_operand(insn);
            if (o.kind == Operand::Kind::Memory && o.known)
                slot = o.value;
            return false;
        }
        default:
            return false;
        }
    });
    return slot;
}

void Code::resolve(CallSite &site, const Operand &operand)
{
    if (operand.kind == Operand::Kind::Immediate) {
        site.target = operand.value;
        const Section *section = elf_.section_at(operand.value);
        std::vector<std::string> names = names_at(operand.value);
        // Every linker puts its stubs in .plt, .plt.sec, .plt.got or .iplt.
        if (plt_section(section)) {
            site.via = CallVia::Plt;
            if (const auto slot = x86() ? stub_slot(operand.value) : std::nullopt) {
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
    } else if (operand.kind == Operand::Kind::Memory && operand.known) {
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
    const bool call =
        cs_insn_group(handle_, &insn, CS_GRP_CALL) || ungrouped_call(elf_.header().e_machine, insn.id);
    const bool jump = !call && cs_insn_group(handle_, &insn, CS_GRP_JUMP);
    if (!call && !jump)
        return std::nullopt;
    const Operand o = branch_operand(insn);
    const bool immediate = o.kind == Operand::Kind::Immediate;
    if (jump && (immediate ? inside(o.value) : o.kind != Operand::Kind::Memory || !o.known))
        return std::nullopt;
    if (call && immediate && o.value != body.address && inside(o.value))
        return std::nullopt;
    CallSite site;
    site.address = insn.address;
    site.jump = jump;
    site.conditional = jump && x86() && insn.id != X86_INS_JMP && insn.id != X86_INS_LJMP;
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
        const auto stopped = decode(range.address, range.size, [&](const cs_insn &insn) {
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
    const std::uint64_t entry = elf_.header().e_entry;
    if (!x86()) {
        why = "main is found from the entry point on x86 only, and this is " +
              machine_name(elf_.header().e_machine);
        return std::nullopt;
    }
    const bool wide = elf_.address_size() == 8;
    Handed main;
    bool handed = false;
    int count = 0;
    (void)decode(entry, 256, [&](const cs_insn &insn) {
        if (++count > 64)
            return false;
        if (cs_insn_group(handle_, &insn, CS_GRP_CALL) || cs_insn_group(handle_, &insn, CS_GRP_JUMP)) {
            handed = true;
            return false;
        }
        if (wide) { // main is the first argument: %rdi
            sets_rdi(insn, main);
        } else if (insn.id == X86_INS_PUSH) { // the last argument pushed is the first: main
            const Operand o = branch_operand(insn);
            main = {};
            if (o.kind == Operand::Kind::Immediate)
                main = {Handed::Kind::Address, o.value};
            else if (o.kind == Operand::Kind::Memory && o.known)
                main = {Handed::Kind::Slot, o.value};
        }
        return true;
    });
    const std::optional<std::uint64_t> address = main.kind == Handed::Kind::Address
                                                     ? std::optional(main.value)
                                                 : main.kind == Handed::Kind::Slot ? slot_value(main.value)
                                                                                   : std::nullopt;
    if (!handed || !address) {
        why = "main was not found from the entry point at " + hex(entry) +
              ": no address handed to __libc_start_main";
        return std::nullopt;
    }
    return address;
}

std::optional<std::int64_t> Code::constant_return(const CodeRange &body)
{
    if (!x86())
        return std::nullopt;
    std::optional<std::int64_t> value;
    std::optional<std::int64_t> result;
    (void)decode(body.address, body.size, [&](const cs_insn &insn) {
        const cs_x86 &x = insn.detail->x86;
        const bool to_eax =
            x.op_count == 2 && x.operands[0].type == X86_OP_REG && writes_eax(x.operands[0].reg);
        const bool frame_register = x.op_count >= 1 && x.operands[0].type == X86_OP_REG &&
                                    (x.operands[0].reg == X86_REG_RBP || x.operands[0].reg == X86_REG_EBP);
        switch (insn.id) {
        case X86_INS_ENDBR64:
        case X86_INS_ENDBR32:
        case X86_INS_NOP:
        case X86_INS_LEAVE:
            return true;
        case X86_INS_PUSH:
        case X86_INS_POP:
            return frame_register;
        case X86_INS_MOV:
            if (frame_register)
                return true; // mov %rsp,%rbp
            if (!to_eax || x.operands[1].type != X86_OP_IMM)
                return false;
            value = static_cast<std::int32_t>(static_cast<std::uint32_t>(x.operands[1].imm & 0xffffffff));
            return true;
        case X86_INS_XOR:
            if (!to_eax || x.operands[1].type != X86_OP_REG || x.operands[1].reg != x.operands[0].reg)
                return false;
            value = 0;
            return true;
        case X86_INS_RET:
            result = value;
            return false;
        default:
            return false;
        }
    });
    return result;
}

// NOLINTEND(cppcoreguidelines-pro-type-union-access)
