// Generation of the SPE report from a small capture: the records it writes,
// reuse, captures without SPE data, cancellation, and how damaged capture
// records end it.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>

#include "analysis/report/backtrace_sample_loader.hpp"
#include "assertion_text.hpp"
#include "core/codec_error.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_metadata_file.hpp"
#include "core/mapped_file.hpp"
#include "report_damage.hpp"
#include "spe_report_fixture.hpp"

namespace vantor::analysis::report {
namespace {

using profile::global_symbol_uid_t;
using testing::main_thread;
using testing::spe_all_cpus;
using testing::spe_capture_sample_t;
using testing::spe_capture_t;
using testing::worker_thread;

// Fixed once at start-up and 48 hours back, so a file stamped with it and later written again
// shows a different time.
const std::filesystem::file_time_type long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);

// A record as read back from disk: the key and sequence come from the stream's entry, the rest
// from unpacking the entry's bytes.
struct written_record_t {
    std::int64_t key = 0;
    std::uint64_t sequence = 0;
    codec::spe_report_record_t record;
};

// The records of one thread's stream of the report database on disk.
std::vector<written_record_t> written_records(spe_capture_t& spe, unique_thread_id_t thread)
{
    // Opens the database files themselves and not the report object, so the checks see what the
    // generator stored, before any loading or grouping.
    const auto root =
        detail::open_complete_report_database(detail::report_files(*spe.capture.result, report_sub_item_t::spe));
    EXPECT_NE(root, nullptr);
    const auto& directories = root->contents().directories;
    // The path down the tree is the SPE directory (1), the group of all CPUs (3), VM 0, then the
    // stream keyed by the thread. Records of other VMs are therefore not found here.
    const auto spe_node = ::vantor::db::read::find_child(directories, 0, 1);
    const auto group = ::vantor::db::read::find_child(directories, spe_node, 3);
    const auto vm = ::vantor::db::read::find_child(directories, group, 0);
    const auto stream =
        ::vantor::db::read::find_child(root->contents().streams, vm, static_cast<std::uint64_t>(thread));
    std::vector<written_record_t> out;
    auto cursors = open_sample_stream_readers(*root, stream, {});
    while (cursors.has_current()) {
        const auto entry = cursors.current();
        // The record starts out empty and is filled by the unpacking on the next line.
        written_record_t written{entry.key, entry.sequence, {}};
        codec::unpack_spe_report_record(root->read(entry.offset, entry.size), written.record);
        out.push_back(written);
        cursors.advance();
    }
    return out;
}

TEST(spe_report_generation, records_keep_their_key_and_sequence_and_carry_the_resolved_symbol)
{
    std::vector<spe_capture_sample_t> samples(3);
    // The braces give time, thread, CPU, pc and image, in the order of the struct's fields.
    samples[0] = {5, main_thread, 3, 0x1010, 0};
    samples[0].pc_attribute = 0xb4;
    samples[0].payload.counters = {{0, 12}, {1, 2}};
    samples[0].time_since_last_sample = 1000;
    // A pc outside every image, stored with the path id -1, so that nothing can resolve it.
    samples[1] = {9, main_thread, 4, 0x9999, -1};
    // Has the same time as the sample before but another thread, so it goes to a stream of its
    // own, where the sequence starts again at 0.
    samples[2] = {9, worker_thread, 6, 0x1040, 1};
    spe_capture_t spe;
    spe.write(samples);
    const auto report = spe.generate();
    ASSERT_NE(report, nullptr);
    EXPECT_FALSE(report->has_no_data());
    EXPECT_EQ(report->get_available_report_groups(), std::set{spe_all_cpus}) << "no clusters: group 3 only";
    EXPECT_EQ(report->get_report_group(testing::spe_per_cluster), nullptr);
    for (const char* name : {"index.db", "data.db", "warnings.xml"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(spe.spe_directory() / name)) << name;
    }
    const auto& labels = spe.capture.factory.labels;
    // The front label belongs to the generation as a whole; the label with a thread number belongs
    // to the copying of that thread's stream.
    EXPECT_EQ(labels.front(), "Generate SPE report");
    EXPECT_NE(std::find(labels.begin(), labels.end(), "SPE report generation for 42"), labels.end());

    const auto& symbols = report->get_symbol_source().symbol_definitions();
    const auto main_records = written_records(spe, main_thread);
    ASSERT_EQ(main_records.size(), 2u);
    EXPECT_EQ(main_records[0].key, 5);
    EXPECT_EQ(main_records[0].sequence, 0u);
    const auto& resolved = main_records[0].record;
    EXPECT_EQ(resolved.cpu, 3u);
    // The record holds only a symbol uid, which is looked up in the report's symbol definitions.
    // The pc 0x1010 becomes f plus 0x10, so f starts at 0x1000 and the captured address itself is
    // no longer in the record.
    EXPECT_EQ(symbols.at(global_symbol_uid_t{resolved.symbol_uid}).symbol_name, "f");
    EXPECT_EQ(resolved.address, 0x10u) << "the offset in f";
    EXPECT_EQ(resolved.address_top_byte, 0xb4);
    EXPECT_EQ(resolved.sample.payload, samples[0].payload);
    EXPECT_EQ(resolved.sample.time_since_last_sample, 1000);

    EXPECT_EQ(main_records[1].key, 9);
    // The sequence is the one the capture gave the sample, the second in the main thread's stream.
    EXPECT_EQ(main_records[1].sequence, 1u);
    // The uid 0 marks a record without a symbol; its address is then the captured pc and not an
    // offset. A reader has to look at the uid before it interprets the address.
    EXPECT_EQ(main_records[1].record.symbol_uid, 0u) << "unresolved";
    EXPECT_EQ(main_records[1].record.address, 0x9999u) << "the captured address";

    const auto worker_records = written_records(spe, worker_thread);
    ASSERT_EQ(worker_records.size(), 1u);
    EXPECT_EQ(symbols.at(global_symbol_uid_t{worker_records[0].record.symbol_uid}).symbol_name, "h");
}

// The reservation has to be enough for any record with the given number of counters, as the packer
// writes into a buffer of just that size. Large values in the fields test this for 0 to 4
// counters, with and without a time, and each record has to read back equal.
TEST(spe_report_generation, the_widest_fields_fit_the_reserved_room)
{
    codec::spe_report_record_t widest;
    widest.cpu = std::numeric_limits<std::uint32_t>::max();
    widest.symbol_uid = std::numeric_limits<std::uint64_t>::max() / 3;
    widest.address = std::uint64_t{1} << 63;
    widest.address_top_byte = 0xFF;
    widest.resolution_flag = 1;
    auto& payload = widest.sample.payload;
    payload.events = std::numeric_limits<std::uint64_t>::max() / 5;
    payload.data_source = 0xFFFF;
    payload.operation_type = {0xFF, 0xFF};
    payload.present_fields = 0xFF;
    for (std::size_t n = 0; n <= 4; ++n) {
        for (const bool has_time : {false, true}) {
            SCOPED_TRACE(n);
            payload.counters.clear();
            for (std::size_t k = 0; k < n; ++k) {
                // The indexes 250 to 253 are distinct, so the map really holds n counters, and
                // they still fit in the byte that an index takes.
                payload.counters.emplace(static_cast<std::uint8_t>(250 + k), 0xFFFF);
            }
            // The same record is used in every round, so the time of the round before has to be
            // cleared first.
            widest.sample.time_since_last_sample.reset();
            if (has_time) {
                widest.sample.time_since_last_sample = std::numeric_limits<std::int64_t>::min();
            }
            std::vector<std::uint8_t> room(codec::spe_report_record_reservation(n, has_time));
            // Packing returns the unused rest of the room. Only the bytes before it are given to
            // the reader, which has to consume them all; a non-empty remainder would mean that
            // writer and reader disagree on the length.
            const auto rest = codec::pack_spe_report_record(room, widest);
            codec::spe_report_record_t read_back;
            const auto left = codec::unpack_spe_report_record(
                std::span<const std::uint8_t>(room).first(room.size() - rest.size()), read_back);
            EXPECT_TRUE(left.empty());
            EXPECT_EQ(read_back, widest);
        }
    }
}

TEST(spe_report_generation, idle_and_system_wide_threads_are_named_in_progress)
{
    std::vector<spe_capture_sample_t> samples(2);
    // The thread ids 0 and all ones stand for the idle and the system-wide thread, and progress
    // shows these names in place of the numbers.
    samples[0] = {1, unique_thread_id_t{0}, 0, 0x1010, 0};
    samples[1] = {2, unique_thread_id_t{~std::uint64_t{0}}, 0, 0x1010, 0};
    spe_capture_t spe;
    spe.write(samples);
    ASSERT_NE(spe.generate(), nullptr);
    const auto& labels = spe.capture.factory.labels;
    for (const char* label : {"SPE report generation for idle", "SPE report generation for system_wide"}) {
        EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label;
    }
}

TEST(spe_report_generation, captures_without_spe_samples_give_reports_without_groups)
{
    {
        SCOPED_TRACE("no SPE directory");
        spe_capture_t spe;
        // The last argument leaves the hook unset, so the capture has no SPE directory at all,
        // although its clusters are described.
        spe.write({}, true, false);
        const auto report = spe.generate();
        ASSERT_NE(report, nullptr);
        EXPECT_TRUE(report->has_no_data());
        EXPECT_TRUE(report->get_available_report_groups().empty());
        // Without groups the report has no common contents, and asking it for symbols is an
        // assertion failure. Callers have to check has_no_data() or the groups first.
        EXPECT_EQ(vantor::testing::assertion_text_of([&] { report->get_symbol_source(); }),
                  "common_contents != nullptr");
        // The marker is written for an empty report too, as it says that the generation completed
        // and not that there is data.
        EXPECT_TRUE(std::filesystem::is_regular_file(spe.spe_directory() / "warnings.xml"));
    }
    {
        SCOPED_TRACE("only empty streams");
        spe_capture_t spe;
        // Entered before write(), so the thread gets a stream under VM 0 that holds no record. The
        // directory exists this time, and still no group is offered.
        spe.capture.more_threads = {main_thread};
        spe.write({}, true);
        const auto report = spe.generate();
        ASSERT_NE(report, nullptr);
        EXPECT_TRUE(report->get_available_report_groups().empty());
        EXPECT_EQ(report->get_report_group(spe_all_cpus), nullptr);
    }
}

TEST(spe_report_generation, a_current_report_is_reused_without_starting_a_task)
{
    std::vector<spe_capture_sample_t> samples(1);
    spe_capture_t spe;
    spe.write(samples);
    ASSERT_NE(spe.generate(), nullptr);
    // Everything in the report directory is aged, so that any file the second generation touched
    // would show a newer time.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(spe.spe_directory())) {
        std::filesystem::last_write_time(entry.path(), long_ago);
    }
    // Drops the labels of the first generation; those checked below come from the second alone,
    // and a label for a thread would mean that streams were copied again.
    spe.capture.factory.labels.clear();
    const auto report = spe.generate();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(spe.capture.factory.labels, std::vector<std::string>{"Generate SPE report"}) << "no task";
    for (const char* name : {"index.db", "data.db", "warnings.xml"}) {
        EXPECT_EQ(std::filesystem::last_write_time(spe.spe_directory() / name), long_ago) << name;
    }
    EXPECT_TRUE(testing::load_spe_group(*report, spe, spe_all_cpus).has_value());
}

