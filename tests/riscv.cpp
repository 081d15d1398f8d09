// RISC-V, which the checker decodes itself: the decoder over a table of encodings (each
// checked against the cross objdump when it was written), the decoder and the unit against
// the cross objdump's disassembly of every function of cross-built programs, and the shape
// verdicts of those programs and of variants that break one rule each.
#include "arch/riscv_decode.h"
#include "arch/units.h"
#include "cases/shape.h"
#include "decoder.h"
#include "elf_image.h"
#include "shape.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using riscv::Kind;

// What the decoder must make of an encoding; rd is the register written, 0 where none.
struct Expected {
    // Length in bytes. The rows go from 2 for the compressed forms to 8, and the length alone
    // decides where the next instruction starts.
    unsigned size;
    Kind kind;
    unsigned rd;
    unsigned rs1;
    unsigned rs2;
    // Ready to use rather than as encoded: lui and auipc hold it already shifted and
    // sign-extended, so "lui a0, 0x77" has 0x77000 and "c.lui t6, 0xfffff" has -0x1000. A jump or
    // branch holds its distance from the instruction's own address.
    std::int64_t imm;
    // Bytes moved by a load or store. The default of 0 lets the rows for other kinds leave it out.
    unsigned width = 0;
};

// What the decoder's call() and returns() should answer. A plain jump is none, and so is the PLT
// stub's "jalr t1, t3", although it writes a link register.
enum class Flow { none, call, returns };

// One row of the decoder's table: the bytes given, and either the fields they must decode to or
// nullopt where decoding must fail.
struct Encoding {
    const char *what; // as objdump shows it
    std::vector<unsigned char> bytes;
    std::optional<Expected> expected; // nullopt: no instruction
    Flow flow = Flow::none;
    // Register width the bytes are decoded for. It changes the meaning of some encodings: 0x2785
    // is c.jal at 32 and c.addiw at 64, and the table holds both.
    unsigned xlen = 64;
};

// The bytes of a 16-bit encoding in memory order, low byte first: 0xa021 gives 21 a0.
std::vector<unsigned char> half(std::uint32_t h)
{
    return {static_cast<unsigned char>(h & 0xffU), static_cast<unsigned char>(h >> 8U)};
}

// The same for a 32-bit encoding: 0x7ba0a0ef gives ef a0 a0 7b. The low byte must come first,
// because its low bits tell the decoder how long the instruction is.
std::vector<unsigned char> word(std::uint32_t w)
{
    return {static_cast<unsigned char>(w & 0xffU), static_cast<unsigned char>((w >> 8U) & 0xffU),
            static_cast<unsigned char>((w >> 16U) & 0xffU), static_cast<unsigned char>(w >> 24U)};
}

// Register numbers under their ABI names, for those the riscv namespace is not asked for below.
constexpr unsigned t1 = 6, a3 = 13, a4 = 14, a5 = 15, s1 = 9, s2 = 18, s3 = 19, s5 = 21, s7 = 23, t3 = 28,
                   t6 = 31;
using riscv::a0, riscv::ra, riscv::s0, riscv::sp, riscv::t0;

