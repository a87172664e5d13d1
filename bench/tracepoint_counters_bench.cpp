// Kernel tracepoints and counter values in pass two:
// - tracepoint samples (sched_switch payloads of the committed recording,
//   cpu_idle payloads) decoded from a perf_data block into the VM's queue,
//   records/s;
// - counter values of each key kind through the queue into the database's
//   counter streams, events/s;
// - group-read samples (a leader and three members) through the counter
//   step into the queue, samples/s;
// - the race: one real `perf record -N -e sched:sched_switch -a` recording
//   (perf bench sched pipe underneath), transcoded once; in each iteration
//   both our passes over its capture into a new database, then
//   `perf script` on the same perf.data, output thrown away. Reports the
//   switches per second of both and the ratio of the times (ours over
//   perf's). Needs perf allowed to record tracepoints; otherwise it says why
//   it did not run.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "data-source/ftrace/tracepoint_format.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/capture/detail/generate_db_pass_two.hpp"
#include "ozqformat/capture/generate_db_perf_protocol.hpp"
#include "ozqformat/db/db_stream_families.hpp"
#include "ozqformat/pass_two/pass_two_frame_consumer.hpp"
#include "outside_tool_time.hpp"
#include "ozqformat/xml/captured_xml.hpp"
#include "pass_two_test_support.hpp"
#include "temporary_directory.hpp"
#include "testing/perf2ozq.hpp"
#include "testing/perf_data_file.hpp"
#include "testing/perf_raw_samples.hpp"
#include "testing/perf_record_encoder.hpp"
#include "testing/quiet_step_monitor.hpp"

namespace {

using namespace vantor;
using namespace vantor::ozqformat;
using namespace vantor::ds::perf;
using bytes_t = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// All five feature flags on, for the fixtures and for the race alike.
const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);

fs::path ftrace_fixtures()
{
    // Taken from the source tree through a compile-time path, so the working directory does not
    // matter but the tree must be present.
    return fs::path(VANTOR_SOURCE_DIR) / "modules/data-source/tests/fixtures/ftrace";
}

// Adds one record's bytes at the end, so a block is simply its records in order.
void append_packed(bytes_t& out, const vantor::testing::perf_words_t& words)
{
    const bytes_t packed = vantor::testing::pack_perf_words(words);
    out.insert(out.end(), packed.begin(), packed.end());
}

// A pass-two state whose VM knows the attributes, keys 1, 2 … in order.
std::unique_ptr<test::pass_two_state_fixture_t> state_with(const std::vector<perf_event_attr_t>& attributes,
                                                           bool database_families = false)
{
    // With database_families the writer gets the stream families of the database, which the
    // counter benchmark needs to have its values written. The other benchmarks stop at the queue
    // and use the fixture's default.
    auto fixture =
        database_families
            ? std::make_unique<test::pass_two_state_fixture_t>(all_on, 965,
                                                               [](ozqformat::db::db_writer_event_consumer_t& c) {
                                                                   return ozqformat::db::make_db_stream_families(c);
                                                               })
            : std::make_unique<test::pass_two_state_fixture_t>(all_on);
    auto& perf = fixture->inputs.vm_state.perf_state;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        // Keys start at 1, so attribute i is found under i + 1.
        perf.attributes[static_cast<std::uint32_t>(i + 1)] = attributes[i];
    }
    // Read from the first attribute alone: the list must not be empty, and its attributes must
    // agree on where a record carries its id.
    perf.id_bits = attributes.front().sample_type & perf_sample_id_placement_bits;
    // The tracepoint attribute asks for no event id in its samples, so they depend on this default
    // to reach their attribute.
    perf.default_key = 1;
    fixture->inputs.vm_state.any_perf_capability = true;
    return fixture;
}

