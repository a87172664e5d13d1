#pragma once

// ZIP archives (application packages) read in place: a member stored without
// compression is handed out as a span of the mapped archive; a compressed one
// is streamed out through libzip.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/mapped_file.hpp"

struct zip;
struct zip_file;

namespace vantor::zip {

// libzip's error codes; name "libzip::errno".
const std::error_category& zip_error_category() noexcept;

// libzip's code for an archive whose headers contradict each other or its
// data.
inline constexpr int zip_error_inconsistent = 21;

// A libzip failure other than a system error; the message is the archive's
// path (empty for stream reads).
class zip_exception_t : public std::system_error {
public:
    zip_exception_t(int libzip_error, const std::string& message);
};

struct zip_entry_info_t {
    std::uint64_t index = 0;
    // Uncompressed size, 0 when libzip does not know it.
    std::uint64_t size = 0;
    // Of the member's data as the archive holds it, 0 when libzip does not
    // know it.
    std::uint64_t compressed_size = 0;
    // Points into libzip's storage: valid while the archive is open.
    std::string_view name;
    bool compressed = false;
    bool encrypted = false;
    bool has_name = false;
};

// An open member; may hold no handle (nothing to read).
class zip_entry_stream_t {
public:
    zip_entry_stream_t() = default;
    explicit zip_entry_stream_t(::zip_file* handle) noexcept : handle_(handle) {}
    zip_entry_stream_t(zip_entry_stream_t&& other) noexcept;
    zip_entry_stream_t& operator=(zip_entry_stream_t&& other) noexcept;
    ~zip_entry_stream_t();

    [[nodiscard]] bool is_open() const noexcept { return handle_ != nullptr; }
    [[nodiscard]] ::zip_file* handle() const noexcept { return handle_; }
    void close() noexcept;

private:
    ::zip_file* handle_ = nullptr;
};

class zip_file_t {
public:
    explicit zip_file_t(std::filesystem::path path);
    zip_file_t(const zip_file_t&) = delete;
    zip_file_t& operator=(const zip_file_t&) = delete;
    ~zip_file_t();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::uint64_t entry_count() const;
    [[nodiscard]] zip_entry_info_t stat_entry(std::uint64_t index) const;

    // The bytes of a stored, unencrypted file member, in place; empty for
    // any other member. These and open_entry check the member's local header
    // and data against the archive first: what lies outside it, or a local
    // header that is none or names another member, is zip_exception_t
    // (zip_error_inconsistent).
    [[nodiscard]] byte_span_t read_entry(std::uint64_t index) const;
    // Where read_entry's bytes start in the archive; 0 for other members.
    [[nodiscard]] std::uint64_t entry_data_offset(std::uint64_t index) const;

    [[nodiscard]] zip_entry_stream_t open_entry(std::uint64_t index) const;

private:
    struct data_range_t {
        std::uint64_t offset = 0;
        std::uint64_t end = 0;
    };

    [[nodiscard]] bool is_usable(std::uint64_t index) const;
    [[nodiscard]] data_range_t entry_data_range(std::uint64_t index) const;
    [[nodiscard]] const std::vector<std::uint64_t>& local_header_offsets() const;

    std::filesystem::path path_;
    mapped_file_t mmap_;
    byte_span_t bytes_;
    ::zip* archive_ = nullptr;
    // Built on first use from the central directory: libzip does not say
    // where an entry's local header is.
    mutable std::vector<std::uint64_t> local_header_offsets_;
    mutable bool local_header_offsets_read_ = false;
};

// Reads up to count bytes; 0 at the end, for count 0 or for a stream without
// a handle. A read error closes the stream and throws.
std::size_t read_entry_stream(zip_entry_stream_t& stream, void* buffer, std::size_t count);

} // namespace vantor::zip
