/*
 * Builds counters.xml from counters, metrics and SPE descriptions. Methods such as
 * add_static_counter append elements to the document tree at once, while
 * add_printed_static_counters only stores a source that print_root_children later calls and prints
 * without a tree. Both routes share the templates write_texts and write_attributes, which reach
 * their target through the put_text and put_number overloads, so the attributes come in the same
 * order. Device maxima must be noted by note_metric_max_device_no before add_metric looks them up,
 * and SPE uses gathered by add_spe reach the document only in finish_document.
 */
#include "analysis/db/write/metadata/db_counters_metadata_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>

#include <tinyxml2.h>

#include "analysis/metrics/metric_lookup.hpp"
#include "core/assertion_failure.hpp"
#include "core/logging/logging.hpp"
#include "core/to_underlying_type.hpp"
#include "core/types/sorted_entries.hpp"

namespace vantor::analysis::db::write {
namespace {

// The name of value in names, or the assertion failure `invalid` when value
// lies outside the table.
template <typename enum_t, std::size_t n>
const char* name_of(enum_t value, const char* const (&names)[n], const char* invalid)
{
    // A negative enum value converts to a huge unsigned number, so the one comparison with n
    // rejects values on both sides of the table.
    const auto index = static_cast<std::uint64_t>(to_underlying_type(value));
    VANTOR_ASSERT_MSG(index < n, invalid);
    return names[index];
}

// Where a counter's attributes go: an element of the document (the two
// put_ overloads on tinyxml2::XMLElement), or straight into the printed file.
class printed_attributes_t {
public:
    explicit printed_attributes_t(tinyxml2::XMLPrinter& printer) noexcept : printer_(printer) {}

    tinyxml2::XMLPrinter& printer() noexcept { return printer_; }

