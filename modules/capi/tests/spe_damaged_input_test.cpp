// Damaged SPE data reaches the C interface as status 1 with the decoder's or
// the loader's text in the log, never as a crash or a report: damaged
// capture records end zq_report_open (which then leaves no complete report
// behind), damaged report records end zq_load_samples. The damage is put
// into the databases of an ozq capture of SPE samples opened once cleanly.
// Skipped where gcc is missing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/db/codec/spe_sample_payload.hpp"
#include "analysis/db/write/spe/spe_thread_record.hpp"
#include "analysis/profile/stream_cursor_set.hpp"
#include "capi-core/handles.hpp"
#include "capi/capi-core/vantor_capi.h"
#include "core/binary_file_sink.hpp"
#include "core/mapped_file.hpp"
#include "db/db_feature_flags.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_l1_index_iterator.hpp"
#include "db/read/db_structure_base.hpp"
#include "db/write/db_l1_index_writer.hpp"
#include "db/write/db_structure_base.hpp"
#include "recording_log_sink.hpp"
#include "spe_report_handles.hpp"
#include "temporary_directory.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/recorded_program.hpp"
#include "testing/shell_text.hpp"
#include "testing/spe_capture.hpp"

namespace vantor::capi {
namespace {

namespace fs = std::filesystem;
namespace spe = vantor::testing::spe;
using bytes_t = std::vector<std::uint8_t>;

// One stored SPE record of a thread stream: its index entry and bytes.
struct stored_t {
    std::int64_t key = 0;
    std::uint64_t sequence = 0;
    bytes_t bytes;
    // Indexed at the place of an earlier record of its stream, not stored
    // again.
    std::optional<std::size_t> same_place_as;
};
using streams_t = std::map<std::uint64_t, std::vector<stored_t>>; // by thread key

template <class root_key_t>
auto open_root(const fs::path& directory, const ::vantor::db::db_feature_flags_t& policy)
{
    const mapped_file_t index(directory / "index.db");
    return ::vantor::db::read::open_db_root<root_key_t>(
        ::vantor::db::read::open_db_page_file(mapped_file_t(directory / "data.db")),
        ::vantor::db::read::parse_db_metadata_file(policy, index.span()));
}

// Each thread stream of a directory of VM streams, with the place of every
// record in data.db.
template <class entry_t, class root_t>
std::map<std::uint64_t, std::vector<entry_t>> stream_entries(const root_t& root, std::uint64_t vm_directory)
{
    std::map<std::uint64_t, std::vector<entry_t>> out;
    for (const auto& [thread, stream] : root.contents().streams.at(vm_directory)) {
        for (auto cursor = root.template read_stream<entry_t>(stream); cursor.has_current(); cursor.advance()) {
            out[thread].push_back(cursor.current());
        }
    }
    return out;
}

// The SPE records of the capture database (root key 13, VM 0).
streams_t capture_spe_records(const fs::path& capture)
{
    const auto root =
        open_root<::vantor::db::db_root_type_key_t>(capture / "db", ::vantor::db::report_request_policy());
    const auto& directories = root->contents().directories;
    const auto spe_directory = ::vantor::db::read::find_child(
        directories, ::vantor::db::db_root_id, ::vantor::db::db_key_of(::vantor::db::db_root_type_key_t::spe));
    const auto vm = ::vantor::db::read::find_child(directories, spe_directory, 0);
    streams_t out;
    for (const auto& [thread, entries] : stream_entries<::vantor::db::l1_index_entry_t>(*root, vm)) {
        for (const auto& entry : entries) {
            const auto bytes = root->read(entry.offset, entry.size);
            out[thread].push_back({entry.key, entry.sequence, bytes_t(bytes.begin(), bytes.end())});
        }
    }
    return out;
}

// Replaces the capture database by one holding only these SPE records, in
// the order given.
void write_capture_spe_records(const fs::path& capture, const streams_t& streams)
{
    const fs::path db = capture / "db";
    ::vantor::db::write::capture_db_root_t<> root(
        ::vantor::db::all_features_policy(), std::make_unique<binary_file_sink_t>(db / "index.db"),
        std::make_unique<binary_file_sink_t>(db / "data.db"), ::vantor::db::db_data_chunk_alignment);
    auto vm = root.root_directory<std::uint64_t>(::vantor::db::db_root_type_key_t::spe)
                  .get_or_add_child_directory<std::uint64_t>(0);
    for (const auto& [thread, records] : streams) {
        auto stream = vm.open_stream(thread);
        std::vector<::vantor::db::chunk_reservation_t> places;
        for (const stored_t& record : records) {
            if (record.same_place_as) {
                places.push_back(places.at(*record.same_place_as));
            } else {
                const auto out = stream->allocate(record.bytes.size());
                std::copy(record.bytes.begin(), record.bytes.end(), out.begin());
                places.push_back(stream->commit(0));
            }
            stream->add_l1_entry(record.key, record.sequence, places.back());
        }
        stream->close();
    }
    root.close();
}

// The stream directory of group 3, VM 0, in a report.
template <class root_t>
std::uint64_t report_group_3_vm_0(const root_t& root)
{
    const auto& directories = root.contents().directories;
    const auto spe_node = ::vantor::db::read::find_child(directories, ::vantor::db::db_root_id, 1);
    const auto group = ::vantor::db::read::find_child(directories, spe_node, 3);
    return ::vantor::db::read::find_child(directories, group, 0);
}

// An L1 block as the writer encodes it, kept in memory.
struct encoded_block_t {
    bytes_t bytes;

