/*
 * Decodes the functions file from a byte span and hands out symbol bytes from the mapped opcodes
 * file. image_metadata_reader_t::open comes first: it checks the version and moves the caller's
 * span on to the first record. The record readers then each return the span that is left, which
 * the caller passes to the next call. Symbol and region records carry no kind marker, so the
 * caller must follow the writer's nesting, in which region sizes add up to the symbol size and
 * opcode sizes to the region size. Field order has to match the writer exactly.
 */
#include "analysis/images/image_metadata_reader.hpp"

#include <algorithm>
#include <cstring>
#include <ios>
#include <optional>
#include <string>

#include "analysis/images/image_metadata_writer.hpp"
#include "core/binary_file_sink.hpp"
#include "core/codec/packed_int.hpp"
#include "core/codec_error.hpp"

namespace vantor::analysis::images {
namespace {

using codec::consume_packed_int;

std::uint64_t read_p64(byte_span_t& in)
{
    return consume_packed_int<std::uint64_t>(in);
}

std::uint8_t read_byte(byte_span_t& in)
{
    // A file that ends just before a single byte is cut like one that ends
    // inside a packed integer.
    if (in.empty()) {
        VANTOR_FAIL("failed to unpack value; chunk too short");
    }
    const std::uint8_t byte = in[0];
    in = in.subspan(1);
    return byte;
}

// Header strings are lenient: a length beyond the bytes left takes what is
// left, and the fields after it then find nothing.
void read_header_text(byte_span_t& in, std::string& text)
{
    const std::uint64_t length = read_p64(in);
    // The minimum is taken in 64 bits, so a huge length is cut to the bytes present before it is
    // narrowed to size_t.
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(length, in.size()));
    text.assign(reinterpret_cast<const char*>(in.data()), taken);
    in = in.subspan(taken);
}

// Strict, unlike read_header_text: a length of 20 with 5 bytes left fails here, where the header
// version would take the 5 bytes.
void read_text(byte_span_t& in, std::string& text)
{
    const std::uint64_t length = read_p64(in);
    if (length > in.size()) {
        VANTOR_FAIL("failed to unpack value; chunk too short");
    }
    text.assign(reinterpret_cast<const char*>(in.data()), static_cast<std::size_t>(length));
    in = in.subspan(static_cast<std::size_t>(length));
}

source_line_t read_source_line(byte_span_t& in)
{
    source_line_t line;
    line.source_file_uid = static_cast<source_file_uid_t>(read_p64(in));
    line.line_no = consume_packed_int<std::uint32_t>(in);
    return line;
}

frame_location_t read_frame_location(byte_span_t& in)
{
    using type_t = frame_location_t::type_t;
    const std::uint8_t type = read_byte(in);
    // The range is checked while the value is still a plain byte, so that no value above the
    // maximum is turned into the enum.
    if (type > max_frame_location_type) {
        VANTOR_FAIL("Unexpected frame_location_t::type_t");
    }
    frame_location_t location;
    location.type = static_cast<type_t>(type);
    // The type decides which fields follow in the file; those not stored keep their defaults. Each
    // case must read what write_frame_location writes, or every later field is read from the wrong
    // place.
    switch (location.type) {
    case type_t::unknown:
    case type_t::same_value:
        break;
    case type_t::frame_record_slot:
    case type_t::cfa_offset:
        location.offset = consume_packed_int<std::int64_t>(in);
        break;
    case type_t::register_offset:
        location.register_number = consume_packed_int<std::uint32_t>(in);
        location.offset = consume_packed_int<std::int64_t>(in);
        break;
    }
    return location;
}

} // namespace

image_metadata_header_t image_metadata_reader_t::open(byte_span_t& bytes)
{
    // Works on a copy and stores it back only at the end, so the caller's span does not move when
    // the header is refused.
    byte_span_t in = bytes;
    if (consume_packed_int<std::uint32_t>(in) != functions_file_version) {
        throw codec_exception_t(codec_error_t::invalid_version_number, "image_metadata_reader_t cannot open this file");
    }
    image_metadata_header_t header;
    header.architecture = static_cast<basic_architecture_t>(consume_packed_int<std::int32_t>(in));
    header.image_hash = read_p64(in);
    header.debug_file_hash = read_p64(in);
    read_header_text(in, header.target_features);
    read_header_text(in, header.target_triple);
    header.image_offset = read_p64(in);
    header.image_size = read_p64(in);
    const std::uint64_t build_id_size = read_p64(in);
    // Tested against the limit of build_id_t first and the bytes present second, both before the
    // payload is sliced.
    VANTOR_ASSERT_MSG(build_id_size <= build_id_t::max_payload_size, "data.size() <= max_payload_size");
    if (build_id_size > in.size()) {
        VANTOR_FAIL("failed to unpack value; chunk too short");
    }
    header.build_id = build_id_t(in.first(static_cast<std::size_t>(build_id_size)));
    in = in.subspan(static_cast<std::size_t>(build_id_size));
    header.absolute_addresses = read_byte(in) != 0;
    header.dwarf_processed = read_byte(in) != 0;
    bytes = in;
    return header;
}

