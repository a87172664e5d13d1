/*
 * Serves bounds-checked views of a mapped file; the views point into the mapping, so they must not
 * outlive the object that owns it.
 */
#include "db/read/db_page_file.hpp"

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"

namespace vantor::db::read {

db_page_mmap_file_t::db_page_mmap_file_t(mapped_file_t mapping)
    : mapping_(std::move(mapping)), bytes_(mapping_.span()), empty_(bytes_.empty())
{}

std::span<const std::uint8_t> db_page_mmap_file_t::read(std::uint64_t offset, std::uint64_t length) const
{
    if (empty_) {
        throw assertion_failure_t("offset < file_mapping.size()", VANTOR_CURRENT_LOCATION());
    }
    // The offset must lie inside the file even for length 0. With 100 bytes, offset 90 and length
    // 10 pass, length 11 fails.
    VANTOR_ASSERT_MSG(offset < bytes_.size(), "offset < file_mapping.size()");
    // Checked without forming offset + length, which a damaged size could wrap.
    VANTOR_ASSERT_MSG(length <= bytes_.size() - offset, "(offset + length) <= file_mapping.size()");
    return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

std::shared_ptr<const db_page_mmap_file_t> open_db_page_file(mapped_file_t mapping)
{
    mapping.prefetch();
    return std::make_shared<const db_page_mmap_file_t>(std::move(mapping));
}

} // namespace vantor::db::read
