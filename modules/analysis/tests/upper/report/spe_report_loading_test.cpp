// Loading the SPE report: how each sample is counted into the raw counters
// of its cluster (a table over the classification's edges, and an
// independent Python model over random records), rows, grouping and
// annotations, and how damaged input ends a load.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "assertion_text.hpp"
#include "spe_report_fixture.hpp"
#include "temporary_directory.hpp"
#include "testing/shell_text.hpp"

#ifndef VANTOR_ANALYSIS_UPPER_TEST_DIR
#error "the upper tests' source directory is needed for the Python model"
#endif

namespace vantor::analysis::report {
namespace {

using codec::spe_sample_payload_t;
using profile::global_symbol_uid_t;
using testing::main_thread;
using testing::spe_all_cpus;
using testing::spe_capture_sample_t;
using testing::spe_capture_t;
using testing::spe_per_cluster;
using testing::worker_thread;

// Valid bits for present_fields, OR-ed together per case. A field whose bit is missing is not
// read: the last case of the table below holds class 3 without the operation bit and still counts
// as a plain sample.
constexpr std::uint8_t events = codec::spe_present_events;
constexpr std::uint8_t source = codec::spe_present_data_source;
constexpr std::uint8_t operation = codec::spe_present_operation_type;

// Shifts a 64-bit one because the event mask has 64 bits; a plain int would overflow from bit 31
// on. b must stay below 64.
constexpr std::uint64_t bit(unsigned b)
{
    return std::uint64_t{1} << b;
}

spe_sample_payload_t payload(std::vector<std::pair<std::uint8_t, std::uint16_t>> counters, std::uint64_t event_bits,
                             std::uint16_t data_source, std::uint8_t klass, std::uint8_t subclass, std::uint8_t present)
{
    // Fields are stored as given even where present leaves out their bit, so a case can carry a
    // value that the load has to ignore.
    spe_sample_payload_t p;
    for (const auto& [index, value] : counters) {
        p.counters.emplace(index, value);
    }
    p.events = event_bits;
    p.data_source = data_source;
    p.operation_type = {klass, subclass};
    p.present_fields = present;
    return p;
}

std::map<std::size_t, std::int64_t> nonzero(std::span<const counter_value_t> values)
{
    // Zeros are dropped so that a case lists just the raws it touches. Comparing the maps still
    // pins the rest: a raw that became nonzero by mistake shows up as an extra key.
    std::map<std::size_t, std::int64_t> out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].value != 0) {
            out[i] = values[i].value;
        }
    }
    return out;
}

struct increment_case_t {
    const char* name;
    spe_sample_payload_t payload;
    // Empty means the record has no interval, which is not the same as a negative one: with -1,
    // raw 2 still goes up by one while raw 1 stays zero.
    std::optional<std::int64_t> time;
    // Expected value by raw index; an index left out is expected to be zero.
    std::map<std::size_t, std::int64_t> raws;
};