void parse_block(test::pass_two_state_fixture_t& fixture, const bytes_t& block)
{
    // The whole vector goes in as one block in one frame. What is decoded ends up in the fixture's
    // queue, where the callers look at the pending count.
    pass_two::parse_perf_records(
        fixture.state->perf_records(),
        ozqformat::codec::perf_data_block_t{state::frame_address_t{0, 0, block.size()}, 0, block, 0});
}

perf_event_attr_t tracepoint_attribute(std::uint64_t id)
{
    perf_event_attr_t attr;
    attr.type = perf_type_tracepoint;
    // For tracepoint events the kernel takes the tracepoint's id as config; the same id is the key
    // of the format table.
    attr.config = id;
    // A period of 1 means a sample for each occurrence.
    attr.sample_period = 1;
    // These bits also fix the layout of each sample record, so the encoder and the parser must
    // work from the same attribute. The raw bit is the one that brings the tracepoint's payload.
    attr.sample_type =
        perf_sample_ip | perf_sample_tid | perf_sample_time | perf_sample_cpu | perf_sample_period | perf_sample_raw;
    // The constant is a bit position, not a mask, hence the shift.
    attr.flag_bits = std::uint64_t{1} << perf_attr_flag::sample_id_all;
    return attr;
}

// The common fields take bytes 0 to 7, state starts at 8 and cpu_id at 12. The payloads of
// cpu_idle_block are laid out by these offsets and must change with them.
constexpr std::string_view cpu_idle_format = "name: cpu_idle\nID: 568\nformat:\n"
                                             "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
                                             "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
                                             "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\t"
                                             "signed:0;\n"
                                             "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n"
                                             "\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n"
                                             "\tfield:u32 cpu_id;\toffset:12;\tsize:4;\tsigned:0;\n\n"
                                             "print fmt: \"state=%lu cpu_id=%lu\", REC->state, REC->cpu_id\n";

// Samples ready for parsing, with the format needed to decode them. A non-empty error means there
// is no usable block and holds the reason.
struct tracepoint_block_t {
    ds::ftrace::tracepoint_format_t format;
    bytes_t block;
    std::uint64_t samples = 0;
    std::string error;
};

// 20,000 samples on 8 CPUs of one tracepoint, their payloads taken in turn.
tracepoint_block_t tracepoint_block(ds::ftrace::tracepoint_format_t format,
                                    const std::vector<std::vector<std::uint8_t>>& payloads)
{
    tracepoint_block_t result;
    // Moved first; the id below is then read from the result, as the parameter no longer holds the
    // format.
    result.format = std::move(format);
    const perf_event_attr_t attr = tracepoint_attribute(result.format.id);
    // payloads must have at least one entry, since the index is taken modulo its size. Sample 9
    // gets pid 109, CPU 1 and time 10'000.
    for (std::uint64_t i = 0; i < 20000; ++i) {
        vantor::testing::perf_sample_fields_t fields;
        fields.ip = 0xffffffff81000000ull + i % 64;
        fields.pid = 100 + static_cast<std::uint32_t>(i % 16);
        fields.tid = fields.pid;
        fields.time = 1000 + i * 1000;
        fields.cpu = static_cast<std::uint32_t>(i % 8);
        fields.period = 1;
        fields.raw = payloads[i % payloads.size()];
        append_packed(result.block, vantor::testing::perf_sample_record(attr, fields));
    }
    result.samples = 20000;
    return result;
}

const tracepoint_block_t& sched_switch_block()
{
    static const tracepoint_block_t block = [] {
        // Reading the recording can throw. The failure is kept as text in the static block, so the
        // benchmark reports it as skipped and the other benchmarks still run.
        try {
            auto format = ds::ftrace::parse_tracepoint_format(
                vantor::testing::read_text_file(ftrace_fixtures() / "events/sched/sched_switch/format"));
            std::vector<std::vector<std::uint8_t>> payloads;
            // Picks the payloads by the format's id, so this has to come before the format is
            // moved away below.
            for (auto& sample : vantor::testing::tracepoint_raw_samples(
                     vantor::testing::read_perf_data(ftrace_fixtures() / "sched_switch.perf.data"), format.id)) {
                payloads.push_back(std::move(sample.payload));
            }
            return tracepoint_block(std::move(format), payloads);
        } catch (const std::exception& failure) {
            tracepoint_block_t failed;
            failed.error = failure.what();
            return failed;
        }
    }();
    return block;
}

