/*
 * Renders a capture description into the bytes of a capture file, in either byte order and with 4-
 * or 8-byte pointers. Records are first rendered into length-prefixed items by a store writer, one
 * of the place functions then lays the items out in the capture's store and sets the matching
 * parameters, and render_capture finally writes header and store. The store writer's layout must
 * agree with the capture, which layout_of ensures. Optional counts and lengths override only the
 * number written, so a file can declare something other than what it holds.
 */
#include "testing/hoskel_writer.hpp"

#include <algorithm>
#include <stdexcept>

namespace vantor::testing::hoskel {
namespace {

// The top bit of a length word marks skipped space, so its position depends on the word's width.
constexpr std::uint64_t wide_skip_bit = std::uint64_t{1} << 63;
constexpr std::uint64_t narrow_skip_bit = std::uint64_t{1} << 31;
constexpr std::size_t magic_and_version_size = 12;
constexpr std::size_t params_alignment = 8;

} // namespace

// Emits the low width bytes of the value and drops higher ones. For 0x1234 at width 2, big-endian
// shifts by 8 then 0 and gives 12 34; little-endian gives 34 12. Width must not exceed 8, the size
// of the value.
void byte_writer_t::value(std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t shift = 8 * (order_ == byte_order_t::big_endian ? width - 1 - i : i);
        bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

byte_writer_t& byte_writer_t::u8(std::uint8_t v)
{
    value(v, 1);
    return *this;
}

byte_writer_t& byte_writer_t::u16(std::uint16_t v)
{
    value(v, 2);
    return *this;
}

byte_writer_t& byte_writer_t::u32(std::uint32_t v)
{
    value(v, 4);
    return *this;
}

byte_writer_t& byte_writer_t::u64(std::uint64_t v)
{
    value(v, 8);
    return *this;
}

byte_writer_t& byte_writer_t::pointer(std::uint64_t v)
{
    // Refuses a value that would otherwise lose its upper half when written in four bytes.
    if (!pointer_64_ && v > 0xFFFFFFFFu) {
        throw std::invalid_argument("a 4-byte pointer cannot hold the value");
    }
    value(v, pointer_size());
    return *this;
}

byte_writer_t& byte_writer_t::raw(const bytes_t& bytes)
{
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

byte_writer_t& byte_writer_t::text(std::string_view text)
{
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
}

byte_writer_t& byte_writer_t::fill(std::size_t count, std::uint8_t v)
{
    bytes_.insert(bytes_.end(), count, v);
    return *this;
}

// Overwrites four bytes that must already exist at that offset; the buffer doesn't grow. The
// temporary writer takes over the byte order so the patch matches its surroundings.
void byte_writer_t::patch_u32(std::size_t at, std::uint32_t v)
{
    byte_writer_t patch(order_, pointer_64_);
    patch.u32(v);
    std::copy(patch.bytes_.begin(), patch.bytes_.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
}

// Returns the offset of the text, reusing an equal entry. The terminator is part of the search, so
// a mere prefix doesn't match. After "main" at 0, adding "in" finds offset 2, rejects it because
// 'a' precedes it, and appends at 5.
std::uint32_t string_table_writer_t::add(std::string_view text)
{
    std::string entry(text);
    entry.push_back('\0');
    // Only a whole earlier entry is shared: one that starts the table or
    // follows a terminator.
    for (std::size_t at = bytes_.find(entry); at != std::string::npos; at = bytes_.find(entry, at + 1)) {
        if (at == 0 || bytes_[at - 1] == '\0') {
            return static_cast<std::uint32_t>(at);
        }
    }
    const auto index = static_cast<std::uint32_t>(bytes_.size());
    bytes_ += entry;
    return index;
}

// The task and series flags follow the capacity and the declared series count, as in
// render_capture, not whether any tasks are listed. Records rendered with other flags would have
// different fields from those the header implies.
record_layout_t layout_of(const capture_description_t& capture)
{
    const std::size_t series = capture.series_count.value_or(static_cast<std::uint32_t>(capture.series.size()));
    return {capture.order, capture.pointer_64, capture.task_capacity > 0, series > 0};
}

bytes_t render_capture(const capture_description_t& c)
{
    byte_writer_t w(c.order, c.pointer_64);
    // The magic is one 64-bit word: its text reads forwards in a big-endian
    // file and backwards in a little-endian one.
    std::string magic = c.pointer_64 ? "HOSKEL64" : "HOSKEL32";
    if (c.order == byte_order_t::little_endian) {
        std::reverse(magic.begin(), magic.end());
    }
    w.text(magic).u32(c.version);
    const std::size_t header_length_at = w.size();
    // Holds the place of the header length, which is known only once the rest of the header has
    // been written.
    w.u32(0);

    const std::uint32_t series_count = c.series_count.value_or(static_cast<std::uint32_t>(c.series.size()));
    w.u32(c.data_store_type)
        .u32(c.name)
        .u64(c.aux_value_1)
        .u32(c.aux_value_2)
        .u32(c.core_count.value_or(static_cast<std::uint32_t>(c.cores.size())))
        .u32(c.task_capacity)
        .u32(c.image_capacity)
        .u32(c.pmu_slots_per_core)
        .u32(c.string_table_size.value_or(static_cast<std::uint32_t>(c.string_table.size())))
        .u32(series_count)
        .u64(c.base_timestamp)
        .u64(c.timestamp_multiplier)
        .u64(c.timestamp_divisor)
        .u64(c.aux_value_3)
        .u32(c.string_table_length.value_or(static_cast<std::uint32_t>(c.string_table.size())))
        .text(c.string_table);
    const std::size_t table_size = c.string_table_size.value_or(static_cast<std::uint32_t>(c.string_table.size()));
    // A declared size larger than the table is filled up; a smaller one doesn't shorten the text
    // already written.
    if (table_size > c.string_table.size()) {
        w.fill(table_size - c.string_table.size());
    }

    for (const core_t& core : c.cores) {
        w.u64(core.core_word)
            .u32(core.midr)
            .pointer(core.core_pointer)
            .u32(core.cluster_key)
            .u32(core.pmu_event_count.value_or(static_cast<std::uint32_t>(core.slots.size())));
        // Each core takes exactly pmu_slots_per_core words: missing slots become 0 and surplus
        // ones are not written.
        for (std::size_t slot = 0; slot < c.pmu_slots_per_core; ++slot) {
            w.u32(slot < core.slots.size() ? core.slots[slot] : 0);
        }
    }

    if (c.task_capacity > 0) {
        w.u32(c.task_count.value_or(static_cast<std::uint32_t>(c.tasks.size())));
        // The table always spans its full capacity, with default tasks in the unused slots,
        // whatever count was declared. Tasks beyond the capacity are dropped.
        for (std::size_t slot = 0; slot < c.task_capacity; ++slot) {
            const task_t task = slot < c.tasks.size() ? c.tasks[slot] : task_t{};
            w.u64(task.timestamp).u32(task.task_id).u32(task.name);
        }
    }

    if (c.image_capacity > 0) {
        w.u32(c.image_count.value_or(static_cast<std::uint32_t>(c.images.size())));
        for (std::size_t slot = 0; slot < c.image_capacity; ++slot) {
            const image_t image = slot < c.images.size() ? c.images[slot] : image_t{};
            // Image entries have a timestamp and task id only when the capture has a task table,
            // so task_capacity changes the size of this table too.
            if (c.task_capacity > 0) {
                w.u64(image.timestamp).u32(image.task_id);
            }
            w.pointer(image.map_address).pointer(image.map_length).pointer(image.image_address).u32(image.path);
        }
    }

    if (series_count > 0) {
        const std::uint32_t chart_count = c.chart_count.value_or(static_cast<std::uint32_t>(c.charts.size()));
        w.u32(chart_count);
        // A declared chart count of 0 leaves out the series entries as well, even though the
        // series count in the header is not zero.
        if (chart_count > 0) {
            for (const chart_t& chart : c.charts) {
                w.u32(chart.name).u8(chart.series_composition).u8(chart.rendering_type).u8(chart.flags);
            }
            for (const series_t& series : c.series) {
                w.u32(series.chart)
                    .u32(series.name)
                    .u32(series.units)
                    .u32(series.description)
                    .u32(series.colour)
                    .u64(series.multiplier_bits)
                    .u8(series.counter_class)
                    .u8(series.counter_display)
                    .u8(series.flags);
            }
        }
    }

    // Aligned from the magic.
    w.fill((params_alignment - w.size() % params_alignment) % params_alignment);
    const store_params_t& p = c.store_params;
    w.u64(p.buffer_length).u64(p.write_offset).u64(p.read_offset).u64(p.is_full).pointer(p.aux_pointer);
    // The parameters start on a multiple of 8 and take 32 bytes plus a pointer. Only a 4-byte
    // pointer leaves the end 4 bytes short of alignment, so the padding applies to that case
    // alone.
    if (c.pad_header_end && w.size() % params_alignment == 4) {
        w.fill(4);
    }
    // Must run before the store is appended: by default the length is the offset of the store from
    // the magic, padding included.
    w.patch_u32(header_length_at, c.header_length.value_or(static_cast<std::uint32_t>(w.size())));
    w.raw(c.store);

    bytes_t file(c.magic_offset, c.lead_byte);
    file.insert(file.end(), w.bytes().begin(), w.bytes().end());
    return file;
}

// The offset counts from the magic, so the lead bytes are added here. The four bytes must already
// be in the file.
void patch_header_u32(bytes_t& file, const capture_description_t& capture, std::size_t offset_from_magic,
                      std::uint32_t value)
{
    byte_writer_t w(capture.order, capture.pointer_64);
    w.u32(value);
    std::copy(w.bytes().begin(), w.bytes().end(),
              file.begin() + static_cast<std::ptrdiff_t>(capture.magic_offset + offset_from_magic));
}

// Every type starts with the same 16 bytes: type, core and timestamp. The length word is not part
// of the body; the store writer adds it.
bytes_t render_record_body(const record_layout_t& layout, const record_t& r)
{
    byte_writer_t w(layout.order, layout.pointer_64);
    w.u32(r.type).u32(r.core).u64(r.timestamp);
    const auto task = [&] {
        if (layout.has_tasks) {
            w.u32(r.task);
        }
    };
    switch (r.type) {
    case 1:
    case 2:
        // Types 1 and 2 differ only in the pc, which sits between the custom count and the counter
        // values. The counter values have no count in the record.
        task();
        if (layout.has_series) {
            w.u32(r.custom_count.value_or(static_cast<std::uint32_t>(r.custom_values.size())));
        }
        if (r.type == 2) {
            w.pointer(r.pc);
        }
        for (const std::uint64_t value : r.pmu_values) {
            w.u64(value);
        }
        if (layout.has_series) {
            for (const auto& [series, value] : r.custom_values) {
                w.u32(series).u64(value);
            }
        }
        break;
    case 3:
        // Here the task is written even when the layout has no tasks, unlike in types 1, 2, 4 and
        // 5.
        w.u32(r.task).u8(r.reason);
        break;
    case 4:
        task();
        w.u32(r.series).u64(r.value);
        break;
    case 5:
        task();
        // The length is pointer-sized and comes before the fixed fields, while the text itself
        // comes last.
        w.pointer(r.text_length.value_or(r.text.size()))
            .u32(r.channel)
            .u32(r.group)
            .u32(r.color)
            .u8(r.annotation_type)
            .text(r.text);
        break;
    case 6:
        w.u8(r.idle);
        break;
    case 7:
        w.pointer(r.pc);
        break;
    case 8:
        w.u32(r.event).u64(r.value);
        break;
    case 9:
        w.u32(r.warning_type);
        break;
    default:
        break; // the common header alone
    }
    w.raw(r.trailing);
    return w.take();
}

bytes_t store_writer_t::word(std::uint64_t value) const
{
    byte_writer_t w(layout_.order, layout_.pointer_64);
    w.pointer(value);
    return w.take();
}

// Keeps the word and its bytes together as one element, so that place_circular can see item
// boundaries and keep an item in one piece.
store_writer_t& store_writer_t::item(std::uint64_t length_word, const bytes_t& bytes)
{
    bytes_t entry = word(length_word);
    entry.insert(entry.end(), bytes.begin(), bytes.end());
    items_.push_back(std::move(entry));
    return *this;
}

store_writer_t& store_writer_t::record(const record_t& record)
{
    const bytes_t body = render_record_body(layout_, record);
    return item(body.size(), body);
}

store_writer_t& store_writer_t::empty_record()
{
    return item(0, {});
}

// The count is the number of filler bytes after the word, excluding the word. With 4-byte words, a
// skip of 16 has the length word 0x80000010 and takes 20 bytes.
store_writer_t& store_writer_t::skip(std::uint64_t count, std::uint8_t filler)
{
    const std::uint64_t marker = layout_.pointer_64 ? wide_skip_bit : narrow_skip_bit;
    return item(marker | count, bytes_t(count, filler));
}

bytes_t store_writer_t::bytes() const
{
    bytes_t all;
    for (const bytes_t& entry : items_) {
        all.insert(all.end(), entry.begin(), entry.end());
    }
    return all;
}

void place_generic(capture_description_t& capture, const store_writer_t& store)
{
    capture.data_store_type = 3;
    capture.store = store.bytes();
}

// Offsets count from the start of the store: a lead of 16 and 40 bytes of items give read offset
// 16 and write offset 56. The trailing bytes lie beyond the write offset.
void place_linear(capture_description_t& capture, const store_writer_t& store, std::size_t lead, std::size_t trail)
{
    const bytes_t data = store.bytes();
    capture.data_store_type = 1;
    capture.store.assign(lead, 0xAB);
    capture.store.insert(capture.store.end(), data.begin(), data.end());
    capture.store.insert(capture.store.end(), trail, 0xCD);
    capture.store_params.read_offset = lead;
    capture.store_params.write_offset = lead + data.size();
}

// Lays items in a ring without splitting any across its end. Positions keep rising and are reduced
// only for indexing. In a ring of 64 read from 48, a 24-byte item with 8-byte words doesn't fit
// the 16 bytes left, so a skip of 8 fills them and the item starts at index 0; the write offset
// becomes 88. The ring length must not be 0.
void place_circular(capture_description_t& capture, const store_writer_t& store, std::uint64_t ring_length,
                    std::uint64_t read_offset)
{
    const std::size_t word_size = capture.pointer_64 ? 8 : 4;
    const record_layout_t layout = layout_of(capture);
    bytes_t ring(ring_length, 0x99);
    std::uint64_t position = read_offset;
    const auto put = [&](const bytes_t& bytes) {
        for (const std::uint8_t byte : bytes) {
            ring[position % ring_length] = byte;
            ++position;
        }
    };
    for (const bytes_t& item : store.items()) {
        const std::uint64_t left = ring_length - position % ring_length;
        if (item.size() > left) {
            if (left < word_size) {
                position += left; // padding: no word fits
            } else {
                store_writer_t marker(layout);
                // The marker's own word is subtracted, so word and filler together end exactly at
                // the ring's end. When just one word fits, the count is 0.
                marker.skip(left - word_size, 0x77);
                put(marker.items().front());
            }
        }
        put(item);
    }
    // Also catches a single item longer than the ring. Overwriting has touched only the local ring
    // by then, so the capture is unchanged when this throws.
    if (position - read_offset > ring_length) {
        throw std::invalid_argument("the items do not fit the ring");
    }
    capture.data_store_type = 2;
    capture.store = std::move(ring);
    capture.store_params.buffer_length = ring_length;
    capture.store_params.read_offset = read_offset;
    capture.store_params.write_offset = position;
    // Compares unwrapped positions, because a full ring and an empty one would have the same
    // wrapped offsets.
    capture.store_params.is_full = position - read_offset == ring_length ? 1 : 0;
}

} // namespace vantor::testing::hoskel
