#pragma once

// The records of a stream in order, each at its timestamp with sequence,
// offset and size made up; counts what has been read.

#include <cstdint>
#include <vector>

#include "analysis/cam/stored_record_cursor.hpp"

namespace vantor::analysis::cam::test {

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
