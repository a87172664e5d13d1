#pragma once

// A small image model for mapping samples: libapp.so with a function "f"
// that builds a frame record (real A64 prologue and epilogue words, so the
// loader finds where the frame is set up and torn down) and a leaf "g" that
// never saves its return address; libother.so with "h". Unwind rows of f:
//   [0x00, 0x04) return address at x19 + 8 (register_offset)
//   [0x04, 0x08) still in the link register (same_value)
//   [0x08, 0x80) in the frame record (frame_record_slot)
//   [0x80, 0xA0) saved elsewhere (cfa_offset)
//   [0xA0, 0xE0) no rule (unknown)
//   [0xE0, 0x100) in the frame record again, through the epilogue
// f's frame is set up at 4, torn down at 0xF0 and returns at 0xFC.

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"
#include "analysis/images/const_image_map.hpp"
#include "analysis/images/image_map.hpp"
#include "analysis/images/jitted_code_map_wrapper.hpp"
#include "analysis/profile/address_visitor.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/warning_tracker.hpp"
#include "entry_fixture.hpp"

namespace vantor::analysis::profile::testing {

inline constexpr std::uint32_t a64_stp_fp_lr_pre_index = 0xA9BF7BFD; // stp x29, x30, [sp, #-16]!
inline constexpr std::uint32_t a64_mov_fp_sp = 0x910003FD;           // mov x29, sp
inline constexpr std::uint32_t a64_nop = 0xD503201F;
inline constexpr std::uint32_t a64_ldp_fp_lr_post_index = 0xA8C17BFD; // ldp x29, x30, [sp], #16
inline constexpr std::uint32_t a64_ret = 0xD65F03C0;

inline constexpr std::uint32_t link_register_copy = 19;

inline images::frame_location_t return_address_rule(std::uint64_t pos)
{
    using type_t = images::frame_location_t::type_t;
    images::frame_location_t location;
    if (pos < 0x4) {
        location.type = type_t::register_offset;
        location.register_number = link_register_copy;
        location.offset = 8;
    } else if (pos < 0x8) {
        location.type = type_t::same_value;
    } else if (pos < 0x80 || pos >= 0xE0) {
        location.type = type_t::frame_record_slot;
        location.offset = 8;
    } else if (pos < 0xA0) {
        location.type = type_t::cfa_offset;
        location.offset = -8;
    }
    return location;
}

inline images::testing::test_entry_t mapper_app_entry()
{
    images::testing::test_entry_t entry;
    entry.header.image_size = 0x3000;
    auto f = images::testing::a64_symbol("f", 0x1000, 0x100, 0x1000);
    f.record.stack_frame_size = 16;
    for (std::uint64_t pos = 0; pos < 0x100; pos += 4) {
        std::uint32_t word = a64_nop;
        if (pos == 0) {
            word = a64_stp_fp_lr_pre_index;
        } else if (pos == 4) {
            word = a64_mov_fp_sp;
        } else if (pos == 0xF0) {
            word = a64_ldp_fp_lr_post_index;
        } else if (pos == 0xFC) {
            word = a64_ret;
        }
        for (int shift = 0; shift < 32; shift += 8) {
            f.bytes.push_back(static_cast<std::uint8_t>(word >> shift));
        }
        f.regions[0].opcodes[pos / 4].return_address = return_address_rule(pos);
    }
    entry.symbols.push_back(std::move(f));
    auto g = images::testing::a64_symbol("g", 0x1200, 0x40, 0x1200);
    for (std::uint64_t pos = 0; pos < 0x40; pos += 4) {
        for (int shift = 0; shift < 32; shift += 8) {
            g.bytes.push_back(static_cast<std::uint8_t>(a64_nop >> shift));
        }
    }
    entry.symbols.push_back(std::move(g));
    return entry;
}

inline images::testing::test_entry_t mapper_other_entry()
{
    images::testing::test_entry_t entry;
    entry.header.image_size = 0x3000;
    entry.symbols.push_back(images::testing::a64_symbol("h", 0x1000, 0x100, 0x1000));
    return entry;
}

// The image model and the shared pieces of one report generation.
struct mapping_model_t {
    images::testing::entry_root_t root;
    warning_tracker_t warnings;
    db::executable_path_pool_storage_t paths;
    db::read::kernel_symbols_metadata_t kernel_symbols;
    std::shared_ptr<const images::const_image_map_t> const_map;
    std::shared_ptr<images::image_map_mutable_state_t> state = images::make_image_map_mutable_state();
    jitdump::jitted_code_map_t jit_map;
    model::generic_process_model_t processes;
    images::jitted_code_map_wrapper_t::vm_records_t vms;
    images::jitted_code_map_wrapper_t wrapper{jit_map, processes, vms};
    jitted_symbol_resolver_t resolver{wrapper};
    global_symbol_tracker_t::shared_state_t symbols;

    const db::executable_path_t* app = paths.intern("/usr/lib/libapp.so", {});
    const db::executable_path_t* other = paths.intern("/usr/lib/libother.so", {});

    mapping_model_t()
    {
        root.write("libapp.so", mapper_app_entry());
        root.write("libother.so", mapper_other_entry());
        const cancellation_predicate_t cancellation;
        const_map = images::load_image_map(capture_directory_t{root.directory.path()}, {}, {}, warnings, cancellation);
    }

    std::unique_ptr<images::image_map_t> make_image_map()
    {
        return std::make_unique<images::image_map_t>(warnings, const_map, state);
    }
};

} // namespace vantor::analysis::profile::testing
