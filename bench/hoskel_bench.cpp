// hoskel.raw: ordering a record store by timestamp (in order, with 1% of
// records out of place, reversed; beside the plain insertion into a sorted
// vector that the index was first specified with), decoding a store of a
// million records, and converting it into a database with its documents,
// each beside a bare walk over its length words.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "core/executors/cancellation_predicate.hpp"
#include "core/warning_tracker.hpp"
#include "hoskel/capture/db_generation_main.hpp"
#include "hoskel/capture/record_walk.hpp"
#include "hoskel/codec/find_header_magic.hpp"
#include "hoskel/codec/v1/header_data.hpp"
#include "hoskel/codec/v1/record_codec.hpp"
#include "hoskel/recordbuffer/record_buffer.hpp"
#include "hoskel/recordbuffer/timestamp_order.hpp"
#include "temporary_directory.hpp"
#include "testing/hoskel_writer.hpp"

namespace {

using namespace vantor;
using namespace vantor::hoskel;
using namespace vantor::testing::hoskel;
namespace codec = vantor::hoskel::codec;

// Times the reading side of a hoskel capture on synthetic stores built in memory. bench_header
// describes a small capture, pc_samples and mixed_store append records to it, and capture_t
// renders the description to bytes and parses it back. Both builders keep their results in
// statics, so benchmarks that ask for the same store share one read-only capture, built before the
// timed loop. The ordering and walking benchmarks open a new buffer in each pass, because reading
// moves its position. Stub consumer and series classes take the place of the database end, while
// the last benchmark writes the file to disk and runs the real conversion.
enum class disorder_t { ordered, one_percent, reversed };

constexpr std::uint32_t cores = 4;
// Must equal the number of slots that bench_header lists for a core; mixed_store also sizes its
// running totals and each record's value list by it.
constexpr std::uint32_t pmu_events = 6;

// One capture, mapped once: the file and what every pass needs of it.
struct capture_t {
    // Declared first because magic and header are computed from it in the initialiser list, and
    // members are initialised in declaration order.
    bytes_t file;
    codec::header_magic_t magic;
    codec::v1::header_data_t header;
    // Given by the caller, not counted from the store; set_counters turns it into the item rate.
    std::uint64_t records = 0;

    // The header data starts right after the magic, which need not be at offset 0, so the span to
    // parse begins at magic.offset + magic.header_size.
    explicit capture_t(const capture_description_t& description, std::uint64_t record_count)
        : file(render_capture(description)), magic(codec::find_header_magic(file)),
          header(codec::v1::read_header_data(magic, byte_span_t(file).subspan(magic.offset + magic.header_size))),
          records(record_count)
    {}

