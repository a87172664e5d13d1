// The metrics group over a fake catalogue and processor table: which metric
// columns exist and in which order, their texts, colours and parents, the
// percentage columns, and how event-based and strobing samples add up.

#include <gtest/gtest.h>

#include <boost/locale/generator.hpp>
#include <locale>

#include "analysis/metrics/metric_code_lookup.hpp"
#include "analysis/report/backtrace_report.hpp"
#include "analysis/report/call_stack.hpp"
#include "analysis/report/column_data_accumulator.hpp"
#include "analysis/report/cpu_names.hpp"
#include "analysis/report/number_variant.hpp"
#include "assertion_text.hpp"
#include "recording_log_sink.hpp"
#include "samples_report_fixture.hpp"

namespace vantor::analysis::report {
namespace {

using metrics::metric_descriptor_t;
using metrics::metric_tree_node_t;
using profile::backtrace_column_uid_t;

// These keys join the two halves of the fake data: metric gives its events the first two, and
// raw_columns maps all three to column uids. other_key has a raw column but belongs to no metric
// event.
constexpr std::uint32_t cycles_key = 7;
constexpr std::uint32_t instructions_key = 8;
constexpr std::uint32_t other_key = 9;

// instructions / cycles from the row, when both events have columns.
class ratio_processor_t final : public metrics::i_metric_processor_t {
public:
    ratio_processor_t(std::size_t numerator, std::size_t denominator) : numerator_(numerator), denominator_(denominator)
    {}
    void compute(cell_value_t& out, const std::uint64_t* values, std::size_t count,
                 const number_variant_t&) const override
    {
        // A row with too few values, such as an empty one, gives an empty cell instead of reading
        // past the end of values.
        if (numerator_ >= count || denominator_ >= count) {
            out.set_empty();
            return;
        }
        out.set_number(number_variant_t::divide(number_variant_t(static_cast<std::int64_t>(values[numerator_])),
                                                number_variant_t(static_cast<std::int64_t>(values[denominator_]))));
    }

private:
    std::size_t numerator_;
    std::size_t denominator_;
};

// Looks up the keys of event codes 0x08 and 0x11, then the positions of their columns. If a step
// finds nothing, out stays as it came in; a metric left without a processor gets no column.
void ratio_factory(std::unique_ptr<metrics::i_metric_processor_t>& out, const metrics::cpu_metric_properties_t*,
                   const metrics::i_metric_code_lookup_t& lookup, const metrics::counter_column_map_t& columns,
                   std::uint32_t)
{
    const auto instructions = lookup.lookup(0x08);
    const auto cycles = lookup.lookup(0x11);
    if (!instructions || !cycles) {
        return;
    }
    // The cast drops the upper half of the looked-up value, which carries the event type: 7 | 1 <<
    // 32 becomes 7, the plain key by which columns is searched.
    const auto n = columns.find(static_cast<std::uint32_t>(*instructions));
    const auto d = columns.find(static_cast<std::uint32_t>(*cycles));
    if (n != columns.end() && d != columns.end()) {
        out = std::make_unique<ratio_processor_t>(n->second, d->second);
    }
}

// Leaves out untouched, so a metric with this factory is in the catalogue and still yields no
// column.
void no_processor(std::unique_ptr<metrics::i_metric_processor_t>&, const metrics::cpu_metric_properties_t*,
                  const metrics::i_metric_code_lookup_t&, const metrics::counter_column_map_t&, std::uint32_t)
{}

// The value kind shows in the column type: this one is expected as a plain number, the percent
// kinds as percent.
const metric_descriptor_t ipc{&ratio_factory,
                              nullptr,
                              metrics::metric_group_t::ipc,
                              "IPC description",
                              "",
                              metrics::metric_value_kind_t::ipc,
                              true};
const metric_descriptor_t miss{&ratio_factory,
                               nullptr,
                               metrics::metric_group_t::l2_cache_and_tlb,
                               "Miss description",
                               "",
                               metrics::metric_value_kind_t::percent,
                               false};
const metric_descriptor_t odd{&ratio_factory,
                              nullptr,
                              metrics::metric_group_t::l2_cache_and_tlb,
                              "Odd description",
                              "",
                              metrics::metric_value_kind_t::percent,
                              false};
// The last field is false here as it is for miss, yet hits is expected as higher_is_better and
// miss as higher_is_worse, so that field alone does not settle a column's colour.
const metric_descriptor_t hits{&ratio_factory,
                               nullptr,
                               metrics::metric_group_t::branch,
                               "Hits description",
                               "",
                               metrics::metric_value_kind_t::percent,
                               false};
const metric_descriptor_t absent{
    &no_processor, nullptr, metrics::metric_group_t::cpi, "", "", metrics::metric_value_kind_t::cpi, false};
const metrics::cpu_metric_properties_t properties{4, 0, 0};

// hits (flag clear) is stored first but numbered after the flagged ipc
// subtree: ipc 0, miss 1, odd 2 (below miss), hits 3.
metrics::metric_catalogue_t fake_catalogue()
{
    metrics::cpu_metric_set_t set;
    // The keys are the part of a metric identifier after "_metric_", so KV8_Brenna_Y1_metric_ipc
    // finds "ipc". "missing", used by some tests, is left out of this map.
    set.metrics = {{"ipc", &ipc}, {"miss", &miss}, {"odd", &odd}, {"hits", &hits}, {"absent", &absent}};
    set.tree = {metric_tree_node_t{&hits, {}, false},
                metric_tree_node_t{&ipc, {metric_tree_node_t{&miss, {{&odd, {}, true}}, true}}, true},
                metric_tree_node_t{&absent, {}, false}};
    metrics::cpu_variant_map_t variants;
    variants.emplace(metrics::cpu_variant_key_t::common(), set);
    metrics::metric_catalogue_t catalogue;
    // The three counter sets share one set of metrics, so a test picks the processor through the
    // identifier's prefix without changing which metrics exist.
    catalogue.emplace(metrics::counter_set_key_t{"KV8_Brenna_Y1", &properties}, variants);
    catalogue.emplace(metrics::counter_set_key_t{"KV8_Brenna_Y2", &properties}, variants);
    catalogue.emplace(metrics::counter_set_key_t{"KV9_Velmar_Z9", &properties}, variants);
    return catalogue;
}

// The codes are the two that ratio_factory looks up and metric registers. Title and name reappear
// joined in the share columns, as in "Clock: Cycles".
constexpr auto fake_events = [] {
    std::array<profile::event_description_t, 2> events{};
    events[0].title = "Clock";
    events[0].name = "Cycles";
    events[0].description = "Cycles description";
    events[0].event_code = 0x11;
    events[0].has_code = true;
    events[1].title = "Instruction";
    events[1].name = "Executed";
    events[1].description = "Executed description";
    events[1].event_code = 0x08;
    events[1].has_code = true;
    return events;
}();
const profile::counter_set_t fake_counter_set{"Fake", fake_events};

constexpr auto event_named(std::string_view title, std::string_view name, std::uint64_t code)
{
    profile::event_description_t event;
    event.title = title;
    event.name = name;
    event.description = "";
    event.event_code = code;
    event.has_code = true;
    return event;
}
// The titles "Set" and "Ident" differ so that a column name tells which processor row was found:
// "Ident: Cycles" can come from identifier_events alone.
constexpr std::array<profile::event_description_t, 1> set_name_events = {event_named("Set", "Cycles", 0x11)};
constexpr std::array<profile::event_description_t, 2> identifier_events = {event_named("Ident", "Cycles", 0x11),
                                                                           event_named("Ident", "Executed", 0x08)};
const profile::counter_set_t set_name_counter_set{"KV9_Velmar_Z9", set_name_events};
const profile::counter_set_t identifier_counter_set{"Velmar_Z9", identifier_events};

// The metric identifiers KV8_Brenna_Y1_metric_* and KV8_Brenna_Y2_metric_*
// resolve, through the Brenna name pattern, to Brenna-Y1 (Alpha) and
// Brenna-Y2 (Beta). KV9_Velmar_Z9 is a counter set whose name finds one row
// (Set Name CPU) while its metric identifiers find another (Velmar-Z9).
const std::array<profile::processor_model_t, 4> fake_models = {{
    {"Brenna-Y1", "Fake", "Alpha", std::nullopt, 8, 0, {}, &fake_counter_set},
    {"Brenna-Y2", "Fake", "Beta", std::nullopt, 8, 0, {}, &fake_counter_set},
    {"KV9_Velmar_Z9", "Velmar", "Set Name CPU", std::nullopt, 9, 0, {}, &set_name_counter_set},
    {"Velmar_Z9", "Velmar", "Velmar-Z9", std::nullopt, 9, 0, {}, &identifier_counter_set},
}};

// Swaps the processor table for the lifetime of the object. Instances may nest, since each
// restores the table it replaced and locals are destroyed in reverse order;
// the_metric_identifier_names_the_processor relies on this when its fixture installs the fake
// table a second time.
class scoped_models_t {
public:
    scoped_models_t() : previous_(profile::replace_processor_model_table(fake_models)) {}
    ~scoped_models_t() { profile::replace_processor_model_table(previous_); }

private:
    std::span<const profile::processor_model_t> previous_;
};

// The global locale zq_open installs, for the lower-casing of metric names.
class scoped_boost_locale_t {
public:
    // std::locale::global returns the locale it replaces, so installing the new one and saving the
    // old one is a single step. The empty name makes Boost take the locale from the environment.
    scoped_boost_locale_t() : previous_(std::locale::global(boost::locale::generator()(""))) {}
    ~scoped_boost_locale_t() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

// Builds a metric with one VM entry, number 0, that has both events and samples on cycles. The two
// periods matter to the strobing tests; ebs switches to event-based samples.
db::read::metric_record_t metric(std::string id, std::string title, std::string name, std::uint64_t sample_period,
                                 std::uint64_t strobe_period, bool ebs = false)
{
    db::read::metric_record_t record;
    record.counter.common.counter_name = std::move(id);
    record.counter.common.basic_properties.title = std::move(title);
    record.counter.common.basic_properties.name = std::move(name);
    db::read::metric_vm_properties_t vm;
    // Each entry goes from event code to name, counter key and type, so code 0x11 leads to key 7
    // and, through raw_columns, to column uid 1.
    vm.events.insert(0x11, {"cycles", cycles_key, db::metric_event_type_t::cycles});
    vm.events.insert(0x08, {"instructions", instructions_key, db::metric_event_type_t::none});
    vm.sampling_event_key = cycles_key;
    vm.sample_period = sample_period;
    vm.strobe_period = strobe_period;
    vm.ebs_based = ebs;
    record.per_vm.emplace(0, std::move(vm));
    return record;
}

// Raw columns: 0 sample count, 1 cycles, 2 instructions, 3 another counter.
profile_metadata_t::per_group_column_info_t raw_columns()
{
    profile_metadata_t::per_group_column_info_t info;
    const char* names[] = {"Sample Count", "Cycles", "Instructions", "Other"};
    for (std::uint64_t uid = 0; uid < 4; ++uid) {
        // Each uid equals the column's position, which lets the tests use the same number for a
        // sample's counter and for an index into a row.
        info.columns.emplace(backtrace_column_uid_t{uid},
                             column_info_t("", "Raw", names[uid], "", std::nullopt, column_type_t::number,
                                           column_hierarchy_group_tag_t::ordinary, column_colour_preference_t::none,
                                           false, false));
    }
    // Key 0 stands for the sample count column. Without these entries no metric columns are made
    // at all, as one_processor_and_no_metric_columns shows by clearing them.
    info.metric_event_columns = {{0, backtrace_column_uid_t{0}},
                                 {cycles_key, backtrace_column_uid_t{1}},
                                 {instructions_key, backtrace_column_uid_t{2}},
                                 {other_key, backtrace_column_uid_t{3}}};
    info.metric_sample_counter_uid = backtrace_column_uid_t{0};
    return info;
}

// The members are ready before the constructor body runs, so the report is generated with the fake
// table and the Boost locale already installed. Both are undone when the fixture goes, which is
// why tests needing several setups give each its own block.
struct metrics_fixture_t {
    testing::samples_capture_t capture;
    std::unique_ptr<backtrace_report_t> report;
    scoped_models_t models;
    scoped_boost_locale_t locale;
    metrics::metric_catalogue_t catalogue = fake_catalogue();
    profile_metadata_t::per_group_column_info_t columns = raw_columns();
    db::read::counters_metadata_t counters;

