// A unit the DWARF reader must not read (its abbreviations name a form it
// cannot size, or it has no unit entry) is left out with its entries and
// line table; the image's symbols and its other units' lines are kept, as
// llvm-dwarfdump reads them from the undamaged image.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
// GCC 12 warns inside its own <regex> (a std::function member of the
// matcher state) when instantiated with sanitizers at -O1.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"
#include "analysis/images/name_files.hpp"
#include "elf_fixtures.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "image_metadata_test_support.hpp"
#include "outside_tools.hpp"

namespace vantor::elfdwarf {
namespace {

using namespace testing;
using analysis::images::source_file_uid_t;
using analysis::images::testing::read_entry;
using analysis::images::testing::read_entry_t;
using bytes_t = std::vector<std::uint8_t>;

constexpr const char* refused_source = R"(int refused_twice(int x)
{
    return x * 2;
}
int refused_more(int x)
{
    return refused_twice(x) + 1;
}
)";

constexpr const char* before_source = R"(int before_cube(int x)
{
    return x * x * x;
}
int before_both(int x)
{
    int c = before_cube(x);
    return c - x;
}
)";

constexpr const char* kept_source = R"(int kept_square(int x)
{
    int y = x * x;
    return y + 3;
}
int kept_sum(int x, int n)
{
    int s = 0;
    for (int i = 0; i < n; ++i) {
        s += kept_square(x + i);
    }
    return s;
}
)";

bytes_t read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const bytes_t& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The file offset of a section, from llvm-readelf.
std::uint64_t section_file_offset(const std::filesystem::path& image, const std::string& name)
{
    static const std::regex row(R"(\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+)");
    std::istringstream in(run("llvm-readelf-19 -S -W " + shell_quoted(image)));
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_search(text, match, row) && match[1] == name) {
            return std::stoull(match[2], nullptr, 16);
        }
    }
    throw std::runtime_error("no section " + name);
}

// A compile unit as llvm-dwarfdump prints it.
struct tool_unit_t {
    std::uint64_t offset = 0;
    std::uint64_t abbreviation_offset = 0;
    std::uint64_t entry_offset = 0; // the unit entry
    std::string name;
    std::uint64_t line_table = 0;
};

std::vector<tool_unit_t> dwarfdump_units(const std::filesystem::path& image)
{
    static const std::regex unit(R"(^0x([0-9a-f]+): Compile Unit: .*abbr_offset = 0x([0-9a-f]+))");
    static const std::regex entry(R"(^0x([0-9a-f]+): DW_TAG_compile_unit)");
    static const std::regex name(R"(^\s+DW_AT_name\s+\(\"([^\"]*)\"\))");
    static const std::regex stmt_list(R"(^\s+DW_AT_stmt_list\s+\(0x([0-9a-f]+)\))");
    std::vector<tool_unit_t> units;
    std::istringstream in(run("llvm-dwarfdump-19 --debug-info " + shell_quoted(image)));
    bool in_unit_entry = false;
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_search(text, match, unit)) {
            units.push_back({std::stoull(match[1], nullptr, 16), std::stoull(match[2], nullptr, 16)});
        } else if (std::regex_search(text, match, entry) && !units.empty()) {
            units.back().entry_offset = std::stoull(match[1], nullptr, 16);
            in_unit_entry = true;
        } else if (text.find("DW_TAG_") != std::string::npos) {
            in_unit_entry = false;
        } else if (in_unit_entry && std::regex_search(text, match, name) && units.back().name.empty()) {
            units.back().name = match[1];
        } else if (in_unit_entry && std::regex_search(text, match, stmt_list)) {
            units.back().line_table = std::stoull(match[1], nullptr, 16);
        }
    }
    return units;
}

struct tool_row_t {
    std::uint64_t address = 0;
    std::uint32_t line = 0;
    bool end_sequence = false;
};

