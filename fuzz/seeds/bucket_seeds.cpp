// Writes the one-bucket inputs of the fuzz targets, which keep input-keyed
// tables honest about seeding their hash: ids and keys that a standard
// unordered container hashed by the identity would put all in one bucket
// (multiples of the bucket count its table reaches), and the keys of a line
// that a fixed string hash would put in one cluster of the tracepoint
// format's key index. Each is at most 1.2 MB; fuzz/make_corpus.sh runs it.
//   vantor_fuzz_bucket_seeds <target> <output folder>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "data-source/perf/perf_abi.hpp"
#include "fuzz_files.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/hash_flood.hpp"
#include "testing/hoskel_writer.hpp"
#include "testing/jitdump_writer.hpp"
#include "testing/kovnn_writer.hpp"
#include "testing/protobuf_writer.hpp"
#include "testing/qerb_trace_writer.hpp"

namespace {

using namespace vantor;
namespace qt = vantor::testing::qerb;

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    testing::jitdump::write_file(path, bytes);
}

// Context switches to threads whose unique ids (identifier + 1) share a
// bucket, raw as many as 1.2 MB holds, and compressed as many as the target
// reads.
void qerb_read_seeds(const std::filesystem::path& output)
{
    const auto trace = [](std::size_t count) {
        std::vector<qt::record_bytes_t> records{qt::timestamp_bytes(1)};
        for (const std::uint64_t unique_id : testing::one_bucket_keys(count, 1)) {
            records.push_back(qt::context_switch_bytes(0x81, 7, unique_id - 1));
        }
        return records;
    };
    qt::write_trace_file(output / "one_bucket_threads_raw", qt::header_bytes(0, 12, 0, 0x40),
                         trace((1'200'000 - 64) / 32), qt::compression_t::raw);
    qt::write_trace_file(output / "one_bucket_threads_zlib",
                         qt::header_bytes(0, 12, qt::mode_flags_of(qt::compression_t::zlib), 0x40), trace(65'534),
                         qt::compression_t::zlib);
    // The writer leaves its compressing script beside the file.
    std::filesystem::remove(output / "qerb_fixture_codec.py");
}

// One proc frame: attributes under keys, then a keys record of sample ids,
// each sharing a bucket.
void perf_keys_seeds(const std::filesystem::path& output)
{
    constexpr std::size_t count = 60'000;
    constexpr std::size_t attribute_count = 2'000;
    const std::vector<std::uint64_t> ids = testing::one_bucket_keys(count, 0);
    ds::perf::perf_event_attr_t attr;
    attr.sample_type = ds::perf::perf_sample_time | ds::perf::perf_sample_id;
    attr.flag_bits = std::uint64_t{1} << ds::perf::perf_attr_flag::sample_id_all;
    testing::proc_frame_builder_t attributes(0);
    std::vector<std::pair<std::int64_t, std::int32_t>> pairs;
    for (std::size_t i = 0; i < count; ++i) {
        const auto key = static_cast<std::int32_t>(ids[i] % 0x7fffffff);
        if (i < attribute_count) {
            attributes.pea(attr, 120, key);
        }
        pairs.emplace_back(static_cast<std::int64_t>(ids[i]), key);
    }
    testing::proc_frame_builder_t keys(0);
    keys.keys(pairs);
    testing::bytes_t file;
    testing::append_frame(file, attributes.frame());
    testing::append_frame(file, keys.frame());
    write_bytes(output / "one_bucket_sample_ids_and_keys", file);
}

// A header_event line of keys a fixed string hash puts in the first slots of
// the line's index, through the ftrace text of the kernel-texts target.
void kernel_texts_seeds(const std::filesystem::path& output)
{
    constexpr std::size_t keys = 90'000;
    const std::size_t mask = std::bit_ceil(2 * keys) - 1;
    std::string line;
    std::size_t found = 0;
    for (std::uint64_t i = 0; found < keys; ++i) {
        const std::string key = std::to_string(i);
        if ((std::hash<std::string_view>{}(key) & mask) < keys) {
            line += "\t" + key;
            ++found;
        }
    }
    line += "\n";
    const fuzz::bytes_t header_event(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    std::vector<std::uint8_t> joined = fuzz::join_files({header_event, {}, {}, {}});
    joined.insert(joined.begin(), 1);
    write_bytes(output / "one_cluster_header_event_keys", joined);
}

// Perfetto packets, each in its own channel frame (a 16-bit length first),
// after the byte that picks the Perfetto channel.
class perfetto_channel_t {
public:
    void add(const testing::protobuf_writer_t& packet)
    {
        const std::vector<std::uint8_t> frame = testing::perfetto_packet_frame(packet.data());
        bytes_.push_back(static_cast<std::uint8_t>(frame.size()));
        bytes_.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
        bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    }
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_{0};
};

// Packet sequences, and the graphics contexts one sequence interns, whose
// ids share a bucket.
void gpu_timeline_channels_seeds(const std::filesystem::path& output)
{
    using testing::protobuf_writer_t;
    perfetto_channel_t sequences;
    for (const std::uint64_t id : testing::one_bucket_keys(50'000, 1)) {
        sequences.add(protobuf_writer_t().varint(10, id));
    }
    write_bytes(output / "one_bucket_sequences", sequences.bytes());

    constexpr std::size_t count = 90'000;
    constexpr std::size_t per_packet = 4'000;
    const std::vector<std::uint64_t> iids = testing::one_bucket_keys(count, 1);
    perfetto_channel_t contexts;
    for (std::size_t first = 0; first < count; first += per_packet) {
        protobuf_writer_t interned;
        for (std::size_t i = first; i < std::min(count, first + per_packet); ++i) {
            interned.message(23, protobuf_writer_t().varint(1, iids[i]).varint(2, 100).varint(3, 2));
        }
        // The first packet clears the sequence's incremental state.
        contexts.add(protobuf_writer_t().varint(10, 1).varint(13, first == 0 ? 3 : 2).message(12, interned));
    }
    write_bytes(output / "one_bucket_interned_contexts", contexts.bytes());
}

// A "KOVNN_V1" channel: its stream metadata and directory, then timeline
// packets of labels or of events whose guids share a bucket, each packet in
// its own channel frame (a 16-bit length first).
void kovnn_consume_seeds(const std::filesystem::path& output)
{
    namespace kw = testing::kovnn;
    const auto channel = [&](const std::string& name, std::size_t count, std::size_t per_packet, bool labels) {
        std::vector<std::uint8_t> bytes;
        const auto add = [&](const kw::bytes_t& frame) {
            bytes.push_back(static_cast<std::uint8_t>(frame.size()));
            bytes.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        };
        add(kw::stream_metadata());
        add(kw::directory_packet(8));
        const std::vector<std::uint64_t> guids = testing::one_bucket_keys(count, 1);
        for (std::size_t first = 0; first < count; first += per_packet) {
            kw::timeline_writer_t writer(8);
            for (std::size_t i = first; i < std::min(count, first + per_packet); ++i) {
                if (labels) {
                    writer.label(guids[i], "l");
                } else {
                    writer.event(i, 1, guids[i]);
                }
            }
            add(writer.packet());
        }
        write_bytes(output / name, bytes);
    };
    channel("one_bucket_labels", 55'000, 3'000, true);
    channel("one_bucket_events", 40'000, 2'000, false);
}

// hoskel.raw headers: a task table whose task ids, and cores whose cluster
// keys, share a bucket.
void hoskel_convert_seeds(const std::filesystem::path& output)
{
    namespace hw = testing::hoskel;
    {
        hw::capture_description_t c;
        c.pointer_64 = false;
        hw::string_table_writer_t strings;
        const std::uint32_t name = strings.add("t");
        for (const std::uint64_t task : testing::one_bucket_keys(45'000, 1)) {
            c.tasks.push_back({.timestamp = 1, .task_id = static_cast<std::uint32_t>(task), .name = name});
        }
        c.task_capacity = static_cast<std::uint32_t>(c.tasks.size());
        c.string_table = strings.bytes();
        write_bytes(output / "one_bucket_tasks", hw::render_capture(c));
    }
    {
        hw::capture_description_t c;
        c.pointer_64 = false;
        hw::string_table_writer_t strings;
        c.name = strings.add("cores");
        for (const std::uint64_t key : testing::one_bucket_keys(30'000, 1)) {
            c.cores.push_back({.midr = 0x410FD034, .cluster_key = static_cast<std::uint32_t>(key)});
        }
        c.string_table = strings.bytes();
        write_bytes(output / "one_bucket_cluster_keys", hw::render_capture(c));
    }
}

const std::map<std::string, std::function<void(const std::filesystem::path&)>> targets = {
    {"hoskel_convert", hoskel_convert_seeds},
    {"kovnn_consume", kovnn_consume_seeds},
    {"gpu_timeline_channels", gpu_timeline_channels_seeds},
    {"qerb_read", qerb_read_seeds},
    {"decode_frames", perf_keys_seeds},
    {"ozq_capture", perf_keys_seeds},
    {"kernel_texts", kernel_texts_seeds},
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || !targets.contains(argv[1])) {
        std::fprintf(stderr, "usage: vantor_fuzz_bucket_seeds <target> <output folder>\n");
        return 2;
    }
    const std::filesystem::path output = argv[2];
    std::filesystem::create_directories(output);
    targets.at(argv[1])(output);
    return 0;
}
