/*
 * Walks the complete list of metric formulas and checks counts, units, names, description texts
 * and event names, then checks the name tables of the metric sets against that list. A formula is
 * a name, a variant number and a descriptor; variant 0 is the reference that the other variants of
 * a name are measured against. Many expectations are fixed totals, so adding or removing a formula
 * means updating several of them together.
 */
#include "metric_formula_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace vantor::analysis::metrics {
namespace {

using testing::all_formulas;
using testing::formula_of;
using testing::metric_name_of;

// The totals support one another: the value kinds add up to 254 and so do the units. The 24 mpki
// formulas are the 23 with misses plus the one with failures. The 40 plain numbers are 16
// prefetches, 14 operations, 4 accesses, 5 of the 6 cycles and 1 of the 2 instructions; the cycles
// and instructions left over belong to cpi and ipc.
TEST(metric_descriptors, counts_per_value_kind_unit_and_cycle_counter_use)
{
    std::map<metric_value_kind_t, int> per_kind;
    std::map<std::string_view, int> per_unit;
    // Sets count a name once however many variants it has, which is why there are 219 names for
    // 254 formulas.
    std::set<std::string_view> names;
    std::set<std::string_view> cycle_counter_names;
    int cycle_counter_formulas = 0;
    for (const auto& formula : all_formulas()) {
        const auto& descriptor = *formula.descriptor;
        ++per_kind[descriptor.value_kind];
        ++per_unit[descriptor.unit];
        names.insert(formula.name);
        // Counted by formula and by name, since several variants of a name can use the cycle
        // counter: 26 formulas share 19 names.
        if (descriptor.uses_cycle_counter) {
            ++cycle_counter_formulas;
            cycle_counter_names.insert(formula.name);
        }
        // The group is checked as a plain number: 0 to 28, with 11 and 17 left unused. The cast to
        // unsigned turns a negative value into a large one, which fails the upper bound.
        const auto group = static_cast<std::uint32_t>(descriptor.group);
        EXPECT_LE(group, 28u) << formula_of(&descriptor);
        EXPECT_NE(group, 11u) << formula_of(&descriptor);
        EXPECT_NE(group, 17u) << formula_of(&descriptor);
    }
    EXPECT_EQ(all_formulas().size(), 254u);
    EXPECT_EQ(names.size(), 219u);
    EXPECT_EQ(per_kind, (std::map<metric_value_kind_t, int>{{metric_value_kind_t::percent, 188},
                                                            {metric_value_kind_t::mpki, 24},
                                                            {metric_value_kind_t::ipc, 1},
                                                            {metric_value_kind_t::cpi, 1},
                                                            {metric_value_kind_t::number, 40}}));
    EXPECT_EQ(per_unit, (std::map<std::string_view, int>{{"percent", 188},
                                                         {"misses", 23},
                                                         {"prefetches", 16},
                                                         {"operations", 14},
                                                         {"cycles", 6},
                                                         {"accesses", 4},
                                                         {"instructions", 2},
                                                         {"failures", 1}}));
    EXPECT_EQ(cycle_counter_formulas, 26);
    EXPECT_EQ(cycle_counter_names.size(), 19u);
}

// The unit words that go with each value kind.
TEST(metric_descriptors, unit_agrees_with_value_kind)
{
    // Keyed by kind because a unit alone does not settle it: cycles goes with cpi and number,
    // instructions with ipc and number. A new value kind needs an entry here, or at() throws in
    // the loop below.
    const std::map<metric_value_kind_t, std::set<std::string_view>> units_of_kind{
        {metric_value_kind_t::percent, {"percent"}},
        {metric_value_kind_t::mpki, {"misses", "failures"}},
        {metric_value_kind_t::ipc, {"instructions"}},
        {metric_value_kind_t::cpi, {"cycles"}},
        {metric_value_kind_t::number, {"accesses", "cycles", "instructions", "operations", "prefetches"}},
    };
    for (const auto& formula : all_formulas()) {
        EXPECT_TRUE(units_of_kind.at(formula.descriptor->value_kind).contains(formula.descriptor->unit))
            << formula_of(formula.descriptor) << " has unit " << formula.descriptor->unit;
    }
}

// Variants differ in their events or arithmetic only; four names also word
// their description differently.
TEST(metric_descriptors, variants_share_the_properties_of_formula_zero)
{
    // Collected in a pass of its own, so the comparison below does not depend on formula 0 being
    // listed before its variants.
    std::map<std::string_view, const metric_descriptor_t*> formula_zero;
    for (const auto& formula : all_formulas()) {
        if (formula.variant == 0) {
            formula_zero.emplace(formula.name, formula.descriptor);
        }
    }
    const std::set<std::string_view> reworded{"backend_mem_bound", "branch_mpki", "l2d_cache_miss_ratio"};
    int variants = 0;
    for (const auto& formula : all_formulas()) {
        // Asserts first because at() below would throw for a name without formula 0.
        ASSERT_TRUE(formula_zero.contains(formula.name)) << formula.name << " lacks formula 0";
        if (formula.variant == 0) {
            continue;
        }
        ++variants;
        const auto& zero = *formula_zero.at(formula.name);
        const auto& variant = *formula.descriptor;
        const std::string label = formula_of(&variant);
        EXPECT_EQ(variant.group, zero.group) << label;
        EXPECT_EQ(variant.unit, zero.unit) << label;
        EXPECT_EQ(variant.value_kind, zero.value_kind) << label;
        EXPECT_EQ(variant.uses_cycle_counter, zero.uses_cycle_counter) << label;
        // Compares two booleans, so it holds both ways: a variant of a reworded name must have a
        // different description, and a variant of any other name must have the same one.
        EXPECT_EQ(variant.description != zero.description, reworded.contains(formula.name)) << label;
    }
    // With one formula 0 for each of the 219 names, the remaining 35 formulas are the variants.
    EXPECT_EQ(variants, 254 - 219);
}

// A counter name is the counter-set name, _metric_, the metric name and an optional suffix,
// _common or a version such as _0_3. A metric name that contained the separator or ended like a
// suffix could be split in the wrong place, so these forms are ruled out here.
TEST(metric_descriptors, names_fit_the_counter_name_syntax)
{
    for (const auto& [name, variant, descriptor] : all_formulas()) {
        EXPECT_GE(name.size(), 3u) << name;
        EXPECT_LE(name.size(), 42u) << name;
        // Spells out the ranges instead of using the character functions of the library, so the
        // result does not depend on the locale.
        EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        })) << name;
        EXPECT_FALSE(name.ends_with("_common")) << name;
        EXPECT_EQ(name.find("_metric_"), std::string_view::npos) << name;
        // The part after the last underscore must not be all digits: a name ending in _7 would
        // fail, while l1d_cache_mpki passes because mpki has letters. Testing last_underscore + 1
        // against the size is needed because all_of is true for an empty range, which would report
        // a trailing underscore as a version.
        const auto last_underscore = name.rfind('_');
        EXPECT_FALSE(last_underscore != std::string_view::npos && last_underscore + 1 < name.size() &&
                     std::all_of(name.begin() + static_cast<std::ptrdiff_t>(last_underscore) + 1, name.end(),
                                 [](char c) { return c >= '0' && c <= '9'; }))
            << name << " would read as a version suffix";
        EXPECT_TRUE(descriptor->description.starts_with("This metric")) << formula_of(descriptor);
    }
}

