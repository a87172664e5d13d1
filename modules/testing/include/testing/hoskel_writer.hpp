#pragma once

// Renders hoskel.raw files for tests from a description that follows the
// file's byte tables field by field, rather than from our decoders (it
// includes none of their headers): byte order, pointer width, where the
// magic stands, the header's tables, and a record store laid out linearly,
// as a ring that wraps, or as a plain run of items. Every count and length
// can be overridden, so damaged files are described the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/byte_order.hpp"

namespace vantor::testing::hoskel {

using bytes_t = std::vector<std::uint8_t>;

inline constexpr std::uint64_t use_last_timestamp = ~std::uint64_t{0};

// Fixed-width values in one byte order; pointers 4 or 8 bytes.
class byte_writer_t {
public:
    byte_writer_t(byte_order_t order, bool pointer_64) : order_(order), pointer_64_(pointer_64) {}

    byte_writer_t& u8(std::uint8_t value);
    byte_writer_t& u16(std::uint16_t value);
    byte_writer_t& u32(std::uint32_t value);
    byte_writer_t& u64(std::uint64_t value);
    byte_writer_t& pointer(std::uint64_t value);
    byte_writer_t& raw(const bytes_t& bytes);
    byte_writer_t& text(std::string_view text);
    byte_writer_t& fill(std::size_t count, std::uint8_t value = 0);

    // Overwrites a u32 written earlier.
    void patch_u32(std::size_t at, std::uint32_t value);

    const bytes_t& bytes() const noexcept { return bytes_; }
    bytes_t take() { return std::move(bytes_); }
    std::size_t size() const noexcept { return bytes_.size(); }
    std::size_t pointer_size() const noexcept { return pointer_64_ ? 8 : 4; }

private:
    void value(std::uint64_t value, std::size_t width);

    byte_order_t order_;
    bool pointer_64_;
    bytes_t bytes_;
};

// Strings by byte index, each followed by a zero byte; equal strings share
// their bytes.
class string_table_writer_t {
public:
    std::uint32_t add(std::string_view text);
    const std::string& bytes() const noexcept { return bytes_; }

private:
    std::string bytes_;
};

struct core_t {
    std::uint64_t core_word = 0;
    std::uint32_t midr = 0;
    std::uint64_t core_pointer = 0;
    std::uint32_t cluster_key = 0;
    std::optional<std::uint32_t> pmu_event_count; // default: slots given
    // Written as the header's pmu_slots_per_core values, padded with zeros.
    std::vector<std::uint32_t> slots;
};

struct task_t {
    std::uint64_t timestamp = 0;
    std::uint32_t task_id = 0;
    std::uint32_t name = 0;
};

struct image_t {
    std::uint64_t timestamp = 0; // written only with a task table
    std::uint32_t task_id = 0;   // written only with a task table
    std::uint64_t map_address = 0;
    std::uint64_t map_length = 0;
    std::uint64_t image_address = 0;
    std::uint32_t path = 0;
};

// File values: composition, rendering 1 to 3; flag bits from bit 0 average
// selection, average cores, percentage, per-core.
struct chart_t {
    std::uint32_t name = 0;
    std::uint8_t series_composition = 1;
    std::uint8_t rendering_type = 1;
    std::uint8_t flags = 0;
};

// File values: class 1 to 3, display 1 to 5.
struct series_t {
    std::uint32_t chart = 0;
    std::uint32_t name = 0;
    std::uint32_t units = 0;
    std::uint32_t description = 0;
    std::uint32_t colour = 0;
    std::uint64_t multiplier_bits = 0x3FF0000000000000; // 1.0
    std::uint8_t counter_class = 1;
    std::uint8_t counter_display = 1;
    std::uint8_t flags = 0;
};

struct store_params_t {
    std::uint64_t buffer_length = 0;
    std::uint64_t write_offset = 0;
    std::uint64_t read_offset = 0;
    std::uint64_t is_full = 0;
    std::uint64_t aux_pointer = 0;
};

struct capture_description_t {
    byte_order_t order = byte_order_t::little_endian;
    bool pointer_64 = true;
    std::size_t magic_offset = 0;
    std::uint8_t lead_byte = 0; // fills the bytes before the magic
    std::uint32_t version = 1;
    std::optional<std::uint32_t> header_length; // default: where the header ends