// Decoded at address 0x1000: a branch's imm is its target less 0x1000.
std::vector<Encoding> encodings()
{
    // The first row shows the arithmetic: a target of 0xb7ba less the address 0x1000 gives imm
    // 0xa7ba. Backward branches have a negative imm. The last five rows are inputs the decoder
    // must refuse: the all-zero halfword, an encoding that is too long, and three that are cut
    // short.
    return {
        {"jal 0xb7ba", word(0x7ba0a0ef), Expected{4, Kind::Jal, ra, 0, 0, 0xa7ba}, Flow::call},
        {"j 0x186c", word(0x06d0006f), Expected{4, Kind::Jal, 0, 0, 0, 0x86c}},
        {"c.j 0x1008", half(0xa021), Expected{2, Kind::Jal, 0, 0, 0, 8}},
        {"c.jal 0x1760 (RV32)", half(0x2785), Expected{2, Kind::Jal, ra, 0, 0, 0x760}, Flow::call, 32},
        {"c.addiw a5, 1 (RV64: the same bits)", half(0x2785), Expected{2, Kind::AddImmWord, a5, a5, 0, 1}},
        {"c.jalr a5", half(0x9782), Expected{2, Kind::Jalr, ra, a5, 0, 0}, Flow::call},
        {"c.jr a5", half(0x8782), Expected{2, Kind::Jalr, 0, a5, 0, 0}},
        {"c.jr ra: ret", half(0x8082), Expected{2, Kind::Jalr, 0, ra, 0, 0}, Flow::returns},
        {"jalr t1, t3 (the PLT stub's jump)", word(0x000e0367), Expected{4, Kind::Jalr, t1, t3, 0, 0}},
        {"jalr -8(t1)", word(0xff8300e7), Expected{4, Kind::Jalr, ra, t1, 0, -8}, Flow::call},
        {"jr t0: millicode's return", word(0x00028067), Expected{4, Kind::Jalr, 0, t0, 0, 0}, Flow::returns},
        {"beq a5, s2, 0x1020", word(0x03278063), Expected{4, Kind::Branch, 0, a5, s2, 0x20}},
        {"bltu s3, s5, back 14", word(0xff59e9e3), Expected{4, Kind::Branch, 0, s3, s5, -14}},
        {"bgeu s0, s7, 0x107a", word(0x07747d63), Expected{4, Kind::Branch, 0, s0, s7, 0x7a}},
        {"bgtz a5: blt zero, a5", word(0xfef049e3), Expected{4, Kind::Branch, 0, 0, a5, -14}},
        {"c.beqz a5, 0x1008", half(0xc781), Expected{2, Kind::Branch, 0, a5, 0, 8}},
        {"c.bnez a5, 0x1008", half(0xe781), Expected{2, Kind::Branch, 0, a5, 0, 8}},
        {"ecall", word(0x00000073), Expected{4, Kind::Ecall, 0, 0, 0, 0}},
        {"ebreak", word(0x00100073), Expected{4, Kind::Ebreak, 0, 0, 0, 0}},
        {"c.ebreak", half(0x9002), Expected{2, Kind::Ebreak, 0, 0, 0, 0}},
        {"auipc a4, 0x67", word(0x00067717), Expected{4, Kind::Auipc, a4, 0, 0, 0x67000}},
        {"lui a0, 0x77", word(0x00077537), Expected{4, Kind::Lui, a0, 0, 0, 0x77000}},
        {"c.lui a3, 0xf", half(0x66bd), Expected{2, Kind::Lui, a3, 0, 0, 0xf000}},
        {"c.lui t6, 0xfffff", half(0x7ffd), Expected{2, Kind::Lui, t6, 0, 0, -0x1000}},
        {"li a5, 32", word(0x02000793), Expected{4, Kind::AddImm, a5, 0, 0, 32}},
        {"c.li a3, 0", half(0x4681), Expected{2, Kind::AddImm, a3, 0, 0, 0}},
        {"c.addi16sp -32", half(0x1101), Expected{2, Kind::AddImm, sp, sp, 0, -32}},
        {"c.addi16sp -48", half(0x7179), Expected{2, Kind::AddImm, sp, sp, 0, -48}},
        {"c.addi4spn a2, sp, 8", half(0x0030), Expected{2, Kind::AddImm, 12, sp, 0, 8}},
        {"c.mv s1, s0", half(0x84a2), Expected{2, Kind::Add, s1, 0, s0, 0}},
        {"ld a4, -1098(a4)", word(0xbb673703), Expected{4, Kind::Load, a4, a4, 0, -1098, 8}},
        {"c.ld a5, 8(s0)", half(0x641c), Expected{2, Kind::Load, a5, s0, 0, 8, 8}},
        {"c.lw a5, 4(s0)", half(0x405c), Expected{2, Kind::Load, a5, s0, 0, 4, 4}},
        {"c.ldsp ra, 24(sp)", half(0x60e2), Expected{2, Kind::Load, ra, sp, 0, 24, 8}},
        {"c.sdsp s0, 176(sp)", half(0xf922), Expected{2, Kind::Store, 0, sp, s0, 176, 8}},
        {"sd s2, 8(s0)", word(0x01243423), Expected{4, Kind::Store, 0, s0, s2, 8, 8}},
        {"c.fld fs0, 112(a0)", half(0x3920), Expected{2, Kind::Other, 0, 0, 0, 0}},
        {"fld fs2, 128(a0)", word(0x08053907), Expected{4, Kind::Other, 0, 0, 0, 0}},
        {"fadd.d fa0, fa0, fa1", word(0x02b57553), Expected{4, Kind::Other, 0, 0, 0, 0}},
        {"fcvt.w.d a0, fa0 writes a0", word(0xc2051553), Expected{4, Kind::Other, a0, 0, 0, 0}},
        {"rdtime a0 writes a0", word(0xc0102573), Expected{4, Kind::Other, a0, 0, 0, 0}},
        {"a 48-bit encoding", {0x1f, 0, 0, 0, 0, 0}, Expected{6, Kind::Other, 0, 0, 0, 0}},
        {"a 64-bit encoding", {0x3f, 0, 0, 0, 0, 0, 0, 0}, Expected{8, Kind::Other, 0, 0, 0, 0}},
        {"all zeros: the defined illegal instruction", half(0x0000), std::nullopt},
        {"longer than 64 bits", {0x7f, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"half of a 32-bit instruction", half(0x00ef), std::nullopt},
        {"one byte", {0x01}, std::nullopt},
        {"half of a 48-bit one", {0x1f, 0, 0, 0}, std::nullopt},
    };
}

// The fields an encoding's row names, as text: one comparison shows every difference.
std::string fields(unsigned size, Kind kind, unsigned rd, const std::string &rest, bool call, bool returns)
{
    // Both sides of a comparison go through this one function, so a difference in the text is a
    // difference in a field and not in the formatting.
    return "size " + std::to_string(size) + ", kind " + std::to_string(static_cast<int>(kind)) + ", writes " +
           riscv::register_name(rd) + rest + (call ? ", a call" : "") + (returns ? ", a return" : "");
}

std::string operand_fields(Kind kind, unsigned rs1, unsigned rs2, std::int64_t imm, unsigned width)
{
    // Rows of kind Other therefore say nothing of operands: "fld fs2, 128(a0)" gives rs1 and imm
    // as 0 although the instruction has both. Size, the integer register written and the call and
    // return flags are still compared.
    if (kind == Kind::Other)
        return ""; // only measured
    return std::string(", rs1 ") + riscv::register_name(rs1) + ", rs2 " + riscv::register_name(rs2) +
           ", imm " + std::to_string(imm) + ", width " + std::to_string(width);
}

std::string decoded_fields(const Encoding &e)
{
    // The address must stay 0x1000, since the names and offsets in the table were worked out for
    // it.
    const auto got = riscv::decode(e.bytes, 0x1000, e.xlen);
    if (!got)
        return "no instruction";
    // Where the instruction writes no integer register, rd is shown as 0 whatever the decoder left
    // in the field, which is how the rows put it.
    return fields(got->size, got->kind, got->writes_rd ? got->rd : 0,
                  operand_fields(got->kind, got->rs1, got->rs2, got->imm, got->width), got->call(),
                  got->returns());
}

std::string expected_fields(const Encoding &e)
{
    // The same words as decoded_fields uses for a failed decode, so a refused encoding compares
    // equal only to a row with nullopt.
    if (!e.expected)
        return "no instruction";
    const Expected &x = *e.expected;
    return fields(x.size, x.kind, x.rd, operand_fields(x.kind, x.rs1, x.rs2, x.imm, x.width),
                  e.flow == Flow::call, e.flow == Flow::returns);
}

TEST(RiscvDecoder, Encodings)
{
    for (const Encoding &e : encodings())
        EXPECT_EQ(decoded_fields(e), expected_fields(e)) << e.what;
}

std::string fixture_path(const std::string &name)
{
    return std::string(SUITE_RISCV_FIXTURES) + "/" + name;
}

// Why the fixture was not built, or empty.
std::string missing(const std::string &name)
{
    // The build leaves a ".missing" file in place of a fixture it could not make. Where there is
    // no such file, the stream fails to open, nothing is copied and the result is empty, which the
    // callers take as built.
    std::ifstream in(fixture_path(name) + ".missing");
    std::ostringstream why;
    why << in.rdbuf();
    return why.str();
}

std::vector<std::string> objdump_fixtures()
{
    std::vector<std::string> names;
    // Each registered program at four optimisation levels, under names such as "done-notice-O0".
    for (const ShapeRegistered &r : shape_registry())
        for (const char *level : {"-O0", "-O2", "-O3", "-Os"})
            names.push_back(r.program + level);
    // Builds that reach code the plain levels may not: other compilers and link options, base
    // instructions without the compressed set, millicode for saving registers, and the sources
    // that break a shape rule.
    for (const char *extra : {"static", "no-relax", "no-plt", "rv64g", "clang-O0", "clang-O2", "save-restore",
                              "raw-system-call", "main-register-jump", "worker-register-jump", "constructor"})
        names.emplace_back(extra);
    return names;
}

// One instruction of objdump's listing.
struct Line {
    std::uint64_t address = 0;
    // Length in bytes, from the count of hex digits objdump prints for the encoding.
    unsigned size = 0;
    std::string mnemonic;
    std::string operands;
    std::optional<std::uint64_t> noted; // objdump's "# 2008 <...>": the address auipc's pair makes
};

// A run of instructions objdump lists one after another.
struct Listed {
    // The label the run stands under. Runs split at a gap share it, so it is not unique.
    std::string name;
    std::vector<Line> lines;
};

// Runs objdump on the file and sorts its output into runs without gaps, so that each can be
// decoded straight through from its first address.
std::vector<Listed> listing(const std::string &path)
{
    // -w keeps objdump from folding long lines, as the patterns below expect an instruction whole
    // on one line.
    const std::string command = std::string(SUITE_RISCV_OBJDUMP) + " -d -w '" + path + "'";
    // The shell starts even where objdump then fails, so a null pipe covers popen's own failure
    // only. A failing objdump shows as an empty list, which the test asserts against.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose); // NOLINT(cert-env33-c)
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    const std::regex label(R"(^[0-9a-f]+ <(.*)>:$)");
    // The groups are address, encoding, mnemonic, operands and noted address. The operands are
    // matched lazily and without "#", so a trailing " # 2008 <...>" goes to the fifth group. Lines
    // that match neither pattern, such as blank ones, section headings and "...", are passed over.
    const std::regex insn(R"(^ *([0-9a-f]+):\t([0-9a-f]+) +\t([^\t ]+)\t?([^#]*?)(?: # ([0-9a-f]+).*)?$)");
    std::vector<Listed> runs;
    std::string name;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) {
        std::string text = buffer.data();
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        std::smatch m;
        if (std::regex_match(text, m, label)) {
            // Kept apart from the run, because a run opened after a gap needs the same label
            // again.
            name = m[1];
            runs.push_back({name, {}});
        } else if (std::regex_match(text, m, insn) && !runs.empty()) {
            // Two hex digits make a byte: "8082" is 2 bytes long and "00028067" is 4.
            Line line{
                std::stoull(m[1], nullptr, 16), static_cast<unsigned>(m[2].length() / 2), m[3], m[4], {}};
            if (m[5].matched)
                line.noted = std::stoull(m[5], nullptr, 16);
            // A line must start where the one before it ended: after 2 bytes at 0x600 comes 0x602,
            // and a line at 0x610 opens a new run. Without the split, agree() would decode the
            // skipped bytes and fall out of step with the listing.
            if (!runs.back().lines.empty() &&
                runs.back().lines.back().address + runs.back().lines.back().size != line.address)
                runs.push_back({name, {}}); // after "..."
            runs.back().lines.push_back(std::move(line));
        }
    }
    return runs;
}

