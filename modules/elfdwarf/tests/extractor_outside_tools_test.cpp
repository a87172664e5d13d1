// Images compiled here by gcc-12 and clang-14 go through image processing;
// what the entry records is checked against llvm-readelf, readelf,
// llvm-objdump, llvm-dwarfdump and llvm-symbolizer on the same images.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "analysis/images/name_files.hpp"
#include "elf_fixtures.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "image_metadata_test_support.hpp"
#include "outside_tools.hpp"
#include "recording_progress_monitor.hpp"

namespace vantor::elfdwarf {
namespace {

using namespace testing;
using analysis::images::frame_location_t;
using analysis::images::inlined_subroutine_uid_t;
using analysis::images::instruction_family_t;
using analysis::images::source_file_uid_t;
using analysis::images::source_line_t;
using analysis::images::testing::read_entry;
using analysis::images::testing::read_entry_t;
using analysis::images::testing::read_symbol_t;
using type_t = frame_location_t::type_t;

// Gives inline chains of different depth: top and other both inline mid, which inlines leaf twice
// with different arguments. With WITH_EXT the code has no main and calls an undefined function, so
// a shared image needs a PLT stub for it; without it the program links by itself.
constexpr const char* chain_source = R"(
#ifdef WITH_EXT
extern int ext(int);
#define EXT(x) ext(x)
#else
#define EXT(x) (x)
#endif
static inline __attribute__((always_inline)) int leaf(int x) { return x * 3 + 1; }
static inline __attribute__((always_inline)) int mid(int x) { return leaf(x) + leaf(x ^ 5); }
__attribute__((noinline)) int top(int x) { return mid(x) * 2 + EXT(x); }
__attribute__((noinline)) int other(int n)
{
    int s = 0;
    for (int i = 0; i < n; ++i) {
        if (i & 1) {
            s += top(i);
        } else {
            s ^= mid(i);
        }
    }
    return s;
}
#ifndef WITH_EXT
int main(int argc, char** argv) { (void)argv; return other(argc) & 0x7f; }
#endif
)";

// The cold call inside an unlikely branch invites GCC to move that part of work away from the
// rest, so that one function's code lies in two places.
constexpr const char* cold_source = R"(
#include <stdio.h>
__attribute__((cold, noinline)) void report(int i) { printf("rare %d\n", i); }
__attribute__((noinline)) int work(int x)
{
    int s = 0;
    for (int i = 0; i < x; ++i) {
        if (i == 12345) {
            report(i);
            s -= i * 3;
            printf("again %d\n", s);
        }
        s += i * i;
    }
    return s;
}
int main(int argc, char** argv) { (void)argv; return work(argc); }
)";

enum class machine_t { x86_64, aarch64, thumb };

// The flags choose the checks: gcc adds a second symbol comparison with GNU readelf, and
// lines_only leaves out the inline and frame checks and compares lines just where nothing is
// inlined. The members are filled by position, so their order matters to the table below.
struct fixture_t {
    const char* name;
    const char* source;
    const char* command;
    machine_t machine;
    bool gcc;
    bool lines_only;
    // The version of every CIE of the image's .debug_frame; 0 where the
    // image has frames in .eh_frame only.
    int debug_frame_version = 0;
};

