// What the README and the man pages say, held to the registry and the case table: every
// registered program is named, and the outputs, exit statuses and bytes taken that
// tiny-suite(7) states are the table's. The pages are read as man formats them.
#include "cases/table.h"
#include "command/options.h"
#include "registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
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
std::string rendered(const std::string &page, int width)
{
    const std::string command = "LC_ALL=C MANWIDTH=" + std::to_string(width) + " man -l '" +
                                std::string(source_dir) + "/man/" + page + "'";
    // The shell only sets man's environment; the command holds the source path alone.
    std::FILE *pipe = popen(command.c_str(), "r"); // NOLINT(cert-env33-c)
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return "";
    }
    std::string text;
    char buffer[4096];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command << " failed";
    return text;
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
    static const std::string page = rendered("tiny-suite.7", 1000);
    return page;
}

TEST(Docs, ReadmeAndManPageNameEveryProgram)
{
    const std::string readme = file_text(std::string(source_dir) + "/README.md");
    std::string name_line;
    for (const std::string &line : section_of(suite_page(), "NAME"))
        name_line += line;
    for (const Registered &r : registry) {
        const std::string program = r.program;
        EXPECT_NE(readme.find("| `" + program + "` |"), std::string::npos)
            << "the README's table of programs has no row for " << program;
        EXPECT_TRUE(std::regex_search(name_line, std::regex("(^| )" + program + "(,| -)")))
            << "tiny-suite(7) does not name " << program << " in NAME";
        EXPECT_FALSE(entry_of(suite_page(), program).empty()) << "tiny-suite(7) has no entry for " << program;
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

// No line ends inside a bracket, in "[" or in a hyphen, and none is wider than the page.
void expect_whole_groups(const std::vector<std::string> &synopsis, int width)
{
    ASSERT_FALSE(synopsis.empty()) << "no SYNOPSIS at width " << width;
    for (std::string line : synopsis) {
        line.erase(line.find_last_not_of(' ') + 1);
        const auto count = [&line](char c) { return std::count(line.begin(), line.end(), c); };
        EXPECT_EQ(count('['), count(']')) << "width " << width << ": a group is split: '" << line << "'";
        EXPECT_TRUE(line.back() != '[' && line.back() != '-') << "width " << width << ": '" << line << "'";
        EXPECT_LE(line.size(), static_cast<std::size_t>(width)) << "width " << width << ": '" << line << "'";
    }
}

// At every width from 60 to 120 the SYNOPSIS breaks only between whole groups.
TEST(Docs, CheckerSynopsisHoldsTogetherAtEveryWidth)
{
    for (int width = 60; width <= 120; ++width)
        expect_whole_groups(section_of(rendered("tiny-suite-check.1", width), "SYNOPSIS"), width);
}

// The man page's entry for an option: its tag with its short name and value, and the
// defaults its help states.
void expect_entry_of(const OptionDoc &o, const std::map<std::string, std::string> &entries)
{
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto &e) {
        return std::regex_search(e.first, std::regex("(^|[ ,])--" + o.name + "( |$)"));
    });
    if (entry == entries.end()) {
        ADD_FAILURE() << "tiny-suite-check(1) has no entry for --" << o.name;
        return;
    }
    std::string value = o.value;
    std::transform(value.begin(), value.end(), value.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    EXPECT_NE(entry->first.find(value), std::string::npos) << "--" << o.name << " takes " << value;
    if (o.short_name != '\0') {
        EXPECT_TRUE(
            std::regex_search(entry->first, std::regex(std::string("(^|[ ,])-") + o.short_name + "([ ,]|$)")))
            << "--" << o.name << " is also -" << o.short_name;
    }
    for (const auto &[number, unused] : matches(o.help, "default ([0-9]+)"))
        EXPECT_NE(entry->second.find(number), std::string::npos)
            << "the entry for --" << o.name << " does not state its default, " << number;
}

// The OPTIONS section of tiny-suite-check(1) against the checker's own table of options:
// an entry for each (see expect_entry_of), and no tag for an option the checker does not have.
TEST(Docs, CheckerOptionsAreTheCheckersOwn)
{
    const std::vector<std::string> section = section_of(rendered("tiny-suite-check.1", 1000), "OPTIONS");
    std::map<std::string, std::string> entries; // tag line -> its body
    std::string tag;
    for (const std::string &line : section) {
        if (indent_of(line) == 7)
            entries[tag = line.substr(7)];
        else if (!tag.empty())
            entries[tag] += line.substr(indent_of(line)) + " ";
    }
    std::set<std::string> known;
    for (const OptionDoc &o : option_docs()) {
        known.insert("--" + o.name);
        expect_entry_of(o, entries);
    }
    for (const auto &[line, body] : entries)
        for (const auto &[option, unused] : matches(line, "(--[a-z][a-z-]*)"))
            EXPECT_TRUE(known.count(option) == 1)
                << "tiny-suite-check(1) names " << option << ", which the checker does not have";
}

} // namespace
