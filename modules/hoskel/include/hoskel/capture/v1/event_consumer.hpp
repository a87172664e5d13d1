#pragma once

#include <cstdint>

#include "hoskel/codec/v1/records.hpp"

namespace vantor::hoskel::capture::v1 {

// What the capture walk hands each decoded record to, in time order. Record
// times are absolute agent ticks; the consumer converts them to database
// time. The database writer event consumer implements it.
class event_consumer_t {
public:
    virtual ~event_consumer_t() = default;
    // Types 1, 2 and 4.
    virtual void on_sample(const codec::v1::record_sample_t& record) = 0;
    virtual void on_context_switch(const codec::v1::record_context_switch_t& record) = 0;
    virtual void on_annotation(const codec::v1::record_annotation_t& record) = 0;
    virtual void on_idle(const codec::v1::record_idle_t& record) = 0;
    virtual void on_pc_sample(const codec::v1::record_pc_sample_t& record) = 0;
    virtual void on_counter(const codec::v1::record_counter_t& record) = 0;
    virtual void on_warning(std::uint64_t time, std::uint32_t core, std::uint32_t type) = 0;
};

} // namespace vantor::hoskel::capture::v1
