// Resolving sampled addresses: image symbols with their inlined code and
// unwind rows, the rest of an image, kernel symbols with their 16 KiB reach,
// kernel modules by bare name, and jitted functions collected by the
// resolver.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"
#include "analysis/images/const_image_map.hpp"
#include "analysis/images/function_record_map.hpp"
#include "analysis/images/image_map.hpp"
#include "analysis/images/jitted_code_map_wrapper.hpp"
#include "analysis/profile/address_visitor.hpp"
#include "assertion_text.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/warning_tracker.hpp"
#include "entry_fixture.hpp"
#include "jitdump/jitdump_records.hpp"
#include "kernel_symbols_fixture.hpp"
#include "temporary_directory.hpp"

namespace vantor::analysis::profile {
namespace {

using images::frame_location_t;
using images::inlined_subroutine_uid_t;
using images::testing::a64_symbol;
using images::testing::entry_root_t;
using images::testing::test_entry_t;

constexpr vm_uid_t vm{1};
constexpr unique_thread_id_t jit_thread{10};
constexpr std::uint64_t kernel_base = 0xffff000000001000;
constexpr std::uint64_t second = 1'000'000'000;

frame_location_t return_address(frame_location_t::type_t type, std::uint32_t reg = 0, std::int64_t offset = 0)
{
    frame_location_t location;
    location.type = type;
    location.register_number = reg;
    location.offset = offset;
    return location;
}

// libapp.so: "f" at file offset 0x1000 (0x100 bytes; 0x20..0x40 inlined
// subroutine 1; the return address in the link register up to 0x10, in the
// frame record after), "g" at 0x1200. libother.so: "h" at 0x1000.
test_entry_t app_entry()
{
    test_entry_t entry;
    entry.header.image_size = 0x3000;
    auto f = a64_symbol("f", 0x1000, 0x100, 0x1000);
    // Works on opcodes of 4 bytes: i = 3 is offset 0xc and still same_value, i = 4 is offset 0x10
    // and the first with frame_record_slot, and i = 8 to 15 lie in the inlined subroutine. The
    // tests probe these edges at 0x100c, 0x1010, 0x103c and 0x1040, so moving a limit means
    // changing them too.
    for (std::size_t i = 0; i < f.regions[0].opcodes.size(); ++i) {
        auto& opcode = f.regions[0].opcodes[i];
        const std::uint64_t pos = i * 4;
        opcode.return_address = return_address(
            pos < 0x10 ? frame_location_t::type_t::same_value : frame_location_t::type_t::frame_record_slot, 0, 8);
        if (pos >= 0x20 && pos < 0x40) {
            opcode.inlined_subroutine_uid = inlined_subroutine_uid_t{1};
        }
    }
    entry.symbols.push_back(std::move(f));
    entry.symbols.push_back(a64_symbol("g", 0x1200, 0x40, 0x1200));
    entry.inlines[inlined_subroutine_uid_t{1}] = {"inlined", ""};
    return entry;
}

// The symbol h has the same offset and size as f in the other library, so only the mapping can
// tell the two apart.
test_entry_t other_entry()
{
    test_entry_t entry;
    entry.header.image_size = 0x3000;
    entry.symbols.push_back(a64_symbol("h", 0x1000, 0x100, 0x1000));
    return entry;
}

// pid 42 (thread 10) loads "JS:*hot" at 0x7000 (0x40 bytes) at 5 s; at 8 s
// it loads "JS:*hot" again at the same address. The first load's debug
// entries name code index 7 as inlined through discriminator 7.
jitdump::jitted_code_map_t jitted_code()
{
    jitdump::jitdump_records_t records;
    records.set_file_header({});
    jitdump::debug_info_record_t debug;
    debug.code_addr = 0x7000;
    debug.entries = {{0x7010, 3, 7, "a.js"}, {0x7000, 2, 0, "a.js"}, {0x7000, 1, 0, "a.js"}};
    records.add_debug_info({0, 0, 4 * second}, debug);
    records.add_code_load({0, 0, 5 * second},
                          {.pid = 42, .code_addr = 0x7000, .code_size = 0x40, .code_index = 7, .name = "JS:*hot"});
    records.add_code_load({0, 0, 8 * second},
                          {.pid = 42, .code_addr = 0x7000, .code_size = 0x40, .code_index = 8, .name = "JS:*hot"});
    records.process_pending_records();
    return std::move(records).take_map({});
}

// Declaration order matters, since members are initialized in that order: the wrapper needs
// jit_map, processes and vms, the resolver needs the wrapper, the tracker its shared state, and
// the path pointers the pool. The constructor body fills processes and vms only after the wrapper
// has been built, so the wrapper has to see changes made to them later.
struct fixture_t {
    entry_root_t root;
    vantor::testing::temporary_directory_t db_dir;
    warning_tracker_t warnings;
    db::executable_path_pool_storage_t paths;
    db::read::kernel_symbols_metadata_t kernel_symbols;
    std::shared_ptr<const images::const_image_map_t> const_map;
    std::unique_ptr<images::image_map_t> image_map;
    jitdump::jitted_code_map_t jit_map = jitted_code();
    model::generic_process_model_t processes;
    images::jitted_code_map_wrapper_t::vm_records_t vms;
    images::jitted_code_map_wrapper_t wrapper{jit_map, processes, vms};
    jitted_symbol_resolver_t resolver{wrapper};
    global_symbol_tracker_t::shared_state_t shared;
    global_symbol_tracker_t tracker{shared};

