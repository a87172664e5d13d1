// The tables keyed by what a capture names hash with a seed drawn once per
// process, so their order differs from one process to the next; nothing the
// library writes may follow it. The bundled capture is opened in two
// processes (this test program run again for one disabled case), each
// generating the database, the image metadata and the samples report anew;
// every file either leaves and every row the C interface gives must be the
// same, byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capi/capi-core/vantor_capi.h"
#include "core/types/input_hash.hpp"
#include "temporary_directory.hpp"
#include "testing/child_test_process.hpp"
#include "testing/generated_files.hpp"

namespace vantor::capi {
// Its own namespace: the tests are compiled in batches.
namespace seed_independence {
namespace {

namespace fs = std::filesystem;

// The parent test passes these two names to the child launcher and the child looks them up with
// getenv, so both sides must go on using the same constants.
constexpr const char* capture_variable = "VANTOR_SEED_INDEPENDENCE_CAPTURE";
constexpr const char* rows_variable = "VANTOR_SEED_INDEPENDENCE_ROWS";
// Used with ZQ_WINDOW_OPEN_START when samples are loaded, so that the end of the window is the
// largest value the type can hold.
constexpr std::int64_t window_open_end = std::numeric_limits<std::int64_t>::max();

// Does nothing with what it is given; it exists because zq_open is handed a log callback, and its
// parameter list has to match that callback's type.
void ignore_log(void*, std::int32_t, std::int64_t, const char*, std::uint64_t, const char*, std::uint64_t, std::int32_t)
{}

// Turns one cell into text that can be compared between processes. The type is asked for first
// because it decides which getter applies; a cell whose type can't be read becomes "?", so the
// failure shows in the rows instead of ending the run.
std::string cell_text(const zq_cell_values_t* cells, std::uint64_t index)
{
    std::int32_t type = ZQ_CELL_EMPTY;
    if (zq_get_cell_value_type(cells, index, &type) != ZQ_STATUS_OK) {
        return "?";
    }
    std::ostringstream text;
    switch (type) {
    case ZQ_CELL_INT: {
        std::int64_t value = 0;
        zq_cell_value_get_int(cells, index, &value);
        text << value;
        break;
    }
    case ZQ_CELL_DOUBLE: {
        double value = 0;
        zq_cell_value_get_double(cells, index, &value);
        // Hexfloat writes the exact value, 0.5 as 0x1p-1 for instance. The stream's default of six
        // significant digits would print 0.1 and 0.1000000001 alike and hide a small difference,
        // such as one caused by summing in another order.
        text << std::hexfloat << value;
        break;
    }
    case ZQ_CELL_VALUE_WITH_TOTAL: {
        zq_value_with_total_t value{};
        zq_cell_value_get_percent_and_value(cells, index, &value);
        text << value.value << '/' << value.total;
        break;
    }
    case ZQ_CELL_HISTOGRAM: {
        zq_histogram_t histogram{};
        zq_cell_value_get_histogram(cells, index, &histogram);
        text << 'h' << histogram.max_value;
        // The buckets follow the maximum in index order: a maximum of 9 with buckets 1, 0 and 4
        // gives "h9,1,0,4".
        for (std::uint64_t i = 0; i < histogram.num_buckets; ++i) {
            text << ',' << histogram.bucket_values[i];
        }
        break;
    }
    default:
        // Empty cells, and kinds without a case above, still leave a mark, so the later cells of a
        // row keep their positions.
        text << '-';
    }
    return text.str();
}

// Every group's symbols in the table's order, then, for each symbol's source
// file, its source-line rows: what a client of the C interface sees.
std::string report_rows(zq_report_t* report, zq_cancellation_predicate_t* cancellation,
                        zq_progress_monitor_factory_t* factory)
{
    std::ostringstream rows;
    std::uint64_t count = 0;
    std::uint64_t groups[16] = {};
    // Statuses are written into the rows here and below, so a call that succeeds in one process
    // and fails in the other also counts as a difference.
    rows << "groups status " << zq_available_report_groups(report, 16, &count, groups) << '\n';
    for (std::uint64_t g = 0; g < count; ++g) {
        rows << "group " << groups[g] << '\n';
        zq_symbol_table_t* symbols = nullptr;
        zq_symbol_table_iterator_t* iterator = nullptr;
        // The iterator is created only if the table opened. The close in this branch is needed for
        // the case where the table opened but its iterator could not be created.
        if (zq_symbol_table_open_by_report_group(report, groups[g], &symbols) != ZQ_STATUS_OK ||
            zq_symbol_table_iterator_create(symbols, &iterator) != ZQ_STATUS_OK) {
            rows << "no symbols\n";
            zq_symbol_table_close(&symbols);
            continue;
        }
        // An ordered map, so that the images are visited below by ascending uid and this function
        // adds no hash order of its own.
        std::map<std::uint64_t, std::vector<std::uint64_t>> files_of_image;
        for (; !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
            const zq_symbol_t* symbol = zq_symbol_iterator_get_item(iterator);
            // Symbols are written as the iterator yields them and must not be sorted here: sorting
            // would hide a table order that follows the seed.
            rows << "symbol " << symbol->uid << ' ' << symbol->inlined_into_uid << ' ' << symbol->image_uid << ' '
                 << symbol->image_name << ' ' << symbol->name << ' ' << symbol->source_file_uid << ' '
                 << symbol->first_line << '-' << symbol->last_line << '\n';
            // A symbol with a zero image or file uid keeps its row above but leads to no
            // source-line query.
            if (symbol->image_uid != 0 && symbol->source_file_uid != 0) {
                files_of_image[symbol->image_uid].push_back(symbol->source_file_uid);
            }
        }
        // Only the uids gathered above are used from here on, so the table can go before the
        // samples are loaded.
        zq_symbol_table_iterator_destroy(&iterator);
        zq_symbol_table_close(&symbols);

        zq_load_options_t options{};
        options.load_flag_1 = 1;
        zq_samples_t* samples = nullptr;
        const zq_status_t loaded = zq_load_samples(report, cancellation, factory, ZQ_WINDOW_OPEN_START, window_open_end,
                                                   options, 0, groups[g], &samples);
        rows << "load status " << loaded << '\n';
        if (loaded != ZQ_STATUS_OK) {
            continue;
        }
        zq_src_line_sample_table_t* table = nullptr;
        zq_src_line_sample_table_create(samples, &table);
        std::uint64_t columns = 0;
        zq_column_descriptor_t* descriptors = nullptr;
        zq_src_line_sample_table_columns_create(table, &columns, &descriptors);
        // The column count outlives the descriptors: it also tells how many cells to read from
        // each source-line row below.
        for (std::uint64_t c = 0; c < columns; ++c) {
            rows << "column " << descriptors[c].title << ' ' << descriptors[c].kind << '\n';
        }
        zq_src_line_sample_table_columns_destroy(&descriptors);
        for (auto& [image, files] : files_of_image) {
            // Many symbols can share a file, and std::unique drops only neighbouring equals, so
            // the sort must come first: 7, 3, 7 becomes 3, 7, 7 and then 3, 7. Each file is thus
            // queried once per image.
            std::sort(files.begin(), files.end());
            files.erase(std::unique(files.begin(), files.end()), files.end());
            for (const std::uint64_t file : files) {
                zq_src_line_sample_table_iterator_t* lines = nullptr;
                const zq_status_t status =
                    zq_src_line_sample_table_iterator_create_with_image_and_src(table, image, file, &lines);
                rows << "lines " << image << ' ' << file << ' ' << status << '\n';
                if (status != ZQ_STATUS_OK) {
                    continue;
                }
                // As with the symbols, the rows keep the iterator's order, since that order is
                // part of what is tested.
                for (; !zq_src_line_sample_table_iterator_at_end(lines);
                     zq_src_line_sample_table_iterator_next(lines)) {
                    const zq_src_line_sample_t* row = zq_src_line_sample_table_iterator_get_item(lines);
                    rows << row->line;
                    for (std::uint64_t c = 0; c < columns; ++c) {
                        rows << ' ' << cell_text(row->cells, c);
                    }
                    rows << '\n';
                }
                zq_src_line_sample_table_iterator_destroy(&lines);
            }
        }
        // The table was created from the samples, so it is destroyed before they are closed.
        zq_src_line_sample_table_destroy(&table);
        zq_samples_close(&samples);
    }
    return rows.str();
}

// The helper process: opens the capture named by the environment, generating
// everything anew, and writes the rows and this process's hash of 0 (which
// differs between processes that drew different seeds).
TEST(two_processes, DISABLED_one_process)
{
    const char* capture = std::getenv(capture_variable);
    const char* rows_path = std::getenv(rows_variable);
    // Running the disabled tests by hand without these variables fails here, before a null pointer
    // can reach the library or the file stream.
    ASSERT_NE(capture, nullptr);
    ASSERT_NE(rows_path, nullptr);
    zq_library_t* library = nullptr;
    zq_cancellation_predicate_t* cancellation = nullptr;
    zq_progress_monitor_factory_t* factory = nullptr;
    zq_report_t* report = nullptr;
    ASSERT_EQ(zq_open({nullptr, ignore_log}, &library, ZQ_API_VERSION), ZQ_STATUS_OK);
    ASSERT_EQ(zq_cancellation_predicate_create(&cancellation), ZQ_STATUS_OK);
    ASSERT_EQ(zq_progress_monitor_factory_create_quiet(&factory), ZQ_STATUS_OK);
    ASSERT_EQ(zq_report_open(capture,
                             ZQ_OPTION_REGENERATE_DATABASE | ZQ_OPTION_TAKE_IMAGES_DIRECTORY | ZQ_OPTION_SAMPLES_REPORT,
                             cancellation, factory, &report),
              ZQ_STATUS_OK);
    std::ofstream rows(rows_path, std::ios::binary);
    // This must stay the first line and the only one that depends on the seed: the parent splits
    // the output at the first newline, expecting this part to differ and the rest to match.
    rows << "hash of 0: " << input_hash_t{}(std::uint64_t{0}) << '\n';
    rows << report_rows(report, cancellation, factory);
    // Released in the reverse order of creation, the report before the cancellation predicate and
    // factory it was opened with, and the library last.
    zq_report_close(&report);
    zq_progress_monitor_factory_destroy(&factory);
    zq_cancellation_predicate_destroy(&cancellation);
    zq_close(&library);
}

// The bundled capture copied to `to`, each file keeping its modification
// time (the image metadata records the image's).
void copy_capture(const fs::path& to)
{
    const fs::path from = fs::path(VANTOR_SOURCE_DIR) / "examples" / "bundled" / "capture";
    fs::copy(from, to, fs::copy_options::recursive);
    // A copied file gets a new modification time, so a second pass puts the originals back.
    // Otherwise copies made at different moments would give metadata that differs for a reason
    // unrelated to the seed.
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        if (entry.is_regular_file()) {
            fs::last_write_time(to / fs::relative(entry.path(), from), entry.last_write_time());
        }
    }
}

TEST(two_processes, write_the_same_files_and_rows_whatever_their_seeds)
{
    vantor::testing::temporary_directory_t directory;
    std::vector<vantor::testing::child_generation_t> runs;
    for (int run = 0; run < 2; ++run) {
        // The string must match the suite and case name of the helper test above. Both runs are
        // passed the same capture path, so the path is not a difference between them.
        runs.push_back(vantor::testing::generate_in_child_process("two_processes.DISABLED_one_process",
                                                                  directory.path() / "capture", copy_capture,
                                                                  capture_variable, rows_variable));
        // Stops at the first failed child, as its output and files would not be worth comparing.
        ASSERT_EQ(runs.back().status, 0) << "run " << run;
    }

    const std::string& rows = runs[0].output;
    const std::string& other_rows = runs[1].output;
    const auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    // If both processes had the same hash of 0, equal output would prove nothing about the seed,
    // so the test stops here.
    ASSERT_NE(first_line(rows), first_line(other_rows)) << "each process draws its own seed";
    EXPECT_EQ(rows.substr(rows.find('\n')), other_rows.substr(other_rows.find('\n')));
    // Guards against a hollow pass: two reports without symbols would also be equal.
    EXPECT_NE(rows.find("symbol "), std::string::npos) << "the report has symbols";

    // Likewise for the files: two empty sets would not differ, so at least 11 are required first.
    ASSERT_GT(runs[0].files.size(), 10u) << "the database, the images' metadata and the report";
    // Comparing with an empty list, not just testing for emptiness, makes a failure print the
    // entries that differ.
    EXPECT_EQ(vantor::testing::differing_files(runs[0].files, runs[1].files), std::vector<std::string>())
        << "files that differ between the two processes";
}

} // namespace
} // namespace seed_independence
} // namespace vantor::capi
