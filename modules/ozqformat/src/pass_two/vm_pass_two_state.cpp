/*
 * Assembles the second pass over one VM's capture and connects its parts. The ftrace and perf
 * record processors are built on the enqueuer, which feeds the queue; the queue releases events to
 * the sorted consumer, which is built over the tracker and the writer. Warnings from either end
 * finish in the writer. Because the consumer side may run on another thread, code on the producing
 * side has to let the queue catch up before it touches the writer.
 */
#include "ozqformat/pass_two/vm_pass_two_state.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/types/input_hash.hpp"
#include "ozqformat/capture/capture_version_code.hpp"
#include "ozqformat/pass_two/perf_counter_values.hpp"

namespace vantor::ozqformat::pass_two {

// Needs bind_writer to have run, which the constructor below does before it calls the SPE
// processor factory.
db::db_writer_event_consumer_t& vm_event_enqueuer_t::writer() const
{
    VANTOR_ASSERT_MSG(writer_ != nullptr, "writer != nullptr");
    // The writer consumes released events, maybe on a thread of its own:
    // it is ours only once that has caught up.
    queue_->catch_up();
    return *writer_;
}

// Derived and metric counters are ruled out first, so even a definite process counter is refused
// if it is one of those. After that a definite process counter is accepted on any device, and the
// rest depend on the device type.
bool is_preregistered_static_counter(const capture_counter_attributes_t& counter) noexcept
{
    const counter_attributes_t& common = counter.common;
    const counter_basic_properties_t& properties = common.basic_properties;
    if (common.derived || common.metric) {
        return false;
    }
    if (properties.is_process_counter == is_process_counter_t::yes) {
        return true;
    }
    switch (properties.device_type.basic_device_type) {
    case basic_device_type_t::cpu:
        // An event code is enough for a CPU counter. Without one, a "maybe" process counter passes
        // unless its class is absolute, and a counter that is definitely not a process counter
        // fails.
        return common.event_code.has_value() || (properties.is_process_counter == is_process_counter_t::maybe &&
                                                 properties.counter_class != counter_class_t::absolute);
    case basic_device_type_t::gpu:
        return properties.counter_class == counter_class_t::activity;
    default:
        return false;
    }
}

namespace {

input_set_t<counter_key_t> perf_attribute_key_set(const state::perf_state_tracker_t& perf_state)
{
    input_set_t<counter_key_t> keys;
    for (const std::uint32_t key : state::sampled_thread_keys(perf_state)) {
        keys.insert(static_cast<counter_key_t>(key));
    }
    return keys;
}

} // namespace

ftrace_config_t make_ftrace_config(const capture::detail::capture_xml_properties_t& properties,
                                   const capture::perfprotocol::uname_version_t& kernel_version)
{
    std::vector<named_counter_t> names;
    // Holds references into properties.counters instead of copies, so the vector must not outlive
    // this call's argument.
    std::vector<std::pair<counter_key_t, std::reference_wrapper<const capture_counter_attributes_t>>> counters;
    names.reserve(properties.counters.size());
    counters.reserve(properties.counters.size());
    for (const auto& [key, description] : properties.counters) {
        names.push_back({description.counter.common.counter_name, key});
        counters.emplace_back(key, description.counter);
    }
    ftrace_config_t config;
    config.gpu_counter_keys = find_gpu_counter_keys(names);
    config.kernel_version_class = kernel_version_class(kernel_version);
    config.atrace_enabled = is_atrace_enabled(counters, properties.protocol);
    return config;
}

// Members are initialised in their declaration order, and later ones here are built from earlier
// ones: ftrace_ even calls enqueuer_.ftrace_config(), so enqueuer_ must be declared before it. The
// addresses of the properties and the VM state are kept, so both must outlive this object.
vm_pass_two_state_t::vm_pass_two_state_t(inputs_t inputs)
    : properties_(&inputs.properties), vm_state_(&inputs.vm_state),
      tracker_(inputs.vm, inputs.allocator, inputs.pool, inputs.referenced_paths, inputs.kernel_mappings),
      writer_(inputs.feature_flags, inputs.vm, inputs.root, tracker_, inputs.off_cpu_profiling, inputs.application_mode,
              perf_attribute_key_set(inputs.vm_state.perf_state), inputs.make_families, inputs.capture_bytes),
      sorted_consumer_(tracker_, writer_), queue_(sorted_consumer_),
      enqueuer_(inputs.vm,
                vm_capture_context_t{inputs.properties, inputs.vm_state.perf_state, inputs.static_counters,
                                     inputs.cpufreq_counters, inputs.tracepoint_counters, inputs.atrace_counter_keys,
                                     inputs.spe_targets},
                inputs.timestamp_mapper, queue_, make_ftrace_config(inputs.properties, inputs.vm_state.kernel_version)),
      ftrace_(enqueuer_, inputs.cpufreq_counters, inputs.tracepoint_counters, inputs.atrace_counter_keys,
              enqueuer_.ftrace_config()),
      ftrace_records_(enqueuer_, ftrace_, inputs.vm_state.tracepoint_formats), perf_records_(enqueuer_, inputs.vm_state)
{
    // ftrace_records_ is itself constructed from the enqueuer, so the enqueuer can learn of it
    // only now, after both exist.
    enqueuer_.bind_writer(writer_);
    enqueuer_.bind_ftrace_records(ftrace_records_);
    db::counter_key_registry_t& registry = writer_.counter_key_registry();
    // The registry gets addresses, not copies, so counters and perf state must stay in place while
    // it uses them.
    registry.static_counters = &inputs.static_counters;
    registry.perf_state = &inputs.vm_state.perf_state;
    perf_records_.set_counter_steps(make_perf_counter_steps(enqueuer_, inputs.vm_state));
    // The same ftrace_ object also serves ftrace_records_, so tracepoints from both record sources
    // meet in one processor.
    perf_records_.set_tracepoint_processor(&ftrace_);
    // After the warnings of every event released before it, as when the
    // queue consumes on this thread.
    enqueuer_.set_warning_receiver([this](warning_t warning) {
        queue_.catch_up();
        writer_.add_warning(std::move(warning));
    });
    // The tracker runs where the writer consumes, so it adds its own
    // warnings directly.
    tracker_.set_warning_receiver([this](warning_t warning) { writer_.add_warning(std::move(warning)); });
    // The factory receives this object itself, so it runs after the bindings above. It also takes
    // over spe_data, which is moved from afterwards.
    if (inputs.make_spe_data_processor) {
        enqueuer_.set_spe_data_processor(inputs.make_spe_data_processor(*this, std::move(inputs.spe_data)));
    }
    for (const auto& [key, description] : inputs.properties.counters) {
        if (is_preregistered_static_counter(description.counter)) {
            writer_.preregister_static_counter(key);
        }
    }
}

} // namespace vantor::ozqformat::pass_two