// The chain builds with GCC turn block partitioning off to keep each function in one piece;
// gcc_cold_parts leaves it on and is therefore checked for lines only. With
// -fno-asynchronous-unwind-tables the compilers put their frames in .debug_frame. Names containing
// "shared" are read by check_plt, which then expects stubs unless the machine is Thumb.
const fixture_t fixtures[] = {
    {"gcc_pie", chain_source, "gcc-12 -g -O2 -fno-reorder-blocks-and-partition -fPIE -pie -o {out} {src}",
     machine_t::x86_64, true, false},
    {"gcc_no_pie", chain_source, "gcc-12 -g -O2 -fno-reorder-blocks-and-partition -no-pie -o {out} {src}",
     machine_t::x86_64, true, false},
    {"gcc_shared_gc_sections", chain_source,
     "gcc-12 -g -O2 -fno-reorder-blocks-and-partition -DWITH_EXT -fPIC -shared -ffunction-sections "
     "-Wl,--gc-sections -o {out} {src}",
     machine_t::x86_64, true, false},
    {"clang_pie", chain_source, "clang-14 -g -O2 -fPIE -pie -o {out} {src}", machine_t::x86_64, false, false},
    {"clang_aarch64_shared", chain_source,
     "clang-14 --target=aarch64-linux-gnu -g -O2 -fPIC -DWITH_EXT -c {src} -o {out}.o && "
     "ld.lld -shared -nostdlib {out}.o -o {out}",
     machine_t::aarch64, false, false},
    {"clang_thumb_shared", chain_source,
     "clang-14 --target=armv7a-linux-gnueabihf -mthumb -g -O2 -fPIC -DWITH_EXT -c {src} -o {out}.o && "
     "ld.lld -shared -nostdlib {out}.o -o {out}",
     machine_t::thumb, false, false},
    {"gcc_cold_parts", cold_source, "gcc-12 -g -O2 -o {out} {src}", machine_t::x86_64, true, true},
    // Frames in .debug_frame, in the CIE versions the compilers write.
    {"gcc_debug_frame_v1", chain_source,
     "gcc-12 -g -O2 -fno-reorder-blocks-and-partition -fno-asynchronous-unwind-tables -fPIE -pie -o {out} {src}",
     machine_t::x86_64, true, false, 1},
    {"gcc_debug_frame_v3", chain_source,
     "gcc-12 -gdwarf-3 -O2 -fno-reorder-blocks-and-partition -fno-asynchronous-unwind-tables -fno-dwarf2-cfi-asm "
     "-fPIE -pie -o {out} {src}",
     machine_t::x86_64, true, false, 3},
    {"gcc_debug_frame_v4", chain_source,
     "gcc-12 -g -O2 -fno-reorder-blocks-and-partition -fno-asynchronous-unwind-tables -Wa,--gdwarf-cie-version=4 "
     "-fPIE -pie -o {out} {src}",
     machine_t::x86_64, true, false, 4},
    {"clang_aarch64_debug_frame_v3", chain_source,
     "clang-14 --target=aarch64-linux-gnu -gdwarf-3 -O2 -fPIC -DWITH_EXT -fno-asynchronous-unwind-tables -c {src} "
     "-o {out}.o && ld.lld -shared -nostdlib {out}.o -o {out}",
     machine_t::aarch64, false, false, 3},
    {"clang_aarch64_debug_frame_v4", chain_source,
     "clang-14 --target=aarch64-linux-gnu -g -O2 -fPIC -DWITH_EXT -fno-asynchronous-unwind-tables -c {src} "
     "-o {out}.o && ld.lld -shared -nostdlib {out}.o -o {out}",
     machine_t::aarch64, false, false, 4},
};

// The versions of the CIEs of an image's .debug_frame, as llvm-dwarfdump
// lists them.
std::set<int> debug_frame_cie_versions(const std::filesystem::path& image)
{
    static const std::regex version(R"(^\s+Version:\s+(\d+)$)");
    std::set<int> versions;
    // The dump may list .eh_frame as well, whose CIEs have versions of their own. The flag follows
    // the section headings so that only versions under .debug_frame are gathered.
    bool in_debug_frame = false;
    std::istringstream in(run("llvm-dwarfdump-19 --debug-frame " + shell_quoted(image)));
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (text.ends_with(" contents:")) {
            in_debug_frame = text == ".debug_frame contents:";
        } else if (in_debug_frame && std::regex_match(text, match, version)) {
            versions.insert(std::stoi(match[1]));
        }
    }
    return versions;
}

// The symbol pointer leads into the entry the instruction was read from, so that entry must
// outlive the list and its symbols must not move.
struct instruction_t {
    std::uint64_t address;
    const read_symbol_t* symbol;
    analysis::images::opcode_properties_t opcode;
};

// Every opcode of the entry, by address.
std::vector<instruction_t> instructions_of(const read_entry_t& entry)
{
    std::vector<instruction_t> instructions;
    for (const auto& symbol : entry.symbols) {
        // Opcode positions count from their region, and regions follow each other without gaps.
        // For a symbol at 0x1000 whose first region has 8 bytes, position 2 in the second region
        // is 0x1000 + 8 + 2 = 0x100a.
        std::uint64_t region_start = 0;
        for (const auto& region : symbol.regions) {
            for (const auto& opcode : region.opcodes) {
                instructions.push_back({symbol.record.address + region_start + opcode.pos, &symbol, opcode});
            }
            region_start += region.record.size;
        }
    }
    return instructions;
}

