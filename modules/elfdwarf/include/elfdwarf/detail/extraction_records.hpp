#pragma once

// The records that the steps of one image's extraction hand to each other.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/images/image_metadata.hpp"
#include "analysis/images/name_files.hpp"
#include "core/types/input_hash.hpp"
#include "elfdwarf/file.hpp"

namespace vantor::elfdwarf::detail {

using analysis::images::instruction_family_t;
using analysis::images::source_file_uid_t;

// Source file paths interned into uids 1, 2, 3... in order of first use.
class source_file_table_t {
public:
    // Separators are unified first: when a '/' comes before any '\', every
    // '\' becomes '/'; otherwise every '/' becomes '\'. The empty path and
    // "<invalid>" are no file (0).
    source_file_uid_t intern(std::string_view path);

    [[nodiscard]] const analysis::images::source_name_table_t& entries() const noexcept { return entries_; }

private:
    analysis::images::source_name_table_t entries_;
    std::string scratch_;
};

// One address range of the image's line information.
struct line_row_t {
    std::uint64_t start = 0;
    std::uint64_t end = 0; // exclusive; all ones reaches the end of the address space
    source_file_uid_t source_file_uid = source_file_uid_t::none;
    std::uint32_t line_no = 0;
    bool end_sequence = false; // only while the list is built
};

inline constexpr std::uint64_t open_end = ~std::uint64_t{0};

// The symbol reader's type of a symbol.
enum class symbol_type_t : std::uint8_t {
    unknown = 0,
    other = 1,
    data = 2,
    debug = 3,
    file = 4,
    function = 5,
};

// One candidate function. Its names are views of the image's string tables
// or of text the image's demangler holds.
struct extracted_symbol_t {
    section_record_t section; // of the image, holding the code
    std::string_view name;
    std::string_view unmangled_name;
    std::uint64_t address = 0;
    std::uint64_t size = 0; // 0 for labels
    std::uint64_t section_offset = 0;
    std::uint64_t file_offset = 0;
    symbol_type_t type = symbol_type_t::unknown;
    bool thumb = false;
    bool is_label = false; // an STT_NOTYPE symbol
};

struct mapping_symbol_t {
    std::uint64_t address = 0;
    instruction_family_t family = instruction_family_t::other;
};

// The mapping symbols of one section, sorted by address, with the forward
// cursor of the instruction analysis.
struct section_mapping_symbols_t {
    std::vector<mapping_symbol_t> symbols;
    std::size_t cursor = 0;
};

// By section index; sections without mapping symbols have no entry.
using mapping_symbol_table_t = input_map_t<std::uint64_t, section_mapping_symbols_t>;

// The executable sections that hold functions, by section index.
using valid_section_map_t = std::map<std::uint64_t, section_record_t>;

// The family a mapping symbol's name announces ("$x", "$d.12", "__dl_$t"),
// or none for an ordinary symbol.
std::optional<instruction_family_t> mapping_symbol_family(std::string_view name);

} // namespace vantor::elfdwarf::detail
