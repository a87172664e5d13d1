/*
 * Turns what pass one gathered into lists for a later pass. External channels are indexed first,
 * which also yields the OpenCL end timestamps that make_external_frame_lists looks up by VM. Frame
 * and record entries are flattened into one reload list, sorted by mapped time with the file
 * position as tie-break. The list makers and map_aux_markers need a timestamp mapper, while
 * index_external_channels works on raw timestamp tuples. The channel table, the frame index and
 * the markers are emptied on the way, so a second call would find nothing in them.
 */
#include "ozqformat/capture/pass_one_steps.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "core/assertion_failure.hpp"

namespace vantor::ozqformat::capture::perfprotocol::detail {

using pass_one::frame_reload_item_t;
using pass_one::frame_reload_kind_t;

external_channel_indexes_t index_external_channels(pass_one::vm_event_consumer_and_state_t& state,
                                                   const pass_one::pass_one_processor_factory_t& processors,
                                                   const pass_one::data_slice_t& slice)
{
    // The table is moved out so that its chunks can be sorted in place while the state itself is
    // passed on; the state keeps an empty table.
    state::external_channel_table_t table = std::exchange(state.frame_index.external_channels, {});
    external_channel_indexes_t result;
    for (auto& [channel, chunks] : table) {
        std::sort(chunks.begin(), chunks.end());
        // The VM is noted before its channel is known to have content, so a VM whose channels all
        // turn out empty still gets its end timestamp looked for.
        result.vm_uids.insert(channel.vm_uid);
        std::optional<pass_one::channel_index_t> index = pass_one::process_external_frames_to_intermediate_state(
            channel, chunks, processors, state, slice, state.vm.timestamp_tracker);
        if (index && index->has_content && !index->entries.empty()) {
            result.channels.try_emplace(channel, std::move(*index));
        }
    }
    for (const vm_uid_t vm_uid : result.vm_uids) {
        const std::shared_ptr<pass_one::opencl_end_of_stream_drain_t>& generator = state.opencl_cam_generator();
        if (!generator) {
            continue;
        }
        pass_one::external_frame_intermediate_index_builder_t builder;
        pass_one::timestamp_tracking_external_event_consumer_t sink(builder);
        generator->drain(sink);
        std::optional<timestamp_tuple_t> end;
        for (const pass_one::intermediate_entry_t& entry : builder.finish(1)) {
            // Untimed entries cannot say when the stream ended; if there are no others, end stays
            // unset and the VM gets no end timestamp.
            if (!entry.untimed) {
                end = end ? state::higher_timestamp(*end, entry.last) : entry.last;
            }
        }
        if (end) {
            result.opencl_end_timestamps.emplace(vm_uid, *end);
        }
    }
    return result;
}

std::vector<frame_reload_item_t> make_reload_list(state::frame_index_t& index, const timestamp_mapper_t& mapper)
{
    const auto mapped = [&](const timestamp_tuple_t& tuple) { return static_cast<std::int64_t>(mapper.map(tuple)); };
    std::vector<frame_reload_item_t> items;
    for (const auto& [vm_uid, entries] : index.frame_entries) {
        for (const state::frame_entry_t& entry : entries) {
            // These bounds keep the length computed below from being zero, wrapping or running
            // past the end of the frame.
            VANTOR_ASSERT(entry.from_offset < entry.end_offset);
            VANTOR_ASSERT(entry.end_offset <= entry.frame_address.frame_length);
            items.push_back({entry.frame_address, vm_uid, mapped(entry.timestamp), entry.from_offset,
                             entry.end_offset - entry.from_offset, static_cast<std::uint32_t>(entry.device),
                             frame_reload_kind_t::frame_entry});
        }
    }
    for (auto& [vm_uid, devices] : index.record_entries) {
        for (auto& [device, runs] : devices) {
            const auto in_file_order = [](const state::record_entry_t& a, const state::record_entry_t& b) {
                return std::tie(a.frame_address, a.records_offset_in_frame) <
                       std::tie(b.frame_address, b.records_offset_in_frame);
            };
            // Runs are indexed as the files are read, so they mostly come in
            // file order already: the check spares the sort and its buffer.
            if (!std::is_sorted(runs.begin(), runs.end(), in_file_order)) {
                std::stable_sort(runs.begin(), runs.end(), in_file_order);
            }
            // Pass two may only meet a device's records in file order: no run
            // may be replayed after a later run of its device.
            std::int64_t running_minimum = std::numeric_limits<std::int64_t>::max();
            const std::size_t first_item = items.size();
            // Sized up front because the loop fills the slots from last to first, which leaves
            // them in file order.
            items.resize(items.size() + runs.size());
            for (std::size_t i = runs.size(); i-- > 0;) {
                const state::record_entry_t& run = runs[i];
                // Walking backwards gives each run the smallest time of itself and all later runs
                // of its device. Earliest times 10, 30, 20 in file order become 10, 20, 20, and
                // the final sort settles the equal times by file position.
                running_minimum = std::min(running_minimum, mapped(run.earliest));
                const state::frame_address_t& frame = run.frame_address;
                // Testing by subtraction avoids a sum that could wrap: with a frame length of 100
                // and an offset of 90, a length of 20 exceeds the remaining 10 and is refused. The
                // first test keeps the subtraction itself from wrapping.
                if (run.records_offset_in_frame >= frame.frame_length ||
                    run.records_length > frame.frame_length - run.records_offset_in_frame) {
                    throw std::invalid_argument("Invalid sub-frame address");
                }
                // The run gets an address of its own: records at offset 64 in a frame at 1000 are
                // addressed as 1064, with the length of the records as the frame length.
                items[first_item + i] = {
                    {frame.file_index, frame.frame_offset + run.records_offset_in_frame, run.records_length},
                    vm_uid,
                    running_minimum,
                    0,
                    0,
                    device,
                    frame_reload_kind_t::perf_record_run};
            }
        }
    }
    index.frame_entries.clear();
    index.record_entries.clear();
    std::sort(items.begin(), items.end(), [](const frame_reload_item_t& a, const frame_reload_item_t& b) {
        return std::tie(a.time, a.frame_address, a.from_offset) < std::tie(b.time, b.frame_address, b.from_offset);
    });
    return items;
}

pass_one::mapped_aux_markers_t map_aux_markers(state::aux_markers_t&& markers, const timestamp_mapper_t& mapper)
{
    pass_one::mapped_aux_markers_t result;
    for (const auto& [vm_uid, devices] : markers) {
        auto& mapped_devices = result[vm_uid];
        for (const auto& [device, entries] : devices) {
            auto& mapped = mapped_devices[device];
            mapped.reserve(entries.size());
            for (const state::aux_marker_entry_t& marker : entries) {
                mapped.push_back(
                    {static_cast<std::int64_t>(mapper.map(marker.timestamp)), marker.aux_offset, marker.aux_flags});
            }
        }
    }
    markers.clear();
    return result;
}

pass_one::external_frame_lists_t make_external_frame_lists(const external_channel_indexes_t& indexes,
                                                           const timestamp_mapper_t& mapper)
{
    pass_one::external_frame_lists_t lists;
    for (const auto& entry : indexes.channels) {
        // The protocol and the index built for it must agree on whether entries may be reordered.
        VANTOR_ASSERT(state::external_protocol_is_reorderable(entry.first.protocol_type) == entry.second.sortable);
        std::optional<timestamp_tuple_t> end_time;
        // Only this protocol takes an end time, and only if its VM yielded one; in other cases the
        // list is built with end_time unset.
        if (entry.first.protocol_type == state::external_protocol_t::dulra_graphics_1) {
            if (const auto found = indexes.opencl_end_timestamps.find(entry.first.vm_uid);
                found != indexes.opencl_end_timestamps.end()) {
                end_time = found->second;
            }
        }
        lists.emplace(entry.first, pass_one::make_external_frame_list(entry.second, mapper, end_time));
    }
    return lists;
}

} // namespace vantor::ozqformat::capture::perfprotocol::detail
