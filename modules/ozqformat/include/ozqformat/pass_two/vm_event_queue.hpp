#pragma once

// The time-ordered queue of one VM's pass-two events. Frames are replayed in
// the order of their earliest timestamps, but the events of one frame, and
// those of different channels, interleave in time; every producer therefore
// queues here, and the queue hands events on in (time, arrival) order once
// the replay has gone far enough that nothing earlier can still arrive.
//
// Events wait in buckets of bucket_width_ns. An event that arrives below its
// bucket's last entry only marks that bucket unsorted; a marked bucket is
// sorted once, just before it is released. While any bucket may be
// unsorted, releases wait until more than release_threshold events are
// pending. Each event lives in a heap object of its own type, so entries are
// small and sorting moves only them.
//
// A replay queues millions of events, and a fresh heap object for each, with
// fresh vectors and texts inside, freed far from where it was made, cost more
// than the queue's own work. So an event handed on is not destroyed: its
// object waits, per type, for the next event of that type, which is swapped
// into it. An event queued as an rvalue may therefore come back holding an
// earlier event of its type (a valid, moved-from state), whose vectors and
// texts the producer may reuse.
//
// One thread uses a queue; nothing is locked. The consuming of released
// events may be handed to a consumer thread (hand_consumption_to): released
// events then go to it in batches, in the same order, and the consumer's
// objects belong to that thread until the queue catches up (catch_up). An
// event object that went to the other thread and came back would cross
// between the cores' caches twice, which costs more than consuming it, so
// the types a replay queues millions of travel as words instead
// (flat_event_codec_t): written once here, read once there, in order, and
// their objects never leave this thread.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/map.hpp>
#include <boost/container/options.hpp>

#include "core/assertion_failure.hpp"
#include "ozqformat/pass_two/consumer_thread.hpp"
#include "ozqformat/pass_two/flat_event_codec.hpp"

namespace vantor::ozqformat::pass_two {

// The bucket of a timestamp: the millisecond (by default) it falls in, and -1
// for every time before the capture start, so those go first.
template <std::int64_t bucket_width_ns>
constexpr std::int64_t event_bucket_number(std::int64_t timestamp) noexcept
{
    return timestamp < 0 ? -1 : timestamp / bucket_width_ns;
}

// variant_t lists the event types; consumer_t is called as consumer(timestamp,
// event&) for each released event and may move out of it.
template <class variant_t, class consumer_t, std::int64_t bucket_width_ns, std::uint64_t release_threshold>
class vm_event_queue_t;

template <class... events_t, class consumer_t, std::int64_t bucket_width_ns, std::uint64_t release_threshold>
class vm_event_queue_t<std::variant<events_t...>, consumer_t, bucket_width_ns, release_threshold> {
    static_assert(bucket_width_ns > 0);
    static_assert(sizeof...(events_t) <= std::numeric_limits<std::uint8_t>::max());

    using deliver_fn_t = void (*)(consumer_t&, std::int64_t, void*);
    using destroy_fn_t = void (*)(void*) noexcept;

    template <class event_t>
    static void deliver(consumer_t& consumer, std::int64_t timestamp, void* event)
    {
        consumer(timestamp, *static_cast<event_t*>(event));
    }

    template <class event_t>
    static void destroy(void* event) noexcept
    {
        delete static_cast<event_t*>(event);
    }

    static constexpr std::array<deliver_fn_t, sizeof...(events_t)> deliverers{&deliver<events_t>...};
    static constexpr std::array<destroy_fn_t, sizeof...(events_t)> destroyers{&destroy<events_t>...};

    using flatten_fn_t = void (*)(std::vector<std::uint64_t>&, const void*);
    using deliver_flat_fn_t = void (*)(consumer_t&, std::int64_t, const std::uint64_t*, void*&);

    template <class event_t>
    static constexpr flatten_fn_t flattener_of()
    {
        if constexpr (flat_event<event_t>) {
            return [](std::vector<std::uint64_t>& words, const void* event) {
                flat_event_codec_t<event_t>::write(words, *static_cast<const event_t*>(event));
            };
        } else {
            return nullptr;
        }
    }

