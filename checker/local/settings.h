// What the ctest programs share: the build's programs, the launcher from the environment,
// and the harness's numeric settings, where a bad value is an error and not a default.
#pragma once

#include "run/runner.h"

// The build's bin folder, with $SUITE_LAUNCHER's words in front of every run.
const Launch &build_launch();

// $name as a whole number, or fallback when it is unset; exits with a message when it
// is set to anything else.
unsigned long long setting(const char *name, unsigned long long fallback);