    ::vantor::db::chunk_reservation_t write_chunk(std::span<const std::uint8_t> chunk)
    {
        bytes.assign(chunk.begin(), chunk.end());
        return {0, chunk.size()};
    }
    void append_entry(std::span<const std::uint8_t>) {}
};

bytes_t encode_l1_block(std::span<const analysis::profile::sorted_record_entry_t> entries)
{
    ::vantor::db::write::db_l1_index_writer_t<analysis::profile::sorted_record_entry_t> writer({1, 1, 0}, 0);
    encoded_block_t block;
    writer.write_block(entries, block, block);
    return block.bytes;
}

// Gives a stored report record a smaller size in its index entry, its place
// kept. The L1 block holding the entry is decoded by the reader, encoded
// again by the writer and written over the old block; index.db records the
// block's place and length, so the new block must keep that length (sizes
// differ from their neighbours' in the entries' difference coding).
void shrink_indexed_record(const fs::path& report, std::uint64_t stream,
                           const analysis::profile::sorted_record_entry_t& target, std::uint64_t size)
{
    using entry_t = analysis::profile::sorted_record_entry_t;
    ::vantor::db::chunk_reservation_t place;
    bytes_t block;
    {
        const auto root = open_root<::vantor::db::report_root_type_key_t>(report, ::vantor::db::no_features_policy());
        for (const auto& l0 : root->find_stream_entries(stream)) {
            std::vector<entry_t> entries;
            for (::vantor::db::read::db_l1_index_iterator_t<entry_t> cursor(root->page_file(), {l0.l1_offset});
                 cursor.has_current(); cursor.next()) {
                entries.push_back(cursor.current());
            }
            const auto found = std::find(entries.begin(), entries.end(), target);
            if (found == entries.end()) {
                continue;
            }
            const auto stored = root->read(l0.l1_offset.offset, l0.l1_offset.size);
            ASSERT_EQ(encode_l1_block(entries), bytes_t(stored.begin(), stored.end())) << "the block encodes again";
            found->size = size;
            place = l0.l1_offset;
            block = encode_l1_block(entries);
        }
    }
    ASSERT_NE(place.size, 0u) << "the entry is indexed";
    ASSERT_EQ(block.size(), place.size) << "the block keeps its length";
    std::fstream data(report / "data.db", std::ios::in | std::ios::out | std::ios::binary);
    data.seekp(static_cast<std::streamoff>(place.offset));
    data.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    ASSERT_TRUE(data.good());
}

bytes_t pack_capture_record(const analysis::db::write::spe_thread_record_header_t& header,
                            const codec::spe_sample_payload_t& payload, std::optional<std::int64_t> time)
{
    bytes_t out(analysis::db::write::spe_thread_record_bound(payload.counters.size(), time.has_value()));
    const auto rest = analysis::db::write::pack_spe_thread_record(out, header, payload, time);
    out.resize(out.size() - rest.size());
    return out;
}

using open_t = testing::spe_report_handles_t;

bool logged(const vantor::testing::recording_log_sink_t& log, const std::string& text)
{
    for (const auto& record : log.records()) {
        if (record.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A capture of six SPE samples, three per thread, each thread on a CPU of
// its own cluster, opened once so that its databases exist.
class spe_damaged_input : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        directory_ = std::make_unique<vantor::testing::temporary_directory_t>();
        const fs::path source = directory_->path() / "tiny.c";
        const fs::path binary = directory_->path() / "tiny";
        std::ofstream(source) << "int main(void) { return 0; }\n";
        const auto compiled = vantor::testing::run_shell("gcc -g -O1 -o " + vantor::testing::shell_quoted(binary) +
                                                         " " + vantor::testing::shell_quoted(source) + " 2>&1");
        if (compiled.status != 0) {
            unavailable_ = "gcc could not build the program: " + compiled.output;
            return;
        }
        // The entry point lies in the program's code: every sample resolves
        // to the symbol there.
        std::ifstream in(binary, std::ios::binary);
        std::uint64_t entry = 0;
        in.seekg(0x18);
        in.read(reinterpret_cast<char*>(&entry), sizeof entry);

        spe::capture_description_t description;
        description.program = binary;
        description.threads = {{700, 700, "tiny"}, {700, 701, "tiny_worker"}};
        description.cpu_clusters = {"little", "little", "little", "little", "big", "big", "big", "big"};
        for (std::uint64_t i = 0; i < 6; ++i) {
            spe::capture_sample_t sample;
            sample.tid = i % 2 == 0 ? 700 : 701;
            sample.cpu = i % 2 == 0 ? 1 : 5;
            sample.sample.pc = spe::runtime_address(description, entry);
            sample.sample.timestamp = 1000 + 100 * i;
            sample.sample.counters = {{0, 300}, {1, 7}};
            sample.sample.events = 0x4;
            sample.sample.data_source = 0;
            sample.sample.operation_type = std::make_pair(std::uint8_t{1}, std::uint8_t{0});
            description.samples.push_back(sample);
        }
        base_ = directory_->path() / "capture";
        spe::write_capture(base_, description);
        open_t clean;
        ASSERT_EQ(clean.open(base_, 0), ZQ_STATUS_OK);
        ASSERT_EQ(clean.load(ZQ_REPORT_GROUP_SPE), ZQ_STATUS_OK);
        ASSERT_EQ(clean.load(ZQ_REPORT_GROUP_SPE_PER_CLUSTER), ZQ_STATUS_OK);
    }
    static void TearDownTestSuite() { directory_.reset(); }

    void SetUp() override
    {
        if (!unavailable_.empty()) {
            GTEST_SKIP() << unavailable_;
        }
    }

    // A copy of the cleanly opened capture.
    fs::path copy_of_capture(const std::string& name)
    {
        const fs::path copy = directory_->path() / name;
        fs::remove_all(copy);
        fs::copy(base_, copy, fs::copy_options::recursive);
        return copy;
    }

    static inline std::unique_ptr<vantor::testing::temporary_directory_t> directory_;
    static inline fs::path base_;
    static inline std::string unavailable_;
};

// Capture records cut at every byte or otherwise malformed, an executable id
// the capture never named, and records out of index order: the SPE report's
// generation fails and zq_report_open gives 1. The report an earlier open
// made stays in its place as it was, and nothing of the failed one is left
// beside it.
TEST_F(spe_damaged_input, damaged_capture_records_fail_zq_report_open_with_status_1)
{
    const streams_t clean = capture_spe_records(base_);
    ASSERT_EQ(clean.size(), 2u);
    const stored_t& victim = clean.begin()->second.at(1);
    analysis::db::write::spe_thread_record_t decoded;
    analysis::db::write::read_spe_thread_record(victim.bytes, decoded);
    // The record with a payload of two counters (300 takes two bytes) and a
    // time, so that every field is there to damage.
    codec::spe_sample_payload_t payload = decoded.sample.payload;
    payload.counters = {{0, 300}, {1, 7}};
    const bytes_t whole = pack_capture_record(decoded.header, payload, 123456);
    bytes_t payload_bytes(codec::spe_sample_payload_bound(payload.counters.size(), true));
    const std::size_t payload_size =
        payload_bytes.size() - codec::pack_spe_sample_record(payload_bytes, payload, 123456).size();
    const std::size_t count_at = whole.size() - payload_size;
    ASSERT_EQ(whole[count_at], 2) << "the counter count";

    struct case_t {
        std::string name;
        std::function<void(streams_t&)> damage;
        std::string text;
    };
    const auto replace = [](const bytes_t& bytes) {
        return [bytes](streams_t& streams) { streams.begin()->second.at(1).bytes = bytes; };
    };
    std::vector<case_t> cases;
    {
        bytes_t tenth = whole;
        tenth.insert(tenth.begin() + static_cast<std::ptrdiff_t>(count_at), 9, 0x80);
        tenth[count_at + 9] = 0x80;
        cases.push_back({"a tenth continuation byte", replace(tenth), "failed to unpack value; invalid encoding"});
        bytes_t huge(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(count_at));
        for (const std::uint8_t byte : {0x80, 0x80, 0x80, 0x80, 0x80, 0x20}) {
            huge.push_back(byte);
        }
        huge.insert(huge.end(), whole.begin() + static_cast<std::ptrdiff_t>(count_at) + 1, whole.end());
        cases.push_back({"a count of 2^40", replace(huge), "failed to unpack value; chunk too short"});
        bytes_t repeated = whole;
        repeated[count_at + 1 + 3] = repeated[count_at + 1];
        cases.push_back({"a repeated counter index", replace(repeated), "inserted"});
        auto unknown = decoded.header;
        unknown.executable_path_id = 40;
        cases.push_back({"an unknown executable id", replace(pack_capture_record(unknown, payload, 123456)),
                         "provided id was not recognized"});
        // The writer sorts each index block, so disorder shows between
        // blocks: 129 records over more than a million keys fill a block,
        // and the next block indexes one of them again at the same place.
        cases.push_back({"L1 disorder",
                         [&](streams_t& streams) {
                             auto& records = streams.begin()->second;
                             const stored_t model = records.at(0);
                             records.clear();
                             for (std::size_t i = 0; i < 129; ++i) {
                                 records.push_back({static_cast<std::int64_t>(i) * 10000, i, model.bytes, {}});
                             }
                             stored_t again = records.at(5);
                             again.same_place_as = 5;
                             records.push_back(again);
                         },
                         "(!last_entry) || (*last_entry < l1_entry)"});
        for (std::size_t cut = 1; cut < whole.size(); ++cut) {
            cases.push_back({"cut at " + std::to_string(cut), replace(bytes_t(whole.begin(), whole.begin() + cut)),
                             "failed to unpack value; chunk too short"});
        }
    }
    const fs::path capture = copy_of_capture("damaged_capture");
    const fs::path earlier_marker = capture / "report-new" / "spe" / "warnings.xml";
    ASSERT_TRUE(fs::exists(earlier_marker));
    const std::string earlier_warnings = vantor::testing::read_text_file(earlier_marker);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        streams_t damaged = clean;
        c.damage(damaged);
        write_capture_spe_records(capture, damaged);
        vantor::testing::recording_log_sink_t log;
        open_t open;
        const vantor::testing::allocation_guard_t guard;
        EXPECT_EQ(open.open(capture, ZQ_OPTION_REGENERATE_REPORTS), ZQ_STATUS_UNSPECIFIED_ERROR);
        EXPECT_LT(guard.largest_allocation(), vantor::testing::allocation_guard_default_bound);
        EXPECT_EQ(open.report, nullptr);
        EXPECT_TRUE(logged(log, c.text)) << c.text;
        EXPECT_EQ(vantor::testing::read_text_file(earlier_marker), earlier_warnings) << "the earlier report stays";
        for (const auto& entry : fs::directory_iterator(capture / "report-new")) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left staged: " << entry.path();
        }
    }
    // Mended, the capture opens again.
    write_capture_spe_records(capture, clean);
    open_t mended;
    ASSERT_EQ(mended.open(capture, 0), ZQ_STATUS_OK);
    EXPECT_EQ(mended.load(ZQ_REPORT_GROUP_SPE), ZQ_STATUS_OK);
}

// Records that generation copies as they are but loading refuses: an
// operation of class 3 with its field marked valid, and a CPU outside group
// 4's cluster map (only group 4 looks it up). zq_report_open succeeds,
// zq_load_samples of the group gives 1, and the caller's cancellation is not
// set, so the same handles load the other group.
TEST_F(spe_damaged_input, records_the_loader_refuses_fail_zq_load_samples_with_status_1)
{
    const streams_t clean = capture_spe_records(base_);
    analysis::db::write::spe_thread_record_t decoded;
    analysis::db::write::read_spe_thread_record(clean.begin()->second.at(1).bytes, decoded);

    struct case_t {
        std::string name;
        std::uint64_t failing_group;
        std::uint64_t other_group;
        std::function<void(analysis::db::write::spe_thread_record_t&)> damage;
        std::string text;
    };
    const case_t cases[] = {
        {"class 3 with the operation type valid", ZQ_REPORT_GROUP_SPE, 0,
         [](auto& record) {
             record.sample.payload.operation_type.klass = 3;
             record.sample.payload.present_fields |= codec::spe_present_operation_type;
         },
         "Unexpected operation_type.klass"},
        {"a CPU outside the cluster map", ZQ_REPORT_GROUP_SPE_PER_CLUSTER, ZQ_REPORT_GROUP_SPE,
         [](auto& record) { record.header.cpu = 9; }, "found"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path capture = copy_of_capture("refused");
        streams_t damaged = clean;
        auto record = decoded;
        c.damage(record);
        damaged.begin()->second.at(1).bytes =
            pack_capture_record(record.header, record.sample.payload, record.sample.time_since_last_sample);
        write_capture_spe_records(capture, damaged);

        open_t open;
        ASSERT_EQ(open.open(capture, ZQ_OPTION_REGENERATE_REPORTS), ZQ_STATUS_OK);
        vantor::testing::recording_log_sink_t log;
        EXPECT_EQ(open.load(c.failing_group), ZQ_STATUS_UNSPECIFIED_ERROR);
        EXPECT_TRUE(logged(log, c.text)) << c.text;
        EXPECT_FALSE(from_handle(open.cancellation)->is_cancelled());
        if (c.other_group != 0) {
            EXPECT_EQ(open.load(c.other_group), ZQ_STATUS_OK) << "the same handles load the other group";
        }
    }
}

// A report record naming a symbol uid the report's metadata does not
// define: the report opens, and loading it gives 1 with the missing uid.
TEST_F(spe_damaged_input, an_unknown_symbol_uid_fails_zq_load_samples_with_status_1)
{
    const fs::path capture = copy_of_capture("unknown_uid");
    const fs::path report = capture / "report-new" / "spe";
    analysis::profile::sorted_record_entry_t entry{};
    codec::spe_report_record_t record;
    {
        const auto root = open_root<::vantor::db::report_root_type_key_t>(report, ::vantor::db::no_features_policy());
        entry = stream_entries<analysis::profile::sorted_record_entry_t>(*root, report_group_3_vm_0(*root))
                    .begin()
                    ->second.at(0);
        codec::unpack_spe_report_record(root->read(entry.offset, entry.size), record);
    }
    ASSERT_NE(record.symbol_uid, 42u);
    record.symbol_uid = 42;
    bytes_t bytes(entry.size + 16);
    const auto rest = codec::pack_spe_report_record(bytes, record);
    ASSERT_EQ(bytes.size() - rest.size(), entry.size) << "the uid keeps its width";
    {
        std::fstream data(report / "data.db", std::ios::in | std::ios::out | std::ios::binary);
        data.seekp(static_cast<std::streamoff>(entry.offset));
        data.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(entry.size));
    }

    open_t open;
    ASSERT_EQ(open.open(capture, 0), ZQ_STATUS_OK);
    vantor::testing::recording_log_sink_t log;
    EXPECT_EQ(open.load(ZQ_REPORT_GROUP_SPE), ZQ_STATUS_UNSPECIFIED_ERROR);
    EXPECT_TRUE(logged(log, "Missing symbol definition in report metadata for uid 42"));
}

// A report record cut at every byte: its index entry keeps its place but
// gives fewer bytes. Every field of a record is read (the byte saying
// whether a time follows comes last even without one), so each cut ends
// loading group 3 with the decoder's text, within bounded allocations, and
// leaves the caller's cancellation clear.
TEST_F(spe_damaged_input, a_report_record_cut_at_every_byte_fails_zq_load_samples_with_status_1)
{
    const fs::path capture = copy_of_capture("cut_report_record");
    const fs::path report = capture / "report-new" / "spe";
    std::uint64_t stream = 0;
    analysis::profile::sorted_record_entry_t entry{};
    {
        const auto root = open_root<::vantor::db::report_root_type_key_t>(report, ::vantor::db::no_features_policy());
        const auto vm = report_group_3_vm_0(*root);
        const auto streams = stream_entries<analysis::profile::sorted_record_entry_t>(*root, vm);
        const auto& [thread, entries] = *streams.begin();
        stream = ::vantor::db::read::find_child(root->contents().streams, vm, thread);
        entry = entries.at(0);
        codec::spe_report_record_t record;
        ASSERT_TRUE(codec::unpack_spe_report_record(root->read(entry.offset, entry.size), record).empty());
    }
    ASSERT_GT(entry.size, 1u);
    const bytes_t clean_data = [&] {
        std::ifstream in(report / "data.db", std::ios::binary);
        return bytes_t(std::istreambuf_iterator<char>(in), {});
    }();
    const auto restore = [&] {
        std::ofstream out(report / "data.db", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(clean_data.data()), static_cast<std::streamsize>(clean_data.size()));
    };

    for (std::uint64_t cut = 1; cut < entry.size; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        restore();
        shrink_indexed_record(report, stream, entry, cut);
        open_t open;
        ASSERT_EQ(open.open(capture, 0), ZQ_STATUS_OK);
        vantor::testing::recording_log_sink_t log;
        const vantor::testing::allocation_guard_t guard;
        EXPECT_EQ(open.load(ZQ_REPORT_GROUP_SPE), ZQ_STATUS_UNSPECIFIED_ERROR);
        EXPECT_LT(guard.largest_allocation(), vantor::testing::allocation_guard_default_bound);
        EXPECT_TRUE(logged(log, "failed to unpack value; chunk too short"));
        EXPECT_FALSE(from_handle(open.cancellation)->is_cancelled());
    }
    // The index rewritten with the record whole loads again.
    restore();
    shrink_indexed_record(report, stream, entry, entry.size);
    open_t whole;
    ASSERT_EQ(whole.open(capture, 0), ZQ_STATUS_OK);
    EXPECT_EQ(whole.load(ZQ_REPORT_GROUP_SPE), ZQ_STATUS_OK);
}

} // namespace
} // namespace vantor::capi
