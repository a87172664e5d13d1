#pragma once

// An encoder of ozq capture data files, written from the frame format's text
// rather than from our decoders, so that tests of the decoders meet bytes no
// decoder wrote. Every builder yields a frame: its type byte and fields; a
// data file is frames, each after its u32 length (append_frame).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data-source/perf/perf_event_attr.hpp"

namespace vantor::testing {

using bytes_t = std::vector<std::uint8_t>;

// Little-endian fields, packed integers, packed strings, blobs and
// NUL-terminated texts, appended in call order.
class byte_writer_t {
public:
    byte_writer_t& u8(std::uint8_t value);
    byte_writer_t& u16(std::uint16_t value);
    byte_writer_t& u32(std::uint32_t value);
    byte_writer_t& u64(std::uint64_t value);
    // One packed integer of the 64-bit pattern: unsigned values are passed as
    // their bits (static_cast<std::int64_t>).
    byte_writer_t& packed(std::int64_t value);
    byte_writer_t& bytes(std::span<const std::uint8_t> data);
    byte_writer_t& bytes(std::string_view data);
    // A packed length, then the bytes.
    byte_writer_t& packed_string(std::string_view text);
    byte_writer_t& blob(std::span<const std::uint8_t> data);
    // The bytes and a terminating zero byte.
    byte_writer_t& text(std::string_view text);

    const bytes_t& data() const noexcept { return data_; }
    bytes_t take() noexcept { return std::move(data_); }

private:
    bytes_t data_;
};

// Frame type bytes.
enum class frame_type_t : std::uint8_t {
    summary = 1,
    block_counter = 5,
    external = 10,
    proc = 11,
    perf_data = 12,
    spe_aux = 14,
    perf_sync_thread = 15,
    metadata = 16,
};

// Appends the frame's length word and the frame to a data file.
void append_frame(bytes_t& file, std::span<const std::uint8_t> frame);

// The 11 bytes every summary message starts with: "1\n2\r\n3\r4\n\r5".
inline constexpr std::string_view summary_canary = "1\n2\r\n3\r4\n\r5";

struct smessage_t {
    std::string canary = std::string(summary_canary);
    std::int64_t wallclock_time = 0;
    std::int64_t boot_time = 0;
    std::int64_t monotonic_time = 0;
    // Written for captures of version 9.1.0 and later only.
    std::optional<std::int64_t> clock_monotonic_start;
    std::vector<std::pair<std::string, std::string>> attributes;
    // The list's end: an empty key, or the end of the frame when false.
    bool end_attributes_with_empty_key = true;
};

class summary_frame_builder_t {
public:
    summary_frame_builder_t();
    summary_frame_builder_t& smessage(const smessage_t& message);
    summary_frame_builder_t& core(std::uint32_t no, std::uint32_t cpuid, std::string_view name);
    // A record tag of our own choosing, for malformed frames.
    summary_frame_builder_t& tag(std::int32_t record_tag);
    bytes_t frame() const { return out_.data(); }

private:
    byte_writer_t out_;
};

struct counter_entry_t {
    std::int32_t device_no = 0; // -1 ends the record
    std::int32_t key = 0;
    std::int64_t value = 0;
};

// proc records of one device.
class proc_frame_builder_t {
public:
    explicit proc_frame_builder_t(std::int32_t device_no);

