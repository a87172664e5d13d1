#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ios>

namespace vantor::testing {

// A database file that only counts the bytes written to it, so that a
// benchmark of a writer measures the encoding and not the disk.
class null_file_sink_t {
public:
    std::size_t write(const void*, std::size_t count)
    {
        position_ += count;
        end_ = std::max(end_, position_);
        return count;
    }
    std::int64_t seek(std::int64_t offset, std::ios_base::seekdir)
    {
        position_ = static_cast<std::uint64_t>(offset);
        return offset;
    }
    std::int64_t tell() const { return static_cast<std::int64_t>(position_); }
    bool is_open() const noexcept { return true; }
    void close() {}

    // The bytes the file would hold.
    std::uint64_t size() const noexcept { return end_; }

private:
    std::uint64_t position_ = 0;
    std::uint64_t end_ = 0;
};

} // namespace vantor::testing
