// The const image map over entries written by the real writer: numbering,
// kernel and module placement per VM, lookups by path and by kernel address.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/images/const_image_map.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/warning_tracker.hpp"
#include "entry_fixture.hpp"
#include "kernel_symbols_fixture.hpp"
#include "recording_log_sink.hpp"

namespace vantor::analysis::images {
namespace {

using testing::a64_symbol;
using testing::entry_root_t;
using testing::kernel_symbols_t;
using testing::test_entry_t;
using testing::test_symbol_t;

// Writes image entries into a temporary capture directory, builds the const image map from them,
// and asks it for images by number, by path and by kernel address. entry_with makes an entry in
// memory, entry_root_t puts it on disk, and kernel_symbols_t supplies the symbols of each VM from
// which kernel and modules are placed. Entries must be written before load runs, since it reads
// the files. The warning tracker passed to load is passed again to path lookups, so a test can
// check the messages of both together. Later tests cover the builds that yield no map: a damaged
// entry, cancellation and two modules at one address.
build_id_t id(std::vector<std::uint8_t> bytes)
{
    return build_id_t(bytes);
}

// An entry of symbols named n0, n1, ... at 0x1000, 0x2000, ... of 0x100 bytes.
test_entry_t entry_with(std::vector<std::string> names, build_id_t build_id = {}, std::uint64_t image_offset = 0)
{
    // Two names give symbols at 0x1000 and 0x2000, so the last one ends at 0x2100. Tests of the
    // upper bound of a mapping rely on this spacing and on the size of 0x100.
    test_entry_t entry;
    entry.header.build_id = build_id;
    entry.header.image_offset = image_offset;
    entry.header.image_size = 0x10000;
    std::uint64_t address = 0x1000;
    for (auto& name : names) {
        // The address is passed again as the file offset. The size of 0x100 makes a64_symbol add
        // 64 instructions of 4 bytes. Moving the name out is fine because names was taken by
        // value.
        entry.symbols.push_back(a64_symbol(std::move(name), address, 0x100, address));
        address += 0x1000;
    }
    return entry;
}

struct built_map_t {
    warning_tracker_t warnings;
    std::shared_ptr<const const_image_map_t> map;
};

// Loads with a predicate that is never cancelled, so a null result here would be a failure and not
// a cancellation. The default kernel build id is empty, which lets the tests without build ids
// load their kernel image.
std::shared_ptr<const const_image_map_t> load(const entry_root_t& root, const kernel_symbols_t& symbols,
                                              warning_tracker_t& warnings, const build_id_t& kernel_build_id = {})
{
    const cancellation_predicate_t cancellation;
    return load_image_map(capture_directory_t{root.directory.path()}, symbols.index(), kernel_build_id, warnings,
                          cancellation);
}

db::executable_path_t path_entry(std::string_view path, std::uint64_t id, const build_id_t* build_id = nullptr)
{
    // The last field is the index where the file name starts. For "/system/lib/libc.so" the last
    // slash is at 11, so it is 12; a bare name such as "ext4" has no slash and gets 0.
    const auto slash = path.find_last_of('/');
    return {path, build_id, static_cast<db::executable_path_id_t>(id), slash == std::string_view::npos ? 0 : slash + 1};
}

std::string name_of(const function_record_map_t* map)
{
    // A missing map becomes "-", so a failed lookup shows up as a readable mismatch instead of a
    // null dereference. An archive member is shown as archive/member, any other image by its name
    // alone.
    return map == nullptr ? "-"
                          : map->location().image_name +
                                (map->location().entry_name.empty() ? "" : "/" + map->location().entry_name);
}

// The sorted order is app.apk, ext4.ko, kernel.img, libc.so, vmlinux-6.1. The last becomes the
// kernel and takes the reserved kernel number, so the other four get 3 to 6 and the next free
// number is 7.
TEST(const_image_map, numbers_entries_in_sorted_order)
{
    entry_root_t root;
    // Written in an order unlike the sorted one.
    root.write("vmlinux-6.1", entry_with({"start_kernel"}));
    root.write("libc.so", entry_with({"malloc"}));
    root.write("ext4.ko", entry_with({"ext4_read"}));
    root.write("app.apk", entry_with({"f"}, {}, 0x4000), "lib/x86_64/libfoo.so");
    root.write("kernel.img", entry_with({"g"}));
    warning_tracker_t warnings;
    const auto map = load(root, {}, warnings);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(name_of((*map)[image_instance_uid_t::kernel]), "vmlinux-6.1");
    EXPECT_EQ(name_of((*map)[image_instance_uid_t{3}]), "app.apk/lib/x86_64/libfoo.so");
    EXPECT_EQ(name_of((*map)[image_instance_uid_t{4}]), "ext4.ko");
    EXPECT_EQ(name_of((*map)[image_instance_uid_t{5}]), "kernel.img");
    EXPECT_EQ(name_of((*map)[image_instance_uid_t{6}]), "libc.so");
    // The reserved numbers without an image, and the first number past the end, give null rather
    // than an error.
    EXPECT_EQ((*map)[image_instance_uid_t::unknown], nullptr);
    EXPECT_EQ((*map)[image_instance_uid_t::jitdump], nullptr);
    EXPECT_EQ((*map)[image_instance_uid_t{7}], nullptr);
    EXPECT_EQ(map->next_uid(), image_instance_uid_t{7});
    EXPECT_TRUE(map->single_archive());
    // The outer key is the archive's name and the inner key the member's image offset, here the
    // 0x4000 given to entry_with. It must lead to the same object as number 3, not to a second
    // copy.
    EXPECT_EQ(map->archive_images_by_offset().at("app.apk").at(0x4000), (*map)[image_instance_uid_t{3}]);

    // Without kernel symbols nothing is placed.
    EXPECT_EQ(map->find_mapping(vm_uid_t{0}, 0xffff000000001000), std::nullopt);

    EXPECT_EQ(name_of(map->find_image_by_path(warnings, path_entry("/system/lib/libc.so", 7))), "libc.so");
    // A bare name also matches with .ko added, as kernel modules are named without it. The next
    // lookup has a directory in front of ext4 and must not get that treatment.
    EXPECT_EQ(name_of(map->find_image_by_path(warnings, path_entry("ext4", 8))), "ext4.ko");
    EXPECT_EQ(name_of(map->find_image_by_path(warnings, path_entry("/lib/modules/ext4", 9))), "-");
    EXPECT_EQ(name_of(map->find_image_by_path(warnings, path_entry("libc.so", 2))), "-");
    // Lookups that find nothing are silent; the two misses above leave no warning behind.
    EXPECT_TRUE(warnings.take_all().empty());
}

TEST(const_image_map, kernel_name_rules)
{
    warning_tracker_t warnings;
    entry_root_t plain;
    plain.write("kernel", entry_with({"a"}));
    const auto kernel = load(plain, {}, warnings);
    EXPECT_EQ(name_of(kernel->kernel_image_map()), "kernel");
    EXPECT_EQ(name_of((*kernel)[image_instance_uid_t::kernel]), "kernel");
    // The kernel has its own reserved number, so a capture holding just a kernel uses up none of
    // the free ones.
    EXPECT_EQ(kernel->next_uid(), image_instance_uid_t::first_free_uid);

    // A member of an archive named kernel, and kernel.img, are ordinary.
    entry_root_t others;
    others.write("kernel.img", entry_with({"b"}));
    others.write("kernel", entry_with({"c"}), "vmlinux");
    const auto map = load(others, {}, warnings);
    EXPECT_EQ(map->kernel_image_map(), nullptr);
    // Plain string order would put kernel.img first, because '.' sorts before '/'. The expected
    // numbers compare the image name first, and "kernel" is shorter than "kernel.img".
    EXPECT_EQ(name_of((*map)[image_instance_uid_t{3}]), "kernel/vmlinux");
    EXPECT_EQ(name_of((*map)[image_instance_uid_t{4}]), "kernel.img");
    // The member was written with the default image offset of 0, which files it under the
    // extracted images instead of under the images found by offset.
    EXPECT_EQ(map->extracted_archive_images().size(), 1u);
}

TEST(const_image_map, places_kernel_and_modules_per_vm)
{
    entry_root_t root;
    // No VM lists "shared", which lies at 0x3000 to 0x30ff. It shows that a mapping reaches to the
    // end of the record map and not just to the last symbol the VM reported.
    root.write("vmlinux", entry_with({"start_kernel", "do_fork", "shared"}));
    root.write("ext4.ko", entry_with({"ext4_read", "ext4_write"}));
    root.write("nfs.ko", entry_with({"nfs_open"}));
    // A bias is the kernel address less the image address: start_kernel gives 0xffff000000001000 -
    // 0x1000 = 0xffff000000000000, and do_fork at 0x2000 agrees. Symbols of one module that agree
    // on the bias give it a mapping in that VM.
    kernel_symbols_t symbols;
    // VM 1: the kernel at bias 0xffff000000000000; ext4 at two biases.
    symbols.add(1, "", "start_kernel", 0xffff000000001000)
        .add(1, "", "do_fork", 0xffff000000002000)
        .add(1, "", "absolute", 0x10, 'A')
        .add(1, "ext4", "ext4_read", 0xffff800000001000)
        .add(1, "ext4", "ext4_write", 0xffff800000002000);
    // VM 2: the kernel at another bias; ext4's runs disagree, so it has no
    // mapping there.
    symbols.add(2, "", "do_fork", 0xffff100000002000)
        .add(2, "ext4", "ext4_read", 0xffff900000001000)
        .add(2, "ext4", "ext4_write", 0xffff900000102000);
    // nfs: no name of its record map.
    symbols.add(1, "nfs", "nfs_close", 0xffffa00000001000);
    vantor::testing::recording_log_sink_t log;
    // The messages checked below are logged at debug level, so the global threshold is lowered
    // while the map is built. It is put back before the first ASSERT, which could otherwise leave
    // the test early and keep the changed level for later tests.
    const auto level = logging::global_min_level.exchange(logging::log_level_t::debug);
    warning_tracker_t warnings;
    const auto map = load(root, symbols, warnings);
    logging::global_min_level = level;
    ASSERT_NE(map, nullptr);

    const function_record_map_t* kernel = map->kernel_image_map();
    const function_record_map_t* ext4 = (*map)[image_instance_uid_t{3}];
    ASSERT_EQ(name_of(kernel), "vmlinux");
    ASSERT_EQ(name_of(ext4), "ext4.ko");
    // In sorted order nfs.ko is number 4. Its record map has nfs_open while the VM reports
    // nfs_close, so nothing can place it. The number stays empty and the path lookup misses it as
    // well, although "nfs" would match nfs.ko by name.
    EXPECT_EQ((*map)[image_instance_uid_t{4}], nullptr) << "nfs is dropped";
    EXPECT_EQ(map->find_image_by_path(warnings, path_entry("nfs", 9)), nullptr);

    struct case_t {
        std::uint64_t vm;
        std::uint64_t address;
        const function_record_map_t* map;
        std::uint64_t image_address;
    };
    // In VM 1 the kernel covers 0xffff000000001000 up to but not including 0xffff000000003100. VM
    // 2 reported just do_fork, so its range begins at image address 0x2000, and start_kernel's
    // place at 0xffff100000001000 is outside it although the bias would reach it.
    const case_t cases[] = {
        {1, 0xffff000000001000, kernel, 0x1000}, // at the lowest start
        {1, 0xffff000000000fff, nullptr, 0},     // below it
        {1, 0xffff0000000030ff, kernel, 0x30ff}, // the last byte
        {1, 0xffff000000003100, nullptr, 0},     // the record map's end
        {1, 0xffff800000001004, ext4, 0x1004},   // a module
        {1, 0xffff800000000fff, nullptr, 0},     // before the module: the kernel's end is far behind
        {2, 0xffff100000002000, kernel, 0x2000}, // the start is the lowest agreeing symbol
        {2, 0xffff100000001000, nullptr, 0},     // below it
        {2, 0xffff900000001000, nullptr, 0},     // ext4 has no mapping in VM 2
        {3, 0xffff000000001000, nullptr, 0},     // a VM without symbols
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto found = map->find_mapping(static_cast<vm_uid_t>(c.vm), c.address);
        if (c.map == nullptr) {
            EXPECT_EQ(found, std::nullopt);
        } else {
            // An ASSERT, because the next lines dereference the optional.
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->first, c.map);
            EXPECT_EQ(found->second, c.image_address);
        }
    }

