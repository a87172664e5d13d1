// Loading a group of a generated samples report: the time window and thread
// set, rows per leaf symbol, call-path trees, annotations, and how a failed
// or cancelled load ends.

#include <gtest/gtest.h>

#include <mutex>

#include "analysis/report/backtrace_sample_loader.hpp"
#include "assertion_text.hpp"
#include "samples_report_fixture.hpp"

namespace vantor::analysis::report {
namespace {

using profile::global_symbol_uid_t;
using profile::profiling_report_group_t;
using testing::capture_sample_t;
using testing::main_thread;
using testing::samples_capture_t;
using testing::worker_thread;

// Loads one group of a report generated from five hand-written samples and checks the numbers that
// come back. Each test builds a loaded_report_t, which writes the samples to a capture and
// generates the report; loads then go through the report's own group, while quiet_steps_t keeps
// the last progress step for later checks. Expected counts follow from the samples table, so a
// change there has to be carried into the tests. Two tests call load_backtrace_sample_data with
// refusing_group_t wrapped round the real group, to see what reaches it for each sample and what a
// refusal does to the whole load.
constexpr profiling_report_group_t periodic{2};

// The main thread hits f, g (called from f), f, f; the worker h.
const std::vector<capture_sample_t> samples = {
    {5, main_thread, {{0x1010, 0}}},    {10, main_thread, {{0x1208, 0}, {0x1010, 0}}},
    {15, main_thread, {{0x1020, 0}}},   {17, main_thread, {{0x1024, 0}}},
    {20, worker_thread, {{0x1040, 1}}},
};

// Keeps just the latest done and total, so a test can read after a load how far it got. A further
// load with the same object overwrites them.
struct quiet_steps_t final : progress_monitor_t<simple_progress_step_t> {
    void set_step(simple_progress_step_t, std::uint64_t done, std::uint64_t total) override
    {
        last_done = done;
        last_total = total;
    }
    void set_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void warning(std::string_view) override {}
    std::uint64_t last_done = 0;
    std::uint64_t last_total = 0;
};

// Members are destroyed in reverse order, so the report goes before the capture it was generated
// from; keep the capture declared first.
struct loaded_report_t {
    samples_capture_t capture;
    std::unique_ptr<backtrace_report_t> report;
    quiet_steps_t progress;

    loaded_report_t()
    {
        // The capture must hold the samples before generate() builds the report from it.
        capture.write(samples);
        report = capture.generate();
    }

    std::optional<samples_data_t> load(time_and_thread_filter_t filter, const grouping_set_t& grouping = {},
                                       const load_options_t& options = {})
    {
        // A new predicate that nothing cancels, so an empty result from this helper has some other
        // cause than cancellation.
        cancellation_predicate_t cancellation;
        return report->get_report_group(periodic)->load_sample_data(capture.executor, progress, cancellation, filter,
                                                                    grouping, options);
    }

    // A linear search that returns the first symbol of that name, or unknown when none has it.
    global_symbol_uid_t uid_of(std::string_view name) const
    {
        for (const auto& [uid, definition] : report->get_symbol_source().symbol_definitions()) {
            if (definition.symbol_name == name) {
                return uid;
            }
        }
        return global_symbol_uid_t::unknown;
    }

