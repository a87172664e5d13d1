/*
 * Checks how three ways to construct a column settle its type, visibility and use in the code
 * views. The general constructor asserts two rules, and its cases run through a helper that turns
 * a failed assertion into text to compare. The number-and-percent and histogram constructors fix
 * their own type and are checked by reading back the fields and the variant of extra properties.
 */
#include "analysis/report/column_info.hpp"

#include <gtest/gtest.h>

#include <string>

#include "analysis/report/samples_report_base.hpp"
#include "assertion_text.hpp"

namespace vantor::analysis::report {
namespace {

using type = column_type_t;
using tag = column_hierarchy_group_tag_t;
using colour = column_colour_preference_t;

// Must repeat the asserted expression character for character, since failures are compared as
// text; rewording the condition means changing it here too.
constexpr const char* type_rule = "(type == column_type_t::sample_counter) || (type == column_type_t::number) || "
                                  "(type == column_type_t::mpki) || (type == column_type_t::percent)";
constexpr const char* code_view_rule = "(!compatible_with_code_views) || (type == column_type_t::sample_counter) || "
                                       "(hierarchy_group_tag == column_hierarchy_group_tag_t::spe)";

// The column is a temporary that exists just for its constructor's checks. An empty result means
// that no assertion failed.
std::string general_column_failure(type t, tag g, bool code_views)
{
    return testing::assertion_text_of([&] {
        column_info_t("cpu", "category", "name", "description", std::nullopt, t, g, colour::none, true, code_views);
    });
}

TEST(column_info, the_general_constructor_admits_plain_types_only)
{
    const struct {
        type t;
        tag g;
        bool code_views;
        const char* failure;
    } cases[] = {
        {type::number, tag::ordinary, false, ""},
        {type::percent, tag::metric, false, ""},
        {type::mpki, tag::metric_alternative, false, ""},
        {type::sample_counter, tag::ordinary, true, ""},
        {type::number, tag::spe, true, ""},
        {type::number_percent, tag::ordinary, false, type_rule},
        {type::histogram, tag::spe, true, type_rule},
        {type::unused_4, tag::ordinary, false, type_rule},
        // The type rule is checked first.
        {type::histogram, tag::raw_counter, true, type_rule},
        {type::number, tag::raw_counter, true, code_view_rule},
        {type::percent, tag::ordinary, true, code_view_rule},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(general_column_failure(c.t, c.g, c.code_views), c.failure)
            << static_cast<int>(c.t) << " " << static_cast<int>(c.g);
    }
}

TEST(column_info, raw_counter_columns_are_never_visible_by_default)
{
    // The second-last argument asks for visibility, and the raw_counter tag overrides it; the
    // plain column below passes the same true and keeps it.
    const column_info_t raw("", "Raw Counters", "Cycles", "", std::nullopt, type::number, tag::raw_counter,
                            colour::none, true, false);
    EXPECT_FALSE(raw.default_visible);
    const column_info_t plain("", "", "Samples", "", 4, type::sample_counter, tag::ordinary, colour::higher_is_worse,
                              true, true);
    EXPECT_TRUE(plain.default_visible);
    EXPECT_EQ(plain.parent_column_index, 4u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(plain.extra_properties));
    EXPECT_TRUE(plain.extra_text.empty());

    // The general constructor would refuse this pair, raw_counter with code views, by its second
    // rule.
    const column_info_t share({"% x", "share of x", "# x", "count of x"}, "", "Memory", "x", "d", std::nullopt,
                              tag::raw_counter, colour::none, true, true);
    EXPECT_EQ(share.type, type::number_percent);
    EXPECT_FALSE(share.default_visible);
    EXPECT_TRUE(share.compatible_with_code_views) << "no checks on a number-and-percent column";
    // std::get throws if the variant holds another alternative, so this checks the kind of
    // properties as well as the name.
    EXPECT_EQ(std::get<column_properties_number_percent_t>(share.extra_properties).number_name, "# x");
}

TEST(column_info, histogram_columns_are_spe_columns_for_the_code_views)
{
    column_properties_histogram_t buckets{{{0, 2}, {0, 4}}, 2, false};
    const column_info_t histogram(buckets, "cluster", "Latency", "Issue latency", "d", 3);
    // The caller passed no type, tag, colour or visibility: the constructor sets them.
    EXPECT_EQ(histogram.type, type::histogram);
    EXPECT_EQ(histogram.hierarchy_group_tag, tag::spe);
    EXPECT_EQ(histogram.colour_preference, colour::higher_is_worse);
    EXPECT_TRUE(histogram.default_visible);
    EXPECT_TRUE(histogram.compatible_with_code_views);
    EXPECT_EQ(std::get<column_properties_histogram_t>(histogram.extra_properties), buckets);
}

} // namespace
} // namespace vantor::analysis::report
