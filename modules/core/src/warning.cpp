/*
 * Translates warning categories and severities to text names and back through two constant tables.
 * Each table serves both directions: naming searches it by value and parsing searches it by text,
 * so a name written from a table can be read again. The directions differ on a miss: naming falls
 * back to a placeholder, while parsing throws a codec exception.
 */
#include "core/warning.hpp"

#include <array>
#include <ostream>
#include <utility>

#include "core/codec_error.hpp"

namespace vantor {
namespace {

using category_name_t = std::pair<warning_category_t, std::string_view>;
using severity_name_t = std::pair<warning_severity_t, std::string_view>;

constexpr std::string_view unknown_name = "unknown";

// The count must match the rows. A spare element would be value-initialised with an empty name,
// which value_in would then match for empty text. Row order is free, since lookups compare values
// instead of indexing.
constexpr std::array<category_name_t, 24> category_names{{
    {warning_category_t::incompatible_chart, "incompatible_chart"},
    {warning_category_t::incompatible_snippet, "incompatible_snippet"},
    {warning_category_t::power_chart_correlation, "power_chart_correlation"},
    {warning_category_t::session_processor, "session_processor"},
    {warning_category_t::development, "development"},
    {warning_category_t::energy_meter, "energy_meter"},
    {warning_category_t::dovek_protocol, "dovek_protocol"},
    {warning_category_t::annotate, "annotate"},
    {warning_category_t::database, "database"},
    {warning_category_t::threads, "threads"},
    {warning_category_t::elf_dwarf, "elf_dwarf"},
    {warning_category_t::live, "live"},
    {warning_category_t::counter_configuration, "counter_configuration"},
    {warning_category_t::corruption, "corruption"},
    {warning_category_t::opencl, "opencl"},
    {warning_category_t::misc, "misc"},
    {warning_category_t::cam, "cam"},
    {warning_category_t::retrieve_image, "retrieve_image"},
    {warning_category_t::dovek_setup, "dovek_setup"},
    {warning_category_t::hoskel_stm, "hoskel_stm"},
    {warning_category_t::hoskel_dwt, "hoskel_dwt"},
    {warning_category_t::kovnn, "kovnn"},
    {warning_category_t::qerb, "qerb"},
    {warning_category_t::tessly_timeline, "tessly_timeline"},
}};

constexpr std::array<severity_name_t, 3> severity_names{{
    {warning_severity_t::low, "low"},
    {warning_severity_t::medium, "medium"},
    {warning_severity_t::high, "high"},
}};

// Returns the name of the first row that holds the value. The view refers to a string literal, so
// it stays valid for the whole run of the program.
template <typename table_t, typename value_t>
std::string_view name_in(const table_t& table, value_t value) noexcept
{
    for (const auto& [entry, name] : table) {
        if (entry == value) {
            return name;
        }
    }
    return unknown_name;
}

// Matches the whole text byte for byte, so "Low" is refused where "low" gives the low severity.
// The "unknown" placeholder has no row and does not read back.
template <typename table_t>
auto value_in(const table_t& table, std::string_view text, const char* failure)
{
    for (const auto& [value, name] : table) {
        if (name == text) {
            return value;
        }
    }
    throw codec_exception_t(codec_error_t::invalid_db_metadata_file, failure);
}

} // namespace

std::string_view warning_category_name(warning_category_t category) noexcept
{
    return name_in(category_names, category);
}

std::string_view warning_severity_name(warning_severity_t severity) noexcept
{
    return name_in(severity_names, severity);
}

std::ostream& print_warning_category(std::ostream& out, warning_category_t category)
{
    return out << warning_category_name(category);
}

std::ostream& print_warning_severity(std::ostream& out, warning_severity_t severity)
{
    return out << warning_severity_name(severity);
}

warning_category_t parse_warning_category(std::string_view text)
{
    return value_in(category_names, text, "Unexpected category value");
}

warning_severity_t parse_warning_severity(std::string_view text)
{
    return value_in(severity_names, text, "Unexpected severity value");
}

} // namespace vantor
