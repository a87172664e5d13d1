/*
 * Pins down how jitdump_records_t turns queued records into a map, and how that map answers a
 * lookup by pid, time and address. Most tests drive the builder directly: set a file header, queue
 * records, process them, then take the map, in that order. Others encode whole files and go
 * through the parser, to see what is dropped with a bad file and what moves cost. The last test
 * plays random regions against a plain linear model of the lookup rule.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "assertion_text.hpp"
#include "jitdump/jitdump_records.hpp"
#include "jitdump_test_support.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::jitdump {
namespace {

using namespace testing;

// A step of a scenario: a load or a move of pid 1, processed in time order.
struct step_t {
    std::uint64_t time;
    std::uint64_t code_addr;
    std::uint64_t code_size;
    std::string name;
    // When set, the step is a move from this address to code_addr. The step's name is then unused,
    // since the new entry takes the name of the region that was moved.
    std::optional<std::uint64_t> moved_from = std::nullopt;
};

struct query_t {
    std::uint64_t time;
    std::uint64_t address;
    // No value means that the lookup must return null.
    std::optional<std::string> expected;
};

struct map_case_t {
    const char* name;
    std::vector<step_t> steps;
    std::vector<query_t> queries;
    // Expected for pid 1 after all steps. A region that overlaps one in the newest generation
    // opens another.
    std::size_t generations;
    // What processing raises, when it fails.
    std::string error = {};
};

// Runs the steps through the builder as one file. Queuing places nothing yet: entries come into
// being in process_pending_records, and take_map then consumes the builder.
jitted_code_map_t build(const std::vector<step_t>& steps)
{
    jitdump_records_t records;
    records.set_file_header({.elf_mach = 183});
    for (const step_t& step : steps) {
        // Loads and moves get the same first field here; the add function called decides the kind
        // of record.
        const jitdump_record_header_t header{0, 0, step.time};
        if (step.moved_from) {
            records.add_code_move(header, {.pid = 1,
                                           .old_code_addr = *step.moved_from,
                                           .new_code_addr = step.code_addr,
                                           .code_size = step.code_size});
        } else {
            records.add_code_load(
                header, {.pid = 1, .code_addr = step.code_addr, .code_size = step.code_size, .name = step.name});
        }
    }
    records.process_pending_records();
    return std::move(records).take_map({});
}

// Steps read as time, address, size, name and, for a move, the old address; queries as time,
// address and expected name; the last number is the generation count. In the touching case A ends
// at 0x1100, where B starts, so they share a generation. C starts at 0x11FF, on B's last byte, and
// opens a second one. At time 30 the address 0x11FE lies below C, so the lookup falls back to the
// first generation and finds B.
std::vector<map_case_t> map_cases()
{
    // In the case of the empty region inside another, 0x1050 lies within A, so "empty" opens a
    // generation; B ends at 0x1010 and joins it. A lookup of 0x1050 meets "empty" first, which
    // holds no address, and goes on to A. In the wrapping case the end is 2^64 - 16 + 32 = 16
    // after overflow, which is below the start, so no address is both at or after the start and
    // before the end.
    return {
        {"an entry exists from its timestamp on",
         {{10, 0x1000, 0x100, "A"}},
         {{10, 0x1000, "A"}, {9, 0x1000, std::nullopt}, {~std::uint64_t{0}, 0x1000, "A"}},
         1},
        {"the region's last byte is inside, its end is not",
         {{10, 0x1000, 0x100, "A"}},
         {{10, 0x10FF, "A"}, {10, 0x1100, std::nullopt}, {10, 0xFFF, std::nullopt}},
         1},
        {"a region of size 0 is never found",
         {{10, 0x2000, 0, "empty"}},
         {{10, 0x2000, std::nullopt}, {10, 0x1FFF, std::nullopt}},
         1},
        {"code loaded again at one address replaces it from then on",
         {{10, 0x1000, 0x100, "first"}, {20, 0x1000, 0x100, "second"}},
         {{15, 0x1000, "first"}, {20, 0x1000, "second"}, {500, 0x10FF, "second"}},
         2},
        {"touching regions share a generation, one byte of overlap does not",
         {{10, 0x1000, 0x100, "A"}, {20, 0x1100, 0x100, "B"}, {30, 0x11FF, 0x100, "C"}},
         {{25, 0x10FF, "A"}, {25, 0x1100, "B"}, {30, 0x11FF, "C"}, {30, 0x11FE, "B"}},
         2},
        {"newer code hides older code only where they overlap",
         {{10, 0x1000, 0x100, "A"}, {20, 0x1080, 0x100, "B"}},
         {{25, 0x1010, "A"}, {25, 0x1090, "B"}, {15, 0x1090, "A"}, {25, 0x1170, "B"}},
         2},
        {"a lookup ignores what was loaded after its time",
         {{10, 0x1000, 0x100, "A"}, {20, 0x1080, 0x100, "B"}, {30, 0x2000, 0x100, "C"}},
         {{25, 0x2050, std::nullopt}, {30, 0x2050, "C"}, {25, 0x1010, "A"}, {19, 0x1090, "A"}},
         2},
        {"an empty region inside another opens a generation",
         {{10, 0x1000, 0x100, "A"}, {20, 0x1050, 0, "empty"}, {30, 0x1000, 0x10, "B"}},
         {{40, 0x1008, "B"}, {40, 0x1050, "A"}},
         2},
        {"a region that wraps past 2^64 holds no address",
         {{10, ~std::uint64_t{0} - 0xF, 0x20, "wraps"}},
         {{10, ~std::uint64_t{0} - 0xF, std::nullopt}, {10, 0x5, std::nullopt}},
         1},
        {"a move inside a region moves that region, and the old one stays",
         {{10, 0x1000, 0x100, "A"}, {20, 0x5000, 0x80, "", 0x1040}},
         {{20, 0x5000, "A"},
          {20, 0x507F, "A"},
          {20, 0x5080, std::nullopt},
          {20, 0x1040, "A"},
          {19, 0x5000, std::nullopt}},
         1},
    };
}

TEST(jitted_code_map, lookups_follow_time_address_and_generations)
{
    for (const map_case_t& c : map_cases()) {
        SCOPED_TRACE(c.name);
        if (!c.error.empty()) {
            try {
                (void)build(c.steps);
                ADD_FAILURE() << "processed";
            } catch (const invalid_jitdump_data_t& e) {
                EXPECT_EQ(e.what(), c.error);
            }
            continue;
        }
        const jitted_code_map_t map = build(c.steps);
        for (const query_t& q : c.queries) {
            SCOPED_TRACE("time " + std::to_string(q.time) + " address " + std::to_string(q.address));
            const jitted_code_entry_t* entry = map.lookup_code_entry(1, q.time, q.address);
            if (q.expected) {
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ(entry->name, *q.expected);
            } else {
                EXPECT_EQ(entry, nullptr);
            }
            // No step belongs to pid 2, so each query must find nothing there: timelines are kept
            // apart by pid.
            EXPECT_EQ(map.lookup_code_entry(2, q.time, q.address), nullptr);
        }
        // Lookups alone could not tell a needless extra generation from a right one, so the count
        // is checked too.
        EXPECT_EQ(map.timelines().at(1).generations.size(), c.generations);
    }
}

TEST(jitted_code_map, debug_information_goes_to_the_load_it_precedes)
{
    jitdump_records_t records;
    records.set_file_header({});
    const debug_info_record_t info{0x1000, {{0x1000, 7, 0, "f.js"}}};
    // Equal timestamps: attached, since it stands first in the file.
    records.add_debug_info({2, 0, 10}, info);
    // Matched to the record above by address: both have 0x1000.
    records.add_code_load({0, 0, 10}, {.pid = 1, .code_addr = 0x1000, .code_size = 4, .name = "first"});
    // A second load of the address takes nothing: the first took it.
    records.add_code_load({0, 0, 11}, {.pid = 1, .code_addr = 0x1000, .code_size = 4, .name = "again"});
    // Later than its load: stays pending and is dropped.
    records.add_extra_debug_info({0xFFFFFFFF, 0, 13}, {0x2000, {}});
    // Queued after the record stamped 13, but its own time is 12, so sorting puts it first and
    // that record comes too late for it.
    records.add_code_load({0, 0, 12}, {.pid = 1, .code_addr = 0x2000, .code_size = 4, .name = "late"});
    records.process_pending_records();
    // Processing ends the file: its header is gone, and the next file has to set its own.
    EXPECT_EQ(records.current_file_header(), std::nullopt);

    const jitted_code_map_t map = std::move(records).take_map({});
    ASSERT_NE(map.lookup_code_entry(1, 10, 0x1000)->debug_info, nullptr);
    // Compares the contents; the builder was given a copy of info to work with.
    EXPECT_EQ(*map.lookup_code_entry(1, 10, 0x1000)->debug_info, info);
    EXPECT_EQ(map.lookup_code_entry(1, 11, 0x1000)->debug_info, nullptr);
    EXPECT_EQ(map.lookup_code_entry(1, 12, 0x2000)->extra_debug_info, nullptr);
}

TEST(jitted_code_map, code_names_and_uids_follow_processing_order)
{
    jitdump_records_t records;
    records.set_file_header({});
    // Queued out of order: processing sorts by time.
    records.add_code_load({0, 0, 20}, {.pid = 2, .code_addr = 0x10, .code_size = 4, .code_index = 5, .name = "p2"});
    records.add_code_load({0, 0, 10}, {.pid = 1, .code_addr = 0x10, .code_size = 4, .code_index = 5, .name = "p1"});
    // Pid 2 also has code at 0x10, so the pid has to take part in finding the region to move.
    records.add_code_move({1, 0, 30},
                          {.pid = 1, .old_code_addr = 0x10, .new_code_addr = 0x80, .code_size = 4, .code_index = 6});
    records.process_pending_records();
    const jitted_code_map_t map = std::move(records).take_map({});
    // Both loads have code_index 5 and this lookup takes no pid. The one processed last gives the
    // name: p2 at time 20, although it was queued first.
    EXPECT_EQ(map.find_code_name(5), "p2");
    // The move brought no name of its own; its index 6 answers with the name of the region it
    // moved.
    EXPECT_EQ(map.find_code_name(6), "p1");
    EXPECT_EQ(map.find_code_name(7), std::nullopt);
    // Uids count up from 0 over all pids in time order: p1 at 10 gets 0, p2 at 20 gets 1 and the
    // move at 30 gets 2.
    EXPECT_EQ(map.lookup_code_entry(1, 10, 0x10)->uid, 0u);
    EXPECT_EQ(map.lookup_code_entry(2, 20, 0x10)->uid, 1u);
    EXPECT_EQ(map.lookup_code_entry(1, 30, 0x80)->uid, 2u);
    EXPECT_EQ(map.lookup_code_entry(1, 30, 0x80)->tid, 0u);
}

TEST(jitted_code_map, the_builder_refuses_records_without_a_file_header)
{
    jitdump_records_t records;
    // EXPECT_THROW looks only at the type, so the inner handler checks the message first and
    // rethrows the same exception for it to see.
    EXPECT_THROW(
        {
            try {
                records.add_code_load({}, {});
            } catch (const invalid_jitdump_data_t& e) {
                EXPECT_STREQ(e.what(), "Expected a jitdump file record before a JIT_CODE_LOAD event");
                throw;
            }
        },
        invalid_jitdump_data_t);
    // Unlike a load, a move can be queued without a file header; the lack of one comes out only
    // when the records are processed.
    records.add_code_move({1, 0, 1}, {});
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { records.process_pending_records(); }),
              "current_file_header != std::nullopt");

    jitdump_records_t older;
    older.set_file_header({});
    older.add_code_load({0, 0, 20}, {.pid = 1, .code_addr = 0x10, .code_size = 4});
    older.process_pending_records();
    // Needed again, since processing the first batch cleared the header.
    older.set_file_header({});
    // Its region is far from the first one, so time alone is at fault: 10 comes after 20 was
    // already placed for pid 1.
    older.add_code_load({0, 0, 10}, {.pid = 1, .code_addr = 0x80, .code_size = 4});
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { older.process_pending_records(); }),
              "jitdump entries must be sorted");
}

// A file whose records cannot be placed is dropped on its own, the
// last file included, and its records are never handled with the next file.
TEST(jitted_code_map, a_file_going_back_in_time_is_skipped_alone)
{
    // Sets pid 1 to time 100, so the load at 50 in the next file goes back in time. That file's
    // load for pid 3 would fit on its own, but is dropped with the rest. The third file starts at
    // 10 and is still accepted, because the order is kept per pid and pid 2 is new.
    const enc::bytes_t first = enc::jitdump_writer_t().code_load(100, load(1, 0x1000, 4, "first")).bytes();
    const enc::bytes_t older = enc::jitdump_writer_t()
                                   .code_load(50, load(1, 0x2000, 4, "older"))
                                   .code_load(60, load(3, 0x2000, 4, "older, pid 3"))
                                   .bytes();
    const enc::bytes_t third = enc::jitdump_writer_t().code_load(10, load(2, 0x3000, 4, "third")).bytes();

    const parse_result_t middle = parse_files({first, older, third});
    EXPECT_EQ(middle.warnings, std::vector<std::string>{skipped_file_warning});
    EXPECT_EQ(names_of(middle.map), (std::vector<std::string>{"first", "third"}));

    // With no file after it, the bad one must still be reported and leave nothing behind.
    const parse_result_t last = parse_files({first, older});
    EXPECT_EQ(last.warnings, std::vector<std::string>{skipped_file_warning});
    EXPECT_EQ(names_of(last.map), std::vector<std::string>{"first"});

    // Pid 1 has no region at 0x7f00, so there is nothing to move and the file is dropped.
    const enc::bytes_t unknown_move =
        enc::jitdump_writer_t().code_move(5, {.pid = 1, .old_code_addr = 0x7f00, .new_code_addr = 0x10}).bytes();
    const parse_result_t moved = parse_files({unknown_move, third});
    ASSERT_EQ(moved.warnings.size(), 1u);
    EXPECT_EQ(names_of(moved.map), std::vector<std::string>{"third"});
}

// Moves copy the region's debug information: the entries they make share the
// load's lists, so many moves of one region with long lists cost no copy of
// them each.
TEST(jitted_code_map, moves_share_the_debug_information_of_the_region_they_move)
{
    enc::jitdump_writer_t file(byte_order_t::little_endian, {.elf_mach = enc::elf_mach_aarch64});
    enc::debug_info_t lines{.code_addr = 0x1000};
    constexpr std::uint64_t line_count = 2000;
    for (std::uint64_t i = 0; i < line_count; ++i) {
        lines.entries.push_back({0x1000 + 4 * i, static_cast<std::uint32_t>(i), 0, "a.js"});
    }
    // Both debug records carry the load's timestamp, 1, and must be written before it: at equal
    // times the order in the file decides whether they attach.
    file.debug_info(1, lines);
    file.extra_debug_info(1, lines);
    file.code_load(1, load(7, 0x1000, 16, "f"));
    constexpr std::uint64_t moves = 200;
    for (std::uint64_t i = 0; i < moves; ++i) {
        // Each target starts where the previous one ends, 16 bytes on, so the regions touch but do
        // not overlap. Every move names the original address, which stays valid after earlier
        // moves.
        file.code_move(2 + i, {.pid = 7, .old_code_addr = 0x1000, .new_code_addr = 0x100000 + 16 * i, .code_size = 16,
                               .code_index = 1 + i});
    }
    const enc::bytes_t bytes = file.bytes();

    // Created after the input bytes are built, so that encoding them does not count.
    const ::vantor::testing::allocation_guard_t guard;
    const parse_result_t parsed = parse_files({bytes});
    // Read before the checks below, so that what they allocate stays out of the figure.
    const std::size_t allocated = guard.allocated_bytes();
    const jitted_code_entry_t* loaded = parsed.map.lookup_code_entry(7, 1, 0x1000);
    ASSERT_NE(loaded, nullptr);
    ASSERT_NE(loaded->debug_info, nullptr);
    EXPECT_EQ(loaded->debug_info->entries.size(), line_count);
    for (std::uint64_t i = 0; i < moves; ++i) {
        const jitted_code_entry_t* moved = parsed.map.lookup_code_entry(7, 2 + i, 0x100000 + 16 * i);
        ASSERT_NE(moved, nullptr);
        // Compares pointers, not contents: an equal copy of the list would fail here.
        EXPECT_EQ(moved->debug_info, loaded->debug_info);
        EXPECT_EQ(moved->extra_debug_info, loaded->extra_debug_info);
    }
    if (::vantor::testing::allocation_guard_t::available()) {
        // One list is line_count * sizeof(debug_entry_t) bytes.
        EXPECT_LT(allocated, 8 * line_count * sizeof(debug_entry_t) + bytes.size() * 4);
    }
}

// The lookup rule, written plainly: every entry of the last generation is
// compared, every generation searched linearly.
struct reference_timeline_t {
    struct entry_t {
        std::uint64_t start, size, time;
        int id;
        // One past the last byte. Unsigned overflow wraps: a start of 2^64 - 4 with size 10 ends
        // at 6.
        std::uint64_t end() const { return start + size; }
    };
    struct generation_t {
        std::uint64_t start_time;
        std::vector<entry_t> entries;
    };
    // Begins with one empty generation from time 0, so that back() is valid for the first add.
    std::vector<generation_t> generations{{0, {}}};

    void add(entry_t e)
    {
        bool overlap = false;
        for (const entry_t& o : generations.back().entries) {
            // Half-open ranges, so touching regions do not overlap. An empty region overlaps only
            // when strictly inside another: in a region from 4 to 12, one at 8 does and one at 4
            // does not.
            overlap = overlap || (e.start < o.end() && o.start < e.end());
        }
        if (overlap) {
            // The new generation starts with this entry alone; what it overlapped stays in the
            // older one and can still be found there.
            generations.push_back({e.time, {e}});
            return;
        }
        auto& entries = generations.back().entries;
        auto at = entries.begin();
        // Keeps the entries sorted by start, with a new one placed before any of equal start. An
        // empty region at 4 followed by a region of 4 bytes at 4 do not overlap, so they share a
        // generation with the empty one last.
        while (at != entries.end() && at->start < e.start) {
            ++at;
        }
        entries.insert(at, e);
    }

    // Returns the id, or -1 if nothing matches. Going from the newest generation back lets newer
    // code hide older code.
    int lookup(std::uint64_t time, std::uint64_t address) const
    {
        for (auto g = generations.rbegin(); g != generations.rend(); ++g) {
            if (g->start_time > time) {
                continue;
            }
            const entry_t* candidate = nullptr;
            for (const entry_t& e : g->entries) {
                // Keeps the last entry that starts at or below the address; sorting makes it the
                // one with the highest such start.
                if (e.start <= address) {
                    candidate = &e;
                }
            }
            // Only this one candidate is tried. If it was loaded after the time asked for, or ends
            // at or before the address, the search goes on in an older generation, not with a
            // neighbour in this one.
            if (candidate != nullptr && candidate->time <= time && address < candidate->end()) {
                return candidate->id;
            }
        }
        return -1;
    }
};

// Random regions, many of them empty, overlapping, equal or wrapping: the
// indexed timeline answers as the plain rule does, while building and after.
TEST(jitted_code_map, indexed_timelines_answer_as_the_plain_rule)
{
    // The fixed seed gives the same rounds on every run, so a failure can be repeated.
    std::mt19937_64 random(0x717ed);
    for (int round = 0; round < 40; ++round) {
        reference_timeline_t reference;
        jitdump_records_t records;
        records.set_file_header({});
        std::uint64_t time = 0;
        const int count = 1 + static_cast<int>(random() % 120);
        for (int id = 0; id < count; ++id) {
            // Adds 0, 1 or 2: equal timestamps occur, but time does not go back, which processing
            // would refuse.
            time += random() % 3;
            // Starts are multiples of 4 up to 252 and sizes at most 24, so regions often overlap,
            // touch or coincide.
            std::uint64_t start = (random() % 64) * 4;
            std::uint64_t size = random() % 5 == 0 ? 0 : 1 + random() % 24;
            // Starts in the last 8 addresses, so that a size of more than 8 always wraps past
            // 2^64.
            if (random() % 16 == 0) {
                start = ~std::uint64_t{0} - random() % 8;
            }
            // Both sides get the same region. The id also serves as code_index, which lets an
            // entry found on one side be compared with an id on the other.
            reference.add({start, size, time, id});
            records.add_code_load(
                {0, 0, time},
                {.pid = 1, .code_addr = start, .code_size = size, .code_index = static_cast<std::uint64_t>(id)});
        }
        records.process_pending_records();
        // Takes the lookup as a parameter to run the same queries on the builder and on the map. A
        // failed ASSERT leaves only this lambda, not the test.
        const auto check = [&](auto&& lookup) {
            // Goes one step past the last load, so the final state is asked for as well.
            for (std::uint64_t t = 0; t <= time + 1; ++t) {
                for (const std::uint64_t address : {std::uint64_t{0}, std::uint64_t{3}, ~std::uint64_t{0} - 3}) {
                    const jitted_code_entry_t* found = lookup(t, address);
                    ASSERT_EQ(found ? static_cast<int>(found->code_index) : -1, reference.lookup(t, address));
                }
                // Regions that do not wrap end at 252 + 24 = 276 or earlier, so 300 also covers
                // addresses above them.
                for (std::uint64_t address = 0; address < 300; address += 1 + random() % 5) {
                    const jitted_code_entry_t* found = lookup(t, address);
                    ASSERT_EQ(found ? static_cast<int>(found->code_index) : -1, reference.lookup(t, address))
                        << "round " << round << " time " << t << " address " << address;
                }
            }
        };
        // Has to come before take_map, which moves the builder's contents away.
        check([&](std::uint64_t t, std::uint64_t a) { return records.lookup_code_entry(1, t, a); });
        const jitted_code_map_t map = std::move(records).take_map({});
        check([&](std::uint64_t t, std::uint64_t a) { return map.lookup_code_entry(1, t, a); });
        ASSERT_EQ(map.timelines().at(1).generations.size(), reference.generations.size());
    }
}

} // namespace
} // namespace vantor::jitdump
