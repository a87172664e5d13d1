// A client of the public C interface on bare-metal captures: a program
// compiled here, mapped by the capture's header, sampled by PC in two of its
// functions; the counts per function come back through the zq_ exports
// alone, whatever the capture's byte order and pointer width.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "capi/capi-core/vantor_capi.h"
#include "support/capture_files.hpp"
#include "support/fixtures.hpp"
#include "temporary_directory.hpp"
#include "testing/hoskel_writer.hpp"
#include "testing/shell_text.hpp"

namespace vantor::capi {
namespace {

namespace fs = std::filesystem;
namespace hoskel = vantor::testing::hoskel;
using vantor::hoskel::testing::run_command;
using vantor::testing::shell_quoted;

// Each function on lines of its own, so that a sampled line belongs to one.
constexpr const char* program_source = R"(int hot(int n)
{
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += i * i;
    }
    return sum;
}

int warm(int n)
{
    int product = 1;
    for (int i = 1; i < n; ++i) {
        product *= i;
    }
    return product;
}

int main(int argc, char** argv)
{
    (void)argv;
    return hot(argc) + warm(argc);
}
)";

// The compiled program as llvm-readelf-19 and llvm-nm-19 see it.
struct compiled_program_t {
    fs::path path;
    // Address that the symbol values are measured against; subtracting it from a function's
    // address gives the function's offset within .text.
    std::uint64_t text_address = 0;
    // Position of .text in the file, which describe_capture passes on as the image address of the
    // mapping.
    std::uint64_t text_offset = 0;
    // Stays 0 when no .text line was found, which the first test checks before it uses the
    // program.
    std::uint64_t text_size = 0;
    std::map<std::string, std::uint64_t> functions; // address of each defined text symbol
};

// Builds the program and reads its layout back from the tools' output, so the samples can be
// placed inside functions without fixed addresses, which differ between compilers.
compiled_program_t compile_program(const fs::path& directory)
{
    compiled_program_t program;
    const fs::path source = directory / "program.c";
    std::ofstream(source) << program_source;
    program.path = directory / "program";
    // -g supplies the source lines that the tables are keyed by, and -fno-inline keeps hot and
    // warm as functions with code of their own instead of merging them into main.
    run_command("gcc -g -O1 -fno-inline -o " + shell_quoted(program.path) + " " + shell_quoted(source));

    // "  [14] .text  PROGBITS  0000000000001040 001040 000113 00  AX  0   0 16"
    std::istringstream sections(run_command("llvm-readelf-19 -S --wide " + shell_quoted(program.path)));
    // The blanks around the name keep out sections whose names merely contain it, such as
    // .text.unlikely.
    for (std::string line; std::getline(sections, line);) {
        const std::size_t name = line.find(" .text ");
        if (name == std::string::npos) {
            continue;
        }
        // Reading starts at the name because the index before it may be one word or two ("[14]" or
        // "[ 4]"). The sample line above gives address 0x1040, offset 0x1040 and size 0x113, which
        // is 275 bytes.
        std::istringstream fields(line.substr(name));
        std::string text;
        std::string type;
        fields >> text >> type >> std::hex >> program.text_address >> program.text_offset >> program.text_size;
    }
    // "0000000000001139 T hot"
    std::istringstream symbols(run_command("llvm-nm-19 --defined-only " + shell_quoted(program.path)));
    for (std::string line; std::getline(symbols, line);) {
        std::istringstream fields(line);
        std::uint64_t address = 0;
        std::string kind;
        std::string name;
        // T is a global and t a local text symbol; other kinds, such as data, are passed over.
        // std::hex is needed because the address is printed without a 0x prefix.
        if (fields >> std::hex >> address >> kind >> name && (kind == "T" || kind == "t")) {
            program.functions[name] = address;
        }
    }
    return program;
}

// Where the header maps the program's .text; fits a 4-byte pointer.
constexpr std::uint64_t map_address = 0x20000000;

// PC samples of both kinds in two functions, in store order: type 2 carries
// the core's counter values, type 7 the PC alone.
struct pc_sample_t {
    std::uint32_t type;
    const char* function;
};
// Type 2 gives hot 4 and warm 2, type 7 gives hot 3 and warm 1, together hot 7 and warm 3. Losing
// either kind therefore changes both counts.
constexpr pc_sample_t pc_samples[] = {{2, "hot"}, {7, "warm"}, {2, "hot"},  {7, "hot"}, {2, "warm"},
                                      {7, "hot"}, {2, "hot"},  {2, "warm"}, {7, "hot"}, {2, "hot"}};