    // Keys the first column's value by symbol name. Two symbols of one name would fall into one
    // entry, so the names in the capture must differ; at() throws for a row whose uid has no
    // definition.
    std::map<std::string, std::int64_t> rows(const samples_data_t& data) const
    {
        std::map<std::string, std::int64_t> named;
        for (const auto& [uid, row] : data.columns.rows) {
            named[report->get_symbol_source().symbol_definitions().at(uid).symbol_name] = row.at(0).value;
        }
        return named;
    }
};

time_and_thread_filter_t all_threads()
{
    // Sets the thread set alone. The time window keeps its defaults, which let all five samples
    // through, as the total of 5 in the first test shows.
    return {{main_thread, worker_thread}};
}

TEST(samples_report_loading, rows_count_the_samples_of_each_leaf)
{
    loaded_report_t r;
    const auto data = r.load(all_threads());
    ASSERT_TRUE(data.has_value());
    // f gets the samples at 5, 15 and 17. The one at 10 counts for g, its first frame, although f
    // is in that backtrace as the caller.
    EXPECT_EQ(r.rows(*data), (std::map<std::string, std::int64_t>{{"f", 3}, {"g", 1}, {"h", 1}}));
    EXPECT_EQ(data->columns.totals, std::vector<counter_value_t>{{5}});
    ASSERT_TRUE(data->call_stacks.has_value());
    // Without grouping both threads share one root: 4 samples from main plus 1 from the worker.
    ASSERT_EQ(data->call_stacks->roots.size(), 1u);
    const auto& root = *data->call_stacks->roots.begin()->second;
    EXPECT_EQ(root.total_values, std::vector<counter_value_t>{{5}});
    // Bottom-up: g's sample is g -> f below the root.
    EXPECT_EQ(root.at(r.uid_of("g")).at(r.uid_of("f")).self_values,
              std::vector<counter_value_t>{{1}});
    // The longest path is g -> f, two frames, so the root itself is not counted.
    EXPECT_EQ(data->call_stacks->max_depth, 2u);
    // Progress moves one step per thread, not per sample.
    EXPECT_EQ(r.progress.last_done, 2u);
    EXPECT_EQ(r.progress.last_total, 2u);
    EXPECT_TRUE(data->annotations.images.empty()) << "annotate_code is off";
}

TEST(samples_report_loading, the_plain_groups_cells_are_the_rows_values)
{
    loaded_report_t r;
    const auto& group = *r.report->get_report_group(periodic);
    const std::vector<counter_value_t> totals{{9}};
    const std::vector<counter_value_t> row{{4}};
    // The cell is the row's 4 as it stands, not a share of the 9 in totals.
    EXPECT_EQ(group.get_cell_value(0, totals, row).integer(), 4);
    EXPECT_TRUE(group.get_cell_value(5, totals, {}).is_empty()) << "an empty row answers before the index";
    // The group has a single column, so 1 is the first index out of range.
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { group.get_cell_value(1, totals, row); }),
              "Invalid column index");
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { group.get_column_info(1); }), "Invalid column index");
}

TEST(samples_report_loading, the_time_window_keeps_its_keys_and_prunes_blocks)
{
    loaded_report_t r;
    {
        time_and_thread_filter_t window = all_threads();
        // Of the keys 5, 10, 15, 17 and 20 only 10 lies in the window. It equals the start, so the
        // start is inclusive.
        window.start = 10;
        window.end = 12;
        const auto data = r.load(window);
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(r.rows(*data), (std::map<std::string, std::int64_t>{{"g", 1}}));
    }
    {
        // start = end: no block is read at all, and every task succeeds.
        time_and_thread_filter_t empty_window = all_threads();
        empty_window.start = 100;
        empty_window.end = 100;
        const auto& contents = *r.report->contents();
        const auto& root = *contents.report_root;
        const auto& directories = root.contents().directories;
        const auto vm = ::vantor::db::read::find_child(
            directories, ::vantor::db::read::find_child(directories, contents.samples_node.id(), 2), 0);
        const auto stream = ::vantor::db::read::find_child(root.contents().streams, vm, 42);
        // Zero lanes means the window ruled out the blocks before any was read. The next line
        // opens the same stream with the default window and gets one lane, which proves that the
        // stream does hold data.
        EXPECT_EQ(open_sample_stream_readers(root, stream, empty_window).lane_count(), 0u);
        EXPECT_EQ(open_sample_stream_readers(root, stream, all_threads()).lane_count(), 1u);
        const auto data = r.load(empty_window);
        ASSERT_TRUE(data.has_value());
        EXPECT_TRUE(data->columns.rows.empty());
    }
}

