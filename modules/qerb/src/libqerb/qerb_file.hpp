#pragma once

// The file layer of libqerb over POSIX descriptors. Reading opens shared and
// must find a regular file; writing creates or truncates.

#include <cstdint>

#include "qerb/libqerb/qerb_trace.hpp"

namespace vantor::qerb::detail {

// 0, or 7 when the path is missing or cannot be opened (no message: the
// caller words it).
std::int32_t file_open_read(qerb_file_t& file, qerb_trace_t* trace, const char* path);
std::int32_t file_open_write(qerb_file_t& file, qerb_trace_t* trace, const char* path);

// Reads up to maximum bytes, stopping early only at the end of the file or on
// an error (reported as 8). Fewer than minimum bytes mark the end of the file.
std::uint64_t file_read(qerb_file_t& file, void* buffer, std::uint64_t minimum, std::uint64_t maximum);

// Writes all bytes; 0, or 8 reported.
std::int32_t file_write(qerb_file_t& file, const void* buffer, std::uint64_t count);

std::int32_t file_flush(qerb_file_t& file);

// 0 and state 3, or 8 and state 4 (also without a descriptor); unreported.
std::int32_t file_close(qerb_file_t& file);

// Closes a descriptor that is still open and forgets the name.
void file_release(qerb_file_t& file) noexcept;

// Bytes taken from the file so far; 0 without a descriptor or on failure.
std::uint64_t file_position(const qerb_file_t& file) noexcept;

} // namespace vantor::qerb::detail