// The kind of control transfer objdump's mnemonic names, Other for none.
Kind transfer(const std::string &mnemonic)
{
    // The optional z takes in the forms that compare with zero, such as beqz and bgtz. Static,
    // since the pattern is costly to build and this is called for each line listed.
    static const std::regex branch("^b(eq|ne|lt|ge|ltu|geu|gt|le|gtu|leu)z?$");
    if (mnemonic == "jal" || mnemonic == "j")
        return Kind::Jal;
    if (mnemonic == "jalr" || mnemonic == "jr" || mnemonic == "ret")
        return Kind::Jalr;
    if (std::regex_match(mnemonic, branch))
        return Kind::Branch;
    // Ebreak counts as Other here, and decoded_transfer folds it the same way; the two must change
    // together.
    return mnemonic == "ecall" ? Kind::Ecall : Kind::Other;
}

// The last operand's address: "a5,a0,5be <deregister_tm_clones+0x20>" gives 0x5be.
std::uint64_t listed_target(const std::string &operands)
{
    // With no comma the whole text is the operand, as in "j 186c <main+0x10>". Reading in base 16
    // stops at the blank before the symbol, so the name does no harm.
    const std::string last =
        operands.substr(operands.rfind(',') == std::string::npos ? 0 : operands.rfind(',') + 1);
    return std::stoull(last, nullptr, 16);
}

