/*
 * Checks that the ftrace page and event headers of a trace have the shape the page reader relies
 * on, and derives the page size from them. The timestamp, commit and data fields are looked up by
 * name, and their counts, sizes and value types are asserted before a layout is returned. A
 * separate helper reads one such field from a page's bytes as an unsigned number, and another
 * words the message about lost events.
 */
#include "ozqformat/external/ftrace_v2_header.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "ozqformat/external/estate_ftrace_v2.hpp"

namespace vantor::ozqformat::external {

using ds::ftrace::tracepoint_field_t;

namespace {

// A linear search in which the first of several equal names wins. The pointer leads into the given
// vector, so it is valid only while that vector is unchanged; null means no such field.
const tracepoint_field_t* first_field_named(const std::vector<tracepoint_field_t>& fields, std::string_view name)
{
    for (const tracepoint_field_t& field : fields) {
        if (field.name == name) {
            return &field;
        }
    }
    return nullptr;
}

} // namespace

ftrace_v2_page_layout_t check_ftrace_v2_header(const std::optional<std::vector<tracepoint_field_t>>& header_page,
                                               const std::optional<ds::ftrace::tracepoint_header_event_t>& header_event)
{
    const tracepoint_field_t* header_field_timestamp = nullptr;
    const tracepoint_field_t* header_field_commit = nullptr;
    const tracepoint_field_t* header_field_data = nullptr;
    std::uint64_t page_size = default_ftrace_page_size;
    if (header_page) {
        header_field_timestamp = first_field_named(*header_page, "timestamp");
        header_field_commit = first_field_named(*header_page, "commit");
        header_field_data = first_field_named(*header_page, "data");
        if (header_field_data != nullptr) {
            // The data field comes last in the page, so its end is the page size: offset 16 with
            // one element of 4080 bytes gives 4096. Widening to 64 bits first keeps the sum from
            // wrapping.
            page_size = std::uint64_t{header_field_data->offset} +
                        std::uint64_t{header_field_data->type.count} * header_field_data->type.size;
            VANTOR_ASSERT(page_size > 0);
        }
    }
    // Absent headers are reported as a codec error before the assertions below, which would
    // otherwise dereference an empty header_event.
    if (!header_page || !header_event) {
        throw codec_exception_t(codec_error_t::missing_tracepoint_header,
                                "No tracepoint header_event / header_page received");
    }
    const ds::ftrace::tracepoint_header_event_t* tracepoint_header_event = &*header_event;
    VANTOR_ASSERT(tracepoint_header_event->bits_array == 32);
    VANTOR_ASSERT(header_field_timestamp != nullptr);
    VANTOR_ASSERT(header_field_timestamp->type.count == 1);
    VANTOR_ASSERT(header_field_timestamp->type.size == 8);
    VANTOR_ASSERT(header_field_timestamp->type.value_type == ds::ftrace::tracepoint_value_type_t::integer);
    VANTOR_ASSERT(header_field_commit != nullptr);
    VANTOR_ASSERT(header_field_commit->type.count == 1);
    // The commit field's width may vary up to 8 bytes, while the timestamp must be exactly 8, so
    // readers must take the commit size from the returned field.
    VANTOR_ASSERT(header_field_commit->type.size <= 8);
    VANTOR_ASSERT(header_field_commit->type.value_type == ds::ftrace::tracepoint_value_type_t::integer);
    VANTOR_ASSERT(header_field_data != nullptr);
    VANTOR_ASSERT(header_field_data->type.count == 1);
    VANTOR_ASSERT(header_field_data->type.size >= 1);
    VANTOR_ASSERT(header_field_data->type.value_type == ds::ftrace::tracepoint_value_type_t::other);
    return {*tracepoint_header_event, *header_field_timestamp, *header_field_commit, *header_field_data, page_size};
}

// Returns no value when the field decodes to something other than an integer, bool included.
std::optional<std::uint64_t> ftrace_page_header_value(const tracepoint_field_t& field,
                                                      std::span<const std::uint8_t> page)
{
    return std::visit(
        [](const auto& value) -> std::optional<std::uint64_t> {
            using value_t = std::decay_t<decltype(value)>;
            if constexpr (std::is_integral_v<value_t> && !std::is_same_v<value_t, bool>) {
                // Going through the unsigned type of the same width avoids sign extension: a
                // 32-bit -1 becomes 4294967295, not the 64-bit maximum.
                return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<value_t>>(value));
            } else {
                return std::nullopt;
            }
        },
        ds::ftrace::read_tracepoint_field(field, page));
}

std::string ftrace_missed_events_text(std::optional<std::uint32_t> count, std::uint32_t cpu)
{
    if (!count) {
        return "Missed some ftrace events on CPU " + std::to_string(cpu);
    }
    return "Missed " + std::to_string(*count) + " ftrace events on CPU " + std::to_string(cpu);
}

} // namespace vantor::ozqformat::external
