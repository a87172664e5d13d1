/*
 * Gives linear, circular and generic data stores one way of reading: read_word() yields the next
 * length word or nothing at the end, reader_at() gives a reader for the body behind it, and seek()
 * moves to a logical offset. Logical offsets count from the oldest unread byte, or from the start
 * of the contents in a generic store. The circular buffer hides its wrap by treating the ring as a
 * head part followed by a tail part. create_record_buffer() picks the class from the header's
 * store type.
 */
#include "hoskel/recordbuffer/record_buffer.hpp"

#include <algorithm>

#include "core/assertion_failure.hpp"

namespace vantor::hoskel::recordbuffer {
namespace {

constexpr std::uint32_t narrow_top_bit = std::uint32_t{1} << 31;

codec::byte_buffer_reader_t make_reader(byte_span_t bytes, const codec::header_magic_t& type_and_version)
{
    return {bytes, type_and_version.is_big_endian ? byte_order_t::big_endian : byte_order_t::little_endian,
            type_and_version.is_64_bit};
}

// Brings both word widths to one form, so that callers test a single marker bit. In a 32-bit file
// the marker is bit 31: 0x80000010 becomes skip_marker_bit with a length of 0x10. A 64-bit word is
// returned unchanged.
std::uint64_t read_length_word(codec::byte_buffer_reader_t& reader)
{
    if (reader.pointer_64()) {
        return reader.read_u64();
    }
    const std::uint32_t word = reader.read_u32();
    return (word & narrow_top_bit) != 0 ? (skip_marker_bit | (word & ~narrow_top_bit)) : word;
}

// The comparison is made in 64 bits, before the cast, so a large offset cannot be cut down to a
// small one where size_t is narrower.
std::size_t clamp_to(std::uint64_t offset, std::size_t size) noexcept
{
    return static_cast<std::size_t>(std::min<std::uint64_t>(offset, size));
}

} // namespace

// The reader starts at read_offset, so its offset 0 is the oldest unread byte. A read offset of 64
// and a write offset of 1064 leave 1000 bytes of data.
linear_record_buffer_t::linear_record_buffer_t(const codec::header_magic_t& type_and_version,
                                               const codec::v1::data_store_params_t& params,
                                               byte_span_t file_contents_after_header)
    : reader_(make_reader(drop_first(file_contents_after_header, params.read_offset), type_and_version))
{
    VANTOR_ASSERT_MSG(params.write_offset >= params.read_offset,
                      "data_store_params.write_offset >= data_store_params.read_offset");
    VANTOR_ASSERT_MSG(params.read_offset <= file_contents_after_header.size(),
                      "data_store_params.read_offset <= file_contents_after_header.size()");
    data_length_ = params.write_offset - params.read_offset;
    VANTOR_ASSERT_MSG(data_length_ <= reader_.size(), "data_length <= buffer_reader.size()");
}

std::optional<std::uint64_t> linear_record_buffer_t::read_word()
{
    // Compared with data_length_ and not the reader's size, because the file may go on past the
    // write offset.
    if (reader_.offset() >= data_length_) {
        return std::nullopt;
    }
    return read_length_word(reader_);
}

codec::byte_buffer_reader_t linear_record_buffer_t::reader_at(std::uint64_t length)
{
    return reader_.subspan(static_cast<std::size_t>(length));
}

void linear_record_buffer_t::seek(std::uint64_t offset)
{
    // May land between data_length_ and the end of the bytes; read_word() then reports the end.
    reader_.set_offset(clamp_to(offset, reader_.size()));
}

namespace {

// Number of unread bytes in the ring. Equal offsets can mean empty or full, and is_full decides
// which. With a buffer of 100, offsets of 80 read and 130 written give 50.
std::uint64_t circular_data_length(const codec::v1::data_store_params_t& params)
{
    const std::uint64_t b = params.buffer_length;
    const std::uint64_t r = params.read_offset;
    const std::uint64_t w = params.write_offset;
    if (b == 0) {
        return 0;
    }
    if (w == r) {
        return params.is_full != 0 ? b : 0;
    }
    if (r < w) {
        return w - r;
    }
    // Here the write position is behind the read position: a buffer of 100 with 80 read and 30
    // written gives 100 - 50 = 50.
    const std::uint64_t delta = r - w;
    VANTOR_ASSERT_MSG(delta <= params.buffer_length, "delta <= data_store_params.buffer_length");
    return b - delta;
}

} // namespace

// A buffer of 100 with 180 read and 250 written holds 70 bytes from position 80. wrap_offset_ is
// 20, so the head covers positions 80 to 99 and the tail positions 0 to 49. wrap_offset_ is
// computed from initial_read_offset_, so it must stay declared after it. A zero length skips the
// remainder, which would divide by zero.
circular_record_buffer_t::circular_record_buffer_t(const codec::header_magic_t& type_and_version,
                                                   const codec::v1::data_store_params_t& params,
                                                   byte_span_t file_contents_after_header)
    : data_length_(circular_data_length(params)),
      initial_read_offset_(params.buffer_length != 0 ? params.read_offset % params.buffer_length : 0),
      wrap_offset_(params.buffer_length - initial_read_offset_)
{
    // Offsets are running byte counts: their remainder by the ring's length
    // is the position in the ring.
    const std::uint64_t head_length = std::min(data_length_, wrap_offset_);
    const std::uint64_t tail_length = data_length_ > wrap_offset_ ? data_length_ - wrap_offset_ : 0;
    head_ = make_reader(sub_range(file_contents_after_header, initial_read_offset_, head_length), type_and_version);
    tail_ = make_reader(sub_range(file_contents_after_header, 0, tail_length), type_and_version);

    VANTOR_ASSERT_MSG(file_contents_after_header.size() >= data_length_,
                      "file_contents_after_header.size() >= data_length");
    // Fails if the writer is more than one full ring ahead, such as 150 bytes unread in a buffer
    // of 100.
    VANTOR_ASSERT_MSG(data_length_ <= params.buffer_length, "data_length <= data_store_params.buffer_length");
    VANTOR_ASSERT_MSG((wrap_offset_ + initial_read_offset_) <= params.buffer_length,
                      "(wrap_offset + initial_read_offset) <= data_store_params.buffer_length");
    // The parts must have exactly the computed lengths, because current_offset() and seek() take
    // head_.size() as the border between them.
    VANTOR_ASSERT_MSG(data_length_ > wrap_offset_ ? head_.size() == wrap_offset_ : head_.size() == data_length_,
                      "data_length > wrap_offset ? head_reader.size() == wrap_offset : "
                      "head_reader.size() == data_length");
    VANTOR_ASSERT_MSG(data_length_ > wrap_offset_ ? tail_.size() == (data_length_ - wrap_offset_) : tail_.size() == 0,
                      "data_length > wrap_offset ? tail_reader.size() == (data_length - wrap_offset) : "
                      "tail_reader.size() == 0");
}

// With a head of 20 bytes, position 5 in the tail is logical offset 25.
std::uint64_t circular_record_buffer_t::current_offset() const
{
    return in_tail_ ? head_.size() + tail_.offset() : head_.offset();
}

std::optional<std::uint64_t> circular_record_buffer_t::read_word()
{
    if (!in_tail_) {
        // In a 64-bit file with a 20-byte head, 4 bytes remain after 16 are used. They cannot hold
        // a word, so they are skipped and the next word comes from the start of the tail.
        if (head_.remaining() >= head_.pointer_size()) {
            return read_length_word(head_);
        }
        // The agent wraps when a word no longer fits before the ring's end.
        head_.set_offset(head_.size());
        in_tail_ = true;
    }
    // A remainder too short for a word counts as the end of the data.
    if (tail_.remaining() < tail_.pointer_size()) {
        return std::nullopt;
    }
    return read_length_word(tail_);
}

codec::byte_buffer_reader_t circular_record_buffer_t::reader_at(std::uint64_t length)
{
    // A word that ends exactly at the ring's end has its body at the ring's
    // start: the logical offset is the same in both parts, and seek() to it
    // lands in the tail, so reading on must too.
    if (!in_tail_ && head_.remaining() == 0) {
        in_tail_ = true;
    }
    return in_use().subspan(static_cast<std::size_t>(length));
}

// With a head of 20 bytes, offset 25 is position 5 in the tail. Offset 20 is the tail's start and
// not the head's end, hence the strict comparison. Offsets past the data stop at the tail's end.
void circular_record_buffer_t::seek(std::uint64_t offset)
{
    if (offset < head_.size()) {
        head_.set_offset(static_cast<std::size_t>(offset));
        // read_word() enters the tail by setting in_tail_ alone, so the tail must already stand at
        // its start when reading resumes in the head.
        tail_.set_offset(0);
        in_tail_ = false;
        return;
    }
    head_.set_offset(head_.size());
    tail_.set_offset(clamp_to(offset - head_.size(), tail_.size()));
    in_tail_ = true;
}

// Takes everything after the header as data, without read and write offsets to narrow it.
generic_record_buffer_t::generic_record_buffer_t(const codec::header_magic_t& type_and_version,
                                                 byte_span_t file_contents_after_header)
    : reader_(make_reader(file_contents_after_header, type_and_version))
{}

std::optional<std::uint64_t> generic_record_buffer_t::read_word()
{
    // With no data length to compare against, reading ends when less than one word is left.
    if (reader_.remaining() < reader_.pointer_size()) {
        return std::nullopt;
    }
    return read_length_word(reader_);
}

codec::byte_buffer_reader_t generic_record_buffer_t::reader_at(std::uint64_t length)
{
    return reader_.subspan(static_cast<std::size_t>(length));
}

void generic_record_buffer_t::seek(std::uint64_t offset)
{
    reader_.set_offset(clamp_to(offset, reader_.size()));
}

// The linear and circular buffers check the parameters in their constructors, so a bad header
// fails here and not at the first read.
std::unique_ptr<record_buffer_t> create_record_buffer(std::uint32_t data_store_type,
                                                      const codec::header_magic_t& type_and_version,
                                                      const codec::v1::data_store_params_t& data_store_params,
                                                      byte_span_t file_contents_after_header)
{
    switch (data_store_type) {
    case codec::v1::data_store_type_linear:
        return std::make_unique<linear_record_buffer_t>(type_and_version, data_store_params,
                                                        file_contents_after_header);
    case codec::v1::data_store_type_circular:
        return std::make_unique<circular_record_buffer_t>(type_and_version, data_store_params,
                                                          file_contents_after_header);
    // These types share one class, which does not use data_store_params.
    case codec::v1::data_store_type_generic:
    case codec::v1::data_store_type_generic + 1:
    case codec::v1::data_store_type_last:
        return std::make_unique<generic_record_buffer_t>(type_and_version, file_contents_after_header);
    default:
        VANTOR_FAIL("Invalid or unsupported data_store_type_t value");
    }
}

} // namespace vantor::hoskel::recordbuffer
