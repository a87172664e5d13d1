#pragma once

// The steps of the pass-one driver after the frames are decoded, each over
// the pass-one state: the external channels' indexes, the reload list, the
// mapped AUX markers and the channels' replay lists.

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/types/ids.hpp"
#include "ozqformat/capture/timestamp_mapper.hpp"
#include "ozqformat/pass_one/external_frame_index.hpp"
#include "ozqformat/pass_one/reload_list.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"
#include "ozqformat/state/frame_index.hpp"

namespace vantor::ozqformat::capture::perfprotocol::detail {

struct external_channel_indexes_t {
    // Channels whose index has content; the others are dropped.
    pass_one::external_channel_index_map_t channels;
    // Every VM that owns a channel, indexed or not.
    std::set<vm_uid_t> vm_uids;
    // Per VM, the latest time the OpenCL generator's end-of-stream events carry.
    std::map<vm_uid_t, timestamp_tuple_t> opencl_end_timestamps;
};

// Moves the channel table out of the frame index, sorts each channel's chunks
// by address and runs every channel through its processor, then drains the
// OpenCL generator once per VM.
external_channel_indexes_t index_external_channels(pass_one::vm_event_consumer_and_state_t& state,
                                                   const pass_one::pass_one_processor_factory_t& processors,
                                                   const pass_one::data_slice_t& slice);

// Moves the frame entries and perf record runs out of the index into one
// list sorted by (time, address, from offset). A device's runs, read in file
// order, never get later: a run takes the earliest time of any run after it.
std::vector<pass_one::frame_reload_item_t> make_reload_list(state::frame_index_t& index,
                                                            const timestamp_mapper_t& mapper);

pass_one::mapped_aux_markers_t map_aux_markers(state::aux_markers_t&& markers, const timestamp_mapper_t& mapper);

pass_one::external_frame_lists_t make_external_frame_lists(const external_channel_indexes_t& indexes,
                                                           const timestamp_mapper_t& mapper);

} // namespace vantor::ozqformat::capture::perfprotocol::detail
