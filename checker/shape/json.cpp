// facts_json and facts_document: the facts as checker/shape/facts.schema.json describes
// them. Names and paths are bytes: valid UTF-8 is kept as it is, anything else is shown
// with U+FFFD and given exactly in base64 beside.
#include "shape.h"

#include "command/text.h"

#include <array>
#include <string_view>

namespace {

// A UTF-8 lead byte: its sequence's length and the range of the byte after it, which keeps
// out overlong forms, surrogates and values past U+10FFFF; length 0 for no lead byte.
struct Lead {
    std::size_t length;
    unsigned low;
    unsigned high;
};

Lead lead_of(unsigned byte)
{
    if (byte < 0x80)
        return {1, 0, 0};
    if (byte >= 0xc2 && byte <= 0xdf)
        return {2, 0x80, 0xbf};
    if (byte == 0xe0)
        return {3, 0xa0, 0xbf};
    if (byte == 0xed)
        return {3, 0x80, 0x9f};
    if (byte >= 0xe1 && byte <= 0xef)
        return {3, 0x80, 0xbf};
    if (byte == 0xf0)
        return {4, 0x90, 0xbf};
    if (byte == 0xf4)
        return {4, 0x80, 0x8f};
    if (byte >= 0xf1 && byte <= 0xf3)
        return {4, 0x80, 0xbf};
    return {0, 0, 0};
}

// At text[at]: the length of the valid UTF-8 sequence there (positive), or of the ill-formed
// bytes to show as one U+FFFD (negative): the longest start of a valid sequence, or one
// byte, as Unicode recommends and Python's "replace" does.
std::ptrdiff_t sequence_at(std::string_view text, std::size_t at)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const Lead lead = lead_of(byte(at));
    if (lead.length == 0)
        return -1;
    std::size_t i = 1;
    for (; i < lead.length && at + i < text.size(); ++i) {
        const unsigned next = byte(at + i);
        if (next < (i == 1 ? lead.low : 0x80) || next > (i == 1 ? lead.high : 0xbf))
            break;
    }
    const auto taken = static_cast<std::ptrdiff_t>(i);
    return i == lead.length ? taken : -taken;
}

// A JSON string: control characters escaped, ill-formed bytes as U+FFFD.
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const std::ptrdiff_t signed_length = sequence_at(text, at);
        const auto length = static_cast<std::size_t>(signed_length < 0 ? -signed_length : signed_length);
        if (signed_length < 0) {
            out += "\xef\xbf\xbd";
            at += length;
            continue;
        }
        const char c = text[at];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            constexpr std::string_view digits = "0123456789abcdef";
            out += "\\u00";
            out += digits[static_cast<unsigned char>(c) >> 4U];
            out += digits[static_cast<unsigned char>(c) & 0xfU];
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out + "\"";
}

std::string number(std::uint64_t value)
{
    return std::to_string(value);
}

std::string optional_number(const std::optional<std::uint64_t> &value)
{
    return value ? number(*value) : "null";
}

std::string boolean(bool value)
{
    return value ? "true" : "false";
}

// A JSON object, its members in the order given.
class Object {
  public:
    Object &raw(std::string_view key, const std::string &json)
    {
        text_ += (text_.empty() ? "{" : ", ") + quoted(key) + ": " + json;
        return *this;
    }
    // A string, with KEY_base64 where it is not UTF-8; empty is null where nullable.
    Object &text(std::string_view key, std::string_view value, bool nullable = false)
    {
        if (nullable && value.empty())
            return raw(key, "null");
        raw(key, quoted(value));
        if (!valid_utf8(value))
            raw(std::string(key) + "_base64", quoted(base64(value)));
        return *this;
    }
    // An array of strings, with KEY_base64 (every item) where one is not UTF-8.
    Object &texts(std::string_view key, const std::vector<std::string> &values)
    {
        std::string items;
        std::string exact;
        bool all_valid = true;
        for (const std::string &value : values) {
            items += (items.empty() ? "" : ", ") + quoted(value);
            exact += (exact.empty() ? "" : ", ") + quoted(base64(value));
            all_valid = all_valid && valid_utf8(value);
        }
        raw(key, "[" + items + "]");
        if (!all_valid)
            raw(std::string(key) + "_base64", "[" + exact + "]");
        return *this;
    }
    [[nodiscard]] std::string str() const
    {
        return text_.empty() ? "{}" : text_ + "}";
    }

