/*
 * Keeps one description key per CPU and answers whether a key names an SPE description in the
 * capture properties. Binding and the description check are independent: bind stores a key without
 * looking it up.
 */
#include "ozqformat/capture/detail/single_vm_spe_target_description_mapper.hpp"

namespace vantor::ozqformat::capture::detail {

std::optional<std::uint32_t> single_vm_spe_target_description_mapper_t::bound(std::uint32_t cpu) const
{
    const auto found = keys_by_cpu_.find(cpu);
    return found == keys_by_cpu_.end() ? std::nullopt : std::optional<std::uint32_t>(found->second);
}

void single_vm_spe_target_description_mapper_t::bind(std::uint32_t cpu, std::uint32_t key)
{
    // A second bind for the same CPU replaces its earlier key.
    keys_by_cpu_.insert_or_assign(cpu, key);
}

bool single_vm_spe_target_description_mapper_t::has_description(std::uint32_t key) const
{
    return properties_->spe_descriptions.contains(key);
}

bool is_spe_attribute(const capture_xml_properties_t& properties, std::uint32_t attribute_key)
{
    return properties.spe_descriptions.contains(attribute_key);
}

} // namespace vantor::ozqformat::capture::detail
