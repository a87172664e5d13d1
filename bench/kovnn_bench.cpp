// The kovnn timeline channel: decoding 1 M timeline messages into a decoder
// that keeps nothing (messages/s, MB/s), the same amount of a realistic stream
// through the consumer and the entity model into a renderer that draws
// nothing (messages/s), the same stream through the channel processor, whose
// renderer builds every CAM event for a sink that drops it (messages/s), and
// the entity model alone over 10 k inferences of a 50-layer network with 4
// executions per layer (inferences/s).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data-source/kovnn/entitymodel/entity_model.hpp"
#include "data-source/kovnn/stream_framing.hpp"
#include "data-source/kovnn/timeline_event_consumer.hpp"
#include "data-source/opencl/cam_uid_allocator.hpp"
#include "ozqformat/external/estate_kovnn_v1.hpp"
#include "testing/kovnn_writer.hpp"

namespace {

namespace writer = vantor::testing::kovnn;
using namespace vantor::ds::kovnn;
using camrenderer::cam_job_uid_t;
using camrenderer::cam_track_uid_t;
using entitymodel::entity_type_t;

// Folds one field of each message into a sum, which gives the decoded values a use and keeps the
// compiler from dropping the work. Each callback reports Ok, so the decoder does not stop the
// stream.
class null_decoder_t final : public kov::pipe::ITimelineDecoder {
public:
    std::uint64_t sum = 0;
    kov::pipe::TimelineDecodeStatus OnEntity(const kov::pipe::TimelineEntity& e) override { return add(e.m_Guid); }
    kov::pipe::TimelineDecodeStatus OnEventClass(const kov::pipe::TimelineEventClass& c) override
    {
        return add(c.m_Guid);
    }
    kov::pipe::TimelineDecodeStatus OnEvent(const kov::pipe::TimelineEvent& e) override { return add(e.m_Timestamp); }
    kov::pipe::TimelineDecodeStatus OnLabel(const kov::pipe::TimelineLabel& l) override { return add(l.m_Name.size()); }
    kov::pipe::TimelineDecodeStatus OnRelationship(const kov::pipe::TimelineRelationship& r) override
    {
        return add(r.m_ToGuid);
    }

private:
    kov::pipe::TimelineDecodeStatus add(std::uint64_t value)
    {
        // The sum may wrap around, which is harmless for an unsigned value that only has to depend
        // on the input.
        sum += value;
        return kov::pipe::TimelineDecodeStatus::Ok;
    }
};

// Counts the drawing calls and discards their arguments, so what remains in the measurement is the
// work of the caller. Handing out uids is not counted.
class null_renderer_t final : public camrenderer::i_cam_renderer_t {
public:
    std::uint64_t calls = 0;
    // Incremented before use, so uids start at 1. Tracks and jobs are numbered separately.
    cam_track_uid_t next_track_uid() override { return cam_track_uid_t{++tracks_}; }
    cam_job_uid_t next_job_uid() override { return cam_job_uid_t{++jobs_}; }
    void define_view(std::uint32_t, std::uint64_t) override { ++calls; }
    void define_track(std::uint32_t, std::uint64_t, cam_track_uid_t, cam_track_uid_t, const std::string&) override
    {
        ++calls;
    }
    void start_job(std::uint32_t, std::uint64_t, cam_track_uid_t, cam_job_uid_t, const std::string&) override
    {
        ++calls;
    }
    void stop_job(std::uint32_t, std::uint64_t, cam_job_uid_t) override { ++calls; }
    void add_job_dependency(std::uint32_t, std::uint64_t, cam_job_uid_t, cam_job_uid_t) override { ++calls; }
    void add_job(std::uint32_t, std::uint64_t, std::uint64_t, cam_track_uid_t, cam_job_uid_t, std::string,
                 std::vector<std::uint32_t>) override
    {
        ++calls;
    }

private:
    std::uint32_t tracks_ = 0;
    std::uint32_t jobs_ = 0;
};

constexpr std::size_t messages_per_packet = 1024;
// 1048576 messages, an exact multiple of the packet size, so the input is 1024 full packets.
constexpr std::size_t message_count = 1 << 20;

// 1 M messages of every kind, in packets of 1024.
struct decode_input_t {
    std::vector<writer::bytes_t> frames;
    std::size_t bytes = 0;

