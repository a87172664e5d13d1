#include "hoskel/recordbuffer/timestamp_order.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <tuple>

#include "core/assertion_failure.hpp"

namespace vantor::hoskel::recordbuffer {
namespace {

constexpr std::uint64_t use_last_timestamp = ~std::uint64_t{0};
constexpr std::uint64_t disorder_warning_factor = 10;
// Runs this short are sorted by insertion before they are merged.
constexpr std::size_t insertion_run = 32;

bool less(const timestamp_index_entry_t& a, const timestamp_index_entry_t& b) noexcept
{
    return std::tie(a.timestamp, a.offset) < std::tie(b.timestamp, b.offset);
}

// A merge sort that counts, for each entry, the entries before it in store
// order that are not smaller: exactly the entries it would go in front of if
// it were inserted into the sorted index by walking back from the end. It
// therefore places an entry in front of any earlier equal one, as that
// insertion does.
class inversion_sort_t {
public:
    std::uint64_t sort(std::span<timestamp_index_entry_t> entries)
    {
        scratch_.resize(entries.size());
        return sort_range(entries, scratch_);
    }

private:
    static std::uint64_t insertion_sort(std::span<timestamp_index_entry_t> entries) noexcept
    {
        std::uint64_t passed = 0;
        for (std::size_t i = 1; i < entries.size(); ++i) {
            const timestamp_index_entry_t entry = entries[i];
            std::size_t j = i;
            while (j > 0 && !less(entries[j - 1], entry)) {
                entries[j] = entries[j - 1];
                --j;
            }
            entries[j] = entry;
            passed += i - j;
        }
        return passed;
    }

    static std::uint64_t sort_range(std::span<timestamp_index_entry_t> entries,
                                    std::span<timestamp_index_entry_t> scratch) noexcept
    {
        if (entries.size() <= insertion_run) {
            return insertion_sort(entries);
        }
        const std::size_t half = entries.size() / 2;
        std::uint64_t passed = sort_range(entries.first(half), scratch.first(half)) +
                               sort_range(entries.subspan(half), scratch.subspan(half));
        if (less(entries[half - 1], entries[half])) {
            return passed; // already in order: the common case for an agent's store
        }
        std::copy(entries.begin(), entries.end(), scratch.begin());
        std::size_t left = 0;
        std::size_t right = half;
        std::size_t out = 0;
        while (left < half && right < entries.size()) {
            if (less(scratch[left], scratch[right])) {
                entries[out++] = scratch[left++];
            } else {
                passed += half - left;
                entries[out++] = scratch[right++];
            }
        }
        std::copy(scratch.begin() + left, scratch.begin() + half, entries.begin() + out);
        std::copy(scratch.begin() + right, scratch.begin() + entries.size(), entries.begin() + out + (half - left));
        return passed;
    }

    std::vector<timestamp_index_entry_t> scratch_;
};

// The number of records ahead, so that the index is allocated once rather
// than grown through copies of itself. Only the bytes present are counted;
// whatever is malformed is left for the real pass to report, in its order.
std::size_t records_ahead(record_buffer_t& record_buffer)
{
    const std::uint64_t start = record_buffer.current_offset();
    std::size_t count = 0;
    try {
        while (const std::optional<std::uint64_t> word = record_buffer.read_word()) {
            const bool skip = (*word & skip_marker_bit) != 0;
            count += !skip && *word != 0 ? 1 : 0;
            record_buffer.seek(record_buffer.current_offset() + (*word & ~skip_marker_bit));
        }
    } catch (const assertion_failure_t&) {
    }
    record_buffer.seek(start);
    return count;
}

} // namespace

timestamp_order_t order_by_timestamp(const capture::stop_request_t& cancel, record_buffer_t& record_buffer,
                                     warning_tracker_t& warnings)
{
    timestamp_order_t result;
    std::vector<timestamp_index_entry_t>& index = result.index;
    index.reserve(records_ahead(record_buffer));
    std::uint64_t last_timestamp = 0;
    // Entries that an insertion would not append: each costs one besides
    // the entries it goes in front of.
    std::uint64_t displaced = 0;
    timestamp_index_entry_t largest;
    while (true) {
        if (cancel.is_cancelled()) {
            return {};
        }
        const std::optional<std::uint64_t> word = record_buffer.read_word();
        if (!word) {
            break;
        }
        const std::uint64_t offset = record_buffer.current_offset();
        if ((*word & skip_marker_bit) != 0) {
            record_buffer.seek(offset + (*word & ~skip_marker_bit));
            continue;
        }
        codec::byte_buffer_reader_t body = record_buffer.reader_at(*word);
        if (*word == 0) {
            continue;
        }
        body.read_u32(); // record type
        body.read_u32(); // core
        std::uint64_t timestamp = body.read_u64();
        if (timestamp == use_last_timestamp) {
            timestamp = last_timestamp;
        }
        last_timestamp = timestamp;

        const timestamp_index_entry_t entry{offset, *word, timestamp};
        if (index.empty() || less(largest, entry)) {
            largest = entry;
        } else {
            ++displaced;
        }
        index.push_back(entry);
    }

    if (displaced != 0) {
        result.disorder = displaced + inversion_sort_t().sort(index);
    }
    if (result.disorder > disorder_warning_factor * index.size()) {
        warnings.add_warning("Highly unordered timestamps detected",
                             "The timestamps were seen to be highly unordered which is indicative of a problem. "
                             "The likely cause is that hoskel_ext_get_timestamp has been implemented incorrectly.",
                             warning_severity_t::medium, warning_category_t::corruption);
    }
    return result;
}

std::vector<timestamp_index_entry_t> build_timestamp_order(const capture::stop_request_t& cancel,
                                                           record_buffer_t& record_buffer, warning_tracker_t& warnings)
{
    return order_by_timestamp(cancel, record_buffer, warnings).index;
}

} // namespace vantor::hoskel::recordbuffer
