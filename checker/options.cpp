/*
 * Turns the command line into an Options value, or throws UsageError at the first thing wrong with
 * it. Parser sets the defaults, lets getopt_long walk the words, and stores each value once it has
 * passed its range or emptiness check. What getopt_long leaves over is then read as a launcher,
 * and only after that can the launcher's longer time limit be chosen. Help and version text end
 * the process from inside the parse, so words after them are not looked at.
 */
#include "options.h"

#include "cases.h"
#include "text.h"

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

// This limits both --jobs and the default taken from the CPU count.
constexpr int most_jobs = 1024;
constexpr int most_timeout = 86400;

const char help[] = R"(usage: tiny-suite-check [OPTION...] [-- LAUNCHER [ARG...]]
Runs the suite's cases against a folder of its programs, whoever built them,
and reports every case that does not behave as defined.

  --programs DIR         the folder holding the programs (default:
                         ../libexec/tiny-suite from tiny-suite-check's folder)
  --launcher 'CMD ARGS'  blank-separated words put in front of every program
                         (an emulator, valgrind); or give them after --
  --timeout SECONDS      time limit of one run, 1 to 86400 (default 30, or 300
                         with a launcher)
  --random-cases N       random-input cases of the readers, 0 to 100000000
                         (default 3000)
  --seed N               seed of the random inputs (default 20261222)
  -j N, --jobs N         cases run at once, 1 to 1024 (default: the CPUs this
                         process may use)
  --only LIST            only these cases: comma-separated PROGRAM or
                         PROGRAM:CASE; the folder needs only their programs
  --list                 print each chosen case as "PROGRAM CASE", run nothing
  --keep-inputs DIR      write each failing case's input to
                         DIR/PROGRAM.CASE.input
  --junit FILE           write a JUnit XML report to FILE
  --json FILE            write a JSON report to FILE
  -h, --help             print this help and exit
  --version              print the version and exit

Standard output gets a line for each failing case and "N passed, M failed"
last; a progress line goes to standard error when it is a terminal. A report
replaces an earlier FILE only once it is complete.
Exit status: 0 if every case passed, 1 if any failed, 2 on bad usage or when
the checker itself fails (no case is blamed then), 128+N when ended by
signal N.
Environment: TMPDIR (where inputs are written, default /tmp), PATH (where the
launcher is looked up).
)";

const char version[] = "tiny-suite-check (tiny-suite) " SUITE_VERSION "\n"
                       "Copyright (c) 2026 the tiny-suite developers\n"
                       "License MIT: <https://opensource.org/licenses/MIT>.\n"
                       "This is free software: you are free to change and redistribute it.\n"
                       "There is NO WARRANTY, to the extent permitted by law.\n";

// Starting at 256 keeps these values apart from the characters getopt_long returns for short
// options, '?' and ':'. name_of relies on that border.
enum Long {
    programs = 256,
    launcher,
    timeout,
    random_cases,
    seed,
    only,
    list,
    keep_inputs,
    junit,
    json,
    show_version
};

// --jobs and --help return their short letters, so both spellings share one case in take(). The
// entry of zeros marks the end for getopt_long and must stay last.
const option long_options[] = {
    {"programs", required_argument, nullptr, programs},
    {"launcher", required_argument, nullptr, launcher},
    {"timeout", required_argument, nullptr, timeout},
    {"random-cases", required_argument, nullptr, random_cases},
    {"seed", required_argument, nullptr, seed},
    {"jobs", required_argument, nullptr, 'j'},
    {"only", required_argument, nullptr, only},
    {"list", no_argument, nullptr, list},
    {"keep-inputs", required_argument, nullptr, keep_inputs},
    {"junit", required_argument, nullptr, junit},
    {"json", required_argument, nullptr, json},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, show_version},
    {nullptr, 0, nullptr, 0},
};

