/*
 * Checks a writer that stores appended entries as blocks of packed differences, from the bytes in
 * the data file up to the merged read-back. The usual course is to open a writer through the
 * shared fixture, append, close and reset the writer, close the database root, and only then parse
 * the index or read the stream. That order matters, because entries still pending reach the data
 * file when the writer closes. One test hands a raw block to a Python decoder, so the format is
 * not judged by the project's own reader alone.
 */
#include "analysis/profile/sorted_record_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ios>
#include <sstream>
#include <string>
#include <vector>

#include "recording_log_sink.hpp"
#include "report_db_fixture.hpp"

namespace vantor::analysis::profile {
namespace {

using test::memory_report_db_t;
using test::memory_report_root_t;
using writer_t = basic_sorted_record_writer_t<memory_report_root_t>;
using entry_t = sorted_record_entry_t;

constexpr auto group_2 = profiling_report_group_t::periodic_samples;

// Members initialise in declaration order: the samples directory needs the root, and the node
// writer needs both. Destruction runs the other way round, so a writer handed out by open has to
// be reset before its fixture goes.
struct fixture_t {
    memory_report_db_t db;
    std::uint64_t samples_node = db.root.get_or_add_directory(db::report_root_type_key_t::samples);
    report_node_writer_t<memory_report_root_t> node{db.root, samples_node};

    std::unique_ptr<writer_t> open(unique_thread_id_t thread = unique_thread_id_t{42})
    {
        return open_sorted_record_writer(node, group_2, vm_uid_t{0}, thread);
    }

    void append(writer_t& writer, const entry_t& e) { writer.append(e.key, e.sequence, {e.offset, e.size}, e.extra); }

    // The entries of a stream, read back through the cursor set.
    std::vector<entry_t> read_back(std::uint64_t stream_id)
    {
        const auto read = db.read();
        auto cursors = read->read_stream<entry_t>(stream_id);
        std::vector<entry_t> entries;
        while (cursors.has_current()) {
            entries.push_back(cursors.current());
            cursors.advance();
        }
        return entries;
    }
};

std::vector<std::uint8_t> block_bytes(const memory_report_db_t& db, const db::l0_index_entry_t& l0)
{
    const auto& data = db.data->bytes;
    return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(l0.l1_offset.offset),
                                     data.begin() +
                                         static_cast<std::ptrdiff_t>(l0.l1_offset.offset + l0.l1_offset.size));
}

// An independent reading of a block: the packed integers as a small Python
// decoder sees them, or nothing when Python is not there.
std::optional<std::string> python_decode(const std::filesystem::path& file)
{
    // Each byte gives seven bits, low group first, and a set top bit announces another byte. Bit
    // 0x40 of the last byte is the sign; shift has by then moved past that group, so 7E gives 126
    // - 128 = -2.
    static constexpr const char* script = R"(
import sys
data = open(sys.argv[1], 'rb').read()
values, i = [], 0
while i < len(data):
    value, shift = 0, 0
    while True:
        byte = data[i]; i += 1
        value |= (byte & 0x7F) << shift; shift += 7
        if not byte & 0x80:
            if byte & 0x40: value -= 1 << shift
            break
    values.append(value)
print(' '.join(map(str, values)))
)";
    // The quoted 'EOF' keeps the shell from expanding the script, whose own single quotes would
    // end a plain quoted argument. Error output is dropped, so a missing interpreter shows only in
    // the exit status.
    const std::string command =
        "/usr/bin/python3 -c \"$(cat <<'EOF'\n" + std::string(script) + "\nEOF\n)\" " + file.string() + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof(buffer), pipe)) {
        text.append(buffer, n);
    }
    // Closing has to follow the reading, since a script with much output would otherwise block on
    // a full pipe. A non-zero status, such as 127 when the shell finds no interpreter, yields no
    // value.
    if (::pclose(pipe) != 0) {
        return std::nullopt;
    }
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

TEST(sorted_record_writer, the_example_entries_encode_as_differences)
{
    fixture_t f;
    auto writer = f.open();
    const auto stream_id = writer->stream_id();
    f.append(*writer, {5, 0, 128, 20, 7});
    // Against the first entry the offset falls by 64 and the size by 2. Both negative differences
    // fit into one signed byte, 40 and 7E, whereas the whole value 128 takes two, 80 01.
    f.append(*writer, {5, 1, 64, 18, 7});
    writer->close();
    writer.reset();
    f.db.root.close();

    const auto contents = f.db.parsed();
    ASSERT_EQ(contents.l0_index.at(stream_id).size(), 1u);
    const auto l0 = contents.l0_index.at(stream_id).front();
    EXPECT_EQ(l0.first_key, 5);
    EXPECT_EQ(l0.first_sequence, 0u);
    EXPECT_EQ(l0.last_key, 5);
    EXPECT_EQ(l0.last_sequence, 1u);
    EXPECT_EQ(l0.l1_offset.offset % 64, 0u);
    // 5, 0, 128, 20, 7, then 0, 1, -64, -2, 0.
    EXPECT_EQ(db::test::hex(block_bytes(f.db, l0)), "05 00 80 01 14 07 00 01 40 7E 00");
    EXPECT_EQ(f.read_back(stream_id), (std::vector<entry_t>{{5, 0, 128, 20, 7}, {5, 1, 64, 18, 7}}));
}

