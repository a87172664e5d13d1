#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ios>
#include <iosfwd>
#include <memory>
#include <string>

namespace vantor {

// A new binary output file (an existing one is truncated) behind a buffered
// stream. Write, seek and close failures throw std::ios_base::failure, so a
// full disk never passes for a complete file. Used by one thread at a time,
// except write_at.
class binary_file_sink_t {
public:
    // The stream's buffer: bytes reach the file when it fills, on a seek and
    // on close. Files written in large pieces ask for more, to save calls.
    static constexpr std::size_t default_buffer_size = 4096;

    explicit binary_file_sink_t(const std::filesystem::path& path, std::size_t buffer_size = default_buffer_size);
    binary_file_sink_t(binary_file_sink_t&& other) noexcept;
    binary_file_sink_t& operator=(binary_file_sink_t&& other);
    binary_file_sink_t(const binary_file_sink_t&) = delete;
    binary_file_sink_t& operator=(const binary_file_sink_t&) = delete;
    // Closes the file; a failure here can only be logged, so close explicitly
    // wherever the file's completeness matters.
    ~binary_file_sink_t();

    std::size_t write(const void* bytes, std::size_t count);
    // Writes at a file offset, past the buffer and without moving the
    // position; several threads may call it at once for disjoint ranges. A
    // file is written either this way or through write and seek, not both.
    void write_at(std::uint64_t offset, const void* bytes, std::size_t count);
    // Moves the position relative to the start, the current position or the
    // end, and returns the new position.
    std::int64_t seek(std::int64_t offset, std::ios_base::seekdir direction);
    std::int64_t tell();
    // For formatted writes; its failures are checked by the next write, seek
    // or close.
    std::ostream& stream();

    bool is_open() const noexcept { return stream_ != nullptr; }
    // Flushes and closes the file; throws when either fails. Closing a closed
    // sink does nothing.
    void close();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::ostream& open_stream();
    [[noreturn]] void fail_write() const;

    std::filesystem::path path_;
    std::unique_ptr<std::ostream> stream_;
    int fd_ = -1;
};

// The stream form of a path in our messages: double quotes, with '&' escaping
// a quote or an ampersand inside.
std::string quoted_path_text(const std::string& path);

} // namespace vantor
