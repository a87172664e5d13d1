// DWARF that makes one thing shared by many: a chain of links, an inline's
// range list, a subprogram holding many functions. Its cost is counted by
// the extraction's own counters, which grow with the image, not with the
// product of what shares and what is shared.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"
#include "analysis/images/name_files.hpp"
#include "dwarf_shapes.hpp"
#include "elf_fixtures.hpp"
#include "elfdwarf/detail/bounded_demangle.hpp"
#include "elfdwarf/detail/extraction_costs.hpp"
#include "image_metadata_test_support.hpp"
#include "testing/dwarf_shapes.hpp"

namespace vantor::elfdwarf {
namespace {

using namespace testing;
using analysis::images::inlined_subroutine_uid_t;
using analysis::images::source_file_uid_t;
using analysis::images::testing::read_entry;
using analysis::images::testing::read_entry_t;
using detail::extraction_costs;
using detail::extraction_costs_t;

struct processed_t {
    read_entry_t entry;
    std::map<std::string, inlined_subroutine_uid_t> inlines; // by name
    std::map<std::string, source_file_uid_t> sources;        // by path
    extraction_costs_t costs;                                // of this run alone
    std::set<warning_t> warnings;
};

class dwarf_costs : public ::testing::Test {
protected:
    // Assembles the shape (each text one object) into the capture's only
    // image and processes it.
    processed_t process(const std::string& name, const std::vector<std::string>& assembly)
    {
        std::string objects;
        for (std::size_t i = 0; i < assembly.size(); ++i) {
            const std::string object = name + "." + std::to_string(i) + ".o";
            build(capture_.directory.path(), object + ".s", assembly[i], object,
                  "llvm-mc-19 -filetype=obj -triple=x86_64 {src} -o {out}");
            objects += " " + shell_quoted(capture_.directory.path() / object);
        }
        run("ld.lld -shared" + objects + " -o " + shell_quoted(capture_.image(name)));
        return measure(name);
    }

