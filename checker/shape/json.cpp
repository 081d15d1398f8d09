// facts_json and facts_document: the facts as checker/shape/facts.schema.json describes
// them. Names and paths are bytes: valid UTF-8 is kept as it is, anything else is shown
// with U+FFFD and given exactly in base64 beside.
#include "shape.h"

#include "text/json.h"
#include "text/text.h"

#include <array>
#include <string_view>

namespace {

// Names, paths and messages: what JSON requires escaped, no more, and what is not UTF-8
// shown as Python's "replace" reads it, which shape-facts.py holds NAME_base64 to.
std::string quoted(std::string_view text)
{
    return json_string(text, JsonEscapes::Required);
}

// A JSON object, its members in the order given.
class Object {
  public:
    // json goes in as it stands, so it must be finished JSON; a plain string belongs in text.
    // Returning the object lets calls be chained, and their order is the order of the members.
    Object &raw(std::string_view key, std::string_view json)
    {
        object_.field(key, json);
        return *this;
    }
    // A string, with KEY_base64 where it is not UTF-8; empty is null where nullable.
    Object &text(std::string_view key, std::string_view value, bool nullable = false)
    {
        // Empty stands for "there is none" where nullable is set; elsewhere an empty value stays
        // an empty string.
        if (nullable && value.empty())
            return raw(key, "null");
        raw(key, quoted(value));
        // The second member appears just where the first had to replace bytes, so its presence
        // tells a reader that the shown text is not exact.
        if (!valid_utf8(value))
            raw(std::string(key) + "_base64", quoted(base64(value)));
        return *this;
    }
    // An array of strings, with KEY_base64 (every item) where one is not UTF-8.
    Object &texts(std::string_view key, const std::vector<std::string> &values)
    {
        std::vector<std::string> items;
        std::vector<std::string> exact;
        // One bad item is enough to add the second array. It then holds every item, valid ones
        // too, so that an index means the same string in both.
        bool all_valid = true;
        for (const std::string &value : values) {
            items.push_back(quoted(value));
            exact.push_back(quoted(base64(value)));
            all_valid = all_valid && valid_utf8(value);
        }
        raw(key, json_array(items));
        if (!all_valid)
            raw(std::string(key) + "_base64", json_array(exact));
        return *this;
    }
    [[nodiscard]] std::string str() const
    {
        return object_.text();
    }

  private:
    JsonObject object_;
};

// The switch has no default, so a compiler that checks enum switches can point out a new CallVia.
// Indirect leaves the switch and shares the last return with any value outside the enum.
const char *via_name(CallVia via)
{
    switch (via) {
    case CallVia::Direct:
        return "direct";
    case CallVia::Plt:
        return "plt";
    case CallVia::Got:
        return "got";
    case CallVia::System:
        return "system";
    case CallVia::Indirect:
        break;
    }
    return "indirect";
}

std::string call_json(const CallSite &site)
{
    Object o;
    o.raw("address", json_number(site.address)).text("in", site.function);
    // The system call is tested before the jump flag, so that flag decides between "jump" and
    // "call" for the other kinds alone.
    o.raw("instruction", site.via == CallVia::System ? "\"system call\""
                         : site.jump                 ? "\"jump\""
                                                     : "\"call\"")
        .text("code", site.code)
        .raw("conditional", json_boolean(site.conditional));
    o.raw("via", quoted(via_name(site.via))).raw("target", json_number(site.target));
    o.raw("slot", json_number(site.slot)).text("relocation", site.relocation, true);
    o.texts("names", site.names).raw("own", json_boolean(site.own));
    return o.str();
}

// Returns the object still open, not its text: facts_json adds the members that only the worker
// has before it calls str.
Object function_json(const std::string &name, const FunctionFacts &f)
{
    Object o;
    o.text("name", name).raw("found", json_boolean(f.found)).text("found_by", f.found_by, true);
    o.text("fault", f.fault, true);
    // body is read only where the function was found; otherwise both are null, which a reader can
    // tell from an address or size of 0.
    o.raw("address", f.found ? json_number(f.body.address) : "null")
        .raw("size", f.found ? json_number(f.body.size) : "null");
    o.texts("names", f.names).text("type", f.type, true).text("binding", f.binding, true);
    std::vector<std::string> parts;
    // An empty list still gives an empty array, so "parts" and "calls" are present for a function
    // that was not found as well.
    for (const CodeRange &part : f.parts)
        parts.push_back(Object()
                            .text("name", part.name)
                            .raw("address", json_number(part.address))
                            .raw("size", json_number(part.size))
                            .str());
    o.raw("parts", json_array(parts));
    o.raw("returns", json_number(f.returns));
    std::vector<std::string> calls;
    for (const CallSite &site : f.calls)
        calls.push_back(call_json(site));
    o.raw("calls", json_array(calls));
    return o;
}

std::string entries_json(const EntryCount &count)
{
    // Indexed by the numeric value of EntryCount::Outcome, so the names must keep the enum's
    // order; value 1 reads "not_run". A value past the fourth makes at() throw.
    static constexpr std::array<const char *, 4> outcomes = {"counted", "not_run", "failed", "interrupted"};
    Object o;
    o.raw("outcome", quoted(outcomes.at(static_cast<std::size_t>(count.outcome))));
    o.raw("count", json_number(count.count)).raw("status", json_number_or_null(count.status));
    o.text("message", count.message, true);
    return o.str();
}

} // namespace

