/*
 * Checks the per-core and per-thread system call views that write_syscall_timeline makes from a
 * set of call events. Most tests pass a writer that turns each view, track and job into a line of
 * text, so that content and order can be compared at once. The last one sends the same kind of
 * output through the database writer and reads the files back. The inputs are a trace description
 * with the cores, the events, and a map from thread ids to processes and names together with the
 * highest thread unique id.
 */
#include "qerb/analysis/syscall_timeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "db/write/db_structure_base.hpp"
#include "qerb/analysis/db_cam_timeline_writer.hpp"
#include "qerb/analysis/qerb_trace_xml.hpp"
#include "support/qerb_db_reader.hpp"
#include "temporary_directory.hpp"
#include "testing/qerb_trace_writer.hpp"

namespace vantor::qerb::analysis {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These must equal the library's view numbers, which the text tests spell out inside their
// expected lines.
constexpr std::uint32_t per_core = 20250916;
constexpr std::uint32_t per_thread = 20250925;

std::string number(cam_timeline_view_uid_t view)
{
    return std::to_string(static_cast<std::uint32_t>(view));
}

// Every record as one line: "view V name", "track V parent track name",
// "job V @start track job label".
class recording_cam_writer_t final : public cam_timeline_writer_t {
public:
    void write_view_definition(cam_timeline_view_uid_t view, std::string_view name) override
    {
        lines.push_back("view " + number(view) + " " + std::string(name));
    }
    void write_track_definition(cam_timeline_view_uid_t view, std::uint32_t parent, std::uint32_t track,
                                std::string_view name) override
    {
        lines.push_back("track " + number(view) + " " + std::to_string(parent) + " " + std::to_string(track) + " " +
                        std::string(name));
    }
    void write_job(cam_timeline_view_uid_t view, std::uint64_t start, std::uint32_t track, std::uint32_t job,
                   std::string_view label) override
    {
        lines.push_back("job " + number(view) + " @" + std::to_string(start) + " " + std::to_string(track) + " " +
                        std::to_string(job) + " " + std::string(label));
    }

