/*
 * Holds the byte-level text work: UTF-8 decoding, escaping, base64, SHA-256 and small parsers for
 * words and numbers. utf8_at is the one decoder: validation, and the escaping done by append_unit
 * through printable_sequence, rest on it and advance by the lengths returned. The functions keep
 * no state between calls, and the loops over units end because each step consumes at least one
 * byte.
 */
#include "text/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Past the end this gives 0, which lies outside every continuation range, so callers can look
// ahead without checking the size.
unsigned byte_at(std::string_view bytes, std::size_t i)
{
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0U;
}

// RFC 3629's well-formed sequences by their lead byte: the length, and the range of the
// byte after the lead, which keeps out overlong forms, surrogates and values past U+10FFFF.
struct Lead {
    unsigned first;
    unsigned last;
    std::size_t length;
    unsigned low;
    unsigned high;
};

// Bytes 0x80 to 0xc1 and 0xf5 to 0xff are in no row, so a stray continuation byte, an overlong
// two-byte lead or a lead beyond U+10FFFF finds no match.
constexpr std::array<Lead, 8> leads = {{
    {0xc2, 0xdf, 2, 0x80, 0xbf},
    {0xe0, 0xe0, 3, 0xa0, 0xbf},
    {0xe1, 0xec, 3, 0x80, 0xbf},
    {0xed, 0xed, 3, 0x80, 0x9f},
    {0xee, 0xef, 3, 0x80, 0xbf},
    {0xf0, 0xf0, 4, 0x90, 0xbf},
    {0xf1, 0xf3, 4, 0x80, 0xbf},
    {0xf4, 0xf4, 4, 0x80, 0x8f},
}};

// Characters that print nothing yet change what is around them: the bidirectional
// controls, which can reorder a line in a viewer (a build could make its own failure line
// read otherwise), the line and paragraph separators, which break it, and the zero-width
// ones, which hide in it.
bool invisible_format(char32_t c)
{
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || (c >= 0x200b && c <= 0x200d) ||
           c == 0x2060 || c == 0xfeff;
}

// The length of the UTF-8 sequence starting at bytes[at] when it is valid, printable and
// allowed in XML; 0 when the byte there is to be escaped.
std::size_t printable_sequence(std::string_view bytes, std::size_t at)
{
    const Utf8Unit unit = utf8_at(bytes, at);
    const char32_t c = unit.character;
    const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f) || invisible_format(c);
    // Both are well-formed UTF-8, so utf8_at accepts them, but XML 1.0 does not allow them.
    const bool nonchar = c == 0xfffe || c == 0xffff;
    return unit.valid && !control && !nonchar ? unit.length : 0;
}

// Appends the escaped form of the unit at bytes[at]; returns how many bytes it took.
std::size_t append_unit(std::string &text, std::string_view bytes, std::size_t at, bool quote)
{
    const char c = bytes[at];
    // Must precede the printable test, which would keep a backslash or a quote unescaped.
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
    // Takes one byte even when the refused unit is longer; its continuation bytes are no leads, so
    // they are escaped in turn. U+200B, the bytes e2 80 8b, comes out as \xe2\x80\x8b.
    text += "\\x";
    text += hex_byte(static_cast<unsigned char>(c));
    return 1;
}

} // namespace

Utf8Unit utf8_at(std::string_view bytes, std::size_t at)
{
    const unsigned first = byte_at(bytes, at);
    // ASCII is its own character. A position past the end also lands here, as a valid U+0000, so
    // callers keep at below the size.
    if (first < 0x80)
        return {1, first, true};
    const auto *const lead = std::find_if(
        leads.begin(), leads.end(), [first](const Lead &l) { return first >= l.first && first <= l.last; });
    if (lead == leads.end())
        return {1, 0, false};
    // Drops the length marker from the lead: the mask is 0x1f for two bytes, 0x0f for three and
    // 0x07 for four.
    char32_t character = first & (0x7fU >> lead->length);
    std::size_t i = 1;
    // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac, the euro
    // sign.
    for (; i < lead->length; ++i) {
        const unsigned next = byte_at(bytes, at + i); // 0 past the end: no continuation
        // Only the byte after the lead has a narrowed range; later ones may be anything from 0x80
        // to 0xbf.
        if (next < (i == 1 ? lead->low : 0x80U) || next > (i == 1 ? lead->high : 0xbfU))
            break;
        character = character << 6U | (next & 0x3fU);
    }
    // After a break, i counts the bytes that did fit, so f0 9f 41 gives an invalid unit of length
    // 2 and the 41 is read afresh as a letter.
    return i == lead->length ? Utf8Unit{i, character, true} : Utf8Unit{i, 0, false};
}

std::string hex_byte(unsigned byte)
{
    constexpr std::string_view digits = "0123456789abcdef";
    return {digits[byte >> 4U & 0xfU], digits[byte & 0xfU]};
}

std::string escaped(std::string_view bytes, bool quote)
{
    std::string text;
    for (std::size_t at = 0; at < bytes.size();)
        at += append_unit(text, bytes, at, quote);
    return text;
}

