/*
 * Builds binary frames in memory field by field and joins them into a file image. A byte writer
 * appends to one growing buffer and returns itself, so call order is the byte order on the wire.
 * The frame builders and the free frame functions each start with a frame type byte, then append
 * records whose numbers are mostly packed integers. Nothing goes back to patch earlier bytes, so a
 * builder call made out of order yields a different frame. A finished frame carries no length of
 * its own; append_frame puts one in front when the frame joins a file.
 */
#include "testing/frame_encoder.hpp"

#include <algorithm>
#include <cstring>

#include "core/codec/packed_int.hpp"

namespace vantor::testing {

namespace {

// Shifting the value, rather than copying its memory, gives the same bytes on a host of any
// endianness. The width comes from the argument's type: a 16-bit 0x1234 is appended as 34 12,
// while the same number passed as 32 bits adds two zero bytes after them.
template <typename value_t>
void append_little_endian(bytes_t& data, value_t value)
{
    for (unsigned i = 0; i < sizeof(value_t); ++i) {
        data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

} // namespace

byte_writer_t& byte_writer_t::u8(std::uint8_t value)
{
    data_.push_back(value);
    return *this;
}

byte_writer_t& byte_writer_t::u16(std::uint16_t value)
{
    append_little_endian(data_, value);
    return *this;
}

byte_writer_t& byte_writer_t::u32(std::uint32_t value)
{
    append_little_endian(data_, value);
    return *this;
}

byte_writer_t& byte_writer_t::u64(std::uint64_t value)
{
    append_little_endian(data_, value);
    return *this;
}

// The integer has no fixed width: the codec fills a scratch buffer sized for its longest encoding
// and returns how many bytes it used, and just those are appended. Narrower arguments widen to 64
// bits first, so an unsigned 32-bit value stays positive while a signed -1 stays -1.
byte_writer_t& byte_writer_t::packed(std::int64_t value)
{
    std::uint8_t out[codec::max_packed_int_size];
    const std::size_t size = codec::pack_packed_int(value, out);
    data_.insert(data_.end(), out, out + size);
    return *this;
}

byte_writer_t& byte_writer_t::bytes(std::span<const std::uint8_t> data)
{
    data_.insert(data_.end(), data.begin(), data.end());
    return *this;
}

byte_writer_t& byte_writer_t::bytes(std::string_view data)
{
    data_.insert(data_.end(), data.begin(), data.end());
    return *this;
}

// Length first, then the raw characters with no terminator, so the text may hold zero bytes.
// Contrast with text(), which writes no length and ends in a zero.
byte_writer_t& byte_writer_t::packed_string(std::string_view text)
{
    return packed(static_cast<std::int64_t>(text.size())).bytes(text);
}

byte_writer_t& byte_writer_t::blob(std::span<const std::uint8_t> data)
{
    return packed(static_cast<std::int64_t>(data.size())).bytes(data);
}

// The end is marked only by the zero byte. A zero inside the text is written unchanged and can't
// be told from the terminator.
byte_writer_t& byte_writer_t::text(std::string_view text)
{
    return bytes(text).u8(0);
}

// The prefix is a fixed four-byte little-endian count that covers the frame but not itself: a
// 300-byte frame is preceded by 2C 01 00 00. The frame must not be a view into the file buffer,
// because the first insert may reallocate it.
void append_frame(bytes_t& file, std::span<const std::uint8_t> frame)
{
    byte_writer_t length;
    length.u32(static_cast<std::uint32_t>(frame.size()));
    file.insert(file.end(), length.data().begin(), length.data().end());
    file.insert(file.end(), frame.begin(), frame.end());
}

namespace {

constexpr std::int32_t summary_smessage_tag = 1;
constexpr std::int32_t summary_core_tag = 3;

// These numbers are written into the frame as record tags, so changing one changes the bytes
// produced. Order in the list has no effect, since each value is explicit.
enum class proc_tag_t : std::int32_t {
    pea = 1,
    keys = 2,
    tracepoint_format = 3,
    memmap = 4,
    comm = 5,
    legacy_keys = 6,
    online = 7,
    offline = 8,
    kallsyms = 9,
    counter = 10,
    ftrace_header_page = 11,
    ftrace_header_event = 12,
    metric_event_key = 13,
    kernel_build_id = 14,
    kernel_module_build_id = 15,
};

std::int64_t tag_of(proc_tag_t tag)
{
    return static_cast<std::int64_t>(tag);
}

} // namespace

summary_frame_builder_t::summary_frame_builder_t()
{
    out_.u8(static_cast<std::uint8_t>(frame_type_t::summary));
}

// Optional parts leave no placeholder: without a clock_monotonic_start the first attribute key
// directly follows monotonic_time.
summary_frame_builder_t& summary_frame_builder_t::smessage(const smessage_t& message)
{
    out_.packed(summary_smessage_tag)
        .packed_string(message.canary)
        .packed(message.wallclock_time)
        .packed(message.boot_time)
        .packed(message.monotonic_time);
    if (message.clock_monotonic_start) {
        out_.packed(*message.clock_monotonic_start);
    }
    // Pairs are written without a count, in the container's iteration order, so their number can't
    // be read from the record itself.
    for (const auto& [key, value] : message.attributes) {
        out_.packed_string(key).packed_string(value);
    }
    // The closing key stands alone, with no value after it. With the flag off, whatever is
    // appended next follows the last value directly.
    if (message.end_attributes_with_empty_key) {
        out_.packed_string("");
    }
    return *this;
}

summary_frame_builder_t& summary_frame_builder_t::core(std::uint32_t no, std::uint32_t cpuid, std::string_view name)
{
    out_.packed(summary_core_tag).packed(no).packed(cpuid).packed_string(name);
    return *this;
}

// Writes a bare tag with no body, which allows a tag that the other methods don't produce, or a
// record that stops right after its tag.
summary_frame_builder_t& summary_frame_builder_t::tag(std::int32_t record_tag)
{
    out_.packed(record_tag);
    return *this;
}

// Each field is written at its own width, which yields 120 bytes with no padding and in
// little-endian order whatever the host. The first eight bytes are type and size; pea() relies on
// that when it cuts them off.
bytes_t perf_event_attr_bytes(const ds::perf::perf_event_attr_t& attr)
{
    byte_writer_t out;
    out.u32(attr.type)
        .u32(attr.size)
        .u64(attr.config)
        .u64(attr.sample_period)
        .u64(attr.sample_type)
        .u64(attr.read_format)
        .u64(attr.flag_bits)
        .u32(attr.wakeup_watermark)
        .u32(attr.bp_type)
        .u64(attr.config1)
        .u64(attr.config2)
        .u64(attr.branch_sample_type)
        .u64(attr.sample_regs_user)
        .u32(attr.sample_stack_user)
        .u32(static_cast<std::uint32_t>(attr.clockid))
        .u64(attr.sample_regs_intr)
        .u32(attr.aux_watermark)
        .u16(attr.sample_max_stack)
        .u16(attr.reserved2)
        .u32(attr.aux_sample_size)
        .u32(attr.reserved3);
    return out.take();
}

// The device number belongs to the frame head, so it is written once here and the records that
// follow share it, though online and offline also carry a device number of their own.
proc_frame_builder_t::proc_frame_builder_t(std::int32_t device_no)
{
    out_.u8(static_cast<std::uint8_t>(frame_type_t::proc)).packed(device_no);
}

// Writes type and the size argument itself, then the attribute bytes from offset 8 up to size. The
// size argument wins over attr.size, so a caller can describe a shorter or longer structure than
// the 120 bytes known here.
proc_frame_builder_t& proc_frame_builder_t::pea(const ds::perf::perf_event_attr_t& attr, std::uint32_t size,
                                                std::int32_t key, std::span<const std::uint8_t> extra_bytes)
{
    out_.packed(tag_of(proc_tag_t::pea)).u32(attr.type).u32(size);
    // With a size of 8 or less there is no body left after type and size. The test also keeps the
    // unsigned size - 8 from wrapping.
    if (size > 8) {
        bytes_t body = perf_event_attr_bytes(attr);
        body.insert(body.end(), extra_bytes.begin(), extra_bytes.end());
        // Zeros fill the gap up to size, and taking the maximum keeps the body from being cut. For
        // size 128 and 4 extra bytes, 124 bytes grow to 128 and bytes 8 to 127 are written. For
        // size 64, bytes 8 to 63 are written and the extra bytes are not reached.
        body.resize(std::max<std::size_t>(body.size(), size), 0);
        out_.bytes(std::span<const std::uint8_t>(body).subspan(8, size - 8));
    }
    out_.packed(key);
    return *this;
}

proc_frame_builder_t& proc_frame_builder_t::keys(std::span<const std::pair<std::int64_t, std::int32_t>> id_key_pairs)
{
    out_.packed(tag_of(proc_tag_t::keys)).packed(static_cast<std::int64_t>(id_key_pairs.size()));
    for (const auto& [id, key] : id_key_pairs) {
        out_.packed(id).packed(key);
    }
    return *this;
}

proc_frame_builder_t& proc_frame_builder_t::tracepoint_format(std::string_view format)
{
    out_.packed(tag_of(proc_tag_t::tracepoint_format)).text(format);
    return *this;
}

proc_frame_builder_t& proc_frame_builder_t::memmap(std::int32_t pid, std::int32_t tid, std::string_view maps)
{
    out_.packed(tag_of(proc_tag_t::memmap)).packed(pid).packed(tid).text(maps);
    return *this;
}

proc_frame_builder_t& proc_frame_builder_t::comm(std::int32_t pid, std::int32_t tid, std::optional<std::int32_t> ppid,
                                                 std::string_view image, std::string_view comm)
{
    out_.packed(tag_of(proc_tag_t::comm)).packed(pid).packed(tid);
    // An absent parent id is left out entirely, so the image text then comes straight after tid.
    if (ppid) {
        out_.packed(*ppid);
    }
    out_.text(image).text(comm);
    return *this;
}

// The count covers the keys alone. The block words follow as fixed eight-byte values with no count
// of their own.
proc_frame_builder_t& proc_frame_builder_t::legacy_keys(std::span<const std::int32_t> keys,
                                                        std::span<const std::uint64_t> block_words)
{
    out_.packed(tag_of(proc_tag_t::legacy_keys)).packed(static_cast<std::int64_t>(keys.size()));
    for (const std::int32_t key : keys) {
        out_.packed(key);
    }
    for (const std::uint64_t word : block_words) {
        out_.u64(word);
    }
    return *this;
}

proc_frame_builder_t& proc_frame_builder_t::online(std::int64_t timestamp, std::int32_t device_no)
{
    out_.packed(tag_of(proc_tag_t::online)).packed(timestamp).packed(device_no);
    return *this;
}

proc_frame_builder_t& proc_frame_builder_t::offline(std::int64_t timestamp, std::int32_t device_no)
{
    out_.packed(tag_of(proc_tag_t::offline)).packed(timestamp).packed(device_no);
    return *this;
}

proc_frame_builder_t& proc_frame_builder_t::kallsyms(std::string_view text)
{
    out_.packed(tag_of(proc_tag_t::kallsyms)).text(text);
    return *this;
}

proc_frame_builder_t& proc_frame_builder_t::counter(std::int64_t timestamp, std::span<const counter_entry_t> entries)
{
    out_.packed(tag_of(proc_tag_t::counter)).packed(timestamp);
    for (const counter_entry_t& entry : entries) {
        out_.packed(entry.device_no);
        // An entry with device number -1 is written as that number alone; its key and value are
        // ignored. No entry count is written and none is added here, so a caller who wants a
        // closing -1 must pass it as the last entry.
        if (entry.device_no != -1) {
            out_.packed(entry.key).packed(entry.value);
        }
    }
    return *this;
}

proc_frame_builder_t& proc_frame_builder_t::ftrace_header_page(std::string_view text)
{
    out_.packed(tag_of(proc_tag_t::ftrace_header_page)).text(text);
    return *this;
}

proc_frame_builder_t& proc_frame_builder_t::ftrace_header_event(std::string_view text)
{
    out_.packed(tag_of(proc_tag_t::ftrace_header_event)).text(text);
    return *this;
}

proc_frame_builder_t& proc_frame_builder_t::metric_event_key(std::int32_t metric_key, std::uint32_t event_code,
                                                             std::int32_t event_key, std::uint32_t type)
{
    out_.packed(tag_of(proc_tag_t::metric_event_key))
        .packed(metric_key)
        .packed(event_code)
        .packed(event_key)
        .packed(type);
    return *this;
}

proc_frame_builder_t& proc_frame_builder_t::kernel_build_id(std::span<const std::uint8_t> build_id)
{
    out_.packed(tag_of(proc_tag_t::kernel_build_id)).blob(build_id);
    return *this;
}

proc_frame_builder_t& proc_frame_builder_t::kernel_module_build_id(std::string_view module_name,
                                                                   std::span<const std::uint8_t> build_id)
{
    out_.packed(tag_of(proc_tag_t::kernel_module_build_id)).packed_string(module_name).blob(build_id);
    return *this;
}

proc_frame_builder_t& proc_frame_builder_t::tag(std::int32_t record_tag)
{
    out_.packed(record_tag);
    return *this;
}

perf_data_frame_builder_t::perf_data_frame_builder_t()
{
    out_.u8(static_cast<std::uint8_t>(frame_type_t::perf_data));
}

// Declares the true byte count of the records. Use block_with_length when the declared length
// should differ from it.
perf_data_frame_builder_t& perf_data_frame_builder_t::block(std::int32_t device_no,
                                                            std::span<const std::uint8_t> packed_records)
{
    return block_with_length(device_no, static_cast<std::uint32_t>(packed_records.size()), packed_records);
}

// The length is written as given and never compared with the records, which are appended whole
// either way.
perf_data_frame_builder_t& perf_data_frame_builder_t::block_with_length(std::int32_t device_no, std::uint32_t length,
                                                                        std::span<const std::uint8_t> packed_records)
{
    out_.packed(device_no).u32(length).bytes(packed_records);
    return *this;
}

bytes_t block_counter_frame(std::int32_t cpu, std::span<const std::pair<std::int32_t, std::int64_t>> records)
{
    byte_writer_t out;
    out.u8(static_cast<std::uint8_t>(frame_type_t::block_counter)).packed(cpu);
    for (const auto& [key, value] : records) {
        out.packed(key).packed(value);
    }
    return out.take();
}

// A given length replaces only the declared number; the data is still appended in full. Without
// one, the data size is declared.
bytes_t spe_aux_frame(std::int32_t device_no, std::int64_t offset, std::span<const std::uint8_t> data,
                      std::optional<std::uint32_t> length)
{
    byte_writer_t out;
    out.u8(static_cast<std::uint8_t>(frame_type_t::spe_aux))
        .packed(device_no)
        .packed(offset)
        .packed(length.value_or(static_cast<std::uint32_t>(data.size())))
        .bytes(data);
    return out.take();
}

external_frame_builder_t::external_frame_builder_t()
{
    out_.u8(static_cast<std::uint8_t>(frame_type_t::external));
}

// A close record is -1 in the place where a data record has its descriptor, followed by the
// descriptor to close. Several can share one frame.
external_frame_builder_t& external_frame_builder_t::close(std::int32_t fd)
{
    out_.packed(-1).packed(fd);
    return *this;
}

// The bytes carry no length, so nothing marks where they stop except the end of the frame. Append
// nothing after them in the same frame.
external_frame_builder_t& external_frame_builder_t::data(std::int32_t fd, std::span<const std::uint8_t> bytes)
{
    out_.packed(fd).bytes(bytes);
    return *this;
}

external_frame_builder_t& external_frame_builder_t::data(std::int32_t fd, std::string_view bytes)
{
    out_.packed(fd).bytes(bytes);
    return *this;
}

// Without a thread the frame ends after the device number. Sync points have no count and run to
// the end of the frame.
bytes_t perf_sync_thread_frame(std::int32_t device_no, const std::optional<sync_thread_t>& thread)
{
    byte_writer_t out;
    out.u8(static_cast<std::uint8_t>(frame_type_t::perf_sync_thread)).packed(device_no);
    if (thread) {
        out.packed(thread->pid).packed(thread->tid).packed(thread->freq);
        for (const sync_point_t& point : thread->points) {
            out.packed(point.clock_monotonic_raw).packed(point.vcount);
        }
    }
    return out.take();
}

bytes_t metadata_frame(std::span<const std::pair<std::int32_t, std::string>> records)
{
    byte_writer_t out;
    out.u8(static_cast<std::uint8_t>(frame_type_t::metadata));
    for (const auto& [key, value] : records) {
        out.packed(key).text(value);
    }
    return out.take();
}

// Produces a summary frame, then the channels' chunks in turn, then one frame that closes each
// channel. Channels {a0, a1} and {b0} come out as a0, b0, a1, after which descriptors 3 and 4 are
// closed.
bytes_t external_channels_data_file(const smessage_t& message, std::string_view protocol,
                                    const std::vector<std::vector<bytes_t>>& channels)
{
    summary_frame_builder_t summary;
    summary.smessage(message);
    summary.core(0, 0, "Other").core(1, 0, "Other");

    bytes_t file;
    append_frame(file, summary.frame());
    std::size_t longest = 0;
    for (const auto& channel : channels) {
        longest = std::max(longest, channel.size());
    }
    for (std::size_t i = 0; i < longest; ++i) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            // Shorter channels drop out of the later rounds while longer ones go on.
            if (i >= channels[c].size()) {
                continue;
            }
            const auto fd = static_cast<std::int32_t>(3 + c);
            bytes_t bytes;
            // The protocol line precedes just the first chunk of a channel. A channel with no
            // chunks therefore never sends it, yet is still closed at the end.
            if (i == 0) {
                bytes.assign(protocol.begin(), protocol.end());
                bytes.push_back('\n');
            }
            bytes.insert(bytes.end(), channels[c][i].begin(), channels[c][i].end());
            append_frame(file, external_frame_builder_t().data(fd, bytes).frame());
        }
    }
    external_frame_builder_t close;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        close.close(static_cast<std::int32_t>(3 + c));
    }
    append_frame(file, close.frame());
    return file;
}

} // namespace vantor::testing
