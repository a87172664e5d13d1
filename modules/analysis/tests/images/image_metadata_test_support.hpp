/*
 * Maps functions.bin, opens opcodes.bin, reads the header and then lets a record stream drive a
 * visitor until the end, which rebuilds the nesting of symbols, regions and opcodes in vectors.
 * Errors from opening or reading pass through to the caller, and the tests on damaged files depend
 * on that.
 */
#pragma once

// Reads a whole image-metadata entry back into plain records, for tests.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "analysis/images/image_metadata.hpp"
#include "analysis/images/image_metadata_reader.hpp"
#include "core/mapped_file.hpp"

namespace vantor::analysis::images::testing {

struct read_region_t {
    region_record_t record;
    std::vector<opcode_properties_t> opcodes;
};

struct read_symbol_t {
    symbol_record_t record;
    symbol_offset_t opcode_offset = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<read_region_t> regions;
};

struct read_entry_t {
    image_metadata_header_t header;
    std::vector<read_symbol_t> symbols;
};

inline read_entry_t read_entry(const std::filesystem::path& functions_path, const std::filesystem::path& opcodes_path)
{
    const mapped_file_t functions(functions_path);
    const file_opcode_reader_t opcodes = file_opcode_reader_t::open(opcodes_path);
    byte_span_t bytes = functions.span();
    read_entry_t entry;
    entry.header = image_metadata_reader_t::open(bytes);

    struct visitor_t {
        read_entry_t& entry;
        void symbol(const symbol_record_t& record, symbol_offset_t opcode_offset, byte_span_t symbol_bytes)
        {
            // The bytes are copied because the file objects are locals of read_entry and the
            // result outlives them.
            entry.symbols.push_back({record, opcode_offset, {symbol_bytes.begin(), symbol_bytes.end()}, {}});
        }
        void region(const region_record_t& record, byte_span_t)
        {
            // Relies on the order of the stream: a symbol must have arrived before its regions,
            // and a region before its opcodes, since back() on an empty vector is undefined.
            entry.symbols.back().regions.push_back({record, {}});
        }
        void opcode(const opcode_properties_t& opcode, byte_span_t)
        {
            entry.symbols.back().regions.back().opcodes.push_back(opcode);
        }
    } visitor{entry};
    image_metadata_record_stream_t stream(bytes, opcodes);
    while (!stream.at_end()) {
        stream.read_symbol_group(visitor);
    }
    return entry;
}

inline read_entry_t read_entry(const std::filesystem::path& directory)
{
    return read_entry(directory / "functions.bin", directory / "opcodes.bin");
}

} // namespace vantor::analysis::images::testing
