/*
 * Checks when jitdump metadata written earlier still counts as current for a set of dumps. Each
 * test builds a capture_t, which puts dumps and a small database into a temporary directory and
 * makes a generation result from them. The test then writes image metadata with a chosen hash,
 * changes dumps or metadata files on disk, and asks is_valid_jitdump_metadata() again. The outcome
 * depends on the stored hash and on the state of functions.bin and opcodes.bin.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "analysis/db/write/metadata/db_executable_paths_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"
#include "analysis/db_generation_result.hpp"
#include "analysis/images/image_hash.hpp"
#include "analysis/images/image_metadata_writer.hpp"
#include "jitdump/jitdump_metadata_check.hpp"
#include "temporary_directory.hpp"
#include "testing/codec_failure.hpp"
#include "testing/jitdump_writer.hpp"

namespace vantor::jitdump {
namespace {

namespace images = analysis::images;
namespace enc = vantor::testing::jitdump;

// A capture whose database holds what a generation result reads, and whose
// jitdumps directory holds the given dumps.
struct capture_t {
    // Must stay the first member: directory is initialised from its path, and being destroyed last
    // it outlives the result.
    vantor::testing::temporary_directory_t root;
    analysis::capture_directory_t directory{root.path()};
    std::set<std::filesystem::path> dumps;
    std::unique_ptr<analysis::db_generation_result_t> result;

    explicit capture_t(std::size_t dump_count)
    {
        std::filesystem::create_directories(directory.db_directory());
        std::filesystem::create_directories(directory.jitdumps_directory());
        analysis::db::write::executable_paths_metadata_writer_t(build_id_t{}).save(directory.db_directory());
        analysis::db::write::kernel_symbols_metadata_writer_t().save(directory.db_directory());
        for (std::size_t i = 0; i < dump_count; ++i) {
            const std::filesystem::path path = directory.jitdumps_directory() / ("jit-" + std::to_string(i) + ".dump");
            enc::jitdump_writer_t file;
            // The pid makes the contents of the dumps differ from one another.
            file.code_load(1, {.pid = static_cast<std::uint32_t>(i), .code_addr = 0x1000, .name = "f", .code = {1, 2}});
            enc::write_file(path, file.bytes());
            dumps.insert(path);
        }
        // The result takes over a copy, because is_valid() and the tests still need dumps.
        std::set<std::filesystem::path> files = dumps;
        result = analysis::make_db_generation_result(directory, {}, {}, {}, std::move(files), false);
    }

    [[nodiscard]] std::filesystem::path metadata_dir(report_sub_item_t item = report_sub_item_t::samples) const
    {
        return get_jitdump_metadata_path(*result, item);
    }

    // May be called repeatedly on one capture; the tests count on the later hash replacing the
    // earlier one. It changes files on disk but no member, so it works on a const capture.
    void write_metadata(std::uint64_t image_hash, report_sub_item_t item = report_sub_item_t::samples) const
    {
        std::filesystem::create_directories(metadata_dir(item));
        images::image_metadata_header_t header;
        header.image_hash = image_hash;
        // Nothing is added before finish(), so the metadata carries no functions, just the header
        // with the hash that the tests are about.
        images::make_image_metadata_writer(metadata_dir(item) / "functions.bin", metadata_dir(item) / "opcodes.bin",
                                           header)
            ->finish();
    }

    [[nodiscard]] bool is_valid(report_sub_item_t item = report_sub_item_t::samples) const
    {
        return is_valid_jitdump_metadata(*result, dumps, item);
    }
};

TEST(jitdump_metadata_check, without_dumps_and_metadata_it_is_current)
{
    const capture_t capture(0);
    // No metadata exists yet, and without dumps none is needed.
    EXPECT_TRUE(capture.is_valid());
    // Metadata of no dumps records the hash of the empty set.
    capture.write_metadata(0);
    EXPECT_TRUE(capture.is_valid());
    capture.write_metadata(1);
    // Having no dumps does not switch the comparison off: a hash other than that of the empty set
    // is still stale.
    EXPECT_FALSE(capture.is_valid());
}

TEST(jitdump_metadata_check, metadata_holds_while_the_dumps_are_unchanged)
{
    const capture_t capture(2);
    EXPECT_EQ(capture.metadata_dir(), capture.directory.root / "report-new" / "samples" / "jitdump");
    EXPECT_FALSE(capture.is_valid());
    capture.write_metadata(images::compute_image_hash(capture.dumps));
    EXPECT_TRUE(capture.is_valid());
    // Metadata belongs to one report item. It was written for samples, so spe has none and is
    // stale with the same dumps.
    EXPECT_FALSE(capture.is_valid(report_sub_item_t::spe));

    // One byte of one dump changed.
    const std::filesystem::path changed = *capture.dumps.rbegin();
    {
        // Opening for both input and output keeps the content, so the last byte is replaced and
        // the file size stays the same. The scope closes the stream, which flushes the byte before
        // the next check.
        std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(-1, std::ios::end);
        file.put('\x7f');
    }
    EXPECT_FALSE(capture.is_valid());
}

TEST(jitdump_metadata_check, missing_or_empty_files_make_it_stale)
{
    const auto functions = [](const capture_t& c) { return c.metadata_dir() / "functions.bin"; };
    const auto opcodes = [](const capture_t& c) { return c.metadata_dir() / "opcodes.bin"; };
    {
        const capture_t capture(1);
        capture.write_metadata(images::compute_image_hash(capture.dumps));
        // An empty functions.bin means stale metadata, unlike an empty opcodes.bin, which raises
        // an error in the next test.
        std::filesystem::resize_file(functions(capture), 0);
        EXPECT_FALSE(capture.is_valid());
    }
    {
        const capture_t capture(1);
        capture.write_metadata(images::compute_image_hash(capture.dumps));
        std::filesystem::remove(opcodes(capture));
        EXPECT_FALSE(capture.is_valid());
    }
    {
        // Without dumps, missing metadata is no metadata.
        const capture_t capture(0);
        capture.write_metadata(0);
        std::filesystem::remove(functions(capture));
        EXPECT_TRUE(capture.is_valid());
    }
}

// A file that exists but is not metadata is the readers' error, not "stale".
TEST(jitdump_metadata_check, foreign_metadata_files_raise_the_readers_errors)
{
    const capture_t capture(1);
    capture.write_metadata(images::compute_image_hash(capture.dumps));
    std::filesystem::resize_file(capture.metadata_dir() / "opcodes.bin", 0);
    EXPECT_EQ(vantor::testing::codec_failure_of([&] { (void)capture.is_valid(); }).code,
              static_cast<int>(codec_error_t::invalid_db_metadata_file));

    // Writes both files again, so that opcodes.bin is sound and the error below can come from
    // functions.bin alone.
    capture.write_metadata(images::compute_image_hash(capture.dumps));
    // One byte is enough to make the file count as not empty and to reach the reader's version
    // check.
    vantor::testing::write_text_file(capture.metadata_dir() / "functions.bin", std::string(1, '\x04'));
    EXPECT_EQ(vantor::testing::codec_failure_of([&] { (void)capture.is_valid(); }),
              (vantor::testing::codec_failure_t{static_cast<int>(codec_error_t::invalid_version_number),
                                                "image_metadata_reader_t cannot open this file"}));
}

} // namespace
} // namespace vantor::jitdump
