#pragma once

// The two counters of a qerb database, context switches and instructions,
// and the numbering of their counter keys.

#include <cstdint>
#include <map>
#include <vector>

#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "core/xml/counter_attributes.hpp"

namespace vantor::qerb::analysis {

enum class qerb_counter_kind_t : std::uint32_t {
    context_switches = 1,
    instructions = 2,
};

// The fixed definition of a counter kind; any other kind fails the
// assertion "found_event != nullptr".
counter_attributes_t qerb_counter_definition(qerb_counter_kind_t kind);

// The counters registered for one database: each kind gets the next key
// (from 1) on first use, with its definition for the counters document.
class qerb_counter_registry_t {
public:
    counter_key_t key_for(qerb_counter_kind_t kind);

    // By key, as the counter streams' consumer factory takes them.
    const input_map_t<counter_key_t, capture_counter_attributes_t>& definitions() const noexcept
    {
        return definitions_;
    }
    // Ascending: the order of the counters document.
    std::vector<counter_key_t> keys() const;

private:
    std::map<qerb_counter_kind_t, counter_key_t> keys_;
    // The counter streams' definition table (counter_definitions_t).
    input_map_t<counter_key_t, capture_counter_attributes_t> definitions_;
    std::uint32_t next_key_ = 1;
};

} // namespace vantor::qerb::analysis
