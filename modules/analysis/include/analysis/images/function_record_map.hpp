#pragma once

// One image's metadata in memory: every symbol as a function record with its
// regions, the run-length ranges of frame locations, source lines and
// inlined subroutines inside each region, and two address indexes. A map is
// built once (loaded from an image-metadata entry, or empty) and then only
// read: every lookup is const, takes no lock and allocates nothing, so any
// number of report tasks may share it.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/capture_metadata.hpp"
#include "analysis/images/function_header_footer.hpp"
#include "analysis/images/image_instance_uid.hpp"
#include "analysis/images/image_metadata.hpp"
#include "analysis/images/name_files.hpp"
#include "core/types/eytzinger_map.hpp"
#include "core/types/input_hash.hpp"

namespace vantor {
class cancellation_predicate_t;
class warning_tracker_t;
} // namespace vantor

namespace vantor::analysis::images {

// An instruction slot counted over the whole image: one per 4 bytes of a32
// and a64 code, per 2 bytes of thumb code, per byte of anything else.
using instruction_slot_index_t = std::uint64_t;

// Slot width of a family; "Invalid family" for values above 4.
std::uint64_t slot_unit_of(instruction_family_t family);

// The frame locations in force over [pos, pos + size) of a region.
struct frame_location_row_t {
    frame_location_t cfa;
    frame_location_t frame_pointer;
    frame_location_t return_address;
    symbol_pos_t pos = 0; // from the region's start
    std::uint64_t size = 0;

    friend bool operator==(const frame_location_row_t&, const frame_location_row_t&) = default;
};

struct source_line_range_t {
    source_line_t outer_source_line;
    source_line_t inner_source_line;
    symbol_pos_t pos = 0; // from the region's start
    std::uint64_t size = 0;

    friend bool operator==(const source_line_range_t&, const source_line_range_t&) = default;
};

struct inlined_subroutine_range_t {
    inlined_subroutine_uid_t inlined_subroutine_uid = inlined_subroutine_uid_t::unknown_name;
    symbol_pos_t pos = 0; // from the region's start
    std::uint64_t size = 0;

    friend bool operator==(const inlined_subroutine_range_t&, const inlined_subroutine_range_t&) = default;
};

// A stretch of one symbol whose bytes share an instruction family. The range
// lists are sorted by pos, never overlap and never hold two adjacent ranges
// with equal values; bytes that hold no instruction are in no range.
struct region_t {
    symbol_pos_t start = 0; // in the symbol
    std::uint64_t size = 0;
    instruction_family_t family = instruction_family_t::other;
    std::uint64_t first_slot = 0; // relative to the record's first slot
    std::uint64_t instruction_count = 0;
    std::vector<frame_location_row_t> frame_location_ranges;
    std::vector<source_line_range_t> source_line_ranges;
    std::vector<inlined_subroutine_range_t> inlined_subroutine_ranges;

    // The range holding a position of the symbol (not of the region), or null.
    [[nodiscard]] const frame_location_row_t* find_frame_locations(symbol_pos_t position) const noexcept;
    [[nodiscard]] const inlined_subroutine_range_t* find_inlined_subroutine(symbol_pos_t position) const noexcept;
    [[nodiscard]] const source_line_range_t* find_source_lines(symbol_pos_t position) const noexcept;
    [[nodiscard]] std::uint64_t slot_count() const { return size / slot_unit_of(family); }
};

struct function_record_t {
    symbol_uid_t uid = symbol_uid_t::unknown_symbol; // 1-based position in functions.bin
    std::uint64_t file_offset = 0;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::uint64_t stack_frame_size = 0;
    symbol_names_t names;
    std::vector<symbol_names_t> aliases;
    std::optional<source_line_t> source_line_mapping;
    std::uint64_t opcode_offset = 0;
    std::uint64_t first_region = 0; // index into the map's regions
    std::uint64_t region_count = 0;
    instruction_slot_index_t first_slot = 0;
    header_footer_t header_footer;
    // The lines of the record's code; 0 and 0 without a source position.
    std::uint32_t min_line_no = 0;
    std::uint32_t max_line_no = 0;
};

// "{ file_offset=0x%08llx, address=0x%016llx, size=, stack_frame_size=,
// names=, aliases=, source_line_mapping={...} }"
std::ostream& operator<<(std::ostream& out, const function_record_t& record);

// A lookup's answer: the record holding the value and the value's offset in
// it, or null and the value unchanged.
using record_lookup_t = std::pair<const function_record_t*, std::uint64_t>;

class function_record_map_t {
public:
    using name_index_t = input_map_t<std::string_view, std::uint64_t>;

