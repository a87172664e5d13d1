#pragma once

// Job-slot occupancy of the GPU as the Tolbrin tracking of a Dulra channel's
// timeline streams reports it, turned into activity switch events of the
// slots' activity counters.

#include <cstdint>
#include <optional>

#include "core/types/task_id.hpp"
#include "data-source/zolp/tolbrin_processor.hpp"
#include "ozqformat/external/dulra_output.hpp"

namespace vantor::ozqformat::external {

class dulra_uds_tolbrin_activity_parser_t final : public ds::zolp::i_tolbrin_event_consumer_t {
public:
    dulra_uds_tolbrin_activity_parser_t(dulra_output_t& out, std::uint32_t stream_tid) noexcept
        : out_(&out), processor_(stream_tid)
    {}

    ds::zolp::tolbrin_processor_t& processor() noexcept { return processor_; }

    void switch_activity(std::uint32_t counter_key, std::uint64_t timestamp, std::optional<task_id_t> task,
                         std::uint32_t activity, std::uint32_t value) override;
    void add_warning(const warning_t& warning) override { out_->add_warning(warning); }

private:
    dulra_output_t* out_;
    ds::zolp::tolbrin_processor_t processor_;
};

} // namespace vantor::ozqformat::external
