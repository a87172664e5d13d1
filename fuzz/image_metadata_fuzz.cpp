// An image-metadata entry as reports load it: the function record map's load
// over functions.bin, opcodes.bin, inlines.xml, sources.xml and warnings.xml,
// then the lookups report generation makes in the loaded map.
//
// Input: the five files in that order, by the rule of fuzz_files.hpp.
//
// Malformed files raise codec errors or assertion failures, the load's
// documented failures; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "analysis/images/function_record_map.hpp"
#include "analysis/images/image_metadata_directory.hpp"
#include "analysis/images/image_metadata_writer.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/warning_tracker.hpp"
#include "fuzz_files.hpp"

namespace {

using namespace vantor;
namespace images = analysis::images;

// Every lookup the samples mapping makes, at each record's edges. The range
// lookups go to every region of the record found when it is the record
// itself, and to the region holding the offset otherwise: a record found for
// many others (overlapping records) would have its regions walked once per
// lookup.
void look_up(const images::function_record_map_t& map)
{
    const auto find_ranges = [](const images::region_t& region, std::uint64_t offset) {
        (void)region.find_frame_locations(offset);
        (void)region.find_inlined_subroutine(offset);
        (void)region.find_source_lines(offset);
    };
    for (const images::function_record_t& record : map.symbols()) {
        for (const std::uint64_t address : {record.address, record.address + record.size / 2, record.address + record.size}) {
            const auto [found, offset] = map.find_record_by_address(address);
            if (found == nullptr) {
                continue;
            }
            const images::region_t* holding = map.find_region(*found, offset);
            if (found == &record) {
                for (const images::region_t& region : map.regions_of(*found)) {
                    find_ranges(region, offset);
                }
            } else if (holding != nullptr) {
                find_ranges(*holding, offset);
            }
        }
        (void)map.find_record_by_file_offset(record.file_offset);
        (void)map.get_symbol(record.uid);
        if (record.source_line_mapping) {
            (void)map.get_source_file(record.source_line_mapping->source_file_uid);
        }
    }
    (void)map.build_unique_name_index();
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
    static const char* const names[] = {images::functions_file_name, images::opcodes_file_name,
                                        images::inlines_file_name, images::sources_file_name,
                                        images::warnings_file_name};
    const std::vector<fuzz::bytes_t> files = fuzz::split_files(data, size, std::size(names));
    fuzz::scratch_directory_t& scratch = fuzz::scratch_directory_t::instance();
    scratch.clear();
    const std::filesystem::path entry = scratch.path() / "db" / "image-metadata" / "libfuzz.so";
    for (std::size_t i = 0; i < files.size(); ++i) {
        scratch.write(entry / names[i], files[i]);
    }

    const cancellation_predicate_t cancellation;
    warning_tracker_t warnings;
    try {
        const std::unique_ptr<images::function_record_map_t> map = images::function_record_map_t::load(
            images::image_instance_uid_t{7}, {entry, "libfuzz.so", ""}, cancellation, warnings);
        if (map) {
            look_up(*map);
        }
    } catch (const codec_exception_t&) {
    } catch (const assertion_failure_t&) {
    }
    return 0;
}
