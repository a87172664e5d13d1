// The SPE report along its whole path: a C program compiled here, an ozq
// capture of SPE samples taken at chosen instructions of it on two CPUs of
// two clusters, opened with bit 5 and loaded through the C interface. Every
// sampled line's load, store and cost cells equal a Python reference
// computed from the sample list, with lines, files and functions as
// llvm-symbolizer-19 reads the same binary. Skipped where gcc or the LLVM
// tools are missing.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "capi/capi-core/vantor_capi.h"
#include "spe_report_handles.hpp"
#include "temporary_directory.hpp"
#include "testing/recorded_program.hpp"
#include "testing/shell_text.hpp"
#include "testing/spe_capture.hpp"

namespace vantor::capi {
namespace {

namespace fs = std::filesystem;
namespace spe = vantor::testing::spe;

// One test drives everything here. The small C program is compiled, two LLVM tools turn the binary
// into a pool of addresses with known functions and lines, and a fixed index formula pairs each of
// 480 samples with one address and one entry of the kinds table. The same loop writes every sample
// twice, into the capture description and into a JSON model, so the two must change together. The
// loaded tables are then copied out of the C handles into plain strings and maps, which are
// checked against the model by a Python script and by direct comparisons.
constexpr std::string_view program_source = R"(#include <stddef.h>
#include <string.h>

struct node {
    struct node *next;
    long value;
};

long sum_values(const long *values, size_t count)
{
    long total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += values[i];
    }
    return total;
}

void fill_values(long *values, size_t count, long seed)
{
    for (size_t i = 0; i < count; ++i) {
        values[i] = seed * (long)i + 3;
    }
}

long walk_list(const struct node *node)
{
    long total = 0;
    while (node != NULL) {
        total ^= node->value;
        node = node->next;
    }
    return total;
}

void copy_block(char *to, const char *from, size_t size)
{
    memcpy(to, from, size);
}

int main(int argc, char **argv)
{
    static long values[64];
    static char buffer[256];
    struct node second = {NULL, argc};
    struct node first = {&second, 7};
    fill_values(values, 64, argc);
    copy_block(buffer, argv[0], 16);
    return (int)(sum_values(values, 64) + walk_list(&first) + buffer[1]);
}
)";

// Each name must be a function of the program above, because the test fails when the disassembly
// lacks one of them.
constexpr std::string_view sampled_functions[] = {"sum_values", "fill_values", "walk_list", "copy_block", "main"};

// Where llvm-symbolizer-19 places an address of the binary.
struct place_t {
    std::string function;
    std::string file;
    // 0 stands for an unknown line; the test drops such addresses when it picks its sample points.
    std::uint32_t line = 0;
};

// The instruction addresses of each function, as llvm-objdump-19
// disassembles them.
std::map<std::string, std::vector<std::uint64_t>> instructions(const fs::path& binary)
{
    const auto result = vantor::testing::run_shell("llvm-objdump-19 -d --no-show-raw-insn " +
                                                   vantor::testing::shell_quoted(binary) + " 2>&1");
    std::map<std::string, std::vector<std::uint64_t>> out;
    // A missing tool and a failed disassembly both end here with an empty map, which the test
    // turns into a skip.
    if (result.status != 0) {
        return out;
    }
    std::istringstream text(result.output);
    std::string line;
    std::string function;
    while (std::getline(text, line)) {
        // "0000000000001139 <sum_values>:" opens a function, "    1139: ..."
        // is one of its instructions.
        if (const auto open = line.find(" <"); open != std::string::npos && line.ends_with(">:")) {
            // The name starts two characters after the found blank, and the 4 takes off " <" and
            // ">:". For "0000000000001139 <sum_values>:" the length is 30 and open is 16, so 10
            // characters are taken from position 18.
            function = line.substr(open + 2, line.size() - open - 4);
        } else if (const auto colon = line.find(':');
                   !function.empty() && colon != std::string::npos && line.starts_with("    ")) {
            // stoull skips the leading blanks and throws when no hexadecimal digit follows; an
            // indented line of that sort is passed over rather than ending the parse.
            try {
                out[function].push_back(std::stoull(line.substr(0, colon), nullptr, 16));
            } catch (const std::exception&) {
            }
        } else if (line.empty()) {
            // A blank line closes the function, so indented text before the next header is not
            // credited to the previous one.
            function.clear();
        }
    }
    return out;
}

