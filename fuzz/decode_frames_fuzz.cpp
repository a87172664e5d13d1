// One data file, as the fuzzer writes it, walked by pass one into its state,
// then turned into the time base and the reload list as the driver does. Only
// the failures the decoders document may leave; anything else, a sanitizer
// report or an allocation beyond the limit is a finding.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "ozqformat/capture/detail/capture_xml_properties.hpp"
#include "ozqformat/capture/frame_stream.hpp"
#include "ozqformat/capture/pass_one_steps.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"

namespace {

using namespace vantor;
using namespace vantor::ozqformat;

class quiet_progress_t final : public capture::ozqformat_progress_monitor_t {
public:
    void set_step(capture::ozqformat_progress_step_t, std::uint64_t, std::uint64_t) override {}
    void set_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void warning(std::string_view) override {}
};

const capture::detail::capture_xml_properties_t& properties()
{
    static const capture::detail::capture_xml_properties_t perf_capture = [] {
        capture::detail::capture_xml_properties_t p;
        p.protocol.type = vantor::ozqformat::xml::capture_protocol_type_t::perf;
        p.protocol.protocol = 965;
        return p;
    }();
    return perf_capture;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    pass_one::vm_event_consumer_and_state_t state(properties());
    quiet_progress_t progress;
    const cancellation_predicate_t cancellation;
    try {
        capture::perfprotocol::decode_frames(state, progress, cancellation, 0, data, size);
        const capture::timesync_info_t timesync = state.vm.timestamp_tracker.make_timesync_info();
        const capture::timestamp_mapper_t mapper(timesync);
        capture::perfprotocol::detail::make_reload_list(state.frame_index, mapper);
        capture::perfprotocol::detail::map_aux_markers(std::move(state.frame_index.aux_markers), mapper);
    } catch (const codec_exception_t&) {
    } catch (const assertion_failure_t&) {
    } catch (const std::invalid_argument&) {
        // Sub-frame addresses outside their frame, timestamps of two clocks.
    } catch (const std::out_of_range&) {
        // A legacy keys record with more keys than its block has ids.
    } catch (const std::system_error&) {
        // A number in a uname or format text beyond its width.
    }
    return 0;
}
