// The hand-written cases that define the programs' outside behaviour.
#pragma once

#include "cases/case.h"

#include <string_view>
#include <vector>

const std::vector<Case> &table_cases();

// Whether program is one of the registry's.
bool registered(std::string_view program);
