#pragma once

// Which pieces of code become functions: symbols that share an address or
// lie inside a function are folded into one group with aliases, each
// function's size is resolved against its neighbours, its section and the
// frame records, and code that only a frame record covers becomes a function
// of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "elfdwarf/detail/extraction_records.hpp"
#include "elfdwarf/detail/fdes.hpp"

namespace vantor::elfdwarf::detail {

// An alias's names where the image's tables hold them: the function's record
// takes its own copy, charged to the image's budget.
struct alias_names_t {
    std::string_view name;
    std::string_view unmangled_name;
};

// One function to analyse: the symbol, its emitted size, its aliases and the
// frame record that covers its address (or null).
using emit_function_t = std::function<void(const extracted_symbol_t& symbol, std::uint64_t emitted_size,
                                           std::span<const alias_names_t> aliases, const fde_record_t* covering)>;

// Walks the address-sorted symbols once; `emit` gets the functions in
// ascending address order and `after_group` runs after every group. Input
// that breaks the walk's rules (two symbols at one address from different
// file offsets, a symbol or frame record past its section) is an exception_t
// naming `image_path`.
void emit_symbol_groups(std::span<const extracted_symbol_t> symbols, const valid_section_map_t& sections,
                        std::span<const fde_record_t> fdes, const std::filesystem::path& image_path,
                        const emit_function_t& emit, const std::function<void()>& after_group);

} // namespace vantor::elfdwarf::detail