    // Gives the caller a buffer of its own over the same store. A pass reads its buffer to the
    // end, so passes cannot share one.
    std::unique_ptr<recordbuffer::record_buffer_t> buffer() const
    {
        return recordbuffer::create_record_buffer(header.data_store_type, magic, header.data_store_params,
                                                  header.file_contents_after_header);
    }
};

// Fills in everything but the store. The callers append records that have to agree with it: core
// numbers below cores, and task ids 1 and 2.
capture_description_t bench_header()
{
    capture_description_t c;
    string_table_writer_t strings;
    c.name = strings.add("bench");
    c.pmu_slots_per_core = pmu_events;
    for (std::uint32_t core = 0; core < cores; ++core) {
        c.cores.push_back({.midr = 0x410FD0C0, .slots = {0x11, 0x08, 0x03, 0x04, 0x10, 0x12}});
    }
    c.task_capacity = 4;
    c.tasks = {{.task_id = 1, .name = strings.add("one")}, {.task_id = 2, .name = strings.add("two")}};
    c.charts = {{.name = strings.add("chart")}};
    c.series = {{.chart = 0, .name = strings.add("s")}};
    // Comes after the last add, so that the table covers all five names.
    c.string_table = strings.bytes();
    return c;
}

// PC samples whose timestamps are in order, 1% out of place, or reversed.
const capture_t& pc_samples(std::int64_t count, disorder_t disorder)
{
    // The library may enter a benchmark function several times while it settles the iteration
    // count, and both ordering benchmarks use the same cases; the key lets them all reuse one
    // capture. The pointer is needed because capture_t has no default constructor for operator[]
    // to call.
    static std::map<std::pair<std::int64_t, disorder_t>, std::unique_ptr<capture_t>> made;
    auto& slot = made[{count, disorder}];
    if (!slot) {
        capture_description_t c = bench_header();
        byte_writer_t store(c.order, c.pointer_64);
        // The fixed seed gives the same store in every run, so results can be compared.
        std::mt19937_64 random(42);
        const auto n = static_cast<std::uint64_t>(count);
        for (std::uint64_t i = 0; i < n; ++i) {
            // With n = 10,000, ordered gives 0, 10, ... 99,990 and reversed gives 100,000, 99,990,
            // ... 10.
            std::uint64_t timestamp = 10 * (disorder == disorder_t::reversed ? n - i : i);
            if (disorder == disorder_t::one_percent && random() % 100 == 0) {
                // Lands anywhere in the range of the ordered timestamps, so a record may move far,
                // and may tie with another one.
                timestamp = random() % (10 * n);
            }
            // The length word 24 counts the body behind it: type (4), core (4), timestamp (8) and
            // an eight-byte pc (8). A change to the fields has to change the 24 too.
            store.pointer(24).u32(7).u32(static_cast<std::uint32_t>(i % cores)).u64(timestamp).pointer(i);
        }
        c.store = store.take();
        slot = std::make_unique<capture_t>(c, n);
    }
    return *slot;
}

// A million records: mostly counter samples with PC and six PMU values, then
// PC samples, context switches and annotations.
const capture_t& mixed_store()
{
    // The lambda runs once, at the first call. Callers fetch the capture ahead of their timed
    // loop, so building it is not measured.
    static const capture_t capture = [] {
        constexpr std::uint64_t count = 1'000'000;
        capture_description_t c = bench_header();
        // Taken from the same description that is rendered later, so the record bodies match what
        // the header announces.
        const record_layout_t layout = layout_of(c);
        byte_writer_t store(c.order, c.pointer_64);
        // Running totals by core and slot, at core * pmu_events + slot: core 2, slot 3 is entry
        // 15. They last across records, so a core's values keep rising as those of a hardware
        // counter do.
        std::vector<std::uint64_t> raw(cores * pmu_events, 0);
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto core = static_cast<std::uint32_t>(i % cores);
            record_t record{
                .core = core, .timestamp = 1000 + 7 * i, .task = 1 + static_cast<std::uint32_t>(i / 50 % 2)};
            // Of every 20 records, one is a context switch, two are PC samples, one is an
            // annotation and 16 are counter samples, which makes 800,000 of the million. As 20 is
            // a multiple of the four cores, context switches all fall on core 0 and annotations on
            // core 3.
            switch (i % 20) {
            case 0:
                record.type = 3;
                record.reason = static_cast<std::uint8_t>(i / 20 % 2);
                break;
            case 1:
            case 2:
                record.type = 7;
                record.pc = 0x400000 + i % 4096;
                break;
            case 3:
                record.type = 5;
                record.text = "frame";
                record.channel = 1;
                break;
            default:
                record.type = 2;
                record.pc = 0x400000 + i % 8192;
                for (std::uint32_t slot = 0; slot < pmu_events; ++slot) {
                    // Core 0 has its first counter sample at i = 4 with 100, 101, ... 105, and the
                    // next at i = 8 with 200, 202, ... 210.
                    raw[core * pmu_events + slot] += 100 + slot;
                    record.pmu_values.push_back(raw[core * pmu_events + slot]);
                }
            }
            const bytes_t body = render_record_body(layout, record);
            store.pointer(body.size()).raw(body);
        }
        c.store = store.take();
        return capture_t(c, count);
    }();
    return capture;
}

// Hands one field of each record to DoNotOptimize, so the compiler has to produce it although
// nothing is stored.
class null_consumer_t final : public capture::v1::event_consumer_t {
public:
    void on_sample(const codec::v1::record_sample_t& r) override { benchmark::DoNotOptimize(r.values.data()); }
    void on_context_switch(const codec::v1::record_context_switch_t& r) override { benchmark::DoNotOptimize(r.time); }
    void on_annotation(const codec::v1::record_annotation_t& r) override { benchmark::DoNotOptimize(r.text.data()); }
    void on_idle(const codec::v1::record_idle_t& r) override { benchmark::DoNotOptimize(r.time); }
    void on_pc_sample(const codec::v1::record_pc_sample_t& r) override { benchmark::DoNotOptimize(r.pc); }
    void on_counter(const codec::v1::record_counter_t& r) override { benchmark::DoNotOptimize(r.value); }
    void on_warning(std::uint64_t time, std::uint32_t, std::uint32_t) override { benchmark::DoNotOptimize(time); }
};

// Answers by arithmetic, so the walk's time holds no table search. The results stay apart for the
// values used here: slots 0 to 5, events from 103 to 118, custom series from 1000.
class slot_series_t final : public codec::v1::counter_series_lookup_t {
public:
    std::uint32_t custom_series_id(std::uint32_t index) const override { return 1000 + index; }
    std::uint32_t pmu_series_id(std::uint32_t, std::uint64_t slot) const override
    {
        return static_cast<std::uint32_t>(slot);
    }
    std::uint32_t pmu_series_id_for_event(std::uint32_t, std::uint32_t event) const override { return 100 + event; }
};

