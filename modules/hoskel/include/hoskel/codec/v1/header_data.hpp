#pragma once

// The header of hoskel.raw: what the bare-metal agent knew about its target
// (cores and their PMU events, tasks, mapped images, custom charts, the
// clock) and where its record store lies. Every string is a view into the
// capture's bytes, which must outlive the header.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/span_utils.hpp"
#include "hoskel/codec/find_header_magic.hpp"

namespace vantor::hoskel::codec::v1 {

enum class version_no_t : std::uint32_t {
    v1 = 1,
    v2 = 2,
    v3 = 3,
};

// Store kinds of data_store_type: 1 linear, 2 circular, 3 to 5 a plain run of
// records; 0 is no store the converter can read.
inline constexpr std::uint32_t data_store_type_linear = 1;
inline constexpr std::uint32_t data_store_type_circular = 2;
inline constexpr std::uint32_t data_store_type_generic = 3;
inline constexpr std::uint32_t data_store_type_last = 5;

struct core_description_t {
    std::uint64_t core_word = 0;
    // Implementer and part number name the core's events.
    std::uint32_t midr = 0;
    std::uint64_t core_pointer = 0;
    // The number of the core's cluster key among the distinct keys, in order
    // of first appearance.
    std::uint32_t cluster_index = 0;
    std::vector<std::uint32_t> pmu_events;

    friend bool operator==(const core_description_t&, const core_description_t&) = default;
};

struct task_description_t {
    std::uint64_t timestamp = 0;
    std::uint32_t task_id = 0;
    std::string_view name;

    friend bool operator==(const task_description_t&, const task_description_t&) = default;
};

// A range of a task's address space mapped from an image: a program counter
// pc inside it lies at pc - map_address + image_address in the image.
struct image_description_t {
    std::uint64_t timestamp = 0;
    std::uint32_t task_id = 0;
    std::uint64_t map_address = 0;
    std::uint64_t map_length = 0;
    std::uint64_t image_address = 0;
    std::string_view path;

    friend bool operator==(const image_description_t&, const image_description_t&) = default;
};

// Enumerations are decoded into the core counter definitions' numbering:
// series_composition 0 stacked, 1 overlay, 2 log10; rendering_type 0 filled,
// 1 line, 2 bar; counter_class 0 delta, 1 incident, 2 absolute;
// counter_display 0 accumulate, 1 hertz, 2 average, 3 maximum, 4 minimum.
struct series_description_t {
    std::string_view name;
    std::string_view units;
    std::string_view description;
    // The series' colour.
    std::uint32_t series_value_1 = 0;
    // The bit pattern of the series' multiplier, an IEEE-754 double.
    std::uint64_t series_value_2 = 0;
    std::uint32_t counter_class = 0;
    std::uint32_t counter_display = 0;
    bool series_flag = false;

    friend bool operator==(const series_description_t&, const series_description_t&) = default;
};

// Chart flag bits, from bit 0.
enum class chart_flag_t : std::uint8_t {
    average_selection = 0,
    average_cores = 1,
    percentage = 2,
    per_core = 3,
};

struct chart_description_t {
    // In file order.
    std::vector<series_description_t> series;
    std::string_view name;
    std::uint32_t series_composition = 0;
    std::uint32_t rendering_type = 0;
    std::array<bool, 4> chart_flags{};

    bool flag(chart_flag_t which) const noexcept { return chart_flags[static_cast<std::size_t>(which)]; }

    friend bool operator==(const chart_description_t&, const chart_description_t&) = default;
};

struct data_store_params_t {
    std::uint64_t buffer_length = 0;
    std::uint64_t write_offset = 0;
    std::uint64_t read_offset = 0;
    // Non-zero: a store whose offsets are equal is full, not empty.
    std::uint64_t is_full = 0;
    std::uint64_t aux_pointer = 0;

    friend bool operator==(const data_store_params_t&, const data_store_params_t&) = default;
};

struct header_data_t {
    std::string_view name;
    std::uint32_t core_count = 0;
    std::uint32_t task_capacity = 0;
    std::uint32_t image_capacity = 0;
    std::uint32_t pmu_slots_per_core = 0;
    std::uint32_t string_table_size = 0;
    std::uint32_t series_count = 0;
    // Ticks at the origin of database time.
    std::uint64_t base_timestamp = 0;
    // Ticks to nanoseconds, reduced by their greatest common divisor (both 0
    // when both are).
    std::uint64_t timestamp_multiplier = 0;
    std::uint64_t timestamp_divisor = 0;
    std::uint64_t aux_value_3 = 0;
    // The valid bytes of the string table.
    byte_span_t string_table;
    std::vector<core_description_t> cores;
    std::vector<task_description_t> tasks;
    std::vector<image_description_t> images;
    std::vector<chart_description_t> charts;
    data_store_params_t data_store_params;
    std::uint64_t aux_value_1 = 0;
    std::uint32_t data_store_type = 0;
    std::uint32_t aux_value_2 = 0;
    // From the end of the header to the end of the file: the record store.
    byte_span_t file_contents_after_header;

    // Records carry a task id only when the header has a task table, and a
    // count of custom values only when it announces series.
    bool has_tasks() const noexcept { return task_capacity > 0; }
    bool has_series() const noexcept { return series_count > 0; }
};

// Decodes the header. `bytes` are the file from the magic's offset + 12 (past
// magic and version) to its end. Malformed values throw codec_exception_t with
// codec_error_t::invalid_hoskel_header; broken bounds and layout throw
// assertion_failure_t. Nothing is reserved beyond what the bytes can hold.
header_data_t read_header_data(const header_magic_t& type_and_version, byte_span_t bytes);

} // namespace vantor::hoskel::codec::v1
