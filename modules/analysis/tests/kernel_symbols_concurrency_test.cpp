/*
 * Writes one table of 4096 symbols to a temporary directory, reads it back and has eight threads
 * query that single object. The threads share the metadata as a const object and count wrong
 * answers in an atomic. The count is checked after all joins, when it is final.
 */
#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "temporary_directory.hpp"

namespace vantor::analysis::db {
namespace {

// Report tasks look kernel addresses up concurrently and without locks: the
// metadata is never written after it has been read.
TEST(kernel_symbols_concurrency, lookups_from_eight_threads)
{
    constexpr std::uint64_t symbol_count = 4096;
    std::vector<ds::lnx::kallsyms_entry_t> symbols;
    for (std::uint64_t i = 0; i < symbol_count; ++i) {
        // Starts lie 0x40 apart, so symbol 1 covers 0x1040 to 0x107f and adding 0x3f to a start
        // probes the last address before the next symbol.
        symbols.push_back({i % 3 == 0 ? "mod" : "", "s" + std::to_string(i), 0x1000 + 0x40 * i,
                           ds::lnx::kallsyms_entry_type_t::text_global});
    }
    testing::temporary_directory_t directory;
    write::kernel_symbols_metadata_writer_t writer;
    writer.add_module(vm_uid_t{0}, symbols);
    writer.save(directory.path());
    const auto metadata = read::read_kernel_symbols_metadata(directory.path());

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Stepping by 3 from t makes the threads overlap: 0, 3 and 6 visit the same symbols,
            // so equal lookups can run side by side.
            for (std::uint64_t i = static_cast<std::uint64_t>(t); i < symbol_count; i += 3) {
                const auto* containing = metadata.find_containing_symbol(vm_uid_t{0}, 0x1000 + 0x40 * i + 0x3f);
                const auto* exact = metadata.find_symbol(vm_uid_t{0}, 0x1000 + 0x40 * i);
                const bool module_known = metadata.modules_by_vm().at(vm_uid_t{0}).contains("mod");
                // The null check comes first because the name comparison dereferences the pointer.
                if (containing == nullptr || exact != containing || !module_known ||
                    containing->symbol != "s" + std::to_string(i)) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
} // namespace vantor::analysis::db