    // pea: type and size, then size - 8 bytes of the attribute after its type
    // and size (zeros, or extra_bytes, past its 120 bytes), then the key. A size
    // below 8 writes no body.
    proc_frame_builder_t& pea(const ds::perf::perf_event_attr_t& attr, std::uint32_t size, std::int32_t key,
                              std::span<const std::uint8_t> extra_bytes = {});
    proc_frame_builder_t& keys(std::span<const std::pair<std::int64_t, std::int32_t>> id_key_pairs);
    proc_frame_builder_t& tracepoint_format(std::string_view format);
    proc_frame_builder_t& memmap(std::int32_t pid, std::int32_t tid, std::string_view maps);
    // ppid is written only for perf captures of version 9.6 and later.
    proc_frame_builder_t& comm(std::int32_t pid, std::int32_t tid, std::optional<std::int32_t> ppid,
                               std::string_view image, std::string_view comm);
    // count, the keys, then the read_format block as little-endian u64 words.
    proc_frame_builder_t& legacy_keys(std::span<const std::int32_t> keys, std::span<const std::uint64_t> block_words);
    proc_frame_builder_t& online(std::int64_t timestamp, std::int32_t device_no);
    proc_frame_builder_t& offline(std::int64_t timestamp, std::int32_t device_no);
    proc_frame_builder_t& kallsyms(std::string_view text);
    // The entries as given; add {-1} to end the record before the frame does.
    proc_frame_builder_t& counter(std::int64_t timestamp, std::span<const counter_entry_t> entries);
    proc_frame_builder_t& ftrace_header_page(std::string_view text);
    proc_frame_builder_t& ftrace_header_event(std::string_view text);
    proc_frame_builder_t& metric_event_key(std::int32_t metric_key, std::uint32_t event_code, std::int32_t event_key,
                                           std::uint32_t type);
    proc_frame_builder_t& kernel_build_id(std::span<const std::uint8_t> build_id);
    proc_frame_builder_t& kernel_module_build_id(std::string_view module_name, std::span<const std::uint8_t> build_id);
    proc_frame_builder_t& tag(std::int32_t record_tag);
    bytes_t frame() const { return out_.data(); }

private:
    byte_writer_t out_;
};

// The attribute's 120 bytes in the kernel's layout.
bytes_t perf_event_attr_bytes(const ds::perf::perf_event_attr_t& attr);

// perf_data blocks: a device number, a u32 byte count, the packed records.
class perf_data_frame_builder_t {
public:
    perf_data_frame_builder_t();
    perf_data_frame_builder_t& block(std::int32_t device_no, std::span<const std::uint8_t> packed_records);
    // A block whose length word says something else than the bytes that follow.
    perf_data_frame_builder_t& block_with_length(std::int32_t device_no, std::uint32_t length,
                                                 std::span<const std::uint8_t> packed_records);
    bytes_t frame() const { return out_.data(); }

private:
    byte_writer_t out_;
};

// block_counter: a CPU, then {key, value} records.
bytes_t block_counter_frame(std::int32_t cpu, std::span<const std::pair<std::int32_t, std::int64_t>> records);

// spe_aux: device number, offset in that CPU's aux stream, length, data. The
// length word is the data's size unless given.
bytes_t spe_aux_frame(std::int32_t device_no, std::int64_t offset, std::span<const std::uint8_t> data,
                      std::optional<std::uint32_t> length = std::nullopt);

// external: close commands (-1, fd), then optionally one descriptor and its bytes.
class external_frame_builder_t {
public:
    external_frame_builder_t();
    external_frame_builder_t& close(std::int32_t fd);
    // Ends the frame's commands: the channel's bytes run to the frame's end.
    external_frame_builder_t& data(std::int32_t fd, std::span<const std::uint8_t> bytes);
    external_frame_builder_t& data(std::int32_t fd, std::string_view bytes);
    bytes_t frame() const { return out_.data(); }

private:
    byte_writer_t out_;
};

struct sync_point_t {
    std::int64_t clock_monotonic_raw = 0;
    std::int64_t vcount = 0;
};

struct sync_thread_t {
    std::int32_t pid = 0;
    std::int32_t tid = 0;
    std::int64_t freq = 0;
    std::vector<sync_point_t> points;
};

// perf_sync_thread: a device number, then the thread and its points if given.
bytes_t perf_sync_thread_frame(std::int32_t device_no, const std::optional<sync_thread_t>& thread);

// metadata: {key, text} records.
bytes_t metadata_frame(std::span<const std::pair<std::int32_t, std::string>> records);

// Data file 0 of a one-VM capture whose channels all speak one protocol: the
// summary (the message given, two cores), then the channels' frames, one
// external frame each, taken in turn from each channel that has any left
// (channel i on descriptor 3 + i, its first frame after the name line
// "<protocol>\n"), then one frame closing every descriptor.
bytes_t external_channels_data_file(const smessage_t& summary, std::string_view protocol,
                                    const std::vector<std::vector<bytes_t>>& channels);

} // namespace vantor::testing
