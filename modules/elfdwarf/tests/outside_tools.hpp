/*
 * Runs command-line tools on an image through run() and turns what they print into plain structs
 * that a test can compare with its own results. Each function starts its own process per call and
 * keeps nothing between calls but its constant regexes. The text parsers go line by line and pass
 * over lines they do not recognise, so a changed output format shows up as missing entries, not as
 * an error. symbolize() parses JSON instead and throws when a key is absent.
 */
#pragma once

// What the LLVM and binutils command-line tools say about an image, parsed
// from their output: the references our image metadata is checked against.

#include <cstdint>
#include <filesystem>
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

#include <nlohmann/json.hpp>

#include "elf_fixtures.hpp"

namespace vantor::elfdwarf::testing {

// `section` holds the index column as printed, so a defined symbol has a number such as "12"
// there, not a section name.
struct tool_symbol_t {
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    std::string type;
    std::string binding;
    std::string section; // "UND" for undefined
    std::string name;    // without a version suffix
};

// `tool -sW image`: llvm-readelf-19 or binutils readelf, both tables.
inline std::vector<tool_symbol_t> readelf_symbols(const std::string& tool, const std::filesystem::path& image)
{
    // After the row number come value, size, type, binding, visibility, section index and name.
    // Headings do not fit, nor does a row without a name, such as the null symbol at index 0, so
    // neither reaches the result.
    static const std::regex line(
        R"(^\s*\d+:\s+([0-9a-fA-F]+)\s+(\d+|0x[0-9a-fA-F]+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*$)");
    std::vector<tool_symbol_t> symbols;
    std::istringstream in(run(tool + " -sW " + shell_quoted(image)));
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (!std::regex_match(text, match, line)) {
            continue;
        }
        tool_symbol_t symbol;
        symbol.value = std::stoull(match[1], nullptr, 16);
        // Base 0 takes both forms the regex admits: "24" and "0x18" each give 24.
        symbol.size = std::stoull(match[2], nullptr, 0);
        symbol.type = match[3];
        symbol.binding = match[4];
        symbol.section = match[6];
        // Cuts at the first '@', so "memcpy@@GLIBC_2.14" becomes "memcpy"; without one, find()
        // gives npos and the whole name is kept. A symbol matched in both tables is returned
        // twice.
        symbol.name = match[7].str().substr(0, match[7].str().find('@'));
        symbols.push_back(symbol);
    }
    return symbols;
}

inline std::string readelf_build_id(const std::filesystem::path& image)
{
    static const std::regex line(R"(Build ID:\s*([0-9a-f]+))");
    std::smatch match;
    const std::string text = run("llvm-readelf-19 -n " + shell_quoted(image));
    // No match gives an empty string, which is also what an image without a build ID yields.
    return std::regex_search(text, match, line) ? match[1].str() : std::string();
}

struct disassembly_t {
    std::set<std::uint64_t> instructions;
    // Labels of the ".plt" section, "<name>" by address.
    std::map<std::uint64_t, std::string> plt_labels;
};

inline disassembly_t objdump_disassembly(const std::filesystem::path& image)
{
    static const std::regex section(R"(^Disassembly of section (\S+):)");
    static const std::regex label(R"(^([0-9a-f]+) <(.+)>:$)");
    // Indentation tells instructions from labels: "    1020: jmp" is an instruction at 0x1020,
    // while "0000000000001020 <puts@plt>:" starts in the first column and is a label.
    static const std::regex instruction(R"(^\s+([0-9a-f]+):\s)");
    disassembly_t disassembly;
    std::string current_section;
    std::istringstream in(run("llvm-objdump-19 -d --no-show-raw-insn " + shell_quoted(image)));
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_search(text, match, section)) {
            // Stays in force until the next section heading. It filters the labels alone;
            // instruction addresses are collected from every section listed.
            current_section = match[1];
        } else if (std::regex_match(text, match, label)) {
            if (current_section == ".plt") {
                disassembly.plt_labels.emplace(std::stoull(match[1], nullptr, 16), match[2]);
            }
        } else if (std::regex_search(text, match, instruction)) {
            disassembly.instructions.insert(std::stoull(match[1], nullptr, 16));
        }
    }
    return disassembly;
}

// One frame description entry as llvm-dwarfdump prints it: its range and
// its rows, each a text such as "CFA=RSP+8: RIP=[CFA-8]".
struct tool_fde_t {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::vector<std::pair<std::uint64_t, std::string>> rows;
};