    metrics_fixture_t()
    {
        // One sample is enough: the report only supplies the contents that
        // make_metrics_report_group asks for, and the rows under test are passed in by hand.
        capture.write({{5, testing::main_thread, {{0x1010, 0}}}});
        report = capture.generate();
    }

    std::unique_ptr<backtrace_report_group_base_t> group()
    {
        // columns and counters are read when the group is made, so a test has to change them
        // before calling group().
        return make_metrics_report_group(*report->contents(), columns, counters, catalogue);
    }
};

std::vector<std::string> names_of(const backtrace_report_group_base_t& group)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < group.get_num_columns(); ++i) {
        names.push_back(group.get_column_info(i).name);
    }
    return names;
}

TEST(metrics_report_group, orders_metric_and_percentage_columns)
{
    metrics_fixture_t f;
    // The order is shuffled on purpose and the metrics are spread over two processors. hits comes
    // first here and in the stored tree but ends up after the ipc subtree, while "missing" and
    // "absent" drop out, which leaves 4 raw, 4 metric, 4 event share and 1 sample share column.
    f.counters.metrics = {
        metric("KV8_Brenna_Y2_metric_hits", "Branch", "Branch Hits", 1000000, 1000),
        metric("KV8_Brenna_Y1_metric_odd", "Cache", "Odd Ratio", 1000000, 1000),
        metric("KV8_Brenna_Y1_metric_missing", "None", "Missing", 1000000, 1000),
        metric("KV8_Brenna_Y1_metric_ipc", "CPU", "Instructions per cycle", 1000000, 1000),
        metric("KV8_Brenna_Y1_metric_absent", "CPU", "Cycles per instruction", 1000000, 1000),
        metric("KV8_Brenna_Y1_metric_miss", "Cache", "L2 Cache Miss Percentage", 1000000, 1000),
    };
    const auto group = f.group();
    EXPECT_EQ(names_of(*group),
              (std::vector<std::string>{"Sample Count", "Cycles", "Instructions", "Other", "Instructions per cycle",
                                        "L2 Cache Miss Percentage", "Odd Ratio", "Branch Hits", "Clock: Cycles (Alpha)",
                                        "Clock: Cycles (Beta)", "Instruction: Executed (Alpha)",
                                        "Instruction: Executed (Beta)", "Percentage of Total Samples"}));
    const auto& ipc_column = group->get_column_info(4);
    EXPECT_EQ(ipc_column.cpu_name, "Alpha") << "two processors: columns name theirs";
    EXPECT_EQ(ipc_column.category, "CPU");
    EXPECT_EQ(ipc_column.description, "IPC description");
    EXPECT_EQ(ipc_column.type, column_type_t::number);
    EXPECT_EQ(ipc_column.colour_preference, column_colour_preference_t::higher_is_better);
    EXPECT_EQ(ipc_column.hierarchy_group_tag, column_hierarchy_group_tag_t::metric);
    EXPECT_FALSE(ipc_column.parent_column_index.has_value());
    const auto& miss_column = group->get_column_info(5);
    EXPECT_EQ(miss_column.type, column_type_t::percent);
    EXPECT_EQ(miss_column.colour_preference, column_colour_preference_t::higher_is_worse);
    // Parents are given as indices into the whole group, raw columns included: ipc is metric 0 but
    // column 4.
    EXPECT_EQ(miss_column.parent_column_index, 4u);
    const auto& odd_column = group->get_column_info(6);
    EXPECT_EQ(odd_column.colour_preference, column_colour_preference_t::higher_is_worse) << "its parent's colour";
    EXPECT_EQ(odd_column.parent_column_index, 5u);
    // ipc's tree node is flagged and its column is tagged metric; the node of hits is not, and its
    // column is tagged metric_alternative.
    const auto& hits_column = group->get_column_info(7);
    EXPECT_EQ(hits_column.colour_preference, column_colour_preference_t::higher_is_better);
    EXPECT_EQ(hits_column.hierarchy_group_tag, column_hierarchy_group_tag_t::metric_alternative);
    const auto& clock = group->get_column_info(8);
    EXPECT_EQ(clock.category, "Percent of Total");
    EXPECT_EQ(clock.type, column_type_t::number_percent);
    EXPECT_EQ(std::get<column_properties_number_percent_t>(clock.extra_properties).percent_name,
              "% Clock: Cycles (Alpha)");
    EXPECT_EQ(clock.colour_preference, column_colour_preference_t::none);
    EXPECT_FALSE(clock.default_visible);
    const auto& samples = group->get_column_info(12);
    EXPECT_EQ(samples.category, "Metrics");
    EXPECT_EQ(samples.type, column_type_t::percent);
    // The 13 columns end at index 12, so 13 is the first invalid one.
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { group->get_column_info(13); }), "Invalid column index");

    // Cells: raw, metric, event share, sample share.
    const std::vector<counter_value_t> totals{{4}, {40}, {80}, {0}};
    // Worked through: column 2 shows 25 as it is, column 4 is 25 / 10 = 2.5, column 8 pairs 10
    // cycles with the total of 40, and column 12 is 1 of 4 samples, 25 %.
    const std::vector<counter_value_t> row{{1}, {10}, {25}, {0}};
    EXPECT_EQ(group->get_cell_value(2, totals, row).integer(), 25);
    EXPECT_DOUBLE_EQ(group->get_cell_value(4, totals, row).floating(), 2.5);
    EXPECT_EQ(group->get_cell_value(8, totals, row).value_with_total().value, 10);
    EXPECT_EQ(group->get_cell_value(8, totals, row).value_with_total().total, 40);
    EXPECT_DOUBLE_EQ(group->get_cell_value(12, totals, row).floating(), 25.0);
    EXPECT_TRUE(group->get_cell_value(12, totals, {}).is_empty());
    const std::vector<counter_value_t> whole{{3}, {0}, {0}, {0}};
    const std::vector<counter_value_t> all{{3}, {0}, {0}, {0}};
    EXPECT_DOUBLE_EQ(group->get_cell_value(12, all, whole).floating(), 100.0);
    EXPECT_TRUE(group->get_cell_value(8, all, whole).is_empty()) << "a zero share is empty, not 0 %";
}