// Texts that consumers show as they are, line feeds and missing full stops included.
TEST(metric_descriptors, quoted_descriptions_are_exact)
{
    // Compared byte for byte, so the wording must not be tidied on one side only. Some pairs show
    // how small a difference counts: branch_mpki_0 and branch_mpki_1 differ only in the final full
    // stop, while bad_speculation_0 and bad_speculation_2 must be identical.
    const struct {
        const metric_descriptor_t* descriptor;
        std::string_view text;
    } cases[] = {
        {&descriptors::bad_speculation_0,
         "This metric is the percentage of total slots that executed operations and didn't retire due to a pipeline "
         "flush.\nThis indicates cycles that were utilized but inefficiently."},
        {&descriptors::bad_speculation_2,
         "This metric is the percentage of total slots that executed operations and didn't retire due to a pipeline "
         "flush.\nThis indicates cycles that were utilized but inefficiently."},
        {&descriptors::backend_cme_backpressure_bound_0,
         "This metric is the percentage of total cycles stalled in the backend as the SME unit is busy\ndue to other "
         "reasons like the SME unit being power down(TBD)"},
        {&descriptors::cpi_0, "This metric measures the number of cycles per instructions retired"},
        {&descriptors::ipc_0, "This metric measures the number of instructions retired per cycle."},
        {&descriptors::branch_mpki_0,
         "This metric measures the number of branch mispredictions per thousand instructions executed"},
        {&descriptors::branch_mpki_1,
         "This metric measures the number of branch mispredictions per thousand instructions executed."},
        {&descriptors::backend_mem_bound_0,
         "This metric is the percentage of backend stalled cycles that were stalled due a miss in the last level of "
         "cache."},
        {&descriptors::backend_mem_bound_1,
         "This metric is the percentage of total cycles stalled in the backend due to backend core resource "
         "constraints related to memory access latency issues caused by memory access components."},
        {&descriptors::l2d_cache_miss_ratio_0,
         "This metric measures the ratio of level 2 cache data accesses missed to the total number of level 2 cache "
         "data accesses. This gives an indication of the effectiveness of data accesses in the level 2 cache, which "
         "is a unified cache that stores both data and instruction. Note that cache accesses in this cache are either "
         "data memory access or instruction fetch as this is a unified cache."},
        {&descriptors::l2d_cache_miss_ratio_2,
         "This metric measures the ratio of level 2 cache data accesses missed to the total number of level 2 data "
         "cache accesses. This gives an indication of the effectiveness of data accesses in the level 2 cache, which "
         "is a unified cache that stores both data and instruction. Note that cache accesses in this cache are either "
         "data memory access or instruction fetch as this is a unified cache."},
        {&descriptors::retiring_1,
         "This metric is the percentage of total slots that retired operations, which indicates cycles that were "
         "utilized efficiently."},
        {&descriptors::dtlb_walk_average_latency_0,
         "This metric measures the average latency of data TLB walks in CPU cycles"},
        {&descriptors::strex_fail_mpki_0, "This metric measures the number of store-exclusive instructions that failed "
                                          "per thousand instructions speculatively executed"},
        {&descriptors::cme_ipc_0, "This metric measures the number of SME instructions retired per SME cycles."},
    };
    for (const auto& [descriptor, text] : cases) {
        EXPECT_EQ(descriptor->description, text) << formula_of(descriptor);
    }
}