// The cases share one capture, and a thread filter picks a single case for each load. With one
// sample behind it, the one row must equal the totals.
TEST(spe_report_loading, each_sample_is_counted_by_its_class_latency_and_source)
{
    // 2^32 + 5 is 4294967301; a sum cut to 32 bits would leave 5 in raw 1.
    const std::int64_t big_interval = (std::int64_t{1} << 32) + 5;
    const increment_case_t cases[] = {
        {"no counter packets: usable latency of zero",
         payload({}, 0, 0, 0, 0, 0),
         {},
         {{0, 1}, {3, 1}, {10, 1}, {24, 1}}},
        {"a saturated latency counts the first counter of a triple only",
         payload({{0, 4095}, {1, 10}, {2, 5}}, 0, 0, 1, 0x00, source | operation),
         {},
         {{0, 1}, {64, 1}, {82, 1}, {106, 1}, {62, 1}}},
        {"I + X above T: usable, E floored at zero",
         payload({{0, 100}, {1, 30}, {2, 80}}, 0, 0, 0, 0, 0),
         {},
         {{0, 1}, {3, 1}, {5, 100}, {6, 30}, {7, 80}, {15, 1}, {24, 1}}},
        {"an issue latency of 4094 lands in bin 12",
         payload({{0, 4094}, {1, 4094}}, 0, 0, 0, 0, 0),
         {},
         {{0, 1}, {3, 1}, {5, 4094}, {6, 4094}, {22, 1}, {24, 1}}},
        {"an interval past 32 bits is added whole",
         payload({}, 0, 0, 0, 0, 0),
         big_interval,
         {{0, 1}, {1, big_interval}, {2, 1}, {3, 1}, {10, 1}, {24, 1}}},
        {"a negative interval adds no time",
         payload({}, 0, 0, 0, 0, 0),
         -1,
         {{0, 1}, {2, 1}, {3, 1}, {10, 1}, {24, 1}}},
        {"a store without events: its alignment and its count",
         payload({{0, 20}, {1, 5}, {2, 3}}, 0, 0, 1, 0x01, operation),
         {},
         {{0, 1},
          {3, 1},
          {5, 20},
          {6, 5},
          {7, 3},
          {8, 12},
          {13, 1},
          {28, 1},
          {64, 1},
          {126, 1},
          {127, 1},
          {128, 12},
          {63, 1}}},
        {"the data source wins over the events",
         payload({}, bit(1) | bit(2), 11, 1, 0x04, events | source | operation),
         {},
         {{0, 1}, {3, 1}, {10, 1}, {24, 1}, {38, 1}, {65, 1}, {94, 1}, {95, 1}, {106, 1}, {107, 1}, {62, 1}}},
        {"a late prefetch wins over the data source",
         payload({{0, 50}, {1, 10}, {2, 10}}, bit(12) | bit(1), 0, 1, 0x00, events | source | operation),
         {},
         {{0, 1},
          {3, 1},
          {5, 50},
          {6, 10},
          {7, 10},
          {8, 30},
          {14, 1},
          {29, 1},
          {38, 1},
          {64, 1},
          {79, 1},
          {80, 1},
          {81, 30},
          {106, 1},
          {107, 1},
          {108, 30},
          {62, 1}}},
        {"a memcpy load: source and alignment, not a load",
         payload({}, 0, 0, 1, 0x20, operation),
         {},
         {{0, 1}, {3, 1}, {10, 1}, {24, 1}, {78, 1}, {106, 1}, {107, 1}}},
        {"a memcpy store from L2: not a store",
         payload({}, bit(19), 0, 1, 0x21, events | operation),
         {},
         {{0, 1}, {3, 1}, {10, 1}, {24, 1}, {40, 1}, {78, 1}, {117, 1}, {118, 1}, {126, 1}, {127, 1}}},
        {"a poorly aligned load from DRAM after a TLB walk",
         payload({{0, 10}, {2, 4}}, bit(1) | bit(4) | bit(5) | bit(11), 0, 1, 0x00, events | operation),
         {},
         {{0, 1},
          {3, 1},
          {5, 10},
          {7, 4},
          {8, 6},
          {10, 1},
          {27, 1},
          {38, 1},
          {64, 1},
          {103, 1},
          {104, 1},
          {105, 6},
          {109, 1},
          {110, 1},
          {111, 6},
          {62, 1},
          {136, 1},
          {137, 1},
          {138, 4}}},
        {"a mispredicted conditional call",
         payload({}, bit(1) | bit(7), 0, 2, 0x09, events | operation),
         {},
         {{0, 1}, {3, 1}, {10, 1}, {24, 1}, {38, 1}, {41, 1}, {42, 1}, {45, 1}, {47, 1}, {50, 1}}},
        {"a partially predicated streaming SVE operation",
         payload({}, bit(17) | bit(24), 0, 0, 0x0E, events | operation),
         {},
         {{0, 1}, {3, 1}, {10, 1}, {24, 1}, {40, 1}, {54, 1}, {55, 1}, {56, 1}, {132, 1}, {133, 1}}},
        {"an SME operation keeps its execution latency apart",
         payload({{0, 9}, {1, 1}, {2, 1}}, bit(1) | bit(25), 0, 0, 0x88, events | operation),
         {},
         {{0, 1}, {3, 1}, {4, 1}, {5, 9}, {6, 1}, {7, 1}, {9, 7}, {11, 1}, {27, 1}, {38, 1}, {57, 1}}},
        {"an operation class without its valid bit is not read",
         payload({}, 0, 0, 3, 0x00, 0),
         {},
         {{0, 1}, {3, 1}, {10, 1}, {24, 1}}},
    };
    // Sources and alignments are expected as triples of raws: a count, the count with a usable
    // latency, and a latency sum. The late prefetch has E = 50 - 10 - 10 = 30 and puts 1, 1 and 30
    // in raws 79 to 81. A zero sum is missing from the expected map, and a saturated T of 4095
    // leaves out the second raw too. The SME case puts its E of 9 - 1 - 1 = 7 in raw 9 and leaves
    // raw 8 at zero.
    std::vector<spe_capture_sample_t> samples;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        spe_capture_sample_t sample;
        sample.timestamp = static_cast<std::int64_t>(i + 1);
        // One thread per case: each case is one row of its own load.
        sample.thread = unique_thread_id_t{100 + i};
        sample.payload = cases[i].payload;
        sample.time_since_last_sample = cases[i].time;
        samples.push_back(sample);
    }
    spe_capture_t spe;
    spe.write(samples);
    const auto report = spe.generate();
    ASSERT_NE(report, nullptr);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        time_and_thread_filter_t filter;
        // Has to be the id the sample was written with, or the load would pick up another case or
        // none.
        filter.threads = {unique_thread_id_t{100 + i}};
        testing::quiet_steps_t progress;
        cancellation_predicate_t cancellation;
        const auto data = report->get_report_group(spe_all_cpus)
                              ->load_sample_data(spe.capture.executor, progress, cancellation, filter, {}, {});
        ASSERT_TRUE(data.has_value());
        // The all-CPU group has a single block of raws; a per-cluster load has one block for each
        // cluster.
        ASSERT_EQ(data->columns.totals.size(), num_raw_spe_columns);
        EXPECT_EQ(nonzero(data->columns.totals), cases[i].raws);
        ASSERT_EQ(data->columns.rows.size(), 1u);
        EXPECT_EQ(nonzero(data->columns.rows.begin()->second), cases[i].raws) << "the row holds what the totals do";
    }
}

