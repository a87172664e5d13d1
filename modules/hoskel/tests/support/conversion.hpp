#pragma once

// Runs the format layer over a whole hoskel.raw image as the capture walk
// does: magic, header, record buffer, timestamp order, then every record
// through the codec into a recording consumer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/progress_monitor_to_percent_progress.hpp"
#include "core/warning_tracker.hpp"
#include "hoskel/capture/progress_step.hpp"
#include "hoskel/capture/record_walk.hpp"
#include "hoskel/codec/v1/header_data.hpp"
#include "hoskel/recordbuffer/timestamp_order.hpp"
#include "support/writer.hpp"
#include "support/recording_consumer.hpp"

namespace vantor::hoskel::testing {

class recording_step_progress_t final : public progress_monitor_t<capture::hoskel_progress_step_t> {
public:
    void set_step(capture::hoskel_progress_step_t step, std::uint64_t done, std::uint64_t total) override;
    void set_step_progress(std::uint64_t done, std::uint64_t total) override;
    void complete() override { calls.emplace_back("complete"); }
    void warning(std::string_view text) override { calls.emplace_back("warning " + std::string(text)); }

    std::vector<std::string> calls;
};

// Sets the flag when progress reaches record `at` of the walk.
class cancelling_step_progress_t final : public progress_monitor_t<capture::hoskel_progress_step_t> {
public:
    cancelling_step_progress_t(cancellation_predicate_t& cancel, std::uint64_t at) : cancel_(cancel), at_(at) {}

    void set_step(capture::hoskel_progress_step_t, std::uint64_t, std::uint64_t) override {}
    void set_step_progress(std::uint64_t done, std::uint64_t) override;
    void complete() override {}
    void warning(std::string_view) override {}

private:
    cancellation_predicate_t& cancel_;
    std::uint64_t at_;
};

struct conversion_t {
    std::optional<codec::v1::header_data_t> header;
    std::vector<recordbuffer::timestamp_index_entry_t> index;
    std::uint64_t disorder = 0;
    std::vector<warning_t> warnings;
    std::vector<std::string> records;
    capture::walk_outcome_t outcome = capture::walk_outcome_t::completed;
};

// `file` must outlive the result (the header's strings are views into it).
// Throws what the layers throw; a file without a magic is a
// std::invalid_argument. The series lookup knows `custom_series` custom
// series and the header's cores.
conversion_t convert(const bytes_t& file, std::uint32_t custom_series = 8,
                     progress_monitor_t<capture::hoskel_progress_step_t>* progress = nullptr,
                     const cancellation_predicate_t* cancel = nullptr);

// The same without describing the records: `records` holds one empty line
// per record.
conversion_t convert_quietly(const bytes_t& file);

// Decodes only the header of a rendered file.
codec::v1::header_data_t decode_header(const bytes_t& file);

} // namespace vantor::hoskel::testing