    decode_input_t()
    {
        for (std::size_t sent = 0; sent < message_count;) {
            writer::timeline_writer_t messages(8);
            // Each turn writes exactly 8 messages with the guids guid to guid + 7, and both
            // counters advance by 8. A message added or removed below must change these steps too,
            // or the reported rate is wrong and guids may collide between turns.
            for (std::size_t i = 0; i < messages_per_packet; i += 8, sent += 8) {
                const std::uint64_t guid = sent;
                messages.label(guid, "workload_execution").entity(guid + 1).event_class(guid + 2, guid);
                messages.relationship(3, guid + 3, guid + 1, guid, guid + 2).event(guid * 10, 4321, guid + 4);
                messages.relationship(1, guid + 5, guid + 1, guid + 4, guid + 2).entity(guid + 6);
                messages.relationship(0, guid + 7, guid + 1, guid + 6, guid);
            }
            frames.push_back(messages.packet());
            bytes += frames.back().size();
        }
    }
};

void kovnn_decode_to_null_decoder(benchmark::State& state)
{
    static const decode_input_t input;
    null_decoder_t decoder;
    timeline_command_handlers_t handlers(decoder, 1, 1);
    // Must agree with the 8 given to the writer. It is set by hand because these frames are
    // message packets alone, with no stream metadata frame in front.
    handlers.message_handler.StoreThreadIdSize(8);
    for (auto _ : state) {
        // The same decoder serves all iterations, which is fine because it holds nothing but the
        // sum.
        for (const auto& frame : input.frames) {
            dispatch_packet(handlers, read_packet(frame));
        }
    }
    benchmark::DoNotOptimize(decoder.sum);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * message_count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.bytes));
}
BENCHMARK(kovnn_decode_to_null_decoder)->Unit(benchmark::kMillisecond);

// A network of 50 layers, each with one workload, then inferences with 4
// executions per layer, one packet per inference: about 1 M messages.
struct stream_input_t {
    std::vector<writer::bytes_t> frames;
    std::size_t messages = 0;

    static constexpr std::uint64_t layers = 50;
    static constexpr std::uint64_t executions_per_layer = 4;

    stream_input_t()
    {
        writer::timeline_facts_t facts(8);
        facts.declare(1, "network").name(1, "resnet").process_id(1, "4242").start(1, 1'000);
        for (std::uint64_t layer = 0; layer < layers; ++layer) {
            // Layers take even guids and their workloads the odd one after: 100 and 101 for the
            // first, 198 and 199 for the last. Executions find their workload later as 101 + 2 *
            // layer.
            const std::uint64_t guid = 100 + 2 * layer;
            facts.declare(guid, "layer").name(guid, "layer " + std::to_string(layer)).link("child", 1, guid);
            facts.declare(guid + 1, "workload").backend_id(guid + 1, "GpuAcc").link("child", guid, guid + 1);
            // guid - 2 is the previous layer. The first layer has none, and 98 would name an
            // entity that was not declared.
            if (layer != 0) {
                facts.link("connection", guid - 2, guid);
            }
        }
        // Inferences and executions draw their guids from here upward, well clear of the network,
        // layer and workload guids.
        std::uint64_t next = 1'000'000;
        std::uint64_t time = 10'000;
        // Checked between inferences, so the last one is written whole and the total can pass
        // message_count. The benchmarks therefore use the real count kept in messages.
        while (facts.message_count() < message_count) {
            facts.next_packet();
            const std::uint64_t inference = next++;
            facts.declare(inference, "inference").link("execution_of", 1, inference).start(inference, time++);
            for (std::uint64_t layer = 0; layer < layers; ++layer) {
                for (std::uint64_t e = 0; e < executions_per_layer; ++e) {
                    const std::uint64_t execution = next++;
                    facts.declare(execution, "workload_execution").link("execution_of", 101 + 2 * layer, execution);
                    facts.link("child", inference, execution).start(execution, time).end(execution, time + 5);
                    // An execution lasts 5 and the next starts 10 after it, so they do not
                    // overlap. The first inference starts at 10000, its 200 executions run from
                    // 10001 to 11996, and it ends at 12001, enclosing them all.
                    time += 10;
                }
            }
            facts.end(inference, time++);
        }
        frames = facts.channel();
        messages = facts.message_count();
    }
};

void kovnn_consumer_and_model_to_null_renderer(benchmark::State& state)
{
    static const stream_input_t input;
    std::uint64_t calls = 0;
    for (auto _ : state) {
        // Renderer, consumer and handlers are new in each iteration, because the stream repeats
        // the same guids and would otherwise meet entities left by the previous pass.
        null_renderer_t renderer;
        {
            timeline_event_consumer_t consumer(renderer);
            // Declared after the consumer it is given, so it is destroyed first.
            std::unique_ptr<timeline_command_handlers_t> handlers;
            for (const auto& frame : input.frames) {
                // The first frame carries the stream metadata, and the handlers cannot be built
                // without its two versions. That frame is used up here; dispatching starts with
                // the second.
                if (handlers == nullptr) {
                    const auto metadata = read_stream_metadata(frame);
                    handlers = std::make_unique<timeline_command_handlers_t>(consumer, metadata.message_version,
                                                                             metadata.directory_version);
                } else {
                    dispatch_packet(*handlers, read_packet(frame));
                }
            }
        }
        // Read after the inner block has closed, so calls made while the consumer is being
        // destroyed are counted as well.
        calls += renderer.calls;
    }
    benchmark::DoNotOptimize(calls);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input.messages));
}
BENCHMARK(kovnn_consumer_and_model_to_null_renderer)->Unit(benchmark::kMillisecond);

