#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/model/generic_process_model.hpp"
#include "capi-impl/sample_filter.hpp"
#include "capi/capi-core/vantor_capi.h"
#include "support/fixtures.hpp"
#include "temporary_directory.hpp"
#include "testing/hoskel_writer.hpp"
#include "testing/shell_text.hpp"

namespace vantor::capi {
namespace {

namespace fs = std::filesystem;
namespace hoskel = vantor::testing::hoskel;
constexpr std::int64_t open_end = std::numeric_limits<std::int64_t>::max();

TEST(make_sample_filter, keeps_the_threads_alive_in_the_window_and_narrows_it_to_them)
{
    analysis::model::generic_process_model_t model;
    model.add_process(unique_process_id_t{1}, vm_uid_t{0}, 100, std::nullopt, "app");
    model.add_thread(unique_process_id_t{1}, unique_thread_id_t{11}, 101, false, false, false, "a", 10, 50);
    model.add_thread(unique_process_id_t{1}, unique_thread_id_t{12}, 102, false, false, false, "b", 40, 90);
    const struct {
        const char* name;
        std::int64_t start;
        std::int64_t end;
        std::set<unique_thread_id_t> threads;
        std::int64_t filter_start;
        std::int64_t filter_end;
    } cases[] = {
        {"open window: every thread, their span",
         -1,
         open_end,
         {unique_thread_id_t{11}, unique_thread_id_t{12}},
         10,
         90},
        {"after the first thread ended", 50, open_end, {unique_thread_id_t{12}}, 50, 90},
        {"before the second started", 0, 40, {unique_thread_id_t{11}}, 10, 40},
        {"before every thread", 0, 10, {}, open_end, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const analysis::report::time_and_thread_filter_t filter = impl::make_sample_filter(model, c.start, c.end);
        EXPECT_EQ(filter.threads, c.threads);
        EXPECT_EQ(filter.start, c.filter_start);
        EXPECT_EQ(filter.end, c.filter_end);
    }
}

TEST(make_load_options, hands_the_bytes_on_and_reads_the_capture_for_application_mode_0)
{
    const zq_load_options_t given{.load_word = 0x1234567890,
                                  .load_flag_0 = 1,
                                  .load_flag_1 = 0,
                                  .load_flag_2 = 7,
                                  .application_mode = 0,
                                  .load_flag_4 = 1,
                                  .reserved = {9, 9, 9}};
    const analysis::report::load_options_t follows = impl::make_load_options(given, true);
    EXPECT_EQ(follows, (analysis::report::load_options_t{0x1234567890, true, false, true, true, true}));
    EXPECT_FALSE(impl::make_load_options(given, false).skip_kernel_leaf_frames);
    for (const std::uint8_t mode : {1, 255}) {
        zq_load_options_t forced = given;
        forced.application_mode = mode;
        EXPECT_TRUE(impl::make_load_options(forced, false).skip_kernel_leaf_frames) << int{mode};
    }
    EXPECT_EQ(impl::make_grouping_set(0), (analysis::report::grouping_set_t{false, false, true}));
    EXPECT_EQ(impl::make_grouping_set(ZQ_GROUP_BY_CPU | ZQ_GROUP_BY_PROCESS),
              (analysis::report::grouping_set_t{true, true, true}));
    EXPECT_EQ(impl::make_grouping_set(1U << 1), impl::make_grouping_set(0)) << "bit 1 changes nothing";
}

// The handles of one open, released in the order the interface asks.
struct samples_fixture_t {
    vantor::testing::temporary_directory_t directory;
    zq_cancellation_predicate_t* cancellation = nullptr;
    zq_progress_monitor_factory_t* factory = nullptr;
    zq_report_t* report = nullptr;

    samples_fixture_t()
    {
        const hoskel::bytes_t bytes =
            hoskel::render_capture(vantor::hoskel::testing::full_capture(byte_order_t::little_endian, true));
        std::ofstream(directory / "hoskel.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_EQ(zq_cancellation_predicate_create(&cancellation), ZQ_STATUS_OK);
        EXPECT_EQ(zq_progress_monitor_factory_create_quiet(&factory), ZQ_STATUS_OK);
    }
    ~samples_fixture_t()
    {
        zq_report_close(&report);
        zq_progress_monitor_factory_destroy(&factory);
        zq_cancellation_predicate_destroy(&cancellation);
    }
};

// A hoskel capture's PC samples through the samples report of the library:
// groups, a load of every group offered, its table and the symbols.
TEST(zq_load_samples, loads_the_samples_report_of_a_hoskel_capture)
{
    samples_fixture_t f;
    ASSERT_EQ(
        zq_report_open(f.directory.path().c_str(), ZQ_OPTION_SAMPLES_REPORT, f.cancellation, f.factory, &f.report),
        ZQ_STATUS_OK);
    std::uint64_t count = 0;
    std::uint64_t groups[8] = {};
    ASSERT_EQ(zq_available_report_groups(f.report, 8, &count, groups), ZQ_STATUS_OK);
    ASSERT_GT(count, 0u);
    for (std::uint64_t g = 0; g < count; ++g) {
        SCOPED_TRACE(groups[g]);
        zq_samples_t* samples = nullptr;
        ASSERT_EQ(zq_load_samples(f.report, f.cancellation, f.factory, ZQ_WINDOW_OPEN_START, ZQ_WINDOW_OPEN_END,
                                  zq_load_options_t{}, 0, groups[g], &samples),
                  ZQ_STATUS_OK);
        zq_src_line_sample_table_t* table = nullptr;
        ASSERT_EQ(zq_src_line_sample_table_create(samples, &table), ZQ_STATUS_OK);
        std::uint64_t columns_count = 99;
        zq_column_descriptor_t* columns = nullptr;
        ASSERT_EQ(zq_src_line_sample_table_columns_create(table, &columns_count, &columns), ZQ_STATUS_OK);
        EXPECT_NE(columns, nullptr);
        for (std::uint64_t c = 0; c < columns_count; ++c) {
            EXPECT_NE(columns[c].title, nullptr);
        }
        zq_src_line_sample_table_iterator_t* iterator = nullptr;
        EXPECT_EQ(zq_src_line_sample_table_iterator_create_with_image_and_src(table, 0, 1, &iterator),
                  ZQ_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(zq_src_line_sample_table_iterator_create_with_image_and_src(table, 12345, 1, &iterator),
                  ZQ_STATUS_UNKNOWN_IMAGE);
        zq_src_line_sample_table_columns_destroy(&columns);
        EXPECT_EQ(columns, nullptr);
        zq_src_line_sample_table_destroy(&table);
        EXPECT_EQ(table, nullptr);
        zq_samples_close(&samples);
        EXPECT_EQ(samples, nullptr);
    }

    zq_symbol_table_t* symbols = nullptr;
    ASSERT_EQ(zq_symbol_table_open_by_report_group(f.report, groups[0], &symbols), ZQ_STATUS_OK);
    zq_symbol_table_iterator_t* iterator = nullptr;
    ASSERT_EQ(zq_symbol_table_iterator_create(symbols, &iterator), ZQ_STATUS_OK);
    std::size_t listed = 0;
    for (; !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
        ASSERT_NE(zq_symbol_iterator_get_item(iterator), nullptr);
        ++listed;
    }
    EXPECT_GT(listed, 0u);
    zq_symbol_table_iterator_destroy(&iterator);
    zq_symbol_table_close(&symbols);

    zq_samples_t* samples = nullptr;
    EXPECT_EQ(zq_load_samples(f.report, f.cancellation, f.factory, -1, open_end, zq_load_options_t{}, 0,
                              ZQ_REPORT_GROUP_SPE, &samples),
              ZQ_STATUS_NO_DATA)
        << "no SPE report was asked for";
    EXPECT_EQ(zq_load_samples(nullptr, f.cancellation, f.factory, -1, open_end, zq_load_options_t{}, 0, 1, &samples),
              ZQ_STATUS_INVALID_ARGUMENT);
}

// What llvm-dwarfdump-19 says of one function of an image: its declaration
// file and line.
struct dwarf_function_t {
    std::string file;
    std::uint32_t line = 0;
};

std::map<std::string, dwarf_function_t> dwarf_functions(const fs::path& image)
{
    const std::string command = "llvm-dwarfdump-19 --debug-info " + vantor::testing::shell_quoted(image);
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::map<std::string, dwarf_function_t> functions;
    if (pipe == nullptr) {
        return functions;
    }
    // Attribute lines read `DW_AT_name\t("text")` or `DW_AT_decl_line\t(16)`.
    const auto value_of = [](const std::string& line, const char* attribute) -> std::optional<std::string> {
        const std::size_t at = line.find(attribute);
        const std::size_t open = line.find('(', at);
        const std::size_t close = line.rfind(')');
        if (at == std::string::npos || open == std::string::npos || close == std::string::npos || close <= open) {
            return std::nullopt;
        }
        std::string value = line.substr(open + 1, close - open - 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    };
    std::string name;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        const std::string line = buffer;
        if (line.find("DW_TAG_") != std::string::npos) {
            name.clear();
        } else if (const auto text = value_of(line, "DW_AT_name\t")) {
            name = *text;
        } else if (const auto file = value_of(line, "DW_AT_decl_file\t"); file && !name.empty()) {
            functions[name].file = *file;
        } else if (const auto number = value_of(line, "DW_AT_decl_line\t"); number && !name.empty()) {
            functions[name].line = static_cast<std::uint32_t>(std::stoul(*number));
        }
    }
    ::pclose(pipe);
    return functions;
}

// The bundled capture of the examples (an ozq capture of a compiled
// workload): each workload function's symbol record and source file path
// agree with the image's DWARF as llvm-dwarfdump-19 reads it, and its
// sampled source lines lie within its line range.
TEST(zq_symbol_table, the_bundled_captures_functions_agree_with_llvm_dwarfdump)
{
    vantor::testing::temporary_directory_t directory;
    const fs::path capture = directory / "capture";
    fs::copy(fs::path(VANTOR_SOURCE_DIR) / "examples" / "bundled" / "capture", capture, fs::copy_options::recursive);
    const std::map<std::string, dwarf_function_t> dwarf = dwarf_functions(capture / "images" / "spin");
    ASSERT_TRUE(dwarf.contains("collatz_steps")) << "llvm-dwarfdump-19 read nothing";

    // Image processing needs the decoders and the locale that opening the
    // library sets up.
    zq_open_settings_t settings;
    zq_open_settings_get_default(&settings);
    zq_library_t* library = nullptr;
    ASSERT_EQ(zq_open(settings, &library, ZQ_API_VERSION), ZQ_STATUS_OK);
    const std::unique_ptr<zq_library_t*, void (*)(zq_library_t**)> close_library(&library, zq_close);
    samples_fixture_t f;
    ASSERT_EQ(zq_report_open(capture.c_str(), ZQ_OPTION_TAKE_IMAGES_DIRECTORY | ZQ_OPTION_SAMPLES_REPORT,
                             f.cancellation, f.factory, &f.report),
              ZQ_STATUS_OK);
    constexpr std::uint64_t timer_group = 2;
    zq_load_options_t options{};
    options.load_flag_1 = 1;
    zq_samples_t* samples = nullptr;
    ASSERT_EQ(zq_load_samples(f.report, f.cancellation, f.factory, ZQ_WINDOW_OPEN_START, ZQ_WINDOW_OPEN_END, options, 0,
                              timer_group, &samples),
              ZQ_STATUS_OK);
    zq_src_line_sample_table_t* table = nullptr;
    ASSERT_EQ(zq_src_line_sample_table_create(samples, &table), ZQ_STATUS_OK);

    zq_symbol_table_t* symbols = nullptr;
    zq_symbol_table_iterator_t* iterator = nullptr;
    ASSERT_EQ(zq_symbol_table_open_by_report_group(f.report, timer_group, &symbols), ZQ_STATUS_OK);
    ASSERT_EQ(zq_symbol_table_iterator_create(symbols, &iterator), ZQ_STATUS_OK);
    std::set<std::string> checked;
    for (; !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
        const zq_symbol_t symbol = *zq_symbol_iterator_get_item(iterator);
        const std::string name = symbol.name;
        if (name != "sum_of_squares" && name != "collatz_steps" && name != "hash_bytes") {
            continue;
        }
        SCOPED_TRACE(name);
        checked.insert(name);
        EXPECT_EQ(symbol.first_line, dwarf.at(name).line);
        EXPECT_GT(symbol.last_line, symbol.first_line);
        const char* path = nullptr;
        ASSERT_EQ(zq_get_source_file_path(f.report, timer_group, symbol.image_uid, symbol.source_file_uid, &path),
                  ZQ_STATUS_OK);
        EXPECT_EQ(std::string(path), dwarf.at(name).file);

        zq_src_line_sample_table_iterator_t* lines = nullptr;
        ASSERT_EQ(zq_src_line_sample_table_iterator_create_with_image_and_src(table, symbol.image_uid,
                                                                              symbol.source_file_uid, &lines),
                  ZQ_STATUS_OK);
        std::size_t in_range = 0;
        for (; !zq_src_line_sample_table_iterator_at_end(lines); zq_src_line_sample_table_iterator_next(lines)) {
            const zq_src_line_sample_t* row = zq_src_line_sample_table_iterator_get_item(lines);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(zq_src_line_sample_table_iterator_get_item(lines), row);
            in_range += row->line >= symbol.first_line && row->line <= symbol.last_line ? 1 : 0;
        }
        EXPECT_GT(in_range, 0u) << "the function's lines were sampled";
        zq_src_line_sample_table_iterator_destroy(&lines);
    }
    EXPECT_EQ(checked.size(), 3u);
    zq_symbol_table_iterator_destroy(&iterator);
    zq_symbol_table_close(&symbols);
    zq_src_line_sample_table_destroy(&table);
    zq_samples_close(&samples);
}

} // namespace
} // namespace vantor::capi
