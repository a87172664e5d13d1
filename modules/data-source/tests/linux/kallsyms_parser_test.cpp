/*
 * Tests reading kernel symbol lines into entries and turning those entries into one address range
 * per module. The scan works on a text view: each call skips unusable lines, returns the first
 * usable entry with the text left after it, and is called again on that rest. Entries are then
 * added to a parser, which tracks each module's lowest and highest symbol, and a separate tracker
 * supplies build ids by module name when the mappings are made. A last test compares the results
 * with awk on the running machine's own symbol table.
 */
#include "data-source/linux/kallsyms_parser.hpp"

#include "recording_log_sink.hpp"
#include "temporary_directory.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace vantor::ds::lnx {
namespace {

using namespace std::string_literals;

// Collects entries until no usable line is left. The remaining text is a view into the caller's
// buffer, which must live through the call; the entries are moved out before the next step
// replaces them.
std::vector<kallsyms_entry_t> parse_all(std::string_view text)
{
    std::vector<kallsyms_entry_t> entries;
    while (auto next = kallsyms_parser_t::next_entry(text)) {
        text = next->first;
        entries.push_back(std::move(next->second));
    }
    return entries;
}

// Takes the type as a plain character, so that tests can use letters such as '?' that stand for no
// usual symbol type.
kallsyms_entry_t entry(std::string module, std::string symbol, std::uint64_t address, char type)
{
    return {std::move(module), std::move(symbol), address, static_cast<kallsyms_entry_type_t>(type)};
}

// The address is bare hexadecimal with at most one leading plus, followed by one space, a single
// type character and another space. Leading zeros do not count towards the 64-bit limit, so 23
// digits ending in 1 give 1, while 17 significant digits skip the line. A tab must be followed by
// a non-empty name in brackets that ends the line.
TEST(kallsyms_next_entry, parses_or_skips_each_line_as_a_whole)
{
    const struct {
        std::string line;
        // Empty when the line must be skipped as a whole. A bad symbol name does not skip it: the
        // name is made up from the address, padded with zeros to 8 digits if it fits in 32 bits
        // and with spaces to 16 otherwise.
        std::optional<kallsyms_entry_t> expected;
    } cases[] = {
        {"ffffffc008010000 T _text", entry("", "_text", 0xffffffc008010000, 'T')},
        {"+ffffffc008010000 T _text", entry("", "_text", 0xffffffc008010000, 'T')},
        {"0xffffffc008010000 T _text", std::nullopt},
        {"++1000 T x", std::nullopt},
        {"+ T x", std::nullopt},
        {"1000 t foo_init\t[foo]", entry("foo", "foo_init", 0x1000, 't')},
        {"1000 t foo_init\t[]", std::nullopt},
        {"1000 t foo_init\t[foo", std::nullopt},
        {"1000 t foo_init\t", std::nullopt},
        {"1000 t foo_init\t[f\t]", entry("f\t", "foo_init", 0x1000, 't')},
        {"1000 tt x", std::nullopt},
        {"1000  T x", std::nullopt},
        {" 1000 T x", std::nullopt},
        {"1000 T", std::nullopt},
        {"1000 ", std::nullopt},
        {"1000", std::nullopt},
        {"1000 a abs", entry("", "abs", 0x1000, 'a')},
        {"1000 ? odd", entry("", "odd", 0x1000, '?')},
        {"ABCdef01 W weak", entry("", "weak", 0xabcdef01, 'W')},
        {"1ffffffffffffffff T x", std::nullopt},
        {"0000ffffffffffffffff T x", entry("", "x", 0xffffffffffffffff, 'T')},
        {"00000000000000000000001 T x", entry("", "x", 1, 'T')},
        {"-1 T x", std::nullopt},
        {"10g0 T x", std::nullopt},
        // Names that are empty or hold a byte outside 0x20-0x7F are made up.
        {"1234 T ", entry("", "symbol_at_00001234", 0x1234, 'T')},
        {"100000000 T ", entry("", "symbol_at_       100000000", 0x100000000, 'T')},
        {"ffffffc0012a3000 T ", entry("", "symbol_at_ffffffc0012a3000", 0xffffffc0012a3000, 'T')},
        {"1234 T x\r", entry("", "symbol_at_00001234", 0x1234, 'T')},
        {"1234 t x\t[m]\r", std::nullopt},
        {"1234 T caf\xc3\xa9", entry("", "symbol_at_00001234", 0x1234, 'T')},
        {"1234 T x\x7f", entry("", "x\x7f", 0x1234, 'T')},
        {"1234 T x\x1f", entry("", "symbol_at_00001234", 0x1234, 'T')},
        {"1234 T with inner  spaces ", entry("", "with inner  spaces ", 0x1234, 'T')},
        {"1234 t \t[m]", entry("m", "symbol_at_00001234", 0x1234, 't')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto single = kallsyms_parser_t::next_entry(c.line);
        // Stops on a mismatch, since the optional is dereferenced next.
        ASSERT_EQ(single.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(single->second, *c.expected);
            EXPECT_TRUE(single->first.empty());
        }
        // Framed by unusable and usable lines, the line neither ends the scan
        // nor changes its neighbours.
        const auto framed = parse_all("junk\n\n" + c.line + "\n1 T last\n");
        // The junk and the empty line give nothing, so the count is 2 if the tested line is usable
        // and 1 if only the last line is.
        ASSERT_EQ(framed.size(), c.expected ? 2u : 1u);
        if (c.expected) {
            EXPECT_EQ(framed[0], *c.expected);
        }
        EXPECT_EQ(framed.back(), entry("", "last", 1, 'T'));
    }
}

TEST(kallsyms_next_entry, returns_the_text_after_the_parsed_line_and_nothing_at_the_end)
{
    const std::string text = "bad\n1 T a\n\n2 t b\t[m]\nbad again\n";
    auto first = kallsyms_parser_t::next_entry(text);
    ASSERT_TRUE(first);
    // The newline of the parsed line is consumed, but the empty line after it is not: it is
    // skipped by the next call, which starts from this text.
    EXPECT_EQ(first->first, "\n2 t b\t[m]\nbad again\n");
    auto second = kallsyms_parser_t::next_entry(first->first);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->second, entry("m", "b", 2, 't'));
    EXPECT_EQ(second->first, "bad again\n");
    // Text holding only unusable lines gives the same result as empty text, so an absent value is
    // enough to end a scan.
    EXPECT_FALSE(kallsyms_parser_t::next_entry(second->first));
    EXPECT_FALSE(kallsyms_parser_t::next_entry(""));
    EXPECT_FALSE(kallsyms_parser_t::next_entry("\n\n\n"));
    // The carriage return counts as part of the name, which then holds a byte below 0x20 and is
    // replaced by the made-up one.
    EXPECT_EQ(parse_all("1 T a\r\n2 T b"),
              (std::vector{entry("", "symbol_at_00000001", 1, 'T'), entry("", "b", 2, 'T')}));
}

TEST(kallsyms_entry, prints_its_fields_and_leaves_the_stream_decimal)
{
    std::ostringstream out;
    // The 42 after the entry shows that hexadecimal output was switched off again; otherwise it
    // would print as 2a.
    out << entry("ext4", "ext4_init", 0xffffffc0012a3000, 't') << ' ' << 42;
    EXPECT_EQ(out.str(), "{ module=ext4, symbol=ext4_init, start_address=0xffffffc0012a3000, type=t } 42");
    // With std::showbase a zero would print as plain 0, so this fixes the prefix for address 0 as
    // well.
    std::ostringstream zero;
    zero << entry("", "x", 0, 'T');
    EXPECT_EQ(zero.str(), "{ module=, symbol=x, start_address=0x0, type=T }");
}

struct mapping_case_t {
    const char* what;
    std::vector<kallsyms_entry_t> entries;
    std::vector<kallsyms_module_mapping_t> expected;
};

// A module runs from its lowest to its highest symbol. If the highest is code, the end is moved up
// by 0x4000, but not past the start of the next module. Symbols at 0x1000 and 0x1200 thus give
// 0x200 + 0x4000 = 0x4200, and with a module at 0x1300 only 0x200 + 0x100 = 0x300. Ranges of size
// 0 are left out.
TEST(kallsyms_module_mappings, ranges_extend_past_code_up_to_the_next_module)
{
    const auto no_id = build_id_t();
    // Two cases depend on unsigned arithmetic. A next module at 0x2000 below the top symbol 0x3000
    // gives a huge wrapped distance, so the full 0x4000 applies: 0x2000 + 0x4000 = 0x6000. With
    // the top symbol at 0xfffffffffffff000 only 0x1000 is left before the address space ends, so
    // the size is 0xf000 + 0x1000 = 0x10000.
    const mapping_case_t cases[] = {
        {"code at the top, no module above",
         {entry("m", "a", 0x1000, 't'), entry("m", "b", 0x1200, 't')},
         {{0x1000, 0x4200, "m", no_id}}},
        {"a module above stops the extension",
         {entry("m", "a", 0x1000, 't'), entry("m", "b", 0x1200, 't'), entry("n", "c", 0x1300, 'd'),
          entry("n", "d", 0x1400, 'd')},
         {{0x1000, 0x300, "m", no_id}, {0x1300, 0x100, "n", no_id}}},
        {"a module far above allows the full extension",
         {entry("m", "a", 0x1000, 't'), entry("m", "b", 0x1200, 'T'), entry("n", "c", 0x100000, 'd'),
          entry("n", "d", 0x100010, 'd')},
         {{0x1000, 0x4200, "m", no_id}, {0x100000, 0x10, "n", no_id}}},
        {"a module starting inside the range wraps to the full extension",
         {entry("m", "a", 0x1000, 't'), entry("m", "b", 0x3000, 't'), entry("n", "c", 0x2000, 'd'),
          entry("n", "d", 0x2010, 'd')},
         {{0x1000, 0x6000, "m", no_id}, {0x2000, 0x10, "n", no_id}}},
        {"data at the top gives the bare range, a single data symbol nothing",
         {entry("m", "a", 0x1000, 't'), entry("m", "b", 0x1200, 'd'), entry("s", "c", 0x9000, 'd')},
         {{0x1000, 0x200, "m", no_id}}},
        {"a single code symbol is extended", {entry("s", "c", 0x9000, 't')}, {{0x9000, 0x4000, "s", no_id}}},
        {"absolute symbols are ignored",
         {entry("m", "a", 0x1000, 'd'), entry("m", "b", 0x2000, 'A'), entry("m", "c", 0x10, 'a'),
          entry("m", "d", 0x1100, 'd')},
         {{0x1000, 0x100, "m", no_id}}},
        {"an equal highest address keeps the first type",
         {entry("m", "a", 0x1000, 'd'), entry("m", "b", 0x1100, 'd'), entry("m", "c", 0x1100, 't')},
         {{0x1000, 0x100, "m", no_id}}},
        {"a lower address keeps the highest and its type",
         {entry("m", "a", 0x1100, 't'), entry("m", "b", 0x1000, 'd')},
         {{0x1000, 0x4100, "m", no_id}}},
        {"all symbols at one data address give nothing",
         {entry("", "a", 0x1000, 'd'), entry("", "b", 0x1000, 'd')},
         {}},
        {"the extension wraps at the top of the address space",
         {entry("", "a", 0xffffffffffff0000, 't'), entry("", "b", 0xfffffffffffff000, 't')},
         {{0xffffffffffff0000, 0x10000, "", no_id}}},
        {"mappings order by start, then name",
         {entry("b", "x", 0x5000, 'd'), entry("b", "y", 0x5100, 'd'), entry("a", "x", 0x5000, 'd'),
          entry("a", "y", 0x5200, 'd'), entry("", "k", 0x100, 'd'), entry("", "l", 0x200, 'd')},
         {{0x100, 0x100, "", no_id}, {0x5000, 0x200, "a", no_id}, {0x5000, 0x100, "b", no_id}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kallsyms_parser_t parser;
        for (const auto& e : c.entries) {
            // The order of adding matters only for equal highest addresses, where the first
            // symbol's type decides whether the range is extended.
            parser.add_entry(e);
        }
        const auto mappings = parser.make_module_mappings(kallsyms_modules_tracker_t());
        ASSERT_EQ(mappings.size(), c.expected.size());
        // Walks both sequences together, so the order by start and then by name is checked too.
        auto it = mappings.begin();
        for (const auto& expected : c.expected) {
            EXPECT_EQ(it->start_address, expected.start_address) << it->name;
            EXPECT_EQ(it->size, expected.size) << it->name;
            EXPECT_EQ(it->name, expected.name);
            // With an empty tracker the id is empty, which is a different state from the invalid
            // id.
            EXPECT_TRUE(it->build_id.empty() && !it->build_id.is_invalid());
            ++it;
        }
    }
}

TEST(kallsyms_module_mappings, carry_the_build_id_recorded_for_exactly_their_name)
{
    kallsyms_parser_t parser;
    // Lines without brackets belong to the module with the empty name, the kernel itself, which
    // gets its build id under that same empty name.
    for (const auto& e : parse_all("1000 T _text\n2000 T _etext\n9000 t f\t[ext4]\n9100 t g\t[fat]\n")) {
        parser.add_entry(e);
    }
    kallsyms_modules_tracker_t modules;
    const auto kernel_id = build_id_t::from_hex_string("0a0b0c");
    const auto ext4_id = build_id_t::from_hex_string("e4e4");
    modules.add_module_build_id("", kernel_id);
    modules.add_module_build_id("ext4", ext4_id);
    // A name that is only a prefix of "ext4"; its id must not show up in any mapping.
    modules.add_module_build_id("ext", build_id_t::from_hex_string("ff"));

    const auto mappings = parser.make_module_mappings(modules);
    ASSERT_EQ(mappings.size(), 3u);
    auto it = mappings.begin();
    EXPECT_EQ(it->name, "");
    EXPECT_EQ(it->build_id, kernel_id);
    EXPECT_EQ((++it)->name, "ext4");
    EXPECT_EQ(it->build_id, ext4_id);
    // The single code symbol at 0x9000 would be extended by 0x4000, but fat starts at 0x9100 and
    // limits it to 0x100.
    EXPECT_EQ(it->size, 0x100u);
    EXPECT_EQ((++it)->name, "fat");
    EXPECT_TRUE(it->build_id.empty());
}

TEST(kallsyms_modules_tracker, a_second_different_build_id_keeps_the_first_and_warns)
{
    // Created before the tracker is used, so that it receives the warnings logged below.
    testing::recording_log_sink_t sink;
    kallsyms_modules_tracker_t modules;
    const auto first = build_id_t::from_hex_string("0102");
    modules.add_module_build_id("ext4", first);
    modules.add_module_build_id("ext4", first);
    EXPECT_TRUE(sink.records().empty()) << "the same id again is accepted silently";

    modules.add_module_build_id("ext4", build_id_t::from_hex_string("0103"));
    // The invalid id counts as a different value too: it warns like the call before it, which
    // makes two records, and does not replace the first id.
    modules.add_module_build_id("ext4", build_id_t::invalid_id());
    ASSERT_NE(modules.find("ext4"), nullptr);
    EXPECT_EQ(*modules.find("ext4"), first);
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, logging::log_level_t::warning);
    EXPECT_EQ(records[0].text, "Two different build-id values were received for module ext4");
    EXPECT_NE(records[0].file.find("modules/data-source/src/linux/kallsyms_parser"), std::string::npos);
}

// Runs a shell command and returns what it writes to standard output. If the pipe cannot be opened
// the result is empty, and the exit status is not reported, so callers can judge only by the text.
std::string run(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, n);
        }
        pclose(pipe);
    }
    return output;
}

