// Resolving sample locations through image maps: the const map's images,
// images registered while reports run, archives by offset and by member name,
// loaded reports and the pool.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/images/image_map.hpp"
#include "core/assertion_failure.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/warning_tracker.hpp"
#include "entry_fixture.hpp"
#include "kernel_symbols_fixture.hpp"

namespace vantor::analysis::images {
namespace {

using testing::a64_symbol;
using testing::entry_root_t;
using testing::kernel_symbols_t;
using testing::test_entry_t;

constexpr vm_uid_t vm{1};

// Makes an entry with one symbol at 0x1000. For archive members the offset and the fixed size
// 0x3000 give the range of file offsets the member covers: an offset of 0x10000 covers 0x10000 to
// 0x12fff.
test_entry_t entry_with(std::string name, build_id_t build_id = {}, std::uint64_t image_offset = 0,
                        std::uint64_t image_hash = 0)
{
    test_entry_t entry;
    entry.header.build_id = build_id;
    entry.header.image_offset = image_offset;
    entry.header.image_size = 0x3000;
    entry.header.image_hash = image_hash;
    entry.symbols.push_back(a64_symbol(std::move(name), 0x1000, 0x100, 0x1000));
    return entry;
}

build_id_t id(std::vector<std::uint8_t> bytes)
{
    return build_id_t(bytes);
}

std::shared_ptr<const const_image_map_t> load(const entry_root_t& root, warning_tracker_t& warnings,
                                              const kernel_symbols_t& symbols = {})
{
    // The predicate is never cancelled, so tests that cancel do so in a later step and still get a
    // complete const map from here.
    const cancellation_predicate_t cancellation;
    return load_image_map(capture_directory_t{root.directory.path()}, symbols.index(), {}, warnings, cancellation);
}

// Executable paths as a capture's pool holds them.
struct paths_t {
    db::executable_path_pool_storage_t pool;

