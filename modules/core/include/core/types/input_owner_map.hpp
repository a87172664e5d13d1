#pragma once

// A table keyed by input whose values write as they are destroyed: stream
// writers, whose destruction writes their last index block and buffered
// records, and the objects that own them. A seeded table frees its entries in
// its own order, which differs from one process to the next, so the files
// those entries complete would differ too. This one frees them in ascending
// key order, whenever it is emptied whole: destroyed, cleared or assigned
// over. Erasing one entry frees that entry, as in any table.

#include <utility>

#include "core/types/input_hash.hpp"
#include "core/types/sorted_entries.hpp"

namespace vantor {

template <typename key_t, typename value_t>
class input_owner_map_t : public input_map_t<key_t, value_t> {
    using table_t = input_map_t<key_t, value_t>;

public:
    using table_t::table_t;

    input_owner_map_t() = default;
    input_owner_map_t(input_owner_map_t&&) = default;
    input_owner_map_t& operator=(input_owner_map_t&& other) noexcept
    {
        if (this != &other) {
            clear();
            table_t::operator=(std::move(other));
        }
        return *this;
    }
    ~input_owner_map_t() { clear(); }

    void clear() noexcept
    {
        table_t& table = *this;
        try {
            for (const auto* entry : sorted_entries(std::as_const(table))) {
                table.erase(table.find(entry->first));
            }
        } catch (...) {
            // No memory for the order: the rest is freed in the table's own.
        }
        table.clear();
    }
};

} // namespace vantor
