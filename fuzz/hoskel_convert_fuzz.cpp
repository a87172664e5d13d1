// A hoskel.raw file converted into its analysis database as the generation
// task does: the header, the record store and its time order, every record
// through the codec into the database writer, then the metadata documents.
// The capture directory is the scratch directory, emptied before each run. Only the failures the conversion documents may leave:
// codec_exception_t (the header's code 32), assertion_failure_t (bounds,
// layout and record checks) and the standard out-of-range errors of a
// counter sample's core or of a task or cluster missing from the tables
// ("invalid vector subscript", "invalid unordered_map<K, T> key"). A
// sanitizer report, any other exception, an allocation beyond the limit or a
// run beyond the time limit is a finding.
//
// Input: the whole hoskel.raw file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/assertion_failure.hpp"
#include "core/capture_layout.hpp"
#include "core/codec_error.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/logging/logging.hpp"
#include "fuzz_files.hpp"
#include "hoskel/capture/db_generation_main.hpp"

namespace {

using namespace vantor;

class quiet_progress_t final : public progress_monitor_t<hoskel::capture::hoskel_progress_step_t> {
public:
    void set_step(hoskel::capture::hoskel_progress_step_t, std::uint64_t, std::uint64_t) override {}
    void set_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void warning(std::string_view) override {}
};

bool is_documented_out_of_range(const std::out_of_range& failure)
{
    const std::string_view text = failure.what();
    return text == "invalid vector subscript" || text == "invalid unordered_map<K, T> key";
}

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
    const analysis::capture_directory_t capture{scratch.path()};
    scratch.write("hoskel.raw", fuzz::bytes_t(data, size));

    quiet_progress_t progress;
    const cancellation_predicate_t cancellation;
    try {
        hoskel::capture::db_generation_main(capture, progress, cancellation);
    } catch (const codec_exception_t&) {
    } catch (const assertion_failure_t&) {
    } catch (const std::out_of_range& failure) {
        if (!is_documented_out_of_range(failure)) {
            throw;
        }
    }
    return 0;
}
