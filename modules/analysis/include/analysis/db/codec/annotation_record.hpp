#pragma once

// The annotation records of a capture database: one stream per VM under
// root key 4, each record indexed by (time, sequence) with one sequence for
// every kind. Pass two's annotation writer and the bare-metal converter
// write them; the timeline reads them back.
//
// A record is one raw kind byte, the alternative's index, then its fields,
// each integer a packed integer (signed ones widened with their sign,
// unsigned 32-bit ones with zeros, 64-bit ones taken as they are), each
// text a packed length and the bytes:
//   0 bookmark      utid i64 (-1 without a thread), colour u32, text
//   1 text          utid i64, channel set u64, channel i32, colour u32, text
//   2 channel name  utid i64, channel set u64, channel i32, group u32, name
//   3 group name    utid i64, channel set u64, group u32, name
//   4 visual        utid i64, image bytes
//
// Channel set 0 holds kernel annotations, 1 the annotation channels' own
// groups; every async and flame group has a set of its own from 2 up. Async
// annotations use channels counting down from 2147483647, flame levels
// channels counting up from -2147483648.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <variant>

namespace vantor::db::codec {

// The colour of every record that ends an async annotation or a flame level.
inline constexpr std::uint32_t annotation_end_colour = 0xFFD0D0D0;
// The utid of a bookmark that names no thread.
inline constexpr std::int64_t annotation_no_thread = -1;

struct annotation_bookmark_record_t {
    std::int64_t utid = annotation_no_thread;
    std::uint32_t colour = 0;
    std::string_view text;

    auto fields() const { return std::tie(utid, colour, text); }
    auto fields() { return std::tie(utid, colour, text); }
    friend bool operator==(const annotation_bookmark_record_t&, const annotation_bookmark_record_t&) = default;
};

struct annotation_text_record_t {
    std::int64_t utid = 0;
    std::uint64_t channel_set = 0;
    std::int32_t channel = 0;
    std::uint32_t colour = 0;
    std::string_view text;

    auto fields() const { return std::tie(utid, channel_set, channel, colour, text); }
    auto fields() { return std::tie(utid, channel_set, channel, colour, text); }
    friend bool operator==(const annotation_text_record_t&, const annotation_text_record_t&) = default;
};

struct annotation_channel_name_record_t {
    std::int64_t utid = 0;
    std::uint64_t channel_set = 0;
    std::int32_t channel = 0;
    std::uint32_t group = 0;
    std::string_view name;

    auto fields() const { return std::tie(utid, channel_set, channel, group, name); }
    auto fields() { return std::tie(utid, channel_set, channel, group, name); }
    friend bool operator==(const annotation_channel_name_record_t&, const annotation_channel_name_record_t&) = default;
};

struct annotation_group_name_record_t {
    std::int64_t utid = 0;
    std::uint64_t channel_set = 0;
    std::uint32_t group = 0;
    std::string_view name;

    auto fields() const { return std::tie(utid, channel_set, group, name); }
    auto fields() { return std::tie(utid, channel_set, group, name); }
    friend bool operator==(const annotation_group_name_record_t&, const annotation_group_name_record_t&) = default;
};

struct annotation_visual_record_t {
    std::int64_t utid = 0;
    std::span<const std::uint8_t> image;

    auto fields() const { return std::tie(utid, image); }
    auto fields() { return std::tie(utid, image); }
    friend bool operator==(const annotation_visual_record_t& a, const annotation_visual_record_t& b)
    {
        return a.utid == b.utid && std::ranges::equal(a.image, b.image);
    }
};

using annotation_record_t =
    std::variant<annotation_bookmark_record_t, annotation_text_record_t, annotation_channel_name_record_t,
                 annotation_group_name_record_t, annotation_visual_record_t>;

// Decodes one whole record; texts and the image are views into the bytes.
// A kind above 4 fails "Invalid index for tag list", a packed integer past
// the record "failed to unpack value; chunk too short"; a length past the
// record takes what is left.
annotation_record_t read_annotation_record(std::span<const std::uint8_t> record);

} // namespace vantor::db::codec