TEST(samples_report_loading, an_empty_thread_set_gives_a_present_empty_result)
{
    loaded_report_t r;
    // A default filter names no thread, and that selects none rather than all. The result is still
    // present, unlike that of a cancelled load.
    const auto data = r.load({});
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(data->columns.rows.empty());
    // The one column keeps its total, as a zero, even when no sample was counted.
    EXPECT_EQ(data->columns.totals, std::vector<counter_value_t>{{0}});
    ASSERT_TRUE(data->call_stacks.has_value());
    EXPECT_TRUE(data->call_stacks->roots.empty());
    EXPECT_EQ(data->call_stacks->max_depth, 0u);
    EXPECT_TRUE(data->annotations.images.empty());
    EXPECT_EQ(r.progress.last_total, 2u) << "every thread counts toward progress";
}

TEST(samples_report_loading, groupings_split_the_trees)
{
    loaded_report_t r;
    const auto by_process = r.load(all_threads(), {false, true, false});
    ASSERT_TRUE(by_process.has_value());
    // Both threads belong to process 1, so splitting by process still leaves one root.
    EXPECT_EQ(by_process->call_stacks->roots.size(), 1u);
    EXPECT_EQ(by_process->call_stacks->roots.begin()->first.process, 1u);
    const auto by_thread = r.load(all_threads(), {false, true, true});
    ASSERT_TRUE(by_thread.has_value());
    ASSERT_EQ(by_thread->call_stacks->roots.size(), 2u);
    // The main thread's root comes first and holds its four samples; the worker's holds the fifth.
    EXPECT_EQ(by_thread->call_stacks->roots.begin()->second->total_values, std::vector<counter_value_t>{{4}});

    load_options_t top_down;
    top_down.top_down = true;
    const auto tree = r.load(all_threads(), {}, top_down);
    ASSERT_TRUE(tree.has_value());
    const auto& root = *tree->call_stacks->roots.begin()->second;
    // Top-down: f first, g below it.
    EXPECT_EQ(root.at(r.uid_of("f")).total_values, std::vector<counter_value_t>{{4}});
    // f's total of 4 is its own three samples plus this one of g, which it called.
    EXPECT_EQ(root.at(r.uid_of("f")).at(r.uid_of("g")).self_values,
              std::vector<counter_value_t>{{1}});
}

TEST(samples_report_loading, annotations_charge_the_instruction_of_each_sample)
{
    loaded_report_t r;
    load_options_t options;
    options.annotate_code = true;
    const auto data = r.load(all_threads(), {}, options);
    ASSERT_TRUE(data.has_value());
    const auto& f = *r.report->get_symbol_source().symbol_definitions().at(r.uid_of("f")).symbol;
    // Annotations are kept per image instance, so the test finds f's image through its function
    // record map.
    const auto& image = data->annotations.images.at(r.report->get_symbol_source()
                                                        .symbol_definitions()
                                                        .at(r.uid_of("f"))
                                                        .function_record_map->get_image_instance_uid());
    // g's sample has 0x1010 in its caller frame, yet f stays at 3 and the slot checked next at 1:
    // only the leaf instruction is charged.
    EXPECT_EQ(image.symbol_values.at(f.uid)[0].value, 3) << "f's three samples";
    // 0x10 into f: its fifth 4-byte instruction.
    EXPECT_EQ(image.slot_values.at(f.first_slot + 4)[0].value, 1);
    // 0x24 / 4 = 9 slots past f's first.
    EXPECT_EQ(image.slot_values.at(f.first_slot + 9)[0].value, 1) << "0x24";
}

TEST(samples_report_loading, a_group_the_report_lacks_is_refused)
{
    loaded_report_t r;
    cancellation_predicate_t cancellation;
    const auto& contents = *r.report->contents();
    // The group object is a valid one and only the id 99 is unknown, so the assertion must come
    // from the id check.
    const auto& group = *contents.groups.at(periodic);
    EXPECT_EQ(vantor::testing::assertion_text_of([&] {
                  load_backtrace_sample_data(group, contents, profiling_report_group_t{99}, 1, r.capture.executor,
                                             r.progress, cancellation, all_threads(), {}, {});
              }),
              "Invalid sample-group specified");
}

// The plain group, refusing the worker's sample and noting leaf_changed.
class refusing_group_t final : public backtrace_report_group_base_t {
public:
    // Keeps a reference, so the wrapped group, owned by the report's contents, must outlive this
    // object.
    explicit refusing_group_t(const backtrace_report_group_base_t& inner) : inner_(inner) {}

