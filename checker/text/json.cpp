/*
 * Builds JSON by appending to strings, with no tree in between. Strings are decoded unit by unit
 * through utf8_at, so the output is well-formed UTF-8 even when the input is not. The object and
 * line writers put the separator before each entry, and take values that are already JSON.
 */
#include "text/json.h"

#include "text/text.h"

#include <utility>

namespace {

// Two hexadecimal digits are enough, since the caller passes nothing above U+009F.
void append_control(std::string &quoted, char32_t control, JsonEscapes escapes)
{
    if (escapes == JsonEscapes::Controls && (control == '\n' || control == '\t' || control == '\r')) {
        quoted += '\\';
        quoted += control == '\n' ? 'n' : control == '\t' ? 't' : 'r';
        return;
    }
    quoted += "\\u00";
    quoted += hex_byte(static_cast<unsigned>(control));
}

} // namespace

std::string json_string(std::string_view text, JsonEscapes escapes)
{
    std::string quoted = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Unit unit = utf8_at(text, at);
        const char32_t c = unit.character;
        if (!unit.valid) {
            // The report's is one a byte; the facts' one a part, as Python reads them back.
            if (escapes == JsonEscapes::Controls)
                for (std::size_t i = 0; i < unit.length; ++i)
                    quoted += "\\ufffd";
            else
                quoted += "\xef\xbf\xbd";
        } else if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || (escapes == JsonEscapes::Controls && c >= 0x7f && c <= 0x9f)) {
            append_control(quoted, c, escapes);
        } else {
            quoted.append(text.substr(at, unit.length));
        }
        at += unit.length;
    }
    quoted += '"';
    return quoted;
}

std::string json_boolean(bool value)
{
    return value ? "true" : "false";
}

std::string json_array(const std::vector<std::string> &items)
{
    std::string text = "[";
    for (const std::string &item : items) {
        // Anything beyond the opening bracket means an item is already there.
        if (text.size() > 1)
            text += ", ";
        text += item;
    }
    text += ']';
    return text;
}

JsonObject &JsonObject::field(std::string_view key, std::string_view value)
{
    text_ += text_.empty() ? "{" : ", ";
    text_ += json_string(key);
    text_ += ": ";
    text_ += value;
    return *this;
}

std::string JsonObject::text() const
{
    // The closing brace goes on a copy, so fields can still be added after a call.
    return text_.empty() ? "{}" : text_ + "}";
}

JsonLines &JsonLines::member(std::string_view key, std::string_view value)
{
    // A flag is needed here because take() empties text_ in mid-document, so an empty text_ does
    // not mean a first member.
    text_ += members_ ? ",\n  " : "{\n  ";
    members_ = true;
    text_ += json_string(key);
    text_ += ": ";
    text_ += value;
    return *this;
}

JsonLines &JsonLines::array_start(std::string_view key)
{
    // Without this reset, the first item of a second array would start with a comma.
    items_ = false;
    return member(key, "[");
}

JsonLines &JsonLines::item(std::string_view value)
{
    text_ += items_ ? ",\n    " : "\n    ";
    items_ = true;
    text_ += value;
    return *this;
}

JsonLines &JsonLines::array_end()
{
    text_ += items_ ? "\n  ]" : "]";
    return *this;
}

JsonLines &JsonLines::end()
{
    text_ += members_ ? "\n}\n" : "{}\n";
    return *this;
}

std::string JsonLines::take()
{
    // Only the text is handed over; the flags stay, so the next piece continues with the right
    // separator.
    return std::exchange(text_, {});
}
