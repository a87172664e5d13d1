#pragma once

// The counter definitions of a capture, looked up by key: the static
// counters of pass two (counter records, block counters, tracepoint, CPU
// frequency and GPU software counters), and the tracepoint counters by name.

#include <optional>
#include <string_view>

#include "core/assertion_failure.hpp"
#include "core/types/ids.hpp"
#include "ozqformat/capture/detail/capture_xml_properties.hpp"

namespace vantor::ozqformat::capture::detail {

// A counter kept per thread (a process counter): its values belong to
// threads, never to a CPU's group read.
inline bool is_thread_counter(const analysis::db::write::counter_consumer_description_t& series) noexcept
{
    return series.counter.common.basic_properties.is_process_counter == is_process_counter_t::yes;
}

class static_counter_series_mapper_t {
public:
    explicit static_counter_series_mapper_t(const capture_xml_properties_t& properties) noexcept
        : properties_(&properties)
    {}

    // The capture's definition of the counter, or none.
    const analysis::db::write::counter_consumer_description_t* find(counter_key_t key) const
    {
        const auto found = properties_->counters.find(key);
        return found == properties_->counters.end() ? nullptr : &found->second;
    }

    const capture_xml_properties_t& properties() const noexcept { return *properties_; }

private:
    const capture_xml_properties_t* properties_;
};

// The tracepoint counters of the capture, found by tracepoint name by the
// kernel tracepoint processor.
class tracepoint_counter_series_mapper_t {
public:
    explicit tracepoint_counter_series_mapper_t(const capture_xml_properties_t& properties) noexcept
        : properties_(&properties)
    {}

    // The counter of a tracepoint, by its full name ("group/event"), else
    // by its event name; none when neither names one. A metric counter here
    // breaks the capture's invariants.
    const analysis::db::write::counter_consumer_description_t* find(std::string_view name) const
    {
        auto key = properties_->tracepoints_by_name.find(name);
        if (key == properties_->tracepoints_by_name.end()) {
            key = properties_->tracepoints_by_event.find(name);
            if (key == properties_->tracepoints_by_event.end()) {
                return nullptr;
            }
        }
        const auto found = properties_->counters.find(key->second);
        if (found == properties_->counters.end()) {
            return nullptr;
        }
        VANTOR_ASSERT_MSG(!found->second.counter.common.metric, "!counter.common.metric");
        return &found->second;
    }

    const capture_xml_properties_t& properties() const noexcept { return *properties_; }

private:
    const capture_xml_properties_t* properties_;
};

} // namespace vantor::ozqformat::capture::detail