class no_progress_t final : public progress_monitor_t<capture::hoskel_progress_step_t> {
public:
    void set_step(capture::hoskel_progress_step_t, std::uint64_t, std::uint64_t) override {}
    void set_step_progress(std::uint64_t done, std::uint64_t) override { benchmark::DoNotOptimize(done); }
    void complete() override {}
    void warning(std::string_view) override {}
};

// The index as first specified: each record inserted into a sorted vector.
std::vector<recordbuffer::timestamp_index_entry_t> insertion_order(recordbuffer::record_buffer_t& buffer)
{
    std::vector<recordbuffer::timestamp_index_entry_t> index;
    std::uint64_t disorder = 0;
    // Ties in timestamp are broken by offset. Offsets differ between records, so the order is
    // total and equal timestamps keep their order in the store.
    const auto smaller = [](const auto& a, const auto& b) {
        return a.timestamp < b.timestamp || (a.timestamp == b.timestamp && a.offset < b.offset);
    };
    while (const auto word = buffer.read_word()) {
        // Read straight after the length word, so this is where the body starts. It has to be
        // taken before reader_at, which the loop relies on to move past the body, as it has no
        // seek of its own.
        const std::uint64_t offset = buffer.current_offset();
        codec::byte_buffer_reader_t body = buffer.reader_at(*word);
        // Steps over the type and the core to reach the timestamp.
        body.read_u32();
        body.read_u32();
        const recordbuffer::timestamp_index_entry_t entry{offset, *word, body.read_u64()};
        // A store in order takes this branch for each record and costs one comparison apiece.
        if (index.empty() || smaller(index.back(), entry)) {
            index.push_back(entry);
            continue;
        }
        std::size_t at = index.size();
        // Searches back from the end, so the cost is the distance to the right place. For a
        // reversed store every earlier entry is passed: 10,000 records take about 5 * 10^7 steps,
        // 100,000 about 5 * 10^9.
        while (at > 0 && !smaller(index[at - 1], entry)) {
            --at;
        }
        // The entries about to shift, plus one: with 5 entries and at = 3 it adds 3. It needs the
        // size from before the insertion.
        disorder += index.size() - at + 1;
        index.insert(index.begin() + static_cast<std::ptrdiff_t>(at), entry);
    }
    benchmark::DoNotOptimize(disorder);
    return index;
}

// Call it after the timed loop. The totals cover all iterations; the bytes leave out the header.
void set_counters(benchmark::State& state, const capture_t& capture)
{
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(capture.records));
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(capture.header.file_contents_after_header.size()));
}

void bm_build_timestamp_order(benchmark::State& state)
{
    const capture_t& capture = pc_samples(state.range(0), static_cast<disorder_t>(state.range(1)));
    const cancellation_predicate_t cancel;
    for (auto _ : state) {
        // Opened inside the timed loop here and in bm_insertion_order, so both carry the same
        // extra cost.
        auto buffer = capture.buffer();
        warning_tracker_t warnings;
        benchmark::DoNotOptimize(recordbuffer::build_timestamp_order(cancel, *buffer, warnings).data());
    }
    set_counters(state, capture);
}

void bm_insertion_order(benchmark::State& state)
{
    const capture_t& capture = pc_samples(state.range(0), static_cast<disorder_t>(state.range(1)));
    for (auto _ : state) {
        auto buffer = capture.buffer();
        benchmark::DoNotOptimize(insertion_order(*buffer).data());
    }
    set_counters(state, capture);
}

