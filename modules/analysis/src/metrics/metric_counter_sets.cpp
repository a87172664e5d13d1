// The CPU counter sets that have derived metrics, in the order in which the
// catalogue takes them, each with its CPU's properties and its metric sets.

#include "analysis/metrics/metric_sets.hpp"

#include "core/xml/counter_sets.hpp"

namespace vantor::analysis::metrics {

namespace {

using xml::cpu_counter_set_names;
// A name added to the shared list without a matching row, or the reverse, stops the build here.
// The assertion checks the length alone, so the order of the rows still has to be kept by hand.
static_assert(cpu_counter_set_names.size() == counter_set_count);

// Key under which each counter set below has an entry; counter set 41 alone adds other keys beside
// it.
constexpr cpu_variant_key_t common = cpu_variant_key_t::common();

constexpr const metric_set_data_t* metric_set(std::size_t number)
{
    // Set numbers start at 1 and the array at 0, so metric_set(1) is metric_sets[0]. A 0 would
    // wrap to the largest std::size_t and name no set.
    return &metric_sets[number - 1];
}

// The number in the array name is one above the index of its name in the shared list:
// counter_set_01_variants goes with cpu_counter_set_names[0]. The metric set number runs
// separately.
constexpr counter_set_variant_t counter_set_01_variants[] = {{common, metric_set(1)}};
constexpr counter_set_variant_t counter_set_02_variants[] = {{common, metric_set(2)}};
constexpr counter_set_variant_t counter_set_03_variants[] = {{common, metric_set(3)}};
constexpr counter_set_variant_t counter_set_04_variants[] = {{common, metric_set(4)}};
// Metric set 5 also serves counter sets 06 and 08. The data is shared, but build_metric_set runs
// for each of them, so each has its own built set in the catalogue.
constexpr counter_set_variant_t counter_set_05_variants[] = {{common, metric_set(5)}};
constexpr counter_set_variant_t counter_set_06_variants[] = {{common, metric_set(5)}};
// Takes metric set 6 between two users of set 5, so the set number cannot be derived from the
// counter set number.
constexpr counter_set_variant_t counter_set_07_variants[] = {{common, metric_set(6)}};
constexpr counter_set_variant_t counter_set_08_variants[] = {{common, metric_set(5)}};
constexpr counter_set_variant_t counter_set_09_variants[] = {{common, metric_set(7)}};
// Shares metric set 8 with counter set 13, which is not its neighbour; a change to that set
// reaches both.
constexpr counter_set_variant_t counter_set_10_variants[] = {{common, metric_set(8)}};
// Counter sets 11 and 12 differ here in name only: same metric set 9 and the same properties.
constexpr counter_set_variant_t counter_set_11_variants[] = {{common, metric_set(9)}};
constexpr counter_set_variant_t counter_set_12_variants[] = {{common, metric_set(9)}};
constexpr counter_set_variant_t counter_set_13_variants[] = {{common, metric_set(8)}};
constexpr counter_set_variant_t counter_set_14_variants[] = {{common, metric_set(10)}};
constexpr counter_set_variant_t counter_set_15_variants[] = {{common, metric_set(11)}};
constexpr counter_set_variant_t counter_set_16_variants[] = {{common, metric_set(12)}};
constexpr counter_set_variant_t counter_set_17_variants[] = {{common, metric_set(12)}};
// Metric set 13 is used by counter sets 18 to 20 and again by 32 and 33. Their first property is 6
// for the former and 8 for the latter, so a formula that reads it can give different results from
// the same counts.
constexpr counter_set_variant_t counter_set_18_variants[] = {{common, metric_set(13)}};
constexpr counter_set_variant_t counter_set_19_variants[] = {{common, metric_set(13)}};
constexpr counter_set_variant_t counter_set_20_variants[] = {{common, metric_set(13)}};
constexpr counter_set_variant_t counter_set_21_variants[] = {{common, metric_set(14)}};
constexpr counter_set_variant_t counter_set_22_variants[] = {{common, metric_set(15)}};
// Counter sets 23 and 24 share both metric set 16 and their properties; a difference in formulas
// between them would need another metric set.
constexpr counter_set_variant_t counter_set_23_variants[] = {{common, metric_set(16)}};
constexpr counter_set_variant_t counter_set_24_variants[] = {{common, metric_set(16)}};
// Four counter sets, 25 to 28, share metric set 17, with a first property of 5 for 25 and 28 and
// of 8 for 26 and 27.
constexpr counter_set_variant_t counter_set_25_variants[] = {{common, metric_set(17)}};
constexpr counter_set_variant_t counter_set_26_variants[] = {{common, metric_set(17)}};
constexpr counter_set_variant_t counter_set_27_variants[] = {{common, metric_set(17)}};
constexpr counter_set_variant_t counter_set_28_variants[] = {{common, metric_set(17)}};
constexpr counter_set_variant_t counter_set_29_variants[] = {{common, metric_set(18)}};
constexpr counter_set_variant_t counter_set_30_variants[] = {{common, metric_set(18)}};
constexpr counter_set_variant_t counter_set_31_variants[] = {{common, metric_set(19)}};
constexpr counter_set_variant_t counter_set_32_variants[] = {{common, metric_set(13)}};
constexpr counter_set_variant_t counter_set_33_variants[] = {{common, metric_set(13)}};
constexpr counter_set_variant_t counter_set_34_variants[] = {{common, metric_set(20)}};
constexpr counter_set_variant_t counter_set_35_variants[] = {{common, metric_set(20)}};
constexpr counter_set_variant_t counter_set_36_variants[] = {{common, metric_set(21)}};
constexpr counter_set_variant_t counter_set_37_variants[] = {{common, metric_set(22)}};
constexpr counter_set_variant_t counter_set_38_variants[] = {{common, metric_set(22)}};
constexpr counter_set_variant_t counter_set_39_variants[] = {{common, metric_set(23)}};
constexpr counter_set_variant_t counter_set_40_variants[] = {{common, metric_set(24)}};
// The one counter set with more than one variant: metric set 25 under the common key, 26 under {0,
// 0} and 27 under {0, 3}. The keys have to differ, since the catalogue keeps the first entry of a
// repeated key and drops the rest.
constexpr counter_set_variant_t counter_set_41_variants[] = {
    {common, metric_set(25)}, {cpu_variant_key_t{0, 0}, metric_set(26)}, {cpu_variant_key_t{0, 3}, metric_set(27)}};
// Has the common entry alone, although its last two properties, 1 and 3, equal those of counter
// set 41.
constexpr counter_set_variant_t counter_set_42_variants[] = {{common, metric_set(28)}};
constexpr counter_set_variant_t counter_set_43_variants[] = {{common, metric_set(29)}};
// Metric set 30 serves the last two counter sets, 44 and 45, whose properties are also equal.
constexpr counter_set_variant_t counter_set_44_variants[] = {{common, metric_set(30)}};
constexpr counter_set_variant_t counter_set_45_variants[] = {{common, metric_set(30)}};

} // namespace

// Each counter set is named by its entry in the shared list of CPU counter-set
// names, so that the catalogue and the counter definitions of a capture agree.
constinit const std::array<counter_set_data_t, counter_set_count> counter_sets{{
    {cpu_counter_set_names[0], {3, 0, 0}, counter_set_01_variants},
    {cpu_counter_set_names[1], {10, 0, 0}, counter_set_02_variants},
    {cpu_counter_set_names[2], {5, 0, 0}, counter_set_03_variants},
    {cpu_counter_set_names[3], {10, 0, 0}, counter_set_04_variants},
    {cpu_counter_set_names[4], {0, 0, 0}, counter_set_05_variants},
    {cpu_counter_set_names[5], {0, 0, 0}, counter_set_06_variants},
    {cpu_counter_set_names[6], {0, 0, 0}, counter_set_07_variants},
    {cpu_counter_set_names[7], {0, 0, 0}, counter_set_08_variants},
    {cpu_counter_set_names[8], {0, 0, 0}, counter_set_09_variants},
    {cpu_counter_set_names[9], {0, 0, 0}, counter_set_10_variants},
    {cpu_counter_set_names[10], {0, 0, 0}, counter_set_11_variants},
    {cpu_counter_set_names[11], {0, 0, 0}, counter_set_12_variants},
    {cpu_counter_set_names[12], {0, 0, 0}, counter_set_13_variants},
    {cpu_counter_set_names[13], {0, 0, 0}, counter_set_14_variants},
    {cpu_counter_set_names[14], {0, 0, 0}, counter_set_15_variants},
    {cpu_counter_set_names[15], {0, 0, 0}, counter_set_16_variants},
    {cpu_counter_set_names[16], {0, 0, 0}, counter_set_17_variants},
    {cpu_counter_set_names[17], {6, 0, 0}, counter_set_18_variants},
    {cpu_counter_set_names[18], {6, 0, 0}, counter_set_19_variants},
    {cpu_counter_set_names[19], {6, 0, 0}, counter_set_20_variants},
    {cpu_counter_set_names[20], {1, 0, 0}, counter_set_21_variants},
    {cpu_counter_set_names[21], {8, 0, 0}, counter_set_22_variants},
    {cpu_counter_set_names[22], {3, 0, 0}, counter_set_23_variants},
    {cpu_counter_set_names[23], {3, 0, 0}, counter_set_24_variants},
    {cpu_counter_set_names[24], {5, 0, 0}, counter_set_25_variants},
    {cpu_counter_set_names[25], {8, 0, 0}, counter_set_26_variants},
    {cpu_counter_set_names[26], {8, 0, 0}, counter_set_27_variants},
    {cpu_counter_set_names[27], {5, 0, 0}, counter_set_28_variants},
    {cpu_counter_set_names[28], {5, 0, 0}, counter_set_29_variants},
    {cpu_counter_set_names[29], {5, 0, 0}, counter_set_30_variants},
    {cpu_counter_set_names[30], {5, 0, 0}, counter_set_31_variants},
    {cpu_counter_set_names[31], {8, 0, 0}, counter_set_32_variants},
    {cpu_counter_set_names[32], {8, 0, 0}, counter_set_33_variants},
    {cpu_counter_set_names[33], {10, 0, 0}, counter_set_34_variants},
    {cpu_counter_set_names[34], {10, 0, 0}, counter_set_35_variants},
    {cpu_counter_set_names[35], {0, 0, 0}, counter_set_36_variants},
    {cpu_counter_set_names[36], {0, 0, 0}, counter_set_37_variants},
    {cpu_counter_set_names[37], {0, 0, 0}, counter_set_38_variants},
    {cpu_counter_set_names[38], {5, 0, 0}, counter_set_39_variants},
    {cpu_counter_set_names[39], {8, 4, 0}, counter_set_40_variants},
    {cpu_counter_set_names[40], {5, 1, 3}, counter_set_41_variants},
    {cpu_counter_set_names[41], {8, 1, 3}, counter_set_42_variants},
    {cpu_counter_set_names[42], {5, 0, 0}, counter_set_43_variants},
    {cpu_counter_set_names[43], {10, 0, 0}, counter_set_44_variants},
    {cpu_counter_set_names[44], {10, 0, 0}, counter_set_45_variants},
}};

} // namespace vantor::analysis::metrics
