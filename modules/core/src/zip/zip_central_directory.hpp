#pragma once

// Just enough of the ZIP format to find where each member's local header
// starts, which libzip keeps to itself. Every read is bounds-checked against
// the archive's bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/span_utils.hpp"
#include <string_view>
#include <vector>

namespace vantor::zip::detail {

struct central_entry_t {
    std::uint64_t local_header_offset = 0;
    // The name as stored, not converted.
    std::string_view raw_name;
};

// Tries the end-of-central-directory records from the end of the archive
// backwards and returns the first directory that parses whole and that
// accept() confirms; none when no candidate does.
std::optional<std::vector<central_entry_t>>
find_central_directory(byte_span_t archive, const std::function<bool(const std::vector<central_entry_t>&)>& accept);

struct local_header_t {
    std::uint64_t data_offset = 0;
    std::string_view raw_name;
};

// The local header at offset; none when it is not one, or when it or the
// data size it gives runs past the end.
std::optional<local_header_t> read_local_header(byte_span_t archive, std::uint64_t offset);

} // namespace vantor::zip::detail