    // Writes the image of a description (testing/dwarf_shapes.hpp) as the
    // capture's only image and processes it.
    processed_t process_shape(const std::string& name, const vantor::testing::elf::shape_description_t& description)
    {
        const auto images = vantor::testing::elf::assemble_shape(description.bytes());
        EXPECT_TRUE(images.debug_file.empty());
        std::ofstream(capture_.image(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(images.image.data()),
                   static_cast<std::streamsize>(images.image.size()));
        return measure(name);
    }

    processed_t measure(const std::string& name)
    {
        const extraction_costs_t before = extraction_costs();
        run_t run(capture_, {name});
        const extraction_costs_t after = extraction_costs();
        EXPECT_TRUE(run.result && run.result->size() == 1);
        EXPECT_EQ(run.warnings(), std::vector<std::string>{});
        processed_t processed{read_entry(capture_.entry(name)), {}, {}, {},
                              analysis::db::read::read_warnings_metadata(capture_.entry(name))};
        processed.costs = {after.reference_steps - before.reference_steps,
                           after.coverage_steps - before.coverage_steps,
                           after.entries_visited - before.entries_visited,
                           after.inline_ranges_kept - before.inline_ranges_kept,
                           after.frame_records_walked - before.frame_records_walked,
                           after.address_map_walks - before.address_map_walks};
        processed.costs.predicted_range_entries = after.predicted_range_entries - before.predicted_range_entries;
        processed.costs.range_entries_read = after.range_entries_read - before.range_entries_read;
        processed.costs.predicted_entry_visits = after.predicted_entry_visits - before.predicted_entry_visits;
        processed.costs.entry_visits = after.entry_visits - before.entry_visits;
        processed.costs.predicted_attribute_reads = after.predicted_attribute_reads - before.predicted_attribute_reads;
        processed.costs.attribute_reads = after.attribute_reads - before.attribute_reads;
        processed.costs.inline_name_bytes_read = after.inline_name_bytes_read - before.inline_name_bytes_read;
        for (const auto& [uid, names] : analysis::images::read_inlines_xml(capture_.entry(name) / "inlines.xml")) {
            processed.inlines[names.name] = uid;
        }
        for (const auto& [uid, file] : analysis::images::read_sources_xml(capture_.entry(name) / "sources.xml")) {
            processed.sources[file.path] = uid;
        }
        return processed;
    }

    capture_fixture_t capture_;
};

// Every instruction of every function, in address order.
std::vector<analysis::images::opcode_properties_t> every_opcode(const read_entry_t& entry)
{
    std::vector<analysis::images::opcode_properties_t> out;
    for (const auto& symbol : entry.symbols) {
        for (const auto& region : symbol.regions) {
            out.insert(out.end(), region.opcodes.begin(), region.opcodes.end());
        }
    }
    return out;
}

// Each inlined subroutine names the head of one chain of abstract origins,
// and findRecursively walks all of it for each name it is asked for.
TEST_F(dwarf_costs, names_along_a_shared_chain_are_resolved_once)
{
    constexpr std::uint64_t chain = 400;
    constexpr std::uint64_t inlines = 400;
    const processed_t processed = process("libchain.so", {origin_chain_assembly(chain, inlines)});
    // The inlined subroutines have no code: only their name is kept.
    EXPECT_EQ(processed.inlines.count("tail"), 1u);
    EXPECT_EQ(processed.inlines.size(), 1u);
    // Both names follow the links: each link once, and from each inlined
    // subroutine no more than a few before the answers known are used.
    EXPECT_LE(processed.costs.reference_steps, 2 * (chain + 4 * inlines));
    EXPECT_GE(processed.costs.reference_steps, chain);
}

// One inlined subroutine with thousands of disjoint ranges: each range was
// merged into the coverage by copying all of it.
TEST_F(dwarf_costs, an_inline_of_many_ranges_is_merged_in_n_log_n)
{
    constexpr std::uint64_t ranges = 3000;
    const processed_t processed = process("libranges.so", {ranged_inline_assembly(ranges) + padding(8 * ranges)});
    EXPECT_EQ(processed.costs.inline_ranges_kept, ranges);
    EXPECT_LE(processed.costs.coverage_steps, 2 * ranges);
    // The function's one instruction lies in the first range.
    const auto instructions = every_opcode(processed.entry);
    ASSERT_EQ(instructions.size(), 1u);
    EXPECT_EQ(instructions[0].inlined_subroutine_uid, processed.inlines.at("spread"));
}

// Functions that lie inside one subprogram: each found it by its address
// and read its whole tree again.
TEST_F(dwarf_costs, a_subprogram_holding_many_functions_is_walked_once)
{
    struct case_t {
        const char* name;
        std::string assembly;
        std::uint64_t functions;
        std::uint64_t entries; // below the subprogram
        bool inlined;
    };
    const case_t cases[] = {
        {"libblocks.so", blocks_assembly(200, 2000), 200, 2000, false},
        {"libnested.so", nested_inlines_assembly(100, 300), 100, 300, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const processed_t processed = process(c.name, {c.assembly});
        // The tree once, and each function's way up once (known after the
        // first function).
        EXPECT_LE(processed.costs.entries_visited, 2 * c.entries + 2 * c.functions);
        ASSERT_EQ(processed.entry.symbols.size(), c.functions);
        const auto instructions = every_opcode(processed.entry);
        ASSERT_EQ(instructions.size(), c.functions);
        for (const auto& instruction : instructions) {
            EXPECT_EQ(instruction.inlined_subroutine_uid,
                      c.inlined ? processed.inlines.at("n") : inlined_subroutine_uid_t::unknown_name);
        }
        if (c.inlined) {
            // Each function starts at the outermost call site, as the
            // outermost frame of LLVM's inlining information places it.
            const analysis::images::source_line_t call_site{processed.sources.at("/src/shape.c"), 7};
            for (const auto& symbol : processed.entry.symbols) {
                EXPECT_EQ(symbol.record.source_line_mapping, call_site) << symbol.record.names.name;
            }
        }
    }
}

// Functions inside one subprogram whose abstract origin holds thousands of
// attributes: each function asked for its declaration line, and LLVM looked
// through every attribute of the origin each time.
TEST_F(dwarf_costs, an_entry_of_many_attributes_is_read_once_for_all_its_functions)
{
    constexpr std::uint64_t attributes = 4000;
    for (const std::uint64_t functions : {50, 200}) {
        SCOPED_TRACE(functions);
        const processed_t processed =
            process("libwide.so", {wide_origin_assembly(functions, attributes) + padding(8 * attributes)});
        // The origin's attributes are looked through a fixed number of
        // times, whatever the number of functions: once for its declaration
        // line, and for the look-ups of its ranges (the subprogram index's,
        // and LLVM's address map's, ours and LLVM's own).
        EXPECT_GE(processed.costs.attribute_reads, 2 * attributes);
        EXPECT_LE(processed.costs.attribute_reads, 8 * attributes);
        EXPECT_LE(processed.costs.attribute_reads, processed.costs.predicted_attribute_reads);
        ASSERT_EQ(processed.entry.symbols.size(), functions);
        // Each function starts at the line its subprogram's origin declares.
        const analysis::images::source_line_t declared{processed.sources.at("/src/shape.c"), 42};
        for (const auto& symbol : processed.entry.symbols) {
            EXPECT_EQ(symbol.record.source_line_mapping, declared) << symbol.record.names.name;
        }
    }
}

// Functions whose consecutive members lie in two units whose unit entries
// hold thousands of attributes: each change of unit looked through all of
// them for the unit's line table and compilation directory, once per
// function, unseen by the budget. Each unit's are read once, and charged.
TEST_F(dwarf_costs, functions_alternating_between_wide_units_read_each_unit_entry_once)
{
    constexpr std::uint64_t attributes = 4000;
    for (const unit_finding_t finding : {unit_finding_t::address_sets, unit_finding_t::subprograms_and_unit_ranges}) {
        std::uint64_t reads[2] = {};
        for (const std::uint64_t functions : {50, 200}) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(finding) << " " << functions);
            const processed_t processed =
                process("libalternating.so", {alternating_units_assembly(finding, functions, attributes) +
                                              padding(8 * attributes)});
            ASSERT_EQ(processed.entry.symbols.size(), functions);
            // The look-ups on both unit entries are charged: each looks
            // through all its attributes.
            EXPECT_GE(processed.costs.attribute_reads, 2 * 2 * attributes);
            EXPECT_LE(processed.costs.attribute_reads, processed.costs.predicted_attribute_reads);
            reads[functions == 200] = processed.costs.attribute_reads;
        }
        // Four times the functions read the unit entries no more often.
        EXPECT_LE(reads[1], reads[0] + 200 * 64) << static_cast<int>(finding);
    }
}

// Inlines whose names are looked for through origins of thousands of
// attributes each: the attributes read are budgeted by the image's bytes.
// Within the budget the inlines are read; past it the function keeps its
// symbol and line without its inline frames, under the attribute warning.
TEST_F(dwarf_costs, attributes_read_for_names_are_budgeted_by_the_image)
{
    const warning_t over{"Program Image Processing",
                         "DWARF unit entries hold more attributes than the image's size allows",
                         warning_category_t::elf_dwarf, warning_severity_t::medium};
    constexpr std::uint64_t attributes = 20000;
    for (const std::uint64_t inlines : {4, 40}) {
        SCOPED_TRACE(inlines);
        const bool past_budget = inlines == 40;
        const processed_t processed = process("liborigins.so", {wide_origins_assembly(inlines, attributes)});
        // Each origin is looked through for the two names, its links and
        // the linkage name's two attributes: 7 times its attributes.
        EXPECT_GE(processed.costs.attribute_reads, (past_budget ? 4 : inlines) * 7 * attributes);
        EXPECT_LE(processed.costs.attribute_reads, processed.costs.predicted_attribute_reads);
        EXPECT_EQ(processed.warnings.contains(over), past_budget);
        ASSERT_EQ(processed.entry.symbols.size(), 1u);
        EXPECT_EQ(processed.entry.symbols[0].record.source_line_mapping,
                  (analysis::images::source_line_t{processed.sources.at("/src/shape.c"), 1}));
        const auto instructions = every_opcode(processed.entry);
        ASSERT_EQ(instructions.size(), 1u);
        EXPECT_EQ(instructions[0].inlined_subroutine_uid,
                  past_budget ? inlined_subroutine_uid_t::unknown_name : processed.inlines.at("<missing-inline-name>"));
    }
}

// Subprograms nested one in another, each named by a function: the tree of
// each descended into all those below it, so the entries at the bottom were
// visited once per subprogram above them.
TEST_F(dwarf_costs, nested_subprograms_are_each_read_once)
{
    for (const std::uint64_t depth : {100, 400}) {
        SCOPED_TRACE(depth);
        const processed_t processed = process("libnested.so", {nested_subprograms_assembly(depth)});
        // Each subprogram's tree once (its inline and the next subprogram),
        // and each function's way up from its inline once.
        EXPECT_LE(processed.costs.entries_visited, 4 * depth);
        EXPECT_LE(processed.costs.entry_visits, processed.costs.predicted_entry_visits);
        ASSERT_EQ(processed.entry.symbols.size(), depth);
        const auto instructions = every_opcode(processed.entry);
        ASSERT_EQ(instructions.size(), depth);
        for (const auto& instruction : instructions) {
            EXPECT_EQ(instruction.inlined_subroutine_uid, processed.inlines.at("n"));
        }
        const analysis::images::source_line_t call_site{processed.sources.at("/src/shape.c"), 7};
        for (const auto& symbol : processed.entry.symbols) {
            EXPECT_EQ(symbol.record.source_line_mapping, call_site) << symbol.record.names.name;
        }
    }
}

// Inline names are kept and written once each, but names that are tails of
// one string are each a name of their own: 2,000 of them over a 64 KiB
// string kept and wrote 110 MB. Past the image's budget each is kept cut.
TEST_F(dwarf_costs, inline_names_that_are_tails_of_one_string_are_kept_within_the_budget)
{
    constexpr std::uint64_t length = 64 * 1024;
    for (const std::uint64_t inlines : {500, 2000}) {
        SCOPED_TRACE(inlines);
        const processed_t processed = process("libtails.so", {inline_names_of_one_string_assembly(inlines, length)});
        const std::uint64_t image_bytes = std::filesystem::file_size(capture_.image("libtails.so"));
        ASSERT_EQ(processed.inlines.size(), inlines);
        std::uint64_t kept = 0;
        std::uint64_t cut = 0;
        for (const auto& [name, uid] : processed.inlines) {
            kept += name.size();
            // The first met is whole.
            if (uid == inlined_subroutine_uid_t{1}) {
                EXPECT_EQ(name.size(), length);
            }
            cut += name.size() == detail::max_recorded_name_bytes_past_budget ? 1 : 0;
        }
        EXPECT_GT(cut, 0u);
        EXPECT_LE(kept, 16 * image_bytes + detail::demangled_bytes_floor +
                            inlines * detail::max_recorded_name_bytes_past_budget);
        // Tails of one string share neither start nor size: none is read
        // whole to tell it from another (hashing each whole read 30 GB from a
        // 1.1 MB image).
        EXPECT_EQ(processed.costs.inline_name_bytes_read, 0u);
        EXPECT_LE(std::filesystem::file_size(capture_.entry("libtails.so") / "inlines.xml"), 2 * kept + 100 * inlines);
        std::vector<std::string> counted;
        for (const warning_t& warning : processed.warnings) {
            if (warning.text.find(" function names cut to ") != std::string::npos) {
                counted.push_back(warning.text);
            }
        }
        EXPECT_EQ(counted, std::vector<std::string>{std::to_string(cut) + " function names cut to 256 bytes in " +
                                                    capture_.image("libtails.so").string()});
    }
}

// A unit entry over `functions` functions, holding a typedef whose
// declaration claims the same range, and under it `blocks` lexical blocks
// without attributes; a line table of one row per function, all at line 1
// of /src/f0.c. No subprogram or inlined subroutine gives a range.
vantor::testing::elf::shape_description_t blocks_under_ranged_typedef(std::uint64_t functions, std::uint64_t blocks)
{
    using vantor::testing::elf::shape_description_t;
    // Indices into the writer's selector tables.
    constexpr std::uint8_t compile_unit = 0, lexical_block = 3, typedef_tag = 14;
    constexpr std::uint8_t name = 0, low_pc = 1, high_pc = 2, stmt_list = 3;
    constexpr std::uint8_t addr = 0, data4 = 4, string = 6, sec_offset = 21;
    shape_description_t d(0, functions);
    d.unit(5)
        .abbrev(compile_unit, true, 4, {{name, string}, {low_pc, addr}, {high_pc, data4}, {stmt_list, sec_offset}})
        .abbrev(typedef_tag, true, 2, {{low_pc, addr}, {high_pc, data4}})
        .abbrev(lexical_block, false, 0, {{name, string}});
    d.entry(0, 0, 0).entry(1, 0, 0).entry(2, 0, 0, blocks).end(2);
    // Version 5, a row per function each an address step on (line 1).
    d.lines(3 | 0x40, 1, 0, functions);
    return d;
}

// Functions of a unit whose subprograms and inlined subroutines give no
// range: LLVM's address map of the unit stays empty, and LLVM builds it
// again, walking every entry of the unit, on each function's look-up. The
// entries it walks need not be subroutines, nor lie under one.
TEST_F(dwarf_costs, look_ups_in_a_unit_whose_subroutines_give_no_range_walk_it_once)
{
    struct case_t {
        const char* name;
        std::optional<unranged_t> kind; // none: lexical blocks under a ranged typedef
    };
    const case_t cases[] = {
        {"nested inlines with a length but no start", unranged_t::nested_lengths_4},
        {"inlines naming lists of a missing .debug_rnglists", unranged_t::missing_lists_5},
        {"lexical blocks under a typedef that has the unit's range", std::nullopt},
    };
    constexpr std::uint64_t functions = 200;
    constexpr std::uint64_t entries = 300;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const processed_t processed =
            c.kind ? process("libunranged.so", {unranged_subroutines_assembly(*c.kind, functions, entries)})
                   : process_shape("libunranged.so", blocks_under_ranged_typedef(functions, entries));
        // LLVM's walk once, and the look for a range once.
        EXPECT_EQ(processed.costs.address_map_walks, 1u);
        EXPECT_LE(processed.costs.entries_visited, entries + 2 * functions);
        ASSERT_EQ(processed.entry.symbols.size(), functions);
        const analysis::images::source_line_t row{processed.sources.at(c.kind ? "/src/shape.c" : "/src/f0.c"), 1};
        const auto instructions = every_opcode(processed.entry);
        ASSERT_EQ(instructions.size(), functions);
        for (const auto& instruction : instructions) {
            EXPECT_EQ(instruction.inlined_subroutine_uid, inlined_subroutine_uid_t::unknown_name);
            EXPECT_EQ(instruction.outer_source_line, row);
        }
    }
}

// One range list that many entries name: LLVM's address map and the inline
// trees hold it once for each, and build every entry of it again for each.
// Entries of a declaration of many attributes: LLVM steps through them all
// for each entry. The work is budgeted by the image's size; from the unit
// that passes the budget on, nothing is looked up in the entries, but the
// symbols and lines stay.
TEST_F(dwarf_costs, work_on_shared_lists_and_wide_declarations_is_budgeted)
{
    const auto warning = [](const char* text) {
        return warning_t{"Program Image Processing", text, warning_category_t::elf_dwarf, warning_severity_t::medium};
    };
    const char* ranges = "DWARF unit entries claim more address ranges than the image's size allows";
    const char* attributes = "DWARF unit entries hold more attributes than the image's size allows";
    // The same shape over t0, in a unit of its own.
    const auto over_t0 = [](std::string text) {
        for (std::size_t at; (at = text.find("s0")) != std::string::npos;) {
            text[at] = 't';
        }
        return text;
    };
    const std::string few = shared_list_assembly(list_users_t::inlines_5, 8, 8);
    // `shape`, its unit after a unit whose table names a form of no size.
    const auto after_a_refused_unit = [](const std::string& shape) {
        return "    .section .debug_info,\"\",@progbits\n.Lrefused:\n    .long .Lrefused_end - .Lrefused_start\n"
               ".Lrefused_start:\n    .short 4\n    .long .Lrefused_table\n    .byte 8\n    .byte 1, 0\n"
               ".Lrefused_end:\n" +
               shape + "    .section .debug_abbrev,\"\",@progbits\n.Lrefused_table:\n"
                       "    .byte 1, 0x11, 0, 0x03, 0x2d, 0, 0\n    .byte 0\n";
    };
    const char* refused = "unsupported DWARF form";
    struct case_t {
        const char* name;
        std::vector<std::string> units;
        std::uint64_t kept; // ranges kept in inline trees
        bool over;          // a unit is over the budget
        bool s0_inlined;
        bool t0_inlined;
        const char* over_warning = nullptr; // the warning of a unit over the budget: `ranges` if none
        const char* refusal = nullptr;      // the warning of a refused unit
    };
    const case_t cases[] = {
        {"inlines, DWARF 5", {shared_list_assembly(list_users_t::inlines_5, 1000, 1000)}, 0, true, false, false},
        {"inlines, DWARF 4", {shared_list_assembly(list_users_t::inlines_4, 600, 600)}, 0, true, false, false},
        {"subprograms", {shared_list_assembly(list_users_t::subprograms_5, 1000, 1000)}, 0, true, false, false},
        // LLVM's readers make ranges of each list up to the section's end
        // before they refuse it.
        {"inlines naming lists cut short",
         {shared_list_assembly(list_users_t::cut_short_inlines_4, 1000, 1000)},
         0,
         true,
         false,
         false},
        {"inlines taking their origin's ranges",
         {shared_list_assembly(list_users_t::borrowing_inlines_5, 1000, 1000)},
         0,
         true,
         false,
         false},
        {"few inlines taking their origin's ranges",
         {shared_list_assembly(list_users_t::borrowing_inlines_5, 8, 8)},
         64,
         false,
         true,
         false},
        // LLVM reads a DWARF 4 unit's lists at its DW_AT_rnglists_base
        // past their offsets.
        {"DWARF 4 inlines naming a short list past the unit's list base",
         {shared_list_assembly(list_users_t::based_inlines_4, 600, 600)},
         0,
         true,
         false,
         false},
        // A list of base-address selections gives no range, but is
        // read whole on each use.
        {"inlines naming a DWARF 4 list of base-address selections",
         {shared_list_assembly(list_users_t::selection_inlines_4, 600, 600)},
         0,
         true,
         false,
         false},
        {"inlines naming a DWARF 5 list of base-address selections",
         {shared_list_assembly(list_users_t::selection_inlines_5, 1000, 1000)},
         0,
         true,
         false,
         false},
        // LLVM 19 takes a DW_AT_ranges constant for an offset it does not
        // have, so no count can say which list it reads: one such entry is
        // over any budget.
        {"inlines whose DW_AT_ranges is a constant",
         {shared_list_assembly(list_users_t::constant_inlines_4, 1, 1)},
         0,
         true,
         false,
         false},
        // 2,000 entries of 4,000 attributes of no bytes.
        {"entries of a declaration of many attributes",
         {wide_declaration_assembly(2000, 4000)},
         0,
         true,
         false,
         false,
         attributes},
        {"few entries of a declaration of many attributes", {wide_declaration_assembly(8, 1000)}, 0, false,
         false, false},
        {"within the budget", {few}, 64, false, true, false},
        {"a unit over the budget after one within",
         {few, over_t0(shared_list_assembly(list_users_t::inlines_5, 1000, 1000))},
         64,
         true,
         true,
         false},
        {"a unit within the budget after one over",
         {shared_list_assembly(list_users_t::inlines_5, 1000, 1000), over_t0(few)},
         0,
         true,
         false,
         false},
        // A refused unit, hidden whole, costs nothing and moves no
        // unit after it: between two units, or as the first unit.
        {"a refused unit between two within the budget",
         {few, after_a_refused_unit(over_t0(few))},
         128,
         false,
         true,
         true,
         nullptr,
         refused},
        {"a refused first unit before two within the budget",
         {after_a_refused_unit(few), over_t0(few)},
         128,
         false,
         true,
         true,
         nullptr,
         refused},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const processed_t processed = process("libshared.so", c.units);
        EXPECT_EQ(processed.costs.inline_ranges_kept, c.kept);
        EXPECT_EQ(processed.warnings.contains(warning(c.over_warning != nullptr ? c.over_warning : ranges)), c.over);
        if (c.refusal != nullptr) {
            EXPECT_TRUE(processed.warnings.contains(warning(c.refusal)));
        } else {
            EXPECT_FALSE(processed.warnings.contains(warning(refused)));
        }
        // Every function stays, at its line row.
        const analysis::images::source_line_t row{processed.sources.at("/src/shape.c"), 1};
        ASSERT_EQ(processed.entry.symbols.size(), c.units.size());
        for (const auto& symbol : processed.entry.symbols) {
            SCOPED_TRACE(symbol.record.names.name);
            EXPECT_EQ(symbol.record.source_line_mapping, row);
            ASSERT_EQ(symbol.regions.size(), 1u);
            ASSERT_EQ(symbol.regions[0].opcodes.size(), 1u);
            const auto& instruction = symbol.regions[0].opcodes[0];
            const bool inlined = symbol.record.names.name == "s0" ? c.s0_inlined : c.t0_inlined;
            if (inlined) {
                // The one name met: the inlined subroutines have none, or
                // their declaration's.
                ASSERT_EQ(processed.inlines.size(), 1u);
                EXPECT_EQ(instruction.inlined_subroutine_uid, processed.inlines.begin()->second);
            } else {
                EXPECT_EQ(instruction.inlined_subroutine_uid, inlined_subroutine_uid_t::unknown_name);
            }
            if (!inlined) {
                EXPECT_EQ(instruction.outer_source_line, row);
            }
        }
    }
}

// Entries whose ranges a count of the lists they name would place wrongly:
// LLVM falls back from a low and high pc it does not take to their list,
// adds a DWARF 4 unit's list base twice to an index, and the extraction
// takes the declaration's ranges of an inline whose own list is empty. Each
// read is charged as it is made and metered beside the screen's prediction:
// few such entries keep their frames, many are refused by the screen as any
// shared list is, and neither reads more than was predicted (a build with
// the meter's check would end there).
TEST_F(dwarf_costs, ranges_read_through_fallbacks_bases_and_borrows_are_predicted_and_charged)
{
    const warning_t over{"Program Image Processing",
                         "DWARF unit entries claim more address ranges than the image's size allows",
                         warning_category_t::elf_dwarf, warning_severity_t::medium};
    struct case_t {
        const char* name;
        misplaced_list_t kind;
        // The range-list entries read for 8 entries over a list of 8
        // ranges: the unit's extent, LLVM's build of the address map, the
        // subprogram and its tree.
        std::uint64_t few_read;
    };
    // A DWARF 4 list of 8 pairs reads 9 entries, its end included; the
    // DWARF 5 one 10 (a base selection, 8 pairs, its end), and the empty
    // list 1, read by each inline before it borrows; the list borrowed is
    // read once for all the inlines that borrow it.
    const case_t cases[] = {
        {"a tombstone low pc", misplaced_list_t::tombstone_low_pc, 1 + (1 + 8 * 9) + 1 + 8 * 9},
        {"a low pc that is a constant", misplaced_list_t::constant_low_pc, 1 + (1 + 8 * 9) + 1 + 8 * 9},
        {"a high pc that is a signed constant", misplaced_list_t::signed_high_pc, 1 + (1 + 8 * 9) + 1 + 8 * 9},
        {"an index past a DWARF 4 unit's list base twice", misplaced_list_t::index_past_base_twice,
         1 + (1 + 8 * 9) + 1 + 8 * 9},
        {"an empty list borrowing the declaration's", misplaced_list_t::empty_list_borrowing,
         1 + (1 + 8 * 1 + 10) + 1 + 8 * 1 + 10},
        {"an empty list borrowing the origin's past a declaration without ranges",
         misplaced_list_t::empty_list_borrowing_from_origin, 1 + (1 + 8 * 1 + 10) + 1 + 8 * 1 + 10},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const processed_t few = process("libfew.so", {misplaced_list_assembly(c.kind, 8, 8)});
        EXPECT_EQ(few.costs.inline_ranges_kept, 64u);
        EXPECT_FALSE(few.warnings.contains(over));
        EXPECT_EQ(few.costs.range_entries_read, c.few_read);
        EXPECT_LE(few.costs.range_entries_read, few.costs.predicted_range_entries);
        EXPECT_LE(few.costs.entry_visits, few.costs.predicted_entry_visits);

        const processed_t many = process("libmany.so", {misplaced_list_assembly(c.kind, 600, 600)});
        EXPECT_EQ(many.costs.inline_ranges_kept, 0u);
        EXPECT_TRUE(many.warnings.contains(over));
        EXPECT_LE(many.costs.range_entries_read, many.costs.predicted_range_entries);
        EXPECT_LE(many.costs.entry_visits, many.costs.predicted_entry_visits);
        // The symbol and its line stay.
        ASSERT_EQ(many.entry.symbols.size(), 1u);
        EXPECT_EQ(many.entry.symbols[0].record.source_line_mapping,
                  (analysis::images::source_line_t{many.sources.at("/src/shape.c"), 1}));
    }
}

// Many functions over few entries: each function looks its address up, but
// the ranges read and the entries visited are those of the entries, read a
// fixed number of times each, so the meter stays within the prediction
// however many functions there are. A unit entry that is itself a
// subprogram is read for the unit's extent, twice for the address map and
// once as the functions' subprogram.
TEST_F(dwarf_costs, work_on_few_entries_does_not_grow_with_the_functions_in_them)
{
    struct case_t {
        const char* name;
        std::string (*shape)(std::uint64_t functions);
    };
    const case_t cases[] = {
        {"an inline over the functions of one subprogram",
         [](std::uint64_t functions) { return nested_inlines_assembly(functions, 1); }},
        {"a unit entry that is a subprogram", subprogram_unit_assembly},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const processed_t few = process("libfew.so", {c.shape(2)});
        const processed_t many = process("libmany.so", {c.shape(400)});
        EXPECT_EQ(many.costs.range_entries_read, few.costs.range_entries_read);
        EXPECT_EQ(many.costs.entry_visits, few.costs.entry_visits);
        EXPECT_LE(many.costs.range_entries_read, many.costs.predicted_range_entries);
        EXPECT_LE(many.costs.entry_visits, many.costs.predicted_entry_visits);
        EXPECT_EQ(many.entry.symbols.size(), 400u);
    }
}

// Where the meter's check is built in, work above the prediction ends the
// process and names both figures, for either quantity; work up to it goes
// on.
TEST(work_meter, work_above_the_prediction_ends_the_process_with_both_figures)
{
    if (!detail::work_meter_checks()) {
        GTEST_SKIP() << "this build does not check the meter";
    }
    detail::work_meter_t meter;
    meter.predicted_range_entries = 10;
    meter.range_entries_read = 10;
    meter.predicted_entry_visits = 7;
    meter.entry_visits = 7;
    meter.check();
    detail::work_meter_t ranges = meter;
    ++ranges.range_entries_read;
    EXPECT_DEATH(ranges.check(), "read 11 range-list entries where the DWARF screen predicted at most 10");
    detail::work_meter_t visits = meter;
    ++visits.entry_visits;
    EXPECT_DEATH(visits.check(), "read 8 entry and attribute visits where the DWARF screen predicted at most 7");
}

} // namespace
} // namespace vantor::elfdwarf
