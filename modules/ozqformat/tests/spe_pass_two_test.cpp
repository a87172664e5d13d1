// SPE through both passes: a capture written by the test encoders, with the
// SPE event's perf records (ITRACE_START, AUX, SWITCH) and its aux data in
// spe_aux frames on two CPUs, becomes SPE records in the threads' streams
// under root key 13, read back from the database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/db/read/metadata/db_applications_metadata_reader.hpp"
#include "analysis/db/write/spe/spe_thread_record.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/capture/detail/generate_db_pass_two.hpp"
#include "ozqformat/capture/generate_db_perf_protocol.hpp"
#include "pass_one_test_support.hpp"
#include "pass_two_test_support.hpp"
#include "temporary_directory.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/perf_record_encoder.hpp"
#include "testing/spe_capture.hpp"
#include "testing/spe_writer.hpp"

namespace vantor::ozqformat {
namespace {

using namespace ds::perf;
using vantor::testing::bytes_t;
using vantor::testing::perf_words_t;

// Times passed to the helpers are small offsets from this base. trailer() adds it for perf
// records, while SPE counts reach it through the sync point that ties it to count 0.
constexpr std::uint64_t base = 50'000'000'000; // the VM's monotonic base, ns
constexpr std::uint32_t spe_key = 9;
constexpr std::uint64_t app_pc = 0x400234;
constexpr std::uint64_t kernel_pc = 0xffff800010000400; // attribute byte 0xff

// This one attribute both selects the trailer layout and is announced in the capture's proc frame.
// The sample_type has to agree on both sides, or a reader would look for pid, time and cpu in the
// wrong words.
const perf_event_attr_t spe_attribute = vantor::testing::spe::spe_event_attribute();

// The time argument is an offset in ns, so 3000 is stored as 50'000'003'000.
perf_words_t trailer(std::uint32_t cpu, std::uint32_t pid, std::uint32_t tid, std::uint64_t time)
{
    vantor::testing::perf_sample_id_fields_t fields;
    fields.pid = pid;
    fields.tid = tid;
    fields.time = base + time;
    fields.cpu = cpu;
    return vantor::testing::perf_sample_id_trailer(spe_attribute.sample_type, fields);
}

// Appends the tail before the record is framed, because the size in a perf header counts the
// sample-id trailer as well.
perf_words_t with_trailer(perf_record_type_t type, std::uint16_t misc, perf_words_t body, const perf_words_t& tail)
{
    body.insert(body.end(), tail.begin(), tail.end());
    return vantor::testing::perf_record_words(type, misc, body);
}

// Each sample in write_capture gets its own latency, 11 to 17, by which a row can be told from the
// others. Events, data source and operation type are the same for all, so the read-back loop can
// check them against constants.
vantor::testing::spe::spe_sample_t sample(std::uint64_t count, std::uint64_t pc, std::optional<std::uint32_t> context,
                                          std::uint16_t latency)
{
    vantor::testing::spe::spe_sample_t s;
    s.pc = pc;
    s.timestamp = count;
    s.context = context;
    s.counters = {{0, latency}};
    s.events = 0x2;
    s.data_source = 3;
    s.operation_type = std::make_pair(std::uint8_t{1}, std::uint8_t{2});
    return s;
}

// A fresh writer per call keeps each buffer independent, so its size() can serve directly as the
// length in an AUX record and, on CPU 0, as the offset of the next range.
bytes_t aux_bytes(const std::vector<vantor::testing::spe::spe_sample_t>& samples)
{
    vantor::testing::spe::spe_writer_t writer;
    for (const auto& s : samples) {
        writer.sample(s);
    }
    return writer.bytes();
}

// The SPE clock ticks in nanoseconds from the monotonic base; perf records
// are stamped in ns after it. CPU 0 runs process 10 from 1000, nothing from
// 3500 (switch-out), thread 21 of process 20 from 4000; CPU 1 runs 30 from
// 1500.
void write_capture(const std::filesystem::path& directory)
{
    vantor::testing::smessage_t message;
    message.wallclock_time = 1700;
    message.boot_time = 3;
    // Must be the base used in the trailers and the sync point; otherwise perf records and SPE
    // samples would no longer share one time axis.
    message.monotonic_time = static_cast<std::int64_t>(base);
    message.clock_monotonic_start = 7;
    message.attributes = {{"perf.is_system_wide", "1"}};
    vantor::testing::summary_frame_builder_t summary;
    summary.smessage(message);
    summary.core(0, 0, "Other").core(1, 0, "Other");

    const bytes_t cpu0_first = aux_bytes({sample(2100, app_pc, 10, 11), sample(2600, app_pc + 4, 10, 12)});
    // These three samples share one AUX range but belong to two threads: count 3700 falls in the
    // gap between 3500 and 4000, while 5000 and 5500 come after thread 21 is switched in. The
    // owner therefore has to be found per sample, not per range.
    const bytes_t cpu0_second = aux_bytes(
        {sample(3700, kernel_pc, std::nullopt, 13), sample(5000, 0x7000, 21, 14), sample(5500, 0x7004, 21, 15)});
    const bytes_t cpu1 = aux_bytes({sample(2200, 0x9000, 30, 16), sample(4800, 0x9004, 30, 17)});
    // Joined in this order, the second range starts at byte cpu0_first.size(), which is the offset
    // the second AUX record states.
    bytes_t cpu0 = cpu0_first;
    cpu0.insert(cpu0.end(), cpu0_second.begin(), cpu0_second.end());

    // The non-zero pgoff makes a file offset differ from the plain distance to addr, so a result
    // that left it out would be noticed.
    vantor::testing::perf_mmap2_fields_t app;
    app.pid = 10;
    app.tid = 10;
    app.addr = 0x400000;
    app.len = 0x10000;
    app.pgoff = 0x1000;
    app.filename = "/usr/bin/app";
    // An AUX body holds offset, size and flags. Both AUX records here are stamped after the last
    // count of their range (3000 after 2600, 6000 after 5500), unlike the one on CPU 1.
    const bytes_t cpu0_records = vantor::testing::pack_perf_records({
        with_trailer(perf_record_type_t::itrace_start, 0, {vantor::testing::perf_pid_tid_word(10, 10)},
                     trailer(0, 10, 10, 1000)),
        vantor::testing::perf_mmap2_record(app, trailer(0, 10, 10, 1050)),
        with_trailer(perf_record_type_t::aux, 0, {0, cpu0_first.size(), 0}, trailer(0, 10, 10, 3000)),
        with_trailer(perf_record_type_t::switch_, perf_record_misc_switch_out, {}, trailer(0, 10, 10, 3500)),
        with_trailer(perf_record_type_t::switch_, 0, {}, trailer(0, 20, 21, 4000)),
        with_trailer(perf_record_type_t::aux, 0, {cpu0_first.size(), cpu0_second.size(), 0}, trailer(0, 20, 21, 6000)),
    });
    // The range ends at 4500 although its second sample has count 4800, which brings the limit on
    // a sample's time into play.
    const bytes_t cpu1_records = vantor::testing::pack_perf_records({
        with_trailer(perf_record_type_t::itrace_start, 0, {vantor::testing::perf_pid_tid_word(30, 30)},
                     trailer(1, 30, 30, 1500)),
        with_trailer(perf_record_type_t::aux, 0, {0, cpu1.size(), 0}, trailer(1, 30, 30, 4500)),
    });

    // At 1 GHz a tick is 1 ns and count 0 is tied to the base, so a count equals the offset the
    // perf records use: count 2100 is base + 2100.
    vantor::testing::sync_thread_t sync;
    sync.pid = 1;
    sync.tid = 2;
    sync.freq = 1'000'000'000;
    sync.points = {{static_cast<std::int64_t>(base), 0}};

    // CPU 0's second range is split over two spe_aux frames.
    const std::size_t split = cpu0_first.size() + 7;
    // The cut lies 7 bytes into the second range, and CPU 1's frame comes between CPU 0's two. Aux
    // bytes thus have to be put together by CPU and offset before that range can be decoded.
    bytes_t file;
    for (const bytes_t& frame :
         {summary.frame(), vantor::testing::perf_sync_thread_frame(0, sync),
          vantor::testing::proc_frame_builder_t(0).pea(spe_attribute, 120, spe_key).frame(),
          vantor::testing::perf_data_frame_builder_t().block(0, cpu0_records).block(1, cpu1_records).frame(),
          vantor::testing::spe_aux_frame(0, 0, std::span(cpu0).first(split)),
          vantor::testing::spe_aux_frame(1, 0, cpu1),
          vantor::testing::spe_aux_frame(0, static_cast<std::int64_t>(split), std::span(cpu0).subspan(split))}) {
        vantor::testing::append_frame(file, frame);
    }
    const capture::data_mapping_set_t files(directory);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the test reads the capture.
    std::ofstream(files.file_path(0), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// One record as the test compares it.
struct row_t {
    // Counted from the capture start, not from base.
    std::int64_t time = 0;
    std::uint32_t cpu = 0;
    std::int64_t location = 0;
    // -1 stands for no path and 2 for the kernel.
    std::int64_t path = 0;
    std::optional<std::int64_t> delta;
    std::uint16_t latency = 0;

    friend bool operator==(const row_t&, const row_t&) = default;
    // Googletest prints rows through this when a match fails. std::hex stays in force on a stream,
    // so std::dec has to follow the location or the path id would appear in hex.
    friend std::ostream& operator<<(std::ostream& out, const row_t& r)
    {
        return out << "{t=" << r.time << " cpu=" << r.cpu << " loc=0x" << std::hex << r.location << std::dec
                   << " path=" << r.path << " delta=" << (r.delta ? std::to_string(*r.delta) : "-")
                   << " lat=" << r.latency << "}";
    }
};

TEST(spe_pass_two, spe_aux_data_of_two_cpus_becomes_timed_records_per_thread)
{
    vantor::testing::temporary_directory_t directory;
    write_capture(directory.path());

    capture::detail::capture_xml_properties_t properties = ozqformat::testing::perf_properties();
    // The properties are set by hand and have to match what write_capture wrote: two CPUs, and an
    // SPE event under the key its proc frame uses.
    properties.core_count = 2;
    properties.spe_descriptions[spe_key].name = "SPE";
    capture::data_mapping_set_t files(directory.path());
    cancellation_predicate_t cancellation;
    ozqformat::testing::recording_step_monitor_t progress;
    const ::vantor::db::dbgen_feature_flags_t flags(true, true, true, true, true);
    capture::detail::generate_db_pass_two_t pass_two;
    analysis::analysis_result_t result{};
    ASSERT_EQ(ozqformat::testing::failure_of([&] {
                  result = capture::perfprotocol::detail::generate_db_perf_protocol(
                      pass_two, directory.path(), "analyze_capture", progress, cancellation, properties, files, flags);
              }),
              "");
    ASSERT_EQ(result, analysis::analysis_result_t::success);
    const auto db = directory.path() / "db";

    // Streams are keyed by utid, which is allocated during the run, so the metadata's thread list
    // translates it to the tid known in advance. The idle thread, tid 0, must be listed there too.
    std::map<std::uint64_t, std::uint32_t> tid_of_utid;
    const auto model = analysis::db::read::read_applications_metadata(db);
    for (const auto& [upid, process] : model.processes()) {
        for (const auto& [utid, thread] : process.threads) {
            tid_of_utid[static_cast<std::uint64_t>(utid)] = thread.tid;
        }
    }

    std::map<std::uint32_t, std::vector<row_t>> rows; // by tid
    // The path id is not known beforehand, so it is taken from the record at 0x1234. If no such
    // record turns up it stays -1, and the check for at least 3 fails.
    std::int64_t app_path = -1;
    {
        const test::capture_db_files_t db_files(db);
        const auto reader = db_files.read(flags);
        const auto& contents = reader->contents();
        // The way to a stream is root, SPE directory, VM 0, then utid; each step is asserted
        // because the next one dereferences its result.
        const auto top = test::find_child(contents.directories, ::vantor::db::db_root_id,
                                          ::vantor::db::db_key_of(::vantor::db::db_root_type_key_t::spe));
        ASSERT_TRUE(top);
        const auto vm_directory = test::find_child(contents.directories, *top, ::vantor::db::db_key_of(vm_uid_t{0}));
        ASSERT_TRUE(vm_directory);
        ASSERT_TRUE(contents.streams.contains(*vm_directory));
        for (const auto& [utid, stream] : contents.streams.at(*vm_directory)) {
            ASSERT_TRUE(tid_of_utid.contains(utid)) << utid;
            for (auto cursor = reader->read_stream(stream); cursor.has_current(); cursor.advance()) {
                analysis::db::write::spe_thread_record_t record;
                const auto rest = analysis::db::write::read_spe_thread_record(
                    reader->read(cursor.current().offset, cursor.current().size), record);
                // The decoder hands back the bytes it did not consume, so an empty rest shows that
                // the stored size and the decoded layout agree.
                EXPECT_TRUE(rest.empty());
                EXPECT_EQ(record.sample.payload.events, 2u);
                EXPECT_EQ(record.sample.payload.data_source, 3u);
                EXPECT_EQ(record.sample.payload.operation_type, (::vantor::codec::spe_operation_type_t{1, 2}));
                EXPECT_EQ(record.sample.payload.present_fields, 7u);
                if (record.header.location == 0x1234) {
                    app_path = record.header.executable_path_id;
                }
                // The cursor's key is the record's time, and counter 0 is the one sample() fills
                // with the latency.
                rows[tid_of_utid[utid]].push_back(row_t{
                    cursor.current().key, record.header.cpu, record.header.location, record.header.executable_path_id,
                    record.sample.time_since_last_sample, record.sample.payload.counters.at(0)});
            }
        }
    }
    // The earliest perf record (ITRACE_START at 1000) is the capture start.
    // CPU 0: process 10's pcs lie in its mapping of /usr/bin/app (offset
    // 0x1000); the kernel sample falls between the switch-out and the next
    // switch-in, on the idle thread, with the kernel path and its 56-bit
    // address. CPU 1's second record lies beyond its AUX record (4500) and
    // takes that time; that AUX record names the running task anew, which
    // restarts the task's deltas.
    ASSERT_GE(app_path, 3);
    // Location: 0x400234 - 0x400000 + 0x1000 = 0x1234. Times: 2100 - 1000 = 1100 and 2600 - 1000 =
    // 1600, hence the delta of 500; the first record of the thread has none.
    EXPECT_THAT(rows[10], ::testing::ElementsAre(row_t{1100, 0, 0x1234, app_path, std::nullopt, 11},
                                                 row_t{1600, 0, 0x1238, app_path, 500, 12}));
    EXPECT_THAT(rows[0], ::testing::ElementsAre(row_t{2700, 0, 0x00ff800010000400, 2, std::nullopt, 13}));
    // Process 20 has no mapping in the capture, so the pc itself is the location and the path is
    // -1.
    EXPECT_THAT(rows[21], ::testing::ElementsAre(row_t{4000, 0, 0x7000, -1, std::nullopt, 14},
                                                 row_t{4500, 0, 0x7004, -1, 500, 15}));
    // 4800 is cut to 4500, and 4500 - 1000 gives 3500. The missing delta on the second row shows
    // the restart.
    EXPECT_THAT(rows[30], ::testing::ElementsAre(row_t{1200, 1, 0x9000, -1, std::nullopt, 16},
                                                 row_t{3500, 1, 0x9004, -1, std::nullopt, 17}));
    // operator[] above has already created the four expected tids, so this check catches records
    // filed under some other thread.
    EXPECT_EQ(rows.size(), 4u);
}

} // namespace
} // namespace vantor::ozqformat