void order_cases(benchmark::internal::Benchmark* b, bool with_reversed_large)
{
    b->ArgNames({"records", "disorder"});
    for (const std::int64_t count : {10'000, 100'000}) {
        for (const disorder_t disorder : {disorder_t::ordered, disorder_t::one_percent, disorder_t::reversed}) {
            if (count == 100'000 && disorder == disorder_t::reversed && !with_reversed_large) {
                continue;
            }
            // Args takes integers, so the enumerator travels as its number and the benchmarks cast
            // it back; reversed shows as disorder:2 in the case name.
            b->Args({count, static_cast<std::int64_t>(disorder)});
        }
    }
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(bm_build_timestamp_order)->Apply([](auto* b) { order_cases(b, true); });
// Reversed 10^5 records take seconds per pass by insertion.
BENCHMARK(bm_insertion_order)->Apply([](auto* b) { order_cases(b, false); });

// The floor: every length word read and stepped over, nothing decoded.
void bm_length_word_walk(benchmark::State& state)
{
    const capture_t& capture = mixed_store();
    for (auto _ : state) {
        auto buffer = capture.buffer();
        std::uint64_t words = 0;
        while (const auto word = buffer->read_word()) {
            // The word carries a marker bit beside the length; it is cleared to get the distance
            // from the body's start to the next length word.
            buffer->seek(buffer->current_offset() + (*word & ~recordbuffer::skip_marker_bit));
            ++words;
        }
        benchmark::DoNotOptimize(words);
    }
    set_counters(state, capture);
}
BENCHMARK(bm_length_word_walk)->Unit(benchmark::kMillisecond);

// Times the index alone on the store that bm_record_walk decodes, where the index is built ahead
// of the loop; the two together can be set against bm_format_layer.
void bm_order_mixed_store(benchmark::State& state)
{
    const capture_t& capture = mixed_store();
    const cancellation_predicate_t cancel;
    for (auto _ : state) {
        auto buffer = capture.buffer();
        warning_tracker_t warnings;
        benchmark::DoNotOptimize(recordbuffer::build_timestamp_order(cancel, *buffer, warnings).data());
    }
    set_counters(state, capture);
}
BENCHMARK(bm_order_mixed_store)->Unit(benchmark::kMillisecond);

// Decoding every record of the index into a consumer that keeps nothing.
void bm_record_walk(benchmark::State& state)
{
    const capture_t& capture = mixed_store();
    const cancellation_predicate_t cancel;
    warning_tracker_t warnings;
    auto order_buffer = capture.buffer();
    const auto index = recordbuffer::build_timestamp_order(cancel, *order_buffer, warnings);
    const slot_series_t series;
    null_consumer_t consumer;
    no_progress_t progress;
    for (auto _ : state) {
        auto buffer = capture.buffer();
        // A new codec for each pass, so no pass starts from what the last one left in it. The
        // first index entry holds the earliest timestamp, 1000 in this store; front() needs an
        // index that is not empty.
        codec::v1::record_codec_t codec(capture.header, series, index.front().timestamp);
        benchmark::DoNotOptimize(capture::walk_records(index, *buffer, codec, consumer, cancel, progress));
    }
    set_counters(state, capture);
}
BENCHMARK(bm_record_walk)->Unit(benchmark::kMillisecond);

// Header, order and walk: the whole format layer of one conversion.
void bm_format_layer(benchmark::State& state)
{
    const capture_t& capture = mixed_store();
    const cancellation_predicate_t cancel;
    const slot_series_t series;
    null_consumer_t consumer;
    no_progress_t progress;
    for (auto _ : state) {
        // Parses the file again in each pass instead of using capture.header, so that the header's
        // cost is part of the figure.
        const codec::header_magic_t magic = codec::find_header_magic(capture.file);
        const codec::v1::header_data_t header =
            codec::v1::read_header_data(magic, byte_span_t(capture.file).subspan(magic.offset + magic.header_size));
        auto buffer = recordbuffer::create_record_buffer(header.data_store_type, magic, header.data_store_params,
                                                         header.file_contents_after_header);
        warning_tracker_t warnings;
        const auto index = recordbuffer::build_timestamp_order(cancel, *buffer, warnings);
        codec::v1::record_codec_t codec(header, series, index.front().timestamp);
        benchmark::DoNotOptimize(capture::walk_records(index, *buffer, codec, consumer, cancel, progress));
    }
    set_counters(state, capture);
}
BENCHMARK(bm_format_layer)->Unit(benchmark::kMillisecond);

// The whole conversion of the million-record store, from the file to a
// complete database with its documents.
void bm_db_generation_main(benchmark::State& state)
{
    const capture_t& capture = mixed_store();
    vantor::testing::temporary_directory_t directory;
    {
        // The inner scope closes the stream, so the whole file is written out before the
        // conversion opens it.
        std::ofstream out(directory / "hoskel.raw", std::ios::binary);
        out.write(reinterpret_cast<const char*>(capture.file.data()),
                  static_cast<std::streamsize>(capture.file.size()));
    }
    const analysis::capture_directory_t layout{directory.path()};
    const cancellation_predicate_t cancel;
    no_progress_t progress;
    for (auto _ : state) {
        state.PauseTiming();
        // Each conversion has to start without a database from the pass before, and deleting one
        // is not part of the work measured. In the first pass there is nothing to remove, which
        // remove_all accepts.
        std::filesystem::remove_all(layout.db_directory());
        state.ResumeTiming();
        if (capture::db_generation_main(layout, progress, cancel) != analysis::analysis_result_t::success) {
            // After SkipWithError the library expects the loop to be left, hence the break.
            state.SkipWithError("the conversion failed");
            break;
        }
    }
    set_counters(state, capture);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB. It is the peak of the whole process, so it includes the
    // capture held in memory and any benchmark that ran earlier.
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["file_MiB"] = static_cast<double>(capture.file.size()) / (1024.0 * 1024.0);
}
BENCHMARK(bm_db_generation_main)->Unit(benchmark::kMillisecond);

} // namespace