    // The pool owns the returned path, so this object must outlive the use of every pointer it
    // gave out.
    const db::executable_path_t* operator()(std::string path, const build_id_t& build_id = {})
    {
        return pool.intern(std::move(path), build_id);
    }
};

// Gives a dash for no record map, the image name for a plain file and "image/entry" for an archive
// member, so one string comparison checks both names.
std::string name_of(const function_record_map_t* map)
{
    if (map == nullptr) {
        return "-";
    }
    const auto& location = map->location();
    return location.image_name + (location.entry_name.empty() ? "" : "/" + location.entry_name);
}

TEST(image_map, kernel_locations_without_a_kernel_image)
{
    entry_root_t root;
    root.write("libx.so", entry_with("x"));
    warning_tracker_t warnings;
    const auto const_map = load(root, warnings);
    const auto state = make_image_map_mutable_state();
    image_map_t first(warnings, const_map, state);
    image_map_t second(warnings, const_map, state);
    // The kernel, none and idle paths all lead to the kernel's record map. With no kernel image
    // loaded, the address comes back unchanged.
    for (const auto* path : {&db::kernel_executable_path(), &db::none_executable_path(), &db::idle_executable_path()}) {
        const auto [kernel, address] = first.resolve_mapping(path, vm, 0xffff000012345678);
        ASSERT_NE(kernel, nullptr);
        EXPECT_EQ(kernel->get_image_instance_uid(), image_instance_uid_t::kernel);
        EXPECT_EQ(kernel->location().image_name, "kernel");
        EXPECT_EQ(address, 0xffff000012345678u);
    }
    // One placeholder for the whole report.
    EXPECT_EQ(second.resolve_mapping(&db::kernel_executable_path(), vm, 4).first,
              first.get_function_record_map(image_instance_uid_t::kernel));
    EXPECT_EQ(state->find(image_instance_uid_t::kernel), first.get_function_record_map(image_instance_uid_t::kernel));
    // A missing path is no error: it gives no record map and the offset unchanged.
    EXPECT_EQ(first.resolve_mapping(nullptr, vm, 7),
              (std::pair<const function_record_map_t*, std::uint64_t>{nullptr, 7}));

    // The first image found by name now comes after the placeholder.
    paths_t paths;
    const auto [unknown, offset] = first.resolve_mapping(paths("/usr/lib/libunknown.so"), vm, 0x40);
    ASSERT_NE(unknown, nullptr);
    // libx.so holds 3, and the placeholder has used up one number although it is known by the
    // reserved kernel uid, so this file gets 5. Without the placeholder it would be 4, as in the
    // test of unknown files below.
    EXPECT_EQ(unknown->get_image_instance_uid(), image_instance_uid_t{5});
    EXPECT_EQ(offset, 0x40u);
}

TEST(image_map, kernel_locations_with_kernel_and_modules)
{
    entry_root_t root;
    root.write("vmlinux", entry_with("start_kernel"));
    root.write("ext4.ko", entry_with("ext4_read"));
    kernel_symbols_t symbols;
    // The images have both functions at 0x1000, while the running kernel has them at these
    // addresses. The difference gives each mapping its shift: for ext4 it is 0xffff800000000000,
    // so 0xffff800000001010 becomes 0x1010.
    symbols.add(1, "", "start_kernel", 0xffff000000001000).add(1, "ext4", "ext4_read", 0xffff800000001000);
    warning_tracker_t warnings;
    image_map_t map(warnings, load(root, warnings, symbols), make_image_map_mutable_state());
    EXPECT_EQ(map.resolve_mapping(&db::kernel_executable_path(), vm, 0xffff800000001010),
              (std::pair<const function_record_map_t*, std::uint64_t>{
                  map.get_function_record_map(image_instance_uid_t{3}), 0x1010}));
    // Outside every mapping: the kernel with the address unchanged.
    const auto [kernel, address] = map.resolve_mapping(&db::kernel_executable_path(), vm, 0x1234);
    EXPECT_EQ(name_of(kernel), "vmlinux");
    EXPECT_EQ(address, 0x1234u);
}

TEST(image_map, unknown_files_get_one_empty_record_map_per_name)
{
    entry_root_t root;
    root.write("libx.so", entry_with("x", id({0x11})));
    warning_tracker_t warnings;
    const auto const_map = load(root, warnings);
    const auto state = make_image_map_mutable_state();
    image_map_t first(warnings, const_map, state);
    // Made before anything is registered, so its caches start empty.
    image_map_t third(warnings, const_map, state);
    paths_t paths;
    const build_id_t other = id({0x22});
    const auto* foreign = paths("/system/lib/libx.so", other);
    const auto* unknown = paths("/tmp/libnew.so");
    const auto* unknown_too = paths("/opt/libnew.so");

    // A build-id mismatch: a warning, then an empty record map of that name.
    const auto [mismatched, offset] = first.resolve_mapping(foreign, vm, 0x1010);
    EXPECT_EQ(offset, 0x1010u);
    ASSERT_NE(mismatched, nullptr);
    // Numbering goes on from the const map, where libx.so has 3.
    EXPECT_EQ(mismatched->get_image_instance_uid(), image_instance_uid_t{4});
    // The empty record map carries the build id of the sampled path and not that of the rejected
    // image.
    EXPECT_EQ(mismatched->header().build_id, other);
    // Taking the warnings also empties the tracker, so the next check sees only what the second
    // lookup adds.
    EXPECT_EQ(warnings.take_all().size(), 1u);
    // From the cache: no second warning.
    EXPECT_EQ(first.resolve_mapping(foreign, vm, 0x1010).first, mismatched);
    EXPECT_TRUE(warnings.take_all().empty());

    const auto* fresh = first.resolve_mapping(unknown, vm, 0).first;
    EXPECT_EQ(fresh->get_image_instance_uid(), image_instance_uid_t{5});
    // The two paths share their file name and differ only in directory, so they must lead to one
    // record map.
    EXPECT_EQ(first.resolve_mapping(unknown_too, vm, 0).first, fresh);

    // Another task's image map finds it by name, under the same number.
    image_map_t second(warnings, const_map, state);
    // This map's caches are empty, so the answer has to come from the state both maps share.
    EXPECT_EQ(second.resolve_mapping(unknown_too, vm, 0).first, fresh);
    EXPECT_EQ(second.get_function_record_map(image_instance_uid_t{5}), fresh);
    EXPECT_EQ(state->find_function_record_map(*const_map, image_instance_uid_t{5}), fresh);
    // The state's lookup also covers the const map's images, so one call serves either kind of
    // number; a number nobody assigned gives null.
    EXPECT_EQ(state->find_function_record_map(*const_map, image_instance_uid_t{3})->location().image_name, "libx.so");
    EXPECT_EQ(state->find_function_record_map(*const_map, image_instance_uid_t{9}), nullptr);

    // A map that met the uid before the name takes the name's answer too.
    const auto* by_name = third.get_function_record_map(image_instance_uid_t{4});
    ASSERT_EQ(by_name, mismatched);
    // The uid lookup above has already put this record map into the third map. Adding it by name
    // must find the same one and not register a second under a new number.
    EXPECT_EQ(third.add_image("libx.so", nullptr, image_instance_uid_t::unknown), by_name);
    // An empty name cannot identify an image, so nothing is registered for it.
    EXPECT_EQ(third.add_image("", nullptr, image_instance_uid_t::unknown), nullptr);
}

TEST(image_map, archive_members_by_offset)
{
    entry_root_t root;
    // The two members cover 0x10000 to 0x12fff and 0x20000 to 0x22fff, which leaves a gap between
    // them that belongs to neither.
    root.write("base.apk", entry_with("a", id({0xaa}), 0x10000), "lib/arm64-v8a/liba.so");
    root.write("base.apk", entry_with("b", id({0xbb}), 0x20000), "lib/arm64-v8a/libb.so");
    warning_tracker_t warnings;
    image_map_t map(warnings, load(root, warnings), make_image_map_mutable_state());
    paths_t paths;
    // One archive: taken whatever its name.
    const auto* apk = paths("/data/app/com.example.app-AbC==/base.apk");
    struct case_t {
        std::uint64_t offset;
        const char* image;
        std::uint64_t address;
    };
    // Inside a member the result is the offset from its start: 0x12fff - 0x10000 = 0x2fff, its
    // last byte. The offsets 0x13000 and 0xffff lie just outside, so they give no record map and
    // come back unchanged.
    const case_t cases[] = {
        {0x10000, "base.apk/lib/arm64-v8a/liba.so", 0},
        {0x12fff, "base.apk/lib/arm64-v8a/liba.so", 0x2fff},
        {0x13000, "-", 0x13000},
        {0xffff, "-", 0xffff},
        {0x20010, "base.apk/lib/arm64-v8a/libb.so", 0x10},
    };
    // The second round repeats each lookup once the map has seen it, so remembered answers must
    // equal the first ones, for misses as well.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            const auto [found, address] = map.resolve_mapping(apk, vm, c.offset);
            EXPECT_EQ(name_of(found), c.image) << c.offset;
            EXPECT_EQ(address, c.address) << c.offset;
        }
    }
    EXPECT_TRUE(warnings.take_all().empty());

