/*
 * Gives byte spans over a capture's numbered data files, mapping a file on first use and keeping
 * the mapping for later requests. slice goes through get_mapping, which asserts that the file
 * exists before it maps it. The spans come from mappings the set holds, so use them only while the
 * set lives.
 */
#include "ozqformat/capture/data_mapping_set.hpp"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

#include "core/assertion_failure.hpp"

namespace vantor::ozqformat::capture {

data_mapping_set_t::data_mapping_set_t(std::filesystem::path directory) : directory_(std::move(directory))
{}

std::filesystem::path data_mapping_set_t::file_path(std::uint32_t index) const
{
    char name[sizeof("4294967295")];
    // Ten digits hold the largest 32-bit index, and padding makes index 7 the file 0000000007.
    std::snprintf(name, sizeof(name), "%010" PRIu32, index);
    return directory_ / name;
}

bool data_mapping_set_t::exists(std::uint32_t index) const
{
    const std::filesystem::path path = file_path(index);
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    // Tested before error, because an absent file can set the error code too and is a plain no
    // here.
    if (status.type() == std::filesystem::file_type::not_found) {
        return false;
    }
    if (error) {
        throw std::filesystem::filesystem_error("status", path, error);
    }
    return std::filesystem::is_regular_file(status) && std::filesystem::file_size(path) != 0;
}

// Stops at the first missing or empty file: with files 0, 1 and 3 the count is 2. The last index
// is not probed, so index cannot wrap to 0.
std::uint32_t data_mapping_set_t::count() const
{
    constexpr std::uint32_t last_index = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t index = 0;
    while (index != last_index && exists(index)) {
        ++index;
    }
    return index;
}

byte_span_t data_mapping_set_t::get_mapping(std::uint32_t index)
{
    if (const auto found = mappings_.find(index); found != mappings_.end()) {
        return found->second.span();
    }
    VANTOR_ASSERT_MSG(exists(index), "invalid file index given, exists should be called first");
    // A mapping that fails throws from mapped_file_t and leaves no entry.
    const mapped_file_t& mapping =
        mappings_.try_emplace(index, file_path(index), VANTOR_CURRENT_LOCATION()).first->second;
    VANTOR_ASSERT_MSG(mapping.is_open() || mapping.empty(), "failed to open ozq data file");
    return mapping.span();
}

byte_span_t data_mapping_set_t::slice(std::uint32_t index, std::uint64_t offset, std::uint64_t length)
{
    const byte_span_t mapping = get_mapping(index);
    VANTOR_ASSERT(offset <= mapping.size());
    // Subtracting after the first check cannot wrap, whereas offset + length could. In a mapping
    // of 100 bytes, offset 90 allows a length of at most 10.
    VANTOR_ASSERT_MSG(length <= mapping.size() - offset, "(offset + length) <= mapping.size()");
    return mapping.subspan(offset, length);
}

} // namespace vantor::ozqformat::capture