// The rows of each line table by its offset, from llvm-dwarfdump --debug-line.
std::map<std::uint64_t, std::vector<tool_row_t>> dwarfdump_line_tables(const std::filesystem::path& image)
{
    static const std::regex table(R"(^debug_line\[0x([0-9a-f]+)\])");
    static const std::regex row(R"(^0x([0-9a-f]+)\s+(\d+)\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+\s*(.*)$)");
    std::map<std::uint64_t, std::vector<tool_row_t>> tables;
    std::vector<tool_row_t>* current = nullptr;
    std::istringstream in(run("llvm-dwarfdump-19 --debug-line " + shell_quoted(image)));
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_search(text, match, table)) {
            current = &tables[std::stoull(match[1], nullptr, 16)];
        } else if (current != nullptr && std::regex_match(text, match, row)) {
            current->push_back({std::stoull(match[1], nullptr, 16), static_cast<std::uint32_t>(std::stoul(match[2])),
                                match[3].str().find("end_sequence") != std::string::npos});
        }
    }
    return tables;
}

// The line a table gives an address: the last row at or below it in the
// sequence that covers it; none outside every sequence.
std::optional<std::uint32_t> line_at(const std::vector<tool_row_t>& rows, std::uint64_t address)
{
    std::optional<std::uint32_t> line;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].end_sequence) {
            if (line && address < rows[i].address) {
                return line;
            }
            line.reset();
            continue;
        }
        if (rows[i].address <= address) {
            line = rows[i].line;
        } else if (line) {
            return line;
        }
    }
    return std::nullopt;
}

// Replaces the form of the first attribute of the unit's first abbreviation
// (a one-byte ULEB128 in the tables gcc writes).
void patch_first_form(bytes_t& bytes, std::uint64_t table, std::uint8_t form)
{
    std::uint64_t at = table;
    const auto skip_uleb = [&] {
        while (bytes.at(at++) & 0x80) {
        }
    };
    skip_uleb(); // code
    skip_uleb(); // tag
    ++at;        // has children
    skip_uleb(); // attribute
    ASSERT_EQ(bytes.at(at + 1) & 0x80, 0) << "the first attribute's form is no single byte";
    ASSERT_EQ(bytes.at(at) & 0x80, 0) << "the first attribute's form is no single byte";
    bytes.at(at) = form;
}

struct image_run_t {
    bool record = false;
    std::vector<std::string> failures;
    std::set<warning_t> warnings;
    std::optional<read_entry_t> entry;
    analysis::images::source_file_map_t sources;
};

image_run_t process(const capture_fixture_t& capture, const std::string& name)
{
    run_t run(capture, {name});
    image_run_t outcome;
    outcome.record = run.result && run.result->size() == 1;
    outcome.failures = run.warnings();
    if (outcome.record) {
        outcome.entry = read_entry(capture.entry(name));
        outcome.warnings = analysis::db::read::read_warnings_metadata(capture.entry(name));
        outcome.sources = analysis::images::read_sources_xml(capture.entry(name) / "sources.xml");
    }
    return outcome;
}

