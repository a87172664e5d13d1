// What the ELF and DWARF writer assembles, read back by llvm-readelf-19 and
// llvm-dwarfdump-19: each byte order, machine, file type, DWARF version and
// format, and the sections the image run reads.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "temporary_directory.hpp"
#include "testing/dwarf_shapes.hpp"
#include "testing/elf_dwarf_writer.hpp"

namespace vantor::testing::elf {
namespace {

// Standard error is merged into the output, which is what lets the tests search for warnings. The
// exit status isn't looked at, so callers judge a tool by its text alone.
std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    char buffer[65536];
    // Appends just the bytes each read returned. A count of zero ends the loop.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    ::pclose(pipe);
    return output;
}

// The stream is closed when the function returns, so the bytes are on disk before a tool opens the
// path.
std::filesystem::path write_file(const temporary_directory_t& directory, const std::string& name, const bytes_t& bytes)
{
    const auto path = directory / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Counts matches that don't overlap. A default-constructed iterator marks the end, so a text
// without a match gives 0.
std::size_t count_of(const std::string& text, const boost::regex& pattern)
{
    return static_cast<std::size_t>(
        std::distance(boost::sregex_iterator(text.begin(), text.end(), pattern), boost::sregex_iterator()));
}

// Description flags (testing/dwarf_shapes.hpp).
constexpr std::uint8_t big_endian = 1;
// Each flag is a bit of its own, so a case combines them with |, as in big_endian | aarch64, which
// is 3.
constexpr std::uint8_t aarch64 = 2;
constexpr std::uint8_t image_rel = 4;
constexpr std::uint8_t separate = 8;
constexpr std::uint8_t debug_rel = 16;
constexpr std::uint8_t compressed = 32;
constexpr std::uint8_t dwarf64 = 64;

// Selector indices of shape_attributes() and shape_forms().
constexpr std::uint8_t name = 0, low_pc = 1, high_pc = 2, stmt_list = 3;
// These are positions in the tables and not DWARF codes, so reordering a table changes what the
// tests ask for.
constexpr std::uint8_t form_addr = 0, form_data4 = 4, form_string = 6, form_sec_offset = 21;

// One unit over `functions` functions, each a subprogram, with a line table
// of a row per function and a CIE with an FDE per function in .debug_frame
// and .eh_frame.
shape_description_t unit_over_functions(std::uint8_t flags, std::uint16_t version, std::uint64_t functions,
                                        unsigned code_width = 1)
{
    shape_description_t d(flags, functions);
    // The line table is chosen by the unit's version less 2, so version 2 passes 0 and version 5
    // passes 3. Versions below 2 would wrap around in the cast.
    d.unit(version)
        .abbrev(0, true, 4,
                {{name, form_string}, {low_pc, form_addr}, {high_pc, form_data4}, {stmt_list, form_sec_offset}},
                code_width)
        .abbrev(1, false, 3, {{name, form_string}, {low_pc, form_addr}, {high_pc, form_data4}}, code_width)
        .entry(0, 0, 0)
        .entry(1, 8 | 16, 0, functions)
        .end(1)
        .lines(static_cast<std::uint8_t>(version - 2), 1, 0, functions)
        .frames(0, 2, functions)
        .frames(1, 2, functions);
    return d;
}

// One combination to assemble, with the header texts expected for it. The texts are searched for
// as parts of the output, so they have to be spelled as llvm-readelf prints them.
struct image_case_t {
    const char* label;
    std::uint8_t flags;
    std::uint16_t version;
    const char* data;    // llvm-readelf's "Data:" text
    const char* type;    // its "Type:" text
    const char* machine; // its "Machine:" text
    // Passed on to both abbreviations. It is 1 except in the padded case, which uses 3.
    unsigned code_width;
};

class image_cases_t : public ::testing::TestWithParam<image_case_t> {};

// Assembles a shape of six functions and checks it from several sides: file header, symbols,
// units, line rows and frames, then the verifier on the whole. The expected addresses are worked
// out here from the flags, independently of the writer.
TEST_P(image_cases_t, reads_back_with_the_llvm_tools)
{
    const image_case_t& c = GetParam();
    constexpr std::uint64_t functions = 6;
    const shape_images_t images =
        assemble_shape(unit_over_functions(c.flags, c.version, functions, c.code_width).bytes());
    const temporary_directory_t directory;
    const auto image = write_file(directory, "image.so", images.image);
    const bool in_debug_file = (c.flags & separate) != 0;
    // Stops the test on a mismatch, since the next line picks the file to read on the strength of
    // this. A debug file has to exist exactly when the separate flag is set.
    ASSERT_EQ(in_debug_file, !images.debug_file.empty());
    // The DWARF checks read the debug file if there is one and the image otherwise. The header and
    // symbol checks read the image in both cases.
    const auto dwarf = in_debug_file ? write_file(directory, images.debug_name, images.debug_file) : image;

    const std::string header = run("llvm-readelf-19 -h " + image.string());
    EXPECT_NE(header.find("ELF64"), std::string::npos) << header;
    EXPECT_NE(header.find(c.data), std::string::npos) << header;
    EXPECT_NE(header.find(c.type), std::string::npos) << header;
    EXPECT_NE(header.find(c.machine), std::string::npos) << header;

    // The functions, one instruction each, from .text's address on.
    const std::uint64_t size = (c.flags & aarch64) != 0 ? 4 : 1;
    // A relocatable file has no load address and its symbols count from 0, while a linked image
    // has .text at 0x1000. Function 2 of a linked AArch64 image is thus expected at 0x1008.
    const std::uint64_t base = (c.flags & image_rel) != 0 ? 0 : 0x1000;
    const std::string symbols = run("llvm-readelf-19 -sW " + image.string());
    for (std::uint64_t i = 0; i < functions; ++i) {
        // Matches the column layout of llvm-readelf, including the padding. The 1 before the name
        // is the section index, so .text has to be the first section after the null one.
        char line[128];
        std::snprintf(line, sizeof line, "%016llx %5llu FUNC    GLOBAL DEFAULT     1 f%llu",
                      static_cast<unsigned long long>(base + i * size), static_cast<unsigned long long>(size),
                      static_cast<unsigned long long>(i));
        EXPECT_NE(symbols.find(line), std::string::npos) << line << "\n" << symbols;
    }
    // The first 40 characters of the debug file's name are the build ID in hex, and the image must
    // carry the same ID for the two to be matched.
    if (in_debug_file) {
        EXPECT_NE(run("llvm-readelf-19 -n " + image.string()).find("Build ID: " + images.debug_name.substr(0, 40)),
                  std::string::npos);
    }

    const std::string info = run("llvm-dwarfdump-19 --debug-info " + dwarf.string());
    char unit[96];
    std::snprintf(unit, sizeof unit, "format = %s, version = 0x%04x", (c.flags & dwarf64) != 0 ? "DWARF64" : "DWARF32",
                  c.version);
    EXPECT_NE(info.find(unit), std::string::npos) << info;
    // The unit's own entry has another tag, so the count is the number of functions exactly.
    EXPECT_EQ(count_of(info, boost::regex("DW_TAG_subprogram")), functions) << info;
    // A tool may print most of its output and still complain about part of it, so the absence of
    // complaints is checked separately.
    EXPECT_EQ(count_of(info, boost::regex("warning|error")), 0u) << info;

    const std::string lines = run("llvm-dwarfdump-19 --debug-line " + dwarf.string());
    // The file that holds the DWARF decides the base. In the v5_debug_file_rel_big case debug_rel
    // is set and image_rel isn't, so line rows start at 0 although the image's symbols start at
    // 0x1000.
    const std::uint64_t dwarf_base = (c.flags & (in_debug_file ? debug_rel : image_rel)) != 0 ? 0 : 0x1000;
    for (std::uint64_t i = 0; i < functions; ++i) {
        char row[64];
        std::snprintf(row, sizeof row, "0x%016llx %6llu", static_cast<unsigned long long>(dwarf_base + i * size),
                      static_cast<unsigned long long>(i + 2));
        EXPECT_NE(lines.find(row), std::string::npos) << row << "\n" << lines;
    }

    const std::string frames = run("llvm-dwarfdump-19 --debug-frame --eh-frame " + dwarf.string());
    // Each function has one FDE in .debug_frame and another in .eh_frame, which makes 12 for six
    // functions.
    EXPECT_EQ(count_of(frames, boost::regex(" FDE cie=")), 2 * functions) << frames;
    EXPECT_EQ(count_of(frames, boost::regex("error|warning")), 0u) << frames;

    // The verifier checks how the sections refer to each other, which the separate dumps above
    // don't cover.
    const std::string verify = run("llvm-dwarfdump-19 --verify " + dwarf.string());
    EXPECT_NE(verify.find("No errors."), std::string::npos) << verify;
}

// The labels become part of the test names, so they have to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    elf_dwarf_writer, image_cases_t,
    ::testing::Values(image_case_t{"v2", 0, 2, "little endian", "DYN", "X86-64", 1},
                      image_case_t{"v3", 0, 3, "little endian", "DYN", "X86-64", 1},
                      image_case_t{"v4", 0, 4, "little endian", "DYN", "X86-64", 1},
                      image_case_t{"v5", 0, 5, "little endian", "DYN", "X86-64", 1},
                      image_case_t{"v4_dwarf64", dwarf64, 4, "little endian", "DYN", "X86-64", 1},
                      image_case_t{"v5_dwarf64_big_aarch64", dwarf64 | big_endian | aarch64, 5, "big endian", "DYN",
                                   "AArch64", 1},
                      image_case_t{"v4_aarch64_rel", aarch64 | image_rel, 4, "little endian", "REL", "AArch64", 1},
                      image_case_t{"v5_x86_rel", image_rel, 5, "little endian", "REL", "X86-64", 1},
                      image_case_t{"v5_compressed", compressed, 5, "little endian", "DYN", "X86-64", 1},
                      image_case_t{"v4_padded_codes", 0, 4, "little endian", "DYN", "X86-64", 3},
                      image_case_t{"v5_debug_file_rel_big", separate | debug_rel | big_endian | aarch64, 5,
                                   "big endian", "DYN", "AArch64", 1}),
    [](const auto& info) { return std::string(info.param.label); });

// Every DWARF 5 unit type, and a DWARF 4 type unit in .debug_types.
TEST(elf_dwarf_writer, writes_every_unit_type)
{
    shape_description_t d(0, 2);
    // DWARF 5 numbers its unit types from 1 to 6, in the order in which the names are listed
    // below.
    for (std::uint8_t type = 1; type <= 6; ++type) {
        d.unit(5, type).abbrev(0, false, 1, {{name, form_string}}).entry(0, 0, type);
    }
    d.unit(4, 2, 0, false, true).abbrev(9, false, 1, {{name, form_string}}).entry(0, 0, 1);
    const temporary_directory_t directory;
    const auto image = write_file(directory, "image.so", assemble_shape(d.bytes()).image);
    const std::string info = run("llvm-dwarfdump-19 --debug-info --debug-types " + image.string());
    for (const char* type : {"DW_UT_compile", "DW_UT_type", "DW_UT_partial", "DW_UT_skeleton", "DW_UT_split_compile",
                             "DW_UT_split_type"}) {
        EXPECT_NE(info.find(std::string("unit_type = ") + type + ","), std::string::npos) << type << "\n" << info;
    }
    // Offset 0 shows that the version 4 unit opens a section of its own, although six units were
    // written before it.
    EXPECT_NE(info.find(".debug_types contents:\n0x00000000: Type Unit: length"), std::string::npos) << info;
    EXPECT_NE(info.find("type_signature = 0x000000005eed0002"), std::string::npos) << info;
}

// The DWARF 5 tables: string offsets, addresses, range and location lists
// with their offsets arrays.
TEST(elf_dwarf_writer, writes_the_dwarf5_tables)
{
    shape_description_t d(0, 4);
    d.unit(5).abbrev(0, false, 1, {{name, form_string}}).entry(0, 0, 0);
    // The string is chosen by letter and length: 2 and 3 mean the third letter three times, which
    // the "ccc" check below looks for.
    d.string(false, 2, 3).table(true, 1).table(false, 4);
    d.ranges(true, 1, 3, 0, 2).ranges(true, 2, 1).locations(1, 2, 1, 1);
    const temporary_directory_t directory;
    const auto image = write_file(directory, "image.so", assemble_shape(d.bytes()).image);
    const std::string dump = run("llvm-dwarfdump-19 --debug-rnglists --debug-loclists --debug-addr "
                                 "--debug-str-offsets --debug-str " +
                                 image.string());
    EXPECT_NE(dump.find("offset_entry_count = 0x00000002"), std::string::npos) << dump;
    // Functions are one byte long here and start at 0x1000, so this range is function 2. A second
    // match would mean that a list was written twice.
    EXPECT_EQ(count_of(dump, boost::regex("\\[0x0000000000001002, 0x0000000000001003\\)")), 1u) << dump;
    EXPECT_EQ(count_of(dump, boost::regex("DW_OP_reg0")), 2u) << dump;
    EXPECT_NE(dump.find("0x0000000000001003\n]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"ccc\""), std::string::npos) << dump;
    EXPECT_EQ(count_of(dump, boost::regex("error|warning")), 0u) << dump;
}

// Relocation sections of each format, CREL's decoded as written and with the
// count it claims.
TEST(elf_dwarf_writer, writes_relocations_of_each_format)
{
    // The same three relocations are written in two formats against one section, so the tool
    // should decode both to identical rows.
    elf_writer_t file(machine_t::x86_64, false, et_rel);
    section_t text;
    text.name = ".text";
    text.flags = shf_alloc | shf_execinstr;
    text.data = bytes_t(16, 0xc3);
    // The section goes in first because its symbols need the index that this call returns.
    const std::uint16_t text_index = file.add_section(std::move(text));
    // Entry 0 of an ELF symbol table is reserved, so f becomes 1 and g becomes 2. Those numbers
    // are the upper halves of the info values expected below.
    const std::uint32_t f = file.add_symbol({"f", 0, 1, stt_func, stb_global, text_index});
    const std::uint32_t g = file.add_symbol({"g", 8, 1, stt_func, stb_global, text_index});
    section_t info;
    info.name = ".debug_info";
    // Large enough that the 8-byte relocation at 0x900 still lies inside the section.
    info.data = bytes_t(4096, 0);
    const std::uint16_t info_index = file.add_section(std::move(info));
    // Covers both widths and a zero, a positive and a negative addend. The offsets first move by 8
    // and then by a much larger step, which matters for CREL because it stores differences between
    // entries.
    const std::vector<relocation_t> relocations = {{0x10, f, absolute_relocation(machine_t::x86_64, 8), 0},
                                                   {0x18, g, absolute_relocation(machine_t::x86_64, 4), 4},
                                                   {0x900, g, absolute_relocation(machine_t::x86_64, 8), -2}};
    file.add_relocations(info_index, relocation_format_t::rela, relocations);
    file.add_relocations(info_index, relocation_format_t::crel, relocations);
    const temporary_directory_t directory;
    const auto path = write_file(directory, "object.o", file.write());
    const std::string dump = run("llvm-readelf-19 -rW " + path.string());
    for (const char* section : {"'.rela.debug_info'", "'.crel.debug_info'"}) {
        EXPECT_NE(dump.find(std::string("Relocation section ") + section), std::string::npos) << dump;
    }
    // The info column joins the symbol number and the type: 1 and 1 for f at full width, and 2 and
    // 0xa for g at 32 bits. Each row is expected twice, once for each format.
    EXPECT_EQ(count_of(dump, boost::regex("0000000000000010 +0000000100000001 R_X86_64_64 +0000000000000000 f \\+ 0")),
              2u)
        << dump;
    EXPECT_EQ(count_of(dump, boost::regex("0000000000000018 +000000020000000a R_X86_64_32 +0000000000000008 g \\+ 4")),
              2u)
        << dump;
    EXPECT_EQ(count_of(dump, boost::regex("0000000000000900 +0000000200000001 R_X86_64_64 +0000000000000008 g - 2")), 2u)
        << dump;

    // A CREL header that claims more entries than its bytes hold.
    const bytes_t claimed = crel_contents(relocations, true, std::uint64_t{1} << 27);
    // The header is a ULEB128 number, the count times 8 plus 4 for the addend flag. With a count
    // of 1 << 27 its low seven bits are just the 4, and 0x80 marks that more bytes follow.
    EXPECT_EQ(claimed.front(), 0x80 | 4) << "the count's low bits and the addend flag";
    // With the true count the number is 28, which fits in a single byte without the continuation
    // bit.
    EXPECT_EQ(crel_contents(relocations, true).front(), 3 * 8 + 4);
}

// A compressed section's header and stream, and a claimed size.
TEST(elf_dwarf_writer, compresses_sections)
{
    shape_description_t d(compressed, 2);
    // A long run of one letter compresses well and is easy to recognise once it has been unpacked.
    d.string(false, 0, 5000);
    const temporary_directory_t directory;
    const auto image = write_file(directory, "image.so", assemble_shape(d.bytes()).image);
    // Looks for the C flag, and for the alignment of 8 that the 64-bit compression header needs.
    EXPECT_TRUE(boost::regex_search(run("llvm-readelf-19 -SW " + image.string()),
                                  boost::regex("\\.debug_str +PROGBITS .* C +0 +0 +8")));
    // Finding all 5000 letters at offset 0 shows that the stream unpacks to the full contents.
    EXPECT_NE(
        run("llvm-dwarfdump-19 --debug-str " + image.string()).find("0x00000000: \"" + std::string(5000, 'a') + "\""),
        std::string::npos);
    const bytes_t data(100, 7);
    // The claimed size replaces the true one of 100 in the header. 123456 is 0x1E240, so in big
    // order the 8-byte size ends in 1, 0xe2, 0x40; before it stand the type, 1 for zlib, and four
    // reserved bytes.
    const bytes_t contents = compressed_contents(data, true, 123456);
    EXPECT_EQ(bytes_t(contents.begin(), contents.begin() + 16),
              (bytes_t{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xe2, 0x40}));
}

// Every byte string is a description, and none assembles more than the limit.
TEST(elf_dwarf_writer, assembles_any_bytes_within_the_limit)
{
    // A fixed seed gives the same descriptions in each run, so a failure can be repeated from its
    // round number.
    std::uint32_t state = 12345;
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 1 to 598 bytes, so both very short descriptions and ones with many
        // operations occur.
        bytes_t description(1 + round * 3);
        for (auto& byte : description) {
            state = state * 1103515245 + 12345;
            // Takes the byte from the middle of the state, as the low bits of such a generator
            // repeat after a short period.
            byte = static_cast<std::uint8_t>(state >> 16);
        }
        const shape_images_t images = assemble_shape(description);
        // The limit applies to both files together, with 64 KiB allowed on top of it.
        EXPECT_LE(images.image.size() + images.debug_file.size(), shape_image_limit + 64 * 1024) << round;
        // An ELF64 header takes 64 bytes, so even a meaningless description has to yield a file
        // with room for one.
        EXPECT_GE(images.image.size(), 64u);
    }