// The processor is found by the metric's identifier, as the profile
// metadata reader finds it for the raw event columns, not by the counter-set
// part that names the metric's catalogue entry.
TEST(metrics_report_group, the_metric_identifier_names_the_processor)
{
    const std::string identifier = "KV9_Velmar_Z9_metric_ipc";
    // The two lookups below run before the fixture exists, so they need the fake table installed
    // here. They show that both names resolve, and to different rows; without that the test could
    // not tell the two ways of finding the processor apart.
    const scoped_models_t models;
    ASSERT_EQ(profile::find_processor_model("KV9_Velmar_Z9", true).canonical_name, "Set Name CPU");
    ASSERT_EQ(profile::find_processor_model(identifier, true).canonical_name, "Velmar-Z9");

    metrics_fixture_t f;
    f.counters.metrics = {metric(identifier, "CPU", "Instructions per cycle", 1000000, 1000)};
    const auto group = f.group();
    EXPECT_EQ(names_of(*group),
              (std::vector<std::string>{"Sample Count", "Cycles", "Instructions", "Other", "Instructions per cycle",
                                        "Ident: Cycles", "Ident: Executed", "Percentage of Total Samples"}));
    // Columns 5 and 6 are the two event shares. They carry the processor in cpu_name although
    // their names have no suffix, as there is just one processor.
    for (const std::size_t column : {5, 6}) {
        const auto& info = group->get_column_info(column);
        EXPECT_EQ(info.category, "Percent of Total");
        EXPECT_EQ(info.cpu_name, "Velmar-Z9") << column;
    }
    EXPECT_EQ(group->get_column_info(4).cpu_name, "") << "one processor: metric columns name none";
}

