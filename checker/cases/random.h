// The readers' seeded random cases: each depends on the seed and its index alone, so that
// any subset of them can run on its own, in any process, in any order.
#pragma once

#include "cases/case.h"

#include <cstdint>
#include <optional>
#include <string>

constexpr std::uint64_t default_seed = 20261222;
constexpr std::uint64_t default_random_cases = 3000;
constexpr std::uint64_t most_random_cases = 100000000;

// The readers taking random input, in the order a random case's index picks them.
inline constexpr const char *random_readers[] = {"bounded-line-reader", "whole-line-reader",
                                                 "integer-reader"};
inline constexpr unsigned random_reader_count = std::size(random_readers);

// The program of the index-th random case.
const char *random_reader(std::uint64_t index);
std::string random_case_name(std::uint64_t index);
// The index a name such as random_17 stands for, if it names a random case at all.
std::optional<std::uint64_t> random_case_index(const std::string &name);

Case random_case(std::uint64_t seed, std::uint64_t index);

// The C data model of the machine the programs are built for: the integer reader's
// out-of-range input converts to another value where long is 32 bits wide (ILP32: i386,
// armhf), since the C library's %d converts through long and saturates there.
enum class DataModel { LP64, ILP32 };
// Set once, before any case is made; LP64 until then.
void set_data_model(DataModel model);
// The table case as the data model has it: the integer reader's out-of-range rows differ.
Case for_data_model(Case table_case);