// jalr's registers and displacement as objdump writes them: "ret", "jr a5", "jalr a5",
// "jalr t1,t3", "jalr -8(t1)", "jalr t0,8(a0)".
std::string listed_jalr(const Line &line)
{
    // objdump prints no operands for ret, so its registers are written out here in the form the
    // other cases reach.
    if (line.mnemonic == "ret")
        return "zero 0(ra)";
    std::string operands = line.operands;
    // A blank left at the end would otherwise land inside the brackets added below, as "0(a5 )".
    while (!operands.empty() && operands.back() == ' ')
        operands.pop_back();
    // The register written when none is named: jr discards the return address, and jalr with a
    // single operand puts it in ra.
    std::string rd = line.mnemonic == "jr" ? "zero" : "ra";
    // A comma means the written register is named: "t0,8(a0)" splits into t0 and "8(a0)".
    if (const auto comma = operands.find(','); comma != std::string::npos) {
        rd = operands.substr(0, comma);
        operands = operands.substr(comma + 1);
    }
    // A bare register has displacement zero, so "jalr a5" ends as "ra 0(a5)".
    if (operands.find('(') == std::string::npos)
        operands = "0(" + operands + ")";
    return rd + " " + operands;
}

// Must give the very text listed_jalr does: written register, decimal displacement, base in
// brackets. For "jalr -8(t1)" both give "ra -8(t1)".
std::string decoded_jalr(const riscv::Instruction &insn)
{
    return std::string(riscv::register_name(insn.rd)) + " " + std::to_string(insn.imm) + "(" +
           riscv::register_name(insn.rs1) + ")";
}