TEST(sorted_record_writer, a_block_decodes_alike_in_python)
{
    fixture_t f;
    auto writer = f.open();
    const auto stream_id = writer->stream_id();
    std::vector<entry_t> entries;
    std::ostringstream expected;
    entry_t previous{};
    // 100 entries stay below the 103 at which a wide span flushes, so they share one block and
    // front() below covers them all. The keys rise throughout, from -1000 to 960 and then from
    // INT64_MAX - 50 to INT64_MAX - 1, so sorting keeps the append order.
    for (std::uint64_t i = 0; i < 100; ++i) {
        // Keys around zero and near the i64 extremes, offsets that go back,
        // extras with the top bit set.
        const std::int64_t key =
            i < 50 ? -1000 + static_cast<std::int64_t>(i * 40) : INT64_MAX - 100 + static_cast<std::int64_t>(i);
        const entry_t e{key, i % 3, (i * 7919) % 5000, 10 + i % 17, (std::uint64_t{1} << 63) | i};
        entries.push_back(e);
        const auto fields = e.to_fields();
        const auto before = previous.to_fields();
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (!expected.str().empty()) {
                expected << ' ';
            }
            // The first entry is stored whole, later ones as differences from the entry before.
            // The cast gives the signed reading that the decoder has: offsets 2919 and 838 for i =
            // 1 and 2 become -2081.
            expected << static_cast<std::int64_t>(i == 0 ? fields[k] : fields[k] - before[k]);
        }
        previous = e;
    }
    for (const auto& e : entries) {
        f.append(*writer, e);
    }
    writer->close();
    writer.reset();
    f.db.root.close();

    const auto l0 = f.db.parsed().l0_index.at(stream_id).front();
    const auto block = block_bytes(f.db, l0);
    const auto file = f.db.directory / "block.bin";
    db::test::write_file(file, block);
    const auto decoded = python_decode(file);
    if (!decoded) {
        GTEST_SKIP() << "/usr/bin/python3 is not available";
    }
    EXPECT_EQ(*decoded, expected.str());
    EXPECT_EQ(f.read_back(stream_id), entries);
}

TEST(sorted_record_writer, blocks_are_written_at_the_flush_points)
{
    // The rows pin two flush points, each at its count and one below: 103 entries whose keys span
    // more than 1000000, and 209715 entries even when they share one key.
    struct case_t {
        const char* name;
        std::size_t count;
        std::int64_t key_step;
        // Highest key a case hands out. At 20000 per step the cap of 1000000 is reached at i = 50
        // and then repeats, so 110 entries span exactly a millisecond.
        std::int64_t key_cap;
        std::size_t pending_after; // entries still pending after the last append
    };
    constexpr std::int64_t no_cap = INT64_MAX;
    const case_t cases[] = {
        {"102 entries spanning more than a millisecond stay pending", 102, 20000, no_cap, 102},
        {"the 103rd such entry writes a block", 103, 20000, no_cap, 0},
        {"a span of exactly a millisecond does not count", 110, 20000, 1000000, 110},
        {"209714 entries of one key stay pending", 209714, 0, no_cap, 209714},
        {"the 209715th writes a block", 209715, 0, no_cap, 0},
    };
    for (const auto& c : cases) {
        fixture_t f;
        auto writer = f.open();
        const auto stream_id = writer->stream_id();
        for (std::size_t i = 0; i < c.count; ++i) {
            f.append(*writer, {std::min(static_cast<std::int64_t>(i) * c.key_step, c.key_cap), i, i * 8, 8, 1});
        }
        EXPECT_EQ(writer->pending_count(), c.pending_after) << c.name;
        writer->close();
        writer.reset();
        f.db.root.close();
        const auto contents = f.db.parsed();
        // One block either way: close writes the entries where no flush happened, and adds no
        // empty block where one did.
        EXPECT_EQ(contents.l0_index.at(stream_id).size(), 1u) << c.name;
    }
}

TEST(sorted_record_writer, entries_out_of_order_are_sorted_within_their_block)
{
    fixture_t f;
    auto writer = f.open();
    const auto stream_id = writer->stream_id();
    f.append(*writer, {5, 3, 0, 1, 0});
    f.append(*writer, {5, 2, 1, 1, 0});
    f.append(*writer, {4, 9, 2, 1, 0});
    writer->close();
    writer.reset();
    f.db.root.close();
    const auto l0 = f.db.parsed().l0_index.at(stream_id).front();
    // Entries sort by key, then by sequence, and the index takes its bounds from the sorted block.
    // The last one appended, {4, 9}, therefore comes first, and first_sequence may exceed
    // last_sequence because sequences compare only under equal keys.
    EXPECT_EQ(l0.first_key, 4);
    EXPECT_EQ(l0.first_sequence, 9u);
    EXPECT_EQ(l0.last_key, 5);
    EXPECT_EQ(l0.last_sequence, 3u);
    EXPECT_EQ(f.read_back(stream_id), (std::vector<entry_t>{{4, 9, 2, 1, 0}, {5, 2, 1, 1, 0}, {5, 3, 0, 1, 0}}));
}