    // Into the consumer thread's own object of the type, made at first use.
    template <class event_t>
    static constexpr deliver_flat_fn_t flat_deliverer_of()
    {
        if constexpr (flat_event<event_t>) {
            return [](consumer_t& consumer, std::int64_t timestamp, const std::uint64_t* words, void*& object) {
                if (object == nullptr) {
                    object = new event_t();
                }
                auto& event = *static_cast<event_t*>(object);
                flat_event_codec_t<event_t>::read(words, event);
                consumer(timestamp, event);
            };
        } else {
            return nullptr;
        }
    }

    static constexpr std::array<flatten_fn_t, sizeof...(events_t)> flatteners{flattener_of<events_t>()...};
    static constexpr std::array<deliver_flat_fn_t, sizeof...(events_t)> flat_deliverers{
        flat_deliverer_of<events_t>()...};

    template <class event_t>
    static constexpr std::uint8_t kind_of = [] {
        constexpr std::array<bool, sizeof...(events_t)> matches{std::is_same_v<event_t, events_t>...};
        std::size_t found = sizeof...(events_t);
        for (std::size_t i = 0; i < matches.size(); ++i) {
            if (matches[i]) {
                found = i;
            }
        }
        return static_cast<std::uint8_t>(found);
    }();

public:
    // One queued event: its time, its arrival number and the event, owned.
    class queued_event_t {
    public:
        queued_event_t(std::int64_t timestamp, std::uint64_t sequence, void* event, std::uint8_t kind) noexcept
            : timestamp_(timestamp), sequence_(sequence), event_(event), kind_(kind)
        {}
        queued_event_t(queued_event_t&& other) noexcept
            : timestamp_(other.timestamp_), sequence_(other.sequence_), event_(std::exchange(other.event_, nullptr)),
              kind_(other.kind_)
        {}
        queued_event_t& operator=(queued_event_t&& other) noexcept
        {
            if (this != &other) {
                reset();
                timestamp_ = other.timestamp_;
                sequence_ = other.sequence_;
                event_ = std::exchange(other.event_, nullptr);
                kind_ = other.kind_;
            }
            return *this;
        }
        ~queued_event_t() { reset(); }

        std::int64_t timestamp() const noexcept { return timestamp_; }
        std::uint64_t sequence() const noexcept { return sequence_; }
        std::uint8_t kind() const noexcept { return kind_; }

        // Sequences are unique, so no two entries compare equal.
        friend bool operator<(const queued_event_t& a, const queued_event_t& b) noexcept
        {
            return a.timestamp_ < b.timestamp_ || (a.timestamp_ == b.timestamp_ && a.sequence_ < b.sequence_);
        }

    private:
        friend class vm_event_queue_t;

        void reset() noexcept
        {
            if (event_ != nullptr) {
                destroyers[kind_](std::exchange(event_, nullptr));
            }
        }

        std::int64_t timestamp_;
        std::uint64_t sequence_;
        void* event_;
        std::uint8_t kind_;
    };

    // The entries before `head` were handed on already: a bucket released
    // a few events at a time is not shifted down at each release.
    struct event_bucket_t {
        std::vector<queued_event_t> entries;
        std::size_t head = 0;
        bool unsorted = false;
    };

    static constexpr std::int64_t nothing_released = -1;

    explicit vm_event_queue_t(consumer_t& consumer) noexcept : consumer_(consumer) {}
    vm_event_queue_t(const vm_event_queue_t&) = delete;
    vm_event_queue_t& operator=(const vm_event_queue_t&) = delete;
    ~vm_event_queue_t()
    {
        // Events still queued go first, with their entries; then the kept
        // objects.
        buckets_.clear();
        outgoing_.reset();
        for (std::size_t kind = 0; kind < flat_objects_.size(); ++kind) {
            if (flat_objects_[kind] != nullptr) {
                destroyers[kind](flat_objects_[kind]);
            }
        }
        for (std::size_t kind = 0; kind < spare_events_.size(); ++kind) {
            for (void* event : spare_events_[kind]) {
                destroyers[kind](event);
            }
        }
    }

