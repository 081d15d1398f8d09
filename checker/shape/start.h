// What runs before and after main, read from the file. Internal to suite_shape.
#pragma once

#include "code.h"
#include "elf_image.h"
#include "shape.h"

// Reads what of the program's own runs outside main into the facts' start.
StartFacts read_start(const ElfImage &elf, Code &code, const ShapeFacts &facts);
