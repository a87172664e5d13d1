/*
 * Checks how a tracker takes in perf attributes one key at a time and later finds the attribute
 * for a record's id. The first attribute fixes which sample_type bits place the id, and later ones
 * are checked against it, so the order of the calls matters. Each lookup goes from an id to a key
 * and from the key to the stored attribute, with a default key for a lone attribute without an id.
 * The tests also cover the keys picked for sampled threads, the grouping of metric events, and
 * lookups that must not allocate. Each scenario starts from a new tracker, as a rejected call can
 * still leave its attribute behind.
 */
#include "ozqformat/state/perf_state_tracker.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "data-source/perf/perf_abi.hpp"
#include "testing/codec_failure.hpp"

namespace vantor::ozqformat::state {
namespace {

using namespace ds::perf;
using testing::codec_failure_of;
using testing::codec_failure_t;

// Serves both as a sample_type and as the expected id_bits, since all four bits count for placing
// the id.
constexpr std::uint64_t ip_tid_time_id = perf_sample_ip | perf_sample_tid | perf_sample_time | perf_sample_id;

// sample_id_all is on by default so that tests of other rules do not fail on that check. The
// period of 1000 is the baseline that the reuse test changes.
perf_event_attr_t attribute(std::uint64_t sample_type, std::uint64_t flag_bits = 1ull << perf_attr_flag::sample_id_all)
{
    perf_event_attr_t attr;
    attr.sample_type = sample_type;
    attr.flag_bits = flag_bits;
    attr.sample_period = 1000;
    return attr;
}

// Attribute checks fail with code 16; only the text tells them apart.
codec_failure_t attribute_error(const char* text)
{
    return {16, text};
}

TEST(perf_state_tracker, a_key_announced_again_must_be_the_same_attribute_byte_for_byte)
{
    perf_state_tracker_t tracker;
    const perf_event_attr_t attr = attribute(ip_tid_time_id);
    check_perf_attr_key(tracker, 1, attr);
    // A default-constructed codec_failure_t stands for no failure, so repeating the same attribute
    // is accepted.
    EXPECT_EQ(codec_failure_of([&] { check_perf_attr_key(tracker, 1, attr); }), codec_failure_t{});

    struct case_t {
        const char* name;
        void (*change)(perf_event_attr_t&);
    };
    // Reserved fields are included because the comparison covers the whole attribute, not just the
    // fields that affect decoding.
    const case_t cases[] = {
        {"sample_period", [](perf_event_attr_t& a) { a.sample_period = 2000; }},
        {"reserved2", [](perf_event_attr_t& a) { a.reserved2 = 1; }},
        {"reserved3", [](perf_event_attr_t& a) { a.reserved3 = 1; }},
        {"aux_sample_size", [](perf_event_attr_t& a) { a.aux_sample_size = 1; }},
    };
    for (const auto& c : cases) {
        perf_event_attr_t other = attr;
        c.change(other);
        EXPECT_EQ(codec_failure_of([&] { check_perf_attr_key(tracker, 1, other); }),
                  attribute_error("key reused for different attribs"))
            << c.name;
    }
    // A refused announcement must not overwrite the attribute stored first.
    EXPECT_EQ(tracker.attributes.at(1), attr);
}

TEST(perf_state_tracker, later_attributes_must_place_their_id_where_the_first_does)
{
    struct case_t {
        const char* name;
        std::uint64_t first;
        std::uint64_t second;
        codec_failure_t failure;
    };
    const codec_failure_t accepted;
    // The id must be found before the attribute is known, so it has to sit at the same place in
    // samples and in trailers. CPU follows ID in a trailer, which shifts the id when counted from
    // the end. PERIOD follows it in a sample and is not part of a trailer. IDENTIFIER comes first
    // in a sample and last in a trailer, so other bits cannot move it. Without any id two
    // attributes cannot be told apart, even if they are equal.
    const case_t cases[] = {
        {"CPU moves the id", ip_tid_time_id, ip_tid_time_id | perf_sample_cpu,
         attribute_error("invalid sample_type combination for id bits")},
        {"PERIOD lies outside the mask", ip_tid_time_id, ip_tid_time_id | perf_sample_period, accepted},
        {"both IDENTIFIER", perf_sample_identifier | perf_sample_ip, perf_sample_identifier | perf_sample_cpu,
         accepted},
        {"a first attribute without id allows no second", perf_sample_ip | perf_sample_tid,
         perf_sample_ip | perf_sample_tid, attribute_error("invalid sample_type combination for id bits")},
    };
    for (const auto& c : cases) {
        perf_state_tracker_t tracker;
        check_perf_attr_key(tracker, 1, attribute(c.first));
        EXPECT_EQ(codec_failure_of([&] { check_perf_attr_key(tracker, 2, attribute(c.second)); }), c.failure) << c.name;
        // The second attribute is stored even when it fails.
        EXPECT_EQ(tracker.attributes.size(), 2u) << c.name;
        if (c.failure == accepted) {
            EXPECT_EQ(tracker.default_key, std::nullopt) << c.name;
        }
    }
}

TEST(perf_state_tracker, the_first_attribute_fixes_the_id_bits_and_the_default_key)
{
    perf_state_tracker_t identifier;
    // With IDENTIFIER set, that bit alone places the id, so IP and CPU are left out of id_bits.
    check_perf_attr_key(identifier, 5, attribute(perf_sample_identifier | perf_sample_ip | perf_sample_cpu));
    EXPECT_EQ(identifier.id_bits, perf_sample_identifier);
    EXPECT_EQ(identifier.default_key, std::nullopt);

    perf_state_tracker_t with_id;
    // PERIOD and CALLCHAIN are masked out, leaving IP, TID, TIME and ID. As records carry an id
    // here, no default key is set.
    check_perf_attr_key(with_id, 5, attribute(ip_tid_time_id | perf_sample_period | perf_sample_callchain));
    EXPECT_EQ(with_id.id_bits, ip_tid_time_id);
    EXPECT_EQ(with_id.default_key, std::nullopt);

    // A single attribute without ID or IDENTIFIER: id 0 finds it, no other id does.
    perf_state_tracker_t single;
    check_perf_attr_key(single, 5, attribute(perf_sample_ip | perf_sample_tid | perf_sample_period));
    EXPECT_EQ(single.id_bits, perf_sample_ip | perf_sample_tid);
    EXPECT_EQ(attr_index_for_id(single, 0), 5u);
    EXPECT_EQ(attr_index_for_id(single, 9), std::nullopt);
    // Compares addresses: the lookup returns a pointer to the stored attribute, not to a copy.
    EXPECT_EQ(attribute_for_id(single, 0), &single.attributes.at(5));

    // An id entered in the table resolves even though the default key answers for id 0 only.
    single.key_for_id[9] = 5;
    EXPECT_EQ(attr_index_for_id(single, 9), 5u);
    single.key_for_id[10] = 6; // a key without attribute
    EXPECT_EQ(attribute_for_id(single, 10), nullptr);
}

TEST(perf_state_tracker, side_band_records_need_sample_id_all)
{
    struct case_t {
        const char* name;
        std::uint64_t flag_bits;
        std::uint32_t aux_watermark;
        bool accepted;
    };
    // Any one of the flags mmap2, comm and context_switch, or an aux watermark other than zero,
    // calls for sample_id_all. The disabled flag does not.
    const case_t cases[] = {
        {"mmap2 without sample_id_all", 1ull << perf_attr_flag::mmap2, 0, false},
        {"comm without sample_id_all", 1ull << perf_attr_flag::comm, 0, false},
        {"context_switch without sample_id_all", 1ull << perf_attr_flag::context_switch, 0, false},
        {"an aux watermark without sample_id_all", 0, 4096, false},
        {"neither", 1ull << perf_attr_flag::disabled, 0, true},
        {"mmap2 with sample_id_all", (1ull << perf_attr_flag::mmap2) | (1ull << perf_attr_flag::sample_id_all), 0,
         true},
    };
    for (const auto& c : cases) {
        perf_state_tracker_t tracker;
        perf_event_attr_t attr = attribute(ip_tid_time_id, c.flag_bits);
        attr.aux_watermark = c.aux_watermark;
        EXPECT_EQ(codec_failure_of([&] { check_perf_attr_key(tracker, 1, attr); }),
                  c.accepted ? codec_failure_t{} : attribute_error("no sample_id_all"))
            << c.name;
        // This check refuses the attribute before it is stored, unlike the one on id placement,
        // which fails with the attribute already in the map.
        EXPECT_EQ(tracker.attributes.size(), c.accepted ? 1u : 0u) << c.name;
    }
}

TEST(perf_state_tracker, context_switch_and_sampled_thread_keys)
{
    perf_state_tracker_t tracker;
    const std::uint64_t id_all = 1ull << perf_attr_flag::sample_id_all;
    const std::uint64_t inherit = 1ull << perf_attr_flag::inherit;
    // IDENTIFIER is in all five attributes, so none of them fails the id placement check.
    const std::uint64_t threads = perf_sample_identifier | perf_sample_tid;
    check_perf_attr_key(tracker, 1, attribute(threads, id_all));
    check_perf_attr_key(tracker, 2, attribute(threads, id_all | inherit));
    check_perf_attr_key(tracker, 3, attribute(threads, id_all | inherit | (1ull << perf_attr_flag::inherit_stat)));
    check_perf_attr_key(tracker, 4, attribute(perf_sample_identifier, id_all));
    EXPECT_FALSE(tracker.has_context_switch);
    check_perf_attr_key(tracker, 5, attribute(threads, id_all | (1ull << perf_attr_flag::context_switch)));
    EXPECT_TRUE(tracker.has_context_switch);
    // Key 2 is left out because it inherits without inherit_stat, and key 4 because it does not
    // sample TID. Key 3 inherits too, but has inherit_stat and so stays in.
    EXPECT_EQ(sampled_thread_keys(tracker), (std::set<std::uint32_t>{1, 3, 5}));
}

TEST(perf_state_tracker, metric_event_keys_collect_their_metrics)
{
    perf_state_tracker_t tracker;
    // The fourth argument is the key that the metrics 100 and 200 are collected under. Adding 200
    // twice stores it once.
    add_metric_event_key(tracker, 100, 5, 1, 0);
    add_metric_event_key(tracker, 200, 5, 1, 0);
    add_metric_event_key(tracker, 200, 5, 1, 0);
    ASSERT_NE(find_metric_event(tracker, 1), nullptr);
    EXPECT_EQ(*find_metric_event(tracker, 1), (metric_event_t{{100, 200}, 5, 0}));
    // A known key accepts more metrics only if the other two values stay the same. Here 6 differs
    // from the stored 5, and in the next call 2 differs from the stored 0.
    EXPECT_EQ(codec_failure_of([&] { add_metric_event_key(tracker, 300, 6, 1, 0); }),
              attribute_error("metric event key mismatched"));
    EXPECT_EQ(codec_failure_of([&] { add_metric_event_key(tracker, 300, 5, 1, 2); }),
              attribute_error("metric event key mismatched"));
    EXPECT_EQ(find_metric_event(tracker, 2), nullptr);
}

} // namespace
} // namespace vantor::ozqformat::state

