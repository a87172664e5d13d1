/*
 * Parses the raw bytes of a ZIP archive to learn where each member's local header starts and where
 * its data begins. A candidate end record is first turned into a directory range, the range is
 * then parsed into entries, and the caller's accept() decides whether that directory is the right
 * one. The local header reader is a separate second step that takes one of the offsets found.
 * Damage is reported as nullopt, not by an exception. Names are views into the archive's bytes, so
 * those bytes must outlive the results.
 */
#include "zip/zip_central_directory.hpp"

#include <algorithm>

namespace vantor::zip::detail {
namespace {

constexpr std::uint32_t end_of_directory_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_of_directory_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t local_header_signature = 0x04034b50;

constexpr std::uint64_t end_of_directory_size = 22;
// The comment length is a 16-bit field, which limits how far before the end of the archive the end
// record can start.
constexpr std::uint64_t max_comment_size = 0xFFFF;
constexpr std::uint64_t zip64_locator_size = 20;
constexpr std::uint64_t zip64_end_of_directory_size = 56;
constexpr std::uint64_t central_header_size = 46;
constexpr std::uint64_t local_header_size = 30;
constexpr std::uint16_t zip64_extra_id = 0x0001;
// A field with all bits set says that the real value is held in a zip64 structure.
constexpr std::uint32_t zip64_marker32 = 0xFFFFFFFF;
constexpr std::uint16_t zip64_marker16 = 0xFFFF;
constexpr std::uint16_t data_descriptor_flag = 0x0008;

// Little-endian fields of a bounds-checked window of the archive.
class window_t {
public:
    // The offset is compared first so that the subtraction cannot wrap. Testing offset + length
    // instead could overflow, as 64-bit offsets come straight from the file. A range that does not
    // fit leaves the window empty and invalid.
    window_t(byte_span_t bytes, std::uint64_t offset, std::uint64_t length)
    {
        if (offset <= bytes.size() && length <= bytes.size() - offset) {
            bytes_ = bytes.subspan(offset, length);
            valid_ = true;
        }
    }

    [[nodiscard]] bool valid() const { return valid_; }

    // Goes from the highest byte down, so the bytes 34 12 read with width 2 give 0x1234. There is
    // no bounds check here: the caller must know that the window is valid and that at + width lies
    // within it.
    [[nodiscard]] std::uint64_t read(std::size_t at, std::size_t width) const
    {
        std::uint64_t value = 0;
        for (std::size_t i = width; i-- > 0;) {
            value = (value << 8) | bytes_[at + i];
        }
        return value;
    }
    [[nodiscard]] std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(read(at, 2)); }
    [[nodiscard]] std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(read(at, 4)); }
    [[nodiscard]] std::uint64_t u64(std::size_t at) const { return read(at, 8); }

private:
    byte_span_t bytes_;
    bool valid_ = false;
};

// Does no check of its own; callers establish that the range lies inside the archive before they
// call.
std::string_view text_at(byte_span_t archive, std::uint64_t offset, std::uint64_t length)
{
    return {reinterpret_cast<const char*>(archive.data() + offset), static_cast<std::size_t>(length)};
}

