// What the README and the man pages say, held to the registry and the case table: every
// registered program is named, in the registry's order, and the outputs, exit statuses
// and bytes taken that tiny-suite(7) states are the table's; the system calls that
// tiny-suite-check(1) says are denied are the filter's; and the pages hold together
// at every width a terminal is likely to have. The pages are read as man formats them.
#include "cases/table.h"
#include "command/options.h"
#include "registry.h"
#include "run/filter.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char *source_dir = SUITE_SOURCE_DIR;

std::string file_text(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    EXPECT_TRUE(file.good()) << "cannot read " << path;
    return text.str();
}

// The page as man shows it at a width, in plain ASCII.
std::string render(const std::string &page, int width)
{
    const std::string command = "LC_ALL=C MANWIDTH=" + std::to_string(width) + " man -l '" +
                                std::string(source_dir) + "/man/" + page + "'";
    // The shell only sets man's environment; the command holds the source path alone.
    return command_output(command);
}

// Each page at each width once: the tests look at every width from 60 to 120.
const std::string &rendered(const std::string &page, int width)
{
    static std::map<std::pair<std::string, int>, std::string> pages;
    const auto [at, made] = pages.try_emplace({page, width});
    if (made)
        at->second = render(page, width);
    return at->second;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

std::size_t indent_of(const std::string &line)
{
    const std::size_t first = line.find_first_not_of(' ');
    return first == std::string::npos ? line.size() : first;
}

// The lines of a section, from its heading to the next.
std::vector<std::string> section_of(const std::string &text, const std::string &heading)
{
    std::vector<std::string> section;
    bool inside = false;
    for (const std::string &line : lines_of(text)) {
        if (!line.empty() && line[0] != ' ') {
            inside = line == heading;
            continue;
        }
        if (inside && !line.empty())
            section.push_back(line);
    }
    return section;
}

// The body of a program's tagged paragraph, on one line: at a width this large, man
// fills each paragraph into one line and breaks no word.
std::string entry_of(const std::string &text, const std::string &program)
{
    const std::vector<std::string> lines = lines_of(text);
    std::string entry;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "       " + program)
            continue;
        for (std::size_t j = i + 1; j < lines.size() && (lines[j].empty() || indent_of(lines[j]) > 7); ++j)
            entry += lines[j].substr(indent_of(lines[j])) + " ";
    }
    return entry;
}

std::vector<Case> cases_of(const std::string &program)
{
    std::vector<Case> cases;
    for (const Case &c : table_cases())
        if (c.program == program)
            cases.push_back(c);
    return cases;
}

// Every match of a pattern with one or two groups, as pairs of strings.
std::vector<std::pair<std::string, std::string>> matches(const std::string &text, const std::string &pattern)
{
    std::vector<std::pair<std::string, std::string>> found;
    const std::regex expression(pattern);
    for (auto m = std::sregex_iterator(text.begin(), text.end(), expression); m != std::sregex_iterator();
         ++m)
        found.emplace_back((*m)[1].str(), m->size() > 2 ? (*m)[2].str() : "");
    return found;
}

const std::string &suite_page()
{
    return rendered("tiny-suite.7", 1000);
}

// Where each program is first found in text, in the registry's order; npos where it is not.
std::vector<std::size_t> places(const std::string &text, const std::string &before, const std::string &after)
{
    std::vector<std::size_t> found;
    for (const Registered &r : registry)
        found.push_back(text.find(std::string(before).append(r.program).append(after)));
    return found;
}

// The README's table, NAME and the entries of tiny-suite(7) name every program, in the
// registry's order, which --list and the reports follow.
TEST(Docs, ReadmeAndManPageNameEveryProgramInOrder)
{
    const std::string readme = file_text(std::string(source_dir) + "/README.md");
    std::string name_line;
    for (const std::string &line : section_of(suite_page(), "NAME"))
        name_line += line + " ";
    name_line = std::regex_replace(name_line, std::regex(" - "), ", "); // after the last name
    const std::pair<const char *, std::vector<std::size_t>> lists[] = {
        {"the README's table of programs", places(readme, "| `", "` |")},
        {"the NAME of tiny-suite(7)", places(name_line, "", ",")},
        {"the entries of tiny-suite(7)", places(suite_page(), "\n       ", "\n")},
    };
    for (const auto &[where, found] : lists) {
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_NE(found[i], std::string::npos) << where << " does not name " << registry[i].program;
            EXPECT_TRUE(i == 0 || found[i] == std::string::npos || found[i - 1] == std::string::npos ||
                        found[i - 1] < found[i])
                << where << " names " << registry[i].program << " before " << registry[i - 1].program;
        }
    }
}

