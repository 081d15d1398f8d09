// Bytes shown as text: what the failure lines and the reports print of inputs, outputs,
// paths and messages, whatever bytes they hold. JSON is text/json.h's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The failure lines' and JUnit's one rule: printable UTF-8 kept; backslash, newline, tab
// and carriage return as \\, \n, \t, \r; every other byte that is not printable UTF-8
// (control bytes, invalid sequences, U+FFFE, U+FFFF, and the characters that print
// nothing but move or hide text: the bidirectional controls, U+2028, U+2029, the zero-width
// ones and U+FEFF) as \xNN. With quote, '"' is escaped too. The result is always valid in XML 1.0 and JSON.
std::string escaped(std::string_view bytes, bool quote = false);

// Quoted and escaped, at most about limit bytes of it shown: "abc"... (5006 bytes)
std::string shown(std::string_view bytes, std::size_t limit = 60);

// Text that is already escaped, made safe for an XML attribute or element.
std::string xml_text(std::string_view text);

// The UTF-8 at bytes[at], read as RFC 3629 has it: no overlong forms, no surrogates,
// nothing above U+10FFFF. Ill-formed, length is that of the longest start of a well-formed
// sequence there, or 1: the bytes Unicode recommends showing as one U+FFFD, as Python's
// "replace" does.
struct Utf8Unit {
    std::size_t length;
    char32_t character; // where valid
    bool valid;
};
Utf8Unit utf8_at(std::string_view bytes, std::size_t at);

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// A byte as two lower-case hexadecimal digits.
std::string hex_byte(unsigned byte);

// RFC 4648 base64, padded.
std::string base64(std::string_view bytes);

// The SHA-256 digest (FIPS 180-4), as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Names in a sentence: "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &names);

// Text the user gives: whether it is a whole decimal number, and its value.
bool whole_number(const std::string &text, unsigned long long &value);

// Blank-separated words, as a launcher setting is split.
std::vector<std::string> words_of(const std::string &text);
