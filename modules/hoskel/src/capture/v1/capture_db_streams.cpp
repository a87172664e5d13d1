/*
 * Turns decoded capture events into records on the database streams of one capture. Annotations
 * and idle changes are packed into tuples here and written to root key streams, while context
 * switches and samples go on to helper writers that do their own packing. One context switch feeds
 * three of these: the scheduler stream, the counter streams and the backtrace writer. Counter
 * values do not pass through this class; it hands out a consumer per series that takes them. The
 * final call is close, after which nothing more can be written or looked up.
 */
#include "hoskel/capture/v1/capture_db_streams.hpp"

#include <string_view>
#include <tuple>
#include <variant>

#include "analysis/db/write/counters/counter_consumer_description.hpp"

namespace vantor::hoskel::capture::v1 {
namespace {

using ::vantor::db::db_root_type_key_t;

constexpr vm_uid_t vm{0};

// The core as a packed integer, then the flag byte.
using idle_record_t = std::tuple<std::uint32_t, bool>;
// Tagged by the annotation kind: bookmark {utid, colour, text}, channel
// text {utid, 1, channel, colour, text}, channel name {utid, 1, channel,
// group, text}, group name {utid, 1, group, text}.
using annotation_record_t =
    std::variant<std::tuple<std::uint64_t, std::uint32_t, std::string_view>,
                 std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t, std::string_view>,
                 std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t, std::string_view>,
                 std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::string_view>>;
constexpr std::uint32_t channel_annotation_marker = 1;

} // namespace

capture_db_streams_t::capture_db_streams_t(capture_root_t& root, std::unique_ptr<backtrace_sample_writer_t> backtraces,
                                           ::vantor::analysis::db::write::counter_split_budget_t counter_budget)
    : annotations_{root.open_root_key_stream(db_root_type_key_t::annotations, vm)}, backtraces_(std::move(backtraces)),
      counters_(std::make_unique<::vantor::analysis::db::write::db_counter_event_streams_t<capture_root_t>>(
          root, vm, false, std::move(counter_budget))),
      idle_{root.open_root_key_stream(db_root_type_key_t::cpu_idle, vm)}, scheduler_(root, vm)
{}

// Destruction does not call close, so the owner has to do that first, with the last time of the
// capture.
capture_db_streams_t::~capture_db_streams_t() = default;

template <class record_t>
void capture_db_streams_t::write(sequenced_stream_t& stream, std::int64_t time, const record_t& record)
{
    // The sequence number is kept per stream and grows by one per record, so two annotations with
    // the same time still have distinct numbers in the order they were written.
    stream.stream->write_record(time, stream.sequence++, record);
}

void capture_db_streams_t::write_scheduler(std::int64_t time, std::uint32_t core, unique_thread_id_t utid,
                                           codec::v1::context_switch_reason_t reason)
{
    const auto state = static_cast<std::uint32_t>(reason);
    scheduler_.write_context_switch(time, device_no_t{core}, utid, state);
    counters_->on_context_switch(time, device_no_t{core}, utid, state);
    // A sample of the same event has to be written after this call, as the event consumer does, so
    // that its backtrace comes after the close.
    backtraces_->close_thread(time, utid);
}

// A true running means that the core has left idle, the opposite of the idle flag in the capture's
// own record.
void capture_db_streams_t::write_idle(std::int64_t time, std::uint32_t core, bool running)
{
    counters_->on_idle(time, device_no_t{core}, running);
    write(idle_, time, idle_record_t(core, running));
}

void capture_db_streams_t::write_annotation(std::int64_t time, const db_bookmark_t& a)
{
    write(annotations_, time, annotation_record_t(std::in_place_index<0>, a.utid, a.colour, a.text));
}

void capture_db_streams_t::write_annotation(std::int64_t time, const db_channel_text_t& a)
{
    // Alternatives 1 and 2 are the same tuple type, so the kind has to be chosen by index;
    // choosing by type would not compile.
    write(annotations_, time,
          annotation_record_t(std::in_place_index<1>, a.utid, channel_annotation_marker, a.channel, a.colour, a.text));
}

void capture_db_streams_t::write_annotation(std::int64_t time, const db_channel_name_t& a)
{
    write(annotations_, time,
          annotation_record_t(std::in_place_index<2>, a.utid, channel_annotation_marker, a.channel, a.group, a.text));
}

void capture_db_streams_t::write_annotation(std::int64_t time, const db_group_name_t& a)
{
    write(annotations_, time,
          annotation_record_t(std::in_place_index<3>, a.utid, channel_annotation_marker, a.group, a.text));
}

void capture_db_streams_t::write_sample(std::int64_t time, std::uint32_t core, unique_thread_id_t utid,
                                        codec::v1::context_switch_reason_t reason, const db_frame_t& frame)
{
    backtraces_->write_sample(time, core, utid, reason, frame);
}

::vantor::analysis::db::write::counter_event_stream_consumer_t*
capture_db_streams_t::counter_consumer(const capture_counter_attributes_t& counter)
{
    // The definition is taken as a series is first asked for, so that the
    // streams hold none for the many series a capture may name but never
    // sample.
    const ::vantor::analysis::db::write::counter_consumer_description_t description =
        ::vantor::analysis::db::write::copy_counter_consumer_description(counter);
    // The key is the series id from the counter map, so it names the same streams on each call for
    // one series.
    return counters_->get_or_create(counter.key, &description);
}

void capture_db_streams_t::close(std::int64_t last_time)
{
    // Counters finish while the scheduler and idle streams are still open. Consumers handed out by
    // counter_consumer must not be used once counters_ is reset.
    counters_->finish(last_time);
    scheduler_.close();
    idle_.stream->close();
    counters_.reset();
    backtraces_->close();
    annotations_.stream->close();
}

} // namespace vantor::hoskel::capture::v1
