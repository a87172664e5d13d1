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

// Answers from another lookup, remembering the last id and the last key it
// was asked about: a run of records mostly carries one id, and each would
// otherwise cost two hash lookups. Only for a stretch in which the other
// lookup's answers do not change (a block of records, or pass two, when the
// attributes and ids are all known). One thread.
class last_id_attribute_lookup_t final : public perf_attribute_lookup_t {
public:
    explicit last_id_attribute_lookup_t(const perf_attribute_lookup_t& lookup) noexcept : lookup_(&lookup) {}

    std::optional<std::uint32_t> attr_index_for_id(std::uint64_t id) const override
    {
        if (!id_known_ || id != last_id_) {
            last_key_of_id_ = lookup_->attr_index_for_id(id);
            last_id_ = id;
            id_known_ = true;
        }
        return last_key_of_id_;
    }

    const perf_event_attr_t* find_attribute(std::uint32_t key) const override
    {
        if (!key_known_ || key != last_key_) {
            last_attribute_ = lookup_->find_attribute(key);
            last_key_ = key;
            key_known_ = true;
        }
        return last_attribute_;
    }

private:
    const perf_attribute_lookup_t* lookup_;
    mutable std::uint64_t last_id_ = 0;
    mutable std::optional<std::uint32_t> last_key_of_id_;
    mutable bool id_known_ = false;
    mutable std::uint32_t last_key_ = 0;
    mutable const perf_event_attr_t* last_attribute_ = nullptr;
    mutable bool key_known_ = false;
};

// The attribute a record's id selects, or null when the id has no key or the
// key no attribute.
inline const perf_event_attr_t* attribute_for_id(const perf_attribute_lookup_t& lookup, std::uint64_t id)
{
    const std::optional<std::uint32_t> key = lookup.attr_index_for_id(id);
    return key ? lookup.find_attribute(*key) : nullptr;
}

} // namespace vantor::ds::perf
