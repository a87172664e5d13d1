/*
 * Writes a binary file through a buffered Boost stream, while write_at goes straight to the same
 * descriptor. The constructor opens the file and hands the descriptor to the stream; fd_ is a
 * borrowed copy, usable as long as stream_ is set. Writing, seeking and stream() throw once the
 * sink is closed. Call close() to learn whether the last buffered bytes were written: the
 * destructor only logs such an error at debug level.
 */
#include "core/binary_file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <ostream>
#include <utility>

#include "core/extended_length_path.hpp"
#include "core/logging/logging.hpp"

namespace vantor {
namespace {

using file_stream_t = boost::iostreams::stream<boost::iostreams::file_descriptor_sink>;

[[noreturn]] void fail_closed()
{
    throw std::ios_base::failure("stream is closed", std::io_errc::stream);
}

} // namespace

// A quote or ampersand inside the path gets an ampersand before it, so the closing quote stays
// unambiguous: a"b&c becomes "a&"b&&c".
std::string quoted_path_text(const std::string& path)
{
    std::string text = "\"";
    for (const char c : path) {
        if (c == '"' || c == '&') {
            text += '&';
        }
        text += c;
    }
    return text += '"';
}

binary_file_sink_t::binary_file_sink_t(const std::filesystem::path& path, std::size_t buffer_size) : path_(path)
{
    const int fd = ::open(to_extended_length_path(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::ios_base::failure("Failed to open " + quoted_path_text(path.string()) + ": " + std::strerror(errno),
                                     std::io_errc::stream);
    }
    // close_handle makes the sink the owner of fd, so closing fd_ separately would close it twice.
    auto stream =
        std::make_unique<file_stream_t>(boost::iostreams::file_descriptor_sink(fd, boost::iostreams::close_handle),
                                        static_cast<std::streamsize>(buffer_size));
    stream_ = std::move(stream);
    fd_ = fd;
}

binary_file_sink_t::binary_file_sink_t(binary_file_sink_t&& other) noexcept
    : path_(std::move(other.path_)), stream_(std::move(other.stream_)), fd_(std::exchange(other.fd_, -1))
{}

// Closing the old file may throw; this sink is then left closed and other keeps its file.
binary_file_sink_t& binary_file_sink_t::operator=(binary_file_sink_t&& other)
{
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        stream_ = std::move(other.stream_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

binary_file_sink_t::~binary_file_sink_t()
{
    try {
        close();
    } catch (const std::exception& failure) {
        VANTOR_LOG_PRINTF(debug,
                          "Calling binary_file_sink_t::close() in the dtor caused an exception which was ignored: %s",
                          failure.what());
    } catch (...) {
        VANTOR_LOG_PRINTF(debug,
                          "Calling binary_file_sink_t::close() in the dtor caused an exception which was ignored");
    }
}

std::ostream& binary_file_sink_t::open_stream()
{
    if (stream_ == nullptr) {
        fail_closed();
    }
    return *stream_;
}

void binary_file_sink_t::fail_write() const
{
    throw std::ios_base::failure("Failed to write " + quoted_path_text(path_.string()), std::io_errc::stream);
}

std::size_t binary_file_sink_t::write(const void* bytes, std::size_t count)
{
    std::ostream& out = open_stream();
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    if (!out) {
        fail_write();
    }
    return count;
}

// pwrite neither moves the stream's position nor flushes its buffer: bytes still buffered by
// write() land later and win where the ranges overlap. A short write goes on with the rest: 6 of
// 10 bytes written at offset 100 leave 4 for offset 106.
void binary_file_sink_t::write_at(std::uint64_t offset, const void* bytes, std::size_t count)
{
    open_stream();
    const auto* next = static_cast<const char*>(bytes);
    while (count != 0) {
        const ::ssize_t written = ::pwrite(fd_, next, count, static_cast<::off_t>(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 fails too, since retrying without progress could loop forever.
        if (written <= 0) {
            fail_write();
        }
        next += written;
        count -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
}

std::int64_t binary_file_sink_t::seek(std::int64_t offset, std::ios_base::seekdir direction)
{
    std::ostream& out = open_stream();
    out.seekp(offset, direction);
    const std::streamoff position = out.tellp();
    if (!out || position < 0) {
        fail_write();
    }
    return position;
}

std::int64_t binary_file_sink_t::tell()
{
    return seek(0, std::ios_base::cur);
}

std::ostream& binary_file_sink_t::stream()
{
    return open_stream();
}

void binary_file_sink_t::close()
{
    // Taking the stream out first makes a second close() a no-op, even after this one throws.
    const std::unique_ptr<std::ostream> stream = std::move(stream_);
    fd_ = -1;
    if (stream == nullptr) {
        return;
    }
    auto& file = static_cast<file_stream_t&>(*stream);
    // A stream that failed earlier still tests false here, so an old write error is reported again
    // on closing.
    bool written = static_cast<bool>(file.flush());
    try {
        file.close();
    } catch (const std::exception&) {
        written = false;
    }
    if (!written) {
        fail_write();
    }
}

} // namespace vantor