// A random valid record: counters 0-2 (sometimes saturated, sometimes
// absent) and an ignored one, any events and data source, any class with
// any subclass, any valid bits, any interval.
spe_capture_sample_t random_sample(std::mt19937_64& random, std::int64_t timestamp, unique_thread_id_t thread)
{
    // Values come from the engine by plain modulo, not from the standard distributions, whose
    // results may differ between libraries. The order of the draws matters: one more call changes
    // what follows it.
    spe_capture_sample_t sample;
    sample.timestamp = timestamp;
    sample.thread = thread;
    // CPUs 0 to 7, so that both clusters get samples; the model test below puts CPUs under 4 in
    // the first cluster.
    sample.cpu = static_cast<std::uint32_t>(random() % 8);
    // Steps of four bytes from 0x1000 to 0x11fc.
    sample.pc = 0x1000 + (random() % 0x80) * 4;
    auto& p = sample.payload;
    for (std::uint8_t index : {0, 1, 2, 7}) {
        if (random() % 4 != 0) {
            // Roll 0 gives 4095 to 4097, at and just past saturation. Rolls 1 to 7 stay below 64
            // to fill the low histogram bins, and rolls 8 to 15 spread over the range below 4096.
            const std::uint64_t roll = random() % 16;
            p.counters.emplace(index, roll == 0 ? static_cast<std::uint16_t>(4095 + random() % 3)
                                                : static_cast<std::uint16_t>(random() % (roll < 8 ? 64 : 4096)));
        }
    }
    // ANDing two draws leaves a bit set one time in four, which makes the event masks sparser than
    // a single draw would. Which call runs first does not change the result.
    p.events = random() & random();
    const std::uint16_t sources[] = {0, 8, 9, 10, 11, 12, 13, 14, 3, 200};
    p.data_source = sources[random() % std::size(sources)];
    p.present_fields = static_cast<std::uint8_t>(random() % 8);
    // The class stops at 2, since class 3 with its valid bit makes a load fail. The cast keeps the
    // low byte, so the subclass covers 0 to 255. Braces evaluate from left to right, which fixes
    // the order of the two draws.
    p.operation_type = {static_cast<std::uint8_t>(random() % 3), static_cast<std::uint8_t>(random())};
    switch (random() % 4) {
    case 0:
        sample.time_since_last_sample = static_cast<std::int64_t>(random() % (std::uint64_t{1} << 40));
        break;
    case 1:
        // Runs from -999 to 0, so an interval of zero occurs as well.
        sample.time_since_last_sample = -static_cast<std::int64_t>(random() % 1000);
        break;
    default:
        break;
    }
    return sample;
}

