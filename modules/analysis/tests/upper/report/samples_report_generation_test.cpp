// Generation of the samples report from a small capture: what it writes, when
// it reuses a report instead, and how early stops and failures leave the
// directory for the next open.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "analysis/profile/profile_ids.hpp"
#include "analysis/report/backtrace_sample_loader.hpp"
#include "analysis/report/raw_profile_metadata.hpp"
#include "core/codec/packed_int.hpp"
#include "db/codec/codec.hpp"
#include "db/db_feature_flags.hpp"
#include "db/read/db_metadata_file.hpp"
#include "testing/allocation_guard.hpp"
#include "assertion_text.hpp"
#include "report_damage.hpp"
#include "samples_report_fixture.hpp"

namespace vantor::analysis::report {
namespace {

using testing::capture_sample_t;
using testing::main_thread;
using testing::samples_capture_t;
using testing::worker_thread;

// Covers three functions and two threads: 0x1010 and 0x1020 fall in f, 0x1208 in g, and 0x1040 of
// image 1 in h. Thread 42 has three samples and thread 43 has one.
const std::vector<capture_sample_t> samples = {
    {5, main_thread, {{0x1010, 0}}},
    {10, main_thread, {{0x1208, 0}, {0x1010, 0}}},
    {15, main_thread, {{0x1020, 0}}},
    {20, worker_thread, {{0x1040, 1}}},
};

// Fixed once for the whole run, because untouched compares file times for equality; 48 hours lies
// far enough back that a new write cannot match it.
const std::filesystem::file_time_type long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);

// Puts every report file's time in the past, so any write shows.
void age_files(const std::filesystem::path& directory)
{
    // Recursive, so files in subdirectories such as jitdump are aged too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        std::filesystem::last_write_time(entry.path(), long_ago);
    }
}

bool untouched(const std::filesystem::path& directory)
{
    // One rewritten file of the three is enough to return false. A missing file makes
    // last_write_time throw, so callers use this after a generation that should have left all
    // three in place.
    for (const char* name : {"index.db", "data.db", "warnings.xml"}) {
        if (std::filesystem::last_write_time(directory / name) != long_ago) {
            return false;
        }
    }
    return true;
}

TEST(samples_report_generation, writes_the_report_database_and_its_marker)
{
    samples_capture_t c;
    c.write(samples);
    const auto report = c.generate();
    ASSERT_NE(report, nullptr);
    EXPECT_FALSE(report->has_no_data());
    // Without metrics the samples yield group 2 alone; the metrics test below shows group 1
    // joining it.
    EXPECT_EQ(report->get_available_report_groups(), std::set{profile::profiling_report_group_t{2}});
    for (const char* name : {"index.db", "data.db", "warnings.xml"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(c.samples_directory() / name)) << name;
    }
    // The first label belongs to the first monitor the factory made, so the report's own progress
    // must start before that of any inner step.
    EXPECT_EQ(c.factory.labels.front(), "Generate Samples Report");
    EXPECT_EQ(c.factory.last_percent, 100);
    // f, g and h, each a definition with its image.
    const auto& symbols = report->get_symbol_source().symbol_definitions();
    // A set of names makes the check independent of the uids and of the order of the definitions.
    std::set<std::string> names;
    for (const auto& [uid, definition] : symbols) {
        names.insert(definition.symbol_name);
    }
    // The four samples name five frames, yet 0x1010 and 0x1020 both resolve to f, which leaves
    // three names.
    EXPECT_EQ(names, (std::set<std::string>{"f", "g", "h"}));
    const auto* group = report->get_report_group(profile::profiling_report_group_t{2});
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->get_num_columns(), 1u);
    EXPECT_EQ(group->get_column_info(0).name, "Periodic Samples");
}

