// Report tasks on four threads lease image maps from one pool and resolve
// locations at once: hits answered from each map's caches, misses on new
// paths registered once in the shared state, record maps read without locks.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analysis/images/image_map.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/warning_tracker.hpp"
#include "entry_fixture.hpp"

namespace vantor::analysis::images {
namespace {

using testing::a64_symbol;
using testing::entry_root_t;
using testing::test_entry_t;

TEST(image_map_concurrency, tasks_share_a_pool_and_a_state)
{
    entry_root_t root;
    test_entry_t known;
    known.header.build_id = build_id_t(std::vector<std::uint8_t>{0x11, 0x22});
    for (std::uint64_t i = 0; i < 64; ++i) {
        known.symbols.push_back(a64_symbol("f" + std::to_string(i), 0x1000 + 0x100 * i, 0x80, 0x1000 + 0x100 * i));
    }
    root.write("libknown.so", known);
    warning_tracker_t warnings;
    const cancellation_predicate_t cancellation;
    const auto const_map = load_image_map(capture_directory_t{root.directory.path()}, {}, {}, warnings, cancellation);
    ASSERT_NE(const_map, nullptr);

    // The capture's paths, interned before the tasks start: the pool is
    // only read while they run.
    db::executable_path_pool_storage_t paths;
    const build_id_t other_build_id(std::vector<std::uint8_t>{0x33, 0x44});
    const db::executable_path_t* known_path = paths.intern("/usr/lib/libknown.so", {});
    const db::executable_path_t* foreign_path = paths.intern("/vendor/lib/libknown.so", other_build_id);
    std::vector<const db::executable_path_t*> unknown_paths;
    for (int i = 0; i < 8; ++i) {
        unknown_paths.push_back(paths.intern("/opt/dir" + std::to_string(i) + "/libunknown.so", {}));
    }

    constexpr int threads = 4;
    constexpr int tasks_per_thread = 25;
    image_map_pool_t pool(warnings, const_map, make_image_map_mutable_state());
    std::latch start(threads);
    std::vector<std::set<const function_record_map_t*>> unknown_maps(threads);
    std::atomic<int> hits{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int task = 0; task < tasks_per_thread; ++task) {
                auto lease = pool.acquire();
                for (int i = 0; i < 16; ++i) {
                    const std::uint64_t address = 0x1000 + 0x100 * static_cast<std::uint64_t>((task + i) % 64) + 4;
                    const auto [map, offset] = lease->resolve_mapping(known_path, vm_uid_t{1}, address);
                    if (map != nullptr && map->find_record_by_address(offset).first != nullptr) {
                        ++hits;
                    }
                    unknown_maps[t].insert(
                        lease->resolve_mapping(unknown_paths[(task + i + t) % unknown_paths.size()], vm_uid_t{1}, 0)
                            .first);
                    (void)lease->resolve_mapping(foreign_path, vm_uid_t{1}, address);
                    (void)lease->resolve_mapping(&db::kernel_executable_path(), vm_uid_t{1}, address);
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(hits.load(), threads * tasks_per_thread * 16);

    // One empty record map for the unknown file, whoever met it first.
    std::set<const function_record_map_t*> all;
    for (const auto& seen : unknown_maps) {
        all.insert(seen.begin(), seen.end());
    }
    ASSERT_EQ(all.size(), 1u);
    const function_record_map_t* unknown = *all.begin();
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->location().image_name, "libunknown.so");
    // The kernel placeholder and the two names met.
    EXPECT_EQ(pool.mutable_state()->find_function_record_map(*const_map, unknown->get_image_instance_uid()), unknown);
    EXPECT_NE(pool.mutable_state()->find(image_instance_uid_t::kernel), nullptr);
    // One build-id warning for the foreign copy of the known image.
    EXPECT_EQ(warnings.take_all().size(), 1u);
}

} // namespace
} // namespace vantor::analysis::images
