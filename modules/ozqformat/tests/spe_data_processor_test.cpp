// The SPE data processor over aux bytes written by the test SPE writer into
// a data file: loading by chunks, record times bounded by the AUX records,
// the running task and its CONTEXTIDR check, the loss, restore and
// collision bookmarks, and decoding that resumes where a flush stopped.

#include "ozqformat/pass_two/spe_data_processor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ozqformat/capture/data_mapping_set.hpp"
#include "pass_one_test_support.hpp"
#include "pass_two_test_support.hpp"
#include "temporary_directory.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/spe_writer.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

using ozqformat::testing::failure_of;
using ::testing::ElementsAre;
using vantor::testing::spe::bytes_t;
using vantor::testing::spe::spe_sample_t;
using vantor::testing::spe::spe_writer_t;

constexpr std::uint64_t kernel_pc = 0xffff800010000400;

std::string collision(std::uint32_t cpu)
{
    return "SPE collision event.\n\nSampling rate may be too high for CPU #" + std::to_string(cpu);
}
std::string missing(std::uint32_t cpu)
{
    return "SPE Aux data missing.\n\nSampling rate may be too high, data buffer too small, or capture output too "
           "slow for CPU #" +
           std::to_string(cpu);
}
std::string restored(std::uint32_t cpu)
{
    return "SPE Aux data restored.\n\nPreviously throttled buffer resumed receiving data from CPU #" +
           std::to_string(cpu);
}

// Every event as one line; records also whole.
class recording_output_t final : public spe_event_output_t {
public:
    void record(std::int64_t t, events::spe_record_event_t&& e) override
    {
        std::ostringstream line;
        line << "record t=" << t << " cpu=" << e.cpu << " tid=" << e.task.tid << " pc=0x" << std::hex << e.pc
             << std::dec;
        if (e.has_delta) {
            line << " delta=" << e.delta;
        }
        lines.push_back(line.str());
        records.push_back(std::move(e));
    }
    void bookmark(std::int64_t t, events::annotation_bookmark_event_t&& e) override
    {
        lines.push_back("bookmark t=" + std::to_string(t) + (e.task ? " idle" : " none") + " " + e.text);
        colours.push_back(e.colour);
    }
    void warning(std::int64_t t, events::warning_event_t<std::optional<task_id_t>>&& e) override
    {
        lines.push_back("warning t=" + std::to_string(t) + (e.task ? " task" : " none") + " " + e.warning.title);
        warnings.push_back(std::move(e.warning));
    }

    std::vector<std::string> lines;
    std::vector<events::spe_record_event_t> records;
    std::vector<std::uint32_t> colours;
    std::vector<warning_t> warnings;
};

// A sample whose SPE timestamp maps to t ns (one tick a nanosecond from
// count 0 at the capture start).
spe_sample_t sample(std::uint64_t t, std::uint64_t pc = 0x1000, std::optional<std::uint32_t> context = std::nullopt)
{
    spe_sample_t s;
    s.pc = pc;
    s.timestamp = t;
    s.context = context;
    s.counters = {{0, 7}};
    s.events = 0x2;
    s.operation_type = std::make_pair(std::uint8_t{1}, std::uint8_t{0});
    return s;
}

bytes_t bytes_of(const std::vector<spe_sample_t>& samples)
{
    spe_writer_t writer;
    for (const spe_sample_t& s : samples) {
        writer.sample(s);
    }
    return writer.bytes();
}

// The aux streams of a few CPUs laid out in data file 0, with the ranges
// and AUX records perf reported of them.
struct spe_fixture_t {
    spe_fixture_t()
    {
        capture::spe_sync_mapping_t mapping;
        mapping.sync_points = {{0, 0}};
        timesync.spe_timestamp_mapper = mapping;
    }

