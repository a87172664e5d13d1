/*
 * Tests the check that holds the ranges named by an index.db against the size of its data.db and
 * names the kind of damage it finds. One database produced by the writers serves as the sound
 * input; the tests cut it byte by byte or place it on disk. For ranges and entries chosen by hand,
 * index_builder_t composes the index directly. Tests in memory pass index bytes and a data size to
 * find_db_damage, while those about files pass two paths to find_db_files_damage.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "db/read/db_damage.hpp"
#include "db/write/db_structure_base.hpp"
#include "db_test_support.hpp"

namespace vantor::db::read {
namespace {
namespace damage {

using test::bytes_t;
using test::index_builder_t;
using test::memory_sink_t;

// A three-record stream with a keyed record beside a second stream of two
// records, as the writer lays them out: records first, each stream's L1
// block after them, the keyed record where it was placed.
struct written_db_t {
    bytes_t index;
    bytes_t data;
};

const written_db_t& small_database()
{
    // Built on the first call and shared by the tests after it, hence const: a test that cuts the
    // index takes a span of its first bytes and leaves the vector alone.
    static const written_db_t written = [] {
        // The root owns the sinks, but their state is shared with these pointers, so the bytes can
        // still be copied once the root is gone.
        auto index = std::make_shared<memory_sink_t::state_t>();
        auto data = std::make_shared<memory_sink_t::state_t>();
        {
            write::capture_db_root_t<memory_sink_t> root(all_features_policy(), std::make_unique<memory_sink_t>(index),
                                                         std::make_unique<memory_sink_t>(data),
                                                         db_data_chunk_alignment);
            auto first = root.open_root_key_stream(db_root_type_key_t::scheduler, 0);
            auto second = root.open_root_key_stream(db_root_type_key_t::scheduler, 1);
            for (int i = 0; i < 3; ++i) {
                // Keys 1000, 1250 and 1500 with payloads of 5, 13 and 21 bytes.
                first->write_record(1000 + 250 * i, i, std::string(5 + 8 * i, 'x'));
            }
            second->write_record(10, 0, std::string(70, 'y'));
            first->write_keyed_record(1, std::string("keyed"));
            second->write_record(20, 1, std::string(3, 'z'));
            // Both streams close before the root, and the scope ends before the copy below, so the
            // images are taken when no writer is left to add to them.
            first->close();
            second->close();
            root.close();
        }
        return written_db_t{index->bytes, data->bytes};
    }();
    return written;
}

std::string name_of(db_damage_t damage)
{
    // Comparing descriptions instead of enum values makes a failed expectation print words.
    return std::string(describe(damage));
}

TEST(db_damage, a_database_as_written_is_whole)
{
    const auto& db = small_database();
    EXPECT_EQ(name_of(find_db_damage(all_features_policy(), db.index, db.data.size())), name_of(db_damage_t::none));
    // Zeros up to the next chunk boundary, as an aligned copy may leave them.
    const std::uint64_t padded = (db.data.size() + db_data_chunk_alignment - 1) / db_data_chunk_alignment *
                                 db_data_chunk_alignment;
    // A size already on a boundary is left as it is by the rounding; any other grows by less than
    // one chunk, which must not count as an unnamed tail.
    EXPECT_EQ(find_db_damage(all_features_policy(), db.index, padded), db_damage_t::none);
}

// Every cut of either file is damage, whatever byte it falls on; an index.db
// cut at the end of an entry reads to its end and shows only in the bytes of
// data.db that nothing names any more.
TEST(db_damage, every_cut_of_either_file_is_damage)
{
    const auto& db = small_database();
    std::set<std::string> index_damages;
    // Stops one short of the full size, because the uncut index is sound and would break the
    // expectation below.
    for (std::size_t n = 0; n < db.index.size(); ++n) {
        const auto damage = find_db_damage(all_features_policy(), std::span(db.index).first(n), db.data.size());
        EXPECT_NE(damage, db_damage_t::none) << "index.db cut to " << n << " bytes";
        // A cut inside the header leaves nothing to parse, so it is reported as such even at zero
        // bytes.
        if (n < db_metadata_header_size) {
            EXPECT_EQ(damage, db_damage_t::header) << n;
        }
        index_damages.insert(name_of(damage));
    }
    // Compared as a whole set, so each of the three kinds must turn up at least once and no other
    // may. A named_range here would mean that a cut index named bytes beyond the complete data.db.
    EXPECT_EQ(index_damages, (std::set<std::string>{name_of(db_damage_t::header), name_of(db_damage_t::index_entry),
                                                    name_of(db_damage_t::unnamed_tail)}));
    // The last byte of data.db belongs to a named range, so losing even that one byte already
    // leaves a range reaching past the end.
    for (std::size_t n = 0; n < db.data.size(); ++n) {
        EXPECT_EQ(find_db_damage(all_features_policy(), db.index, n), db_damage_t::named_range)
            << "data.db cut to " << n << " bytes";
    }
}

TEST(db_damage, index_entries_and_named_ranges_are_checked)
{
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // Directory 2 under the root with key 12, holding stream 3 with key 0. Each call returns a
    // fresh builder, so one case cannot add entries to another.
    const auto tree = [] { return index_builder_t().directory(0, 12, 2).stream(2, 0, 3); };
    // Used on an entry whose last field is 0x4000, a value too large for one byte, so the field is
    // begun but not finished.
    const auto without_last_byte = [](bytes_t bytes) {
        bytes.pop_back();
        return bytes;
    };
    // Ranges are judged by their end: offset 64 with size 36 ends at 100 and fits 100 bytes, size
    // 37 ends at 101 and does not. The wrapping size gives 64 + (2^64 - 33), which is 31 in 64
    // bits and would look small if simply added. Two records of 60 bytes at offset 0 each fit, yet
    // together they name 120 of 100 bytes. A gap before the last range is accepted; bytes well
    // after it are an unnamed tail.
    const struct {
        const char* name;
        bytes_t index;
        std::uint64_t data_size;
        db_damage_t damage;
    } cases[] = {
        {"header only, no data", index_builder_t().bytes, 0, db_damage_t::none},
        {"header only, data beside it", index_builder_t().bytes, 64, db_damage_t::unnamed_tail},
        {"a feature word the policy refuses", index_builder_t(report_request_policy()).bytes, 0, db_damage_t::header},
        {"a block and a record that fill data.db", tree().l0(3, {0, 0, 5, 1, {0, 100}}).keyed(3, 1, 128, 72).bytes,
         200, db_damage_t::none},
        {"a block at data.db's end", tree().l0(3, {0, 0, 5, 1, {64, 36}}).bytes, 100, db_damage_t::none},
        // Values of one to ten bytes before the ranges, which the check
        // steps over rather than decodes.
        {"ids, keys and sequences of every length",
         index_builder_t()
             .directory(0, 0x3F, 0x40)
             .directory(0x40, std::uint64_t{1} << 20, std::uint64_t{1} << 41)
             .stream(std::uint64_t{1} << 41, huge, std::uint64_t{1} << 62)
             .l0(std::uint64_t{1} << 62, {std::numeric_limits<std::int64_t>::min(), huge, -1, std::uint64_t{1} << 55,
                                          {0, 60}})
             .keyed(huge, std::uint64_t{1} << 34, 64, 36)
             .bytes,
         100, db_damage_t::none},
        {"a block past data.db's end", tree().l0(3, {0, 0, 5, 1, {128, 8}}).bytes, 100, db_damage_t::named_range},
        {"a block across data.db's end", tree().l0(3, {0, 0, 5, 1, {64, 37}}).bytes, 100, db_damage_t::named_range},
        {"a record across data.db's end", tree().keyed(3, 1, 90, 11).bytes, 100, db_damage_t::named_range},
        {"a size that wraps the offset", tree().keyed(3, 1, 64, huge - 32).bytes, 100, db_damage_t::named_range},
        {"one record named twice over half of data.db",
         tree().keyed(3, 1, 0, 60).keyed(3, 2, 0, 60).bytes, 100, db_damage_t::named_range},
        {"data.db past the last named chunk", tree().l0(3, {0, 0, 5, 1, {0, 36}}).bytes, 100,
         db_damage_t::unnamed_tail},
        {"an entry of no kind", tree().entry(4).bytes, 0, db_damage_t::index_entry},
        {"an entry cut inside its last field", without_last_byte(tree().keyed(3, 1, 0, 0x4000).bytes), 0,
         db_damage_t::index_entry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(name_of(find_db_damage(all_features_policy(), c.index, c.data_size)), name_of(c.damage));
    }
}

TEST(db_damage, files_that_are_not_there_are_missing)
{
    test::temp_dir_t dir;
    const auto& db = small_database();
    test::write_file(dir / "index.db", db.index);
    EXPECT_EQ(find_db_files_damage(all_features_policy(), dir / "index.db", dir / "data.db"), db_damage_t::missing);
    // A directory of the right name is no data file, so the answer stays the same as with nothing
    // there.
    std::filesystem::create_directory(dir / "data.db");
    EXPECT_EQ(find_db_files_damage(all_features_policy(), dir / "index.db", dir / "data.db"), db_damage_t::missing);
    // The directory has to go first, since a file cannot be opened for writing at its path.
    std::filesystem::remove(dir / "data.db");
    test::write_file(dir / "data.db", db.data);
    EXPECT_EQ(find_db_files_damage(all_features_policy(), dir / "index.db", dir / "data.db"), db_damage_t::none);
    // An index.db that exists but is empty is a damaged header, not a missing file.
    test::write_file(dir / "index.db", {});
    EXPECT_EQ(find_db_files_damage(all_features_policy(), dir / "index.db", dir / "data.db"), db_damage_t::header);
}

// The check reads index.db and only the size of data.db: a data.db of a
// terabyte, sparse, is checked as fast as a small one, and reading or
// mapping it would not finish.
TEST(db_damage, the_data_file_is_never_read)
{
    test::temp_dir_t dir;
    constexpr std::uint64_t terabyte = std::uint64_t{1} << 40;
    // The block takes the last 64 bytes, so it ends exactly at one terabyte and leaves no tail.
    const auto index = index_builder_t().directory(0, 12, 2).stream(2, 0, 3).l0(3, {0, 0, 5, 1, {terabyte - 64, 64}});
    test::write_file(dir / "index.db", index.bytes);
    // Created empty first, because resize_file needs an existing file; growing it then writes no
    // data.
    test::write_file(dir / "data.db", {});
    std::filesystem::resize_file(dir / "data.db", terabyte);
    EXPECT_EQ(find_db_files_damage(all_features_policy(), dir / "index.db", dir / "data.db"), db_damage_t::none);
    // One byte less and the same block crosses the end, which shows that the size of the file is
    // really consulted.
    std::filesystem::resize_file(dir / "data.db", terabyte - 1);
    EXPECT_EQ(find_db_files_damage(all_features_policy(), dir / "index.db", dir / "data.db"),
              db_damage_t::named_range);
}

} // namespace damage
} // namespace
} // namespace vantor::db::read
