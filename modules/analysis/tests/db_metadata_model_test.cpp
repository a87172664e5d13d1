/*
 * Writes small capture databases with the metadata writers and checks what comes back through the
 * combined metadata model, the generation result built around it, and the capture metadata loader.
 * The model reads its documents while it is constructed, so everything must be saved before that
 * point and a bad document makes construction throw. Executable paths and kernel symbols have to
 * exist, which is why the fixture always saves both; the others read as empty when absent. The
 * loader looks at the state document first and goes no further without it.
 */
#include "analysis/capture_metadata.hpp"
#include "analysis/db/read/db_metadata_model.hpp"
#include "analysis/db_generation_result.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "analysis/db/write/metadata/db_applications_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_counters_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_devices_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_executable_paths_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_state_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_warnings_metadata_writer.hpp"
#include "analysis/db/write/metadata/executable_path_pool.hpp"
#include "core/codec_error.hpp"
#include "temporary_directory.hpp"
#include "xml_fixture.hpp"

namespace vantor::analysis {
namespace {

using testing::temporary_directory_t;
using testing::write_text_file;

// Handed to the model directly, so the model tests need no state.xml. It is constant, and tests
// that move a state into a call make a copy first.
const db::state_metadata_t state{"capture", "edition", 1, 2, false, false, true};

// A capture directory whose db holds the two strict documents, with the given
// paths (path, build id hex, referenced) in id order from 3.
struct capture_fixture_t {
    // Must stay declared before directory, whose initialiser uses the path of this member.
    temporary_directory_t root;
    capture_directory_t directory{root.path()};

    explicit capture_fixture_t(const std::vector<std::tuple<std::string, std::string, bool>>& paths = {})
    {
        // The writers below save into this directory, so it is created before either of them runs.
        std::filesystem::create_directories(directory.db_directory());
        db::write::executable_path_pool_t pool;
        db::write::executable_paths_metadata_writer_t writer(build_id_t{});
        for (const auto& [path, build_id, referenced] : paths) {
            writer.add_path(*pool.intern(path, build_id_t::from_hex_string(build_id)), referenced);
        }
        writer.save(directory.db_directory());
        // Saved without modules, just so that the document exists. A test that needs symbols saves
        // its own over it.
        db::write::kernel_symbols_metadata_writer_t().save(directory.db_directory());
    }

