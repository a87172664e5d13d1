// The processor models the system knows, the PMU counter sets they use and
// the generic families. Row order matters: every lookup takes the first row
// that fits.

#include "analysis/report/cpu_names.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vantor::analysis::profile {

namespace {

// Names as they stand in the family_name column of the sixteen generic rows at the end of the
// model table. Being listed here stops resolve_cpu_name() from answering a bare family name with a
// display name: "KV8.2" is listed, so it stays a family name that callers may accept or refuse,
// and without its entry it would become "KV8.2 Generic Core". A new generic family therefore needs
// an entry here as well as a row, and the array size has to grow with it.
constexpr std::array<std::string_view, 16> generic_family_names = {
    "KV7",   "KV7-32", "KV8", "KV8.1", "KV8.2", "KV8.3", "KV8.4", "KV8.5",
    "KV8.6", "KV8.7",  "KV9", "KV9.1", "KV9.2", "KV9.3", "KV9.4", "KV9.5",
};

// Every counter set has its cycle counter; the events that reports need
// beyond it are added with the readers that use them.
constexpr event_description_t cycle_counter(std::string_view counter_name)
{
    // Runs at compile time to fill the events array, so that only the counter name has to be
    // written out for each entry; title, units, description and code are the same for all of them.
    // Fields not assigned here keep the defaults of event_description_t. The name passed in is the
    // counter set's name plus "_ccnt", a suffix that counter_set_name_of() removes again:
    // "KV9_Velmar_C1_ccnt" leads back to "KV9_Velmar_C1".
    event_description_t event;
    event.counter_name = counter_name;
    event.title = "Clock";
    event.name = "Cycles";
    event.units = "cycles";
    event.description = "Processor cycles counted while the core was clocked.";
    event.event_code = 0x11;
    event.has_code = true;
    return event;
}

// clang-format off
constexpr std::array<event_description_t, 60> events = {{
    cycle_counter("KV9_Velmar_C1_ccnt"),
    cycle_counter("KV9_Velmar_C2_ccnt"),
    cycle_counter("KV9_Tarsel_E1_ccnt"),
    cycle_counter("KV9_Velmar_C3_ccnt"),
    cycle_counter("KV8_Brenna_A1_ccnt"),
    cycle_counter("KV8_Brenna_A2_ccnt"),
    cycle_counter("KV8_Brenna_A3_ccnt"),
    cycle_counter("KV8_Brenna_A4_ccnt"),
    cycle_counter("KV8_Brenna_A5_ccnt"),
    cycle_counter("KV8_Castra_B1_ccnt"),
    cycle_counter("KV8_Castra_B2_ccnt"),
    cycle_counter("KV8_Castra_B3_ccnt"),
    cycle_counter("KV8_Castra_B4_ccnt"),
    cycle_counter("KV8_Castra_B5_ccnt"),
    cycle_counter("KV8_Helvin_D1_ccnt"),
    cycle_counter("KV8_Helvin_D2_ccnt"),
    cycle_counter("KV8_Helvin_D3_ccnt"),
    cycle_counter("KV8_Quillon_F1_ccnt"),
    cycle_counter("KV8_Quillon_F2_ccnt"),
    cycle_counter("KV8_Quillon_F3_ccnt"),
    cycle_counter("KV8_Sorrel_E1_ccnt"),
    cycle_counter("KV8_Nimbrel_N1_ccnt"),
    cycle_counter("KV8_Mardex_G1_ccnt"),
    cycle_counter("KV8_Mardex_G2_ccnt"),
    cycle_counter("KV8_Ostrel_H1_ccnt"),
    cycle_counter("KV8_Ostrel_H2_ccnt"),
    cycle_counter("KV8_Ostrel_H3_ccnt"),
    cycle_counter("KV8_Ostrel_H4_ccnt"),
    cycle_counter("KV9_Tarsel_E2_ccnt"),
    cycle_counter("KV9_Tarsel_E3_ccnt"),
    cycle_counter("KV9_Tarsel_E4_ccnt"),
    cycle_counter("KV8_Nimbrel_N2_ccnt"),
    cycle_counter("KV8_Nimbrel_N3_ccnt"),
    cycle_counter("KV9_Velmar_X1_ccnt"),
    cycle_counter("KV9_Velmar_X2_ccnt"),
    cycle_counter("KV8_Sorrel_E2_ccnt"),
    cycle_counter("KV8_Sorrel_E3_ccnt"),
    cycle_counter("KV8_Sorrel_E4_ccnt"),
    cycle_counter("KV9_Tarsel_E5_ccnt"),
    cycle_counter("KV9_Nimbrel_V1_ccnt"),
    cycle_counter("KV9_Ostrel_V2_ccnt"),
    cycle_counter("KV9_Ostrel_V3_ccnt"),
    cycle_counter("KV9_Tarsel_E6_ccnt"),
    cycle_counter("KV9_Velmar_X3_ccnt"),
    cycle_counter("KV9_Velmar_X4_ccnt"),
    cycle_counter("KV7_Brenna_A0_ccnt"),
    cycle_counter("KV7_Castra_B0_ccnt"),
    cycle_counter("KV7_Helvin_D0_ccnt"),
    cycle_counter("KV8_Brenna_A6_ccnt"),
    cycle_counter("KV8_Castra_B6_ccnt"),
    cycle_counter("KV8_Mardex_G3_ccnt"),
    cycle_counter("KV8_Helvin_D4_ccnt"),
    cycle_counter("KV9_Velmar_C4_ccnt"),
    cycle_counter("KV9_Tarsel_E7_ccnt"),
    cycle_counter("KV9_Quillon_F4_ccnt"),
    cycle_counter("Kesh_Q5_ccnt"),
    cycle_counter("Kesh_Q7_ccnt"),
    cycle_counter("KV7_Generic_ccnt"),
    cycle_counter("KV8_Generic_ccnt"),
    cycle_counter("KV9_Generic_ccnt"),
}};

// Each set views a run of the events array by position, at present one event each, with the entry
// at index i viewing event i. "KV8_Castra_B1" has offset 9, and events[9] is "KV8_Castra_B1_ccnt".
// An event inserted in the middle shifts all later ones, so the offsets after it must be raised
// too; the compiler does not compare the set's name with the events it views. A set with more
// events needs them next to each other, and its count raised.
constexpr std::array<counter_set_t, 60> counter_sets = {{
    {"KV9_Velmar_C1", std::span(events).subspan(0, 1)},
    {"KV9_Velmar_C2", std::span(events).subspan(1, 1)},
    {"KV9_Tarsel_E1", std::span(events).subspan(2, 1)},
    {"KV9_Velmar_C3", std::span(events).subspan(3, 1)},
    {"KV8_Brenna_A1", std::span(events).subspan(4, 1)},
    {"KV8_Brenna_A2", std::span(events).subspan(5, 1)},
    {"KV8_Brenna_A3", std::span(events).subspan(6, 1)},
    {"KV8_Brenna_A4", std::span(events).subspan(7, 1)},
    {"KV8_Brenna_A5", std::span(events).subspan(8, 1)},
    {"KV8_Castra_B1", std::span(events).subspan(9, 1)},
    {"KV8_Castra_B2", std::span(events).subspan(10, 1)},
    {"KV8_Castra_B3", std::span(events).subspan(11, 1)},
    {"KV8_Castra_B4", std::span(events).subspan(12, 1)},
    {"KV8_Castra_B5", std::span(events).subspan(13, 1)},
    {"KV8_Helvin_D1", std::span(events).subspan(14, 1)},
    {"KV8_Helvin_D2", std::span(events).subspan(15, 1)},
    {"KV8_Helvin_D3", std::span(events).subspan(16, 1)},
    {"KV8_Quillon_F1", std::span(events).subspan(17, 1)},
    {"KV8_Quillon_F2", std::span(events).subspan(18, 1)},
    {"KV8_Quillon_F3", std::span(events).subspan(19, 1)},
    {"KV8_Sorrel_E1", std::span(events).subspan(20, 1)},
    {"KV8_Nimbrel_N1", std::span(events).subspan(21, 1)},
    {"KV8_Mardex_G1", std::span(events).subspan(22, 1)},
    {"KV8_Mardex_G2", std::span(events).subspan(23, 1)},
    {"KV8_Ostrel_H1", std::span(events).subspan(24, 1)},
    {"KV8_Ostrel_H2", std::span(events).subspan(25, 1)},
    {"KV8_Ostrel_H3", std::span(events).subspan(26, 1)},
    {"KV8_Ostrel_H4", std::span(events).subspan(27, 1)},
    {"KV9_Tarsel_E2", std::span(events).subspan(28, 1)},
    {"KV9_Tarsel_E3", std::span(events).subspan(29, 1)},
    {"KV9_Tarsel_E4", std::span(events).subspan(30, 1)},
    {"KV8_Nimbrel_N2", std::span(events).subspan(31, 1)},
    {"KV8_Nimbrel_N3", std::span(events).subspan(32, 1)},
    {"KV9_Velmar_X1", std::span(events).subspan(33, 1)},
    {"KV9_Velmar_X2", std::span(events).subspan(34, 1)},
    {"KV8_Sorrel_E2", std::span(events).subspan(35, 1)},
    {"KV8_Sorrel_E3", std::span(events).subspan(36, 1)},
    {"KV8_Sorrel_E4", std::span(events).subspan(37, 1)},
    {"KV9_Tarsel_E5", std::span(events).subspan(38, 1)},
    {"KV9_Nimbrel_V1", std::span(events).subspan(39, 1)},
    {"KV9_Ostrel_V2", std::span(events).subspan(40, 1)},
    {"KV9_Ostrel_V3", std::span(events).subspan(41, 1)},
    {"KV9_Tarsel_E6", std::span(events).subspan(42, 1)},
    {"KV9_Velmar_X3", std::span(events).subspan(43, 1)},
    {"KV9_Velmar_X4", std::span(events).subspan(44, 1)},
    {"KV7_Brenna_A0", std::span(events).subspan(45, 1)},
    {"KV7_Castra_B0", std::span(events).subspan(46, 1)},
    {"KV7_Helvin_D0", std::span(events).subspan(47, 1)},
    {"KV8_Brenna_A6", std::span(events).subspan(48, 1)},
    {"KV8_Castra_B6", std::span(events).subspan(49, 1)},
    {"KV8_Mardex_G3", std::span(events).subspan(50, 1)},
    {"KV8_Helvin_D4", std::span(events).subspan(51, 1)},
    {"KV9_Velmar_C4", std::span(events).subspan(52, 1)},
    {"KV9_Tarsel_E7", std::span(events).subspan(53, 1)},
    {"KV9_Quillon_F4", std::span(events).subspan(54, 1)},
    {"Kesh_Q5", std::span(events).subspan(55, 1)},
    {"Kesh_Q7", std::span(events).subspan(56, 1)},
    {"KV7_Generic", std::span(events).subspan(57, 1)},
    {"KV8_Generic", std::span(events).subspan(58, 1)},
    {"KV9_Generic", std::span(events).subspan(59, 1)},
}};

// One flat pool from which the model rows take their IDs as offset and count. The runs follow each
// other in row order without gaps or overlaps: "KV8_Castra_B2" takes two from offset 12, which are
// 0x4BC0D and 0x4BC0E, and the next row starts at 14. An ID added in the middle moves the offset
// of every row behind it, while one added at the end leaves the others alone. No ID occurs twice,
// so find_processor_model_by_cpuid() can find only one row for it in the built-in table.
constexpr std::array<std::uint32_t, 96> cpu_ids = {
    0x4BC01, 0x4BC02, 0x4BC03, 0x4BC04, 0x4BC05, 0x4BC06, 0x4BC07, 0x4BC08, 0x4BC09, 0x4BC0A, 0x4BC0B,
    0x4BC0C, 0x4BC0D, 0x4BC0E, 0x4BC0F, 0x4BC10, 0x4BC11, 0x4BC12, 0x4BC13, 0x4BC14, 0x4BC15, 0x4BC16,
    0x4BC17, 0x4BC18, 0x4BC19, 0x4BC1A, 0x4BC1B, 0x4BC1C, 0x4BC1D, 0x4BC1E, 0x4BC1F, 0x4BC20, 0x4BC21,
    0x4BC22, 0x4BC23, 0x4BC24, 0x4BC25, 0x4BC26, 0x4BC27, 0x4BC28, 0x4BC29, 0x4BC2A, 0x4BC2B, 0x4BC2C,
    0x4BC2D, 0x4BC2E, 0x4BC2F, 0x4BC30, 0x4BC31, 0x4BC32, 0x4BC33, 0x4BC34, 0x4BC35, 0x4BC36, 0x4BC37,
    0x4BC38, 0x4BC39, 0x4BC3A, 0x4BC3B, 0x4BC3C, 0x4BC3D, 0x4BC3E, 0x4BC3F, 0x4BC40, 0x51801, 0x51802,
    0x51803, 0x51804, 0x51805, 0x51806, 0x51807, 0x51808, 0x51809, 0x5180A, 0x5180B, 0x5180C, 0x5180D,
    0x5180E, 0x5180F, 0x51810, 0x47001, 0x47002, 0x47003, 0x47004, 0x47005, 0x47006, 0x47007, 0x47008,
    0x47009, 0x4700A, 0x4700B, 0x4700C, 0x4700D, 0x4700E, 0x4700F, 0x47010,
};

// Finds a counter set by name while the model rows are being built, so that rows do not depend on
// the order of counter_sets. The pointer leads to an element of that static array and stays valid
// for the whole run of the program. Names are compared exactly, including case.
constexpr const counter_set_t* set(std::string_view name)
{
    // The loop variable must be a reference, because its address is returned; the address of a
    // copy would dangle. Inside the loop it hides the function of the same name.
    for (const auto& set : counter_sets) {
        if (set.name == name) {
            return &set;
        }
    }
    // A throw cannot be part of a constant expression, so a misspelled or absent name in the
    // constexpr rows below stops the build instead of leaving a null pointer in the table.
    throw "unknown counter set";
}

// Each row starts with the counter set name, the family and the display name, the three columns
// that name lookups compare. The first row of a product family answers for its bare name, so
// "Tarsel" means "Tarsel-E1" and "Q-Series" means "Q5"; a new row placed ahead of these changes
// that answer. The last column need not repeat the first: "Kesh_Q8_Silver" has no set of its own
// and uses that of "KV8_Brenna_A2". Sets can be shared, as "KV8_Generic" is by the eight KV8
// generic rows.
constexpr std::array<processor_model_t, 89> rows = {{
    {"KV9_Velmar_C1", "Velmar", "Velmar-C1", std::nullopt, 9, 0, std::span(cpu_ids).subspan(0, 2), set("KV9_Velmar_C1")},
    {"KV9_Velmar_C2", "Velmar", "Velmar-C2", std::nullopt, 9, 0, std::span(cpu_ids).subspan(2, 1), set("KV9_Velmar_C2")},
    {"KV9_Tarsel_E1", "Tarsel", "Tarsel-E1", std::nullopt, 9, 2, std::span(cpu_ids).subspan(3, 1), set("KV9_Tarsel_E1")},
    {"KV9_Velmar_C3", "Velmar", "Velmar-C3", std::nullopt, 9, 0, std::span(cpu_ids).subspan(4, 1), set("KV9_Velmar_C3")},
    {"KV8_Brenna_A1", "Brenna", "Brenna-A1", std::nullopt, 8, 0, std::span(cpu_ids).subspan(5, 2), set("KV8_Brenna_A1")},
    {"KV8_Brenna_A2", "Brenna", "Brenna-A2", std::nullopt, 8, 0, std::span(cpu_ids).subspan(7, 1), set("KV8_Brenna_A2")},
    {"KV8_Brenna_A3", "Brenna", "Brenna-A3", std::nullopt, 8, 0, std::span(cpu_ids).subspan(8, 1), set("KV8_Brenna_A3")},
    {"KV8_Brenna_A4", "Brenna", "Brenna-A4", std::nullopt, 8, 0, std::span(cpu_ids).subspan(9, 1), set("KV8_Brenna_A4")},
    {"KV8_Brenna_A5", "Brenna", "Brenna-A5", std::nullopt, 8, 0, std::span(cpu_ids).subspan(10, 1), set("KV8_Brenna_A5")},
    {"KV8_Castra_B1", "Castra", "Castra-B1", std::nullopt, 8, 2, std::span(cpu_ids).subspan(11, 1), set("KV8_Castra_B1")},
    {"KV8_Castra_B2", "Castra", "Castra-B2", std::nullopt, 8, 2, std::span(cpu_ids).subspan(12, 2), set("KV8_Castra_B2")},
    {"KV8_Castra_B3", "Castra", "Castra-B3", std::nullopt, 8, 2, std::span(cpu_ids).subspan(14, 1), set("KV8_Castra_B3")},
    {"KV8_Castra_B4", "Castra", "Castra-B4", std::nullopt, 8, 2, std::span(cpu_ids).subspan(15, 1), set("KV8_Castra_B4")},
    {"KV8_Castra_B5", "Castra", "Castra-B5", std::nullopt, 8, 2, std::span(cpu_ids).subspan(16, 1), set("KV8_Castra_B5")},
    {"KV8_Helvin_D1", "Helvin", "Helvin-D1", std::nullopt, 8, 2, std::span(cpu_ids).subspan(17, 2), set("KV8_Helvin_D1")},
    {"KV8_Helvin_D2", "Helvin", "Helvin-D2", std::nullopt, 8, 2, std::span(cpu_ids).subspan(19, 1), set("KV8_Helvin_D2")},
    {"KV8_Helvin_D3", "Helvin", "Helvin-D3", std::nullopt, 8, 2, std::span(cpu_ids).subspan(20, 1), set("KV8_Helvin_D3")},
    {"KV8_Quillon_F1", "Quillon", "Quillon-F1", std::nullopt, 8, 4, std::span(cpu_ids).subspan(21, 1), set("KV8_Quillon_F1")},
    {"KV8_Quillon_F2", "Quillon", "Quillon-F2", std::nullopt, 8, 4, std::span(cpu_ids).subspan(22, 1), set("KV8_Quillon_F2")},
    {"KV8_Quillon_F3", "Quillon", "Quillon-F3", std::nullopt, 8, 4, std::span(cpu_ids).subspan(23, 1), set("KV8_Quillon_F3")},
    {"KV8_Sorrel_E1", "Sorrel", "Sorrel-E1", std::nullopt, 8, 5, std::span(cpu_ids).subspan(24, 1), set("KV8_Sorrel_E1")},
    {"KV8_Nimbrel_N1", "Nimbrel", "Nimbrel-N1", std::nullopt, 8, 6, std::span(cpu_ids).subspan(25, 1), set("KV8_Nimbrel_N1")},
    {"KV8_Mardex_G1", "Mardex", "Mardex-G1", std::nullopt, 8, 2, std::span(cpu_ids).subspan(26, 1), set("KV8_Mardex_G1")},
    {"KV8_Mardex_G2", "Mardex", "Mardex-G2", std::nullopt, 8, 2, std::span(cpu_ids).subspan(27, 1), set("KV8_Mardex_G2")},
    {"KV8_Ostrel_H1", "Ostrel", "Ostrel-H1", std::nullopt, 8, 7, std::span(cpu_ids).subspan(28, 1), set("KV8_Ostrel_H1")},
    {"KV8_Ostrel_H2", "Ostrel", "Ostrel-H2", std::nullopt, 8, 7, std::span(cpu_ids).subspan(29, 2), set("KV8_Ostrel_H2")},
    {"KV8_Ostrel_H3", "Ostrel", "Ostrel-H3", std::nullopt, 8, 7, std::span(cpu_ids).subspan(31, 1), set("KV8_Ostrel_H3")},
    {"KV8_Ostrel_H4", "Ostrel", "Ostrel-H4", std::nullopt, 8, 7, std::span(cpu_ids).subspan(32, 1), set("KV8_Ostrel_H4")},
    {"KV9_Tarsel_E2", "Tarsel", "Tarsel-E2", std::nullopt, 9, 2, std::span(cpu_ids).subspan(33, 1), set("KV9_Tarsel_E2")},
    {"KV9_Tarsel_E3", "Tarsel", "Tarsel-E3", std::nullopt, 9, 2, std::span(cpu_ids).subspan(34, 2), set("KV9_Tarsel_E3")},
    {"KV9_Tarsel_E4", "Tarsel", "Tarsel-E4", std::nullopt, 9, 2, std::span(cpu_ids).subspan(36, 1), set("KV9_Tarsel_E4")},
    {"KV8_Nimbrel_N2", "Nimbrel", "Nimbrel-N2", std::nullopt, 8, 6, std::span(cpu_ids).subspan(37, 1), set("KV8_Nimbrel_N2")},
    {"KV8_Nimbrel_N3", "Nimbrel", "Nimbrel-N3", std::nullopt, 8, 6, std::span(cpu_ids).subspan(38, 1), set("KV8_Nimbrel_N3")},
    {"KV9_Velmar_X1", "Velmar", "Velmar-X1", std::nullopt, 9, 0, std::span(cpu_ids).subspan(39, 1), set("KV9_Velmar_X1")},
    {"KV9_Velmar_X2", "Velmar", "Velmar-X2", std::nullopt, 9, 0, std::span(cpu_ids).subspan(40, 1), set("KV9_Velmar_X2")},
    {"KV8_Sorrel_E2", "Sorrel", "Sorrel-E2", std::nullopt, 8, 5, std::span(cpu_ids).subspan(41, 1), set("KV8_Sorrel_E2")},
    {"KV8_Sorrel_E3", "Sorrel", "Sorrel-E3", std::nullopt, 8, 5, std::span(cpu_ids).subspan(42, 1), set("KV8_Sorrel_E3")},
    {"KV8_Sorrel_E4", "Sorrel", "Sorrel-E4", std::nullopt, 8, 5, std::span(cpu_ids).subspan(43, 1), set("KV8_Sorrel_E4")},
    {"KV9_Tarsel_E5", "Tarsel", "Tarsel-E5", std::nullopt, 9, 2, std::span(cpu_ids).subspan(44, 1), set("KV9_Tarsel_E5")},
    {"KV9_Nimbrel_V1", "Nimbrel", "Nimbrel-V1", std::nullopt, 9, 6, std::span(cpu_ids).subspan(45, 1), set("KV9_Nimbrel_V1")},
    {"KV9_Ostrel_V2", "Ostrel", "Ostrel-V2", std::nullopt, 9, 7, std::span(cpu_ids).subspan(46, 1), set("KV9_Ostrel_V2")},
    {"KV9_Ostrel_V3", "Ostrel", "Ostrel-V3", std::nullopt, 9, 7, std::span(cpu_ids).subspan(47, 1), set("KV9_Ostrel_V3")},
    {"KV9_Tarsel_E6", "Tarsel", "Tarsel-E6", std::nullopt, 9, 2, std::span(cpu_ids).subspan(48, 1), set("KV9_Tarsel_E6")},
    {"KV9_Velmar_X3", "Velmar", "Velmar-X3", std::nullopt, 9, 0, std::span(cpu_ids).subspan(49, 1), set("KV9_Velmar_X3")},
    {"KV9_Velmar_X4", "Velmar", "Velmar-X4", std::nullopt, 9, 0, std::span(cpu_ids).subspan(50, 1), set("KV9_Velmar_X4")},
    {"KV7_Brenna_A0", "Brenna", "Brenna-A0", std::nullopt, 7, 0, std::span(cpu_ids).subspan(51, 1), set("KV7_Brenna_A0")},
    {"KV7_Castra_B0", "Castra", "Castra-B0", std::nullopt, 7, 0, std::span(cpu_ids).subspan(52, 1), set("KV7_Castra_B0")},
    {"KV7_Helvin_D0", "Helvin", "Helvin-D0", std::nullopt, 7, 0, std::span(cpu_ids).subspan(53, 1), set("KV7_Helvin_D0")},
    {"KV8_Brenna_A6", "Brenna", "Brenna-A6", std::nullopt, 8, 0, std::span(cpu_ids).subspan(54, 1), set("KV8_Brenna_A6")},
    {"KV8_Castra_B6", "Castra", "Castra-B6", std::nullopt, 8, 2, std::span(cpu_ids).subspan(55, 1), set("KV8_Castra_B6")},
    {"KV8_Mardex_G3", "Mardex", "Mardex-G3", std::nullopt, 8, 2, std::span(cpu_ids).subspan(56, 1), set("KV8_Mardex_G3")},
    {"KV8_Helvin_D4", "Helvin", "Helvin-D4", std::nullopt, 8, 2, std::span(cpu_ids).subspan(57, 1), set("KV8_Helvin_D4")},
    {"KV9_Velmar_C4", "Velmar", "Velmar-C4", std::nullopt, 9, 0, std::span(cpu_ids).subspan(58, 1), set("KV9_Velmar_C4")},
    {"KV9_Tarsel_E7", "Tarsel", "Tarsel-E7", std::nullopt, 9, 2, std::span(cpu_ids).subspan(59, 1), set("KV9_Tarsel_E7")},
    {"KV9_Quillon_F4", "Quillon", "Quillon-F4", std::nullopt, 9, 4, std::span(cpu_ids).subspan(60, 1), set("KV9_Quillon_F4")},
    {"Kesh_Q5", "Q-Series", "Q5", std::nullopt, 9, 0, std::span(cpu_ids).subspan(61, 1), set("Kesh_Q5")},
    {"Kesh_Q7", "Q-Series", "Q7", std::nullopt, 9, 0, std::span(cpu_ids).subspan(62, 2), set("Kesh_Q7")},
    {"Kesh_Q5_Silver", "Q-Series", "Q5-Silver", "Kesh Q5 Silver", 8, 0, std::span(cpu_ids).subspan(64, 1), set("Kesh_Q5")},
    {"Kesh_Q5_Gold", "Q-Series", "Q5-Gold", "Kesh Q5 Gold", 8, 0, std::span(cpu_ids).subspan(65, 1), set("Kesh_Q5")},
    {"Kesh_Q7_Gold", "Q-Series", "Q7-Gold", "Kesh Q7 Gold", 8, 0, std::span(cpu_ids).subspan(66, 1), set("Kesh_Q7")},
    {"Kesh_Q7_Prime", "Q-Series", "Q7-Prime", "Kesh Q7 Prime", 8, 0, std::span(cpu_ids).subspan(67, 1), set("Kesh_Q7")},
    {"Kesh_Q8_Silver", "Q-Series", "Q8-Silver", "Kesh Q8 Silver", 8, 0, std::span(cpu_ids).subspan(68, 1), set("KV8_Brenna_A2")},
    {"Kesh_Q8_Gold", "Q-Series", "Q8-Gold", "Kesh Q8 Gold", 8, 0, std::span(cpu_ids).subspan(69, 1), set("KV8_Brenna_A4")},
    {"Kesh_Q8_Prime", "Q-Series", "Q8-Prime", "Kesh Q8 Prime", 8, 0, std::span(cpu_ids).subspan(70, 1), set("KV8_Castra_B3")},
    {"Kesh_Q9_Silver", "Q-Series", "Q9-Silver", "Kesh Q9 Silver", 9, 0, std::span(cpu_ids).subspan(71, 1), set("KV9_Tarsel_E1")},
    {"Kesh_Q9_Gold", "Q-Series", "Q9-Gold", "Kesh Q9 Gold", 9, 0, std::span(cpu_ids).subspan(72, 1), set("KV9_Velmar_C2")},
    {"Kesh_Q9_Prime", "Q-Series", "Q9-Prime", "Kesh Q9 Prime", 9, 0, std::span(cpu_ids).subspan(73, 1), set("KV9_Velmar_X1")},
    {"Kesh_Q9_Titan", "Q-Series", "Q9-Titan", "Kesh Q9 Titan", 9, 0, std::span(cpu_ids).subspan(74, 1), set("KV9_Velmar_X2")},
    {"Kesh_Q10_Bronze", "Q-Series", "Q10-Bronze", "Kesh Q10 Bronze", 9, 0, std::span(cpu_ids).subspan(75, 1), set("KV9_Tarsel_E2")},
    {"Kesh_Q10_Gold", "Q-Series", "Q10-Gold", "Kesh Q10 Gold", 9, 0, std::span(cpu_ids).subspan(76, 1), set("KV9_Velmar_C3")},
    {"Kesh_Q10_Prime", "Q-Series", "Q10-Prime", "Kesh Q10 Prime", 9, 0, std::span(cpu_ids).subspan(77, 1), set("KV9_Velmar_X3")},
    {"Kesh_Q11_Gold", "Q-Series", "Q11-Gold", "Kesh Q11 Gold", 9, 0, std::span(cpu_ids).subspan(78, 1), set("KV9_Velmar_X4")},
    {"Kesh_Q11_Prime", "Q-Series", "Q11-Prime", "Kesh Q11 Prime", 9, 0, std::span(cpu_ids).subspan(79, 1), set("KV9_Velmar_C4")},
    {"KV7_Generic", "KV7", "KV7 Generic Core", std::nullopt, 7, 0, std::span(cpu_ids).subspan(80, 1), set("KV7_Generic")},
    {"KV7-32_Generic", "KV7-32", "KV7-32 Generic Core", std::nullopt, 7, 0, std::span(cpu_ids).subspan(81, 1), set("KV7_Generic")},
    {"KV8_Generic", "KV8", "KV8 Generic Core", std::nullopt, 8, 0, std::span(cpu_ids).subspan(82, 1), set("KV8_Generic")},
    {"KV8.1_Generic", "KV8.1", "KV8.1 Generic Core", std::nullopt, 8, 1, std::span(cpu_ids).subspan(83, 1), set("KV8_Generic")},
    {"KV8.2_Generic", "KV8.2", "KV8.2 Generic Core", std::nullopt, 8, 2, std::span(cpu_ids).subspan(84, 1), set("KV8_Generic")},
    {"KV8.3_Generic", "KV8.3", "KV8.3 Generic Core", std::nullopt, 8, 3, std::span(cpu_ids).subspan(85, 1), set("KV8_Generic")},
    {"KV8.4_Generic", "KV8.4", "KV8.4 Generic Core", std::nullopt, 8, 4, std::span(cpu_ids).subspan(86, 1), set("KV8_Generic")},
    {"KV8.5_Generic", "KV8.5", "KV8.5 Generic Core", std::nullopt, 8, 5, std::span(cpu_ids).subspan(87, 1), set("KV8_Generic")},
    {"KV8.6_Generic", "KV8.6", "KV8.6 Generic Core", std::nullopt, 8, 6, std::span(cpu_ids).subspan(88, 1), set("KV8_Generic")},
    {"KV8.7_Generic", "KV8.7", "KV8.7 Generic Core", std::nullopt, 8, 7, std::span(cpu_ids).subspan(89, 1), set("KV8_Generic")},
    {"KV9_Generic", "KV9", "KV9 Generic Core", std::nullopt, 9, 0, std::span(cpu_ids).subspan(90, 1), set("KV9_Generic")},
    {"KV9.1_Generic", "KV9.1", "KV9.1 Generic Core", std::nullopt, 9, 1, std::span(cpu_ids).subspan(91, 1), set("KV9_Generic")},
    {"KV9.2_Generic", "KV9.2", "KV9.2 Generic Core", std::nullopt, 9, 2, std::span(cpu_ids).subspan(92, 1), set("KV9_Generic")},
    {"KV9.3_Generic", "KV9.3", "KV9.3 Generic Core", std::nullopt, 9, 3, std::span(cpu_ids).subspan(93, 1), set("KV9_Generic")},
    {"KV9.4_Generic", "KV9.4", "KV9.4 Generic Core", std::nullopt, 9, 4, std::span(cpu_ids).subspan(94, 1), set("KV9_Generic")},
    {"KV9.5_Generic", "KV9.5", "KV9.5 Generic Core", std::nullopt, 9, 5, std::span(cpu_ids).subspan(95, 1), set("KV9_Generic")},
}};
// clang-format on

static_assert(std::all_of(rows.begin(), rows.end(), [](const processor_model_t& row) {
    // Checked at compile time: every built-in row has one to four CPU IDs and a counter set, so
    // code using this table need not handle a missing one. It also catches an array size larger
    // than the number of rows written. Were the size raised to 90 with 89 rows present, the last
    // row would be value-initialised, with no IDs and a null set, and the build would fail. Tables
    // passed to replace_processor_model_table() do not go through this check.
    return !row.cpu_ids.empty() && row.cpu_ids.size() <= 4 && row.counter_set != nullptr;
}));

// The table that lookups go through, at first the built-in rows. It is only a view and owns
// nothing. Because rows is a constant, the view is set up before any dynamic initialisation, so
// static objects elsewhere can already look up models in their constructors. Access takes no lock:
// a replacement must not run while another thread is looking something up.
std::span<const processor_model_t> current_table = rows;

} // namespace