TEST(metrics_report_group, one_processor_and_no_metric_columns)
{
    {
        metrics_fixture_t f;
        f.counters.metrics = {metric("KV8_Brenna_Y1_metric_ipc", "CPU", "Instructions per cycle", 1000000, 1000)};
        const auto group = f.group();
        EXPECT_EQ(group->get_column_info(4).cpu_name, "");
        EXPECT_EQ(group->get_column_info(5).name, "Clock: Cycles");
    }
    {
        metrics_fixture_t f;
        f.counters.metrics = {metric("KV8_Brenna_Y1_metric_absent", "CPU", "Cycles per instruction", 1000000, 1000),
                              metric("KV8_Brenna_Y1_metric_missing", "CPU", "Missing", 1000000, 1000)};
        // With no metric column left, the event shares and the percentage of samples disappear
        // too, not just the metrics.
        EXPECT_EQ(f.group()->get_num_columns(), 4u) << "no processor: raw columns only";
    }
    {
        metrics_fixture_t f;
        // The same metric gets its column in the first block, so it is the empty map that leaves
        // the raw columns alone here.
        f.columns.metric_event_columns.clear();
        f.counters.metrics = {metric("KV8_Brenna_Y1_metric_ipc", "CPU", "Instructions per cycle", 1000000, 1000)};
        EXPECT_EQ(f.group()->get_num_columns(), 4u) << "no metric event columns";
    }
}