// A damaged marker or database behind the marker is regenerated, never
// served; the build-id mismatch of libother.so, where one sample lies, is
// the report's warning.
TEST(spe_report_generation, a_damaged_report_is_regenerated_with_its_warnings)
{
    std::vector<spe_capture_sample_t> samples(2);
    samples[0] = {5, main_thread, 0, 0x1010, 0};
    samples[1] = {6, main_thread, 0, 0x1010, 1};
    spe_capture_t spe;
    // Has to precede write(), which puts the build ids into the capture.
    spe.capture.mismatch_other_build_id();
    spe.write(samples);
    // Called for each kind of damage: it gives nothing when no report came back, and otherwise the
    // warnings. Loading a group in between shows that the regenerated database can be read, not
    // just opened.
    testing::expect_damaged_reports_regenerated(spe.spe_directory(), [&]() -> std::optional<std::set<warning_t>> {
        const auto report = spe.generate();
        if (report == nullptr) {
            return std::nullopt;
        }
        const auto loaded = testing::load_spe_group(*report, spe, spe_all_cpus);
        EXPECT_TRUE(loaded.has_value());
        return report->warnings();
    });
}

TEST(spe_report_generation, a_cancelled_generation_leaves_no_marker_and_the_next_open_regenerates)
{
    std::vector<spe_capture_sample_t> samples(3);
    samples[0] = {1, main_thread, 0, 0x1010, 0};
    samples[1] = {2, main_thread, 0, 0x1010, 0};
    samples[2] = {3, worker_thread, 0, 0x1010, 0};
    spe_capture_t spe;
    spe.write(samples);
    cancellation_predicate_t cancellation;
    // Cancelled before the start, so the generation ends without a report; the generate() without
    // arguments below uses a fresh predicate.
    cancellation.cancel();
    EXPECT_EQ(spe.generate(cancellation), nullptr);
    EXPECT_FALSE(std::filesystem::exists(spe.spe_directory())) << "a report never completed takes no place";

    const auto report = spe.generate();
    ASSERT_NE(report, nullptr);
    const auto data = testing::load_spe_group(*report, spe, spe_all_cpus);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->columns.totals[0].value, 3);
}

