// A case: one run of one program, with its standard streams set up a given way, and what
// an outside observer must see of it.
#pragma once

#include "run/runner.h"

#include <string>

struct Case {
    std::string program;
    std::string name;
    Stdin in;
    std::string input;
    Stdout out;
    std::string expected_out;
    int status;
    long taken; // bytes taken from the input, where that can be told; -1 where it is not checked
};