    const db::executable_path_t* app = paths.intern("/usr/lib/libapp.so", {});
    const db::executable_path_t* other = paths.intern("/usr/lib/libother.so", {});
    const db::executable_path_t* ext4 = paths.intern("ext4", {});
    const db::executable_path_t* bare = paths.intern("notamodule", {});

    fixture_t()
    {
        root.write("libapp.so", app_entry());
        root.write("libother.so", other_entry());
        const cancellation_predicate_t cancellation;
        const_map = images::load_image_map(capture_directory_t{root.directory.path()}, {}, {}, warnings, cancellation);
        image_map = std::make_unique<images::image_map_t>(warnings, const_map, images::make_image_map_mutable_state());

        const std::vector<ds::lnx::kallsyms_entry_t> symbols = {
            {"", "start_kernel", kernel_base, ds::lnx::kallsyms_entry_type_t{'T'}},
            {"", "do_work", kernel_base + 0x1000, ds::lnx::kallsyms_entry_type_t{'t'}},
            {"ext4", "ext4_read", kernel_base + 0x100000, ds::lnx::kallsyms_entry_type_t{'t'}},
        };
        // The symbols go through the database, saved to a temporary directory and read back, so
        // the visitor works on what the reader returns rather than on the list above.
        db::write::kernel_symbols_metadata_writer_t writer;
        writer.add_module(vm, symbols);
        writer.save(db_dir.path());
        kernel_symbols = db::read::read_kernel_symbols_metadata(db_dir.path());

        // The pid 42 must equal the pid of the code loads in jitted_code(), and the process must
        // belong to the VM that the visits name; otherwise a sample on jit_thread finds no jitted
        // function.
        processes.add_process(unique_process_id_t{1}, vm, 42, std::nullopt, "node");
        processes.add_thread(unique_process_id_t{1}, jit_thread, 43, false, false, false, "main", 0, 100);
        // Sample time t is jitdump time t.
        vms[vm] = {};
    }

