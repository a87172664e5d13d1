/*
 * Decodes the version 1 to 3 header that follows the magic into a header_data_t.
 * read_header_data() bounds the header by its own length word, reads the fixed fields and the
 * string table, then lets header_decoder_t read the tables behind them. Those steps share one
 * reader and know no offsets of their own, so they must run in file order: cores, tasks, images,
 * charts, data store parameters. Names are stored as string table indexes, which is why the table
 * is loaded before the entries that use it. Bytes after the header are handed on undecoded.
 */
#include "hoskel/codec/v1/header_data.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/types/input_hash.hpp"
#include "hoskel/codec/byte_buffer_reader.hpp"

namespace vantor::hoskel::codec::v1 {
namespace {

constexpr std::uint64_t data_store_params_alignment = 8;
// A header may end 4 bytes short of an 8-byte boundary, padded or not.
constexpr std::size_t allowed_trailing_bytes = 4;
constexpr std::uint64_t top_bit = std::uint64_t{1} << 63;

// Encoded size of a chart: name index, composition, rendering type and flags. It has to follow the
// reads in read_charts(), because reserve_for() divides by it.
constexpr std::size_t chart_size = 4 + 1 + 1 + 1;
constexpr std::size_t series_size = 4 + 3 * 4 + 4 + 8 + 1 + 1 + 1;
constexpr std::size_t task_slot_size = 8 + 4 + 4;

[[noreturn]] void fail(const char* message)
{
    throw codec_exception_t(codec_error_t::invalid_hoskel_header, message);
}

// Reserves for `count` entries only as far as the bytes left could hold
// them: a count from the file never sizes an allocation by itself.
template <typename vector_t>
void reserve_for(vector_t& entries, std::uint64_t count, const byte_buffer_reader_t& reader, std::uint64_t entry_size)
{
    // With 70 bytes left and 7-byte entries, a count of 4 billion reserves 10 places. entry_size
    // must not be zero.
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, reader.remaining() / entry_size)));
}

// Strings end at the table's zero bytes, found once: the slots and series of
// a header may all name one long string, and a search for its end per name
// would cost names times its length.
class string_table_t {
public:
    // Collects the zero bytes from front to back, so zeros_ is in ascending order, as the binary
    // search in lookup() requires. A table of a, b, zero, c, d gives the one entry 2.
    explicit string_table_t(byte_span_t valid_bytes) : bytes_(valid_bytes)
    {
        for (const std::uint8_t* at = bytes_.data(), *end = bytes_.data() + bytes_.size();
             (at = static_cast<const std::uint8_t*>(std::memchr(at, 0, static_cast<std::size_t>(end - at)))) != nullptr;
             ++at) {
            zeros_.push_back(static_cast<std::size_t>(at - bytes_.data()));
        }
    }

    // Returns a view into the table's bytes, not a copy, so those bytes must outlive the result.
    // An index may point into the middle of a string: in a table of a, b, zero, c, d, index 1
    // gives "b", index 2 an empty name, and index 5 fails.
    std::string_view lookup(std::uint32_t index) const
    {
        // Index 0 stands for an empty name when the table is empty; other indexes then fail the
        // check below.
        if (index == 0 && bytes_.empty()) {
            return {};
        }
        if (index >= bytes_.size()) {
            fail("Invalid string table index");
        }
        // Finds the first zero at or after index. A last string without a zero runs to the end of
        // the table: index 3 in a, b, zero, c, d gives "cd", 5 - 3 = 2 characters.
        const auto terminator = std::lower_bound(zeros_.begin(), zeros_.end(), std::size_t{index});
        const std::size_t end = terminator != zeros_.end() ? *terminator : bytes_.size();
        return {reinterpret_cast<const char*>(bytes_.data()) + index, end - index};
    }

private:
    byte_span_t bytes_;
    std::vector<std::size_t> zeros_;
};

// File values 1 to 3 (composition, rendering, class) become 0 to 2.
std::uint32_t read_one_based(byte_buffer_reader_t& reader, std::uint8_t last, const char* invalid)
{
    const std::uint8_t value = reader.read_u8();
    if (value < 1 || value > last) {
        fail(invalid);
    }
    return value - 1u;
}

