/*
 * Links render stage jobs to the tessly records that describe them, by tag. For each job, records
 * are first read to a little past its end and filed by kind, frame and tag; then the job's tag is
 * looked up. The first match writes a label definition, and the job is written after it with the
 * label's id. Each tag is settled once, with or without a match, and a match also lets go of old
 * frames.
 */
#include "analysis/cam/tessly_timeline_tracker.hpp"

#include <type_traits>

#include "analysis/db/codec/field_readers.hpp"
#include "core/assertion_failure.hpp"
#include "db/codec/codec.hpp"

namespace vantor::analysis::cam {
namespace {

namespace codec = ::vantor::db::codec;

// How far past a job's end the tessly records are read: a GPU layer writes
// its record around the time the work is submitted, which a render stage
// can run slightly ahead of.
constexpr std::int64_t read_ahead_nanoseconds = 10'000'000;
// A match in frame f lets go of the records of frames f - 8 and older.
constexpr std::uint64_t kept_frame_count = 8;

// The first byte of each stored record. Frame and submit records set the ids that the work records
// after them are filed with. The values from first_work to last_work must keep the order of
// tessly_work_kind_t, because file_record turns one into the other by subtraction.
enum class stored_tag_t : std::uint8_t {
    frame = 0,
    submit = 1,
    first_work = 2,
    last_work = 8,
};

// Upper bounds in bytes for one packed integer. The sums below must cover every field
// write_label_record writes for a kind, so a new field there needs more space here.
constexpr std::size_t max_packed_64 = 10;
constexpr std::size_t max_packed_32 = 5;
constexpr std::size_t attachment_space = max_packed_32 + 3;
// Three ids take up to 30 bytes, the kind 1, four values 20 and the attachment count 10: 61 in
// all. The attachments are added by their number.
constexpr std::size_t render_pass_space = 3 * max_packed_64 + 1 + 4 * max_packed_32 + max_packed_64;
constexpr std::size_t dispatch_space = 3 * max_packed_64 + 1 + 3 * max_packed_64;
constexpr std::size_t transfer_space = 3 * max_packed_64 + 1 + max_packed_64 + max_packed_32;

// Reads the fields in stored order and moves rest past them. The labels lie between the values and
// the attachments here, while write_label_record puts them last.
tessly_render_pass_values_t read_render_pass(byte_span_t& rest, std::vector<std::string>& labels)
{
    tessly_render_pass_values_t pass;
    for (std::uint32_t& value : pass.values) {
        value = codec::read_packed<std::uint32_t>(rest);
    }
    labels = codec::read_string_list(rest);
    // The three bytes above the code are values, not flags: they are kept as
    // they were stored. An attachment takes at least four bytes.
    const auto count = codec::read_packed<std::uint64_t>(rest);
    // Checked before the resize, so that a bad count allocates nothing: with 10 bytes left, a
    // count of 2 passes and 3 fails.
    VANTOR_ASSERT_MSG(count <= rest.size() / 4, "failed to unpack value; chunk too short");
    pass.attachments.resize(static_cast<std::size_t>(count));
    for (tessly_attachment_t& attachment : pass.attachments) {
        attachment.code = codec::read_packed<std::uint32_t>(rest);
        for (std::uint8_t& value : attachment.values) {
            value = codec::read_byte(rest);
        }
    }
    return pass;
}

} // namespace

// The read-ahead has to come before the lookup, because label_id_of settles a tag for good and a
// record filed afterwards would not be found. A label id of 0 stands for no match, and the job is
// then written without one.
void tessly_timeline_tracker_t::write_job(const hw_event_record_t& job, job_index_key_t index_key,
                                          std::uint32_t track_uid, const hw_context_record_t& context,
                                          std::uint64_t tag, std::int64_t start, std::int64_t stop)
{
    read_ahead(stop);
    const std::uint64_t label_id = label_id_of(tag);
    if (label_id != 0) {
        jobs_->write_described_job(job, index_key, track_uid, context, label_id, start, stop);
    } else {
        jobs_->write_labelled_job(job, index_key, track_uid, context, start, stop);
    }
}

// Files records up to the limit and the first one beyond it. That extra record raises
// max_timestamp_ above the limit, which lets later calls with a lower limit return at once.
void tessly_timeline_tracker_t::read_ahead(std::int64_t stop)
{
    // The sum wraps, as every CAM time sum does.
    const auto limit = static_cast<std::int64_t>(static_cast<std::uint64_t>(stop) +
                                                 static_cast<std::uint64_t>(read_ahead_nanoseconds));
    // With a stop of 50'000'000 the limit is 60'000'000: if a record at 61'000'000 was already
    // read, nothing more is needed. before_start means that no record was read yet. Without a
    // record source the maps stay empty and no job matches.
    if (records_ == nullptr || (max_timestamp_ != before_start && max_timestamp_ > limit)) {
        return;
    }
    while (records_->has_current()) {
        const stored_record_t record = records_->take_current();
        const std::int64_t timestamp = record.entry.key;
        // A separate span, so that reading the tag here leaves record.bytes whole for file_record,
        // which reads the tag again.
        byte_span_t bytes = record.bytes;
        const std::uint8_t tag = codec::read_byte(bytes);
        VANTOR_ASSERT_MSG(tag <= static_cast<std::uint8_t>(stored_tag_t::last_work), "Invalid index for tag list");
        VANTOR_ASSERT_MSG(max_timestamp_ == before_start || timestamp >= max_timestamp_,
                          "max_timestamp == delta_timestamp_t::before_start || timestamp >= max_timestamp");
        // Equal timestamps may follow each other, but time must not run backwards, or stopping at
        // the limit could miss records.
        max_timestamp_ = timestamp;
        file_record(record.bytes);
        // Advances before the limit check: otherwise the next call would take the record beyond
        // the limit a second time.
        records_->advance();
        if (timestamp > limit) {
            break;
        }
    }
}

// Expects the bytes from the tag on, with the tag already checked against last_work by read_ahead.
void tessly_timeline_tracker_t::file_record(byte_span_t bytes)
{
    const auto tag = static_cast<stored_tag_t>(codec::read_byte(bytes));
    if (tag == stored_tag_t::frame) {
        current_frame_id_ = codec::read_packed<std::uint64_t>(bytes);
        // Submit ids do not carry over into a new frame: work filed before the frame's first
        // submit record gets submit id 0.
        current_submit_id_ = 0;
        frames_.push_back(current_frame_id_);
        return;
    }
    if (tag == stored_tag_t::submit) {
        // Read only to step over it, as the id comes after it.
        codec::read_packed<std::int64_t>(bytes); // the submission's value
        current_submit_id_ = codec::read_packed<std::uint64_t>(bytes);
        return;
    }

    tessly_filed_record_t record;
    record.frame_id = current_frame_id_;
    record.submit_id = current_submit_id_;
    // Tag 2 becomes kind 0 and tag 8 becomes kind 6, which is also the index into work_maps_.
    record.kind = static_cast<tessly_work_kind_t>(static_cast<std::uint8_t>(tag) -
                                                  static_cast<std::uint8_t>(stored_tag_t::first_work));
    const auto tag_id = codec::read_packed<std::uint64_t>(bytes);
    switch (record.kind) {
    case tessly_work_kind_t::render_pass:
        record.values = read_render_pass(bytes, record.labels);
        break;
    case tessly_work_kind_t::dispatch:
    case tessly_work_kind_t::ray_tracing_dispatch: {
        tessly_dispatch_values_t values{};
        for (std::int64_t& value : values) {
            value = codec::read_packed<std::int64_t>(bytes);
        }
        record.values = values;
        record.labels = codec::read_string_list(bytes);
        break;
    }
    // The remaining kinds share the transfer layout: one value, a type, then the labels.
    default: {
        tessly_transfer_values_t values;
        values.value = codec::read_packed<std::int64_t>(bytes);
        values.type = codec::read_packed<std::uint32_t>(bytes);
        record.values = values;
        record.labels = codec::read_string_list(bytes);
        break;
    }
    }
    frame_records_t& frame = work_maps_[static_cast<std::size_t>(record.kind)][current_frame_id_];
    // A tag may occur again in another frame or under another kind, but twice in the same frame
    // and kind fails the assertion below.
    const bool inserted = frame.emplace(tag_id, std::move(record)).second;
    VANTOR_ASSERT(inserted);
}

// Looks in the remembered answers first, then through the filed records kind by kind. The first
// record found wins, even if the tag is also filed elsewhere, and its label record is written just
// once.
std::uint64_t tessly_timeline_tracker_t::label_id_of(std::uint64_t tag)
{
    if (const auto known = label_ids_.find(tag); known != label_ids_.end()) {
        return known->second;
    }
    for (const work_map_t& kind : work_maps_) {
        for (const auto& [frame_id, records] : kind) {
            const auto found = records.find(tag);
            if (found == records.end()) {
                continue;
            }
            const std::uint64_t label_id = next_label_id_++;
            label_ids_.emplace(tag, label_id);
            write_label_record(label_id, found->second);
            // This erases from the maps the loops are walking, so the function must return right
            // after it without another step of either loop.
            drop_frames_before(found->second.frame_id);
            return label_id;
        }
    }
    // A record read later never matches: the tag is settled now.
    label_ids_.emplace(tag, 0);
    return 0;
}

// Works in two passes: it first adds up the most space the record can take, then writes the fields
// into that room. Both passes branch on the same type of values and have to be changed together.
void tessly_timeline_tracker_t::write_label_record(std::uint64_t label_id, const tessly_filed_record_t& record)
{
    std::size_t space = max_packed_64;
    for (const std::string& label : record.labels) {
        // Each label needs its text and a length, and the list needs a count: labels of 2 and 3
        // bytes give 10 + 12 + 13 = 35.
        space += label.size() + max_packed_64;
    }
    std::visit(
        [&](const auto& values) {
            using values_t = std::decay_t<decltype(values)>;
            if constexpr (std::is_same_v<values_t, tessly_render_pass_values_t>) {
                space += render_pass_space + attachment_space * values.attachments.size();
            } else if constexpr (std::is_same_v<values_t, tessly_dispatch_values_t>) {
                space += dispatch_space;
            } else {
                space += transfer_space;
            }
        },
        record.values);

    output_->write_definition(render_stage_definition_token_t::tessly_label, space, [&](std::span<std::uint8_t> room) {
        // The kind goes ahead of the values because their layout depends on it.
        auto rest = codec::write_packed_fields(room, label_id, record.frame_id, record.submit_id,
                                               static_cast<std::uint8_t>(record.kind));
        std::visit(
            [&](const auto& values) {
                using values_t = std::decay_t<decltype(values)>;
                if constexpr (std::is_same_v<values_t, tessly_render_pass_values_t>) {
                    for (const std::uint32_t value : values.values) {
                        rest = codec::write_field(rest, value);
                    }
                    rest = codec::write_field(rest, static_cast<std::uint64_t>(values.attachments.size()));
                    for (const tessly_attachment_t& attachment : values.attachments) {
                        rest = codec::write_packed_fields(rest, attachment.code, attachment.values[0],
                                                          attachment.values[1], attachment.values[2]);
                    }
                } else if constexpr (std::is_same_v<values_t, tessly_dispatch_values_t>) {
                    rest = codec::write_packed_fields(rest, values[0], values[1], values[2]);
                } else {
                    rest = codec::write_packed_fields(rest, values.value, values.type);
                }
            },
            record.values);
        return codec::write_string_list(rest, record.labels);
    });
}

// A match in frame 12 drops the frames from the front up to id 4, and a match below frame 8 drops
// nothing. The walk stops at the first newer frame, so it relies on frames_ being in reading
// order.
void tessly_timeline_tracker_t::drop_frames_before(std::uint64_t matched_frame_id)
{
    // front + 8 <= matched, without the sum: a frame id near 2^64 must not
    // wrap into a small one and drop every frame.
    while (!frames_.empty() && matched_frame_id >= kept_frame_count &&
           frames_.front() <= matched_frame_id - kept_frame_count) {
        const std::uint64_t frame_id = frames_.front();
        for (work_map_t& kind : work_maps_) {
            // Erasing by key does nothing for a kind that filed no work in this frame.
            kind.erase(frame_id);
        }
        frames_.pop_front();
    }
}

} // namespace vantor::analysis::cam