std::uint32_t dwarf_register(const std::string& name, machine_t machine)
{
    // DWARF numbers the x86-64 registers in an order of its own, with RDX as 1 and RCX as 2, so
    // the named ones need a table. R8 to R15 are not in it and take the number in their name.
    static const std::map<std::string, std::uint32_t> x86{{"RAX", 0}, {"RDX", 1}, {"RCX", 2}, {"RBX", 3}, {"RSI", 4},
                                                          {"RDI", 5}, {"RBP", 6}, {"RSP", 7}, {"RIP", 16}};
    if (machine == machine_t::x86_64) {
        if (const auto found = x86.find(name); found != x86.end()) {
            return found->second;
        }
        return static_cast<std::uint32_t>(std::stoul(name.substr(1)));
    }
    // These names carry no digits, so they have to be settled before the digits are read below.
    // The stack pointer is 31 in AArch64 DWARF and 13 on 32-bit Arm.
    if (name == "WSP" || name == "SP") {
        return machine == machine_t::aarch64 ? 31 : 13;
    }
    if (name == "LR") {
        return 14;
    }
    if (name == "PC") {
        return 15;
    }
    // Skips the letters in front, so W29 gives 29. A name with no digit at all makes substr throw,
    // which ends the test visibly and yields no wrong register.
    return static_cast<std::uint32_t>(std::stoul(name.substr(name.find_first_of("0123456789"))));
}

// A rule of a printed row: "[CFA-8]" for a saved register, the register
// missing for one that keeps its value.
struct printed_row_t {
    std::optional<std::pair<std::uint32_t, std::int64_t>> cfa; // register + offset
    std::map<std::uint32_t, std::string> registers;
};

// Reads a row as llvm-dwarfdump prints it. "CFA=RSP+16: RBP=[CFA-16], RIP=[CFA-8]" gives the CFA
// as register 7 + 16, and for registers 6 and 16 the texts "[CFA-16]" and "[CFA-8]".
printed_row_t parse_row(const std::string& text, machine_t machine)
{
    // Demands a colon or the end of the text after the register and offset, so a CFA given by a
    // longer expression does not match and stays empty.
    static const std::regex cfa(R"(^CFA=([A-Z]+[0-9]*)([+-]\d+)?(:|$))");
    static const std::regex rule(R"(([A-Z]+[0-9]*)=(\[CFA[+-]\d+\]|[^,]+))");
    printed_row_t row;
    std::smatch match;
    if (std::regex_search(text, match, cfa)) {
        // A register printed without an offset is the CFA itself, hence 0.
        row.cfa = {dwarf_register(match[1], machine), match[2].matched ? std::stoll(match[2]) : 0};
    }
    // Only the text after the colon is searched for rules. Otherwise "CFA=" would read as a
    // register called CFA, and dwarf_register would throw on it.
    const std::size_t rules_at = text.find(": ");
    if (rules_at != std::string::npos) {
        const std::string rules = text.substr(rules_at + 2);
        for (auto it = std::sregex_iterator(rules.begin(), rules.end(), rule); it != std::sregex_iterator(); ++it) {
            row.registers[dwarf_register((*it)[1], machine)] = (*it)[2];
        }
    }
    return row;
}

// Works out from the tool's row what the entry should hold for one saved register. The slot is the
// register's place in a frame record, counted from the register the CFA is based on.
frame_location_t expected_saved(const printed_row_t& row, std::uint32_t reg, std::int32_t slot)
{
    static const std::regex saved(R"(^\[CFA([+-]\d+)\]$)");
    const auto found = row.registers.find(reg);
    // The tool prints no rule for a register that keeps its value, so a missing one is an answer
    // and not a failure.
    if (found == row.registers.end()) {
        return {0, 0, type_t::same_value};
    }
    std::smatch match;
    // Any other form, such as an undefined register or an expression, is something the entry
    // records as unknown.
    if (!std::regex_match(found->second, match, saved)) {
        return {0, 0, type_t::unknown};
    }
    const std::int64_t offset = std::stoll(match[1]);
    const std::int64_t cfa_offset = row.cfa ? row.cfa->second : 0;
    // With the CFA at RBP + 16 and slot 0, a register saved at CFA-16 is in its place, since 0 -
    // 16 = -16; saved at CFA-24 it would be an ordinary CFA offset.
    return {offset, 0, slot - cfa_offset == offset ? type_t::frame_record_slot : type_t::cfa_offset};
}