void put_record_json(std::ostream& out, const spe_capture_sample_t& sample, std::size_t cluster)
{
    // The fields are written as they are, next to the valid bits, so the model must work out for
    // itself which of them to ignore.
    const auto& p = sample.payload;
    out << "{\"cluster\":" << cluster << ",\"counters\":{";
    const char* comma = "";
    for (const auto& [index, value] : p.counters) {
        // Without int{} the std::uint8_t index would be streamed as a character and spoil the
        // JSON.
        out << comma << '"' << int{index} << "\":" << value;
        comma = ",";
    }
    out << "},\"events\":" << p.events << ",\"data_source\":" << p.data_source
        << ",\"klass\":" << int{p.operation_type.klass} << ",\"subclass\":" << int{p.operation_type.subclass}
        << ",\"valid\":" << int{p.present_fields} << ",\"time\":";
    // null keeps a record without an interval apart from one whose interval is zero.
    if (sample.time_since_last_sample) {
        out << *sample.time_since_last_sample;
    } else {
        out << "null";
    }
    out << '}';
}

// For each group, the records and the totals loaded from them go into one JSON file, and the exit
// status of the Python script is the verdict.
TEST(spe_report_loading, totals_match_an_independent_model_of_the_increments)
{
    // The standard fixes the sequence this engine yields for a seed, so a failing record can be
    // reproduced.
    std::mt19937_64 random(36);
    std::vector<spe_capture_sample_t> samples;
    for (std::int64_t i = 0; i < 5000; ++i) {
        samples.push_back(random_sample(random, i + 1, i % 2 == 0 ? main_thread : worker_thread));
    }
    spe_capture_t spe;
    spe.write(samples, true);
    const auto report = spe.generate();
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->get_available_report_groups(), (std::set{spe_all_cpus, spe_per_cluster}));

    const vantor::testing::temporary_directory_t directory;
    for (const auto group : {spe_all_cpus, spe_per_cluster}) {
        SCOPED_TRACE(static_cast<int>(group));
        const auto data = testing::load_spe_group(*report, spe, group);
        ASSERT_TRUE(data.has_value());
        // Also the number of raw blocks in the totals: one for all CPUs, two per cluster.
        const std::size_t clusters = group == spe_all_cpus ? 1 : 2;
        const auto file = directory.path() / ("group" + std::to_string(static_cast<int>(group)) + ".json");
        {
            // The stream lives in its own block so that it is flushed and closed before the script
            // opens the file; otherwise the script could read a truncated one.
            std::ofstream out(file);
            out << "{\"clusters\":" << clusters << ",\"records\":[";
            for (std::size_t i = 0; i < samples.size(); ++i) {
                out << (i == 0 ? "" : ",");
                // With two clusters, CPUs 0 to 3 give index 0 and CPUs 4 to 7 index 1; with one
                // cluster the index is 0 throughout.
                put_record_json(out, samples[i], clusters == 1 || samples[i].cpu < 4 ? 0 : 1);
            }
            out << "],\"totals\":[";
            // Written block by block: raw r of cluster c stands at position c *
            // num_raw_spe_columns + r.
            for (std::size_t i = 0; i < data->columns.totals.size(); ++i) {
                out << (i == 0 ? "" : ",") << data->columns.totals[i].value;
            }
            out << "]}";
        }
        // std::system passes this line to a shell, so both paths are quoted in case they contain
        // spaces.
        const std::string command =
            "/usr/bin/python3 " +
            vantor::testing::shell_quoted(std::filesystem::path(VANTOR_ANALYSIS_UPPER_TEST_DIR) / "report" /
                                          "spe_increment_model.py") +
            " " + vantor::testing::shell_quoted(file);
        // A script that cannot start or ends with a Python exception also gives a nonzero status,
        // so it fails here too.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;

        // The totals are the sum of the rows.
        std::vector<counter_value_t> sum(clusters * num_raw_spe_columns);
        for (const auto& [uid, row] : data->columns.rows) {
            for (std::size_t i = 0; i < sum.size(); ++i) {
                sum[i] += row[i];
            }
        }
        // Comparing whole vectors also checks that the totals have exactly one block per cluster.
        EXPECT_EQ(sum, data->columns.totals);
    }
}