// Returns the view by value, so a caller holding it keeps working on the same table even if the
// current one is replaced afterwards. resolve_cpu_name() relies on one such view for both of its
// passes, and the rows it picks come from a single table.
std::span<const processor_model_t> processor_model_table() noexcept
{
    return current_table;
}

// Makes another table current and returns the former one, so that a caller can put it back: keep
// the result, do the work, then pass the result in again. The rows are not copied. Their storage
// must therefore outlive the time the table is current, as well as any row pointer a lookup has
// handed out. With an empty table no row is ever found, but canonical_cpu_name() can still build
// names such as "Brenna-A1" from its patterns.
std::span<const processor_model_t> replace_processor_model_table(std::span<const processor_model_t> table) noexcept
{
    // exchange reads the old view before storing the new one; assigning first would lose the table
    // the caller needs for restoring.
    return std::exchange(current_table, table);
}

// Tests against the fixed list above and not against the current table, so a replacement table
// does not change which families count as generic. The comparison is exact. resolve_cpu_name() can
// still accept "kv8.2" in lower case, because it matches that text to a row without regard to case
// and then passes the row's own spelling, "KV8.2", to this function.
bool is_generic_family(std::string_view family_name) noexcept
{
    // A linear search fits here, since the list has sixteen entries and is kept in reading order
    // and not sorted for a binary search.
    return std::find(generic_family_names.begin(), generic_family_names.end(), family_name) !=
           generic_family_names.end();
}

} // namespace vantor::analysis::profile