// The descriptor's functions are those of its own formula: the events named
// tell the variants of a name apart.
TEST(metric_descriptors, event_names_come_from_the_formula_of_the_descriptor)
{
    // Many rows come in pairs, where one variant reads an event and another does not: 0x10 is
    // BR_MIS_PRED for backend_bound_1 but empty for backend_bound_0. A descriptor wired to the
    // functions of a sibling variant would fail one of the two. The same event name can also stand
    // behind different codes, as STALL_BACKEND_ILOCK does with 0xe4 and 0x816c, so the rows ask by
    // code.
    const struct {
        const metric_descriptor_t* descriptor;
        std::uint64_t event;
        std::string_view name; // empty: the formula does not read the event
    } cases[] = {
        {&descriptors::cpi_0, 0x11, "CPU_CYCLES"},
        {&descriptors::cpi_0, 0x8, "INST_RETIRED"},
        {&descriptors::cpi_0, 0x3d, ""},
        {&descriptors::backend_bound_0, 0x3d, "STALL_SLOT_BACKEND"},
        {&descriptors::backend_bound_0, 0x10, ""},
        {&descriptors::backend_bound_1, 0x10, "BR_MIS_PRED"},
        {&descriptors::frontend_bound_0, 0x8162, "STALL_FRONTEND_FLUSH"},
        {&descriptors::frontend_bound_2, 0x8162, ""},
        {&descriptors::frontend_bound_2, 0x10, "BR_MIS_PRED"},
        {&descriptors::branch_mpki_0, 0x10, "BR_MIS_PRED"},
        {&descriptors::branch_mpki_1, 0x10, ""},
        {&descriptors::branch_mpki_1, 0x22, "BR_MIS_PRED_RETIRED"},
        {&descriptors::backend_stall_interlock_bound_0, 0xe4, "STALL_BACKEND_ILOCK"},
        {&descriptors::backend_stall_interlock_bound_1, 0x816c, "STALL_BACKEND_ILOCK"},
        {&descriptors::backend_stall_interlock_bound_1, 0xe4, ""},
        {&descriptors::rename_stall_pred_ratio_0, 0x399, "IMP_STALL_BACKEND_RENAME_PDRF"},
        {&descriptors::rename_stall_pred_ratio_1, 0x170, "IMP_STALL_BACKEND_RENAME_PDRF"},
        {&descriptors::rename_stall_pred_ratio_1, 0x399, ""},
        {&descriptors::l2d_cache_miss_ratio_1, 0x51, "L2D_CACHE_WR"},
        {&descriptors::l2d_cache_miss_ratio_2, 0x51, ""},
        {&descriptors::l3_cache_mpki_1, 0xa2, "L3D_CACHE_REFILL_RD"},
        {&descriptors::l3_cache_mpki_0, 0xa2, ""},
    };
    for (const auto& [descriptor, event, name] : cases) {
        EXPECT_EQ(descriptor->event_name(event), name) << formula_of(descriptor) << " event " << event;
    }
}