struct directory_location_t {
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Reads the end record at eocd_offset and, if it is marked as zip64, follows the locator to the
// larger record. The range returned is known to lie inside the archive, which read_directory
// relies on.
std::optional<directory_location_t> locate_directory(byte_span_t archive, std::uint64_t eocd_offset)
{
    const window_t eocd(archive, eocd_offset, end_of_directory_size);
    if (!eocd.valid() || eocd.u32(0) != end_of_directory_signature) {
        return std::nullopt;
    }
    // The order is that of the struct, count, offset, size, whereas the record stores the size
    // (12) before the offset (16).
    directory_location_t location{eocd.u16(10), eocd.u32(16), eocd.u32(12)};
    const bool zip64 =
        eocd.u16(10) == zip64_marker16 || eocd.u32(12) == zip64_marker32 || eocd.u32(16) == zip64_marker32;
    // One marked field is enough to look for a locator; the comparison keeps the subtraction below
    // from wrapping.
    if (zip64 && eocd_offset >= zip64_locator_size) {
        // This window needs no valid() test: it ends exactly where the end record, already
        // checked, begins.
        const window_t locator(archive, eocd_offset - zip64_locator_size, zip64_locator_size);
        // Without a locator the plain values stand, so an archive with exactly 65535 members and
        // no zip64 record is still read.
        if (locator.u32(0) == zip64_locator_signature) {
            const window_t zip64_eocd(archive, locator.u64(8), zip64_end_of_directory_size);
            if (!zip64_eocd.valid() || zip64_eocd.u32(0) != zip64_end_of_directory_signature) {
                return std::nullopt;
            }
            location = {zip64_eocd.u64(32), zip64_eocd.u64(48), zip64_eocd.u64(40)};
        }
    }
    if (location.offset > archive.size() || location.size > archive.size() - location.offset) {
        return std::nullopt;
    }
    return location;
}

// The local header offset of a central record, from its zip64 extra field
// when the 32-bit field says so.
std::optional<std::uint64_t> local_offset_of(const window_t& record, const window_t& extra, std::uint16_t extra_size)
{
    const std::uint64_t offset32 = record.u32(42);
    if (offset32 != zip64_marker32) {
        return offset32;
    }
    // Walks the blocks of the extra field, each a 2-byte id and a 2-byte size followed by its
    // data. Even a block of size 0 advances by 4, so the loop ends.
    for (std::size_t at = 0; at + 4 <= extra_size;) {
        const std::uint16_t id = extra.u16(at);
        const std::uint16_t size = extra.u16(at + 2);
        if (at + 4 + size > extra_size) {
            return std::nullopt;
        }
        if (id == zip64_extra_id) {
            // The zip64 values present follow in a fixed order: sizes first.
            std::size_t field = at + 4;
            // Each size is present only if its 32-bit field is marked. With both marked the offset
            // sits 16 bytes into the block, so a block of 24 bytes holds it and one of 16 is
            // refused below.
            field += record.u32(24) == zip64_marker32 ? 8 : 0;
            field += record.u32(20) == zip64_marker32 ? 8 : 0;
            if (field + 8 > at + 4 + size) {
                return std::nullopt;
            }
            return extra.u64(field);
        }
        at += 4 + size;
    }
    // The record promised a zip64 offset but no block supplied it, so the record is unusable.
    return std::nullopt;
}

// All or nothing: one bad record rejects the whole directory. Bytes left over after the last
// record are not an error.
std::optional<std::vector<central_entry_t>> read_directory(byte_span_t archive, const directory_location_t& location)
{
    std::vector<central_entry_t> entries;
    // Never trust the announced count beyond what the directory can hold.
    entries.reserve(static_cast<std::size_t>(std::min(location.count, location.size / central_header_size)));
    std::uint64_t at = location.offset;
    // Cannot wrap, because locate_directory has checked the range against the archive.
    const std::uint64_t end = location.offset + location.size;
    for (std::uint64_t i = 0; i < location.count; ++i) {
        const window_t record(archive, at, central_header_size);
        // A record must fit the directory as well as the archive; this also keeps end - at from
        // wrapping further down.
        if (!record.valid() || at + central_header_size > end || record.u32(0) != central_header_signature) {
            return std::nullopt;
        }
        const std::uint16_t name_size = record.u16(28);
        const std::uint16_t extra_size = record.u16(30);
        const std::uint16_t comment_size = record.u16(32);
        const std::uint64_t name_offset = at + central_header_size;
        const std::uint64_t record_size = central_header_size + name_size + extra_size + comment_size;
        if (record_size > end - at) {
            return std::nullopt;
        }
        // Lies within the record, whose full size was just checked, so local_offset_of can read it
        // without testing valid().
        const window_t extra(archive, name_offset + name_size, extra_size);
        const auto local_offset = local_offset_of(record, extra, extra_size);
        if (!local_offset) {
            return std::nullopt;
        }
        entries.push_back({*local_offset, text_at(archive, name_offset, name_size)});
        at += record_size;
    }
    return entries;
}

} // namespace

std::optional<std::vector<central_entry_t>>
find_central_directory(byte_span_t archive, const std::function<bool(const std::vector<central_entry_t>&)>& accept)
{
    if (archive.size() < end_of_directory_size) {
        return std::nullopt;
    }
    const std::uint64_t last = archive.size() - end_of_directory_size;
    // For an archive of 100000 bytes last is 99978 and first is 34443; a short archive is searched
    // from its beginning.
    const std::uint64_t first = last > max_comment_size ? last - max_comment_size : 0;
    // Compares before it decrements, so both last and first are visited and the unsigned counter
    // stops properly when first is 0.
    for (std::uint64_t candidate = last + 1; candidate-- > first;) {
        const auto location = locate_directory(archive, candidate);
        if (!location) {
            // The signature may also turn up by chance, for instance inside the comment, so a
            // failed candidate only moves the search on.
            continue;
        }
        auto entries = read_directory(archive, *location);
        if (entries && accept(*entries)) {
            return entries;
        }
    }
    return std::nullopt;
}

std::optional<local_header_t> read_local_header(byte_span_t archive, std::uint64_t offset)
{
    const window_t header(archive, offset, local_header_size);
    if (!header.valid() || header.u32(0) != local_header_signature) {
        return std::nullopt;
    }
    const std::uint64_t name_offset = offset + local_header_size;
    const std::uint64_t name_size = header.u16(26);
    const std::uint64_t extra_size = header.u16(28);
    // name_offset is at most the archive size because the header window was valid, so the
    // subtraction cannot wrap.
    if (name_size + extra_size > archive.size() - name_offset) {
        return std::nullopt;
    }
    const std::uint64_t data_offset = name_offset + name_size + extra_size;
    // The header's own size of the data, unless it defers to a descriptor
    // after the data or to its zip64 field; a header whose data would run
    // past the archive is damage, whatever the central directory says.
    const bool sizes_follow_data = (header.u16(6) & data_descriptor_flag) != 0;
    const std::uint64_t compressed_size = header.u32(18);
    if (!sizes_follow_data && compressed_size != zip64_marker32 && compressed_size > archive.size() - data_offset) {
        return std::nullopt;
    }
    return local_header_t{data_offset, text_at(archive, name_offset, name_size)};
}

} // namespace vantor::zip::detail
