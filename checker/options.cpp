#include "options.h"

#include "cases.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sched.h>

#if !defined(SUITE_VERSION)
#error "SUITE_VERSION must be defined"
#endif

namespace {

constexpr int most_jobs = 1024;
constexpr int most_timeout = 86400;

const char help[] = R"(usage: tiny-suite-check [OPTION...] [-- LAUNCHER [ARG...]]
Runs the suite's cases against a folder of its programs, whoever built them, and
reports every case that does not behave as defined.

  --programs DIR         the folder holding the programs (default: ../libexec/tiny-suite
                         from tiny-suite-check's own folder)
  --launcher 'CMD ARGS'  blank-separated words put in front of every program (an
                         emulator, valgrind); or give them after --
  --timeout SECONDS      time limit of one run, 1 to 86400 (default 30, or 300 with a
                         launcher)
  --random-cases N       random-input cases of the readers, 0 to 100000000 (default 3000)
  --seed N               seed of the random inputs (default 20261222)
  -j N, --jobs N         cases run at once, 1 to 1024 (default: the CPUs this process
                         may use)
  --only LIST            only these cases: comma-separated PROGRAM or PROGRAM:CASE; the
                         folder then needs to hold only those programs
  --list                 print each chosen case as "PROGRAM CASE" and run nothing
  --keep-inputs DIR      write each failing case's input to DIR/PROGRAM.CASE.input
  --junit FILE           write a JUnit XML report to FILE
  --json FILE            write a JSON report to FILE
  -h, --help             print this help and exit
  --version              print the version and exit

Reports are written whole or not at all: an earlier FILE is replaced only when the run
completes. Standard output gets one line per failing case and "N passed, M failed" last;
a progress line goes to standard error when it is a terminal.
Exit status: 0 if every case passed, 1 if any failed, 2 on bad usage or when the checker
itself fails (nothing is blamed on the programs then), 128+N when ended by signal N.
Environment: TMPDIR (where inputs are written, default /tmp), PATH (where the launcher
is looked up).
)";

const char version[] = "tiny-suite-check (tiny-suite) " SUITE_VERSION "\n"
                       "Copyright (c) 2026 the tiny-suite developers\n"
                       "License MIT: <https://opensource.org/licenses/MIT>.\n"
                       "This is free software: you are free to change and redistribute it.\n"
                       "There is NO WARRANTY, to the extent permitted by law.\n";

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
    if (value < programs)
        return std::string("-") + static_cast<char>(value);
    for (const option &o : long_options)
        if (o.name != nullptr && o.val == value)
            return std::string("--") + o.name;
    return "?";
}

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
    if (*text == '\0')
        throw UsageError(option + " needs a value that is not empty");
    return text;
}

std::vector<std::string> items_of(const std::string &list)
{
    std::vector<std::string> items;
    for (std::size_t start = 0;;) {
        const std::size_t comma = list.find(',', start);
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

} // namespace

Options parse_options(int argc, char **argv)
{
    Options options;
    options.random_cases = default_random_cases;
    options.seed = default_seed;
    options.jobs = cpus_to_use();
    bool timeout_given = false;
    bool launcher_given = false;
    int value_at = -1; // where the last option's value was its own word
    opterr = 0;
    optind = 1;
    // "+": stop at the first word that is no option, so that a launcher's own options
    // after -- are left alone; ":": a missing value is told apart from an unknown option.
    for (int got; (got = getopt_long(argc, argv, "+:j:h", long_options, nullptr)) != -1;) {
        if (optarg != nullptr && optind >= 1 && optarg == argv[optind - 1])
            value_at = optind - 1;
        const std::string name = got == '?' || got == ':' ? "" : name_of(got);
        switch (got) {
        case 'h':
            std::fputs(help, stdout);
            std::exit(std::fflush(stdout) == 0 ? 0 : 2);
        case show_version:
            std::fputs(version, stdout);
            std::exit(std::fflush(stdout) == 0 ? 0 : 2);
        case programs:
            options.launch.programs = not_empty(name, optarg);
            break;
        case launcher:
            options.launch.launcher = words_of(optarg);
            if (options.launch.launcher.empty())
                throw UsageError("--launcher needs a command, not '" + std::string(optarg) + "'");
            launcher_given = true;
            break;
        case timeout:
            options.launch.timeout_seconds = static_cast<int>(number(name, optarg, 1, most_timeout));
            timeout_given = true;
            break;
        case random_cases:
            options.random_cases = number(name, optarg, 0, most_random_cases);
            break;
        case seed:
            options.seed = number(name, optarg, 0, UINT64_MAX);
            break;
        case 'j':
            options.jobs = static_cast<unsigned>(number("--jobs", optarg, 1, most_jobs));
            break;
        case only:
            options.only = items_of(not_empty(name, optarg));
            break;
        case list:
            options.list = true;
            break;
        case keep_inputs:
            options.keep_inputs = not_empty(name, optarg);
            break;
        case junit:
            options.junit = not_empty(name, optarg);
            break;
        case json:
            options.json = not_empty(name, optarg);
            break;
        case ':':
            throw UsageError(name_of(optopt) + " needs a value (see --help)");
        default: {
            const std::string word = argv[optind - 1];
            if (optopt != 0 && word.compare(0, 2, "--") == 0 && word.find('=') != std::string::npos)
                throw UsageError(word.substr(0, word.find('=')) + " takes no value");
            throw UsageError("unknown option '" +
                             (optopt != 0 ? name_of(optopt) : word.substr(0, word.find('='))) +
                             "' (see --help)");
        }
        }
    }
    if (optind > 1 && optind - 1 != value_at && std::strcmp(argv[optind - 1], "--") == 0) {
        if (optind == argc || *argv[optind] == '\0')
            throw UsageError("-- needs a launcher command after it");
        if (launcher_given)
            throw UsageError("give the launcher either with --launcher or after --, not both");
        options.launch.launcher.assign(argv + optind, argv + argc);
        launcher_given = true;
    } else if (optind < argc) {
        throw UsageError(std::string("unexpected '") + argv[optind] + "' (a launcher goes after --)");
    }
    if (launcher_given && !timeout_given)
        options.launch.timeout_seconds = 300;
    return options;
}
