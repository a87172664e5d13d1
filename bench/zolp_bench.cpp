// The Dulra channel's decoders: zolp packets framed from frames of 1 B, 4 KiB
// and 64 KiB, a 16 MiB huge packet reassembled from 4 KiB frames beside one
// memcpy of it, and software-trace messages fed whole or a byte at a time.

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstring>

#include "data-source/zolp/encapsulation/packet_buffer.hpp"
#include "data-source/zolp/message_mapper.hpp"
#include "data-source/zolp/swtrace_processor.hpp"
#include "testing/counting_message_visitor.hpp"
#include "testing/zolp_decoding_consumer.hpp"
#include "testing/zolp_writer.hpp"

namespace {

namespace zolp = vantor::testing::zolp;
namespace swtrace = vantor::testing::swtrace;
using vantor::ds::zolp::encapsulation::packet_buffer_t;
using bytes_t = std::vector<std::uint8_t>;

// Shared by the stream and the consumers: counter_and_timeline_stream names and samples ids 0 to
// 31, and configure registers the same range, so both sides follow a change made here.
constexpr std::uint16_t counters_per_packet = 32;

// The kernel keeps this as a high-water mark for the whole process and it never falls, so a
// reading covers whatever ran earlier and the static input data as well, not just the benchmark
// that reports it.
double peak_rss_mib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

// Software-trace messages of an OpenCL session, repeated: new, enqueue,
// kernel binding, timestamps and deletion of commands, about 40 bytes each.
bytes_t session_messages(std::size_t commands)
{
    swtrace::message_writer_t m;
    const auto& d = swtrace::dulra_declaration;
    using u = std::uint64_t;
    for (u c = 0; c < commands; ++c) {
        // Commands are 100 apart and everything of one command fits into its slot: c = 1 gives t =
        // 1100, messages at 1100 to 1107 and a closure running from 1110 to 1150, before the next
        // command at 1200. The closure and the command are deleted in the same round, so one of
        // each at most is open at a time.
        const u t = 1000 + 100 * c, command = 0x7000 + c, closure = 0x9000 + c;
        m.message(d("CINSTR_TL_NEW_COMMAND"), {t, u{42}, command});
        m.message(d("CINSTR_TL_RET_COMMAND_QUEUE"), {t + 1, u{42}, command, u{0x5000}});
        m.message(d("CINSTR_TL_NEW_CLOSURE"), {t + 2, u{42}, closure});
        m.message(d("CINSTR_TL_RET_CLOSURE_KERNEL"), {t + 3, u{42}, closure, u{0x6000}});
        m.message(d("CINSTR_TL_ATTRIB_KERNEL_NAME"), {t + 4, u{42}, u{0x6000}, std::string("vector_add")});
        m.message(d("CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS"), {t + 5, u{42}, closure, t + 10, t + 50});
        m.message(d("CINSTR_TL_DEL_CLOSURE"), {t + 6, u{42}, closure});
        m.message(d("CINSTR_TL_DEL_COMMAND"), {t + 7, u{42}, command});
    }
    return m.data();
}

// Has to equal the number of message calls in the loop of session_messages: BM_swtrace_messages
// multiplies it by the number of commands and reports an error if the total differs.
constexpr std::size_t messages_per_command = 8;

struct packet_stream_t {
    bytes_t bytes;
    std::size_t packets = 0;
};

// 32-counter packets and timeline packets of about 300 bytes, alternating.
const packet_stream_t& counter_and_timeline_stream()
{
    // Built on the first call and kept until exit, so the reference stays valid. The benchmark
    // asks for it before its timed loop, which keeps the building out of the measurement.
    static const packet_stream_t stream = [] {
        packet_stream_t s;
        s.bytes = zolp::stream_info_packet({.info_word_2 = 42, .tiebreak = 4});
        std::vector<zolp::counter_name_t> names;
        for (std::uint16_t id = 0; id < counters_per_packet; ++id) {
            names.push_back({id, "COUNTER_" + std::to_string(id)});
        }
        zolp::append(s.bytes, zolp::counter_names_packet(names));
        zolp::append(s.bytes, zolp::timeline_packet(0, 0, 0, swtrace::directory(swtrace::dulra_declarations())));
        // The stream info, the counter names and the message directory, which go ahead of the
        // samples and messages that refer to them.
        s.packets = 3;
        const bytes_t messages = session_messages(20000);
        // Pieces are cut without regard to message boundaries, so a message can start in one
        // timeline packet and end in the next, with a counter packet in between.
        constexpr std::size_t piece = 300;
        for (std::size_t at = 0, i = 0; at < messages.size(); at += piece, ++i) {
            std::vector<std::pair<std::uint16_t, std::uint32_t>> values;
            for (std::uint16_t id = 0; id < counters_per_packet; ++id) {
                values.emplace_back(id, static_cast<std::uint32_t>(i * id));
            }
            zolp::append(s.bytes, zolp::hw_counter_packet(1000 + i, values));
            // The last piece is usually shorter, and a subspan reaching past the end would be
            // undefined: 650 bytes would give pieces of 300, 300 and 50.
            const auto part = std::span(messages).subspan(at, std::min(piece, messages.size() - at));
            zolp::append(s.bytes, zolp::timeline_packet(0, 0, 0, part));
            s.packets += 2;
        }
        return s;
    }();
    return stream;
}

// Each name is a fixed prefix followed by the name the stream's counter names packet gives to the
// same id, so the two spellings have to change together.
void configure(vantor::testing::zolp_decoding_consumer_t& consumer)
{
    for (std::uint32_t id = 0; id < counters_per_packet; ++id) {
        consumer.add_configured_counter("KOV_Dulra-COUNTER_" + std::to_string(id), id);
    }
}

// Frame edges ignore packet edges; the caller's buffer carries a partial packet from one call to
// the next. For 10000 bytes and frames of 4096 the calls get 4096, 4096 and 1808 bytes. A
// frame_size of 0 would never advance the loop.
void consume_in_frames(packet_buffer_t& buffer, vantor::testing::zolp_decoding_consumer_t& consumer,
                       std::span<const std::uint8_t> bytes, std::size_t frame_size)
{
    for (std::size_t at = 0; at < bytes.size(); at += frame_size) {
        buffer.consume(bytes.subspan(at, std::min(frame_size, bytes.size() - at)), consumer);
    }
}

void BM_consume_packets(benchmark::State& state)
{
    const auto frame_size = static_cast<std::size_t>(state.range(0));
    const packet_stream_t& stream = counter_and_timeline_stream();
    std::size_t samples = 0;
    for (auto _ : state) {
        // A new buffer and consumer per iteration let the stream start again from its first packet
        // with counts at zero. Their setup, configure included, is therefore part of the measured
        // time.
        packet_buffer_t buffer;
        vantor::testing::zolp_decoding_consumer_t consumer;
        configure(consumer);
        consume_in_frames(buffer, consumer, stream.bytes, frame_size);
        // Overwritten rather than summed, so the check after the loop sees the last iteration
        // alone.
        samples = consumer.counts().counter_samples;
        benchmark::DoNotOptimize(samples);
    }
    if (samples == 0) {
        state.SkipWithError("no counter was decoded");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stream.packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.bytes.size()));
    state.counters["stream_MiB"] = static_cast<double>(stream.bytes.size()) / (1 << 20);
}
BENCHMARK(BM_consume_packets)->Arg(1)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

