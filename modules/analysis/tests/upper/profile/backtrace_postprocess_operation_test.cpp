// The records of backtrace post-processing: decoding capture sample records
// (whole, cut at every byte, with counts larger than the record), the report
// group of each sample class, and report sample records written and read
// back.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/db/codec/capture_sample_record.hpp"
#include "analysis/db/executable_path.hpp"
#include "analysis/profile/backtrace_postprocess_operation.hpp"
#include "assertion_text.hpp"
#include "core/codec/packed_int.hpp"
#include "core/codec_error.hpp"

namespace vantor::analysis::profile {
namespace {

constexpr const char* chunk_too_short = "failed to unpack value; chunk too short";

// A capture sample record as the capture decoders write it.
class record_builder_t {
public:
    // Packs into a buffer of the largest possible size and appends only the bytes used. Values are
    // taken as signed, which is why the callers cast path ids and kernel addresses. Returning the
    // builder allows a whole record to be written as one chain.
    record_builder_t& packed(std::int64_t value)
    {
        std::uint8_t buffer[codec::max_packed_int_size];
        const std::size_t size = codec::pack_packed_int(value, std::span<std::uint8_t>(buffer));
        bytes.insert(bytes.end(), buffer, buffer + size);
        return *this;
    }
    // Appends one raw byte without packing. In these records it is the host_is_64_bit flag, which
    // sits between the registers and the frame count.
    record_builder_t& byte(std::uint8_t value)
    {
        bytes.push_back(value);
        return *this;
    }

    std::vector<std::uint8_t> bytes;
};

struct fixture_t {
    db::executable_path_pool_storage_t paths;
    const db::executable_path_t* app = paths.intern("/usr/bin/app", {});

    // Key 9, class 1, reason 3, a 64-bit dump of lr (no mapping) and pc (in
    // app), frames in app and the kernel, counters (7, 100) and (9, -3),
    // duration 0.
    std::vector<std::uint8_t> valid_record() const
    {
        record_builder_t record;
        record.packed(9).packed(1).packed(3).packed(2);
        // The count comes first, then a number, a value and a path id for each register. The path
        // id -1 decodes to a null mapping, as register 30 shows; register 32 carries the id of
        // app.
        record.packed(2).packed(30).packed(0x4000).packed(-1).packed(32).packed(0x1010).packed(
            static_cast<std::int64_t>(app->id));
        record.byte(1);
        record.packed(2).packed(0x1010).packed(static_cast<std::int64_t>(app->id));
        // A kernel address with its top bit set does not fit a positive signed value, so the cast
        // writes it as a negative number with the same bits, and decoding gives the address back.
        // Path id 2 resolves to the kernel's executable path.
        record.packed(static_cast<std::int64_t>(0xffff000000001234)).packed(2);
        record.packed(2).packed(7).packed(100).packed(9).packed(-3);
        record.packed(0);
        return record.bytes;
    }
};

TEST(capture_sample_record, decodes_every_field)
{
    const fixture_t f;
    const auto record = decode_capture_sample_record(f.valid_record(), f.paths);
    EXPECT_EQ(record.sample_key, 9u);
    const capture_sample_t& sample = record.sample;
    EXPECT_EQ(sample.classification, sample_classification_t::sampling_event);
    EXPECT_EQ(sample.context_switch_reason, 3);
    EXPECT_EQ(sample.registers.abi, perf_sample_regs_abi_t::abi_64);
    EXPECT_TRUE(sample.registers.host_is_64_bit);
    EXPECT_EQ(sample.registers.values, (std::vector<register_value_t>{{30, 0x4000, nullptr}, {32, 0x1010, f.app}}));
    EXPECT_EQ(sample.frames,
              (std::vector<frame_t>{{0x1010, f.app}, {0xffff000000001234, &db::kernel_executable_path()}}));
    EXPECT_EQ(sample.counters, (std::vector<sample_counter_t>{{7, 100}, {9, -3}}));
    EXPECT_EQ(sample.duration, 0);
}

// Decoding into a record used before gives what a fresh record gets:
// nothing of the longer record before it stays, and a record in between
// that failed leaves nothing behind either.
TEST(capture_sample_record, a_reused_record_holds_only_the_last_record)
{
    const fixture_t f;
    const std::vector<std::uint8_t> longer = f.valid_record();
    // Key 4, periodic, no registers, one frame in app, no counters,
    // duration 5.
    const std::vector<std::uint8_t> shorter = record_builder_t()
                                                  .packed(4)
                                                  .packed(0)
                                                  .packed(0)
                                                  .packed(0)
                                                  .packed(0)
                                                  .byte(0)
                                                  .packed(1)
                                                  .packed(0x2020)
                                                  .packed(static_cast<std::int64_t>(f.app->id))
                                                  .packed(0)
                                                  .packed(5)
                                                  .bytes;
    const capture_sample_record_t fresh = decode_capture_sample_record(shorter, f.paths);
    capture_sample_record_t reused;
    decode_capture_sample_record(longer, f.paths, reused);
    // The cut falls in the last counter or the duration, so the registers and frames of the longer
    // record have been read by the time this fails. Whatever the failed call left in the reused
    // record must be gone after the next decode.
    EXPECT_EQ(vantor::testing::assertion_text_of([&] {
                  decode_capture_sample_record(byte_span_t(longer.data(), longer.size() - 2), f.paths, reused);
              }),
              chunk_too_short);
    decode_capture_sample_record(shorter, f.paths, reused);
    EXPECT_EQ(reused.sample_key, 4u);
    EXPECT_EQ(reused.sample.classification, fresh.sample.classification);
    EXPECT_EQ(reused.sample.context_switch_reason, 0);
    EXPECT_EQ(reused.sample.registers.abi, fresh.sample.registers.abi);
    EXPECT_FALSE(reused.sample.registers.host_is_64_bit);
    EXPECT_TRUE(reused.sample.registers.values.empty());
    EXPECT_EQ(reused.sample.frames, (std::vector<frame_t>{{0x2020, f.app}}));
    EXPECT_TRUE(reused.sample.counters.empty());
    EXPECT_EQ(reused.sample.duration, 5);
}

TEST(capture_sample_record, a_record_cut_at_any_byte_is_too_short)
{
    const fixture_t f;
    const auto bytes = f.valid_record();
    // Starts with an empty span and stops one byte short of the full record, which does decode.
    // Because the record has entries in each list, the cuts also fall inside registers, frames and
    // counters, not just between them.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        EXPECT_EQ(vantor::testing::assertion_text_of(
                      [&] { (void)decode_capture_sample_record(byte_span_t(bytes.data(), size), f.paths); }),
                  chunk_too_short)
            << "cut at " << size;
    }
}