TEST(metrics_report_group, two_vm_entries_of_one_metric_are_one_descriptor_twice)
{
    metrics_fixture_t f;
    auto twice = metric("KV8_Brenna_Y1_metric_ipc", "CPU", "Instructions per cycle", 1000000, 1000);
    // The copied VM entry brings the same identifier and so the same descriptor a second time.
    // "inserted" is the text of the assertion that rejects the duplicate.
    twice.per_vm.emplace(1, twice.per_vm.at(0));
    f.counters.metrics = {twice};
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { f.group(); }), "inserted");
}

TEST(metrics_report_group, lower_casing_needs_boost_locales_facets)
{
    metrics_fixture_t f;
    f.counters.metrics = {metric("KV8_Brenna_Y1_metric_miss", "Cache", "L2 Cache Miss Percentage", 1000000, 1000)};
    // Replaces the Boost locale that the fixture has just installed; the classic locale has no
    // Boost facets, so lower-casing the metric name throws std::bad_cast.
    const auto previous = std::locale::global(std::locale::classic());
    EXPECT_THROW(f.group(), std::bad_cast);
    // Puts the fixture's locale back before f is destroyed, and f then restores the one from
    // before the test. EXPECT_THROW does not leave the test on failure, so this line is still
    // reached.
    std::locale::global(previous);
}

