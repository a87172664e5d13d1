#pragma once

// The profile metadata stream of a report database, as read: the records a
// sampled report's generator writes beside its sample records (which images
// and symbols its global symbol uids stand for, and the columns of every
// report group), each a keyed record of the report's node whose key is its
// token.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "analysis/images/image_instance_uid.hpp"
#include "analysis/profile/profile_ids.hpp"
#include "analysis/report/image_record.hpp"
#include "analysis/report/profile_metadata.hpp"
#include "core/types/input_hash.hpp"
#include "db/db_format.hpp"

namespace vantor {
class cancellation_predicate_t;
} // namespace vantor

namespace vantor::analysis::db::read {
struct counters_metadata_t;
} // namespace vantor::analysis::db::read

namespace vantor::db::read {
class db_page_mmap_file_t;
} // namespace vantor::db::read

namespace vantor::analysis::images {
enum class symbol_uid_t : std::uint64_t;
enum class inlined_subroutine_uid_t : std::uint64_t;
} // namespace vantor::analysis::images

namespace vantor::analysis::report {

class image_symbol_source_t;

// The key of a profile metadata record.
enum class profile_metadata_token_t : std::uint64_t {
    unknown_image_symbol = 0,
    kernel_symbol = 1,
    image_symbol = 2,
    column = 3,
    metric_event_column = 4,
    raw_counter_column = 5,
    jitted_symbol = 6,
    image = 7,
};

struct kernel_symbol_record_t {
    profile::global_symbol_uid_t uid{};
    std::string module_name;
    std::string symbol_name;
    std::uint64_t address = 0;

    friend bool operator==(const kernel_symbol_record_t&, const kernel_symbol_record_t&) = default;
};

struct image_symbol_record_t {
    profile::global_symbol_uid_t uid{};
    // unknown: not inlined.
    profile::global_symbol_uid_t inlined_into{};
    images::image_instance_uid_t image{};
    images::symbol_uid_t symbol{};
    images::inlined_subroutine_uid_t inlined{};

    friend bool operator==(const image_symbol_record_t&, const image_symbol_record_t&) = default;
};

struct jitted_symbol_record_t {
    profile::global_symbol_uid_t uid{};
    // The symbol's uid in the image of jitted code, from 1.
    std::uint64_t jitted_symbol_uid = 0;
    std::uint64_t entry_uid = 0;

    friend bool operator==(const jitted_symbol_record_t&, const jitted_symbol_record_t&) = default;
};

class raw_profile_metadata_t {
public:
    // Reads a report node's records in their stored order. Metric event
    // columns are named from the capture's counters metrics (their VM 0
    // entries) and the processor-model table. Empty when the cancellation
    // flag was found set before a record; malformed records throw
    // assertion_failure_t, and a metric event that no metric declares
    // std::out_of_range.
    static std::optional<raw_profile_metadata_t> read(const db::read::counters_metadata_t& counters,
                                                      const cancellation_predicate_t& cancellation,
                                                      const vantor::db::read::db_page_mmap_file_t& data,
                                                      std::span<const vantor::db::keyed_record_t> records);

    // The symbol definitions of the report and its per-group columns, which
    // are moved out; the raw metadata is not used afterwards. A definition's
    // names and pointers come from the image map.
    profile_metadata_t make_profile_metadata(const image_symbol_source_t& images);

    // The first record of a uid wins.
    image_record_map_t images;
    input_set_t<profile::global_symbol_uid_t> unknown_image_symbols;
    std::vector<kernel_symbol_record_t> kernel_symbols;
    std::vector<image_symbol_record_t> image_symbols;
    std::vector<jitted_symbol_record_t> jitted_symbols;
    profile_metadata_t::per_group_column_info_map_t per_group_column_info;
};

// The members in order, each in double quotes: one alone, two joined by
// " and ", more by ", " and " and " before the last.
void join_quoted(const std::set<std::string>& members, std::ostream& out);

} // namespace vantor::analysis::report