// "Writes nothing" or "Writes one line of N bytes, its newline included: "TEXT"", as
// the table's captured output of every case.
void expect_output_stated(const std::string &program)
{
    const std::string entry = entry_of(suite_page(), program);
    std::set<std::string> outputs;
    for (const Case &c : cases_of(program))
        if (c.out == Stdout::Capture)
            outputs.insert(c.expected_out);
    ASSERT_EQ(outputs.size(), 1U) << program << ": the table expects outputs the page cannot state as one";
    const std::string &out = *outputs.begin();
    if (out.empty()) {
        EXPECT_NE(entry.find("Writes nothing."), std::string::npos) << program << ": " << entry;
        return;
    }
    ASSERT_EQ(out.find('\n'), out.size() - 1) << program << ": not one line";
    const std::string stated = "Writes one line of " + std::to_string(out.size()) +
                               " bytes, its newline included: \"" + out.substr(0, out.size() - 1) + "\"";
    EXPECT_NE(entry.find(stated), std::string::npos)
        << program << " should say '" << stated << "', but says: " << entry;
}

TEST(Docs, ManPageStatesEachProgramsOutput)
{
    for (const Registered &r : registry)
        expect_output_stated(r.program);
}

// "Exit status N" where the table has N in every case; "X gives N" where the table has
// a case with input X and status N.
void expect_statuses_stated(const std::string &program)
{
    const std::string entry = entry_of(suite_page(), program);
    const std::vector<Case> cases = cases_of(program);
    for (const auto &[status, unused] : matches(entry, "Exit status ([0-9]+)"))
        for (const Case &c : cases)
            EXPECT_EQ(std::to_string(c.status), status) << program << ": the page says exit status " << status
                                                        << ", case " << c.name << " expects " << c.status;
    for (const auto &stated : matches(entry, "([^ ]+) gives ([0-9]+)")) {
        const std::string &input = stated.first;
        const std::string &status = stated.second;
        const auto pinned =
            std::find_if(cases.begin(), cases.end(), [&](const Case &c) { return c.input == input; });
        ASSERT_NE(pinned, cases.end()) << program << ": the page says " << input << " gives " << status
                                       << ", which no case of the table has as its input";
        EXPECT_EQ(std::to_string(pinned->status), status)
            << program << ": the page says " << input << " gives " << status << ", case " << pinned->name
            << " expects " << pinned->status;
    }
}

TEST(Docs, ManPageStatesTheTablesExitStatuses)
{
    for (const Registered &r : registry)
        expect_statuses_stated(r.program);
}

// "T bytes of a line of L characters": every table case reading a file whose first line
// has L characters takes T bytes, and there is at least one.
void expect_bytes_taken_stated(const std::string &program)
{
    const std::string entry = entry_of(suite_page(), program);
    for (const auto &[taken, length] :
         matches(entry, "([0-9]+)(?: bytes)? of a line of ([0-9]+) characters")) {
        int pinned = 0;
        for (const Case &c : cases_of(program)) {
            if (c.in != Stdin::File || c.taken < 0 || c.input.find('\n') != std::stoul(length))
                continue;
            ++pinned;
            EXPECT_EQ(std::to_string(c.taken), taken)
                << program << ": the page says " << taken << " bytes of a line of " << length
                << " characters, case " << c.name << " expects " << c.taken;
        }
        EXPECT_GT(pinned, 0) << program << ": the page states the bytes taken of a line of " << length
                             << " characters, which no case of the table reads from a file";
    }
}

TEST(Docs, ManPageStatesTheTablesBytesTaken)
{
    for (const Registered &r : registry)
        expect_bytes_taken_stated(r.program);
}

