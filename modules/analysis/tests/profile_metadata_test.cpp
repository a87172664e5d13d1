/*
 * Turns symbol records into named definitions and checks both halves of that path. The
 * make_profile_metadata tests fill a raw_profile_metadata_t by hand and resolve it against
 * hand-made images. The write_symbol_records tests start earlier: a symbol tracker hands out uids,
 * its shared tables are written as records into a database in memory, and these are read back and
 * resolved the same way. Both groups use the images of make_images, and broken input is recognised
 * by the text of the assertion it raises.
 */
#include "analysis/report/profile_metadata.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"
#include "analysis/kallsyms_entry.hpp"
#include "assertion_text.hpp"
#include "profile_metadata_fixture.hpp"
#include "temporary_directory.hpp"

namespace vantor::analysis::report {
namespace {

using images::image_instance_uid_t;
using images::inlined_subroutine_uid_t;
using images::symbol_uid_t;
using profile::global_symbol_uid_t;
using test::fake_image_source_t;

// Uid 0 is used in these tests as the outer uid of a symbol that is not inlined into another.
constexpr global_symbol_uid_t uid(std::uint64_t n)
{
    return static_cast<global_symbol_uid_t>(n);
}

// The numbers are the keys under which make_images files its images, so the two must change
// together. The jitted code image has the reserved uid jitdump, which is key 2 there.
constexpr image_instance_uid_t app{3};
constexpr image_instance_uid_t lib{4};
constexpr image_instance_uid_t jit = image_instance_uid_t::jitdump;

// app: main (7) with an inlined helper (2); lib, inside an archive: a symbol
// without an unmangled name (5); the jitted code image: two functions.
fake_image_source_t make_images()
{
    // An entry lists name, entry name, hash, symbols and inlined subroutines. Definitions show the
    // entry name when there is one, so lib appears as libx.so and not as base.apk. Likewise the
    // unmangled name is preferred, and the raw one serves when it is empty.
    fake_image_source_t images;
    images.images[3] = {"app", "", 0x11, {{7, {"_Z4mainv", "main()"}}}, {{2, {"_Z6helperv", "helper()"}}}};
    images.images[4] = {"base.apk", "libx.so", 0x22, {{5, {"raw_name", ""}}}, {}};
    images.images[2] = {"<jitted-code>", "", 0x33, {{1, {"js_fn", ""}}, {2, {"js_other", "other()"}}}, {}};
    return images;
}

TEST(make_profile_metadata, definitions_name_every_kind_of_symbol)
{
    // The definitions point into this object, and the table below compares those addresses, so it
    // has to outlive the metadata.
    const auto images = make_images();
    raw_profile_metadata_t raw;
    raw.unknown_image_symbols = {uid(1)};
    // An empty module name stands for the kernel proper and becomes the image name "kernel". A
    // named module gets the suffix .ko, so ext4 turns into ext4.ko.
    raw.kernel_symbols = {{uid(2), "", "schedule", 0x1000}, {uid(3), "ext4", "ext4_read", 0x2000}};
    // The fields are uid, outer uid, image, symbol and inlined subroutine. Symbol 18 is helper()
    // inlined into symbol 17, hence it shares image and symbol with it and names it as outer.
    raw.image_symbols = {
        {uid(17), uid(0), app, symbol_uid_t{7}, inlined_subroutine_uid_t{0}},
        {uid(18), uid(17), app, symbol_uid_t{7}, inlined_subroutine_uid_t{2}},
        {uid(19), uid(0), lib, symbol_uid_t{5}, inlined_subroutine_uid_t{0}},
        {uid(20), uid(0), lib, symbol_uid_t{0}, inlined_subroutine_uid_t{0}},
    };
    // The second field picks the function within the jitted code image, here js_other, whose
    // unmangled name is other().
    raw.jitted_symbols = {{uid(30), 2, 99}};
    raw.per_group_column_info[profile::profiling_report_group_t::periodic_samples].metric_sample_counter_uid =
        profile::backtrace_column_uid_t{4};

    const auto metadata = raw.make_profile_metadata(images);
    // The column info is moved out of the raw metadata rather than copied, so the call leaves its
    // source changed. Anyone who needs the raw records afterwards must resolve a copy.
    EXPECT_TRUE(raw.per_group_column_info.empty());
    EXPECT_EQ(metadata.get_per_group_column_info()
                  .at(profile::profiling_report_group_t::periodic_samples)
                  .metric_sample_counter_uid,
              profile::backtrace_column_uid_t{4});

    const auto& definitions = metadata.symbol_definitions();
    // One unknown, two kernel, four image symbols and one jitted symbol make eight.
    ASSERT_EQ(definitions.size(), 8u);
    const auto& app_entry = images.images.at(3);
    // The record columns hold addresses, because the fake source passes its own map entries off as
    // records. Row 20 has the unknown symbol 0: it keeps its image and record map but gets an
    // empty name and a null symbol record.
    const struct {
        std::uint64_t uid;
        global_symbol_uid_t outer;
        const char* image;
        const char* symbol;
        const char* inlined;
        bool kernel;
        const void* record_map;
        const void* symbol_record;
        const void* inlined_record;
    } cases[] = {
        {1, uid(1), "", "", "", false, nullptr, nullptr, nullptr},
        {2, uid(2), "kernel", "schedule", "", true, nullptr, nullptr, nullptr},
        {3, uid(3), "ext4.ko", "ext4_read", "", true, nullptr, nullptr, nullptr},
        {17, uid(17), "app", "main()", "", false, &app_entry, &app_entry.symbols.at(7), nullptr},
        {18, uid(17), "app", "main()", "helper()", false, &app_entry, &app_entry.symbols.at(7),
         &app_entry.inlined.at(2)},
        {19, uid(19), "libx.so", "raw_name", "", false, &images.images.at(4), &images.images.at(4).symbols.at(5),
         nullptr},
        {20, uid(20), "libx.so", "", "", false, &images.images.at(4), nullptr, nullptr},
        {30, uid(30), "<jitted-code>", "other()", "", false, &images.images.at(2), &images.images.at(2).symbols.at(2),
         nullptr},
    };
    for (const auto& c : cases) {
        const auto& d = definitions.at(uid(c.uid));
        // A symbol stored with outer uid 0 comes out as its own outer, as 17 does, while the
        // inlined 18 keeps pointing at 17.
        EXPECT_EQ(d.outer_uid, c.outer) << c.uid;
        EXPECT_EQ(d.image_name, c.image) << c.uid;
        EXPECT_EQ(d.symbol_name, c.symbol) << c.uid;
        EXPECT_EQ(d.inlined_name, c.inlined) << c.uid;
        EXPECT_EQ(d.kernel, c.kernel) << c.uid;
        // The casts to void pointers allow comparison between the declared record types and the
        // fake's entries, which are unrelated types.
        EXPECT_EQ(static_cast<const void*>(d.function_record_map), c.record_map) << c.uid;
        EXPECT_EQ(static_cast<const void*>(d.symbol), c.symbol_record) << c.uid;
        EXPECT_EQ(static_cast<const void*>(d.inlined_subroutine), c.inlined_record) << c.uid;
    }
}

TEST(make_profile_metadata, missing_images_and_repeated_uids_fail)
{
    // Finds no image for any uid, which shows when the jitted code image is looked up: kernel
    // symbols alone pass, and a single jitted symbol at the end of the test fails.
    const fake_image_source_t no_images;
    raw_profile_metadata_t kernel_only;
    kernel_only.kernel_symbols = {{uid(2), "", "schedule", 0x1000}};
    EXPECT_EQ(kernel_only.make_profile_metadata(no_images).symbol_definitions().size(), 1u)
        << "no jitted symbols, no need of the jitted code image";

    // The raw metadata is initialised by position: the second member holds unknown symbols, the
    // third kernel symbols and the fourth image symbols. A member added to the struct in between
    // would shift these rows. The first row shows that uids must be unique across kinds, not just
    // within one list.
    const struct {
        const char* name;
        raw_profile_metadata_t raw;
        const char* failure;
    } cases[] = {
        {"unknown and kernel", {{}, {uid(2)}, {{uid(2), "", "f", 1}}, {}, {}, {}}, "Duplicate symbol uid detected"},
        {"two image symbols",
         {{},
          {},
          {},
          {{uid(5), uid(0), app, symbol_uid_t{7}, inlined_subroutine_uid_t{0}},
           {uid(5), uid(0), app, symbol_uid_t{0}, inlined_subroutine_uid_t{0}}},
          {},
          {}},
         "Duplicate symbol uid detected"},
        {"an image the map lacks",
         {{},
          {},
          {},
          {{uid(5), uid(0), image_instance_uid_t{9}, symbol_uid_t{1}, inlined_subroutine_uid_t{0}}},
          {},
          {}},
         "functions_record_map != nullptr"},
        {"a symbol the image lacks",
         {{}, {}, {}, {{uid(5), uid(0), app, symbol_uid_t{8}, inlined_subroutine_uid_t{0}}}, {}, {}},
         "it != symbols_by_uid.end()"},
    };
    const auto images = make_images();
    // Taken by value because make_profile_metadata modifies the object it is called on and the
    // table is const. The text for a missing symbol comes from the fake source itself, the other
    // texts from the code under test.
    for (auto c : cases) {
        EXPECT_EQ(testing::assertion_text_of([&] { c.raw.make_profile_metadata(images); }), c.failure) << c.name;
    }
    raw_profile_metadata_t jitted;
    jitted.jitted_symbols = {{uid(1), 1, 1}};
    EXPECT_EQ(testing::assertion_text_of([&] { jitted.make_profile_metadata(no_images); }),
              "functions_record_map != nullptr");
}

// A symbol record of a few bytes names its image by uid: however many name
// one image, and however long its name, the definitions hold one copy of it.
TEST(make_profile_metadata, definitions_of_one_image_share_its_name)
{
    // Two sizes show that the number of name buffers does not grow with the number of symbols.
    // Separate copies for 1000 symbols would take about 100 MB for the image name alone.
    for (const std::uint64_t symbols : {10u, 1000u}) {
        fake_image_source_t images;
        const std::string long_name(100'000, 'i');
        images.images[3] = {long_name, "", 0x11, {{7, {"f", ""}}}, {}};
        raw_profile_metadata_t raw;
        for (std::uint64_t i = 1; i <= symbols; ++i) {
            // Image symbols take uids 1 to symbols and kernel symbols the next range, so for 10
            // they are 1 to 10 and 11 to 20. Overlapping ranges would fail as duplicates.
            raw.image_symbols.push_back({uid(i), uid(0), app, symbol_uid_t{7}, inlined_subroutine_uid_t{0}});
            raw.kernel_symbols.push_back({uid(symbols + i), "a_module_of_a_longer_name", "s", 0x1000});
        }
        const auto metadata = raw.make_profile_metadata(images);
        // Collects the addresses of the name buffers; equal text in separate copies would give
        // several addresses. The names are long enough not to fit the inline storage of common
        // string types.
        std::set<const char*> buffers;
        std::set<const char*> kernel_buffers;
        for (const auto& [id, definition] : metadata.symbol_definitions()) {
            if (definition.kernel) {
                EXPECT_EQ(definition.image_name, "a_module_of_a_longer_name.ko");
                kernel_buffers.insert(definition.image_name.view().data());
            } else {
                EXPECT_EQ(definition.image_name.view(), long_name);
                buffers.insert(definition.image_name.view().data());
            }
        }
        EXPECT_EQ(metadata.symbol_definitions().size(), 2 * symbols);
        EXPECT_EQ(buffers.size(), 1u) << symbols;
        EXPECT_EQ(kernel_buffers.size(), 1u) << symbols;
    }
}

// Kernel symbols of VMs 0 and 1, as the capture's metadata holds them.
db::read::kernel_symbols_metadata_t kernel_symbols()
{
    using type = ds::lnx::kallsyms_entry_type_t;
    testing::temporary_directory_t directory;
    db::write::kernel_symbols_metadata_writer_t writer;
    // Both VMs have schedule at the same address, but ext4_read exists in VM 0 alone. The failing
    // cases below depend on that difference.
    const ds::lnx::kallsyms_entry_t vm_0[] = {{"", "schedule", 0x1000, type::text_global},
                                              {"ext4", "ext4_read", 0x2000, type::text_local}};
    const ds::lnx::kallsyms_entry_t vm_1[] = {{"", "schedule", 0x1000, type::text_global}};
    writer.add_module(vm_uid_t{0}, vm_0);
    writer.add_module(vm_uid_t{1}, vm_1);
    writer.save(directory.path());
    // The result is read before the directory object is destroyed at the end of the function.
    return db::read::read_kernel_symbols_metadata(directory.path());
}

TEST(write_symbol_records, the_tracker_tables_become_definitions)
{
    const auto images = make_images();
    const auto kernel = kernel_symbols();
    profile::global_symbol_tracker_t::shared_state_t shared;
    {
        profile::global_symbol_tracker_t tracker(shared);
        // Uids are handed out from 1 in the order of the requests. The request for the inlined
        // helper takes two, 2 for main and 3 for helper, so the unknown image gets 4, the jitted
        // function 5, lib's symbol 6 and VM 0's two kernel symbols 7 and 8.
        tracker.get_symbol_uid(vm_uid_t{1}, *kernel.find_symbol(vm_uid_t{1}, 0x1000));
        tracker.get_inlined_symbol_uid(app, symbol_uid_t{7}, inlined_subroutine_uid_t{2});
        tracker.get_inlined_symbol_uid(image_instance_uid_t::unknown, symbol_uid_t{0}, inlined_subroutine_uid_t{0});
        tracker.get_key_uid({99, 1});
        tracker.get_inlined_symbol_uid(lib, symbol_uid_t{5}, inlined_subroutine_uid_t{0});
        tracker.get_symbol_uid(vm_uid_t{0}, *kernel.find_symbol(vm_uid_t{0}, 0x1000));
        tracker.get_symbol_uid(vm_uid_t{0}, *kernel.find_symbol(vm_uid_t{0}, 0x2000));
    }
    test::metadata_db_t f;
    // The last argument replaces the hash of the jitted code image: its record below carries
    // 0x3333, not the 0x33 of make_images. Other images keep their own hash.
    profile::write_symbol_records(f.writer, shared, kernel, images, 0x3333);
    // Must come before tokens(), which looks through the database that read() opens.
    const auto raw = f.read({});
    ASSERT_TRUE(raw);
    // Kernel symbols; app's image, its two symbols; the unknown image; lib's
    // image and symbol; then the jitted code image and its symbol.
    EXPECT_EQ(f.tokens(), (std::vector<std::uint64_t>{1, 1, 1, 7, 2, 2, 0, 7, 2, 7, 6}));
    EXPECT_EQ(raw->images.at(jit), (image_record_t{"<jitted-code>", "", 0x3333}));
    EXPECT_EQ(raw->images.at(lib), (image_record_t{"base.apk", "libx.so", 0x22}));

    // Resolves a copy, since raw is const and the call would empty its column info.
    const auto metadata = report::raw_profile_metadata_t(*raw).make_profile_metadata(images);
    const auto& definitions = metadata.symbol_definitions();
    ASSERT_EQ(definitions.size(), 8u);
    EXPECT_EQ(definitions.at(uid(1)).image_name, "kernel");
    EXPECT_EQ(definitions.at(uid(3)).inlined_name, "helper()");
    EXPECT_EQ(definitions.at(uid(3)).outer_uid, uid(2));
    EXPECT_EQ(definitions.at(uid(4)).image_name, "");
    EXPECT_EQ(definitions.at(uid(5)).symbol_name, "js_fn");
    EXPECT_EQ(definitions.at(uid(6)).image_name, "libx.so");
    EXPECT_EQ(definitions.at(uid(7)).symbol_name, "schedule");
    EXPECT_EQ(definitions.at(uid(8)).image_name, "ext4.ko");
}

TEST(write_symbol_records, broken_tables_fail_with_their_texts)
{
    const auto images = make_images();
    const auto kernel = kernel_symbols();
    const struct {
        const char* name;
        // Fills the tracker outside the checked call, so these requests have to succeed; the bad
        // entry is noticed when the tables are written.
        std::function<void(profile::global_symbol_tracker_t&)> fill;
        const char* failure;
    } cases[] = {
        {"a kernel symbol the tables lack",
         [](profile::global_symbol_tracker_t& t) {
             // VM 0 has this very symbol, but the lookup is made in the tables of VM 1.
             t.get_symbol_uid(vm_uid_t{1}, {"ext4", "ext4_read", 0x2000, ds::lnx::kallsyms_entry_type_t::text_local});
         },
         "symbol != nullptr"},
        {"an image the map lacks",
         [](profile::global_symbol_tracker_t& t) {
             t.get_inlined_symbol_uid(image_instance_uid_t{9}, symbol_uid_t{0}, inlined_subroutine_uid_t{0});
         },
         "frm != nullptr"},
        {"jitted code among the image symbols",
         [](profile::global_symbol_tracker_t& t) {
             // Jitted functions have to enter the tracker through get_key_uid, which the writer
             // stores as another kind of record.
             t.get_inlined_symbol_uid(jit, symbol_uid_t{1}, inlined_subroutine_uid_t{0});
         },
         "Unexpected image instance uid"},
    };
    for (const auto& c : cases) {
        profile::global_symbol_tracker_t::shared_state_t shared;
        profile::global_symbol_tracker_t tracker(shared);
        c.fill(tracker);
        test::metadata_db_t f;
        EXPECT_EQ(
            testing::assertion_text_of([&] { profile::write_symbol_records(f.writer, shared, kernel, images, 0); }),
            c.failure)
            << c.name;
    }
}

} // namespace
} // namespace vantor::analysis::report
