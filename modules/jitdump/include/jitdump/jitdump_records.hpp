#pragma once

// Builds the jitted code map from decoded jitdump records. The records of one
// file are queued as they are read; processing sorts them by time and turns
// loads and moves into timeline entries, attaching the debug information
// queued for the same code address before them.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "core/mapped_file.hpp"
#include "core/types/input_hash.hpp"
#include "jitdump/jitdump.hpp"
#include "jitdump/jitted_code_map.hpp"

namespace vantor::jitdump {

// One record waiting for processing. The two debug alternatives are the
// debug information (index 2) and the extra debug information (index 3).
struct pending_record_t {
    enum kind_t : std::size_t { code_load = 0, code_move = 1, debug_info = 2, extra_debug_info = 3 };

    jitdump_record_header_t header;
    std::variant<code_load_record_t, code_move_record_t, debug_info_record_t, debug_info_record_t> record;
};

namespace detail {

// A timeline while it grows: entries in ordered maps, so a region lands in
// its place in logarithmic time whatever order the addresses come in, and
// the last generation's regions indexed for the overlap test.
class timeline_builder_t {
public:
    timeline_builder_t();

    // Fails "jitdump entries must be sorted" for an entry older than the
    // latest one.
    void add_sorted_entry(jitted_code_entry_t entry);
    [[nodiscard]] const jitted_code_entry_t* lookup(std::uint64_t time, std::uint64_t address) const noexcept;
    [[nodiscard]] jitted_code_timeline_t seal() &&;

private:
    // By (code_addr, ~order): among equal code_addr the later added first.
    using entry_key_t = std::pair<std::uint64_t, std::uint64_t>;
    struct generation_t {
        std::uint64_t start_time = 0;
        std::map<entry_key_t, jitted_code_entry_t> entries;

        [[nodiscard]] const jitted_code_entry_t* candidate(std::uint64_t address) const noexcept;
    };

    [[nodiscard]] bool overlaps_last_generation(std::uint64_t start, std::uint64_t end) const noexcept;
    void index_in_last_generation(std::uint64_t start, std::uint64_t end, std::uint64_t size);
    void add_wrapping(std::uint64_t start, std::uint64_t end);
    // Paints the ranges where a generation that is no longer the last one
    // answers over those of the older ones.
    void answer_from(const generation_t& generation);

    std::uint64_t latest_timestamp_ = 0;
    std::uint64_t added_ = 0;
    std::vector<generation_t> generations_;
    // The last generation's regions by shape. Non-empty regions that do not
    // wrap have distinct starts and, in start order, non-decreasing ends, so
    // one neighbour answers for all of them; empty regions overlap only a
    // region strictly around their address; regions that wrap past 2^64 hold
    // no address and come only from damaged files.
    std::map<std::uint64_t, std::uint64_t> regular_ends_;
    std::set<std::uint64_t> empty_starts_;
    // Wrapping regions, start to end, as a staircase: in start order the
    // ends rise, and a region that another starts no later than and ends no
    // earlier than is left out, as any overlap it has the other has too (a
    // list of them was scanned per entry: 20,000 of them took 11 s).
    std::map<std::uint64_t, std::uint64_t> wrapping_;
    // Where the generations before the last one answer, by start: the
    // newest such generation's range holding each address, so that a move
    // need not walk the generations (9,300 moves over as many generations:
    // over a minute).
    struct answer_t {
        std::uint64_t end;
        const jitted_code_entry_t* entry;
    };
    std::map<std::uint64_t, answer_t> answers_;
};

} // namespace detail

class jitdump_records_t {
public:
    // Processes what the previous file queued, then makes the header current.
    void set_file_header(const jitdump_file_header_t& header);
    // Needs a current header, else "Expected a jitdump file record before a
    // JIT_CODE_LOAD event".
    void add_code_load(const jitdump_record_header_t& header, const code_load_record_t& record);
    void add_code_move(const jitdump_record_header_t& header, const code_move_record_t& record);
    void add_debug_info(const jitdump_record_header_t& header, debug_info_record_t record);
    void add_extra_debug_info(const jitdump_record_header_t& header, debug_info_record_t record);

    // Turns the queue into entries and clears it, the pending debug
    // information and the current header. A failure leaves all of them as
    // they were at the failure: see discard_pending.
    void process_pending_records();
    // Forgets the queue, the pending debug information and the current
    // header, so that records of a file that failed are never handled again.
    void discard_pending() noexcept;

    // Among the entries built so far.
    [[nodiscard]] const jitted_code_entry_t* lookup_code_entry(std::uint32_t pid, std::uint64_t time,
                                                               std::uint64_t address) const noexcept;
    [[nodiscard]] const std::optional<jitdump_file_header_t>& current_file_header() const noexcept
    {
        return current_file_header_;
    }
    [[nodiscard]] const std::vector<pending_record_t>& queue() const noexcept { return queue_; }

    // The finished map, holding the files whose bytes the records point into.
    [[nodiscard]] jitted_code_map_t take_map(std::vector<mapped_file_t> files) &&;

private:
    using debug_info_table_t = input_map_t<std::uint64_t, debug_info_record_t>;

    template <std::size_t kind, typename record_t>
    void enqueue(const jitdump_record_header_t& header, record_t&& record);
    void process_load(const jitdump_record_header_t& header, const code_load_record_t& load);
    void process_move(const jitdump_record_header_t& header, const code_move_record_t& move);
    static std::optional<debug_info_record_t> take_pending(debug_info_table_t& table, std::uint64_t code_addr);
    detail::timeline_builder_t& timeline_of(std::uint32_t pid);

    input_map_t<std::uint32_t, detail::timeline_builder_t> timelines_;
    jitted_code_names_t code_names_;
    debug_info_table_t pending_debug_info_;
    debug_info_table_t pending_extra_debug_info_;
    std::optional<jitdump_file_header_t> current_file_header_;
    std::vector<pending_record_t> queue_;
    std::uint64_t next_uid_ = 0;
};

} // namespace vantor::jitdump
