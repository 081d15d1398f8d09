/*
 * Turns arbitrary bytes into printable text, quotes text for XML and JSON, and reads numbers and
 * words. The escaping functions step through the input one unit at a time: append_unit copies a
 * UTF-8 character that printable_sequence accepts and escapes a single byte otherwise. The XML and
 * JSON functions replace only markup characters, so control bytes and broken UTF-8 have to be
 * escaped before they get there.
 */
#include "command/text.h"

#include <cerrno>
#include <cstdlib>

namespace {

unsigned byte_at(std::string_view bytes, std::size_t i)
{
    // Past the end reads as 0, which is no continuation byte, so a sequence cut off by the end of
    // the input fails in continued without a length check.
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0U;
}

// Whether the count bytes after at are all continuation bytes.
bool continued(std::string_view bytes, std::size_t at, std::size_t count)
{
    for (std::size_t i = at + 1; i <= at + count; ++i)
        if ((byte_at(bytes, i) & 0xc0U) != 0x80U)
            return false;
    return true;
}

// Whether the well-formed sequence of length bytes at at stands for a character that is
// printable and allowed in XML.
bool allowed(std::string_view bytes, std::size_t at, std::size_t length)
{
    const unsigned first = byte_at(bytes, at);
    const unsigned second = byte_at(bytes, at + 1);
    switch (length) {
    case 2:
        return first != 0xc2 || second >= 0xa0; // not a C1 control character
    case 3:
        // E0 9F BF would be U+07FF, which fits in two bytes; ED A0 80 would be U+D800.
        return !(first == 0xe0 && second < 0xa0) &&
               !(first == 0xed && second >= 0xa0) &&                                 // overlong, surrogate
               !(first == 0xef && second == 0xbf && byte_at(bytes, at + 2) >= 0xbe); // U+FFFE, U+FFFF
    default:
        return !(first == 0xf0 && second < 0x90) &&
               !(first == 0xf4 && second >= 0x90); // overlong, > U+10FFFF
    }
}

// The length of the UTF-8 sequence starting at bytes[at] when it is valid and printable;
// 0 when the byte there is to be escaped.
std::size_t printable_sequence(std::string_view bytes, std::size_t at)
{
    const unsigned first = byte_at(bytes, at);
    if (first >= 0x20 && first < 0x7f)
        return 1;
    // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF; a stray
    // continuation byte also gets 0.
    const std::size_t length = first >= 0xc2 && first <= 0xdf   ? 2
                               : first >= 0xe0 && first <= 0xef ? 3
                               : first >= 0xf0 && first <= 0xf4 ? 4
                                                                : 0;
    return length > 0 && continued(bytes, at, length - 1) && allowed(bytes, at, length) ? length : 0;
}

// Appends the escaped form of the unit at bytes[at]; returns how many bytes it took.
std::size_t append_unit(std::string &text, std::string_view bytes, std::size_t at, bool quote)
{
    const char c = bytes[at];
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
    constexpr std::string_view digits = "0123456789abcdef";
    const auto value = static_cast<unsigned char>(c);
    // Only one byte is taken, so decoding resumes at the next: E2 82 41 becomes \xe2\x82A.
    text += "\\x";
    text += digits[value >> 4U];
    text += digits[value & 0xfU];
    return 1;
}

} // namespace

std::string escaped(std::string_view bytes, bool quote, std::size_t limit)
{
    std::string text;
    // The limit counts input bytes and is tested before each unit, so a character that starts
    // below it is kept whole. append_unit returns at least 1, which ends the loop.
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
    // Compares at, not limit: a last character that crosses the limit leaves nothing out and gets
    // no mark.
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
        // Backslashes made by escaping are doubled again, so a JSON reader gets back the escaped
        // text, not the raw byte.
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

bool whole_number(const std::string &text, unsigned long long &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 10);
    // strtoull itself accepts leading blanks and a sign, and would wrap "-1" to the largest value,
    // hence the digit test. errno, cleared beforehand, reveals overflow; value is written even on
    // failure.
    return !text.empty() && text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0;
}

std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    while ((start = text.find_first_not_of(" \t", start)) != std::string::npos) {
        const std::size_t end = text.find_first_of(" \t", start);
        words.push_back(text.substr(start, end - start));
        // After the last word end is npos; substr clips the count, and the next search from npos
        // finds nothing.
        start = end;
    }
    return words;
}
