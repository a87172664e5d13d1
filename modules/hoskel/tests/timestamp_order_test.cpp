/*
 * Checks the time index that a conversion makes of a store: its order, its count of disorder and
 * the warning that a high count brings. The tests write timestamps into a rendered capture,
 * convert it, and compare the result with numbers worked out by hand or with insertion_order(), a
 * slow but plain model of the same index. The last test covers a cancelled run and record bodies
 * too short to read.
 */
#include "hoskel/recordbuffer/timestamp_order.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hoskel/codec/find_header_magic.hpp"
#include "support/writer.hpp"
#include "support/conversion.hpp"
#include "support/failure_text.hpp"
#include "support/fixtures.hpp"

namespace vantor::hoskel::testing {
namespace {

using recordbuffer::timestamp_index_entry_t;

// A generic store of PC samples with these timestamps, in store order.
bytes_t store_of(const std::vector<std::uint64_t>& timestamps, bool pointer_64 = true)
{
    // Tasks and series are left out because the PC samples written here name neither.
    capture_description_t capture = one_core_capture(byte_order_t::little_endian, pointer_64, false);
    store_writer_t store(layout_of(capture));
    for (const std::uint64_t timestamp : timestamps) {
        store.record({.type = 7, .timestamp = timestamp});
    }
    place_generic(capture, store);
    return render_capture(capture);
}

// Reduces the index to its timestamps, for tests where offsets and sizes do not matter.
std::vector<std::uint64_t> times_of(const std::vector<timestamp_index_entry_t>& index)
{
    std::vector<std::uint64_t> times;
    for (const timestamp_index_entry_t& entry : index) {
        times.push_back(entry.timestamp);
    }
    return times;
}

// The index as inserting each record into a sorted vector builds it: append
// when the last entry is smaller, else walk back to the first smaller entry
// and insert after it, counting one plus the entries passed.
recordbuffer::timestamp_order_t insertion_order(const std::vector<timestamp_index_entry_t>& store_order)
{
    recordbuffer::timestamp_order_t result;
    // Equal timestamps are ordered by offset. Entries come in with rising offsets, so a tie with
    // the last entry counts as in order and adds no disorder.
    const auto smaller = [](const timestamp_index_entry_t& a, const timestamp_index_entry_t& b) {
        return a.timestamp < b.timestamp || (a.timestamp == b.timestamp && a.offset < b.offset);
    };
    for (const timestamp_index_entry_t& entry : store_order) {
        auto& index = result.index;
        if (index.empty() || smaller(index.back(), entry)) {
            index.push_back(entry);
            continue;
        }
        std::size_t at = index.size();
        while (at > 0 && !smaller(index[at - 1], entry)) {
            --at;
        }
        // Taken before the insert, which would change the size. For 5, 3, 4: the 3 passes the 5
        // and adds 1 - 0 + 1 = 2, then the 4 passes the 5 in {3, 5} and adds 2 - 1 + 1 = 2, which
        // makes 4.
        result.disorder += index.size() - at + 1;
        index.insert(index.begin() + static_cast<std::ptrdiff_t>(at), entry);
    }
    return result;
}

TEST(hoskel_timestamp_order, disorder_counts_and_the_warning_threshold)
{
    struct case_t {
        const char* name;
        std::vector<std::uint64_t> timestamps;
        std::uint64_t disorder;
        bool warned;
    };
    // In a falling store the k-th record passes the k - 1 before it and so adds k, from the second
    // record on. That makes n(n+1)/2 - 1: 54 for ten records and 464 for thirty.
    std::vector<std::uint64_t> ten_falling;
    std::vector<std::uint64_t> thirty_falling;
    for (std::uint64_t t = 10; t > 0; --t) {
        ten_falling.push_back(t);
    }
    for (std::uint64_t t = 30; t > 0; --t) {
        thirty_falling.push_back(t);
    }
    const case_t cases[] = {
        {"in order, ties by offset", {1, 2, 2, 3}, 0, false},
        {"5, 3, 4", {5, 3, 4}, 4, false},
        {"10 falling: 2 + 3 + ... + 10", ten_falling, 54, false},
        {"30 falling: 464 > 300", thirty_falling, 464, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes_t file = store_of(c.timestamps);
        const conversion_t result = convert(file);
        EXPECT_EQ(result.disorder, c.disorder);
        // Sorting the timestamps alone is enough here, as times_of() leaves out the offsets that
        // order the ties.
        std::vector<std::uint64_t> sorted = c.timestamps;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(times_of(result.index), sorted);
        if (c.warned) {
            // A fatal check, because the lines below read the first warning and must not run on an
            // empty list.
            ASSERT_EQ(result.warnings.size(), 1u);
            EXPECT_EQ(result.warnings[0].title, "Highly unordered timestamps detected");
            EXPECT_EQ(result.warnings[0].text,
                      "The timestamps were seen to be highly unordered which is indicative of a problem. The likely "
                      "cause is that hoskel_ext_get_timestamp has been implemented incorrectly.");
            EXPECT_EQ(result.warnings[0].severity, warning_severity_t::medium);
            EXPECT_EQ(result.warnings[0].category, warning_category_t::corruption);
        } else {
            EXPECT_TRUE(result.warnings.empty());
        }
    }
}

TEST(hoskel_timestamp_order, ties_keep_store_order_and_use_last_takes_the_previous_timestamp)
{
    // The first use_last_timestamp has no record before it and becomes 0; the second follows the 3
    // in the store and becomes 3, although 7 was the highest so far.
    const bytes_t file = store_of({use_last_timestamp, 7, 3, use_last_timestamp, 7});
    const conversion_t result = convert(file);
    // Store offsets of the five bodies, 32 bytes apart after an 8-byte word.
    const auto at = [](std::uint64_t item) { return 8 + 32 * item; };
    // Each entry is offset, body size and resolved timestamp; the size is the 32 bytes of an item
    // less its 8-byte word. By time the items come out as 0, 2, 3, 1, 4, with the tied pairs 2, 3
    // and 1, 4 still in store order.
    EXPECT_EQ(result.index, (std::vector<timestamp_index_entry_t>{
                                {at(0), 24, 0}, {at(2), 24, 3}, {at(3), 24, 3}, {at(1), 24, 7}, {at(4), 24, 7}}));
    // The walk accepts use_last_timestamp in the record for the resolved one.
    EXPECT_EQ(result.records.front(), "pc t=0 core=0 task=0 reason=0 pc=0x0");
}

TEST(hoskel_timestamp_order, matches_insertion_on_random_stores)
{
    // The fixed seed makes each run draw the same stores, so a failing round can be repeated.
    std::mt19937_64 random(1234);
    for (int round = 0; round < 200; ++round) {
        const std::size_t count = random() % 300;
        // Each third round draws a range of at most 8, for stores that are nearly in order with
        // many ties; the others go up to 100000, which is far more than the rise of 3 per record
        // and so mixes the order thoroughly. The count may be 0, so an empty store can come up
        // too.
        const std::uint64_t range = 1 + random() % (round % 3 == 0 ? 8 : 100000);
        std::vector<std::uint64_t> timestamps;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t roll = random() % 20;
            // Mostly rising with jitter, some repeats and use_last.
            timestamps.push_back(roll == 0 ? use_last_timestamp : (i * 3 + random() % range));
        }
        const conversion_t result = convert(store_of(timestamps, round % 2 == 0));
        std::vector<timestamp_index_entry_t> store_order;
        std::uint64_t last = 0;
        // Even rounds use 8-byte pointers and odd ones 4-byte. An item is its leading word plus
        // the body, so the bodies are 32 - 8 = 24 and 24 - 4 = 20 bytes long.
        const std::uint64_t item = round % 2 == 0 ? 32 : 24;
        const std::uint64_t word = round % 2 == 0 ? 8 : 4;
        for (std::size_t i = 0; i < count; ++i) {
            // Resolved in store order, before any sorting, starting from 0 as the conversion does.
            last = timestamps[i] == use_last_timestamp ? last : timestamps[i];
            store_order.push_back({word + item * i, item - word, last});
        }
        const recordbuffer::timestamp_order_t expected = insertion_order(store_order);
        // A fatal check stops at the first round that differs, and the message names it.
        ASSERT_EQ(result.index, expected.index) << "round " << round;
        ASSERT_EQ(result.disorder, expected.disorder) << "round " << round;
    }
}

TEST(hoskel_timestamp_order, a_reversed_store_counts_every_entry_passed)
{
    std::vector<std::uint64_t> timestamps;
    for (std::uint64_t t = 5000; t > 0; --t) {
        timestamps.push_back(t);
    }
    // The first record adds nothing, so the ones are counted 4999 times: 12497500 + 4999 =
    // 12502499. The same sum for ten records gives 45 + 9 = 54, as in the table of cases above.
    const conversion_t result = convert(store_of(timestamps));
    // Every entry passes all before it: n(n-1)/2 plus one each.
    EXPECT_EQ(result.disorder, 5000u * 4999u / 2 + 4999u);
    EXPECT_EQ(result.index.front().timestamp, 1u);
}

TEST(hoskel_timestamp_order, cancellation_and_short_bodies)
{
    const bytes_t file = store_of({1, 2, 3});
    cancellation_predicate_t cancel;
    // Set before the conversion starts, so not one entry gets into the index.
    cancel.cancel();
    const conversion_t cancelled = convert(file, 8, nullptr, &cancel);
    EXPECT_TRUE(cancelled.index.empty());
    EXPECT_EQ(cancelled.outcome, capture::walk_outcome_t::cancelled);

    struct case_t {
        std::size_t body;
        std::string expected;
    };
    // The sizes are each one byte short of a boundary, at 4, 8 and 16. A body of 3 or 7 bytes
    // fails in a 4-byte read, while 15 bytes get as far as an 8-byte read. The zero filling does
    // not matter, as the length alone decides.
    for (const case_t& c :
         {case_t{3, "assertion: (offset + 4) <= buffer.size()"}, case_t{7, "assertion: (offset + 4) <= buffer.size()"},
          case_t{15, "assertion: (offset + 8) <= buffer.size()"}}) {
        capture_description_t capture = one_core_capture(byte_order_t::little_endian, true, false);
        store_writer_t store(layout_of(capture));
        store.item(c.body, bytes_t(c.body, 0));
        place_generic(capture, store);
        const bytes_t short_body = render_capture(capture);
        // The conversion runs inside the lambda so that failure_of() can turn its exception into
        // text; a conversion that succeeded would give "" and fail the comparison.
        EXPECT_EQ(failure_of([&] { convert(short_body); }), c.expected);
    }
}

} // namespace
} // namespace vantor::hoskel::testing
