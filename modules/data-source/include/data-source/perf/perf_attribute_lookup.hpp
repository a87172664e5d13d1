#pragma once

#include <cstdint>
#include <optional>

#include "data-source/perf/perf_event_attr.hpp"

namespace vantor::ds::perf {

// What the record codec asks of a VM's perf attribute state: the attribute key
// of a sample id and the attribute of a key. The capture's perf state tracker
// answers in production.
class perf_attribute_lookup_t {
public:
    // The key of the attribute a sample id belongs to (id 0 may name a
    // default attribute), or none.
    virtual std::optional<std::uint32_t> attr_index_for_id(std::uint64_t id) const = 0;
    // The attribute stored under a key, or null; the pointer stays valid while
    // the state lives.
    virtual const perf_event_attr_t* find_attribute(std::uint32_t key) const = 0;

protected:
    ~perf_attribute_lookup_t() = default;
};

// The attribute a record's id selects, or null when the id has no key or the
// key no attribute.
inline const perf_event_attr_t* attribute_for_id(const perf_attribute_lookup_t& lookup, std::uint64_t id)
{
    const std::optional<std::uint32_t> key = lookup.attr_index_for_id(id);
    return key ? lookup.find_attribute(*key) : nullptr;
}

} // namespace vantor::ds::perf
