#pragma once

// The device each counter of a capture counts on, read from its name: a CPU
// core, the system, or a GPU, display or video processor named after its
// product. GPU counters named only after their architecture family take the
// concrete GPU of that family that the capture's other counters name. Also
// the GPU product table that gives the capture's GPU generation.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "core/xml/counter_attributes.hpp"

namespace vantor::ozqformat::xml {

using device_type_t = counter_device_type_t;

// Orders by kind (as a signed number), then name byte by byte.
struct device_type_less_t {
    bool operator()(const device_type_t& a, const device_type_t& b) const noexcept;
};

// The concrete GPUs of a capture in their order, and the first of each
// architecture family among them, kept as devices are added: a family name
// resolves to that one without walking the others (a capture of thousands of
// products and family names otherwise compared every pair).
class gpu_device_set_t {
public:
    using devices_t = std::set<device_type_t, device_type_less_t>;

    gpu_device_set_t() = default;

    void insert(device_type_t device);
    const devices_t& devices() const noexcept { return devices_; }
    std::size_t size() const noexcept { return devices_.size(); }

    // The first device in the set's order of the family a family name names;
    // null when the name is of no family or the set holds none of it.
    const device_type_t* first_of_family(const device_type_t& device) const noexcept;

private:
    devices_t devices_;
    std::array<std::optional<device_type_t>, 3> first_of_family_;
};

struct gpu_product_t {
    std::uint32_t generation = 0;
    std::string_view product_name;  // "Dulra-" and the product's series and number
    std::string_view internal_name; // the prefix some counter names use instead
    std::array<std::uint16_t, 2> ids{};
    std::size_t id_count = 1;
};

// 30 rows in a fixed order, grouped by generation.
std::span<const gpu_product_t> gpu_product_table() noexcept;

device_type_t device_type_of_counter(std::string_view counter_name, counter_mode_t mode);
// A GPU counter name without its "KOV_" prefix.
device_type_t device_type_of_gpu_name(std::string_view name);

// The concrete GPUs of a known family that the counters name.
gpu_device_set_t collect_gpu_devices(std::span<const capture_counter_attributes_t> counters,
                                     const std::set<std::string, std::less<>>& counters_xml_names);

// A family name becomes the first concrete GPU of that family in the set.
device_type_t resolve_architecture_device(const gpu_device_set_t& devices, const device_type_t& device);

// The set's entries the calling thread's resolutions have examined, at most
// one per family name.
std::uint64_t& device_entries_examined() noexcept;

// Sets the counter's device type, instance count and mode. cores and gpu_cores
// are the target's CPU and GPU core counts.
void apply_device_type(const gpu_device_set_t& devices, capture_counter_attributes_t& counter, std::uint32_t cores,
                       std::uint32_t gpu_cores);

// The row of a product id as captured.xml lists it; null when none matches.
const gpu_product_t* gpu_product_by_id(std::uint32_t id) noexcept;

// The generation of the product a counter name starts with ("<name>_..."),
// 0 when none.
std::uint32_t gpu_generation_of_counter_name(std::string_view name) noexcept;

} // namespace vantor::ozqformat::xml