    // Queues the event at its mapped time. An event below what was already
    // released fails "Out of order event sequence received" and is dropped;
    // one equal to it is accepted. An rvalue event is swapped into a kept
    // object of its type when there is one, and is left holding that
    // object's earlier contents.
    template <class event_t>
    void enqueue(std::int64_t timestamp, event_t&& event)
    {
        using stored_t = std::remove_cvref_t<event_t>;
        constexpr std::uint8_t kind = kind_of<stored_t>;
        static_assert(kind < sizeof...(events_t), "not an event type of this queue");

        if (flushed_watermark_ != nothing_released && timestamp < flushed_watermark_) {
            throw assertion_failure_t("Out of order event sequence received", VANTOR_CURRENT_LOCATION());
        }
        event_bucket_t& bucket = bucket_of(event_bucket_number<bucket_width_ns>(timestamp));
        if (!bucket.entries.empty() && timestamp < bucket.entries.back().timestamp()) {
            bucket.unsorted = true;
        }
        has_unsorted_bucket_ = has_unsorted_bucket_ || bucket.unsorted;
        // The entry exists before it takes the event, so a failed growth of
        // the vector leaks nothing; should the event fail to be copied or
        // made, the entry goes again.
        bucket.entries.emplace_back(timestamp, sequence_ + 1, nullptr, kind);
        try {
            bucket.entries.back().event_ = take_object<stored_t>(std::forward<event_t>(event));
        } catch (...) {
            bucket.entries.pop_back();
            throw;
        }
        ++sequence_;
        ++pending_count_;
    }

    // Hands on, in order, every event at or before replay_time, unless some
    // bucket may be unsorted and no more than release_threshold events are
    // pending, or the replay has not advanced.
    void release_until(std::int64_t replay_time)
    {
        if (released_until_ >= replay_time || (pending_count_ <= release_threshold && has_unsorted_bucket_)) {
            return;
        }
        bool releasing = true;
        bool untouched_unsorted = false;
        last_bucket_ = nullptr;
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            event_bucket_t& bucket = it->second;
            if (!releasing) {
                untouched_unsorted = untouched_unsorted || bucket.unsorted;
                ++it;
                continue;
            }
            sort_if_unsorted(bucket);
            auto& entries = bucket.entries;
            while (bucket.head < entries.size() && entries[bucket.head].timestamp() <= replay_time) {
                hand_on(entries[bucket.head]);
                ++bucket.head;
            }
            if (bucket.head == entries.size()) {
                it = buckets_.erase(it);
                continue;
            }
            releasing = false;
            ++it;
        }
        released_until_ = replay_time;
        has_unsorted_bucket_ = untouched_unsorted;
        hand_over_when_full();
    }

    // Hands on every queued event, whatever its time.
    void drain()
    {
        last_bucket_ = nullptr;
        for (auto it = buckets_.begin(); it != buckets_.end(); it = buckets_.erase(it)) {
            event_bucket_t& bucket = it->second;
            sort_if_unsorted(bucket);
            for (; bucket.head < bucket.entries.size(); ++bucket.head) {
                hand_on(bucket.entries[bucket.head]);
            }
        }
        pending_count_ = 0;
        has_unsorted_bucket_ = false;
        if (flushed_watermark_ != nothing_released && flushed_watermark_ > released_until_) {
            released_until_ = flushed_watermark_;
        }
        hand_over_when_full();
    }

    // Shows every queued event, in the order it will be handed on, to
    // visitor(timestamp, const event&), releasing nothing: for dumps of what
    // a producer queued.
    template <class visitor_t>
    void visit_pending(visitor_t&& visitor)
    {
        using visit_fn_t = void (*)(visitor_t&, std::int64_t, const void*);
        static constexpr std::array<visit_fn_t, sizeof...(events_t)> visits{
            [](visitor_t& v, std::int64_t timestamp, const void* event) {
                v(timestamp, *static_cast<const events_t*>(event));
            }...};
        for (auto& [number, bucket] : buckets_) {
            sort_if_unsorted(bucket);
            for (std::size_t i = bucket.head; i < bucket.entries.size(); ++i) {
                const queued_event_t& entry = bucket.entries[i];
                visits[entry.kind_](visitor, entry.timestamp_, entry.event_);
            }
        }
    }

    // From here on, released events are consumed on `thread`, in batches,
    // until consume_here or consume_here_after_failure. The consumer and
    // what it refers to are then the thread's, and only catch_up gives them
    // back for a moment.
    // A batch goes once it holds `batch_events` events, or when the queue
    // catches up.
    void hand_consumption_to(consumer_thread_t& thread, std::size_t batch_events = default_batch_events)
    {
        VANTOR_ASSERT_MSG(consumer_thread_ == nullptr, "consumer_thread_ == nullptr");
        batch_events_ = batch_events == 0 ? 1 : batch_events;
        outgoing_ = take_spare_batch();
        consumer_thread_ = &thread;
    }

