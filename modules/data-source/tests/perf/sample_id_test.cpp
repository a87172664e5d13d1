/*
 * Checks how the sample_id trailer of a perf record is decoded, and how an attribute then decides
 * the record's time, CPU and task. The extraction tests pack words into bytes, read them back and
 * resolve the id against a fake attribute table, comparing the value, the codec failure or the
 * assertion text. The cache test depends on call order, since a time stored by one call is
 * inherited by later calls on the same CPU. The final test counts queries on the same fake to show
 * that a memo asks its wrapped lookup once per run of equal ids.
 */
#include "data-source/perf/codec/perf_record_origin.hpp"
#include "data-source/perf/codec/sample_id_cache.hpp"
#include "data-source/perf/codec/sample_id_extractor.hpp"
#include "data-source/perf/timestamp_tuple.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/byte_cursor.hpp"
#include "testing/codec_failure.hpp"
#include "testing/perf_record_encoder.hpp"

namespace vantor::ds::perf {
namespace {

using ozqformat::capture::clock_source_t;
using ozqformat::capture::timestamp_tuple_t;
using testing::byte_cursor_t;
using testing::codec_failure_of;
using testing::codec_failure_t;
using testing::perf_words_t;

// An attribute state as the record codec sees it.
class fake_attributes_t final : public perf_attribute_lookup_t {
public:
    // An entry in key_for_id wins even for id 0; default_key answers an id 0 that has no entry,
    // and may itself be empty. With key_for_id {7, 1} and default_key 1, id 0 gives 1 and id 8
    // gives nullopt.
    std::optional<std::uint32_t> attr_index_for_id(std::uint64_t id) const override
    {
        ++id_queries;
        const auto found = key_for_id.find(id);
        if (found != key_for_id.end()) {
            return found->second;
        }
        return id == 0 ? default_key : std::nullopt;
    }
    // Returns null for a key without an attribute, even if attr_index_for_id handed that key out.
    // The pointer leads into the map, whose nodes stay put when others are inserted, so tests can
    // compare addresses.
    const perf_event_attr_t* find_attribute(std::uint32_t key) const override
    {
        ++key_queries;
        const auto found = attributes.find(key);
        return found == attributes.end() ? nullptr : &found->second;
    }

