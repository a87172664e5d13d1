/*
 * Reads counters.xml into the counter metadata: metrics, static counters, the two annotation
 * kinds, atrace counters and SPE targets. The root is walked once per kind, and each element's
 * description is parsed before its vm children attach keys and devices to it. Counter kinds other
 * than metrics and SPE share one template that fills a map from key to VM to entry. A missing root
 * gives an empty result, but duplicates, a VM other than 0 and out-of-range devices are treated as
 * failures.
 */
#include "analysis/db/read/metadata/db_counters_metadata_reader.hpp"

#include <algorithm>
#include <functional>
#include <sstream>

#include <tinyxml2.h>

#include "analysis/db/read/metadata/metadata_document_reader.hpp"
#include "core/assertion_failure.hpp"
#include "core/xml/attribute_text.hpp"
#include "core/xml/counter_attribute_reader.hpp"
#include "core/xml/element_walk.hpp"
#include "core/xml/spe_parser.hpp"
#include "core/xml/xml_text.hpp"

namespace vantor::analysis::db::read {
namespace {

// Counter keys are stored as 64-bit numbers; only the low 32 bits are a key
// (a key written as -1 is 0xffffffff).
std::uint32_t key_attribute(const tinyxml2::XMLElement& element)
{
    return static_cast<std::uint32_t>(xml::unsigned64_attribute(element, "key", 0));
}

void check_vm_zero(std::uint64_t vm)
{
    // The maps are still keyed by VM, although 0 is the one value accepted here.
    VANTOR_ASSERT_MSG(vm == 0, "Unexpected VM field in counters.xml");
}

metric_event_type_t parse_metric_event_type(std::string_view text)
{
    // Empty text is a valid answer and means no special type; any other unknown word fails instead
    // of being mapped to none.
    if (text.empty()) {
        return metric_event_type_t::none;
    }
    if (text == "cycles") {
        return metric_event_type_t::cycles;
    }
    if (text == "return") {
        return metric_event_type_t::ret;
    }
    VANTOR_FAIL("Unexpected type attribute value in metric defintion");
}

void read_metric(const tinyxml2::XMLElement& element, counters_metadata_t& model)
{
    // The record is filled in place through this reference, so nothing may be added to
    // model.metrics until the function has finished.
    metric_record_t& record = model.metrics.emplace_back();
    record.counter = xml::parse_energy_attributes(element);
    xml::for_each_child_element(element, "vm", [&record](const tinyxml2::XMLElement& vm_element) {
        const std::uint64_t vm = xml::unsigned64_attribute(vm_element, "vm", 0);
        metric_vm_properties_t properties;
        properties.key = key_attribute(vm_element);
        properties.sampling_event_key = xml::unsigned_attribute(vm_element, "sampling_event_key", 0);
        properties.sample_period = xml::unsigned64_attribute(vm_element, "sample_period", 0);
        properties.strobe_period = xml::unsigned64_attribute(vm_element, "strobe_period", 0);
        properties.ebs_based = xml::get_bool_attribute(vm_element, "ebs_based", false);
        check_vm_zero(vm);
        // Since the VM has to be 0, a second vm element in the same metric finds the key taken and
        // trips the assertion.
        const auto [it, vm_inserted] = record.per_vm.try_emplace(vm, std::move(properties));
        VANTOR_ASSERT(vm_inserted);
        // Events go into the stored entry, reached through the iterator, because properties was
        // moved from just above.
        xml::for_each_child_element(vm_element, "event", [&events = it->second.events](const tinyxml2::XMLElement& e) {
            const std::uint32_t code = xml::unsigned_attribute(e, "code", 0);
            metric_event_t event{std::string(xml::attribute_text(e, "name")), key_attribute(e),
                                 parse_metric_event_type(xml::attribute_text(e, "type"))};
            // insert refuses a code that is already there, so an event code may occur once per vm
            // element.
            const bool inserted = events.insert(code, std::move(event));
            VANTOR_ASSERT(inserted);
        });
    });
}

// The VM entries of one counter element into map, with the counter shared
// between them. print writes an existing entry's description for the
// duplicate message.
template <typename counter_t>
void read_counter_vms(const tinyxml2::XMLElement& element, std::shared_ptr<const counter_t> counter,
                      std::uint32_t device_count, counter_vm_map_t<counter_t>& map,
                      const std::function<void(std::ostream&, const counter_t&)>& print)
{
    xml::for_each_child_element(element, "vm", [&](const tinyxml2::XMLElement& vm_element) {
        const std::uint32_t key = key_attribute(vm_element);
        const std::uint64_t vm = xml::unsigned64_attribute(vm_element, "vm", 0);
        const std::uint32_t max_device_no = xml::unsigned_attribute(vm_element, "max_device_no", 0);
        check_vm_zero(vm);
        // max_device_no is an index, not a count: with four devices, 0 to 3 pass and 4 fails.
        VANTOR_ASSERT_MSG(max_device_no < device_count, "Unexpected max_device_no field in counters.xml");
        // The map is shared by the elements of one kind, so a key clashes even when the two uses
        // stand in different elements. With VM 0 as the sole accepted value, a key can occur once
        // per kind.
        auto& vms = map[key];
        // Looked up before inserting, so that the failure message can describe the counter that
        // already holds the key.
        if (const auto existing = vms.find(vm); existing != vms.end()) {
            std::ostringstream message;
            message << "Duplicate counter in counters.xml: (" << key << ", " << vm << ", " << max_device_no << ") == ";
            print(message, *existing->second.counter);
            VANTOR_FAIL(message.str());
        }
        // Copies the shared pointer, not the counter, so the entries of one element refer to a
        // single description.
        vms.emplace(vm, counter_vm_entry_t<counter_t>{counter, max_device_no});
    });
}

std::uint32_t device_count_of(const counter_basic_properties_t& properties)
{
    // A core count of 0 is taken as one device. Without this, the check max_device_no <
    // device_count would reject even device 0.
    return std::max<std::uint32_t>(properties.core_count, 1);
}

void read_annotation_counter(const tinyxml2::XMLElement& element, counter_vm_map_t<counter_basic_properties_t>& map)
{
    auto counter = std::make_shared<const counter_basic_properties_t>(
        xml::parse_counter_attributes(element, /*per_core_default=*/false).basic_properties);
    // Taken before the call below, which moves counter away; reading it among the arguments could
    // come after the move, as their evaluation order is not fixed.
    const std::uint32_t device_count = device_count_of(*counter);
    read_counter_vms<counter_basic_properties_t>(
        element, std::move(counter), device_count, map,
        [](std::ostream& out, const counter_basic_properties_t& c) { xml::print_counter_basic_properties(out, c); });
}

void read_spe(const tinyxml2::XMLElement& element, counters_metadata_t& model)
{
    const tinyxml2::XMLElement* description_element = element.FirstChildElement("description");
    // The description is mandatory, since each target stored below shares it.
    VANTOR_ASSERT_MSG(description_element != nullptr, "Missing SPE description element in counters.xml");
    auto description =
        std::make_shared<const spe_target_description_t>(xml::parse_spe_descriptions(*description_element).second);
    xml::for_each_child_element(element, "vm", [&](const tinyxml2::XMLElement& vm_element) {
        const std::uint64_t vm = xml::unsigned64_attribute(vm_element, "vm", 0);
        const std::uint32_t device_no = xml::unsigned_attribute(vm_element, "device_no", 0);
        check_vm_zero(vm);
        // Targets are kept by VM and device number in the model, so the same device in two spe
        // elements also counts as a duplicate.
        const bool inserted = model.spe_targets[vm].try_emplace(device_no, description).second;
        VANTOR_ASSERT_MSG(inserted, "Duplicate SPE in counters.xml");
    });
}

} // namespace

bool metric_event_map_t::insert(std::uint32_t code, metric_event_t event)
{
    // The size before the append is the new event's position: the third event is indexed as 2. A
    // known code returns early, which leaves index_ and events_ in step and the first event
    // unchanged.
    if (!index_.try_emplace(code, events_.size()).second) {
        return false;
    }
    events_.emplace_back(code, std::move(event));
    return true;
}

const metric_event_t* metric_event_map_t::find(std::uint32_t code) const noexcept
{
    const auto it = index_.find(code);
    // Null means the code is unknown, so callers have to test the result.
    return it == index_.end() ? nullptr : &events_[it->second].second;
}

counters_metadata_t read_counters_metadata(const std::filesystem::path& directory)
{
    counters_metadata_t model;
    metadata_document_t document;
    const tinyxml2::XMLElement* root = document.load_root(directory, "counters.xml", "counters");
    if (root == nullptr) {
        return model;
    }
    // Kind by kind, whatever the interleaving in the document.
    xml::for_each_child_element(*root, "metric",
                                [&model](const tinyxml2::XMLElement& element) { read_metric(element, model); });
    xml::for_each_child_element(*root, "static_counter", [&model](const tinyxml2::XMLElement& element) {
        auto counter = std::make_shared<const capture_counter_attributes_t>(xml::parse_energy_attributes(element));
        // Read before the move in the call below, as for the annotation counters.
        const std::uint32_t device_count = device_count_of(counter->common.basic_properties);
        read_counter_vms<capture_counter_attributes_t>(
            element, std::move(counter), device_count, model.static_counters,
            [](std::ostream& out, const capture_counter_attributes_t& c) { xml::print_energy_counter(out, c); });
    });
    xml::for_each_child_element(*root, "userspace_annotation_counter", [&model](const tinyxml2::XMLElement& element) {
        read_annotation_counter(element, model.userspace_annotation_counters);
    });
    xml::for_each_child_element(*root, "kernel_annotation_counter", [&model](const tinyxml2::XMLElement& element) {
        read_annotation_counter(element, model.kernel_annotation_counters);
    });
    xml::for_each_child_element(*root, "atrace_counter", [&model](const tinyxml2::XMLElement& element) {
        // An atrace counter is just its name, with no core count to consult. The device count is
        // therefore fixed at 1, and a max_device_no other than 0 fails.
        read_counter_vms<std::string>(
            element, std::make_shared<const std::string>(xml::attribute_text(element, "name")), 1,
            model.atrace_counters, [](std::ostream& out, const std::string& name) { out << name; });
    });
    xml::for_each_child_element(*root, "spe",
                                [&model](const tinyxml2::XMLElement& element) { read_spe(element, model); });
    return model;
}

} // namespace vantor::analysis::db::read