// First shows that an unchanged report is just loaded, then applies one reason for regeneration at
// a time. After each reason a further generation must reuse the report again, which proves that
// the regeneration left a complete one behind.
TEST(samples_report_generation, a_current_report_is_reused_and_every_reason_regenerates_it)
{
    samples_capture_t c;
    c.write(samples);
    ASSERT_NE(c.generate(), nullptr);
    const auto directory = c.samples_directory();

    // Ageing the files turns a later write into a visible change of time, so reuse and
    // regeneration can be told apart without looking at the contents.
    age_files(directory);
    ASSERT_NE(c.generate(), nullptr);
    EXPECT_TRUE(untouched(directory)) << "a current report is only loaded";

    // change makes the report stale or damaged, and undo takes back what a regeneration does not
    // repair by itself, namely the flags.
    struct case_t {
        const char* name;
        std::function<void(samples_capture_t&)> change;
        std::function<void(samples_capture_t&)> undo;
    };
    // Deleted or damaged files need no undo, since the regeneration writes them anew.
    const auto none = [](samples_capture_t&) {};
    const std::vector<case_t> cases = {
        {"options byte 0", [](samples_capture_t& s) { s.options.regenerate_database = true; },
         [](samples_capture_t& s) { s.options.regenerate_database = false; }},
        {"options byte 1", [](samples_capture_t& s) { s.options.regenerate_reports = true; },
         [](samples_capture_t& s) { s.options.regenerate_reports = false; }},
        {"database generated in this open", [](samples_capture_t& s) { s.result->regenerate_reports = true; },
         [](samples_capture_t& s) { s.result->regenerate_reports = false; }},
        {"data.db deleted", [&](samples_capture_t&) { std::filesystem::remove(directory / "data.db"); }, none},
        {"index.db deleted", [&](samples_capture_t&) { std::filesystem::remove(directory / "index.db"); }, none},
        {"warnings.xml deleted", [&](samples_capture_t&) { std::filesystem::remove(directory / "warnings.xml"); },
         none},
        {"index.db damaged",
         [&](samples_capture_t&) { std::ofstream(directory / "index.db", std::ios::binary) << "not a database"; },
         none},
    };
    for (const auto& test : cases) {
        // Aged ahead of the change, so the times seen afterwards come from this case and not from
        // the one before it.
        age_files(directory);
        test.change(c);
        const auto report = c.generate();
        // Undone right after the generation: a flag left set would force the second generation
        // below to regenerate as well, and the reuse check would fail.
        test.undo(c);
        ASSERT_NE(report, nullptr) << test.name;
        EXPECT_FALSE(report->has_no_data()) << test.name;
        EXPECT_FALSE(untouched(directory)) << test.name;
        age_files(directory);
        ASSERT_NE(c.generate(), nullptr) << test.name;
        EXPECT_TRUE(untouched(directory)) << test.name << ": reused again afterwards";
    }
}

// A damaged marker or database behind the marker is regenerated, never
// served; the build-id mismatch of libother.so is the report's warning.
TEST(samples_report_generation, a_damaged_report_is_regenerated_with_its_warnings)
{
    samples_capture_t c;
    c.mismatch_other_build_id();
    c.write(samples);
    // The callback makes one generation and hands back its warnings, or nullopt when no report
    // came. The helper damages the files and compares the answers, so the mismatch warning has to
    // survive regeneration.
    testing::expect_damaged_reports_regenerated(c.samples_directory(), [&]() -> std::optional<std::set<warning_t>> {
        const auto report = c.generate();
        if (report == nullptr) {
            return std::nullopt;
        }
        EXPECT_EQ(report->get_available_report_groups(), std::set{profile::profiling_report_group_t{2}});
        return report->warnings();
    });
}