// One unit of an image refused by a form of its abbreviations (the
// unassigned 0x2d, DW_FORM_indirect 0x16) or for want of a unit entry: a
// DWARF warning, and the rest of the image as if the unit had no debug
// information. The refused unit comes first (it reads as a unit entry
// alone) or between two kept units (its bytes join the unit before it):
// either way every kept unit's lines are llvm-dwarfdump's rows of the
// undamaged image, at the offsets it gives.
TEST(refused_units, a_refused_unit_leaves_the_symbols_and_the_other_units_lines)
{
    struct layout_t {
        const char* name;
        std::vector<const char*> sources; // in unit order
        std::size_t refused;              // the refused unit's index
    };
    const layout_t layouts[] = {
        {"the first unit refused", {"refused.c", "kept.c"}, 0},
        {"a unit refused between two kept ones", {"before.c", "refused.c", "kept.c"}, 1},
    };
    for (const layout_t& layout : layouts) {
        SCOPED_TRACE(layout.name);
        capture_fixture_t capture;
        const std::filesystem::path directory = capture.directory.path();
        write_text_file(directory / "refused.c", refused_source);
        write_text_file(directory / "before.c", before_source);
        std::string sources;
        for (const char* source : layout.sources) {
            sources += std::string(" ") + source;
        }
        build(directory, "kept.c", kept_source, "libunits.so",
              "cd {dir} && gcc-12 -g -O0 -fPIC -shared -nostdlib" + sources + " -o {out}");
        const std::filesystem::path image = directory / "libunits.so";
        const bytes_t original = read_bytes(image);

        const std::vector<tool_unit_t> units = dwarfdump_units(image);
        ASSERT_EQ(units.size(), layout.sources.size());
        for (std::size_t i = 0; i < units.size(); ++i) {
            ASSERT_EQ(units[i].name, layout.sources[i]);
        }
        const tool_unit_t& refused = units[layout.refused];
        for (const tool_unit_t& unit : units) {
            ASSERT_TRUE(&unit == &refused || unit.abbreviation_offset != refused.abbreviation_offset);
        }
        const auto tables = dwarfdump_line_tables(image);
        // The kept functions' rows, by the prefix of their names.
        std::map<std::string, const std::vector<tool_row_t>*> kept_rows;
        for (const tool_unit_t& unit : units) {
            if (&unit != &refused) {
                const std::vector<tool_row_t>& rows = tables.at(unit.line_table);
                ASSERT_FALSE(rows.empty());
                kept_rows[unit.name == "before.c" ? "before_" : "kept_"] = &rows;
            }
        }
        const std::uint64_t abbreviations = section_file_offset(image, ".debug_abbrev");
        const std::uint64_t info = section_file_offset(image, ".debug_info");
        // The refused unit's DWARF 5 line table as gcc writes it: its address
        // size, the directories' path form (line_strp), the files' directory
        // index form (udata), and its program, whose DW_LNE_set_address comes
        // first or after a DW_LNS_set_column.
        const std::uint64_t lines = section_file_offset(image, ".debug_line") + refused.line_table;
        ASSERT_EQ(original.at(lines + 4), 5);
        ASSERT_EQ(original.at(lines + 6), 8);
        ASSERT_EQ(original.at(lines + 32), 0x1f);
        ASSERT_EQ(original.at(lines + 41), 0x02);
        ASSERT_EQ(original.at(lines + 42), 0x0f);
        std::uint64_t set_address = lines + 12 + original.at(lines + 8);
        if (original.at(set_address) == 0x05) {
            set_address += 2;
        }
        ASSERT_EQ(bytes_t(original.begin() + static_cast<std::ptrdiff_t>(set_address),
                          original.begin() + static_cast<std::ptrdiff_t>(set_address + 3)),
                  (bytes_t{0x00, 0x09, 0x02}));
        std::set<std::string> tool_functions;
        for (const auto& symbol : readelf_symbols("llvm-readelf-19", image)) {
            if (symbol.type == "FUNC" && symbol.section != "UND") {
                tool_functions.insert(symbol.name);
            }
        }
        ASSERT_TRUE(tool_functions.contains("refused_more") && tool_functions.contains("kept_sum"));

        struct case_t {
            const char* name;
            std::function<void(bytes_t&)> damage;
            const char* warning;
        };
        const case_t cases[] = {
            {"unassigned form 0x2d",
             [&](bytes_t& bytes) { patch_first_form(bytes, abbreviations + refused.abbreviation_offset, 0x2d); },
             "unsupported DWARF form"},
            {"DW_FORM_indirect",
             [&](bytes_t& bytes) { patch_first_form(bytes, abbreviations + refused.abbreviation_offset, 0x16); },
             "unsupported DWARF form"},
            // An abbreviation code the unit's table does not hold: no entry
            // of the unit can be read.
            {"no unit entry", [&](bytes_t& bytes) { bytes.at(info + refused.entry_offset) = 0x7f; }, "No unit DIE"},
            // The line table alone is left out. Directories' paths
            // read as addresses of a size the reader has no case for (it
            // crashed).
            {"a line table header's address size 0",
             [&](bytes_t& bytes) {
                 bytes.at(lines + 6) = 0;
                 bytes.at(lines + 32) = 0x01;
             },
             "unsupported address size in a DWARF line table"},
            {"a line table header's address size 16",
             [&](bytes_t& bytes) {
                 bytes.at(lines + 6) = 16;
                 bytes.at(lines + 32) = 0x01;
             },
             "unsupported address size in a DWARF line table"},
            // A file's directory index read as a constant from a string.
            {"a directory index of a string form", [&](bytes_t& bytes) { bytes.at(lines + 42) = 0x08; },
             "unsupported DWARF form"},
            // An extended opcode whose length, 2^64 - 12, ends before it: the
            // reader went back for ever.
            {"an extended opcode's length that wraps",
             [&](bytes_t& bytes) {
                 const bytes_t wrapping{0xf4, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
                 std::copy(wrapping.begin(), wrapping.end(),
                           bytes.begin() + static_cast<std::ptrdiff_t>(set_address + 1));
             },
             "DWARF line program opcodes run back or past their program"},
        };
        for (const case_t& c : cases) {
            SCOPED_TRACE(c.name);
            bytes_t damaged = original;
            c.damage(damaged);
            const std::string name = std::string("lib") + std::to_string(&c - cases) + ".so";
            write_bytes(capture.image(name), damaged);
            const image_run_t outcome = process(capture, name);
            ASSERT_TRUE(outcome.record) << ::testing::PrintToString(outcome.failures);
            EXPECT_TRUE(outcome.failures.empty()) << ::testing::PrintToString(outcome.failures);
            EXPECT_TRUE(outcome.warnings.contains(warning_t{"Program Image Processing", c.warning,
                                                            warning_category_t::elf_dwarf, warning_severity_t::medium}))
                << ::testing::PrintToString(outcome.failures);
            EXPECT_EQ(outcome.warnings.size(), 1u) << ::testing::PrintToString(outcome.warnings);

            std::set<std::string> functions;
            std::map<std::string, int> kept_instructions; // by prefix
            for (const auto& symbol : outcome.entry->symbols) {
                const std::string& function = symbol.record.names.name;
                functions.insert(function);
                if (function.ends_with("@plt")) {
                    continue;
                }
                const std::string prefix = function.substr(0, function.find('_') + 1);
                const auto rows = kept_rows.find(prefix);
                std::uint64_t region_start = 0;
                for (const auto& region : symbol.regions) {
                    for (const auto& opcode : region.opcodes) {
                        if (!opcode.valid) {
                            continue;
                        }
                        const std::uint64_t address = symbol.record.address + region_start + opcode.pos;
                        const auto& line = opcode.outer_source_line;
                        if (rows == kept_rows.end()) {
                            // The refused unit's code has no lines.
                            EXPECT_EQ(line, analysis::images::source_line_t{}) << function;
                            continue;
                        }
                        ++kept_instructions[prefix];
                        const auto file = outcome.sources.find(line.source_file_uid);
                        ASSERT_NE(file, outcome.sources.end()) << function;
                        EXPECT_TRUE(file->second.path.ends_with("/" + prefix.substr(0, prefix.size() - 1) + ".c"))
                            << file->second.path;
                        EXPECT_EQ(std::optional<std::uint32_t>(line.line_no), line_at(*rows->second, address))
                            << function << "+" << address - symbol.record.address;
                    }
                    region_start += region.record.size;
                }
            }
            for (const auto& [prefix, rows] : kept_rows) {
                EXPECT_GT(kept_instructions[prefix], 10) << prefix;
            }
            for (const std::string& function : tool_functions) {
                EXPECT_TRUE(functions.contains(function)) << function;
            }
            for (const auto& [uid, file] : outcome.sources) {
                EXPECT_FALSE(file.path.ends_with("refused.c")) << file.path;
            }
        }
    }
}

// Three DWARF 4 units in order: f's, a refused one (`refused` at `position`
// 0 or 1), g's. The abbreviations' second table names a form of no size.
std::string units_assembly(const std::string& refused, int position)
{
    const auto unit = [](const std::string& label, const std::string& file, const std::string& function) {
        return ".L" + label + ":\n    .long .L" + label + "_end - .L" + label + "_start\n.L" + label +
               "_start:\n    .short 4\n    .long 0\n    .byte 8\n    .byte 1\n    .asciz \"" + file +
               "\"\n    .quad " + function + "\n    .long 2\n    .byte 2\n    .asciz \"" + function +
               "\"\n    .quad " + function + "\n    .long 2\n    .byte 0\n.L" + label + "_end:\n";
    };
    return functions_f_and_g + R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 2, 0x2e, 0, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 0
    .byte 1, 0x11, 0, 0x03, 0x2d, 0, 0
    .byte 0
    .section .debug_info,"",@progbits
)" + (position == 0 ? refused : "") +
           unit("a", "f.c", "f") + (position == 1 ? refused : "") + unit("c", "g.c", "g");
}

