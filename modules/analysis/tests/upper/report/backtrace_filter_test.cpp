// The frames a report keeps of a backtrace and the leaf it charges, the
// thread-root search behind them, and the lookup of symbol definitions.

#include <gtest/gtest.h>

#include <sstream>

#include "analysis/images/function_record_map.hpp"
#include "analysis/report/backtrace_filter.hpp"
#include "analysis/report/backtrace_report_contents.hpp"
#include "assertion_text.hpp"

namespace vantor::analysis::report {
namespace {

using profile::backtrace_frame_t;
using profile::global_symbol_uid_t;

constexpr global_symbol_uid_t u(std::uint64_t value)
{
    return global_symbol_uid_t{value};
}

// Definitions only point to this record, so one with static storage serves them all; a null
// pointer marks a symbol without an image record.
const images::function_record_t image_symbol{};

// Named symbols by uid: 1 f, 2 main, 3 start_thread (libpthread), 4 k
// (kernel), 5 u (no image record), 6 inl inlined into 1, 7 a nameless
// symbol, and library frames 10 libc.so.6, 11 libm.so.6, 12 libwork.so,
// 13 libpthread.so.0, 14 libpthread-2.31.so, 15 libc-2.31.so, 16 libfoo.so,
// 17 libc-2.31; 20-23 more frames of app.
profile_metadata_t::symbol_definition_map_t definitions()
{
    profile_metadata_t::symbol_definition_map_t map;
    // An outer of 0 means not inlined, and the symbol becomes its own outer one. Uid 6 passes 1,
    // which makes f the function it is inlined into.
    const auto add = [&](std::uint64_t uid, std::string image, std::string name, bool kernel = false,
                         bool record = true, std::uint64_t outer = 0) {
        symbol_definition_t d;
        d.outer_uid = u(outer == 0 ? uid : outer);
        d.image_name = std::move(image);
        d.symbol_name = std::move(name);
        d.kernel = kernel;
        d.symbol = record ? &image_symbol : nullptr;
        map.emplace(u(uid), d);
    };
    add(1, "app", "f");
    add(2, "app", "main");
    add(3, "libpthread.so.0", "start_thread");
    add(4, "[kernel.kallsyms]", "k", true);
    add(5, "app", "u", false, false);
    add(6, "app", "inl", false, true, 1);
    add(7, "app", "");
    add(10, "libc.so.6", "c");
    add(11, "libm.so.6", "m");
    add(12, "libwork.so", "w");
    add(13, "libpthread.so.0", "p");
    add(14, "libpthread-2.31.so", "p");
    add(15, "libc-2.31.so", "c");
    add(16, "libfoo.so", "x");
    add(17, "libc-2.31", "c");
    for (std::uint64_t uid = 20; uid < 24; ++uid) {
        add(uid, "app", "a" + std::to_string(uid));
    }
    return map;
}

// The innermost frame comes first. Positions count up from 0x10, so frames({6, 21}) puts 6 at 0x10
// and 21 at 0x11. The kernel flag of a frame depends on kernel_uid alone and not on the
// definition's own flag, which lets a test mark a user symbol as a kernel frame.
std::vector<backtrace_frame_t> frames(std::initializer_list<std::uint64_t> uids, std::uint64_t kernel_uid = 4)
{
    std::vector<backtrace_frame_t> out;
    std::uint64_t pos = 0x10;
    for (const auto uid : uids) {
        out.push_back({u(uid), pos++, uid == kernel_uid});
    }
    return out;
}

std::vector<std::uint64_t> kept(const backtrace_filter_result_t& result)
{
    std::vector<std::uint64_t> uids;
    for (const auto& frame : result.modified_backtrace) {
        uids.push_back(static_cast<std::uint64_t>(frame.uid));
    }
    return uids;
}

TEST(backtrace_filter, keeps_the_frames_up_to_the_threads_root_and_charges_the_leaf)
{
    const auto symbols = definitions();
    struct case_t {
        const char* name;
        std::vector<backtrace_frame_t> backtrace;
        bool main_thread;
        load_options_t options;
        std::vector<std::uint64_t> kept;
        std::uint64_t leaf; // 0: none
    };
    load_options_t roots;
    roots.filter_thread_roots = true;
    // Copying roots gives expand both flags. plain and skip_kernel leave the thread-root filter
    // off, so their cases keep the backtrace whole.
    load_options_t expand = roots;
    expand.expand_inlined = true;
    load_options_t plain;
    load_options_t skip_kernel;
    skip_kernel.skip_kernel_leaf_frames = true;
    // On the main thread {20, 21, 10, 22} is two executable frames, the C library and one more
    // executable frame: the cut falls before libc.so.6, so 20 and 21 stay and the innermost, 20,
    // is charged. {13, 10} is left whole, since a cut at its innermost frame would leave nothing.
    // {4, 1} shows what the options change: with roots or skip_kernel the leaf is 1, with plain it
    // is the kernel frame 4.
    const case_t cases[] = {
        {"the scan stops at main", frames({1, 2, 20}), true, roots, {1, 2}, 1},
        {"executable start frames after the C library's", frames({20, 21, 10, 22}), true, roots, {20, 21}, 20},
        {"the C library's start code after the executable", frames({20, 10}), true, roots, {20}, 20},
        {"a thread library's start code", frames({12, 13, 10}), false, roots, {12}, 12},
        {"innermost in the thread library: no cut", frames({13, 10}), false, roots, {13, 10}, 13},
        {"start_thread ends another thread", frames({12, 3, 10}), false, roots, {12, 3}, 12},
        {"trailing unknown frames", frames({1, 0, 0}), true, roots, {1}, 1},
        {"all unknown", frames({0, 0}), true, roots, {}, 0},
        {"an unresolved frame after a kernel one wins", frames({4, 5, 1}), true, roots, {4, 5, 1}, 5},
        {"a kernel frame only when nothing else qualifies", frames({4, 1}), true, roots, {4, 1}, 1},
        {"only kernel frames", frames({4}), true, roots, {4}, 4},
        {"an inlined frame expanded", frames({6, 21}), true, expand, {6, 1, 21}, 6},
        {"an inlined frame folded", frames({6, 21}), true, roots, {1, 21}, 1},
        {"without thread roots: the first named frame", frames({7, 0, 1, 10}), true, plain, {7, 0, 1, 10}, 1},
        {"a kernel leaf skipped", frames({4, 1}), true, skip_kernel, {4, 1}, 1},
        {"a kernel leaf kept", frames({4, 1}), true, plain, {4, 1}, 4},
    };
    for (const auto& c : cases) {
        const auto result = filter_backtrace(c.backtrace, symbols, "app", c.main_thread, c.options);
        EXPECT_EQ(kept(result), c.kept) << c.name;
        if (c.leaf == 0) {
            EXPECT_FALSE(result.leaf_properties.has_value()) << c.name;
            continue;
        }
        // The next line reads through the optional, so a missing leaf ends the test here, along
        // with the cases still to come.
        ASSERT_TRUE(result.leaf_properties.has_value()) << c.name;
        EXPECT_EQ(result.leaf_properties->leaf_uid, u(c.leaf)) << c.name;
    }
}

TEST(backtrace_filter, an_expanded_inlined_leaf_names_its_function_and_position)
{
    load_options_t expand;
    expand.expand_inlined = true;
    // The map has to outlive the result, because function_symbol points to a definition in it.
    const auto symbols = definitions();
    const auto result = filter_backtrace(frames({6, 21}), symbols, "app", true, expand);
    ASSERT_TRUE(result.leaf_properties.has_value());
    const auto& leaf = *result.leaf_properties;
    EXPECT_EQ(leaf.original_uid, u(6));
    EXPECT_EQ(leaf.index, 0u);
    EXPECT_EQ(leaf.leaf_uid, u(6));
    EXPECT_EQ(leaf.function_uid, u(1));
    EXPECT_EQ(leaf.function_symbol->symbol_name, "f");
    EXPECT_EQ(leaf.pos, 0x10u);
    // Expansion turns the input {6, 21} into {6, 1, 21}. The first two entries both come from
    // input frame 0 and the last from frame 1.
    EXPECT_EQ(result.modified_to_original, (std::vector<std::size_t>{0, 0, 1}));
}

// A leaf found beyond the thread's root is cut off with it; the leaf is then
// rebuilt from the outermost kept frame (with an inlined symbol, from its
// first entry, naming the function of the entry after it).
TEST(backtrace_filter, a_leaf_cut_off_with_the_root_is_rebuilt_from_the_outermost_kept_frame)
{
    const auto symbols = definitions();
    load_options_t options;
    options.filter_thread_roots = true;
    // With {4, 13, 10} the kernel frame 4 is passed over, so the leaf search ends on a frame that
    // the cut at libpthread.so.0 then removes. Only 4 is left, and the leaf is rebuilt from it.
    options.skip_kernel_leaf_frames = true;
    struct case_t {
        const char* name;
        std::vector<backtrace_frame_t> backtrace;
        load_options_t options;
        std::vector<std::uint64_t> kept;
        // The table leaves both symbol pointers null; the loop looks the expected ones up by uid
        // instead.
        leaf_properties_t leaf;
    };
    load_options_t expand = options;
    expand.expand_inlined = true;
    // The second case passes 6 as the kernel uid, so the inlined frame itself is passed over as a
    // kernel leaf. It expands to 6 and 1, hence the leaf is 6 and its function is 1.
    const case_t cases[] = {
        {"a kernel frame", frames({4, 13, 10}), options, {4}, {u(4), 0, u(4), nullptr, u(4), nullptr, 0x10}},
        {"an expanded inlined frame",
         frames({6, 13, 10}, 6),
         expand,
         {6, 1},
         {u(6), 0, u(6), nullptr, u(1), nullptr, 0x10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = filter_backtrace(c.backtrace, symbols, "app", false, c.options);
        EXPECT_EQ(kept(result), c.kept);
        ASSERT_TRUE(result.leaf_properties.has_value());
        const auto& leaf = *result.leaf_properties;
        EXPECT_EQ(leaf.original_uid, c.leaf.original_uid);
        EXPECT_EQ(leaf.index, c.leaf.index);
        EXPECT_EQ(leaf.leaf_uid, c.leaf.leaf_uid);
        // Compares addresses, so the result must point into the same map and not to a copy of the
        // definition.
        EXPECT_EQ(leaf.leaf_symbol, find_symbol_definition(symbols, c.leaf.leaf_uid));
        EXPECT_EQ(leaf.function_uid, c.leaf.function_uid);
        EXPECT_EQ(leaf.function_symbol, find_symbol_definition(symbols, c.leaf.function_uid));
        EXPECT_EQ(leaf.pos, c.leaf.pos);
    }
}

TEST(backtrace_filter, a_uid_without_a_definition_fails)
{
    // Uid 1 is defined, so the failure has to come from 42, the second frame. Uid 0 has no
    // definition either, but its lookup returns null instead of failing.
    EXPECT_EQ(vantor::testing::assertion_text_of([] {
                  filter_backtrace(frames({1, 42}), definitions(), "app", true, load_options_t{});
              }),
              "Missing symbol definition in report metadata for uid 42");
    EXPECT_EQ(find_symbol_definition(definitions(), u(0)), nullptr);
}

TEST(thread_root_classifier, records_the_frames_that_start_a_thread)
{
    const auto symbols = definitions();
    const auto d = [&](std::uint64_t uid) -> const symbol_definition_t& { return symbols.at(u(uid)); };
    {
        // The classifier carries state from call to call, so the frames go in by rising index,
        // innermost first. Executable frames at 0 and 1 give previous 0 and last 1, and libc.so.6
        // at 2 fills c_library_frame. main at 3 is the root and returns true.
        thread_root_classifier_t c;
        EXPECT_FALSE(c.classify("app", 0, d(20), true, false));
        EXPECT_FALSE(c.classify("app", 1, d(21), true, false));
        EXPECT_FALSE(c.classify("app", 2, d(10), true, false));
        EXPECT_EQ(c.previous_executable_frame, 0u);
        EXPECT_EQ(c.last_executable_frame, 1u);
        EXPECT_EQ(c.c_library_frame, 2u);
        EXPECT_TRUE(c.classify("app", 3, d(2), true, false)) << "main";
        EXPECT_TRUE(c.root_found);
        EXPECT_EQ(c.last_executable_frame, 1u) << "main changes no index";
        // libm.so.6 is neither the executable nor the C library, so it clears all three indices.
        EXPECT_FALSE(c.classify("app", 4, d(11), true, false));
        EXPECT_FALSE(c.previous_executable_frame || c.last_executable_frame || c.c_library_frame);
    }
    {
        thread_root_classifier_t c;
        // Index 5 with the last argument true is recorded as 4. A C library frame then leaves the
        // value alone, and libfoo.so, an unrelated library, clears it.
        c.classify("app", 5, d(14), false, true);
        EXPECT_EQ(c.thread_library_frame, 4u);
        c.classify("app", 6, d(15), false, false);
        EXPECT_EQ(c.thread_library_frame, 4u) << "libc-2.31.so leaves it";
        c.classify("app", 7, d(16), false, false);
        EXPECT_FALSE(c.thread_library_frame.has_value());
        // Comes after libfoo.so has cleared the index; without a new thread library frame the last
        // check would hold whatever libc-2.31 did.
        c.classify("app", 8, d(13), false, false);
        c.classify("app", 9, d(17), false, false);
        EXPECT_FALSE(c.thread_library_frame.has_value()) << "libc-2.31 is not the C library";
    }
}

TEST(backtrace_sample_text, prints_frames_and_counters)
{
    // The last member, 0, does not appear in the expected text. A frame's uid 0 prints as unknown,
    // positions print in decimal and flags as 1 or 0.
    profile::backtrace_sample_t sample{
        {{u(0), 16, true}, {u(7), 3, false}},
        {{profile::backtrace_column_uid_t{2}, 5}, {profile::backtrace_column_uid_t::invalid, -1}},
        0};
    std::ostringstream out;
    out << sample;
    EXPECT_EQ(out.str(), "{ backtrace=[{ uid=unknown, pos=16, kernel_address=1 }, { uid=7, pos=3, kernel_address=0 }], "
                         "counters=[{ uid=2, value=5 }, { uid=<invalid>, value=-1 }] }");
}

} // namespace
} // namespace vantor::analysis::report