    std::vector<std::string> debug;
    for (const auto& record : log.records()) {
        if (record.level == logging::log_level_t::debug) {
            debug.push_back(record.text);
        }
    }
    const auto has = [&debug](const std::string& text) {
        return std::find(debug.begin(), debug.end(), text) != debug.end();
    };
    EXPECT_TRUE(has("Could not create kernel module mapping for nfs.ko"));
    // The two numbers are the conflicting biases in decimal: 0xffff900000001000 - 0x1000 and
    // 0xffff900000102000 - 0x2000. They differ by 0x100000, so neither is taken and ext4 stays
    // unmapped in VM 2 while its VM 1 mapping holds.
    EXPECT_TRUE(has("Found inconsistent kallsyms mappings for { module=ext4, symbol=ext4_write, "
                    "start_address=0xffff900000102000, type=t } @ 18446620928407240704 vs 18446620928408289280"))
        << ::testing::PrintToString(debug);
}

TEST(const_image_map, build_id_mismatches_warn_and_leave_the_image_out)
{
    entry_root_t root;
    root.write("vmlinux", entry_with({"start_kernel"}, id({0xab, 0xcd})));
    root.write("libc.so", entry_with({"malloc"}, id({0x12, 0x34})));
    warning_tracker_t warnings;
    // The kernel's build id is compared while the map is built, so the mismatch of abcd and ef
    // leaves the kernel out at once. Other images are compared later, in the path lookup, against
    // the build id that comes with the path.
    const auto map = load(root, {}, warnings, id({0xef}));
    EXPECT_EQ(map->kernel_image_map(), nullptr);
    const build_id_t target = id({0x56});
    EXPECT_EQ(map->find_image_by_path(warnings, path_entry("/lib/libc.so", 5, &target)), nullptr);
    // The failed lookup above must not remove the image: the same map still returns libc.so when
    // the build id matches.
    const build_id_t same = id({0x12, 0x34});
    EXPECT_NE(map->find_image_by_path(warnings, path_entry("/lib/libc.so", 6, &same)), nullptr);
    const auto taken = warnings.take_all();
    ASSERT_EQ(taken.size(), 2u);
    const auto text_of = [&taken](std::size_t i) { return std::next(taken.begin(), static_cast<long>(i))->text; };
    // The vmlinux mismatch arose first, during load, yet its warning is expected second. The
    // tracker's order is therefore not the order in which warnings were raised.
    EXPECT_EQ(text_of(0),
              "Attached image 'libc.so' has a build-id that does not match the build-id that was read from the target. "
              "The image build-id is 1234, whereas the build-id reported from the target is 56. This image will not "
              "be used for analysis.");
    EXPECT_EQ(text_of(1),
              "Attached image 'vmlinux' has a build-id that does not match the build-id that was read from the target. "
              "The image build-id is abcd, whereas the build-id reported from the target is ef. This image will not "
              "be used for analysis.");
    EXPECT_EQ(taken.begin()->title, "Brennock Profiler");
    EXPECT_EQ(taken.begin()->category, warning_category_t::elf_dwarf);
    EXPECT_EQ(taken.begin()->severity, warning_severity_t::medium);
}

TEST(const_image_map, archives)
{
    entry_root_t root;
    root.write("one.apk", entry_with({"a"}, {}, 0x1000), "lib/arm64/liba.so");
    root.write("one.apk", entry_with({"b"}, {}, 0), "lib/arm64/libb.so");
    root.write("two.apk", entry_with({"c"}, {}, 0x2000), "lib/arm64/libc.so");
    warning_tracker_t warnings;
    const auto map = load(root, {}, warnings);
    EXPECT_FALSE(map->single_archive());
    // Offset 0 marks libb.so as an extracted member. The members at 0x1000 and 0x2000 go into the
    // map by offset, whose size of 2 counts archives: one.apk and two.apk.
    ASSERT_EQ(map->extracted_archive_images().size(), 1u);
    EXPECT_EQ(name_of(map->extracted_archive_images()[0]), "one.apk/lib/arm64/libb.so");
    EXPECT_EQ(map->archive_images_by_offset().size(), 2u);
    // Members are not found by path.
    EXPECT_EQ(map->find_image_by_path(warnings, path_entry("/x/liba.so", 3)), nullptr);
}

TEST(const_image_map, empty_or_missing_root)
{
    // Nothing is written, so the metadata directory does not exist either. The result must be an
    // empty map and not null, since null is what a cancelled load returns.
    entry_root_t root;
    warning_tracker_t warnings;
    const auto map = load(root, {}, warnings);
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(map->function_record_maps().empty());
    EXPECT_EQ(map->next_uid(), image_instance_uid_t::first_free_uid);
    EXPECT_FALSE(map->single_archive());
}

// Processing has just rewritten every entry it could not read, so a damaged
// one here is a broken capture: the report fails rather than lose an image.
TEST(const_image_map, a_damaged_entry_fails_the_whole_map)
{
    entry_root_t root;
    root.write("liba.so", entry_with({"a"}));
    // The returned location leads to the file to damage. Opening it for both reading and writing
    // keeps its contents, so the put replaces the first byte and leaves the rest intact. liba.so
    // stays readable, yet the load must still throw.
    const auto damaged = root.write("libb.so", entry_with({"b"}));
    // Version 6 instead of 5.
    std::fstream(damaged.metadata_dir / functions_file_name, std::ios::in | std::ios::out | std::ios::binary).put(6);
    warning_tracker_t warnings;
    const cancellation_predicate_t go_on;
    try {
        load_image_map(capture_directory_t{root.directory.path()}, {}, {}, warnings, go_on);
        ADD_FAILURE() << "loaded";
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.code().value(), 26);
    }
}

