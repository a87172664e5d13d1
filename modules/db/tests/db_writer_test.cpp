/*
 * Runs the capture and report database writers against in-memory sinks, or real files for the
 * full-device case, and checks what reaches the index and data files. The usual path opens a
 * stream under a root key, writes records with a key and a running ordinal, closes the stream,
 * closes the root, then compares raw bytes or the parsed index. The closing order matters, because
 * closing the root while a stream is open trips an assertion. Expected bytes are spelled out, so
 * an encoding change shows even when writer and reader still agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "db/read/db_metadata_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "db/write/db_stream_maps.hpp"
#include "db/write/db_structure_base.hpp"
#include "db_test_support.hpp"

namespace vantor::db::write {
namespace {

using test::bytes_t;
using test::hex;
using test::memory_sink_t;
using capture_root_t = capture_db_root_t<memory_sink_t>;
using report_root_t = report_db_root_t<memory_sink_t>;

// A capture database over memory, its two files kept for inspection.
struct capture_db_t {
    // Both states are declared before root because members are initialized in declaration order
    // and root's initializer passes them to its sinks. The fixture keeps its own shares, so the
    // bytes stay readable after the root is closed.
    std::shared_ptr<memory_sink_t::state_t> index = std::make_shared<memory_sink_t::state_t>();
    std::shared_ptr<memory_sink_t::state_t> data = std::make_shared<memory_sink_t::state_t>();
    capture_root_t root{report_request_policy(), std::make_unique<memory_sink_t>(index),
                        std::make_unique<memory_sink_t>(data), db_data_chunk_alignment};

    // The index must already hold its header, since a subspan past the end is undefined. The
    // result views the vector's storage, so a later write to the index may leave it dangling.
    std::span<const std::uint8_t> entries() const { return std::span(index->bytes).subspan(db_metadata_header_size); }
    read::db_metadata_contents_t parsed() const
    {
        return read::parse_db_metadata_file(report_request_policy(), index->bytes);
    }
};

TEST(db_writer, a_small_capture_database_is_written_byte_for_byte)
{
    capture_db_t db;
    auto stream = db.root.open_root_key_stream(db_root_type_key_t::scheduler, std::uint64_t{0});
    // Strings of 20 and 10 bytes make records of 21 and 11 bytes.
    stream->write_record(1000, 0, std::string(20, 'a'));
    stream->write_record(1000, 1, std::string(10, 'b'));
    stream->write_record(1500, 2, std::string(20, 'c'));
    stream->close();
    db.root.close();

    EXPECT_EQ(hex(std::span(db.index->bytes).first(db_metadata_header_size)),
              "31 30 6D 72 74 53 62 44 C6 00 00 00 00 01 08 08 08 00 00 00 1A 00 00 00");
    // Directory 2 goes under parent 0 with key 12, then stream 3 under directory 2 with key 0. The
    // last entry describes stream 3's block: first key 1000 (E8 07) and ordinal 0, last key 1500
    // (DC 0B) and ordinal 2, offset 65536 (80 80 04), size 14 (0E).
    EXPECT_EQ(hex(db.entries()), "01 00 0C 00 02 01 02 00 01 03 02 03 E8 07 00 DC 0B 02 80 80 04 0E");
    ASSERT_EQ(db.data->bytes.size(), 65536u + 14u);
    // The first entry is stored whole: key 1000, ordinal 0, offset 0, size 21. The others are
    // signed differences from the entry before: (0, 1, 21, -10), where 76 encodes 11 - 21 = -10,
    // then (500, 1, 11, 10), where F4 03 encodes 500.
    EXPECT_EQ(hex(std::span(db.data->bytes).subspan(65536)), "E8 07 00 00 15 00 01 15 76 F4 03 01 0B 0A");
    EXPECT_EQ(hex(std::span(db.data->bytes).subspan(21, 3)), "0A 62 62") << "records lie back to back";
}

TEST(db_writer, nodes_get_ids_in_creation_order_and_directories_are_created_once)
{
    capture_db_t db;
    EXPECT_EQ(db.root.get_or_add_directory(0, 12), 2u);
    const auto size_after_first = db.index->bytes.size();
    EXPECT_EQ(db.root.get_or_add_directory(0, 12), 2u);
    EXPECT_EQ(db.index->bytes.size(), size_after_first) << "no second hierarchy entry";

    auto directory = db.root.directory<std::uint32_t>(2);
    // Directories and streams draw their ids from one sequence, here 3 and then 4. Asking for a
    // directory again returns the existing one, whereas opening the same stream key twice is an
    // assertion failure.
    EXPECT_EQ(directory.get_or_add_child_directory<std::uint64_t>(7).id(), 3u);
    auto stream = directory.open_stream(1);
    EXPECT_EQ(stream->id(), 4u);
    EXPECT_EQ(test::assertion_text([&] { directory.open_stream(1); }), "inserted");
    EXPECT_EQ(directory.get_or_add_child_directory<std::uint64_t>(7).id(), 3u);
}

TEST(db_writer, out_of_order_keys_are_sorted_within_their_block)
{
    capture_db_t db;
    auto stream = db.root.open_root_key_stream(db_root_type_key_t::scheduler, 0);
    // Each value encodes to one byte, so the records lie at offsets 0, 1 and 2 in write order.
    // Sorting moves the index entries and not the records, hence the negative offset difference
    // for key 5.
    stream->write_record(5, 0, std::uint32_t{50});
    stream->write_record(3, 1, std::uint32_t{30});
    stream->write_record(4, 2, std::uint32_t{40});
    stream->close();
    db.root.close();

    const auto contents = db.parsed();
    const auto& l0 = contents.l0_index.at(stream->id());
    ASSERT_EQ(l0.size(), 1u);
    EXPECT_EQ(l0[0].first_key, 3);
    EXPECT_EQ(l0[0].last_key, 5);
    const auto block = std::span(db.data->bytes).subspan(l0[0].l1_offset.offset, l0[0].l1_offset.size);
    // (3, 1, 1, 1), then the differences (1, 1, 1, 0) and (1, -2, -2, 0).
    EXPECT_EQ(hex(block), "03 01 01 01 01 01 01 00 01 7E 7E 00");
}

struct flush_case_t {
    const char* name;
    std::size_t count;
    std::int64_t key_step;
    std::size_t pending_after;
    std::size_t blocks;
};

TEST(db_writer, pending_entries_are_flushed_at_the_count_and_key_span_thresholds)
{
    // The span is (count - 1) * key_step. 2,000,000 / 128 = 15,625 spans exactly 2,000,000 and
    // flushes at the 129th entry; 1,000,000 / 128 truncates to 7,812, spans 999,936 and does not.
    // Equal keys span 0, so they are flushed by count alone, at 262,144.
    const flush_case_t cases[] = {
        {"128 entries, however wide", 128, 1'000'000'000, 128, 0},
        {"129 entries spanning 2,000,000", 129, 2'000'000 / 128, 0, 1},
        {"129 entries spanning 1,000,000", 129, 1'000'000 / 128, 129, 0},
        {"262,144 equal keys", 262'144, 0, 0, 1},
        {"262,143 equal keys", 262'143, 0, 262'143, 0},
    };
    for (const auto& c : cases) {
        capture_db_t db;
        auto stream = db.root.open_root_key_stream(db_root_type_key_t::scheduler, 0);
        for (std::size_t i = 0; i < c.count; ++i) {
            stream->add_l1_entry(static_cast<std::int64_t>(i) * c.key_step, i, {i, 1});
        }
        EXPECT_EQ(stream->pending_entry_count(), c.pending_after) << c.name;
        // Parsed while the stream is still open, before a close could write the pending entries as
        // a block. A stream that has flushed nothing has no l0 entry, so the lookup uses find.
        const auto contents = db.parsed();
        const auto found = contents.l0_index.find(stream->id());
        EXPECT_EQ(found == contents.l0_index.end() ? 0u : found->second.size(), c.blocks) << c.name;
    }
}

TEST(db_writer, a_stream_without_records_writes_nothing_but_its_entry)
{
    capture_db_t db;
    auto stream = db.root.open_root_key_stream(db_root_type_key_t::scheduler, 0);
    const auto index_size = db.index->bytes.size();
    // With nothing pending, close writes neither an index block nor the padding to align one. The
    // stream's hierarchy entry was already written when it was opened.
    stream->close();
    db.root.close();
    EXPECT_EQ(db.index->bytes.size(), index_size);
    EXPECT_TRUE(db.data->bytes.empty());
}

TEST(db_writer, keyed_records_are_found_through_their_owner)
{
    capture_db_t db;
    auto directory = db.root.root_directory<std::uint64_t>(db_root_type_key_t::cam);
    auto stream = directory.open_stream(9);
    const auto in_stream = stream->write_keyed_record(77, std::string("stream"));
    const auto in_directory = directory.write_keyed_record(5, std::string("directory"));
    // A record encoded by its writer, then made keyed.
    const auto reserved = stream->allocate(8);
    reserved[0] = 0x2A;
    // The argument is the unused tail: of 8 reserved bytes 7 are given back, leaving a record of
    // one byte. Its key is attached separately, from the returned offset and size.
    const auto committed = stream->commit(reserved.size() - 1);
    stream->add_keyed_record_entry(78, committed);
    stream->close();
    db.root.close();

    const auto contents = db.parsed();
    EXPECT_EQ(contents.keyed_records.at(stream->id()),
              (std::vector<keyed_record_t>{{77, in_stream.offset, in_stream.size}, {78, committed.offset, 1}}));
    EXPECT_EQ(hex(std::span(db.data->bytes).subspan(committed.offset, committed.size)), "2A");
    EXPECT_EQ(contents.keyed_records.at(directory.id()),
              (std::vector<keyed_record_t>{{5, in_directory.offset, in_directory.size}}));
    EXPECT_EQ(hex(std::span(db.data->bytes).subspan(in_directory.offset, in_directory.size)),
              "09 64 69 72 65 63 74 6F 72 79");
}

TEST(db_writer, each_report_writing_thread_gets_a_buffer_of_its_own)
{
    report_root_t root(std::make_unique<memory_sink_t>(), std::make_unique<memory_sink_t>());
    const auto mine = root.buffer_for_current_thread();
    EXPECT_EQ(root.buffer_for_current_thread(), mine);
    std::shared_ptr<report_root_t::buffered_stream_type> theirs;
    // The join makes the assignment visible before theirs is read. Both shared pointers stay held,
    // so a reused address cannot make two buffers compare equal.
    std::thread([&] { theirs = root.buffer_for_current_thread(); }).join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(mine->block_size(), default_buffered_block_size);
}

// A full disk must never leave a database that looks complete.
TEST(db_writer, write_and_close_failures_are_reported_by_close)
{
    {
        capture_db_t db;
        db.data->write_budget = 0;
        auto stream = db.root.open_root_key_stream(db_root_type_key_t::scheduler, 0);
        stream->write_record(1, 0, std::uint32_t{1});
        EXPECT_THROW(stream->close(), std::ios_base::failure) << "data.db full";
    }
    {
        capture_db_t db;
        auto stream = db.root.open_root_key_stream(db_root_type_key_t::scheduler, 0);
        stream->write_record(1, 0, std::uint32_t{1});
        // The budget is cut after the open, which itself writes a hierarchy entry to the index.
        // What fails here is the block's entry, written on close.
        db.index->write_budget = 0;
        EXPECT_THROW(stream->close(), std::ios_base::failure) << "index.db full";
    }
    {
        capture_db_t db;
        db.index->fail_on_close = true;
        EXPECT_THROW(db.root.close(), std::ios_base::failure);
    }
    {
        capture_db_t db;
        auto stream = db.root.open_root_key_stream(db_root_type_key_t::scheduler, 0);
        // An open stream shares ownership of the root's data chunks and metadata. Closing it
        // releases both, which is why other tests can close the root while the stream object is
        // still in scope.
        EXPECT_EQ(test::assertion_text([&] { db.root.close(); }),
                  "data_chunks.use_count() == 1 && metadata.use_count() == 1")
            << "an open stream writer would lose its index";
    }
    {
        // Without an explicit close the failure can only be logged.
        capture_db_t db;
        db.data->write_budget = 0;
        auto stream = db.root.open_root_key_stream(db_root_type_key_t::scheduler, 0);
        stream->write_record(1, 0, std::uint32_t{1});
        EXPECT_NO_THROW(stream.reset());
    }
}

// The same through real files: a device that is always full.
TEST(db_writer, a_full_disk_fails_the_generation_of_either_file)
{
    test::temp_dir_t dir;
    for (const bool index_full : {true, false}) {
        // The whole generation is one callable because the failure may surface at any step up to
        // the final close.
        const auto generate = [&] {
            capture_db_root_t<> root(all_features_policy(),
                                     std::make_unique<binary_file_sink_t>(index_full ? "/dev/full" : dir / "index.db"),
                                     std::make_unique<binary_file_sink_t>(index_full ? dir / "data.db" : "/dev/full"),
                                     db_data_chunk_alignment);
            auto stream = root.open_root_key_stream(db_root_type_key_t::scheduler, 0);
            stream->write_record(1, 0, std::string(100, 'x'));
            stream->close();
            root.close();
        };
        EXPECT_THROW(generate(), std::ios_base::failure) << (index_full ? "index.db" : "data.db");
    }
}

TEST(db_writer, stream_pairs_are_numbered_and_opened_once)
{
    capture_db_t db;
    db_stream_numbers_t numbers;
    EXPECT_EQ(emplace_stream_writer(numbers, {7, ~0ull}), std::pair(std::uint64_t{1}, true));
    EXPECT_EQ(emplace_stream_writer(numbers, {7, 3}), std::pair(std::uint64_t{2}, true));
    EXPECT_EQ(emplace_stream_writer(numbers, {7, ~0ull}), std::pair(std::uint64_t{1}, false));

    db_stream_pair_map_t<capture_root_t> pairs(db.root.root_directory<std::uint64_t>(db_root_type_key_t::cam));
    // The first lookup creates child directory 2 and opens streams 0 and 1 in it. Later lookups
    // must return that same pair, since opening the streams again would trip the duplicate
    // assertion.
    auto& pair = find_stream_writer(pairs, 2);
    EXPECT_EQ(&find_stream_writer(pairs, 2), &pair);
    pair.first->write_record(10, pair.first_count++, std::uint32_t{1});
    pair.first->close();
    pair.second->close();
    db.root.close();
    const auto contents = db.parsed();
    const auto directory = read::find_child(contents.directories, pairs.parent.id(), 2);
    EXPECT_EQ(read::find_child(contents.streams, directory, 0), pair.first->id());
    EXPECT_EQ(read::find_child(contents.streams, directory, 1), pair.second->id());
}

TEST(db_writer, a_written_record_value_releases_its_texts_and_lists)
{
    using record_t = std::variant<std::uint32_t, std::tuple<std::uint32_t, std::vector<std::uint32_t>, std::string>>;
    record_t record = std::tuple<std::uint32_t, std::vector<std::uint32_t>, std::string>(5, {1, 2}, "text");
    destroy_record_value(record);
    // Binds to the record itself, not a copy. std::get would throw if the variant had switched to
    // another alternative, so this also checks that the tuple is still in place.
    const auto& [number, list, text] = std::get<1>(record);
    EXPECT_EQ(number, 5u);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(text.empty());
}

} // namespace
} // namespace vantor::db::write