    // A member whose build id differs is left out, with a warning.
    const build_id_t other = id({0xcc});
    const auto* foreign = paths("/data/app/com.example.app-AbC==/split.apk", other);
    // The offset falls in liba.so, whose build id is aa and not cc. Unlike a plain file with the
    // wrong build id, which gets an empty record map, this gives null and the offset unchanged.
    EXPECT_EQ(map.resolve_mapping(foreign, vm, 0x10004),
              (std::pair<const function_record_map_t*, std::uint64_t>{nullptr, 0x10004}));
    const auto taken = warnings.take_all();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(taken.begin()->text.starts_with("Attached image 'base.apk' ('lib/arm64-v8a/liba.so') has a build-id"))
        << taken.begin()->text;
}

TEST(image_map, archive_chosen_by_package_name)
{
    entry_root_t root;
    // The three members cover the same offsets, so the offset alone cannot decide and the archive
    // has to be chosen by name.
    root.write("com.example.app.apk", entry_with("a", {}, 0x1000), "lib/x86_64/liba.so");
    root.write("com.other.apk", entry_with("b", {}, 0x1000), "lib/x86_64/libb.so");
    root.write("plain.apk", entry_with("c", {}, 0x1000), "lib/x86_64/libc.so");
    warning_tracker_t warnings;
    image_map_t map(warnings, load(root, warnings), make_image_map_mutable_state());
    paths_t paths;
    // The file is called base.apk, so the name comes from its directory: com.example.app-AbC==
    // without the part from the dash on gives com.example.app, which matches com.example.app.apk.
    EXPECT_EQ(name_of(map.resolve_mapping(paths("/data/app/com.example.app-AbC==/base.apk"), vm, 0x1004).first),
              "com.example.app.apk/lib/x86_64/liba.so");
    // With no package directory in the path, the archive's own file name decides.
    EXPECT_EQ(name_of(map.resolve_mapping(paths("/sdcard/plain.apk"), vm, 0x1004).first),
              "plain.apk/lib/x86_64/libc.so");
    // No archive fits: an empty record map of the archive's name.
    EXPECT_EQ(name_of(map.resolve_mapping(paths("/data/app/org.none-x==/base.apk"), vm, 0x1004).first), "base.apk");
}

