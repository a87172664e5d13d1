#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/types/input_hash.hpp"
#include "hoskel/codec/byte_buffer_reader.hpp"
#include "hoskel/codec/v1/counter_series_lookup.hpp"
#include "hoskel/codec/v1/header_data.hpp"
#include "hoskel/codec/v1/records.hpp"

namespace vantor::hoskel::codec::v1 {

// Decodes record bodies, one at a time, and keeps what records only imply:
// the task each core runs with the reason it was switched to, and the last
// raw value of every PMU slot. Records must come in time order, so that PMU
// differences are taken between consecutive samples of a core.
//
// Each decoder takes the record's time (agent ticks), the core of the common
// header and a reader positioned after that header. A decoded record refers
// to the capture's bytes and to the codec's buffers until the next call.
class record_codec_t {
public:
    // `header` and `series` must outlive the codec. `first_timestamp` is the
    // timestamp of the first record in time order.
    record_codec_t(const header_data_t& header, const counter_series_lookup_t& series, std::uint64_t first_timestamp);

    std::uint64_t first_timestamp() const noexcept { return first_timestamp_; }

    // Types 1 (with_pc false) and 2. A core without a description throws
    // std::out_of_range "invalid vector subscript".
    record_sample_t decode_sample_record(std::uint64_t time, std::uint32_t core, byte_buffer_reader_t& reader,
                                         bool with_pc);
    record_context_switch_t decode_context_switch_record(std::uint64_t time, std::uint32_t core,
                                                         byte_buffer_reader_t& reader);
    record_sample_t decode_custom_counter_sample_record(std::uint64_t time, std::uint32_t core,
                                                        byte_buffer_reader_t& reader);
    record_annotation_t decode_annotation_record(std::uint64_t time, std::uint32_t core, byte_buffer_reader_t& reader);
    record_idle_t decode_idle_record(std::uint64_t time, std::uint32_t core, byte_buffer_reader_t& reader);
    record_pc_sample_t decode_pc_sample_record(std::uint64_t time, std::uint32_t core, byte_buffer_reader_t& reader);
    record_counter_t decode_counter_record(std::uint64_t time, std::uint32_t core, byte_buffer_reader_t& reader);
    record_warning_t decode_warning_record(std::uint64_t time, std::uint32_t core, byte_buffer_reader_t& reader);

    struct core_state_t {
        std::uint32_t task_id = 0;
        context_switch_reason_t reason = context_switch_reason_t::scheduled;
    };
    // The state a core's records left, if any has.
    std::optional<core_state_t> core_state(std::uint32_t core) const;

private:
    // A PMU slot of a described core: its last raw value and its series,
    // resolved on first use.
    struct pmu_slot_t {
        std::uint64_t previous = 0;
        std::optional<std::uint32_t> series;
    };
    struct described_core_t {
        std::optional<core_state_t> state;
        std::vector<pmu_slot_t> slots;
    };

    std::uint32_t read_task(byte_buffer_reader_t& reader);
    // The core's state, created for `task_id` when the core has none.
    core_state_t& state_of(std::uint32_t core, std::uint32_t task_id);
    const core_state_t* find_state(std::uint32_t core) const;
    // The core's reason after a sample of `task_id`.
    context_switch_reason_t note_task(std::uint32_t core, std::uint32_t task_id);
    core_state_t current_state(std::uint32_t core) const;
    // Adds the value of a series once per sample: false, and nothing added,
    // when the sample holds the series already.
    bool try_add_value(std::uint32_t series, std::uint64_t value);
    void add_value(std::uint32_t series, std::uint64_t value);
    record_sample_t sample(std::uint64_t time, std::uint64_t pc, std::uint32_t core, std::uint32_t task_id,
                           context_switch_reason_t reason) const;

    const header_data_t& header_;
    const counter_series_lookup_t& series_;
    std::uint64_t first_timestamp_;
    // The header's cores by number; records of other types than samples may
    // name any core, whose states are kept by number.
    std::vector<described_core_t> described_cores_;
    input_map_t<std::uint32_t, core_state_t> other_core_states_;

    // The values of the sample being decoded, and for each series id the
    // number of the sample that last used it, which finds a series given
    // twice in one record without a search.
    std::vector<series_value_t> values_;
    std::vector<std::uint64_t> sample_of_series_;
    std::uint64_t sample_number_ = 0;
};

} // namespace vantor::hoskel::codec::v1
