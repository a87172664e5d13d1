#pragma once

// The agent's record store, after the header of hoskel.raw: a sequence of
// items, each a length word of pointer width in the capture's byte order.
// With the top bit clear the word is the length of the record body that
// follows (0: an empty record); with it set, the low bits count bytes to skip
// from the end of the word. How the store's bytes are laid out in the file
// depends on the store kind; a record buffer hides that and yields the items
// in store order.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/span_utils.hpp"
#include "hoskel/codec/byte_buffer_reader.hpp"
#include "hoskel/codec/find_header_magic.hpp"
#include "hoskel/codec/v1/header_data.hpp"

namespace vantor::hoskel::recordbuffer {

// A 4-byte word has its top bit moved to bit 63, so both widths test and
// mask the same bit afterwards.
inline constexpr std::uint64_t skip_marker_bit = std::uint64_t{1} << 63;

class record_buffer_t {
public:
    virtual ~record_buffer_t() = default;
    // The logical offset of the next unread byte.
    virtual std::uint64_t current_offset() const = 0;
    // The next length word, widened; empty at the end of the data.
    virtual std::optional<std::uint64_t> read_word() = 0;
    // A reader over the next `length` bytes; the offset moves past them.
    virtual codec::byte_buffer_reader_t reader_at(std::uint64_t length) = 0;
    // Moves to a logical offset (clamped to the data).
    virtual void seek(std::uint64_t offset) = 0;
};

// The bytes from read_offset to the end of the file; the store's data ends
// write_offset - read_offset bytes in.
class linear_record_buffer_t final : public record_buffer_t {
public:
    linear_record_buffer_t(const codec::header_magic_t& type_and_version, const codec::v1::data_store_params_t& params,
                           byte_span_t file_contents_after_header);

    std::uint64_t current_offset() const override { return reader_.offset(); }
    std::optional<std::uint64_t> read_word() override;
    codec::byte_buffer_reader_t reader_at(std::uint64_t length) override;
    void seek(std::uint64_t offset) override;

private:
    codec::byte_buffer_reader_t reader_;
    std::uint64_t data_length_ = 0;
};

// A ring of buffer_length bytes at the start of the store whose oldest byte
// lies at read_offset mod buffer_length: the head runs from there to the end
// of the ring, the tail from the ring's start. Neither a word nor a record
// body spans the wrap: fewer bytes than a word at the head's end are padding.
class circular_record_buffer_t final : public record_buffer_t {
public:
    circular_record_buffer_t(const codec::header_magic_t& type_and_version,
                             const codec::v1::data_store_params_t& params, byte_span_t file_contents_after_header);

    std::uint64_t current_offset() const override;
    std::optional<std::uint64_t> read_word() override;
    codec::byte_buffer_reader_t reader_at(std::uint64_t length) override;
    void seek(std::uint64_t offset) override;

    std::uint64_t data_length() const noexcept { return data_length_; }
    std::uint64_t initial_read_offset() const noexcept { return initial_read_offset_; }
    std::uint64_t wrap_offset() const noexcept { return wrap_offset_; }
    // The file bytes of each part, for inspection.
    byte_span_t head() const noexcept { return head_.buffer(); }
    byte_span_t tail() const noexcept { return tail_.buffer(); }

private:
    codec::byte_buffer_reader_t& in_use() noexcept { return in_tail_ ? tail_ : head_; }

    codec::byte_buffer_reader_t head_;
    codec::byte_buffer_reader_t tail_;
    bool in_tail_ = false;
    std::uint64_t data_length_ = 0;
    std::uint64_t initial_read_offset_ = 0;
    std::uint64_t wrap_offset_ = 0;
};

// Every byte after the header is store data; the store parameters are not
// used.
class generic_record_buffer_t final : public record_buffer_t {
public:
    generic_record_buffer_t(const codec::header_magic_t& type_and_version, byte_span_t file_contents_after_header);

    std::uint64_t current_offset() const override { return reader_.offset(); }
    std::optional<std::uint64_t> read_word() override;
    codec::byte_buffer_reader_t reader_at(std::uint64_t length) override;
    void seek(std::uint64_t offset) override;

private:
    codec::byte_buffer_reader_t reader_;
};

// 1 linear, 2 circular, 3 to 5 generic; any other value fails with
// "Invalid or unsupported data_store_type_t value". Construction checks of
// the buffers fail as assertions.
std::unique_ptr<record_buffer_t> create_record_buffer(std::uint32_t data_store_type,
                                                      const codec::header_magic_t& type_and_version,
                                                      const codec::v1::data_store_params_t& data_store_params,
                                                      byte_span_t file_contents_after_header);

} // namespace vantor::hoskel::recordbuffer