    std::map<std::uint32_t, perf_event_attr_t> attributes;
    std::map<std::uint64_t, std::uint32_t> key_for_id;
    std::optional<std::uint32_t> default_key;
    // Mutable because the counting methods are const. Calls made directly on the fake count too,
    // so a test has to reset both counters before it checks totals.
    mutable int id_queries = 0;
    mutable int key_queries = 0;
};

perf_event_attr_t attribute(std::uint64_t sample_type, std::uint64_t flag_bits = 0)
{
    perf_event_attr_t attr;
    attr.sample_type = sample_type;
    attr.flag_bits = flag_bits;
    return attr;
}

// Holds one of three outcomes: a decoded sample_id, a codec failure or the text of a failed
// assertion. When failure and assertion both keep their defaults, the extraction succeeded.
struct extracted_t {
    perf_sample_id_t sample_id;
    codec_failure_t failure;
    std::string assertion;
};

// Reads the trailer at the end of a record whose body is body_words long.
extracted_t extract(std::uint64_t common_sample_type, const fake_attributes_t& attributes, const perf_words_t& body,
                    const perf_words_t& trailer)
{
    perf_words_t words = body;
    words.insert(words.end(), trailer.begin(), trailer.end());
    const auto bytes = testing::pack_perf_words(words);
    byte_cursor_t cursor(bytes);
    // The count is one more than the words packed above, which leaves room for the eight-byte
    // record header that the buffer does not contain.
    perf_record_word_reader_t<byte_cursor_t> reader(cursor, words.size() + 1);
    extracted_t result;
    try {
        // A codec failure comes back as a value, but an assertion_failure_t passes through to the
        // handler below. The assignment then never happens and failure keeps its default, so
        // callers have to look at assertion as well.
        result.failure =
            codec_failure_of([&] { result.sample_id = extract_sample_id(common_sample_type, attributes, reader); });
    } catch (const assertion_failure_t& error) {
        result.assertion = error.what();
    }
    return result;
}

// The order of the bits here says nothing about the layout. The perf ABI puts the pid/tid word
// first in a trailer, then time, id and CPU, so the id is the second word from the end.
constexpr std::uint64_t id_cpu_time_tid = perf_sample_id | perf_sample_cpu | perf_sample_time | perf_sample_tid;

TEST(extract_sample_id, finds_the_id_where_the_common_sample_type_places_it)
{
    fake_attributes_t attributes;
    attributes.attributes[1] = attribute(id_cpu_time_tid);
    attributes.attributes[2] = attribute(perf_sample_identifier | perf_sample_time);
    attributes.key_for_id = {{7, 1}, {9, 2}};
    const perf_event_attr_t* first = &attributes.attributes[1];
    const perf_event_attr_t* second = &attributes.attributes[2];
    const std::uint64_t pid_tid = testing::perf_pid_tid_word(100, 101);

    struct case_t {
        const char* name;
        std::uint64_t common;
        perf_words_t body;
        perf_words_t trailer;
        perf_sample_id_t expected;
        codec_failure_t failure;
    };
    const codec_failure_t none;
    // In the first row id 7 stands just before CPU 3 and selects attribute 1. In the second,
    // IDENTIFIER puts the id in the last word, so 9 selects attribute 2, which takes its time,
    // 123, from the word before. The trailer {7, 3} still yields id 7, but attribute 1 needs four
    // words, so the failure comes from reading the fields and not from finding the id.
    const case_t cases[] = {
        {"ID|CPU|TIME|TID: the id is the third of four",
         id_cpu_time_tid,
         {0xAA, 0xBB},
         {pid_tid, 5000, 7, 3},
         {7, 3, 0, 5000, 100, 101, first},
         none},
        {"only the last six words are the trailer",
         perf_sample_identifier,
         {1, 2, 3, 4, 5, 6, 7, 8},
         {123, 9},
         {9, 0, 0, 123, 0, 0, second},
         none},
        {"IDENTIFIER: a one-word trailer", perf_sample_identifier, {}, {9}, {}, {2, "could not read sample_id field"}},
        {"IDENTIFIER: an empty trailer", perf_sample_identifier, {}, {}, {}, {30, "could not read sample_id"}},
        {"two words put the id in the first", id_cpu_time_tid, {}, {7, 3}, {}, {2, "could not read sample_id field"}},
        {"one word is too short for the id", id_cpu_time_tid, {}, {3}, {}, {30, "could not read sample_id"}},
        {"id 0 without a default is a synthesized record", id_cpu_time_tid, {}, {pid_tid, 0, 0, 3}, {}, none},
        {"an unknown id", id_cpu_time_tid, {}, {pid_tid, 5000, 8, 3}, {}, {29, "no matching attribute"}},
        {"an IDENTIFIER attribute under an ID common type",
         id_cpu_time_tid,
         {},
         {pid_tid, 5000, 9, 3},
         {},
         {16, "combination doesn't match common_sample_type"}},
    };
    for (const auto& c : cases) {
        const extracted_t result = extract(c.common, attributes, c.body, c.trailer);
        EXPECT_EQ(result.failure, c.failure) << c.name;
        EXPECT_EQ(result.assertion, "") << c.name;
        // A failing row leaves expected empty, so its sample_id is not compared.
        if (c.failure == none) {
            EXPECT_EQ(result.sample_id, c.expected) << c.name;
        }
    }
}

TEST(extract_sample_id, without_an_id_in_the_common_sample_type_the_default_attribute_applies)
{
    fake_attributes_t attributes;
    const std::uint64_t sample_type = perf_sample_ip | perf_sample_tid | perf_sample_time;
    // Without an id bit there is no id to read and the default attribute has to exist. This
    // differs from an id of 0 read from the trailer, which without a default gives an empty
    // sample_id and no failure.
    EXPECT_EQ(extract(sample_type, attributes, {}, {1, 2}).failure, (codec_failure_t{29, "no matching attribute"}));

    attributes.attributes[4] = attribute(sample_type);
    attributes.default_key = 4;
    // Two words are enough for three sample bits, because IP has no field in the trailer: the
    // first word is pid and tid, the second the time.
    const extracted_t result = extract(sample_type, attributes, {}, {testing::perf_pid_tid_word(7, 8), 2000});
    EXPECT_EQ(result.failure, codec_failure_t{});
    EXPECT_EQ(result.sample_id, (perf_sample_id_t{0, 0, 0, 2000, 7, 8, &attributes.attributes[4]}));
}

TEST(extract_sample_id, attributes_agree_with_the_common_sample_type_by_the_id_bits)
{
    const std::uint64_t common = perf_sample_ip | perf_sample_tid | perf_sample_time | perf_sample_id;
    struct case_t {
        std::uint64_t attribute_sample_type;
        bool agrees;
    };
    // The id is counted from the front in a sample and from the back in a trailer. IP precedes it
    // in a sample and CPU follows it in a trailer, so each bit matters to one layout only.
    // Agreement in one layout is enough: the fourth row lacks IP but still passes by its trailer
    // bits, while the last row also lacks ID and fails.
    const case_t cases[] = {
        {common, true},
        {common | perf_sample_period | perf_sample_callchain, true}, // outside the placement bits
        {common | perf_sample_cpu, false},                           // CPU moves the id
        {common & ~perf_sample_ip, true},                            // the attribute has ID: trailer bits agree
        {(common & ~perf_sample_ip) & ~perf_sample_id, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::agrees_with_common_sample_type(c.attribute_sample_type, common), c.agrees)
            << std::hex << c.attribute_sample_type;
    }
    // IDENTIFIER has a fixed place, first in a sample and last in a trailer, so the additional CPU
    // bit cannot move it.
    EXPECT_TRUE(
        detail::agrees_with_common_sample_type(perf_sample_identifier | perf_sample_cpu, perf_sample_identifier));
}

TEST(extract_sample_id, an_identifier_and_an_id_field_that_differ_break_the_invariant)
{
    fake_attributes_t attributes;
    const std::uint64_t sample_type = perf_sample_id | perf_sample_identifier;
    attributes.attributes[1] = attribute(sample_type);
    attributes.key_for_id = {{7, 1}};
    // The common type finds the id in the last word, 7. The attribute also has the ID bit, so the
    // word before is read as a second copy, and 8 contradicts 7.
    EXPECT_EQ(extract(perf_sample_identifier, attributes, {}, {8, 7}).assertion,
              "(perf_event_id_t(sample_id) == id) || (sample_id == 0)");
    EXPECT_EQ(extract(perf_sample_identifier, attributes, {}, {7, 7}).assertion, "");
    // An ID field of 0 is accepted beside identifier 7 through the second half of the asserted
    // condition.
    EXPECT_EQ(extract(perf_sample_identifier, attributes, {}, {0, 7}).assertion, "");
}

TEST(sample_id_cache, records_inherit_the_last_time_of_their_cpu)
{
    const perf_event_attr_t timed = attribute(perf_sample_time);
    const perf_event_attr_t untimed = attribute(perf_sample_ip);
    const perf_event_attr_t clockid = attribute(perf_sample_time, 1ull << perf_attr_flag::use_clockid);
    sample_id_cache_t cache;

    EXPECT_EQ(cache.lookup_or_update(2, &timed, 1000), (timestamp_tuple_t{clock_source_t::perf, 1000}));
    // Without an attribute the time 5 is ignored, and the 1000 stored for CPU 2 by the call above
    // is returned.
    EXPECT_EQ(cache.lookup_or_update(2, nullptr, 5), (timestamp_tuple_t{clock_source_t::perf, 1000}));
    EXPECT_EQ(cache.lookup_or_update(3, nullptr, 5), timestamp_tuple_t{});
    EXPECT_EQ(cache.lookup_or_update(2, &timed, 0), timestamp_tuple_t{}); // time 0 stores nothing
    EXPECT_EQ(cache.last_time(2), (timestamp_tuple_t{clock_source_t::perf, 1000}));

    // This method takes the time before the attribute. The attribute has no TIME bit, so 7 is
    // ignored and the stored time applies.
    EXPECT_EQ(cache.lookup_or_update_sample(2, 7, &untimed), (timestamp_tuple_t{clock_source_t::perf, 1000}));
    // A timed attribute with time 0 gives the empty tuple; it does not fall back to the stored
    // 1000.
    EXPECT_EQ(cache.lookup_or_update_sample(2, 0, &timed), timestamp_tuple_t{});
    // The stored tuple keeps its clock, so the next call on CPU 4 inherits monotonic 2500. Both
    // methods share the stored times, and a perf time then replaces the monotonic one.
    EXPECT_EQ(cache.lookup_or_update_sample(4, 2500, &clockid), (timestamp_tuple_t{clock_source_t::monotonic, 2500}));
    EXPECT_EQ(cache.lookup_or_update_sample(4, 9, nullptr), (timestamp_tuple_t{clock_source_t::monotonic, 2500}));
    EXPECT_EQ(cache.lookup_or_update(4, &timed, 3000), (timestamp_tuple_t{clock_source_t::perf, 3000}));
    EXPECT_EQ(cache.lookup_or_update_sample(5, 0, nullptr), timestamp_tuple_t{});
}

TEST(timestamp_tuple, orders_within_one_clock_and_none_below_all)
{
    using enum clock_source_t;
    // Delta values compare as signed and perf values as unsigned: the same bits are -5, below 3,
    // in the first check and close to 2^64, above 3, in the second.
    EXPECT_LT((timestamp_tuple_t{delta, static_cast<std::uint64_t>(-5)}), (timestamp_tuple_t{delta, 3}));
    EXPECT_LT((timestamp_tuple_t{perf, 3}), (timestamp_tuple_t{perf, static_cast<std::uint64_t>(-5)}));
    EXPECT_LT(timestamp_tuple_t{}, (timestamp_tuple_t{monotonic, 0}));
    EXPECT_EQ(compare(timestamp_tuple_t{}, timestamp_tuple_t{}), 0);
    // An empty tuple can be compared with a tuple of any clock used here; two different real
    // clocks throw instead, as checked below.
    EXPECT_EQ(compare(timestamp_tuple_t{daemon, 4}, timestamp_tuple_t{}), 1);
    try {
        compare(timestamp_tuple_t{perf, 1}, timestamp_tuple_t{daemon, 1});
        ADD_FAILURE() << "tuples of two clocks were ordered";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "cannot compare timestamp_tuple_t with different clock sources");
    }
}

} // namespace
} // namespace vantor::ds::perf