TEST(spe_report_loading, rows_follow_symbols_and_clusters_follow_cpus)
{
    // f in libapp.so at 0x1000, h in libother.so at 0x1000; one pc in no image.
    std::vector<spe_capture_sample_t> samples(4);
    // The fields are timestamp, thread, CPU, pc and image index, with -1 for no image. CPUs 1 and
    // 2 are little, 5 and 6 big, so f gets one sample in each cluster, h one in big, and the
    // unresolved pc one in little.
    samples[0] = {1, main_thread, 1, 0x1010, 0};
    samples[1] = {2, main_thread, 5, 0x1020, 0};
    samples[2] = {3, worker_thread, 6, 0x1040, 1};
    samples[3] = {4, worker_thread, 2, 0x9999, -1};
    spe_capture_t spe;
    spe.write(samples, true);
    const auto report = spe.generate();
    ASSERT_NE(report, nullptr);
    const auto& symbols = report->get_symbol_source().symbol_definitions();
    // Turns uids into names, so that the expected rows do not depend on how uids are handed out.
    // The unknown uid is answered before the lookup in the symbol table.
    const auto name_of = [&](global_symbol_uid_t uid) {
        return uid == global_symbol_uid_t::unknown ? std::string("<none>") : symbols.at(uid).symbol_name;
    };

    const auto data = testing::load_spe_group(*report, spe, spe_per_cluster, {true, false, true});
    ASSERT_TRUE(data.has_value());
    const auto& labels = spe.capture.factory.labels;
    // The numbers are the thread ids, 42 for main_thread and 43 for worker_thread, so each
    // thread's backtraces are accumulated under a label of its own.
    for (const char* label : {"Accumulating backtrace for 42", "Accumulating backtrace for 43"}) {
        EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label;
    }
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> rows; // samples in little, in big
    for (const auto& [uid, row] : data->columns.rows) {
        ASSERT_EQ(row.size(), 2 * num_raw_spe_columns);
        // Raw 0 counts samples; the big cluster's raw 0 lies one block further on.
        rows[name_of(uid)] = {row[0].value, row[num_raw_spe_columns].value};
    }
    EXPECT_EQ(rows, (std::map<std::string, std::pair<std::int64_t, std::int64_t>>{
                        {"f", {1, 1}}, {"h", {0, 1}}, {"<none>", {1, 0}}}));
    // Grouped by CPU and thread: one call-path root per (cpu, thread).
    ASSERT_TRUE(data->call_stacks.has_value());
    std::set<std::pair<std::uint32_t, std::uint64_t>> keys;
    for (const auto& [key, root] : data->call_stacks->roots) {
        keys.emplace(key.sample_key.value(), key.thread.value());
        EXPECT_FALSE(key.process.has_value());
        // A root carries both cluster blocks even though its CPU belongs to just one cluster.
        EXPECT_EQ(root->total_values.size(), 2 * num_raw_spe_columns);
    }
    EXPECT_EQ(keys, (std::set<std::pair<std::uint32_t, std::uint64_t>>{{1, 42}, {5, 42}, {6, 43}, {2, 43}}));

    // The cells read the clusters' blocks: "Samples" sums them.
    const auto& group = *report->get_report_group(spe_per_cluster);
    EXPECT_EQ(group.get_column_info(0).name, "Samples");
    // Raw 0 is 2 in the little block (CPUs 1 and 2) and 2 in the big block (CPUs 5 and 6), which
    // makes 4.
    EXPECT_EQ(group.get_cell_value(0, data->columns.totals, data->columns.totals).integer(), 4);
    // One shared "Samples" column comes first, then 158 columns for each cluster: 317 in all.
    EXPECT_EQ(group.get_num_columns(), 1 + 2 * 158u);
    EXPECT_EQ(report->get_report_group(spe_all_cpus)->get_num_columns(), 158u);

    // What a source-line table can show: all but "Samples/Sec" and the two
    // histograms of each cluster.
    const auto code_view_columns = [](const samples_report_group_t& g) {
        std::size_t n = 0;
        for (std::size_t c = 0; c < g.get_num_columns(); ++c) {
            const column_info_t& info = g.get_column_info(c);
            n += info.compatible_with_code_views && info.type != column_type_t::histogram &&
                         info.type != column_type_t::unused_4
                     ? 1
                     : 0;
        }
        return n;
    };
    // 158 columns less the three named above leave 155; per cluster it is 1 + 2 * 155 = 311.
    EXPECT_EQ(code_view_columns(*report->get_report_group(spe_all_cpus)), 155u);
    EXPECT_EQ(code_view_columns(group), 311u);
}