    // Waits until every released event was consumed, so that the consumer
    // and its objects may be used on this thread until the next release;
    // throws the consumer's failure. Nothing to wait for without a consumer
    // thread.
    void catch_up()
    {
        if (consumer_thread_ == nullptr) {
            return;
        }
        if (!outgoing_->items.empty()) {
            post_outgoing();
        }
        consumer_thread_->wait_consumed();
        reclaim();
    }

    // Catches up, then consumes here again.
    void consume_here()
    {
        catch_up();
        consumer_thread_ = nullptr;
        outgoing_.reset();
    }

    // After a failure on this thread: waits for the consumer thread, drops
    // the events released but not yet handed over, and consumes here again.
    // Returns the consumer's failure, if any: it came first.
    std::exception_ptr consume_here_after_failure() noexcept
    {
        if (consumer_thread_ == nullptr) {
            return nullptr;
        }
        std::exception_ptr failure = consumer_thread_->wait_stopped();
        consumer_thread_ = nullptr;
        outgoing_.reset();
        return failure;
    }

    std::int64_t flushed_watermark() const noexcept { return flushed_watermark_; }
    std::int64_t released_until() const noexcept { return released_until_; }
    std::uint64_t sequence() const noexcept { return sequence_; }
    std::uint64_t pending_count() const noexcept { return pending_count_; }
    bool has_unsorted_bucket() const noexcept { return has_unsorted_bucket_; }
    std::size_t bucket_count() const noexcept { return buckets_.size(); }

private:
    // A released event on its way: its own object, or words from `word` on.
    struct released_item_t {
        std::int64_t timestamp;
        void* event;
        std::size_t word;
        std::uint8_t kind;
    };

    // Released events on their way to the consumer thread, in order. The
    // objects it holds are its own until they are kept again.
    class released_batch_t final : public consumer_batch_t {
    public:
        explicit released_batch_t(vm_event_queue_t& queue) : queue_(&queue) { items.reserve(queue.batch_events_); }
        ~released_batch_t() override
        {
            for (released_item_t& item : items) {
                if (item.event != nullptr) {
                    destroyers[item.kind](item.event);
                }
            }
        }

        void consume() override
        {
            for (released_item_t& item : items) {
                if (item.event != nullptr) {
                    deliverers[item.kind](queue_->consumer_, item.timestamp, item.event);
                } else {
                    flat_deliverers[item.kind](queue_->consumer_, item.timestamp, words.data() + item.word,
                                               queue_->flat_objects_[item.kind]);
                }
            }
        }

        std::vector<released_item_t> items;
        std::vector<std::uint64_t> words;

    private:
        vm_event_queue_t* queue_;
    };

    // Handing a batch over wakes the consumer, which costs about what
    // consuming a few thousand events does; a backtrace batch this long is
    // a few megabytes.
    static constexpr std::size_t default_batch_events = 16384;

    // A splay tree: the bucket last looked up moves to the root, so runs of
    // events into one bucket find it at once.
    using bucket_map_t = boost::container::map<
        std::int64_t, event_bucket_t, std::less<std::int64_t>, void,
        typename boost::container::tree_assoc_options<boost::container::tree_type<boost::container::splay_tree>>::type>;

    static void sort_if_unsorted(event_bucket_t& bucket)
    {
        if (bucket.unsorted) {
            std::sort(bucket.entries.begin() + static_cast<std::ptrdiff_t>(bucket.head), bucket.entries.end());
            bucket.unsorted = false;
        }
    }

    // Runs of events go to one bucket: the last one is kept at hand until
    // buckets are erased.
    event_bucket_t& bucket_of(std::int64_t number)
    {
        if (last_bucket_ == nullptr || last_bucket_number_ != number) {
            last_bucket_ = &buckets_[number];
            last_bucket_number_ = number;
        }
        return *last_bucket_;
    }

