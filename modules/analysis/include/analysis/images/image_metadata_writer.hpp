#pragma once

// Writing an entry's two binary files. functions.bin holds packed records: a
// version, the header, then one group per symbol (its record, its regions,
// each region's opcodes); opcodes.bin holds a 4-byte header and then every
// symbol's bytes. Positions are implicit in the record order, so the writer
// checks that symbols, regions and opcodes arrive nested and complete.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "analysis/images/image_metadata.hpp"
#include "core/binary_file_sink.hpp"

namespace vantor::analysis::images {

inline constexpr std::uint32_t functions_file_version = 5;
inline constexpr std::uint8_t opcodes_file_header[4] = {0x01, 0x00, 0x00, 0x00};
inline constexpr const char* functions_file_name = "functions.bin";
inline constexpr const char* opcodes_file_name = "opcodes.bin";

// opcodes.bin: symbol bytes appended one after another.
class file_opcode_writer_t {
public:
    explicit file_opcode_writer_t(const std::filesystem::path& path);

    // Appends the bytes and returns the offset of their first byte.
    symbol_offset_t append(std::span<const std::uint8_t> bytes);
    void close() { sink_.close(); }

private:
    binary_file_sink_t sink_;
    symbol_offset_t write_at_ = 0;
};

class image_metadata_writer_t {
public:
    image_metadata_writer_t(const std::filesystem::path& functions_path, const std::filesystem::path& opcodes_path,
                            const image_metadata_header_t& header);
    image_metadata_writer_t(const image_metadata_writer_t&) = delete;
    image_metadata_writer_t& operator=(const image_metadata_writer_t&) = delete;
    ~image_metadata_writer_t();

    // Starts a symbol: bytes are its contents, exactly symbol.size of them.
    // The previous symbol must be covered by its regions.
    void write_symbol(const symbol_record_t& symbol, std::span<const std::uint8_t> bytes);
    // Ends the previous region of the symbol and starts one of `size` bytes.
    // A data region is ended (one gap) at once.
    void add_region(instruction_family_t family, symbol_pos_t size);
    void add_opcode(const opcode_properties_t& properties);
    // Closes the current region: it must be covered by opcodes, or be an
    // other or data region with none (it then gets one gap record).
    void end_region();
    // After the last symbol: checks that it is covered, then flushes and
    // closes both files, throwing when either cannot be completed, so that a
    // full disk never leaves an entry that looks finished.
    void finish();

private:
    // Grows the scratch buffer to `bound` bytes and returns it.
    std::span<std::uint8_t> scratch(std::size_t bound);
    void emit(std::span<std::uint8_t> used_from_scratch_end);
    void write_gap(instruction_size_t size);

    file_opcode_writer_t opcodes_;
    binary_file_sink_t functions_;
    std::vector<std::uint8_t> scratch_;
    // Progress through the symbol and region being written; named as the
    // checks report them.
    symbol_pos_t current_symbol_size = 0;
    symbol_pos_t cumulative_region_end_pos_in_symbol = 0;
    symbol_pos_t current_region_size = 0;
    symbol_pos_t cumulative_opcode_end_pos_in_region = 0;
    bool current_region_can_be_empty = false;
};

// Creates (or truncates) both files and writes their headers.
std::shared_ptr<image_metadata_writer_t> make_image_metadata_writer(const std::filesystem::path& functions_path,
                                                                    const std::filesystem::path& opcodes_path,
                                                                    const image_metadata_header_t& header);

} // namespace vantor::analysis::images