std::string facts_json(const std::string &program, const ShapeFacts &facts,
                       const std::optional<EntryCount> &entries)
{
    Object o;
    o.text("program", program).text("path", facts.path).text("fault", facts.fault, true);
    // With a fault, program, path and fault are the only facts written, and the members below are
    // left out rather than given as empty or false.
    if (facts.fault.empty()) {
        o.text("machine", facts.machine).raw("e_machine", json_number(facts.e_machine));
        o.raw("class", json_number(facts.elf_class))
            .raw("byte_order", facts.big_endian ? "\"big\"" : "\"little\"");
        o.raw("type", quoted(facts.type)).raw("entry", json_number(facts.entry));
        o.raw("pie", json_boolean(facts.pie)).raw("static", json_boolean(facts.is_static));
        o.raw("stripped", json_boolean(facts.stripped)).raw("relro", json_boolean(facts.relro));
        o.raw("bind_now", json_boolean(facts.bind_now)).text("interpreter", facts.interpreter, true);
        o.texts("needed", facts.needed).text("decoding", facts.decoding, true);
        o.raw("main", function_json("main", facts.main).str());
        // main's call under the name the file gives it: the worker's, or one of its own.
        Object worker = function_json(
            facts.worker.names.empty() ? facts.worker_name : facts.worker.names.front(), facts.worker);
        // The addresses are rendered here because texts would quote them as strings.
        std::vector<std::string> namesakes;
        for (const std::uint64_t address : facts.namesakes)
            namesakes.push_back(json_number(address));
        // "expected" is the name asked for, while "name" is the one the file gives the routine
        // main calls; where the two differ, both can be read here.
        worker.text("expected", facts.worker_name).raw("namesakes", json_array(namesakes));
        worker.text("symbol", facts.worker_symbol, true).texts("clones", facts.worker_clones);
        worker.raw("apart", json_boolean(facts.worker_apart));
        o.raw("worker", worker.str());
        // Both lists are written even when empty, so a program with nothing outside main shows an
        // empty "outside_main".
        Object start;
        start.texts("outside_main", facts.start.outside_main).texts("toolchain", facts.start.toolchain);
        o.raw("start", start.str());
    }
    // Outside the branch on the fault: a count that was passed in is written even for a file whose
    // facts could not be read.
    if (entries)
        o.raw("entries", entries_json(*entries));
    return o.str();
}

// entries are finished JSON objects, one to a program as facts_json returns them, and not entry
// counts. They go in unquoted and in the order given; the array is closed before the object around
// it.
std::string facts_document(const std::string &checker, const std::vector<std::string> &entries)
{
    JsonLines lines;
    lines.member("checker", quoted(checker)).array_start("programs");
    for (const std::string &entry : entries)
        lines.item(entry);
    return lines.array_end().end().take();
}
