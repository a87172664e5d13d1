/*
 * Writes profile metadata records into a report database in memory, reads them back and compares
 * the decoded structures, in places also the stored bytes. A token number tells the reader the
 * kind of record. Plain columns are stored with their texts, whereas a metric event column is
 * stored as a key and gets its texts on reading, from the capture's metrics and the installed
 * processor table. A test first writes, then calls read(), which closes the database, and may look
 * at the payloads after that; so every new stream starts with a new metadata_db_t. Malformed
 * streams are told apart by their assertion texts.
 */
#include "analysis/report/raw_profile_metadata.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>

#include "analysis/profile/group_columns.hpp"
#include "assertion_text.hpp"
#include "analysis/db/codec/field_readers.hpp"
#include "profile_metadata_fixture.hpp"

namespace vantor::analysis::report {
namespace {

using profile::backtrace_column_uid_t;
using profile::global_symbol_uid_t;
using profile::profiling_report_group_t;
using test::metadata_db_t;
using type = column_type_t;
using tag = column_hierarchy_group_tag_t;
using colour = column_colour_preference_t;

constexpr auto metrics_group = profiling_report_group_t::metrics;
constexpr auto periodic_group = profiling_report_group_t::periodic_samples;

constexpr global_symbol_uid_t uid(std::uint64_t n)
{
    return static_cast<global_symbol_uid_t>(n);
}

constexpr backtrace_column_uid_t column(std::uint64_t n)
{
    return static_cast<backtrace_column_uid_t>(n);
}

// Both lookups throw when the group or column is absent, so a missing column fails the test
// instead of comparing a default. The reference points into raw, which must stay alive.
const column_info_t& column_of(const raw_profile_metadata_t& raw, profiling_report_group_t group, std::uint64_t n)
{
    return raw.per_group_column_info.at(group).get_columns().at(column(n));
}

TEST(profile_metadata_stream, every_symbol_token_reads_back_as_written)
{
    metadata_db_t f;
    f.writer.write_token_7(images::image_instance_uid_t{3}, "libapp.so", "", 0x1234);
    // Repeats uid 3 with other contents; the reader keeps libapp.so and ignores this record, so
    // three image records yield two images.
    f.writer.write_token_7(images::image_instance_uid_t{3}, "other.so", "member", 0x99);
    f.writer.write_token_7(images::image_instance_uid_t{4}, "base.apk", "lib/arm64/libx.so", ~std::uint64_t{0});
    f.writer.write_token_0(uid(1));
    // Unknown symbols are gathered in a set, so a repeated uid is harmless here and counts once.
    f.writer.write_token_0(uid(1));
    // The VM uid is part of the record but has no place in the decoded kernel symbol. The address
    // has its top bit set, which checks that it survives as an unsigned 64-bit value.
    f.writer.write_token_1(uid(2), vm_uid_t{5}, "ext4", "ext4_read", 0xffff800010000000);
    f.writer.write_token_2(uid(3), uid(0), images::image_instance_uid_t{3}, images::symbol_uid_t{7},
                           images::inlined_subroutine_uid_t{0});
    f.writer.write_token_2(uid(4), uid(3), images::image_instance_uid_t{3}, images::symbol_uid_t{7},
                           images::inlined_subroutine_uid_t{2});
    f.writer.write_token_6(uid(5), 1, 40);
    // The largest 64-bit value needs the longest packed form.
    f.writer.write_token_6(uid(6), 2, ~std::uint64_t{0});

    const auto raw = f.read({});
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->images.size(), 2u);
    EXPECT_EQ(raw->images.at(images::image_instance_uid_t{3}), (image_record_t{"libapp.so", "", 0x1234}))
        << "the first record of a uid wins";
    EXPECT_EQ(raw->images.at(images::image_instance_uid_t{4}),
              (image_record_t{"base.apk", "lib/arm64/libx.so", ~std::uint64_t{0}}));
    EXPECT_EQ(raw->unknown_image_symbols.size(), 1u);
    EXPECT_TRUE(raw->unknown_image_symbols.contains(uid(1)));
    EXPECT_EQ(raw->kernel_symbols,
              (std::vector<kernel_symbol_record_t>{{uid(2), "ext4", "ext4_read", 0xffff800010000000}}));
    // Image symbols keep their stored order and their outer uids as written; an outer uid of 0 is
    // not yet replaced by the symbol's own uid at this stage.
    EXPECT_EQ(raw->image_symbols,
              (std::vector<image_symbol_record_t>{{uid(3), uid(0), images::image_instance_uid_t{3},
                                                   images::symbol_uid_t{7}, images::inlined_subroutine_uid_t{0}},
                                                  {uid(4), uid(3), images::image_instance_uid_t{3},
                                                   images::symbol_uid_t{7}, images::inlined_subroutine_uid_t{2}}}));
    EXPECT_EQ(raw->jitted_symbols,
              (std::vector<jitted_symbol_record_t>{{uid(5), 1, 40}, {uid(6), 2, ~std::uint64_t{0}}}));
    EXPECT_TRUE(raw->per_group_column_info.empty());
}

TEST(profile_metadata_stream, an_empty_stream_and_a_cancelled_read)
{
    // A node without records is a valid stream: the result exists and its tables are empty. A
    // cancelled read, in contrast, returns no result at all.
    metadata_db_t empty;
    const auto raw = empty.read({});
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->images.empty());
    EXPECT_TRUE(raw->unknown_image_symbols.empty());
    EXPECT_TRUE(raw->kernel_symbols.empty());
    EXPECT_TRUE(raw->image_symbols.empty());
    EXPECT_TRUE(raw->jitted_symbols.empty());
    EXPECT_TRUE(raw->per_group_column_info.empty());

