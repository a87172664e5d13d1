#pragma once

// What an FTRACE 2 channel needs of the kernel's ring-buffer descriptions
// before a page of it can be read: the header_event layout and the
// timestamp, commit and data fields of header_page. Both passes check them
// the same way before they build the channel's processor.

#include <cstdint>
#include <optional>
#include <vector>

#include "data-source/ftrace/tracepoint_format.hpp"

namespace vantor::ozqformat::external {

struct ftrace_v2_page_layout_t {
    ds::ftrace::tracepoint_header_event_t header_event;
    ds::ftrace::tracepoint_field_t timestamp;
    ds::ftrace::tracepoint_field_t commit;
    ds::ftrace::tracepoint_field_t data;
    // The data field's end, or 4096 without one.
    std::uint64_t page_size = 0;
};

inline constexpr std::uint32_t default_ftrace_page_size = 4096;

// A data field that ends at 0 fails "page_size > 0"; a missing description is
// codec_exception_t code 28 "No tracepoint header_event / header_page
// received"; then every field is checked, each failure an assertion naming
// the condition ("tracepoint_header_event->bits_array == 32",
// "header_field_timestamp != nullptr", ...).
ftrace_v2_page_layout_t
check_ftrace_v2_header(const std::optional<std::vector<ds::ftrace::tracepoint_field_t>>& header_page,
                       const std::optional<ds::ftrace::tracepoint_header_event_t>& header_event);

} // namespace vantor::ozqformat::external
