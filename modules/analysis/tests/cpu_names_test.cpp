/*
 * Checks how a counter or processor name becomes a canonical CPU name, and how rows of the
 * processor model table are found by name or CPU id. A counter suffix comes off first, then the
 * rows, the family names and finally the name patterns can answer, so a result may carry a name
 * without a row. The table is shared by all lookups and can be replaced; the one test that does so
 * puts the old table back when it ends.
 */
#include "analysis/report/cpu_names.hpp"
#include "core/xml/counter_sets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <sstream>
#include <string>

namespace vantor::analysis::profile {
namespace {

// Installs a table for one test and restores the previous one.
class scoped_table_t {
public:
    // The swap happens in the member initialiser because replacing the table returns the one it
    // displaces. The rows passed in are only viewed, so they must outlive this object.
    explicit scoped_table_t(std::span<const processor_model_t> table) : previous_(replace_processor_model_table(table))
    {}
    // A destructor also runs when a fatal assertion leaves the test early, so the tests that
    // follow still see the table that was there before.
    ~scoped_table_t() { replace_processor_model_table(previous_); }

private:
    std::span<const processor_model_t> previous_;
};

// At most one suffix is removed, so A_cnt0_ccnt keeps its _cnt0. The _cnt form needs digits up to
// the end (X_cnt and A_cnt1x stay whole), and a suffix with nothing before it, as in _user, is
// left alone.
TEST(counter_set_name_of, strips_a_recognised_counter_suffix_only)
{
    const struct {
        std::string_view name;
        std::string_view expected;
    } cases[] = {
        {"X_cnt12", "X"},  {"X_Y_ccnt", "X_Y"},    {"X_cnt", "X_cnt"},        {"_user", "_user"},
        {"X_user", "X"},   {"A_B_freq", "A_B"},    {"A_softirq", "A"},        {"A_irq", "A"},
        {"A_system", "A"}, {"A_cnt1x", "A_cnt1x"}, {"A_cnt0_ccnt", "A_cnt0"}, {"KV8_Brenna_A1_cnt3", "KV8_Brenna_A1"},
        {"", ""},          {"ccnt", "ccnt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(counter_set_name_of(c.name), c.expected) << c.name;
    }
}

TEST(canonical_cpu_name, fixed_names_table_rows_families_and_patterns)
{
    // The two expected columns differ only for the generic families KV8 and KV8.2, which give an
    // empty name unless families are asked for.
    const struct {
        std::string_view name;
        std::string_view without_family;
        std::string_view with_family;
    } cases[] = {
        {"", "", ""},
        {"Other", "Other", "Other"},
        {"Other_cnt0", "Other", "Other"},
        {"Others", "", ""},
        {"Perf Hardware", "Perf Hardware", "Perf Hardware"},
        {"Perf_Hardware", "Perf Hardware", "Perf Hardware"},
        {"Perf_Hardware_cnt3", "Perf Hardware", "Perf Hardware"},
        // A row's counter-set or display name, in any case.
        {"KV8_Brenna_A1_cnt3", "Brenna-A1", "Brenna-A1"},
        {"kv8_brenna_a1", "Brenna-A1", "Brenna-A1"},
        {"BRENNA-a1_ccnt", "Brenna-A1", "Brenna-A1"},
        {"Kesh_Q9_Gold", "Q9-Gold", "Q9-Gold"},
        {"KV8_Generic_ccnt", "KV8 Generic Core", "KV8 Generic Core"},
        // A family name: the first row of a specific family answers; a
        // generic family answers with itself, and only when asked to.
        {"Brenna", "Brenna-A1", "Brenna-A1"},
        {"velmar", "Velmar-C1", "Velmar-C1"},
        {"KV8", "", "KV8"},
        {"kv8.2_cnt0", "", "KV8.2"},
        // The name patterns.
        {"KV8_Brenna_A77_extra", "Brenna-A77", "Brenna-A77"},
        {"Kesh_Brenna-Z1", "Brenna-Z1", "Brenna-Z1"},
        {"KV9R_Brenna_B2", "Brenna-B2", "Brenna-B2"},
        {"KV9_Brenna__x", "", ""},
        {"Velmar-Z9_ccnt", "Velmar-Z9", "Velmar-Z9"},
        {"KV9R_Velmar_B2", "", ""},
        {"Q12", "Q12", "Q12"},
        {"Kesh_Q12_Gold_cnt0", "Q12-Gold", "Q12-Gold"},
        {"KV9R_Q3 Titan", "Q3-Titan", "Q3-Titan"},
        {"Q9 Goldfish", "Q9", "Q9"},
        {"Q9--Bronze-x", "Q9-Bronze", "Q9-Bronze"},
        {"Kesh_X9", "", ""},
        {"Unknown thing", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_cpu_name(c.name, false), c.without_family) << c.name;
        EXPECT_EQ(canonical_cpu_name(c.name, true), c.with_family) << c.name;
        // The combined call must agree with the two separate ones, with the answer without
        // families first.
        EXPECT_EQ(canonical_cpu_names(c.name), (canonical_cpu_names_t{std::string(c.without_family), std::string(c.with_family)})) << c.name;
    }
}

TEST(find_processor_model, returns_the_canonical_name_and_the_row_that_carries_it)
{
    const auto known = find_processor_model("KV8_Brenna_A1_ccnt", true);
    EXPECT_EQ(known.canonical_name, "Brenna-A1");
    ASSERT_NE(known.model, nullptr);
    EXPECT_EQ(known.model->counter_set_name, "KV8_Brenna_A1");

    // No row describes this core, so the name comes from the pattern alone. A caller has to test
    // the model for null even when the canonical name is filled.
    const auto pattern_only = find_processor_model("KV8_Brenna_A77", true);
    EXPECT_EQ(pattern_only.canonical_name, "Brenna-A77");
    EXPECT_EQ(pattern_only.model, nullptr);

    const auto family_only = find_processor_model("KV9", true);
    EXPECT_EQ(family_only.canonical_name, "KV9");
    EXPECT_EQ(family_only.model, nullptr);

    EXPECT_EQ(find_processor_model("", true).model, nullptr);
    EXPECT_EQ(find_processor_model("nothing", false).canonical_name, "");
}

TEST(find_processor_model_by_name, compares_exactly_counter_set_names_first)
{
    const auto* row = find_processor_model_by_name("KV8_Brenna_A1");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->display_name, "Brenna-A1");
    EXPECT_EQ(find_processor_model_by_name("Brenna-A1"), row);
    // Unlike canonical_cpu_name, this lookup respects case and finds nothing here.
    EXPECT_EQ(find_processor_model_by_name("brenna-a1"), nullptr);
    EXPECT_EQ(find_processor_model_by_name(""), nullptr);
}

TEST(processor_model_table, holds_89_rows_over_60_counter_sets_with_every_catalogue_name)
{
    const auto table = processor_model_table();
    ASSERT_EQ(table.size(), 89u);

    // Holds addresses, so it counts distinct counter-set objects; the 89 rows share 60 of them.
    std::set<const counter_set_t*> counter_sets;
    std::set<std::string_view> names;
    std::set<std::string_view> generic_families;
    std::size_t id_count = 0;
    for (const auto& row : table) {
        counter_sets.insert(row.counter_set);
        names.insert(row.counter_set_name);
        if (is_generic_family(row.family_name)) {
            generic_families.insert(row.family_name);
        }
        ASSERT_FALSE(row.cpu_ids.empty());
        for (const auto id : row.cpu_ids) {
            EXPECT_LT(id, 1u << 20) << row.counter_set_name;
            // Comparing addresses also proves that no id is listed by two rows: the lookup gives
            // one row per id, so the other row would fail here.
            EXPECT_EQ(find_processor_model_by_cpuid(id), &row) << std::hex << id;
            ++id_count;
        }
        // Each row answers for its own counters.
        const auto match = find_processor_model(std::string(row.counter_set_name) + "_ccnt", true);
        EXPECT_EQ(match.model, &row) << row.counter_set_name;
        EXPECT_EQ(match.canonical_name, row.display_name);
    }
    EXPECT_EQ(counter_sets.size(), 60u);
    EXPECT_EQ(names.size(), 89u);
    // There are more ids than rows, 96 against 89, because a row may list several.
    EXPECT_EQ(id_count, 96u);
    EXPECT_EQ(generic_families.size(), 16u);
    for (const auto* set : counter_sets) {
        ASSERT_FALSE(set->events.empty()) << set->name;
        // The first event of a set is its cycle counter, named after the set itself and not after
        // the row that uses it.
        EXPECT_EQ(set->events[0].counter_name, std::string(set->name) + "_ccnt");
    }
    for (const auto name : xml::cpu_counter_set_names) {
        EXPECT_TRUE(names.contains(name)) << name;
    }
    EXPECT_EQ(find_processor_model_by_cpuid(0xFFFFF), nullptr);
}

TEST(processor_model_table, a_replaced_table_serves_every_lookup_and_the_first_row_wins)
{
    // The rows below view parts of this array: the first takes {5}, the second {5, 6} and the
    // third {6}. Ids 5 and 6 are therefore each claimed twice, and the earlier row must win.
    static constexpr std::array<std::uint32_t, 3> ids = {5, 5, 6};
    static constexpr counter_set_t events{"Test_Set", {}};
    // The names are crossed on purpose: the third row's counter-set name is the second row's
    // display name, and its display name is the first row's counter-set name.
    const std::array<processor_model_t, 3> rows = {{
        {"Test_A", "Testfam", "Test A", std::nullopt, 8, 0, std::span(ids).subspan(0, 1), &events},
        {"Test_B", "Testfam", "Test B", std::nullopt, 8, 0, std::span(ids).subspan(1, 2), &events},
        {"Test B", "KV8", "Test_A", std::nullopt, 8, 0, std::span(ids).subspan(2, 1), &events},
    }};
    // Declared after the rows, so it is destroyed before them and the table never views dead
    // storage.
    const scoped_table_t scoped(rows);

    EXPECT_EQ(find_processor_model_by_cpuid(5), &rows[0]);
    EXPECT_EQ(find_processor_model_by_cpuid(6), &rows[1]);
    // A counter-set name wins over an earlier row's display name.
    EXPECT_EQ(find_processor_model_by_name("Test B"), &rows[2]);
    // The third row displays the same text, but the first row has it as its counter-set name.
    EXPECT_EQ(find_processor_model_by_name("Test_A"), &rows[0]);
    // The suffix goes first, then test_b matches Test_B in any case and the row's display name is
    // returned.
    EXPECT_EQ(canonical_cpu_name("test_b_cnt0", false), "Test B");
    EXPECT_EQ(canonical_cpu_name("testfam", false), "Test A");
    EXPECT_EQ(canonical_cpu_name("KV8_Brenna_A1", false), "Brenna-A1"); // from the pattern
    EXPECT_EQ(processor_model_table().size(), 3u);
}

// A value without a name, such as 9, is printed as the type name with the number in brackets, so
// it stays readable in a report.
TEST(context_switch_reason, prints_its_name_or_the_number_in_the_type_name)
{
    const struct {
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {0, "scheduled"}, {1, "contention"}, {2, "wait_io"}, {3, "wait_event"},
        {4, "stopped"},   {5, "exited"},     {6, "idle"},    {9, "context_switch_reason_t(9)"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        out << static_cast<context_switch_reason_t>(c.value);
        EXPECT_EQ(out.str(), c.text);
    }
}

} // namespace
} // namespace vantor::analysis::profile