#include "testing/allocation_guard.hpp"

namespace vantor::ozqformat::state {
namespace {

TEST(perf_state_tracker, looking_up_an_id_allocates_nothing)
{
    // Allocations can only be observed with a sanitizer runtime, so without one the test is
    // skipped rather than passed unchecked.
    if (!testing::allocation_guard_t::available()) {
        GTEST_SKIP() << "no sanitizer runtime to watch allocations";
    }
    perf_state_tracker_t tracker;
    check_perf_attr_key(tracker, 1, attribute(ip_tid_time_id));
    for (std::uint64_t id = 1; id <= 64; ++id) {
        tracker.key_for_id[id] = 1;
    }
    std::uint64_t found = 0;
    // Created after the table is filled, because inserting the 64 ids allocates and would
    // otherwise be measured too.
    testing::allocation_guard_t guard;
    // The range covers hits and misses, as neither may allocate.
    for (std::uint64_t id = 0; id < 200; ++id) {
        found += attr_index_for_id(tracker, id).has_value() ? 1 : 0;
        found += attribute_for_id(tracker, id) != nullptr ? 1 : 0;
    }
    EXPECT_EQ(guard.largest_allocation(), 0u);
    // Ids 1 to 64 succeed in both lookups, which makes 128. Id 0 finds nothing, since an attribute
    // with ID sets no default key, and neither do 65 to 199.
    EXPECT_EQ(found, 128u);
}

} // namespace
} // namespace vantor::ozqformat::state
