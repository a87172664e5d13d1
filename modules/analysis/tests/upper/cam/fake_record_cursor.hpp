#pragma once

// The records of a stream in order, each at its timestamp with sequence,
// offset and size made up; counts what has been read. Record bytes are made
// with the database codec, as pass two writes them.

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/cam/stored_record_cursor.hpp"
#include "db/codec/codec.hpp"

namespace vantor::analysis::cam::test {

template <class... fields_t>
std::vector<std::uint8_t> encoded(const fields_t&... fields)
{
    std::vector<std::uint8_t> bytes(4096);
    const auto rest = ::vantor::db::codec::write_packed_fields(std::span<std::uint8_t>(bytes), fields...);
    bytes.resize(bytes.size() - rest.size());
    return bytes;
}

struct timed_record_t {
    std::int64_t timestamp;
    std::vector<std::uint8_t> bytes;
};

class fake_record_cursor_t final : public stored_record_cursor_t {
public:
    explicit fake_record_cursor_t(std::vector<timed_record_t> records) : records_(std::move(records)) {}

    bool has_current() const override { return next_ < records_.size(); }
    stored_record_t take_current() override
    {
        const timed_record_t& r = records_[next_];
        return {{r.timestamp, next_, next_ * 100, r.bytes.size()}, r.bytes};
    }
    void advance() override { ++next_; }
    std::size_t read_count() const noexcept { return next_; }

private:
    std::vector<timed_record_t> records_;
    std::size_t next_ = 0;
};

} // namespace vantor::analysis::cam::test
