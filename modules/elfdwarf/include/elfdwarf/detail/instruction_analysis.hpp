#pragma once

// Cutting one function into regions of one instruction family and the
// regions into opcodes, each with its source lines, outermost inlined
// subroutine and frame locations. The decoder of `other` code and the DWARF
// queries stay behind small seams, so the cutting itself needs no LLVM.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "analysis/images/image_metadata.hpp"
#include "analysis/images/image_metadata_writer.hpp"
#include "core/span_utils.hpp"
#include "elfdwarf/detail/extraction_records.hpp"
#include "elfdwarf/detail/fdes.hpp"
#include "elfdwarf/detail/inline_subroutines.hpp"

namespace vantor::elfdwarf::detail {

using analysis::images::image_metadata_writer_t;
using analysis::images::opcode_properties_t;
using analysis::images::source_line_t;

// "Unknown symbol @ 0x%08llx", at most 63 characters.
std::string make_unknown_symbol_name(std::uint64_t address);

// Whether a Thumb stretch can be cut: halfwords whose second byte is below
// 0xE8 are 2-byte instructions, the others 4-byte ones, and the cut must end
// exactly at the end.
bool is_thumb_stretch_cuttable(byte_span_t bytes) noexcept;

// The last record from the cursor on that contains `offset`; the cursor
// moves past leading records that end at or before it.
const inline_record_t* find_inline_record(std::span<const inline_record_t> records, std::size_t& cursor,
                                          std::uint64_t offset);
const line_row_t* find_line_row(std::span<const line_row_t> rows, std::size_t& cursor, std::uint64_t address);

// One instruction of `other` code.
struct decode_result_t {
    enum class status_t : std::uint8_t {
        fail,
        soft_fail,
        success,
        unexpected,
    };
    status_t status = status_t::fail;
    std::uint64_t size = 0;
};

class instruction_decoder_t {
public:
    virtual ~instruction_decoder_t() = default;
    // Decodes the instruction at the front of `bytes`, found at `address`.
    virtual decode_result_t decode(byte_span_t bytes, std::uint64_t address) = 0;
};

// The per-instruction properties of one function, from its sorted inline
// records, the image's line rows and the frame rows of its covering record,
// each read through a forward cursor.
class opcode_property_source_t {
public:
    opcode_property_source_t(std::uint64_t function_address, std::optional<source_line_t> function_position,
                             std::span<const inline_record_t> inline_records, std::span<const line_row_t> line_rows,
                             std::size_t& line_cursor, std::span<const fde_row_t> frame_rows,
                             std::uint64_t frame_limit);

    // The properties of the opcode at `offset` from the function's start;
    // offsets must be asked in ascending order.
    void fill(std::uint64_t offset, opcode_properties_t& properties);

private:
    std::uint64_t function_address_;
    std::optional<source_line_t> function_position_;
    std::span<const inline_record_t> inline_records_;
    std::size_t inline_cursor_ = 0;
    std::span<const line_row_t> line_rows_;
    std::size_t& line_cursor_;
    fde_row_cursor_t frame_cursor_;
    std::uint64_t frame_limit_;
};

struct function_code_t {
    std::uint64_t address = 0;
    std::uint64_t size = 0; // the emitted size
    // The function's bytes: all `size` of them.
    byte_span_t bytes;
    bool thumb = false;
    // Bytes at the start that the decoder reported as a symbol-start prefix.
    std::uint64_t prefix = 0;
};

// Adds the function's regions and opcodes to the writer (after its
// write_symbol). The section's mapping symbols may be null; their cursor
// moves forward.
void write_function_regions(image_metadata_writer_t& writer, const function_code_t& function,
                            section_mapping_symbols_t* mapping_symbols, instruction_family_t default_family,
                            instruction_decoder_t* decoder, opcode_property_source_t& properties);

} // namespace vantor::elfdwarf::detail