TEST(spe_report_generation, a_failed_regeneration_keeps_the_report_in_place)
{
    std::vector<spe_capture_sample_t> samples(2);
    samples[0] = {1, main_thread, 0, 0x1010, 0};
    samples[1] = {2, worker_thread, 0, 0x1010, 0};
    spe_capture_t spe;
    spe.write(samples);
    testing::expect_failed_regeneration_keeps_the_report(
        spe.spe_directory(),
        [&](testing::regeneration_t regeneration, const report_file_operations_t& operations, bool cancelled) {
            // Both flags are set on each call, so one kind of regeneration does not carry over
            // into the next. The first asks for it through the options, the second through the
            // result's own flag, as for a stale report.
            spe.capture.options.regenerate_reports = regeneration == testing::regeneration_t::asked;
            spe.capture.result->regenerate_reports = regeneration == testing::regeneration_t::stale;
            cancellation_predicate_t cancellation;
            if (cancelled) {
                cancellation.cancel();
            }
            return spe.generate(cancellation, operations) != nullptr;
        });
}

// The VMs are processed one after the other: a cancel that comes while the
// second VM's streams are copied ends the generation without a report and
// without the marker of a complete one, after the first VM's streams were
// written whole; the next open generates the report again from the start.
TEST(spe_report_generation, a_cancel_in_the_second_vm_keeps_the_first_vms_streams_and_the_next_open_regenerates)
{
    // A thread that only the second VM has, so the label of its task shows when that VM's turn has
    // come.
    constexpr unique_thread_id_t second_vm_thread{44};
    std::vector<spe_capture_sample_t> samples(5);
    samples[0] = {1, main_thread, 0, 0x1010, 0};
    samples[1] = {2, main_thread, 0, 0x1040, 0};
    samples[2] = {3, worker_thread, 0, 0x1010, 1};
    samples[3] = {4, second_vm_thread, 0, 0x1010, 0};
    samples[4] = {5, second_vm_thread, 0, 0x1010, 0};
    samples[3].vm = samples[4].vm = vm_uid_t{1};
    spe_capture_t spe;
    spe.write(samples);
    cancellation_predicate_t cancellation;
    // Creating the task for thread 44 triggers the cancel. As the VMs run one after the other, the
    // streams of VM 0 are complete by then, whatever the schedule of the workers.
    spe.capture.factory.on_create = [&](std::string_view label) {
        if (label == "SPE report generation for 44") {
            cancellation.cancel();
        }
    };
    // What the cancelled generation wrote is read as it is removed.
    std::map<std::uint64_t, std::size_t> records;
    report_file_operations_t reading;
    // The removal of the abandoned directory is the last moment at which its files can be seen, so
    // the records are counted here before the real removal runs.
    reading.remove_tree = [&](const boost::filesystem::path& path) {
        const std::filesystem::path directory(path.native());
        // Only a directory that has an index is opened; any other path passed for removal goes
        // straight to the deletion.
        if (std::filesystem::exists(directory / "index.db")) {
            const mapped_file_t index(directory / "index.db");
            const auto root = ::vantor::db::read::open_db_root<::vantor::db::report_root_type_key_t>(
                ::vantor::db::read::open_db_page_file(mapped_file_t(directory / "data.db")),
                ::vantor::db::read::parse_db_metadata_file(::vantor::db::no_features_policy(), index.span()));
            const auto& directories = root->contents().directories;
            const auto group =
                ::vantor::db::read::find_child(directories, ::vantor::db::read::find_child(directories, 0, 1),
                                               static_cast<std::uint64_t>(spe_all_cpus));
            const auto first_vm = ::vantor::db::read::find_child(directories, group, 0);
            // Goes over the streams of VM 0 alone and counts the records by thread. The at()
            // throws if that VM has no streams, so their absence cannot pass unnoticed.
            for (const auto& [thread, stream] : root->contents().streams.at(first_vm)) {
                for (auto cursor = open_sample_stream_readers(*root, stream, {}); cursor.has_current();
                     cursor.advance()) {
                    ++records[thread];
                }
            }
        }
        // The real removal still has to happen, as the generator relies on its result.
        return filesystem::remove_tree_once(path);
    };
    EXPECT_EQ(spe.generate(cancellation, reading), nullptr);
    spe.capture.factory.on_create = nullptr;
    EXPECT_FALSE(std::filesystem::exists(spe.spe_directory() / "warnings.xml"));
    // Threads 42 and 43 are the main and the worker thread, with two samples and one: nothing of
    // the first VM was cut short.
    EXPECT_EQ(records, (std::map<std::uint64_t, std::size_t>{{42, 2}, {43, 1}})) << "the first VM's streams, whole";

    const auto report = spe.generate();
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(std::filesystem::exists(spe.spe_directory() / "warnings.xml"));
    const auto data = testing::load_spe_group(*report, spe, spe_all_cpus);
    ASSERT_TRUE(data.has_value());
    // Three samples of VM 0 and two of VM 1. Had the second run continued from the partial files,
    // the count could differ.
    EXPECT_EQ(data->columns.totals[0].value, 5) << "both VMs' samples";
}