// Each pair is a column uid and a value, kept in the given order; the mixed-sample test depends on
// that order in its log lines. The backtrace is a single frame.
profile::backtrace_sample_t sample(std::vector<std::pair<std::uint64_t, std::int64_t>> pairs)
{
    profile::backtrace_sample_t s;
    s.backtrace = {{profile::global_symbol_uid_t{1}, 0, false}};
    for (const auto& [uid, value] : pairs) {
        s.counters.push_back({backtrace_column_uid_t{uid}, value});
    }
    return s;
}

// Totals and row live across calls to add, so each expected row is a running sum and not the share
// of one sample. Both have one slot for each raw column.
struct accumulated_t {
    std::vector<counter_value_t> totals = std::vector<counter_value_t>(4);
    std::vector<counter_value_t> row = std::vector<counter_value_t>(4);

    // Returns the row after the sample, while totals stay readable in the member. The call stack
    // and cursor are new for each call, so a changed leaf is simulated by leaf_changed alone. With
    // the default limit of 0, samples add in full when the group has no return event column.
    std::vector<std::int64_t> add(const backtrace_report_group_base_t& group, const profile::backtrace_sample_t& s,
                                  bool leaf_changed = false, std::int64_t return_value_limit = 0)
    {
        call_stack_t root;
        load_options_t options;
        options.return_value_limit = return_value_limit;
        annotation_cursor_t cursor;
        EXPECT_TRUE(group.accumulate_row_values(s, options, leaf_changed, root, totals, row, &cursor));
        std::vector<std::int64_t> values;
        for (const auto v : row) {
            values.push_back(v.value);
        }
        return values;
    }
};

