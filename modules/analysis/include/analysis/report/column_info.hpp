#pragma once

// The description of one report column, shared by the samples and SPE
// reports and copied by the C interface into its column descriptors.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantor::analysis::report {

enum class column_type_t : std::uint32_t {
    number = 0,
    percent = 1,
    mpki = 2,
    // Cells hold a value with its total.
    number_percent = 3,
    // No column of these reports has it; the C interface treats it as a
    // histogram.
    unused_4 = 4,
    histogram = 5,
    sample_counter = 6,
};

enum class column_hierarchy_group_tag_t : std::uint32_t {
    ordinary = 0,
    raw_counter = 1,
    spe = 2,
    metric = 3,
    metric_alternative = 4,
};

enum class column_colour_preference_t : std::uint32_t {
    higher_is_better = 0,
    higher_is_worse = 1,
    none = 2,
};

// The texts of a column shown both as a share and as a count.
struct column_properties_number_percent_t {
    std::string percent_name;
    std::string percent_description;
    std::string number_name;
    std::string number_description;

    friend bool operator==(const column_properties_number_percent_t&,
                           const column_properties_number_percent_t&) = default;
};

struct histogram_bucket_t {
    // From the previous bucket's upper bound (0 before the first) to this
    // bucket's lower bound.
    std::int32_t gap = 0;
    // Upper bound minus lower bound.
    std::int32_t width = 0;

    friend bool operator==(const histogram_bucket_t&, const histogram_bucket_t&) = default;
};

struct column_properties_histogram_t {
    std::vector<histogram_bucket_t> buckets;
    std::optional<std::uint32_t> bucket_count;
    bool extra_flag = false;

    friend bool operator==(const column_properties_histogram_t&, const column_properties_histogram_t&) = default;
};

using column_extra_properties_t =
    std::variant<std::monostate, column_properties_number_percent_t, column_properties_histogram_t>;

class column_info_t {
public:
    // A plain column: number, percent, mpki or sample counter. Throws
    // assertion_failure_t for another type, and for a column offered to the
    // code views that is neither a sample counter nor an SPE column. A raw
    // counter column is never visible by default.
    column_info_t(std::string cpu_name, std::string category, std::string name, std::string description,
                  std::optional<std::uint64_t> parent_column_index, column_type_t type,
                  column_hierarchy_group_tag_t hierarchy_group_tag, column_colour_preference_t colour_preference,
                  bool visible, bool compatible_with_code_views);

    // A column of value-with-total cells.
    column_info_t(column_properties_number_percent_t properties, std::string cpu_name, std::string category,
                  std::string name, std::string description, std::optional<std::uint64_t> parent_column_index,
                  column_hierarchy_group_tag_t hierarchy_group_tag, column_colour_preference_t colour_preference,
                  bool visible, bool compatible_with_code_views);

    // An SPE histogram column.
    column_info_t(column_properties_histogram_t properties, std::string cpu_name, std::string category,
                  std::string name, std::string description, std::optional<std::uint64_t> parent_column_index);

    column_extra_properties_t extra_properties;
    std::string cpu_name;
    std::string category;
    std::string name;
    std::string description;
    std::string extra_text;
    std::optional<std::uint64_t> parent_column_index;
    column_type_t type;
    column_hierarchy_group_tag_t hierarchy_group_tag;
    column_colour_preference_t colour_preference;
    bool default_visible;
    bool compatible_with_code_views;

    friend bool operator==(const column_info_t&, const column_info_t&) = default;
};

} // namespace vantor::analysis::report
