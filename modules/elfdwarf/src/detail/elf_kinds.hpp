#pragma once

// The ELFFile under an image's object, of the image's own class and byte
// order. ELFFile's accessors report every problem as an error, where some of
// the object-level ones end the process.

#include <llvm/Object/ELF.h>
#include <llvm/Object/ELFObjectFile.h>

#include "core/assertion_failure.hpp"
#include "elfdwarf/file.hpp"

namespace vantor::elfdwarf::detail {

template <class elf_type_t>
const llvm::object::ELFFile<elf_type_t>& elf_of(const elf_file_t& file)
{
    return llvm::cast<llvm::object::ELFObjectFile<elf_type_t>>(file.object()).getELFFile();
}

// Runs `function` with the ELFFile of the file's own kind.
template <class function_t>
decltype(auto) with_elf(const elf_file_t& file, function_t&& function)
{
    switch (file.format()) {
    case elf_format_t::elf64_le:
        return function(elf_of<llvm::object::ELF64LE>(file));
    case elf_format_t::elf64_be:
        return function(elf_of<llvm::object::ELF64BE>(file));
    case elf_format_t::elf32_le:
        return function(elf_of<llvm::object::ELF32LE>(file));
    case elf_format_t::elf32_be:
        return function(elf_of<llvm::object::ELF32BE>(file));
    }
    VANTOR_FAIL("Unhandled ELF file format");
}

} // namespace vantor::elfdwarf::detail
