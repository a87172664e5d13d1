/*
 * Splits a function's bytes into regions of one instruction family and writes each region with its
 * opcodes to the metadata writer. Mapping symbols, or the section's default family, decide where
 * regions begin and end; the opcodes are then cut by fixed width, by the Thumb length rule or by a
 * decoder. For each valid opcode, opcode_property_source_t looks up the inline record, line row
 * and frame row in force at its offset. These lookups use cursors that only move forward, so
 * functions sharing a cursor, and the offsets within one, must be visited in ascending order.
 */
#include "elfdwarf/detail/instruction_analysis.hpp"

#include <algorithm>

#include "core/assertion_failure.hpp"
#include "core/string_printf.hpp"

namespace vantor::elfdwarf::detail {
namespace {

using analysis::images::inlined_subroutine_uid_t;

constexpr std::uint8_t thumb_wide_threshold = 0xE8;

// Reads the second byte at pos, the high byte of a little-endian halfword: 0xBF gives 2 bytes,
// 0xF0 gives 4. The caller must make sure that pos + 1 lies within the bytes.
std::uint64_t thumb_instruction_size(byte_span_t bytes, std::uint64_t pos) noexcept
{
    return bytes[pos + 1] < thumb_wide_threshold ? 2 : 4;
}

// Records and rows are sorted by start; the leading ones that end at or
// before the query can answer no later (larger) query either.
template <class element_t>
const element_t* find_containing(std::span<const element_t> elements, std::size_t& cursor, std::uint64_t at)
{
    const element_t* found = nullptr;
    for (std::size_t i = cursor; i < elements.size() && elements[i].start <= at; ++i) {
        if (at < elements[i].end) {
            found = &elements[i];
        }
    }
    // Stops at the first element still running, even if later ones have ended. Those are scanned
    // again on the next query, since a long element in front may still be the answer.
    while (cursor < elements.size() && elements[cursor].end <= at && elements[cursor].start <= at) {
        ++cursor;
    }
    return found;
}

bool is_set(const source_line_t& line) noexcept
{
    return line.source_file_uid != source_file_uid_t::none || line.line_no != 0;
}

} // namespace

// Pads the address to at least eight digits, so 0x1234 gives "Unknown symbol @ 0x00001234". A
// longer address is written in full, and even sixteen digits fit the buffer.
std::string make_unknown_symbol_name(std::uint64_t address)
{
    return std::string(
        format_fixed_string<64>("Unknown symbol @ 0x%08llx", static_cast<unsigned long long>(address)).view());
}

// Tells whether whole instructions fill the stretch exactly. The bytes 00 BF 00 F0 fail: the
// second instruction needs four bytes and only two are left. An empty stretch passes.
bool is_thumb_stretch_cuttable(byte_span_t bytes) noexcept
{
    // Every step is 2 or 4, so with an even size the byte at pos + 1 always exists while the loop
    // runs.
    if (bytes.size() % 2 != 0) {
        return false;
    }
    std::uint64_t pos = 0;
    while (pos < bytes.size()) {
        pos += thumb_instruction_size(bytes, pos);
    }
    return pos == bytes.size();
}

const inline_record_t* find_inline_record(std::span<const inline_record_t> records, std::size_t& cursor,
                                          std::uint64_t offset)
{
    return find_containing(records, cursor, offset);
}

const line_row_t* find_line_row(std::span<const line_row_t> rows, std::size_t& cursor, std::uint64_t address)
{
    const line_row_t* row = find_containing(rows, cursor, address);
    return row != nullptr && row->start <= address && address < row->end ? row : nullptr;
}

// The records and rows are held as views, not copies, and must outlive this object.
opcode_property_source_t::opcode_property_source_t(std::uint64_t function_address,
                                                   std::optional<source_line_t> function_position,
                                                   std::span<const inline_record_t> inline_records,
                                                   std::span<const line_row_t> line_rows, std::size_t& line_cursor,
                                                   std::span<const fde_row_t> frame_rows, std::uint64_t frame_limit)
    : function_address_(function_address), function_position_(function_position), inline_records_(inline_records),
      line_rows_(line_rows), line_cursor_(line_cursor), frame_cursor_{frame_rows.data(), frame_rows.size()},
      frame_limit_(frame_limit)
{}

// Sets everything but pos and size, which belong to the caller. Offsets must not decrease from
// call to call, because the cursors skip what has ended.
void opcode_property_source_t::fill(std::uint64_t offset, opcode_properties_t& properties)
{
    const inline_record_t* record = find_inline_record(inline_records_, inline_cursor_, offset);
    // Line rows are keyed by absolute address, whereas inline records and frame rows are keyed by
    // offset from the function's start.
    const line_row_t* row = find_line_row(line_rows_, line_cursor_, function_address_ + offset);
    const fde_row_t* frame = find_fde_row(offset, frame_limit_, frame_cursor_);
    const source_line_t row_line = row != nullptr ? source_line_t{row->source_file_uid, row->line_no} : source_line_t{};

    properties.inlined_subroutine_uid = inlined_subroutine_uid_t::unknown_name;
    properties.inner_source_line = {};
    properties.outer_source_line = {};
    if (record != nullptr) {
        if (record->kind == inline_record_kind_t::nested) {
            properties.inlined_subroutine_uid = record->parent_uid;
            properties.inner_source_line = {record->call_file_uid, record->call_line};
        } else {
            properties.inlined_subroutine_uid = record->inlined_subroutine_uid;
            if (record->inlined_subroutine_uid != inlined_subroutine_uid_t::unknown_name) {
                properties.inner_source_line = row_line;
            }
        }
        // The outer position is set only when both file and line are known; half a position is
        // left out.
        if (record->outer_call_file_uid != source_file_uid_t::none && record->outer_call_line != 0) {
            properties.outer_source_line = {record->outer_call_file_uid, record->outer_call_line};
        }
    } else {
        // Outside inlined code the line row describes the function itself, so it becomes the outer
        // position.
        properties.outer_source_line = row_line;
    }
    // Only lines of the function's own body: another file, or a line before
    // the function's, says nothing about where in the function we are.
    if (function_position_ && is_set(properties.outer_source_line) &&
        (properties.outer_source_line.source_file_uid != function_position_->source_file_uid ||
         properties.outer_source_line.line_no < function_position_->line_no)) {
        properties.outer_source_line = {};
    }
    if (frame != nullptr) {
        properties.cfa = frame->cfa;
        properties.frame_pointer = frame->frame_pointer;
        properties.return_address = frame->return_address;
    } else {
        // Callers reuse one properties object, so without this reset an opcode with no frame row
        // would keep the rules of the one before it.
        properties.cfa = properties.frame_pointer = properties.return_address = {};
    }
    properties.valid = true;
}

// Writes regions that together cover the function from its address to its end without gaps. Both
// the prefix and the bytes count from function.address, and the size includes the prefix.
void write_function_regions(image_metadata_writer_t& writer, const function_code_t& function,
                            section_mapping_symbols_t* mapping_symbols, instruction_family_t default_family,
                            instruction_decoder_t* decoder, opcode_property_source_t& properties)
{
    std::uint64_t at = function.address;
    const std::uint64_t end = function.address + function.size;
    if (function.prefix != 0) {
        // The prefix becomes a region without opcodes.
        writer.add_region(instruction_family_t::other, function.prefix);
        at += function.prefix;
    }
    opcode_properties_t opcode;
    while (at < end) {
        instruction_family_t family = default_family;
        std::uint64_t length = end - at;
        if (mapping_symbols == nullptr) {
            // The function's own thumb flag matters only without mapping symbols; where those
            // exist, they decide.
            if (default_family == instruction_family_t::a32 && function.thumb) {
                family = instruction_family_t::thumb;
            }
        } else {
            const auto& symbols = mapping_symbols->symbols;
            std::size_t& cursor = mapping_symbols->cursor;
            VANTOR_ASSERT_MSG(cursor < symbols.size(), "n <= s.size()");
            // Code in front of the symbol at the cursor has no family of its own, so the default
            // applies up to that symbol or the function's end.
            if (symbols[cursor].address > at) {
                length = std::min(symbols[cursor].address, end) - at;
            } else {
                // Moves to the last symbol at or before the current address, so of several at one
                // address the last counts. The next symbol then lies beyond it, which keeps the
                // length above zero. With Thumb at 0x100 and data at 0x110, a function at
                // [0x104,0x120) gets 0xC bytes of Thumb and 0x10 of data.
                while (cursor + 1 < symbols.size() && symbols[cursor + 1].address <= at) {
                    ++cursor;
                }
                family = symbols[cursor].family;
                const std::uint64_t stretch_end =
                    cursor + 1 < symbols.size() ? std::min(symbols[cursor + 1].address, end) : end;
                length = stretch_end - at;
            }
        }

        const byte_span_t bytes = function.bytes.subspan(at - function.address, length);
        bool accepted = false;
        switch (family) {
        case instruction_family_t::other:
        case instruction_family_t::data:
            accepted = true;
            break;
        case instruction_family_t::a32:
        case instruction_family_t::a64:
            // Both the absolute address and the length must be multiples of 4, as these opcodes
            // are cut in fixed steps without decoding.
            accepted = at % 4 == 0 && length % 4 == 0;
            break;
        case instruction_family_t::thumb:
            accepted = at % 2 == 0 && is_thumb_stretch_cuttable(bytes);
            break;
        default:
            VANTOR_FAIL("Unexpected instruction_family_t");
        }
        // A stretch that cannot be cut into whole instructions is still written, so that later
        // regions keep their place, but as other and without opcodes.
        if (!accepted) {
            writer.add_region(instruction_family_t::other, length);
            at += length;
            continue;
        }
        writer.add_region(family, length);

        // Opcode positions count from the region's start, while the lookups want an offset from
        // the function's start: in a region at offset 0x10, position 4 is looked up as 0x14.
        const std::uint64_t region_offset = at - function.address;
        const auto add = [&](std::uint64_t pos, std::uint64_t size, bool valid) {
            opcode.pos = pos;
            opcode.size = size;
            if (valid) {
                properties.fill(region_offset + pos, opcode);
                writer.add_opcode(opcode);
            } else {
                // A fresh object is written here, so an undecodable opcode carries no properties
                // left over from the previous one.
                writer.add_opcode(opcode_properties_t{.pos = pos, .size = size, .valid = false});
            }
        };
        switch (family) {
        case instruction_family_t::a32:
        case instruction_family_t::a64:
            for (std::uint64_t pos = 0; pos < length; pos += 4) {
                add(pos, 4, true);
            }
            break;
        case instruction_family_t::thumb:
            for (std::uint64_t pos = 0; pos < length;) {
                const std::uint64_t size = thumb_instruction_size(bytes, pos);
                // Holds because is_thumb_stretch_cuttable walked the same bytes with the same
                // length rule before the region was accepted.
                VANTOR_ASSERT((pos + size) <= length);
                add(pos, size, true);
                pos += size;
            }
            break;
        case instruction_family_t::other:
            // A decoder is required only when a region of this family is reached; the other
            // families get by with null.
            VANTOR_ASSERT(decoder != nullptr);
            for (std::uint64_t pos = 0; pos < length;) {
                const std::uint64_t left = length - pos;
                // The decoder sees the bytes up to the region's end, together with the absolute
                // address of the instruction.
                const decode_result_t result = decoder->decode(bytes.subspan(pos), at + pos);
                std::uint64_t size = 0;
                switch (result.status) {
                case decode_result_t::status_t::success:
                case decode_result_t::status_t::soft_fail:
                    VANTOR_ASSERT_MSG(result.size > 0, "inst_size > 0");
                    // A size that reaches past the region is clipped, so opcodes never run into
                    // the next one.
                    size = std::min(result.size, left);
                    add(pos, size, true);
                    break;
                case decode_result_t::status_t::fail:
                    // A decoder may fail without consuming anything: step
                    // over at least one byte so that the walk ends.
                    size = std::min(std::max<std::uint64_t>(result.size, 1), left);
                    add(pos, size, false);
                    break;
                default:
                    VANTOR_FAIL("unexpected case llvm::MCDisassembler::DecodeStatus");
                }
                pos += size;
            }
            break;
        // Data gets its region but no opcodes.
        case instruction_family_t::data:
            break;
        }
        at += length;
    }
}

} // namespace vantor::elfdwarf::detail