// The result is parallel to the addresses: place i belongs to address i. It is empty when the tool
// fails, so callers must compare the sizes before they index one by the other.
std::vector<place_t> symbolize(const fs::path& binary, const std::vector<std::uint64_t>& addresses)
{
    // Without --no-inlines an address inside inlined code would print several function and place
    // pairs, and the reading loop below expects exactly one per address.
    std::string command = "llvm-symbolizer-19 --no-inlines --obj=" + vantor::testing::shell_quoted(binary);
    for (const std::uint64_t address : addresses) {
        std::ostringstream hex;
        hex << " 0x" << std::hex << address;
        command += hex.str();
    }
    const auto result = vantor::testing::run_shell(command);
    std::vector<place_t> places;
    if (result.status != 0) {
        return places;
    }
    // Per address: the function, then "file:line:column", then a blank line.
    std::istringstream text(result.output);
    std::string function;
    std::string where;
    while (std::getline(text, function) && std::getline(text, where)) {
        place_t place{function, {}, 0};
        const auto last = where.rfind(':');
        const auto before = last == std::string::npos ? std::string::npos : where.rfind(':', last - 1);
        if (before != std::string::npos) {
            place.file = where.substr(0, before);
            place.line = static_cast<std::uint32_t>(std::stoul(where.substr(before + 1, last - before - 1)));
        }
        places.push_back(place);
        std::string blank;
        // The separator has to be consumed here; otherwise it would be read as the next function
        // name and every later place would be shifted.
        std::getline(text, blank);
    }
    return places;
}

// What one sample carries besides its place: the operation and what the
// hardware reported of it.
struct kind_t {
    std::uint8_t klass = 1;
    std::uint8_t subclass = 0;
    // Empty means that the sample carries no events at all, which differs from events equal to 0.
    // The same holds for the data source, where 0 is a value the table uses.
    std::optional<std::uint64_t> events;
    std::optional<std::uint16_t> data_source;
    // When set, the total latency counter is fixed at 4095 instead of being derived from the
    // sample index.
    bool saturated = false;
};

// The one is widened to 64 bits before the shift, so b must stay below 64; the highest bit the
// table uses is 24.
constexpr std::uint64_t bit(unsigned b)
{
    return std::uint64_t{1} << b;
}

// Loads and stores over every source (by data source and by events), both
// alignments, late prefetches, memcpy and memset, saturated latencies, TLB
// accesses and walks, snooped and modified data, the load/store kinds, and a
// few operations that are neither.
const std::vector<kind_t> kinds = {
    {1, 0x00, bit(2), 0},
    {1, 0x00, bit(2) | bit(3) | bit(19), 8},
    {1, 0x00, bit(3), 9},
    {1, 0x00, bit(3) | bit(23), 10},
    {1, 0x00, bit(3), 11},
    {1, 0x00, bit(3) | bit(21), 12},
    {1, 0x00, bit(3), 13},
    {1, 0x00, bit(3) | bit(11), 14},
    {1, 0x00, bit(2) | bit(11), std::nullopt},
    {1, 0x00, bit(3) | bit(19), std::nullopt},
    {1, 0x00, bit(3) | bit(8), std::nullopt},
    {1, 0x00, bit(3) | bit(10), std::nullopt},
    {1, 0x00, bit(3) | bit(9) | bit(8), std::nullopt},
    {1, 0x00, bit(12) | bit(3), 11},
    {1, 0x00, bit(22) | bit(3), std::nullopt},
    {1, 0x00, bit(2) | bit(4) | bit(5), 0},
    {1, 0x00, bit(2) | bit(4), 0},
    {1, 0x00, bit(3), 14, true},
    {1, 0x01, bit(2), std::nullopt},
    {1, 0x01, bit(3) | bit(19), std::nullopt},
    {1, 0x01, bit(3) | bit(8) | bit(11), std::nullopt},
    {1, 0x01, bit(3) | bit(4) | bit(5), std::nullopt},
    {1, 0x01, std::nullopt, std::nullopt},
    {1, 0x20, bit(2), 0},
    {1, 0x21, bit(3) | bit(11), std::nullopt},
    {1, 0x25, bit(2), 0},
    {1, 0x04, bit(3) | bit(19), 8},
    {1, 0x05, bit(2), std::nullopt},
    {1, 0x08, bit(2) | bit(24), 0},
    {1, 0x8C, bit(2) | bit(18), 0},
    {1, 0x02, bit(2), 0},
    {1, 0x0B, bit(2), std::nullopt},
    {1, 0x17, bit(2) | bit(11), std::nullopt},
    {1, 0x06, bit(3) | bit(19), std::nullopt},
    {1, 0x40, bit(2), 0},
    {1, 0x14, bit(2), 0},
    {1, 0x30, bit(2), 0},
    {1, 0x10, bit(2), 0},
    {0, 0x00, bit(1), std::nullopt},
    {2, 0x01, bit(1) | bit(6), std::nullopt},
    {1, 0x00, std::nullopt, 0, true},
};