// Created with the first three members only; the rest are read from the entry in the order of
// declaration. So entry_directory must stand before entry, and entry before instructions. The
// instructions point into this object's own entry: a copy would still point at the first one's
// symbols, and check_boundaries, which compares those addresses, would match none.
struct image_checker_t {
    const fixture_t& fixture;
    std::filesystem::path image;
    std::filesystem::path entry_directory;
    read_entry_t entry = read_entry(entry_directory);
    analysis::images::inline_name_table_t inline_names =
        analysis::images::read_inlines_xml(entry_directory / "inlines.xml");
    analysis::images::source_file_map_t sources = analysis::images::read_sources_xml(entry_directory / "sources.xml");
    std::vector<instruction_t> instructions = instructions_of(entry);
    int failures = 0;
    // What the checks compared, so that none passes for want of input.
    int inlined_instructions = 0;
    int frame_rows_compared = 0;

    void fail(const std::string& text)
    {
        // Counts every mismatch but prints only the first 12, so one broken rule does not flood
        // the log. The test compares the full count with zero at the end.
        if (++failures <= 12) {
            ADD_FAILURE() << fixture.name << ": " << text;
        }
    }

    std::string file_of(source_file_uid_t uid) const
    {
        const auto found = sources.find(uid);
        // A line without a file and a uid that sources.xml does not list both give an empty
        // string, which then cannot equal a path named by the tools.
        return uid == source_file_uid_t::none || found == sources.end() ? std::string() : found->second.path;
    }

    std::string describe(source_line_t line) const
    {
        return file_of(line.source_file_uid) + ":" + std::to_string(line.line_no);
    }

    // Every defined function of the tool's symbol tables is a primary or an
    // alias at its address; a primary whose frame record has its extent
    // keeps the tool's size.
    void check_symbols(const std::string& tool, const std::vector<tool_fde_t>& fdes)
    {
        // A multimap, since several symbols of the entry may start at the same address.
        std::multimap<std::uint64_t, const read_symbol_t*> by_address;
        for (const auto& symbol : entry.symbols) {
            by_address.emplace(symbol.record.address, &symbol);
        }
        for (const auto& symbol : readelf_symbols(tool, image)) {
            // Undefined functions live in some other image and have no code here to compare.
            if (symbol.type != "FUNC" || symbol.section == "UND") {
                continue;
            }
            // Thumb function symbols have their lowest bit set to mark the instruction set, while
            // the entry stores the plain address: 0x101 is looked up as 0x100.
            const std::uint64_t address = fixture.machine == machine_t::thumb ? symbol.value & ~1ull : symbol.value;
            bool found = false;
            for (auto [it, end] = by_address.equal_range(address); it != end; ++it) {
                const auto& record = it->second->record;
                const bool is_primary = record.names.name == symbol.name;
                bool is_alias = false;
                for (const auto& alias : record.aliases) {
                    is_alias = is_alias || alias.name == symbol.name;
                }
                found = found || is_primary || is_alias;
                // The size is compared only when a frame record confirms the tool's figure by
                // starting at the same address with the same length; other sizes may rightly have
                // been adjusted.
                const bool exact_fde = std::any_of(fdes.begin(), fdes.end(), [&](const tool_fde_t& fde) {
                    return fde.start == address && fde.end - fde.start == symbol.size;
                });
                // Aliases are not checked for size, because the record's size goes with its
                // primary name, and a size of 0 says nothing about the extent.
                if (is_primary && symbol.size != 0 && exact_fde && record.size != symbol.size) {
                    fail(tool + ": " + symbol.name + " has size " + std::to_string(record.size) + ", not " +
                         std::to_string(symbol.size));
                }
            }
            if (!found) {
                fail(tool + ": " + symbol.name + " missing at " + std::to_string(address));
            }
        }
    }

    void check_plt(const disassembly_t& disassembly)
    {
        std::map<std::uint64_t, std::string> ours;
        for (const auto& symbol : entry.symbols) {
            if (symbol.record.names.name.ends_with("@plt")) {
                ours.emplace(symbol.record.address, symbol.record.names.name);
            }
        }
        // Both sides keep only names ending in "@plt", so other labels the disassembler prints
        // around the stubs do not count as differences.
        std::map<std::uint64_t, std::string> tools;
        for (const auto& [address, name] : disassembly.plt_labels) {
            if (name.ends_with("@plt")) {
                tools.emplace(address, name);
            }
        }
        EXPECT_EQ(ours, tools) << fixture.name;
        // Two empty maps would compare equal, so images named "shared" must also have at least one
        // stub. Thumb images are excused from this, though their maps are still compared.
        if (fixture.machine != machine_t::thumb) {
            EXPECT_FALSE(ours.empty() && std::string(fixture.name).find("shared") != std::string::npos)
                << fixture.name << ": no stubs";
        }
    }