// Describes one core and one image: the program's .text mapped at map_address, with one store
// record per entry of pc_samples. The byte order and pointer width are the only things that differ
// between the renderings.
hoskel::capture_description_t describe_capture(const compiled_program_t& program, const fs::path& image,
                                               byte_order_t order, bool pointer_64)
{
    hoskel::capture_description_t c;
    c.order = order;
    c.pointer_64 = pointer_64;
    hoskel::string_table_writer_t strings;
    c.name = strings.add("bare-metal program");
    c.base_timestamp = 1000;
    c.pmu_slots_per_core = 2;
    c.cores = {{.midr = 0x410FD034, .slots = {0x11, 0x08}}};
    c.image_capacity = 1;
    c.images = {{.map_address = map_address,
                 .map_length = program.text_size,
                 .image_address = program.text_offset,
                 .path = strings.add(image.string())}};
    // Taken after the last add, so that the table holds both the capture's name and the image
    // path.
    c.string_table = strings.bytes();

    // The layout is worked out from c as it stands here, so the header fields above have to be
    // filled in first.
    hoskel::store_writer_t store(hoskel::layout_of(c));
    std::uint64_t tick = 1100;
    std::uint64_t cycles = 0;
    for (const pc_sample_t& sample : pc_samples) {
        // Moves the function from its linked address into the mapping. With hot at 0x1139 and
        // .text at 0x1040, the offset is 0xF9 and the PC 0x200000F9. at() throws if the program
        // has no such function.
        const std::uint64_t pc = map_address + (program.functions.at(sample.function) - program.text_address);
        // Timestamps rise by 10 from 1110 to 1200, all later than the base timestamp of 1000.
        tick += 10;
        if (sample.type == 2) {
            // The counters are running values and not differences: the six type 2 records carry
            // 1000 to 6000 in the first slot and half of that in the second. Type 7 records leave
            // them alone.
            cycles += 1000;
            store.record({.type = 2, .timestamp = tick, .pc = pc, .pmu_values = {cycles, cycles / 2}});
        } else {
            store.record({.type = 7, .timestamp = tick, .pc = pc});
        }
    }
    // Comes last, once the store holds all its records.
    hoskel::place_linear(c, store, 16, 8);
    return c;
}

