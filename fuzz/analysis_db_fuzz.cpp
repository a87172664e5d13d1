// A capture database, index.db and data.db, read as the report generators
// read it, after the reuse test that finds it whole or cut: index.db parsed
// whole into the tree and its index, data.db mapped as the page file, then
// every stream walked through its L0 entries, lanes and L1 blocks in key
// order, each record read from the page file and decoded by the record
// reader of the root family it lies under (backtrace samples, SPE samples,
// annotations, CAM records); the keyed records of every owner are read too. Only the failures the reader documents may leave:
// codec_exception_t (code 9 for a bad header or tag) and assertion_failure_t
// (a corrupt tree, an empty L1 block, a non-increasing L1 entry, a read
// outside data.db, a record that runs short). A sanitizer report, any other
// exception, an allocation beyond the limit or a run beyond the time limit
// is a finding.
//
// Input: index.db, then data.db, each a 32-bit little-endian length and that
// many bytes (fuzz_files.hpp); both written into the scratch directory and
// mapped from there.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "analysis/db/codec/annotation_record.hpp"
#include "analysis/db/codec/cam_capture_record.hpp"
#include "analysis/db/codec/capture_sample_record.hpp"
#include "analysis/db/write/spe/spe_thread_record.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/logging/logging.hpp"
#include "core/mapped_file.hpp"
#include "core/types/input_hash.hpp"
#include "db/db_feature_flags.hpp"
#include "db/db_format.hpp"
#include "db/read/db_damage.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "fuzz_files.hpp"

namespace {

using namespace vantor;
using capture_root_t = db::read::db_root_base_t<db::db_root_type_key_t, db::read::db_page_mmap_file_t>;

// Enough records to reach every path of the readers, few enough to stay fast.
constexpr std::size_t max_records = 1 << 16;

void decode_record(db::db_root_type_key_t family, std::span<const std::uint8_t> bytes)
{
    switch (family) {
    case db::db_root_type_key_t::backtraces: {
        vantor::codec::capture_sample_record_t record;
        vantor::codec::read_capture_sample_record(bytes, record);
        break;
    }
    case db::db_root_type_key_t::spe: {
        analysis::db::write::spe_thread_record_t record;
        analysis::db::write::read_spe_thread_record(bytes, record);
        break;
    }
    case db::db_root_type_key_t::annotations:
        db::codec::read_annotation_record(bytes);
        break;
    case db::db_root_type_key_t::cam:
        db::codec::read_cam_capture_record(bytes);
        break;
    default:
        break;
    }
}

// The root family of every stream: the key under the root of the directory
// the stream lies in, found by walking up the tree. Each directory's family
// is kept once found, so a deep tree costs its directories, not directories
// times streams. A loop in the tree (which the parser's checks do not
// forbid) gives the directories on it and below it no family.
input_map_t<std::uint64_t, std::uint64_t> stream_families(const db::read::db_metadata_contents_t& contents)
{
    constexpr std::uint64_t no_family = ~std::uint64_t{0};
    input_map_t<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> parents; // id -> (parent, key)
    for (const auto& [parent, children] : contents.directories) {
        for (const auto& [key, id] : children) {
            parents[id] = {parent, key};
        }
    }
    // A directory met again on the walk still being made marks a loop.
    constexpr std::uint64_t on_this_walk = no_family - 1;
    input_map_t<std::uint64_t, std::uint64_t> family_of_directory;
    std::vector<std::uint64_t> path;
    const auto family_of = [&](std::uint64_t directory) {
        path.clear();
        std::uint64_t family = no_family;
        for (std::uint64_t node = directory;;) {
            const auto found = parents.find(node);
            if (found == parents.end()) {
                break;
            }
            const auto [known, added] = family_of_directory.try_emplace(node, on_this_walk);
            if (!added) {
                family = known->second == on_this_walk ? no_family : known->second;
                break;
            }
            path.push_back(node);
            if (found->second.first == db::db_root_id) {
                family = found->second.second;
                break;
            }
            node = found->second.first;
        }
        for (const std::uint64_t node : path) {
            family_of_directory[node] = family;
        }
        return family;
    };
    input_map_t<std::uint64_t, std::uint64_t> families;
    for (const auto& [parent, children] : contents.streams) {
        const std::uint64_t family = family_of(parent);
        for (const auto& [key, id] : children) {
            families[id] = family;
        }
    }
    return families;
}

void walk(const capture_root_t& root)
{
    std::size_t records = 0;
    // The records of a sound database never overlap, so together they are
    // no larger than data.db; entries naming one large record many times
    // would otherwise decode it once per entry.
    std::uint64_t bytes_left = root.page_file()->size();
    for (const auto& [stream, family] : stream_families(root.contents())) {
        auto cursor = root.read_stream(stream);
        while (cursor.has_current() && records < max_records && cursor.current().size <= bytes_left) {
            const db::l1_index_entry_t& entry = cursor.current();
            ++records;
            bytes_left -= entry.size;
            try {
                decode_record(static_cast<db::db_root_type_key_t>(family), root.read(entry.offset, entry.size));
            } catch (const codec_exception_t&) {
            } catch (const assertion_failure_t&) {
                // A record that does not decode is that record's failure; the
                // walk of the index goes on.
            }
            cursor.advance();
        }
    }
    for (const auto& [owner, keyed] : root.contents().keyed_records) {
        for (const db::keyed_record_t& record : root.find_keyed_records(owner)) {
            root.read(record.offset, record.size);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Made before the first input: made during it, its allocations outlive
    // the input, and libFuzzer runs the input once more to look for a leak.
    fuzz::scratch_directory_t::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    logging::global_min_level.store(logging::log_level_t::fatal);
    fuzz::scratch_directory_t& scratch = fuzz::scratch_directory_t::instance();
    const auto files = fuzz::split_files(data, size, 2);
    scratch.write("index.db", files[0]);
    scratch.write("data.db", files[1]);
    const std::filesystem::path& directory = scratch.path();
    // The reuse test runs first, as every open that reuses a database runs
    // it; it answers without throwing.
    db::read::find_db_files_damage(db::all_features_policy(), directory / "index.db", directory / "data.db");
    try {
        const mapped_file_t index(directory / "index.db");
        const capture_root_t root(db::read::open_db_page_file(mapped_file_t(directory / "data.db")),
                                  db::read::parse_db_metadata_file(db::all_features_policy(), index.span()));
        walk(root);
    } catch (const codec_exception_t&) {
    } catch (const assertion_failure_t&) {
    }
    return 0;
}
