#include "analysis/db/write/metadata/executable_path_map.hpp"
#include "analysis/db/write/metadata/executable_path_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/assertion_failure.hpp"

namespace vantor::analysis::db::write {
namespace {

using ::testing::ElementsAre;

TEST(intern_mapping_name, which_names_denote_executables)
{
    struct case_t {
        std::string name;
        bool empty_name_is_none;
        const char* interned; // null: no entry
    };
    const std::vector<case_t> cases{
        {"/usr/lib/libc.so.6\n", false, "/usr/lib/libc.so.6"},
        {std::string("/bin/x\0\0", 8), false, "/bin/x"},
        {"", true, "<none>"},
        {"\n", true, "<none>"},
        {"", false, nullptr},
        {"//anon", false, nullptr},
        {"/memfd:jit (deleted)", false, nullptr},
        {"/usr/lib/", false, nullptr},
        {"[kernel.kallsyms]_text", false, "<kernel>"},
        {"[vdso]", false, "[vdso]"},
        {"/data/app/x/<pre-initialized>", false, "x"},
        {"/data/local/tmp/tmp", false, "tmp"},
        {"//data//app//y//y", false, "y"},
        {"/data/app/base.apk", false, "/data/app/base.apk"},
        {"/data/x", false, "/data/x"},
        {"/system/a/b/b", false, "/system/a/b/b"},
    };
    for (const auto& c : cases) {
        executable_path_pool_t pool;
        const executable_path_t* entry = pool.intern_mapping_name(c.name, {}, c.empty_name_is_none);
        if (c.interned == nullptr) {
            EXPECT_EQ(entry, nullptr) << c.name;
        } else {
            ASSERT_NE(entry, nullptr) << c.name;
            EXPECT_EQ(entry->path, c.interned) << c.name;
        }
    }
}

// Only control bytes are trimmed: UTF-8 bytes at the end of a name belong to
// it.
TEST(intern_mapping_name, utf8_bytes_end_a_name)
{
    executable_path_pool_t pool;
    EXPECT_EQ(pool.intern_mapping_name("/lib/\xC3\xA9", {}, false)->path, "/lib/\xC3\xA9");
    EXPECT_EQ(pool.intern_mapping_name("/lib/\xC3\xA9\n", {}, false)->path, "/lib/\xC3\xA9");
    EXPECT_EQ(pool.intern_mapping_name("/lib/x\x7f", {}, false)->path, "/lib/x\x7f");
}

TEST(executable_path_map, edges)
{
    executable_path_pool_t pool;
    const executable_path_t* a = pool.intern("/bin/a", {});
    const executable_path_t* b = pool.intern("/bin/b", {});
    const executable_path_t* c = pool.intern("/bin/c", {});
    {
        executable_path_map_t map;
        map.add_mapping(0, 0x1000, 0x2000, a);
        map.add_mapping(0x500, 0x1800, 0x800, b);
        EXPECT_THAT(map.mappings(), ElementsAre(executable_mapping_t{0, 0x1000, 0x800, a},
                                                executable_mapping_t{0x500, 0x1800, 0x800, b},
                                                executable_mapping_t{0x1000, 0x2000, 0x1000, a}));
        EXPECT_EQ(map.find_mapping(0x17ff)->entry, a);
        EXPECT_EQ(map.find_mapping(0x1800)->entry, b);
        EXPECT_EQ(map.find_mapping(0x2fff)->file_offset, 0x1000u);
        EXPECT_EQ(map.find_mapping(0x3000), nullptr);
        EXPECT_EQ(map.find_mapping(0xfff), nullptr);
    }
    {
        executable_path_map_t map;
        map.add_mapping(0, 0x1000, 0x1000, a);
        map.add_mapping(0x1000, 0x2000, 0x1000, a);
        EXPECT_THAT(map.mappings(), ElementsAre(executable_mapping_t{0, 0x1000, 0x2000, a}));
        map.add_mapping(0x4000, 0x800, 0x800, a);
        EXPECT_THAT(map.mappings(), ElementsAre(executable_mapping_t{0x4000, 0x800, 0x2800, a}));
        map.add_mapping(0, 0x3000, 0x1000, b);
        EXPECT_EQ(map.mappings().size(), 2u);
    }
    {
        // Covers two whole records and half of a third.
        executable_path_map_t map;
        map.add_mapping(0, 0x1000, 0x1000, a);
        map.add_mapping(0, 0x2000, 0x1000, b);
        map.add_mapping(0, 0x3000, 0x1000, a);
        map.add_mapping(0x70, 0x1000, 0x2800, c);
        EXPECT_THAT(map.mappings(), ElementsAre(executable_mapping_t{0x70, 0x1000, 0x2800, c},
                                                executable_mapping_t{0x800, 0x3800, 0x800, a}));
        // The same range again takes the new offset and image.
        map.add_mapping(0x99, 0x1000, 0x2800, b);
        EXPECT_EQ(*map.mappings().begin(), (executable_mapping_t{0x99, 0x1000, 0x2800, b}));
        map.add_mapping(0, 0x5000, 0, a);
        EXPECT_EQ(map.mappings().size(), 2u);
    }
}

TEST(executable_path_map, an_extended_record_does_not_overlap_the_next)
{
    executable_path_pool_t pool;
    const executable_path_t* a = pool.intern("/bin/a", {});
    const executable_path_t* b = pool.intern("/bin/b", {});
    executable_path_map_t map;
    map.add_mapping(0, 0x1000, 0x1000, a);
    map.add_mapping(0, 0x2000, 0x800, b);
    map.add_mapping(0x1000, 0x2000, 0x1000, a);
    EXPECT_THAT(map.mappings(), ElementsAre(executable_mapping_t{0, 0x1000, 0x2000, a}));
    EXPECT_EQ(map.find_mapping(0x2400)->entry, a);
}

TEST(executable_path_map, wrapped_ranges_fail)
{
    executable_path_pool_t pool;
    const executable_path_t* a = pool.intern("/bin/a", {});
    executable_path_map_t map;
    try {
        map.add_mapping(0, UINT64_MAX - 0xff, 0x1000, a);
        FAIL() << "no assertion";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "new_start <= new_end");
    }
    EXPECT_TRUE(map.mappings().empty());
}

// A record moves when its address changes. Kept in a sorted array, every
// record after a new or removed one moved: 42,700 image slots listed from the
// top of the address space down cost 6.3 s. Each case adds `adds` mappings of
// distinct images, so that none merge.
TEST(executable_path_map, records_stay_in_place_as_mappings_are_added_or_cut_before_them)
{
    constexpr std::uint64_t adds = 400;
    constexpr std::uint64_t stride = 0x1000;
    struct case_t {
        const char* name;
        // Start and length of the i-th mapping.
        std::function<std::pair<std::uint64_t, std::uint64_t>(std::uint64_t)> mapping;
        std::size_t records;
    };
    const std::vector<case_t> cases{
        {"each below the ones before",
         [](std::uint64_t i) {
             return std::pair{(adds - i) * stride, stride / 2};
         },
         adds},
        // The first half lays out records; each later add covers the one
        // added before it and the next record laid out.
        {"each over the one before and the next",
         [](std::uint64_t i) {
             return i < adds / 2 ? std::pair{i * stride, stride / 2}
                                 : std::pair{std::uint64_t{0}, (i - adds / 2 + 2) * stride - stride / 2};
         },
         1},
        // Each splits the one record laid out first, nearer its start each
        // time.
        {"each splitting the first",
         [](std::uint64_t i) {
             return i == 0 ? std::pair{std::uint64_t{0}, adds * stride} : std::pair{(adds - i) * 4, std::uint64_t{2}};
         },
         2 * adds - 1},
    };
    executable_path_pool_t pool;
    std::vector<const executable_path_t*> images;
    for (std::uint64_t i = 0; i < adds; ++i) {
        images.push_back(pool.intern("/bin/" + std::to_string(i), {}));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        executable_path_map_t map;
        // Where each record, by start, was after the last add.
        std::unordered_map<std::uint64_t, const executable_mapping_t*> seen;
        std::uint64_t moves = 0;
        for (std::uint64_t i = 0; i < adds; ++i) {
            const auto [start, length] = c.mapping(i);
            map.add_mapping(0, start, length, images[i]);
            std::unordered_map<std::uint64_t, const executable_mapping_t*> now;
            now.reserve(map.mappings().size());
            for (const executable_mapping_t& record : map.mappings()) {
                const auto before = seen.find(record.start);
                moves += before != seen.end() && before->second != &record ? 1 : 0;
                now.emplace(record.start, &record);
            }
            seen = std::move(now);
        }
        EXPECT_EQ(map.mappings().size(), c.records);
        // A sorted array moved 20,000 to 160,000 records here; growing
        // one by doubling moves each record twice on average.
        EXPECT_LE(moves, 2 * adds);
    }
}

// A forked process's map is a copy of its parent's: copied record by record,
// 14,000 forks of a process of 10,000 mappings held 140 million records
// (out of memory from 1.1 MB). A copy shares the records until either map
// changes; the change leaves the other as it was, in either direction.
TEST(executable_path_map, a_copy_shares_records_until_either_changes)
{
    executable_path_pool_t pool;
    const executable_path_t* a = pool.intern("/bin/a", {});
    const executable_path_t* b = pool.intern("/bin/b", {});
    const std::vector<executable_mapping_t> before{{0, 0x1000, 0x1000, a}, {0, 0x3000, 0x1000, b}};
    for (const bool change_the_copy : {true, false}) {
        SCOPED_TRACE(change_the_copy ? "the copy changes" : "the original changes");
        executable_path_map_t original;
        original.add_mapping(0, 0x1000, 0x1000, a);
        original.add_mapping(0, 0x3000, 0x1000, b);
        executable_path_map_t copy = original;
        EXPECT_EQ(&copy.mappings(), &original.mappings());
        EXPECT_EQ(copy.find_mapping(0x3000), original.find_mapping(0x3000));
        EXPECT_TRUE(copy.shares_records());
        EXPECT_TRUE(original.shares_records());

        executable_path_map_t& changed = change_the_copy ? copy : original;
        const executable_path_map_t& kept = change_the_copy ? original : copy;
        const executable_mapping_t* kept_record = kept.find_mapping(0x3000);
        // Cuts the record of b, so that the change reaches a shared record.
        changed.add_mapping(0x10, 0x2800, 0x1000, a);
        EXPECT_NE(&changed.mappings(), &kept.mappings());
        EXPECT_THAT(changed.mappings(), ElementsAre(executable_mapping_t{0, 0x1000, 0x1000, a},
                                                    executable_mapping_t{0x10, 0x2800, 0x1000, a},
                                                    executable_mapping_t{0x800, 0x3800, 0x800, b}));
        EXPECT_EQ(std::vector(kept.mappings().begin(), kept.mappings().end()), before);
        EXPECT_EQ(kept.find_mapping(0x3000), kept_record);
        EXPECT_FALSE(changed.shares_records());
        EXPECT_FALSE(kept.shares_records());
    }
}

// Random sequences against a model that paints every byte of a small address
// space with its image and file offset.
TEST(executable_path_map, random_sequences_match_a_painted_model)
{
    constexpr std::uint64_t space = 512;
    executable_path_pool_t pool;
    std::vector<const executable_path_t*> images;
    for (int i = 0; i < 4; ++i) {
        images.push_back(pool.intern("/bin/" + std::to_string(i), {}));
    }
    struct byte_t {
        const executable_path_t* entry = nullptr;
        std::uint64_t offset = 0;
    };
    std::mt19937_64 random(20240819);
    for (const bool linear_offsets : {true, false}) {
        for (int run = 0; run < 300; ++run) {
            executable_path_map_t map;
            std::vector<byte_t> painted(space);
            for (int step = 0; step < 12; ++step) {
                const std::uint64_t start = random() % space;
                const std::uint64_t length = random() % (space - start + 1) / (random() % 4 + 1);
                const std::size_t image = random() % images.size();
                // Linear offsets (each image mapped at one base) make merged
                // records continue the file as painting does; random offsets
                // are compared only where no merge can happen, so each image
                // is used at most once per run there.
                const std::uint64_t offset = linear_offsets ? start + 0x10000 * image : random() % 0x100000;
                const executable_path_t* entry =
                    linear_offsets ? images[image]
                                   : pool.intern("/run/" + std::to_string(run) + "/" + std::to_string(step), {});
                map.add_mapping(offset, start, length, entry);
                for (std::uint64_t i = 0; i < length; ++i) {
                    painted[start + i] = {entry, offset + i};
                }

                const std::vector<executable_mapping_t> records(map.mappings().begin(), map.mappings().end());
                for (std::size_t i = 1; i < records.size(); ++i) {
                    ASSERT_LE(records[i - 1].start + records[i - 1].length, records[i].start) << "overlap";
                }
                for (std::uint64_t address = 0; address < space; ++address) {
                    const executable_mapping_t* found = map.find_mapping(address);
                    if (painted[address].entry == nullptr) {
                        ASSERT_EQ(found, nullptr) << address;
                        continue;
                    }
                    ASSERT_NE(found, nullptr) << address;
                    ASSERT_EQ(found->entry, painted[address].entry) << address;
                    ASSERT_EQ(found->file_offset + (address - found->start), painted[address].offset) << address;
                }
            }
        }
    }
}

} // namespace
} // namespace vantor::analysis::db::write
