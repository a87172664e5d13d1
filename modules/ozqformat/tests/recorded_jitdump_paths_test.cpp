/*
 * Feeds a hand-written executable_paths.xml to the collector and checks which of its paths come
 * back as recorded jitdumps. The database directory is filled in steps, because the collector is
 * expected to return nothing until state.xml stands beside the other metadata files.
 */
#include "ozqformat/capture/recorded_jitdump_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "analysis/db/write/metadata/db_executable_paths_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_state_metadata_writer.hpp"
#include "temporary_directory.hpp"

namespace vantor::ozqformat::capture {
namespace {

using testing::temporary_directory_t;
using testing::write_text_file;

TEST(collect_recorded_jitdump_paths, dump_files_under_a_jit_directory)
{
    temporary_directory_t root;
    const analysis::capture_directory_t directory{root.path()};
    const auto db = directory.db_directory();
    std::filesystem::create_directories(db);
    analysis::db::write::kernel_symbols_metadata_writer_t().save(db);
    // Ids 3 and 4 are the ones expected back. Each of the others misses in its own way: 2 lies
    // directly under the root, 5 spells JIT in capitals, 6 has no directory, 7 goes on after
    // .dump, and 8 has no jit in its path.
    write_text_file(db / "executable_paths.xml", "<executable_paths><path id=\"2\" path=\"/jit-0.dump\"/>"
                                                 "<path id=\"3\" path=\"/data/jit-1.dump\"/>"
                                                 "<path id=\"4\" path=\"/x/jitcache/a.dump\" referenced=\"yes\"/>"
                                                 "<path id=\"5\" path=\"/x/JIT-1.dump\"/>"
                                                 "<path id=\"6\" path=\"jit-1.dump\"/>"
                                                 "<path id=\"7\" path=\"/x/jit-1.dump.old\"/>"
                                                 "<path id=\"8\" path=\"/x/a.dump\"/></executable_paths>");
    EXPECT_TRUE(collect_recorded_jitdump_paths(directory).empty()) << "no state.xml";

    analysis::db::write::write_state_metadata(db, "", "", 0, analysis::db::time_unit_t::nanoseconds, false, true);
    EXPECT_THAT(collect_recorded_jitdump_paths(directory),
                ::testing::UnorderedElementsAre("/data/jit-1.dump", "/x/jitcache/a.dump"));
}

} // namespace
} // namespace vantor::ozqformat::capture