    // Shapes whose bytes the room was counted short for: a line table's
    // file names and its rows each took the whole room; a declaration's
    // attributes were counted at two bytes each, where a name and a form
    // may take four; symbols at 32 bytes with their names, where a code
    // section's run to 36.
    const auto uleb = [](std::uint64_t value) {
        // Encodes seven bits to a byte, lowest first, with the high bit set while more follow. 300
        // becomes 0xAC, 0x02. The loop body runs before the test, so 0 still gives one byte.
        bytes_t out;
        do {
            out.push_back(static_cast<std::uint8_t>((value & 0x7f) | (value > 0x7f ? 0x80 : 0)));
            value >>= 7;
        } while (value != 0);
        return out;
    };
    const auto op = [](shape_op_t op, std::uint8_t mode) { return bytes_t{static_cast<std::uint8_t>(op), mode}; };
    // Turns a DWARF code into its position in the table. The code must be present, as a missing
    // one would give the table's length.
    const auto index_of = [](std::span<const std::uint64_t> table, std::uint64_t value) {
        return static_cast<std::uint8_t>(std::find(table.begin(), table.end(), value) - table.begin());
    };
    const std::uint8_t gnu_dwo_name = index_of(shape_attributes(), 0x2130); // DW_AT_GNU_dwo_name
    const std::uint8_t addr_index = index_of(shape_forms(), 0x1f01);      // DW_FORM_GNU_addr_index
    // Once the room is below two bytes for each attribute of the limit.
    const bytes_t wide_attributes = joined({{0, 1},
                                            op(shape_op_t::string, 0),
                                            uleb(1'000'000),
                                            op(shape_op_t::abbrev, 0),
                                            {0},
                                            uleb(100'000),
                                            {0, gnu_dwo_name, addr_index}});
    // A thousand code operations with a zero argument come before the one that asks for 1 << 30,
    // so its symbols refer to a section with a high index.
    bytes_t many_code_sections;
    for (int i = 0; i < 1000; ++i) {
        many_code_sections = joined({many_code_sections, op(shape_op_t::code, 0), uleb(0)});
    }
    struct case_t {
        const char* name;
        bytes_t description;
    };
    // Each description asks for far more than the limit allows, so the result depends on how the
    // remaining room is counted and not on the request.
    const case_t cases[] = {
        {"a line table of a long file name and rows",
         joined({{0, 1}, op(shape_op_t::lines, 0), uleb(2), uleb(1'100'000), uleb(1u << 30), uleb(0)})},
        {"a declaration of four-byte attributes", wide_attributes},
        {"symbols of the thousandth code section",
         joined({{0, 1}, many_code_sections, op(shape_op_t::code, 0), uleb(1u << 30)})},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const shape_images_t images = assemble_shape(c.description);
        EXPECT_LE(images.image.size() + images.debug_file.size(), shape_image_limit + 64 * 1024);
        // The lower bound shows that the case really filled the room. Without it, a shape that was
        // cut down to almost nothing would pass the upper bound and prove nothing.
        EXPECT_GE(images.image.size() + images.debug_file.size(), shape_image_limit * 9 / 10);
    }
}

} // namespace
} // namespace vantor::testing::elf
