// Damaged aux data: random bytes, mutated streams, chunk gaps and range
// splits. A run ends in records, a codec error 23 or 31, or the broken
// invariant of a repeated counter index, and nothing it allocates is sized
// by the data.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "data-source/spe/spe_range_decoder.hpp"
#include "spe/spe_decoding.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/spe_writer.hpp"

namespace vantor::ds::spe {
namespace {

using testing::spe::bytes_t;
using testing::spe::span_list_t;

// How a run ended, with a fingerprint of its records instead of the records,
// so the run itself allocates nothing that grows with the input.
struct outcome_t {
    std::size_t records = 0;
    std::uint64_t fingerprint = 0xcbf29ce484222325ull;
    int code = -1;
    std::string assertion;

    friend bool operator==(const outcome_t&, const outcome_t&) = default;
};

void mix(std::uint64_t& h, std::uint64_t value)
{
    h = (h ^ value) * 0x100000001b3ull;
}

outcome_t run(std::span<const spe_byte_span_t> spans)
{
    outcome_t outcome;
    try {
        spe_range_decoder_t decoder(spans);
        while (const spe_record_t* r = decoder.next()) {
            ++outcome.records;
            for (const std::uint64_t v : {r->pc, r->timestamp, r->events, std::uint64_t{r->data_source},
                                          std::uint64_t{r->operation_class}, std::uint64_t{r->operation_subclass},
                                          std::uint64_t{r->operation_field_bits}, std::uint64_t{r->address_field_bits},
                                          std::uint64_t{r->context.value_or(0xFFFFFFFFFull)}, decoder.end_position()}) {
                mix(outcome.fingerprint, v);
            }
            for (const auto& [index, value] : r->counters) {
                mix(outcome.fingerprint, std::uint64_t{index} << 16 | value);
            }
        }
    } catch (const codec_exception_t& error) {
        outcome.code = error.code().value();
    } catch (const assertion_failure_t& failure) {
        outcome.assertion = failure.what();
    }
    return outcome;
}

void expect_allowed(const outcome_t& outcome)
{
    EXPECT_TRUE(outcome.code == -1 || outcome.code == 23 || outcome.code == 31) << outcome.code;
    EXPECT_TRUE(outcome.assertion.empty() || outcome.assertion == "inserted") << outcome.assertion;
}

// Spans of random sizes, some of one byte.
span_list_t random_pieces(std::span<const std::uint8_t> bytes, std::mt19937& random)
{
    span_list_t pieces;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + random() % (random() % 2 ? 3 : 64));
        pieces.push_back(bytes.subspan(at, n));
        at += n;
    }
    return pieces;
}

// Header bytes that mean something, so that random streams form records and
// reach the reserved values, beside bytes of any value.
std::uint8_t random_byte(std::mt19937& random)
{
    static constexpr std::uint8_t meaningful[] = {0x00, 0x01, 0x20, 0x21, 0x22, 0x23, 0x42, 0x43, 0x49, 0x4B,
                                                  0x53, 0x64, 0x65, 0x66, 0x71, 0x98, 0x99, 0x9B, 0xB0, 0xB5};
    return random() % 3 == 0 ? meaningful[random() % std::size(meaningful)] : static_cast<std::uint8_t>(random());
}

class allocation_bound_t {
public:
    ~allocation_bound_t()
    {
        if (testing::allocation_guard_t::available()) {
            // A record holds at most one value per counter index.
            EXPECT_LT(guard_.largest_allocation(), std::size_t{4096});
        }
    }

private:
    testing::allocation_guard_t guard_;
};

TEST(spe_malformed, random_bytes_in_any_pieces)
{
    std::mt19937 random(20240601);
    std::vector<bytes_t> inputs(3000);
    for (auto& input : inputs) {
        input.resize(random() % 600);
        for (auto& byte : input) {
            byte = random_byte(random);
        }
    }
    std::vector<span_list_t> pieces;
    for (const auto& input : inputs) {
        pieces.push_back(random_pieces(input, random));
    }
    std::size_t records = 0;
    std::size_t failures = 0;
    allocation_bound_t bound;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const spe_byte_span_t whole[] = {inputs[i]};
        const outcome_t outcome = run(whole);
        expect_allowed(outcome);
        ASSERT_EQ(run(pieces[i]), outcome) << "input " << i;
        records += outcome.records;
        failures += outcome.code != -1 || !outcome.assertion.empty();
    }
    // The inputs reach both ends: records and refusals.
    EXPECT_GT(records, 500u);
    EXPECT_GT(failures, 100u);
}

TEST(spe_malformed, mutated_streams)
{
    std::mt19937 random(77);
    const auto stream = test::write_samples(testing::spe::random_spe_samples(5, 60));
    std::vector<bytes_t> inputs(1500);
    for (auto& input : inputs) {
        input = stream.bytes;
        const std::size_t edits = 1 + random() % 8;
        for (std::size_t e = 0; e < edits && !input.empty(); ++e) {
            const std::size_t at = random() % input.size();
            switch (random() % 3) {
            case 0:
                input[at] = random_byte(random);
                break;
            case 1:
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), random_byte(random));
                break;
            default:
                input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            }
        }
    }
    for (const auto& input : inputs) {
        const spe_byte_span_t whole[] = {input};
        const auto bytewise = testing::spe::pieces_of(input, 1);
        allocation_bound_t bound;
        const outcome_t outcome = run(whole);
        expect_allowed(outcome);
        ASSERT_EQ(run(bytewise), outcome);
    }
}

// A gap in the aux chunks ends the range's bytes early; the bytes after it
// are another range, decoded by a fresh run that may start inside a record.
TEST(spe_malformed, chunk_gaps_and_range_splits)
{
    std::mt19937 random(3);
    const auto stream = test::write_samples(testing::spe::random_spe_samples(9, 80));
    const std::span<const std::uint8_t> bytes(stream.bytes);
    for (int trial = 0; trial < 2000; ++trial) {
        const std::size_t gap_start = random() % (bytes.size() + 1);
        const std::size_t gap_end = gap_start + random() % (bytes.size() - gap_start + 1);
        const auto before = random_pieces(bytes.first(gap_start), random);
        const auto after = random_pieces(bytes.subspan(gap_end), random);

        // The first range gives every record that ended before the gap.
        std::size_t whole_records = 0;
        for (const auto& r : stream.records) {
            whole_records += r.end_position <= gap_start;
        }
        allocation_bound_t bound;
        const outcome_t first = run(before);
        EXPECT_EQ(first.code, -1);
        EXPECT_EQ(first.assertion, "");
        EXPECT_EQ(first.records, whole_records);
        expect_allowed(run(after));
    }
}

} // namespace
} // namespace vantor::ds::spe
