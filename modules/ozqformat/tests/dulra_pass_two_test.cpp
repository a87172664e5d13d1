/*
 * Runs complete Dulra channels through a processor on a real pass-two state, closes the database
 * and reads the CAM records back. Both tests keep one order of calls: finish the processor, finish
 * the OpenCL generator, drain the queue, and close the fixture before reading its files. Closing
 * also ends the state, so what is wanted from it, such as the warnings, is taken before. read_cam
 * walks from the root directory down to the decoded records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "analysis/db/codec/cam_capture_record.hpp"
#include "data-source/opencl/cam_timeline_view_uid.hpp"
#include "db/codec/codec.hpp"
#include "dulra_test_support.hpp"
#include "ozqformat/db/db_stream_families.hpp"
#include "ozqformat/external/estate_dulra_uds_data.hpp"
#include "pass_two_test_support.hpp"
#include "testing/zolp_writer.hpp"

namespace vantor::ozqformat::external {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace ::vantor::db::codec;

constexpr vm_uid_t vm0{0};
// Stands for no parent in both roles used below: as the parent of a top-level track and as the
// linked job of a job without a parent.
constexpr std::uint32_t none = 0xFFFFFFFF;

// The CAM records of the VM's pairs, by kind, in stream order.
struct cam_records_t {
    // Views and tracks share this list, so their relative order in the stream can be checked.
    std::vector<cam_capture_record_t> definitions;
    std::vector<cam_capture_record_t> jobs;
};

// Needs the CAM directory and the VM's directory to exist: value() and at() throw otherwise, so a
// caller that may face an empty database checks both first, as the second test does.
cam_records_t read_cam(const ozqformat::test::capture_db_files_t::read_root_t& reader)
{
    using ::vantor::db::db_key_of;
    const auto& directories = reader.contents().directories;
    const auto root = ozqformat::test::find_child(directories, ::vantor::db::db_root_id,
                                                  db_key_of(::vantor::db::db_root_type_key_t::cam));
    const auto vm = ozqformat::test::find_child(directories, root.value(), db_key_of(vm0)).value();
    cam_records_t records;
    for (const auto& [number, pair] : directories.at(vm)) {
        for (const auto& [kind, stream] : reader.contents().streams.at(pair)) {
            // A two-way split: a stream of any other kind lands in jobs, where the std::get of the
            // first test throws on a record that is not a job.
            auto& into = kind == static_cast<std::uint64_t>(cam_view_stream_kind_t::definitions) ? records.definitions
                                                                                                 : records.jobs;
            for (auto cursor = reader.read_stream(stream); cursor.has_current(); cursor.advance()) {
                into.push_back(read_cam_capture_record(reader.read(cursor.current().offset, cursor.current().size)));
            }
        }
    }
    return records;
}

// The example channel through pass two into a database: the OpenCL view's
// whole track tree in its order and every job, read back.
TEST(dulra_pass_two, the_example_channel_writes_the_opencl_view)
{
    const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);
    ozqformat::test::pass_two_state_fixture_t f(
        all_on, 965, [](db::db_writer_event_consumer_t& consumer) { return db::make_db_stream_families(consumer); });
    const test::bytes_t channel = testing::zolp::example_channel();
    {
        const auto processor = make_dulra_uds_data_processor(*f.state);
        processor->consume(channel.data(), channel.size());
        processor->finish();
    }
    // The generator gets the enqueuer here, so the queue is drained only afterwards; drained
    // earlier, events enqueued by this call would be missing from the files.
    f.state->opencl_generator()->finish(f.state->enqueuer());
    f.state->queue().drain();
    f.close();
    const auto reader = f.files.read(f.flags);
    const cam_records_t cam = read_cam(*reader);

    const auto view = static_cast<std::uint32_t>(cam_timeline_view_uid_t::zolp_opencl_timeline);
    // Order counts: each parent is defined before its children, whatever the uids. Track 7 comes
    // first, then 8 under it, 5 under 8, and 2, 3, 6 and 4 under 5.
    EXPECT_THAT(cam.definitions,
                ElementsAre(cam_capture_record_t{cam_view_definition_record_t{view, -1, "OpenCL"}},
                            cam_capture_record_t{cam_track_definition_record_t{none, 1, "Host"}},
                            cam_capture_record_t{cam_track_definition_record_t{1, 9, "Thread 4242"}},
                            cam_capture_record_t{cam_track_definition_record_t{none, 7, "OpenCL Context: 0x0000abcd"}},
                            cam_capture_record_t{cam_track_definition_record_t{7, 8, "GPU0"}},
                            cam_capture_record_t{cam_track_definition_record_t{8, 5, "Queue 0"}},
                            cam_capture_record_t{cam_track_definition_record_t{5, 2, "Job Chain"}},
                            cam_capture_record_t{cam_track_definition_record_t{5, 3, "Execution"}},
                            cam_capture_record_t{cam_track_definition_record_t{5, 6, "Sync"}},
                            cam_capture_record_t{cam_track_definition_record_t{5, 4, "Memory"}}));

    // Every GPU job (those with a parent) by uid: track, duration, parent,
    // dependencies.
    std::map<std::uint32_t, cam_job_record_t> gpu_jobs;
    std::vector<std::string> names;
    for (const auto& record : cam.jobs) {
        const auto& job = std::get<cam_job_record_t>(record);
        names.emplace_back(job.label);
        if (job.linked_job_uid != none) {
            gpu_jobs.emplace(job.job_uid, job);
        }
    }
    // Eleven jobs in all: four with a parent and seven without. emplace keeps the first job of a
    // uid, so a repeated uid would leave fewer than four entries in the map.
    EXPECT_EQ(names.size(), 11u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "clEnqueueNDRangeKernel"), 2);
    EXPECT_EQ(std::count(names.begin(), names.end(), "3jobs"), 1);
    ASSERT_EQ(gpu_jobs.size(), 4u);
    // Track 3 is the Execution track defined above. The uid goes into each failure message, as
    // four calls share these checks.
    const auto expect_job = [&](std::uint32_t uid, std::uint32_t parent, std::vector<std::uint32_t> dependencies) {
        const cam_job_record_t& job = gpu_jobs.at(uid);
        EXPECT_EQ(job.track_uid, 3u) << uid;
        EXPECT_EQ(job.duration, 30) << uid;
        EXPECT_EQ(job.linked_job_uid, parent) << uid;
        EXPECT_EQ(job.dependencies, dependencies) << uid;
        EXPECT_EQ(job.label, "vector_add") << uid;
    };
    // The kernels form a chain: 6 depends on 1, 7 on 6 and 8 on 7, while each has a parent job of
    // its own.
    expect_job(1, 4, {});
    expect_job(6, 10, {1});
    expect_job(7, 11, {6});
    expect_job(8, 12, {7});
    EXPECT_TRUE(f.state == nullptr);
}

// Channels of an unsupported version through pass two's real state: the
// capture's warnings hold the version's warning once however many channels
// raise it, one per version, and nothing of the channels is written.
TEST(dulra_pass_two, an_unsupported_version_is_warned_once_per_version)
{
    const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);
    ozqformat::test::pass_two_state_fixture_t f(
        all_on, 965, [](db::db_writer_event_consumer_t& consumer) { return db::make_db_stream_families(consumer); });
    const test::bytes_t example = testing::zolp::example_channel();
    // Three channels but two versions: the repeated 7 must add nothing, so two warnings are
    // expected.
    for (const std::uint8_t version : {7, 7, 4}) {
        const auto processor = make_dulra_uds_data_processor(*f.state);
        const test::bytes_t first{version, 0, 0};
        // An empty message ahead of the version byte must neither fail nor count as the start of
        // the channel.
        processor->consume(nullptr, 0);
        processor->consume(first.data(), first.size());
        // These bytes are a whole valid channel on their own; after the refused version they must
        // yield no jobs.
        processor->consume(example.data(), example.size());
        processor->finish();
    }
    f.state->opencl_generator()->finish(f.state->enqueuer());
    f.state->queue().drain();
    std::vector<std::string> warnings;
    for (const warning_t& warning : f.state->writer().warnings()) {
        warnings.push_back(warning.title + ": " + warning.text);
    }
    EXPECT_THAT(warnings, UnorderedElementsAre("Protocol Error: The Dulra protocol version 7 is not supported",
                                               "Protocol Error: The Dulra protocol version 4 is not supported"));
    f.close();
    const auto reader = f.files.read(f.flags);
    const auto& directories = reader->contents().directories;
    const auto root = ozqformat::test::find_child(directories, ::vantor::db::db_root_id,
                                                  ::vantor::db::db_key_of(::vantor::db::db_root_type_key_t::cam));
    // A database without CAM data may lack the root directory, the VM's directory or its children.
    // Each is tested before read_cam, which would throw on a missing one.
    if (root) {
        const auto vm = ozqformat::test::find_child(directories, *root, ::vantor::db::db_key_of(vm0));
        EXPECT_TRUE(!vm || !directories.contains(*vm) || read_cam(*reader).jobs.empty());
    }
}

} // namespace
} // namespace vantor::ozqformat::external
