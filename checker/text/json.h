// JSON as the report and the shape facts write it: strings, numbers, objects and arrays
// on one line, and a document of one member a line.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a JSON string escapes besides '"', '\' and U+0000 to U+001F, which JSON requires,
// and how it shows bytes that are not UTF-8.
enum class JsonEscapes {
    // The report's, whose strings hold programs' output: newline, tab and carriage return
    // as \n, \t, \r, the other characters of U+0000 to U+001F and U+007F to U+009F as
    // \u00XX, so that none reaches a terminal raw; each byte not UTF-8 as \ufffd.
    Controls,
    // The shape facts', whose strings are names and paths: U+0000 to U+001F as \u00XX,
    // every other character as it is; each ill-formed part (utf8_at's) as one U+FFFD, as
    // the bytes in NAME_base64 beside are read back.
    Required,
};

// The text as a JSON string, with its quotes: always valid JSON, whatever the bytes.
std::string json_string(std::string_view text, JsonEscapes escapes = JsonEscapes::Controls);

template <std::integral Number>
std::string json_number(Number value)
{
    return std::to_string(value);
}

// A value that is sometimes not there: null then.
template <std::integral Number>
std::string json_number(const std::optional<Number> &value)
{
    return value ? std::to_string(*value) : "null";
}

// A number where a negative value stands for none: null then.
template <std::signed_integral Number>
std::string json_number_or_null(Number value)
{
    return value < 0 ? "null" : std::to_string(value);
}

std::string json_boolean(bool value);

// An array on one line, [1, 2]; the items are JSON already.
std::string json_array(const std::vector<std::string> &items);

// An object on one line, {"a": 1, "b": 2}, its members in the order given.
class JsonObject {
  public:
    // value is JSON already.
    JsonObject &field(std::string_view key, std::string_view value);
    [[nodiscard]] std::string text() const;

  private:
    std::string text_;
};

// An object of one member a line, two spaces in, where an array may hold one item a line,
// four spaces in. take() gives what has come since it was last called, so that a report
// can be written as its cases end:
//
//   JsonLines lines;
//   lines.member("format", "2").array_start("cases");
//   write(lines.take());
//   lines.item(record); ...
//   write(lines.array_end().end().take());
class JsonLines {
  public:
    JsonLines &member(std::string_view key, std::string_view value);
    // A member that is an array, its items to come.
    JsonLines &array_start(std::string_view key);
    JsonLines &item(std::string_view value);
    JsonLines &array_end();
    JsonLines &end();
    std::string take();

  private:
    std::string text_;
    bool members_ = false;
    bool items_ = false;
};
