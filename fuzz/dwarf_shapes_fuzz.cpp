// DWARF shapes through image processing: the input is a description
// (testing/dwarf_shapes.hpp) that the ELF and DWARF writer assembles into an
// image, and its debug file when the description asks for one; the image
// run then reads them as a capture's images, as the elf_image target does.
//
// A description of a few bytes may assemble an image a thousand times its
// size, so the bound that processing must meet (time and peak memory in
// proportion to the input) is checked here against the assembled files'
// size, not the description's: above it is a finding, reported with the
// image's size, the time and the memory before the process aborts. A
// watchdog thread checks while the run is in progress, so that a run that
// never ends is reported by size as well.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/capture_layout.hpp"
#include "core/codec_error.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "elfdwarf/targets.hpp"
#include "fuzz_files.hpp"
#include "testing/dwarf_shapes.hpp"
#include "written_entries.hpp"

namespace {

using namespace vantor;
using clock_type = std::chrono::steady_clock;

constexpr const char* image_name = "libfuzz.so";

// The bound of one input of `bytes` bytes: 10 s, and at most the larger of
// 400 MB and 256 MB + 64 bytes per byte.
constexpr double time_bound_seconds = 10.0;
std::uint64_t memory_bound(std::uint64_t bytes)
{
    const std::uint64_t scaled = 256'000'000 + 64 * bytes;
    return scaled > 400'000'000 ? scaled : 400'000'000;
}

std::uint64_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The peak resident size since the last reset_peak(), from VmHWM.
std::uint64_t peak_resident_bytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

void reset_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// One input's run as the watchdog sees it.
struct run_state_t {
    std::atomic<bool> active{false};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> baseline{0};
    std::atomic<std::uint64_t> peak{0};
    std::atomic<clock_type::rep> start{0};
};

run_state_t& state()
{
    static run_state_t run;
    return run;
}

[[noreturn]] void report(std::uint64_t bytes, double seconds, std::uint64_t growth)
{
    std::fprintf(stderr,
                 "==dwarf_shapes== above the bound: an image of %llu bytes took %.2f s and %llu MB of peak memory "
                 "growth (bound: %.0f s, %llu MB)\n",
                 static_cast<unsigned long long>(bytes), seconds, static_cast<unsigned long long>(growth >> 20),
                 time_bound_seconds, static_cast<unsigned long long>(memory_bound(bytes) >> 20));
    std::fflush(stderr);
    std::abort();
}

double seconds_since(clock_type::rep start)
{
    return std::chrono::duration<double>(clock_type::now() - clock_type::time_point(clock_type::duration(start)))
        .count();
}

void watch()
{
    run_state_t& run = state();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!run.active.load()) {
            continue;
        }
        const std::uint64_t resident = resident_bytes();
        const std::uint64_t baseline = run.baseline.load();
        const std::uint64_t growth = resident > baseline ? resident - baseline : 0;
        if (growth > run.peak.load()) {
            run.peak.store(growth);
        }
        const double seconds = seconds_since(run.start.load());
        if (!run.active.load()) {
            continue;
        }
        if (seconds > time_bound_seconds || growth > memory_bound(run.bytes.load())) {
            report(run.bytes.load(), seconds, run.peak.load());
        }
    }
}

void process(const vantor::testing::elf::shape_images_t& images)
{
    fuzz::scratch_directory_t& scratch = fuzz::scratch_directory_t::instance();
    scratch.clear();
    const analysis::capture_directory_t capture{scratch.path()};
    scratch.write(capture.images_directory() / image_name, images.image);
    std::filesystem::create_directories(capture.debug_files_directory());
    if (!images.debug_file.empty()) {
        scratch.write(capture.debug_files_directory() / images.debug_name, images.debug_file);
    }

    quiet_progress_monitor_t monitor;
    elfdwarf::image_progress_t progress(monitor);
    std::optional<std::vector<elfdwarf::processed_image_t>> processed;
    try {
        processed =
            elfdwarf::process_capture_images(capture, {image_name}, true, false, progress, [] { return false; });
    } catch (const codec_exception_t&) {
        return;
    } catch (const assertion_failure_t&) {
        return;
    }
    if (processed) {
        fuzz::load_written_entries(capture, *processed);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    elfdwarf::initialize_targets();
    // Made before the first input: made during it, its allocations outlive
    // the input, and libFuzzer runs the input once more to look for a leak.
    fuzz::scratch_directory_t::instance();
    state();
    std::thread(watch).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto images = vantor::testing::elf::assemble_shape({data, size});
    const std::uint64_t bytes = images.image.size() + images.debug_file.size();

    run_state_t& run = state();
    reset_peak();
    const std::uint64_t baseline = resident_bytes();
    // Without the reset (an older kernel, no write access) VmHWM is the
    // process's peak so far: only the watchdog's samples count then.
    const bool peak_reset = peak_resident_bytes() <= baseline + (16u << 20);
    run.bytes.store(bytes);
    run.baseline.store(baseline);
    run.peak.store(0);
    run.start.store(clock_type::now().time_since_epoch().count());
    run.active.store(true);
    process(images);
    run.active.store(false);

    const double seconds = seconds_since(run.start.load());
    const std::uint64_t peak = peak_reset ? peak_resident_bytes() : 0;
    const std::uint64_t growth = std::max(peak > baseline ? peak - baseline : 0, run.peak.load());
    if (seconds > time_bound_seconds || growth > memory_bound(bytes)) {
        report(bytes, seconds, growth);
    }
    return 0;
}