TEST(metrics_report_group, strobing_samples_add_up_to_their_long_window_threshold)
{
    struct case_t {
        std::uint64_t sample_period;
        std::int64_t threshold;
    };
    // With a strobe period of 1000 the threshold is expected at 4000 for a sample period of
    // 1000000 and at 2000 for 3000, so a short sample period lowers it.
    for (const case_t c : {case_t{1000000, 4000}, case_t{3000, 2000}}) {
        metrics_fixture_t f;
        f.counters.metrics = {
            metric("KV8_Brenna_Y1_metric_ipc", "CPU", "Instructions per cycle", c.sample_period, 1000)};
        const auto group = f.group();
        accumulated_t a;
        // The threshold itself still counts as a normal window; one cycle more, in the next step,
        // is rejected together with its sample count.
        EXPECT_EQ(a.add(*group, sample({{0, 1}, {1, c.threshold}, {2, 5}})),
                  (std::vector<std::int64_t>{1, c.threshold, 5, 0}));
        EXPECT_EQ(a.add(*group, sample({{0, 1}, {1, c.threshold + 1}, {2, 5}})),
                  (std::vector<std::int64_t>{1, c.threshold, 5, 0}))
            << "a long window adds nothing";
        EXPECT_EQ(a.add(*group, sample({{0, 1}, {1, 10}, {2, -1}})), (std::vector<std::int64_t>{1, c.threshold, 5, 0}))
            << "a negative value adds nothing";
        EXPECT_EQ(a.add(*group, sample({{0, 1}})), (std::vector<std::int64_t>{1, c.threshold, 5, 0}))
            << "the sample count alone adds nothing";
        // Here the sample count does grow, from 1 to 2, unlike in the three rejected samples
        // before, while cycles and instructions stay.
        EXPECT_EQ(a.add(*group, sample({{0, 1}, {1, 10}, {2, 5}}), true),
                  (std::vector<std::int64_t>{2, c.threshold, 5, 0}))
            << "a changed leaf counts the sample only";
    }
}

