/*
 * Gives named async and flame annotations numbered channels and writes them as text records. The
 * shared group name table turns a group into a channel set, which together with the thread forms
 * the key of a tracker entry. An entry writes its group name once, then a channel name when a
 * channel number is first used, then the text; closing an annotation writes an empty text in the
 * end colour on the same channel. Async ids draw channels from a free list, while flame levels use
 * their depth as the channel.
 */
#include "ozqformat/db/annotation_trackers.hpp"

#include <algorithm>

#include "core/xml/xml_text.hpp"

namespace vantor::ozqformat::db {
namespace {

namespace codec = ::vantor::db::codec;

using tracker_kind_t = annotation_group_name_table_t::tracker_kind_t;

std::int64_t utid_of(std::uint64_t utid) noexcept
{
    return static_cast<std::int64_t>(utid);
}

// The channel set comes first and the thread second. The write helpers below read them back as
// key.first and key.second, so both places have to keep this order.
annotation_group_key_t key_of(std::uint64_t channel_set, unique_thread_id_t thread) noexcept
{
    return {channel_set, static_cast<std::uint64_t>(thread)};
}

// A tracked channel set has a single group, number 0. The channel name records refer to it by the
// same 0, so the two constants must change together.
void write_group_name(annotation_stream_set_t& streams, std::int64_t timestamp, const annotation_group_key_t& key,
                      std::string_view name)
{
    streams.write(timestamp, codec::annotation_group_name_record_t{utid_of(key.second), key.first, 0, name});
}

void write_channel_name(annotation_stream_set_t& streams, std::int64_t timestamp, const annotation_group_key_t& key,
                        std::int32_t channel, std::string_view name)
{
    streams.write(timestamp, codec::annotation_channel_name_record_t{utid_of(key.second), key.first, channel, 0, name});
}

void write_text(annotation_stream_set_t& streams, std::int64_t timestamp, const annotation_group_key_t& key,
                std::int32_t channel, std::uint32_t colour, std::string_view text)
{
    streams.write(timestamp, codec::annotation_text_record_t{utid_of(key.second), key.first, channel, colour, text});
}

} // namespace

// An id that is already open keeps its channel, and the new text is written there with no end
// record in between. A new id takes a freed channel if there is one, otherwise the next number
// downwards. Starting at channel F, ids 7, 8 and 9 get F, F-1 and F-2; if 7 then ends, id 10 gets
// F.
void async_annotation_tracker_t::begin(std::int64_t timestamp, unique_thread_id_t thread, std::uint32_t id,
                                       std::uint32_t colour, const std::string& group, std::string_view text)
{
    const auto key = key_of(groups_->channel_set_of(tracker_kind_t::async, group), thread);
    // An existing entry is left untouched by try_emplace, so its announced flag, open ids and free
    // channels carry over from earlier calls.
    entry_t& entry = entries_.try_emplace(key, entry_t{group, {}, {}, first_channel, false}).first->second;
    if (!entry.announced) {
        entry.announced = true;
        write_group_name(*streams_, timestamp, key, entry.group);
    }
    auto [open, inserted] = entry.channels.try_emplace(id, 0);
    if (inserted) {
        // The free list is ascending, so its back is the highest free channel, the one numbered
        // earliest. A reused channel had its name written when it was first numbered and needs no
        // second name record.
        if (entry.free_channels.empty()) {
            open->second = entry.next_channel--;
            write_channel_name(*streams_, timestamp, key, open->second, entry.group);
        } else {
            open->second = entry.free_channels.back();
            entry.free_channels.pop_back();
        }
    }
    write_text(*streams_, timestamp, key, open->second, colour, text);
}

// An end for a group with no entry, or for an id that is not open, writes nothing. The thread is
// part of the key, so an end arriving on a different thread from the begin does not find the
// annotation.
void async_annotation_tracker_t::end(std::int64_t timestamp, unique_thread_id_t thread, std::uint32_t id,
                                     const std::string& group)
{
    // The name takes its channel set even when nothing is open.
    const auto key = key_of(groups_->channel_set_of(tracker_kind_t::async, group), thread);
    const auto entry = entries_.find(key);
    if (entry == entries_.end()) {
        return;
    }
    const auto open = entry->second.channels.find(id);
    if (open == entry->second.channels.end()) {
        return;
    }
    // Copied before the erase, which invalidates open.
    const std::int32_t channel = open->second;
    entry->second.channels.erase(open);
    auto& free = entry->second.free_channels;
    // Inserting at the upper bound keeps the list ascending, which begin relies on when it takes
    // the back. Freeing F-2 and then F gives F-2, F, and F is reused first.
    free.insert(std::upper_bound(free.begin(), free.end(), channel), channel);
    write_end(timestamp, key, channel);
}

void async_annotation_tracker_t::finish(std::int64_t timestamp)
{
    for (auto& [key, entry] : entries_) {
        // By id, so that a database does not depend on the hash order.
        std::vector<std::pair<std::uint32_t, std::int32_t>> open(entry.channels.begin(), entry.channels.end());
        std::sort(open.begin(), open.end());
        for (const auto& [id, channel] : open) {
            entry.free_channels.push_back(channel);
            write_end(timestamp, key, channel);
        }
        entry.channels.clear();
        // The loop appends channels in id order, which need not be channel order, so the list is
        // sorted again.
        std::sort(entry.free_channels.begin(), entry.free_channels.end());
    }
}

void async_annotation_tracker_t::write_end(std::int64_t timestamp, const annotation_group_key_t& key,
                                           std::int32_t channel)
{
    write_text(*streams_, timestamp, key, channel, codec::annotation_end_colour, {});
}

// The first line is the title and the rest is the label: a group with the lines Render and Passes
// gives Render and Passes, and a single line serves as both. With a carriage return and line feed
// the split falls on the former, and the latter is left to trim_blank. The results are views into
// the group's text and must not outlive it.
std::pair<std::string_view, std::string_view> flame_group_title_and_label(std::string_view group) noexcept
{
    const std::string_view trimmed = xml::trim_blank(group);
    const auto line_break = trimmed.find_first_of("\n\r");
    if (line_break == std::string_view::npos) {
        return {trimmed, trimmed};
    }
    return {xml::trim_blank(trimmed.substr(0, line_break)), xml::trim_blank(trimmed.substr(line_break + 1))};
}

void push_pop_annotation_tracker_t::push(std::int64_t timestamp, unique_thread_id_t thread, std::uint32_t colour,
                                         const std::string& group, std::string_view text)
{
    const auto key = key_of(groups_->channel_set_of(tracker_kind_t::flame, group), thread);
    auto [found, inserted] = entries_.try_emplace(key);
    entry_t& entry = found->second;
    if (inserted) {
        const auto [title, label] = flame_group_title_and_label(group);
        entry.title = title;
        entry.label = label;
    }
    // Past the last channel a level has nowhere to go.
    if (entry.depth == std::numeric_limits<std::int32_t>::max()) {
        return;
    }
    const std::int32_t channel = level_channel(timestamp, key, entry, level_move_t::push);
    write_text(*streams_, timestamp, key, channel, colour, text);
}

// A pop with no entry or no open level writes nothing, which also stops depth from being taken
// below outermost_channel.
void push_pop_annotation_tracker_t::pop(std::int64_t timestamp, unique_thread_id_t thread, const std::string& group)
{
    const auto key = key_of(groups_->channel_set_of(tracker_kind_t::flame, group), thread);
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.depth == outermost_channel) {
        return;
    }
    close_level(timestamp, key, found->second);
}

