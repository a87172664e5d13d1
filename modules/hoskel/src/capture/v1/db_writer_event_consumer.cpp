/*
 * Receives decoded capture records and writes them to the database streams. On the way, ticks
 * become database times, task ids become unique thread ids and series ids become counter
 * consumers. The handlers convert the time first, which also widens the range of times seen, and
 * those that concern a task then note its activity in the thread map, which may add a thread.
 * Context switches and both kinds of sample share write_running, so a sample also counts as a
 * switch to its task.
 */
#include "hoskel/capture/v1/db_writer_event_consumer.hpp"

#include <algorithm>
#include <string>

#include "core/assertion_failure.hpp"
#include "hoskel/codec/v1/database_time.hpp"

namespace vantor::hoskel::capture::v1 {
namespace {

using codec::v1::context_switch_reason_t;

constexpr std::uint32_t default_channel_colour = 0xffd0d0d0;
constexpr std::uint32_t warning_bookmark_colour = 0xffff0000;
// Warnings belong to no thread, so their bookmarks carry the system-wide id.
constexpr auto no_thread = static_cast<std::uint64_t>(unique_thread_id_t::system_wide);

// Holds views only, so a text that is not a literal must be kept alive by whoever fills this in.
struct warning_text_t {
    std::string_view title;
    std::string_view text;
};

} // namespace

db_writer_event_consumer_t::db_writer_event_consumer_t(const codec::v1::header_data_t& header,
                                                       const counter_map_t& counter_map,
                                                       unique_thread_map_t& thread_map, warning_tracker_t& warnings,
                                                       db_streams_t& streams)
    : header_(header), counter_map_(counter_map), thread_map_(thread_map), warnings_(warnings), streams_(streams)
{}

std::int64_t db_writer_event_consumer_t::convert_time(std::uint64_t tick) noexcept
{
    const auto time = static_cast<std::int64_t>(codec::v1::database_time(header_, tick));
    // A negative time is returned but left out of the range, and a negative earliest_time_ means
    // that none has been counted yet. From that state, times 50, 20, -3 and 90 leave 20 as the
    // earliest and 90 as the latest.
    if (time >= 0) {
        earliest_time_ = earliest_time_ < 0 ? time : std::min(earliest_time_, time);
        latest_time_ = std::max(latest_time_, time);
    }
    return time;
}

void db_writer_event_consumer_t::write_scheduler(std::int64_t time, std::uint32_t core, unique_thread_id_t utid,
                                                 context_switch_reason_t reason)
{
    streams_.write_scheduler(time, core, utid, reason);
}

unique_thread_id_t db_writer_event_consumer_t::write_running(std::int64_t time, std::uint32_t core,
                                                             std::uint32_t task_id, context_switch_reason_t reason,
                                                             std::uint64_t pc)
{
    // This comes first because it supplies the utid and adds a thread for a task not seen before.
    const unique_thread_id_t utid = thread_map_.note_activity(time, task_id);
    write_scheduler(time, core, utid, reason);
    // A pc of 0 means that there is no address to record, which is how on_context_switch asks for
    // the switch alone. The sample follows the switch, since write_scheduler closes the thread's
    // backtrace.
    if (pc != 0) {
        const auto resolved = thread_map_.resolve_address(static_cast<std::uint64_t>(utid), pc);
        streams_.write_sample(time, core, utid, reason, {resolved.address, resolved.path});
    }
    return utid;
}

void db_writer_event_consumer_t::on_context_switch(const codec::v1::record_context_switch_t& record)
{
    write_running(convert_time(record.time), record.core, record.task_id, record.reason, 0);
}

void db_writer_event_consumer_t::on_sample(const codec::v1::record_sample_t& record)
{
    const std::int64_t time = convert_time(record.time);
    const unique_thread_id_t utid = write_running(time, record.core, record.task_id, record.reason, record.pc);
    for (const codec::v1::series_value_t& value : record.values) {
        // Values of a series without a consumer are dropped silently, here and in on_counter.
        if (auto* consumer = counter_consumer_for(value.series)) {
            consumer->on_counter_value(time, device_no_t{record.core}, utid, static_cast<std::int64_t>(value.value));
        }
    }
}

void db_writer_event_consumer_t::on_pc_sample(const codec::v1::record_pc_sample_t& record)
{
    write_running(convert_time(record.time), record.core, record.task_id, record.reason, record.pc);
}

void db_writer_event_consumer_t::on_idle(const codec::v1::record_idle_t& record)
{
    const std::int64_t time = convert_time(record.time);
    // The idle state is always changed while the idle thread is the one scheduled: on leaving,
    // idle ends before the task is switched in, and on entering, the idle thread is switched in
    // before idle begins. Both writes carry the same time, so only their order shows this. On
    // entering, the record's task id is not used.
    if (!record.idle) {
        const unique_thread_id_t utid = thread_map_.note_activity(time, record.task_id);
        streams_.write_idle(time, record.core, true);
        write_scheduler(time, record.core, utid, record.reason);
    } else {
        write_scheduler(time, record.core, unique_thread_id_t::idle, context_switch_reason_t::scheduled);
        streams_.write_idle(time, record.core, false);
    }
}

void db_writer_event_consumer_t::on_counter(const codec::v1::record_counter_t& record)
{
    const std::int64_t time = convert_time(record.time);
    if (auto* consumer = counter_consumer_for(record.series)) {
        // This record names no task, so the value is passed without a thread, unlike the values of
        // a sample.
        consumer->on_counter_value(time, device_no_t{record.core}, std::nullopt,
                                   static_cast<std::int64_t>(record.value));
    }
}

void db_writer_event_consumer_t::on_annotation(const codec::v1::record_annotation_t& record)
{
    const std::int64_t time = convert_time(record.time);
    // An annotation counts as activity, so it marks its task as used and adds a thread for an
    // unseen one.
    const auto utid = static_cast<std::uint64_t>(thread_map_.note_activity(time, record.task_id));
    switch (record.type) {
    case 0: {
        // The record's colour is kept only if it is not 0 and there is a text or a group. Colour
        // 0x00ff0000 with an empty text and group 0 gives the default colour; with the text "a" it
        // is kept.
        const bool own_colour = record.color != 0 && (!record.text.empty() || record.group != 0);
        streams_.write_annotation(
            time,
            db_channel_text_t{utid, record.channel, own_colour ? record.color : default_channel_colour, record.text});
        break;
    }
    case 1:
        streams_.write_annotation(time, db_bookmark_t{utid, record.color, record.text});
        break;
    case 2:
        streams_.write_annotation(time, db_channel_name_t{utid, record.channel, record.group, record.text});
        break;
    case 3:
        streams_.write_annotation(time, db_group_name_t{utid, record.group, record.text});
        break;
    default:
        VANTOR_FAIL("Invalid record_annotation_t::type_t");
    }
}

void db_writer_event_consumer_t::on_warning(std::uint64_t tick, std::uint32_t core, std::uint32_t type)
{
    const std::int64_t time = convert_time(tick);
    warning_text_t warning;
    // Declared outside the switch because the warning for type 4 is a view of it and is read after
    // the switch ends.
    std::string text;
    // Numbers not listed, 2 among them, fail. The core is used only for type 4.
    switch (type) {
    case 0:
        warning = {"Data lost", "Some data may have been lost, see bookmarks for location."};
        break;
    case 1:
        warning = {"Timer overflow",
                   "Timer overflowed, some elapsed time may not be shown, see bookmarks for location."};
        break;
    case 3:
        warning = {"ITM Warning",
                   "Non-standard PC sampling interval value was truncated to one of the permitted values."};
        break;
    case 4:
        text =
            "A record for an unrecognized core was received. The invalid core number was " + std::to_string(core) + ".";
        warning = {"Invalid core number received", text};
        break;
    case 5:
        warning = {"Decode Error",
                   "A recoverable decoder error occurred. Some data may have been lost, see bookmarks for location. "
                   "The Error log may contain additional details about the decode error."};
        break;
    default:
        VANTOR_FAIL("Invalid record_warning_t::type_t");
    }
    // Each warning is reported twice: as a bookmark that marks its time, reading "Data lost: Some
    // data may...", and in the tracker, which gets no time.
    const std::string bookmark = std::string(warning.title) + ": " + std::string(warning.text);
    streams_.write_annotation(time, db_bookmark_t{no_thread, warning_bookmark_colour, bookmark});
    warnings_.add_warning(std::string(warning.title), std::string(warning.text), warning_severity_t::low,
                          warning_category_t::corruption);
}

::vantor::analysis::db::write::counter_event_stream_consumer_t*
db_writer_event_consumer_t::counter_consumer_for(std::uint32_t series_id)
{
    // The entry is made before the lookup, so an unknown series is remembered as null and searched
    // for only once. The pointers are not owned here and must not be used after the streams are
    // closed.
    const auto [entry, added] = counter_consumers_.try_emplace(series_id, nullptr);
    if (added) {
        if (const std::optional<capture_counter_attributes_t> counter = counter_map_.find_series(series_id)) {
            entry->second = streams_.counter_consumer(*counter);
        }
    }
    return entry->second;
}

} // namespace vantor::hoskel::capture::v1
