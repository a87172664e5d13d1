#pragma once

// Names that captures, the metric catalogue and the device classification
// must agree on. They are chosen here once; everything else refers to them.

#include <array>
#include <string_view>

namespace vantor::xml {

// Series marks of the numbered Dulra GPU products ("Dulra-" + mark + ...):
// the digit of the oldest products, and the two letters of the later ones.
// "Dulra-T" + digit is a Tolbrin product, "Dulra-T" + letter and "Dulra-G" +
// digit are Keswy-or-later products.
inline constexpr char dulra_oldest_series_mark = '4';
inline constexpr char dulra_t_series_mark = 'T';
inline constexpr char dulra_g_series_mark = 'G';

// The activity counter set of the oldest Dulra products. Older capture daemons
// let several categories of events.xml name it although only one defines it,
// so a repeated or missing claim of this one name is not an error.
inline constexpr std::string_view exempt_activity_counter_set_name = "KOV_Dulra-4xx_Activity_cnt";

// Counter-set names of the CPUs whose derived metrics the catalogue knows, in
// catalogue order (entry i is counter set i + 1). A CPU's counters are named
// with its counter-set name as prefix: events.xml declares the counter set
// "<name>_cnt", whose counters the capture names "<name>_cnt0", "<name>_cnt1",
// ...; the cycle counter is "<name>_ccnt"; derived metrics are
// "<name>_metric_<metric>". No name contains "_metric_".
inline constexpr std::array<std::string_view, 45> cpu_counter_set_names = {
    "KV9_Velmar_C1",  "KV9_Velmar_C2",  "KV9_Tarsel_E1",  "KV9_Velmar_C3",  "KV8_Brenna_A1", "KV8_Brenna_A2",
    "KV8_Brenna_A3",  "KV8_Brenna_A4",  "KV8_Brenna_A5",  "KV8_Castra_B1",  "KV8_Castra_B2", "KV8_Castra_B3",
    "KV8_Castra_B4",  "KV8_Castra_B5",  "KV8_Helvin_D1",  "KV8_Helvin_D2",  "KV8_Helvin_D3", "KV8_Quillon_F1",
    "KV8_Quillon_F2", "KV8_Quillon_F3", "KV8_Sorrel_E1",  "KV8_Nimbrel_N1", "KV8_Mardex_G1", "KV8_Mardex_G2",
    "KV8_Ostrel_H1",  "KV8_Ostrel_H2",  "KV8_Ostrel_H3",  "KV8_Ostrel_H4",  "KV9_Tarsel_E2", "KV9_Tarsel_E3",
    "KV9_Tarsel_E4",  "KV8_Nimbrel_N2", "KV8_Nimbrel_N3", "KV9_Velmar_X1",  "KV9_Velmar_X2", "KV8_Sorrel_E2",
    "KV8_Sorrel_E3",  "KV8_Sorrel_E4",  "KV9_Tarsel_E5",  "KV9_Nimbrel_V1", "KV9_Ostrel_V2", "KV9_Ostrel_V3",
    "KV9_Tarsel_E6",  "KV9_Velmar_X3",  "KV9_Velmar_X4",
};

} // namespace vantor::xml