// Every way of failing here, whether the mapping throws, the file is too short or the header
// differs, ends in the same invalid_db_metadata_file error with the path.
file_opcode_reader_t file_opcode_reader_t::open(const std::filesystem::path& path)
{
    const auto fail = [&path] {
        throw codec_exception_t(codec_error_t::invalid_db_metadata_file, quoted_path_text(path.string()));
    };
    std::optional<mapped_file_t> mapping;
    try {
        mapping.emplace(path);
    } catch (const std::ios_base::failure&) {
        fail();
    }
    // A mapping that is not open becomes an empty span, which the size test below then refuses.
    const byte_span_t bytes = mapping->is_open() ? mapping->span() : byte_span_t();
    // The size test must come first, as it keeps memcmp inside the mapped bytes.
    if (bytes.size() < sizeof(opcodes_file_header) ||
        std::memcmp(bytes.data(), opcodes_file_header, sizeof(opcodes_file_header)) != 0) {
        fail();
    }
    return file_opcode_reader_t(std::move(*mapping));
}

// The returned span points into the mapping and is not a copy, so it must not outlive that
// mapping.
byte_span_t file_opcode_reader_t::symbol_bytes(symbol_offset_t file_offset, std::uint64_t size) const
{
    const byte_span_t bytes = mmap_.span();
    // Written with a subtraction because file_offset + size could wrap around. In a file of 100
    // bytes, offset 90 with size 10 passes and size 11 fails.
    VANTOR_ASSERT_MSG(file_offset <= bytes.size() && size <= bytes.size() - file_offset,
                      "(file_offset + size) <= mmap.size()");
    // The writer puts symbol bytes after the file header, so a smaller offset cannot belong to a
    // symbol.
    VANTOR_ASSERT_MSG(file_offset >= sizeof(opcodes_file_header),
                      "file_offset >= file_opcode_reader_writer_header.size()");
    return bytes.subspan(static_cast<std::size_t>(file_offset), static_cast<std::size_t>(size));
}

// opcode_offset receives the position that file_opcode_reader_t::symbol_bytes expects, while
// symbol.file_offset is a separate stored field. A failure part way leaves symbol partly filled,
// but the caller's span is unchanged because in is passed by value.
byte_span_t read_symbol_record(byte_span_t in, symbol_record_t& symbol, symbol_offset_t& opcode_offset)
{
    symbol.file_offset = read_p64(in);
    symbol.address = read_p64(in);
    symbol.size = read_p64(in);
    symbol.stack_frame_size = read_p64(in);
    read_text(in, symbol.names.name);
    read_text(in, symbol.names.unmangled_name);
    const std::uint64_t alias_count = read_p64(in);
    // Each alias takes at least its two length bytes: never trust the count
    // beyond the bytes present.
    if (alias_count > in.size() / 2) {
        VANTOR_FAIL("failed to unpack value; chunk too short");
    }
    symbol.aliases.resize(static_cast<std::size_t>(alias_count));
    for (auto& alias : symbol.aliases) {
        read_text(in, alias.name);
        read_text(in, alias.unmangled_name);
    }
    if (read_byte(in) != 0) {
        symbol.source_line_mapping = read_source_line(in);
    } else {
        // Needed when one symbol_record_t is reused: the previous symbol's source line would
        // otherwise remain.
        symbol.source_line_mapping.reset();
    }
    opcode_offset = read_p64(in);
    return in;
}

byte_span_t read_region_record(byte_span_t in, region_record_t& region)
{
    region.size = read_p64(in);
    region.family = static_cast<instruction_family_t>(read_byte(in));
    return in;
}

// Tag 0 is an instruction with all its properties, tag 1 a gap that has only a size. The position
// is not stored; it follows from adding up the sizes read so far in the region.
byte_span_t read_opcode_record(byte_span_t in, opcode_properties_t& opcode)
{
    const std::uint8_t tag = read_byte(in);
    // Clears what an earlier record left behind, so that a gap does not show the properties of the
    // instruction before it.
    opcode = opcode_properties_t{};
    switch (tag) {
    case 0:
        opcode.size = read_p64(in);
        opcode.outer_source_line = read_source_line(in);
        opcode.inner_source_line = read_source_line(in);
        opcode.inlined_subroutine_uid = static_cast<inlined_subroutine_uid_t>(read_p64(in));
        opcode.cfa = read_frame_location(in);
        opcode.frame_pointer = read_frame_location(in);
        opcode.return_address = read_frame_location(in);
        opcode.valid = true;
        return in;
    case 1:
        opcode.size = read_p64(in);
        return in;
    default:
        VANTOR_FAIL("Invalid index for tag list");
    }
}

} // namespace vantor::analysis::images
