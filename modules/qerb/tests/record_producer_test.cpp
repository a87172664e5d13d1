// Record producers: dispatch by type, the two timing rules at absolute times,
// and the per-core sequence of reset, set_core, flush and finish.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qerb/analysis/qerb_exception.hpp"
#include "qerb/analysis/record_producer.hpp"
#include "support/qerb_test_support.hpp"
#include "support/recording_consumers.hpp"

namespace vantor::qerb::analysis {
namespace {

namespace fixture = vantor::testing::qerb;
using log_t = std::vector<std::string>;

// Makes a producer with one recording consumer. The consumer keeps writing to the log for as long
// as it lives, its destruction included, so the caller's log must outlive the returned producer.
template <typename producer_t>
std::unique_ptr<producer_t> recording_producer(log_t& log)
{
    auto producer = std::make_unique<producer_t>();
    producer->add_consumer(std::make_unique<fixture::recording_record_consumer_t>(log));
    return producer;
}

// Eight of the eleven records have a slot. The header record and types 3 and 0xFF reach no
// consumer and leave no trace in the log. Each record goes to both consumers before the next one
// is dispatched.
TEST(record_producer, each_type_reaches_its_consumer_slot_in_list_order)
{
    log_t log;
    record_consumers_t consumers;
    consumers.push_back(std::make_unique<fixture::recording_record_consumer_t>(log, "a:"));
    consumers.push_back(std::make_unique<fixture::recording_record_consumer_t>(log, "b:"));
    const std::vector<fixture::record_bytes_t> records = {
        fixture::register_bytes(1, 8, 1), fixture::timestamp_bytes(1),         fixture::opaque_bytes('D'),
        fixture::opaque_bytes('C'),       fixture::context_switch_bytes(1, 1), fixture::opaque_bytes(7),
        fixture::exception_bytes(0x10),   fixture::instruction_bytes(0),       fixture::header_bytes(0, 12, 0, 0),
        fixture::opaque_bytes(3),         fixture::opaque_bytes(0xFF),
    };
    for (const auto& record : fixture::to_records(records)) {
        dispatch_record(consumers, 5, record);
    }
    const log_t expected = {
        "a:register@5",  "b:register@5",  "a:timestamp@5",      "b:timestamp@5",      "a:d@5",     "b:d@5",
        "a:c@5",         "b:c@5",         "a:context_switch@5", "b:context_switch@5", "a:type7@5", "b:type7@5",
        "a:exception@5", "b:exception@5", "a:instruction@5",    "b:instruction@5"};
    EXPECT_EQ(log, expected);
    log.clear();
    consumers.clear();
}

TEST(record_producer, the_producer_destroys_its_consumers_in_list_order)
{
    log_t log;
    {
        // The inner scope ends the producer while the log is still alive, so the entries written
        // on destruction can be checked.
        cycle_counting_record_producer_t producer;
        producer.add_consumer(std::make_unique<fixture::recording_record_consumer_t>(log, "a:"));
        producer.add_consumer(std::make_unique<fixture::recording_record_consumer_t>(log, "b:"));
    }
    EXPECT_EQ(log, (log_t{"a:destroyed", "b:destroyed"}));
}

// One stream and what each stage should make of it: produce takes the first records, then flush
// gets those left over. Times in the logs and the range are nanoseconds, while the timestamps in
// the records are microseconds.
struct produce_case_t {
    const char* name;
    std::vector<fixture::record_bytes_t> records;
    // How many records produce takes. It stops before the last timestamp, because the step of the
    // interval that opens there is unknown until another timestamp closes it.
    std::uint64_t consumed;
    log_t produced;
    log_t flushed; // flush of the rest
    // First and last time dispatched, both inclusive, read after the flush.
    time_range_t range;
};

TEST(record_producer, timestamp_counting_at_absolute_nanoseconds)
{
    using fixture::instruction_bytes;
    using fixture::timestamp_bytes;
    // An interval is divided by the number of records between its timestamps, and the first of
    // them shares the opening timestamp's time. From 10 to 16 microseconds with three records the
    // step is 6000 / 3 = 2000, giving 10000, 12000 and 14000. Four records in one microsecond step
    // by 250.
    const produce_case_t cases[] = {
        {"three records evenly between two timestamps",
         {timestamp_bytes(10), instruction_bytes(1), instruction_bytes(2), instruction_bytes(3), timestamp_bytes(16)},
         4,
         {"timestamp@10000", "instruction@10000", "instruction@12000", "instruction@14000"},
         {"timestamp@16000", "end_of_batch"},
         {10000, 16000}},
        {"two timestamps in a row",
         {timestamp_bytes(10), timestamp_bytes(11)},
         1,
         {"timestamp@10000"},
         {"timestamp@11000", "end_of_batch"},
         {10000, 11000}},
        // A core that closes no interval still has a range.
        {"a single timestamp",
         {timestamp_bytes(10)},
         0,
         {},
         {"timestamp@10000", "end_of_batch"},
         {10000, 10000}},
        // Records after the last timestamp keep the last step, and the range holds them.
        {"records after the last timestamp",
         {timestamp_bytes(10), instruction_bytes(1), timestamp_bytes(12), instruction_bytes(2), instruction_bytes(3)},
         2,
         {"timestamp@10000", "instruction@10000"},
         {"timestamp@12000", "instruction@12000", "instruction@14000", "end_of_batch"},
         {10000, 14000}},
        {"uneven intervals",
         {timestamp_bytes(1), instruction_bytes(1), instruction_bytes(1), instruction_bytes(1), instruction_bytes(1),
          timestamp_bytes(2), timestamp_bytes(5), instruction_bytes(1), timestamp_bytes(5)},
         8,
         {"timestamp@1000", "instruction@1000", "instruction@1250", "instruction@1500", "instruction@1750",
          "timestamp@2000", "timestamp@5000", "instruction@5000"},
         {"timestamp@5000", "end_of_batch"},
         {1000, 5000}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        log_t log;
        auto producer = recording_producer<timestamp_counting_record_producer_t>(log);
        const auto records = fixture::to_records(test.records);
        EXPECT_EQ(producer->produce(records.data(), records.size()), test.consumed);
        EXPECT_EQ(log, test.produced);
        log.clear();
        // Continues exactly where produce stopped, so the rest begins with the last timestamp.
        // After the interval 10 to 12 with one record, the step stays 2000 and the two trailing
        // records fall at 12000 and 14000.
        producer->flush(records.data() + test.consumed, records.size() - test.consumed);
        EXPECT_EQ(log, test.flushed);
        // Checked only after the flush, which extends the range: with a single timestamp produce
        // consumes nothing, and the range comes from the flush alone.
        EXPECT_EQ(producer->time_range(), test.range);
    }
}

TEST(record_producer, timestamp_counting_refuses_untimed_streams)
{
    using fixture::instruction_bytes;
    using fixture::timestamp_bytes;
    struct refusal_t {
        std::vector<fixture::record_bytes_t> records;
        const char* message;
    };
    // The unit is checked on the opening timestamp, even when no interval follows, and on the
    // closing one too. Time may stand still but not go back: two timestamps of 5 are accepted in
    // the test above, 5 followed by 4 is refused here.
    const refusal_t cases[] = {
        {{instruction_bytes(1), timestamp_bytes(1)}, "First QERB record was not a timestamp"},
        {{timestamp_bytes(1, 0)}, "Unsupported time unit. All timestamp records must be in microseconds"},
        {{timestamp_bytes(1), instruction_bytes(1), timestamp_bytes(2, 2)},
         "Unsupported time unit. All timestamp records must be in microseconds"},
        {{timestamp_bytes(5), instruction_bytes(1), timestamp_bytes(4)}, "Timestamp 2 smaller than Timestamp 1"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.message);
        log_t log;
        auto producer = recording_producer<timestamp_counting_record_producer_t>(log);
        const auto records = fixture::to_records(test.records);
        try {
            producer->produce(records.data(), records.size());
            // Reached only if produce returns normally; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const qerb_exception_t& error) {
            EXPECT_EQ(std::string(error.what()), test.message);
        }
    }
    log_t log;
    timestamp_counting_record_producer_t producer;
    // An empty batch is not an untimed stream: it consumes nothing, throws nothing and leaves the
    // range at zero.
    EXPECT_EQ(producer.produce(nullptr, 0), 0u);
    EXPECT_EQ(producer.time_range(), (time_range_t{0, 0}));
}

TEST(record_producer, timestamp_counting_across_batches)
{
    // The caller keeps what produce did not consume and appends the next
    // batch behind it: the times are those of one whole stream.
    const auto all =
        fixture::to_records({fixture::timestamp_bytes(1), fixture::instruction_bytes(1), fixture::instruction_bytes(1),
                             fixture::timestamp_bytes(3), fixture::instruction_bytes(1), fixture::timestamp_bytes(4)});
    // The reference result: the whole stream in one produce call, then a flush of the rest.
    log_t whole_log;
    auto whole = recording_producer<timestamp_counting_record_producer_t>(whole_log);
    const auto consumed = whole->produce(all.data(), all.size());
    whole->flush(all.data() + consumed, all.size() - consumed);

    log_t split_log;
    auto split = recording_producer<timestamp_counting_record_producer_t>(split_log);
    std::vector<qerb_record_t> buffer;
    // The smallest possible batches, one record at a time. produce returns 0 until a second
    // timestamp is in the buffer; with 1, two instructions and 3 there it takes three records and
    // leaves the timestamp 3.
    for (const auto& record : all) {
        buffer.push_back(record);
        const auto used = split->produce(buffer.data(), buffer.size());
        // What remains begins with the timestamp that closed the interval, which is what the next
        // call needs, since produce refuses a buffer that starts with anything else.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    }
    split->flush(buffer.data(), buffer.size());
    EXPECT_EQ(split_log, whole_log);
    EXPECT_EQ(split->time_range(), whole->time_range());
}

// Here an instruction moves the clock on by one before it is dispatched, and other records take
// the current time. The value inside the timestamp record is ignored: it is dispatched at 0.
TEST(record_producer, cycle_counting)
{
    log_t log;
    auto producer = recording_producer<cycle_counting_record_producer_t>(log);
    const auto records = fixture::to_records({fixture::timestamp_bytes(1), fixture::instruction_bytes(1),
                                              fixture::register_bytes(1, 8, 1), fixture::instruction_bytes(1)});
    // Nothing is held back, since no later record is needed to work out a time. Unlike timestamp
    // counting, produce itself also ends the batch, so end_of_batch appears once for this call and
    // once for the flush.
    EXPECT_EQ(producer->produce(records.data(), 2), 2u);
    producer->flush(records.data() + 2, 2);
    EXPECT_EQ(log,
              (log_t{"timestamp@0", "instruction@1", "end_of_batch", "register@1", "instruction@2", "end_of_batch"}));
    EXPECT_EQ(producer->time_range(), (time_range_t{0, 2}));
    // Sets the clock and the range back to zero, as the start of a core requires.
    producer->reset();
    EXPECT_EQ(producer->time_range(), (time_range_t{0, 0}));
}

TEST(record_producer, a_core_starts_afresh_and_finishes_at_its_last_time)
{
    log_t log;
    timestamp_counting_record_producer_t producer;
    producer.add_consumer(std::make_unique<fixture::recording_record_consumer_t>(log, "a:"));
    producer.add_consumer(std::make_unique<fixture::recording_record_consumer_t>(log, "b:"));

    const auto core0 = fixture::to_records(
        {fixture::timestamp_bytes(10), fixture::instruction_bytes(1), fixture::timestamp_bytes(12)});
    // Each consumer gets its core and then its register mode before the next consumer is told
    // anything. Records, end_of_batch and finish instead go to all consumers step by step.
    producer.start_core(0, true);
    const auto consumed = producer.produce(core0.data(), core0.size());
    // Flushes the leftover timestamp, ends the batch and finishes the consumers at the range's
    // last time, which is also returned.
    EXPECT_EQ(producer.finish_core(core0.data() + consumed, core0.size() - consumed), (time_range_t{10000, 12000}));
    const auto core1 = fixture::to_records({fixture::timestamp_bytes(5)});
    // Core 1 starts at 5 microseconds, before core 0's end at 12. Without the reset made here, its
    // timestamp would be compared with core 0's and could be refused as going back.
    producer.start_core(1, false);
    EXPECT_EQ(producer.finish_core(core1.data(), core1.size()), (time_range_t{5000, 5000}));

    const log_t expected = {
        "a:set_core(0)",     "a:set_register_mode(1)", "b:set_core(0)",       "b:set_register_mode(1)",
        "a:timestamp@10000", "b:timestamp@10000",      "a:instruction@10000", "b:instruction@10000",
        "a:timestamp@12000", "b:timestamp@12000",      "a:end_of_batch",      "b:end_of_batch",
        "a:finish(12000)",   "b:finish(12000)",        "a:set_core(1)",       "a:set_register_mode(0)",
        "b:set_core(1)",     "b:set_register_mode(0)", "a:timestamp@5000",    "b:timestamp@5000",
        "a:end_of_batch",    "b:end_of_batch",         "a:finish(5000)",      "b:finish(5000)",
    };
    EXPECT_EQ(log, expected);
    log.clear();
}

// Records are dispatched on the base of the cores' time ranges, so
// cores that start a second apart keep every record inside [E, L].
TEST(record_producer, records_lie_inside_the_range_of_all_cores)
{
    log_t log;
    timestamp_counting_record_producer_t producer;
    producer.add_consumer(std::make_unique<fixture::recording_record_consumer_t>(log));
    // Starts at the largest value so that the first core's range always replaces it.
    std::uint64_t earliest = ~std::uint64_t{0};
    std::uint64_t latest = 0;
    // The later core comes first, so the second one has to lower the earliest time, and a base
    // kept from the first core would show up as times outside the range.
    for (const std::uint64_t start : {2'000'000u, 1'000'000u}) {
        // Two records in 7 microseconds give a step of 3500 ns. The two after the last timestamp
        // keep it and fall at 7000 and 10500 ns from the start, so the range has to reach past the
        // last timestamp to hold them.
        const auto records = fixture::to_records({fixture::timestamp_bytes(start), fixture::instruction_bytes(1),
                                                  fixture::instruction_bytes(1), fixture::timestamp_bytes(start + 7),
                                                  fixture::instruction_bytes(1), fixture::instruction_bytes(1)});
        producer.start_core(0, false);
        const auto consumed = producer.produce(records.data(), records.size());
        const auto range = producer.finish_core(records.data() + consumed, records.size() - consumed);
        earliest = std::min(earliest, range.first);
        latest = std::max(latest, range.last);
    }
    EXPECT_EQ(earliest, 1'000'000'000u);
    for (const auto& line : log) {
        const auto at = line.find('@');
        // Entries such as set_core, end_of_batch and finish have no '@' and so no dispatch time to
        // check.
        if (at == std::string::npos) {
            continue;
        }
        const auto time = std::stoull(line.substr(at + 1));
        EXPECT_GE(time, earliest) << line;
        EXPECT_LE(time, latest) << line;
    }
}

} // namespace
} // namespace vantor::qerb::analysis
