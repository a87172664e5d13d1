/*
 * Opens a ZIP archive from a memory mapping and gives access to its members, either as slices of
 * the mapped bytes or as libzip streams. libzip supplies names, sizes and methods, while the
 * module's own directory parser supplies the data positions. The two are matched by raw name
 * before a position is used. libzip reads from the mapping without copying it, so the mapping must
 * stay in place as long as the archive handle. Failures are thrown as std::system_error, with
 * errno for system failures and libzip's code otherwise.
 */
#include "core/zip/zip_file.hpp"

#include <array>
#include <utility>

#include <zip.h>

#include "core/assertion_failure.hpp"
#include "zip/zip_central_directory.hpp"

namespace vantor::zip {
namespace {

// Stops the build if the constant declared for callers ever differs from libzip's own code.
static_assert(zip_error_inconsistent == ZIP_ER_INCONS);

class zip_error_category_t final : public std::error_category {
public:
    const char* name() const noexcept override { return "libzip::errno"; }

    std::string message(int code) const override
    {
        // Indexed by libzip's error code, so the order is fixed: ZIP_ER_NOZIP is 19 and must find
        // "Not a zip archive". Slot 0 means no error and is never returned.
        static constexpr std::array<const char*, 33> messages = {
            nullptr,
            "Multi-disk zip archives not supported",
            "Renaming temporary file failed",
            "Closing zip archive failed",
            "Seek error",
            "Read error",
            "Write error",
            "CRC error",
            "Containing zip archive was closed",
            "No such file",
            "File already exists",
            "Can't open file",
            "Failure to create temporary file",
            "Zlib error",
            "Malloc failure",
            "Entry has been changed",
            "Compression method not supported",
            "Premature end of file",
            "Invalid argument",
            "Not a zip archive",
            "Internal error",
            "Zip archive inconsistent",
            "Can't remove file",
            "Entry has been deleted",
            "Encryption method not supported",
            "Read-only archive",
            "No password provided",
            "Wrong password provided",
            "Operation not supported",
            "Resource still in use",
            "Tell error",
            "Compressed data invalid",
            "Operation cancelled",
        };
        // The sign is tested before the cast, and 0 is refused because a std::string must not be
        // built from the null entry.
        if (code <= 0 || static_cast<std::size_t>(code) >= messages.size()) {
            return "Unexpected error code";
        }
        return messages[static_cast<std::size_t>(code)];
    }

    std::error_condition default_error_condition(int code) const noexcept override { return {code, *this}; }
};

// Owns a zip_error_t for the calls that fill one in.
class error_holder_t {
public:
    error_holder_t() noexcept { zip_error_init(&error_); }
    // A copy would share the message that zip_error_fini frees, and it would be freed twice.
    error_holder_t(const error_holder_t&) = delete;
    error_holder_t& operator=(const error_holder_t&) = delete;
    ~error_holder_t() { zip_error_fini(&error_); }