// An index that names one record of data.db over and over claims more bytes
// than data.db holds, which no report written whole does: the report is
// generated anew rather than loaded by decoding the record once per name.
TEST(samples_report_generation, an_index_naming_one_record_many_times_is_generated_anew_not_decoded_per_name)
{
    samples_capture_t c;
    c.write(samples);
    ASSERT_NE(c.generate(), nullptr);
    const auto directory = c.samples_directory();
    // Read whole as raw bytes, so that forged records can be appended to the end of both files and
    // written back.
    std::string index = ::vantor::testing::read_text_file(directory / "index.db");
    std::string data = ::vantor::testing::read_text_file(directory / "data.db");
    // The real index is parsed to find a genuine image record, whose owner and uid the forged
    // entries then reuse.
    const auto contents = ::vantor::db::read::parse_db_metadata_file(
        ::vantor::db::no_features_policy(),
        std::span(reinterpret_cast<const std::uint8_t*>(index.data()), index.size()));

    // A second record of an image the report holds, with a 64 KiB name, and
    // 1,000 keyed records naming it: the first record of the uid is the one
    // the load keeps, so the load would still succeed.
    constexpr auto image_token = static_cast<std::uint64_t>(profile_metadata_token_t::image);
    std::optional<std::pair<std::uint64_t, ::vantor::db::keyed_record_t>> image;
    for (const auto& [owner, records] : contents.keyed_records) {
        for (const auto& record : records) {
            if (record.key == image_token) {
                // emplace replaces an earlier value, so the last image record met is the one kept;
                // which one it is does not matter to the test.
                image.emplace(owner, record);
            }
        }
    }
    ASSERT_TRUE(image.has_value());
    // The uid is the first packed value of the record, so unpacking from the record's offset
    // yields it.
    const auto uid = ::vantor::codec::unpack_packed_int<std::uint64_t>(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()) + image->second.offset, image->second.size));
    const auto append_packed = [](std::string& out, std::uint64_t value) {
        std::array<std::uint8_t, ::vantor::codec::max_packed_int_size> packed{};
        const std::size_t used = ::vantor::db::codec::pack_packed_ints(::vantor::db::codec::writable_span_t(packed),
                                                                        static_cast<std::int64_t>(value));
        out.append(reinterpret_cast<const char*>(packed.data()), used);
    };
    constexpr std::size_t name_size = 64 * 1024;
    // The forged record starts at the old end of data.db, so the existing offsets in the index
    // stay valid.
    const std::uint64_t offset = data.size();
    // Field order of the forged record: uid, name length, the name's bytes, then two zero values.
    append_packed(data, uid.value);
    append_packed(data, name_size);
    data.append(name_size, 'n');
    append_packed(data, 0);
    append_packed(data, 0);
    const std::uint64_t size = data.size() - offset;
    // 4000 entries of a little over 64 KiB each claim more than 262 million bytes, while data.db
    // grew by just one such record.
    constexpr int names = 4000;
    for (int i = 0; i < names; ++i) {
        // Each forged entry is five packed values: entry type, owner, key, offset and size. They
        // are identical in every round, so all of them point at the same bytes.
        append_packed(index, static_cast<std::uint64_t>(::vantor::db::metadata_entry_type_t::keyed_record));
        append_packed(index, image->first);
        append_packed(index, image_token);
        append_packed(index, offset);
        append_packed(index, size);
    }
    ::vantor::testing::write_text_file(directory / "index.db", index);
    ::vantor::testing::write_text_file(directory / "data.db", data);

    // Must follow the two writes above, which would otherwise leave recent times and make the
    // files look regenerated.
    age_files(directory);
    // Created after the forging, so the large strings built above do not count towards the limit.
    const ::vantor::testing::allocation_guard_t guard;
    const auto report = c.generate();
    ASSERT_NE(report, nullptr);
    EXPECT_FALSE(untouched(directory)) << "generated anew";
    // The limit is checked where allocations can be counted; elsewhere the regeneration check
    // above still applies.
    if (::vantor::testing::allocation_guard_t::available()) {
        // 4000 * 65536 / 4 is 65,536,000 bytes, a quarter of what decoding the name once per entry
        // would take.
        EXPECT_LT(guard.allocated_bytes(), names * name_size / 4) << "the record is not decoded once per name";
    }
}

// A report whose load fails is generated once more, and when the report
// generated anew fails its load as well, that failure is the open's answer.
TEST(samples_report_generation, a_regenerated_report_that_fails_its_load_is_the_failure)
{
    samples_capture_t c;
    c.write(samples);
    // The helper supplies the file operations that make loads fail, and the callback tells it
    // whether a report came back.
    testing::expect_second_failure_returned(c.samples_directory(), [&](const report_file_operations_t& operations) {
        cancellation_predicate_t cancellation;
        const auto report = c.generate(cancellation, operations);
        // A failed load may end in null, but it must not be passed off as a report without data,
        // since this capture has samples.
        EXPECT_TRUE(report == nullptr || !report->has_no_data());
        return report != nullptr;
    });
}

