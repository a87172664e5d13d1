#pragma once

// A consumer that writes each record it receives as one line of text, and a
// series lookup with fixed, visible numbering: tests compare what the walk
// decoded as plain lines.

#include <cstdint>
#include <string>
#include <vector>

#include "hoskel/capture/v1/event_consumer.hpp"
#include "hoskel/codec/v1/counter_series_lookup.hpp"

namespace vantor::hoskel::testing {

class recording_consumer_t final : public capture::v1::event_consumer_t {
public:
    void on_sample(const codec::v1::record_sample_t& record) override;
    void on_context_switch(const codec::v1::record_context_switch_t& record) override;
    void on_annotation(const codec::v1::record_annotation_t& record) override;
    void on_idle(const codec::v1::record_idle_t& record) override;
    void on_pc_sample(const codec::v1::record_pc_sample_t& record) override;
    void on_counter(const codec::v1::record_counter_t& record) override;
    void on_warning(std::uint64_t time, std::uint32_t core, std::uint32_t type) override;

    std::vector<std::string> lines;
};

// PMU slot s of core c is series 100 c + s, PMU event e of core c is
// 10000 + 100 c + e (events below 100), custom series i is 50 + i. Cores at
// or above `cores`, events of 100 or more and custom numbers at or above
// `custom_series` are unknown and fail with the counter map's texts.
class numbered_series_lookup_t final : public codec::v1::counter_series_lookup_t {
public:
    numbered_series_lookup_t(std::uint32_t cores, std::uint32_t custom_series)
        : cores_(cores), custom_series_(custom_series)
    {}

    std::uint32_t custom_series_id(std::uint32_t index) const override;
    std::uint32_t pmu_series_id(std::uint32_t core_no, std::uint64_t slot) const override;
    std::uint32_t pmu_series_id_for_event(std::uint32_t core_no, std::uint32_t event) const override;

private:
    std::uint32_t cores_;
    std::uint32_t custom_series_;
};

} // namespace vantor::hoskel::testing
