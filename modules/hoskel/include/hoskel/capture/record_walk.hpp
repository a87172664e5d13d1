#pragma once

#include <span>

#include "hoskel/capture/stop_request.hpp"
#include "core/executors/progress_monitor_to_percent_progress.hpp"
#include "hoskel/capture/progress_step.hpp"
#include "hoskel/capture/v1/event_consumer.hpp"
#include "hoskel/codec/v1/record_codec.hpp"
#include "hoskel/recordbuffer/record_buffer.hpp"
#include "hoskel/recordbuffer/timestamp_order.hpp"

namespace vantor::hoskel::capture {

enum class walk_outcome_t : std::uint8_t {
    completed = 0,
    cancelled = 1,
};

// Decodes the records of the index in its order and hands each to the
// consumer. Before record i of n it polls `cancel` (and stops there when it
// is set) and reports set_step_progress(i, n). Every record's timestamp must
// be the entry's or use_last_timestamp; a type outside 1 to 9 fails with
// "Unexpected hoskel_record_type_t". Records go on in absolute ticks.
walk_outcome_t walk_records(std::span<const recordbuffer::timestamp_index_entry_t> index,
                            recordbuffer::record_buffer_t& record_buffer, codec::v1::record_codec_t& codec,
                            v1::event_consumer_t& consumer, const stop_request_t& cancel,
                            progress_monitor_t<hoskel_progress_step_t>& progress);

} // namespace vantor::hoskel::capture