TEST(const_image_map, cancellation_gives_no_map_and_numbers_are_never_reused)
{
    entry_root_t root;
    root.write("liba.so", entry_with({"a"}));
    root.write("libb.so", entry_with({"b"}));
    warning_tracker_t warnings;
    cancellation_predicate_t cancelled;
    cancelled.cancel();
    // Cancelled before the call, so the load gives back null instead of a partly filled map, and
    // does not throw.
    EXPECT_EQ(load_image_map(capture_directory_t{root.directory.path()}, {}, {}, warnings, cancelled), nullptr);

    // A loader that drops nothing but reports the numbers it was given.
    std::vector<std::pair<image_instance_uid_t, std::string>> given;
    // Notes the number and name before loading, then hands over to the real loader. The name has
    // to be copied before location is moved.
    const const_image_map_t::loader_t loader = [&given](image_instance_uid_t uid, image_metadata_location_t location,
                                                        const cancellation_predicate_t& c, warning_tracker_t& w) {
        given.emplace_back(uid, location.image_name);
        return function_record_map_t::load(uid, std::move(location), c, w);
    };
    kernel_symbols_t symbols;
    // Naming liba.so as a module with a symbol its record map lacks makes build drop it, just as
    // nfs.ko is dropped above.
    symbols.add(1, "liba.so", "nothing", 0x1000);
    const cancellation_predicate_t go_on;
    const auto map = const_image_map_t::build(
        {{root.entry_dir("liba.so"), "liba.so", ""}, {root.entry_dir("libb.so"), "libb.so", ""}}, symbols.index(), {},
        warnings, loader, go_on);
    EXPECT_EQ(given, (std::vector<std::pair<image_instance_uid_t, std::string>>{{image_instance_uid_t{3}, "liba.so"},
                                                                                {image_instance_uid_t{4}, "libb.so"}}));
    // The loader was given 3 for liba.so, and that place stays empty after the drop. libb.so keeps
    // 4 instead of moving up, so a number handed out once never refers to another image.
    EXPECT_EQ((*map)[image_instance_uid_t{3}], nullptr);
    EXPECT_EQ(name_of((*map)[image_instance_uid_t{4}]), "libb.so");
}

TEST(const_image_map, a_start_address_taken_twice_is_an_internal_error)
{
    entry_root_t root;
    root.write("a.ko", entry_with({"x"}));
    root.write("b.ko", entry_with({"y"}));
    kernel_symbols_t symbols;
    // Both symbols lie at 0x1000 in their images, so both modules get the same start address in VM
    // 1. The entries are handled in sorted order: a.ko, number 3, takes the address, and b.ko,
    // number 4, is the one reported.
    symbols.add(1, "a", "x", 0xffff000000001000).add(1, "b", "y", 0xffff000000001000);
    warning_tracker_t warnings;
    try {
        load(root, symbols, warnings);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "Failed to add kernel module mapping entry for b.ko in 1 @ 0xffff000000001000 as "
                                     "already mapped to 3, not 4");
    }
}

} // namespace
} // namespace vantor::analysis::images
