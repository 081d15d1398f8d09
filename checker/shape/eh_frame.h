// Where functions begin and end in an executable without a symbol table: the code ranges
// of .eh_frame's frame descriptions, which stripping keeps for unwinding. Internal to
// suite_shape.
#pragma once

#include "elf_image.h"

#include <cstdint>
#include <optional>
#include <vector>

struct FrameRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// Every FDE's [pc_begin, pc_begin + pc_range), in the section's order; throws BadFile
// ("corrupt ELF file: .eh_frame: ...") where the entries do not hold together.
std::vector<FrameRange> frame_ranges(const ElfImage &elf);

// The range that holds address, if one does.
std::optional<FrameRange> frame_holding(const std::vector<FrameRange> &ranges, std::uint64_t address);
