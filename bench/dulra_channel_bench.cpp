// The Dulra channel above its decoders: the OpenCL CAM generator's
// process_command over 10^5 commands of which half cannot be drawn, Tolbrin
// job-slot events through the message visitor and the activity parser, and
// a whole zolp channel (counter, timeline and image packets) through the
// channel processor, with outputs that drop what they get, and the same
// channel in a capture through both passes into a database.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/capture/detail/generate_db_pass_two.hpp"
#include "ozqformat/capture/generate_db_perf_protocol.hpp"
#include "temporary_directory.hpp"
#include "testing/frame_encoder.hpp"

#include "ozqformat/external/detail/message_visitor.hpp"
#include "ozqformat/external/estate_dulra_uds_data.hpp"
#include "ozqformat/external/opencl/opencl_cam_generator.hpp"
#include "ozqformat/external/tolbrin_activity_parser.hpp"
#include "testing/quiet_step_monitor.hpp"
#include "testing/zolp_writer.hpp"

namespace {

using namespace vantor::ozqformat;
using namespace vantor::ozqformat::external;
using bytes_t = std::vector<std::uint8_t>;

// Stands in for the real receiver of the channel's output, so that only the work above it is
// measured. It counts jobs, activity switches, counter events and annotation visuals together in
// one number; tracks and warnings are not counted.
class null_output_t final : public dulra_output_t {
public:
    void note_job(const capture::timestamp_tuple_t&, events::cam_job_event_t&& job) override
    {
        benchmark::DoNotOptimize(job.job);
        ++events;
    }
    // The flag belongs to the caller. Setting it reports the view as defined, although nothing is
    // stored here.
    void define_track(bool& view_defined, cam_track_uid_t, std::uint32_t, cam_track_uid_t, std::string_view) override
    {
        view_defined = true;
    }
    void add_warning(vantor::warning_t) override {}
    void enqueue(const capture::timestamp_tuple_t&, events::activity_switch_event_t&&) override { ++events; }
    void enqueue(const capture::timestamp_tuple_t&, events::counter_event_t&&) override { ++events; }
    void enqueue(const capture::timestamp_tuple_t&, events::annotation_visual_event_t&&) override { ++events; }