// The sample list of the capture and the model's view of each sample.
struct sampled_t {
    std::vector<spe::capture_sample_t> samples;
    std::string model_json;
};

// A cell becomes an array led by its type tag, so an integer 12 gives "[1,12]" and a value of 3
// out of 8 gives "[3,3,8]". A cell whose type cannot be read gives "[-1]", and a type without a
// case gives its bare number, so neither can pass for a value.
std::string cell_json(const zq_cell_values_t* cells, std::uint64_t index)
{
    std::int32_t type = -1;
    if (zq_get_cell_value_type(cells, index, &type) != ZQ_STATUS_OK) {
        return "[-1]";
    }
    std::ostringstream out;
    // Seventeen significant digits keep distinct doubles distinct in the text. The stream's
    // default of six could make differing cells look equal when rows are compared as strings.
    out.precision(17);
    switch (type) {
    case ZQ_CELL_INT: {
        std::int64_t value = 0;
        zq_cell_value_get_int(cells, index, &value);
        out << "[1," << value << "]";
        break;
    }
    case ZQ_CELL_DOUBLE: {
        double value = 0;
        zq_cell_value_get_double(cells, index, &value);
        out << "[2," << value << "]";
        break;
    }
    case ZQ_CELL_VALUE_WITH_TOTAL: {
        zq_value_with_total_t value{};
        zq_cell_value_get_percent_and_value(cells, index, &value);
        out << "[3," << value.value << "," << value.total << "]";
        break;
    }
    default:
        out << "[" << type << "]";
    }
    return out.str();
}

// Only the quote and the backslash are escaped, so the text must be free of control characters
// such as line breaks to give valid JSON.
std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

using opened_t = testing::spe_report_handles_t;

struct symbol_t {
    std::string name;
    std::string file;
    // Both ends are inclusive: the test accepts a sample's line equal to either of them.
    std::uint32_t first_line = 0;
    std::uint32_t last_line = 0;
};

// Holds copies only, so it stays usable after the handles it was read from are closed. Titles and
// kinds run in parallel, one entry per column.
struct served_t {
    std::vector<std::string> titles;
    std::vector<std::int32_t> kinds;
    // Column 0's integer per (file, line).
    std::map<std::pair<std::string, std::uint32_t>, std::int64_t> first_column;
    // Rows stand in the order the iterators gave them, so comparing two of these strings also
    // compares the order of files and lines.
    std::string rows_json;
    std::vector<symbol_t> symbols;
};

zq_load_options_t annotating_spe()
{
    // The braces zero the other fields, so this flag is the only option that is set.
    zq_load_options_t options{};
    options.load_flag_1 = 1; // annotate code
    return options;
}