    metadata_db_t f;
    f.writer.write_token_0(uid(1));
    cancellation_predicate_t cancelled;
    // Cancelled before the read begins, so the one record written above must not lead to a partial
    // result.
    cancelled.cancel();
    EXPECT_FALSE(f.read({}, cancelled));
}

TEST(profile_metadata_stream, samples_report_columns_read_back_with_their_texts)
{
    metadata_db_t f;
    db::read::counters_metadata_t counters;
    test::add_counter(counters, 7, "Clock", "Cycles", "Test_A_cnt0", 0x11);
    // No row of the test table matches this counter name, so the counter has a definition but no
    // processor.
    test::add_counter(counters, 9, "Instructions", "", "Nowhere_cnt1", 0x08);
    profile::group_columns_t group_2;
    // Column uids run from 0 within a group: the sample count, the sampling event of key 7, then
    // two counters. Key 0x1f has no definition on purpose. With the two off-CPU reasons this makes
    // six records.
    group_2.sample_count_column = column(0);
    group_2.sampling_event_columns = {{7, column(1)}};
    group_2.counter_columns = {{9, column(2)}, {0x1f, column(3)}};
    profile::group_columns_t group_0;
    group_0.reason_columns = {{2, column(0)}, {6, column(1)}};
    {
        // The table is needed just for writing, as the processor's name is stored in the record.
        // It is gone again by the time the records are read.
        const test::scoped_processor_table_t table(test::test_processor_table);
        profile::write_column_records(f.writer, counters, periodic_group, &group_2);
        profile::write_column_records(f.writer, counters, profiling_report_group_t::off_cpu, &group_0);
    }
    const auto raw = f.read(counters);
    ASSERT_TRUE(raw);

    EXPECT_EQ(column_of(*raw, periodic_group, 0),
              column_info_t("", "Periodic Samples", "Periodic Samples",
                            "The number of times the function appeared on samples taken at regular intervals",
                            std::nullopt, type::sample_counter, tag::ordinary, colour::higher_is_worse, true, true));
    // The counter name Test_A_cnt0 leads to the row of "Test A". The title and name come from the
    // capture's definition, not from the table, which has no event 0x11 for that processor.
    EXPECT_EQ(column_of(*raw, periodic_group, 1),
              column_info_t("Test A", "", "Clock: Cycles", "about Clock", std::nullopt, type::sample_counter,
                            tag::ordinary, colour::higher_is_worse, true, true))
        << "the sampling event's own column";
    // An empty counter name leaves the title alone, without a colon, and an unmatched processor
    // leaves the CPU name empty.
    EXPECT_EQ(column_of(*raw, periodic_group, 2),
              column_info_t("", "", "Instructions", "about Instructions", std::nullopt, type::number, tag::raw_counter,
                            colour::none, false, false))
        << "a counter of no known processor";
    // Without a definition, the key itself in hexadecimal makes up the name.
    EXPECT_EQ(column_of(*raw, periodic_group, 3).name, "Counter 0x1f");
    EXPECT_EQ(column_of(*raw, profiling_report_group_t::off_cpu, 0),
              column_info_t("", "Off-CPU", "Wait on IO",
                            "Cumulative time (nanoseconds) that the process was not running on the CPU due to wait_io",
                            std::nullopt, type::number, tag::ordinary, colour::higher_is_worse, true, false));
    EXPECT_EQ(column_of(*raw, profiling_report_group_t::off_cpu, 1).name, "Idle");

    // The cpu id and event code that the reader skips: the row's first id
    // and the definition's code, or zeros without a row.
    const auto payloads = f.payloads();
    // Walks a raw counter record by hand: two packed integers for group and column, four strings,
    // five single bytes, then the CPU id and the event code. It has to follow any change to the
    // layout, and the check for an empty rest catches fields added at the end.
    const auto tail = [](std::span<const std::uint8_t> payload) {
        byte_span_t rest = payload;
        vantor::db::codec::read_packed<std::uint64_t>(rest);
        vantor::db::codec::read_packed<std::uint64_t>(rest);
        for (int i = 0; i < 4; ++i) {
            vantor::db::codec::read_string(rest);
        }
        rest = rest.subspan(5);
        const auto cpu_id = vantor::db::codec::read_packed<std::uint32_t>(rest);
        const auto code = vantor::db::codec::read_packed<std::int64_t>(rest);
        EXPECT_TRUE(rest.empty());
        return std::pair{cpu_id, code};
    };
    // Four records of the first group come before the two of the second, so indexes 1 and 2 below
    // are the counters with keys 7 and 9.
    ASSERT_EQ(payloads.size(), 6u);
    // The row of "Test A" lists two ids, and the first one, 0x41d03, is stored.
    EXPECT_EQ(tail(payloads[1]), (std::pair<std::uint32_t, std::int64_t>{0x41d03, 0x11}));
    // The definition of key 9 does carry the code 0x08, yet without a processor row both numbers
    // are stored as 0.
    EXPECT_EQ(tail(payloads[2]), (std::pair<std::uint32_t, std::int64_t>{0, 0}));
}