const tracepoint_block_t& cpu_idle_block()
{
    static const tracepoint_block_t block = [] {
        // Enter state 1, leave it, on each CPU in turn.
        std::vector<std::vector<std::uint8_t>> payloads;
        // The outer loop runs over the states, so payloads 0 to 7 enter idle on CPUs 0 to 7 and
        // payloads 8 to 15 leave it. Since 16 is a multiple of 8, payload and sample agree on the
        // CPU: sample 11 takes payload 11, the exit on CPU 3, and is itself on CPU 3.
        for (const std::uint32_t state : {1u, 0xFFFFFFFFu}) {
            for (std::uint32_t cpu = 0; cpu < 8; ++cpu) {
                // The common fields in the first 8 bytes stay zero; the two values are copied in
                // at their offsets in the machine's byte order.
                std::vector<std::uint8_t> raw(16, 0);
                std::memcpy(raw.data() + 8, &state, 4);
                std::memcpy(raw.data() + 12, &cpu, 4);
                payloads.push_back(raw);
            }
        }
        return tracepoint_block(ds::ftrace::parse_tracepoint_format(cpu_idle_format), payloads);
    }();
    return block;
}

// Times the decoding of one prepared block and nothing else. The fixture is made and destroyed
// with the clock stopped.
void tracepoint_samples(benchmark::State& state, const tracepoint_block_t& block)
{
    if (!block.error.empty()) {
        state.SkipWithError(block.error.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        // A new fixture each time, so the queue starts empty and does not grow from one iteration
        // to the next.
        auto fixture = state_with({tracepoint_attribute(block.format.id)});
        // Must be in place before parsing, as the payload's fields are described nowhere else.
        fixture->inputs.vm_state.tracepoint_formats[block.format.id] = block.format;
        state.ResumeTiming();
        parse_block(*fixture, block.block);
        state.PauseTiming();
        // Looking at the queue keeps its contents in use, so the decoding is not optimised away.
        benchmark::DoNotOptimize(fixture->state->queue().pending_count());
        fixture.reset();
        state.ResumeTiming();
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * block.samples), benchmark::Counter::kIsRate);
}

void tracepoint_sched_switch(benchmark::State& state)
{
    tracepoint_samples(state, sched_switch_block());
}
BENCHMARK(tracepoint_sched_switch)->Unit(benchmark::kMillisecond);

void tracepoint_cpu_idle(benchmark::State& state)
{
    tracepoint_samples(state, cpu_idle_block());
}
BENCHMARK(tracepoint_cpu_idle)->Unit(benchmark::kMillisecond);

// A system-wide counter with absolute values that belongs to no process. The benchmarks need many
// definitions that differ in the key alone.
capture_counter_attributes_t defined_counter(std::int32_t key)
{
    capture_counter_attributes_t c;
    c.key = static_cast<counter_key_t>(key);
    c.common.basic_properties.device_type.basic_device_type = basic_device_type_t::system_wide;
    c.common.basic_properties.counter_class = counter_class_t::absolute;
    c.common.basic_properties.is_process_counter = is_process_counter_t::no;
    return c;
}

