/*
 * Turns an image's metadata directory into a finished function_record_map_t. load reads the
 * warnings, header, inline names and source files, then lets the record stream drive a visitor
 * that forwards each symbol, region and opcode to the builder. The builder works on the last
 * symbol and last region it was given, so a symbol must come before its regions and a region
 * before its opcodes. Ranges grow in scratch lists until the next region, the next symbol or build
 * flushes them. add_symbol finishes only the record before it, so load finishes the last one
 * itself before calling build.
 */
#include <algorithm>
#include <sstream>
#include <utility>

#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"
#include "analysis/images/function_record_map.hpp"
#include "analysis/images/image_metadata_directory.hpp"
#include "analysis/images/image_metadata_reader.hpp"
#include "analysis/images/image_metadata_writer.hpp"
#include "core/assertion_failure.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/mapped_file.hpp"
#include "core/warning_tracker.hpp"
#include "function_record_map_builder.hpp"

namespace vantor::analysis::images {
namespace {

// Stands for "no record yet" in the builder's address bounds. The upper bound needs it most: it
// starts at all ones, and a plain std::max against that would never change.
constexpr std::uint64_t no_address = ~std::uint64_t{0};

// Appends a stretch to a range list, growing the last range instead when it
// ends where the stretch starts and carries the same value.
template <typename range_t, typename same_t>
void append_range(std::vector<range_t>& ranges, range_t range, same_t same_value)
{
    // Opcodes must arrive in ascending position. With a last range of 0+4, a stretch 4+4 of equal
    // value makes it 0+8, while 4+4 of another value, or 8+4 after a gap, starts a new range. A
    // stretch that begins inside the last range trips the assertion.
    if (!ranges.empty()) {
        range_t& last = ranges.back();
        const std::uint64_t last_end = last.pos + last.size;
        if (last_end == range.pos && same_value(last, range)) {
            last.size += range.size;
            return;
        }
        VANTOR_ASSERT(last_end <= range.pos);
    }
    ranges.push_back(std::move(range));
}

} // namespace

function_record_map_builder_t::function_record_map_builder_t(image_instance_uid_t uid,
                                                             image_metadata_location_t location,
                                                             image_metadata_header_t header,
                                                             inline_name_table_t inlined_subroutines,
                                                             source_file_map_t source_files)
    : uid_(uid), location_(std::move(location)), header_(std::move(header)),
      inlined_subroutines_(std::move(inlined_subroutines)), source_files_(std::move(source_files))
{}

void function_record_map_builder_t::flush_region()
{
    // The flag makes a repeated flush harmless. When add_symbol has flushed and the new symbol's
    // add_region flushes again, running the copy would overwrite the previous region's lists with
    // the emptied scratch lists.
    if (!region_open_) {
        return;
    }
    region_open_ = false;
    region_t& region = regions_.back();
    region.frame_location_ranges.assign(frame_location_scratch_.begin(), frame_location_scratch_.end());
    region.source_line_ranges.assign(source_line_scratch_.begin(), source_line_scratch_.end());
    region.inlined_subroutine_ranges.assign(inlined_subroutine_scratch_.begin(), inlined_subroutine_scratch_.end());
    frame_location_scratch_.clear();
    source_line_scratch_.clear();
    inlined_subroutine_scratch_.clear();
}

void function_record_map_builder_t::add_symbol(const symbol_record_t& symbol, symbol_offset_t opcode_offset)
{
    flush_region();
    // finish_record and the order check both read symbols_.back() as the previous record, so they
    // must run before the new one is appended. Equal addresses also clear sorted_.
    if (!symbols_.empty()) {
        finish_record();
        sorted_ = sorted_ && symbols_.back().address < symbol.address;
    }
    function_record_t& record = symbols_.emplace_back();
    // Numbers follow stream order from 1. build may reorder the records later, so a uid is not a
    // position in the finished list.
    record.uid = static_cast<symbol_uid_t>(symbols_.size());
    record.file_offset = symbol.file_offset;
    record.address = symbol.address;
    record.size = symbol.size;
    record.stack_frame_size = symbol.stack_frame_size;
    record.names = symbol.names;
    record.aliases = symbol.aliases;
    record.source_line_mapping = symbol.source_line_mapping;
    record.opcode_offset = opcode_offset;
    // Index of the region that add_region will append next. A record that gets no regions keeps
    // this index with a region_count of 0, so check the count before using it.
    record.first_region = regions_.size();

    max_file_offset_end_ = std::max(max_file_offset_end_, symbol.file_offset + symbol.size);
    min_address_ = min_address_ == no_address ? symbol.address : std::min(min_address_, symbol.address);
    const std::uint64_t end = symbol.address + symbol.size;
    max_address_end_ = max_address_end_ == no_address ? end : std::max(max_address_end_, end);
}

void function_record_map_builder_t::add_region(symbol_pos_t size, instruction_family_t family)
{
    VANTOR_ASSERT(!symbols_.empty());
    flush_region();
    function_record_t& record = symbols_.back();
    symbol_pos_t start = 0;
    std::uint64_t first_slot = 0;
    // Regions lie back to back within their record: sizes 8 and 12 give starts 0 and 8. first_slot
    // counts from the record's own beginning in the same way; build adds the record's place among
    // all slots.
    if (record.region_count != 0) {
        const region_t& previous = regions_.back();
        start = previous.start + previous.size;
        first_slot = previous.first_slot + previous.slot_count();
    }
    region_t& region = regions_.emplace_back();
    region.start = start;
    region.size = size;
    region.family = family;
    region.first_slot = first_slot;
    region_open_ = true;
    ++record.region_count;
    // Testing start first keeps record.size - start from wrapping. For a record of 16 bytes, a
    // region at 12 may hold at most 4.
    if (start > record.size || size > record.size - start) {
        std::ostringstream message;
        message << "add_region_mapping failed due to bounds issue: " << start << "+" << size << "<" << record.size
                << " for " << record.names;
        VANTOR_FAIL(message.str());
    }
}

void function_record_map_builder_t::add_opcode(const opcode_properties_t& properties,
                                               std::span<const std::uint8_t> bytes)
{
    VANTOR_ASSERT(!regions_.empty());
    // Skipped before anything is counted, so an invalid opcode adds nothing to instruction_count
    // or the classifier, and the hole it leaves splits the ranges around it.
    if (!properties.valid) {
        return;
    }
    region_t& region = regions_.back();
    ++region.instruction_count;
    switch (region.family) {
    case instruction_family_t::a32:
    case instruction_family_t::a64:
        VANTOR_ASSERT_MSG(properties.size == 4, "properties.size == instruction_size_t(4)");
        break;
    case instruction_family_t::thumb:
        VANTOR_ASSERT_MSG(properties.size == 2 || properties.size == 4,
                          "(properties.size == instruction_size_t(2)) || (properties.size == instruction_size_t(4))");
        break;
    default:
        break;
    }
    append_range(frame_location_scratch_,
                 frame_location_row_t{properties.cfa, properties.frame_pointer, properties.return_address,
                                      properties.pos, properties.size},
                 [](const frame_location_row_t& a, const frame_location_row_t& b) {
                     return a.cfa == b.cfa && a.frame_pointer == b.frame_pointer &&
                            a.return_address == b.return_address;
                 });
    append_range(source_line_scratch_,
                 source_line_range_t{properties.outer_source_line, properties.inner_source_line, properties.pos,
                                     properties.size},
                 [](const source_line_range_t& a, const source_line_range_t& b) {
                     return a.outer_source_line == b.outer_source_line && a.inner_source_line == b.inner_source_line;
                 });
    append_range(inlined_subroutine_scratch_,
                 inlined_subroutine_range_t{properties.inlined_subroutine_uid, properties.pos, properties.size},
                 [](const inlined_subroutine_range_t& a, const inlined_subroutine_range_t& b) {
                     return a.inlined_subroutine_uid == b.inlined_subroutine_uid;
                 });
    // Opcode positions are relative to their region, while the classifier gets them relative to
    // the whole record.
    classifier_.add_opcode(region.family, region.start + properties.pos, bytes);
}

void function_record_map_builder_t::finish_record()
{
    // The classifier gathers opcodes for one record at a time. Without the reset, the next record
    // would be judged with this one's opcodes as well.
    function_record_t& record = symbols_.back();
    record.header_footer = classifier_.result(record.size, record.stack_frame_size != 0);
    classifier_.reset();
}

std::unique_ptr<function_record_map_t> function_record_map_builder_t::build()
{
    flush_region();
    for (auto& record : symbols_) {
        if (!record.source_line_mapping || record.source_line_mapping->source_file_uid == source_file_uid_t::none) {
            continue;
        }
        std::uint32_t lo = record.source_line_mapping->line_no;
        std::uint32_t hi = lo;
        for (std::uint64_t k = 0; k < record.region_count; ++k) {
            for (const auto& range : regions_[record.first_region + k].source_line_ranges) {
                if (range.outer_source_line.source_file_uid != source_file_uid_t::none) {
                    lo = std::min(lo, range.outer_source_line.line_no);
                    hi = std::max(hi, range.outer_source_line.line_no);
                }
            }
        }
        record.min_line_no = lo;
        record.max_line_no = hi;
    }
    // Only the records move. Each finds its regions through first_region, so regions_ must stay in
    // stream order. The stable sort keeps records with equal addresses in stream order.
    if (!sorted_) {
        std::stable_sort(symbols_.begin(), symbols_.end(),
                         [](const function_record_t& a, const function_record_t& b) { return a.address < b.address; });
    }
    // Slots are numbered in final address order, hence after the sort. The last region's
    // first_slot plus its slot_count is the record's total: regions of 3 and 2 slots give 0 + 3,
    // then 3 + 2 = 5, so the next record starts 5 further on. The final value is the total for the
    // map.
    std::uint64_t slot = 0;
    for (auto& record : symbols_) {
        record.first_slot = slot;
        if (record.region_count != 0) {
            const region_t& last = regions_[record.first_region + record.region_count - 1];
            slot += last.first_slot + last.slot_count();
        }
    }
    return std::make_unique<function_record_map_t>(uid_, std::move(location_), std::move(header_), std::move(symbols_),
                                                   std::move(regions_), std::move(inlined_subroutines_),
                                                   std::move(source_files_), max_file_offset_end_, slot, min_address_,
                                                   max_address_end_);
}

std::unique_ptr<function_record_map_t> function_record_map_t::load(image_instance_uid_t uid,
                                                                   image_metadata_location_t location,
                                                                   const cancellation_predicate_t& cancellation,
                                                                   warning_tracker_t& warnings)
{
    warnings.merge(db::read::read_warnings_metadata(location.metadata_dir));

    const mapped_file_t records_file_mmap(location.metadata_dir / functions_file_name);
    const file_opcode_reader_t opcodes_file_reader =
        file_opcode_reader_t::open(location.metadata_dir / opcodes_file_name);
    // An empty functions.bin maps to nothing and is read as no bytes.
    VANTOR_ASSERT(records_file_mmap.is_open() || records_file_mmap.empty());
    VANTOR_ASSERT(opcodes_file_reader.is_open());
    records_file_mmap.prefetch();

    byte_span_t records = records_file_mmap.span();
    image_metadata_header_t header = image_metadata_reader_t::open(records);
    inline_name_table_t inlined_subroutines = read_inlines_xml(location.metadata_dir / inlines_file_name);
    source_file_map_t source_files = read_sources_xml(location.metadata_dir / sources_file_name);

    // location is moved from here, so every path built from its metadata_dir has to be used above.
    function_record_map_builder_t builder(uid, std::move(location), std::move(header), std::move(inlined_subroutines),
                                          std::move(source_files));
    struct visitor_t {
        function_record_map_builder_t& builder;
        void symbol(const symbol_record_t& symbol, symbol_offset_t opcode_offset, byte_span_t)
        {
            builder.add_symbol(symbol, opcode_offset);
        }
        void region(const region_record_t& region, byte_span_t) { builder.add_region(region.size, region.family); }
        void opcode(const opcode_properties_t& properties, byte_span_t bytes) { builder.add_opcode(properties, bytes); }
    } visitor{builder};

    image_metadata_record_stream_t stream(records, opcodes_file_reader);
    bool any = false;
    while (!stream.at_end()) {
        stream.read_symbol_group(visitor);
        any = true;
        // Checked once per symbol group, after it has been read. A null result means cancellation,
        // and add_metadata_images relies on that.
        if (cancellation.is_cancelled()) {
            return nullptr;
        }
    }
    // finish_record reads the last record, so it must not run when the stream held no symbols.
    if (any) {
        builder.finish_record();
    }
    return builder.build();
}

} // namespace vantor::analysis::images