    // As set_text_attribute stores it, through one buffer, so that printing
    // costs no allocation per attribute.
    void text(const char* name, std::string_view value)
    {
        text_.assign(value.substr(0, value.find('\0')));
        printer_.PushAttribute(name, text_.c_str());
    }

private:
    tinyxml2::XMLPrinter& printer_;
    std::string text_;
};

void put_text(tinyxml2::XMLElement& element, const char* name, std::string_view value)
{
    set_text_attribute(element, name, value);
}

void put_text(printed_attributes_t& printed, const char* name, std::string_view value)
{
    printed.text(name, value);
}

// The numbers in the forms of set_number_attribute.
template <typename value_t>
void put_number(tinyxml2::XMLElement& element, const char* name, value_t value)
{
    set_number_attribute(element, name, value);
}

// The three printer overloads take exact integer types. Callers cast where the source type
// differs, since another integer type could be ambiguous between them or print with the wrong
// sign.
void put_number(printed_attributes_t& printed, const char* name, std::uint64_t value)
{
    printed.printer().PushAttribute(name, value);
}

void put_number(printed_attributes_t& printed, const char* name, std::uint32_t value)
{
    printed.printer().PushAttribute(name, static_cast<unsigned>(value));
}

void put_number(printed_attributes_t& printed, const char* name, std::int32_t value)
{
    printed.printer().PushAttribute(name, static_cast<int>(value));
}

template <class target_t>
void put_nonempty_text(target_t& target, const char* name, std::string_view value)
{
    // Cut before the test, so that a value starting with a zero byte counts as empty and writes
    // nothing, instead of an attribute with an empty text.
    value = value.substr(0, value.find('\0'));
    if (!value.empty()) {
        put_text(target, name, value);
    }
}

// False is written as no attribute at all, so a reader has to take absence as false; set_bool is
// for values where both states must appear.
template <class target_t>
void set_flag(target_t& target, const char* name, bool value)
{
    if (value) {
        put_text(target, name, "true");
    }
}

template <class target_t>
void set_hex32(target_t& target, const char* name, std::uint32_t value)
{
    // Room for the two prefix characters, eight digits and the closing zero that sizeof counts
    // with the prefix: 3 + 8 = 11. The value 255 becomes 0x000000ff.
    char text[sizeof("0x") + 8];
    std::snprintf(text, sizeof(text), "0x%08x", value);
    put_text(target, name, text);
}

void set_hex8(tinyxml2::XMLElement& element, const char* name, std::uint8_t value)
{
    // 3 + 2 = 5 bytes hold the prefix, two digits and the closing zero; the value 5 becomes 0x05.
    char text[sizeof("0x") + 2];
    std::snprintf(text, sizeof(text), "0x%02x", value);
    set_text_attribute(element, name, text);
}

template <class target_t>
void set_real(target_t& target, const char* name, double value)
{
    char text[32];
    // Seventeen significant digits let a double be read back exactly, so 0.1 is written as
    // 0.10000000000000001. The longest finite form, with sign, point and three-digit exponent,
    // takes 24 characters and fits.
    std::snprintf(text, sizeof(text), "%.17g", value);
    put_text(target, name, text);
}

template <class target_t>
void set_bool(target_t& target, const char* name, bool value)
{
    put_text(target, name, value ? "true" : "false");
}

// The value none_bit writes no attribute. Another value must lie in 0 to 63, or the assertion
// fails.
void set_spe_bit(tinyxml2::XMLElement& element, const char* name, spe_event_packet_description_t::bit_t bit)
{
    constexpr unsigned event_bit_count = 64;
    if (bit == spe_event_packet_description_t::none_bit) {
        return;
    }
    VANTOR_ASSERT_MSG(bit < event_bit_count, "Invalid spe_event_packet_description_t::bit_t");
    set_number_attribute(element, name, std::uint32_t{bit});
}

void write_spe_description(tinyxml2::XMLElement& element, const spe_target_description_t& description)
{
    // The tables are indexed by the enum's numeric value through name_of, so a new or moved
    // enumerator needs its table changed in step: a value past the end fails the assertion, but a
    // changed order would print the wrong word without notice.
    static constexpr const char* address_types[] = {"raw", "instruction", "physical", "virtual"};
    static constexpr const char* counter_types[] = {"absolute", "latency"};
    static constexpr const char* show_by_default[] = {"ratio", "clear", "set"};
    static constexpr const char* set_modes[] = {"negative", "positive", "neutral"};
    static constexpr const char* op_classes[] = {"other", "branch", "load-store"};

    set_nonempty_text_attribute(element, "id", description.name);
    set_nonempty_text_attribute(element, "name", description.name);
    for (const auto& [index, packet] : description.address_packets) {
        tinyxml2::XMLElement& child = *element.InsertNewChildElement("address");
        set_number_attribute(child, "index", std::uint32_t{index});
        set_nonempty_text_attribute(child, "name", packet.name);
        set_nonempty_text_attribute(child, "description", packet.description);
        set_text_attribute(
            child, "type",
            name_of(packet.type, address_types, "Invalid spe_address_packet_description_t::type_t "));
    }
    for (const auto& [index, packet] : description.counter_packets) {
        tinyxml2::XMLElement& child = *element.InsertNewChildElement("counter");
        set_number_attribute(child, "index", std::uint32_t{index});
        set_nonempty_text_attribute(child, "name", packet.name);
        set_nonempty_text_attribute(child, "description", packet.description);
        set_nonempty_text_attribute(child, "unit", packet.unit);
        set_text_attribute(
            child, "type",
            name_of(packet.type, counter_types, "Invalid spe_counter_packet_description_t::type_t"));
    }
    for (const auto& [index, packet] : description.data_source_packets) {
        tinyxml2::XMLElement& child = *element.InsertNewChildElement("data-source");
        set_number_attribute(child, "index", std::uint32_t{index});
        set_nonempty_text_attribute(child, "name", packet.name);
        set_nonempty_text_attribute(child, "description", packet.description);
    }
    for (const auto& [index, packet] : description.event_packets) {
        const spe_event_packet_description_t& event = packet;
        tinyxml2::XMLElement& child = *element.InsertNewChildElement("event");
        // The key of the packet entry is its bit number, so it goes through the same check as the
        // filter and condition bits, and a none_bit key leaves the attribute out.
        set_spe_bit(child, "bit", index);
        set_spe_bit(child, "filter-bit", event.filter_bit);
        set_spe_bit(child, "condition-bit", event.condition_bit);
        set_text_attribute(child, "show-by-default",
                           name_of(event.show_by_default, show_by_default,
                                   "Invalid spe_event_packet_description_t::show_by_default_t"));
        set_text_attribute(child, "set-mode",
                           name_of(event.set_mode, set_modes, "Invalid spe_event_packet_description_t::set_mode_t"));
        set_flag(child, "condition-inverted", event.condition_inverted);
        set_nonempty_text_attribute(child, "name", event.name);
        set_nonempty_text_attribute(child, "description", event.description);
        set_nonempty_text_attribute(child, "ratio-label", event.ratio_label);
        set_nonempty_text_attribute(child, "clear-label", event.clear_label);
        set_nonempty_text_attribute(child, "set-label", event.set_label);
        // Orders the operations by class, then subclass, then mask, so the output does not depend
        // on the order in which the container yields them: (1, 2, 0) comes before (1, 2, 15), and
        // both before (2, 0, 0).
        const auto op_order = [](const spe_valid_op_type_t& op) {
            return std::tuple(to_underlying_type(op.op_clazz), op.subclass, op.subclass_mask);
        };
        for (const spe_valid_op_type_t* op : sorted_entries(event.valid_op_types, op_order)) {
            tinyxml2::XMLElement& op_element = *child.InsertNewChildElement("valid-op-type");
            set_text_attribute(op_element, "class",
                               name_of(op->op_clazz, op_classes, "Invalid spe_valid_op_type_t::op_clazz_t"));
            set_hex8(op_element, "sub-class", op->subclass);
            set_hex8(op_element, "sub-class-mask", op->subclass_mask);
        }
    }
}

// Serves a document element and the printer alike. With the printer, the element must have just
// been opened, and the names used here must differ from those in write_attributes: the printer
// writes each pushed attribute as it comes, whereas a document element replaces an earlier value
// of the same name.
template <class target_t>
void write_texts(target_t& element, const counter_basic_properties_t& properties)
{
    static constexpr const char* device_types[] = {"cpu", "display", "gpu", "system-wide", "video"};
    static constexpr const char* classes[] = {"delta", "incident", "absolute", "activity", "constant"};
    static constexpr const char* displays[] = {"accumulate", "hertz", "average", "maximum", "minimum"};
    static constexpr const char* rendering_types[] = {"filled", "line", "bar", "heatmap"};
    static constexpr const char* compositions[] = {"stacked", "overlay", "log10"};
    static constexpr const char* process_counter[] = {"no", "maybe", "yes"};

    put_nonempty_text(element, "title", properties.title);
    put_nonempty_text(element, "name", properties.name);
    put_nonempty_text(element, "description", properties.description);
    put_nonempty_text(element, "units", properties.units);
    put_text(element, "devtype_basic",
                       name_of(properties.device_type.basic_device_type, device_types, "Invalid basic_device_type_t"));
    put_nonempty_text(element, "devtype_name", properties.device_type.name);
    // A multiplier of exactly 1, and below a colour or core count of 0, write no attribute, so a
    // reader must supply the same values when they are absent.
    if (properties.multiplier != 1.0) {
        set_real(element, "multiplier", properties.multiplier);
    }
    put_text(element, "class", name_of(properties.counter_class, classes, "Invalid counter_class_t"));
    put_text(element, "display", name_of(properties.counter_display, displays, "Invalid counter_display_t"));
    put_text(element, "rendering_type",
                       name_of(properties.graph_rendering_type, rendering_types, "Invalid graph_rendering_type_t"));
    put_text(element, "series_composition",
                       name_of(properties.series_composition, compositions, "Invalid series_composition_t"));
    if (properties.colour != 0) {
        set_hex32(element, "color", properties.colour);
    }
    put_text(element, "proc",
                       name_of(properties.is_process_counter, process_counter, "Invalid is_process_counter_t"));
    if (properties.core_count != 0) {
        put_number(element, "cores", properties.core_count);
    }
    set_flag(element, "average_cores", properties.average_cores);
    set_flag(element, "average_selection", properties.average_selection);
    set_flag(element, "percentage", properties.percentage);
    for (std::size_t i = 0; i < properties.activities.size(); ++i) {
        const counter_activity_t& activity = properties.activities[i];
        // Numbers start at 1 and follow the position in the list, so an unnamed activity leaves a
        // gap: with the second of three unnamed, activity1 and activity3 are written and activity2
        // is not. The name and the colour are left out independently of each other.
        const std::string number = std::to_string(i + 1);
        put_nonempty_text(element, ("activity" + number).c_str(), activity.name);
        if (activity.colour != 0) {
            set_hex32(element, ("activity_color" + number).c_str(), static_cast<std::uint32_t>(activity.colour));
        }
    }
}

template <class target_t>
void write_attributes(target_t& element, const capture_counter_attributes_t& counter)
{
    static constexpr const char* modes[] = {"per-core", "system-wide"};
    static constexpr const char* energy_types[] = {"none", "current", "energy", "power", "voltage"};

    const counter_attributes_t& common = counter.common;
    put_nonempty_text(element, "counter", common.counter_name);
    put_nonempty_text(element, "regex", common.ftrace_regex);
    put_nonempty_text(element, "tracepoint", common.ftrace_tracepoint_name);
    put_nonempty_text(element, "arg", common.ftrace_tracepoint_field);
    // The code is optional: an absent one writes nothing, while a present code of 0 is still
    // written.
    if (common.event_code) {
        put_number(element, "event", static_cast<std::uint64_t>(*common.event_code));
    }
    put_text(element, "mode", name_of(common.mode, modes, "Invalid counter_mode_t"));
    set_flag(element, "derived", common.derived);
    put_nonempty_text(element, "device_instance", counter.device_instance);
    if (counter.energy_counter_type != energy_counter_type_t::none) {
        put_text(element, "energy_type",
                           name_of(counter.energy_counter_type, energy_types, "Invalid energy_counter_type_t"));
    }
    if (counter.cluster_no) {
        put_number(element, "cluster", static_cast<std::uint32_t>(*counter.cluster_no));
    }
    // Unlike the cluster above, which is optional and may be written as 0, a count of 0 is treated
    // as unset.
    if (counter.ebs_count != 0) {
        put_number(element, "count", counter.ebs_count);
    }
    set_flag(element, "alignment", counter.alignment_supported);
    set_flag(element, "selected", counter.selected);
    set_flag(element, "from_ftrace", counter.from_ftrace);
    set_flag(element, "hide_by_default", counter.hidden_by_default);
    set_flag(element, "dynamic", counter.dynamic);
    // Written in both states: the reader takes a missing value as available.
    set_bool(element, "is_available_live", counter.available_in_live);
    set_flag(element, "high_resolution", counter.high_resolution);
}

} // namespace

counters_metadata_writer_t::counters_metadata_writer_t() : metadata_document_writer_t("counters.xml", "counters")
{}

void counters_metadata_writer_t::write_counter_texts(tinyxml2::XMLElement& element,
                                                     const counter_basic_properties_t& properties)
{
    write_texts(element, properties);
}

void counters_metadata_writer_t::write_counter_attributes(tinyxml2::XMLElement& element,
                                                          const capture_counter_attributes_t& counter)
{
    write_attributes(element, counter);
}

// The flag signed_key only chooses how the same 32 bits print: 0xffffffff comes out as -1 when
// signed and as 4294967295 otherwise. Static counters use the signed form, annotation and atrace
// counters the unsigned one, so a reader must parse the key according to the parent element.
void counters_metadata_writer_t::add_counter_vm(tinyxml2::XMLElement& element, std::uint64_t vm, std::uint32_t key,
                                                bool signed_key, std::uint32_t max_device_no)
{
    tinyxml2::XMLElement& child = append_element(element, "vm");
    set_number_attribute(child, "vm", vm);
    if (signed_key) {
        set_number_attribute(child, "key", static_cast<std::int32_t>(key));
    } else {
        set_number_attribute(child, "key", key);
    }
    set_number_attribute(child, "max_device_no", max_device_no);
}

void counters_metadata_writer_t::add_static_counter(std::uint64_t vm, std::uint32_t key,
                                                    const capture_counter_attributes_t& counter,
                                                    std::uint32_t max_device_no)
{
    tinyxml2::XMLElement& element = append_element(root(), "static_counter");
    write_counter_texts(element, counter.common.basic_properties);
    write_counter_attributes(element, counter);
    add_counter_vm(element, vm, key, /*signed_key=*/true, max_device_no);
}

// The source is called during printing, not here, so whatever it refers to must stay valid until
// then, and it must answer each index from 0 to count - 1.
void counters_metadata_writer_t::add_printed_static_counters(std::uint64_t vm, std::size_t count,
                                                             static_counter_source_t source)
{
    printed_counters_.push_back({vm, count, std::move(source)});
}

void counters_metadata_writer_t::print_root_children(tinyxml2::XMLPrinter& printer) const
{
    // Printed as the document's own static_counter elements print: a tree of
    // them costs kilobytes per counter, where the file takes a few hundred
    // bytes.
    constexpr bool compact = true;
    printed_attributes_t attributes(printer);
    // One object serves all calls, so a source has to set each field it wants printed: what it
    // leaves alone still holds the previous counter's value.
    static_counter_t counter;
    for (const printed_counters_t& printed : printed_counters_) {
        for (std::size_t index = 0; index < printed.count; ++index) {
            printed.source(index, counter);
            printer.OpenElement("static_counter", compact);
            write_texts(attributes, counter.counter.common.basic_properties);
            write_attributes(attributes, counter.counter);
            // Both attribute writers must have finished before this tag opens, because the printer
            // can add attributes only to the tag opened last.
            printer.OpenElement("vm", compact);
            put_number(attributes, "vm", printed.vm);
            // Signed, to match what add_static_counter has add_counter_vm write for the same kind
            // of element.
            put_number(attributes, "key", static_cast<std::int32_t>(counter.key));
            put_number(attributes, "max_device_no", counter.max_device_no);
            printer.CloseElement(compact);
            printer.CloseElement(compact);
        }
    }
}

// Writes only the descriptive texts and the vm child; capture attributes such as mode, event or
// selected are not written for annotation counters, here or in the kernel variant below.
void counters_metadata_writer_t::add_userspace_annotation_counter(std::uint64_t vm, std::uint32_t key,
                                                                  const capture_counter_attributes_t& counter,
                                                                  std::uint32_t max_device_no)
{
    tinyxml2::XMLElement& element = append_element(root(), "userspace_annotation_counter");
    write_counter_texts(element, counter.common.basic_properties);
    add_counter_vm(element, vm, key, /*signed_key=*/false, max_device_no);
}

void counters_metadata_writer_t::add_kernel_annotation_counter(std::uint64_t vm, std::uint32_t key,
                                                               const capture_counter_attributes_t& counter,
                                                               std::uint32_t max_device_no)
{
    tinyxml2::XMLElement& element = append_element(root(), "kernel_annotation_counter");
    write_counter_texts(element, counter.common.basic_properties);
    add_counter_vm(element, vm, key, /*signed_key=*/false, max_device_no);
}

void counters_metadata_writer_t::add_atrace_counter(std::uint64_t vm, std::uint32_t key, std::string_view name,
                                                    std::uint32_t max_device_no)
{
    tinyxml2::XMLElement& element = append_element(root(), "atrace_counter");
    set_nonempty_text_attribute(element, "name", name);
    add_counter_vm(element, vm, key, /*signed_key=*/false, max_device_no);
}

// Keeps the largest device number for each pair of metric key and VM: after calls with 3, 1 and 5
// for one pair the stored value is 5. A value noted after add_metric does not reach the element
// already written.
void counters_metadata_writer_t::note_metric_max_device_no(std::uint64_t vm, const std::set<std::uint32_t>& metric_keys,
                                                           std::uint32_t max_device_no)
{
    for (const std::uint32_t key : metric_keys) {
        const auto [it, inserted] = metric_max_device_no_[key].try_emplace(vm, max_device_no);
        if (!inserted) {
            it->second = std::max(it->second, max_device_no);
        }
    }
}

void counters_metadata_writer_t::add_metric(std::uint64_t vm, std::uint32_t key,
                                            const capture_counter_attributes_t& counter,
                                            std::int32_t sampling_event_key, std::uint64_t sample_period,
                                            std::uint64_t strobe_period, bool ebs_based,
                                            std::span<const metric_event_description_t> events)
{
    // The null slot has no word to print; the check against none below keeps that type from being
    // looked up.
    static constexpr const char* event_types[] = {nullptr, "cycles", "return"};

    tinyxml2::XMLElement& element = append_element(root(), "metric");
    write_counter_texts(element, counter.common.basic_properties);
    write_counter_attributes(element, counter);
    tinyxml2::XMLElement& child = append_element(element, "vm");
    set_number_attribute(child, "vm", vm);
    set_number_attribute(child, "key", static_cast<std::int32_t>(key));
    set_number_attribute(child, "sampling_event_key", sampling_event_key);
    set_number_attribute(child, "sample_period", sample_period);
    set_number_attribute(child, "strobe_period", strobe_period);
    set_bool(child, "ebs_based", ebs_based);

    // Finding no metric is not an error: the element is written all the same, and only its events
    // go without names.
    const auto metric = metrics::find_metric_for_counter(counter.common.counter_name);
    // The level is tested first because formatting the counter into a string would be wasted work
    // when debug logging is off.
    if (!metric && logging::is_enabled(logging::log_level_t::debug)) {
        std::ostringstream printed;
        xml::print_energy_counter(printed, counter);
        VANTOR_LOG(debug) << "Failed to find metric processor for " << printed.str();
    }
    // The attribute is left out when nothing was noted for this key and VM. Using find instead of
    // indexing keeps the lookup from adding empty entries.
    if (const auto devices = metric_max_device_no_.find(key); devices != metric_max_device_no_.end()) {
        if (const auto device = devices->second.find(vm); device != devices->second.end()) {
            set_number_attribute(child, "max_device_no", device->second);
        }
    }
    for (const metric_event_description_t& event : events) {
        tinyxml2::XMLElement& event_element = append_element(child, "event");
        set_number_attribute(event_element, "code", event.code);
        set_number_attribute(event_element, "key", event.key);
        if (event.type != metric_event_type_t::none) {
            set_text_attribute(event_element, "type",
                               name_of(event.type, event_types, "Unexpected metric_event_type_t"));
        }
        // The descriptor's event_name may be null even when a metric is found, so both are tested
        // before the event code is turned into a name.
        if (metric && metric->descriptor->event_name != nullptr) {
            set_nonempty_text_attribute(event_element, "name", metric->descriptor->event_name(event.code));
        }
    }
}

// Uses are grouped by the description's address, not its content, so two equal descriptions at
// different addresses give two groups. The pointer is read only in finish_document, so the
// description must live until then. The index map holds positions in spe_uses_, which must
// therefore not be reordered or have entries removed on its own.
void counters_metadata_writer_t::add_spe(std::uint64_t vm, std::uint32_t device_no,
                                         const spe_target_description_t* description)
{
    const auto [index, inserted] = spe_use_index_.try_emplace(description, spe_uses_.size());
    if (inserted) {
        spe_uses_.push_back({description, {}});
    }
    auto& devices = spe_uses_[index->second].devices;
    const std::pair pair{vm, device_no};
    // A repeated pair is ignored: adding (1, 0), (1, 0) and (1, 2) leaves two pairs, in the order
    // they first came.
    if (std::ranges::find(devices, pair) == devices.end()) {
        devices.push_back(pair);
    }
}

// Can run again after further add_spe calls: the spe elements of the previous run are removed
// first, so the full list is rebuilt without writing earlier uses twice.
void counters_metadata_writer_t::finish_document()
{
    for (tinyxml2::XMLElement* element : spe_elements_) {
        root().DeleteChild(element);
    }
    // DeleteChild has freed these elements, so the old pointers must go before new ones are
    // stored.
    spe_elements_.clear();
    for (const spe_use_t& use : spe_uses_) {
        VANTOR_ASSERT_MSG(use.description != nullptr, "description != nullptr");
        tinyxml2::XMLElement* element = &append_element(root(), "spe");
        VANTOR_ASSERT_MSG(element != nullptr, "element != nullptr");
        spe_elements_.push_back(element);
        write_spe_description(append_element(*element, "description"), *use.description);
        for (const auto& [vm, device_no] : use.devices) {
            tinyxml2::XMLElement& child = append_element(*element, "vm");
            set_number_attribute(child, "vm", vm);
            set_number_attribute(child, "device_no", device_no);
        }
    }
}

} // namespace vantor::analysis::db::write