    // Makes a new visitor for each call but shares the fixture's tracker and resolver, so uids
    // given in one visit are found again in the next. The default time 0 lies before the first
    // code load at 5 s, which keeps jitted code out of tests that pass no time.
    visit_result_t visit(std::uint64_t address, const db::executable_path_t* mapping = nullptr, std::int64_t time = 0)
    {
        const visit_context_t context{kernel_symbols, *image_map, resolver, vm, jit_thread, time};
        return address_visitor_t(tracker).visit(context, {address, mapping});
    }
};

struct expected_t {
    bool kernel_address;
    bool has_symbol;
    bool has_image;
    std::uint64_t pos;
};

void expect_result(const visit_result_t& result, const expected_t& expected, const std::string& what)
{
    EXPECT_EQ(result.kernel_address, expected.kernel_address) << what;
    EXPECT_EQ(result.has_symbol, expected.has_symbol) << what;
    EXPECT_EQ(result.has_image, expected.has_image) << what;
    EXPECT_EQ(result.pos, expected.pos) << what;
}

TEST(address_visitor, addresses_resolve_by_image_kernel_and_nothing)
{
    fixture_t f;
    const std::uint64_t user = 0x0000aaaa00001234;
    // The expected pos counts from the start of the symbol when there is one and is the unchanged
    // address otherwise: 0x1208 in g at 0x1200 gives 8, while 0x1100 stays 0x1100. That address is
    // also the first one past f, so the end of a symbol is exclusive. The reach of do_work ends
    // the same way: 0x3FFF still belongs to it and 0x4000 does not, though the module symbol
    // ext4_read lies further up.
    const struct {
        std::string what;
        std::uint64_t address;
        const db::executable_path_t* mapping;
        expected_t expected;
        bool resolved;
    } cases[] = {
        {"user address, no record, no jitted code", user, nullptr, {false, false, false, user}, false},
        {"kernel address below the first symbol",
         kernel_base - 1,
         nullptr,
         {true, false, false, kernel_base - 1},
         false},
        {"inside start_kernel", kernel_base + 0x10, nullptr, {true, true, true, 0x10}, true},
        {"0x3FFF past the last kernel symbol",
         kernel_base + 0x1000 + 0x3FFF,
         nullptr,
         {true, true, true, 0x3FFF},
         true},
        {"0x4000 past the last kernel symbol",
         kernel_base + 0x1000 + 0x4000,
         nullptr,
         {true, false, false, kernel_base + 0x5000},
         false},
        {"kernel record", kernel_base + 0x1004, &db::kernel_executable_path(), {true, true, true, 4}, true},
        {"a kernel module by bare name", kernel_base + 0x100008, f.ext4, {true, true, true, 8}, true},
        // Known to the image map only by name: an image without symbols.
        {"a bare name that is no module", user, f.bare, {false, false, true, user}, true},
        {"image symbol f", 0x1010, f.app, {false, true, true, 0x10}, true},
        {"image symbol g", 0x1208, f.app, {false, true, true, 8}, true},
        {"libapp.so outside its symbols", 0x1100, f.app, {false, false, true, 0x1100}, true},
    };
    for (const auto& c : cases) {
        const visit_result_t result = f.visit(c.address, c.mapping);
        expect_result(result, c.expected, c.what);
        EXPECT_EQ(result.uid != global_symbol_uid_t::unknown, c.resolved) << c.what;
        // Kernel symbols resolve without a frame setup; in this table the pointer is expected for
        // f and g alone.
        EXPECT_EQ(result.frame_setup != nullptr, c.mapping == f.app && c.expected.has_symbol) << c.what;
    }
}

TEST(address_visitor, one_uid_per_symbol_inlined_subroutine_and_symbolless_image)
{
    fixture_t f;
    const auto uid = [&](std::uint64_t address, const db::executable_path_t* mapping) {
        return f.visit(address, mapping).uid;
    };
    // The inlined subroutine's key first: its enclosing symbol takes the
    // uid before it.
    EXPECT_EQ(uid(0x1024, f.app), global_symbol_uid_t{2});
    // The visit at offset 0x24 must already have given f its uid 1, although f itself is asked for
    // only now. 0x103c is the last inlined instruction and 0x1040 the first after the range, where
    // the uid of f returns.
    EXPECT_EQ(uid(0x1000, f.app), global_symbol_uid_t{1});
    EXPECT_EQ(uid(0x103c, f.app), global_symbol_uid_t{2});
    EXPECT_EQ(uid(0x1040, f.app), global_symbol_uid_t{1});

    const auto app_rest = uid(0x1100, f.app);
    EXPECT_EQ(uid(0x1180, f.app), app_rest) << "two addresses of one image outside its symbols";
    const auto other_rest = uid(0x2000, f.other);
    EXPECT_NE(other_rest, app_rest) << "one uid per image";
    EXPECT_NE(uid(0x1000, f.other), other_rest);

    // Kernel symbols are keyed by VM and symbol.
    EXPECT_EQ(uid(kernel_base + 4, nullptr), uid(kernel_base + 8, &db::kernel_executable_path()));
    // Six uids are in use: f 1, its inlined subroutine 2, the rest of libapp.so 3, the rest of
    // libother.so 4, h 5 and start_kernel 6. Repeated lookups took none, so the next is 7.
    EXPECT_EQ(f.shared.next_uid, 7u);
}

TEST(address_visitor, the_unwind_row_and_frame_setup_of_the_symbol)
{
    fixture_t f;
    const visit_result_t in_link_register = f.visit(0x100c, f.app);
    ASSERT_NE(in_link_register.frame_location, nullptr);
    EXPECT_EQ(in_link_register.frame_location->return_address.type, frame_location_t::type_t::same_value);
    const visit_result_t saved = f.visit(0x1010, f.app);
    ASSERT_NE(saved.frame_location, nullptr);
    EXPECT_EQ(saved.frame_location->return_address, return_address(frame_location_t::type_t::frame_record_slot, 0, 8));
    // The frame setup is compared by address: the result points into the record map's own symbol
    // and holds no copy, so it depends on that record map staying alive.
    const auto* record_map = f.image_map->resolve_mapping(f.app, vm, 0x1000).first;
    ASSERT_NE(record_map, nullptr);
    EXPECT_EQ(saved.frame_setup, &record_map->symbols()[0].header_footer);
}

TEST(address_visitor, jitted_functions_resolve_once_per_load)
{
    fixture_t f;
    const auto at_six = static_cast<std::int64_t>(6 * second);
    // Time picks the load: 6 s falls between the loads at 5 s and 8 s and gives the first, 9 s
    // gives the second at the same address, and 4 s comes before both, which leaves the address
    // unresolved.
    const visit_result_t first = f.visit(0x7010, nullptr, at_six);
    expect_result(first, {false, true, true, 0x10}, "first load");
    const visit_result_t same = f.visit(0x7020, nullptr, at_six + 1);
    EXPECT_EQ(same.uid, first.uid) << "same pid, code address and load time";
    const visit_result_t reloaded = f.visit(0x7004, nullptr, static_cast<std::int64_t>(9 * second));
    expect_result(reloaded, {false, true, true, 4}, "reloaded");
    EXPECT_NE(reloaded.uid, first.uid);
    expect_result(f.visit(0x7010, nullptr, static_cast<std::int64_t>(4 * second)), {false, false, false, 0x7010},
                  "before the load");

    // Four visits leave two symbols, one for each load that was hit. Each takes its code size of
    // 0x40 in the file: the first lies at 0, the second at 0x40, and the next free offset is 0x80.
    const auto symbols = f.resolver.symbols_in_uid_order();
    ASSERT_EQ(symbols.size(), 2u);
    EXPECT_EQ(symbols[0].symbol_uid, 1u);
    EXPECT_EQ(symbols[0].file_offset, 0u);
    EXPECT_EQ(symbols[0].code_index, 7u);
    EXPECT_EQ(symbols[1].symbol_uid, 2u);
    EXPECT_EQ(symbols[1].file_offset, 0x40u) << "after the first function's code";
    EXPECT_EQ(symbols[1].timestamp, 8 * second);
    EXPECT_EQ(f.resolver.next_file_offset(), 0x80u);
    ASSERT_TRUE(symbols[0].debug_info.has_value());
    std::vector<std::uint32_t> lines;
    for (const auto& entry : symbols[0].debug_info->entries) {
        lines.push_back(entry.lineno);
    }
    EXPECT_EQ(lines, (std::vector<std::uint32_t>{1, 2, 3})) << "sorted by address, then line";
    // Discriminator 7 names code index 7 as inlined subroutine 8.
    ASSERT_EQ(f.resolver.inline_names().size(), 1u);
    EXPECT_EQ(f.resolver.inline_names().at(inlined_subroutine_uid_t{8}).name, "JS:*hot");
}

// Found by the jitdump fuzz target: a discriminator naming a code index no
// load named became a nameless inlined subroutine, which inlines.xml cannot
// hold, so the jitted code entry never loaded.
TEST(address_visitor, jitted_code_inlined_from_an_unnamed_index_is_not_inlined)
{
    jitdump::jitdump_records_t records;
    records.set_file_header({});
    jitdump::debug_info_record_t debug;
    debug.code_addr = 0x7000;
    // Discriminator 0 marks an entry that is not inlined, 99 names a code index without a load,
    // and 7 names the load below. Only the last may leave an inline name, under 7 + 1 = 8.
    debug.entries = {{0x7000, 1, 0, "a.js"}, {0x7010, 3, 99, "a.js"}, {0x7020, 4, 7, "a.js"}};
    records.add_debug_info({0, 0, 4 * second}, debug);
    records.add_code_load({0, 0, 5 * second},
                          {.pid = 42, .code_addr = 0x7000, .code_size = 0x40, .code_index = 7, .name = "JS:*hot"});
    records.process_pending_records();
    const jitdump::jitted_code_map_t map = std::move(records).take_map({});
    // Empty processes and VMs are enough here: the entry is looked up in the map directly by pid,
    // time and address and handed to the resolver, with no sample to translate. The lookup time
    // equals the load time, so a load is found from its own timestamp on.
    const model::generic_process_model_t processes;
    const images::jitted_code_map_wrapper_t::vm_records_t vms;
    const images::jitted_code_map_wrapper_t wrapper{map, processes, vms};
    jitted_symbol_resolver_t resolver{wrapper};
    const jitdump::jitted_code_entry_t* entry = map.lookup_code_entry(42, 5 * second, 0x7000);
    ASSERT_NE(entry, nullptr);
    resolver.resolve(*entry);
    ASSERT_EQ(resolver.inline_names().size(), 1u);
    EXPECT_EQ(resolver.inline_names().at(inlined_subroutine_uid_t{8}).name, "JS:*hot");
}

TEST(address_visitor, resolve_to_frame_keeps_the_flag_byte)
{
    fixture_t f;
    const visit_context_t context{f.kernel_symbols, *f.image_map, f.resolver, vm, jit_thread, 0};
    // The value 0x5a is neither 0 nor 1, so a flag byte reduced to a truth value on the way would
    // show. start_kernel is the first symbol this tracker sees and so has uid 1, with 0x10 as the
    // offset in it.
    const resolved_frame_t frame = resolve_to_frame(context, f.tracker, {kernel_base + 0x10, nullptr, 0x5a});
    EXPECT_EQ(frame, (resolved_frame_t{global_symbol_uid_t{1}, 0x10, 0x5a, 1}));
}

} // namespace
} // namespace vantor::analysis::profile
