#pragma once

// A counter group in miniature for formula tests: a row of counter values
// with the code lookup and column map that lead a factory to them.

#include "analysis/metrics/metric_processor.hpp"
#include "analysis/report/cell_value.hpp"
#include "analysis/report/number_variant.hpp"

#include <bit>
#include <iomanip>
#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

namespace vantor::analysis::metrics::testing {

inline constexpr std::uint64_t cpu_cycles_event = 0x0011;

// Answers event numbers with counter keys that carry junk in their upper 32
// bits (only the low half is the key) and records what it was asked.
class fake_code_lookup_t final : public i_metric_code_lookup_t {
public:
    void add(std::uint64_t event, std::uint32_t key) { keys_.emplace_back(event, key); }

    std::optional<std::uint64_t> lookup(std::uint64_t event) const override
    {
        asked.push_back(event);
        for (const auto& [number, key] : keys_) {
            if (number == event) {
                return (0xDEAD'BEEFull << 32) | key;
            }
        }
        return std::nullopt;
    }

    mutable std::vector<std::uint64_t> asked;

private:
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys_;
};

// One counter group whose row holds the given events' values. Counter keys
// differ from event numbers and columns from list positions, so a mix-up of
// key, number and column shows. CPU_CYCLES is the group's cycle counter.
class counter_group_t {
public:
    static constexpr std::uint32_t cycle_counter_key = 7777;

    counter_group_t(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> events)
    {
        // Columns are filled back to front behind one unused column.
        values.assign(events.size() + 1, 0xFFFF'FFFF'FFFF'FFFFull);
        std::size_t column = events.size();
        std::uint32_t key = 500;
        for (const auto& [event, value] : events) {
            const std::uint32_t event_key = event == cpu_cycles_event ? cycle_counter_key : key++;
            if (event != cpu_cycles_event) {
                code_lookup.add(event, event_key);
            }
            columns.emplace(event_key, column);
            values[column--] = value;
        }
    }

    std::unique_ptr<i_metric_processor_t> create(metric_processor_factory_t factory,
                                                 const cpu_metric_properties_t* properties) const
    {
        std::unique_ptr<i_metric_processor_t> processor;
        factory(processor, properties, code_lookup, columns, cycle_counter_key);
        return processor;
    }

    fake_code_lookup_t code_lookup;
    counter_column_map_t columns;
    std::vector<std::uint64_t> values;
};

// An expected cell: its type and, for numbers, the exact bits.
struct expected_cell_t {
    report::cell_value_t::type_t type;
    std::uint64_t bits = 0;

    static expected_cell_t empty() { return {report::cell_value_t::type_t::empty}; }
    static expected_cell_t integer(std::int64_t v) { return {report::cell_value_t::type_t::integer, std::uint64_t(v)}; }
    static expected_cell_t floating(double v)
    {
        return {report::cell_value_t::type_t::floating, std::bit_cast<std::uint64_t>(v)};
    }

    static expected_cell_t of(const report::cell_value_t& cell)
    {
        switch (cell.type()) {
        case report::cell_value_t::type_t::integer:
            return integer(cell.integer());
        case report::cell_value_t::type_t::floating:
            return floating(cell.floating());
        default:
            return {cell.type()};
        }
    }

    friend bool operator==(const expected_cell_t&, const expected_cell_t&) = default;

    friend std::ostream& operator<<(std::ostream& os, const expected_cell_t& cell)
    {
        switch (cell.type) {
        case report::cell_value_t::type_t::integer:
            return os << "integer " << static_cast<std::int64_t>(cell.bits);
        case report::cell_value_t::type_t::floating:
            return os << "double " << std::setprecision(17) << std::bit_cast<double>(cell.bits);
        default:
            return os << "type " << static_cast<int>(cell.type);
        }
    }
};

} // namespace vantor::analysis::metrics::testing