TEST(spe_report_loading, annotations_collect_only_resolved_samples_when_asked)
{
    std::vector<spe_capture_sample_t> samples(3);
    samples[0] = {1, main_thread, 0, 0x1010, 0};
    samples[1] = {2, main_thread, 0, 0x1010, 0};
    samples[2] = {3, main_thread, 0, 0x9999, -1};
    spe_capture_t spe;
    spe.write(samples);
    const auto report = spe.generate();
    ASSERT_NE(report, nullptr);
    // Without annotate_code no image is collected, although two of the three samples resolve.
    EXPECT_TRUE(testing::load_spe_group(*report, spe, spe_all_cpus)->annotations.images.empty());

    load_options_t options;
    options.annotate_code = true;
    const auto data = testing::load_spe_group(*report, spe, spe_all_cpus, {}, options);
    ASSERT_TRUE(data.has_value());
    ASSERT_EQ(data->annotations.images.size(), 1u);
    const auto& image = data->annotations.images.begin()->second;
    // The two resolved samples share pc 0x1010 and so one slot; the sample at 0x9999 adds neither
    // an image nor a slot.
    ASSERT_EQ(image.slot_values.size(), 1u) << "one instruction slot of f";
    const auto& values = image.slot_values.begin()->second;
    EXPECT_EQ(values[0].value, 2) << "raw 0 of both samples at 0x1010";
    EXPECT_EQ(values[3].value, 2);
}

// Each case loads the intact thread together with one damaged thread, expects the assertion text,
// and then loads the intact thread alone with the same cancellation flag.
TEST(spe_report_loading, damaged_samples_fail_the_load_without_touching_the_callers_flag)
{
    std::vector<spe_capture_sample_t> samples(3);
    samples[0] = {1, main_thread, 1, 0x1010, 0};
    samples[1] = {2, worker_thread, 9, 0x1010, 0};
    // The class is valid here, which leaves the CPU as the sample's one fault.
    samples[1].payload = payload({}, 0, 0, 1, 0x00, operation);
    samples[2] = {3, unique_thread_id_t{44}, 1, 0x1010, 0};
    // The operation bit is what makes class 3 fatal; without it the class is not read and the load
    // would succeed.
    samples[2].payload = payload({}, 0, 0, 3, 0x00, operation);
    spe_capture_t spe;
    spe.write(samples, true);
    const auto report = spe.generate();
    ASSERT_NE(report, nullptr);

    struct case_t {
        profile::profiling_report_group_t group;
        unique_thread_id_t thread;
        const char* text;
    };
    const case_t cases[] = {
        {spe_all_cpus, unique_thread_id_t{44}, "Unexpected operation_type.klass"},
        {spe_per_cluster, worker_thread, "found"}, // CPU 9 is in no cluster
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        time_and_thread_filter_t filter;
        // Leaves out the other damaged thread, so that the assertion text can come from one fault
        // alone.
        filter.threads = {main_thread, c.thread};
        testing::quiet_steps_t progress;
        cancellation_predicate_t cancellation;
        auto& group = *report->get_report_group(c.group);
        EXPECT_EQ(vantor::testing::assertion_text_of(
                      [&] { group.load_sample_data(spe.capture.executor, progress, cancellation, filter, {}, {}); }),
                  c.text);
        // A flag left set would make the next load return no data, as the cancelled load in the
        // last test does.
        EXPECT_FALSE(cancellation.is_cancelled());
        // The same flag serves the next load.
        filter.threads = {main_thread};
        const auto data = group.load_sample_data(spe.capture.executor, progress, cancellation, filter, {}, {});
        ASSERT_TRUE(data.has_value());
        // The intact sample ran on CPU 1, which is in the first block for both groups, so index 0
        // serves both cases.
        EXPECT_EQ(data->columns.totals[0].value, 1);
    }
}

TEST(spe_report_loading, a_cancelled_load_submits_nothing_and_gives_no_data)
{
    std::vector<spe_capture_sample_t> samples(1);
    spe_capture_t spe;
    spe.write(samples);
    const auto report = spe.generate();
    ASSERT_NE(report, nullptr);
    time_and_thread_filter_t filter;
    filter.threads = {main_thread};
    testing::quiet_steps_t progress;
    cancellation_predicate_t cancellation;
    cancellation.cancel();
    // Taken after generate(), so that labels created while building the report do not count
    // against the load.
    const std::size_t labels_before = spe.capture.factory.labels.size();
    EXPECT_FALSE(report->get_report_group(spe_all_cpus)
                     ->load_sample_data(spe.capture.executor, progress, cancellation, filter, {}, {})
                     .has_value());
    EXPECT_EQ(spe.capture.factory.labels.size(), labels_before) << "no task was started";
}

} // namespace
} // namespace vantor::analysis::report