    // A kept object of the event's type holding the event, or a new one.
    template <class stored_t, class event_t>
    void* take_object(event_t&& event)
    {
        std::vector<void*>& spare = spare_events_[kind_of<stored_t>];
        if (spare.empty()) {
            return new stored_t(std::forward<event_t>(event));
        }
        auto* object = static_cast<stored_t*>(spare.back());
        if constexpr (std::is_rvalue_reference_v<event_t&&> && !std::is_const_v<std::remove_reference_t<event_t>>) {
            using std::swap;
            swap(*object, event);
        } else {
            *object = event;
        }
        spare.pop_back();
        return object;
    }

    // Once the consumer is done with it, also when it throws, the event's
    // object is kept for the next event of its type. With a consumer thread
    // the entry joins the batch that goes to it next.
    void hand_on(queued_event_t& entry)
    {
        if (consumer_thread_ != nullptr) {
            if (const flatten_fn_t flatten = flatteners[entry.kind_]) {
                const std::size_t word = outgoing_->words.size();
                flatten(outgoing_->words, entry.event_);
                outgoing_->items.push_back({entry.timestamp_, nullptr, word, entry.kind_});
                keep(entry);
            } else {
                outgoing_->items.push_back({entry.timestamp_, entry.event_, 0, entry.kind_});
                entry.event_ = nullptr;
            }
            flushed_watermark_ = std::max(flushed_watermark_, entry.timestamp_);
            --pending_count_;
            return;
        }
        struct keep_t {
            vm_event_queue_t& queue;
            queued_event_t& entry;
            ~keep_t() { queue.keep(entry); }
        } keep{*this, entry};
        deliverers[entry.kind_](consumer_, entry.timestamp_, entry.event_);
        flushed_watermark_ = std::max(flushed_watermark_, entry.timestamp_);
        --pending_count_;
    }

    void hand_over_when_full()
    {
        if (consumer_thread_ == nullptr || outgoing_->items.size() < batch_events_) {
            return;
        }
        if (consumer_thread_->failed()) {
            // Throws the failure: nothing more is consumed.
            consumer_thread_->wait_consumed();
        }
        post_outgoing();
    }

    void post_outgoing()
    {
        reclaim();
        std::unique_ptr<released_batch_t> next = take_spare_batch();
        consumer_thread_->post(std::exchange(outgoing_, std::move(next)));
    }

    // The objects of consumed events are kept, and so are their batches.
    void reclaim()
    {
        for (std::unique_ptr<consumer_batch_t>& returned : consumer_thread_->take_returned()) {
            std::unique_ptr<released_batch_t> batch(static_cast<released_batch_t*>(returned.release()));
            for (released_item_t& item : batch->items) {
                if (item.event != nullptr) {
                    keep(item.kind, std::exchange(item.event, nullptr));
                }
            }
            batch->items.clear();
            batch->words.clear();
            spare_batches_.push_back(std::move(batch));
        }
    }

    std::unique_ptr<released_batch_t> take_spare_batch()
    {
        if (spare_batches_.empty()) {
            return std::make_unique<released_batch_t>(*this);
        }
        std::unique_ptr<released_batch_t> batch = std::move(spare_batches_.back());
        spare_batches_.pop_back();
        return batch;
    }

    void keep(queued_event_t& entry) noexcept
    {
        void* event = std::exchange(entry.event_, nullptr);
        if (event != nullptr) {
            keep(entry.kind_, event);
        }
    }

    void keep(std::uint8_t kind, void* event) noexcept
    {
        try {
            spare_events_[kind].push_back(event);
        } catch (...) {
            destroyers[kind](event);
        }
    }

    consumer_t& consumer_;
    consumer_thread_t* consumer_thread_ = nullptr;
    std::size_t batch_events_ = default_batch_events;
    std::unique_ptr<released_batch_t> outgoing_;
    std::vector<std::unique_ptr<released_batch_t>> spare_batches_;
    // Per flat event type, the consumer thread's object its words are read into.
    std::array<void*, sizeof...(events_t)> flat_objects_{};
    // Per event type, objects of handed-on events, kept for reuse.
    std::array<std::vector<void*>, sizeof...(events_t)> spare_events_;
    bucket_map_t buckets_;
    event_bucket_t* last_bucket_ = nullptr;
    std::int64_t last_bucket_number_ = 0;
    std::int64_t flushed_watermark_ = nothing_released;
    std::int64_t released_until_ = nothing_released;
    std::uint64_t sequence_ = 0;
    std::uint64_t pending_count_ = 0;
    bool has_unsorted_bucket_ = false;
};

} // namespace vantor::ozqformat::pass_two
