#pragma once

// Image-metadata entries written for tests through the real writers: the
// binary files record by record, inlines.xml, sources.xml and warnings.xml.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/db/write/metadata/db_warnings_metadata_writer.hpp"
#include "analysis/images/image_metadata.hpp"
#include "analysis/images/image_metadata_writer.hpp"
#include "analysis/images/name_files.hpp"
#include "core/warning.hpp"
#include "temporary_directory.hpp"

namespace vantor::analysis::images::testing {

// One region; opcode positions follow each other from 0.
struct test_region_t {
    instruction_family_t family = instruction_family_t::a64;
    std::uint64_t size = 0;
    std::vector<opcode_properties_t> opcodes;
};

struct test_symbol_t {
    symbol_record_t record;
    std::vector<test_region_t> regions;
    // The symbol's bytes; zeros of its size when empty.
    std::vector<std::uint8_t> bytes;
};

struct test_entry_t {
    image_metadata_header_t header;
    std::vector<test_symbol_t> symbols;
    inline_name_table_t inlines;
    source_name_table_t sources;
    std::vector<warning_t> warnings;
};

// An instruction of `size` bytes with a line and an inline, the rest zero.
inline opcode_properties_t instruction(std::uint64_t size, source_line_t outer = {}, source_line_t inner = {},
                                       inlined_subroutine_uid_t inlined = inlined_subroutine_uid_t::unknown_name)
{
    opcode_properties_t opcode;
    opcode.size = size;
    opcode.outer_source_line = outer;
    opcode.inner_source_line = inner;
    opcode.inlined_subroutine_uid = inlined;
    opcode.valid = true;
    return opcode;
}

inline opcode_properties_t gap(std::uint64_t size)
{
    opcode_properties_t opcode;
    opcode.size = size;
    return opcode;
}

// A symbol of one a64 region, one instruction per 4 bytes.
inline test_symbol_t a64_symbol(std::string name, std::uint64_t address, std::uint64_t size, std::uint64_t file_offset)
{
    test_symbol_t symbol;
    symbol.record.names.name = std::move(name);
    symbol.record.address = address;
    symbol.record.size = size;
    symbol.record.file_offset = file_offset;
    if (size != 0) {
        test_region_t region{instruction_family_t::a64, size, {}};
        for (std::uint64_t pos = 0; pos < size; pos += 4) {
            region.opcodes.push_back(instruction(4));
        }
        symbol.regions.push_back(std::move(region));
    }
    return symbol;
}

// Writes the entry's five files into `directory` (created). sources.xml
// names `image`, which must exist.
inline void write_entry(const std::filesystem::path& directory, const test_entry_t& entry,
                        const std::filesystem::path& image)
{
    std::filesystem::create_directories(directory);
    {
        auto writer =
            make_image_metadata_writer(directory / functions_file_name, directory / opcodes_file_name, entry.header);
        for (const auto& symbol : entry.symbols) {
            std::vector<std::uint8_t> bytes = symbol.bytes;
            bytes.resize(symbol.record.size);
            writer->write_symbol(symbol.record, bytes);
            for (const auto& region : symbol.regions) {
                writer->add_region(region.family, region.size);
                std::uint64_t pos = 0;
                for (auto opcode : region.opcodes) {
                    opcode.pos = pos;
                    writer->add_opcode(opcode);
                    pos += opcode.size;
                }
            }
        }
        writer->finish();
    }
    write_inlines_xml(entry.inlines, directory);
    write_sources_xml(entry.sources, directory, image, "");
    db::write::warnings_metadata_writer_t warnings;
    for (const auto& warning : entry.warnings) {
        warnings.add_warning(warning);
    }
    warnings.save(directory);
}

// A capture directory whose images directory holds small stand-ins for the
// images that entries name.
struct entry_root_t {
    vantor::testing::temporary_directory_t directory;

    std::filesystem::path image(const std::string& name) const
    {
        const auto path = directory / "images" / name;
        std::filesystem::create_directories(path.parent_path());
        if (!std::filesystem::exists(path)) {
            vantor::testing::write_text_file(path, "image");
        }
        return path;
    }
    std::filesystem::path entry_dir(const std::string& relative) const
    {
        return directory / "db" / "image-metadata" / relative;
    }
    // Writes the entry of image `image_name` (and `member` inside it).
    image_metadata_location_t write(const std::string& image_name, const test_entry_t& entry,
                                    const std::string& member = "") const
    {
        const auto dir = entry_dir(member.empty() ? image_name : image_name + "/" + member);
        write_entry(dir, entry, image(image_name));
        return {dir, image_name, member};
    }
};

} // namespace vantor::analysis::images::testing