// The control transfer objdump lists, as the decoder's fields: kind, and target or registers.
std::string listed_transfer(const Line &line)
{
    // Jumps and branches are compared by absolute target, since objdump prints no offsets. For
    // these only the kind and target are held to the listing, not the registers a branch compares.
    const Kind listed = transfer(line.mnemonic);
    if (listed == Kind::Jal || listed == Kind::Branch)
        return std::to_string(static_cast<int>(listed)) + " to " +
               std::to_string(listed_target(line.operands));
    return std::to_string(static_cast<int>(listed)) + (listed == Kind::Jalr ? " " + listed_jalr(line) : "");
}

// The decoder's side of listed_transfer, where target() turns the offset into the absolute address
// that objdump prints.
std::string decoded_transfer(const riscv::Instruction &got)
{
    if (got.kind == Kind::Jal || got.kind == Kind::Branch)
        return std::to_string(static_cast<int>(got.kind)) + " to " + std::to_string(got.target());
    if (got.kind == Kind::Jalr)
        return std::to_string(static_cast<int>(got.kind)) + " " + decoded_jalr(got);
    // Loads, additions, ebreak and the like all become Other, because transfer() can tell no more
    // from their mnemonics. Their length is still compared.
    return std::to_string(static_cast<int>(got.kind == Kind::Ecall ? Kind::Ecall : Kind::Other));
}

