/*
 * Builds the description of one report column, with one constructor for each kind of extra
 * properties and one for columns without them. The properties argument selects the constructor,
 * which then sets the matching type itself, so the two cannot disagree. Only the plain constructor
 * takes the type from its caller, and therefore checks it.
 */
#include "analysis/report/column_info.hpp"

#include <utility>

#include "core/assertion_failure.hpp"

namespace vantor::analysis::report {
namespace {

// Raw counter columns start hidden even when the caller asks for a visible column.
bool visible_by_default(bool visible, column_hierarchy_group_tag_t tag) noexcept
{
    return visible && tag != column_hierarchy_group_tag_t::raw_counter;
}

} // namespace

column_info_t::column_info_t(std::string cpu_name, std::string category, std::string name, std::string description,
                             std::optional<std::uint64_t> parent_column_index, column_type_t type,
                             column_hierarchy_group_tag_t hierarchy_group_tag,
                             column_colour_preference_t colour_preference, bool visible,
                             bool compatible_with_code_views)
    : cpu_name(std::move(cpu_name)), category(std::move(category)), name(std::move(name)),
      description(std::move(description)), parent_column_index(parent_column_index), type(type),
      hierarchy_group_tag(hierarchy_group_tag), colour_preference(colour_preference),
      default_visible(visible_by_default(visible, hierarchy_group_tag)),
      compatible_with_code_views(compatible_with_code_views)
{
    // Types that need extra properties, number_percent and histogram, are refused here because
    // this constructor leaves extra_properties unset.
    VANTOR_ASSERT((type == column_type_t::sample_counter) || (type == column_type_t::number) ||
                  (type == column_type_t::mpki) || (type == column_type_t::percent));
    // A column may claim code view support only as a sample counter or as a member of the spe
    // group: a number column passes with the spe tag and fails with another one.
    VANTOR_ASSERT((!compatible_with_code_views) || (type == column_type_t::sample_counter) ||
                  (hierarchy_group_tag == column_hierarchy_group_tag_t::spe));
}

column_info_t::column_info_t(column_properties_number_percent_t properties, std::string cpu_name, std::string category,
                             std::string name, std::string description,
                             std::optional<std::uint64_t> parent_column_index,
                             column_hierarchy_group_tag_t hierarchy_group_tag,
                             column_colour_preference_t colour_preference, bool visible,
                             bool compatible_with_code_views)
    : extra_properties(std::move(properties)), cpu_name(std::move(cpu_name)), category(std::move(category)),
      name(std::move(name)), description(std::move(description)), parent_column_index(parent_column_index),
      type(column_type_t::number_percent), hierarchy_group_tag(hierarchy_group_tag),
      colour_preference(colour_preference), default_visible(visible_by_default(visible, hierarchy_group_tag)),
      compatible_with_code_views(compatible_with_code_views)
{}

// Group, colour, visibility and code view support are fixed for histograms, so callers cannot
// choose them; the spe tag with code views on also meets the rule the plain constructor asserts.
column_info_t::column_info_t(column_properties_histogram_t properties, std::string cpu_name, std::string category,
                             std::string name, std::string description,
                             std::optional<std::uint64_t> parent_column_index)
    : extra_properties(std::move(properties)), cpu_name(std::move(cpu_name)), category(std::move(category)),
      name(std::move(name)), description(std::move(description)), parent_column_index(parent_column_index),
      type(column_type_t::histogram), hierarchy_group_tag(column_hierarchy_group_tag_t::spe),
      colour_preference(column_colour_preference_t::higher_is_worse), default_visible(true),
      compatible_with_code_views(true)
{}

} // namespace vantor::analysis::report