TEST(profile_metadata_stream, a_counter_without_definition_keeps_the_column_uids_dense)
{
    metadata_db_t f;
    db::read::counters_metadata_t counters;
    test::add_counter(counters, 5, "L1", "Refill", "Test_B_cnt2");
    profile::group_columns_t group;
    // Keys 0xabc and 6 have no definition. Leaving out their records would leave holes at columns
    // 1 and 2, so they are written with a name built from the key and an empty description.
    group.counter_columns = {{5, column(0)}, {0xabc, column(1)}, {6, column(2)}};
    profile::write_column_records(f.writer, counters, periodic_group, &group);
    const auto raw = f.read(counters);
    ASSERT_TRUE(raw);
    const auto& columns = raw->per_group_column_info.at(periodic_group).get_columns();
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns.at(column(0)).name, "L1: Refill");
    EXPECT_EQ(columns.at(column(1)), column_info_t("", "", "Counter 0xabc", "", std::nullopt, type::number,
                                                   tag::raw_counter, colour::none, false, false));
    EXPECT_EQ(columns.at(column(2)).name, "Counter 0x6");
}

TEST(profile_metadata_stream, raw_counter_column_names_join_title_and_name)
{
    // A part that holds nothing but blanks counts as absent, and the colon appears when both parts
    // remain. Bytes from 0x80 up must not pass for blanks, even where char is signed, and are kept
    // unchanged whether or not they form valid UTF-8. When adding rows, note that a hexadecimal
    // escape swallows following hex digits: an h ends it, an a would not.
    const struct {
        const char* name;
        std::string title;
        std::string counter_name;
        std::string expected;
    } cases[] = {
        {"blank title", "  ", "Cycles", "Cycles"},
        {"empty name", "CPU Cycles", "", "CPU Cycles"},
        {"both", "L1", "Refill", "L1: Refill"},
        {"blank name", "L2", "\t", "L2"},
        {"utf8_title", "Z\xC3\xA4hler\xC3\xBC", "", "Z\xC3\xA4hler\xC3\xBC"},
        {"high_bytes_are_not_blank", "\x80\xFF", "", "\x80\xFF"},
        {"high_byte_name", " ", "\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        metadata_db_t f;
        db::read::counters_metadata_t counters;
        test::add_counter(counters, 1, c.title, c.counter_name, "X_cnt0");
        f.writer.write_raw_counter_column(counters, periodic_group, 1, column(0), false);
        const auto raw = f.read(counters);
        ASSERT_TRUE(raw) << c.name;
        EXPECT_EQ(column_of(*raw, periodic_group, 0).name, c.expected) << c.name;
    }

    // A counter with neither title nor name (a bare perf software event in a
    // capture) goes by its identifier rather than making the report
    // unreadable.
    metadata_db_t blank;
    db::read::counters_metadata_t counters;
    // The control character 0x01 counts as blank like the space, so neither part is usable and the
    // counter's identifier X_cnt0 takes their place.
    test::add_counter(counters, 1, " ", "\x01", "X_cnt0");
    blank.writer.write_raw_counter_column(counters, periodic_group, 1, column(0), false);
    const auto raw = blank.read(counters);
    ASSERT_TRUE(raw);
    EXPECT_EQ(column_of(*raw, periodic_group, 0).name, "X_cnt0");
}

// Three metrics; the first two on "Test A", the third on "Test B", whose
// table names event 0x11 "Clock: Cycles". Event 0x11 is key 7 everywhere,
// event 0x08 (key 8) a "return" event of the first metric only.
db::read::counters_metadata_t metrics_capture()
{
    using event_type = db::metric_event_type_t;
    db::read::counters_metadata_t counters;
    // Test_A_cnt0 and the bare Test_A both lead to the same processor, so the first two metrics
    // count as one CPU in the descriptions.
    counters.metrics.push_back(
        test::make_metric("T1", "N1", "Test_A_cnt0", {{0x11, 7, event_type::none}, {0x08, 8, event_type::ret}}));
    counters.metrics.push_back(test::make_metric("T2", "N2", "Test_A", {{0x11, 7, event_type::none}}));
    counters.metrics.push_back(test::make_metric("T3", "N3", "Test_B_cnt4", {{0x11, 7, event_type::none}}));
    return counters;
}

TEST(profile_metadata_stream, metric_event_columns_are_named_from_the_metrics_that_use_them)
{
    // Has to last through the read, unlike the table of the plain columns: token 4 stores a group,
    // a column and a key, and the reader looks up the event's name.
    const test::scoped_processor_table_t table(test::test_processor_table);
    metadata_db_t f;
    f.writer.write_token_4(metrics_group, column(0), 7);
    f.writer.write_token_4(metrics_group, column(1), 8);
    // Key 0 is no event but asks for the sample count column of the metrics group.
    f.writer.write_token_4(metrics_group, column(2), 0);
    const auto raw = f.read(metrics_capture());
    ASSERT_TRUE(raw);
    const auto& info = raw->per_group_column_info.at(metrics_group);

    // The table of "Test A" lacks event 0x11, so the name comes from "Test B", which lists two
    // names for that code; the first, Clock: Cycles, is taken. With two processors involved, the
    // CPU name stays empty and the description lists them instead.
    EXPECT_EQ(info.get_columns().at(column(0)),
              column_info_t("", "Raw Counters", "Clock: Cycles",
                            "Total count for PMU event 0x11, which is event \"Clock: Cycles\". This event is used as "
                            "part of the \"T1: N1\", \"T2: N2\" and \"T3: N3\" metrics. This event is associated with "
                            "the \"Test A\" and \"Test B\" cpus.",
                            std::nullopt, type::number, tag::raw_counter, colour::none, false, false));
    // A single processor fills the CPU name, and the sentence about associated CPUs is left out.
    EXPECT_EQ(info.get_columns().at(column(1)),
              column_info_t("Test A", "Raw Counters", "Instruction: Executed",
                            "Total count for PMU event 0x8, which is event \"Instruction: Executed\". This event is "
                            "used as part of the \"T1: N1\" metric.",
                            std::nullopt, type::number, tag::raw_counter, colour::none, false, false));
    EXPECT_EQ(info.get_columns().at(column(2)),
              column_info_t("", "Metrics", "Sample Count", "The number of samples collected for this function",
                            std::nullopt, type::sample_counter, tag::ordinary, colour::higher_is_worse, true, true));
    EXPECT_EQ(info.metric_sample_counter_uid, column(2));
    EXPECT_EQ(info.metric_event_columns.at(7), column(0));
    EXPECT_EQ(info.metric_event_columns.at(8), column(1));
    // Event 8 is declared with the type ret by the first metric, which puts its column into this
    // set. Column 0 belongs to an event of type none and stays out.
    EXPECT_EQ(info.return_event_columns, (input_set_t<backtrace_column_uid_t>{column(1)}));
}

TEST(profile_metadata_stream, an_event_no_table_names_is_named_by_its_code)
{
    // "Test B" lists no 0x12; one metric on one CPU type.
    const test::scoped_processor_table_t table(test::test_processor_table);
    db::read::counters_metadata_t counters;
    // The table gives "Test B" names for 0x11 alone. With no name for 0x12, the column is called
    // by its code and the description drops the clause that would repeat a name, but the processor
    // is still known.
    counters.metrics.push_back(test::make_metric("T", "N", "Test_B_cnt0", {{0x12, 3, db::metric_event_type_t::none}}));
    metadata_db_t f;
    f.writer.write_token_4(metrics_group, column(0), 3);
    const auto raw = f.read(counters);
    ASSERT_TRUE(raw);
    const auto& c = column_of(*raw, metrics_group, 0);
    EXPECT_EQ(c.name, "Event 0x12");
    EXPECT_EQ(c.description, "Total count for PMU event 0x12. This event is used as part of the \"T: N\" metric.");
    EXPECT_EQ(c.cpu_name, "Test B");
}

TEST(profile_metadata_stream, join_quoted_lists_one_two_and_three_members)
{
    const struct {
        // A set orders its members, so the text does not depend on the order given: b and a come
        // out as "a" and "b". The last two are joined by "and" without a comma before it.
        std::set<std::string> members;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{"a"}, "\"a\""},
        {{"b", "a"}, "\"a\" and \"b\""},
        {{"c", "a", "b"}, "\"a\", \"b\" and \"c\""},
        {{"a", "b", "c", "d"}, "\"a\", \"b\", \"c\" and \"d\""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        join_quoted(c.members, out);
        EXPECT_EQ(out.str(), c.text);
    }
}

TEST(profile_metadata_stream, metric_entries_are_read_for_vm_0)
{
    // A metrics capture loads its group 1; a metric without a VM 0 entry, or
    // an event no metric declares, ends the read with the lookup's error.
    metadata_db_t loads;
    loads.writer.write_token_4(metrics_group, column(0), 7);
    EXPECT_TRUE(loads.read(metrics_capture()));

    auto without_vm_0 = metrics_capture();
    // Takes the VM 0 entry from the second metric. The stream that follows has no records, so the
    // error comes from going through the metrics and not from a column that needs them.
    without_vm_0.metrics[1].per_vm.clear();
    metadata_db_t f;
    EXPECT_THROW(f.read(without_vm_0), std::out_of_range);

    metadata_db_t undeclared;
    // No metric declares key 99. This lookup ends in std::out_of_range and not in an assertion, so
    // the case is kept out of the table of assertion texts below.
    undeclared.writer.write_token_4(metrics_group, column(0), 99);
    EXPECT_THROW(undeclared.read(metrics_capture()), std::out_of_range);
}

TEST(profile_metadata_stream, broken_streams_fail_with_their_texts)
{
    auto disagreeing_code = metrics_capture();
    // Gives key 7 the code 0x12 where the first metric has 0x11. A key must mean the same event in
    // each metric that lists it, and the variant below breaks the same rule for the event type.
    disagreeing_code.metrics[1] = test::make_metric("T2", "N2", "Test_A", {{0x12, 7, db::metric_event_type_t::none}});
    auto disagreeing_type = metrics_capture();
    disagreeing_type.metrics[1] = test::make_metric("T2", "N2", "Test_A", {{0x11, 7, db::metric_event_type_t::cycles}});

    const struct {
        const char* name;
        // The two cases of disagreeing metrics write nothing, because the metrics are compared
        // even when the stream is empty.
        std::function<void(metadata_db_t&)> write;
        db::read::counters_metadata_t counters;
        const char* failure;
    } cases[] = {
        {"token 8", [](metadata_db_t& f) { f.write_raw(8, {1}); }, {}, "Unexpected metadata token"},
        {"two sample count columns",
         [](metadata_db_t& f) {
             f.writer.write_token_4(metrics_group, column(0), 0);
             // The column uid is new, but the group can have one sample count column, and the
             // first record has already set it.
             f.writer.write_token_4(metrics_group, column(1), 0);
         },
         {},
         "info.metric_sample_counter_uid == profile::backtrace_column_uid_t::invalid"},
        {"one metric event twice",
         [](metadata_db_t& f) {
             f.writer.write_token_4(metrics_group, column(0), 7);
             // Here the columns differ and the key repeats: an event may belong to just one column
             // of the group.
             f.writer.write_token_4(metrics_group, column(1), 7);
         },
         metrics_capture(), "inserted"},
        {"a metric event column on a taken uid",
         [](metadata_db_t& f) {
             f.writer.write_token_4(metrics_group, column(0), 0);
             // The reverse case: the key is new but column 0 already holds the sample count. Its
             // text differs from that of a repeated event, so the two checks can be told apart.
             f.writer.write_token_4(metrics_group, column(0), 7);
         },
         metrics_capture(), "cinserted"},
        {"a column uid twice",
         [](metadata_db_t& f) {
             f.writer.write_column(periodic_group, column(0), "c", "n", "d", type::sample_counter, true);
             // The type and name differ from the first record, yet the uid within the group
             // decides.
             f.writer.write_column(periodic_group, column(0), "c", "m", "d", type::number, false);
         },
         {},
         "inserted"},
        {"a percent column for the code views",
         [](metadata_db_t& f) { f.writer.write_column(periodic_group, column(0), "c", "n", "d", type::percent, true); },
         {},
         "(!compatible_with_code_views) || (type == column_type_t::sample_counter) || (hierarchy_group_tag == "
         "column_hierarchy_group_tag_t::spe)"},
        {"metrics disagreeing on an event's code", [](metadata_db_t&) {}, disagreeing_code,
         "existing_code == event_code"},
        {"metrics disagreeing on an event's type", [](metadata_db_t&) {}, disagreeing_type,
         "existing_type == event_properties.event_type"},
        {"a cut image symbol",
         [](metadata_db_t& f) {
             // An image symbol has five fields, and these three bytes give just the uid, the outer
             // uid and the image, so reading the symbol finds no data.
             f.write_raw(2, {1, 2, 3});
         },
         {},
         "failed to unpack value; chunk too short"},
        {"a string past the payload leaves nothing for the address",
         [](metadata_db_t& f) {
             // Uid 1, VM 0 and the module "a" are in order. The name then claims 20 bytes where
             // two are left, so the address that should follow has none.
             f.write_raw(1, {1, 0, 1, 'a', 20, 'x', 'y'});
         },
         {},
         "failed to unpack value; chunk too short"},
        {"a column without its last flag",
         [](metadata_db_t& f) {
             // Group 2, column 0, three empty strings, type 6, colour 1 and two flags make nine
             // bytes; the third flag would be the tenth.
             f.write_raw(3, {2, 0, 0, 0, 0, 6, 1, 1, 1});
         },
         {},
         "failed to unpack value; chunk too short"},
        {"an overlong packed integer",
         [](metadata_db_t& f) {
             // A packed integer carries seven bits a byte, so 64 bits fit into at most ten bytes.
             // Ten bytes with the continuation bit set and then an eleventh are rejected as badly
             // encoded, not as too short.
             f.write_raw(0, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
         },
         {},
         "failed to unpack value; invalid encoding"},
    };
    const test::scoped_processor_table_t table(test::test_processor_table);
    for (const auto& c : cases) {
        metadata_db_t f;
        // Runs outside the checked call: writing accepts the bad streams, and the failure must
        // come from read().
        c.write(f);
        EXPECT_EQ(testing::assertion_text_of([&] { f.read(c.counters); }), c.failure) << c.name;
    }
}

TEST(profile_metadata_writer, off_cpu_reasons_beyond_idle_are_invalid)
{
    metadata_db_t f;
    profile::group_columns_t group;
    // Idle is reason 6, the last with a text, so 7 is the first invalid value. It is refused while
    // writing, before a database is read.
    group.reason_columns = {{7, column(0)}};
    EXPECT_EQ(testing::assertion_text_of(
                  [&] { profile::write_column_records(f.writer, {}, profiling_report_group_t::off_cpu, &group); }),
              "Invalid context switch reason");
    // A null set of columns is an error for the off-CPU group, and not a way of asking for none.
    EXPECT_EQ(testing::assertion_text_of(
                  [&] { profile::write_column_records(f.writer, {}, profiling_report_group_t::off_cpu, nullptr); }),
              "column_data != nullptr");
}

TEST(profile_metadata_writer, the_type_byte_is_the_types_packed_form)
{
    metadata_db_t f;
    f.writer.write_column(periodic_group, column(0), "", "n", "", type::sample_counter, true);
    const auto raw = f.read({});
    ASSERT_TRUE(raw);
    EXPECT_EQ(column_of(*raw, periodic_group, 0).type, type::sample_counter);
    // group, uid, three empty strings, then the type byte 6 and the colour 1.
    EXPECT_EQ(vantor::db::test::hex(f.payloads().at(0)), "02 00 00 01 6E 00 06 01 01 01 00");
}

} // namespace
} // namespace vantor::analysis::report