// 200,000 values of 16 series of one key kind, each series defined, through
// the queue into the database's counter streams.
void counter_values_of_kind(benchmark::State& state)
{
    using events::counter_key_kind_t;
    // The benchmark's argument is the enum's numeric value; the registration below runs it from 0
    // to 4.
    const auto kind = static_cast<counter_key_kind_t>(state.range(0));
    constexpr std::int64_t values = 200000;
    constexpr std::int32_t series = 16;
    std::uintmax_t data_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // No sample is parsed here. The one attribute is there because state_with reads the first
        // of its list.
        auto fixture = state_with({tracepoint_attribute(1)}, true);
        auto& writer = fixture->state->writer();
        auto& registry = writer.counter_key_registry();
        for (std::int32_t key = 1; key <= series; ++key) {
            // Each kind keeps its definitions in a different place, so the setup has to put them
            // where that kind is looked up.
            switch (kind) {
            case counter_key_kind_t::static_counter:
                fixture->inputs.properties.counters[static_cast<counter_key_t>(key)] =
                    analysis::db::write::copy_counter_consumer_description(defined_counter(key));
                break;
            case counter_key_kind_t::metric:
                fixture->inputs.vm_state.perf_state.metric_event_keys[static_cast<std::uint32_t>(key)] =
                    state::metric_event_t{{static_cast<std::uint32_t>(100 + key)}, 0x11, 1};
                break;
            case counter_key_kind_t::userspace_annotation_counter:
            case counter_key_kind_t::kernel_annotation_counter:
                // The key is paired with the kind, so a userspace and a kernel counter with the
                // same number remain separate.
                registry.dynamic_counter_definitions[{key, kind}] = defined_counter(key);
                break;
            case counter_key_kind_t::atrace_counter:
                break;
            }
        }
        state.ResumeTiming();
        for (std::int64_t i = 0; i < values; ++i) {
            // Each of the 16 series gets 12'500 values. Value 17 belongs to key 2, on CPU 1, at
            // time 2700. As 16 is a multiple of 8, a series stays on one CPU.
            const std::int32_t key = 1 + static_cast<std::int32_t>(i % series);
            fixture->state->queue().enqueue(
                1000 + i * 100,
                events::counter_event_t{static_cast<std::uint32_t>(i % 8),
                                        task_id_t{100, 100 + static_cast<std::uint32_t>(key)}, key, kind, i});
        }
        // Draining comes before finishing, because events still in the queue have not reached the
        // writer. Both are timed, as they are part of the way to the database.
        fixture->state->queue().drain();
        writer.finish();
        state.PauseTiming();
        // Closed before the size is taken, and the size is taken before the fixture is released,
        // because the path comes from it.
        fixture->close();
        // The values were written, not dropped for want of a definition.
        data_bytes = fs::file_size(fixture->files.data_path());
        fixture.reset();
        state.ResumeTiming();
    }
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * values), benchmark::Counter::kIsRate);
    state.counters["data.db_KiB"] = static_cast<double>(data_bytes) / 1024.0;
}
// One run for each of the five kinds.
BENCHMARK(counter_values_of_kind)->DenseRange(0, 4)->ArgName("kind")->Unit(benchmark::kMillisecond);