// File 1 accumulate, 2 average, 3 hertz, 4 maximum, 5 minimum; the core
// numbering puts hertz before average.
std::uint32_t read_counter_display(byte_buffer_reader_t& reader)
{
    constexpr std::uint32_t display_of_file_value[] = {0, 2, 1, 3, 4};
    const std::uint8_t value = reader.read_u8();
    // The check has to come first because the table is indexed with value - 1, which must lie in 0
    // to 4.
    if (value < 1 || value > std::size(display_of_file_value)) {
        fail("Invalid counter display value");
    }
    return display_of_file_value[value - 1];
}

// Fills in a header whose counts and capacities are already set, since they decide which tables
// exist and how many slots each one has. It holds references to the magic, the reader and the
// header, so it must not outlive them.
class header_decoder_t {
public:
    header_decoder_t(const header_magic_t& type_and_version, byte_buffer_reader_t& reader, header_data_t& header)
        : type_and_version_(type_and_version), reader_(reader), header_(header)
    {}

    void read_cores()
    {
        const std::uint64_t slots = header_.pmu_slots_per_core;
        // A core takes 20 bytes, a pointer and 4 bytes per counter slot: 52 bytes in a 64-bit file
        // with 6 slots.
        const std::uint64_t entry_size = 8 + 4 + reader_.pointer_size() + 4 + 4 + 4 * slots;
        reserve_for(header_.cores, header_.core_count, reader_, entry_size);
        input_map_t<std::uint32_t, std::uint32_t> cluster_index_of_key;
        for (std::uint32_t i = 0; i < header_.core_count; ++i) {
            core_description_t core;
            core.core_word = reader_.read_u64();
            core.midr = reader_.read_u32();
            core.core_pointer = reader_.read_pointer();
            const std::uint32_t cluster_key = reader_.read_u32();
            // Cluster keys become dense indexes in order of first appearance: keys 7, 3, 7 give 0,
            // 1, 0. try_emplace() leaves the index of a known key alone, so next_index matters for
            // new keys alone.
            const auto next_index = static_cast<std::uint32_t>(cluster_index_of_key.size());
            core.cluster_index = cluster_index_of_key.try_emplace(cluster_key, next_index).first->second;
            const std::uint64_t kept = std::min<std::uint64_t>(reader_.read_u32(), slots);
            reserve_for(core.pmu_events, kept, reader_, 4);
            // A core occupies all its slots in the file, so unused ones are read and dropped.
            // Stopping at kept would leave the reader inside this core's entry.
            for (std::uint64_t slot = 0; slot < slots; ++slot) {
                const std::uint32_t event = reader_.read_u32();
                if (slot < kept) {
                    core.pmu_events.push_back(event);
                }
            }
            header_.cores.push_back(std::move(core));
        }
    }

    // The table has a fixed number of slots, of which the first task_count are in use. With a
    // capacity of 4 and a count of 2, all 4 slots (64 bytes) are consumed and 2 tasks are kept; a
    // count of 9 is cut to 4.
    void read_tasks(const string_table_t& strings)
    {
        // Without capacity the section has no count word either, so nothing may be read.
        if (header_.task_capacity == 0) {
            return;
        }
        const std::uint32_t task_count = reader_.read_u32();
        const std::uint32_t kept = std::min(task_count, header_.task_capacity);
        reserve_for(header_.tasks, kept, reader_, task_slot_size);
        for (std::uint32_t slot = 0; slot < header_.task_capacity; ++slot) {
            task_description_t task;
            task.timestamp = reader_.read_u64();
            task.task_id = reader_.read_u32();
            const std::uint32_t name = reader_.read_u32();
            // Names of unused slots are not looked up, so a stray index there cannot fail the
            // whole header.
            if (slot < kept) {
                task.name = strings.lookup(name);
                header_.tasks.push_back(task);
            }
        }
    }

    // Uses the same scheme of fixed slots as read_tasks(), but the layout of a slot varies: the
    // timestamp and task id are present if the header has tasks.
    void read_images(const string_table_t& strings)
    {
        if (header_.image_capacity == 0) {
            return;
        }
        const std::uint32_t image_count = reader_.read_u32();
        const std::uint32_t kept = std::min(image_count, header_.image_capacity);
        // A slot takes 12 + 24 + 4 = 40 bytes in a 64-bit file with tasks, and 0 + 12 + 4 = 16
        // bytes in a 32-bit file without them.
        const std::uint64_t entry_size = (header_.has_tasks() ? 8 + 4 : 0) + 3 * reader_.pointer_size() + 4;
        reserve_for(header_.images, kept, reader_, entry_size);
        for (std::uint32_t slot = 0; slot < header_.image_capacity; ++slot) {
            // Without a task table every image belongs to the default task
            // from the start of the capture.
            image_description_t image{.timestamp = header_.base_timestamp};
            if (header_.has_tasks()) {
                image.timestamp = reader_.read_u64();
                image.task_id = reader_.read_u32();
            }
            image.map_address = reader_.read_pointer();
            image.map_length = reader_.read_pointer();
            image.image_address = reader_.read_pointer();
            const std::uint32_t path = reader_.read_u32();
            if (slot < kept) {
                image.path = strings.lookup(path);
                header_.images.push_back(image);
            }
        }
    }

