/*
 * Turns decoded jitdump records into one timeline of code regions per process. Records queue up
 * until process_pending_records sorts them by time and replays them: debug info waits by code
 * address for the next load there, a load becomes an entry, and a move copies the entry found at
 * its old address. Each entry goes to its process's builder, which opens a new generation when the
 * region overlaps the last one. Queued records need their file's header set when they are
 * processed. take_map finally seals the builders into the read-only map.
 */
#include "jitdump/jitdump_records.hpp"

#include <algorithm>
#include <limits>
#include <ranges>

#include "core/assertion_failure.hpp"
#include "core/string_printf.hpp"
#include "timeline_walk.hpp"

namespace vantor::jitdump {
namespace detail {

timeline_builder_t::timeline_builder_t()
{
    // One generation exists from the start, so generations_.back() is valid until seal() empties
    // the list.
    generations_.emplace_back();
}

const jitted_code_entry_t* timeline_builder_t::generation_t::candidate(std::uint64_t address) const noexcept
{
    // No key of this address sorts above the maximum second part, so `after` is the first entry
    // with a greater code_addr. The one before it has the greatest code_addr not above the
    // address, and of equal ones it is the earliest added.
    auto after = entries.upper_bound({address, std::numeric_limits<std::uint64_t>::max()});
    if (after == entries.begin()) {
        return nullptr;
    }
    return &std::prev(after)->second;
}

// Two regions overlap when each starts before the other ends.
bool timeline_builder_t::overlaps_last_generation(std::uint64_t start, std::uint64_t end) const noexcept
{
    // Regular regions of one generation are disjoint, so the one of greatest start below `end`
    // also has the greatest end, and checking it is enough. With [0x1000, 0x1100) and [0x2000,
    // 0x2100) held, [0x2080, 0x2180) overlaps the second, while [0x2100, 0x2200) only touches it
    // and does not.
    if (auto it = regular_ends_.lower_bound(end); it != regular_ends_.begin() && start < std::prev(it)->second) {
        return true;
    }
    if (start < end) {
        // An empty region overlaps only when it lies strictly inside: at 0x2000 it leaves [0x2000,
        // 0x2100) alone, at 0x2010 it does not.
        if (const auto it = empty_starts_.upper_bound(start); it != empty_starts_.end() && *it < end) {
            return true;
        }
    }
    // A wrapping region (s, e) overlaps when s < end and start < e: the
    // region of greatest s below `end` has the greatest e of them, as the
    // staircase keeps no region that another starts no later and ends no
    // earlier than.
    if (auto it = wrapping_.lower_bound(end); it != wrapping_.begin() && start < std::prev(it)->second) {
        return true;
    }
    return false;
}

// Sorts the region into the structure that overlaps_last_generation searches for its kind. A
// non-empty region whose end is not above its start has wrapped: 0xFFFFFFFFFFFFF000 with size
// 0x2000 ends at 0x1000. Kept among the regular ones, it would break the rule that ends rise with
// starts.
void timeline_builder_t::index_in_last_generation(std::uint64_t start, std::uint64_t end, std::uint64_t size)
{
    if (size == 0) {
        empty_starts_.insert(start);
    } else if (start < end) {
        regular_ends_.emplace(start, end);
    } else {
        add_wrapping(start, end);
    }
}

void timeline_builder_t::add_wrapping(std::uint64_t start, std::uint64_t end)
{
    // Kept only if no region starts no later and ends no later than it...
    if (auto it = wrapping_.upper_bound(start); it != wrapping_.begin() && std::prev(it)->second >= end) {
        // Whatever overlaps the new region also overlaps the held one, so nothing is lost.
        return;
    }
    // ... and then the regions it outdoes go: they start no earlier and end
    // no later, and in start order their ends rise.
    auto it = wrapping_.lower_bound(start);
    // With 0x9000 -> 0x100 held, adding 0x8000 -> 0x200 erases it, whereas adding 0xA000 -> 0x80
    // returned above. A held region of the same start and a smaller end goes here too, which lets
    // the emplace below succeed.
    while (it != wrapping_.end() && it->second <= end) {
        it = wrapping_.erase(it);
    }
    wrapping_.emplace(start, end);
}

// Lays the ranges of a finished generation over those of the older ones in answers_, which stays a
// set of disjoint ranges keyed by start. It runs once per generation, oldest first, so newer code
// ends up on top. The answers point at the generation's entries, so these must stay in place until
// seal().
void timeline_builder_t::answer_from(const generation_t& generation)
{
    for_each_answer_range(
        generation.entries, [](const auto& element) -> const jitted_code_entry_t& { return element.second; },
        [this](std::uint64_t start, std::uint64_t end, const jitted_code_entry_t& entry, std::size_t) {
            // The ranges of [start, end) keep only their parts outside it.
            auto it = answers_.lower_bound(start);
            if (it != answers_.begin()) {
                auto before = std::prev(it);
                if (before->second.end > start) {
                    if (before->second.end > end) {
                        // The older range reaches past both sides: with [0x1000, 0x4000) held and
                        // [0x2000, 0x3000) coming in, its copy becomes [0x3000, 0x4000) and the
                        // original shrinks to [0x1000, 0x2000). The copy is made first, while the
                        // original still has its old end.
                        answers_.emplace(end, before->second);
                    }
                    before->second.end = start;
                }
            }
            while (it != answers_.end() && it->first < end) {
                if (it->second.end > end) {
                    // Copied before the erase destroys it. Ranges are disjoint, so those after
                    // this one start beyond `end` and the loop can stop.
                    const answer_t tail = it->second;
                    answers_.erase(it);
                    answers_.emplace(end, tail);
                    break;
                }
                it = answers_.erase(it);
            }
            answers_.emplace(start, answer_t{end, &entry});
        });
}

void timeline_builder_t::add_sorted_entry(jitted_code_entry_t entry)
{
    // Sorted input keeps the generations' start times from decreasing, and lets lookup() take the
    // latest timestamp as a bound for all entries.
    VANTOR_ASSERT_MSG(entry.timestamp >= latest_timestamp_, "jitdump entries must be sorted");
    latest_timestamp_ = entry.timestamp;

    const std::uint64_t start = entry.code_addr;
    const std::uint64_t end = entry.code_end();
    if (overlaps_last_generation(start, end)) {
        // The last generation is complete from here on, so its ranges can be folded in. The three
        // overlap structures describe only the last generation and start over with the new one.
        answer_from(generations_.back());
        generations_.push_back({entry.timestamp, {}});
        regular_ends_.clear();
        empty_starts_.clear();
        wrapping_.clear();
    }
    index_in_last_generation(start, end, entry.code_size);
    // The complement falls as added_ rises, so of equal starts the later added sorts first: the
    // second entry gets ~1, which is below the ~0 of the first.
    const entry_key_t key{start, ~added_++};
    generations_.back().entries.emplace(key, std::move(entry));
}

const jitted_code_entry_t* timeline_builder_t::lookup(std::uint64_t time, std::uint64_t address) const noexcept
{
    const auto walk = [&] {
        return walk_generations(generations_, time, address,
                                [](const generation_t& generation, std::uint64_t a) { return generation.candidate(a); });
    };
    // Every entry so far exists by `time` unless it lies before the latest
    // entry (a move read with an older file, about to fail): then the older
    // generations only answer where their ranges hold the address, newest on
    // top, after the last generation, which still grows.
    if (time < latest_timestamp_ || generations_.size() <= walked_generations) {
        return walk();
    }
    // The last generation is not in answers_ yet and is the newest, so it is asked first.
    const generation_t& last = generations_.back();
    if (const jitted_code_entry_t* entry = last.candidate(address);
        entry != nullptr && entry->timestamp <= time && entry->contains(address)) {
        return entry;
    }
    // Only the range of greatest start not above the address can hold it; past that range's end
    // lies a gap that no older generation covers.
    const auto after = answers_.upper_bound(address);
    if (after == answers_.begin()) {
        return nullptr;
    }
    const auto& [start, answer] = *std::prev(after);
    return address < answer.end ? answer.entry : nullptr;
}

// Moves the entries into flat vectors, in key order, and builds the search structures over them.
// The builder is left without a generation and takes no further entries.
jitted_code_timeline_t timeline_builder_t::seal() &&
{
    jitted_code_timeline_t timeline;
    timeline.latest_timestamp = latest_timestamp_;
    timeline.generations.reserve(generations_.size());
    for (generation_t& building : generations_) {
        jitted_code_generation_t& generation = timeline.generations.emplace_back();
        generation.start_time = building.start_time;
        generation.entries.reserve(building.entries.size());
        for (auto& [key, entry] : building.entries) {
            // Empty and wrapping regions hold no address. Counting them would only widen the
            // bounds.
            if (entry.code_addr < entry.code_end()) {
                generation.lowest_address = std::min(generation.lowest_address, entry.code_addr);
                generation.address_end = std::max(generation.address_end, entry.code_end());
            }
            generation.entries.push_back(std::move(entry));
        }
        building.entries.clear();
        // Built once the vector is complete, as it maps each code_addr to a position there.
        generation.index = eytzinger_map_t<std::size_t>::build(
            std::views::iota(std::size_t{0}, generation.entries.size()),
            [&](std::size_t i) { return generation.entries[i].code_addr; }, [](std::size_t i) { return i; });
    }
    generations_.clear();
    // The answers point at entries that have been moved out and destroyed by now.
    answers_.clear();
    if (timeline.generations.size() > walked_generations) {
        struct range_t {
            std::uint64_t start;
            std::uint64_t end;
            std::uint64_t time;
            std::uint32_t entry;
        };
        std::vector<range_t> ranges;
        for (std::size_t g = 0; g < timeline.generations.size(); ++g) {
            ranges.clear();
            for_each_answer_range(
                timeline.generations[g].entries, [](const jitted_code_entry_t& entry) -> const auto& { return entry; },
                [&](std::uint64_t start, std::uint64_t end, const jitted_code_entry_t& entry, std::size_t position) {
                    ranges.push_back({start, end, entry.timestamp, static_cast<std::uint32_t>(position)});
                });
            // generation_index_t::add expects the ranges of one generation by entry time. The
            // outer loop already goes from the oldest generation to the newest.
            std::stable_sort(ranges.begin(), ranges.end(),
                             [](const range_t& a, const range_t& b) { return a.time < b.time; });
            for (const range_t& range : ranges) {
                timeline.index.add(range.start, range.end, range.time, static_cast<std::uint32_t>(g), range.entry);
            }
        }
        timeline.index.build();
    }
    return timeline;
}

} // namespace detail

// The alternative is chosen by index, because debug info and extra debug info arrive as the same
// type.
template <std::size_t kind, typename record_t>
void jitdump_records_t::enqueue(const jitdump_record_header_t& header, record_t&& record)
{
    pending_record_t& pending = queue_.emplace_back();
    pending.header = header;
    pending.record.emplace<kind>(std::forward<record_t>(record));
}

void jitdump_records_t::set_file_header(const jitdump_file_header_t& header)
{
    // Records still queued belong to the previous header, so they are processed before it is
    // replaced. The other way round they would take the new header's machine and byte order, and
    // the discard that ends processing would then drop that header.
    process_pending_records();
    current_file_header_ = header;
}

void jitdump_records_t::add_code_load(const jitdump_record_header_t& header, const code_load_record_t& record)
{
    if (!current_file_header_) {
        throw invalid_jitdump_data_t("Expected a jitdump file record before a JIT_CODE_LOAD event");
    }
    enqueue<pending_record_t::code_load>(header, record);
}

void jitdump_records_t::add_code_move(const jitdump_record_header_t& header, const code_move_record_t& record)
{
    enqueue<pending_record_t::code_move>(header, record);
}

void jitdump_records_t::add_debug_info(const jitdump_record_header_t& header, debug_info_record_t record)
{
    enqueue<pending_record_t::debug_info>(header, std::move(record));
}

void jitdump_records_t::add_extra_debug_info(const jitdump_record_header_t& header, debug_info_record_t record)
{
    enqueue<pending_record_t::extra_debug_info>(header, std::move(record));
}

// Removes what it returns: debug info serves one load, and a later load at the same address gets
// none unless a new record came in between.
std::optional<debug_info_record_t> jitdump_records_t::take_pending(debug_info_table_t& table, std::uint64_t code_addr)
{
    const auto it = table.find(code_addr);
    if (it == table.end()) {
        return std::nullopt;
    }
    std::optional<debug_info_record_t> taken = std::move(it->second);
    table.erase(it);
    return taken;
}

detail::timeline_builder_t& jitdump_records_t::timeline_of(std::uint32_t pid)
{
    // A process's timeline starts with its first entry.
    return timelines_.try_emplace(pid).first->second;
}

void jitdump_records_t::process_load(const jitdump_record_header_t& header, const code_load_record_t& load)
{
    jitted_code_entry_t entry;
    entry.uid = next_uid_++;
    entry.name = load.name;
    entry.code = load.code;
    entry.timestamp = header.timestamp;
    entry.vma = load.vma;
    entry.code_addr = load.code_addr;
    entry.code_size = load.code_size;
    entry.code_index = load.code_index;
    entry.pid = load.pid;
    entry.tid = load.tid;
    // The load record has neither of these; they hold for its whole file.
    entry.elf_mach = current_file_header_->elf_mach;
    entry.byte_swapped = current_file_header_->byte_swapped ? 1 : 0;
    const auto shared = [](std::optional<debug_info_record_t> info) -> std::shared_ptr<const debug_info_record_t> {
        return info ? std::make_shared<const debug_info_record_t>(std::move(*info)) : nullptr;
    };
    entry.debug_info = shared(take_pending(pending_debug_info_, load.code_addr));
    entry.extra_debug_info = shared(take_pending(pending_extra_debug_info_, load.code_addr));
    timeline_of(load.pid).add_sorted_entry(std::move(entry));
    // Indexes are shared by all processes, and the last name given wins.
    code_names_.insert_or_assign(load.code_index, load.name);
}

void jitdump_records_t::process_move(const jitdump_record_header_t& header, const code_move_record_t& move)
{
    // The old address may lie anywhere inside the region, not just at its start. The lookup sees
    // what earlier records of this queue and earlier files have placed.
    const jitted_code_entry_t* found = lookup_code_entry(move.pid, header.timestamp, move.old_code_addr);
    if (found == nullptr) {
        throw invalid_jitdump_data_t(
            string_printf("Received JIT_CODE_MOVE for non-existent code at address 0x%llx for pid %u, timestamp %llu",
                          static_cast<unsigned long long>(move.old_code_addr), move.pid,
                          static_cast<unsigned long long>(header.timestamp)));
    }
    // The moved region is a new entry; the old one stays visible where it was.
    jitted_code_entry_t entry = *found;
    // What is not set from here on, such as the name, the code, the tid and the debug info, stays
    // that of the region moved.
    entry.uid = next_uid_++;
    entry.timestamp = header.timestamp;
    entry.vma = move.vma;
    entry.code_addr = move.new_code_addr;
    entry.code_size = move.code_size;
    entry.code_index = move.code_index;
    // A move record carries no name, so the index takes that of the region found.
    code_names_.insert_or_assign(move.code_index, found->name);
    timeline_of(move.pid).add_sorted_entry(std::move(entry));
}

void jitdump_records_t::process_pending_records()
{
    if (queue_.empty()) {
        return;
    }
    // Stable, so records of equal timestamp keep their order in the file. Debug info written just
    // ahead of its load thus still comes before it and is there to be taken.
    std::stable_sort(queue_.begin(), queue_.end(), [](const pending_record_t& a, const pending_record_t& b) {
        return a.header.timestamp < b.header.timestamp;
    });
    VANTOR_ASSERT_MSG(current_file_header_ != std::nullopt, "current_file_header != std::nullopt");
    // Most records of a dump are loads, each naming its index.
    code_names_.reserve(code_names_.size() + queue_.size());
    // When a record throws, the entries already placed stay, and the queue remains until the
    // caller drops it with discard_pending().
    for (pending_record_t& pending : queue_) {
        switch (pending.record.index()) {
        case pending_record_t::code_load:
            process_load(pending.header, std::get<pending_record_t::code_load>(pending.record));
            break;
        case pending_record_t::code_move:
            process_move(pending.header, std::get<pending_record_t::code_move>(pending.record));
            break;
        case pending_record_t::debug_info: {
            auto& info = std::get<pending_record_t::debug_info>(pending.record);
            // Copied out first, as the same call moves the record. A second record for an address
            // replaces one not yet taken.
            const std::uint64_t code_addr = info.code_addr;
            pending_debug_info_.insert_or_assign(code_addr, std::move(info));
            break;
        }
        case pending_record_t::extra_debug_info: {
            auto& info = std::get<pending_record_t::extra_debug_info>(pending.record);
            const std::uint64_t code_addr = info.code_addr;
            pending_extra_debug_info_.insert_or_assign(code_addr, std::move(info));
            break;
        }
        }
    }
    // Debug info that no load took is dropped here, so it cannot attach to a load of the next
    // file.
    discard_pending();
}

// Drops what belongs to the current file only; timelines, names and the uid counter carry on.
void jitdump_records_t::discard_pending() noexcept
{
    queue_.clear();
    pending_debug_info_.clear();
    pending_extra_debug_info_.clear();
    current_file_header_.reset();
}

const jitted_code_entry_t* jitdump_records_t::lookup_code_entry(std::uint32_t pid, std::uint64_t time,
                                                                std::uint64_t address) const noexcept
{
    const auto it = timelines_.find(pid);
    return it == timelines_.end() ? nullptr : it->second.lookup(time, address);
}

// Seals every timeline and hands over the mappings along with it, since the entries' names and
// code are views into them. Records still queued are dropped, not placed, so
// process_pending_records() has to run before.
jitted_code_map_t jitdump_records_t::take_map(std::vector<mapped_file_t> files) &&
{
    jitted_code_timelines_t timelines;
    timelines.reserve(timelines_.size());
    for (auto& [pid, builder] : timelines_) {
        timelines.emplace(pid, std::move(builder).seal());
    }
    timelines_.clear();
    discard_pending();
    return {std::move(timelines), std::move(code_names_), std::move(files)};
}

} // namespace vantor::jitdump