TEST(samples_report_generation, changed_jitdump_files_make_the_report_stale)
{
    samples_capture_t c;
    c.write(samples);
    std::filesystem::create_directories(c.directory.jitdumps_directory());
    const auto jitdump = c.directory.jitdumps_directory() / "jit-100.dump";
    std::ofstream(jitdump, std::ios::binary) << "first";
    // Set after write, because write replaces result and would drop the list.
    c.result->jitdump_files = {jitdump};
    ASSERT_NE(c.generate(), nullptr);
    const auto directory = c.samples_directory();
    // The report keeps a jitdump directory of its own, beside its database files.
    EXPECT_TRUE(std::filesystem::is_directory(directory / "jitdump"));

    age_files(directory);
    ASSERT_NE(c.generate(), nullptr);
    EXPECT_TRUE(untouched(directory));

    // The temporary stream closes at the end of the statement, so the new content is on disk
    // before the next generation. It differs in length as well, six bytes against five.
    std::ofstream(jitdump, std::ios::binary) << "second";
    ASSERT_NE(c.generate(), nullptr);
    EXPECT_FALSE(untouched(directory));
}

TEST(samples_report_generation, a_capture_without_backtraces_gives_a_report_without_data)
{
    samples_capture_t c;
    // No samples and no backtraces directory in the database, as opposed to a directory that is
    // merely empty.
    c.write({}, false);
    const auto report = c.generate();
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(report->has_no_data());
    EXPECT_TRUE(report->get_available_report_groups().empty());
    // An absent group is answered with null, whereas asking for the symbol source trips an
    // assertion, so callers must check has_no_data first.
    EXPECT_EQ(report->get_report_group(profile::profiling_report_group_t{2}), nullptr);
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { report->get_symbol_source(); }), "contents != nullptr");
    // The marker is written for a report without data too.
    EXPECT_TRUE(std::filesystem::is_regular_file(c.samples_directory() / "warnings.xml"));
}

TEST(samples_report_generation, metrics_without_metric_samples_still_give_the_metrics_group)
{
    samples_capture_t c;
    // The capture declares a metric but its samples carry no counters, so the metrics group has
    // nothing to show.
    c.write(samples, true, true);
    const auto report = c.generate();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->get_available_report_groups(),
              (std::set{profile::profiling_report_group_t{1}, profile::profiling_report_group_t{2}}));
    // Walks down the report database by key: the samples node, group 1, VM 0, then stream 0. The
    // lookups find the stream, and its entry list is empty.
    const auto& root = *report->contents()->report_root;
    const auto& directories = root.contents().directories;
    const auto group = ::vantor::db::read::find_child(directories, report->contents()->samples_node.id(), 1);
    const auto vm = ::vantor::db::read::find_child(directories, group, 0);
    const auto stream = ::vantor::db::read::find_child(root.contents().streams, vm, 0);
    EXPECT_TRUE(root.find_stream_entries(stream).empty()) << "one empty stream under VM 0, thread 0";
}

TEST(samples_report_generation, a_cancelled_generation_leaves_no_marker_and_the_next_open_regenerates)
{
    samples_capture_t c;
    c.write(samples);
    cancellation_predicate_t cancellation;
    // Cancelled before the generation starts, so the outcome does not depend on timing.
    cancellation.cancel();
    // Cancellation is answered with null rather than an exception.
    EXPECT_EQ(c.generate(cancellation), nullptr);
    EXPECT_FALSE(std::filesystem::exists(c.samples_directory())) << "a report never completed takes no place";
    // No staged or set-aside directory may remain next to the report's place either.
    EXPECT_EQ(testing::beside_the_report(c.samples_directory()), std::set<std::string>{});
    // A cancelled run must still complete its monitor, or a progress display would stay open.
    EXPECT_GE(c.factory.completed, 1) << "progress completed";

    // This overload brings its own predicate, so the cancelled one above has no influence.
    const auto report = c.generate();
    ASSERT_NE(report, nullptr);
    EXPECT_FALSE(report->has_no_data());
    EXPECT_TRUE(std::filesystem::exists(c.samples_directory() / "warnings.xml"));
}