// The address objdump notes of an auipc or lui pair, where the unit, tracking the registers
// along the run, knows the base too: objdump follows registers across calls, and knows gp
// and tp, so only there must they agree.
std::optional<std::uint64_t> tracked(const Line &line, const riscv::Instruction &got,
                                     const KnownRegisters &known)
{
    // The kinds that add imm to rs1, and so can be the second half of a pair that builds an
    // address.
    const bool addressed = got.kind == Kind::AddImm || got.kind == Kind::Load || got.kind == Kind::Store ||
                           got.kind == Kind::Jalr;
    const auto base = known.find(got.rs1);
    // Nothing is compared unless objdump noted an address and the base is known to hold one; a
    // register known in some other way does not count.
    if (!line.noted || !addressed || base == known.end() || base->second.kind != Known::Kind::Address)
        return std::nullopt;
    // A negative displacement wraps around in unsigned arithmetic and comes out right: 0x2800 with
    // -1098 gives 0x23b6.
    return base->second.value + static_cast<std::uint64_t>(got.imm);
}

// One instruction held to objdump's line; whether a noted address was compared.
bool agrees(const Decoder &decoder, const cs_insn &insn, const Line &line, const std::string &at,
            const KnownRegisters &known)
{
    // Decoded afresh from the file's bytes, because the Capstone record does not carry the
    // decoder's own fields. A failed decode is compared as size 0 and empty text, so it shows as a
    // mismatch and is not dereferenced.
    const auto got = riscv::decode(decoder.elf().loaded(insn.address), insn.address, 64);
    EXPECT_EQ(insn.address, line.address) << at;
    EXPECT_EQ(got ? got->size : 0, line.size) << at;
    EXPECT_EQ(got ? decoded_transfer(*got) : "", listed_transfer(line)) << at;
    const auto address = got ? tracked(line, *got, known) : std::nullopt;
    if (address) {
        EXPECT_EQ(*address, *line.noted) << at;
    }
    // Told to the caller so that the test can prove some addresses were compared at all.
    return address.has_value();
}

// One run objdump lists, decoded from its start through the checker's decoder, instruction
// by instruction; how many instructions were seen, and how many noted addresses compared.
std::pair<std::size_t, std::size_t> agree(Decoder &decoder, const Listed &run,
                                          const std::vector<std::uint64_t> &joins)
{
    // The run must have lines, as front() and back() are taken here; the caller skips empty runs.
    const Line &last = run.lines.back();
    const std::uint64_t start = run.lines.front().address;
    std::size_t next = 0;
    std::size_t noted = 0;
    KnownRegisters known;
    // The length reaches to the end of the last instruction: from 0x600 with 2 bytes at 0x60e
    // last, it is 0x10.
    const auto stopped = decoder.decode(start, last.address + last.size - start, [&](const cs_insn &insn) {
        const Line &line = run.lines.at(next++);
        const std::string at = run.name + " at 0x" +
                               (std::ostringstream() << std::hex << line.address).str() + " (" +
                               line.mnemonic + " " + line.operands + ")";
        // What was learned on the straight path need not hold for one that jumps in here, so it is
        // dropped before the comparison. The search needs joins sorted.
        if (std::binary_search(joins.begin(), joins.end(), insn.address))
            known.clear(); // other paths join here
        // Compared before track() runs, as known must hold the registers from before the
        // instruction. Tracked first, "addi a0, a0, 8" would already have its sum in a0, and the 8
        // would be added twice.
        noted += agrees(decoder, insn, line, at, known) ? 1U : 0U;
        decoder.arch().track(decoder, insn, known);
        // Stops at the first address out of step, after which each line would differ, and at the
        // last line, so that at() above is not asked for one beyond it.
        return insn.address == line.address && next < run.lines.size();
    });
    EXPECT_FALSE(stopped) << run.name << ": cannot decode at 0x" << std::hex << stopped.value_or(0);
    // Catches a decode that ended early without an error, with lines still unseen.
    EXPECT_EQ(next, run.lines.size()) << run.name;
    return {next, noted};
}

