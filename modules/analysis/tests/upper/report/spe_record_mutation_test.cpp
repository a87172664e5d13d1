// Damaged SPE records, made by a fixed-seed mutation of valid ones: the
// readers of the capture record and of the report record either read them
// or fail with an error of their own, never crash or allocate by a length
// from the bytes; those that read become samples of a capture, which the
// report generates and loads or refuses with one of its own errors.

#include <gtest/gtest.h>

#include <random>

#include "core/codec_error.hpp"
#include "spe_report_fixture.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::analysis::report {
namespace {

using testing::spe_capture_sample_t;

std::vector<std::uint8_t> mutate(std::mt19937_64& random, std::vector<std::uint8_t> bytes)
{
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
        const std::size_t at = random() % bytes.size();
        switch (random() % 5) {
        case 0:
            bytes[at] = static_cast<std::uint8_t>(random());
            break;
        case 1:
            bytes[at] ^= static_cast<std::uint8_t>(1U << (random() % 8));
            break;
        case 2:
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        case 3:
            bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
            break;
        default:
            bytes.resize(at);
            break;
        }
    }
    return bytes;
}

// True when read; false when refused with a reader's error.
template <class read_t>
bool reads(const read_t& read)
{
    try {
        read();
        return true;
    } catch (const assertion_failure_t&) {
    } catch (const codec_exception_t&) {
    }
    return false;
}

TEST(spe_record_mutation, damaged_records_are_read_or_refused_and_never_sized_by_their_bytes)
{
    std::mt19937_64 random(3636);
    std::vector<std::vector<std::uint8_t>> seeds;
    for (int s = 0; s < 8; ++s) {
        spe_capture_sample_t sample;
        sample.cpu = static_cast<std::uint32_t>(s);
        sample.pc = 0x1000 + 4 * static_cast<std::uint64_t>(s);
        for (std::uint8_t index = 0; index < s % 4; ++index) {
            sample.payload.counters.emplace(index, static_cast<std::uint16_t>(random()));
        }
        sample.payload.events = random();
        sample.payload.data_source = static_cast<std::uint16_t>(random() % 16);
        sample.payload.operation_type = {static_cast<std::uint8_t>(s % 3), static_cast<std::uint8_t>(random())};
        sample.payload.present_fields = static_cast<std::uint8_t>(random() % 8);
        if (s % 2 == 0) {
            sample.time_since_last_sample = static_cast<std::int64_t>(random());
        }
        seeds.push_back(testing::capture_record_bytes(sample, 3));
    }

    std::vector<spe_capture_sample_t> survivors;
    std::size_t refused = 0;
    {
        const vantor::testing::allocation_guard_t guard;
        for (int i = 0; i < 20000; ++i) {
            const auto bytes = mutate(random, seeds[random() % seeds.size()]);
            db::write::spe_thread_record_t capture_record;
            if (!reads([&] { db::write::read_spe_thread_record(bytes, capture_record); })) {
                ++refused;
            } else if (survivors.size() < 64 && capture_record.header.executable_path_id >= -1 &&
                       capture_record.header.executable_path_id <= 4) {
                spe_capture_sample_t sample;
                sample.timestamp = static_cast<std::int64_t>(survivors.size() + 1);
                sample.thread = unique_thread_id_t{100 + survivors.size()};
                sample.raw_record = bytes;
                survivors.push_back(sample);
            }
            // The same bytes as a report record.
            codec::spe_report_record_t report_record;
            reads([&] { codec::unpack_spe_report_record(bytes, report_record); });
        }
        if (vantor::testing::allocation_guard_t::available()) {
            EXPECT_LT(guard.largest_allocation(), vantor::testing::allocation_guard_default_bound);
        }
    }
    EXPECT_GT(refused, 1000u) << "the mutations damage records";
    ASSERT_GT(survivors.size(), 10u) << "and leave some readable";

    // Every readable mutant generates; each thread then loads, or fails with
    // an error of the loader's own (an operation class out of range).
    testing::spe_capture_t spe;
    spe.write(survivors);
    const auto report = spe.generate();
    ASSERT_NE(report, nullptr);
    std::size_t loaded = 0;
    for (const auto& sample : survivors) {
        time_and_thread_filter_t filter;
        filter.threads = {sample.thread};
        testing::quiet_steps_t progress;
        cancellation_predicate_t cancellation;
        try {
            const auto data = report->get_report_group(testing::spe_all_cpus)
                                  ->load_sample_data(spe.capture.executor, progress, cancellation, filter, {}, {});
            ASSERT_TRUE(data.has_value());
            EXPECT_EQ(data->columns.totals[0].value, 1);
            ++loaded;
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), "Unexpected operation_type.klass");
        }
    }
    EXPECT_GT(loaded, 0u);
}

} // namespace
} // namespace vantor::analysis::report
