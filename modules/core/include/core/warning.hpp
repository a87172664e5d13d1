#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace vantor {

// What a warning is about. The numbers are stored and compared; the gaps are
// retired categories.
enum class warning_category_t : std::int32_t {
    incompatible_chart = 0,
    incompatible_snippet = 1,
    power_chart_correlation = 2,
    session_processor = 3,
    development = 4,
    energy_meter = 5,
    dovek_protocol = 6,
    annotate = 8,
    database = 9,
    threads = 10,
    elf_dwarf = 11,
    live = 12,
    counter_configuration = 13,
    corruption = 14,
    opencl = 15,
    misc = 16,
    cam = 17,
    retrieve_image = 19,
    dovek_setup = 20,
    hoskel_stm = 21,
    hoskel_dwt = 22,
    kovnn = 23,
    qerb = 24,
    tessly_timeline = 25,
};

enum class warning_severity_t : std::int32_t {
    low = 0,
    medium = 1,
    high = 2,
};

// One warning for the user. Ordered by severity, then category (both as
// signed numbers), then title, then text (bytes as unsigned); warnings equal
// in all four fields are one entry of any set of warnings.
struct warning_t {
    std::string title;
    std::string text;
    warning_category_t category{};
    warning_severity_t severity{};

    friend bool operator==(const warning_t&, const warning_t&) = default;
    friend std::strong_ordering operator<=>(const warning_t& a, const warning_t& b) noexcept;
};

// The names warnings.xml carries. A value outside the tables has the name
// "unknown", which no parser accepts: every category the system raises is in
// the table.
std::string_view warning_category_name(warning_category_t category) noexcept;
std::string_view warning_severity_name(warning_severity_t severity) noexcept;
std::ostream& print_warning_category(std::ostream& out, warning_category_t category);
std::ostream& print_warning_severity(std::ostream& out, warning_severity_t severity);

// Exact, case-sensitive names of the tables. Anything else throws
// codec_exception_t code 9 with "Unexpected category value" or "Unexpected
// severity value".
warning_category_t parse_warning_category(std::string_view text);
warning_severity_t parse_warning_severity(std::string_view text);

} // namespace vantor