namespace vantor::ds::perf {
namespace {

TEST(perf_record_origin, cpu_and_task_follow_the_attributes_sample_type)
{
    const perf_event_attr_t with_cpu_tid = attribute(perf_sample_cpu | perf_sample_tid);
    const perf_event_attr_t without = attribute(perf_sample_ip);
    // The second argument is the record's own CPU and counts only if the attribute has the CPU
    // bit; otherwise the third, the fallback, is returned.
    EXPECT_EQ(perf_record_cpu(&with_cpu_tid, 3, 7), 3u);
    EXPECT_EQ(perf_record_cpu(&without, 3, 7), 7u);
    EXPECT_EQ(perf_record_cpu(nullptr, 3, 7), 7u);

    struct case_t {
        const perf_event_attr_t* attribute;
        std::uint32_t pid;
        std::uint32_t tid;
        std::optional<task_id_t> expected;
    };
    const std::uint32_t minus_one = 0xFFFF'FFFFu;
    // A tid of 0 is replaced by the pid, so 7/0 becomes 7/7. An all-ones pid or tid turns the
    // whole task into 0/0, even when the other half is usable. Without the TID bit or without an
    // attribute there is no task at all.
    const case_t cases[] = {
        {&with_cpu_tid, 7, 8, task_id_t{7, 8}},
        {&with_cpu_tid, 7, 0, task_id_t{7, 7}},
        {&with_cpu_tid, minus_one, minus_one, task_id_t{0, 0}},
        {&with_cpu_tid, minus_one, 0, task_id_t{0, 0}},
        {&with_cpu_tid, 7, minus_one, task_id_t{0, 0}},
        {&without, 7, 8, std::nullopt},
        {nullptr, 7, 8, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(perf_record_task(c.attribute, c.pid, c.tid), c.expected) << c.pid << "/" << c.tid;
    }
}

// The memo answers as the lookup it wraps, whatever order the ids come in
// (unknown ids and the default id 0 included), and asks it again only when
// the id or the key changes.
TEST(last_id_attribute_lookup, answers_as_the_wrapped_lookup_asking_once_per_run)
{
    fake_attributes_t attributes;
    attributes.attributes[1] = attribute(perf_sample_id);
    attributes.attributes[2] = attribute(perf_sample_id | perf_sample_time);
    attributes.key_for_id = {{7, 1}, {9, 2}, {11, 5}}; // key 5 has no attribute
    attributes.default_key = 1;
    const last_id_attribute_lookup_t memo(attributes);

    // Mixes repeated, alternating, unknown and default ids, so that a stale answer kept from the
    // previous id would show up as a difference.
    const std::uint64_t ids[] = {7, 7, 9, 9, 9, 8, 8, 7, 0, 11, 11, 9, 0, 7};
    for (const std::uint64_t id : ids) {
        EXPECT_EQ(memo.attr_index_for_id(id), attributes.attr_index_for_id(id)) << id;
        EXPECT_EQ(attribute_for_id(memo, id), attribute_for_id(attributes, id)) << id;
    }
    // The loop above also queried the fake directly, so the counts start again here. The memo last
    // saw id 7, which makes the first 9 below a change.
    attributes.id_queries = 0;
    attributes.key_queries = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(attribute_for_id(memo, 9), &attributes.attributes[2]);
    }
    EXPECT_EQ(attribute_for_id(memo, 8), nullptr);
    EXPECT_EQ(attribute_for_id(memo, 8), nullptr);
    EXPECT_EQ(attribute_for_id(memo, 11), nullptr);
    // Ids 9, 8 and 11 cost one id query each. Only 9 and 11 have keys, 2 and 5, so there are two
    // key queries; the missing attribute of key 5 counts as well.
    EXPECT_EQ(attributes.id_queries, 3);
    EXPECT_EQ(attributes.key_queries, 2);
}

} // namespace
} // namespace vantor::ds::perf
