/*
 * Turns annotation events into database records. Bookmarks, texts, names and images map straight
 * onto codec records and go to the annotation stream set, while async and flame events are passed
 * by channel name to two trackers that choose numbered channels for them. The direct writes and
 * both trackers share that one stream set, and the trackers also share the consumer's group name
 * table. The trackers hold state between events, so finish has to come after the last begin, end,
 * push or pop.
 */
#include "ozqformat/db/annotation_stream_family.hpp"

#include <span>

#include "ozqformat/db/annotation_trackers.hpp"

namespace vantor::ozqformat::db {
namespace {

namespace codec = ::vantor::db::codec;

// Keeps the bits of the id: one in the upper half of the unsigned range is stored as a negative
// number, such as 0xFFFFFFFFFFFFFFFF as -1, and casting back to unsigned restores it.
std::int64_t utid_of(unique_thread_id_t thread) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(thread));
}

class db_annotation_stream_family_t final : public annotation_stream_family_t {
public:
    explicit db_annotation_stream_family_t(db_writer_event_consumer_t& consumer)
        : streams_(&consumer.stream_sets().annotations),
          async_(consumer.group_name_table(), consumer.stream_sets().annotations),
          flame_(consumer.group_name_table(), consumer.stream_sets().annotations)
    {}

    void write_bookmark(std::int64_t timestamp, events::annotation_bookmark_event_t& event,
                        std::optional<unique_thread_id_t> thread) override
    {
        // A bookmark need not belong to a thread. The codec's sentinel then fills the thread
        // field, so a reader has to test for it before treating the field as an id.
        streams_->write(timestamp,
                        codec::annotation_bookmark_record_t{thread ? utid_of(*thread) : codec::annotation_no_thread,
                                                            event.colour, event.text});
    }

    void write_text(std::int64_t timestamp, events::annotation_text_event_t& event, unique_thread_id_t thread) override
    {
        streams_->write(timestamp, codec::annotation_text_record_t{utid_of(thread), event.channel_set, event.channel,
                                                                   event.colour, event.text});
    }

    void write_channel_name(std::int64_t timestamp, events::annotation_text_name_channel_event_t& event,
                            unique_thread_id_t thread) override
    {
        streams_->write(timestamp, codec::annotation_channel_name_record_t{utid_of(thread), event.channel_set,
                                                                           event.channel, event.group, event.name});
    }

    void write_group_name(std::int64_t timestamp, events::annotation_text_name_group_event_t& event,
                          unique_thread_id_t thread) override
    {
        streams_->write(timestamp, codec::annotation_group_name_record_t{utid_of(thread), event.channel_set,
                                                                         event.group, event.name});
    }

    void async_begin(std::int64_t timestamp, events::annotation_text_async_begin_event_t& event,
                     unique_thread_id_t thread) override
    {
        async_.begin(timestamp, thread, event.cookie, event.colour, event.channel_name, event.name);
    }

    void async_end(std::int64_t timestamp, events::annotation_text_async_end_event_t& event,
                   unique_thread_id_t thread) override
    {
        async_.end(timestamp, thread, event.cookie, event.channel_name);
    }

    void flame_push(std::int64_t timestamp, events::annotation_text_flame_push_event_t& event,
                    unique_thread_id_t thread) override
    {
        flame_.push(timestamp, thread, event.colour, event.channel_name, event.name);
    }

    void flame_pop(std::int64_t timestamp, events::annotation_text_flame_pop_event_t& event,
                   unique_thread_id_t thread) override
    {
        flame_.pop(timestamp, thread, event.channel_name);
    }

    // The event's text is not stored with the image.
    void write_visual(std::int64_t timestamp, events::annotation_visual_event_t& event,
                      unique_thread_id_t thread) override
    {
        // The record views the image through a span instead of owning a copy, so event.image must
        // stay alive and unchanged at least until write returns.
        streams_->write(timestamp,
                        codec::annotation_visual_record_t{utid_of(thread), std::span<const std::uint8_t>(event.image)});
    }

    // Both trackers close what is still open at the same timestamp, with the async end records
    // written ahead of the flame ones. Records written directly need no closing.
    void finish(std::int64_t last_timestamp) override
    {
        async_.finish(last_timestamp);
        flame_.finish(last_timestamp);
    }

private:
    // Borrowed from the consumer, like the table and streams the trackers were given, so the
    // consumer has to outlive this object.
    annotation_stream_set_t* streams_;
    async_annotation_tracker_t async_;
    push_pop_annotation_tracker_t flame_;
};

} // namespace

std::unique_ptr<annotation_stream_family_t> make_annotation_stream_family(db_writer_event_consumer_t& consumer)
{
    return std::make_unique<db_annotation_stream_family_t>(consumer);
}

} // namespace vantor::ozqformat::db
