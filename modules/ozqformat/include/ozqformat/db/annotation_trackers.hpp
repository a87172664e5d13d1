#pragma once

// The two trackers that turn async annotations (begin and end by id) and
// flame annotations (push and pop) into plain channel text of the
// annotation stream, and the table of their group names' channel sets.
//
// An async group on a thread gives every open id a channel of its own,
// counting down from 2147483647 and reusing the largest freed one first; a
// flame group on a thread gives every nesting level a channel, counting up
// from -2147483648. Each group announces its name once per thread, each new
// channel its name once. One thread, no locks.

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/db/write/annotation_event_streams.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "ozqformat/db/vm_stream_sets.hpp"

namespace vantor::ozqformat::db {

using annotation_stream_set_t = analysis::db::write::db_annotation_event_streams_t<capture_root_t>;

// The channel sets of async and flame annotation groups, numbered from 2
// across both kinds in order of first sight.
class annotation_group_name_table_t {
public:
    enum class tracker_kind_t : std::int32_t { async = 0, flame = 1 };

    static constexpr std::uint64_t first_channel_set = 2;

    // The group's channel set, given on first sight.
    std::uint64_t channel_set_of(tracker_kind_t kind, const std::string& group_name)
    {
        auto& names = channel_sets_[kind];
        const auto [entry, inserted] = names.try_emplace(group_name, next_channel_set_);
        if (inserted) {
            ++next_channel_set_;
        }
        return entry->second;
    }

private:
    std::unordered_map<tracker_kind_t, std::map<std::string, std::uint64_t>> channel_sets_;
    std::uint64_t next_channel_set_ = first_channel_set;
};

// A group's entry is keyed by (channel set, utid).
using annotation_group_key_t = std::pair<std::uint64_t, std::uint64_t>;

class async_annotation_tracker_t {
public:
    static constexpr std::int32_t first_channel = std::numeric_limits<std::int32_t>::max();

    async_annotation_tracker_t(annotation_group_name_table_t& groups, annotation_stream_set_t& streams) noexcept
        : groups_(&groups), streams_(&streams)
    {}

    // The id's text on its channel; an id still open keeps its channel.
    void begin(std::int64_t timestamp, unique_thread_id_t thread, std::uint32_t id, std::uint32_t colour,
               const std::string& group, std::string_view text);
    // Ends an open id; an id never begun ends nothing.
    void end(std::int64_t timestamp, unique_thread_id_t thread, std::uint32_t id, const std::string& group);
    // Ends every id still open, at the closing time.
    void finish(std::int64_t timestamp);

private:
    struct entry_t {
        std::string group;
        input_map_t<std::uint32_t, std::int32_t> channels;
        // Ascending: the largest free channel is taken first.
        std::vector<std::int32_t> free_channels;
        std::int32_t next_channel = first_channel;
        bool announced = false;
    };

    void write_end(std::int64_t timestamp, const annotation_group_key_t& key, std::int32_t channel);

    annotation_group_name_table_t* groups_;
    annotation_stream_set_t* streams_;
    std::map<annotation_group_key_t, entry_t> entries_;
};

class push_pop_annotation_tracker_t {
public:
    static constexpr std::int32_t outermost_channel = std::numeric_limits<std::int32_t>::min();

    push_pop_annotation_tracker_t(annotation_group_name_table_t& groups, annotation_stream_set_t& streams) noexcept
        : groups_(&groups), streams_(&streams)
    {}

    // Opens a level one deeper, with its text.
    void push(std::int64_t timestamp, unique_thread_id_t thread, std::uint32_t colour, const std::string& group,
              std::string_view text);
    // Closes the innermost open level; nothing when none is open.
    void pop(std::int64_t timestamp, unique_thread_id_t thread, const std::string& group);
    // Closes every level still open, innermost first, at the closing time.
    void finish(std::int64_t timestamp);

private:
    struct entry_t {
        // From the group name: its first line, and what follows the line
        // break (the same text without one).
        std::string title;
        std::string label;
        // The channel the next push takes; the outermost channel when no
        // level is open.
        std::int32_t depth = outermost_channel;
        // The channels named so far; empty while highest < lowest.
        std::int32_t highest = std::numeric_limits<std::int32_t>::min();
        std::int32_t lowest = std::numeric_limits<std::int32_t>::max();
        bool announced = false;
    };

    enum class level_move_t { push, pop };

    std::int32_t level_channel(std::int64_t timestamp, const annotation_group_key_t& key, entry_t& entry,
                               level_move_t move);
    void close_level(std::int64_t timestamp, const annotation_group_key_t& key, entry_t& entry);

    annotation_group_name_table_t* groups_;
    annotation_stream_set_t* streams_;
    std::map<annotation_group_key_t, entry_t> entries_;
};

// A flame group name's title and level label: the name without blank bytes
// (0x00 to 0x20) at either end, cut at its first line feed or carriage
// return, each part trimmed again; both are the whole trimmed name when it
// has no line break.
std::pair<std::string_view, std::string_view> flame_group_title_and_label(std::string_view group) noexcept;

} // namespace vantor::ozqformat::db