// A count never sizes a reservation past the bytes left in the record.
TEST(capture_sample_record, counts_larger_than_the_record_are_too_short)
{
    const fixture_t f;
    // With elements of 4 bytes or more, 2^62 of them need at least 2^64 bytes, more than a 64-bit
    // size can hold.
    const std::int64_t huge = std::int64_t{1} << 62;
    // Each record is well formed up to the count its case is about and ends there; the lists
    // before it are empty, with a count of 0. The negative count sits where the register count
    // belongs and must fail like one that is too large, not pass as an empty list.
    const struct {
        std::string what;
        record_builder_t record;
    } cases[] = {
        {"registers", record_builder_t().packed(9).packed(0).packed(0).packed(2).packed(huge)},
        {"frames", record_builder_t().packed(9).packed(0).packed(0).packed(2).packed(0).byte(1).packed(huge)},
        {"counters",
         record_builder_t().packed(9).packed(0).packed(0).packed(2).packed(0).byte(1).packed(0).packed(huge)},
        {"a negative count", record_builder_t().packed(9).packed(0).packed(0).packed(2).packed(-1)},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes = c.record.bytes;
        // Plenty of bytes after the count, but not 2^62 elements' worth.
        bytes.resize(bytes.size() + 64, 0);
        EXPECT_EQ(vantor::testing::assertion_text_of([&] { (void)decode_capture_sample_record(bytes, f.paths); }),
                  chunk_too_short)
            << c.what;
    }
}

// The capture's writer stores a counter key as a signed 32-bit value, so a
// key of 2^31 or more is a negative packed integer on disk; its low 32 bits
// are the key again.
TEST(capture_sample_record, counter_keys_above_2_31_read_back_as_the_capture_writer_stored_them)
{
    const fixture_t f;
    const ::vantor::codec::capture_sample_counter_value_t counters[] = {
        {0x7FFFFFFF, 1}, {0x80000000, 2}, {0xFFFFFFFE, 3}, {0xFFFFFFFF, 4}};
    ::vantor::codec::capture_sample_view_t view;
    view.classification = 1;
    view.abi = 2;
    view.counter_values = counters;
    // The buffer starts at the upper bound for a record with four counters and nothing in the
    // other lists. Packing returns the unused tail, and cutting that off leaves just the bytes of
    // the record.
    std::vector<std::uint8_t> bytes(::vantor::codec::capture_sample_record_bound(0, 0, std::size(counters)));
    const auto rest = ::vantor::codec::pack_capture_sample_record(bytes, view);
    bytes.resize(bytes.size() - rest.size());

    const auto record = decode_capture_sample_record(bytes, f.paths);
    EXPECT_EQ(record.sample.counters,
              (std::vector<sample_counter_t>{{0x7FFFFFFF, 1}, {0x80000000, 2}, {0xFFFFFFFE, 3}, {0xFFFFFFFF, 4}}));
    // The group is 5 plus the first counter's key, here 5 + 0x7FFFFFFF = 0x80000004. The ull
    // suffix keeps the sum out of signed 32-bit arithmetic, where it would overflow.
    EXPECT_EQ(report_group_for_classification(record.sample.classification, record.sample.counters),
              profiling_report_group_t{5 + 0x7FFFFFFFull});
}