// .debug_frame's entries first, then .eh_frame's, as llvm-dwarfdump prints them.
inline std::vector<tool_fde_t> dwarfdump_frames(const std::filesystem::path& image)
{
    static const std::regex fde(R"(FDE cie=\S+ pc=([0-9a-f]+)\.\.\.([0-9a-f]+))");
    static const std::regex row(R"(^\s+0x([0-9a-f]+): (CFA=.*)$)");
    std::vector<tool_fde_t> fdes;
    bool in_fde = false;
    std::istringstream in(run("llvm-dwarfdump-19 --debug-frame " + shell_quoted(image)));
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_search(text, match, fde)) {
            // "pc=1000...1016" becomes start 0x1000 and end 0x1016, the first address past the
            // range.
            fdes.push_back({std::stoull(match[1], nullptr, 16), std::stoull(match[2], nullptr, 16), {}});
            in_fde = true;
        } else if (text.find(" CIE") != std::string::npos) {
            // A CIE closes the entry before it, so rows printed under the CIE are not added to
            // that FDE. The FDE line spells its own reference "cie=" in lower case and is matched
            // first.
            in_fde = false;
        } else if (in_fde && std::regex_match(text, match, row)) {
            fdes.back().rows.emplace_back(std::stoull(match[1], nullptr, 16), match[2]);
        }
    }
    return fdes;
}

// One inlined call. The ranges are half-open: a single pair from low_pc and high_pc, or one pair
// for each line of a printed range list. The name stays empty if no quoted origin name is found.
struct tool_inline_t {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

// The inlined subroutines of llvm-dwarfdump's --debug-info listing, named by
// their abstract origins.
inline std::vector<tool_inline_t> dwarfdump_inlines(const std::filesystem::path& image)
{
    static const std::regex origin(R"(DW_AT_abstract_origin\s+\(0x[0-9a-f]+ \"([^\"]*)\"\))");
    static const std::regex low(R"(DW_AT_low_pc\s+\(0x([0-9a-f]+)\))");
    static const std::regex high(R"(DW_AT_high_pc\s+\(0x([0-9a-f]+)\))");
    static const std::regex range(R"(^\s+\[0x([0-9a-f]+), 0x([0-9a-f]+)\))");
    std::vector<tool_inline_t> inlines;
    bool in_inline = false;
    std::optional<std::uint64_t> low_pc;
    std::istringstream in(run("llvm-dwarfdump-19 --debug-info " + shell_quoted(image)));
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        // Any tag line ends the attributes of the entry before it, so a nested variable's or
        // block's addresses are not credited to the inlined call. Clearing low_pc keeps one
        // entry's start from pairing with another's end.
        if (text.find("DW_TAG_") != std::string::npos) {
            in_inline = text.find("DW_TAG_inlined_subroutine") != std::string::npos;
            if (in_inline) {
                inlines.emplace_back();
            }
            low_pc.reset();
            continue;
        }
        if (!in_inline) {
            continue;
        }
        if (std::regex_search(text, match, origin)) {
            inlines.back().name = match[1];
        } else if (std::regex_search(text, match, low)) {
            low_pc = std::stoull(match[1], nullptr, 16);
        } else if (std::regex_search(text, match, high) && low_pc) {
            // The printed high_pc is taken as an end address, not as a length, and counts only
            // once the same entry has given its low_pc.
            inlines.back().ranges.emplace_back(*low_pc, std::stoull(match[1], nullptr, 16));
        } else if (std::regex_search(text, match, range)) {
            inlines.back().ranges.emplace_back(std::stoull(match[1], nullptr, 16), std::stoull(match[2], nullptr, 16));
        }
    }
    return inlines;
}

struct tool_frame_t {
    std::string function;
    std::string file;
    std::uint32_t line = 0;
    std::string start_file;
    std::uint32_t start_line = 0;
};

// llvm-symbolizer-19 --inlining (and `options`) for each address: the
// innermost frame first.
inline std::map<std::uint64_t, std::vector<tool_frame_t>>
symbolize(const std::filesystem::path& image, const std::set<std::uint64_t>& addresses, const std::string& options = "")
{
    // Lives until the function returns, so the address list is still there when the tool reads it.
    temporary_directory_t directory;
    {
        // The inner block closes the stream, which flushes the list to disk before the tool is
        // started.
        std::ofstream list(directory / "addresses");
        for (const auto address : addresses) {
            list << "0x" << std::hex << address << "\n";
        }
    }
    // `options` goes into the command unquoted, so it can carry several flags.
    const std::string output = run("llvm-symbolizer-19 --inlining --output-style=JSON " + options +
                                   " --obj=" + shell_quoted(image) + " < " + shell_quoted(directory / "addresses"));
    std::map<std::uint64_t, std::vector<tool_frame_t>> frames;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            continue;
        }
        const auto json = nlohmann::json::parse(line);
        // Keyed by the address the tool echoes back; base 16 accepts its "0x" prefix. Frames are
        // appended in the order of the Symbol array, which keeps the inlining order.
        auto& chain = frames[std::stoull(json.at("Address").get<std::string>(), nullptr, 16)];
        for (const auto& symbol : json.at("Symbol")) {
            chain.push_back({symbol.at("FunctionName").get<std::string>(), symbol.at("FileName").get<std::string>(),
                             symbol.at("Line").get<std::uint32_t>(), symbol.at("StartFileName").get<std::string>(),
                             symbol.at("StartLine").get<std::uint32_t>()});
        }
    }
    return frames;
}

} // namespace vantor::elfdwarf::testing
