#include "elfdwarf/apk_so_extractor.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ios>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "core/binary_file_sink.hpp"
#include "core/extended_length_path.hpp"
#include "core/filesystem_utils.hpp"
#include "core/mapped_file.hpp"

namespace vantor::elfdwarf {
namespace {

constexpr const char* temporary_name_model = "%%%%-%%%%-%%%%-%%%%";

// Deflate makes at most 1032 bytes of each byte it reads: an archive that
// declares more for a member from its compressed bytes is inconsistent, and
// nothing of the member is written. Within that, a member costs up to about
// 1,000 times its compressed size on disk, as a compressed section does in
// memory.
constexpr std::uint64_t max_inflation_ratio = 1032;

// libzip's window for the end-of-central-directory record: the longest
// comment, the record, and the zip64 locator before it.
constexpr std::uint64_t end_record_window = 0xFFFF + 22 + 20;
constexpr std::string_view end_record_signature = "PK\x05\x06";

bool inflates_beyond_reach(const zip::zip_entry_info_t& info)
{
    return info.compressed_size <= std::numeric_limits<std::uint64_t>::max() / max_inflation_ratio &&
           info.size > info.compressed_size * max_inflation_ratio;
}

// Removes the temporary directory however the extraction ends.
class temporary_directory_guard_t {
public:
    temporary_directory_guard_t() : path_(filesystem::create_temporary_directory(temporary_name_model)) {}
    ~temporary_directory_guard_t() { filesystem::remove_all_with_retry(path_); }
    temporary_directory_guard_t(const temporary_directory_guard_t&) = delete;
    temporary_directory_guard_t& operator=(const temporary_directory_guard_t&) = delete;

    [[nodiscard]] std::filesystem::path path() const { return path_.string(); }

private:
    boost::filesystem::path path_;
};

} // namespace

apk_member_result_t extract_apk_member(const zip::zip_file_t& archive, std::uint64_t index,
                                       const cancellation_callable_t& cancelled, inflation_budget_t& inflation,
                                       const std::function<bool(byte_span_t)>& process)
{
    const zip::zip_entry_info_t info = archive.stat_entry(index);
    if (inflates_beyond_reach(info)) {
        throw zip::zip_exception_t(zip::zip_error_inconsistent, archive.path().string());
    }
    // Neither the local header nor a data descriptor bounds what libzip
    // inflates: the declared size and the account do.
    const std::uint64_t most = std::min(info.size, inflation.left());
    zip::zip_entry_stream_t stream = archive.open_entry(index);
    const temporary_directory_guard_t directory;
    const std::filesystem::path target =
        directory.path() / boost::filesystem::unique_path(temporary_name_model).string();
    {
        binary_file_sink_t sink(to_extended_length_path(target));
        std::vector<std::uint8_t> buffer(apk_extraction_chunk_size, 0);
        std::uint64_t written = 0;
        for (;;) {
            if (cancelled()) {
                return apk_member_result_t::stop;
            }
            // One byte past the most shows a stream that goes on; it is
            // never written.
            const std::size_t wanted =
                most - written < buffer.size() ? static_cast<std::size_t>(most - written + 1) : buffer.size();
            const std::size_t read = zip::read_entry_stream(stream, buffer.data(), wanted);
            if (read == 0) {
                break;
            }
            // The reader does not hold a member to the size its headers
            // declare; what lies beyond it is never written.
            if (read > most - written) {
                throw zip::zip_exception_t(zip::zip_error_inconsistent, archive.path().string());
            }
            if (!sink.is_open()) {
                throw std::ios_base::failure("stream is closed", std::io_errc::stream);
            }
            try {
                sink.write(buffer.data(), read);
                written += read;
                (void)inflation.take(read);
            } catch (const std::ios_base::failure&) {
                throw std::ios_base::failure("Failed to write zip contents to stream", std::io_errc::stream);
            }
        }
        sink.close();
    }
    stream.close();
    if (std::filesystem::file_size(target) == 0) {
        return apk_member_result_t::skipped;
    }
    const mapped_file_t mapping(target);
    return process(mapping.span()) ? apk_member_result_t::processed : apk_member_result_t::stop;
}

void screen_archive_tail(const std::filesystem::path& archive)
{
    std::ifstream in(archive, std::ios::binary | std::ios::ate);
    if (!in) {
        return; // the archive's reader reports what cannot be opened
    }
    const auto size = static_cast<std::uint64_t>(in.tellg());
    std::string tail(static_cast<std::size_t>(std::min(size, end_record_window)), '\0');
    in.seekg(static_cast<std::streamoff>(size - tail.size()));
    if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) {
        return;
    }
    std::uint64_t records = 0;
    for (std::size_t at = tail.find(end_record_signature); at != std::string::npos;
         at = tail.find(end_record_signature, at + 1)) {
        if (++records > max_end_records) {
            throw zip::zip_exception_t(zip::zip_error_inconsistent, archive.string());
        }
    }
}

} // namespace vantor::elfdwarf