    // Takes the parts; `symbols` must be in address order and their uids
    // their file positions, 1 to n ("inserted" otherwise).
    function_record_map_t(image_instance_uid_t uid, image_metadata_location_t location, image_metadata_header_t header,
                          std::vector<function_record_t> symbols, std::vector<region_t> regions,
                          inline_name_table_t inlined_subroutines, source_file_map_t source_files,
                          std::uint64_t max_file_offset_end, std::uint64_t instruction_slot_count,
                          std::uint64_t min_address, std::uint64_t max_address_end);
    function_record_map_t(const function_record_map_t&) = delete;
    function_record_map_t& operator=(const function_record_map_t&) = delete;

    // A map without records, for images known only by name. Its extents are
    // 0, so it covers no address.
    static std::unique_ptr<function_record_map_t> make_empty(image_instance_uid_t uid, std::string_view image_name,
                                                             const build_id_t* build_id);

    // Loads an image-metadata entry and merges its warnings.xml into the
    // tracker. Null when the predicate was found set after a symbol group;
    // malformed files raise codec_exception_t or assertion_failure_t.
    static std::unique_ptr<function_record_map_t> load(image_instance_uid_t uid, image_metadata_location_t location,
                                                       const cancellation_predicate_t& cancellation,
                                                       warning_tracker_t& warnings);

    [[nodiscard]] record_lookup_t find_record_by_address(std::uint64_t address) const;
    [[nodiscard]] record_lookup_t find_record_by_file_offset(std::uint64_t file_offset) const;

    // Null for 0; another uid the map does not hold is an assertion failure.
    [[nodiscard]] const function_record_t* get_symbol(symbol_uid_t uid) const;
    [[nodiscard]] const symbol_names_t* get_inlined_subroutine(inlined_subroutine_uid_t uid) const;
    // Null for 0 (the image file's own entry is not returned).
    [[nodiscard]] const source_file_t* get_source_file(source_file_uid_t uid) const;

    // The record's region holding a position of the record, or null.
    [[nodiscard]] const region_t* find_region(const function_record_t& record, symbol_pos_t position) const noexcept;
    [[nodiscard]] std::span<const region_t> regions_of(const function_record_t& record) const noexcept;

    // Every symbol and alias name bound to exactly one address; the keys view
    // this map's strings.
    [[nodiscard]] name_index_t build_unique_name_index() const;

    [[nodiscard]] image_instance_uid_t get_image_instance_uid() const noexcept { return uid_; }
    [[nodiscard]] const image_metadata_location_t& location() const noexcept { return location_; }
    [[nodiscard]] const image_metadata_header_t& header() const noexcept { return header_; }
    [[nodiscard]] const std::vector<function_record_t>& symbols() const noexcept { return symbols_; }
    [[nodiscard]] const std::vector<region_t>& regions() const noexcept { return regions_; }
    [[nodiscard]] const inline_name_table_t& inlined_subroutines() const noexcept { return inlined_subroutines_; }
    [[nodiscard]] const source_file_map_t& source_files() const noexcept { return source_files_; }
    [[nodiscard]] std::uint64_t max_file_offset_end() const noexcept { return max_file_offset_end_; }
    [[nodiscard]] std::uint64_t instruction_slot_count() const noexcept { return instruction_slot_count_; }
    // All ones for a loaded map without records.
    [[nodiscard]] std::uint64_t min_address() const noexcept { return min_address_; }
    [[nodiscard]] std::uint64_t max_address_end() const noexcept { return max_address_end_; }

private:
    // An index entry keeps the record's start beside it, so that a lookup
    // that ends in a gap never touches the record.
    struct indexed_record_t {
        std::uint64_t start = 0;
        const function_record_t* record = nullptr;
    };

    static record_lookup_t find(const eytzinger_map_t<indexed_record_t>& index, std::uint64_t value);

    image_instance_uid_t uid_;
    image_metadata_location_t location_;
    image_metadata_header_t header_;
    std::vector<function_record_t> symbols_;
    std::vector<region_t> regions_;
    inline_name_table_t inlined_subroutines_;
    source_file_map_t source_files_;
    // The record of uid u at u - 1: uids are file positions.
    std::vector<const function_record_t*> symbols_by_uid_;
    eytzinger_map_t<indexed_record_t> address_index_;     // by address + size
    eytzinger_map_t<indexed_record_t> file_offset_index_; // by file_offset + size
    std::uint64_t max_file_offset_end_;
    std::uint64_t instruction_slot_count_;
    std::uint64_t min_address_;
    std::uint64_t max_address_end_;
};

} // namespace vantor::analysis::images
