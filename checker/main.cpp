// tiny-suite-check: runs the suite's cases against a folder of the eleven programs,
// whoever built them, and says which behave as defined.
#include "cases.h"
#include "registry.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#if !defined(SUITE_VERSION) || !defined(SUITE_PROGRAMS_FROM_BIN)
#error "SUITE_VERSION and SUITE_PROGRAMS_FROM_BIN must be defined"
#endif

namespace {

const char usage[] =
    "usage: tiny-suite-check [--programs DIR] [--launcher 'CMD ARGS'] [--timeout SECONDS]\n"
    "                        [--random-cases N] [--seed N] [--junit FILE]\n"
    "Runs the suite's cases against the programs in DIR (default: ../libexec/tiny-suite\n"
    "from tiny-suite-check's own folder) and reports every case that does not behave as defined.\n"
    "  --programs DIR      the folder holding the eleven executables\n"
    "  --launcher 'CMD'    put CMD and its words in front of every run (an emulator, valgrind)\n"
    "  --timeout SECONDS   time limit of one run (default 30, or 300 with a launcher)\n"
    "  --random-cases N    random-input cases of the readers (default 3000; 0 for none)\n"
    "  --seed N            seed of the random inputs (default 20261222)\n"
    "  --junit FILE        also write a JUnit XML report to FILE\n"
    "  --help, --version\n"
    "Exit status: 0 if every case passed, 1 if any failed, 2 on bad usage.\n";

struct Options {
    Launch launch;
    unsigned long long random_cases = default_random_cases;
    unsigned long long seed = default_seed;
    std::string junit;
};

[[noreturn]] void bad_usage(const std::string &message)
{
    std::fprintf(stderr, "tiny-suite-check: %s\n", message.c_str());
    std::exit(2);
}

unsigned long long number(const std::string &option, const std::string &text, unsigned long long most)
{
    unsigned long long value = 0;
    if (!whole_number(text, value) || value > most)
        bad_usage(option + " takes a whole number up to " + std::to_string(most) + ", not '" + text + "'");
    return value;
}

// Where the programs are installed beside the checker: bin/tiny-suite-check and
// libexec/tiny-suite/, in the build tree and in any install or unpacked package alike.
std::string default_folder()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        bad_usage("cannot find the folder holding tiny-suite-check; give --programs DIR");
    const std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/')) + "/" SUITE_PROGRAMS_FROM_BIN;
}

bool executable_file(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Where a command would be found, as posix_spawnp looks for it; empty if nowhere.
std::string found_on_path(const std::string &command)
{
    if (command.find('/') != std::string::npos)
        return executable_file(command) ? command : "";
    const char *path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = end == start ? "." : folders.substr(start, end - start);
        if (executable_file(folder + "/" + command))
            return folder + "/" + command;
        start = end + 1;
    }
    return "";
}

Options parse(int argc, char **argv)
{
    Options options;
    bool timeout_given = false;
    std::string programs_folder;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (option == "--version") {
            std::puts("tiny-suite-check " SUITE_VERSION);
            std::exit(0);
        }
        const bool takes_value = option == "--programs" || option == "--launcher" || option == "--timeout" ||
                                 option == "--random-cases" || option == "--seed" || option == "--junit";
        if (!takes_value)
            bad_usage("unknown option '" + option + "' (see --help)");
        if (i + 1 == argc)
            bad_usage(option + " needs a value (see --help)");
        const std::string value = argv[++i];
        if (option == "--programs") {
            programs_folder = value;
        } else if (option == "--launcher") {
            options.launch.launcher = words_of(value);
            if (options.launch.launcher.empty())
                bad_usage("--launcher needs a command");
        } else if (option == "--timeout") {
            options.launch.timeout_seconds = static_cast<int>(number(option, value, 86400));
            if (options.launch.timeout_seconds == 0)
                bad_usage("--timeout must be at least 1 second");
            timeout_given = true;
        } else if (option == "--random-cases") {
            options.random_cases = number(option, value, 100000000);
        } else if (option == "--seed") {
            options.seed = number(option, value, ~0ULL);
        } else {
            options.junit = value;
        }
    }
    if (!timeout_given && !options.launch.launcher.empty())
        options.launch.timeout_seconds = 300;

    options.launch.programs = programs_folder.empty() ? default_folder() : programs_folder;
    const std::string &folder = options.launch.programs;
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0)
        bad_usage("no folder " + folder + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        bad_usage(folder + " is not a folder");
    for (const Registered &r : registry)
        if (const std::string program = r.program; !executable_file(folder + "/" + program))
            bad_usage(folder + "/" + program +
                      (access((folder + "/" + program).c_str(), F_OK) == 0 ? " is not an executable file"
                                                                           : " is missing"));
    if (!options.junit.empty()) {
        std::FILE *report = std::fopen(options.junit.c_str(), "w");
        if (report == nullptr)
            bad_usage("cannot write " + options.junit + ": " + std::strerror(errno));
        std::fclose(report);
    }
    if (!options.launch.launcher.empty() && found_on_path(options.launch.launcher.front()).empty())
        bad_usage("cannot start the launcher '" + options.launch.launcher.front() + "': no such executable");
    return options;
}