    // Bytes of the CPU's aux stream at aux_offset, as chunks cut at the
    // given lengths (one chunk when none).
    void aux(std::uint32_t cpu, std::uint64_t aux_offset, const bytes_t& bytes, std::vector<std::size_t> cuts = {})
    {
        std::size_t at = 0;
        cuts.push_back(bytes.size());
        for (const std::size_t cut : cuts) {
            const std::size_t n = cut - at;
            chunks[cpu].push_back({0, file.size(), n, aux_offset + at, n});
            file.insert(file.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            at = cut;
        }
    }
    void range(std::uint32_t cpu, std::uint64_t aux_offset, std::uint64_t size)
    {
        ranges[cpu].push_back({aux_offset, size});
    }
    void marker(std::uint32_t cpu, std::int64_t time, std::uint64_t position, std::uint64_t flags = 0)
    {
        markers[cpu].push_back({time, position, flags});
    }
    // One CPU's samples as one range, one chunk, reported by one AUX record
    // at end_time.
    void cpu_data(std::uint32_t cpu, const std::vector<spe_sample_t>& samples, std::int64_t end_time)
    {
        const bytes_t bytes = bytes_of(samples);
        aux(cpu, 0, bytes);
        range(cpu, 0, bytes.size());
        marker(cpu, end_time, bytes.size());
    }

    spe_data_processor_t& make()
    {
        file.push_back(0); // a data file is never empty
        std::ofstream(files.file_path(0), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        processor = std::make_unique<spe_data_processor_t>(capture::detail::aux_data_loader_t(files, chunks), ranges,
                                                           markers, mapper, output);
        return *processor;
    }

    vantor::testing::temporary_directory_t directory;
    capture::data_mapping_set_t files{directory.path()};
    capture::timesync_info_t timesync;
    capture::spe_timestamp_mapper_t mapper{timesync};
    bytes_t file;
    capture::detail::aux_data_loader_t::chunks_by_cpu_t chunks;
    spe_data_processor_t::aux_ranges_t ranges;
    spe_data_processor_t::event_indexes_t markers;
    recording_output_t output;
    std::unique_ptr<spe_data_processor_t> processor;
};

constexpr std::int64_t end_of_time = INT64_MAX;

TEST(spe_data_processor, records_are_timed_within_their_aux_records_and_never_go_back)
{
    spe_fixture_t f;
    // CPU 1: 500, then 300 (before the previous), then 900 beyond the AUX
    // record (at 800) that reports its bytes.
    const bytes_t first = bytes_of({sample(500, 0x1000), sample(300, 0x1004)});
    const bytes_t second = bytes_of({sample(900, 0x1008)});
    bytes_t all = first;
    all.insert(all.end(), second.begin(), second.end());
    f.aux(1, 0, all);
    f.range(1, 0, first.size());
    f.range(1, first.size(), second.size());
    f.marker(1, 600, first.size());
    f.marker(1, 800, all.size());
    f.make().flush(end_of_time);
    EXPECT_THAT(f.output.lines,
                ElementsAre("record t=500 cpu=1 tid=0 pc=0x1000", "record t=500 cpu=1 tid=0 pc=0x1004 delta=0",
                            "record t=800 cpu=1 tid=0 pc=0x1008 delta=300"));
    const events::spe_record_event_t& r = f.output.records.front();
    EXPECT_EQ(r.counters.at(0), 7);
    EXPECT_EQ(r.events, 2u);
    EXPECT_EQ(r.operation_class, 1);
    EXPECT_EQ(r.operation_field_bits, 1 | 4);
    EXPECT_EQ(f.processor->devices().at(1).last_timestamp, end_of_time);
}

TEST(spe_data_processor, a_flush_stops_before_a_later_record_and_the_next_one_emits_it_once)
{
    spe_fixture_t f;
    f.cpu_data(0, {sample(100), sample(200), sample(300)}, 1000);
    spe_data_processor_t& p = f.make();
    p.flush(150);
    EXPECT_THAT(f.output.lines, ElementsAre("record t=100 cpu=0 tid=0 pc=0x1000"));
    p.flush(150);
    EXPECT_EQ(f.output.lines.size(), 1u);
    p.flush(250);
    p.flush(end_of_time);
    EXPECT_THAT(f.output.lines,
                ElementsAre("record t=100 cpu=0 tid=0 pc=0x1000", "record t=200 cpu=0 tid=0 pc=0x1000 delta=100",
                            "record t=300 cpu=0 tid=0 pc=0x1000 delta=100"));
    EXPECT_EQ(p.flushed_until(), end_of_time);
}

TEST(spe_data_processor, the_running_task_owns_records_and_a_switch_restarts_its_deltas)
{
    spe_fixture_t f;
    f.cpu_data(2, {sample(100), sample(200), sample(300), sample(400), sample(500)}, 1000);
    spe_data_processor_t& p = f.make();
    // Arrive out of order: sorted stably before decoding.
    p.append_spe_context(2, 250, task_id_t{7, 8});
    p.append_spe_context(2, 150, task_id_t{5, 5});
    p.append_spe_context(2, 450, std::nullopt);
    p.append_spe_context(9, 100, task_id_t{1, 1}); // no SPE data on CPU 9
    p.flush(350);
    // A context after what CPU 2 decoded is fine; before it is not.
    p.append_spe_context(2, 350, task_id_t{5, 5});
    EXPECT_EQ(failure_of([&] {
                  p.append_spe_context(2, 349, task_id_t{5, 5});
              }),
              "assertion: (it->second.last_timestamp == delta_timestamp_t::before_start) || (timestamp >= "
              "it->second.last_timestamp)");
    p.flush(end_of_time);
    EXPECT_THAT(f.output.lines, ElementsAre("record t=100 cpu=2 tid=0 pc=0x1000", "record t=200 cpu=2 tid=5 pc=0x1000",
                                            "record t=300 cpu=2 tid=8 pc=0x1000", "record t=400 cpu=2 tid=5 pc=0x1000",
                                            "record t=500 cpu=2 tid=0 pc=0x1000"));
    EXPECT_EQ(f.output.records[2].task, (task_id_t{7, 8}));
    EXPECT_EQ(f.output.records[4].task, (task_id_t{std::nullopt, 0}));
}

TEST(spe_data_processor, contextidr_mismatches_warn_once_per_latch)
{
    spe_fixture_t f;
    f.cpu_data(3,
               {sample(100, 0x1000, 1234), sample(200, 0x1004, 1234), sample(300, 0x1008, 1234),
                sample(400, 0x100c, 99), sample(500, 0x1010, 1234), sample(600, kernel_pc, 1234)},
               1000);
    spe_data_processor_t& p = f.make();
    p.append_spe_context(3, 150, task_id_t{1234, 1234});
    p.append_spe_context(3, 150, task_id_t{99, 99});
    p.append_spe_context(3, 450, task_id_t{std::nullopt, 99});
    p.append_spe_context(3, 550, std::nullopt);
    p.flush(end_of_time);
    // 100: no task yet, but 1234 is no kernel address: dropped, warned.
    // 200 and 300 run 99 and carry 1234: dropped without a second warning;
    // 400 matches and clears the latch (its delta counts from the dropped
    // record at 300); 500 warns again; 600 is the kernel's with no task
    // running.
    EXPECT_THAT(f.output.lines,
                ElementsAre("warning t=100 none Invalid SPE data",
                            "bookmark t=100 none Invalid SPE data. The CONTEXTIDR value does not match the current "
                            "active thread. The capture contains incorrect timestamp information or missing data. SPE "
                            "samples may not be accurate.",
                            "record t=400 cpu=3 tid=99 pc=0x100c delta=100", "warning t=500 none Invalid SPE data",
                            "bookmark t=500 none Invalid SPE data. The CONTEXTIDR value does not match the current "
                            "active thread. The capture contains incorrect timestamp information or missing data. SPE "
                            "samples may not be accurate.",
                            "record t=600 cpu=3 tid=0 pc=0xffff800010000400"));
    const warning_t& w = f.output.warnings.front();
    EXPECT_EQ(w.text, "The CONTEXTIDR value does not match the current active thread. The capture contains incorrect "
                      "timestamp information or missing data. SPE samples may not be accurate.");
    EXPECT_EQ(w.category, warning_category_t::corruption);
    EXPECT_EQ(w.severity, warning_severity_t::high);
    EXPECT_THAT(f.output.colours, ::testing::Each(0xFFFF0000u));
}

TEST(spe_data_processor, a_matching_context_is_kept_and_a_record_without_pc_or_time_is_not)
{
    spe_fixture_t f;
    spe_sample_t no_pc = sample(200);
    no_pc.pc.reset();
    no_pc.context = 5; // would mismatch, but without pc it is not checked
    spe_sample_t no_time = sample(0);
    no_time.timestamp.reset();
    f.cpu_data(0, {sample(100, 0x1000, 1234), no_pc, no_time, sample(300, 0x2000, 1234)}, 1000);
    spe_data_processor_t& p = f.make();
    p.append_spe_context(0, 0, task_id_t{1234, 1234});
    p.flush(end_of_time);
    // The record without pc still counts for the thread's delta.
    EXPECT_THAT(f.output.lines, ElementsAre("record t=100 cpu=0 tid=1234 pc=0x1000",
                                            "record t=300 cpu=0 tid=1234 pc=0x2000 delta=100"));
}

// One step of a CPU's stream: a sample at sample_time (none: no bytes),
// then the AUX record that reports it.
struct aux_step_t {
    std::optional<std::uint64_t> sample_time;
    std::int64_t marker_time = 0;
    std::uint64_t flags = 0;
};

struct bookmark_case_t {
    const char* name;
    std::vector<aux_step_t> steps;
    std::vector<std::string> expected;
};

TEST(spe_data_processor, loss_restore_and_collision_bookmarks)
{
    const std::vector<bookmark_case_t> cases = {
        {"two losses without a record between post one missing",
         {{100, 150, 1}, {std::nullopt, 160, 1}, {300, 350, 0}},
         {"record t=100 cpu=4 tid=0 pc=0x1000", "bookmark t=150 idle " + missing(4),
          "record t=300 cpu=4 tid=0 pc=0x1000", "bookmark t=300 idle " + restored(4)}},
        {"a record between two losses restores first",
         {{100, 150, 1}, {200, 250, 2}, {300, 350, 0}},
         {"record t=100 cpu=4 tid=0 pc=0x1000", "bookmark t=150 idle " + missing(4),
          "record t=200 cpu=4 tid=0 pc=0x1000", "bookmark t=200 idle " + restored(4),
          "bookmark t=250 idle " + missing(4), "record t=300 cpu=4 tid=0 pc=0x1000",
          "bookmark t=300 idle " + restored(4)}},
        {"collision and truncation at once, collision first",
         {{100, 150, 8 | 1}, {200, 250, 0}},
         {"record t=100 cpu=4 tid=0 pc=0x1000", "bookmark t=150 idle " + collision(4),
          "bookmark t=150 idle " + missing(4), "record t=200 cpu=4 tid=0 pc=0x1000",
          "bookmark t=200 idle " + restored(4)}},
        // Nothing follows the last loss; no "restored" at the end of
        // time.
        {"a truncated last AUX record posts no restore",
         {{100, 150, 0}, {200, 250, 4}},
         {"record t=100 cpu=4 tid=0 pc=0x1000", "record t=200 cpu=4 tid=0 pc=0x1000",
          "bookmark t=250 idle " + missing(4)}},
    };
    for (const bookmark_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        spe_fixture_t f;
        std::uint64_t position = 0;
        for (const aux_step_t& step : c.steps) {
            if (step.sample_time) {
                const bytes_t bytes = bytes_of({sample(*step.sample_time)});
                f.aux(4, position, bytes);
                f.range(4, position, bytes.size());
                position += bytes.size();
            }
            f.marker(4, step.marker_time, position, step.flags);
        }
        spe_data_processor_t& p = f.make();
        p.flush(end_of_time);
        std::vector<std::string> lines;
        for (const std::string& line : f.output.lines) {
            // Deltas are not what this test is about.
            lines.push_back(line.substr(0, line.find(" delta=")));
        }
        EXPECT_EQ(lines, c.expected);
        EXPECT_THAT(f.output.colours, ::testing::Each(0xFFFF0000u));
        EXPECT_FALSE(p.devices().at(4).aux_loss);
    }
}

TEST(spe_data_processor, a_loss_reported_before_any_record_restores_at_the_next_flush_after_one)
{
    spe_fixture_t f;
    const bytes_t bytes = bytes_of({sample(500)});
    f.aux(5, 0, bytes);
    f.range(5, 0, bytes.size());
    f.marker(5, 100, 0, 1); // reported nothing, lost data
    f.marker(5, 600, bytes.size());
    spe_data_processor_t& p = f.make();
    p.flush(200);
    EXPECT_THAT(f.output.lines, ElementsAre("bookmark t=100 idle " + missing(5)));
    EXPECT_TRUE(p.devices().at(5).aux_loss);
    p.flush(700);
    EXPECT_THAT(f.output.lines, ElementsAre("bookmark t=100 idle " + missing(5), "record t=500 cpu=5 tid=0 pc=0x1000",
                                            "bookmark t=500 idle " + restored(5)));
    EXPECT_FALSE(p.devices().at(5).aux_loss);
}

TEST(spe_data_processor, ranges_cross_chunks_and_lose_only_what_missing_bytes_cut)
{
    spe_fixture_t f;
    // CPU 6: one range over three chunks cut inside packets.
    const bytes_t whole = bytes_of({sample(100, 0x1000), sample(200, 0x2000), sample(300, 0x3000)});
    f.aux(6, 0, whole, {5, 23});
    f.range(6, 0, whole.size());
    f.marker(6, 1000, whole.size());
    // CPU 7: the capture lacks the last 4 bytes of the second of three
    // ranges, which cuts its second record; the third starts clean.
    const bytes_t one = bytes_of({sample(100, 0x1000)});
    const bytes_t two = bytes_of({sample(200, 0x2000), sample(250, 0x2500)});
    const bytes_t three = bytes_of({sample(300, 0x3000)});
    f.aux(7, 0, one);
    f.aux(7, one.size(), bytes_t(two.begin(), two.end() - 4));
    f.aux(7, one.size() + two.size(), three);
    f.range(7, 0, one.size());
    f.range(7, one.size(), two.size());
    f.range(7, one.size() + two.size(), three.size());
    f.marker(7, 1000, one.size() + two.size() + three.size());
    // CPU 8 has ranges but no chunks.
    f.range(8, 0, 100);
    f.make().flush(end_of_time);
    std::vector<std::string> lines;
    for (const std::string& line : f.output.lines) {
        lines.push_back(line.substr(0, line.find(" delta=")));
    }
    EXPECT_THAT(lines, ElementsAre("record t=100 cpu=6 tid=0 pc=0x1000", "record t=200 cpu=6 tid=0 pc=0x2000",
                                   "record t=300 cpu=6 tid=0 pc=0x3000", "record t=100 cpu=7 tid=0 pc=0x1000",
                                   "record t=200 cpu=7 tid=0 pc=0x2000", "record t=300 cpu=7 tid=0 pc=0x3000"));
}

TEST(spe_data_processor, a_record_straddling_two_ranges_is_lost_alone)
{
    spe_fixture_t f;
    const bytes_t bytes = bytes_of({sample(100, 0x1000), sample(200, 0x2000), sample(300, 0x3000)});
    const std::size_t one = bytes_of({sample(100, 0x1000)}).size();
    f.aux(0, 0, bytes);
    // The second record is cut between the first and the second range.
    f.range(0, 0, one + 3);
    f.range(0, one + 3, bytes.size() - one - 3);
    f.marker(0, 1000, bytes.size());
    f.make().flush(end_of_time);
    std::vector<std::string> lines;
    for (const std::string& line : f.output.lines) {
        lines.push_back(line.substr(0, line.find(" delta=")));
    }
    EXPECT_THAT(lines, ElementsAre("record t=100 cpu=0 tid=0 pc=0x1000", "record t=300 cpu=0 tid=0 pc=0x3000"));
}

TEST(spe_data_processor, the_loader_hands_out_views_in_increasing_order)
{
    spe_fixture_t f;
    f.aux(1, 100, bytes_t{1, 2, 3, 4}, {2});
    f.aux(1, 110, bytes_t{5, 6});
    f.make();
    capture::detail::aux_data_loader_t loader(f.files, f.chunks);
    const auto texts = [](const std::vector<byte_span_t>& spans) {
        std::vector<std::vector<int>> out;
        for (const byte_span_t span : spans) {
            out.emplace_back(span.begin(), span.end());
        }
        return out;
    };
    EXPECT_THAT(texts(loader.load(1, 101, 2)), ElementsAre(ElementsAre(2), ElementsAre(3)));
    // Up to the gap at 104.
    EXPECT_THAT(texts(loader.load(1, 103, 20)), ElementsAre(ElementsAre(4)));
    EXPECT_EQ(failure_of([&] { loader.load(1, 103, 1); }), "assertion: last_offset <= offset");
    EXPECT_THAT(texts(loader.load(1, 111, 5)), ElementsAre(ElementsAre(6)));
    EXPECT_TRUE(loader.load(2, 0, 5).empty());
}

// The replay flushes after every entry, and a capture may have as many CPUs
// with aux data as entries: a flush visits the CPUs it has work for, not
// every CPU. Each CPU here reports a loss early, then one record much later,
// each flushed in turn; the visits grow with the CPUs, and so does nothing
// else.
TEST(spe_data_processor, a_flush_visits_only_the_cpus_with_work_due)
{
    const auto run = [](std::uint32_t cpus) {
        spe_fixture_t f;
        std::vector<std::int64_t> times;
        for (std::uint32_t cpu = 0; cpu < cpus; ++cpu) {
            const std::int64_t loss = 10 + cpu;
            const auto sample_time = static_cast<std::uint64_t>(100000 + 100 * cpu);
            const bytes_t bytes = bytes_of({sample(sample_time)});
            f.aux(cpu, 0, bytes);
            f.range(cpu, 0, bytes.size());
            f.marker(cpu, loss, 0, 1);
            f.marker(cpu, static_cast<std::int64_t>(sample_time), bytes.size());
            times.push_back(loss);
            times.push_back(static_cast<std::int64_t>(sample_time));
        }
        std::sort(times.begin(), times.end());
        spe_data_processor_t& p = f.make();
        for (const std::int64_t time : times) {
            p.flush(time);
        }
        p.flush(end_of_time);
        std::vector<std::string> expected;
        for (std::uint32_t cpu = 0; cpu < cpus; ++cpu) {
            expected.push_back("bookmark t=" + std::to_string(10 + cpu) + " idle " + missing(cpu));
        }
        for (std::uint32_t cpu = 0; cpu < cpus; ++cpu) {
            const std::string t = std::to_string(100000 + 100 * cpu);
            expected.push_back("record t=" + t + " cpu=" + std::to_string(cpu) + " tid=0 pc=0x1000");
            expected.push_back("bookmark t=" + t + " idle " + restored(cpu));
        }
        EXPECT_EQ(f.output.lines, expected);
        return p.device_visits();
    };
    const std::uint64_t few = run(50);
    const std::uint64_t many = run(200);
    // Every CPU at the first flush, at its loss, at its record and at its
    // restore: four visits, where every flush visiting every CPU made
    // 200 x 400.
    EXPECT_LE(few, 4u * 50u);
    EXPECT_LE(many, 4u * 200u);
}

// Damaged aux data through the whole processor: random bytes and mutated
// samples, cut into chunks with gaps and into ranges at random, with AUX
// records of random flags and contexts at random times. A run ends with its
// records and bookmarks, or a codec error 23 or 31, or the repeated-counter
// invariant; nothing is sized by the data.
TEST(spe_data_processor, damaged_aux_data_ends_in_records_or_a_codec_error)
{
    std::mt19937 random(24);
    const vantor::testing::allocation_guard_t guard;
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        bytes_t bytes;
        if (trial % 2 == 0) {
            bytes.resize(1 + random() % 600);
            for (std::uint8_t& b : bytes) {
                b = static_cast<std::uint8_t>(random());
            }
        } else {
            bytes = bytes_of(vantor::testing::spe::random_spe_samples(static_cast<std::uint32_t>(trial), 20));
            for (int n = 0; n < 3; ++n) {
                bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
            }
        }
        spe_fixture_t f;
        // Chunks of random lengths, some left out.
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + random() % 97);
            if (random() % 5 != 0) {
                f.aux(0, at,
                      bytes_t(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
            }
            at += n;
        }
        std::int64_t time = 0;
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + random() % 200);
            f.range(0, at, n);
            at += n;
            time += static_cast<std::int64_t>(random() % 1000);
            f.marker(0, time, at, random() % 16);
        }
        spe_data_processor_t& p = f.make();
        std::string failure;
        for (std::int64_t until = 0; failure.empty() && until <= time + 1000; until += 250) {
            p.append_spe_context(0, until, task_id_t{1, static_cast<std::uint32_t>(random() % 3)});
            failure = failure_of([&] { p.flush(until); });
        }
        if (failure.empty()) {
            failure = failure_of([&] { p.flush(end_of_time); });
        }
        EXPECT_TRUE(failure.empty() || failure.starts_with("codec 23: ") || failure.starts_with("codec 31: ") ||
                    failure == "assertion: inserted")
            << failure;
    }
    if (vantor::testing::allocation_guard_t::available()) {
        EXPECT_LT(guard.largest_allocation(), std::size_t{1} << 20);
    }
}

// Through the VM's queue and writer too, a loss that nothing followed
// leaves the database's last timestamp at the last real event.
TEST(spe_data_processor, the_final_flush_keeps_the_last_timestamp_at_real_data)
{
    spe_fixture_t f;
    f.cpu_data(0, {sample(100)}, 200);
    f.marker(0, 300, f.file.size(), 1);
    f.file.push_back(0);
    std::ofstream(f.files.file_path(0), std::ios::binary)
        .write(reinterpret_cast<const char*>(f.file.data()), static_cast<std::streamsize>(f.file.size()));

    test::pass_two_state_fixture_t state(::vantor::db::dbgen_feature_flags_t(true, true, true, true, true));
    auto processor = make_vm_spe_data_processor(
        *state.state,
        spe_data_inputs_t{capture::detail::aux_data_loader_t(f.files, f.chunks), f.ranges, f.markers, f.mapper});
    processor->flush(end_of_time);
    state.state->queue().drain();
    EXPECT_EQ(state.state->writer().last_timestamp(), 300);
    EXPECT_THAT(state.log.lines, ::testing::Contains(::testing::HasSubstr("spe.record t=100")));
}

} // namespace
} // namespace vantor::ozqformat::pass_two