    std::uint64_t events = 0;
};

constexpr std::uint64_t command_count = 100'000;

using quiet_progress_t = vantor::testing::quiet_step_monitor_t<capture::ozqformat_progress_step_t>;

// Commands of one kernel job on one queue, each deleted with precise times;
// every other one has a job without a start and is not drawn.
void BM_process_command(benchmark::State& state)
{
    std::uint64_t drawn_jobs = 0;
    for (auto _ : state) {
        // Building the generator and its 100,000 commands is kept off the clock. Both are made
        // anew in each pass, so every pass processes commands in the same starting state.
        state.PauseTiming();
        opencl::opencl_cam_generator_t generator;
        null_output_t out;
        generator.set_kernel_name(1, "vector_add");
        std::vector<std::shared_ptr<vantor::ds::opencl::opencl_command_t>> commands;
        commands.reserve(command_count);
        for (std::uint64_t c = 0; c < command_count; ++c) {
            // The same number serves as the handle of the command and of its closure, which is why
            // bind_closure_command gets it twice. All closures use kernel 1, named once above.
            const std::uint64_t handle = 0x10000 + c;
            generator.new_command(handle);
            generator.bind_command_queue(100 + c, handle, 0x50);
            generator.new_closure(handle);
            generator.bind_closure_kernel(101 + c, handle, 1);
            generator.bind_closure_command(handle, handle);
            // Even commands start at 200 + c and end 10 later. Odd ones get start 0 and end 10,
            // which makes them the half that is not drawn.
            const std::uint64_t start = c % 2 == 0 ? 200 + c : 0;
            generator.set_closure_timestamps(out, handle, start, start + 10);
            // The commands are looked up before the clock starts, so the timed loop measures
            // process_command without the search by handle.
            commands.push_back(vantor::ds::opencl::find_command(generator.commands, handle));
        }
        state.ResumeTiming();
        for (std::uint64_t c = 0; c < command_count; ++c) {
            // The time passed is later than the command's own end: command 4 ends at 214 and is
            // processed at 1004. The third argument cycles through 7 to 10.
            generator.process_command(out, 1000 + c, 7 + c % 4, commands[c]);
        }
        drawn_jobs += out.events;
    }
    state.counters["commands/s"] =
        benchmark::Counter(static_cast<double>(command_count * state.iterations()), benchmark::Counter::kIsRate);
    // Jobs drawn per pass, the total over all passes divided by their number. It shows whether the
    // drawn half really was drawn, which the rate alone would not.
    state.counters["jobs"] = static_cast<double>(drawn_jobs / state.iterations());
}
BENCHMARK(BM_process_command)->Unit(benchmark::kMillisecond);

// Both drivers' events of atoms that run on job slot 0, merged in time order
// and matched to the instrumented thread.
void BM_tolbrin_events(benchmark::State& state)
{
    constexpr std::uint64_t atoms = 100'000;
    // The number of visitor calls in the loop below for one atom: six from the kvirn side and five
    // from the cinstr side. It feeds the rate, so it must change with that loop; the four calls
    // before the loop are not counted.
    constexpr std::uint64_t events_per_atom = 11;
    for (auto _ : state) {
        null_output_t out;
        auto parser = std::make_shared<dulra_uds_tolbrin_activity_parser_t>(out, 4242);
        // The counter and the presence of both drivers are set before any event is fed in, so the
        // whole run is handled under one setup.
        parser->processor().add_configured_counter("KOV_Dulra-Tolbrin_fragment", 1);
        parser->processor().set_cinstr_present();
        parser->processor().set_kvirn_present();
        detail::message_visitor_t visitor(out, parser, std::make_shared<opencl::opencl_cam_generator_t>());
        // Two contexts, one from each driver, are tied together by the context number 5. The 4242
        // here is the same number the parser was made with.
        visitor.cinstr_tl_new_ctx(1, 4242, 0xC0);
        visitor.cinstr_tl_attrib_ctx_ctx_nr(2, 0xC0, 5);
        visitor.kvirn_tl_new_ctx(1, 0x10, 5);
        visitor.kvirn_tl_new_lpu(1, 0xF0, 0x1000, 0);
        for (std::uint64_t a = 0; a < atoms; ++a) {
            // Atoms are 100 apart and their last event is at t + 62, so one atom is over before
            // the next begins: atom 1 runs from 200 to 262 and atom 2 starts at 300.
            const std::uint64_t t = 100 + a * 100;
            // Each driver has its own handle for the atom, 0xA000 + a and 0xB000 + a, and both
            // give the same atom number a. That number, with the context number, is what the two
            // sides have in common.
            visitor.cinstr_tl_new_atom(t, 0xA000 + a, a);
            visitor.cinstr_tl_ret_atom_ctx(t + 1, 0xA000 + a, 0xC0);
            visitor.kvirn_tl_new_atom(t + 2, 0xB000 + a, a);
            visitor.kvirn_tl_ret_atom_ctx(t + 3, 0xB000 + a, 0x10);
            // The atom is on the job slot from t + 10 to t + 40. It is put there after both
            // drivers have tied it to their contexts, and taken off before those ties are undone.
            visitor.kvirn_tl_ret_atom_lpu(t + 10, 0xB000 + a, 0x1000, "ctx_nr,atom_nr");
            visitor.kvirn_tl_nret_atom_lpu(t + 40, 0xB000 + a, 0x1000);
            visitor.kvirn_tl_nret_atom_ctx(t + 50, 0xB000 + a, 0x10);
            visitor.kvirn_tl_del_atom(t + 51, 0xB000 + a);
            visitor.cinstr_tl_nret_atom_ctx(t + 60, 0xA000 + a, 0xC0);
            visitor.cinstr_tl_del_atom(t + 61, 0xA000 + a);
            // Each atom also brings a further context for 4242 under a new handle, and none is
            // removed, so the number of known contexts grows to 100,001 during a pass.
            visitor.cinstr_tl_new_ctx(t + 62, 4242, 0xD000 + a);
        }
        // Called after the last event, so that whatever the processor still holds back for
        // ordering or matching is handed on within the measured time.
        parser->processor().flush(*parser);
        benchmark::DoNotOptimize(out.events);
    }
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(atoms * events_per_atom * state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_tolbrin_events)->Unit(benchmark::kMillisecond);

// The example channel, then 32 counter packets every 100 µs, 1 µs apart (a
// second of sampling for 10^4 repeats): fed in 4 KiB frames.
bytes_t long_channel(std::size_t repeats, std::size_t& packets)
{
    namespace zolp = vantor::testing::zolp;
    bytes_t channel = zolp::example_channel();
    packets = 0;
    for (std::size_t r = 0; r < repeats; ++r) {
        for (std::uint16_t i = 0; i < 32; ++i) {
            // The 32 packets of a repeat span 31,000, then nothing comes until the next repeat:
            // repeat 0 runs from 2000 to 33,000 and repeat 1 starts at 102,000. Counter 1 changes
            // from packet to packet, while counter 2 stays at 7.
            const auto packet = zolp::hw_counter_packet(2000 + r * 100'000 + i * 1000,
                                                        {{1, static_cast<std::uint32_t>(r + i)}, {2, 7}});
            channel.insert(channel.end(), packet.begin(), packet.end());
            // Only the added counter packets are counted, 320,000 for 10,000 repeats. The packets
            // of the example channel are processed but left out of the rate.
            ++packets;
        }
    }
    return channel;
}

void BM_channel_packets(benchmark::State& state)
{
    std::size_t packets = 0;
    const bytes_t channel = long_channel(10'000, packets);
    constexpr std::size_t frame = 4096;
    // Only counter 1 is described here, although the packets carry counter 2 as well.
    const auto counters = [] {
        capture::detail::capture_counters_t map;
        auto& description = map[vantor::counter_key_t{1}];
        description.counter.common.counter_name = "KOV_Dulra-GPU_ACTIVE";
        return map;
    }();
    for (auto _ : state) {
        auto output = std::make_unique<null_output_t>();
        // The processor takes ownership of the output, so its event count cannot be read
        // afterwards. Each pass makes a new processor and thus starts from an empty state.
        estate_dulra_uds_data_t processor(std::move(output), counters,
                                          std::make_shared<opencl::opencl_cam_generator_t>());
        // The channel is cut every 4096 bytes without regard to where packets end, so a packet can
        // lie across two calls and the processor has to join it. The last piece is shorter when
        // the size is not a multiple of 4096.
        for (std::size_t at = 0; at < channel.size(); at += frame) {
            processor.consume(channel.data() + at, std::min(frame, channel.size() - at));
        }
        processor.finish();
    }
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(packets * state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(channel.size() * state.iterations()));
}
BENCHMARK(BM_channel_packets)->Unit(benchmark::kMillisecond);

// The pass-two driver, timing its own share of a generation.
struct timed_pass_two_t {
    // Takes whatever arguments the generation passes and forwards them unchanged, so it can be
    // given in place of the driver itself. The time is added whether the driver succeeds or not,
    // and its result is returned as it came.
    template <class... arguments_t>
    vantor::analysis::analysis_result_t operator()(arguments_t&&... arguments)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto result = driver(std::forward<arguments_t>(arguments)...);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return result;
    }

    capture::detail::generate_db_pass_two_t driver;
    // This is a running sum, so the benchmark makes a new object for each pass to read the time of
    // that pass alone.
    double seconds = 0;
};

// The long channel as a "DULRA_GRAPHICS 1" channel of a capture, in 4 KiB
// external frames, through pass one's driver and the pass-two driver into a
// database on disk. The time is pass two's (the channel's replay through its
// processor, the event queue and the database writer, and the documents);
// the whole generation is reported beside it.
void BM_capture_pass_two(benchmark::State& state)
{
    std::size_t packets = 0;
    const bytes_t channel = long_channel(10'000, packets);
    std::vector<bytes_t> frames;
    for (std::size_t at = 0; at < channel.size(); at += 4096) {
        frames.emplace_back(channel.begin() + static_cast<std::ptrdiff_t>(at),
                            channel.begin() + static_cast<std::ptrdiff_t>(std::min(channel.size(), at + 4096)));
    }
    vantor::testing::smessage_t summary;
    summary.monotonic_time = 50;
    summary.clock_monotonic_start = 7;
    summary.attributes = {{"perf.is_system_wide", "1"}, {"uname", "Linux t 6.1.0"}};
    // The data file is built once in memory and written out afresh in each pass, so encoding it is
    // not part of any time.
    const bytes_t file = vantor::testing::external_channels_data_file(summary, "DULRA_GRAPHICS 1", {frames});
    capture::detail::capture_xml_properties_t properties;
    properties.protocol.type = xml::capture_protocol_type_t::perf;
    properties.protocol.protocol = 965;
    for (const auto& [name, key] : {std::pair<const char*, std::uint32_t>{"KOV_Dulra-GPU_ACTIVE", 1},
                                    {"KOV_Dulra-JS0_ACTIVE", 2},
                                    {"KOV_Dulra-Tolbrin_fragment", 3}}) {
        // The key is set twice, as the map's key and within the description, and the two must
        // agree. Packets carry values for counters 1 and 2 only; counter 3 is defined but has no
        // counter packets added.
        auto& description = properties.counters[vantor::counter_key_t{key}];
        description.counter.common.counter_name = name;
        description.counter.key = vantor::counter_key_t{key};
    }
    const vantor::db::dbgen_feature_flags_t flags(true, true, true, true, true);
    double whole_seconds = 0;
    for (auto _ : state) {
        const vantor::testing::temporary_directory_t directory;
        {
            // This set serves only to learn the path of file 0, and it is gone before the next one
            // is made. The set used for the generation is opened after the file has been written
            // and closed.
            const capture::data_mapping_set_t files(directory.path());
            std::ofstream(files.file_path(0), std::ios::binary)
                .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        }
        capture::data_mapping_set_t data_files(directory.path());
        quiet_progress_t progress;
        const vantor::cancellation_predicate_t cancellation;
        timed_pass_two_t pass_two;
        // The whole time starts after the data file is in place and covers both passes. Writing
        // that file is in neither of the two reported times.
        const auto start = std::chrono::steady_clock::now();
        const auto result = capture::perfprotocol::detail::generate_db_perf_protocol(
            pass_two, directory.path(), "bench", progress, cancellation, properties, data_files, flags);
        whole_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result != vantor::analysis::analysis_result_t::success) {
            // A failed generation ends the loop at once, as its time would say nothing about a
            // complete pass.
            state.SkipWithError("the generation failed");
            break;
        }
        // With manual timing each pass must report its own time. The seconds are read back from
        // the object handed to the generation, so the call has to work on that object and not on a
        // copy.
        state.SetIterationTime(pass_two.seconds);
    }
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(packets * state.iterations()), benchmark::Counter::kIsRate);
    // The sum in milliseconds is divided by the number of passes, which gives the whole
    // generation's mean time beside pass two's own.
    state.counters["whole ms"] = benchmark::Counter(whole_seconds * 1000, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(channel.size() * state.iterations()));
}
BENCHMARK(BM_capture_pass_two)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
