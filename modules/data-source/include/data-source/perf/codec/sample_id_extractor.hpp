#pragma once

// The sample_id trailer at the end of a perf record that is not a sample
// (sample_id_all): Linux layout {pid, tid}, time, id, stream_id, {cpu, res},
// identifier, each present when its sample_type bit is set.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/assertion_failure.hpp"
#include "data-source/perf/codec/perf_record_word_reader.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "data-source/perf/perf_attribute_lookup.hpp"

namespace vantor::ds::perf {

// A trailer as read; fields whose sample_type bit is clear are 0.
struct perf_sample_id_t {
    std::uint64_t id = 0; // the id that selected the attribute
    std::uint32_t cpu = 0;
    std::uint64_t stream_id = 0;
    std::uint64_t time = 0;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    const perf_event_attr_t* attribute = nullptr; // into the attribute state, or none

    friend bool operator==(const perf_sample_id_t&, const perf_sample_id_t&) = default;
};

// The longest trailer: one word per field.
inline constexpr std::size_t max_sample_id_words = 6;

namespace detail {

[[noreturn, gnu::cold]] void throw_sample_id_unreadable();
[[noreturn, gnu::cold]] void throw_sample_id_without_attribute();
[[noreturn, gnu::cold]] void throw_sample_id_combination_mismatch();
[[noreturn, gnu::cold]] void throw_sample_id_field_unreadable();

// Whether an attribute places its trailer fields where the VM's common
// sample_type says ids lie.
constexpr bool agrees_with_common_sample_type(std::uint64_t attribute_sample_type,
                                              std::uint64_t common_sample_type) noexcept
{
    if ((attribute_sample_type & perf_sample_identifier) != 0 && (common_sample_type & perf_sample_identifier) != 0) {
        return true;
    }
    const std::uint64_t differing = attribute_sample_type ^ common_sample_type;
    if ((differing & perf_sample_id_placement_bits) == 0) {
        return true;
    }
    return (attribute_sample_type & perf_sample_id) != 0 && (differing & perf_sample_id_trailer_bits) == 0;
}

// The id's word in a trailer of n words: IDENTIFIER is the last one; ID comes
// before STREAM_ID and CPU. Returns n when the trailer is too short for it.
constexpr std::size_t trailer_id_position(std::uint64_t common_sample_type, std::size_t n) noexcept
{
    if ((common_sample_type & perf_sample_identifier) != 0) {
        return n == 0 ? n : n - 1;
    }
    const std::size_t after = 1 + ((common_sample_type & perf_sample_cpu) != 0 ? 1 : 0) +
                              ((common_sample_type & perf_sample_stream_id) != 0 ? 1 : 0);
    return n < after ? n : n - after;
}

} // namespace detail

// Reads the trailer from the record's last words (at most six; words before
// them are read and dropped) and finds its attribute. Failures: code 30 "could
// not read sample_id" (trailer too short for the id), code 29 "no matching
// attribute", code 16 "combination doesn't match common_sample_type", code 2
// "could not read sample_id field"; ids that disagree are a broken invariant.
// An id of 0 without attribute, where the common sample_type carries ids, is
// a record perf synthesized: the all-zero result.
template <labelled_byte_iterator iterator_t>
perf_sample_id_t extract_sample_id(std::uint64_t common_sample_type, const perf_attribute_lookup_t& attributes,
                                   perf_record_word_reader_t<iterator_t>& reader)
{
    while (reader.unread_words() > max_sample_id_words) {
        reader.read_word();
    }
    std::array<std::uint64_t, max_sample_id_words> words{};
    std::size_t n = 0;
    while (reader.has_word()) {
        words[n++] = reader.read_word();
    }

    std::uint64_t id = 0;
    if ((common_sample_type & (perf_sample_identifier | perf_sample_id)) != 0) {
        const std::size_t position = detail::trailer_id_position(common_sample_type, n);
        if (position == n) {
            detail::throw_sample_id_unreadable();
        }
        id = words[position];
    }

    perf_sample_id_t result;
    result.attribute = attribute_for_id(attributes, id);
    if (result.attribute == nullptr) {
        if ((common_sample_type & (perf_sample_identifier | perf_sample_id)) != 0 && id == 0) {
            return {};
        }
        detail::throw_sample_id_without_attribute();
    }
    const std::uint64_t sample_type = result.attribute->sample_type;
    if (!detail::agrees_with_common_sample_type(sample_type, common_sample_type)) {
        detail::throw_sample_id_combination_mismatch();
    }

    std::size_t end = n;
    const auto take = [&]() -> std::uint64_t {
        if (end == 0) {
            detail::throw_sample_id_field_unreadable();
        }
        return words[--end];
    };
    std::uint64_t sample_identifier = 0;
    std::uint64_t sample_id = 0;
    if ((sample_type & perf_sample_identifier) != 0) {
        sample_identifier = take();
    }
    if ((sample_type & perf_sample_cpu) != 0) {
        result.cpu = static_cast<std::uint32_t>(take());
    }
    if ((sample_type & perf_sample_stream_id) != 0) {
        result.stream_id = take();
    }
    if ((sample_type & perf_sample_id) != 0) {
        sample_id = take();
    }
    if ((sample_type & perf_sample_time) != 0) {
        result.time = take();
    }
    if ((sample_type & perf_sample_tid) != 0) {
        const std::uint64_t pid_tid = take();
        result.pid = static_cast<std::uint32_t>(pid_tid);
        result.tid = static_cast<std::uint32_t>(pid_tid >> 32);
    }

    VANTOR_ASSERT_MSG(sample_identifier == id || sample_identifier == 0,
                      "(perf_event_id_t(sample_identifier) == id) || (sample_identifier == 0)");
    VANTOR_ASSERT_MSG(sample_id == id || sample_id == 0, "(perf_event_id_t(sample_id) == id) || (sample_id == 0)");
    VANTOR_ASSERT_MSG(sample_identifier == sample_id || sample_id == 0 || sample_identifier == 0,
                      "(sample_identifier == sample_id) || (sample_id == 0) || (sample_identifier == 0)");
    result.id = id;
    return result;
}

} // namespace vantor::ds::perf