void write_capture(const fs::path& capture, const hoskel::capture_description_t& description)
{
    const hoskel::bytes_t file = hoskel::render_capture(description);
    // Binary mode keeps the bytes as rendered. The stream is a temporary, so the file is flushed
    // and closed by the end of the statement, before a client opens it.
    std::ofstream(capture / "hoskel.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// The C interface's handles of one open, released as the interface asks.
struct client_t {
    // All handles start as null, so a failed call or an open that was never made leaves a value
    // that tests can compare against.
    zq_library_t* library = nullptr;
    zq_cancellation_predicate_t* cancellation = nullptr;
    zq_progress_monitor_factory_t* factory = nullptr;
    zq_report_t* report = nullptr;

    client_t()
    {
        // Image processing needs the decoders and locale the library's open
        // sets up.
        zq_open_settings_t settings;
        zq_open_settings_get_default(&settings);
        EXPECT_EQ(zq_open(settings, &library, ZQ_API_VERSION), ZQ_STATUS_OK);
        EXPECT_EQ(zq_cancellation_predicate_create(&cancellation), ZQ_STATUS_OK);
        EXPECT_EQ(zq_progress_monitor_factory_create_quiet(&factory), ZQ_STATUS_OK);
    }
    ~client_t()
    {
        // The report goes first and the library last, the reverse of the order in which they were
        // made. Ending a client's scope is also how the tests let go of a capture before they
        // change its files.
        zq_report_close(&report);
        zq_progress_monitor_factory_destroy(&factory);
        zq_cancellation_predicate_destroy(&cancellation);
        zq_close(&library);
    }

    // Returns the status unchecked, because one test expects the open to fail.
    zq_status_t open(const fs::path& capture)
    {
        return zq_report_open(capture.c_str(), ZQ_OPTION_SAMPLES_REPORT, cancellation, factory, &report);
    }
};

// The first column that counts samples.
std::uint64_t samples_column(zq_src_line_sample_table_t* table)
{
    std::uint64_t count = 0;
    zq_column_descriptor_t* columns = nullptr;
    EXPECT_EQ(zq_src_line_sample_table_columns_create(table, &count, &columns), ZQ_STATUS_OK);
    // The count itself stands for "not found yet". With three columns and the counter at index 1,
    // found goes from 3 to 1 and the loop stops; with no counter it stays 3 and the check below
    // fails.
    std::uint64_t found = count;
    for (std::uint64_t c = 0; c < count && found == count; ++c) {
        found = columns[c].kind == ZQ_COLUMN_SAMPLE_COUNTER ? c : count;
    }
    // Can be released here because only an index is kept, not a pointer into the descriptors.
    zq_src_line_sample_table_columns_destroy(&columns);
    EXPECT_LT(found, count) << "no sample counter column";
    return found;
}

// Samples per function of one report group: each sampled source line counts
// for the function whose line range holds it.
std::map<std::string, std::int64_t> samples_per_function(client_t& client, std::uint64_t group)
{
    std::map<std::string, std::int64_t> counts;
    zq_load_options_t options{};
    options.load_flag_1 = 1; // annotate code: the source-line tables need it
    zq_samples_t* samples = nullptr;
    EXPECT_EQ(zq_load_samples(client.report, client.cancellation, client.factory, ZQ_WINDOW_OPEN_START,
                              ZQ_WINDOW_OPEN_END, options, 0, group, &samples),
              ZQ_STATUS_OK);
    zq_src_line_sample_table_t* table = nullptr;
    EXPECT_EQ(zq_src_line_sample_table_create(samples, &table), ZQ_STATUS_OK);
    // After a failed create there is no table to ask; the failure is already recorded, and column
    // 0 merely fills the variable.
    const std::uint64_t column = table != nullptr ? samples_column(table) : 0;

    zq_symbol_table_t* symbols = nullptr;
    zq_symbol_table_iterator_t* iterator = nullptr;
    EXPECT_EQ(zq_symbol_table_open_by_report_group(client.report, group, &symbols), ZQ_STATUS_OK);
    EXPECT_EQ(zq_symbol_table_iterator_create(symbols, &iterator), ZQ_STATUS_OK);
    for (; !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
        const zq_symbol_t* item = zq_symbol_iterator_get_item(iterator);
        // Recorded as a failure and ended here, since going on would read through a null pointer.
        if (item == nullptr) {
            ADD_FAILURE() << "a symbol iterator not at its end gave no symbol";
            break;
        }
        // A copy, so the loop body does not depend on the iterator's item.
        const zq_symbol_t symbol = *item;
        if (symbol.source_file_uid == 0) {
            continue;
        }
        zq_src_line_sample_table_iterator_t* lines = nullptr;
        // A file for which no iterator can be made is skipped without a failure; samples lost that
        // way show up as wrong counts in the caller's comparison.
        if (zq_src_line_sample_table_iterator_create_with_image_and_src(table, symbol.image_uid, symbol.source_file_uid,
                                                                        &lines) != ZQ_STATUS_OK) {
            continue;
        }
        for (; !zq_src_line_sample_table_iterator_at_end(lines); zq_src_line_sample_table_iterator_next(lines)) {
            const zq_src_line_sample_t* row = zq_src_line_sample_table_iterator_get_item(lines);
            std::int64_t value = 0;
            if (row == nullptr) {
                ADD_FAILURE() << "a line iterator not at its end gave no row";
                break;
            }
            if (row->line >= symbol.first_line && row->line <= symbol.last_line &&
                zq_cell_value_get_int(row->cells, column, &value) == ZQ_STATUS_OK && value != 0) {
                counts[symbol.name] += value;
            }
        }
        // One iterator is made per symbol, so it is released inside the loop; the handles shared
        // by all symbols follow after it.
        zq_src_line_sample_table_iterator_destroy(&lines);
    }
    zq_symbol_table_iterator_destroy(&iterator);
    zq_symbol_table_close(&symbols);
    zq_src_line_sample_table_destroy(&table);
    zq_samples_close(&samples);
    return counts;
}

// The program is compiled once, and the same file serves both renderings; only the capture around
// it changes its byte order and pointer width.
TEST(hoskel_client, pc_samples_of_a_compiled_program_count_per_function_in_every_rendering)
{
    vantor::testing::temporary_directory_t build;
    const compiled_program_t program = compile_program(build.path());
    ASSERT_NE(program.text_size, 0u) << "llvm-readelf-19 listed no .text";
    ASSERT_TRUE(program.functions.contains("hot") && program.functions.contains("warm"));
    std::map<std::string, std::int64_t> expected;
    for (const pc_sample_t& sample : pc_samples) {
        ++expected[sample.function];
    }
    // Pins the totals of the table, so that an edit to pc_samples cannot quietly change what the
    // test proves.
    ASSERT_EQ(expected, (std::map<std::string, std::int64_t>{{"hot", 7}, {"warm", 3}}));

    for (const auto& [order, pointer_64, name] :
         {std::tuple{byte_order_t::little_endian, true, "LE64"}, std::tuple{byte_order_t::big_endian, false, "BE32"}}) {
        SCOPED_TRACE(name);
        vantor::testing::temporary_directory_t directory;
        const fs::path capture = directory / "C";
        // The program is copied into the capture, and the header names that copy by its absolute
        // path.
        const fs::path image = capture / "images" / "program";
        fs::create_directories(image.parent_path());
        fs::copy_file(program.path, image);
        write_capture(capture, describe_capture(program, fs::absolute(image), order, pointer_64));

        // Declared after the directory, so it is destroyed first: the handles are closed before
        // the capture's files are deleted.
        client_t client;
        ASSERT_EQ(client.open(capture), ZQ_STATUS_OK);
        std::uint64_t count = 0;
        std::uint64_t groups[8] = {};
        ASSERT_EQ(zq_available_report_groups(client.report, 8, &count, groups), ZQ_STATUS_OK);
        // Keyed by group and compared as a whole, so a further group fails the test just as a
        // wrong count does.
        std::map<std::uint64_t, std::map<std::string, std::int64_t>> per_group;
        for (std::uint64_t g = 0; g < count; ++g) {
            per_group[groups[g]] = samples_per_function(client, groups[g]);
        }
        // Both kinds are reported in group 2, that of timer samples.
        EXPECT_EQ(per_group, (std::map<std::uint64_t, std::map<std::string, std::int64_t>>{{2, expected}}));
    }
}

// Turns a cell into text so that whole tables can be compared as strings. A share of 3 out of 10
// gives "3/10"; "?" means that the type could not be read, and "-" a type with no case of its own
// here.
std::string cell_text(const zq_cell_values_t* cells, std::uint64_t index)
{
    std::int32_t type = -1;
    if (zq_get_cell_value_type(cells, index, &type) != ZQ_STATUS_OK) {
        return "?";
    }
    std::int64_t integer = 0;
    double floating = 0;
    zq_value_with_total_t share{};
    switch (type) {
    case ZQ_CELL_INT:
        zq_cell_value_get_int(cells, index, &integer);
        return std::to_string(integer);
    case ZQ_CELL_DOUBLE:
        zq_cell_value_get_double(cells, index, &floating);
        return std::to_string(floating);
    case ZQ_CELL_VALUE_WITH_TOTAL:
        zq_cell_value_get_percent_and_value(cells, index, &share);
        return std::to_string(share.value) + "/" + std::to_string(share.total);
    default:
        return "-";
    }
}

// Everything the C interface serves of the open report's samples: per group
// its columns, and per symbol with a source file its sampled lines with
// every cell. A source file the image does not know answers 10.
std::string samples_table_text(client_t& client)
{
    std::ostringstream text;
    std::uint64_t count = 0;
    std::uint64_t groups[8] = {};
    EXPECT_EQ(zq_available_report_groups(client.report, 8, &count, groups), ZQ_STATUS_OK);
    for (std::uint64_t g = 0; g < count; ++g) {
        text << "group " << groups[g] << "\n";
        zq_load_options_t options{};
        options.load_flag_1 = 1; // annotate code: the source-line tables need it
        zq_samples_t* samples = nullptr;
        EXPECT_EQ(zq_load_samples(client.report, client.cancellation, client.factory, ZQ_WINDOW_OPEN_START,
                                  ZQ_WINDOW_OPEN_END, options, 0, groups[g], &samples),
                  ZQ_STATUS_OK);
        zq_src_line_sample_table_t* table = nullptr;
        EXPECT_EQ(zq_src_line_sample_table_create(samples, &table), ZQ_STATUS_OK);
        std::uint64_t columns_count = 0;
        zq_column_descriptor_t* columns = nullptr;
        EXPECT_EQ(zq_src_line_sample_table_columns_create(table, &columns_count, &columns), ZQ_STATUS_OK);
        for (std::uint64_t c = 0; c < columns_count; ++c) {
            text << " column " << columns[c].title << " kind " << columns[c].kind << "\n";
        }
        zq_src_line_sample_table_columns_destroy(&columns);

        // Sorted by image and symbol name, so two reports compare equal even if they list their
        // symbols in a different order.
        std::map<std::string, std::string> per_symbol;
        zq_symbol_table_t* symbols = nullptr;
        zq_symbol_table_iterator_t* iterator = nullptr;
        EXPECT_EQ(zq_symbol_table_open_by_report_group(client.report, groups[g], &symbols), ZQ_STATUS_OK);
        EXPECT_EQ(zq_symbol_table_iterator_create(symbols, &iterator), ZQ_STATUS_OK);
        for (; !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
            const zq_symbol_t symbol = *zq_symbol_iterator_get_item(iterator);
            // The entry is made before the source file is looked at, so a symbol without one still
            // appears in the text, by name alone. Symbols that share image and name append to the
            // same entry.
            std::string& lines = per_symbol[std::string(symbol.image_name) + " " + symbol.name];
            if (symbol.source_file_uid == 0) {
                continue;
            }
            // Adding 1000 gives a uid that the image is expected not to have; the call must say so
            // with a status of its own rather than hand out an empty iterator.
            zq_src_line_sample_table_iterator_t* unknown = nullptr;
            EXPECT_EQ(zq_src_line_sample_table_iterator_create_with_image_and_src(
                          table, symbol.image_uid, symbol.source_file_uid + 1000, &unknown),
                      ZQ_STATUS_UNKNOWN_SOURCE_FILE);
            zq_src_line_sample_table_iterator_t* rows = nullptr;
            if (zq_src_line_sample_table_iterator_create_with_image_and_src(
                    table, symbol.image_uid, symbol.source_file_uid, &rows) != ZQ_STATUS_OK) {
                continue;
            }
            for (; !zq_src_line_sample_table_iterator_at_end(rows); zq_src_line_sample_table_iterator_next(rows)) {
                const zq_src_line_sample_t* row = zq_src_line_sample_table_iterator_get_item(rows);
                // Rows cover the whole file, so those outside the symbol's lines belong to its
                // neighbours and would otherwise be repeated under every symbol.
                if (row->line < symbol.first_line || row->line > symbol.last_line) {
                    continue;
                }
                lines += " line " + std::to_string(row->line) + ":";
                for (std::uint64_t c = 0; c < columns_count; ++c) {
                    lines += " " + cell_text(row->cells, c);
                }
            }
            zq_src_line_sample_table_iterator_destroy(&rows);
        }
        zq_symbol_table_iterator_destroy(&iterator);
        zq_symbol_table_close(&symbols);
        for (const auto& [name, lines] : per_symbol) {
            text << " " << name << lines << "\n";
        }
        // Released before the samples it was created from, and within the loop, as each group
        // loads its own.
        zq_src_line_sample_table_destroy(&table);
        zq_samples_close(&samples);
    }
    return text.str();
}

// A samples report damaged on disk (its marker cut, its index.db or data.db
// cut) is generated anew by the next plain open, which serves the same
// table as before the damage.
TEST(hoskel_client, a_damaged_samples_report_is_regenerated_and_serves_the_same_table)
{
    vantor::testing::temporary_directory_t build;
    const compiled_program_t program = compile_program(build.path());
    vantor::testing::temporary_directory_t directory;
    const fs::path capture = directory / "C";
    const fs::path image = capture / "images" / "program";
    fs::create_directories(image.parent_path());
    fs::copy_file(program.path, image);
    write_capture(capture, describe_capture(program, fs::absolute(image), byte_order_t::little_endian, true));
    // Where the open leaves the generated samples report; the damage is done to the files in this
    // directory.
    const fs::path samples = capture / "report-new" / "samples";

    std::string before;
    {
        // Scoped so that the first client has closed its handles before any file is cut.
        client_t client;
        ASSERT_EQ(client.open(capture), ZQ_STATUS_OK);
        before = samples_table_text(client);
    }
    // Two tables without rows would also compare equal, so the reference has to hold at least one
    // sampled line.
    ASSERT_NE(before.find(" line "), std::string::npos) << before;

    // The cases share one capture and build on each other: each damages the report that the open
    // before it generated. The cuts of index.db to 24 and 26 bytes fall on either side of the
    // start of its first entry, the second leaving two bytes of it.
    const struct {
        const char* name;
        fs::path file;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"warnings.xml cut to 0 bytes", samples / "warnings.xml", [](const fs::path& f) { fs::resize_file(f, 0); }},
        {"warnings.xml cut inside an attribute", samples / "warnings.xml",
         [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << "<warnings><warning title=\"x"; }},
        {"index.db cut just after its header", samples / "index.db", [](const fs::path& f) { fs::resize_file(f, 24); }},
        {"index.db cut inside its first entry", samples / "index.db",
         [](const fs::path& f) { fs::resize_file(f, 26); }},
        {"data.db cut to 1 byte", samples / "data.db", [](const fs::path& f) { fs::resize_file(f, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also shows that the round before really wrote the file again, and that there is
        // something to damage.
        ASSERT_TRUE(fs::is_regular_file(c.file));
        c.damage(c.file);
        // A new client for each case, so the table is read from a fresh open and not from handles
        // that predate the damage.
        client_t client;
        ASSERT_EQ(client.open(capture), ZQ_STATUS_OK);
        EXPECT_EQ(samples_table_text(client), before);
    }
}

// Makes a file undeletable for the guard's lifetime: chattr +i needs root
// and a file system that keeps the flag.
class immutable_file_t {
public:
    explicit immutable_file_t(fs::path path) : path_(std::move(path))
    {
        // The exit status decides: 0 only if the flag was really set. The tool's own message is
        // dropped, because the test explains the skip itself.
        set_ = std::system(("chattr +i " + shell_quoted(path_) + " 2>/dev/null").c_str()) == 0;
    }
    ~immutable_file_t()
    {
        // Cleared only if it was set here. The test declares the guard after its temporary
        // directory, so the flag is gone before the directory is deleted, which would otherwise
        // fail on this file.
        if (set_) {
            std::system(("chattr -i " + shell_quoted(path_)).c_str());
        }
    }
    // A copy would clear the flag when it was destroyed, while the first guard was still meant to
    // hold it.
    immutable_file_t(const immutable_file_t&) = delete;
    immutable_file_t& operator=(const immutable_file_t&) = delete;
    bool set() const noexcept { return set_; }

private:
    fs::path path_;
    bool set_ = false;
};

// An old database that stays after the retries is no cancellation: the open
// answers 5, not 4, and hands out no report.
TEST(hoskel_client, a_database_that_cannot_be_removed_answers_5_and_leaves_the_handle_clear)
{
    vantor::testing::temporary_directory_t directory;
    write_capture(directory.path(), vantor::hoskel::testing::full_capture(byte_order_t::little_endian, true));
    fs::create_directories(directory / "db");
    // Stands in for an old database: a file in db that the open has to remove before it can build
    // a new one.
    std::ofstream(directory / "db" / "stuck") << "left by an earlier run";
    const immutable_file_t stuck(directory / "db" / "stuck");
    // Without the flag the file could simply be deleted and the open would succeed, so the test
    // would prove nothing.
    if (!stuck.set()) {
        GTEST_SKIP() << "chattr +i failed: it needs root (CAP_LINUX_IMMUTABLE) and a file system that keeps the "
                        "immutable flag (uid "
                     << ::geteuid() << ")";
    }
    client_t client;
    EXPECT_EQ(client.open(directory.path()), ZQ_STATUS_NO_DATA);
    // The handle began as null and must still be null, so a caller that looks only at the pointer
    // is not misled either.
    EXPECT_EQ(client.report, nullptr);
    EXPECT_TRUE(fs::exists(directory / "db" / "stuck"));
    // The old file has stayed, and no state.xml may have been written beside it, so the failed
    // open did not start a new database over the remains.
    EXPECT_FALSE(fs::exists(directory / "db" / "state.xml"));
}

} // namespace
} // namespace vantor::capi