    // The section holds a chart count, all the charts, then one flat list of series that name
    // their chart by index. The charts must therefore be complete before the first series is read.
    void read_charts(const string_table_t& strings)
    {
        if (header_.series_count == 0) {
            return;
        }
        const std::uint32_t chart_count = reader_.read_u32();
        // Without charts the reader stays right behind the count; no series entries are read.
        if (chart_count == 0) {
            return;
        }
        reserve_for(header_.charts, chart_count, reader_, chart_size);
        for (std::uint32_t i = 0; i < chart_count; ++i) {
            chart_description_t chart;
            chart.name = strings.lookup(reader_.read_u32());
            chart.series_composition = read_one_based(reader_, 3, "Invalid series composition value");
            chart.rendering_type = read_one_based(reader_, 3, "Invalid graph rendering type value");
            const std::uint8_t flags = reader_.read_u8();
            // Bit 0 goes to the first flag, bit 1 to the second and so on; bits beyond the array
            // are ignored.
            for (std::size_t bit = 0; bit < chart.chart_flags.size(); ++bit) {
                chart.chart_flags[bit] = ((flags >> bit) & 1u) != 0;
            }
            header_.charts.push_back(std::move(chart));
        }
        for (std::uint32_t i = 0; i < header_.series_count; ++i) {
            const std::uint32_t chart_index = reader_.read_u32();
            // chart_count equals the size of header_.charts by now, so this check keeps the
            // indexing below in range.
            if (chart_index >= chart_count) {
                fail("Invalid series chart index");
            }
            series_description_t series;
            series.name = strings.lookup(reader_.read_u32());
            series.units = strings.lookup(reader_.read_u32());
            series.description = strings.lookup(reader_.read_u32());
            series.series_value_1 = reader_.read_u32();
            series.series_value_2 = reader_.read_u64();
            series.counter_class = read_one_based(reader_, 3, "Invalid counter class value");
            series.counter_display = read_counter_display(reader_);
            series.series_flag = (reader_.read_u8() & 1u) != 0;
            // The series count was checked against the bytes by the reads.
            header_.charts[chart_index].series.push_back(series);
        }
    }

    void read_data_store_params()
    {
        // Aligned from the magic, not from the start of the file, and never
        // past the header's end.
        const std::uint64_t from_magic = type_and_version_.header_size + reader_.offset();
        // With 12 bytes of magic and version and a reader offset of 101, from_magic is 113 and
        // rounds up to 120, which is reader offset 108. A position already on the boundary stays
        // where it is.
        const std::uint64_t aligned =
            (from_magic + data_store_params_alignment - 1) & ~(data_store_params_alignment - 1);
        const std::uint64_t header_end = type_and_version_.header_size + reader_.size();
        reader_.set_offset(static_cast<std::size_t>(std::min(aligned, header_end) - type_and_version_.header_size));

        data_store_params_t& params = header_.data_store_params;
        params.buffer_length = reader_.read_u64();
        params.write_offset = reader_.read_u64();
        params.read_offset = reader_.read_u64();
        params.is_full = reader_.read_u64();
        params.aux_pointer = reader_.read_pointer();
        // The values are joined with OR so that one test finds the top bit in any of the three. A
        // read offset past the write offset would make write_offset - read_offset wrap.
        if (params.read_offset > params.write_offset ||
            ((params.buffer_length | params.write_offset | params.read_offset) & top_bit) != 0) {
            fail("Invalid data store params");
        }

        // Four 8-byte words and a pointer take 40 bytes in a 64-bit file but 36 in a 32-bit one,
        // so a 32-bit header padded to 8 bytes has 4 left here. Any other remainder means that the
        // header length and the tables disagree.
        const std::size_t left = reader_.remaining();
        if (left != 0 && left != allowed_trailing_bytes) {
            throw_assertion_failure(
                "Offset should be same as header length in V1 when aligned to 8 byte boundary, but got " +
                    std::to_string(left),
                VANTOR_CURRENT_LOCATION());
        }
    }

private:
    const header_magic_t& type_and_version_;
    byte_buffer_reader_t& reader_;
    header_data_t& header_;
};

} // namespace

