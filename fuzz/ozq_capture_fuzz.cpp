// A whole ozq capture turned into its database as generation does: a fixed
// captured.xml (a perf capture of protocol 965 with the two software
// counters of the seed recordings) beside the fuzzed data file, through the
// capture documents, pass one's frame index and pass two's replay of the perf
// records into index.db, data.db and the metadata documents. The capture is the
// scratch directory, emptied before each run. Only the
// failures the passes document may leave: codec_exception_t,
// assertion_failure_t, and the standard errors pass one documents
// (std::invalid_argument for sub-frame addresses outside their frame or
// timestamps of two clocks, std::out_of_range for a legacy keys record with
// more keys than ids, std::system_error for a number in a uname or format
// text beyond its width). A sanitizer report, any other exception, an
// allocation beyond the limit or a run beyond the time limit is a finding.
//
// Input: the capture's first data file, "0000000000" (4-byte frame lengths,
// each followed by its frame).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/logging/logging.hpp"
#include "db/db_feature_flags.hpp"
#include "fuzz_files.hpp"
#include "ozqformat/capture/db_generation_main.hpp"

namespace {

using namespace vantor;

constexpr std::string_view captured_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<captured version=\"1\" type=\"perf\" protocol=\"965\" backtrace_processing=\"perf\">\n"
    "  <target name=\"fuzz\" os=\"Linux\" os_version=\"6.1.0\" cores=\"8\"/>\n"
    "  <counters>\n"
    "    <counter counter=\"cpu-clock\" key=\"1\"/>\n"
    "    <counter counter=\"task-clock\" key=\"2\"/>\n"
    "  </counters>\n"
    "</captured>\n";

class quiet_progress_t final : public ozqformat::capture::ozqformat_progress_monitor_t {
public:
    void set_step(ozqformat::capture::ozqformat_progress_step_t, std::uint64_t, std::uint64_t) override {}
    void set_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void warning(std::string_view) override {}
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Made before the first input: made during it, its allocations outlive
    // the input, and libFuzzer runs the input once more to look for a leak.
    fuzz::scratch_directory_t::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    logging::global_min_level.store(logging::log_level_t::fatal);
    fuzz::scratch_directory_t& scratch = fuzz::scratch_directory_t::instance();
    scratch.clear();
    scratch.write("captured.xml",
                  fuzz::bytes_t(reinterpret_cast<const std::uint8_t*>(captured_xml.data()), captured_xml.size()));
    scratch.write("0000000000", fuzz::bytes_t(data, size));
    const std::filesystem::path& capture = scratch.path();

    quiet_progress_t progress;
    const cancellation_predicate_t cancellation;
    try {
        ozqformat::capture::db_generation_main(capture, "analyze_capture", progress, cancellation,
                                               db::all_features_policy());
    } catch (const codec_exception_t&) {
    } catch (const assertion_failure_t&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    } catch (const std::system_error&) {
    }
    return 0;
}