class Objdump : public testing::TestWithParam<std::string> {};

// Every run objdump lists, decoded from its start through the checker's decoder, is the
// same instructions: lengths, control transfers, their targets and registers, and the
// addresses auipc and lui pairs build.
TEST_P(Objdump, AgreesOnEveryFunction)
{
    // The build sets an empty path where the tool was not found, and the test is then skipped, not
    // failed.
    if (std::string(SUITE_RISCV_OBJDUMP).empty())
        GTEST_SKIP() << "riscv64-linux-gnu-objdump is not installed (binutils-riscv64-linux-gnu)";
    if (const std::string why = missing(GetParam()); !why.empty())
        GTEST_SKIP() << why;
    const std::string path = fixture_path(GetParam());
    const ElfImage elf(path);
    Decoder decoder(elf);
    const std::vector<Listed> runs = listing(path);
    ASSERT_FALSE(runs.empty()) << "objdump lists nothing of " << path;
    // Targets are gathered from all runs before any is decoded, because a jump may land in another
    // run or further back. Jumps through a register name no target and add nothing.
    std::vector<std::uint64_t> joins;
    for (const Listed &run : runs)
        for (const Line &line : run.lines)
            if (const Kind k = transfer(line.mnemonic); k == Kind::Jal || k == Kind::Branch)
                joins.push_back(listed_target(line.operands));
    std::sort(joins.begin(), joins.end());
    std::size_t seen = 0;
    std::size_t noted = 0;
    for (const Listed &run : runs) {
        // An empty run comes from a label with no instructions after it, and agree() cannot take
        // one.
        if (run.lines.empty() || run.lines.front().mnemonic.starts_with("."))
            continue; // data
        const auto [instructions, addresses] = agree(decoder, run, joins);
        seen += instructions;
        noted += addresses;
    }
    // These two keep the test from passing on nothing: a listing whose runs were all skipped, or a
    // unit that tracks no address, would otherwise raise no mismatch.
    EXPECT_GT(seen, 0U);
    EXPECT_GT(noted, 0U) << "no address objdump notes was one the unit tracks";
}

// GoogleTest does not take hyphens in a test's name, so "no-relax" becomes "no_relax".
std::string fixture_name(const testing::TestParamInfo<std::string> &info)
{
    std::string name = info.param;
    for (char &c : name)
        if (c == '-')
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Riscv, Objdump, testing::ValuesIn(objdump_fixtures()), fixture_name);

// A fixture's shape verdicts: each fact passes but those named, whose message matches the
// regular expression given. Entries are counted under the emulator, not here.
struct Verdicts {
    // The built file, while program below is the registered name whose expectations it is judged
    // by. Several fixtures may share one program.
    std::string fixture;
    std::string program;
    // Pairs of a fact's name and the pattern for its message. Empty means that each fact judged
    // must pass.
    std::vector<std::pair<std::string, std::string>> failing;
};

