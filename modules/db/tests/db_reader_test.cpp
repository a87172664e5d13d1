/*
 * Tests the read side of the database, from the bytes of index.db to single records in data.db.
 * parse_db_metadata_file turns an index into maps of directories, streams, L0 entries and keyed
 * records; open_db_root joins them with a page file, and read_stream walks a stream in key order.
 * Hand-made indexes and L1 blocks cover malformed input and exact lane layouts, while databases
 * produced by the writers are read back and compared. Errors are compared by text, so a changed
 * message or assertion expression fails here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/codec/codec.hpp"
#include "db/read/db_l1_index_iterator.hpp"
#include "db/read/first_fit_lanes.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "db/write/db_structure_base.hpp"
#include "db_test_support.hpp"
#include "testing/hash_flood.hpp"

namespace vantor::db::read {
namespace {

using test::bytes_t;
using test::index_builder_t;
using test::memory_sink_t;
using capture_root_t = write::capture_db_root_t<memory_sink_t>;

// An L1 block from its entries as written: the first as is, the rest as
// differences.
bytes_t l1_block(const std::vector<l1_index_entry_t>& entries)
{
    // Each later entry is stored field by field as its difference from the one before: {100, 0,
    // 1000, 1} followed by {200, 5, 1001, 1} is packed as 100, 0, 1000, 1 and then 100, 5, 1, 0.
    // Order is not checked, so broken blocks can be made as well.
    bytes_t block;
    l1_index_entry_t previous{};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto fields = entries[i].to_fields();
        if (i != 0) {
            const auto before = previous.to_fields();
            for (std::size_t f = 0; f < fields.size(); ++f) {
                fields[f] -= before[f];
            }
        }
        // The array is sized for the largest entry; only the bytes actually used are appended,
        // since entries follow each other without padding.
        std::array<std::uint8_t, l1_entry_capacity> packed{};
        const auto used =
            codec::pack_packed_ints(codec::writable_span_t(packed), fields[0], fields[1], fields[2], fields[3]);
        block.insert(block.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(used));
        // The difference is taken from the original entry, not from the packed fields, which by
        // now hold differences themselves.
        previous = entries[i];
    }
    return block;
}

template <class function_t>
std::string codec_error_text(function_t&& call)
{
    // Gives one string for both kinds of refusal, and an empty one when the call succeeds. Any
    // other exception passes through and fails the test.
    try {
        call();
    } catch (const codec_exception_t& e) {
        // This one code gets a fixed text, so the table does not depend on the wording of its
        // message; other codec errors are told apart by theirs.
        return e.code() == codec_error_t::invalid_db_metadata_file ? "codec error 9" : e.what();
    } catch (const assertion_failure_t& e) {
        return e.what();
    }
    return "";
}

TEST(db_reader, metadata_corruption_is_named)
{
    const auto header_only = index_builder_t().bytes;
    // Copies the sound header and changes a single byte, so a refusal can only come from that
    // byte.
    const auto edited = [&](std::size_t at, std::uint8_t value) {
        auto bytes = header_only;
        bytes[at] = value;
        return bytes;
    };
    const auto cut = [](bytes_t bytes, std::size_t dropped) {
        bytes.resize(bytes.size() - dropped);
        return bytes;
    };
    // Cases that expect an assertion or a specific message have a valid header, because a bad
    // header ends parsing before any entry is looked at. Duplicate cases repeat one property at a
    // time: key 12 with ids 2 and 3 for the key, keys 12 and 13 with id 2 for the id. Ids 0 and 1
    // are taken by the root and the metadata, so a directory may use neither.
    const struct {
        const char* name;
        bytes_t index;
        const char* error;
    } cases[] = {
        {"23 bytes", cut(header_only, 1), "codec error 9"},
        {"magic", edited(0, 0x32), "codec error 9"},
        {"version 199", edited(8, 199), "codec error 9"},
        {"byte 13", edited(13, 0), "codec error 9"},
        {"word not accepted", index_builder_t(report_request_policy()).bytes, "codec error 9"},
        {"tag 4", index_builder_t().directory(0, 1, 2).entry(4).bytes, "codec error 9"},
        {"duplicate directory key", index_builder_t().directory(0, 12, 2).directory(0, 12, 3).bytes,
         "corrupted db metadata contains duplicate directory key"},
        {"duplicate directory id", index_builder_t().directory(0, 12, 2).directory(0, 13, 2).bytes,
         "corrupted db metadata contains duplicate directory id"},
        {"duplicate stream key", index_builder_t().directory(0, 12, 2).stream(2, 0, 3).stream(2, 0, 4).bytes,
         "corrupted db metadata contains duplicate stream key"},
        {"id of a directory and a stream", index_builder_t().directory(0, 12, 2).stream(2, 0, 2).bytes,
         "corrupted db metadata contains duplicate id used for directory and stream"},
        {"root id reused", index_builder_t().directory(0, 12, 0).bytes, "corrupted db metadata contains root id"},
        {"metadata id reused", index_builder_t().directory(0, 12, 1).bytes,
         "corrupted db metadata contains metadata id"},
        {"kind 2", index_builder_t().entry(1, 0, 12, 2, 2).bytes, "unexpected metadata entry type"},
        {"stream under the root", index_builder_t().stream(0, 0, 2).bytes,
         "corrupted db metadata contains stream parent id without hierarchy mapping"},
        {"directory under a missing parent", index_builder_t().directory(9, 0, 2).bytes,
         "corrupted db metadata contains directory parent id without hierarchy mapping"},
        {"parentless stream", index_builder_t().stream(9, 0, 2).bytes,
         "corrupted db metadata contains stream parent id without hierarchy mapping"},
        {"L0 entry without its stream", index_builder_t().directory(0, 1, 2).l0(3, {0, 0, 0, 0, {0, 64}}).bytes,
         "corrupted db metadata contains l0 index entry without matching stream mapping"},
        {"truncated entry", cut(index_builder_t().directory(0, 300, 2).bytes, 3),
         "failed to unpack value; chunk too short"},
    };
    for (const auto& c : cases) {
        // Nothing but the parser runs here: the errors must come from the index alone, with no
        // data.db opened.
        EXPECT_EQ(codec_error_text([&] { parse_db_metadata_file(all_features_policy(), c.index); }), c.error) << c.name;
    }
}

TEST(db_reader, the_tree_is_read_whatever_the_order_of_its_entries)
{
    // Tag 0 entries are skipped, a stream may stand before its directory,
    // one stream's L0 entries may lie around another's, and bytes 17-19 are
    // not checked.
    auto index = index_builder_t()
                     .entry(0)
                     .stream(2, 5, 3)
                     .stream(2, 6, 4)
                     .entry(0)
                     .directory(0, 12, 2)
                     .l0(3, {300, 1, 400, 0, {128, 5}})
                     .l0(4, {50, 0, 60, 0, {256, 5}})
                     .l0(3, {100, 0, 200, 5, {0, 5}})
                     .bytes;
    index[17] = 0xFF;
    const auto contents = parse_db_metadata_file(all_features_policy(), index);
    // Stream 3 came before directory 2 in the index, so parents can only be checked once all
    // entries are read.
    EXPECT_EQ(find_child(contents.streams, 2, 5), 3u);
    // Stream 3 was given its entries with first keys 300 and then 100, with one of stream 4
    // between them. Both must land in its list, and the list must be in key order, as the lanes
    // are built from it.
    const auto& l0 = contents.l0_index.at(3);
    ASSERT_EQ(l0.size(), 2u);
    EXPECT_EQ(l0[0].first_key, 100) << "L0 entries come back sorted";
    ASSERT_EQ(contents.l0_index.at(4).size(), 1u);
    EXPECT_EQ(contents.l0_index.at(4)[0].first_key, 50);

    test::temp_dir_t dir;
    const auto empty_root = open_db_root<db_root_type_key_t>(
        test::page_file_of(dir, {}), parse_db_metadata_file(all_features_policy(), index_builder_t().bytes));
    // Asking whether a child exists is allowed on an empty tree, while asking for its id below is
    // an assertion.
    EXPECT_FALSE(empty_root->has_child(db_root_type_key_t::cam)) << "a database without directories has no child";
    EXPECT_EQ(test::assertion_text([&] { empty_root->child_directory_id(db_root_type_key_t::cam); }),
              "parents_it != map.end()");
    // The root does have children here, 12 among them, so the lookup passes the parent and fails
    // on the key. The empty tree above fails one step earlier, at the parent, hence the other
    // text.
    EXPECT_EQ(test::assertion_text([&] { find_child(contents.directories, 0, 13); }),
              "result_it != parents_children.end()");
    // An id without entries gives an empty list, not an error, so a stream that holds no records
    // can be read like any other.
    EXPECT_TRUE(empty_root->find_stream_entries(3).empty());
    EXPECT_TRUE(empty_root->find_keyed_records(3).empty());
}

TEST(db_reader, child_key_sets_list_the_children_of_one_kind_in_order)
{
    // Directory 2 holds two directories, written with key 30 before key 10; directory 3 holds two
    // streams, written with key 7 before key 1; directory 4 holds nothing.
    const auto contents = parse_db_metadata_file(all_features_policy(), index_builder_t()
                                                                            .directory(0, 5, 2)
                                                                            .directory(2, 30, 3)
                                                                            .directory(2, 10, 4)
                                                                            .stream(3, 7, 5)
                                                                            .stream(3, 1, 6)
                                                                            .bytes);
    test::temp_dir_t dir;
    const auto root = open_db_root<db_root_type_key_t>(test::page_file_of(dir, {}), contents);
    using root_t = db_root_base_t<db_root_type_key_t>;
    // The id says whose children are listed and the last argument which kind; the template
    // argument is the type the keys come back as.
    const db_directory_base_t<root_t, std::uint64_t> vms(*root, 2, db_node_kind_t::directory);
    EXPECT_EQ(vms.child_keys(), (std::set<std::uint64_t>{10, 30}));
    const db_directory_base_t<root_t, std::uint32_t> threads(*root, 3, db_node_kind_t::stream);
    EXPECT_EQ(threads.child_keys(), (std::set<std::uint32_t>{1, 7}));
    const db_directory_base_t<root_t, std::uint64_t> none(*root, 4, db_node_kind_t::stream);
    EXPECT_TRUE(none.child_keys().empty()) << "a directory without children has an empty set";
}

TEST(db_reader, ids_and_keys_of_one_bucket_spread_over_the_tables_of_the_index)
{
    // Directories under the root whose keys and ids share one bucket of an
    // unseeded table, a stream under each, whose ids do too, and keyed
    // records of as many owners: every table of the index is given one
    // bucket's worth of keys.
    constexpr std::size_t count = 2000;
    const auto directory_ids = testing::one_bucket_multiples(count, 1);
    // These must differ from the directory ids, because the parser refuses an id used for both a
    // directory and a stream.
    const auto stream_ids = testing::one_bucket_multiples(count, count + 1);
    // Guards the fixture itself: if the ids did not collide in an unseeded table, the bounds at
    // the end would hold for any hash and prove nothing.
    ASSERT_EQ(testing::identity_largest_bucket(directory_ids), count)
        << "the fixture chains a table hashed by std::hash";

    index_builder_t index;
    for (std::size_t i = 0; i < count; ++i) {
        // The id doubles as the key under the root, so one set of numbers loads both the table of
        // keys and the tables looked up by id. The ranges all name the same byte, which does not
        // matter as no data is read.
        index.directory(0, directory_ids[i], directory_ids[i])
            .stream(directory_ids[i], stream_ids[i], stream_ids[i])
            .l0(stream_ids[i], {0, 0, 1, 0, {0, 1}})
            .keyed(directory_ids[i], 1, 0, 1);
    }
    const auto contents = parse_db_metadata_file(all_features_policy(), index.bytes);
    // All the directories hang under parent 0, so a single inner table receives all 2000 keys.
    ASSERT_EQ(contents.directories.at(0).size(), count);
    using testing::largest_bucket;
    constexpr std::size_t bound = testing::seeded_bucket_limit;
    // Without a seed each of these would find 2000 keys in one bucket, as the assertion above
    // shows for the plain hash.
    EXPECT_LE(largest_bucket(contents.directories.at(0)), bound) << "directory keys under one parent";
    EXPECT_LE(largest_bucket(contents.streams), bound) << "stream parents";
    EXPECT_LE(largest_bucket(contents.l0_index), bound) << "streams of the L0 index";
    EXPECT_LE(largest_bucket(contents.keyed_records), bound) << "owners of keyed records";
}

TEST(db_reader, overlapping_blocks_are_merged_through_lanes)
{
    // Blocks (100,0)-(200,5), (150,0)-(300,1) and (300,1)-(400,0): the third
    // continues the first lane.
    const auto first = l1_block({{100, 0, 1000, 1}, {200, 5, 1001, 1}});
    const auto second = l1_block({{150, 0, 2000, 1}, {300, 1, 2001, 1}});
    const auto third = l1_block({{300, 1, 3000, 1}, {400, 0, 3001, 1}});
    bytes_t data;
    // The range is taken before the block is appended, while data.size() is still the block's
    // offset. The padding then moves the next block to a multiple of 64: a size of 1 becomes 64,
    // and 64 stays 64.
    const auto place = [&](const bytes_t& block) {
        const chunk_reservation_t range{data.size(), block.size()};
        data.insert(data.end(), block.begin(), block.end());
        data.resize((data.size() + 63) / 64 * 64);
        return range;
    };
    std::vector<l0_index_entry_t> l0{
        {100, 0, 200, 5, place(first)}, {150, 0, 300, 1, place(second)}, {300, 1, 400, 0, place(third)}};

    test::temp_dir_t dir;
    auto cursors = make_stream_reader_set(test::page_file_of(dir, data), std::span<const l0_index_entry_t>(l0));
    // The second block starts at (150,0), before the first ends at (200,5), and needs a lane of
    // its own. The third starts at (300,1), after (200,5), and goes back to lane 0, so three
    // blocks need two lanes.
    EXPECT_EQ(cursors.lane_count(), 2u);
    std::vector<std::int64_t> keys;
    for (; cursors.has_current(); cursors.advance()) {
        keys.push_back(cursors.current().key);
    }
    // Key 300 appears twice because the last entry of the second block and the first of the third
    // share the position (300,1); merging keeps both.
    EXPECT_EQ(keys, (std::vector<std::int64_t>{100, 150, 200, 300, 300, 400}));

    // The filter sees the key range of each L0 entry before lanes are chosen. Only the third block
    // starts at 300 or later, so one lane is left.
    const auto selected = make_stream_reader_set(test::page_file_of(dir, data), std::span<const l0_index_entry_t>(l0),
                                                 [](std::int64_t first_key, std::int64_t) { return first_key >= 300; });
    EXPECT_EQ(selected.lane_count(), 1u);

    // An empty block has no first entry to place in a lane, so it is refused when the set is made
    // and not while reading.
    l0[1].l1_offset.size = 0;
    EXPECT_EQ(test::assertion_text([&] {
                  make_stream_reader_set(test::page_file_of(dir, data), std::span<const l0_index_entry_t>(l0));
              }),
              "entry.l1_offset.size != 0");
}

// The lane choice of a scan over the lanes, first fit, as the reader defines it.
std::size_t scanned_lane(const std::vector<stream_position_t>& lasts, const stream_position_t& first)
{
    for (std::size_t lane = 0; lane < lasts.size(); ++lane) {
        // Only a start strictly before the lane's last position is an overlap; an equal position
        // may continue the lane. With lasts of (200,5) and (300,1), a start at (300,1) gets lane 0
        // although lane 1 would do as well.
        if (!stream_position_less_t()(first, lasts[lane])) {
            return lane;
        }
    }
    // One past the last lane means that a new one has to be opened.
    return lasts.size();
}

TEST(db_reader, lanes_are_found_first_fit_in_log_time)
{
    // Random entries, sorted or not, with repeated positions and lasts
    // before firsts (a damaged index): the tree picks the lane a scan picks.
    std::mt19937_64 random(7);
    for (int round = 0; round < 200; ++round) {
        first_fit_lanes_t<> fit;
        std::vector<stream_position_t> lasts;
        const auto position = [&] {
            // Keys from -4 to 4 and sequences from 0 to 2 give only 27 positions, so 60 entries
            // per round are bound to repeat some.
            return stream_position_t{static_cast<std::int64_t>(random() % 9) - 4, random() % 3};
        };
        for (int i = 0; i < 60; ++i) {
            const stream_position_t first = position();
            const stream_position_t last = position();
            const std::size_t expected = scanned_lane(lasts, first);
            // Checked before either structure changes, so both answer for the same set of lanes.
            ASSERT_EQ(fit.find(first), expected) << "round " << round << " entry " << i;
            if (expected == lasts.size()) {
                // add returns the index of the lane it opened, which is the old lane count; the
                // vector must therefore grow after the comparison.
                ASSERT_EQ(fit.add(last), lasts.size());
                lasts.push_back(last);
            } else {
                // The last position is replaced, not raised: as lasts are random it may move
                // backwards, and the tree has to follow it down as well as up.
                fit.set_last(expected, last);
                lasts[expected] = last;
            }
        }
    }

    // Entries that all overlap open one lane each: the comparisons stay near
    // n log n, where a scan of the lanes makes n^2 / 2.
    std::size_t comparisons = 0;
    // Counts through a reference, so the total is right even if the comparator is copied.
    const auto counted = [&comparisons](const stream_position_t& a, const stream_position_t& b) {
        ++comparisons;
        return stream_position_less_t()(a, b);
    };
    first_fit_lanes_t<decltype(counted)> fit(counted);
    constexpr std::size_t entries = 4096;
    for (std::size_t i = 0; i < entries; ++i) {
        // Each start has key 0 and each last has key 1 << 20, so no lane is ever free and find
        // must answer with the current count.
        const stream_position_t first{0, i};
        ASSERT_EQ(fit.find(first), fit.size());
        fit.add({1 << 20, i});
    }
    // The bound is 16 * 4096 * 12 = 786432 comparisons. A scan would make 4096 * 4095 / 2 =
    // 8386560, more than ten times as many, so the factor 16 leaves room without letting a scan
    // pass.
    EXPECT_LT(comparisons, 16 * entries * 12) << "12 = log2(entries)";
}

TEST(db_reader, l1_entries_must_increase)
{
    test::temp_dir_t dir;
    const auto read_all = [&](const bytes_t& block) {
        const auto page = test::page_file_of(dir, block);
        // One range covering the whole file makes the iterator decode the block from its first
        // entry to its last.
        db_l1_index_iterator_t<> it(page, {{0, block.size()}});
        std::vector<l1_index_entry_t> entries;
        for (; it.has_current(); it.next()) {
            entries.push_back(it.current());
        }
        return entries;
    };
    // Only position counts for the order: the sequence goes from 0 to 1 at the same key while the
    // size drops from 9 to 2.
    EXPECT_EQ(read_all(l1_block({{5, 0, 10, 9}, {5, 1, 19, 2}})).size(), 2u) << "a size may shrink";
    // Order is strict and by key first, then by sequence. An equal entry is refused just like one
    // going back, and a higher sequence does not make up for a lower key.
    const struct {
        const char* name;
        std::vector<l1_index_entry_t> entries;
    } broken[] = {
        {"repeated entry", {{5, 0, 10, 1}, {5, 0, 10, 1}}},
        {"key going back", {{5, 0, 10, 1}, {4, 1, 11, 1}}},
        {"sequence going back at one key", {{5, 3, 10, 1}, {5, 2, 11, 1}}},
    };
    for (const auto& c : broken) {
        EXPECT_EQ(test::assertion_text([&] { read_all(l1_block(c.entries)); }), "*current_index_entry < next_entry")
            << c.name;
    }
    // The two entries differ in size alone, 1 against 2, and are still refused: size does not take
    // part in the comparison.
    std::optional<l1_index_entry_t> last = l1_index_entry_t{5, 0, 10, 1};
    EXPECT_EQ(test::assertion_text([&] {
                  check_l1_order(last, l1_index_entry_t{5, 0, 10, 2});
              }),
              "(!last_entry) || (*last_entry < l1_entry)");
}

TEST(db_reader, reads_outside_the_data_file_are_refused)
{
    test::temp_dir_t dir;
    const auto page = test::page_file_of(dir, bytes_t(100, 0));
    // The last byte of 100 can be read, so the limits below are exact.
    EXPECT_EQ(page->read(99, 1).size(), 1u);
    // The offset must lie inside the file even if nothing is to be read, so a zero length at the
    // very end is refused.
    EXPECT_EQ(test::assertion_text([&] { page->read(100, 0); }), "offset < file_mapping.size()");
    // 50 + 51 is 101, one byte too many, although the offset alone is fine.
    EXPECT_EQ(test::assertion_text([&] { page->read(50, 51); }), "(offset + length) <= file_mapping.size()");
    // A length that would wrap offset + length around is still refused.
    EXPECT_EQ(test::assertion_text([&] { page->read(8, std::numeric_limits<std::uint64_t>::max() - 7); }),
              "(offset + length) <= file_mapping.size()");
    // With a size of 0 there is no valid offset, not even 0.
    const auto empty = test::page_file_of(dir, {});
    EXPECT_EQ(test::assertion_text([&] { empty->read(0, 0); }), "offset < file_mapping.size()");
}

// A capture database in memory, written through the writers.
struct written_db_t {
    // Held by shared pointer because the sinks belong to the root and go away with it, while the
    // test reads the bytes afterwards.
    std::shared_ptr<memory_sink_t::state_t> index = std::make_shared<memory_sink_t::state_t>();
    std::shared_ptr<memory_sink_t::state_t> data = std::make_shared<memory_sink_t::state_t>();
};

struct expected_record_t {
    // What was handed to the writer, kept to be compared with what the reader returns.
    std::int64_t key;
    std::uint64_t sequence;
    std::string payload;
};

// The random database: streams in several directories, some written in key
// order and some not, with keys spread wide enough to cut blocks by span.
TEST(db_reader, a_random_multi_stream_database_reads_back_record_for_record)
{
    constexpr int stream_count = 24;
    constexpr int record_count = 100'000;
    std::mt19937_64 random(20261216);
    written_db_t db;
    std::map<std::uint64_t, std::vector<expected_record_t>> expected;
    {
        capture_root_t root(all_features_policy(), std::make_unique<memory_sink_t>(db.index),
                            std::make_unique<memory_sink_t>(db.data), db_data_chunk_alignment);
        std::vector<std::unique_ptr<capture_root_t::stream_writer_type>> streams;
        // Sequences are counted per stream, so within a stream no two records share a position
        // even when their keys repeat.
        std::vector<std::uint64_t> sequences(stream_count, 0);
        std::vector<std::int64_t> clocks(stream_count, -5'000'000);
        for (int s = 0; s < stream_count; ++s) {
            auto directory = root.root_directory<std::uint64_t>(static_cast<db_root_type_key_t>(s % 3));
            // Stream s goes into directory s % 3, so each of the three directories holds eight
            // streams, all open at once while records are dealt out among them.
            streams.push_back(directory.open_stream(static_cast<std::uint64_t>(s)));
        }
        for (int i = 0; i < record_count; ++i) {
            const auto s = static_cast<int>(random() % stream_count);
            // Even streams count time forwards (with repeated keys), odd ones
            // jump anywhere in a window of 50 ms.
            const auto key = s % 2 == 0 ? (clocks[s] += static_cast<std::int64_t>(random() % 3) * 7919)
                                        : static_cast<std::int64_t>(random() % 50'000'000) - 25'000'000;
            // Lengths run from 0 to 39, so empty payloads occur too. The letter tells the stream,
            // and the first byte follows the record number, so swapped records or streams show up
            // as a wrong payload.
            std::string payload(random() % 40, static_cast<char>('a' + s));
            if (!payload.empty()) {
                payload[0] = static_cast<char>(i);
            }
            streams[s]->write_record(key, sequences[s], payload);
            // Filed under the id the writer gave the stream, since that is what the reader is
            // asked for. The sequence is increased only here, after the same value was used for
            // the write.
            expected[streams[s]->id()].push_back({key, sequences[s]++, payload});
        }
        for (auto& stream : streams) {
            stream->close();
        }
        // Closed after its streams; the database is parsed only once this scope has ended.
        root.close();
    }

    test::temp_dir_t dir;
    const auto root = open_db_root<db_root_type_key_t>(test::page_file_of(dir, db.data->bytes),
                                                       parse_db_metadata_file(all_features_policy(), db.index->bytes));
    EXPECT_EQ(root->root_keys(), (std::set<std::uint64_t>{0, 1, 2}));
    std::size_t records_read = 0;
    for (auto& [stream_id, records] : expected) {
        // The reader returns records by key and then sequence, whatever order they were written
        // in, so the expectation is sorted by the same comparison.
        std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
            return index_key_less(a.key, a.sequence, b.key, b.sequence);
        });
        auto cursors = root->read_stream(stream_id);
        for (const auto& record : records) {
            ASSERT_TRUE(cursors.has_current());
            const auto& entry = cursors.current();
            ASSERT_EQ(entry.key, record.key);
            ASSERT_EQ(entry.sequence, record.sequence);
            std::string payload;
            // The entry's size must cover exactly one encoded payload: too small and it would not
            // decode, too large and bytes would be left over.
            const auto rest = codec::read_field(root->read(entry.offset, entry.size), payload);
            ASSERT_EQ(payload, record.payload);
            ASSERT_TRUE(rest.empty());
            cursors.advance();
            ++records_read;
        }
        // Catches records returned beyond the expected ones, which the loop above would not
        // notice.
        EXPECT_FALSE(cursors.has_current());
    }
    // Guards against an expectation that lost records and so compared too little.
    EXPECT_EQ(records_read, std::size_t(record_count));
}

// Every prefix of a small valid database is either rejected with one of the
// reader's errors or read to its end; nothing reads outside the mapping.
TEST(db_reader, a_database_cut_at_any_byte_is_rejected_or_read_safely)
{
    written_db_t db;
    {
        capture_root_t root(all_features_policy(), std::make_unique<memory_sink_t>(db.index),
                            std::make_unique<memory_sink_t>(db.data), db_data_chunk_alignment);
        auto stream = root.open_root_key_stream(db_root_type_key_t::scheduler, 0);
        for (int i = 0; i < 3; ++i) {
            // Keys fall from 1500 to 1250 to 1000 while payloads grow from 5 to 13 to 21 bytes, so
            // the stream is written out of key order.
            stream->write_record(1000 + 250 * (2 - i), i, std::string(5 + 8 * i, 'x'));
        }
        stream->write_keyed_record(1, std::string("keyed"));
        stream->close();
        root.close();
    }
    test::temp_dir_t dir;
    // Touches each record that the index leads to, by stream and by key, and returns the sum of
    // their sizes. The index is parsed anew on each call, so a cut one fails in here and not
    // earlier.
    const auto read_everything = [&](const bytes_t& index, std::shared_ptr<const db_page_mmap_file_t> data) {
        const auto root =
            open_db_root<db_root_type_key_t>(std::move(data), parse_db_metadata_file(all_features_policy(), index));
        std::size_t bytes = 0;
        for (const auto& [parent, streams] : root->contents().streams) {
            for (const auto& [key, id] : streams) {
                for (auto cursors = root->read_stream(id); cursors.has_current(); cursors.advance()) {
                    bytes += root->read(cursors.current().offset, cursors.current().size).size();
                }
                for (const auto& record : root->find_keyed_records(id)) {
                    bytes += root->read(record.offset, record.size).size();
                }
            }
        }
        return bytes;
    };
    const auto& index = db.index->bytes;
    const auto& data = db.data->bytes;
    const auto whole_data = test::page_file_of(dir, data);
    // Each payload takes one byte more than its text: 5, 13, 21 and the 5 of the keyed record
    // become 6, 14, 22 and 6. This proves that the walk reaches all four records before its
    // outcome on cut files is trusted.
    ASSERT_EQ(read_everything(index, whole_data), 6u + 14u + 22u + 6u);

    const auto outcome = [&](const bytes_t& cut_index,
                             std::shared_ptr<const db_page_mmap_file_t> cut_data) -> std::string {
        // Only the reader's two kinds of error count as a rejection; any other exception leaves
        // the lambda and fails the test.
        try {
            read_everything(cut_index, cut_data);
            return "read";
        } catch (const codec_exception_t&) {
            return "codec";
        } catch (const assertion_failure_t&) {
            return "assertion";
        }
    };
    // After the header a cut may fall between entries and leave a shorter index that still reads,
    // so only cuts inside the header have a fixed outcome. For the rest it is enough that the call
    // comes back.
    for (std::size_t n = 0; n < index.size(); ++n) {
        const auto result = outcome(bytes_t(index.begin(), index.begin() + n), whole_data);
        if (n < db_metadata_header_size) {
            EXPECT_EQ(result, "codec") << "index.db cut at " << n;
        }
    }
    // The L1 block stands last in data.db, so every cut loses part of it.
    const auto cut_path = dir / "cut.db";
    test::write_file(cut_path, data);
    // Goes from the largest cut down to an empty file, so the same file can be shortened one byte
    // at a time without being rewritten. The page file is a temporary and is gone before the next
    // resize.
    for (std::size_t n = data.size(); n-- > 0;) {
        std::filesystem::resize_file(cut_path, n);
        EXPECT_EQ(outcome(index, open_db_page_file(mapped_file_t(cut_path))), "assertion") << "data.db cut at " << n;
    }
}

} // namespace
} // namespace vantor::db::read
