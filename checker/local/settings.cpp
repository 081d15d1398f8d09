/*
 * Reads the harness's environment: the launch description is built on first use and shared from
 * then on, while a numeric setting is looked up at each call, and a malformed one ends the
 * process.
 */
#include "local/settings.h"

#include "text/text.h"

#include <cstdio>
#include <cstdlib>

const Launch &build_launch()
{
    static const Launch launch = [] {
        Launch l;
        l.programs = SUITE_PROGRAMS_DIR;
        if (const char *launcher = std::getenv("SUITE_LAUNCHER"))
            l.launcher = words_of(launcher);
        // A launcher variable that yields no words leaves the time limit alone.
        if (!l.launcher.empty())
            l.timeout_seconds = launcher_timeout_seconds;
        return l;
    }();
    return launch;
}

unsigned long long setting(const char *name, unsigned long long fallback)
{
    const char *value = std::getenv(name);
    if (value == nullptr)
        return fallback;
    unsigned long long number = 0;
    if (!whole_number(value, number)) {
        (void)std::fprintf(stderr, "%s=%s: not a whole number\n", name, value); // exits 2 either way
        std::exit(2);
    }
    return number;
}
