#pragma once

// A compressed archive member cannot be read in place: it is streamed into a
// temporary directory, processed from there, and the directory removed.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/span_utils.hpp"
#include "core/zip/zip_file.hpp"
#include "elfdwarf/image_progress.hpp"
#include "elfdwarf/inflation_budget.hpp"

namespace vantor::elfdwarf {

enum class apk_member_result_t {
    processed,
    skipped, // extracted to nothing
    stop,
};

inline constexpr std::size_t apk_extraction_chunk_size = 1024 * 1024;

// Extracts member `index` and hands its bytes to `process` (which returns
// false when the run must stop). Cancellation is polled between chunks. The
// bytes written are drawn from `inflation`, the archive's account, and the
// member is never inflated past what it has left. A member that would
// inflate beyond the size the archive declares for it or beyond what the
// account has left, or whose declared size no deflate stream reaches from
// its compressed size, is the archive's inconsistency (zip_exception_t),
// found before its excess is written.
apk_member_result_t extract_apk_member(const zip::zip_file_t& archive, std::uint64_t index,
                                       const cancellation_callable_t& cancelled, inflation_budget_t& inflation,
                                       const std::function<bool(byte_span_t)>& process);

// libzip looks for the end-of-central-directory record in the archive's
// last 65,577 bytes, and reads the whole central directory again for every
// record signature it finds there. An archive whose tail holds more than
// `max_end_records` of them is inconsistent (zip_exception_t), found before
// libzip reads anything.
inline constexpr std::uint64_t max_end_records = 16;
void screen_archive_tail(const std::filesystem::path& archive);

// The members one archive affords. Each member processed pays a fixed cost
// whatever its size (an image run with its entry files, and for a
// compressed one a scratch file and its removal); these are counted against
// the archive's bytes, after an allowance that any archive gets, so that an
// archive of thousands of tiny members costs in proportion to its bytes.
// The members' own bytes are counted too: central entries may name one
// local header many times over, and each would be extracted and processed
// again; members that do not overlap never take more than the archive holds.
class apk_member_budget_t {
public:
    static constexpr std::uint64_t member_fixed_cost = 8192; // bytes of archive per member
    static constexpr std::uint64_t free_members = 64;

    explicit apk_member_budget_t(std::uint64_t archive_size) noexcept
        : left_(archive_size + free_members * member_fixed_cost), bytes_left_(archive_size)
    {}

    // Whether the archive affords one more member of `member_bytes` bytes in
    // the archive; counts it when it does, and the members it does not
    // afford.
    bool take(std::uint64_t member_bytes) noexcept
    {
        if (left_ < member_fixed_cost || member_bytes > bytes_left_) {
            ++skipped_;
            return false;
        }
        left_ -= member_fixed_cost;
        bytes_left_ -= member_bytes;
        return true;
    }

    // Counts a member skipped for another cost the archive cannot afford,
    // under the same warning.
    void skip() noexcept { ++skipped_; }

    [[nodiscard]] std::uint64_t skipped() const noexcept { return skipped_; }

private:
    std::uint64_t left_;
    std::uint64_t bytes_left_;
    std::uint64_t skipped_ = 0;
};

} // namespace vantor::elfdwarf