// A refused unit between two kept ones is hidden whole, its
// bytes joined to the unit before it; as the first unit, with none before
// it, it reads as a unit entry alone, and a unit of a header alone, which
// has no room for one, still fails the image.
TEST(refused_units, refused_units_first_and_between)
{
    struct case_t {
        const char* name;
        const char* unit;
        const char* warning;
        bool first_fails; // as the first unit
    };
    const case_t cases[] = {
        {"a unit of a header alone", "    .long 7\n    .short 4\n    .long 0\n    .byte 8\n", "No unit DIE", true},
        {"a unit whose table names a form of no size",
         "    .long 9\n    .short 4\n    .long 23\n    .byte 8\n    .byte 1, 0\n", "unsupported DWARF form", false},
    };
    capture_fixture_t capture;
    for (const case_t& c : cases) {
        for (const int position : {1, 0}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(position));
            const std::string name = "units" + std::to_string(&c - cases) + std::to_string(position) + ".so";
            build(capture.directory.path(), name + ".s", units_assembly(c.unit, position), name,
                  "llvm-mc-19 -filetype=obj -triple=x86_64 {src} -o {out}.o && ld.lld -shared {out}.o -o {out}");
            const std::vector<tool_unit_t> units = dwarfdump_units(capture.directory / name);
            ASSERT_EQ(units.size(), 3u);
            std::filesystem::rename(capture.directory / name, capture.image(name));
            const image_run_t outcome = process(capture, name);
            if (position == 0 && c.first_fails) {
                EXPECT_FALSE(outcome.record);
                EXPECT_EQ(outcome.failures, (std::vector<std::string>{"Failed to process \"" + name +
                                                                       "\" due to ELF/DWARF exception: " + c.warning}));
                continue;
            }
            ASSERT_TRUE(outcome.record) << ::testing::PrintToString(outcome.failures);
            EXPECT_EQ(outcome.warnings, (std::set<warning_t>{{"Program Image Processing", c.warning,
                                                              warning_category_t::elf_dwarf,
                                                              warning_severity_t::medium}}));
            std::set<std::string> functions;
            for (const auto& symbol : outcome.entry->symbols) {
                functions.insert(symbol.record.names.name);
            }
            EXPECT_TRUE(functions.contains("f") && functions.contains("g")) << ::testing::PrintToString(functions);
        }
    }
}

} // namespace
} // namespace vantor::elfdwarf