TEST(sorted_record_writer, overlapping_blocks_read_back_in_entry_order)
{
    fixture_t f;
    auto writer = f.open();
    const auto stream_id = writer->stream_id();
    // Two blocks of 103 entries whose keys interleave: each spans more than
    // a millisecond and is flushed on its own.
    for (int block = 0; block < 2; ++block) {
        // The 103rd entry brings the span to 102 * 20000 = 2040000, which flushes the block and
        // leaves nothing pending for the next round.
        for (std::int64_t i = 0; i < 103; ++i) {
            const std::int64_t key = i * 20000 + block * 10000;
            f.append(*writer, {key, static_cast<std::uint64_t>(block), static_cast<std::uint64_t>(i), 4, 0});
        }
    }
    writer->close();
    writer.reset();
    f.db.root.close();
    EXPECT_EQ(f.db.parsed().l0_index.at(stream_id).size(), 2u);
    const auto entries = f.read_back(stream_id);
    ASSERT_EQ(entries.size(), 206u);
    for (std::size_t i = 1; i < entries.size(); ++i) {
        // Strictly less, so a repeated entry fails too. Read block by block, the keys would drop
        // from 2040000 to 10000 at entry 103.
        EXPECT_LT(entries[i - 1], entries[i]) << i;
    }
}

TEST(sorted_record_writer, a_writer_without_entries_leaves_a_stream_without_index)
{
    fixture_t f;
    auto first = f.open(unique_thread_id_t{1});
    auto second = f.open(unique_thread_id_t{2});
    const auto id = first->stream_id();
    first->close();
    second->close();
    first.reset();
    second.reset();
    f.db.root.close();

    const auto contents = f.db.parsed();
    // Opening a writer is enough to create its stream, but an index entry comes only with a
    // written block.
    EXPECT_FALSE(contents.l0_index.contains(id));
    EXPECT_EQ(f.db.data->bytes.size(), 0u);
    // samples node -> group 2 -> VM 0 -> threads 1 and 2.
    const auto group_id = contents.directories.at(f.samples_node).at(2);
    const auto vm_id = contents.directories.at(group_id).at(0);
    EXPECT_EQ(contents.streams.at(vm_id).at(1), id);
    EXPECT_EQ(contents.streams.at(vm_id).size(), 2u);
    // A thread's key can be taken once in a VM's directory, so opening thread 1 again trips the
    // assertion.
    EXPECT_EQ(db::test::assertion_text([&] { f.open(unique_thread_id_t{1}); }), "inserted");
}

TEST(sorted_record_writer, records_go_through_the_streams_own_buffer)
{
    fixture_t f;
    auto writer = f.open();
    const auto stream_id = writer->stream_id();
    for (std::uint8_t i = 0; i < 3; ++i) {
        // The span is space in the stream's record buffer. commit takes the number of bytes left
        // unused, 6 of 8, and returns the place of the 2 bytes filled, which append stores in the
        // entry.
        auto span = writer->records().allocate(8);
        span[0] = i;
        span[1] = 0xAB;
        const auto place = writer->records().commit(6);
        writer->append(100 + i, 0, place, 0);
    }
    writer->close();
    writer.reset();
    f.db.root.close();
    const auto read = f.db.read();
    auto cursors = read->read_stream<entry_t>(stream_id);
    for (std::uint8_t i = 0; i < 3; ++i, cursors.advance()) {
        ASSERT_TRUE(cursors.has_current());
        const auto& e = cursors.current();
        EXPECT_EQ(e.size, 2u);
        const auto record = read->read(e.offset, e.size);
        EXPECT_EQ(record[0], i);
        EXPECT_EQ(record[1], 0xAB);
    }
}

// A report database stages the end of its data file, so the write that
// fails may be the writer's own or the database's at its close: either way
// the explicit closes report it, and destruction only logs it.
TEST(sorted_record_writer, close_reports_a_failed_write_and_the_destructor_only_logs)
{
    for (const bool explicit_close : {true, false}) {
        auto f = std::make_unique<fixture_t>();
        auto writer = f->open();
        // A single entry stays pending, so its block is first written after the budget has dropped
        // to 0.
        f->append(*writer, {1, 0, 0, 1, 0});
        // The data file takes no more bytes: the block cannot be written.
        f->db.data->write_budget = 0;
        if (explicit_close) {
            // The writer is still destroyed at the end of this pass, after the failed close, and
            // its destructor must not throw then either.
            EXPECT_THROW(
                {
                    writer->close();
                    f->db.root.close();
                },
                std::ios_base::failure);
        } else {
            testing::recording_log_sink_t log;
            EXPECT_NO_THROW({
                writer.reset();
                f.reset();
            });
            const auto records = log.records();
            ASSERT_FALSE(records.empty());
            EXPECT_NE(records.back().text.find("could not be"), std::string::npos) << records.back().text;
        }
    }
}

} // namespace
} // namespace vantor::analysis::profile
