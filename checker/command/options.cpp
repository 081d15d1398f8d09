/*
 * Turns the command line into an Options value, working from one table of options that also yields
 * getopt_long's arrays, the --help text and the entries option_docs returns. Parser sets the
 * defaults, then loops over getopt_long: the code it gets back is mapped to a table index, and
 * that entry's apply function or limit row stores the checked value. --help and --version exit
 * from inside that loop. Words left after the options count as a launcher only behind --, and the
 * timeout that depends on a launcher is settled last, once both ways of giving one have been seen.
 */
#include "command/options.h"

#include "cases/random.h"
#include "run/slots.h"
#include "text/text.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sched.h>
#include <span>

#if !defined(SUITE_VERSION)
#error "SUITE_VERSION must be defined"
#endif

namespace {

// help_text copies this as it stands and wraps only the options' texts, so the line breaks here
// are made by hand.
const char usage[] = "usage: tiny-suite-check [OPTION...] [-- LAUNCHER [ARG...]]\n"
                     "Runs the suite's cases against a folder of its programs, whoever built them,\n"
                     "and reports every case that does not behave as defined.\n";

// The raw string opens with a newline, which gives --help a blank line between the last option and
// this text.
const char epilogue[] = R"(
Standard output gets a line for each failing case and "N passed, M failed"
last; a progress line goes to standard error when it is a terminal. A report
replaces an earlier FILE only once it is complete.
Exit status: 0 if every case passed, 1 if any failed, 2 on bad usage or when
the checker itself fails (no case is blamed then), 128+N when ended by
signal N.
Environment: TMPDIR (where inputs are written, default /tmp), PATH (where the
launcher is looked up). Isolated, a program starts in its scratch folder, which
is also its TMPDIR, with no capability and core files off.
)";

// SUITE_VERSION has to be a string literal, since it is joined to its neighbours by literal
// concatenation.
const char version[] = "tiny-suite-check (tiny-suite) " SUITE_VERSION "\n"
                       "Copyright (c) 2026 the tiny-suite developers\n"
                       "License MIT: <https://opensource.org/licenses/MIT>.\n"
                       "This is free software: you are free to change and redistribute it.\n"
                       "There is NO WARRANTY, to the extent permitted by law.\n";

std::string text_of(std::uint64_t n)
{
    return std::to_string(n);
}

// The options as parsed so far, with what the defaults depend on.
struct Parsed {
    Options options;
    // Tells a --timeout that repeats the default from none given: only the latter is raised when
    // there is a launcher.
    bool timeout_given = false;
    // Set by --launcher and by words after -- alike, so that take_rest can refuse the two
    // together.
    bool launcher_given = false;
};

[[noreturn]] void answer(const std::string &text)
{
    // Status 0 needs both the write and the flush to succeed; output lost at the flush, as on a
    // full disk, gives 2.
    std::exit(std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 2);
}

// Both bounds are allowed values, and option serves only the message. Callers narrow the result to
// int or unsigned, so the most they pass has to fit that type.
std::uint64_t number(const std::string &option, const char *text, std::uint64_t least, std::uint64_t most)
{
    unsigned long long value = 0;
    if (!whole_number(text, value) || value < least || value > most)
        throw UsageError(option + " takes a whole number from " + std::to_string(least) + " to " +
                         std::to_string(most) + ", not '" + text + "'");
    return value;
}

std::string not_empty(const std::string &option, const char *text)
{
    // An attached but empty value, as in --junit=, arrives here as "" and not as a missing one.
    if (*text == '\0')
        throw UsageError(option + " needs a value that is not empty");
    return text;
}

std::vector<std::string> items_of(const std::string &option, const std::string &list)
{
    std::vector<std::string> items;
    // Splits at commas and keeps the order: "a,b:c" gives "a" and "b:c". An empty item is refused
    // wherever it stands, so "a,,b", ",a" and "a," all throw.
    for (std::size_t start = 0;;) {
        const std::size_t comma = list.find(',', start);
        // Without a further comma, npos - start is still far past the end, so substr takes the
        // rest.
        const std::string item = list.substr(start, comma - start);
        if (item.empty())
            throw UsageError(option + " takes PROGRAM or PROGRAM:CASE items separated by commas, not '" +
                             std::string(list).append("'"));
        items.push_back(item);
        if (comma == std::string::npos)
            return items;
        // After a trailing comma this equals the list's size, which substr accepts: it returns an
        // empty item and the next round throws.
        start = comma + 1;
    }
}

