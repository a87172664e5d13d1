// An application package through image processing: the ZIP central
// directory, then every ".so" member, stored (read in place) or deflated
// (streamed out), to its image-metadata entry, which is loaded back as
// reports load it. Input: the archive's bytes.
//
// Damaged members, and an archive the ZIP reader refuses, end as a warning
// of the run; codec errors and assertion failures are the readers'
// documented failures.
// Anything else, and any failure to load an entry the run has just written,
// is a finding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/capture_layout.hpp"
#include "core/zip/zip_file.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "elfdwarf/targets.hpp"
#include "fuzz_files.hpp"
#include "written_entries.hpp"

namespace {

using namespace vantor;

constexpr const char* archive_name = "app.apk";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    elfdwarf::initialize_targets();
    // Made before the first input: made during it, its allocations outlive
    // the input, and libFuzzer runs the input once more to look for a leak.
    fuzz::scratch_directory_t::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::scratch_directory_t& scratch = fuzz::scratch_directory_t::instance();
    scratch.clear();
    const analysis::capture_directory_t capture{scratch.path()};
    scratch.write(capture.images_directory() / archive_name, fuzz::bytes_t(data, size));
    std::filesystem::create_directories(capture.debug_files_directory());

    quiet_progress_monitor_t monitor;
    elfdwarf::image_progress_t progress(monitor);
    std::optional<std::vector<elfdwarf::processed_image_t>> processed;
    try {
        processed = elfdwarf::process_capture_images(capture, {archive_name}, true, false, progress,
                                                     [] { return false; });
    } catch (const vantor::zip::zip_exception_t&) {
        // The archive's own damage costs the archive, never the run.
        __builtin_trap();
    } catch (const std::system_error&) {
        // The codec errors (one of them).
        return 0;
    } catch (const assertion_failure_t&) {
        return 0;
    }
    if (processed) {
        fuzz::load_written_entries(capture, *processed);
    }
    return 0;
}
