/*
 * Places render stage events on the timelines of their queues and writes each one as a job. An
 * event with exactly one correlation tag goes to the timeline tracker, and any other gets a label
 * built from its own fields. The described form refers to an event definition that is written once
 * for each distinct set of handles and stage. Both job forms share one numbering, so a job of one
 * form can be taken into account for a later job of the other.
 */
#include "analysis/cam/perfetto_events_tracker.hpp"

#include <algorithm>
#include <charconv>

#include "analysis/cam/tessly_timeline_tracker.hpp"
#include "core/assertion_failure.hpp"
#include "db/codec/codec.hpp"

namespace vantor::analysis::cam {
namespace {

namespace codec = ::vantor::db::codec;

// Room for the id, four presence bytes, three handles and the command kind.
constexpr std::size_t event_definition_space = 10 + 4 + 3 * 10 + 5;

} // namespace

// Returns the same id for jobs that agree in all three handles and the stage. The definition is
// written when a set first appears, hence before the job that refers to it: two jobs with equal
// sets give one definition and two references.
std::uint64_t render_stage_event_definitions_t::event_id_for(const hw_event_record_t& job)
{
    render_stage_event_key_t key{job.render_target_handle, job.render_pass_handle, job.command_buffer_handle,
                                 job.stage};
    if (const auto found = ids_.find(key); found != ids_.end()) {
        return found->second;
    }
    const std::uint64_t event_id = next_event_id_++;
    const bool inserted = ids_.emplace(key, event_id).second;
    VANTOR_ASSERT(inserted);

    // The worst case is 10 + 4 + 30 + 5 = 49 bytes; a further field in the key needs more room as
    // well.
    output_->write_definition(
        render_stage_definition_token_t::event_definition, event_definition_space, [&](std::span<std::uint8_t> room) {
            return codec::write_packed_fields(room, event_id, key.render_target_handle, key.render_pass_handle,
                                              key.command_buffer_handle, key.command_kind);
        });
    return event_id;
}

numbered_job_t render_stage_jobs_t::number(const hw_event_record_t& job, const hw_context_record_t& context,
                                           std::int64_t start)
{
    return numbering_.number_job(static_cast<std::uint32_t>(job.sequence_id), context.uid, job.submission_id,
                                 job.event_id, start);
}

void render_stage_jobs_t::write_labelled_job(const hw_event_record_t& job, job_index_key_t index_key,
                                             std::uint32_t track_uid, const hw_context_record_t& context,
                                             std::int64_t start, std::int64_t stop)
{
    // Building the texts may give a new render pass its number, so the order in which jobs are
    // written decides those numbers.
    gpu_job_texts_t texts = build_gpu_job_texts(job, context.api, render_passes_);
    const numbered_job_t numbered = number(job, context, start);
    // The name is interned, so jobs with equal names share one id, whereas the label is stored
    // with each job.
    const std::uint32_t name_id = output_->intern_name(texts.name);
    output_->write_named_job(index_key, numbered.job_uid, track_uid, start, stop, name_id, std::move(texts.label),
                             numbered.dependency);
}

void render_stage_jobs_t::write_described_job(const hw_event_record_t& job, job_index_key_t index_key,
                                              std::uint32_t track_uid, const hw_context_record_t& context,
                                              std::uint64_t label_id, std::int64_t start, std::int64_t stop)
{
    // Comes before the job is written because a set not seen before puts its definition into the
    // output here.
    const std::uint64_t event_id = definitions_.event_id_for(job);
    // The dependency is not part of this form; the numbering still records
    // the job for the jobs that follow it.
    const numbered_job_t numbered = number(job, context, start);
    output_->write_described_job(index_key, numbered.job_uid, track_uid, start, stop, label_id, event_id);
}

// Accepts a t, an optional plus sign and at least one decimal digit: "t42" and "t+42" both give
// 42, while "42", "t", "t+" and "t4x" give nothing.
std::optional<std::uint64_t> parse_correlation_tag(std::string_view label) noexcept
{
    if (label.size() < 2 || label.front() != 't') {
        return std::nullopt;
    }
    label.remove_prefix(1);
    if (label.front() == '+') {
        label.remove_prefix(1);
    }
    if (label.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : label) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // With only digits left, the remaining way to fail is a number too large for 64 bits, such as
    // 18446744073709551616.
    const auto [end, error] = std::from_chars(label.data(), label.data() + label.size(), value);
    if (error != std::errc() || end != label.data() + label.size()) {
        return std::nullopt;
    }
    return value;
}

// Labels that are not tags are passed over. Two tags give no result, even when they are equal, so
// the event is then treated as one without a tag.
std::optional<std::uint64_t> single_correlation_tag(std::span<const std::string> labels) noexcept
{
    std::optional<std::uint64_t> found;
    for (const std::string& label : labels) {
        if (const auto tag = parse_correlation_tag(label)) {
            if (found) {
                return std::nullopt;
            }
            found = tag;
        }
    }
    return found;
}

// Keeps the jobs of one queue from overlapping by moving a start up to the previous end. The
// stage's own end is kept where possible: after an end of 100, an event at 90 lasting 30 becomes
// 100 to 120, and one lasting 5 becomes 100 to 101. The result depends on the events before it, so
// the order of calls matters.
job_interval_t perfetto_events_tracker_t::place_on_queue(std::uint64_t queue_uid, std::int64_t timestamp,
                                                         std::int64_t duration)
{
    // Adds as unsigned because overflow of a signed sum is undefined behaviour; the unsigned sum
    // wraps.
    const auto wrapping_sum = [](std::int64_t a, std::int64_t b) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
    };
    // A queue seen for the first time starts at 0, so a negative timestamp is moved up to 0. The
    // reference points into the map, and the assignment below updates the queue itself.
    std::int64_t& last_end = queue_end_times_.try_emplace(queue_uid, 0).first->second;
    const std::int64_t start = std::max(timestamp, last_end);
    // A job lasts at least one unit, so that even a duration of 0 leaves a visible interval.
    const std::int64_t shortest_end = wrapping_sum(start, 1);
    const std::int64_t stage_end = wrapping_sum(timestamp, duration);
    const std::int64_t end = stage_end > shortest_end ? stage_end : shortest_end;
    last_end = end;
    return {start, end};
}

void perfetto_events_tracker_t::add_event(job_index_key_t index_key, const hw_event_record_t& event,
                                          std::uint32_t track_uid, const hw_context_record_t& context)
{
    // Done for tagged and untagged events alike, since both take up time on the same queue. The
    // index key keeps the original timestamp even when the start is moved.
    const job_interval_t placed = place_on_queue(event.queue_uid, index_key.key, event.duration);
    if (const auto tag = single_correlation_tag(event.labels)) {
        add_correlated_event(index_key, event, track_uid, context, placed.start, placed.end, *tag);
    } else {
        build_tessly_job_label(index_key, event, track_uid, context, placed.start, placed.end);
    }
}

void perfetto_events_tracker_t::add_correlated_event(job_index_key_t index_key, const hw_event_record_t& event,
                                                     std::uint32_t track_uid, const hw_context_record_t& context,
                                                     std::int64_t start, std::int64_t end, std::uint64_t tag)
{
    tessly_->write_job(event, index_key, track_uid, context, tag, start, end);
}

void perfetto_events_tracker_t::build_tessly_job_label(job_index_key_t index_key, const hw_event_record_t& event,
                                                       std::uint32_t track_uid, const hw_context_record_t& context,
                                                       std::int64_t start, std::int64_t end)
{
    jobs_->write_labelled_job(event, index_key, track_uid, context, start, end);
}

} // namespace vantor::analysis::cam
