#pragma once

// One decoded Linux perf read_format block, and the block's rules shared by
// its two readers: packed record words and little-endian frame bytes.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec_error.hpp"
#include "data-source/perf/perf_abi.hpp"

namespace vantor::ds::perf {

struct perf_read_value_t {
    std::uint64_t id = 0;
    std::uint64_t value = 0;
    std::uint64_t lost = 0; // 0 when the block has none

    friend bool operator==(const perf_read_value_t&, const perf_read_value_t&) = default;
};

struct perf_read_values_t {
    std::uint64_t time_enabled = 0; // 0 when the block has none
    std::uint64_t time_running = 0; // 0 when the block has none
    std::vector<perf_read_value_t> values;

    friend bool operator==(const perf_read_values_t&, const perf_read_values_t&) = default;
};

[[noreturn, gnu::cold]] void throw_invalid_read_format(std::string_view label);

namespace detail {

// The read_format layout: the first word (the value, or the entry count with
// GROUP), time_enabled and time_running when asked for, then the entries
// {value, id, lost when asked for}, or for a single counter its id and lost.
// next_word reads one word and fails when there is none; words_available
// bounds what a count from the input may reserve. Without GROUP or ID the
// block is decodable only when the caller supplies the id (allow_missing_id).
template <typename next_word_t>
perf_read_values_t parse_read_format_block(std::string_view label, std::uint64_t read_format, std::uint64_t record_id,
                                           bool allow_missing_id, std::uint64_t words_available,
                                           next_word_t&& next_word)
{
    if (read_format >= perf_format_max) {
        throw_invalid_read_format(label);
    }
    const bool has_lost = (read_format & perf_format_lost) != 0;
    perf_read_values_t result;
    const std::uint64_t first = next_word();
    if ((read_format & perf_format_total_time_enabled) != 0) {
        result.time_enabled = next_word();
    }
    if ((read_format & perf_format_total_time_running) != 0) {
        result.time_running = next_word();
    }
    if ((read_format & perf_format_group) != 0) {
        if ((read_format & perf_format_id) == 0) {
            throw_invalid_read_format(label);
        }
        // The count comes from the input: reserve no more entries than the
        // words still there can hold, and let the reads fail where they end.
        const std::uint64_t words_per_entry = has_lost ? 3 : 2;
        result.values.reserve(static_cast<std::size_t>(std::min(first, words_available / words_per_entry)));
        for (std::uint64_t i = 0; i < first; ++i) {
            perf_read_value_t entry;
            entry.value = next_word();
            entry.id = next_word();
            if (has_lost) {
                entry.lost = next_word();
            }
            result.values.push_back(entry);
        }
        return result;
    }
    perf_read_value_t entry;
    entry.value = first;
    if ((read_format & perf_format_id) != 0) {
        entry.id = next_word();
    } else if (allow_missing_id) {
        entry.id = record_id;
    } else {
        throw_invalid_read_format(label);
    }
    if (has_lost) {
        entry.lost = next_word();
    }
    result.values.push_back(entry);
    return result;
}

} // namespace detail
} // namespace vantor::ds::perf
