#pragma once

// The "FTRACE 1" channel: the kernel's trace output as text, one event a
// line. Each trace line becomes one ftrace_line_t for the sink; a line
// starting "CPU:" is the kernel's notice of lost events, reported as a
// warning event at the latest line's time and once as a capture warning;
// anything else is ignored. Pass one cuts after every line, so the lines
// are indexed and replayed one by one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/types/ids.hpp"
#include "core/warning.hpp"
#include "data-source/perf/timestamp_tuple.hpp"
#include "ozqformat/external/external_protocol_processor.hpp"
#include "ozqformat/external/ftrace_records.hpp"
#include "ozqformat/external/ftrace_text_line.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"

namespace vantor::ozqformat::external {

template <typename state_t, external_event_sink sink_t>
class estate_ftrace_v1_t final : public external_protocol_processor_t, public construct_in_place_t {
public:
    estate_ftrace_v1_t(state_t&, sink_t& sink) : sink_(&sink) {}

    void consume(const std::uint8_t* data, std::size_t size) override
    {
        const std::string_view bytes(reinterpret_cast<const char*>(data), size);
        std::size_t at = 0;
        if (!pending_.empty()) {
            const std::size_t newline = bytes.find('\n');
            if (newline == std::string_view::npos) {
                pending_.append(bytes);
                return;
            }
            pending_.append(bytes.substr(0, newline));
            process_line(pending_);
            pending_.clear();
            at = newline + 1;
            cut_piece(*sink_, at, std::optional<capture::timestamp_tuple_t>());
        }
        for (std::size_t newline = bytes.find('\n', at); newline != std::string_view::npos;
             newline = bytes.find('\n', at)) {
            process_line(bytes.substr(at, newline - at));
            at = newline + 1;
            cut_piece(*sink_, at, std::optional<capture::timestamp_tuple_t>());
        }
        pending_.assign(bytes.substr(at));
    }

    // A last line without its newline is dropped.
    void finish() override {}

private:
    void process_line(std::string_view line)
    {
        if (line.size() > 3 && line.starts_with("CPU:")) {
            enqueue_at(
                *sink_, latest_,
                events::warning_event_t<void>{warning_t{std::string(ftrace_incomplete_capture_title), std::string(line),
                                                        warning_category_t::corruption, warning_severity_t::high}});
            sink_->add_warning(std::string(ftrace_incomplete_capture_title), std::string(ftrace_data_lost_text),
                               warning_category_t::corruption, warning_severity_t::high);
            return;
        }
        const std::optional<ftrace_line_t> record = pattern_.parse(line);
        if (!record) {
            return;
        }
        latest_ = record->timestamp;
        enqueue_ftrace_record(*sink_, *record);
    }

    sink_t* sink_;
    ftrace_text_line_pattern_t pattern_;
    capture::timestamp_tuple_t latest_;
    std::string pending_;
};

} // namespace vantor::ozqformat::external
