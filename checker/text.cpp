/*
 * Turns arbitrary bytes into text that can be printed or placed in a report. The two escaping
 * functions walk the input one unit at a time through append_unit, which tries the short escapes,
 * then a whole printable UTF-8 sequence, then \xNN for a single byte, and returns how far to
 * advance. The XML and JSON functions instead go byte by byte and handle only markup and quoting
 * characters, so control bytes must be escaped before them.
 */
#include "text.h"

#include <cstdio>

namespace {

// The length of the UTF-8 sequence starting at bytes[at] when it is valid and printable;
// 0 when the byte there is to be escaped.
std::size_t printable_sequence(std::string_view bytes, std::size_t at)
{
    const auto byte = [&](std::size_t i) {
        // Reading past the end gives 0, which is no continuation byte, so a sequence cut off by
        // the end of the input is refused without an out-of-range read.
        return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0U;
    };
    const unsigned first = byte(at);
    if (first >= 0x20 && first < 0x7f)
        return 1;
    const auto continues = [&](std::size_t i) { return (byte(i) & 0xc0U) == 0x80U; };
    if (first >= 0xc2 && first <= 0xdf && continues(at + 1))
        return first == 0xc2 && byte(at + 1) < 0xa0 ? 0 : 2; // C1 control characters
    if (first >= 0xe0 && first <= 0xef && continues(at + 1) && continues(at + 2)) {
        const unsigned second = byte(at + 1);
        if ((first == 0xe0 && second < 0xa0) || (first == 0xed && second >= 0xa0))
            return 0; // overlong, or a surrogate
        if (first == 0xef && second == 0xbf && byte(at + 2) >= 0xbe)
            return 0; // U+FFFE and U+FFFF, which XML does not allow
        return 3;
    }
    if (first >= 0xf0 && first <= 0xf4 && continues(at + 1) && continues(at + 2) && continues(at + 3)) {
        const unsigned second = byte(at + 1);
        if ((first == 0xf0 && second < 0x90) || (first == 0xf4 && second >= 0x90))
            return 0; // overlong, or beyond U+10FFFF
        return 4;
    }
    return 0;
}

// Appends the escaped form of the unit at bytes[at]; returns how many bytes it took.
std::size_t append_unit(std::string &text, std::string_view bytes, std::size_t at, bool quote)
{
    const char c = bytes[at];
    // These come before the printable test because a backslash is itself printable: kept as it is,
    // it could not be told from the start of an escape.
    const char *special = c == '\\'           ? "\\\\"
                          : c == '\n'         ? "\\n"
                          : c == '\t'         ? "\\t"
                          : c == '\r'         ? "\\r"
                          : c == '"' && quote ? "\\\""
                                              : nullptr;
    if (special != nullptr) {
        text += special;
        return 1;
    }
    const std::size_t length = printable_sequence(bytes, at);
    if (length > 0) {
        text.append(bytes.substr(at, length));
        return length;
    }
    char escape[8];
    // The cast keeps a negative char from being widened to eight digits; four characters and the
    // terminator fit the buffer.
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
    text += escape;
    return 1;
}

} // namespace

std::string escaped(std::string_view bytes, bool quote, std::size_t limit)
{
    std::string text;
    // The limit is tested between units, so a sequence is never split and up to three bytes beyond
    // it may be taken.
    for (std::size_t at = 0; at < bytes.size() && at < limit;)
        at += append_unit(text, bytes, at, quote);
    return text;
}

std::string shown(std::string_view bytes, std::size_t limit)
{
    std::string text = "\"";
    std::size_t at = 0;
    while (at < bytes.size() && at < limit)
        at += append_unit(text, bytes, at, true);
    text += '"';
    // Compares what was consumed, not the limit: with 61 bytes whose last two form one character,
    // a limit of 60 still shows everything and adds no note.
    if (at < bytes.size())
        text += "... (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}

std::string xml_text(std::string_view text)
{
    std::string safe;
    for (const char c : text) {
        switch (c) {
        case '&':
            safe += "&amp;";
            break;
        case '<':
            safe += "&lt;";
            break;
        case '>':
            safe += "&gt;";
            break;
        case '"':
            safe += "&quot;";
            break;
        default:
            safe += c;
        }
    }
    return safe;
}

std::string json_text(std::string_view text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}