    void check_boundaries(const disassembly_t& disassembly)
    {
        for (const auto& symbol : entry.symbols) {
            const std::uint64_t start = symbol.record.address;
            const std::uint64_t end = start + symbol.record.size;
            std::set<std::uint64_t> ours;
            for (const auto& instruction : instructions) {
                // Chosen by the symbol's address in memory, not by the code address, so an opcode
                // recorded for the wrong symbol shows up as a difference.
                if (instruction.symbol == &symbol) {
                    ours.insert(instruction.address);
                }
            }
            // Two lower bounds give the half-open range from start to end: an instruction that
            // begins exactly at end belongs to whatever follows.
            const std::set<std::uint64_t> tools(disassembly.instructions.lower_bound(start),
                                                disassembly.instructions.lower_bound(end));
            if (ours != tools) {
                fail("instruction boundaries of " + symbol.record.names.name + " differ from llvm-objdump");
            }
        }
    }

    void check_lines_and_inlines(const std::map<std::uint64_t, std::vector<tool_frame_t>>& frames)
    {
        for (const auto& instruction : instructions) {
            const auto& opcode = instruction.opcode;
            if (!opcode.valid) {
                continue;
            }
            // The symbolizer lists the innermost function first and the function that really holds
            // the code last. at() throws if an address was never asked about, so the frames must
            // have been made from these same instructions.
            const auto& chain = frames.at(instruction.address);
            // The number of inlined calls around the instruction. For leaf inlined into mid
            // inlined into top the chain has three frames and k is 2, so chain[1] is mid and
            // chain[2] is top. The chain must not be empty, or the subtraction wraps.
            const std::size_t k = chain.size() - 1;
            const std::string where = instruction.symbol->record.names.name + "+" +
                                      std::to_string(instruction.address - instruction.symbol->record.address);
            // The function's own position bounds the lines of its body.
            const auto& position = instruction.symbol->record.source_line_mapping;
            // A line from another file, or from above the function's own position, cannot lie in
            // its body. A function without a known position is held only to having a line at all.
            const auto in_body = [&](const tool_frame_t& frame) {
                return frame.line != 0 && (!position || (frame.file == file_of(position->source_file_uid) &&
                                                         frame.line >= position->line_no));
            };
            const auto expect_line = [&](const char* which, source_line_t ours, const tool_frame_t& frame,
                                         bool filtered) {
                // Where the tool has no line, or a filtered one lies outside the body, the entry
                // must hold no line; copying the tool's line there would be the mismatch.
                const bool expect_none = frame.line == 0 || (filtered && !in_body(frame));
                const bool matches = expect_none
                                         ? ours == source_line_t{}
                                         : file_of(ours.source_file_uid) == frame.file && ours.line_no == frame.line;
                if (!matches) {
                    fail(where + ": " + which + " line " + describe(ours) + ", llvm-symbolizer " + frame.file + ":" +
                         std::to_string(frame.line));
                }
            };
            if (fixture.lines_only) {
                // Compared only where both sides say the code is not inlined; in split functions
                // the other instructions are passed over.
                if (opcode.inlined_subroutine_uid == inlined_subroutine_uid_t::unknown_name && k == 0) {
                    expect_line("outer", opcode.outer_source_line, chain[0], true);
                }
                continue;
            }
            if (k == 0) {
                if (opcode.inlined_subroutine_uid != inlined_subroutine_uid_t::unknown_name) {
                    fail(where + ": inlined, llvm-symbolizer says not");
                }
                expect_line("outer", opcode.outer_source_line, chain[0], true);
                continue;
            }
            ++inlined_instructions;
            const auto name = inline_names.find(opcode.inlined_subroutine_uid);
            // The entry names the outermost inlined subroutine, not the deepest one: for leaf in
            // mid in top it is mid. The end test comes first because the name cannot be read
            // without an entry.
            if (name == inline_names.end() || name->second.name != chain[k - 1].function) {
                fail(where + ": inlined subroutine " +
                     (name == inline_names.end() ? std::string("none") : name->second.name) + ", llvm-symbolizer " +
                     chain[k - 1].function);
            }
            // The inner line is the position inside that inlined subroutine, which may be defined
            // anywhere, so it is not held to the bounds of the enclosing function. The outer line
            // is the place of the call and is.
            expect_line("inner", opcode.inner_source_line, chain[k - 1], false);
            expect_line("outer", opcode.outer_source_line, chain[k], true);
        }
    }

