#pragma once

// The word view of one perf record in a capture frame. The capture stores
// every 8-byte word of a Linux perf record as one packed integer, so a record
// is read word by word; its size counts Linux bytes, not frame bytes.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/codec_error.hpp"

namespace vantor::ds::perf {

// The label of every word read through a record's word view.
inline constexpr std::string_view perf_record_value_label = "perf_data.record.value";
// The message of a record that has fewer words than its fields need.
inline constexpr std::string_view perf_record_parser_label = "perf-record-parser";

// What the record codec needs of a frame cursor (the capture's frame iterator
// in production): a labelled packed-int read and a labelled little-endian u64
// read, each advancing the cursor and failing with codec code 2 (or 15) and
// the label, and the number of bytes left.
template <typename iterator_t>
concept labelled_byte_iterator = requires(iterator_t& it, std::string_view label)
{
    {
        read_packed_int(label, it)
        } -> std::same_as<std::int64_t>;
    {
        read_u64_le(label, it)
        } -> std::same_as<std::uint64_t>;
    {
        it.remaining()
        } -> std::convertible_to<std::size_t>;
};

[[noreturn, gnu::cold]] void throw_perf_record_too_short();

template <labelled_byte_iterator iterator_t>
class perf_record_word_reader_t {
public:
    // words_left is the record's whole word count with its header, (size + 7) / 8
    // of the header's size; the header word itself has already been read.
    perf_record_word_reader_t(iterator_t& iterator, std::uint64_t words_left) noexcept
        : iterator_(&iterator), words_left_(words_left)
    {}

    std::uint64_t words_left() const noexcept { return words_left_; }
    // The words of the record not read yet; a size below 8 leaves none.
    std::uint64_t unread_words() const noexcept { return words_left_ > 1 ? words_left_ - 1 : 0; }
    bool has_word() const noexcept { return words_left_ > 1; }

    // The next word of the record: code 2 "perf-record-parser" when the record
    // has none left, the frame reader's code 2 or 15 with
    // "perf_data.record.value" when the frame ends inside it.
    std::uint64_t read_word()
    {
        if (words_left_ <= 1) [[unlikely]] {
            throw_perf_record_too_short();
        }
        --words_left_;
        return static_cast<std::uint64_t>(read_packed_int(perf_record_value_label, *iterator_));
    }

    // Reads and drops the rest of the record: the way a record's tail, or a
    // record of an unknown type, is stepped over.
    void skip_rest()
    {
        while (has_word()) {
            read_word();
        }
    }

    iterator_t& iterator() noexcept { return *iterator_; }

private:
    iterator_t* iterator_;
    std::uint64_t words_left_;
};

// The bytes of a word in memory order, least significant first.
constexpr std::uint8_t word_byte(std::uint64_t word, unsigned index) noexcept
{
    return static_cast<std::uint8_t>(word >> (8 * index));
}

} // namespace vantor::ds::perf
