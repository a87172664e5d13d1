// The image model seen through the interface profile metadata names symbols
// with: images of the const map and of the report's state, their symbols and
// inlined subroutines, and the image records a loaded report checks.

#include <gtest/gtest.h>

#include "analysis/images/image_map_symbol_source.hpp"
#include "core/assertion_failure.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/warning_tracker.hpp"
#include "entry_fixture.hpp"

namespace vantor::analysis::images {
namespace {

using testing::a64_symbol;
using testing::entry_root_t;
using testing::test_entry_t;

constexpr vm_uid_t vm{1};

// Builds an entry with symbols 1 and 2 and inlined subroutine 1. Only the first symbol has an
// unmangled name, so both forms can be checked. The hash tells apart images that are otherwise
// alike.
test_entry_t entry_with(std::uint64_t image_hash)
{
    test_entry_t entry;
    entry.header.image_size = 0x3000;
    entry.header.image_hash = image_hash;
    entry.symbols.push_back(a64_symbol("_Z1av", 0x1000, 0x40, 0x1000));
    entry.symbols.back().record.names.unmangled_name = "a()";
    entry.symbols.push_back(a64_symbol("b", 0x2000, 0x40, 0x2000));
    entry.inlines[inlined_subroutine_uid_t{1}] = {"_Z6helperv", "helper()"};
    return entry;
}

TEST(image_map_symbol_source, images_of_the_const_map_and_of_the_state)
{
    entry_root_t root;
    root.write("liba.so", entry_with(0xaaaa));
    // The third argument makes this a member of an archive, which gives the image an entry name.
    root.write("app.apk", entry_with(0xbbbb), "lib/arm64-v8a/libm.so");
    warning_tracker_t warnings;
    const cancellation_predicate_t go_on;
    const auto const_map = load_image_map(capture_directory_t{root.directory.path()}, {}, {}, warnings, go_on);
    ASSERT_NE(const_map, nullptr);
    const auto state = make_image_map_mutable_state();
    image_map_t image_map(warnings, const_map, state);
    db::executable_path_pool_storage_t paths;
    // Resolving an unknown file registers it in the shared state, which the source reads later.
    // The same goes for the kernel placeholder below; both must exist before the source is asked
    // for them.
    const auto* gone = image_map.resolve_mapping(paths.intern("/lib/libgone.so", {}), vm, 0).first;
    ASSERT_NE(gone, nullptr);
    image_map.resolve_mapping(&db::kernel_executable_path(), vm, 0xffff000000001000);

    const image_map_symbol_source_t source(*const_map, *state);
    struct expected_t {
        image_instance_uid_t uid;
        const char* image_name;
        const char* entry_name;
        std::uint64_t image_hash;
    };
    // The member sorts before liba.so; the state numbers after the const map.
    const expected_t expected[] = {
        {image_instance_uid_t{3}, "app.apk", "lib/arm64-v8a/libm.so", 0xbbbb},
        {image_instance_uid_t{4}, "liba.so", "", 0xaaaa},
        {image_instance_uid_t::kernel, "kernel", "", 0},
        {gone->get_image_instance_uid(), "libgone.so", "", 0},
    };
    report::image_record_map_t records;
    for (const auto& e : expected) {
        const auto image = source.find_image(e.uid);
        ASSERT_TRUE(image.has_value()) << e.image_name;
        // The same pointer is expected: the source hands out the report's record map and not a
        // copy.
        EXPECT_EQ(image->record_map, image_map.get_function_record_map(e.uid)) << e.image_name;
        EXPECT_EQ(image->image_name, e.image_name);
        EXPECT_EQ(image->entry_name, e.entry_name);
        EXPECT_EQ(image->image_hash, e.image_hash) << e.image_name;
        // Stores what the source returned and not the expected values, so the load below tests a
        // real round trip.
        records[e.uid] = {std::string(image->image_name), std::string(image->entry_name), image->image_hash};
    }
    // A reserved number without an image and a number nobody assigned both give an empty result,
    // not an assertion failure.
    for (const auto uid : {image_instance_uid_t::unknown, image_instance_uid_t::jitdump, image_instance_uid_t{99}}) {
        EXPECT_FALSE(source.find_image(uid).has_value()) << uid;
    }

    // What the generator stores, a loaded report over the same metadata
    // accepts, with the same numbers.
    std::unique_ptr<image_map_t> loaded;
    // The mutable state is new, so the kernel and libgone.so have to be rebuilt from the records.
    // The JIT location is empty because no record names the jitdump image.
    image_map_t::add_metadata_images(loaded, warnings, const_map, make_image_map_mutable_state(), records, {}, go_on);
    ASSERT_NE(loaded, nullptr);
    for (const auto& e : expected) {
        const auto* frm = loaded->get_function_record_map(e.uid);
        ASSERT_NE(frm, nullptr) << e.image_name;
        EXPECT_EQ(frm->location().image_name, e.image_name);
    }
}

TEST(image_map_symbol_source, symbols_and_inlined_subroutines_by_uid)
{
    entry_root_t root;
    root.write("liba.so", entry_with(0xaaaa));
    warning_tracker_t warnings;
    const cancellation_predicate_t go_on;
    const auto const_map = load_image_map(capture_directory_t{root.directory.path()}, {}, {}, warnings, go_on);
    const auto state = make_image_map_mutable_state();
    const image_map_symbol_source_t source(*const_map, *state);
    // The only image written gets the first number, 3.
    const auto image = source.find_image(image_instance_uid_t{3});
    ASSERT_TRUE(image.has_value());

    // Symbols are numbered from 1 in the order in which the entry lists them.
    const auto a = source.get_symbol(*image, symbol_uid_t{1});
    ASSERT_NE(a.record, nullptr);
    EXPECT_EQ(a.record->address, 0x1000u);
    EXPECT_EQ(a.name, "_Z1av");
    EXPECT_EQ(a.unmangled_name, "a()");
    const auto b = source.get_symbol(*image, symbol_uid_t{2});
    EXPECT_EQ(b.name, "b");
    EXPECT_EQ(b.unmangled_name, "");
    // The reserved number means that no symbol is known and gives a null record. The number 3 lies
    // past the two symbols, which is a caller's error and fails an assertion.
    EXPECT_EQ(source.get_symbol(*image, symbol_uid_t::unknown_symbol).record, nullptr);
    EXPECT_THROW(source.get_symbol(*image, symbol_uid_t{3}), assertion_failure_t);

    const auto helper = source.get_inlined_subroutine(*image, inlined_subroutine_uid_t{1});
    ASSERT_NE(helper.record, nullptr);
    EXPECT_EQ(helper.name, "_Z6helperv");
    EXPECT_EQ(helper.unmangled_name, "helper()");
    // Inlined subroutines follow the same rule: a null record for the unknown name, an assertion
    // failure for a number the image does not have.
    EXPECT_EQ(source.get_inlined_subroutine(*image, inlined_subroutine_uid_t::unknown_name).record, nullptr);
    EXPECT_THROW(source.get_inlined_subroutine(*image, inlined_subroutine_uid_t{2}), assertion_failure_t);
}

} // namespace
} // namespace vantor::analysis::images