// No line ends inside a bracket, in "[" or in a hyphen.
void expect_whole_groups(const std::vector<std::string> &synopsis, int width)
{
    ASSERT_FALSE(synopsis.empty()) << "no SYNOPSIS at width " << width;
    for (std::string line : synopsis) {
        line.erase(line.find_last_not_of(' ') + 1);
        const auto count = [&line](char c) { return std::count(line.begin(), line.end(), c); };
        EXPECT_EQ(count('['), count(']')) << "width " << width << ": a group is split: '" << line << "'";
        EXPECT_TRUE(line.back() != '[' && line.back() != '-') << "width " << width << ": '" << line << "'";
    }
}

// At every width from 60 to 120 the SYNOPSIS breaks only between whole groups.
TEST(Docs, CheckerSynopsisHoldsTogetherAtEveryWidth)
{
    for (int width = 60; width <= 120; ++width)
        expect_whole_groups(section_of(rendered("tiny-suite-check.1", width), "SYNOPSIS"), width);
}

// A word without the punctuation around it.
std::string bare(const std::string &word)
{
    const char *const around = "()[],.;:\"'";
    const std::size_t first = word.find_first_not_of(around);
    return first == std::string::npos ? "" : word.substr(first, word.find_last_not_of(around) - first + 1);
}

std::set<std::string> words_of(const std::string &text)
{
    std::set<std::string> words;
    std::istringstream stream(text);
    for (std::string word; stream >> word;)
        words.insert(bare(word));
    return words;
}

// What must never be split across lines: an option, a path, a program or the checker.
bool command_or_option(const std::string &word)
{
    return word.front() == '-' || word.find('/') != std::string::npos ||
           word.find("tiny-suite") != std::string::npos ||
           std::any_of(std::begin(registry), std::end(registry),
                       [&](const Registered &r) { return word.find(r.program) != std::string::npos; });
}

// Whether the blanks that end at column end of line are where man puts more than one: after
// a sentence, and between a short tag and its paragraph, which starts 7 columns in.
bool wide_blank_allowed(const std::string &line, std::size_t start, std::size_t end)
{
    const std::size_t before = line.find_last_not_of(")\"'", start - 1);
    const bool sentence =
        before != std::string::npos && std::string_view(".?!").find(line[before]) != std::string::npos;
    return (sentence && end - start == 2) || end == indent_of(line) + 7;
}

// One line of a page at a width: within it, and with no blanks wider than man's own.
void expect_line_fits(const std::string &page, int width, const std::string &line)
{
    const auto at = " at width " + std::to_string(width) + ": '" + line + "'";
    EXPECT_LE(line.size(), static_cast<std::size_t>(width)) << page << " runs past the page" << at;
    for (std::size_t start = line.find("  ", indent_of(line)); start != std::string::npos;
         start = line.find("  ", start)) {
        const std::size_t end = line.find_first_not_of(' ', start);
        if (end == std::string::npos)
            break;
        EXPECT_TRUE(wide_blank_allowed(line, start, end)) << page << " stretches a line" << at;
        start = end;
    }
}

// Two lines of a page, the first ending in a hyphen: a word broken at a hyphen of its own
// (one found whole at a width where nothing breaks), and no command or option.
void expect_no_split(const std::string &page, int width, const std::string &line, const std::string &next)
{
    const std::string end = line.substr(line.find_last_of(' ') + 1);
    std::istringstream rest(next);
    std::string start;
    rest >> start;
    const std::string word = bare(end + start);
    static std::map<std::string, std::set<std::string>> whole;
    if (!whole.contains(page))
        whole[page] = words_of(rendered(page, 1000));
    const auto at = " at width " + std::to_string(width) + ": '" + end + "' / '" + start + "'";
    EXPECT_EQ(whole[page].count(word), 1U) << page << " hyphenates a word" << at;
    EXPECT_FALSE(command_or_option(word)) << page << " splits a command or option" << at;
}