std::vector<Verdicts> verdict_rows()
{
    std::vector<Verdicts> rows;
    // Unoptimised builds keep the calls as the source has them, so each registered program must
    // pass there in full.
    for (const ShapeRegistered &r : shape_registry())
        rows.push_back({r.program + "-O0", r.program, {}});
    const std::string outside = "code of the program's own runs outside main: ";
    // The first five change how the program is built or linked and must still pass. Each of the
    // others fails one named fact. Addresses are matched by pattern, as they move with the
    // toolchain, and a closing ".*" takes the rest of a message the row does not pin down.
    const std::vector<Verdicts> variants = {
        {"static", "done-notice", {}},
        {"no-relax", "loop-sum", {}},
        {"no-plt", "bounded-line-reader", {}},
        {"rv64g", "done-notice", {}},
        {"clang-O0", "whole-line-reader", {}},
        {"loop-sum-O2",
         "loop-sum",
         {{"main", R"(main makes no call \(it returns 45 itself\), expected one call of sum_below)"}}},
        {"save-restore",
         "whole-line-reader",
         {{"calls", R"(read_whole_line calls __riscv_save_4 \(added by -msave-restore\), getchar, )"
                    R"(__riscv_restore_4 \(added by -msave-restore\), fgets, expected getchar, fgets)"}}},
        {"raw-system-call",
         "done-notice",
         {{"calls", R"(announce_done calls puts, a system call at 0x[0-9a-f]+ \(ecall\), expected puts)"}}},
        {"main-register-jump",
         "loop-sum",
         {{"main", R"(main makes 2 calls \(an indirect jump at 0x[0-9a-f]+ \(jr a5\), sum_below\).*)"}}},
        {"worker-register-jump",
         "done-notice",
         {{"calls", R"(announce_done calls an indirect jump at 0x[0-9a-f]+ \(jr a5\).*)"}}},
        {"constructor",
         "loop-sum",
         {{"start", outside + R"(_ZL8work_outv before main \(.init_array\), expected main alone)"}}},
    };
    rows.insert(rows.end(), variants.begin(), variants.end());
    return rows;
}

// GoogleTest finds this through the argument's namespace, so it must stay beside Verdicts; a
// failure then names the fixture.
void PrintTo(const Verdicts &row, std::ostream *os)
{
    *os << row.fixture;
}

class Shape : public testing::TestWithParam<Verdicts> {};

// Where the verdict differs from the row's: what it is, else empty.
std::string differs(const ShapeVerdict &v, const Verdicts &row)
{
    const auto failing = std::find_if(row.failing.begin(), row.failing.end(),
                                      [&v](const auto &f) { return f.first == v.fact; });
    const bool should_fail = failing != row.failing.end();
    // regex_match needs the pattern to cover the whole message, not a part of it. A listed fact in
    // any state but Failed, or an unlisted one in any state but Passed, counts as a difference.
    const bool as_expected = should_fail ? v.state == ShapeState::Failed &&
                                               std::regex_match(v.message, std::regex(failing->second))
                                         : v.state == ShapeState::Passed;
    if (as_expected)
        return "";
    return v.fact + ": " + (v.state == ShapeState::Passed ? "passed" : "not passed") + " \"" + v.message +
           "\", expected " + (should_fail ? "a failure matching \"" + failing->second + "\"" : "a pass");
}

TEST_P(Shape, Verdicts)
{
    const Verdicts &row = GetParam();
    if (const std::string why = missing(row.fixture); !why.empty())
        GTEST_SKIP() << why;
    const auto &registry = shape_registry();
    const auto registered = std::find_if(registry.begin(), registry.end(), [&row](const ShapeRegistered &r) {
        return r.program == row.program;
    });
    // Stops the test before registered is dereferenced, should a row name a program that is not in
    // the registry.
    ASSERT_NE(registered, registry.end()) << row.program;
    const ShapeFacts facts = read_shape_facts(fixture_path(row.fixture), registered->expected.worker);
    // Nothing is run here, so a default EntryRun stands in for the counts, and the verdict that
    // rests on them is left out below.
    for (const ShapeVerdict &v : judge_shape(facts, registered->expected, count_entries(facts, EntryRun{}))) {
        if (v.fact != "entries") { // counted under the emulator, not here
            EXPECT_EQ(differs(v, row), "");
        }
    }
}

// Named by fixture and not by program, since test names must be unique and several rows are builds
// of loop-sum.
std::string verdicts_name(const testing::TestParamInfo<Verdicts> &info)
{
    std::string name = info.param.fixture;
    for (char &c : name)
        if (c == '-')
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Riscv, Shape, testing::ValuesIn(verdict_rows()), verdicts_name);

} // namespace