    zip_error_t* get() noexcept { return &error_; }

private:
    zip_error_t error_;
};

// An empty message leaves the category's text alone, without a ": " before it.
std::system_error make_system_error(std::error_code code, const std::string& message)
{
    return message.empty() ? std::system_error(code) : std::system_error(code, message);
}

// True for zlib errors too, not only for errno ones: it asks whether the error carries a second
// code. throw_zip_error then keeps errno only for the system type and reports a zlib failure by
// its libzip code.
bool is_system_kind(zip_error_t* error)
{
    return zip_error_system_type(error) != ZIP_ET_NONE;
}

// System failures keep their errno; all others carry libzip's code.
[[noreturn]] void throw_zip_error(zip_error_t* error, const std::string& message)
{
    if (zip_error_system_type(error) == ZIP_ET_SYS) {
        throw make_system_error({zip_error_code_system(error), std::generic_category()}, message);
    }
    throw zip_exception_t(zip_error_code_zip(error), message);
}

bool is_directory_name(std::string_view name)
{
    // Both separators count as a directory mark; the empty test has to come first, since back()
    // needs a character.
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

} // namespace

const std::error_category& zip_error_category() noexcept
{
    // Error categories are compared by address, so there must be a single object.
    static const zip_error_category_t category;
    return category;
}

zip_exception_t::zip_exception_t(int libzip_error, const std::string& message)
    : std::system_error(make_system_error({libzip_error, zip_error_category()}, message))
{}

// Takes the handle and leaves null behind, so that only one of the two streams closes it.
zip_entry_stream_t::zip_entry_stream_t(zip_entry_stream_t&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr))
{}

zip_entry_stream_t& zip_entry_stream_t::operator=(zip_entry_stream_t&& other) noexcept
{
    // Without this test a self-move would close the handle it is meant to keep.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

zip_entry_stream_t::~zip_entry_stream_t()
{
    close();
}

void zip_entry_stream_t::close() noexcept
{
    if (handle_ != nullptr) {
        // The handle is cleared as it is passed on, which makes a second close(), or the
        // destructor after it, do nothing.
        zip_fclose(std::exchange(handle_, nullptr));
    }
}

// mmap_ is built from path_, not from the parameter that was moved from, so path_ has to be
// declared before mmap_. If the constructor throws, the destructor does not run, so each error
// path releases what libzip has handed out so far.
zip_file_t::zip_file_t(std::filesystem::path path) : path_(std::move(path)), mmap_(path_, VANTOR_CURRENT_LOCATION())
{
    // An empty file has no mapping; libzip then refuses it below.
    if (!mmap_.empty()) {
        VANTOR_ASSERT(mmap_.is_open());
        bytes_ = mmap_.span();
    }
    const std::string message = path_.string();
    // libzip would take no bytes for an empty archive to be written.
    if (bytes_.empty()) {
        throw zip_exception_t(ZIP_ER_NOZIP, message);
    }

    error_holder_t source_error;
    // The 0 tells libzip not to free the buffer, which belongs to the mapping.
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, source_error.get());
    if (source == nullptr || is_system_kind(source_error.get())) {
        if (source != nullptr) {
            zip_source_free(source);
        }
        throw_zip_error(source_error.get(), message);
    }

    error_holder_t open_error;
    archive_ = zip_open_from_source(source, ZIP_RDONLY, open_error.get());
    // On success the archive owns the source, so discarding the archive releases both. On failure
    // the source still belongs to this code and is freed on its own.
    if (archive_ == nullptr || is_system_kind(open_error.get())) {
        if (archive_ != nullptr) {
            zip_discard(std::exchange(archive_, nullptr));
        } else {
            zip_source_free(source);
        }
        throw_zip_error(open_error.get(), message);
    }
}

zip_file_t::~zip_file_t()
{
    if (archive_ != nullptr) {
        // Discards rather than closes, as nothing is to be written. The members are destroyed
        // after this body, so the mapping is still there while libzip lets go of it.
        zip_discard(archive_);
    }
}

std::uint64_t zip_file_t::entry_count() const
{
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    // libzip reports failure as -1, which the cast alone would turn into a huge count.
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

zip_entry_info_t zip_file_t::stat_entry(std::uint64_t index) const
{
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) < 0) {
        throw_zip_error(zip_get_error(archive_), path_.string());
    }
    zip_entry_info_t info;
    info.index = index;
    // libzip marks in valid which fields it filled in. A size it does not know becomes 0 here, the
    // same as for an empty member.
    info.size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
    info.compressed_size = (stat.valid & ZIP_STAT_COMP_SIZE) != 0 ? stat.comp_size : 0;
    info.has_name = (stat.valid & ZIP_STAT_NAME) != 0 && (stat.valid & ZIP_STAT_INDEX) != 0 && stat.name != nullptr;
    if (info.has_name) {
        info.name = stat.name;
    }
    info.compressed = (stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method != ZIP_CM_STORE;
    info.encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE;
    return info;
}

// Usable means that the stored bytes are the content itself, neither compressed nor encrypted, so
// that read_entry can hand out a slice of the archive.
bool zip_file_t::is_usable(std::uint64_t index) const
{
    const auto info = stat_entry(index);
    return info.has_name && !info.name.empty() && !is_directory_name(info.name) && !info.compressed && !info.encrypted;
}

// Returns one offset per member, in libzip's index order. The first successful call fills the
// cache; after a failure the flag stays unset and the next call searches again.
const std::vector<std::uint64_t>& zip_file_t::local_header_offsets() const
{
    if (local_header_offsets_read_) {
        return local_header_offsets_;
    }
    // The directory libzip read is the one whose entries match its own, name
    // for name.
    const std::uint64_t count = entry_count();
    const auto directory = detail::find_central_directory(bytes_, [&](const auto& entries) {
        // The counts must agree before the loop, which indexes entries up to libzip's count.
        if (entries.size() != count) {
            return false;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            // Raw names are requested because the parser keeps names as stored; a converted name
            // could differ from the same bytes.
            const char* name = zip_get_name(archive_, i, ZIP_FL_ENC_RAW);
            if (name == nullptr || entries[i].raw_name != name) {
                return false;
            }
        }
        return true;
    });
    if (!directory) {
        throw zip_exception_t(ZIP_ER_INCONS, path_.string());
    }
    local_header_offsets_.reserve(directory->size());
    for (const auto& entry : *directory) {
        local_header_offsets_.push_back(entry.local_header_offset);
    }
    // A separate flag is needed because an archive without members has an empty list, which would
    // otherwise look unread.
    local_header_offsets_read_ = true;
    return local_header_offsets_;
}

// Combines the local header's position with the size libzip reports into a half-open range. With a
// header at 100, a name of 5 bytes, no extra field and 10 bytes of data, the result is {135, 145}.
zip_file_t::data_range_t zip_file_t::entry_data_range(std::uint64_t index) const
{
    const auto& offsets = local_header_offsets();
    VANTOR_ASSERT(index < offsets.size());
    const auto header = detail::read_local_header(bytes_, offsets[index]);
    if (!header) {
        throw zip_exception_t(ZIP_ER_INCONS, path_.string());
    }
    const char* name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
    // The name confirms that the offset leads to this member's header and not to that of another.
    if (name == nullptr || header->raw_name != name) {
        throw zip_exception_t(ZIP_ER_INCONS, path_.string());
    }

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) < 0) {
        throw_zip_error(zip_get_error(archive_), path_.string());
    }
    const std::uint64_t compressed_size = (stat.valid & ZIP_STAT_COMP_SIZE) != 0 ? stat.comp_size : 0;
    const std::uint64_t offset = header->data_offset;
    // A data descriptor may follow the data; it is not part of the member.
    // The local header's lengths place the data, the central directory's
    // size ends it: either may be damaged.
    if (offset > bytes_.size() || compressed_size > bytes_.size() - offset) {
        throw zip_exception_t(ZIP_ER_INCONS, path_.string());
    }
    return {offset, offset + compressed_size};
}

