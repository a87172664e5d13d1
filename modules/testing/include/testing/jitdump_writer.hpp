#pragma once

// Renders jitdump files for tests from the record layouts of the perf jitdump
// format, field by field, in either byte order; it includes none of our
// decoders' headers. Every size and count can be overridden, so damaged files
// are described the same way as sound ones.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/types/byte_order.hpp"

namespace vantor::testing::jitdump {

using bytes_t = std::vector<std::uint8_t>;

inline constexpr std::uint32_t magic = 0x4A695444;
inline constexpr std::uint32_t elf_mach_x86_64 = 62;
inline constexpr std::uint32_t elf_mach_arm = 40;
inline constexpr std::uint32_t elf_mach_aarch64 = 183;

// Written in the file's byte order: a little-endian file starts 44 54 69 4A,
// a big-endian one 4A 69 54 44.
struct file_header_t {
    std::uint32_t magic = jitdump::magic;
    std::uint32_t version = 1;
    std::uint32_t total_size = 40;
    std::uint32_t elf_mach = elf_mach_x86_64;
    std::uint32_t pad1 = 0;
    std::uint32_t pid = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t flags = 0;
};

struct code_load_t {
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint64_t vma = 0;
    std::uint64_t code_addr = 0;
    // Default: the number of code bytes.
    std::optional<std::uint64_t> code_size;
    std::uint64_t code_index = 0;
    std::string name;
    bool name_terminated = true;
    bytes_t code;
};

struct code_move_t {
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint64_t vma = 0;
    std::uint64_t old_code_addr = 0;
    std::uint64_t new_code_addr = 0;
    std::uint64_t code_size = 0;
    std::uint64_t code_index = 0;
};

struct debug_entry_t {
    std::uint64_t addr = 0;
    std::uint32_t lineno = 0;
    std::uint32_t discrim = 0;
    std::string name;
};

// JIT_CODE_DEBUG_INFO and the extra debug information record.
struct debug_info_t {
    std::uint64_t code_addr = 0;
    // Default: the number of entries.
    std::optional<std::uint64_t> nr_entry;
    std::vector<debug_entry_t> entries;
};

struct unwinding_info_t {
    // Default: the number of data bytes.
    std::optional<std::uint64_t> unwinding_size;
    std::uint64_t eh_frame_hdr_size = 0;
    std::uint64_t mapped_size = 0;
    bytes_t data;
};

enum class record_id_t : std::uint32_t {
    code_load = 0,
    code_move = 1,
    code_debug_info = 2,
    code_close = 3,
    code_unwinding_info = 4,
    extra_debug_info = 0xFFFFFFFF,
};

// Payloads alone (what follows a record header).
bytes_t code_load_payload(byte_order_t order, const code_load_t& load);
bytes_t code_move_payload(byte_order_t order, const code_move_t& move);
bytes_t debug_info_payload(byte_order_t order, const debug_info_t& info);
bytes_t unwinding_info_payload(byte_order_t order, const unwinding_info_t& info);

class jitdump_writer_t {
public:
    explicit jitdump_writer_t(byte_order_t order = byte_order_t::little_endian, const file_header_t& header = {});

    jitdump_writer_t& code_load(std::uint64_t timestamp, const code_load_t& load);
    jitdump_writer_t& code_move(std::uint64_t timestamp, const code_move_t& move);
    jitdump_writer_t& debug_info(std::uint64_t timestamp, const debug_info_t& info);
    jitdump_writer_t& extra_debug_info(std::uint64_t timestamp, const debug_info_t& info);
    jitdump_writer_t& unwinding_info(std::uint64_t timestamp, const unwinding_info_t& info);
    jitdump_writer_t& code_close(std::uint64_t timestamp);
    // Any record: its header (total_size, default 16 + the payload's size)
    // and the payload bytes as given.
    jitdump_writer_t& record(std::uint32_t id, std::uint64_t timestamp, const bytes_t& payload,
                             std::optional<std::uint32_t> total_size = std::nullopt);
    // Bytes appended as they are, such as a record cut short.
    jitdump_writer_t& raw(const bytes_t& bytes);

    [[nodiscard]] byte_order_t order() const noexcept { return order_; }
    [[nodiscard]] const bytes_t& bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }

private:
    byte_order_t order_;
    bytes_t bytes_;
};

void write_file(const std::filesystem::path& path, const bytes_t& bytes);

} // namespace vantor::testing::jitdump
