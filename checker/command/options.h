// tiny-suite-check's command line.
#pragma once

#include "run/runner.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct Options {
    Launch launch;
    std::uint64_t random_cases = 0;
    std::uint64_t seed = 0;
    unsigned jobs = 1;
    std::vector<std::string> only; // PROGRAM or PROGRAM:CASE items
    bool list = false;
    std::string keep_inputs; // folder for failing cases' inputs, if any
    std::string junit;       // report files, if any
    std::string json;
    bool full_report = false;         // passing cases' bytes too
    std::uint64_t max_failures = 0;   // stop after this many failures; 0: never
    std::vector<std::string> command; // the words the checker was started with
    bool shape = false;               // the shape cases too
    std::string facts;                // where the executables' facts are written, if anywhere
    bool timeout_given = false;
    std::string emulated; // where the programs run under an emulator the checker chose: which
};

// Bad usage: the message is printed as one line and the status is 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The options as given; --help and --version are answered here and end the process.
// Throws UsageError. Checks nothing outside the command line itself.
Options parse_options(int argc, char **argv);

// An option as --help shows it, for the tests that hold the man page to it.
struct OptionDoc {
    std::string name;  // without the dashes
    char short_name;   // '\0' where it has none
    std::string value; // its value's placeholder; empty where it takes none
    std::string help;
};
std::vector<OptionDoc> option_docs();