// The span points into the mapping and is not a copy. An unusable member gives an empty span, as
// does a member with no data, so callers that care must ask is_usable first.
byte_span_t zip_file_t::read_entry(std::uint64_t index) const
{
    if (!is_usable(index)) {
        return {};
    }
    const auto range = entry_data_range(index);
    return bytes_.subspan(range.offset, range.end - range.offset);
}

std::uint64_t zip_file_t::entry_data_offset(std::uint64_t index) const
{
    if (!is_usable(index)) {
        // 0 cannot be a real result: a local header of at least 30 bytes precedes the data.
        return 0;
    }
    return entry_data_range(index).offset;
}

zip_entry_stream_t zip_file_t::open_entry(std::uint64_t index) const
{
    // libzip trusts the local header it seeks to: a damaged one would reach
    // the caller as a seek or read error of the system, not as the archive's.
    (void)entry_data_range(index);
    ::zip_file* handle = zip_fopen_index(archive_, index, 0);
    // Failures without a system or zlib code, such as a missing password, do not throw: the stream
    // comes back closed and the caller has to check is_open().
    if (handle == nullptr && is_system_kind(zip_get_error(archive_))) {
        throw_zip_error(zip_get_error(archive_), path_.string());
    }
    return zip_entry_stream_t(handle);
}

// Returns the bytes read, possibly fewer than count, and 0 at the end of the member. A closed
// stream also reads as 0, while a failed read closes the stream and throws.
std::size_t read_entry_stream(zip_entry_stream_t& stream, void* buffer, std::size_t count)
{
    if (count == 0 || !stream.is_open()) {
        return 0;
    }
    const zip_int64_t read = zip_fread(stream.handle(), buffer, count);
    if (read >= 0) {
        return static_cast<std::size_t>(read);
    }
    // A failed read (bad CRC, corrupt data) must not look like the end of
    // the member: the caller would take a truncated member for a whole one.
    error_holder_t error;
    // The error belongs to the stream's handle, so its codes are copied out before close()
    // releases it.
    zip_error_set(error.get(), zip_error_code_zip(zip_file_get_error(stream.handle())),
                  zip_error_code_system(zip_file_get_error(stream.handle())));
    stream.close();
    throw_zip_error(error.get(), std::string());
}

} // namespace vantor::zip
