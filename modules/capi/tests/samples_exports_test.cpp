/*
 * Checks the C interface that loads profiling samples from a capture and lists them per source
 * line, together with the helpers behind it. Tests on the public calls open a report over a
 * capture in a temporary directory, pick one of its groups, load samples for it, build a
 * source-line table from them and walk the table's columns and rows. Handles depend on one another
 * along that path, so they are released in reverse order. The table tests skip the loading: they
 * put a handmade group behind a samples handle, cast it to the opaque C type and give rows to the
 * iterator directly. The last test compares symbols and sampled lines of a real capture with the
 * output of llvm-dwarfdump.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/model/generic_process_model.hpp"
#include "analysis/report/column_info.hpp"
#include "analysis/report/samples_report_base.hpp"
#include "capi-impl/sample_filter.hpp"
#include "capi-impl/samples_handle.hpp"
#include "capi-impl/source_line_table.hpp"
#include "capi/capi-core/vantor_capi.h"
#include "support/fixtures.hpp"
#include "temporary_directory.hpp"
#include "testing/hoskel_writer.hpp"
#include "testing/shell_text.hpp"

namespace vantor::capi {
namespace {

namespace fs = std::filesystem;
namespace hoskel = vantor::testing::hoskel;
// Stands for a window without an end. The filter test also expects this value as the start of a
// filter that matched no thread.
constexpr std::int64_t open_end = std::numeric_limits<std::int64_t>::max();

// Checks how a time window selects threads. Both window bounds are passed through the filter
// function and come back clipped to the lifetimes of the threads that were kept.
TEST(make_sample_filter, keeps_the_threads_alive_in_the_window_and_narrows_it_to_them)
{
    // One process with two threads whose lifetimes overlap: 11 runs from 10 to 50 and 12 from 40
    // to 90. The cases place window bounds exactly on these times to pin down the edges.
    analysis::model::generic_process_model_t model;
    model.add_process(unique_process_id_t{1}, vm_uid_t{0}, 100, std::nullopt, "app");
    model.add_thread(unique_process_id_t{1}, unique_thread_id_t{11}, 101, false, false, false, "a", 10, 50);
    model.add_thread(unique_process_id_t{1}, unique_thread_id_t{12}, 102, false, false, false, "b", 40, 90);
    // Touching is not overlapping. A window from 50 drops thread 11, which ends at 50, and a
    // window up to 40 drops thread 12, which starts at 40.
    const struct {
        const char* name;
        std::int64_t start;
        std::int64_t end;
        std::set<unique_thread_id_t> threads;
        // The later of the window's start and the earliest kept thread start: window 0 to 40 keeps
        // thread 11 and gives 10, while window 50 onwards keeps thread 12 and gives 50.
        std::int64_t filter_start;
        // The earlier of the window's end and the latest kept thread end, so window 0 to 40 gives
        // 40 and not 50. With no thread kept the expected range is inverted, from the largest
        // value to -1, and so contains no time.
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
    // Flag bytes count as set for values other than 1 too, hence the 7. The reserved bytes are
    // filled with 9 to show that they leave the result unchanged.
    const zq_load_options_t given{.load_word = 0x1234567890,
                                  .load_flag_0 = 1,
                                  .load_flag_1 = 0,
                                  .load_flag_2 = 7,
                                  .application_mode = 0,
                                  .load_flag_4 = 1,
                                  .reserved = {9, 9, 9}};
    // With application mode 0 the second argument decides whether kernel leaf frames are skipped:
    // true here, false in the check after the next one.
    const analysis::report::load_options_t follows = impl::make_load_options(given, true);
    EXPECT_EQ(follows, (analysis::report::load_options_t{0x1234567890, true, false, true, true, true}));
    EXPECT_FALSE(impl::make_load_options(given, false).skip_kernel_leaf_frames);
    // A nonzero mode overrides the second argument. The smallest and the largest nonzero byte are
    // both tried with false passed, and both must still skip the frames.
    for (const std::uint8_t mode : {1, 255}) {
        zq_load_options_t forced = given;
        forced.application_mode = mode;
        // The mode is printed as an int because a stream would write a std::uint8_t as a
        // character.
        EXPECT_TRUE(impl::make_load_options(forced, false).skip_kernel_leaf_frames) << int{mode};
    }
    // The third member is true even with no bit set, so the caller's bits control just the first
    // two.
    EXPECT_EQ(impl::make_grouping_set(0), (analysis::report::grouping_set_t{false, false, true}));
    EXPECT_EQ(impl::make_grouping_set(ZQ_GROUP_BY_CPU | ZQ_GROUP_BY_PROCESS),
              (analysis::report::grouping_set_t{true, true, true}));
    // Bit 1 belongs to neither named flag and is ignored instead of being refused.
    EXPECT_EQ(impl::make_grouping_set(1U << 1), impl::make_grouping_set(0)) << "bit 1 changes nothing";
}

// The handles of one open, released in the order the interface asks.
struct samples_fixture_t {
    // Members are destroyed after the destructor body has run, so the directory object still
    // exists while the report on it is being closed.
    vantor::testing::temporary_directory_t directory;
    zq_cancellation_predicate_t* cancellation = nullptr;
    zq_progress_monitor_factory_t* factory = nullptr;
    zq_report_t* report = nullptr;

    // Writes the capture and creates the two helper handles, but opens no report; a test does that
    // through open_groups or by filling report itself. EXPECT is used because the ASSERT macros
    // return from the function, which a constructor does not allow.
    samples_fixture_t()
    {
        const hoskel::bytes_t bytes =
            hoskel::render_capture(vantor::hoskel::testing::full_capture(byte_order_t::little_endian, true));
        // The stream is a temporary and closes at the end of this statement, so the bytes are in
        // the file before a test opens the directory.
        std::ofstream(directory / "hoskel.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_EQ(zq_cancellation_predicate_create(&cancellation), ZQ_STATUS_OK);
        EXPECT_EQ(zq_progress_monitor_factory_create_quiet(&factory), ZQ_STATUS_OK);
    }
    ~samples_fixture_t()
    {
        // The report goes first, as it was opened with the factory and the predicate that are
        // destroyed after it.
        zq_report_close(&report);
        zq_progress_monitor_factory_destroy(&factory);
        zq_cancellation_predicate_destroy(&cancellation);
    }

    // Opens the capture with the given options and lists the report groups
    // it offers (none when the open fails).
    std::vector<std::uint64_t> open_groups(std::uint32_t options)
    {
        // Eight is the capacity handed to the call below; count tells how many entries of the
        // array were filled.
        std::uint64_t count = 0;
        std::uint64_t groups[8] = {};
        // The groups are asked for after a successful open, since || stops at the first failure. A
        // failed listing also ends in an empty result, which is why callers assert that the list
        // is not empty before they index it.
        if (zq_report_open(directory.path().c_str(), options, cancellation, factory, &report) != ZQ_STATUS_OK ||
            zq_available_report_groups(report, 8, &count, groups) != ZQ_STATUS_OK) {
            return {};
        }
        // Pointers do not convert to std::uint64_t, so these braces select the iterator-range
        // constructor and copy the first count entries.
        return {groups, groups + count};
    }
};

// A hoskel capture's PC samples through the samples report of the library:
// groups, a load of every group offered, its table and the symbols.
TEST(zq_load_samples, loads_the_samples_report_of_a_hoskel_capture)
{
    samples_fixture_t f;
    const std::vector<std::uint64_t> groups = f.open_groups(ZQ_OPTION_SAMPLES_REPORT);
    ASSERT_FALSE(groups.empty());
    // Every group gets its own chain of samples, table and columns, which is taken down in reverse
    // before the next round.
    for (std::size_t g = 0; g < groups.size(); ++g) {
        SCOPED_TRACE(groups[g]);
        zq_samples_t* samples = nullptr;
        // ASSERT stops the test here, because the calls that follow need the handle this one
        // produces.
        ASSERT_EQ(zq_load_samples(f.report, f.cancellation, f.factory, ZQ_WINDOW_OPEN_START, ZQ_WINDOW_OPEN_END,
                                  zq_load_options_t{}, 0, groups[g], &samples),
                  ZQ_STATUS_OK);
        zq_src_line_sample_table_t* table = nullptr;
        ASSERT_EQ(zq_src_line_sample_table_create(samples, &table), ZQ_STATUS_OK);
        // Preset to a nonzero value, so that a call which left the count alone could not pass for
        // a table without columns.
        std::uint64_t columns_count = 99;
        zq_column_descriptor_t* columns = nullptr;
        ASSERT_EQ(zq_src_line_sample_table_columns_create(table, &columns_count, &columns), ZQ_STATUS_OK);
        // The array must exist whatever the count is, so callers need no special case for zero
        // columns.
        EXPECT_NE(columns, nullptr);
        for (std::uint64_t c = 0; c < columns_count; ++c) {
            EXPECT_NE(columns[c].title, nullptr);
        }
        zq_src_line_sample_table_iterator_t* iterator = nullptr;
        // Image 0 is refused as a bad argument, while a nonzero image that the report does not
        // know gets a status of its own. A caller can thus tell a misuse from a failed lookup.
        EXPECT_EQ(zq_src_line_sample_table_iterator_create_with_image_and_src(table, 0, 1, &iterator),
                  ZQ_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(zq_src_line_sample_table_iterator_create_with_image_and_src(table, 12345, 1, &iterator),
                  ZQ_STATUS_UNKNOWN_IMAGE);
        // The destroy and close functions take the address of the caller's variable and reset it
        // to NULL, which the checks after them confirm.
        zq_src_line_sample_table_columns_destroy(&columns);
        EXPECT_EQ(columns, nullptr);
        zq_src_line_sample_table_destroy(&table);
        EXPECT_EQ(table, nullptr);
        zq_samples_close(&samples);
        EXPECT_EQ(samples, nullptr);
    }

    // The symbol table is opened from the report and a group, not from loaded samples, so it works
    // although the samples have been closed above.
    zq_symbol_table_t* symbols = nullptr;
    ASSERT_EQ(zq_symbol_table_open_by_report_group(f.report, groups[0], &symbols), ZQ_STATUS_OK);
    zq_symbol_table_iterator_t* iterator = nullptr;
    ASSERT_EQ(zq_symbol_table_iterator_create(symbols, &iterator), ZQ_STATUS_OK);
    std::size_t listed = 0;
    // at_end is asked before get_item, which makes an empty table skip the body. The result of
    // next is not needed, as at_end decides when to stop.
    for (; !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
        ASSERT_NE(zq_symbol_iterator_get_item(iterator), nullptr);
        ++listed;
    }
    EXPECT_GT(listed, 0u);
    zq_symbol_table_iterator_destroy(&iterator);
    zq_symbol_table_close(&symbols);

    zq_samples_t* samples = nullptr;
    // The report was opened with the samples option alone. Asking for the SPE group is therefore
    // not an argument error but a load that finds nothing. The window is spelled with -1 and the
    // largest value here instead of the macros.
    EXPECT_EQ(zq_load_samples(f.report, f.cancellation, f.factory, -1, open_end, zq_load_options_t{}, 0,
                              ZQ_REPORT_GROUP_SPE, &samples),
              ZQ_STATUS_NO_DATA)
        << "no SPE report was asked for";
}

// Every NULL argument that the source-line and loading functions name
// gives 6, and the iterator functions answer NULL as an exhausted iterator.
TEST(zq_load_samples, null_arguments_give_6_down_to_the_source_line_iterators)
{
    samples_fixture_t f;
    const std::vector<std::uint64_t> groups = f.open_groups(ZQ_OPTION_SAMPLES_REPORT);
    ASSERT_FALSE(groups.empty());
    zq_samples_t* samples = nullptr;
    // Fixes the window, the options and the group, so that each call below differs from a valid
    // load in a single argument.
    const auto load = [&](zq_report_t* report, zq_cancellation_predicate_t* cancellation,
                          zq_progress_monitor_factory_t* factory, zq_samples_t** variable) {
        return zq_load_samples(report, cancellation, factory, ZQ_WINDOW_OPEN_START, ZQ_WINDOW_OPEN_END,
                               zq_load_options_t{}, 0, groups[0], variable);
    };
    EXPECT_EQ(load(nullptr, f.cancellation, f.factory, &samples), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(load(f.report, nullptr, f.factory, &samples), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(load(f.report, f.cancellation, nullptr, &samples), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(load(f.report, f.cancellation, f.factory, nullptr), ZQ_STATUS_INVALID_ARGUMENT);
    // The refused loads must not have written a handle to the variable that was passed to them.
    EXPECT_EQ(samples, nullptr);

    zq_src_line_sample_table_t* table = nullptr;
    // The missing input is tried first, since it needs no loaded samples; the missing output
    // variable can be tested only once a real handle exists.
    EXPECT_EQ(zq_src_line_sample_table_create(nullptr, &table), ZQ_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(load(f.report, f.cancellation, f.factory, &samples), ZQ_STATUS_OK);
    EXPECT_EQ(zq_src_line_sample_table_create(samples, nullptr), ZQ_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(zq_src_line_sample_table_create(samples, &table), ZQ_STATUS_OK);

    std::uint64_t count = 0;
    zq_column_descriptor_t* columns = nullptr;
    // A single argument is NULL in each of these calls, and the refused ones must leave columns
    // untouched.
    EXPECT_EQ(zq_src_line_sample_table_columns_create(nullptr, &count, &columns), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zq_src_line_sample_table_columns_create(table, nullptr, &columns), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zq_src_line_sample_table_columns_create(table, &count, nullptr), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(columns, nullptr);

    zq_src_line_sample_table_iterator_t* iterator = nullptr;
    EXPECT_EQ(zq_src_line_sample_table_iterator_create_with_image_and_src(nullptr, 1, 1, &iterator),
              ZQ_STATUS_INVALID_ARGUMENT);
    // Source file 0 is invalid in the same way as image 0 in the load test above.
    EXPECT_EQ(zq_src_line_sample_table_iterator_create_with_image_and_src(table, 1, 0, &iterator),
              ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zq_src_line_sample_table_iterator_create_with_image_and_src(table, 1, 1, nullptr),
              ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(iterator, nullptr);
    // Together these answers let a loop over a NULL iterator end at once: it is at the end, cannot
    // advance and has no item.
    EXPECT_TRUE(zq_src_line_sample_table_iterator_at_end(nullptr));
    EXPECT_FALSE(zq_src_line_sample_table_iterator_next(nullptr));
    EXPECT_EQ(zq_src_line_sample_table_iterator_get_item(nullptr), nullptr);
    // Destroying accepts both a NULL address and the address of a variable that holds NULL.
    zq_src_line_sample_table_iterator_destroy(nullptr);
    zq_src_line_sample_table_iterator_destroy(&iterator);
    zq_src_line_sample_table_destroy(&table);
    zq_samples_close(&samples);
}

// What a factory's monitors received, in creation order: each monitor's
// creation label, its step labels, its percentages and its completions.
struct recorded_monitor_t {
    // The label given at creation, kept apart from labels because a monitor can be created and
    // completed without being sent a step label.
    std::string created;
    std::vector<std::string> labels;
    std::vector<int> percents;
    int completes = 0;
};

// Feeds the C callbacks into records that a test can read afterwards. The factory receives this
// object's address as its user data, so the object must stay where it is; that is why it cannot be
// copied.
class recording_factory_t {
public:
    // The mutex and the list are already constructed when this body runs, so the callback has
    // something to write to from the moment the factory exists.
    recording_factory_t() { EXPECT_EQ(zq_progress_monitor_factory_create(&create, this, &handle), ZQ_STATUS_OK); }
    // Runs before the records are destroyed, so the factory is gone before the memory its monitors
    // point to.
    ~recording_factory_t() { zq_progress_monitor_factory_destroy(&handle); }
    recording_factory_t(const recording_factory_t&) = delete;
    recording_factory_t& operator=(const recording_factory_t&) = delete;

    // The monitors created with label.
    std::vector<recorded_monitor_t> made_as(const std::string& label)
    {
        // The lock covers the list of monitors, while the callbacks fill the records without it.
        // Tests therefore ask after the load has returned, and they get copies.
        const std::lock_guard lock(mutex_);
        std::vector<recorded_monitor_t> found;
        for (const auto& monitor : monitors_) {
            if (monitor->created == label) {
                found.push_back(*monitor);
            }
        }
        return found;
    }

    zq_progress_monitor_factory_t* handle = nullptr;

private:
    // A static member, because a C function pointer cannot carry an object; user_data brings the
    // object back.
    static std::int32_t create(void* user_data, const char* label, zq_progress_callbacks_t* callbacks,
                               void** monitor_data)
    {
        auto& self = *static_cast<recording_factory_t*>(user_data);
        const std::lock_guard lock(self.mutex_);
        // The record is held by a unique_ptr, so its address stays valid when the vector grows.
        // That address is handed out as the monitor's data and used by the callbacks later.
        auto& monitor = *self.monitors_.emplace_back(std::make_unique<recorded_monitor_t>());
        monitor.created = label;
        // Lambdas without captures convert to C function pointers, so the record has to arrive
        // through the first argument. The text comes with its length and is copied before the
        // callback returns.
        callbacks->set_label = [](void* m, const char* text, std::uint64_t length) {
            static_cast<recorded_monitor_t*>(m)->labels.emplace_back(text, length);
        };
        callbacks->set_percent = [](void* m, std::uint8_t percent) {
            static_cast<recorded_monitor_t*>(m)->percents.push_back(percent);
        };
        callbacks->complete = [](void* m) { ++static_cast<recorded_monitor_t*>(m)->completes; };
        callbacks->warning = [](void*, const char*, std::uint64_t) {};
        // Nothing is freed here: the record belongs to this factory and is still read after the
        // library has finished with the monitor.
        callbacks->destroy = [](void*) {};
        *monitor_data = &monitor;
        return 0;
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<recorded_monitor_t>> monitors_;
};

// The caller cancelled: the load gives no samples and answers "no data".
TEST(zq_load_samples, a_cancelled_load_answers_5)
{
    samples_fixture_t f;
    const std::vector<std::uint64_t> groups = f.open_groups(ZQ_OPTION_SAMPLES_REPORT);
    ASSERT_FALSE(groups.empty());
    // Cancelled after the open, because the same predicate was passed to it; cancelling earlier
    // would also affect opening the report.
    ASSERT_EQ(zq_cancellation_predicate_cancel(f.cancellation), ZQ_STATUS_OK);
    zq_samples_t* samples = nullptr;
    EXPECT_EQ(zq_load_samples(f.report, f.cancellation, f.factory, ZQ_WINDOW_OPEN_START, ZQ_WINDOW_OPEN_END,
                              zq_load_options_t{}, 0, groups[0], &samples),
              ZQ_STATUS_NO_DATA);
    EXPECT_EQ(samples, nullptr);
}

// Each load makes one monitor named after its kind and completes it once; a
// report that is absent or has no data gets no step label and no percentage.
TEST(zq_load_samples, names_its_monitor_after_the_kind_of_load_and_completes_it_once)
{
    // Runs once without an SPE report and once with one requested from a capture that yields no
    // SPE data. The caller must see the same answer and the same monitor behaviour in both.
    for (const std::uint32_t spe_bit : {0U, static_cast<std::uint32_t>(ZQ_OPTION_SPE_REPORT)}) {
        SCOPED_TRACE(spe_bit == 0 ? "no SPE report" : "an SPE report without data");
        samples_fixture_t f;
        const std::vector<std::uint64_t> groups = f.open_groups(ZQ_OPTION_SAMPLES_REPORT | spe_bit);
        ASSERT_FALSE(groups.empty());

        // Used for the loads alone, since the report was opened with the fixture's quiet factory.
        // Being declared after the fixture, it is also destroyed before the report is closed.
        recording_factory_t recording;
        zq_samples_t* samples = nullptr;
        ASSERT_EQ(zq_load_samples(f.report, f.cancellation, recording.handle, ZQ_WINDOW_OPEN_START, ZQ_WINDOW_OPEN_END,
                                  zq_load_options_t{}, 0, groups[0], &samples),
                  ZQ_STATUS_OK);
        zq_samples_close(&samples);
        const auto backtrace = recording.made_as("Loading Backtrace");
        // Asserted before the element is indexed. It also shows that a load makes a single monitor
        // of this name.
        ASSERT_EQ(backtrace.size(), 1u);
        EXPECT_EQ(backtrace[0].labels, std::vector<std::string>{"Loading Backtrace"});
        EXPECT_EQ(backtrace[0].completes, 1);

        EXPECT_EQ(zq_load_samples(f.report, f.cancellation, recording.handle, ZQ_WINDOW_OPEN_START, ZQ_WINDOW_OPEN_END,
                                  zq_load_options_t{}, 0, ZQ_REPORT_GROUP_SPE, &samples),
                  ZQ_STATUS_NO_DATA);
        const auto spe = recording.made_as("Loading SPE");
        ASSERT_EQ(spe.size(), 1u);
        // The monitor is created and completed although the load returns no data, so a listener
        // that waits for the completion is not left hanging.
        EXPECT_TRUE(spe[0].labels.empty());
        EXPECT_TRUE(spe[0].percents.empty());
        EXPECT_EQ(spe[0].completes, 1);
    }
}

// A report group over a fixed column list, for the source-line tables.
class fixed_columns_group_t final : public analysis::report::samples_report_group_t {
public:
    // Takes the columns as given, including ones a source-line table has to leave out, so that
    // tests can check the selection.
    explicit fixed_columns_group_t(std::vector<analysis::report::column_info_t> columns) : columns_(std::move(columns))
    {}
    std::size_t get_num_columns() const override { return columns_.size(); }
    const analysis::report::column_info_t& get_column_info(std::size_t column) const override
    {
        // The position refers to the full list; at() throws if it lies outside.
        return columns_.at(column);
    }
    std::optional<analysis::report::samples_data_t>
    load_sample_data(executor_interface_t&, progress_monitor_t<simple_progress_step_t>&, cancellation_predicate_t&,
                     const analysis::report::time_and_thread_filter_t&, const analysis::report::grouping_set_t&,
                     const load_options_t&) const override
    {
        // The tests put ready data into the handle and do not go through a load, so there is
        // nothing to produce here.
        return std::nullopt;
    }
    analysis::report::cell_value_t get_cell_value(std::size_t column, std::span<const counter_value_t>,
                                                  std::span<const counter_value_t> row) const override
    {
        analysis::report::cell_value_t cell;
        // Adds the column's position to the first counter, so a cell reveals which column was
        // asked for: counter 100 at position 4 gives 104. An empty row gives -1.
        cell.set_integer(row.empty() ? -1 : row[0].value + static_cast<std::int64_t>(column));
        return cell;
    }

private:
    std::vector<analysis::report::column_info_t> columns_;
};

// Enough data to complete a samples handle. The rows under test do not come from here but are
// passed to the iterator by hand.
analysis::report::samples_data_t no_samples()
{
    return {analysis::report::column_data_accumulator_t(1), std::nullopt,
            analysis::report::annotated_function_data_accumulator_t(1)};
}

// Builds the texts from the name with different prefixes, so a descriptor that mixes up two of
// them fails: "b" yields "Group b", "About b" and "Note b". The parent is a position in the
// group's full list.
analysis::report::column_info_t code_view_column(std::string name, analysis::report::column_type_t type,
                                                 std::optional<std::uint64_t> parent, bool code_views = true)
{
    analysis::report::column_info_t column("", "Group " + name, name, "About " + name, parent,
                                           analysis::report::column_type_t::number,
                                           analysis::report::column_hierarchy_group_tag_t::spe,
                                           analysis::report::column_colour_preference_t::none, true, code_views);
    // Replaces the type that was passed to the constructor above, so the requested type is the one
    // that counts.
    column.type = type;
    column.extra_text = "Note " + name;
    return column;
}

// The descriptor of each code-view column: kind 0 for number and for a type
// outside 1..6, has_parent telling a parent at position 0 from none, and
// parent_index a position in the group's full list.
TEST(zq_src_line_sample_table, describes_each_code_view_column_of_the_group)
{
    using analysis::report::column_type_t;
    // These columns sit at positions 0 to 7. The histogram at 2, the unused type at 3 and the
    // column not meant for code views at 6 are dropped, which leaves 0, 1, 4, 5 and 7.
    const fixed_columns_group_t group({
        code_view_column("a", column_type_t::number, std::nullopt),
        code_view_column("b", column_type_t::sample_counter, 0),
        code_view_column("histogram", column_type_t::histogram, std::nullopt),
        code_view_column("four", column_type_t::unused_4, std::nullopt),
        code_view_column("c", column_type_t::number_percent, 1),
        code_view_column("d", static_cast<column_type_t>(9), std::nullopt),
        code_view_column("not for code", column_type_t::mpki, std::nullopt, false),
        code_view_column("e", column_type_t::mpki, 6),
    });
    // Lives on the stack and refers to the group, so the test destroys the table made from it but
    // does not pass the handle to zq_samples_close.
    impl::samples_handle_t handle{nullptr, &group, no_samples()};
    zq_src_line_sample_table_t* table = nullptr;
    ASSERT_EQ(zq_src_line_sample_table_create(reinterpret_cast<zq_samples_t*>(&handle), &table), ZQ_STATUS_OK);
    std::uint64_t count = 0;
    zq_column_descriptor_t* columns = nullptr;
    ASSERT_EQ(zq_src_line_sample_table_columns_create(table, &count, &columns), ZQ_STATUS_OK);
    struct expected_t {
        std::string title;
        std::int32_t kind;
        std::uint8_t has_parent;
        std::uint64_t parent_index;
    };
    // The parent index is not renumbered after the selection: "e" comes out fifth and still
    // reports 6, although the column at 6 is itself left out.
    const std::vector<expected_t> expected = {
        {"a", 0, 0, 0}, {"b", 6, 1, 0}, {"c", 3, 1, 1}, {"d", 0, 0, 0}, {"e", 2, 1, 6}};
    // Stops the test before the loop could read past a shorter array.
    ASSERT_EQ(count, expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        // Wrapped in a string so that the text is compared and not the pointer.
        EXPECT_EQ(std::string(columns[i].title), expected[i].title);
        EXPECT_EQ(std::string(columns[i].description), "About " + expected[i].title);
        EXPECT_EQ(std::string(columns[i].annotation), "Note " + expected[i].title);
        EXPECT_EQ(std::string(columns[i].group_name), "Group " + expected[i].title);
        EXPECT_EQ(columns[i].kind, expected[i].kind);
        EXPECT_EQ(columns[i].default_visible, 1);
        EXPECT_EQ(columns[i].has_parent, expected[i].has_parent);
        EXPECT_EQ(columns[i].parent_index, expected[i].parent_index);
    }
    // Cells come from the usable columns' full positions, in table order.
    impl::source_line_sample_table_iterator_t rows(*reinterpret_cast<impl::source_line_sample_table_t*>(table),
                                                   {{12, {{counter_value_t{100}}, {counter_value_t{100}}}}});
    const zq_src_line_sample_t* item = rows.get_item();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->line, 12u);
    std::vector<std::int64_t> cells;
    std::int64_t value = 0;
    // The end of the cell list is found by asking until the status is no longer OK.
    for (std::uint64_t c = 0; zq_cell_value_get_int(item->cells, c, &value) == ZQ_STATUS_OK; ++c) {
        cells.push_back(value);
    }
    // The row's counter is 100 and the group adds the full position, so the columns at 0, 1, 4, 5
    // and 7 give these values. Positions counted within the selection would give 100 to 104.
    EXPECT_EQ(cells, (std::vector<std::int64_t>{100, 101, 104, 105, 107}));
    zq_src_line_sample_table_columns_destroy(&columns);
    zq_src_line_sample_table_destroy(&table);
}

// The iterator's next moves on and says true also onto the end, where it
// answers false; get_item gives NULL at the end, and NULL instead of a row
// whose cells cannot be computed.
TEST(zq_src_line_sample_table, next_and_get_item_at_the_end_and_on_a_row_that_cannot_be_built)
{
    // A group with one column whose cell computation can be made to fail for a chosen row, by
    // giving that row a negative counter.
    class failing_group_t final : public analysis::report::samples_report_group_t {
    public:
        std::size_t get_num_columns() const override { return 1; }
        const analysis::report::column_info_t& get_column_info(std::size_t) const override { return column_; }
        std::optional<analysis::report::samples_data_t>
        load_sample_data(executor_interface_t&, progress_monitor_t<simple_progress_step_t>&, cancellation_predicate_t&,
                         const analysis::report::time_and_thread_filter_t&, const analysis::report::grouping_set_t&,
                         const load_options_t&) const override
        {
            return std::nullopt;
        }
        analysis::report::cell_value_t get_cell_value(std::size_t, std::span<const counter_value_t>,
                                                      std::span<const counter_value_t> row) const override
        {
            if (row[0].value < 0) {
                // Imitates running out of memory while a row is built; the exception has to be
                // turned into a NULL item before it reaches a C caller.
                throw std::bad_alloc();
            }
            analysis::report::cell_value_t cell;
            cell.set_integer(row[0].value);
            return cell;
        }

    private:
        analysis::report::column_info_t column_ =
            code_view_column("samples", analysis::report::column_type_t::sample_counter, std::nullopt);
    } group;
    impl::samples_handle_t handle{nullptr, &group, no_samples()};
    zq_src_line_sample_table_t* table = nullptr;
    ASSERT_EQ(zq_src_line_sample_table_create(reinterpret_cast<zq_samples_t*>(&handle), &table), ZQ_STATUS_OK);
    auto* rows = new impl::source_line_sample_table_iterator_t(
        *reinterpret_cast<impl::source_line_sample_table_t*>(table),
        {{3, {{counter_value_t{5}}, {counter_value_t{5}}}}, {4, {{counter_value_t{-1}}, {counter_value_t{5}}}}});
    auto* iterator = reinterpret_cast<zq_src_line_sample_table_iterator_t*>(rows);

    const zq_src_line_sample_t* item = zq_src_line_sample_table_iterator_get_item(iterator);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->line, 3u);
    EXPECT_TRUE(zq_src_line_sample_table_iterator_next(iterator));
    EXPECT_FALSE(zq_src_line_sample_table_iterator_at_end(iterator));
    // The iterator still stands on the row here, as the check before this one shows. NULL from
    // get_item thus does not by itself mean the end; at_end is what tells the two apart.
    EXPECT_EQ(zq_src_line_sample_table_iterator_get_item(iterator), nullptr) << "its cell runs out of memory";
    // A row that cannot be built does not block the walk: next steps past it and reports the move.
    EXPECT_TRUE(zq_src_line_sample_table_iterator_next(iterator)) << "onto the end";
    EXPECT_TRUE(zq_src_line_sample_table_iterator_at_end(iterator));
    EXPECT_FALSE(zq_src_line_sample_table_iterator_next(iterator));
    EXPECT_EQ(zq_src_line_sample_table_iterator_get_item(iterator), nullptr);
    zq_src_line_sample_table_iterator_destroy(&iterator);
    zq_src_line_sample_table_destroy(&table);
}

// Only histograms and columns not meant for code views: no columns, yet an
// allocated array, and rows whose cell lists are empty.
TEST(zq_src_line_sample_table, a_group_without_code_view_columns_gives_no_columns_and_empty_cells)
{
    using analysis::report::column_type_t;
    const fixed_columns_group_t group({
        code_view_column("histogram", column_type_t::histogram, std::nullopt),
        code_view_column("not for code", column_type_t::number, std::nullopt, false),
    });
    impl::samples_handle_t handle{nullptr, &group, no_samples()};
    zq_src_line_sample_table_t* table = nullptr;
    ASSERT_EQ(zq_src_line_sample_table_create(reinterpret_cast<zq_samples_t*>(&handle), &table), ZQ_STATUS_OK);
    // Must be overwritten with 0, which a preset of 0 could not show.
    std::uint64_t count = 99;
    zq_column_descriptor_t* columns = nullptr;
    ASSERT_EQ(zq_src_line_sample_table_columns_create(table, &count, &columns), ZQ_STATUS_OK);
    EXPECT_EQ(count, 0u);
    // The array is allocated even with no columns in it and goes through the normal destroy call
    // below.
    EXPECT_NE(columns, nullptr);
    impl::source_line_sample_table_iterator_t rows(
        *reinterpret_cast<impl::source_line_sample_table_t*>(table),
        {{3, {{counter_value_t{1}}, {counter_value_t{1}}}}, {4, {{counter_value_t{2}}, {counter_value_t{3}}}}});
    // Both rows are still delivered without columns. Index 0 is already out of range in them,
    // which is how an empty cell list shows itself to a caller.
    for (; !rows.at_end(); rows.next()) {
        const zq_src_line_sample_t* item = rows.get_item();
        ASSERT_NE(item, nullptr);
        std::int32_t type = -1;
        EXPECT_EQ(zq_get_cell_value_type(item->cells, 0, &type), ZQ_STATUS_INDEX_OUT_OF_RANGE) << item->line;
    }
    zq_src_line_sample_table_columns_destroy(&columns);
    zq_src_line_sample_table_destroy(&table);
}

// Rows of a source-line model: a line whose values are all zero gets no
// row, and of two entries with one line number the first one's values win;
// the function totals cover every slot of the line's function.
TEST(zq_src_line_sample_table, the_first_entry_of_a_line_number_wins)
{
    namespace images = analysis::images;
    images::source_line_to_insn_model_t model;
    const auto function = images::source_line_unique_symbol_uid_t{1};
    // Builds a line entry with one instruction that belongs to the shared function and points at
    // the given counter slot.
    const auto line = [&](std::uint32_t number, std::uint64_t slot) {
        images::line_insns_t entry(number);
        images::line_insn_t insn;
        insn.owner = function;
        insn.insn_slot = slot;
        entry.insns.push_back(insn);
        return entry;
    };
    model.line_data = {line(5, 1), line(5, 2), line(7, 3), line(9, 4)};
    // The function owns slots 1 to 4, and its totals are summed over these and not over the lines
    // that get a row.
    model.global_symbol_map[function] = images::unique_symbol_t{{}, {1, 2, 3, 4}};
    analysis::report::insn_slot_counter_values_t image;
    // Stores one counter per slot, matching the width of 1 passed to rows_of_model below.
    const auto put = [&](std::uint64_t slot, std::int64_t value) {
        auto values = std::make_unique<counter_value_t[]>(1);
        values[0] = counter_value_t{value};
        image.slot_values.emplace(slot, std::move(values));
    };
    put(1, 4);
    put(2, 9);
    put(3, 0);
    put(4, 2);
    const impl::source_line_rows_t rows = impl::rows_of_model(model, image, 1);
    std::map<std::uint32_t, std::pair<std::int64_t, std::int64_t>> seen;
    for (const auto& [number, row] : rows) {
        seen[number] = {row.line_values.at(0).value, row.function_totals.at(0).value};
    }
    EXPECT_EQ(seen, (std::map<std::uint32_t, std::pair<std::int64_t, std::int64_t>>{{5, {4, 15}}, {9, {2, 15}}}));
}

// What llvm-dwarfdump-19 says of one function of an image: its declaration
// file and line.
struct dwarf_function_t {
    std::string file;
    std::uint32_t line = 0;
};

// Runs the tool and scans its text line by line, remembering the latest name until the next entry
// starts. Tags are not told apart, so other named entries land in the map as well, and a later one
// of the same name overwrites the earlier. If the command cannot be started the map is empty.
std::map<std::string, dwarf_function_t> dwarf_functions(const fs::path& image)
{
    // The path is quoted because popen hands the command to a shell.
    const std::string command = "llvm-dwarfdump-19 --debug-info " + vantor::testing::shell_quoted(image);
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::map<std::string, dwarf_function_t> functions;
    if (pipe == nullptr) {
        return functions;
    }
    // Attribute lines read `DW_AT_name\t("text")` or `DW_AT_decl_line\t(16)`.
    const auto value_of = [](const std::string& line, const char* attribute) -> std::optional<std::string> {
        const std::size_t at = line.find(attribute);
        // If the attribute is missing, at is npos and a search from there finds nothing, so the
        // one check below covers every failed search.
        const std::size_t open = line.find('(', at);
        // The last parenthesis is taken so that ones inside the text survive: ("f(int)") yields
        // f(int) once the quotes are gone.
        const std::size_t close = line.rfind(')');
        if (at == std::string::npos || open == std::string::npos || close == std::string::npos || close <= open) {
            return std::nullopt;
        }
        std::string value = line.substr(open + 1, close - open - 1);
        // Strips the quotes around texts; numbers such as (16) have none and stay as they are.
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
            // A new entry begins. Forgetting the name keeps the attributes of an unnamed entry
            // from being filed under the previous one.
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
    // The report is opened on a copy, so the bundled capture itself is not what the library works
    // on.
    fs::copy(fs::path(VANTOR_SOURCE_DIR) / "examples" / "bundled" / "capture", capture, fs::copy_options::recursive);
    const std::map<std::string, dwarf_function_t> dwarf = dwarf_functions(capture / "images" / "spin");
    // Catches a missing or failing tool early, before the lookups below would throw for names that
    // are not in the map.
    ASSERT_TRUE(dwarf.contains("collatz_steps")) << "llvm-dwarfdump-19 read nothing";

    // Image processing needs the decoders and the locale that opening the
    // library sets up.
    zq_open_settings_t settings;
    zq_open_settings_get_default(&settings);
    zq_library_t* library = nullptr;
    ASSERT_EQ(zq_open(settings, &library, ZQ_API_VERSION), ZQ_STATUS_OK);
    // Holds the address of the library variable, which is what zq_close takes, so the library is
    // closed on an early ASSERT return too. It is declared before the fixture, so the report is
    // closed first and the library last.
    const std::unique_ptr<zq_library_t*, void (*)(zq_library_t**)> close_library(&library, zq_close);
    // Supplies the handles and their cleanup here; the hoskel capture it writes is not opened.
    // Storing the report in the fixture lets its destructor close it.
    samples_fixture_t f;
    ASSERT_EQ(zq_report_open(capture.c_str(), ZQ_OPTION_TAKE_IMAGES_DIRECTORY | ZQ_OPTION_SAMPLES_REPORT,
                             f.cancellation, f.factory, &f.report),
              ZQ_STATUS_OK);
    // Samples, symbols and source paths are all requested for this one group, so the image and
    // file ids read from its symbols are used with a table of the same group.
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
    // A set, so a function that is listed more than once counts once and the final size of 3 means
    // that all three names were met.
    std::set<std::string> checked;
    for (; !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
        const zq_symbol_t symbol = *zq_symbol_iterator_get_item(iterator);
        const std::string name = symbol.name;
        if (name != "sum_of_squares" && name != "collatz_steps" && name != "hash_bytes") {
            continue;
        }
        SCOPED_TRACE(name);
        checked.insert(name);
        // at() throws if the tool reported no such name, which fails the test instead of comparing
        // with a default line of 0.
        EXPECT_EQ(symbol.first_line, dwarf.at(name).line);
        // Strictly greater, since these workload functions span several lines.
        EXPECT_GT(symbol.last_line, symbol.first_line);
        const char* path = nullptr;
        ASSERT_EQ(zq_get_source_file_path(f.report, timer_group, symbol.image_uid, symbol.source_file_uid, &path),
                  ZQ_STATUS_OK);
        EXPECT_EQ(std::string(path), dwarf.at(name).file);

        zq_src_line_sample_table_iterator_t* lines = nullptr;
        // Selects rows by image and source file, not by function, so rows of other functions in
        // the same file can turn up as well.
        ASSERT_EQ(zq_src_line_sample_table_iterator_create_with_image_and_src(table, symbol.image_uid,
                                                                              symbol.source_file_uid, &lines),
                  ZQ_STATUS_OK);
        // Counts the rows inside the function instead of requiring it of each row, for the reason
        // above. Both ends of the range belong to the function.
        std::size_t in_range = 0;
        for (; !zq_src_line_sample_table_iterator_at_end(lines); zq_src_line_sample_table_iterator_next(lines)) {
            const zq_src_line_sample_t* row = zq_src_line_sample_table_iterator_get_item(lines);
            ASSERT_NE(row, nullptr);
            // Asking again without moving on must return the same row object, so a caller may call
            // get_item repeatedly on one position.
            EXPECT_EQ(zq_src_line_sample_table_iterator_get_item(lines), row);
            in_range += row->line >= symbol.first_line && row->line <= symbol.last_line ? 1 : 0;
        }
        EXPECT_GT(in_range, 0u) << "the function's lines were sampled";
        zq_src_line_sample_table_iterator_destroy(&lines);
    }
    // Without this the test would pass even if none of the workload functions had been listed.
    EXPECT_EQ(checked.size(), 3u);
    // Releases what the test opened, iterators before their tables and the table before its
    // samples. The report and the library follow through the fixture and the guard.
    zq_symbol_table_iterator_destroy(&iterator);
    zq_symbol_table_close(&symbols);
    zq_src_line_sample_table_destroy(&table);
    zq_samples_close(&samples);
}

} // namespace
} // namespace vantor::capi