  private:
    std::string text_;
};

std::string array(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return "[" + text + "]";
}

const char *via_name(CallVia via)
{
    switch (via) {
    case CallVia::Direct:
        return "direct";
    case CallVia::Plt:
        return "plt";
    case CallVia::Got:
        return "got";
    case CallVia::Indirect:
        break;
    }
    return "indirect";
}

std::string call_json(const CallSite &site)
{
    Object o;
    o.raw("address", number(site.address)).text("in", site.function);
    o.raw("instruction", site.jump ? "\"jump\"" : "\"call\"").raw("conditional", boolean(site.conditional));
    o.raw("via", quoted(via_name(site.via))).raw("target", optional_number(site.target));
    o.raw("slot", optional_number(site.slot)).text("relocation", site.relocation, true);
    o.texts("names", site.names).raw("own", boolean(site.own));
    return o.str();
}

Object function_json(const std::string &name, const FunctionFacts &f)
{
    Object o;
    o.text("name", name).raw("found", boolean(f.found)).text("found_by", f.found_by, true);
    o.text("fault", f.fault, true);
    o.raw("address", f.found ? number(f.body.address) : "null")
        .raw("size", f.found ? number(f.body.size) : "null");
    std::vector<std::string> parts;
    for (const CodeRange &part : f.parts)
        parts.push_back(Object()
                            .text("name", part.name)
                            .raw("address", number(part.address))
                            .raw("size", number(part.size))
                            .str());
    o.raw("parts", array(parts));
    o.raw("returns", f.returns ? std::to_string(*f.returns) : "null");
    std::vector<std::string> calls;
    for (const CallSite &site : f.calls)
        calls.push_back(call_json(site));
    o.raw("calls", array(calls));
    return o;
}

std::string entries_json(const EntryCount &count)
{
    static constexpr std::array<const char *, 4> outcomes = {"counted", "not_run", "failed", "interrupted"};
    Object o;
    o.raw("outcome", quoted(outcomes.at(static_cast<std::size_t>(count.outcome))));
    o.raw("count", number(count.count))
        .raw("status", count.status < 0 ? "null" : std::to_string(count.status));
    o.text("message", count.message, true);
    return o.str();
}

} // namespace

std::string facts_json(const std::string &program, const ShapeFacts &facts,
                       const std::optional<EntryCount> &entries)
{
    Object o;
    o.text("program", program).text("path", facts.path).text("fault", facts.fault, true);
    if (facts.fault.empty()) {
        o.text("machine", facts.machine).raw("e_machine", number(facts.e_machine));
        o.raw("class", number(facts.elf_class))
            .raw("byte_order", facts.big_endian ? "\"big\"" : "\"little\"");
        o.raw("type", quoted(facts.type)).raw("entry", number(facts.entry));
        o.raw("pie", boolean(facts.pie)).raw("static", boolean(facts.is_static));
        o.raw("stripped", boolean(facts.stripped)).raw("relro", boolean(facts.relro));
        o.raw("bind_now", boolean(facts.bind_now)).text("interpreter", facts.interpreter, true);
        o.texts("needed", facts.needed).text("decoding", facts.decoding, true);
        o.raw("main", function_json("main", facts.main).str());
        Object worker = function_json(facts.worker_name, facts.worker);
        worker.text("symbol", facts.worker_symbol, true).texts("clones", facts.worker_clones);
        worker.raw("apart", boolean(facts.worker_apart));
        o.raw("worker", worker.str());
    }
    if (entries)
        o.raw("entries", entries_json(*entries));
    return o.str();
}

std::string facts_document(const std::string &checker, const std::vector<std::string> &entries)
{
    std::string programs;
    for (const std::string &entry : entries)
        programs += (programs.empty() ? "\n    " : ",\n    ") + entry;
    return "{\n  \"checker\": " + quoted(checker) + ",\n  \"programs\": [" + programs +
           (programs.empty() ? "]" : "\n  ]") + "\n}\n";
}