    std::uint32_t data_store_type = 3;
    std::uint32_t name = 0;
    std::uint64_t aux_value_1 = 0;
    std::uint32_t aux_value_2 = 0;
    std::optional<std::uint32_t> core_count;
    std::uint32_t task_capacity = 0;
    std::uint32_t image_capacity = 0;
    std::uint32_t pmu_slots_per_core = 0;
    std::optional<std::uint32_t> string_table_size;
    std::optional<std::uint32_t> series_count; // default: the series given
    std::uint64_t base_timestamp = 0;
    std::uint64_t timestamp_multiplier = 1;
    std::uint64_t timestamp_divisor = 1;
    std::uint64_t aux_value_3 = 0;
    std::optional<std::uint32_t> string_table_length;
    std::string string_table;

    std::vector<core_t> cores;
    std::optional<std::uint32_t> task_count;
    std::vector<task_t> tasks; // task_capacity slots are written
    std::optional<std::uint32_t> image_count;
    std::vector<image_t> images; // image_capacity slots are written
    std::optional<std::uint32_t> chart_count;
    std::vector<chart_t> charts;
    std::vector<series_t> series;

    store_params_t store_params;
    // Pads a header that ends 4 bytes past an 8-byte boundary (from the
    // magic) with 4 bytes.
    bool pad_header_end = false;
    // The file after the header.
    bytes_t store;
};

// The whole file.
bytes_t render_capture(const capture_description_t& capture);

// Overwrites a u32 of a rendered file at an offset from the magic: for counts
// whose slots the writer would otherwise write out in full.
void patch_header_u32(bytes_t& file, const capture_description_t& capture, std::size_t offset_from_magic,
                      std::uint32_t value);

// Offsets from the magic of the fixed header's counts.
inline constexpr std::size_t task_capacity_offset = 40;
inline constexpr std::size_t image_capacity_offset = 44;
inline constexpr std::size_t pmu_slots_per_core_offset = 48;
inline constexpr std::size_t string_table_size_offset = 52;

// A record body. Fields are written as the type lays them out: T (task) only
// with a task table, C (custom count) and the custom pairs only with series.
struct record_t {
    std::uint32_t type = 0;
    std::uint32_t core = 0;
    std::uint64_t timestamp = 0;
    std::uint32_t task = 0;                    // T; type 3's task, always written
    std::optional<std::uint32_t> custom_count; // default: the pairs given
    std::uint64_t pc = 0;
    std::vector<std::uint64_t> pmu_values;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> custom_values;
    std::uint8_t reason = 0;
    std::uint32_t series = 0; // type 4's series number
    std::uint32_t event = 0;  // type 8's event number
    std::uint64_t value = 0;  // types 4 and 8
    std::string text;
    std::optional<std::uint64_t> text_length; // default: the text's size
    std::uint32_t channel = 0;
    std::uint32_t group = 0;
    std::uint32_t color = 0;
    std::uint8_t annotation_type = 0;
    std::uint8_t idle = 0;
    std::uint32_t warning_type = 0;
    bytes_t trailing; // bytes beyond the type's layout
};

struct record_layout_t {
    byte_order_t order = byte_order_t::little_endian;
    bool pointer_64 = true;
    bool has_tasks = false;
    bool has_series = false;
};

record_layout_t layout_of(const capture_description_t& capture);
bytes_t render_record_body(const record_layout_t& layout, const record_t& record);

// A record store in store order: each item a length word and what follows.
class store_writer_t {
public:
    explicit store_writer_t(const record_layout_t& layout) : layout_(layout) {}

    store_writer_t& record(const record_t& record);
    store_writer_t& empty_record();
    // A skip marker over `count` filler bytes.
    store_writer_t& skip(std::uint64_t count, std::uint8_t filler = 0xEE);
    // A length word as given, followed by the bytes.
    store_writer_t& item(std::uint64_t word, const bytes_t& bytes);

    const std::vector<bytes_t>& items() const noexcept { return items_; }
    // Every item, one after the other.
    bytes_t bytes() const;

private:
    bytes_t word(std::uint64_t value) const;

    record_layout_t layout_;
    std::vector<bytes_t> items_;
};

// Store layouts; each sets the description's store, store type and params.
// Generic: the items one after the other to the end of the file.
void place_generic(capture_description_t& capture, const store_writer_t& store);
// Linear: `lead` filler bytes, the items (read_offset to write_offset), then
// `trail` filler bytes.
void place_linear(capture_description_t& capture, const store_writer_t& store, std::size_t lead = 0,
                  std::size_t trail = 0);
// Circular: a ring of `ring_length` bytes filled from the running offset
// `read_offset`, wrapping as the agent does: an item that no longer fits
// before the ring's end is preceded by a skip marker over the rest, or by
// that rest as padding when not even a word fits.
void place_circular(capture_description_t& capture, const store_writer_t& store, std::uint64_t ring_length,
                    std::uint64_t read_offset);

} // namespace vantor::testing::hoskel