// The cycle counter is bound through its own key, so the flag must match the
// formulas that read CPU_CYCLES.
TEST(metric_descriptors, cycle_counter_use_matches_the_events_read)
{
    constexpr std::uint64_t cpu_cycles = 0x11;
    for (const auto& formula : all_formulas()) {
        // Compares two booleans, so both a flag without the event and the event without a flag
        // fail. cpi_0 reads 0x11 and therefore has to carry the flag.
        EXPECT_EQ(formula.descriptor->uses_cycle_counter, formula.descriptor->event_name(cpu_cycles) == "CPU_CYCLES")
            << formula_of(formula.descriptor);
    }
}

// Ties the tables to the descriptors in both directions: each row must carry the name of its own
// descriptor, and the rows of all tables together must reach every formula.
TEST(metric_tables, rows_are_sorted_unique_and_named_after_their_formula)
{
    // Holds addresses, so a descriptor used by several metric sets counts once.
    std::set<const metric_descriptor_t*> listed;
    for (std::size_t set = 0; set < metric_sets.size(); ++set) {
        const auto& table = metric_sets[set].table;
        SCOPED_TRACE("metric set " + std::to_string(set + 1));
        // The bounds are the sizes of the extreme tables: 2 rows for metric set 27, which maps
        // only what differs for version 0.3, and 212 for metric sets 2 and 4.
        EXPECT_GE(table.size(), 2u);
        EXPECT_LE(table.size(), 212u);
        for (std::size_t row = 0; row < table.size(); ++row) {
            EXPECT_EQ(table[row].name, metric_name_of(table[row].descriptor)) << formula_of(table[row].descriptor);
            // The first row has no predecessor. The strict comparison rejects equal names as well
            // as wrong order.
            if (row > 0) {
                EXPECT_LT(table[row - 1].name, table[row].name); // byte order, so no name twice
            }
            listed.insert(table[row].descriptor);
        }
    }
    EXPECT_EQ(metric_sets[0].table.size(), 181u);
    // Equal sizes are enough here if the tables draw on the same descriptors as all_formulas(): a
    // formula missing from all tables makes the set smaller than 254.
    EXPECT_EQ(listed.size(), all_formulas().size()) << "every formula is listed in some table";
}

} // namespace
} // namespace vantor::analysis::metrics
