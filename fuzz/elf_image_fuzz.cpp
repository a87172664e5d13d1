// An ELF image and its split debug file, through image processing to the
// image's metadata entry, which is then loaded back as reports load it.
//
// Input: one byte choosing how the debug file is named, then the image and
// the debug file, each a 32-bit little-endian length and its bytes
// (fuzz_files.hpp). The low three bits of the first byte name the debug file
// as the lookup finds it: 0 not written, 1 "<build id>.debug", 2
// "<first two hex digits>/<rest>.debug", 3 the image's debug link, 4 the
// image's own name + ".debug"; a name the image lacks (no build id, no
// link) falls back to the last. Bit 3 turns debug information off, bit 4
// marks the capture bare-metal.
//
// Damaged images end as a warning of the run (their elfdwarf exception);
// codec errors and assertion failures are the readers' documented failures.
// Anything else, and any failure to load an entry the run has just written,
// is a finding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/images/image_metadata_directory.hpp"
#include "core/assertion_failure.hpp"
#include "core/capture_layout.hpp"
#include "core/codec_error.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "elfdwarf/file.hpp"
#include "elfdwarf/targets.hpp"
#include "fuzz_files.hpp"
#include "written_entries.hpp"

namespace {

using namespace vantor;

constexpr const char* image_name = "libfuzz.so";

std::string debug_file_name(unsigned mode, const std::optional<elfdwarf::image_identity_t>& identity)
{
    const std::string hex = identity ? identity->build_id.to_hex_string() : std::string();
    if (mode == 1 && hex.size() > 2) {
        return hex + ".debug";
    }
    if (mode == 2 && hex.size() > 2) {
        return hex.substr(0, 2) + "/" + hex.substr(2) + ".debug";
    }
    if (mode == 3 && identity && analysis::images::is_plain_member_name(identity->debug_link)) {
        return identity->debug_link;
    }
    return std::string(image_name) + ".debug";
}

std::optional<elfdwarf::image_identity_t> identity_of(fuzz::bytes_t image)
{
    // The image lies one options byte and a length word into libFuzzer's
    // buffer, and LLVM refuses an object aligned to less than 2: read a copy.
    const std::vector<std::uint8_t> aligned(image.begin(), image.end());
    try {
        const elfdwarf::elf_file_t file(byte_span_t(aligned.data(), aligned.size()), image_name, "", 0);
        return elfdwarf::read_image_identity(file);
    } catch (const elfdwarf::exception_t&) {
        return std::nullopt;
    }
}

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
    if (size == 0) {
        return 0;
    }
    const unsigned options = data[0];
    const std::vector<fuzz::bytes_t> files = fuzz::split_files(data + 1, size - 1, 2);
    fuzz::scratch_directory_t& scratch = fuzz::scratch_directory_t::instance();
    scratch.clear();
    const analysis::capture_directory_t capture{scratch.path()};
    scratch.write(capture.images_directory() / image_name, files[0]);
    std::filesystem::create_directories(capture.debug_files_directory());
    const unsigned mode = options & 7;
    if (mode != 0) {
        scratch.write(capture.debug_files_directory() / debug_file_name(mode, identity_of(files[0])), files[1]);
    }

    quiet_progress_monitor_t monitor;
    elfdwarf::image_progress_t progress(monitor);
    std::optional<std::vector<elfdwarf::processed_image_t>> processed;
    try {
        processed = elfdwarf::process_capture_images(capture, {image_name}, (options & 8) == 0, (options & 16) != 0,
                                                     progress, [] { return false; });
    } catch (const codec_exception_t&) {
        return 0;
    } catch (const assertion_failure_t&) {
        return 0;
    }
    if (processed) {
        fuzz::load_written_entries(capture, *processed);
    }
    return 0;
}