TEST(image_map, extracted_members_by_entry_name)
{
    entry_root_t root;
    root.write("app.apk", entry_with("a"), "lib/x86_64/libfoo.so");
    root.write("app.apk", entry_with("b"), "lib/arm64-v8a/libfoo.so");
    root.write("app.apk", entry_with("c"), "lib/arm64-v8a/libbar.so");
    warning_tracker_t warnings;
    const auto const_map = load(root, warnings);
    // The lookups below depend on this, since the sampled paths name extracted libraries and not
    // the archive they came from.
    ASSERT_TRUE(const_map->single_archive());
    image_map_t map(warnings, const_map, make_image_map_mutable_state());
    paths_t paths;
    // Two members are called libfoo.so; the directories lib/x86_64 in the path settle which one is
    // meant.
    EXPECT_EQ(name_of(map.resolve_mapping(paths("/data/app/x/lib/x86_64/libfoo.so"), vm, 8).first),
              "app.apk/lib/x86_64/libfoo.so");
    // The directory matches nothing, but only one member is called libbar.so, so the file name is
    // enough.
    EXPECT_EQ(name_of(map.resolve_mapping(paths("/somewhere/libbar.so"), vm, 8).first),
              "app.apk/lib/arm64-v8a/libbar.so");
    // Two members end in /libfoo.so: ambiguous, so an empty map of the name.
    const auto* ambiguous = map.resolve_mapping(paths("/x/libfoo.so"), vm, 8).first;
    ASSERT_NE(ambiguous, nullptr);
    EXPECT_EQ(ambiguous->location().image_name, "libfoo.so");
    EXPECT_TRUE(ambiguous->symbols().empty());
}

TEST(image_map, loaded_reports_rebuild_their_image_maps)
{
    entry_root_t root;
    root.write("liba.so", entry_with("a", {}, 0, 0xaaaa));
    test_entry_t jitted;
    jitted.header.image_hash = 0x1717;
    jitted.symbols.push_back(a64_symbol("jitted_function", 0x7f0000001000, 0x40, 0));
    // JIT metadata lies apart from the images the const map is loaded from and is passed to the
    // load through its own location.
    const std::filesystem::path jit_dir = root.directory / "report" / "jitdump";
    testing::write_entry(jit_dir, jitted, root.image("jitted"));
    const image_metadata_location_t jit{jit_dir, std::string(jitted_code_image_name), ""};

    warning_tracker_t warnings;
    const auto const_map = load(root, warnings);
    const cancellation_predicate_t go_on;
    // Records 3 and jitdump carry the hashes of metadata that can be found again. The kernel and
    // libgone.so have hash 0: there was no metadata for them, so empty record maps are made under
    // the stored numbers.
    const report::image_record_map_t records = {
        {image_instance_uid_t{3}, {"liba.so", "", 0xaaaa}},
        {image_instance_uid_t::kernel, {"kernel", "", 0}},
        {image_instance_uid_t::jitdump, {std::string(jitted_code_image_name), "", 0x1717}},
        {image_instance_uid_t{9}, {"libgone.so", "", 0}},
    };
    std::unique_ptr<image_map_t> loaded;
    image_map_t::add_metadata_images(loaded, warnings, const_map, make_image_map_mutable_state(), records, jit, go_on);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(name_of(loaded->get_function_record_map(image_instance_uid_t{3})), "liba.so");
    EXPECT_EQ(name_of(loaded->get_function_record_map(image_instance_uid_t::kernel)), "kernel");
    const auto* jit_map = loaded->get_function_record_map(image_instance_uid_t::jitdump);
    ASSERT_NE(jit_map, nullptr);
    // JIT code is looked up by its address in memory: 0x7f0000001010 lies within the 0x40 bytes
    // from 0x7f0000001000.
    EXPECT_EQ(jit_map->find_record_by_address(0x7f0000001010).first->names.name, "jitted_function");
    EXPECT_EQ(name_of(loaded->get_function_record_map(image_instance_uid_t{9})), "libgone.so");
    // The image found only by name keeps its stored number.
    paths_t paths;
    EXPECT_EQ(loaded->resolve_mapping(paths("/lib/libgone.so"), vm, 0).first->get_image_instance_uid(),
              image_instance_uid_t{9});
    // Files met later are numbered past the stored numbers: counting from
    // the const map's next number would reach 9 on the third one.
    for (const std::uint64_t expected : {10, 11, 12}) {
        // The expected number is part of the file name, so every round meets a new file and must
        // get a new number.
        const auto* frm = loaded->resolve_mapping(paths("/lib/libnew" + std::to_string(expected) + ".so"), vm, 0).first;
        ASSERT_NE(frm, nullptr);
        EXPECT_EQ(frm->get_image_instance_uid(), image_instance_uid_t{expected});
    }

    struct misfit_t {
        const char* name;
        image_instance_uid_t uid;
        report::image_record_t record;
    };
    // Each record breaks one rule. The first three differ from the const map's image 3 in a single
    // field. The fourth has a hash other than 0 for an image that cannot be found, whereas
    // libgone.so with hash 0 was accepted above. The last is one off the JIT hash 0x1717.
    const misfit_t misfits[] = {
        {"other hash", image_instance_uid_t{3}, {"liba.so", "", 0xbbbb}},
        {"other name", image_instance_uid_t{3}, {"libb.so", "", 0xaaaa}},
        {"other entry", image_instance_uid_t{3}, {"liba.so", "lib/liba.so", 0xaaaa}},
        {"hash of an image that is gone", image_instance_uid_t{8}, {"libgone.so", "", 0x1234}},
        {"other JIT hash", image_instance_uid_t::jitdump, {"<jitted-code>", "", 0x1718}},
    };
    for (const auto& misfit : misfits) {
        // Starts with a valid image map, so the null checked below shows that a rejected load
        // clears the pointer and does not just leave it alone.
        std::unique_ptr<image_map_t> out =
            std::make_unique<image_map_t>(warnings, const_map, make_image_map_mutable_state());
        image_map_t::add_metadata_images(out, warnings, const_map, make_image_map_mutable_state(),
                                         {{misfit.uid, misfit.record}}, jit, go_on);
        EXPECT_EQ(out, nullptr) << misfit.name;
    }
}

