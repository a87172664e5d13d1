// The metadata documents' tables keyed by ids a database names: given one
// bucket's worth of ids of an unseeded table (multiples of its bucket count),
// each spreads them, and what is written from them keeps an order of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/db/read/metadata/db_applications_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_virtual_machines_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_applications_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.hpp"
#include "analysis/kallsyms_entry.hpp"
#include "temporary_directory.hpp"
#include "testing/hash_flood.hpp"
#include "xml_fixture.hpp"

namespace vantor::analysis::db {
namespace {

using testing::largest_bucket;
using testing::one_bucket_multiples;
using testing::seeded_bucket_limit;
using testing::temporary_directory_t;

// Ids per table, and so also the chain length to expect when all of them land in one bucket.
constexpr std::size_t count = 2000;

// The control for the tests below: if these ids did not collide under an identity hash, a small
// largest bucket would say nothing about seeding.
TEST(seeded_tables, the_fixture_chains_a_table_hashed_by_std_hash)
{
    EXPECT_EQ(testing::identity_largest_bucket(one_bucket_multiples(count)), count);
}

// The table measured is the one the reader builds from the saved document, so the ids make the
// whole trip through writer and file first.
TEST(seeded_tables, virtual_machines_of_one_bucket_spread)
{
    temporary_directory_t directory;
    write::virtual_machines_metadata_writer_t writer;
    for (const std::uint64_t uid : one_bucket_multiples(count)) {
        writer.add_vm(vm_uid_t{uid}, ozqformat::capture::delta_timestamp_t{0}, 0, 10, 20, std::nullopt, false);
    }
    writer.save(directory.path());
    const auto vms = read::read_virtual_machines_metadata(directory.path());
    // Checked before the bucket limit, because a table that lost most of its entries would meet
    // the limit without spreading anything.
    ASSERT_EQ(vms.size(), count);
    EXPECT_LE(largest_bucket(vms), seeded_bucket_limit);
}

TEST(seeded_tables, kernel_symbol_machines_of_one_bucket_spread)
{
    temporary_directory_t directory;
    write::kernel_symbols_metadata_writer_t writer;
    // Each machine gets this same module and symbol, so the resolved index gathers the entries of
    // all 2000 machines under the one name "module".
    const std::vector<ds::lnx::kallsyms_entry_t> symbols{
        {"module", "function", 0x1000, static_cast<ds::lnx::kallsyms_entry_type_t>('T')}};
    for (const std::uint64_t uid : one_bucket_multiples(count)) {
        writer.add_module(vm_uid_t{uid}, symbols);
    }
    writer.save(directory.path());
    const auto metadata = read::read_kernel_symbols_metadata(directory.path());
    ASSERT_EQ(metadata.symbols_by_vm().size(), count);
    EXPECT_LE(largest_bucket(metadata.symbols_by_vm()), seeded_bucket_limit);
    EXPECT_LE(largest_bucket(metadata.modules_by_vm()), seeded_bucket_limit);
    // The name lookup below uses at(), which throws and fails the test if the module did not
    // survive the round trip.
    const auto index = metadata.resolve();
    EXPECT_LE(largest_bucket(index.at("module")), seeded_bucket_limit);
}

TEST(seeded_tables, application_threads_and_processes_of_one_bucket_spread_and_are_written_by_uid)
{
    // One process of `count` threads, and `count` processes of one thread:
    // the ids of each kind share one bucket of an unseeded table.
    model::generic_process_model_t model;
    // The second arguments 1, 2001 and 4001 keep the three id sets apart, so no thread of a
    // single-thread process reuses an id of the first process.
    const auto thread_ids = one_bucket_multiples(count, 1);
    const auto process_ids = one_bucket_multiples(count, count + 1);
    const auto single_thread_ids = one_bucket_multiples(count, 2 * count + 1);
    model.add_process(unique_process_id_t{1}, vm_uid_t{0}, 1, std::nullopt, "many threads");
    for (const std::uint64_t utid : thread_ids) {
        model.add_thread(unique_process_id_t{1}, unique_thread_id_t{utid}, 1, false, false, false, "", 0, 1);
    }
    for (std::size_t i = 0; i < count; ++i) {
        model.add_process(unique_process_id_t{process_ids[i]}, vm_uid_t{0}, 2, std::nullopt, "");
        model.add_thread(unique_process_id_t{process_ids[i]}, unique_thread_id_t{single_thread_ids[i]}, 2, false, false,
                         false, "", 0, 1);
    }
    temporary_directory_t directory;
    write::applications_metadata_writer_t(model).save(directory.path());
    const auto read_back = read::read_applications_metadata(directory.path());
    // The extra one is process 1, which holds the 2000 threads and is added besides the 2000
    // single-thread processes.
    ASSERT_EQ(read_back.processes().size(), count + 1);
    EXPECT_LE(largest_bucket(read_back.processes()), seeded_bucket_limit);
    EXPECT_LE(largest_bucket(read_back.processes().at(unique_process_id_t{1}).threads), seeded_bucket_limit);

    // The document lists processes and each one's threads by ascending uid,
    // whatever the tables' order.
    const std::string text = testing::read_text_file(directory / "applications.xml");
    std::vector<std::uint64_t> process_uids;
    std::vector<std::uint64_t> first_threads;
    // The space after the tag name keeps a longer element name with the same beginning from
    // matching. The 5 skips the characters of uid=" and stoull stops at the closing quote.
    for (std::size_t at = text.find("<process "); at != std::string::npos; at = text.find("<process ", at + 1)) {
        process_uids.push_back(std::stoull(text.substr(text.find("uid=\"", at) + 5)));
    }
    // Process 1 has the lowest uid, so its threads come first in the document. Stopping at 2000
    // leaves out the threads of the other processes, whose uids restart the order with each
    // process.
    for (std::size_t at = text.find("<thread "); at != std::string::npos && first_threads.size() < count;
         at = text.find("<thread ", at + 1)) {
        first_threads.push_back(std::stoull(text.substr(text.find("uid=\"", at) + 5)));
    }
    // An empty list counts as sorted, so the number of processes found has to be settled before
    // the order means anything.
    ASSERT_EQ(process_uids.size(), count + 1);
    EXPECT_TRUE(std::is_sorted(process_uids.begin(), process_uids.end()));
    // Comparing with thread_ids checks the exact ids as well as their order, and relies on
    // one_bucket_multiples returning them ascending.
    EXPECT_EQ(first_threads, thread_ids) << "the first process's threads, in ascending uid";
}

} // namespace
} // namespace vantor::analysis::db