TEST(spe_report_generation, damaged_capture_records_fail_generation)
{
    // The value 300 takes two bytes and 7 takes one, which fixes the byte positions that the cases
    // below change.
    spe_capture_sample_t whole;
    whole.payload.counters = {{0, 300}, {1, 7}};
    whole.time_since_last_sample = 123456;
    const auto bytes = testing::capture_record_bytes(whole, 3);
    // cpu, location, executable id, attribute, then the payload's count.
    const std::size_t count_at = 1 + 2 + 1 + 1;
    // Guards the layout the cases rely on: the pc 0x1010 takes two bytes and the other header
    // fields one each, so byte 5 is the counter count, here 2. If the encoding changes, this fails
    // before the damage hits the wrong bytes.
    ASSERT_EQ(bytes[count_at], 2);

    struct case_t {
        std::string name;
        std::function<void(spe_capture_sample_t&)> damage;
        std::string text;
    };
    std::vector<case_t> cases = {
        {"unknown executable id", [](spe_capture_sample_t& s) { s.image = 40; }, "provided id was not recognized"},
        {"a tenth continuation byte",
         [&](spe_capture_sample_t& s) {
             s.raw_record = bytes;
             // Nine bytes go in before the count, and the count itself, now at count_at + 9, is
             // overwritten as well. That makes ten bytes in a row with the continuation bit set,
             // more than a 64-bit value can have.
             s.raw_record.insert(s.raw_record.begin() + count_at, 9, 0x80);
             s.raw_record[count_at + 9] = 0x80;
         },
         "failed to unpack value; invalid encoding"},
        {"a count of 2^40",
         [&](spe_capture_sample_t& s) {
             s.raw_record.assign(bytes.begin(), bytes.begin() + count_at);
             // Each byte carries seven bits, lowest first: five bytes add nothing but their
             // continuation bit, and 0x20 is shifted by 35, which gives 2^5 * 2^35 = 2^40.
             const std::uint8_t huge[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x20};
             s.raw_record.insert(s.raw_record.end(), std::begin(huge), std::end(huge));
             // The rest of the valid record follows, so the reader finds bytes after the count,
             // but far fewer than such a count needs.
             s.raw_record.insert(s.raw_record.end(), bytes.begin() + count_at + 1, bytes.end());
         },
         "failed to unpack value; chunk too short"},
        {"a repeated counter index",
         [&](spe_capture_sample_t& s) {
             s.raw_record = bytes;
             // The counters start at byte 6: index 0 there, 300 in bytes 7 and 8, and the second
             // index in byte 9, which is the one replaced.
             s.raw_record[count_at + 1 + 3] = s.raw_record[count_at + 1]; // index 0 twice (300 takes 2 bytes)
         },
         "inserted"},
    };
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        // Every proper prefix of the record is a case of its own. The cut is captured by value,
        // because the function runs after this loop has ended.
        cases.push_back({"cut at " + std::to_string(cut),
                         [&, cut](spe_capture_sample_t& s) { s.raw_record.assign(bytes.begin(), bytes.begin() + cut); },
                         cut == 0 ? "" : "failed to unpack value; chunk too short"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<spe_capture_sample_t> samples(1);
        c.damage(samples[0]);
        // In the fixture an empty raw_record means that the record is built from the fields, so
        // this case would store a valid record and not a damaged one.
        if (c.text.empty()) {
            continue; // an empty record cannot be stored
        }
        spe_capture_t spe;
        spe.write(samples);
        // Stays empty when generate() does not throw. The search below then fails, as each text
        // looked for is non-empty, so a damaged record that is accepted fails the test too.
        std::string text;
        try {
            spe.generate();
        } catch (const std::exception& e) {
            text = e.what();
        }
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        // Without the marker, the next open cannot take the remains for a complete report.
        EXPECT_FALSE(std::filesystem::exists(spe.spe_directory() / "warnings.xml"));
    }
}

} // namespace
} // namespace vantor::analysis::report