// close_level lowers depth by one each time round, so the levels end from the innermost outwards,
// each with its own end record at the same timestamp.
void push_pop_annotation_tracker_t::finish(std::int64_t timestamp)
{
    for (auto& [key, entry] : entries_) {
        while (entry.depth != outermost_channel) {
            close_level(timestamp, key, entry);
        }
    }
}

void push_pop_annotation_tracker_t::close_level(std::int64_t timestamp, const annotation_group_key_t& key,
                                                entry_t& entry)
{
    const std::int32_t channel = level_channel(timestamp, key, entry, level_move_t::pop);
    write_text(*streams_, timestamp, key, channel, codec::annotation_end_colour, {});
}

// Moves depth by one level and returns the channel of the level entered or left. Depth is the
// channel the next push will take, so a push uses it before raising it and a pop lowers it first:
// at depth 3 a push returns 3 and leaves 4, and the matching pop returns 3 again.
std::int32_t push_pop_annotation_tracker_t::level_channel(std::int64_t timestamp, const annotation_group_key_t& key,
                                                          entry_t& entry, level_move_t move)
{
    if (!entry.announced) {
        entry.announced = true;
        write_group_name(*streams_, timestamp, key, entry.title);
    }
    const std::int32_t channel = move == level_move_t::push ? entry.depth++ : --entry.depth;
    // Depth moves in steps of one, so the channels used so far form an unbroken range and two
    // bounds are enough to remember them. A channel outside the range widens it and gets its name
    // record before the caller writes text there.
    if (channel >= entry.lowest && channel <= entry.highest) {
        return channel;
    }
    entry.lowest = std::min(entry.lowest, channel);
    entry.highest = std::max(entry.highest, channel);
    write_channel_name(*streams_, timestamp, key, channel, entry.label);
    return channel;
}

} // namespace vantor::ozqformat::db
