/*
 * Writes an image's metadata as two files: raw symbol bytes go to the opcodes file, and records
 * describing them to the functions file. The constructor writes the header; then each write_symbol
 * is followed by its add_region calls, each of those by its add_opcode calls, and finish ends the
 * sequence. Running counters assert that regions fill their symbol and opcodes their region,
 * because the reader relies on those sums to know which record comes next. Each functions record
 * is encoded into one shared scratch buffer and emitted before the next is started.
 */
#include "analysis/images/image_metadata_writer.hpp"

#include <string>

#include "core/assertion_failure.hpp"
#include "core/extended_length_path.hpp"
#include "core/logging/logging.hpp"
#include "core/to_underlying_type.hpp"
#include "db/codec/codec.hpp"

namespace vantor::analysis::images {
namespace {

using db::codec::write_bytes_with_length;
using db::codec::write_packed_int;
using db::codec::write_raw_byte;
using out_t = std::span<std::uint8_t>;

// The largest encodings, by field kind.
constexpr std::size_t p64_bound = 10;
constexpr std::size_t p32_bound = 5;
constexpr std::size_t byte_bound = 1;
// 16 bytes: the type, a register number and an offset, which is the register_offset case; the
// other types need less.
constexpr std::size_t frame_location_bound = byte_bound + p32_bound + p64_bound;
constexpr std::size_t region_record_bound = p64_bound + byte_bound;
constexpr std::size_t gap_record_bound = byte_bound + p64_bound;
// Comes to 1 + 10 + 2 * 15 + 10 + 3 * 16 = 99 bytes. A field added to the instruction record has
// to be added here too, since add_opcode reserves just this much.
constexpr std::size_t instruction_record_bound =
    byte_bound + p64_bound + 2 * (p64_bound + p32_bound) + p64_bound + 3 * frame_location_bound;

// These values are stored in the file and must agree with the cases in read_opcode_record.
enum class opcode_tag_t : std::uint8_t {
    instruction = 0,
    gap = 1,
};

out_t write_p64(out_t out, std::uint64_t value)
{
    return write_packed_int(out, value);
}

out_t write_text(out_t out, const std::string& text)
{
    return write_bytes_with_length(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

out_t write_source_line(out_t out, const source_line_t& line)
{
    out = write_p64(out, to_underlying_type(line.source_file_uid));
    return write_packed_int(out, line.line_no);
}

// Stores only the fields the type uses, so read_frame_location can tell from the type byte what
// follows.
out_t write_frame_location(out_t out, const frame_location_t& location)
{
    using type_t = frame_location_t::type_t;
    out = write_raw_byte(out, to_underlying_type(location.type));
    switch (location.type) {
    case type_t::unknown:
    case type_t::same_value:
        return out;
    case type_t::frame_record_slot:
    case type_t::cfa_offset:
        return write_packed_int(out, location.offset);
    case type_t::register_offset:
        out = write_packed_int(out, location.register_number);
        return write_packed_int(out, location.offset);
    }
    // Reached only for a value outside the enumerators. The record is still in the scratch buffer
    // then, so no part of it has gone to the file.
    VANTOR_FAIL("Unexpected frame_location_t::type_t");
}

// Two length prefixes of up to 10 bytes each, plus the characters of both names.
std::size_t names_bound(const symbol_names_t& names)
{
    return 2 * p64_bound + names.name.size() + names.unmangled_name.size();
}

std::size_t symbol_record_bound(const symbol_record_t& symbol)
{
    // file_offset, address, size, stack_frame_size, alias count, opcode_offset,
    // the presence byte and the source line: 96 plus the names.
    std::size_t bound = 6 * p64_bound + names_bound(symbol.names) + byte_bound;
    for (const auto& alias : symbol.aliases) {
        bound += names_bound(alias);
    }
    if (symbol.source_line_mapping) {
        bound += p64_bound + p32_bound;
    }
    return bound;
}

} // namespace

file_opcode_writer_t::file_opcode_writer_t(const std::filesystem::path& path)
    : sink_(std::filesystem::absolute(to_extended_length_path(path)))
{
    const std::int64_t pos = sink_.tell();
    VANTOR_ASSERT(pos >= 0);
    sink_.write(opcodes_file_header, sizeof(opcodes_file_header));
    write_at_ = static_cast<symbol_offset_t>(pos);
    // Offsets handed out by append are counted from the start of the file, which holds only if the
    // sink starts at position 0.
    VANTOR_ASSERT(write_at_ == symbol_offset_t(0));
    // The first symbol therefore lands directly behind the header, the lowest offset symbol_bytes
    // accepts.
    write_at_ += sizeof(opcodes_file_header);
}

// Returns where the bytes begin, not where they end. Empty input writes nothing and returns the
// current position, so the next symbol gets the same offset.
symbol_offset_t file_opcode_writer_t::append(std::span<const std::uint8_t> bytes)
{
    const symbol_offset_t at = write_at_;
    if (!bytes.empty()) {
        sink_.write(bytes.data(), bytes.size());
    }
    write_at_ += bytes.size();
    return at;
}

image_metadata_writer_t::image_metadata_writer_t(const std::filesystem::path& functions_path,
                                                 const std::filesystem::path& opcodes_path,
                                                 const image_metadata_header_t& header)
    : opcodes_(opcodes_path), functions_(std::filesystem::absolute(to_extended_length_path(functions_path)))
{
    const auto build_id = header.build_id.bytes();
    // The terms follow the order of the writes below: 82 bytes for numbers, length prefixes and
    // flags, plus the two strings and the build id. The order of the writes is the one
    // image_metadata_reader_t::open reads.
    auto out = scratch(p32_bound + p32_bound + 2 * p64_bound + 2 * p64_bound + header.target_features.size() +
                       header.target_triple.size() + 2 * p64_bound + p64_bound + build_id.size() + 2 * byte_bound);
    out = write_packed_int(out, functions_file_version);
    out = write_packed_int(out, static_cast<std::int32_t>(to_underlying_type(header.architecture)));
    out = write_p64(out, header.image_hash);
    out = write_p64(out, header.debug_file_hash);
    out = write_text(out, header.target_features);
    out = write_text(out, header.target_triple);
    out = write_p64(out, header.image_offset);
    out = write_p64(out, header.image_size);
    out = write_bytes_with_length(out, build_id.data(), build_id.size());
    out = write_raw_byte(out, header.absolute_addresses ? 1 : 0);
    out = write_raw_byte(out, header.dwarf_processed ? 1 : 0);
    emit(out);
}

image_metadata_writer_t::~image_metadata_writer_t()
{
    // opcodes.bin first, as it was opened first; functions.bin follows with
    // the members. Failures here can only be logged: finish() reports them.
    try {
        opcodes_.close();
    } catch (const std::exception& failure) {
        VANTOR_LOG(debug) << "Closing opcodes.bin failed: " << failure.what();
    }
}

// The buffer only grows, and growing may move it, so a span from an earlier call must not be used
// after a new one. The span starts at the front of the buffer, which emit relies on.
std::span<std::uint8_t> image_metadata_writer_t::scratch(std::size_t bound)
{
    if (scratch_.size() < bound) {
        scratch_.resize(bound);
    }
    return std::span<std::uint8_t>(scratch_.data(), bound);
}

// Takes the tail the encoders left over, not the data: if 7 of 11 reserved bytes were filled,
// unused starts 7 bytes in and those 7 are written.
void image_metadata_writer_t::emit(std::span<std::uint8_t> unused)
{
    functions_.write(scratch_.data(), static_cast<std::size_t>(unused.data() - scratch_.data()));
}

void image_metadata_writer_t::write_symbol(const symbol_record_t& symbol, std::span<const std::uint8_t> bytes)
{
    // The previous symbol has to be covered completely by its regions before a new one may start.
    VANTOR_ASSERT(cumulative_region_end_pos_in_symbol == current_symbol_size);
    // Closing the last region may still write a gap record, which must come before this symbol's
    // record in the file.
    end_region();
    current_symbol_size = 0;
    cumulative_region_end_pos_in_symbol = 0;
    VANTOR_ASSERT_MSG(bytes.size() == symbol.size, "bytes.size() == to_underlying_type(symbol.size)");

    // The bytes go out first because the record below stores the offset they were given.
    const symbol_offset_t opcode_offset = opcodes_.append(bytes);

    auto out = scratch(symbol_record_bound(symbol));
    out = write_p64(out, symbol.file_offset);
    out = write_p64(out, symbol.address);
    out = write_p64(out, symbol.size);
    out = write_p64(out, symbol.stack_frame_size);
    out = write_text(out, symbol.names.name);
    out = write_text(out, symbol.names.unmangled_name);
    out = write_p64(out, symbol.aliases.size());
    for (const auto& alias : symbol.aliases) {
        out = write_text(out, alias.name);
        out = write_text(out, alias.unmangled_name);
    }
    // The presence byte tells read_symbol_record whether a source line follows.
    out = write_raw_byte(out, symbol.source_line_mapping ? 1 : 0);
    if (symbol.source_line_mapping) {
        out = write_source_line(out, *symbol.source_line_mapping);
    }
    out = write_p64(out, opcode_offset);
    emit(out);

    // Set only now, after the record is out, and from here on it is the limit for the add_region
    // calls that follow.
    current_symbol_size = symbol.size;
}

void image_metadata_writer_t::add_region(instruction_family_t family, symbol_pos_t size)
{
    end_region();
    // size is compared first, so the subtraction cannot go below zero. In a symbol of 100 bytes
    // with 60 covered, a region of 40 fits, while 41 fails because 60 is more than 59.
    VANTOR_ASSERT_MSG(size <= current_symbol_size && cumulative_region_end_pos_in_symbol <= current_symbol_size - size,
                      "(cumulative_region_end_pos_in_symbol + size) <= current_symbol_size");
    // A region of size zero leaves no record, as it adds nothing to the sum the reader follows.
    if (size > 0) {
        auto out = scratch(region_record_bound);
        out = write_p64(out, size);
        out = write_raw_byte(out, to_underlying_type(family));
        emit(out);
    }
    current_region_size = size;
    cumulative_region_end_pos_in_symbol += size;
    // These two families may be left without any opcodes; end_region then describes the whole
    // region as one gap.
    current_region_can_be_empty = family == instruction_family_t::other || family == instruction_family_t::data;
    // A data region is closed at once, so its gap is written here and an opcode of non-zero size
    // added afterwards fails the size assertion.
    if (family == instruction_family_t::data) {
        end_region();
    }
}

void image_metadata_writer_t::add_opcode(const opcode_properties_t& properties)
{
    // Positions count from the start of the region and must leave no holes: after opcodes of 4 and
    // 2 bytes the next pos has to be 6. Bytes without a valid instruction are passed in as invalid
    // opcodes and become gaps.
    VANTOR_ASSERT(cumulative_opcode_end_pos_in_region == properties.pos);
    VANTOR_ASSERT_MSG(properties.size <= current_region_size &&
                          cumulative_opcode_end_pos_in_region <= current_region_size - properties.size,
                      "(cumulative_opcode_end_pos_in_region + properties.size) <= current_region_size");
    if (properties.size > 0) {
        if (properties.valid) {
            auto out = scratch(instruction_record_bound);
            out = write_raw_byte(out, to_underlying_type(opcode_tag_t::instruction));
            out = write_p64(out, properties.size);
            out = write_source_line(out, properties.outer_source_line);
            out = write_source_line(out, properties.inner_source_line);
            out = write_p64(out, to_underlying_type(properties.inlined_subroutine_uid));
            out = write_frame_location(out, properties.cfa);
            out = write_frame_location(out, properties.frame_pointer);
            out = write_frame_location(out, properties.return_address);
            emit(out);
        } else {
            write_gap(properties.size);
        }
    }
    cumulative_opcode_end_pos_in_region += properties.size;
}

void image_metadata_writer_t::write_gap(instruction_size_t size)
{
    auto out = scratch(gap_record_bound);
    out = write_raw_byte(out, to_underlying_type(opcode_tag_t::gap));
    out = write_p64(out, size);
    emit(out);
}

// Does nothing but reset the counters when no region is open, so write_symbol, add_region and
// finish can call it unconditionally.
void image_metadata_writer_t::end_region()
{
    // A region is covered either fully or, if its family allows, not at all. A data region of 32
    // bytes without opcodes becomes one gap of 32, but 28 covered bytes out of 32 fail for every
    // family.
    VANTOR_ASSERT((cumulative_opcode_end_pos_in_region == current_region_size) ||
                  (current_region_can_be_empty && (cumulative_opcode_end_pos_in_region == symbol_pos_t{0})));
    if (cumulative_opcode_end_pos_in_region < current_region_size) {
        write_gap(current_region_size - cumulative_opcode_end_pos_in_region);
    }
    current_region_size = 0;
    cumulative_opcode_end_pos_in_region = 0;
    current_region_can_be_empty = false;
}

// Has to be called after the last opcode: it checks that the last symbol is fully covered and
// writes a pending gap while functions_ is still open. Errors from closing either file reach the
// caller here.
void image_metadata_writer_t::finish()
{
    VANTOR_ASSERT(cumulative_region_end_pos_in_symbol == current_symbol_size);
    end_region();
    current_symbol_size = 0;
    cumulative_region_end_pos_in_symbol = 0;
    opcodes_.close();
    functions_.close();
}

std::shared_ptr<image_metadata_writer_t> make_image_metadata_writer(const std::filesystem::path& functions_path,
                                                                    const std::filesystem::path& opcodes_path,
                                                                    const image_metadata_header_t& header)
{
    return std::make_shared<image_metadata_writer_t>(functions_path, opcodes_path, header);
}

} // namespace vantor::analysis::images
