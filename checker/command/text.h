// Bytes shown as text: what the failure lines and the reports print of inputs, outputs,
// paths and messages, whatever bytes they hold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Printable UTF-8 kept; backslash, newline, tab and carriage return as \\, \n, \t, \r; every
// other byte that is not printable UTF-8 (control bytes, invalid sequences, U+FFFE, U+FFFF)
// as \xNN. With quote, '"' is escaped too. The result is always valid in XML 1.0 and JSON.
// At most about limit bytes are taken (whole characters).
std::string escaped(std::string_view bytes, bool quote = false, std::size_t limit = std::string_view::npos);

// Quoted and escaped, at most about limit bytes of it shown: "abc"... (5006 bytes)
std::string shown(std::string_view bytes, std::size_t limit = 60);

// Text that is already escaped, made safe for an XML attribute or element.
std::string xml_text(std::string_view text);

// Text that is already escaped, as a JSON string with its quotes.
std::string json_text(std::string_view text);

// Text the user gives: whether it is a whole decimal number, and its value.
bool whole_number(const std::string &text, unsigned long long &value);

// Blank-separated words, as a launcher setting is split.
std::vector<std::string> words_of(const std::string &text);