// A group loaded with annotations: its source-line table, one JSON row per
// line of every source file of the report's symbols, and those symbols.
served_t serve(opened_t& opened, std::uint64_t group, zq_load_options_t options = annotating_spe())
{
    served_t served;
    zq_samples_t* samples = nullptr;
    EXPECT_EQ(zq_load_samples(opened.report, opened.cancellation, opened.factory, ZQ_WINDOW_OPEN_START,
                              ZQ_WINDOW_OPEN_END, options, 0, group, &samples),
              ZQ_STATUS_OK);
    // googletest's ASSERT macros need a function returning void, so failures here are recorded
    // with EXPECT and null handles are tested by hand. An empty result goes back to the caller.
    if (samples == nullptr) {
        return served;
    }
    zq_src_line_sample_table_t* table = nullptr;
    EXPECT_EQ(zq_src_line_sample_table_create(samples, &table), ZQ_STATUS_OK);
    std::uint64_t count = 0;
    zq_column_descriptor_t* columns = nullptr;
    EXPECT_EQ(zq_src_line_sample_table_columns_create(table, &count, &columns), ZQ_STATUS_OK);
    for (std::uint64_t c = 0; c < count; ++c) {
        // The title is copied into a string because the descriptors are destroyed right after the
        // loop, while count is still needed for the cells below.
        served.titles.emplace_back(columns[c].title);
        served.kinds.push_back(columns[c].kind);
    }
    zq_src_line_sample_table_columns_destroy(&columns);

    zq_symbol_table_t* symbols = nullptr;
    zq_symbol_table_iterator_t* iterator = nullptr;
    EXPECT_EQ(zq_symbol_table_open_by_report_group(opened.report, group, &symbols), ZQ_STATUS_OK);
    EXPECT_EQ(zq_symbol_table_iterator_create(symbols, &iterator), ZQ_STATUS_OK);
    // Image and source file pairs whose rows are already written. The functions of one source file
    // share a pair, and without this set its rows would be repeated for each of them.
    std::set<std::pair<std::uint64_t, std::uint64_t>> files;
    for (; iterator != nullptr && !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
        const zq_symbol_t& symbol = *zq_symbol_iterator_get_item(iterator);
        if (symbol.source_file_uid == 0) {
            continue;
        }
        const char* path = nullptr;
        EXPECT_EQ(zq_get_source_file_path(opened.report, group, symbol.image_uid, symbol.source_file_uid, &path),
                  ZQ_STATUS_OK);
        served.symbols.push_back({symbol.name, path != nullptr ? path : "", symbol.first_line, symbol.last_line});
        // The symbol is recorded before this test, so a second function of a known file still
        // reaches the symbol list and only the rows are skipped.
        if (!files.emplace(symbol.image_uid, symbol.source_file_uid).second) {
            continue;
        }
        zq_src_line_sample_table_iterator_t* lines = nullptr;
        EXPECT_EQ(zq_src_line_sample_table_iterator_create_with_image_and_src(table, symbol.image_uid,
                                                                              symbol.source_file_uid, &lines),
                  ZQ_STATUS_OK);
        for (; lines != nullptr && !zq_src_line_sample_table_iterator_at_end(lines);
             zq_src_line_sample_table_iterator_next(lines)) {
            const zq_src_line_sample_t* row = zq_src_line_sample_table_iterator_get_item(lines);
            served.rows_json += served.rows_json.empty() ? "" : ",\n";
            served.rows_json += "{\"file\":" + json_string(path != nullptr ? path : "") +
                                ",\"line\":" + std::to_string(row->line) + ",\"cells\":[";
            // Cells follow the column order of the titles, which is what ties a cell to its title
            // in the JSON handed to the script.
            for (std::uint64_t c = 0; c < count; ++c) {
                served.rows_json += (c == 0 ? "" : ",") + cell_json(row->cells, c);
            }
            served.rows_json += "]}";
            // Starts at -1, which no count of samples can equal.
            std::int64_t value = -1;
            EXPECT_EQ(zq_cell_value_get_int(row->cells, 0, &value), ZQ_STATUS_OK) << "an integer cell";
            served.first_column[{path != nullptr ? path : "", row->line}] = value;
        }
        zq_src_line_sample_table_iterator_destroy(&lines);
    }
    // Released in reverse order of creation: the iterator before its symbol table, and the line
    // table before the samples it was made from.
    zq_symbol_table_iterator_destroy(&iterator);
    zq_symbol_table_close(&symbols);
    zq_src_line_sample_table_destroy(&table);
    zq_samples_close(&samples);
    return served;
}

// Covers files and subdirectories at every depth, but not the directory itself. Comparing two of
// these maps shows added and removed entries as well as changed times. The directory must exist,
// since the iterator throws otherwise.
std::map<fs::path, fs::file_time_type> write_times(const fs::path& directory)
{
    std::map<fs::path, fs::file_time_type> times;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        times[entry.path()] = entry.last_write_time();
    }
    return times;
}

