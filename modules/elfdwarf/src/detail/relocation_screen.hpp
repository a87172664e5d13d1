#pragma once

// The relocation sections of a relocatable file, screened before a DWARF
// context over the file decodes them.

#include <optional>
#include <string>

#include "elfdwarf/file.hpp"

namespace vantor::elfdwarf::detail {

// Why the file's relocation sections must not reach LLVM, or none when they
// may. LLVM decodes, for a relocatable file only, every SHT_REL, SHT_RELA and
// SHT_CREL section whose target section exists, whatever that target is.
// Where it trusts a section (its contents in the file, its entry size and
// symbol table, a compact section's entry count), a bad one ends the process
// or sizes an allocation by what it claims. Together the sections may not
// take more bytes than the file holds, so that what LLVM builds from them
// stays in proportion to the file.
std::optional<std::string> screen_relocation_sections(const elf_file_t& file);

} // namespace vantor::elfdwarf::detail