struct Result {
    std::string group;
    std::string program;
    std::string name;
    std::string failure;
};

std::string xml_escaped(const std::string &text)
{
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

bool write_junit(const std::string &path, const std::vector<Result> &results, std::size_t failed)
{
    std::FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    std::fprintf(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    std::fprintf(file, "<testsuites name=\"tiny-suite-check\" tests=\"%zu\" failures=\"%zu\">\n",
                 results.size(), failed);
    std::string open_group;
    for (const Result &result : results) {
        if (result.group != open_group) {
            if (!open_group.empty())
                std::fprintf(file, "  </testsuite>\n");
            std::size_t tests = 0;
            std::size_t failures = 0;
            for (const Result &other : results) {
                tests += other.group == result.group ? 1U : 0U;
                failures += other.group == result.group && !other.failure.empty() ? 1U : 0U;
            }
            std::fprintf(file, "  <testsuite name=\"%s\" tests=\"%zu\" failures=\"%zu\">\n",
                         result.group.c_str(), tests, failures);
            open_group = result.group;
        }
        std::fprintf(file, "    <testcase classname=\"%s.%s\" name=\"%s\"", result.group.c_str(),
                     result.program.c_str(), result.name.c_str());
        if (result.failure.empty()) {
            std::fprintf(file, "/>\n");
        } else {
            const std::string first = result.failure.substr(0, result.failure.find('\n'));
            std::fprintf(file, ">\n      <failure message=\"%s\">%s</failure>\n    </testcase>\n",
                         xml_escaped(first).c_str(), xml_escaped(result.failure).c_str());
        }
    }
    if (!open_group.empty())
        std::fprintf(file, "  </testsuite>\n");
    std::fprintf(file, "</testsuites>\n");
    return std::fclose(file) == 0;
}

int run_all(const Options &options)
{
    const Launch &launch = options.launch;
    std::vector<Result> results;
    std::size_t failed = 0;
    const auto run = [&](const char *group, const Case &c) {
        Result result{group, c.program, c.name, check(launch, c)};
        if (!result.failure.empty()) {
            ++failed;
            std::printf("FAIL %s", result.failure.c_str());
            std::fflush(stdout);
        }
        results.push_back(std::move(result));
    };

    std::printf("checking the programs in %s\n", launch.programs.c_str());
    std::printf("table: %zu cases\n", table_cases().size());
    std::fflush(stdout);
    for (const Case &c : table_cases())
        run("table", c);
    if (options.random_cases > 0) {
        std::printf("random input: %llu cases, seed %llu\n", options.random_cases, options.seed);
        std::fflush(stdout);
    }
    for (unsigned long long i = 0; i < options.random_cases; ++i) {
        run("random", random_case(options.seed, i));
        if ((i + 1) % 1000 == 0 && i + 1 < options.random_cases) {
            std::printf("random input: %llu of %llu done\n", i + 1, options.random_cases);
            std::fflush(stdout);
        }
    }
    std::printf("%zu passed, %zu failed\n", results.size() - failed, failed);
    if (!options.junit.empty() && !write_junit(options.junit, results, failed)) {
        std::fprintf(stderr, "tiny-suite-check: cannot write %s: %s\n", options.junit.c_str(),
                     std::strerror(errno));
        return 2;
    }
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        become_case_runner();
        const Options options = parse(argc, argv);
        probe_launcher(options.launch, registry[0].program);
        return run_all(options);
    } catch (const HarnessError &error) {
        std::fprintf(stderr, "tiny-suite-check: %s\n", error.what());
        return 2;
    } catch (const Interrupted &stop) {
        // Dies by the same signal, so that a caller sees it.
        std::fflush(stdout);
        if (std::signal(stop.signal, SIG_DFL) != SIG_ERR)
            (void)std::raise(stop.signal);
        return 128 + stop.signal;
    }
}
