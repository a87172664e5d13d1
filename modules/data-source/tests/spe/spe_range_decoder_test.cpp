/*
 * Checks that the SPE range decoder turns packet bytes into the right records, ends them at the
 * right byte, and gives the same result however the bytes are cut into spans. Hand-written streams
 * in a table fix the rules for single packets. Generated sample streams, whose expected records
 * come with the bytes, then drive splitting, resuming and truncation. A `decoding_t` carries the
 * records with their end positions plus how the run failed, so one comparison covers both.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data-source/spe/spe_range_decoder.hpp"
#include "spe/spe_decoding.hpp"
#include "testing/spe_writer.hpp"

namespace vantor::ds::spe {
namespace {

using test::decode_range;
using test::decoded_record_t;
using test::decoding_t;
using testing::codec_failure_t;
using testing::spe::bytes_t;
using testing::spe::context_level_t;
using testing::spe::spe_writer_t;

spe_record_t record(std::uint64_t pc, std::uint64_t timestamp)
{
    spe_record_t r;
    r.pc = pc;
    r.timestamp = timestamp;
    // Both bits are set even for zero values, since presence is told by the bits and not by the
    // numbers.
    r.address_field_bits = address_field_pc | address_field_timestamp;
    return r;
}

spe_record_t with_context(spe_record_t r, std::uint32_t context)
{
    // A context adds no bit to `address_field_bits`, so the expected record differs from the plain
    // one in this field alone.
    r.context = context;
    return r;
}

TEST(spe_range_decoder, record_rules)
{
    struct row_t {
        const char* name;
        bytes_t bytes;
        decoding_t expected;
    };
    // A Timestamp with no address before it still makes a record, with just the timestamp bit set.
    spe_record_t timestamp_only;
    timestamp_only.timestamp = 7;
    timestamp_only.address_field_bits = address_field_timestamp;
    spe_record_t ignored_then_counter;
    ignored_then_counter.counters.emplace(std::uint8_t{1}, std::uint16_t{5});

    // End positions count bytes from the start of the range. Address and Timestamp take 9 bytes
    // each, a context 5 and a counter 3, so the first row ends at 9 + 5 + 5 + 9 = 28. A record
    // closed by a Timestamp ends there and leaves a following End out (9), while one closed by End
    // includes it (2 + 9 + 3 + 1 = 15).
    const row_t rows[] = {
        {"EL2 then EL1 keeps EL2",
         spe_writer_t().address(0, 0x10).context(2, context_level_t::el2).context(1).timestamp(9).bytes(),
         {{{with_context(record(0x10, 9), 2), 28}}}},
        {"EL1 then EL2 ends with EL2",
         spe_writer_t().address(0, 0x10).context(1).context(2, context_level_t::el2).timestamp(9).bytes(),
         {{{with_context(record(0x10, 9), 2), 28}}}},
        {"a later EL1 overwrites an EL1",
         spe_writer_t().address(0, 0x10).context(1).context(3).timestamp(9).bytes(),
         {{{with_context(record(0x10, 9), 3), 28}}}},
        {"padding and End emit nothing", spe_writer_t().padding(5).end().padding(2).bytes(), {}},
        {"a 4-byte data source stores nothing", spe_writer_t().normal(0x63, 0x11223344).end().bytes(), {}},
        {"a branch target stores nothing", spe_writer_t().address(1, 0x99).end().bytes(), {}},
        {"an End right after a Timestamp closes an empty record",
         spe_writer_t().timestamp(7).end().bytes(),
         {{{timestamp_only, 9}}}},
        {"skipped packets do not start content",
         spe_writer_t().normal(0x80, 1).address(2, 3).counter(1, 5).end().bytes(),
         {{{ignored_then_counter, 15}}}},
        {"two counters of one index", spe_writer_t().counter(0, 1).counter(0, 2).end().bytes(), {{}, {}, "inserted"}},
        {"the same index in two records",
         spe_writer_t().address(0, 1).counter(0, 1).timestamp(2).address(0, 3).counter(0, 4).timestamp(5).bytes(),
         [] {
             auto a = record(1, 2);
             a.counters.emplace(std::uint8_t{0}, std::uint16_t{1});
             auto b = record(3, 5);
             b.counters.emplace(std::uint8_t{0}, std::uint16_t{4});
             return decoding_t{{{a, 21}, {b, 42}}};
         }()},
        {"an error after a record keeps the record",
         spe_writer_t().address(0, 1).timestamp(2).extended(0x21, 0x99, 4).bytes(),
         {{{record(1, 2), 18}}, {31, "unexpected counter packet"}}},
        {"a second header byte 0x21", spe_writer_t().raw({0x20, 0x21, 0, 0}).bytes(), {{}, {23, ""}}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(decode_range(row.bytes), row.expected) << row.name;
    }
}

TEST(spe_range_decoder, the_same_records_whole_split_at_every_byte_and_byte_by_byte)
{
    const auto stream = test::write_samples(testing::spe::random_spe_samples(7, 40));
    // Guards against a sample set too small to make the split checks meaningful.
    ASSERT_GT(stream.records.size(), 30u);
    // The unsplit run is checked first, so a later mismatch points to the splitting and not to the
    // decoding itself.
    ASSERT_EQ(decode_range(stream.bytes), (decoding_t{stream.records}));
    for (const auto& plan : testing::spe::split_plans(stream.bytes)) {
        ASSERT_EQ(decode_range(plan), (decoding_t{stream.records}))
            << plan.size() << " spans, first " << plan.front().size();
    }
}

TEST(spe_range_decoder, a_new_run_resumes_after_any_record)
{
    const auto stream = test::write_samples(testing::spe::random_spe_samples(11, 30));
    const auto spans = testing::spe::pieces_of(stream.bytes, 37);
    spe_range_decoder_t first(spans);
    for (std::size_t k = 0; k < stream.records.size(); ++k) {
        ASSERT_NE(first.next(), nullptr);
        spe_range_decoder_t rest(spans, first.resume_point());
        // The resumed decoder must start with record k + 1. For the last k this loop is empty and
        // the first `next` already returns null.
        for (std::size_t j = k + 1; j < stream.records.size(); ++j) {
            const spe_record_t* r = rest.next();
            ASSERT_NE(r, nullptr);
            // Positions are compared with those of the whole stream, so a resumed run must go on
            // counting from the range's start and not from the resume point.
            EXPECT_EQ((decoded_record_t{*r, rest.end_position()}), stream.records[j]);
        }
        EXPECT_EQ(rest.next(), nullptr);
    }
    EXPECT_EQ(first.next(), nullptr);
}

// Missing aux bytes (a chunk gap) or the end of a range cut a record: only
// that record is lost, and the next range's run starts clean.
TEST(spe_range_decoder, a_cut_range_loses_only_the_cut_record)
{
    const auto stream = test::write_samples(testing::spe::random_spe_samples(13, 25));
    const std::span<const std::uint8_t> whole(stream.bytes);
    for (std::size_t cut = 0; cut <= stream.bytes.size(); ++cut) {
        decoding_t expected;
        for (const auto& r : stream.records) {
            // A record ending exactly at the cut is complete: one ending at 28 is expected for cut
            // 28 but not for cut 27.
            if (r.end_position <= cut) {
                expected.records.push_back(r);
            }
        }
        const std::size_t half = cut / 2;
        // Splitting the shortened range in two makes the cut meet a span boundary as well. Cut 0
        // gives two empty spans and no records.
        const std::span<const std::uint8_t> cut_range[] = {whole.first(half), whole.subspan(half, cut - half)};
        ASSERT_EQ(decode_range(cut_range), expected) << "cut at " << cut;
        ASSERT_EQ(decode_range(whole), (decoding_t{stream.records}));
    }
}

} // namespace
} // namespace vantor::ds::spe