TEST(metrics_report_group, event_based_samples_add_everything_and_a_mix_fails)
{
    metrics_fixture_t f;
    f.counters.metrics = {metric("KV8_Brenna_Y1_metric_ipc", "CPU", "Instructions per cycle", 1000000, 0, true)};
    const auto group = f.group();
    accumulated_t a;
    // leaf_changed is true, which would hold back cycles and instructions for a strobing sample;
    // an event-based one adds them regardless.
    EXPECT_EQ(a.add(*group, sample({{0, 1}, {1, 100}, {2, 50}}), true), (std::vector<std::int64_t>{1, 100, 50, 0}));
    EXPECT_EQ(a.totals[0].value, 1);

    // One line for the sample, then one per pair, invalid uids included.
    const vantor::testing::recording_log_sink_t log;
    // uid 1 belongs to the event-based metric, while uid 3 and the invalid uid belong to none and
    // count as strobing. That makes one against two and breaks the condition that one side is
    // zero; uid 0, the sample count, is on neither side.
    EXPECT_EQ(vantor::testing::assertion_text_of([&] {
                  a.add(*group, sample({{0, 1}, {1, 5}, {3, 2}, {~std::uint64_t{0}, 9}}));
              }),
              "(n_ebs == 0) || (n_not_ebs == 0)");
    std::vector<std::string> warnings;
    for (const auto& record : log.records()) {
        // Only the warnings are compared, so records of other levels do not disturb the expected
        // list.
        if (record.level == logging::log_level_t::warning) {
            warnings.push_back(record.text);
        }
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Unexpected mix of EBS and strobing metrics counters: { backtrace=[{ uid=1, pos=0, "
                            "kernel_address=0 }], counters=[{ uid=0, value=1 }, { uid=1, value=5 }, { uid=3, "
                            "value=2 }, { uid=<invalid>, value=9 }] }",
                            "    CYC: { uid=0, value=1 }",
                            "    EBS: { uid=1, value=5 }",
                            "    STR: { uid=3, value=2 }",
                            "    STR: { uid=<invalid>, value=9 }",
                        }));
}

// A return event column's value above the load's limit, like a changed
// leaf, lets only the sample count grow; at the limit everything adds.
TEST(metrics_report_group, a_return_value_above_the_limit_counts_the_sample_only)
{
    metrics_fixture_t f;
    // Makes the instructions column, uid 2, a return event column too, so its value 5 is what gets
    // compared with the limit.
    f.columns.return_event_columns = {backtrace_column_uid_t{2}};
    f.counters.metrics = {metric("KV8_Brenna_Y1_metric_ipc", "CPU", "Instructions per cycle", 1000000, 1000)};
    const auto group = f.group();
    accumulated_t a;
    EXPECT_EQ(a.add(*group, sample({{0, 1}, {1, 10}, {2, 5}}), false, 4), (std::vector<std::int64_t>{1, 0, 0, 0}))
        << "5 is above the limit 4";
    EXPECT_EQ(a.add(*group, sample({{0, 1}, {1, 10}, {2, 5}}), false, 5), (std::vector<std::int64_t>{2, 10, 5, 0}))
        << "5 is not above the limit 5";
    EXPECT_EQ(a.add(*group, sample({{0, 1}, {1, 10}, {3, 7}}), false, -1), (std::vector<std::int64_t>{3, 10, 5, 0}))
        << "without a return event pair the largest value is 0, still above the limit -1";
}

TEST(metric_code_lookup_from_properties, gives_each_vms_counter_key_and_type)
{
    db::read::metric_event_map_t vm0;
    vm0.insert(0x11, {"cycles", 7, db::metric_event_type_t::cycles});
    db::read::metric_event_map_t vm1;
    vm1.insert(0x11, {"cycles", 70, db::metric_event_type_t::ret});
    const metrics::metric_code_lookup_from_properties_t first(construct_in_place, vm0);
    const metrics::metric_code_lookup_from_properties_t second(construct_in_place, vm1);
    // The key sits in the lower 32 bits and a number for the event type above it: 1 for cycles, 2
    // for ret. The same code 0x11 thus gives key 7 in one VM and key 70 in the other.
    EXPECT_EQ(first.lookup(0x11), 7u | (1ull << 32));
    EXPECT_EQ(second.lookup(0x11), 70u | (2ull << 32));
    EXPECT_FALSE(first.lookup(0x08).has_value());
    // The low 32 bits of 0x100000011 are 0x11, so this fails if the code is cut to 32 bits before
    // the search.
    EXPECT_FALSE(first.lookup(0x100000011).has_value());
}

} // namespace
} // namespace vantor::analysis::report
