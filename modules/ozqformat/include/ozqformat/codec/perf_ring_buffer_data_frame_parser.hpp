#pragma once

// The perf records of a perf_data block, read one at a time. Pass one scans
// each record only as far as placing it needs: its attribute, its CPU and its
// time; it then indexes the record's bytes for pass two, feeds the VM's
// clocks and sync-thread detection, and keeps the AUX records' positions.
// Pass two parses every field of a record and hands it to a visitor.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data-source/perf/codec/sample_id_cache.hpp"
#include "data-source/perf/perf_attribute_lookup.hpp"
#include "ozqformat/codec/perf_records.hpp"
#include "ozqformat/state/frame_index.hpp"
#include "ozqformat/state/per_vm_state_trackers.hpp"

namespace vantor::ozqformat::codec {

// One block of a perf_data frame: the records the daemon copied out of one
// device's ring buffer.
struct perf_data_block_t {
    state::frame_address_t frame_address;
    std::uint64_t offset_in_frame = 0; // of the block's first byte from the frame's type byte
    std::span<const std::uint8_t> bytes;
    std::uint32_t device_no = 0;
};

// The daemon's record of kernel symbol text inside perf data.
inline constexpr std::uint32_t perf_record_kallsyms_text = 0x8001;

// One record of a block as read ahead of the ordered scan: where it ends
// and, for a sample, what places it. A record without an attribute is left
// to the ordered scan.
struct prescanned_record_t {
    const ds::perf::perf_event_attr_t* attribute = nullptr;
    std::uint64_t time = 0;
    std::uint32_t end_offset = 0; // blocks are at most 4 GiB long
    std::uint32_t key = 0;
};

class perf_ring_buffer_data_frame_parser_t {
public:
    // Reads the record that starts offset_in_block bytes into the block and
    // returns the offset after it. Malformed records raise codec_exception_t:
    // code 2 for a record shorter than its fields or a word past the block,
    // 29 for an id without attribute, 30 for a trailer too short for its id,
    // 16 for an attribute that places its id elsewhere than the VM's others.
    std::uint64_t scan(const perf_data_block_t& block, std::uint64_t offset_in_block,
                       state::per_vm_state_trackers_t& vm, ds::perf::sample_id_cache_t& time_cache);
    // As above, with the attributes looked up through `attributes`, which
    // answers as vm.perf_state does (a memo of it over one block).
    std::uint64_t scan(const perf_data_block_t& block, std::uint64_t offset_in_block,
                       state::per_vm_state_trackers_t& vm, ds::perf::sample_id_cache_t& time_cache,
                       const ds::perf::perf_attribute_lookup_t& attributes);

    // Reads ahead of scan, on any thread: appends the block's records from
    // its start, at most max_records, and stops before the first that scan
    // might fail on. Reads nothing but the block and the attributes, which
    // must not change meanwhile.
    static void prescan(const perf_data_block_t& block, std::uint64_t common,
                        const ds::perf::perf_attribute_lookup_t& attributes, std::size_t max_records,
                        std::vector<std::uint8_t>& raw, std::vector<prescanned_record_t>& records) noexcept;
    // Does what scan does for the sample at offset_in_block that prescan read
    // (with the attributes scan would use) and returns the offset after it.
    std::uint64_t index_prescanned(const perf_data_block_t& block, std::uint64_t offset_in_block,
                                   const prescanned_record_t& record, state::per_vm_state_trackers_t& vm,
                                   ds::perf::sample_id_cache_t& time_cache);

    // Reads the whole record that starts offset_in_block bytes into the block,
    // hands it to the visitor and returns the offset after it. Header-only
    // records, records of unknown types and the daemon's kernel symbol text
    // reach no visitor; nor does a READ record whose trailer names no
    // attribute (a debug line says so) or is cut short. Failures as scan's;
    // a record that does not move forward or runs past the block is a broken
    // invariant.
    std::uint64_t parse(const perf_data_block_t& block, std::uint64_t offset_in_block, std::uint64_t common_sample_type,
                        const ds::perf::perf_attribute_lookup_t& attributes, perf_record_visitor_t& visitor);

private:
    // Raw sample payloads and kernel symbol text, reused record after record.
    std::vector<std::uint8_t> raw_;
    // The records parse reads, reused so that the hot path allocates only
    // what a visitor keeps.
    perf_sample_t sample_;
    perf_mmap_record_t mmap_;
    perf_comm_record_t comm_;
};

} // namespace vantor::ozqformat::codec