// bytes must start right after the magic and version, at the header's length word.
header_data_t read_header_data(const header_magic_t& type_and_version, byte_span_t bytes)
{
    const auto version_no = static_cast<version_no_t>(type_and_version.version);
    VANTOR_ASSERT_MSG((version_no >= version_no_t::v1) && (version_no <= version_no_t::v3),
                      "(type_and_version.version_no >= version_no_t::v1) && "
                      "(type_and_version.version_no <= version_no_t::v3)");

    const byte_order_t order = type_and_version.is_big_endian ? byte_order_t::big_endian : byte_order_t::little_endian;
    byte_buffer_reader_t file_reader(bytes, order, type_and_version.is_64_bit);
    const std::uint32_t header_length = file_reader.read_u32();
    // header_length counts from the magic, so its least value is 12 + 4 = 16, the last 4 being the
    // length word itself. Below 12 the unsigned subtraction that follows would wrap.
    VANTOR_ASSERT_MSG(header_length >= (type_and_version.header_size + 4),
                      "header_length >= (type_and_version.header_size + 4)");
    // Counted from the start of bytes: a header_length of 200 gives 188, length word included.
    const std::uint64_t size = header_length - type_and_version.header_size;
    VANTOR_ASSERT_MSG(size <= bytes.size(), "size <= buffer.size()");
    // No field of the header is read past header_length.
    byte_buffer_reader_t reader(bytes.first(static_cast<std::size_t>(size)), order, type_and_version.is_64_bit);
    // The bounded reader begins at the front of the same bytes, so it is moved past the length
    // word already read.
    reader.set_offset(file_reader.offset());

    header_data_t header;
    header.data_store_type = reader.read_u32();
    // Kept as an index until the string table, which comes later in the file, is loaded.
    const std::uint32_t name = reader.read_u32();
    header.aux_value_1 = reader.read_u64();
    header.aux_value_2 = reader.read_u32();
    header.core_count = reader.read_u32();
    header.task_capacity = reader.read_u32();
    header.image_capacity = reader.read_u32();
    header.pmu_slots_per_core = reader.read_u32();
    header.string_table_size = reader.read_u32();
    header.series_count = reader.read_u32();
    header.base_timestamp = reader.read_u64();
    const std::uint64_t multiplier = reader.read_u64();
    const std::uint64_t divisor = reader.read_u64();
    header.aux_value_3 = reader.read_u64();
    if (header.data_store_type > data_store_type_last) {
        fail("Invalid data_store_type_t value");
    }
    // Reduces the ratio to lowest terms: 1000 / 24 becomes 125 / 3, and 0 / 5 becomes 0 / 1. The
    // gcd is zero just when both values are, and then 0 / 0 is stored without a division by zero.
    const std::uint64_t ratio_gcd = std::gcd(multiplier, divisor);
    header.timestamp_multiplier = ratio_gcd != 0 ? multiplier / ratio_gcd : 0;
    header.timestamp_divisor = ratio_gcd != 0 ? divisor / ratio_gcd : 0;

    const std::uint32_t string_table_length = reader.read_u32();
    // string_table_size is the room the table takes in the file, string_table_length the part of
    // it in use.
    if (string_table_length > header.string_table_size) {
        fail("Invalid string table length");
    }
    // The whole room is consumed so that the reader stands at the first core, while lookups see
    // the used part alone.
    const byte_span_t table = reader.bytes(header.string_table_size);
    header.string_table = table.first(string_table_length);
    const string_table_t strings(header.string_table);
    header.name = strings.lookup(name);

    header_decoder_t decoder(type_and_version, reader, header);
    decoder.read_cores();
    decoder.read_tasks(strings);
    decoder.read_images(strings);
    decoder.read_charts(strings);
    decoder.read_data_store_params();

    // size marks where the data store begins, wherever the decoder stopped, so 4 trailing header
    // bytes are left out here.
    header.file_contents_after_header = bytes.subspan(static_cast<std::size_t>(size));
    return header;
}

} // namespace vantor::hoskel::codec::v1