unsigned cpus_to_use()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask is asked for, not the machine's CPU count, so a checker confined by
    // taskset starts no more jobs than it has CPUs. If the call fails, one job is used.
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int count = CPU_COUNT(&set);
    // Held between 1 and most_jobs, the range --jobs itself accepts.
    return count < 1           ? 1U
           : count > most_jobs ? static_cast<unsigned>(most_jobs)
                               : static_cast<unsigned>(count);
}

// Declared early because the table's --help entry calls it, while its body reads the table.
std::string help_text();

// The one list of the options: getopt_long's table, the parser and --help are made from it.
// apply gets the option as the user typed it and its value ("" where it takes none).
struct Option {
    const char *name;
    char short_name; // '\0' where it has none
    // Null means the option takes no value; the long table, the short letters and the help text
    // all test this.
    const char *value;
    std::string help;
    // Null in the entries add_limits makes: parse looks at limit first and calls this only where
    // limit is null.
    void (*apply)(Parsed &parsed, const std::string &typed, const char *value);
    const LimitRow *limit = nullptr; // a limit's option sets its field instead
};

// The options of the limits, one for each row, in their order, after the isolation's.
void add_limits(std::vector<Option> &options)
{
    // The table must keep an entry named "isolation": the insertion below goes one place past what
    // is found here.
    const auto after = std::find_if(options.begin(), options.end(),
                                    [](const Option &o) { return std::string_view(o.name) == "isolation"; });
    // Gathered apart and inserted in one go: inserting one by one would invalidate the iterator
    // found above.
    std::vector<Option> limits;
    for (const LimitRow &row : limit_rows) {
        // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) of "x" + string.
        std::string help = row.what;
        help.append(", ").append(text_of(static_cast<std::uint64_t>(row.least)));
        help.append(" to ").append(text_of(static_cast<std::uint64_t>(row.most))).append(" (default");
        // Without words of its own, the default shown is read from a default-made Limits, so the
        // help follows a change made there.
        if (row.default_words != nullptr)
            help.append(": ").append(row.default_words);
        else
            help.append(" ").append(text_of(static_cast<std::uint64_t>(Limits{}.*row.field)));
        help.append(")");
        // The loop holds row by reference, so this is the address of the element in limit_rows and
        // not of a copy that ends with the loop.
        limits.push_back({row.option, '\0', row.value, help, nullptr, &row});
    }
    options.insert(after + 1, limits.begin(), limits.end());
}