const bytes_t& huge_packet(std::size_t mib)
{
    // Both packets are built on the first call, whichever size is asked for, so the peak memory of
    // the 4 MiB run includes the 16 MiB packet too. Any size other than 4 selects the larger one.
    static const bytes_t packets[2] = {zolp::huge_packet({.timestamp = 1}, bytes_t(std::size_t{4} << 20, 0x5A)),
                                       zolp::huge_packet({.timestamp = 1}, bytes_t(std::size_t{16} << 20, 0x5A))};
    return packets[mib == 4 ? 0 : 1];
}

// Hands each packet on without decoding it.
class null_consumer_t final : public vantor::ds::zolp::encapsulation::zolp_packet_consumer_t {
public:
    // Shows that reassembly finished: a run over one huge packet has to leave exactly 1 here.
    std::size_t packets = 0;
    vantor::byte_order_t get_byte_order() override { return vantor::byte_order_t::little_endian; }
    bool consume_packet(const vantor::ds::zolp::encapsulation::header_t&, std::span<const std::uint8_t>) override
    {
        ++packets;
        return false;
    }
};

// One huge packet of 4 or 16 MiB from 4 KiB frames: reassembly alone, or
// with the decoding (a copy of the payload) and the image built from it
// (another copy).
void BM_huge_packet_in_4k_frames(benchmark::State& state)
{
    const bytes_t& packet = huge_packet(static_cast<std::size_t>(state.range(0)));
    const bool decode = state.range(1) != 0;
    for (auto _ : state) {
        // Starts empty each time, so the cost of growing the storage for the packet is measured
        // along with the copying.
        packet_buffer_t buffer;
        if (decode) {
            vantor::testing::zolp_decoding_consumer_t consumer;
            consume_in_frames(buffer, consumer, packet, 4096);
            if (consumer.counts().images != 1) {
                state.SkipWithError("the huge packet was not decoded");
            }
        } else {
            null_consumer_t consumer;
            // The loop of consume_in_frames written out, since that function takes the decoding
            // consumer's type.
            for (std::size_t at = 0; at < packet.size(); at += 4096) {
                buffer.consume(std::span(packet).subspan(at, std::min<std::size_t>(4096, packet.size() - at)),
                               consumer);
            }
            if (consumer.packets != 1) {
                state.SkipWithError("the huge packet was not framed");
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
// Sizes rise and decoding comes last because the peak memory figure can only grow from one run to
// the next.
BENCHMARK(BM_huge_packet_in_4k_frames)
    ->ArgNames({"MiB", "decode"})
    ->Args({4, 0})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Unit(benchmark::kMillisecond);

// The floor: one copy of the packet into memory already touched, and into
// a fresh mapping, whose pages fault in as they are written (as those of any
// buffer of 32 MiB or more do, which the C library maps afresh each time).
void BM_memcpy_16MiB(benchmark::State& state)
{
    const bytes_t& packet = huge_packet(16);
    const bool fresh = state.range(0) != 0;
    // The vector zero-fills its bytes here, which touches its pages before timing starts; the
    // fresh case leaves it empty and allocates nothing.
    bytes_t copy(fresh ? 0 : packet.size());
    for (auto _ : state) {
        if (fresh) {
            // Mapping and unmapping stay inside the timed loop, so the fresh figure holds their
            // cost as well as the page faults.
            void* mapping = mmap(nullptr, packet.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapping == MAP_FAILED) {
                state.SkipWithError("no mapping");
                break;
            }
            std::memcpy(mapping, packet.data(), packet.size());
            benchmark::ClobberMemory();
            munmap(mapping, packet.size());
        } else {
            std::memcpy(copy.data(), packet.data(), packet.size());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_memcpy_16MiB)->ArgName("fresh")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

const bytes_t& swtrace_stream()
{
    // The directory precedes the messages it declares. The 25000 commands are repeated in the
    // check of BM_swtrace_messages, and the two have to agree.
    static const bytes_t stream = [] {
        bytes_t s = swtrace::directory(swtrace::dulra_declarations());
        const bytes_t messages = session_messages(25000);
        s.insert(s.end(), messages.begin(), messages.end());
        return s;
    }();
    return stream;
}

void BM_swtrace_messages(benchmark::State& state)
{
    const std::size_t piece = state.range(0) == 0 ? swtrace_stream().size() : static_cast<std::size_t>(state.range(0));
    const bytes_t& stream = swtrace_stream();
    std::size_t calls = 0;
    for (auto _ : state) {
        // Declared before the processor and so destroyed after it, which keeps the factory alive
        // for as long as the processor made with it.
        vantor::ds::zolp::dulra_message_mapper_factory_t factory;
        vantor::ds::zolp::swtrace_processor_t processor(0, factory);
        vantor::testing::counting_message_visitor_t visitor;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            processor.consume(std::span(stream).subspan(at, std::min(piece, stream.size() - at)), visitor);
        }
        calls = visitor.calls;
    }
    // An exact comparison, 25000 * 8 = 200000 calls, so surplus calls fail it just as missing ones
    // do.
    if (calls != 25000 * messages_per_command) {
        state.SkipWithError("messages were lost");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * calls));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
// 0: the whole stream in one call; 1: a byte per call.
BENCHMARK(BM_swtrace_messages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
