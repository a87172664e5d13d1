#pragma once

// Which SPE description each CPU's SPE data follows, as pass two learns it
// from the attributes of the AUX records.

#include <cstdint>
#include <optional>

#include "core/types/input_hash.hpp"
#include "ozqformat/capture/detail/capture_xml_properties.hpp"

namespace vantor::ozqformat::capture::detail {

class single_vm_spe_target_description_mapper_t {
public:
    using bindings_t = input_map_t<std::uint32_t, std::uint32_t>;

    explicit single_vm_spe_target_description_mapper_t(const capture_xml_properties_t& properties) noexcept
        : properties_(&properties)
    {}

    // The SPE key bound to a CPU.
    std::optional<std::uint32_t> bound(std::uint32_t cpu) const;
    void bind(std::uint32_t cpu, std::uint32_t key);
    // The capture describes the SPE source of this key.
    bool has_description(std::uint32_t key) const;

    const capture_xml_properties_t& properties() const noexcept { return *properties_; }
    // (CPU, key) pairs, in no particular order.
    bindings_t::const_iterator begin() const noexcept { return keys_by_cpu_.begin(); }
    bindings_t::const_iterator end() const noexcept { return keys_by_cpu_.end(); }

private:
    const capture_xml_properties_t* properties_;
    bindings_t keys_by_cpu_;
};

// A perf attribute is an SPE attribute exactly when its key is the key of an
// SPE source of the capture.
bool is_spe_attribute(const capture_xml_properties_t& properties, std::uint32_t attribute_key);

} // namespace vantor::ozqformat::capture::detail