// At every width from 60 to 120, every line of both pages fits, with no line stretched and
// no command, option or path split; the page's first and last lines are man's own.
TEST(Docs, PagesHoldTogetherAtEveryWidth)
{
    for (const char *page : {"tiny-suite.7", "tiny-suite-check.1"}) {
        for (int width = 60; width <= 120; ++width) {
            std::vector<std::string> lines = lines_of(rendered(page, width));
            ASSERT_GT(lines.size(), 2U) << page << " at width " << width;
            for (std::string &line : lines)
                line.erase(line.find_last_not_of(' ') + 1);
            for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
                const std::string &line = lines[i];
                expect_line_fits(page, width, line);
                if (line.size() > 1 && line.back() == '-' &&
                    std::isalnum(static_cast<unsigned char>(line[line.size() - 2])) != 0)
                    expect_no_split(page, width, line, lines[i + 1]);
            }
        }
    }
}

// The tagged paragraphs of a rendered section: each tag line and its body on one line.
std::map<std::string, std::string> tagged_entries(const std::vector<std::string> &section)
{
    std::map<std::string, std::string> entries;
    std::string tag;
    for (const std::string &line : section) {
        if (indent_of(line) == 7)
            entries[tag = line.substr(7)];
        else if (!tag.empty())
            entries[tag] += line.substr(indent_of(line)) + " ";
    }
    return entries;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

// The option's entry: its tag names its short name and value, its body the defaults the
// help states.
void expect_entry(const std::map<std::string, std::string> &entries, const OptionDoc &o)
{
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto &e) {
        return std::regex_search(e.first, std::regex("(^|[ ,])--" + o.name + "( |$)"));
    });
    if (entry == entries.end()) {
        ADD_FAILURE() << "tiny-suite-check(1) has no entry for --" << o.name;
        return;
    }
    EXPECT_NE(entry->first.find(lower(o.value)), std::string::npos) << "--" << o.name << " takes " << o.value;
    const std::regex short_name(std::string("(^|[ ,])-") + o.short_name + "([ ,]|$)");
    EXPECT_TRUE(o.short_name == '\0' || std::regex_search(entry->first, short_name))
        << "--" << o.name << " is also -" << o.short_name;
    for (const auto &[number, unused] : matches(o.help, "default ([0-9]+)"))
        EXPECT_NE(entry->second.find(number), std::string::npos)
            << "the entry for --" << o.name << " does not state its default, " << number;
}

// The OPTIONS section of tiny-suite-check(1) against the checker's own table of options:
// each option's tag with its short name and value, the defaults its help states, and no tag
// for an option the checker does not have.
TEST(Docs, CheckerOptionsAreTheCheckersOwn)
{
    const auto entries = tagged_entries(section_of(rendered("tiny-suite-check.1", 1000), "OPTIONS"));
    std::set<std::string> known;
    for (const OptionDoc &o : option_docs()) {
        known.insert("--" + o.name);
        expect_entry(entries, o);
    }
    for (const auto &[line, body] : entries)
        for (const auto &[option, unused] : matches(line, "(--[a-z][a-z-]*)"))
            EXPECT_TRUE(known.count(option) == 1)
                << "tiny-suite-check(1) names " << option << ", which the checker does not have";
}

// WHAT A RUN CAN REACH lists the calls the isolated workers deny, in the filter's order,
// those that fail with one error together, ahead of the error's name.
TEST(Docs, ManPageListsTheDeniedCalls)
{
    std::string section;
    for (const std::string &line : section_of(rendered("tiny-suite-check.1", 1000), "WHAT A RUN CAN REACH"))
        section.append(line).append(" ");
    std::map<int, std::vector<std::string>> by_error;
    for (const DeniedCall &call : denied_calls)
        by_error[call.error].emplace_back(call.name);
    for (const auto &[error, names] : by_error) {
        std::string list;
        for (std::size_t i = 0; i < names.size(); ++i)
            list.append(i == 0                 ? ""
                        : i + 1 < names.size() ? ", "
                        : names.size() > 2     ? ", and "
                                               : " and ")
                .append(names[i]);
        const std::string name = strerrorname_np(error);
        const std::string said = std::string("(^|[ (])").append(list).append(" (fail )?with ").append(name);
        EXPECT_TRUE(std::regex_search(section, std::regex(said + "\\b")))
            << "tiny-suite-check(1) does not say that " << list << " fail with " << name;
    }
}

} // namespace