    // Inline records against the DWARF entries themselves: every inlined
    // subroutine with code is named, and its code is inlined code.
    void check_inline_entries()
    {
        std::set<std::string> ours;
        for (const auto& [uid, names] : inline_names) {
            ours.insert(names.name);
        }
        std::set<std::string> all;
        for (const auto& inlined : dwarfdump_inlines(image)) {
            // Added before the ranges are looked at, so that an inlined subroutine without code
            // still counts as known in the reverse check below.
            all.insert(inlined.name);
            for (const auto& [low, high] : inlined.ranges) {
                // An empty range covers no instruction, so it neither requires a name in
                // inlines.xml nor marks any code.
                if (low >= high) {
                    continue;
                }
                if (!ours.contains(inlined.name)) {
                    fail(inlined.name + " has code but is not in inlines.xml");
                }
                for (const auto& instruction : instructions) {
                    if (instruction.opcode.valid && instruction.address >= low && instruction.address < high &&
                        instruction.opcode.inlined_subroutine_uid == inlined_subroutine_uid_t::unknown_name) {
                        fail("instruction at " + std::to_string(instruction.address) + " of inlined " + inlined.name +
                             " is not marked inlined");
                    }
                }
            }
        }
        // The other direction: a recorded name that matches no inlined subroutine of the image was
        // made up or spelled wrongly.
        for (const auto& name : ours) {
            if (!all.contains(name)) {
                fail(name + " is in inlines.xml but no inlined subroutine of llvm-dwarfdump");
            }
        }
    }

    // Frame rows of functions whose first frame record starts at them.
    void check_frames(const std::vector<tool_fde_t>& fdes)
    {
        // DWARF numbers of the frame pointers: RBP is 6, x29 is 29 and r11 is 11.
        const std::uint32_t fp = fixture.machine == machine_t::x86_64    ? 6
                                 : fixture.machine == machine_t::aarch64 ? 29
                                                                         : 11;
        // The return address has a column of its own on x86-64, number 16; on the Arm machines it
        // is the link register, x30 or r14.
        const std::uint32_t ra = fixture.machine == machine_t::x86_64    ? 16
                                 : fixture.machine == machine_t::aarch64 ? 30
                                                                         : 14;
        // The saved frame pointer is the first word of a frame record, which is where the new
        // frame pointer points.
        const std::int32_t fp_slot = 0;
        for (const auto& instruction : instructions) {
            if (!instruction.opcode.valid) {
                continue;
            }
            const std::uint64_t start = instruction.symbol->record.address;
            const auto fde =
                std::find_if(fdes.begin(), fdes.end(), [&](const tool_fde_t& f) { return f.start == start; });
            // Only code covered by the frame record that starts at the symbol is compared;
            // instructions past its end are skipped.
            if (fde == fdes.end() || instruction.address >= fde->end) {
                continue;
            }
            const std::string* text = nullptr;
            // Keeps the last row that starts at or before the instruction, which relies on the
            // rows being listed by rising address.
            for (const auto& [address, row] : fde->rows) {
                if (address <= instruction.address) {
                    text = &row;
                }
            }
            if (text == nullptr) {
                continue;
            }
            const printed_row_t row = parse_row(*text, fixture.machine);
            const frame_location_t cfa =
                row.cfa ? frame_location_t{row.cfa->second, row.cfa->first, type_t::register_offset}
                        : frame_location_t{0, 0, type_t::unknown};
            // The return address lies one word above the saved frame pointer, 8 bytes on the
            // 64-bit machines and 4 on Thumb.
            std::int32_t ra_slot = fixture.machine == machine_t::x86_64    ? 8
                                   : fixture.machine == machine_t::aarch64 ? 8
                                                                           : 4;
            // Until RBP is saved there is no frame record, and the return address is expected at
            // the stack pointer itself. At entry the CFA is RSP + 8 and RIP is at CFA-8, so 0 - 8
            // = -8 matches; once RBP is pushed the CFA is RSP + 16 and slot 8 gives -8 again.
            if (fixture.machine == machine_t::x86_64 && !row.registers.contains(fp)) {
                ra_slot = 0;
            }
            const auto& opcode = instruction.opcode;
            // Counted after all the skips above, so the total is the number of rows truly
            // compared.
            ++frame_rows_compared;
            if (opcode.cfa != cfa || opcode.frame_pointer != expected_saved(row, fp, fp_slot) ||
                opcode.return_address != expected_saved(row, ra, ra_slot)) {
                std::ostringstream text_out;
                text_out << "frame row at 0x" << std::hex << instruction.address << " (" << *text << "): cfa "
                         << opcode.cfa << " fp " << opcode.frame_pointer << " ra " << opcode.return_address;
                fail(text_out.str());
            }
        }
    }
};

