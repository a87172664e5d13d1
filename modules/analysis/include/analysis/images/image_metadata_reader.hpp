#pragma once

// Reading an entry's two binary files back, in place from their mappings.
// The record stream hands on one symbol group at a time, so its user can stop
// between groups (cancellation) and builds its own structures from the items.

#include <cstdint>
#include <filesystem>

#include "analysis/images/image_metadata.hpp"
#include "core/assertion_failure.hpp"
#include "core/mapped_file.hpp"
#include "core/span_utils.hpp"

namespace vantor::analysis::images {

class image_metadata_reader_t {
public:
    // Reads the version and the header from the front of `bytes` and leaves
    // `bytes` at the first symbol record. Another version raises
    // codec_exception_t 26 "image_metadata_reader_t cannot open this file".
    static image_metadata_header_t open(byte_span_t& bytes);
};

// opcodes.bin, mapped.
class file_opcode_reader_t {
public:
    // An unmapped, empty, short or foreign file raises codec_exception_t 9
    // with the file's path.
    static file_opcode_reader_t open(const std::filesystem::path& path);

    [[nodiscard]] bool is_open() const noexcept { return mmap_.is_open(); }
    // The `size` bytes of one symbol, which must lie inside the file after
    // its header.
    [[nodiscard]] byte_span_t symbol_bytes(symbol_offset_t file_offset, std::uint64_t size) const;

private:
    explicit file_opcode_reader_t(mapped_file_t mmap) : mmap_(std::move(mmap)) {}

    mapped_file_t mmap_;
};

struct region_record_t {
    symbol_pos_t size = 0;
    // As stored; values above 4 are passed on for the user to reject.
    instruction_family_t family = instruction_family_t::other;
};

// Single records, each read from the front of `in`; they return the rest.
// A record cut short fails "failed to unpack value; chunk too short".
byte_span_t read_symbol_record(byte_span_t in, symbol_record_t& symbol, symbol_offset_t& opcode_offset);
byte_span_t read_region_record(byte_span_t in, region_record_t& region);
// Everything but `pos`; a gap reads back with zero properties.
byte_span_t read_opcode_record(byte_span_t in, opcode_properties_t& opcode);

// The symbol groups that follow the header. A visitor has
//   symbol(const symbol_record_t&, symbol_offset_t opcode_offset, byte_span_t bytes)
//   region(const region_record_t&, byte_span_t bytes)
//   opcode(const opcode_properties_t&, byte_span_t bytes)
// and receives each symbol with its bytes, then its regions, each followed by
// its opcodes with the region's bytes from the opcode's position on (at most
// its size of them).
class image_metadata_record_stream_t {
public:
    image_metadata_record_stream_t(byte_span_t records, const file_opcode_reader_t& opcodes)
        : rest_(records), opcodes_(&opcodes)
    {}

    [[nodiscard]] bool at_end() const noexcept { return rest_.empty(); }

    template <class visitor_t>
    void read_symbol_group(visitor_t&& visitor);

private:
    byte_span_t rest_;
    const file_opcode_reader_t* opcodes_;
    symbol_record_t symbol_;
    region_record_t region_;
    opcode_properties_t opcode_;
};

template <class visitor_t>
void image_metadata_record_stream_t::read_symbol_group(visitor_t&& visitor)
{
    symbol_offset_t opcode_offset = 0;
    rest_ = read_symbol_record(rest_, symbol_, opcode_offset);
    const byte_span_t bytes = opcodes_->symbol_bytes(opcode_offset, symbol_.size);
    VANTOR_ASSERT_MSG(bytes.size() == symbol_.size, "opcode_span_size == opcode_span.size()");
    visitor.symbol(static_cast<const symbol_record_t&>(symbol_), opcode_offset, bytes);

    symbol_pos_t region_start = 0;
    while (region_start < symbol_.size) {
        rest_ = read_region_record(rest_, region_);
        VANTOR_ASSERT_MSG(region_.size <= symbol_.size - region_start,
                          "cumulative_region_end_pos_in_symbol <= symbol_size");
        const byte_span_t region_bytes = bytes.subspan(region_start, region_.size);
        region_start += region_.size;
        visitor.region(static_cast<const region_record_t&>(region_), region_bytes);

        symbol_pos_t pos = 0;
        while (pos != region_.size) {
            rest_ = read_opcode_record(rest_, opcode_);
            opcode_.pos = pos;
            VANTOR_ASSERT_MSG(opcode_.size <= region_.size - pos, "cumulative_opcode_end_pos_in_region <= region.size");
            visitor.opcode(static_cast<const opcode_properties_t&>(opcode_), region_bytes.subspan(pos, opcode_.size));
            pos += opcode_.size;
        }
    }
}

} // namespace vantor::analysis::images