TEST(spe_whole_path, a_compiled_programs_spe_capture_gives_the_reference_cells_on_symbolizer_lines)
{
    vantor::testing::temporary_directory_t directory;
    const fs::path source = directory.path() / "spe_program.c";
    const fs::path binary = directory.path() / "spe_program";
    // The temporary stream is destroyed at the end of this statement, so the source is flushed and
    // closed before gcc reads it.
    std::ofstream(source) << program_source;
    // -g supplies the lines the symbolizer reads, and -fno-inline keeps the small functions out of
    // main, so that calls and samples land in their own bodies.
    const auto compiled =
        vantor::testing::run_shell("gcc -g -O1 -fno-inline -o " + vantor::testing::shell_quoted(binary) + " " +
                                   vantor::testing::shell_quoted(source) + " 2>&1");
    if (compiled.status != 0) {
        GTEST_SKIP() << "gcc could not build the program: " << compiled.output;
    }
    const auto code = instructions(binary);
    if (code.empty()) {
        GTEST_SKIP() << "llvm-objdump-19 is not available";
    }

    // The chosen pcs: instructions of each function on lines the
    // symbolizer knows, at most six per function, each on another line
    // where the function has enough of them.
    std::vector<std::uint64_t> candidates;
    for (const std::string_view function : sampled_functions) {
        const auto found = code.find(std::string(function));
        // By now the disassembler has worked, so a missing function is a failure and not a reason
        // to skip.
        ASSERT_NE(found, code.end()) << function;
        candidates.insert(candidates.end(), found->second.begin(), found->second.end());
    }
    const std::vector<place_t> candidate_places = symbolize(binary, candidates);
    // Equal sizes are also what makes the shared index in the selection loop below valid.
    if (candidate_places.size() != candidates.size()) {
        GTEST_SKIP() << "llvm-symbolizer-19 is not available";
    }
    std::vector<std::uint64_t> pcs;
    std::vector<place_t> places;
    std::map<std::string, std::set<std::uint32_t>> lines_taken;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const place_t& place = candidate_places[i];
        auto& taken = lines_taken[place.function];
        // The insertion comes last so that a line is marked as taken only when its address is
        // really used. An address is dropped for an unknown line, a function that already has six
        // lines, or a line already taken.
        if (place.line == 0 || taken.size() >= 6 || !taken.insert(place.line).second) {
            continue;
        }
        pcs.push_back(candidates[i]);
        places.push_back(place);
    }
    // Guards against a poor line table that would leave the samples crowded on a few addresses.
    ASSERT_GE(pcs.size(), 10u);

    spe::capture_description_t description;
    description.program = binary;
    description.threads = {{700, 700, "spe_program"}, {700, 701, "spe_worker"}};
    // The index is the CPU number: CPU 1 is in the first cluster and CPU 5 in the second, matching
    // the "cpu < 4" test that fills the model.
    description.cpu_clusters = {"little", "little", "little", "little", "big", "big", "big", "big"};
    // With 41 kinds, 480 samples use each kind 11 or 12 times, and the halfway point for the CPU
    // swap is sample 240.
    constexpr std::size_t sample_count = 480;
    std::ostringstream model;
    for (std::size_t i = 0; i < sample_count; ++i) {
        const kind_t& kind = kinds[i % kinds.size()];
        // The added quotient moves the pairing by one address per round of kinds, so a kind does
        // not depend on the multiplier alone to reach new addresses. With 20 addresses, sample 4
        // lands on 28 % 20 = 8 and sample 45, the same kind, on 316 % 20 = 16. The per-line tally
        // further down repeats this formula and must change with it.
        const std::size_t at = (i * 7 + i / kinds.size()) % pcs.size();
        // Thread 700 runs on CPU 1 and thread 701 on CPU 5, then they swap.
        const bool first = i % 2 == 0;
        const bool swapped = i >= sample_count / 2;
        spe::capture_sample_t entry;
        entry.tid = first ? 700 : 701;
        // Sample 0 is thread 700 on CPU 1; sample 240 is thread 700 again, now on CPU 5, and
        // sample 241 puts thread 701 on CPU 1. Each thread therefore has samples in both clusters.
        entry.cpu = (first != swapped) ? 1 : 5;
        spe::spe_sample_t& s = entry.sample;
        // The tools give addresses within the binary, while a sample carries the address in the
        // running process.
        s.pc = spe::runtime_address(description, pcs[at]);
        s.timestamp = 1000 + 50 * i;
        // Unsaturated totals run from 8 to 307, so they never meet 4095; sample 10 gets 8 + 370 %
        // 300 = 78.
        const auto total = static_cast<std::uint16_t>(kind.saturated ? 4095 : 8 + (i * 37) % 300);
        const auto issue = static_cast<std::uint16_t>(i % 6);
        const auto translation = static_cast<std::uint16_t>((i * 5) % 23);
        s.counters = {{0, total}, {1, issue}, {2, translation}};
        s.events = kind.events;
        s.events_width = 4;
        s.data_source = kind.data_source;
        s.operation_type = std::make_pair(kind.klass, kind.subclass);
        description.samples.push_back(entry);

        // Bit 0 marks events, bit 1 a data source, and 4 is always set because every sample has an
        // operation type. A sample with neither gives 4, one with both gives 7. The model writes
        // absent values as 0, so only this field tells absent from zero.
        const int valid = (kind.events ? 1 : 0) | (kind.data_source ? 2 : 0) | 4;
        // The class and subclass are widened to int because a stream prints an 8-bit integer as a
        // character.
        model << (i == 0 ? "" : ",\n") << "{\"file\":" << json_string(places[at].file)
              << ",\"line\":" << places[at].line << ",\"cluster\":" << (entry.cpu < 4 ? 0 : 1)
              << ",\"counters\":{\"0\":" << total << ",\"1\":" << issue << ",\"2\":" << translation
              << "},\"events\":" << kind.events.value_or(0) << ",\"data_source\":" << kind.data_source.value_or(0)
              << ",\"klass\":" << int{kind.klass} << ",\"subclass\":" << int{kind.subclass} << ",\"valid\":" << valid
              << ",\"time\":null}";
    }
    const fs::path capture = directory.path() / "capture";
    spe::write_capture(capture, description);

    zq_open_settings_t settings;
    zq_open_settings_get_default(&settings);
    zq_library_t* library = nullptr;
    ASSERT_EQ(zq_open(settings, &library, ZQ_API_VERSION), ZQ_STATUS_OK);
    // zq_close takes the address of the handle, so the guard holds a pointer to the local variable
    // and must be declared after it. The report handles live in inner scopes and are therefore
    // closed before the library.
    const std::unique_ptr<zq_library_t*, void (*)(zq_library_t**)> close_library(&library, zq_close);

    // Declared outside the block so that the copies outlive the report, which closes at the end of
    // it.
    served_t served;
    served_t per_cluster;
    {
        opened_t opened;
        ASSERT_EQ(opened.open(capture, ZQ_OPTION_TAKE_IMAGES_DIRECTORY), ZQ_STATUS_OK);
        std::uint64_t count = 0;
        std::uint64_t groups[8] = {};
        ASSERT_EQ(zq_available_report_groups(opened.report, 8, &count, groups), ZQ_STATUS_OK);
        EXPECT_EQ(std::vector<std::uint64_t>(groups, groups + count),
                  (std::vector<std::uint64_t>{ZQ_REPORT_GROUP_SPE, ZQ_REPORT_GROUP_SPE_PER_CLUSTER}))
            << "two clusters";
        served = serve(opened, ZQ_REPORT_GROUP_SPE);
        per_cluster = serve(opened, ZQ_REPORT_GROUP_SPE_PER_CLUSTER);

        // The options of the samples groups' call paths and the metrics
        // group's limit are nothing to the SPE groups.
        zq_load_options_t others = annotating_spe();
        others.load_word = 1;
        others.load_flag_2 = 1;
        others.application_mode = 1;
        others.load_flag_4 = 1;
        // Compared as text, so a change in row order fails as well as a change in a cell.
        EXPECT_EQ(serve(opened, ZQ_REPORT_GROUP_SPE, others).rows_json, served.rows_json);
        EXPECT_EQ(serve(opened, ZQ_REPORT_GROUP_SPE_PER_CLUSTER, others).rows_json, per_cluster.rows_json);
    }
    EXPECT_EQ(served.titles.size(), 155u) << "158 columns less the rate and the histograms";
    EXPECT_EQ(per_cluster.titles.size(), 311u) << "the samples column and 155 per cluster";
    // Two empty tables would also have compared equal above; this rules that out before the cells
    // are checked.
    ASSERT_FALSE(served.rows_json.empty());

    // Both groups count every sample of a line in column 0, "Samples", the
    // first sample counter (group 4's clusters have one each after it).
    std::map<std::pair<std::string, std::uint32_t>, std::int64_t> samples_per_line;
    // Counts by file and line rather than by address, since addresses in different functions may
    // share a line and a table row stands for the whole line.
    for (std::size_t i = 0; i < sample_count; ++i) {
        const place_t& place = places[(i * 7 + i / kinds.size()) % pcs.size()];
        ++samples_per_line[{place.file, place.line}];
    }
    for (const served_t* table : {&served, &per_cluster}) {
        ASSERT_FALSE(table->titles.empty());
        EXPECT_EQ(table->titles[0], "Samples");
        EXPECT_EQ(table->kinds[0], ZQ_COLUMN_SAMPLE_COUNTER);
        // Equality of the maps works both ways: a sampled line without a row fails, and so does a
        // row for a line that has no samples.
        EXPECT_EQ(table->first_column, samples_per_line);
    }

    // Each sample's function, as the symbolizer names it, is a symbol of the
    // report in the same file whose lines hold the sample's line.
    for (const place_t& place : places) {
        SCOPED_TRACE(place.function + " line " + std::to_string(place.line));
        bool found = false;
        for (const symbol_t& symbol : served.symbols) {
            if (symbol.name == place.function) {
                found = true;
                EXPECT_EQ(symbol.file, place.file);
                EXPECT_LE(symbol.first_line, place.line);
                EXPECT_GE(symbol.last_line, place.line);
            }
        }
        EXPECT_TRUE(found);
    }

    // Group 3 counts every sample in one cluster; group 4 counts CPUs 0-3
    // in the first cluster's columns and CPUs 4-7 in the second's.
    for (const auto& [name, table, clusters] :
         {std::tuple{"group 3", &served, 1}, std::tuple{"group 4", &per_cluster, 2}}) {
        SCOPED_TRACE(name);
        std::string titles;
        for (const std::string& title : table->titles) {
            titles += (titles.empty() ? "" : ",") + json_string(title);
        }
        std::string samples = model.str();
        if (clusters == 1) {
            // For one cluster the model text is patched so that every sample belongs to cluster 0.
            // The digit is the character at offset 10 of the match, and once it is overwritten the
            // search from the same position moves on to the next sample.
            for (std::size_t at = samples.find("\"cluster\":1"); at != std::string::npos;
                 at = samples.find("\"cluster\":1", at)) {
                samples[at + 10] = '0';
            }
        }
        // Both rounds use the same file; the stream truncates it and closes it at the end of the
        // statement, before the script starts.
        const fs::path json = directory.path() / "spe_cells.json";
        std::ofstream(json) << "{\"clusters\":" << clusters << ",\n\"samples\":[" << samples << "],\n\"columns\":["
                            << titles << "],\n\"rows\":[" << table->rows_json << "]}\n";
        const auto checked = vantor::testing::run_shell(
            "/usr/bin/python3 " +
            vantor::testing::shell_quoted(fs::path(VANTOR_SOURCE_DIR) / "modules" / "analysis" / "tests" / "upper" /
                                          "report" / "spe_cell_reference.py") +
            " " + vantor::testing::shell_quoted(json) + " 2>&1");
        // The script's exit status is the verdict, and its output is shown on failure.
        EXPECT_EQ(checked.status, 0) << checked.output;
    }

    // A second open reuses the report: no file of it is written again, and
    // it serves the same cells.
    const fs::path report_directory = capture / "report-new" / "spe";
    const auto before = write_times(report_directory);
    // An empty listing would equal another empty one and make the final comparison prove nothing.
    ASSERT_FALSE(before.empty());
    {
        opened_t opened;
        ASSERT_EQ(opened.open(capture, ZQ_OPTION_TAKE_IMAGES_DIRECTORY), ZQ_STATUS_OK);
        EXPECT_EQ(serve(opened, ZQ_REPORT_GROUP_SPE).rows_json, served.rows_json);
    }
    // Taken after the block has closed the second report, so a write made while closing would also
    // show.
    EXPECT_EQ(write_times(report_directory), before);
}

} // namespace
} // namespace vantor::capi
