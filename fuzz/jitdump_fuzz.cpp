// Jitdump files as a report generation reads them: collected from a folder
// of the profiled system into the capture, parsed into the jitted code map,
// every entry looked up as a sample in it would be and resolved to a jitted
// symbol, and the symbols written as the jitted code image's metadata entry,
// which is then loaded back.
//
// Input: two files by the rule of fuzz_files.hpp, "jit-42.dump" and
// "jit-43.dump" (the second not written when empty).
//
// Damaged jitdump data ends as warnings of the parse; a file that cannot be
// mapped is its elfdwarf exception; codec errors and assertion failures are
// the readers' documented failures. Anything else, and any failure to load
// the entry just written, is a finding.

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "analysis/images/detail/jitdump_metadata_writer.hpp"
#include "analysis/images/function_record_map.hpp"
#include "analysis/images/jitdump_collector.hpp"
#include "analysis/images/jitted_code_map_wrapper.hpp"
#include "analysis/model/generic_process_model.hpp"
#include "analysis/profile/address_visitor.hpp"
#include "core/assertion_failure.hpp"
#include "core/capture_layout.hpp"
#include "core/codec_error.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/warning_tracker.hpp"
#include "elfdwarf/file.hpp"
#include "fuzz_files.hpp"
#include "jitdump/jitdump_parser.hpp"

namespace {

using namespace vantor;
namespace images = analysis::images;

// The bytes of code and debug entries a symbol brings to the entry written.
std::uint64_t resolved_cost(const jitdump::jitted_code_entry_t& entry)
{
    constexpr std::uint64_t debug_entry_bytes = 16; // its smallest size in a dump
    std::uint64_t cost = entry.code.size();
    for (const auto* info : {entry.debug_info.get(), entry.extra_debug_info.get()}) {
        if (info != nullptr) {
            cost += debug_entry_bytes * info->entries.size();
        }
    }
    return cost;
}

// Whether an entry was written. Every entry is looked up; the symbols
// resolved and written bring at most as many bytes of code and debug entries
// as the input holds, which a dump without moves never exceeds: a move's
// entry shares the code and lines of the load it moves, so 9,000 moves of
// one 600 KB load would otherwise write 5 GB.
bool resolve_and_write(const jitdump::jitted_code_map_t& map, const analysis::capture_directory_t& capture,
                       const std::filesystem::path& metadata_directory, std::uint64_t budget)
{
    const analysis::model::generic_process_model_t processes;
    const images::jitted_code_map_wrapper_t::vm_records_t virtual_machines;
    const images::jitted_code_map_wrapper_t wrapper(map, processes, virtual_machines);
    analysis::profile::jitted_symbol_resolver_t resolver(wrapper);
    for (const auto& [pid, timeline] : map.timelines()) {
        for (const jitdump::jitted_code_generation_t& generation : timeline.generations) {
            for (const jitdump::jitted_code_entry_t& entry : generation.entries) {
                if (const jitdump::jitted_code_entry_t* found =
                        map.lookup_code_entry(pid, entry.timestamp, entry.code_addr)) {
                    if (const std::uint64_t cost = resolved_cost(*found); cost <= budget) {
                        budget -= cost;
                        resolver.resolve(*found);
                    }
                }
                (void)map.find_code_name(entry.code_index);
            }
        }
    }
    const std::vector<analysis::profile::resolved_jitted_symbol_t> symbols = resolver.symbols_in_uid_order();
    if (symbols.empty()) {
        return false;
    }
    images::image_metadata_header_t header;
    header.image_hash = 0x1234;
    images::write_jitdump_metadata(metadata_directory, capture.jitdumps_directory(), symbols, resolver.inline_names(),
                                   header);
    return true;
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
    const std::vector<fuzz::bytes_t> files = fuzz::split_files(data, size, 2);
    fuzz::scratch_directory_t& scratch = fuzz::scratch_directory_t::instance();
    scratch.clear();
    const analysis::capture_directory_t capture{scratch.path() / "capture"};
    std::filesystem::create_directories(capture.root);
    const std::filesystem::path search = scratch.path() / "device";
    scratch.write(search / "jit-42.dump", files[0]);
    if (!files[1].empty()) {
        scratch.write(search / "jit-43.dump", files[1]);
    }

    const cancellation_predicate_t cancellation;
    const auto collector = images::make_jitdump_collector({search});
    const std::set<std::filesystem::path> collected = collector->collect({}, {42, 43}, capture, cancellation);
    const std::filesystem::path metadata_directory = scratch.path() / "jitted-code";
    try {
        const jitdump::jitted_code_map_t map = jitdump::parse_jitdump_files(collected);
        if (!resolve_and_write(map, capture, metadata_directory, size)) {
            return 0;
        }
    } catch (const elfdwarf::exception_t&) {
        return 0;
    } catch (const codec_exception_t&) {
        return 0;
    } catch (const assertion_failure_t&) {
        return 0;
    }
    // An entry just written must load.
    warning_tracker_t warnings;
    (void)images::function_record_map_t::load(images::image_instance_uid_t::jitdump,
                                              {metadata_directory, "<jitted-code>", ""}, cancellation, warnings);
    return 0;
}