// How the user wrote the option getopt_long returned as value.
std::string name_of(int value)
{
    // This gives -j even if the user wrote --jobs, as both return 'j'.
    if (value < programs)
        return std::string("-") + static_cast<char>(value);
    for (const option &o : long_options)
        if (o.name != nullptr && o.val == value)
            return std::string("--") + o.name;
    return "?";
}

// Both bounds are allowed values. Callers that narrow the result rely on most fitting the smaller
// type.
std::uint64_t number(const std::string &option, const char *text, std::uint64_t least, std::uint64_t most)
{
    unsigned long long value = 0;
    if (!whole_number(text, value) || value < least || value > most)
        throw UsageError(option + " takes a whole number from " + std::to_string(least) + " to " +
                         std::to_string(most) + ", not '" + text + "'");
    return value;
}

// An empty value can come from --junit= or from a quoted empty word. It is refused because an
// empty string in the options means that the option was not given.
std::string not_empty(const std::string &option, const char *text)
{
    if (*text == '\0')
        throw UsageError(option + " needs a value that is not empty");
    return text;
}

// For "p,q:r" the first round finds the comma at 1 and takes "p"; the second starts at 2, finds
// none and takes "q:r". An empty item, as in "p,,q" or "p,", is an error.
std::vector<std::string> items_of(const std::string &list)
{
    std::vector<std::string> items;
    for (std::size_t start = 0;;) {
        const std::size_t comma = list.find(',', start);
        // Without a further comma the count is huge, and substr cuts it to the rest of the list.
        const std::string item = list.substr(start, comma - start);
        if (item.empty())
            throw UsageError("--only takes PROGRAM or PROGRAM:CASE items separated by commas, not '" + list +
                             "'");
        items.push_back(item);
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

// Counts the CPUs in this process's affinity mask, so a limit set with taskset is respected. When
// the mask cannot be read, one job is used; otherwise the count is kept within 1 to most_jobs.
unsigned cpus_to_use()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int count = CPU_COUNT(&set);
    return count < 1           ? 1U
           : count > most_jobs ? static_cast<unsigned>(most_jobs)
                               : static_cast<unsigned>(count);
}

// Takes the words of the command line in order; UsageError on the first that is wrong.
class Parser {
  public:
    // words_ only views argv, whose strings have to outlive the parser. The defaults come first so
    // that options overwrite them.
    Parser(int argc, char **argv) : argc_(argc), argv_(argv), words_(argv, static_cast<std::size_t>(argc))
    {
        options_.random_cases = default_random_cases;
        options_.seed = default_seed;
        options_.jobs = cpus_to_use();
    }

    Options parse()
    {
        // getopt_long prints no messages of its own, as refuse() words them.
        opterr = 0;
        optind = 1;
        // "+": stop at the first word that is no option, so that a launcher's own options
        // after -- are left alone; ":": a missing value is told apart from an unknown option.
        int got = 0;
        while ((got = getopt_long(argc_, argv_, "+:j:h", long_options, nullptr)) != -1) {
            // After a whole word or an option with its value, optind is the index of the next
            // word, so the one before it was used last.
            const std::size_t at = static_cast<std::size_t>(optind) - 1;
            // Comparing pointers tells a value that is a word of its own, as in "--seed 5", from
            // one inside the option's word, as in "--seed=5". take_rest needs this to see that the
            // "--" in "--only --" is a value.
            if (optarg != nullptr && optarg == words_[at])
                value_at_ = at;
            if (got == '?' || got == ':')
                refuse(got, words_[at]);
            take(got, optarg != nullptr ? optarg : "");
        }
        take_rest(static_cast<std::size_t>(optind));
        // This waits for take_rest, which may be what finds the launcher. An explicit --timeout
        // wins wherever it stands among the options.
        if (launcher_given_ && !timeout_given_)
            options_.launch.timeout_seconds = 300;
        return options_;
    }

  private:
    [[noreturn]] static void answer(const char *text)
    {
        // The status is 0 only if the text was really written, flush included.
        std::exit(std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 2);
    }

    [[noreturn]] static void refuse(int got, const std::string &word)
    {
        if (got == ':')
            throw UsageError(name_of(optopt) + " needs a value (see --help)");
        const std::string option = word.substr(0, word.find('='));
        // optopt is 0 for an unknown long option but holds the option's value when a known one was
        // given an unwanted argument. So "--list=x" is told that --list takes no value, while
        // "--bogus=1" falls through and is reported as the unknown option '--bogus'.
        if (optopt != 0 && word.compare(0, 2, "--") == 0 && option != word)
            throw UsageError(option + " takes no value");
        throw UsageError("unknown option '" + (optopt != 0 ? name_of(optopt) : option) + "' (see --help)");
    }

    void take(int got, const char *value)
    {
        const std::string name = name_of(got);
        switch (got) {
        case 'h':
            // answer() does not return, so neither this case nor the next falls through.
            answer(help);
        case show_version:
            answer(version);
        case programs:
            options_.launch.programs = not_empty(name, value);
            break;
        case launcher:
            // A repeated --launcher replaces the earlier words and does not add to them.
            options_.launch.launcher = words_of(value);
            if (options_.launch.launcher.empty())
                throw UsageError("--launcher needs a command, not '" + std::string(value) + "'");
            launcher_given_ = true;
            break;
        case timeout:
            options_.launch.timeout_seconds = static_cast<int>(number(name, value, 1, most_timeout));
            timeout_given_ = true;
            break;
        case random_cases:
            options_.random_cases = number(name, value, 0, most_random_cases);
            break;
        case seed:
            options_.seed = number(name, value, 0, UINT64_MAX);
            break;
        case 'j':
            // The long name is given here because name would be "-j".
            options_.jobs = static_cast<unsigned>(number("--jobs", value, 1, most_jobs));
            break;
        default:
            take_text(got, name, value);
        }
    }

    void take_text(int got, const std::string &name, const char *value)
    {
        switch (got) {
        case only:
            options_.only = items_of(not_empty(name, value));
            break;
        case list:
            options_.list = true;
            break;
        case keep_inputs:
            options_.keep_inputs = not_empty(name, value);
            break;
        case junit:
            options_.junit = not_empty(name, value);
            break;
        default:
            // Any value without a case of its own ends up here, so a new option needs its case in
            // one of the two switches or it would set the JSON file.
            options_.json = not_empty(name, value);
        }
    }

    // What follows the options: nothing, or -- and a launcher with its words.
    void take_rest(std::size_t first)
    {
        const std::size_t count = words_.size();
        // For "--seed 1 -- valgrind -q" getopt_long stops with first at 4: word 3 is the "--" and
        // the launcher is words 4 and 5. The test of first > 1 keeps the program's own name from
        // being taken for the separator.
        if (first > 1 && first - 1 != value_at_ && std::strcmp(words_[first - 1], "--") == 0) {
            // The count is tested first, since there is no word to look at when "--" is the last
            // one.
            if (first == count || *words_[first] == '\0')
                throw UsageError("-- needs a launcher command after it");
            if (launcher_given_)
                throw UsageError("give the launcher either with --launcher or after --, not both");
            const auto launcher = words_.subspan(first);
            // The words are kept as the shell passed them, so an argument with blanks stays whole,
            // unlike in the --launcher value.
            options_.launch.launcher.assign(launcher.begin(), launcher.end());
            launcher_given_ = true;
        } else if (first < count) {
            throw UsageError(std::string("unexpected '") + words_[first] + "' (a launcher goes after --)");
        }
    }

    int argc_;
    char **argv_;
    std::span<char *> words_;
    Options options_;
    bool timeout_given_ = false;
    bool launcher_given_ = false;
    // Zero can stand for none, because word 0 is the program's name.
    std::size_t value_at_ = 0; // where the last option's value was a word of its own
};

} // namespace

// Does not return for --help or --version, which exit the process.
Options parse_options(int argc, char **argv)
{
    return Parser(argc, argv).parse();
}
