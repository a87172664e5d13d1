#include "ozqformat/pass_two/vm_pass_two_state.hpp"

#include <utility>

namespace vantor::ozqformat::pass_two {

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
        return common.event_code.has_value() || (properties.is_process_counter == is_process_counter_t::maybe &&
                                                 properties.counter_class != counter_class_t::absolute);
    case basic_device_type_t::gpu:
        return properties.counter_class == counter_class_t::activity;
    default:
        return false;
    }
}

vm_pass_two_state_t::vm_pass_two_state_t(inputs_t inputs)
    : tracker_(inputs.vm, inputs.allocator, inputs.pool, inputs.referenced_paths, inputs.kernel_mappings),
      writer_(inputs.feature_flags, inputs.vm, inputs.root, tracker_, inputs.off_cpu_profiling, inputs.application_mode,
              std::move(inputs.sampled_thread_keys), inputs.make_families),
      sorted_consumer_(tracker_, writer_), queue_(sorted_consumer_),
      enqueuer_(inputs.vm, inputs.timestamp_mapper, queue_, std::move(inputs.ftrace_config), inputs.gpu_device_type)
{}

} // namespace vantor::ozqformat::pass_two