    // Left out of the constructor so that a test can first check what happens without state.xml
    // and then add it. The edition is passed before the name.
    void write_state() const
    {
        db::write::write_state_metadata(directory.db_directory(), state.edition, state.name, 2,
                                        db::time_unit_t::nanoseconds, false, true);
    }
};

TEST(db_metadata_model, reads_every_document)
{
    capture_fixture_t capture({{"/bin/a", "", true}});
    const auto db = capture.directory.db_directory();
    db::write::counters_metadata_writer_t counters;
    // Read back below under key 5 and then key 0.
    counters.add_atrace_counter(0, 5, "atrace", 0);
    counters.save(db);
    model::generic_process_model_t processes;
    // The thread added next refers to this process by its unique id 1, not by its process number
    // 10.
    processes.add_process(unique_process_id_t{1}, vm_uid_t{0}, 10, std::nullopt, "p");
    processes.add_thread(unique_process_id_t{1}, unique_thread_id_t{2}, 11, false, false, false, "t", 0, 1);
    db::write::applications_metadata_writer_t(processes).save(db);
    db::write::warnings_metadata_writer_t warnings;
    warnings.add_warning("w", "text", warning_category_t::database, warning_severity_t::low);
    warnings.save(db);
    db::write::kernel_symbols_metadata_writer_t kernel;
    kernel.add_module(vm_uid_t{0}, std::vector{ds::lnx::kallsyms_entry_t{"", "start", 0x1000,
                                                                         ds::lnx::kallsyms_entry_type_t::text_global}});
    // Replaces the empty document that the fixture saved.
    kernel.save(db);
    const db::cluster_names_t clusters{{cluster_no_t{0}, "little"}};
    const db::device_cpus_t cpus{
        {vm_uid_t{0}, {{0, db::device_cpu_t{cluster_no_t{0}, {std::nullopt, "c", 0xd05, 0}}}}}};
    db::write::device_metadata_writer_t(clusters, cpus).save(db);
    db::write::virtual_machines_metadata_writer_t vms;
    vms.add_vm(vm_uid_t{0}, ozqformat::capture::delta_timestamp_t{50}, 0, 1050, 2050, std::nullopt, false);
    vms.save(db);

    // Built only after the last save, since later changes to the files would not reach a model
    // that has already read them.
    const db::read::db_metadata_model_t model(db, state);
    EXPECT_EQ(model.db_directory(), db);
    EXPECT_EQ(model.state(), state);
    EXPECT_EQ(*model.counters().atrace_counters.at(5).at(0).counter, "atrace");
    EXPECT_EQ(model.get_devices(), (db::device_metadata_t{clusters, cpus}));
    // The duration is the difference of the two times given to add_vm: 2050 - 1050 = 1000. The
    // delta timestamp of 50 plays no part in it.
    EXPECT_EQ(model.virtual_machines().at(vm_uid_t{0}).duration, 1000u);
    EXPECT_EQ(model.executable_paths().entries().at(0).path, "/bin/a");
    EXPECT_EQ(model.kernel_symbols().find_symbol(vm_uid_t{0}, 0x1000)->symbol, "start");
    // Compares the whole process model, so the process and its thread must both survive the round
    // trip.
    EXPECT_EQ(model.applications(), processes);
    EXPECT_EQ(model.warnings().size(), 1u);
}

TEST(db_metadata_model, only_the_strict_documents_must_exist)
{
    {
        // The fixture has saved only the two required documents, so each accessor below stands for
        // a file that is absent.
        capture_fixture_t capture;
        const db::read::db_metadata_model_t model(capture.directory.db_directory(), state);
        EXPECT_TRUE(model.counters().metrics.empty());
        EXPECT_TRUE(model.get_devices().cpus.empty());
        EXPECT_TRUE(model.virtual_machines().empty());
        EXPECT_TRUE(model.applications().processes().empty());
        EXPECT_TRUE(model.warnings().empty());
    }
    {
        capture_fixture_t capture;
        // Removing a file that does not exist is no error here. With a misspelt name the document
        // would stay in place and the expected failure would not come.
        std::filesystem::remove(capture.directory.db_directory() / "executable_paths.xml");
        EXPECT_EQ(testing::codec_failure_text(
                      [&] { db::read::db_metadata_model_t(capture.directory.db_directory(), state); }),
                  "Could not load executable paths metadata: Invalid db metadata file");
    }
    {
        // Retried for three seconds before it fails.
        capture_fixture_t capture;
        // This file name is spelt with a hyphen, while executable_paths.xml has an underscore.
        std::filesystem::remove(capture.directory.db_directory() / "kernel-symbols.xml");
        EXPECT_EQ(testing::codec_failure_text(
                      [&] { db::read::db_metadata_model_t(capture.directory.db_directory(), state); }),
                  "Could not load kernel symbols metadata: Invalid db metadata file");
    }
}

TEST(make_db_generation_result, moves_everything_in)
{
    capture_fixture_t capture;
    capture_metadata_t images{{"/bin/a", build_id_t::from_hex_string("aa")}};
    std::vector<elfdwarf::processed_image_t> processed{{"a", "", "/img/a", "", true}};
    std::set<std::filesystem::path> jitdumps{"/tmp/jit-1.dump"};
    db::state_metadata_t moved_state = state;
    const bool regenerate = true;
    // The capture directory is passed without a move, because the fixture's own copy is compared
    // with the result afterwards.
    const auto result = make_db_generation_result(capture.directory, std::move(moved_state), std::move(images),
                                                  std::move(processed), std::move(jitdumps), regenerate);
    // Fatal, as the checks that follow dereference the pointer.
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->capture_directory.root, capture.directory.root);
    EXPECT_EQ(result->db_metadata_model.state(), state);
    EXPECT_EQ(result->capture_metadata.at("/bin/a"), build_id_t::from_hex_string("aa"));
    EXPECT_EQ(result->processed_images.at(0).name, "a");
    EXPECT_THAT(result->jitdump_files, ::testing::ElementsAre("/tmp/jit-1.dump"));
    EXPECT_TRUE(result->regenerate_reports);
    // Empty arguments show that the contents were handed over and not copied.
    EXPECT_TRUE(images.empty());
    EXPECT_TRUE(processed.empty());
    EXPECT_TRUE(jitdumps.empty());
}

// Under ASan, a constructor that throws halfway must free what it built.
TEST(make_db_generation_result, a_failed_read_leaks_nothing)
{
    capture_fixture_t capture;
    // Gives the model a filled document besides the one that fails, so there is something to free.
    db::write::counters_metadata_writer_t counters;
    counters.add_atrace_counter(0, 5, "atrace", 0);
    counters.save(capture.directory.db_directory());
    // The file is present and well formed but its content is refused, so the message starts with
    // "invalid" where a missing file gives "Could not load".
    write_text_file(capture.directory.db_directory() / "executable_paths.xml", "<executable_paths version=\"1\"/>");
    capture_metadata_t images{{"/bin/a", build_id_t()}};
    EXPECT_EQ(testing::codec_failure_text([&] {
                  // The temporary copy of the state is needed because the shared constant cannot
                  // be moved from.
                  make_db_generation_result(capture.directory, db::state_metadata_t(state), std::move(images), {}, {},
                                            false);
              }),
              "invalid executable paths metadata: Invalid db metadata file");
}

TEST(load_capture_metadata, referenced_paths_with_their_first_build_id)
{
    // The reader refuses a path text under two ids, so every text is
    // listed once; a reserved id is never listed.
    capture_fixture_t capture;
    // Three of the five entries should remain: id 2 is reserved and dropped although it is
    // referenced, and id 4 is not referenced. Ids 3, 5 and 6 are kept.
    write_text_file(capture.directory.db_directory() / "executable_paths.xml",
                    "<executable_paths><path id=\"2\" path=\"/bin/kernel\" referenced=\"yes\"/>"
                    "<path id=\"3\" path=\"/bin/a\" referenced=\"yes\"/>"
                    "<path id=\"4\" path=\"/bin/b\" build_id=\"bb\"/>"
                    "<path id=\"5\" path=\"/bin/c\" build_id=\"cc\" referenced=\"yes\"/>"
                    "<path id=\"6\" path=\"a\" build_id=\"aa\" referenced=\"yes\"/></executable_paths>");
    // The paths document is already complete here, so the empty result comes from the missing
    // state alone.
    EXPECT_TRUE(load_capture_metadata(capture.directory).empty()) << "no state.xml";
    capture.write_state();
    const capture_metadata_t images = load_capture_metadata(capture.directory);
    EXPECT_EQ(images.size(), 3u);
    // An entry without a build_id attribute is still listed, with an empty build id.
    EXPECT_TRUE(images.at("/bin/a").empty());
    EXPECT_EQ(images.at("/bin/c"), build_id_t::from_hex_string("cc"));
    EXPECT_EQ(images.at("a"), build_id_t::from_hex_string("aa"));
    EXPECT_FALSE(images.contains("/bin/b"));
    EXPECT_FALSE(images.contains("/bin/kernel"));
}

TEST(load_capture_metadata, without_state_no_other_document_is_read)
{
    capture_fixture_t capture;
    // Would throw if it were read.
    write_text_file(capture.directory.db_directory() / "executable_paths.xml", "<executable_paths version=\"9\"/>");
    EXPECT_TRUE(load_capture_metadata(capture.directory).empty());
    // A state.xml that is present but gives no usable state counts as absent: the result is empty
    // and nothing is thrown. The paths document is still the one that would throw if it were
    // reached.
    write_text_file(capture.directory.db_directory() / "state.xml", "<state version=\"20240818\"/>");
    EXPECT_TRUE(load_capture_metadata(capture.directory).empty());
}

} // namespace
} // namespace vantor::analysis
