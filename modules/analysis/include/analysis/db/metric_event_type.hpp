#pragma once

#include <cstdint>

namespace vantor::analysis::db {

// The role of an event in a derived metric, as counters.xml records it
// ("cycles", "return", or nothing for a plain event).
enum class metric_event_type_t : std::uint32_t {
    none = 0,
    cycles = 1,
    ret = 2,
};

} // namespace vantor::analysis::db
