#pragma once

// The loader's working state: records and regions as the record stream hands
// them on, ranges merged as opcodes arrive, each record classified when its
// group ends.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "analysis/images/function_header_footer.hpp"
#include "analysis/images/function_record_map.hpp"

namespace vantor::analysis::images {

class function_record_map_builder_t {
public:
    function_record_map_builder_t(image_instance_uid_t uid, image_metadata_location_t location,
                                  image_metadata_header_t header, inline_name_table_t inlined_subroutines,
                                  source_file_map_t source_files);

    // Closes the previous record and starts the next one.
    void add_symbol(const symbol_record_t& symbol, symbol_offset_t opcode_offset);
    // A region of the last record.
    void add_region(symbol_pos_t size, instruction_family_t family);
    // An opcode of the last region; gaps join no range.
    void add_opcode(const opcode_properties_t& properties, std::span<const std::uint8_t> bytes);
    // The last record's prologue and epilogue.
    void finish_record();

    // Line extents, address order, slots: the finished map.
    std::unique_ptr<function_record_map_t> build();

private:
    // Moves the ranges gathered for the last region into it, sized exactly.
    void flush_region();

    image_instance_uid_t uid_;
    image_metadata_location_t location_;
    image_metadata_header_t header_;
    inline_name_table_t inlined_subroutines_;
    source_file_map_t source_files_;
    std::vector<function_record_t> symbols_;
    std::vector<region_t> regions_;
    function_header_footer_t classifier_;
    // The last region's ranges as they grow, reused for every region: a
    // region's lists are allocated once, at their final size.
    std::vector<frame_location_row_t> frame_location_scratch_;
    std::vector<source_line_range_t> source_line_scratch_;
    std::vector<inlined_subroutine_range_t> inlined_subroutine_scratch_;
    // The scratch lists belong to the last region and are not moved yet.
    bool region_open_ = false;
    std::uint64_t max_file_offset_end_ = 0;
    std::uint64_t min_address_ = ~std::uint64_t{0};
    std::uint64_t max_address_end_ = ~std::uint64_t{0};
    // The records so far have strictly ascending addresses.
    bool sorted_ = true;
};

} // namespace vantor::analysis::images
