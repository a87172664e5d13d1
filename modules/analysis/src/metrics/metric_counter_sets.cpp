// The CPU counter sets that have derived metrics, in the order in which the
// catalogue takes them, each with its CPU's properties and its metric sets.

#include "analysis/metrics/metric_sets.hpp"

namespace vantor::analysis::metrics {

namespace {

constexpr cpu_variant_key_t common = cpu_variant_key_t::common();

constexpr const metric_set_data_t* metric_set(std::size_t number) { return &metric_sets[number - 1]; }

constexpr counter_set_variant_t counter_set_01_variants[] = {{common, metric_set(1)}};
constexpr counter_set_variant_t counter_set_02_variants[] = {{common, metric_set(2)}};
constexpr counter_set_variant_t counter_set_03_variants[] = {{common, metric_set(3)}};
constexpr counter_set_variant_t counter_set_04_variants[] = {{common, metric_set(4)}};
constexpr counter_set_variant_t counter_set_05_variants[] = {{common, metric_set(5)}};
constexpr counter_set_variant_t counter_set_06_variants[] = {{common, metric_set(5)}};
constexpr counter_set_variant_t counter_set_07_variants[] = {{common, metric_set(6)}};
constexpr counter_set_variant_t counter_set_08_variants[] = {{common, metric_set(5)}};
constexpr counter_set_variant_t counter_set_09_variants[] = {{common, metric_set(7)}};
constexpr counter_set_variant_t counter_set_10_variants[] = {{common, metric_set(8)}};
constexpr counter_set_variant_t counter_set_11_variants[] = {{common, metric_set(9)}};
constexpr counter_set_variant_t counter_set_12_variants[] = {{common, metric_set(9)}};
constexpr counter_set_variant_t counter_set_13_variants[] = {{common, metric_set(8)}};
constexpr counter_set_variant_t counter_set_14_variants[] = {{common, metric_set(10)}};
constexpr counter_set_variant_t counter_set_15_variants[] = {{common, metric_set(11)}};
constexpr counter_set_variant_t counter_set_16_variants[] = {{common, metric_set(12)}};
constexpr counter_set_variant_t counter_set_17_variants[] = {{common, metric_set(12)}};
constexpr counter_set_variant_t counter_set_18_variants[] = {{common, metric_set(13)}};
constexpr counter_set_variant_t counter_set_19_variants[] = {{common, metric_set(13)}};
constexpr counter_set_variant_t counter_set_20_variants[] = {{common, metric_set(13)}};
constexpr counter_set_variant_t counter_set_21_variants[] = {{common, metric_set(14)}};
constexpr counter_set_variant_t counter_set_22_variants[] = {{common, metric_set(15)}};
constexpr counter_set_variant_t counter_set_23_variants[] = {{common, metric_set(16)}};
constexpr counter_set_variant_t counter_set_24_variants[] = {{common, metric_set(16)}};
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
constexpr counter_set_variant_t counter_set_41_variants[] = {{common, metric_set(25)}, {cpu_variant_key_t{0, 0}, metric_set(26)}, {cpu_variant_key_t{0, 3}, metric_set(27)}};
constexpr counter_set_variant_t counter_set_42_variants[] = {{common, metric_set(28)}};
constexpr counter_set_variant_t counter_set_43_variants[] = {{common, metric_set(29)}};
constexpr counter_set_variant_t counter_set_44_variants[] = {{common, metric_set(30)}};
constexpr counter_set_variant_t counter_set_45_variants[] = {{common, metric_set(30)}};

} // namespace

// The counter-set names are the prefixes of each CPU's counter names as a
// capture's counter definitions spell them. They must stay equal, entry for
// entry, to the shared list of CPU counter-set names that the counter
// definitions use.
constinit const std::array<counter_set_data_t, counter_set_count> counter_sets{{
    {"KV9_Velmar_C1", {3, 0, 0}, counter_set_01_variants},
    {"KV9_Velmar_C2", {10, 0, 0}, counter_set_02_variants},
    {"KV9_Tarsel_E1", {5, 0, 0}, counter_set_03_variants},
    {"KV9_Velmar_C3", {10, 0, 0}, counter_set_04_variants},
    {"KV8_Brenna_A1", {0, 0, 0}, counter_set_05_variants},
    {"KV8_Brenna_A2", {0, 0, 0}, counter_set_06_variants},
    {"KV8_Brenna_A3", {0, 0, 0}, counter_set_07_variants},
    {"KV8_Brenna_A4", {0, 0, 0}, counter_set_08_variants},
    {"KV8_Brenna_A5", {0, 0, 0}, counter_set_09_variants},
    {"KV8_Castra_B1", {0, 0, 0}, counter_set_10_variants},
    {"KV8_Castra_B2", {0, 0, 0}, counter_set_11_variants},
    {"KV8_Castra_B3", {0, 0, 0}, counter_set_12_variants},
    {"KV8_Castra_B4", {0, 0, 0}, counter_set_13_variants},
    {"KV8_Castra_B5", {0, 0, 0}, counter_set_14_variants},
    {"KV8_Helvin_D1", {0, 0, 0}, counter_set_15_variants},
    {"KV8_Helvin_D2", {0, 0, 0}, counter_set_16_variants},
    {"KV8_Helvin_D3", {0, 0, 0}, counter_set_17_variants},
    {"KV8_Quillon_F1", {6, 0, 0}, counter_set_18_variants},
    {"KV8_Quillon_F2", {6, 0, 0}, counter_set_19_variants},
    {"KV8_Quillon_F3", {6, 0, 0}, counter_set_20_variants},
    {"KV8_Sorrel_E1", {1, 0, 0}, counter_set_21_variants},
    {"KV8_Nimbrel_N1", {8, 0, 0}, counter_set_22_variants},
    {"KV8_Mardex_G1", {3, 0, 0}, counter_set_23_variants},
    {"KV8_Mardex_G2", {3, 0, 0}, counter_set_24_variants},
    {"KV8_Ostrel_H1", {5, 0, 0}, counter_set_25_variants},
    {"KV8_Ostrel_H2", {8, 0, 0}, counter_set_26_variants},
    {"KV8_Ostrel_H3", {8, 0, 0}, counter_set_27_variants},
    {"KV8_Ostrel_H4", {5, 0, 0}, counter_set_28_variants},
    {"KV9_Tarsel_E2", {5, 0, 0}, counter_set_29_variants},
    {"KV9_Tarsel_E3", {5, 0, 0}, counter_set_30_variants},
    {"KV9_Tarsel_E4", {5, 0, 0}, counter_set_31_variants},
    {"KV8_Nimbrel_N2", {8, 0, 0}, counter_set_32_variants},
    {"KV8_Nimbrel_N3", {8, 0, 0}, counter_set_33_variants},
    {"KV9_Velmar_X1", {10, 0, 0}, counter_set_34_variants},
    {"KV9_Velmar_X2", {10, 0, 0}, counter_set_35_variants},
    {"KV8_Sorrel_E2", {0, 0, 0}, counter_set_36_variants},
    {"KV8_Sorrel_E3", {0, 0, 0}, counter_set_37_variants},
    {"KV8_Sorrel_E4", {0, 0, 0}, counter_set_38_variants},
    {"KV9_Tarsel_E5", {5, 0, 0}, counter_set_39_variants},
    {"KV9_Nimbrel_V1", {8, 4, 0}, counter_set_40_variants},
    {"KV9_Ostrel_V2", {5, 1, 3}, counter_set_41_variants},
    {"KV9_Ostrel_V3", {8, 1, 3}, counter_set_42_variants},
    {"KV9_Tarsel_E6", {5, 0, 0}, counter_set_43_variants},
    {"KV9_Velmar_X3", {10, 0, 0}, counter_set_44_variants},
    {"KV9_Velmar_X4", {10, 0, 0}, counter_set_45_variants},
}};

} // namespace vantor::analysis::metrics