// 20,000 samples of a cpu-clock leader reading its group of four (the
// leader and three hardware counters, each a capture counter) on 8 CPUs.
void group_read_samples(benchmark::State& state)
{
    perf_event_attr_t leader;
    leader.type = perf_type_software;
    leader.config = perf_count_sw_cpu_clock;
    leader.sample_period = 100000;
    // The identifier bit puts the event's id at the start of the sample, and the read bit adds the
    // counter values.
    leader.sample_type = perf_sample_identifier | perf_sample_ip | perf_sample_tid | perf_sample_time |
                         perf_sample_cpu | perf_sample_period | perf_sample_read;
    // With these two bits one sample carries the values of the whole group, each beside the id of
    // its event.
    leader.read_format = perf_format_group | perf_format_id;
    leader.flag_bits = std::uint64_t{1} << perf_attr_flag::sample_id_all;
    // All four start as copies of the leader, so they share the sample layout and the id placement
    // that state_with takes from the first.
    std::vector<perf_event_attr_t> attributes(4, leader);
    for (std::size_t i = 1; i < attributes.size(); ++i) {
        attributes[i].type = 0; // the kernel's hardware events
        attributes[i].config = i;
        // A period of zero: the members are counted and read with the leader but take no samples
        // of their own.
        attributes[i].sample_period = 0;
    }
    constexpr std::uint64_t samples = 20000;
    bytes_t block;
    // Running totals for each of 8 CPUs and 4 members, since perf reports a counter's value so far
    // and not its growth since the last sample.
    std::vector<std::uint64_t> totals(4 * 8, 0);
    for (std::uint64_t i = 0; i < samples; ++i) {
        const auto cpu = static_cast<std::uint32_t>(i % 8);
        vantor::testing::perf_sample_fields_t fields;
        // Each event has its own id on each CPU: 11 to 14 on CPU 0, up to 39 to 42 on CPU 7. The
        // sample names the leader's. The table key_for_id below must use the same formula.
        fields.identifier = 11 + cpu * 4;
        fields.ip = 0x400000 + i % 4096;
        fields.pid = 100;
        fields.tid = 100 + cpu;
        fields.time = 1000 + i * 1000;
        fields.cpu = cpu;
        fields.period = 100000;
        for (std::uint64_t member = 0; member < 4; ++member) {
            std::uint64_t& total = totals[cpu * 4 + member];
            // Totals only rise, by steps that vary a little. On CPU 0 the leader reads 1000 at
            // sample 0 and 2008 at sample 8, so the step is 1008.
            total += 1000 * (member + 1) + i % 97;
            fields.read.values.push_back({11 + cpu * 4 + member, total, 0});
        }
        append_packed(block, vantor::testing::perf_sample_record(leader, fields));
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto fixture = state_with(attributes);
        auto& perf = fixture->inputs.vm_state.perf_state;
        for (std::uint32_t cpu = 0; cpu < 8; ++cpu) {
            for (std::uint32_t member = 0; member < 4; ++member) {
                // The 32 ids lead back to four keys, the same on each CPU: id 33 is CPU 5, member
                // 2, and gives key 3.
                perf.key_for_id[11 + cpu * 4 + member] = member + 1;
            }
        }
        for (std::int32_t key = 1; key <= 4; ++key) {
            // Defines all four keys as capture counters, so that each value of a group read
            // belongs to a known counter.
            fixture->inputs.properties.counters[static_cast<counter_key_t>(key)] =
                analysis::db::write::copy_counter_consumer_description(defined_counter(key));
        }
        state.ResumeTiming();
        // The block was built once before the loop; the timed part is decoding it and turning the
        // totals into queued counter events.
        parse_block(*fixture, block);
        state.PauseTiming();
        benchmark::DoNotOptimize(fixture->state->queue().pending_count());
        fixture.reset();
        state.ResumeTiming();
    }
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * samples), benchmark::Counter::kIsRate);
}
BENCHMARK(group_read_samples)->Unit(benchmark::kMillisecond);

using quiet_progress_t = vantor::testing::quiet_step_monitor_t<capture::ozqformat_progress_step_t>;

// A live sched_switch recording of this machine, transcoded once.
struct switch_recording_t {
    fs::path work;
    fs::path data;
    fs::path capture;
    capture::detail::capture_xml_properties_t properties;
    std::uint64_t switches = 0;
    std::string error;

