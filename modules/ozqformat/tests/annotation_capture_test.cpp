// Annotation channels through the real generation: pass one's driver
// indexes an "ANNOTATE 1" or "ANNOTATE 3" channel split over three frames,
// and the pass-two driver, with its default processors and record writers,
// replays it into <capture>/db. The CAM records of types 11 to 16 are read
// back from the database as the CAM analysis reads them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cam_capture_reader.hpp"
#include "external_channel_capture.hpp"
#include "temporary_directory.hpp"
#include "testing/annotation_writer.hpp"

namespace vantor::ozqformat {
namespace {

using ::testing::ElementsAre;
using ::vantor::testing::bytes_t;

constexpr std::uint64_t base = 50'000'000'000; // the VM's monotonic base, ns

using annotation_stream_t = ::vantor::testing::annotation_writer_t;

const bytes_t colour{0x11, 0x22, 0x33, 0x44}; // 0x44112233

// Thread 31 of process 30 defines view 9 and its track 2, runs job 40
// (after jobs 38 and 39) at 1000 ns for 500 ns, starts job 41 at 1200,
// makes it depend on 40 at 1300 and stops it at 1600; a second thread of
// the same process defines a job of view 10.
bytes_t cam_stream(std::uint32_t tid, bool reserved_byte)
{
    const auto t = static_cast<std::int64_t>(base);
    annotation_stream_t s(tid, 30, reserved_byte);
    s.record(13).number(9).text("Frames");
    s.record(11).number(9).number(2).number(-1).text("Queue");
    s.record(12).number(9).number(40).number(2).number(t + 1000).number(500).raw(colour);
    s.number(-1).number(2).number(38).number(39).text("job");
    s.record(14).number(9).number(41).number(2).number(t + 1200).raw(colour).text("started");
    s.record(15).number(9).number(41).number(t + 1300).number(40).number(1).number(40);
    s.record(16).number(9).number(41).number(t + 1600);
    return s.bytes();
}

bytes_t second_view_stream(bool reserved_byte)
{
    const auto t = static_cast<std::int64_t>(base);
    annotation_stream_t s(32, 30, reserved_byte);
    s.record(12).number(10).number(50).number(3).number(t + 1100).number(5).raw(colour);
    s.number(7).number(0).text("other");
    return s.bytes();
}

// Types 11 to 16 land, through both passes and the default writers, in the
// pair of (view, process) with their fields in the reader's order:
// definitions under -1, jobs under their times after the capture's first
// event (the job at 1000 ns). ANNOTATE 3 reads the reserved header byte
// and gives the same records.
TEST(annotation_capture, cam_records_of_an_annotation_channel_read_back_in_their_pairs)
{
    for (const auto& [name, reserved] : {std::pair("ANNOTATE 1", false), std::pair("ANNOTATE 3", true)}) {
        SCOPED_TRACE(name);
        const ::vantor::testing::temporary_directory_t directory;
        ASSERT_EQ(test::generate_external_capture(
                      directory.path(), base, {{name, cam_stream(31, reserved)}, {name, second_view_stream(reserved)}}),
                  "");
        const test::capture_reader_t reader(test::capture_db_files_t(directory.path() / "db").read(test::all_features));
        const std::vector<std::string> lines = test::cam_lines(reader);
        // The process's unique id is the database's own.
        ASSERT_FALSE(lines.empty());
        const std::string view = lines.front();
        const std::string process = view.substr(view.find("process "), view.find(" '") - view.find("process "));
        EXPECT_THAT(lines,
                    ElementsAre("pair 1: -1 view 9 " + process + " 'Frames'", "pair 1: -1 track 2 parent -1 'Queue'",
                                "pair 1: 0 job 40 track 2 duration 500 ordinal 1141973555 linked -1 'job' '' [38, 39]",
                                "pair 1: 200 start 41 track 2 ordinal 1141973555 'started' ''",
                                "pair 1: 300 dependency 41 on 40 [1]", "pair 1: 600 stop 41",
                                "pair 2: 100 job 50 track 3 duration 5 ordinal 1141973555 linked 7 'other' '' []"));
    }
}

} // namespace
} // namespace vantor::ozqformat