class extractor_outside_tools : public ::testing::TestWithParam<fixture_t> {};

TEST_P(extractor_outside_tools, entry_agrees_with_the_tools)
{
    const fixture_t& fixture = GetParam();
    capture_fixture_t capture;
    const std::string image_name = std::string(fixture.name) + ".so";
    build(capture.directory.path(), "chain.c", fixture.source, image_name, fixture.command);
    // Moves the image from the build directory to its place in the capture; it bears the same .so
    // name whether it is a program or a shared object.
    std::filesystem::rename(capture.directory / image_name, capture.image(image_name));
    const std::filesystem::path image = capture.image(image_name);

    std::vector<std::string> events;
    vantor::testing::recording_progress_monitor_t monitor(events);
    image_progress_t progress(monitor);
    // Debug information is on, the capture is not bare-metal, and the run is never cancelled.
    const auto processed =
        process_capture_images(capture.layout, {image_name}, true, false, progress, [] { return false; });
    ASSERT_TRUE(processed && processed->size() == 1) << fixture.name;
    // An image can be processed and still cause warnings, so the events are searched for them
    // separately.
    for (const auto& event : events) {
        EXPECT_FALSE(event.starts_with("warning")) << event;
    }

    // Confirms that the compiler flags really produced the intended CIE version and no other;
    // without this a fixture could pass while testing the same format as its neighbour.
    if (fixture.debug_frame_version != 0) {
        EXPECT_EQ(debug_frame_cie_versions(image), std::set<int>{fixture.debug_frame_version}) << fixture.name;
    }

    // Reads the entry from disk as it is built, so it has to come after the processing above.
    image_checker_t checker{fixture, image, capture.entry(image_name)};
    ASSERT_FALSE(checker.entry.symbols.empty());
    EXPECT_EQ(checker.entry.header.build_id.to_hex_string(), readelf_build_id(image));
    const auto fdes = dwarfdump_frames(image);
    checker.check_symbols("llvm-readelf-19", fdes);
    if (fixture.gcc) {
        checker.check_symbols("readelf", fdes);
    }
    const disassembly_t disassembly = objdump_disassembly(image);
    checker.check_plt(disassembly);
    // Instructions vary in length on x86-64, so their boundaries depend on correct decoding; this
    // comparison is made for that machine only.
    if (fixture.machine == machine_t::x86_64) {
        checker.check_boundaries(disassembly);
    }
    // One set of addresses for a single symbolizer run; addresses shared by several symbols are
    // asked for once.
    std::set<std::uint64_t> addresses;
    for (const auto& instruction : checker.instructions) {
        addresses.insert(instruction.address);
    }
    checker.check_lines_and_inlines(symbolize(image, addresses));
    if (!fixture.lines_only) {
        checker.check_inline_entries();
        checker.check_frames(fdes);
        // Lower bounds that keep the checks from passing because nothing was compared. Images
        // checked for lines only are left out, since their counters stay at zero.
        EXPECT_GT(checker.inlined_instructions, 4) << fixture.name;
        EXPECT_GT(checker.frame_rows_compared, 8) << fixture.name;
    }
    EXPECT_EQ(checker.failures, 0) << fixture.name;
}

// Uses the fixture's name as the test's name. GoogleTest requires these to be unique and made of
// letters, digits and underscores, so new fixtures must be named that way.
INSTANTIATE_TEST_SUITE_P(fixtures, extractor_outside_tools, ::testing::ValuesIn(fixtures),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vantor::elfdwarf
