#pragma once

// What the pass-one tests share: the failure a call raised as one line of
// text, a recording progress monitor, capture properties of a given protocol
// and the walk of a data file held in memory.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "ozqformat/capture/detail/capture_xml_properties.hpp"
#include "ozqformat/capture/frame_stream.hpp"
#include "ozqformat/capture/ozqformat_progress_step.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"
#include "testing/codec_failure.hpp"

namespace vantor::ozqformat::testing {

// "codec <n>: <message>", "assertion: <text>", "invalid_argument: <text>",
// "out_of_range", "system_error <n>", or "" when the call returned.
template <typename function_t>
std::string failure_of(function_t&& call)
{
    try {
        call();
    } catch (const codec_exception_t& error) {
        return "codec " + std::to_string(error.code().value()) + ": " + vantor::testing::codec_message_of(error);
    } catch (const assertion_failure_t& failure) {
        return std::string("assertion: ") + failure.what();
    } catch (const std::invalid_argument& error) {
        return std::string("invalid_argument: ") + error.what();
    } catch (const std::out_of_range&) {
        return "out_of_range";
    } catch (const std::system_error& error) {
        return "system_error " + std::to_string(error.code().value());
    }
    return "";
}

// Every call as a line: "step 1 0/2", "progress 17/40".
class recording_step_monitor_t final : public capture::ozqformat_progress_monitor_t {
public:
    void set_step(capture::ozqformat_progress_step_t step, std::uint64_t done, std::uint64_t total) override
    {
        events.push_back("step " + std::to_string(static_cast<std::uint32_t>(step)) + " " + std::to_string(done) + "/" +
                         std::to_string(total));
    }
    void set_step_progress(std::uint64_t done, std::uint64_t total) override
    {
        events.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
    }
    void complete() override { events.push_back("complete"); }
    void warning(std::string_view text) override { events.push_back("warning " + std::string(text)); }

    std::vector<std::string> events;
};

// Properties of a perf capture of the given protocol number (965: 9.6.5).
inline capture::detail::capture_xml_properties_t perf_properties(std::uint32_t protocol = 965)
{
    capture::detail::capture_xml_properties_t properties;
    properties.protocol.type = xml::capture_protocol_type_t::perf;
    properties.protocol.protocol = protocol;
    return properties;
}

// Walks one data file held in memory as file index 0.
inline bool decode_file(pass_one::vm_event_consumer_and_state_t& state, std::span<const std::uint8_t> file,
                        std::uint32_t file_index = 0)
{
    recording_step_monitor_t progress;
    cancellation_predicate_t cancellation;
    return capture::perfprotocol::decode_frames(state, progress, cancellation, file_index, file.data(), file.size());
}

} // namespace vantor::ozqformat::testing
