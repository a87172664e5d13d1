/*
 * Both sources own a list of index entries and a cursor into it, and offer the same pull
 * interface: current_time shows the time of the entry at the cursor without moving it, and
 * replay_next takes the replay on from there. An empty optional means the list is used up. The
 * lists are kept in the order given, with no sorting here, so the time shown is that of the next
 * entry, not a searched minimum.
 */
#pragma once

// The two kinds of source the frame index reloader replays: the VM's frame
// index (whole frames, block-counter parts of frames and runs of perf
// records), and the messages of one external channel with its processor.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/external/external_protocol_processor.hpp"
#include "ozqformat/pass_one/external_frame_index.hpp"
#include "ozqformat/pass_one/reload_list.hpp"
#include "ozqformat/pass_two/frame_index_reloader.hpp"
#include "ozqformat/pass_two/pass_two_frame_consumer.hpp"

namespace vantor::ozqformat::pass_two {

class frame_index_reload_source_t final : public reload_source_t {
public:
    // Takes over the entries but keeps only pointers to the four references, so those objects must
    // outlive the source.
    frame_index_reload_source_t(std::vector<pass_one::frame_reload_item_t> entries,
                                capture::data_mapping_set_t& data_files, pass_two_frame_consumer_t& consumer,
                                perf_record_parser_t& perf_parser, vm_event_enqueuer_t& enqueuer)
        : entries_(std::move(entries)), data_files_(&data_files), consumer_(&consumer), perf_parser_(&perf_parser),
          enqueuer_(&enqueuer)
    {}

    // Counts the whole list, not what is left: with three entries it stays 3 even when next_ is 3
    // and current_time is empty.
    std::uint64_t entry_count() const override { return entries_.size(); }
    std::optional<std::int64_t> current_time() const override
    {
        return next_ < entries_.size() ? std::optional<std::int64_t>(entries_[next_].time) : std::nullopt;
    }
    void replay_next() override;
    void finish() override {}
    bool writes_through_the_queue() const override { return true; }

private:
    void replay_block_counter_part(const pass_one::frame_reload_item_t& entry, std::span<const std::uint8_t> frame);

    std::vector<pass_one::frame_reload_item_t> entries_;
    // Index of the next entry to replay; the bounds check in current_time makes an empty list read
    // as finished from the start.
    std::size_t next_ = 0;
    capture::data_mapping_set_t* data_files_;
    pass_two_frame_consumer_t* consumer_;
    perf_record_parser_t* perf_parser_;
    vm_event_enqueuer_t* enqueuer_;
    // Kept as a member, so one decoder object serves the source for its whole life.
    pass_two_frame_decoder_t decoder_;
};

// A channel without a processor still counts its entries and advances the
// replay time.
class external_channel_reload_source_t final : public reload_source_t {
public:
    external_channel_reload_source_t(std::vector<pass_one::external_frame_item_t> entries,
                                     capture::data_mapping_set_t& data_files,
                                     std::shared_ptr<external::external_protocol_processor_t> processor,
                                     std::optional<std::uint64_t> channel_value)
        : entries_(std::move(entries)), data_files_(&data_files), processor_(std::move(processor)),
          channel_value_(channel_value)
    {}

    std::uint64_t entry_count() const override { return entries_.size(); }
    std::optional<std::int64_t> current_time() const override
    {
        return next_ < entries_.size() ? std::optional<std::int64_t>(entries_[next_].time) : std::nullopt;
    }
    void replay_next() override;
    void finish() override;
    std::optional<std::uint64_t> channel_value() const override { return channel_value_; }

private:
    std::vector<pass_one::external_frame_item_t> entries_;
    std::size_t next_ = 0;
    capture::data_mapping_set_t* data_files_;
    // Shared ownership keeps the processor alive as long as this source; null when the channel has
    // none, so it needs a check before use.
    std::shared_ptr<external::external_protocol_processor_t> processor_;
    std::optional<std::uint64_t> channel_value_;
};

} // namespace vantor::ozqformat::pass_two