// The channel processor over the same stream: frames in, CAM events built
// and handed to a sink that only counts them.
struct counting_sink_t {
    std::uint64_t events = 0;
    template <typename event_t>
    void enqueue(const vantor::ozqformat::capture::timestamp_tuple_t&, const event_t& event)
    {
        // Letting the address escape forces the event to be really built in memory, though nobody
        // reads it.
        benchmark::DoNotOptimize(&event);
        ++events;
    }
    // Warnings are dropped and do not enter the event count.
    void add_warning(const std::string&, const std::string&, vantor::warning_category_t, vantor::warning_severity_t) {}
};

struct uid_state_t {
    vantor::ds::opencl::cam_uid_allocator_t uids;
    // Returns a reference, so whatever the processor allocates comes from the one allocator held
    // here.
    vantor::ds::opencl::cam_uid_allocator_t& cam_uids() noexcept { return uids; }
};

void kovnn_channel_processor_to_counting_sink(benchmark::State& state)
{
    static const stream_input_t input;
    std::uint64_t events = 0;
    for (auto _ : state) {
        // A new allocator and sink per iteration make each pass start from the same state.
        uid_state_t vm;
        counting_sink_t sink;
        {
            vantor::ozqformat::external::estate_kovnn_v1_t<uid_state_t, counting_sink_t> processor(vm, sink);
            for (const auto& frame : input.frames) {
                // The processor gets the raw frames, the metadata frame included, so reading the
                // versions and splitting packets is part of this measurement.
                processor.consume(frame.data(), frame.size());
            }
            // Called once after the last frame, and before sink.events is read, so events sent at
            // the end of the stream are in the figure.
            processor.finish();
        }
        events += sink.events;
    }
    state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input.messages));
}
BENCHMARK(kovnn_channel_processor_to_counting_sink)->Unit(benchmark::kMillisecond);

// The model alone: 10 k inferences of a 50-layer network, 4 executions of each
// layer's workload per inference, every fact told directly.
void kovnn_entity_model_inferences(benchmark::State& state)
{
    // One iteration tells the model about 10000 * 50 * 4 = 2000000 executions. The guids and times
    // follow the same scheme as in stream_input_t, but no message is encoded or decoded, so the
    // difference to the consumer benchmark is mostly the channel's share.
    constexpr std::uint64_t inferences = 10'000;
    constexpr std::uint64_t layers = 50;
    constexpr std::uint64_t executions_per_layer = 4;
    std::uint64_t calls = 0;
    for (auto _ : state) {
        null_renderer_t renderer;
        {
            // The inner block destroys the model before renderer.calls is read, so calls from its
            // destructor count, and the renderer it refers to is still alive.
            entitymodel::entity_model_t model(renderer);
            model.set_entity_name(1, "resnet");
            model.set_entity_type(1, entity_type_t::network);
            model.set_entity_process_id(1, 4242);
            model.start_entity(1, 1'000);
            for (std::uint64_t layer = 0; layer < layers; ++layer) {
                const std::uint64_t guid = 100 + 2 * layer;
                model.set_entity_type(guid, entity_type_t::layer);
                model.add_child(1, guid);
                model.set_entity_type(guid + 1, entity_type_t::workload);
                model.set_entity_backend_id(guid + 1, "GpuAcc");
                model.add_child(guid, guid + 1);
                if (layer != 0) {
                    model.add_connection(guid - 2, guid);
                }
            }
            std::uint64_t next = 1'000'000;
            std::uint64_t time = 10'000;
            for (std::uint64_t i = 0; i < inferences; ++i) {
                const std::uint64_t inference = next++;
                model.set_entity_type(inference, entity_type_t::inference);
                model.add_execution_of(1, inference);
                model.start_entity(inference, time++);
                for (std::uint64_t layer = 0; layer < layers; ++layer) {
                    for (std::uint64_t e = 0; e < executions_per_layer; ++e) {
                        const std::uint64_t execution = next++;
                        model.set_entity_type(execution, entity_type_t::workload_execution);
                        // The odd guid of the layer's workload: 101 for layer 0, 199 for layer 49.
                        model.add_execution_of(101 + 2 * layer, execution);
                        // An execution gets two relations: it is an execution of the workload, and
                        // a child of the inference it ran in.
                        model.add_child(inference, execution);
                        model.start_entity(execution, time);
                        model.end_entity(execution, time + 5);
                        time += 10;
                    }
                }
                // The time has already moved past the last execution's end, so the inference
                // closes after all its children.
                model.end_entity(inference, time++);
            }
        }
        calls += renderer.calls;
    }
    benchmark::DoNotOptimize(calls);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inferences));
    // Items are inferences here; this counter gives the same run per execution, 200 times as many.
    state.counters["executions/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * inferences * layers * executions_per_layer),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(kovnn_entity_model_inferences)->Unit(benchmark::kMillisecond);

} // namespace
