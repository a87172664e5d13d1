/*
 * Writes a decoded header as plain text, in a fixed order of tables, so that two headers can be
 * compared as strings and a difference shows up as a differing line. Values are written as they
 * were decoded, without sorting, so the order of entries in a table counts as well.
 */
#include "support/header_text.hpp"

#include <sstream>

namespace vantor::hoskel::testing {

std::string describe_header(const codec::v1::header_data_t& h)
{
    std::ostringstream out;
    // The string table is built from its full range, so zero bytes inside it are kept in the text
    // and do not cut it short.
    out << "name=" << h.name << "\ncounts=" << h.core_count << ',' << h.task_capacity << ',' << h.image_capacity << ','
        << h.pmu_slots_per_core << ',' << h.string_table_size << ',' << h.series_count << "\ntime=" << h.base_timestamp
        << ',' << h.timestamp_multiplier << '/' << h.timestamp_divisor << "\naux=" << h.aux_value_1 << ','
        << h.aux_value_2 << ',' << h.aux_value_3
        << "\nstring_table=" << std::string(h.string_table.begin(), h.string_table.end()) << '\n';
    for (const auto& core : h.cores) {
        out << "core " << core.core_word << ',' << core.midr << ',' << core.core_pointer << ",cluster "
            << core.cluster_index << ",events";
        // Each event brings its own leading space, so a core without events ends at "events".
        for (const auto event : core.pmu_events) {
            out << ' ' << event;
        }
        out << '\n';
    }
    for (const auto& task : h.tasks) {
        out << "task " << task.timestamp << ',' << task.task_id << ',' << task.name << '\n';
    }
    for (const auto& image : h.images) {
        out << "image " << image.timestamp << ',' << image.task_id << ',' << image.map_address << ','
            << image.map_length << ',' << image.image_address << ',' << image.path << '\n';
    }
    for (const auto& chart : h.charts) {
        out << "chart " << chart.name << ',' << chart.series_composition << ',' << chart.rendering_type << ",flags";
        for (const bool flag : chart.chart_flags) {
            out << ' ' << flag;
        }
        out << '\n';
        // Series are written indented below the chart that holds them, so one that lands under the
        // wrong chart changes the text even if its own fields are right.
        for (const auto& s : chart.series) {
            out << "  series " << s.name << ',' << s.units << ',' << s.description << ',' << s.series_value_1 << ','
                << s.series_value_2 << ',' << s.counter_class << ',' << s.counter_display << ',' << s.series_flag
                << '\n';
        }
    }
    const auto& p = h.data_store_params;
    out << "store type " << h.data_store_type << ": " << p.buffer_length << ',' << p.write_offset << ','
        << p.read_offset << ',' << p.is_full << ',' << p.aux_pointer << '\n';
    return out.str();
}

} // namespace vantor::hoskel::testing