const std::vector<Option> &table()
{
    // Built once, on the first call, and constant from then on, so indexes and references into it
    // stay good between calls. Nothing run while it is being built may call table() again; the
    // apply functions that do so run only later.
    static const std::vector<Option> options = [] {
        std::vector<Option> made = {
            {"programs", '\0', "DIR",
             "the folder holding the programs (default: ../libexec/tiny-suite from tiny-suite-check's "
             "folder)",
             [](Parsed &p, const std::string &typed, const char *value) {
                 p.options.launch.programs = not_empty(typed, value);
             }},
            {"launcher", '\0', "'CMD ARGS'",
             "blank-separated words put in front of every program (an emulator, valgrind); or give them "
             "after --",
             [](Parsed &p, const std::string &typed, const char *value) {
                 // The value is split into words here, so one of blanks alone yields no words and
                 // is refused like an empty one.
                 p.options.launch.launcher = words_of(value);
                 if (p.options.launch.launcher.empty())
                     throw UsageError(typed + " needs a command, not '" + std::string(value) + "'");
                 p.launcher_given = true;
             }},
            {"timeout", '\0', "SECONDS",
             "time limit of one run, 1 to " + text_of(most_timeout_seconds) + " (default " +
                 text_of(default_timeout_seconds) + ", or " + text_of(launcher_timeout_seconds) +
                 " with a launcher)",
             [](Parsed &p, const std::string &typed, const char *value) {
                 p.options.launch.timeout_seconds =
                     static_cast<int>(number(typed, value, 1, most_timeout_seconds));
                 p.timeout_given = true;
             }},
            {"isolation", '\0', "MODE",
             "auto, on or off: each worker in namespaces of its own, every file read-only but a scratch "
             "folder, under the limits below (default auto: where the system allows it; on: status 2 where "
             "not)",
             [](Parsed &p, const std::string &typed, const char *value) {
                 const std::string mode = value;
                 if (mode != "auto" && mode != "on" && mode != "off")
                     throw UsageError(typed + " takes auto, on or off, not '" + mode + "'");
                 // Only the three words get past the check above, so the last branch can only mean
                 // auto.
                 p.options.launch.isolation = mode == "on"    ? Isolation::On
                                              : mode == "off" ? Isolation::Off
                                                              : Isolation::Auto;
             }},
            {"random-cases", '\0', "N",
             "random-input cases of the readers, 0 to " + text_of(most_random_cases) + " (default " +
                 text_of(default_random_cases) + ")",
             [](Parsed &p, const std::string &typed, const char *value) {
                 p.options.random_cases = number(typed, value, 0, most_random_cases);
             }},
            {"seed", '\0', "N", "seed of the random inputs (default " + text_of(default_seed) + ")",
             [](Parsed &p, const std::string &typed, const char *value) {
                 // The bounds span the whole type, so only text that whole_number rejects is
                 // refused.
                 p.options.seed = number(typed, value, 0, UINT64_MAX);
             }},
            {"jobs", 'j', "N",
             "cases run at once, 1 to " + text_of(most_jobs) + " (default: the CPUs this process may use)",
             [](Parsed &p, const std::string &typed, const char *value) {
                 p.options.jobs = static_cast<unsigned>(number(typed, value, 1, most_jobs));
             }},
            {"only", '\0', "LIST",
             "only these cases: comma-separated PROGRAM or PROGRAM:CASE; the folder needs only their "
             "programs",
             [](Parsed &p, const std::string &typed, const char *value) {
                 // Checked for emptiness first, so that --only= gets the plainer of the two
                 // messages.
                 p.options.only = items_of(typed, not_empty(typed, value));
             }},
            {"list", '\0', nullptr, "print each chosen case as \"PROGRAM CASE\", run nothing",
             [](Parsed &p, const std::string &, const char *) { p.options.list = true; }},
            {"keep-inputs", '\0', "DIR", "write each failing case's input to DIR/PROGRAM.CASE.input",
             [](Parsed &p, const std::string &typed, const char *value) {
                 p.options.keep_inputs = not_empty(typed, value);
             }},
            {"junit", '\0', "FILE", "write a JUnit XML report to FILE",
             [](Parsed &p, const std::string &typed, const char *value) {
                 p.options.junit = not_empty(typed, value);
             }},
            {"json", '\0', "FILE", "write a JSON report to FILE",
             [](Parsed &p, const std::string &typed, const char *value) {
                 p.options.json = not_empty(typed, value);
             }},
            {"full-report", '\0', nullptr,
             "keep every byte of passing cases in the JSON report too, not only their sizes and digests",
             [](Parsed &p, const std::string &, const char *) { p.options.full_report = true; }},
            {"max-failures", '\0', "N",
             "stop after the first N failing cases, in case order; the rest are not run (default: no limit)",
             [](Parsed &p, const std::string &typed, const char *value) {
                 // Starts at 1 because 0 in this field means no limit.
                 p.options.max_failures = number(typed, value, 1, UINT64_MAX);
             }},
            {"shape", '\0', nullptr,
             "also judge each executable's shape: its libraries, worker, main, calls, what runs outside "
             "main and how often one run enters the worker",
             [](Parsed &p, const std::string &, const char *) { p.options.shape = true; }},
            {"facts", '\0', "FILE",
             "write what the shape cases found in each executable to FILE as JSON (implies --shape)",
             [](Parsed &p, const std::string &typed, const char *value) {
                 p.options.facts = not_empty(typed, value);
                 // Nothing sets shape back to false, so the order of --facts and --shape does not
                 // matter.
                 p.options.shape = true;
             }},
            {"help", 'h', nullptr, "print this help and exit",
             [](Parsed &, const std::string &, const char *) { answer(help_text()); }},
            {"version", '\0', nullptr, "print the version and exit",
             [](Parsed &, const std::string &, const char *) { answer(version); }},
        };
        // Done before the table is first handed out, so the indexes that value_of and seen_ rely
        // on already count the limits.
        add_limits(made);
        return made;
    }();
    return options;
}

// What getopt_long returns for the option at index: its short name, or a value above any.
int value_of(std::size_t index)
{
    const char short_name = table()[index].short_name;
    // Starting at 256 keeps these values clear of every single character, '?' and ':' included:
    // the entry at index 0 gets 256, while --jobs gets 'j'.
    return short_name != '\0' ? short_name : 256 + static_cast<int>(index);
}

std::size_t index_of(int value)
{
    for (std::size_t i = 0; i < table().size(); ++i)
        if (value_of(i) == value)
            return i;
    // The table's size stands for "no such option". name_of tests for it; parse need not, since it
    // refuses '?' and ':' before it looks up a value.
    return table().size();
}