    // Views, tracks and jobs share one vector, so the order between the three kinds is checked as
    // well as their content.
    std::vector<std::string> lines;
};

// Core 0 has no relative id and core 1 has 3, so one model gives both forms of track name:
// "Cluster 0 - #4294967295" and "Cluster 1 - #3".
qerb_trace_xml_t two_core_model()
{
    qerb_trace_xml_t model;
    model.clusters = {{0, "little"}, {1, "big"}};
    model.cores = {{0, {0, "A55", 0x41d05, no_relative_id}}, {1, {1, "A78", 0x41d41, 3}}};
    model.data_files = {{0, {}}, {1, {}}};
    return model;
}

TEST(SyscallTimelineTest, NoEventWritesNothing)
{
    recording_cam_writer_t writer;
    const pid_tid_map_t map;
    // The model still has two cores here, so the empty result shows that views and core tracks
    // wait for a first event.
    write_syscall_timeline(writer, two_core_model(), {}, {map, 10});
    EXPECT_THAT(writer.lines, IsEmpty());
}

// Thread 7 (process 5, named in the map) calls on both cores; thread 9 is
// not in the map; thread 12's process 11 has an entry without a name.
TEST(SyscallTimelineTest, ViewsTracksAndJobsInTheTrackersOrder)
{
    // Each key is a thread id, and its entry holds the process id and a name. A process takes its
    // name from the entry under its own id: 5 gives "server", while 11 has an empty name and
    // becomes "Unknown".
    pid_tid_map_t map = {{5, {5, "server"}}, {7, {5, "worker"}}, {12, {11, "lonely"}}, {11, {11, ""}}};
    // The set sorts these by thread and then by time, whatever order they are listed in. The jobs
    // therefore get the numbers 0 to 4 for thread 7 at 2000 and 3000, thread 9 at 2500, and thread
    // 12 at 4000 and 4500.
    syscall_events_t events = {
        {1, 57, 3000, 5, 7, 0},   {0, 64, 2000, 5, 7, 0},    {0, 172, 2500, 9, 9, 0},
        {1, 93, 4000, 11, 12, 0}, {1, 999, 4500, 11, 12, 0},
    };
    recording_cam_writer_t writer;
    // Highest thread unique id 20: process tracks are pid + 21.
    write_syscall_timeline(writer, two_core_model(), events, {map, 20});

    // Each call gives two jobs with the same number, first on the core's track and then on the
    // thread's. A process track is defined just before its first thread track: process 5 gets 5 +
    // 21 = 26 and process 11 gets 11 + 21 = 32, which keeps them clear of thread ids up to 20. The
    // parent 4294967295 means a top-level track, as for thread 9, whose process is not known. The
    // second call of thread 12 adds jobs only, because its tracks are already defined.
    EXPECT_THAT(
        writer.lines,
        ElementsAre("view 20250916 Linux Syscalls (per core)", "view 20250925 Linux Syscalls (per thread)",
                    "track 20250916 4294967295 0 Cluster 0 - #4294967295", "track 20250916 4294967295 1 Cluster 1 - #3",
                    // thread 7 first: its two calls by start time
                    "job 20250916 @2000 0 0 write", "track 20250925 4294967295 26 server #5",
                    "track 20250925 26 7 worker #7", "job 20250925 @2000 7 0 write", "job 20250916 @3000 1 1 close",
                    "job 20250925 @3000 7 1 close", "job 20250916 @2500 0 2 getpid",
                    "track 20250925 4294967295 9 Unknown #9", "job 20250925 @2500 9 2 getpid",
                    "job 20250916 @4000 1 3 exit", "track 20250925 4294967295 32 Unknown #11",
                    "track 20250925 32 12 lonely #12", "job 20250925 @4000 12 3 exit", "job 20250916 @4500 1 4 UNKNOWN",
                    "job 20250925 @4500 12 4 UNKNOWN"));
}

// A relativeid that does not parse reads as 0, as every number of
// the description does; only a missing one means "no relative id".
TEST(SyscallTimelineTest, a_relativeid_that_does_not_parse_names_the_track_0)
{
    const ::vantor::testing::temporary_directory_t directory;
    namespace fixture = ::vantor::testing::qerb;
    fixture::trace_description_t description;
    description.name = "t";
    description.created_on = "1";
    // Both cores sit in cluster 1; core 0 has a relativeid that is not a number, and core 1 has
    // none at all.
    description.clusters = {{"1", "big", {{"0", "A78", "0x41d41", "abc", {}}, {"1", "A78", "0x41d41", std::nullopt, {}}}}};
    fixture::write_qerb_trace_xml(directory.path(), description);
    // Going through the file brings the reader's number parsing into the test, which a model built
    // by hand would bypass.
    const qerb_trace_xml_t model = read_qerb_trace_xml(directory.path() / "qerb-trace.xml");
    EXPECT_EQ(model.cores.at(0).relativeid, 0u);
    EXPECT_EQ(model.cores.at(1).relativeid, no_relative_id);

    recording_cam_writer_t writer;
    const pid_tid_map_t map;
    write_syscall_timeline(writer, model, {{0, 57, 3000, 5, 7, 0}}, {map, 20});
    EXPECT_THAT(writer.lines, ::testing::Contains("track 20250916 4294967295 0 Cluster 1 - #0"));
    EXPECT_THAT(writer.lines, ::testing::Contains("track 20250916 4294967295 1 Cluster 1 - #4294967295"));
}

using db_root_t = ::vantor::db::write::capture_db_root_t<>;
using ::vantor::db::codec::cam_capture_record_t;
using ::vantor::db::codec::cam_job_record_t;
using ::vantor::db::codec::cam_track_definition_record_t;
using ::vantor::db::codec::cam_view_definition_record_t;
using row_t = std::pair<std::int64_t, cam_capture_record_t>;

// K10: the records land under root 6, VM 0, one pair per view numbered in
// order of first use, definitions in stream 0 under -1, jobs in stream 1
// under their start (read back in key order).
TEST(SyscallTimelineTest, K10RecordsUnderTheCamDirectoryOfVmZero)
{
    vantor::testing::temporary_directory_t directory;
    {
        // The block closes and destroys the writer and the root before the reader opens the files.
        // The writer goes first, since it writes through the root.
        db_root_t root(::vantor::db::all_features_policy(),
                       std::make_unique<binary_file_sink_t>(directory.path() / "index.db"),
                       std::make_unique<binary_file_sink_t>(directory.path() / "data.db"), 64);
        db_cam_timeline_writer_t<db_root_t> writer(root);
        pid_tid_map_t map = {{7, {5, "worker"}}};
        // Process 5 has no entry of its own, so its track is called "Unknown #5" and gets the
        // number 5 + 7 + 1 = 13.
        write_syscall_timeline(writer, two_core_model(), {{1, 64, 2000, 5, 7, 0}, {0, 63, 1000, 9, 9, 0}}, {map, 7});
        writer.close();
        root.close();
    }
    const vantor::testing::qerb::qerb_db_reader_t reader(directory.path());
    constexpr std::uint64_t cam = 6;
    constexpr std::uint64_t vm = 0;
    ASSERT_TRUE(reader.directory({cam, vm}).has_value());

    // Decoded by the CAM analysis' record reader.
    const auto records = [&](std::uint64_t pair, std::uint64_t kind) {
        // An ASSERT cannot be used in a lambda that returns a value. A missing stream is reported
        // here and then read as an empty list, so the comparison fails too instead of using an
        // absent stream.
        const auto stream = reader.stream({cam, vm, pair}, kind);
        EXPECT_TRUE(stream.has_value()) << pair << "/" << kind;
        return stream ? reader.cam_records(*stream) : std::vector<row_t>();
    };
    // The expected jobs differ only in track, number and label; the remaining fields are the same
    // for each of them.
    const auto job = [](std::uint32_t track, std::uint32_t n, std::string_view label) {
        return cam_capture_record_t{cam_job_record_t{track, n, 1, 0xFF648A10, 0xFFFFFFFF, {}, label, ""}};
    };

    EXPECT_THAT(records(1, 0),
                ElementsAre(row_t{-1, cam_view_definition_record_t{per_core, -1, "Linux Syscalls (per core)"}},
                            row_t{-1, cam_track_definition_record_t{0xFFFFFFFF, 0, "Cluster 0 - #4294967295"}},
                            row_t{-1, cam_track_definition_record_t{0xFFFFFFFF, 1, "Cluster 1 - #3"}}));
    // Job numbers follow the event order, but rows follow the start time. Thread 7 sorts before
    // thread 9, so its write at 2000 is job 0, while the read at 1000 is job 1 and still comes
    // first.
    EXPECT_THAT(records(1, 1), ElementsAre(row_t{1000, job(0, 1, "read")}, row_t{2000, job(1, 0, "write")}));
    EXPECT_THAT(records(2, 0),
                ElementsAre(row_t{-1, cam_view_definition_record_t{per_thread, -1, "Linux Syscalls (per thread)"}},
                            row_t{-1, cam_track_definition_record_t{0xFFFFFFFF, 13, "Unknown #5"}},
                            row_t{-1, cam_track_definition_record_t{13, 7, "worker #7"}},
                            row_t{-1, cam_track_definition_record_t{0xFFFFFFFF, 9, "Unknown #9"}}));
    EXPECT_THAT(records(2, 1), ElementsAre(row_t{1000, job(9, 1, "read")}, row_t{2000, job(7, 0, "write")}));
}

} // namespace
} // namespace vantor::qerb::analysis