TEST(samples_report_generation, a_failed_close_is_an_error_and_leaves_no_marker)
{
    samples_capture_t c;
    c.write(samples);
    report_file_operations_t full_disk;
    // On Linux every write to /dev/full fails with a no-space error. Just data.db is redirected
    // there; the other files open at their real paths.
    full_disk.open_sink = [](const std::filesystem::path& path) {
        return std::make_unique<binary_file_sink_t>(path.filename() == "data.db" ? "/dev/full" : path);
    };
    cancellation_predicate_t cancellation;
    // The write error must reach the caller as an exception, which tells it apart from the null of
    // a cancellation.
    EXPECT_THROW(c.generate(cancellation, full_disk), std::ios_base::failure);
    EXPECT_FALSE(std::filesystem::exists(c.samples_directory() / "warnings.xml"));
    // Generating again with the ordinary operations shows that the failed attempt left nothing
    // that blocks the next one.
    const auto report = c.generate();
    ASSERT_NE(report, nullptr);
    EXPECT_FALSE(report->has_no_data());
}

TEST(samples_report_generation, the_directory_is_removed_through_the_retrying_remover)
{
    samples_capture_t c;
    c.write(samples);
    // A file where the directory belongs.
    std::filesystem::create_directories(c.samples_directory().parent_path());
    // The parent directories are made first, since an ofstream does not create them and would fail
    // silently.
    std::ofstream(c.samples_directory()) << "in the way";

    int attempts = 0;
    report_file_operations_t held_open;
    // Attempts 1 to 3 report a sharing violation without touching the tree, and attempt 4 really
    // removes it, hence the count of 4 below.
    held_open.remove_tree = [&](const boost::filesystem::path& path) {
        return ++attempts <= 3 ? filesystem::removal_attempt_t::sharing_violation : filesystem::remove_tree_once(path);
    };
    // Replaces the wait between attempts with nothing, so the retries do not slow the test.
    held_open.pause = [](std::chrono::milliseconds) {};
    cancellation_predicate_t cancellation;
    const auto report = c.generate(cancellation, held_open);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(attempts, 4);
    EXPECT_TRUE(std::filesystem::is_directory(c.samples_directory()));

    // A tree that stays held keeps no report out of its place: it is moved
    // aside, and the next generation removes it.
    attempts = -100;
    // Counting from -100, the remover is refused 103 times before a removal would go through, more
    // than it tries. The flag is needed because the report just made is current and would be
    // reused.
    c.options.regenerate_reports = true;
    const auto held_report = c.generate(cancellation, held_open);
    ASSERT_NE(held_report, nullptr);
    EXPECT_FALSE(held_report->has_no_data());
    EXPECT_EQ(testing::beside_the_report(c.samples_directory()).size(), 1u) << "the held tree, moved aside";
    // The ordinary remover is back, and the flag is still set, so this run generates again and
    // clears away the tree set aside before.
    ASSERT_NE(c.generate(cancellation), nullptr);
    EXPECT_EQ(testing::beside_the_report(c.samples_directory()), std::set<std::string>{});
}

TEST(samples_report_generation, a_failed_regeneration_keeps_the_report_in_place)
{
    samples_capture_t c;
    c.write(samples);
    testing::expect_failed_regeneration_keeps_the_report(
        c.samples_directory(),
        [&](testing::regeneration_t regeneration, const report_file_operations_t& operations, bool cancelled) {
            // Both flags are assigned on each call, so a value from an earlier round does not
            // linger: asked goes through the options, stale through the database result, and other
            // values clear both.
            c.options.regenerate_reports = regeneration == testing::regeneration_t::asked;
            c.result->regenerate_reports = regeneration == testing::regeneration_t::stale;
            cancellation_predicate_t cancellation;
            if (cancelled) {
                cancellation.cancel();
            }
            // Tells the helper whether a report came; an exception from a failing operation passes
            // straight through to it.
            return c.generate(cancellation, operations) != nullptr;
        });
}

// A report directory that may not be made (a capture that may not be
// written) fails before anything is written.
TEST(samples_report_generation, a_report_that_cannot_be_staged_fails_the_assertion)
{
    samples_capture_t c;
    c.write(samples);
    // A regular file at the staging path means that the directory can neither be created nor
    // already be there, so both halves of the asserted condition are false.
    std::ofstream(report_new_directory(c.directory.root)) << "a file where report-new belongs";
    cancellation_predicate_t cancellation;
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { c.generate(cancellation); }),
              "boost::filesystem::create_directories(report_dir_path) || "
              "boost::filesystem::is_directory(report_dir_path)");
}

} // namespace
} // namespace vantor::analysis::report