TEST(image_map, cancelled_jit_load_gives_no_image_map)
{
    entry_root_t root;
    test_entry_t jitted;
    jitted.symbols.push_back(a64_symbol("jitted_function", 0x7f0000001000, 0x40, 0));
    const std::filesystem::path jit_dir = root.directory / "report" / "jitdump";
    testing::write_entry(jit_dir, jitted, root.image("jitted"));
    warning_tracker_t warnings;
    cancellation_predicate_t cancelled;
    // load uses a predicate of its own, so the const map is complete and the cancellation is met
    // only by add_metadata_images. The outcome is a null pointer, not an exception.
    cancelled.cancel();
    const report::image_record_map_t records{{image_instance_uid_t::jitdump, {"<jitted-code>", "", 0}}};
    std::unique_ptr<image_map_t> out;
    EXPECT_NO_THROW(image_map_t::add_metadata_images(out, warnings, load(root, warnings),
                                                     make_image_map_mutable_state(), records,
                                                     {jit_dir, "<jitted-code>", ""}, cancelled));
    EXPECT_EQ(out, nullptr);
}

TEST(image_map, pool_hands_back_the_map_released_last)
{
    entry_root_t root;
    warning_tracker_t warnings;
    image_map_pool_t pool(warnings, load(root, warnings), make_image_map_mutable_state());
    const image_map_t* first = nullptr;
    const image_map_t* second = nullptr;
    {
        auto a = pool.acquire();
        // Both leases are held at once, so the pool has to provide two different maps.
        auto b = pool.acquire();
        first = &*a;
        second = &*b;
        EXPECT_NE(first, second);
    }
    // b goes back first, then a.
    EXPECT_EQ(&*pool.acquire(), first);
    // Caught by hand because the failure's text is checked as well as its type.
    try {
        pool.release(nullptr);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "image_map != nullptr");
    }
}

TEST(image_map, internal_errors)
{
    entry_root_t root;
    root.write("vmlinux", entry_with("start_kernel"));
    warning_tracker_t warnings;
    const auto const_map = load(root, warnings);
    // Runs the call and returns the text of the failed assertion, or an empty string if nothing
    // failed. Every expected text below is non-empty, so a missing failure shows up as a mismatch.
    const auto failure_of = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const assertion_failure_t& failure) {
            return failure.what();
        }
        return "";
    };
    EXPECT_EQ(failure_of([&] { (void)image_map_t(warnings, nullptr, make_image_map_mutable_state()); }),
              "this->const_image_map != nullptr");
    EXPECT_EQ(failure_of([&] { (void)image_map_t(warnings, const_map, nullptr); }),
              "this->image_map_mutable_state != nullptr");
    image_map_t map(warnings, const_map, make_image_map_mutable_state());
    // Making a kernel placeholder is allowed only when the const map has no kernel image. The
    // vmlinux written above is one, so the call must fail.
    EXPECT_EQ(failure_of([&] { map.get_kernel_record_map(); }),
              "(*const_image_map)[image_instance_uid_t::kernel] == nullptr");
    // A number passed in for a new image must lie past the reserved ones, and jitdump is reserved.
    // Passing unknown is accepted, as the test of unknown files does.
    EXPECT_EQ(failure_of([&] { map.add_image("libx.so", nullptr, image_instance_uid_t::jitdump); }),
              "uid >= image_instance_uid_t::first_free_uid");
}

} // namespace
} // namespace vantor::analysis::images