    switch_recording_t()
    {
        // mkdtemp replaces the final X characters in place, so it needs a writable string. The
        // unique name keeps simultaneous runs apart.
        std::string pattern = (fs::temp_directory_path() / "vantor-tracepoint-race-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        // Set only once the directory exists. Until then work is empty, and the destructor removes
        // nothing.
        work = pattern;
        data = work / "sched_switch.data";
        capture = work / "capture";
        // Records all CPUs while the pipe benchmark makes two tasks wake each other 100000 times,
        // which yields plenty of switches. The shell run by std::system handles the quotes and the
        // redirection.
        const std::string command = "perf record -q -N -e sched:sched_switch -a -o '" + data.string() +
                                    "' -- perf bench sched pipe -l 100000 >/dev/null 2>&1";
        // Both checks lead to a skipped benchmark with a reason, as many machines do not allow
        // this recording.
        if (std::system(command.c_str()) != 0 || !fs::exists(data)) {
            error = "perf may not record sched:sched_switch here";
            return;
        }
        // Exceptions are turned into text here. If one left the constructor, the destructor would
        // not run and the temporary directory would stay behind.
        try {
            switches = vantor::testing::transcode_perf_data(data, capture).samples;
            // Pass two needs the protocol and the core count. They are read once here, outside the
            // timed part, from the XML that the transcoding wrote.
            const auto captured = ozqformat::xml::load_captured_xml(capture / "captured.xml");
            properties.protocol = captured.protocol;
            properties.core_count = captured.target.cores;
        } catch (const std::exception& failure) {
            error = failure.what();
        }
    }
    // Not copyable, because a copy's destructor would delete the directory the original still
    // uses.
    switch_recording_t(const switch_recording_t&) = delete;
    switch_recording_t& operator=(const switch_recording_t&) = delete;
    ~switch_recording_t()
    {
        if (!work.empty()) {
            // The overload with an error code does not throw on a failed removal, which matters in
            // a destructor that runs at program exit.
            std::error_code ignored;
            fs::remove_all(work, ignored);
        }
    }
};

const switch_recording_t& switch_recording()
{
    // One recording serves all iterations, so both tools read the same switches each time.
    static const switch_recording_t instance;
    return instance;
}

void sched_switch_beside_perf_script(benchmark::State& state)
{
    const switch_recording_t& r = switch_recording();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Drops the database of the iteration before, so each one generates from the capture into
        // a new one.
        fs::remove_all(r.capture / "db");
        state.ResumeTiming();
        // The clock starts before the mapping set is made, so opening the capture's files counts
        // as part of our time.
        const auto start = std::chrono::steady_clock::now();
        capture::data_mapping_set_t files(r.capture);
        quiet_progress_t progress;
        const cancellation_predicate_t cancellation;
        capture::detail::generate_db_pass_two_t pass_two;
        const auto result = capture::perfprotocol::detail::generate_db_perf_protocol(
            pass_two, r.capture, "analyze_capture", progress, cancellation, r.properties, files, all_on);
        const double seconds = vantor::bench::seconds_since(start);
        // The benchmark uses manual time, so this alone is the reported time; the run of perf
        // below enters only through the counters.
        state.SetIterationTime(seconds);
        state.PauseTiming();
        // A negative time means that the command failed.
        const double perf = vantor::bench::time_quiet_command({"perf", "script", "-i", r.data.string()});
        state.ResumeTiming();
        // Checked before the sums, so a failed iteration adds to neither of them.
        if (result != analysis::analysis_result_t::success || perf < 0) {
            state.SkipWithError(perf < 0 ? "perf script failed" : "generation failed");
            return;
        }
        ours += seconds;
        theirs += perf;
    }
    const auto switches = static_cast<double>(r.switches);
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["switches"] = switches;
    // Computed by hand because two separate times are in play and a rate counter would divide both
    // by ours. With 200'000 switches, 3 iterations and 0.6 seconds in total this gives 1'000'000
    // per second.
    state.counters["ours_records/s"] = ours > 0 ? switches * iterations / ours : 0;
    state.counters["perf_script_records/s"] = theirs > 0 ? switches * iterations / theirs : 0;
    state.counters["ours_ms"] = 1000 * ours / iterations;
    state.counters["perf_script_ms"] = 1000 * theirs / iterations;
    // Below 1 when our generation took less time than perf script: 0.6 seconds against 1.2 gives
    // 0.5.
    state.counters["ours/perf"] = theirs > 0 ? ours / theirs : 0;
}
// Three iterations, fixed, because each one also runs perf script over the whole recording.
BENCHMARK(sched_switch_beside_perf_script)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