TEST(capture_sample_record, an_unknown_executable_path_id_is_codec_error_11)
{
    const fixture_t f;
    // The record ends right after the frame's path id, without a counter count. Error 11 instead
    // of the too-short message therefore shows that the id is looked up before the counters are
    // read.
    const auto bytes = record_builder_t()
                           .packed(9)
                           .packed(0)
                           .packed(0)
                           .packed(2)
                           .packed(0)
                           .byte(1)
                           .packed(1)
                           .packed(0x10)
                           .packed(99)
                           .bytes;
    try {
        (void)decode_capture_sample_record(bytes, f.paths);
        FAIL() << "decoded";
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(e.code().value(), 11);
    }
}

TEST(backtrace_postprocess, report_group_of_each_class)
{
    const std::vector<sample_counter_t> counters = {{7, 100}, {9, 3}};
    // Of the four valid classes here, only a sampling event depends on its counters: 5 plus the
    // first key gives 5 + 7 = 12, and the second counter has no influence. The others have the
    // fixed groups 2, 0 and 1, even when counters are passed, as for off_cpu. A sampling event
    // without counters fails the assertion, having no first key.
    EXPECT_EQ(report_group_for_classification(sample_classification_t::periodic, {}), profiling_report_group_t{2});
    EXPECT_EQ(report_group_for_classification(sample_classification_t::sampling_event, counters),
              profiling_report_group_t{12});
    EXPECT_EQ(report_group_for_classification(sample_classification_t::off_cpu, counters), profiling_report_group_t{0});
    EXPECT_EQ(report_group_for_classification(sample_classification_t::metric_counter_group, {}),
              profiling_report_group_t{1});
    EXPECT_EQ(vantor::testing::assertion_text_of(
                  [] { (void)report_group_for_classification(sample_classification_t::sampling_event, {}); }),
              "!counters.empty()");
    EXPECT_EQ(vantor::testing::assertion_text_of(
                  [] { (void)report_group_for_classification(sample_classification_t{4}, {}); }),
              "Invalid sample_classification_t");
}

TEST(backtrace_postprocess, report_records_read_back_within_their_bound)
{
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::string what;
        std::uint32_t sample_key;
        mapped_sample_t sample;
    } cases[] = {
        {"small values", 9, {{{global_symbol_uid_t{1}, 0x10, false}}, {{backtrace_column_uid_t{0}, 1}}}},
        {"the widest values",
         std::numeric_limits<std::uint32_t>::max(),
         {{{global_symbol_uid_t{u64_max}, u64_max, true}, {global_symbol_uid_t{0}, u64_max, false}},
          {{backtrace_column_uid_t{u64_max}, i64_min}, {backtrace_column_uid_t{u64_max}, i64_min}}}},
    };
    for (const auto& c : cases) {
        const std::size_t bound = report_sample_record_bound(c.sample.call_path.size(), c.sample.column_values.size());
        // The buffer is exactly as large as the bound, so an encoding that needs more has no room.
        // The second case pushes the packed numbers towards their full length with the largest
        // key, uid and offset and the smallest signed value.
        std::vector<std::uint8_t> buffer(bound);
        const std::size_t used = encode_report_sample_record(buffer, c.sample_key, c.sample);
        EXPECT_LE(used, bound) << c.what;
        // Only the used bytes are decoded, not the whole buffer, so reading the record back also
        // checks the returned size. Each shorter prefix then has to fail, which shows that no
        // field at the end can go missing unnoticed.
        const backtrace_sample_t read = decode_report_sample_record(byte_span_t(buffer.data(), used));
        EXPECT_EQ(read.sample_key, c.sample_key) << c.what;
        EXPECT_EQ(read.backtrace, c.sample.call_path) << c.what;
        EXPECT_EQ(read.counters, c.sample.column_values) << c.what;
        for (std::size_t size = 0; size < used; ++size) {
            EXPECT_EQ(vantor::testing::assertion_text_of(
                          [&] { (void)decode_report_sample_record(byte_span_t(buffer.data(), size)); }),
                      chunk_too_short)
                << c.what << " cut at " << size;
        }
    }
    // Worst case in bytes: 5 for the 32-bit key, 10 for each of the two counts, 21 for a frame
    // (two 64-bit numbers and a flag byte) and 20 for a column value (two 64-bit numbers). Two
    // frames and three values give 5 + 10 + 42 + 10 + 60 = 127.
    EXPECT_EQ(report_sample_record_bound(2, 3), 5u + 10 + 42 + 10 + 60);
}

TEST(backtrace_postprocess, unique_thread_ids_print_with_their_special_names)
{
    // The two ends of the id range have names, 0 and the value with all bits set; an ordinary id
    // prints as a decimal number.
    const struct {
        std::uint64_t id;
        std::string expected;
    } cases[] = {{0, "idle"}, {~std::uint64_t{0}, "system_wide"}, {42, "42"}};
    for (const auto& c : cases) {
        std::ostringstream text;
        print_unique_thread_id(text, unique_thread_id_t{c.id});
        EXPECT_EQ(text.str(), c.expected);
    }
}

} // namespace
} // namespace vantor::analysis::profile