std::string shown(std::string_view bytes, std::size_t limit)
{
    std::string text = "\"";
    std::size_t at = 0;
    // Whole units only, so the text shown may run up to three bytes past the limit but never ends
    // inside a character.
    while (at < bytes.size() && at < limit)
        at += append_unit(text, bytes, at, true);
    text += '"';
    if (at < bytes.size())
        text += "... (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}

std::string xml_text(std::string_view text)
{
    std::string safe;
    // Going byte by byte is harmless to UTF-8, as bytes of multi-byte sequences are all 0x80 or
    // above and match no case.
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

bool valid_utf8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const Utf8Unit unit = utf8_at(bytes, at);
        if (!unit.valid)
            return false;
        at += unit.length;
    }
    return true;
}

std::string base64(std::string_view bytes)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Rounds up to whole groups of three: 4 bytes reserve 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i)
            group = group << 8U | (i < count ? byte_at(bytes, at + i) : 0U);
        for (std::size_t i = 0; i < 4; ++i)
            text += i <= count ? alphabet[group >> (18U - 6U * i) & 0x3fU] : '=';
    }
    return text;
}

namespace {

// The round constants of FIPS 180-4, one for each round and used in this order; a change to any of
// them changes the digests.
constexpr std::array<std::uint32_t, 64> sha256_rounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

using Sha256State = std::array<std::uint32_t, 8>;

// Mixes one 64-byte block into the state. The sums rely on 32-bit unsigned wraparound, which the
// algorithm is defined with.
void sha256_block(Sha256State &state, const std::array<unsigned char, 64> &block)
{
    std::array<std::uint32_t, 64> w{};
    for (std::size_t i = 0; i < 16; ++i)
        w[i] = std::uint32_t{block[4 * i]} << 24U | std::uint32_t{block[4 * i + 1]} << 16U |
               std::uint32_t{block[4 * i + 2]} << 8U | std::uint32_t{block[4 * i + 3]};
    // Each word is made from words 2, 7, 15 and 16 places back, so they must be filled in
    // ascending order.
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3U);
        const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10U);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto [a, b, c, d, e, f, g, h] = state;
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +
                                 ((e & f) ^ (~e & g)) + sha256_rounds[i] + w[i];
        const std::uint32_t t2 =
            (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Shifted from h downwards so that each variable takes its neighbour's old value; e needs
        // d before d is overwritten, and t1 and t2 were taken before any change.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const Sha256State next = {a, b, c, d, e, f, g, h};
    for (std::size_t i = 0; i < state.size(); ++i)
        state[i] += next[i];
}

} // namespace

std::string sha256_hex(std::string_view bytes)
{
    Sha256State state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<unsigned char, 64> block{};
    std::size_t at = 0;
    // at never exceeds the size, so the subtraction cannot wrap; input of an exact multiple of 64
    // bytes leaves a rest of 0.
    for (; bytes.size() - at >= block.size(); at += block.size()) {
        std::memcpy(block.data(), bytes.data() + at, block.size());
        sha256_block(state, block);
    }
    // The rest, 0x80, zeros and the length in bits: one block more, or two.
    const std::size_t rest = bytes.size() - at;
    block.fill(0);
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (rest > 0)
        std::memcpy(block.data(), bytes.data() + at, rest);
    block[rest] = 0x80;
    // The length needs the last 8 bytes. With a rest of 55, the 0x80 sits at 55 and the length
    // fits behind it; with 56 it does not, so this block goes first and a zeroed one carries the
    // length.
    if (rest >= 56) {
        sha256_block(state, block);
        block.fill(0);
    }
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8U;
    // Written big-endian, lowest byte last: 3 bytes of input are 24 bits, so block[63] is 24 and
    // the seven before it are 0.
    for (std::size_t i = 0; i < 8; ++i)
        block[63 - i] = static_cast<unsigned char>(bits >> (8U * i));
    sha256_block(state, block);
    std::string hex;
    for (const std::uint32_t word : state)
        for (unsigned byte = 0; byte < 4; ++byte)
            hex += hex_byte(word >> (24U - 8U * byte) & 0xffU);
    return hex;
}

std::string listed(const std::vector<std::string> &names)
{
    std::string text;
    // The first name is tested before the last, so a single name gets no "and".
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

bool whole_number(const std::string &text, unsigned long long &value)
{
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 10);
    // strtoull itself skips leading blanks and takes a sign, so the first character must be a
    // digit: " 5" and "-1" are refused. value is written even when the result is false.
    return !text.empty() && text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0;
}

std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    while ((start = text.find_first_not_of(" \t", start)) != std::string::npos) {
        const std::size_t end = text.find_first_of(" \t", start);
        // For the last word end is npos; the count is then larger than what is left, substr stops
        // at the end of the text, and the next search from npos finds nothing and ends the loop.
        words.push_back(text.substr(start, end - start));
        start = end;
    }
    return words;
}
