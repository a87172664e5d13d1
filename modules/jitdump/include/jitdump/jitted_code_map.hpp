#pragma once

// The jitted code of a report: per process, a timeline of code regions read
// from the report's jitdump files. Code loaded over existing code opens a new
// generation, so older code stays visible wherever newer code does not cover
// it. Built once (jitdump_records.hpp), then only read, by any number of
// threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mapped_file.hpp"
#include "core/span_utils.hpp"
#include "core/types/eytzinger_map.hpp"
#include "core/types/input_hash.hpp"
#include "jitdump/jitdump.hpp"

namespace vantor::jitdump {

// One region of jitted code; names and code are views into the jitdump file.
struct jitted_code_entry_t {
    // Numbers every entry of the map from 0, in processing order.
    std::uint64_t uid = 0;
    std::string_view name;
    byte_span_t code;
    // The region exists from this time on (the load's or the move's).
    std::uint64_t timestamp = 0;
    std::uint64_t vma = 0;
    std::uint64_t code_addr = 0;
    std::uint64_t code_size = 0;
    std::uint64_t code_index = 0;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint32_t elf_mach = 0;
    std::uint8_t byte_swapped = 0;
    // Shared with the entries that moves make of this one: a move copies the
    // region's debug information, and many moves of one region would
    // otherwise each copy its entry list (9,000 moves of a load with 33,000
    // entries: 2.7 GB from 1.2 MB).
    std::shared_ptr<const debug_info_record_t> debug_info;
    std::shared_ptr<const debug_info_record_t> extra_debug_info;

    // The region is [code_addr, code_addr + code_size) in 64-bit arithmetic:
    // one whose end wraps past 2^64 holds no address.
    [[nodiscard]] std::uint64_t code_end() const noexcept { return code_addr + code_size; }
    [[nodiscard]] bool contains(std::uint64_t address) const noexcept
    {
        return address >= code_addr && address < code_end();
    }
};

// Regions that do not overlap one another, from start_time on.
struct jitted_code_generation_t {
    std::uint64_t start_time = 0;
    // By code_addr; of equal ones, the later added first.
    std::vector<jitted_code_entry_t> entries;
    // The entries' positions by code_addr, searched instead of the entries
    // themselves.
    eytzinger_map_t<std::size_t> index;
    // No entry holds an address outside [lowest_address, address_end).
    std::uint64_t lowest_address = ~std::uint64_t{0};
    std::uint64_t address_end = 0;

    // The entry with the greatest code_addr not above the address, if any.
    [[nodiscard]] const jitted_code_entry_t* candidate(std::uint64_t address) const noexcept;
};

// Where each generation of a timeline answers, for timelines of many
// generations: a lookup walks the generations newest first, so generations
// that do not answer an address cost every lookup of it (20,000 overlapping
// loads: 23 s of lookups). Each generation answers over the ranges where its
// candidate holds the address; the newest generation answering at a time is
// the one whose range holds the address and existed by then, found in a
// segment tree over the ranges' bounds whose nodes list the ranges covering
// them in generation order.
class generation_index_t {
public:
    // One range [start, end) where entry `entry` of generation `generation`
    // answers; added oldest generation first, within one by entry time.
    void add(std::uint64_t start, std::uint64_t end, std::uint64_t time, std::uint32_t generation,
             std::uint32_t entry);
    void build();
    // Whether build() ran: lookups then go by the index alone.
    [[nodiscard]] bool built() const noexcept { return built_; }
    // The (generation, entry) answering, or none.
    [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> find(std::uint64_t time,
                                                                             std::uint64_t address) const noexcept;

private:
    struct range_t {
        std::uint64_t start;
        std::uint64_t end;
        std::uint64_t time;
        std::uint32_t generation;
        std::uint32_t entry;
    };
    std::vector<range_t> ranges_;
    std::vector<std::uint64_t> bounds_;
    std::size_t leaves_ = 0;
    // The ranges covering node n are ids_[first_[n], first_[n + 1]).
    std::vector<std::uint32_t> first_;
    std::vector<std::uint32_t> ids_;
    bool built_ = false;
};

// One process's code; generations in order of creation (non-decreasing start
// times).
struct jitted_code_timeline_t {
    std::uint64_t latest_timestamp = 0;
    std::vector<jitted_code_generation_t> generations;
    // Built when there are many generations.
    generation_index_t index;

    // Newest generation first, among those started by `time`: the first
    // generation whose candidate existed at `time` and holds the address
    // answers; none answers with null.
    [[nodiscard]] const jitted_code_entry_t* lookup(std::uint64_t time, std::uint64_t address) const noexcept;
};

// By the pids and code indexes the files name.
using jitted_code_timelines_t = input_map_t<std::uint32_t, jitted_code_timeline_t>;
using jitted_code_names_t = input_map_t<std::uint64_t, std::string_view>;

class jitted_code_map_t {
public:
    jitted_code_map_t() = default;
    jitted_code_map_t(jitted_code_timelines_t timelines, jitted_code_names_t code_names,
                      std::vector<mapped_file_t> files) noexcept
        : files_(std::move(files)), timelines_(std::move(timelines)), code_names_(std::move(code_names))
    {}
    jitted_code_map_t(jitted_code_map_t&&) noexcept = default;
    jitted_code_map_t& operator=(jitted_code_map_t&&) noexcept = default;
    jitted_code_map_t(const jitted_code_map_t&) = delete;
    jitted_code_map_t& operator=(const jitted_code_map_t&) = delete;

    // The region covering the address of the process at that time; it lives
    // as long as the map.
    [[nodiscard]] const jitted_code_entry_t* lookup_code_entry(std::uint32_t pid, std::uint64_t time,
                                                               std::uint64_t address) const noexcept;
    // The name the last load or move of the index gave it, of any process.
    [[nodiscard]] std::optional<std::string_view> find_code_name(std::uint64_t code_index) const noexcept;

    [[nodiscard]] const jitted_code_timelines_t& timelines() const noexcept { return timelines_; }
    [[nodiscard]] const jitted_code_names_t& code_names() const noexcept { return code_names_; }
    // Every jitdump file read, kept mapped for the views above.
    [[nodiscard]] const std::vector<mapped_file_t>& files() const noexcept { return files_; }

private:
    std::vector<mapped_file_t> files_;
    jitted_code_timelines_t timelines_;
    jitted_code_names_t code_names_;
};

} // namespace vantor::jitdump
