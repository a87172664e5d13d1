#include "db/read/db_damage.hpp"

#include <system_error>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/mapped_file.hpp"
#include "db/db_format.hpp"
#include "metadata_entries.hpp"

namespace vantor::db::read {

namespace {

// The ranges index.db names, claimed one by one against data.db.
class named_ranges_t {
public:
    // Where blocks and records lie is all the check looks at.
    static constexpr bool reads_names = false;

    explicit named_ranges_t(std::uint64_t data_size) noexcept : data_size_(data_size), unclaimed_(data_size) {}

    void hierarchy(std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t) noexcept {}
    void l0_index(std::uint64_t, const l0_index_entry_t& entry) noexcept
    {
        claim(entry.l1_offset.offset, entry.l1_offset.size);
    }
    void keyed_record(std::uint64_t, const keyed_record_t& record) noexcept { claim(record.offset, record.size); }

    bool outside() const noexcept { return outside_; }

    // Bytes of data.db past the furthest named range and its padding.
    bool unnamed_tail() const noexcept
    {
        const std::uint64_t padding = (db_data_chunk_alignment - furthest_end_ % db_data_chunk_alignment) %
                                      db_data_chunk_alignment;
        return data_size_ - furthest_end_ > padding;
    }

private:
    void claim(std::uint64_t offset, std::uint64_t size) noexcept
    {
        // Checked without forming offset + size, which a damaged size could
        // wrap.
        if (offset > data_size_ || size > data_size_ - offset || size > unclaimed_) {
            outside_ = true;
            return;
        }
        unclaimed_ -= size;
        if (offset + size > furthest_end_) {
            furthest_end_ = offset + size;
        }
    }

    std::uint64_t data_size_;
    std::uint64_t unclaimed_;
    std::uint64_t furthest_end_ = 0;
    bool outside_ = false;
};

} // namespace

std::string_view describe(db_damage_t damage) noexcept
{
    switch (damage) {
    case db_damage_t::none:
        return "whole";
    case db_damage_t::missing:
        return "index.db or data.db is missing";
    case db_damage_t::header:
        return "index.db has no valid header";
    case db_damage_t::index_entry:
        return "index.db ends inside an entry";
    case db_damage_t::named_range:
        return "index.db names bytes past the end of data.db";
    case db_damage_t::unnamed_tail:
        return "data.db goes on past what index.db names";
    }
    return "damaged";
}

db_damage_t find_db_damage(const db_feature_flags_t& flags, std::span<const std::uint8_t> index,
                           std::uint64_t data_size) noexcept
{
    if (!is_valid_db_metadata_header(flags, index)) {
        return db_damage_t::header;
    }
    named_ranges_t ranges(data_size);
    try {
        detail::walk_metadata_entries(index.subspan(db_metadata_header_size), ranges);
    } catch (const assertion_failure_t&) {
        return db_damage_t::index_entry;
    } catch (const codec_exception_t&) {
        return db_damage_t::index_entry;
    }
    if (ranges.outside()) {
        return db_damage_t::named_range;
    }
    return ranges.unnamed_tail() ? db_damage_t::unnamed_tail : db_damage_t::none;
}

db_damage_t find_db_files_damage(const db_feature_flags_t& flags, const std::filesystem::path& index,
                                 const std::filesystem::path& data)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(index, error) || !std::filesystem::is_regular_file(data, error)) {
        return db_damage_t::missing;
    }
    const std::uintmax_t data_size = std::filesystem::file_size(data, error);
    if (error) {
        return db_damage_t::missing;
    }
    const std::uintmax_t index_size = std::filesystem::file_size(index, error);
    if (error) {
        return db_damage_t::missing;
    }
    if (index_size < db_metadata_header_size) {
        // An empty file cannot be mapped, and no shorter one has a header.
        return db_damage_t::header;
    }
    const mapped_file_t mapping(index);
    // Every page is read once, right away: one call maps them all in, where
    // faulting them in one by one would cost an open that reuses its
    // database more than the walk itself.
    map_pages_in(mapping.span());
    return find_db_damage(flags, mapping.span(), data_size);
}

} // namespace vantor::db::read