TEST(kallsyms_parser, reads_this_machines_proc_kallsyms_as_awk_counts_it)
{
    const auto text = testing::read_text_file("/proc/kallsyms");
    if (text.empty()) {
        GTEST_SKIP() << "/proc/kallsyms is not readable here";
    }
    const testing::temporary_directory_t directory;
    // The table can change while the test runs, for instance when a module is loaded. Parser and
    // awk therefore both work on this one copy of the text.
    const auto snapshot = directory.path() / "kallsyms";
    testing::write_text_file(snapshot, text);

    kallsyms_parser_t parser;
    bool any_address = false;
    const auto entries = parse_all(text);
    for (const auto& e : entries) {
        parser.add_entry(e);
        any_address = any_address || e.start_address != 0;
    }
    // Counts lines with at least three fields whose second is a single character, an independent
    // reading of what makes a line usable. The trailing newline of wc is matched by the one added
    // below.
    const auto awk_count = run("awk 'NF>=3 && length($2)==1' '" + snapshot.string() + "' | wc -l");
    EXPECT_EQ(std::to_string(entries.size()) + "\n", awk_count);
    // When the kernel reports every address as 0 only the entry count can be compared, and the
    // rest of the test is skipped.
    if (!any_address) {
        GTEST_SKIP() << "kallsyms hides the addresses here (kptr_restrict or not root), so no range has a size";
    }

    // Starts with the empty name for the kernel's own symbols, which have no bracketed field for
    // awk to print.
    std::set<std::string> expected_modules{""};
    std::istringstream bracketed(run("awk -F'\\t' 'NF>1 {print $2}' '" + snapshot.string() + "' | sort -u"));
    for (std::string line; std::getline(bracketed, line);) {
        // Drops the brackets: "[ext4]" has 6 characters, so 4 are taken from position 1.
        expected_modules.insert(line.substr(1, line.size() - 2));
    }
    std::set<std::string> mapped_modules;
    for (const auto& mapping : parser.make_module_mappings(kallsyms_modules_tracker_t())) {
        mapped_modules.insert(mapping.name);
    }
    EXPECT_EQ(mapped_modules, expected_modules);
}

} // namespace
} // namespace vantor::ds::lnx