    cell_value_t get_cell_value(std::size_t, std::span<const counter_value_t>,
                                std::span<const counter_value_t>) const override
    {
        return {};
    }
    // inner_ fills the spans given to accumulate_row_values, so the column count has to be its
    // own.
    std::size_t get_num_columns() const override { return inner_.get_num_columns(); }
    const column_info_t& get_column_info(std::size_t column) const override { return inner_.get_column_info(column); }
    std::optional<samples_data_t> load_sample_data(executor_interface_t&, progress_monitor_t<simple_progress_step_t>&,
                                                   cancellation_predicate_t&, const time_and_thread_filter_t&,
                                                   const grouping_set_t&, const load_options_t&) const override
    {
        // The tests hand this group to load_backtrace_sample_data themselves, so this entry point
        // has nothing to do.
        return std::nullopt;
    }
    bool accumulate_row_values(const profile::backtrace_sample_t& sample, const load_options_t& options,
                               bool leaf_changed, call_stack_t& node, std::span<counter_value_t> totals,
                               std::span<counter_value_t> row, annotation_cursor_t* cursor) const override
    {
        {
            // Threads may be loaded in parallel and push_back is not thread-safe. The lock ends
            // before inner_ is called, so it covers the recording alone.
            std::lock_guard lock(mutex_);
            leaf_changes.push_back(leaf_changed);
        }
        inner_.accumulate_row_values(sample, options, leaf_changed, node, totals, row, cursor);
        // The inner group has already counted the sample when it is refused, and its own answer is
        // dropped. With refuse_worker off the backtrace is not looked at.
        return !refuse_worker || sample.backtrace.front().uid != worker_leaf;
    }

    bool refuse_worker = false;
    global_symbol_uid_t worker_leaf{};
    mutable std::vector<bool> leaf_changes;

private:
    const backtrace_report_group_base_t& inner_;
    mutable std::mutex mutex_;
};

TEST(samples_report_loading, a_refused_sample_empties_the_load_though_other_threads_merged)
{
    loaded_report_t r;
    const auto& contents = *r.report->contents();
    refusing_group_t group(*contents.groups.at(periodic));
    group.refuse_worker = true;
    // Only the worker hits h, so refusing this leaf leaves the main thread's samples accepted.
    group.worker_leaf = r.uid_of("h");
    cancellation_predicate_t cancellation;
    const auto data = load_backtrace_sample_data(group, contents, periodic, 1, r.capture.executor, r.progress,
                                                 cancellation, all_threads(), {}, {});
    EXPECT_FALSE(data.has_value());
    EXPECT_EQ(r.progress.last_done, 1u) << "the main thread merged";
}

TEST(samples_report_loading, the_leaf_changes_unless_the_previous_sample_had_the_same_leaf)
{
    loaded_report_t r;
    const auto& contents = *r.report->contents();
    refusing_group_t group(*contents.groups.at(periodic));
    cancellation_predicate_t cancellation;
    // One thread alone gives a fixed order of calls. The first sample has no predecessor and
    // counts as a change, g and the next f differ from the one before, and the last f repeats its
    // leaf.
    const auto data = load_backtrace_sample_data(group, contents, periodic, 1, r.capture.executor, r.progress,
                                                 cancellation, {{main_thread}}, {}, {});
    ASSERT_TRUE(data.has_value());
    // f, g, f, f
    EXPECT_EQ(group.leaf_changes, (std::vector<bool>{true, true, true, false}));
}

TEST(samples_report_loading, cancellation_before_the_first_thread_gives_no_result)
{
    loaded_report_t r;
    cancellation_predicate_t cancellation;
    // Cancelled before the load starts, so no thread gets merged.
    cancellation.cancel();
    const auto data = r.report->get_report_group(periodic)->load_sample_data(r.capture.executor, r.progress,
                                                                             cancellation, all_threads(), {}, {});
    EXPECT_FALSE(data.has_value());
}

} // namespace
} // namespace vantor::analysis::report