// "  -j N, --jobs N         cases run at once ..." with the text wrapped within 80 columns.
std::string help_text()
{
    constexpr std::size_t indent = 25;
    constexpr std::size_t width = 79;
    std::string text = usage;
    text += '\n';
    for (const Option &o : table()) {
        const std::string value = o.value != nullptr ? std::string(" ") + o.value : "";
        std::string line = "  ";
        if (o.short_name != '\0')
            line += std::string("-") + o.short_name + value + ", ";
        line += std::string("--") + o.name + value;
        // Pads up to the help column, or by one blank where the option is already too long for it:
        // "  -j N, --jobs N" is 16 characters and grows to 25.
        line.resize(std::max(line.size() + 1, indent), ' ');
        for (const std::string &word : words_of(o.help)) {
            // Each word is added with a blank after it, so line already counts the gap and a word
            // may end exactly at width.
            if (line.size() + word.size() > width) {
                // Cuts the trailing blanks left by the padding and by the last word.
                text += line.substr(0, line.find_last_not_of(' ') + 1) + '\n';
                line = std::string(indent, ' ');
            }
            line += word + ' ';
        }
        text += line.substr(0, line.find_last_not_of(' ') + 1) + '\n';
    }
    return text + epilogue;
}

std::vector<option> getopt_table()
{
    std::vector<option> options;
    for (std::size_t i = 0; i < table().size(); ++i) {
        const Option &o = table()[i];
        // The null flag makes getopt_long return the last member, which index_of turns back into a
        // place in the table.
        options.push_back(
            {o.name, o.value != nullptr ? required_argument : no_argument, nullptr, value_of(i)});
    }
    // getopt_long finds the end of the array by this row of zeros.
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

std::string short_options()
{
    // "+": stop at the first word that is no option, so that a launcher's own options after
    // -- are left alone; ":": a missing value is told apart from an unknown option.
    std::string letters = "+:";
    // With -j taking a value and -h none, this gives "+:j:h".
    for (const Option &o : table())
        if (o.short_name != '\0')
            letters += std::string(1, o.short_name) + (o.value != nullptr ? ":" : "");
    return letters;
}

// Takes the words of the command line in order; UsageError on the first that is wrong.
class Parser {
  public:
    // words_ is a view of argv and copies nothing, so argv must outlive the Parser. The null
    // pointer at argv[argc] lies outside the span.
    Parser(int argc, char **argv) : argc_(argc), argv_(argv), words_(argv, static_cast<std::size_t>(argc))
    {
        parsed_.options.random_cases = default_random_cases;
        parsed_.options.seed = default_seed;
        parsed_.options.jobs = cpus_to_use();
        parsed_.options.launch.timeout_seconds = default_timeout_seconds;
    }

    Options parse()
    {
        // Silences getopt_long's own messages; refuse words them instead.
        opterr = 0;
        // getopt's position is global, so it is set back in case an earlier parse in this process
        // moved it.
        optind = 1;
        const std::vector<option> long_options = getopt_table();
        const std::string letters = short_options();
        for (;;) {
            // Noted before the call, which moves optind on: this is the word the option is about
            // to be read from.
            const auto word = static_cast<std::size_t>(optind);
            const int got = getopt_long(argc_, argv_, letters.c_str(), long_options.data(), nullptr);
            if (got == -1)
                break;
            const std::size_t at = static_cast<std::size_t>(optind) - 1;
            // Compares pointers, not text: for "-j 4" optarg is the word itself, for "-j4" or
            // "--jobs=4" it points inside one. take_rest needs this to tell a value "--" from the
            // separator.
            if (optarg != nullptr && optarg == words_[at])
                value_at_ = at;
            if (got == '?' || got == ':')
                refuse(got, words_[at]);
            const std::size_t index = index_of(got);
            const Option &o = table()[index];
            const std::string as_typed = typed(word < words_.size() ? words_[word] : "", index);
            // A second value would silently win over the first, and a second --json FILE
            // would leave the first unwritten.
            if (seen_.size() <= index)
                seen_.resize(table().size());
            // Marked by table index, so -j 2 --jobs 3 counts as a repeat although the two are
            // spelled differently.
            if (seen_[index])
                throw UsageError(as_typed + " is given more than once");
            seen_[index] = true;
            const char *value = optarg != nullptr ? optarg : "";
            // A limit's value goes straight into the int member its row points to, within that
            // row's own bounds.
            if (o.limit != nullptr)
                parsed_.options.launch.limits.*o.limit->field =
                    static_cast<int>(number(as_typed, value, static_cast<std::uint64_t>(o.limit->least),
                                            static_cast<std::uint64_t>(o.limit->most)));
            else
                o.apply(parsed_, as_typed, value);
        }
        // optind now stands at the first word that is no option, or just past --.
        take_rest(static_cast<std::size_t>(optind));
        // Has to follow take_rest, which may be what sets launcher_given. A --timeout from the
        // user stays, wherever it stood on the line.
        if (parsed_.launcher_given && !parsed_.timeout_given)
            parsed_.options.launch.timeout_seconds = launcher_timeout_seconds;
        parsed_.options.timeout_given = parsed_.timeout_given;
        parsed_.options.command.assign(words_.begin(), words_.end());
        return parsed_.options;
    }

  private:
    // The option as the user wrote it: --name (or what they shortened it to), or -x.
    static std::string typed(const std::string &word, std::size_t index)
    {
        // "--jobs=4" becomes "--jobs"; without '=', find returns npos and the whole word is kept.
        if (word.compare(0, 2, "--") == 0)
            return word.substr(0, word.find('='));
        // A short option's word may also hold its value or other letters, as "-j4" does, so the
        // letter comes from the table.
        return std::string("-") + table()[index].short_name;
    }

    // How the user wrote the option getopt_long names by value.
    static std::string name_of(int value)
    {
        const std::size_t index = index_of(value);
        // A letter that is in no entry is shown as it was typed, such as -x.
        if (index == table().size())
            return std::string("-") + static_cast<char>(value);
        const Option &o = table()[index];
        return o.short_name != '\0' && value == o.short_name ? std::string("-") + o.short_name
                                                             : std::string("--") + o.name;
    }

    [[noreturn]] static void refuse(int got, const std::string &word)
    {
        // A long option is quoted from its word, which keeps a shortened name as typed; a short
        // one may share its word with others, so optopt names it.
        if (got == ':')
            throw UsageError(
                (word.compare(0, 2, "--") == 0 ? word.substr(0, word.find('=')) : name_of(optopt)) +
                " needs a value (see --help)");
        const std::string option = word.substr(0, word.find('='));
        // getopt_long sets optopt for a known long option given a value it does not take, as in
        // --list=x, but leaves it 0 for an unknown one. The '=' that was cut off confirms the
        // case.
        if (optopt != 0 && word.compare(0, 2, "--") == 0 && option != word)
            throw UsageError(option + " takes no value");
        throw UsageError("unknown option '" + (optopt != 0 ? name_of(optopt) : option) + "' (see --help)");
    }

    // What follows the options: nothing, or -- and a launcher with its words.
    void take_rest(std::size_t first)
    {
        const std::size_t count = words_.size();
        // The word before first is the separator only if it was not an option's value: in "--junit
        // --" the "--" is word 2, value_at_ is 2 as well, and no launcher is expected. first > 1
        // keeps the program's own name out of the test.
        if (first > 1 && first - 1 != value_at_ && std::strcmp(words_[first - 1], "--") == 0) {
            // The count is compared first, since words_[first] would otherwise lie past the span.
            if (first == count || *words_[first] == '\0')
                throw UsageError("-- needs a launcher command after it");
            if (parsed_.launcher_given)
                throw UsageError("give the launcher either with --launcher or after --, not both");
            // These words are kept whole, so an argument with blanks in it survives here, while
            // --launcher splits its value at blanks.
            const auto launcher = words_.subspan(first);
            parsed_.options.launch.launcher.assign(launcher.begin(), launcher.end());
            parsed_.launcher_given = true;
        } else if (first < count) {
            // Parsing stops at the first plain word, so options after it are not read and this
            // word is the one named.
            throw UsageError(std::string("unexpected '") + words_[first] + "' (a launcher goes after --)");
        }
    }

    int argc_;
    char **argv_;
    std::span<char *> words_;
    Parsed parsed_;
    std::size_t value_at_ = 0; // where the last option's value was a word of its own
    std::vector<bool> seen_;   // by the option's place in the table
};

} // namespace

Options parse_options(int argc, char **argv)
{
    return Parser(argc, argv).parse();
}

std::vector<OptionDoc> option_docs()
{
    // Follows the table's order, limits included, and gives the help text unwrapped; a null
    // placeholder becomes an empty string.
    std::vector<OptionDoc> docs;
    for (const Option &o : table())
        docs.push_back({o.name, o.short_name, o.value != nullptr ? o.value : "", o.help});
    return docs;
}
