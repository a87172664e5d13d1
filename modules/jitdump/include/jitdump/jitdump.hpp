#pragma once

// The jitdump file format of Linux perf: a 40-byte file header, then records
// of code being loaded, moved and annotated, each behind a 16-byte record
// header. Either byte order; the magic tells which. The decoders are pure:
// each takes a reader over exactly the bytes it decodes and returns views
// into them, so names and code stay in the mapped file.

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/span_utils.hpp"
#include "core/types/byte_buffer_reader.hpp"

namespace vantor::jitdump {

// The magic as a little-endian read sees it in a little-endian file ("DTiJ"
// on disk), and in a big-endian one.
inline constexpr std::uint32_t jitdump_magic = 0x4A695444;
inline constexpr std::uint32_t jitdump_magic_byte_swapped = 0x4454694A;
inline constexpr std::uint32_t file_header_size = 40;
inline constexpr std::uint32_t record_header_size = 16;

enum class record_id_t : std::uint32_t {
    code_load = 0,
    code_move = 1,
    code_debug_info = 2,
    code_close = 3,
    code_unwinding_info = 4,
    extra_debug_info = 0xFFFFFFFF,
};

// Malformed jitdump data; the message says what was wrong.
class invalid_jitdump_data_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct jitdump_file_header_t {
    std::uint32_t magic = 0;
    std::uint32_t version = 0;
    std::uint32_t total_size = 0;
    std::uint32_t elf_mach = 0;
    std::uint32_t pid = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t flags = 0;
    // The file is big-endian: every field after the magic is read swapped.
    bool byte_swapped = false;

    [[nodiscard]] byte_order_t byte_order() const noexcept
    {
        return byte_swapped ? byte_order_t::big_endian : byte_order_t::little_endian;
    }
    friend bool operator==(const jitdump_file_header_t&, const jitdump_file_header_t&) = default;
};

struct jitdump_record_header_t {
    std::uint32_t id = 0;
    // Of the whole record, these 16 bytes included.
    std::uint32_t total_size = 0;
    std::uint64_t timestamp = 0;

    friend bool operator==(const jitdump_record_header_t&, const jitdump_record_header_t&) = default;
};

struct code_load_record_t {
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint64_t vma = 0;
    std::uint64_t code_addr = 0;
    std::uint64_t code_size = 0;
    std::uint64_t code_index = 0;
    std::string_view name; // without its NUL
    byte_span_t code;      // code_size bytes
};

struct code_move_record_t {
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint64_t vma = 0;
    std::uint64_t old_code_addr = 0;
    std::uint64_t new_code_addr = 0;
    std::uint64_t code_size = 0;
    std::uint64_t code_index = 0;

    friend bool operator==(const code_move_record_t&, const code_move_record_t&) = default;
};

// One source line of jitted code.
struct debug_entry_t {
    std::uint64_t addr = 0;
    std::uint32_t lineno = 0;
    std::uint32_t discrim = 0;
    std::string_view name; // the source file, without its NUL

    friend bool operator==(const debug_entry_t&, const debug_entry_t&) = default;
};

// JIT_CODE_DEBUG_INFO, and the extra debug information record of the same
// layout. The entry list is owned; the names in it are views.
struct debug_info_record_t {
    std::uint64_t code_addr = 0;
    std::vector<debug_entry_t> entries;

    friend bool operator==(const debug_info_record_t&, const debug_info_record_t&) = default;
};

struct unwinding_info_record_t {
    std::uint64_t unwinding_size = 0;
    std::uint64_t eh_frame_hdr_size = 0;
    std::uint64_t mapped_size = 0;
    byte_span_t data; // unwinding_size bytes
};

// From a reader over the first 40 bytes, which must read little-endian; the
// reader is switched to the byte order the magic reveals.
jitdump_file_header_t decode_file_header(byte_buffer_reader_t& reader);
// From a reader over 16 bytes in the file's byte order.
jitdump_record_header_t decode_record_header(byte_buffer_reader_t& reader);

// Each from a reader over exactly one record's payload. A field read past the
// payload is the reader's assertion failure; every other problem is an
// invalid_jitdump_data_t.
code_load_record_t decode_code_load(byte_buffer_reader_t& payload);
code_move_record_t decode_code_move(byte_buffer_reader_t& payload);
debug_info_record_t decode_debug_info(byte_buffer_reader_t& payload);
debug_info_record_t decode_extra_debug_info(byte_buffer_reader_t& payload);
unwinding_info_record_t decode_unwinding_info(byte_buffer_reader_t& payload);
// One entry at the reader's offset; the reader is left after its NUL.
debug_entry_t decode_debug_entry(byte_buffer_reader_t& reader);

} // namespace vantor::jitdump
